"""What the script API tests share: the service simulator beside a sandboxed
program, the song files of its catalogue, a recording xdg-open, the program's
message dialog answered from its own page, and the Qt file dialogs answered
with xdotool."""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import urllib.request

import cdp
import zantwin
from zantwin import wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "service-sim"))
import simharness  # noqa: E402

# A plain page for the program's window: the tests call the objects from it.
TEST_PAGE = """<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>zantKova API test</title>
<style>body{margin:0;height:100vh;background:#eef}</style></head>
<body><div id="frames"></div></body></html>
"""


# For each of the seven script objects: 'ours' when the frame has it, else
# 'none' (window.Window is also the browser's own constructor, a function).
OBJECT_TYPES = ("['Application', 'Downloading', 'Downloaded', 'Recycled', 'Setting', 'Window', 'Dialog']"
                ".map(function (name) { var o = window[name];"
                " return o && typeof o === 'object' && Object.isFrozen(o) ? 'ours' : 'none'; })")


def call_by_hand(call_name, args):
    """Script that sends one call to the program's endpoint as the injected
    script would, without a window token; answers the response's status and
    text, or 'blocked: <error>' when the request does not get through."""
    query = f"n={call_name}&i=0&of=1&a=" + json.dumps(args).replace("[", "%5B").replace("]", "%5D")
    return f"""(function () {{
        var x = new XMLHttpRequest();
        try {{ x.open('GET', 'local://app/__zant_call__?{query}', false); x.send(); }}
        catch (e) {{ return 'blocked: ' + e.name; }}
        return x.status + ' ' + x.responseText; }})()"""


def open_test_page(page, timeout=60):
    """Takes the main window from the main page to the test page, once the
    main page has its objects (a slow build takes a while)."""
    page.wait("typeof Setting === 'object' && document.readyState === 'complete'", timeout)
    page.eval("location.href = 'local://app/ui/ApiTest.html'")
    page.wait("location.pathname === '/ui/ApiTest.html' && document.readyState === 'complete'"
              " && typeof Setting === 'object'", timeout)


class Simulator(simharness.Simulator):
    """The service simulator, its lanemap.ini in the sandbox's program folder."""

    def __init__(self, sandbox, scenario=None):
        super().__init__(scenario)
        target = os.path.join(sandbox.program_dir, "lanemap.ini")
        if os.path.lexists(target):
            os.remove(target)
        shutil.copyfile(self.ready["lanemap"], target)

    def commands(self, command):
        return self.requests(kind="portal", command=command)

    def song_files(self):
        """The catalogue's song files, as its page hands them to Downloading.AddTasks."""
        with urllib.request.urlopen(self.ready["catalogue"], timeout=20) as answer:
            page = answer.read().decode("utf-8")
        found = re.search(r'<script type="application/json" id="songfiles">(.*?)</script>', page, re.S)
        return {f["FileNumber"]: f for f in json.loads(found.group(1))}


