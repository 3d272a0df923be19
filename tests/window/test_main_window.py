"""The real program as the service drives it: the page gets the session's
calls, an offered upgrade starts the upgrader beside the running program, a
required one shows its message, ends the program and starts the upgrader to
install; an ordinary close with nothing downloading asks nothing."""
import json
import os
import signal
import unittest

import apihelper
import cdp
import simhelper
import zantwin
from zantwin import Program, Sandbox, wait_until

UPGRADE_URL = "http://127.0.0.1:9/升级 包/zantKova update.bin"


def renewer_starts(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as source:
        return [json.loads(line) for line in source if line.strip()]


class MainWindowTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.sim = None
        self.program = None
        self.record = os.path.join(self.sandbox.root, "renewer.txt")

    def tearDown(self):
        if self.program:
            self.program.stop()
        if self.sim:
            self.sim.cleanup()
        self.sandbox.remove()

    def start(self, scenario=None, recorder=True):
        self.sim = simhelper.start(self.sandbox, scenario)
        if recorder:
            simhelper.install_recorder(self.sandbox)
        env = simhelper.program_env()
        env["ZANT_RENEWER_RECORD"] = self.record
        self.program = Program(self.sandbox, extra_env=env).start()
        return self.program.page

    def calls(self, name):
        return [c for c in self.program.page.eval("window.__calls") or [] if c[0] == name]

    def test_page_gets_the_session_and_the_speed_and_a_plain_close_asks_nothing(self):
        # The configuration answers after the page has loaded.
        page = self.start({"commands": {"GET_APPCONFIG": {"delay_ms": 6000, "times": 1}}})
        self.assertTrue(wait_until(lambda: self.calls("InitWeb"), 40), page.eval("window.__calls"))
        self.assertTrue(wait_until(lambda: self.calls("ShowDebugHint"), 20))
        self.assertTrue(wait_until(lambda: len(self.calls("UpdateTotalSpeed")) >= 2, 10))
        self.assertEqual({c[1] for c in self.calls("UpdateTotalSpeed")}, {"0KB/s"})
        self.assertEqual(page.eval("window.__calls.filter(c => c[0] === 'SetEnabled')"),
                         [["SetEnabled", "GoBack", 0], ["SetEnabled", "GoForward", 0]])
        page.eval("setTimeout(function () { Window.Close(); }, 200); 0")
        self.assertEqual(self.program.wait_exit(30), 0, self.program.output()[-3000:])
        self.assertEqual(renewer_starts(self.record), [])

    def test_offered_upgrade_starts_the_upgrader_and_the_program_goes_on(self):
        self.start({"upgrade": {"Necessary": "1", "Url": UPGRADE_URL}})
        self.assertTrue(wait_until(lambda: renewer_starts(self.record), 20), self.program.output()[-2000:])
        self.assertEqual(renewer_starts(self.record), [[UPGRADE_URL, "/s"]])
        self.assertIsNone(self.program.process.poll())

    def test_required_upgrade_shows_its_message_ends_the_program_and_starts_the_installer(self):
        self.start({"upgrade": {"Necessary": "2", "Url": UPGRADE_URL}}, recorder=False)
        dialog = self.program.wait_page(lambda t: "/ui/Dialog." in t["url"], 30)
        message = dialog.wait("document.getElementById('message').textContent", 20)
        self.assertEqual(message, "您的程序版本过低，必须立即升级！")
        self.assertEqual(renewer_starts(self.record), [])
        dialog.eval("setTimeout(function () { document.querySelector('#buttons button').click(); }, 100); 0")
        dialog.close()
        self.assertEqual(self.program.wait_exit(30), 0, self.program.output()[-3000:])
        self.assertTrue(wait_until(lambda: renewer_starts(self.record), 10))
        self.assertEqual(renewer_starts(self.record), [[UPGRADE_URL, "/i"]])
        # Nobody was signed in, so nothing to sign out; the session stopped.
        statuses = self.sim.requests(kind="portal", command="NOTIFY_MYSTATUS")
        self.assertEqual(statuses, [])

    def test_termination_signals_end_the_program_as_a_confirmed_close(self):
        lifecycle = ["created MainDataDM", "created TelnetDataDM", "created DownDataDM", "created AppWiring",
                     "created MainForm", "destroyed MainForm", "destroyed AppWiring", "destroyed DownDataDM",
                     "destroyed TelnetDataDM", "destroyed MainDataDM"]
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                if self.program:
                    self.program.stop()
                    self.sim.cleanup()
                page = self.start()
                page.eval("Application.StartLogIn('demo', 'demo123')")
                self.assertTrue(wait_until(lambda: self.calls("DoLogInResult"), 30))
                since = self.sim.requests()[-1]["seq"]
                self.program.process.send_signal(number)
                self.assertEqual(self.program.wait_exit(30), 0, self.program.output()[-3000:])
                # Signed out within the close, the modules gone in reverse order.
                offline = [r for r in self.sim.requests(since=since, kind="portal", command="NOTIFY_MYSTATUS")
                           if str(r["params"].get("IsOnlne")) in ("0", "false")]
                self.assertEqual(len(offline), 1, self.sim.requests(since=since, kind="portal"))
                lines = [l.split("zant.lifecycle: ")[1] for l in self.program.output().splitlines()
                         if "zant.lifecycle: " in l and "signal" not in l]
                self.assertEqual(lines, lifecycle)
                self.assertIn(f"signal {int(number)}: closing", self.program.output())

    def catalogue_url(self, page):
        """The address the catalogue frame shows now (from the frame tree: the
        frame is another site's page)."""
        tree = page.call("Page.getFrameTree")["frameTree"]
        urls = [child["frame"]["url"] for child in tree.get("childFrames", [])]
        return next((u for u in urls if "/catalogue" in u), "")

    def test_catalogue_back_and_forward_follow_the_frames_own_links(self):
        page = self.start(recorder=False)
        page.eval("document.querySelector('.navitem[data-view=catalogue]').click(); 0")
        self.assertTrue(page.wait("!document.getElementById('catframe').classList.contains('waiting')", 40))
        home = wait_until(lambda: self.catalogue_url(page), 20)
        frame = apihelper.frame_page(self.program, page, "/catalogue", 30)
        self.assertTrue(page.eval("document.getElementById('cat-back').disabled"
                                  " && document.getElementById('cat-fwd').disabled"))

        # The operator clicks a link inside the catalogue (a real click at its place).
        where = frame.eval("""(function () {
            var a = document.createElement('a');
            a.href = '/catalogue?page=2'; a.textContent = '下一页';
            a.style = 'position:fixed;left:40px;top:60px;font-size:30px;z-index:99;background:#ff0';
            document.body.appendChild(a);
            var r = a.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2]; })()""")
        offset = page.eval("(function () { var r = document.getElementById('catframe').getBoundingClientRect();"
                           " return [r.left, r.top]; })()")
        frame.close()
        page.click(offset[0] + where[0], offset[1] + where[1])
        self.assertTrue(wait_until(lambda: self.catalogue_url(page).endswith("?page=2"), 20), self.catalogue_url(page))
        self.assertTrue(page.wait("!document.getElementById('cat-back').disabled", 20))
        self.assertTrue(page.eval("document.getElementById('cat-fwd').disabled"))
        self.program.screenshot("catalogue-back-enabled.png")

        # Back: the catalogue's first page again, and Forward is offered.
        page.eval("document.getElementById('cat-back').click(); 0")
        self.assertTrue(wait_until(lambda: self.catalogue_url(page) == home, 20), self.catalogue_url(page))
        self.assertTrue(page.wait("!document.getElementById('cat-fwd').disabled"
                                  " && document.getElementById('cat-back').disabled", 20))
        # Forward: the followed page again.
        page.eval("document.getElementById('cat-fwd').click(); 0")
        self.assertTrue(wait_until(lambda: self.catalogue_url(page).endswith("?page=2"), 20))
        self.assertTrue(page.wait("!document.getElementById('cat-back').disabled"
                                  " && document.getElementById('cat-fwd').disabled", 20))


if __name__ == "__main__":
    unittest.main()
