"""A small client of Chromium's DevTools protocol, enough to drive the
program's pages in tests: list the pages, evaluate script, take screenshots,
send mouse and key events."""
import base64
import json
import time
import urllib.request

import websocket


def list_targets(port, timeout=20.0):
    """The debugging targets of the browser on 127.0.0.1:port, once it answers."""
    deadline = time.time() + timeout
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as answer:
                return json.loads(answer.read().decode())
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.2)


def wait_for_page(port, predicate, timeout=30.0):
    """The first page target for which predicate(target) holds."""
    deadline = time.time() + timeout
    while True:
        try:
            for target in list_targets(port, timeout=max(1.0, deadline - time.time())):
                if target.get("type") == "page" and predicate(target):
                    return target
        except OSError:
            pass
        if time.time() > deadline:
            raise TimeoutError("no such page")
        time.sleep(0.2)


class Page:
    def __init__(self, target):
        self.target = target
        self.ws = websocket.create_connection(target["webSocketDebuggerUrl"], timeout=30,
                                              suppress_origin=True)
        self.next_id = 0
        self.events = []

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == my_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.events.append(message)

    def eval(self, expression, await_promise=False):
        """The value of a script expression in the page's main frame; a thrown
        error comes back as {'exception': text}."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=await_promise)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            return {"exception": text}
        return result["result"].get("value")

    def value(self, expression):
        """The value of a script expression that must not throw: an error the
        page throws fails the test, with the expression."""
        value = self.eval(expression)
        if isinstance(value, dict) and "exception" in value:
            raise AssertionError(f"{expression}: {value['exception']}")
        return value

    def painted(self):
        """Returns once the page has drawn what it was told so far (two
        animation frames on): what a screenshot then shows is current."""
        self.eval("new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); })",
                  await_promise=True)

    def wait(self, expression, timeout=20.0):
        deadline = time.time() + timeout
        while True:
            try:
                value = self.eval(expression)
            except websocket.WebSocketTimeoutException:
                # A page still busy starting answers later; its late answer
                # is skipped by the next call.
                if time.time() > deadline:
                    raise
                continue
            if value and not (isinstance(value, dict) and "exception" in value):
                return value
            if time.time() > deadline:
                raise TimeoutError(f"waiting for {expression}: last {value!r}")
            time.sleep(0.1)

    def watch_notices(self):
        """From now on the page's notices are kept as they show, for notice():
        a notice the program draws at the page's next slot (a song's arrival)
        may replace the one an action showed before a poll sees it."""
        self.value("""(function () {
            var n = document.getElementById('notice');
            window.__notices = [];
            if (window.__noticeWatch) return 0;
            window.__noticeWatch = new MutationObserver(function () {
                if (n.classList.contains('show')) window.__notices.push(n.textContent);
            });
            window.__noticeWatch.observe(n, {attributes: true, childList: true, characterData: true, subtree: true});
            return 0; })()""")

    def notice(self, text, timeout=20.0, starting=False):
        """Waits until the notice `text` (with `starting`, one that starts with
        it) has shown since watch_notices(), answers it and forgets the notices
        seen so far."""
        test = "t.indexOf(want) === 0" if starting else "t === want"
        found = (f"(function (want) {{ return (window.__notices || []).find(function (t) {{ return {test}; }}); }})"
                 f"({json.dumps(text, ensure_ascii=False)})")
        try:
            shown = self.wait(found, timeout)
        except TimeoutError:
            raise AssertionError(f"the notice {text!r} did not show; shown: {self.eval('window.__notices')!r}")
        self.value("window.__notices = []; 0")
        return shown

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def mouse(self, kind, x, y, button="left", clicks=1):
        self.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button=button, clickCount=clicks)

    def click(self, x, y, button="left"):
        self.mouse("mousePressed", x, y, button)
        self.mouse("mouseReleased", x, y, button)