def fake_opener(sandbox):
    """An xdg-open first on the program's PATH that records its argument."""
    record = os.path.join(sandbox.root, "opened.txt")
    sandbox.write("bin/xdg-open", f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> {record}\n")
    os.chmod(os.path.join(sandbox.root, "bin/xdg-open"), 0o755)
    return record


def read(path):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as source:
        return source.read()


def x11(*args):
    return subprocess.run(list(args), env=dict(os.environ, DISPLAY=zantwin.display()),
                          capture_output=True, text=True).stdout


class Dialogs:
    """The program's message dialogs as they open: each is a page target
    .../ui/Dialog.g8; answered through the Dialog object in its page."""

    def __init__(self, program):
        self.program = program
        self.seen = set()

    def open_ids(self):
        # A dialog whose answer ends the program (an upgrade, the offline
        # order) leaves no debugging server to ask: nothing is open then.
        if self.program.process.poll() is not None:
            return set()
        try:
            targets = cdp.list_targets(self.program.port)
        except OSError:
            if self.program.process.poll() is not None:
                return set()
            raise
        return {t["id"] for t in targets if t.get("type") == "page" and "/ui/Dialog." in t["url"]}

    def next(self, timeout=20):
        """The next dialog that opens, once the program has set it up."""
        target = cdp.wait_for_page(self.program.port,
                                   lambda t: "/ui/Dialog." in t["url"] and t["id"] not in self.seen, timeout)
        self.seen.add(target["id"])
        page = cdp.Page(target)
        page.wait("document.readyState === 'complete' && document.querySelectorAll('#buttons button').length > 0",
                  timeout)
        return page

    def answer(self, expression, timeout=20):
        """Opens the next dialog, runs expression in its page, waits for it to go.
        Answers what the dialog showed: title, message and check-box text."""
        page = self.next(timeout)
        shown = page.eval("[document.getElementById('title').textContent,"
                          " document.getElementById('message').textContent,"
                          " document.getElementById('checktext').textContent]")
        # Later, so that the answer is back before the dialog's page goes.
        page.eval(f"setTimeout(function () {{ {expression}; }}, 50); 0")
        target_id = page.target["id"]
        page.close()
        wait_until(lambda: target_id not in self.open_ids(), timeout)
        return shown

    def none_open(self):
        return not self.open_ids()


def answer_file_dialog(title, text, timeout=20):
    """Types text into the Qt file dialog whose caption matches title and
    presses Enter, a few times over if keys went astray."""
    visible = lambda: x11("xdotool", "search", "--onlyvisible", "--name", title).split()
    if not wait_until(visible, timeout):
        raise TimeoutError(f"no dialog {title!r}")
    for _ in range(4):
        windows = visible()
        if not windows:
            return
        x11("xdotool", "windowactivate", "--sync", windows[-1])
        time.sleep(0.6)
        x11("xdotool", "key", "--clearmodifiers", "ctrl+a")
        x11("xdotool", "type", "--delay", "10", text)
        time.sleep(0.5)
        # The first Enter may only close the completion list.
        for _ in range(2):
            x11("xdotool", "key", "Return")
            if wait_until(lambda: not visible(), 2):
                return
    shot = os.path.join(zantwin.artifacts_dir(), "file-dialog.png")
    subprocess.run(["import", "-window", "root", shot], env=dict(os.environ, DISPLAY=zantwin.display()))
    raise TimeoutError(f"dialog {title!r} stayed open (screen: {shot}; typed {text!r})")


class PageServer:
    """A local HTTP server of nobody the program knows, serving one page."""

    def __init__(self, body):
        content = body.encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/page.html"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class FramePage:
    """Script in one frame of a page: its own debugging target when the
    browser runs the frame in a process of its own, else the frame's main
    world in the page's target."""

    def __init__(self, page, context_id=None):
        self.page = page
        self.context_id = context_id
        self.target = dict(page.target)

    def eval(self, expression):
        if self.context_id is None:
            return self.page.eval(expression)
        result = self.page.call("Runtime.evaluate", expression=expression, returnByValue=True,
                                contextId=self.context_id)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            return {"exception": details.get("exception", {}).get("description") or details.get("text")}
        return result["result"].get("value")

    def close(self):
        self.page.close()


def _descendants(tree):
    """The frames below the root of a frame tree, nested ones too."""
    for child in tree.get("childFrames", []):
        yield child["frame"]
        yield from _descendants(child)


def frame_page(program, parent, url_part, timeout=20):
    """A FramePage of the frame inside parent (a cdp.Page), at any depth, showing url_part."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for t in cdp.list_targets(program.port):
            if t.get("type") == "iframe" and url_part in t.get("url", "") and t.get("webSocketDebuggerUrl"):
                page = cdp.Page(t)
                page.wait("document.readyState === 'complete'", timeout)
                return FramePage(page)
        frames = list(_descendants(parent.call("Page.getFrameTree")["frameTree"]))
        frame = next((f for f in frames if url_part in f.get("url", "")), None)
        if frame:
            page = cdp.Page(parent.target)
            page.call("Runtime.enable")
            contexts = [e["params"]["context"] for e in page.events
                        if e.get("method") == "Runtime.executionContextCreated"]
            context = next((c for c in contexts if c.get("auxData", {}).get("frameId") == frame["id"]
                            and c.get("auxData", {}).get("isDefault")), None)
            if context:
                framed = FramePage(page, context["id"])
                framed.target["url"] = frame["url"]
                if framed.eval("document.readyState") == "complete":
                    return framed
            page.close()
        time.sleep(0.2)
    raise TimeoutError(f"no frame {url_part}")
