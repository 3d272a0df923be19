"""What an operator notices first, in the real program against the simulator:
every toolbar fits in a 1024 px window (the downloading list's filter takes a
second line) and keeps its one line at 1366 px; right after the sign-in the
status bar never names the program's start limit as the service's grant; a
failed row whose retry is automatic says so, and asks for 开始 only once
retries are off; playing or showing a finished song is one call, which also
tells of a file that is gone. Screenshots go to $ZANT_ARTIFACTS/details-<time>/."""
import json
import os
import sys
import time
import unittest

import apihelper
import zantwin
from apihelper import Dialogs, Simulator, read, x11
from zantwin import Program, Sandbox, js_text, wait_until

# Finished within a second or two.
SMALL = ["100001", "100015"]
START_LIMIT = 50000

# The toolbar's controls (and the settings page's) that reach past the
# window's right edge, and the toolbar's height.
OVERFLOW = """(function () {
    var width = document.documentElement.clientWidth, out = [];
    var root = ZantUi.current === 'settings' ? document.querySelector('.settings') : document.getElementById('toolbar');
    root.querySelectorAll('button, input, select, .filter').forEach(function (e) {
        var r = e.getBoundingClientRect();
        if (r.width > 0 && (r.right > width + 0.5 || r.left < -0.5))
            out.push((e.id || e.className || e.tagName) + ' ' + e.textContent.trim() + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
    });
    var bar = document.getElementById('toolbar').getBoundingClientRect();
    return {width: width, height: window.innerHeight, over: out, bar: Math.round(bar.height),
            scrolls: document.documentElement.scrollWidth > width};
})()"""


class Started(unittest.TestCase):
    """A program, a simulator and a sandbox for the class; every test makes
    what it needs itself, so any one runs alone."""

    @classmethod
    def setUpClass(cls):
        cls.shots = zantwin.shots_folder("details")
        cls.sandbox = Sandbox()
        cls.sim = Simulator(cls.sandbox)
        cls.opened = apihelper.fake_opener(cls.sandbox)
        cls.songs_dir = os.path.join(cls.sandbox.root, "songs")
        os.makedirs(cls.songs_dir)
        # No file manager on a session bus: folders go to xdg-open.
        cls.program = Program(cls.sandbox, extra_env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/zant-bus"})
        try:
            cls.program.start()
            cls.page = cls.program.page
            cls.page.wait("window.innerWidth === 1024 && !!window.ZantPage && typeof Setting === 'object'", 30)
            cls.page.eval(f"Setting.SetDownloadPath({js_text(cls.songs_dir)})")
            cls.page.wait("!document.getElementById('catframe').classList.contains('waiting')", 30)
        except Exception:
            cls.tearDownClass()
            raise
        cls.files = cls.sim.song_files()
        cls.dialogs = Dialogs(cls.program)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.sim.cleanup()
        cls.sandbox.remove()
        print(f"\nscreenshots in {cls.shots}", file=sys.stderr)

    def js(self, expression):
        return self.page.value(expression)

    def shoot(self, name):
        self.page.painted()
        self.page.screenshot(os.path.join(self.shots, name))

    def sign_in(self):
        if self.js("ZantUi.Account.signedIn === true"):
            return
        self.js("Application.StartLogIn('demo', 'demo123')")
        self.page.wait("ZantUi.Account.signedIn === true", 30)

    def rows(self, name):
        return {t["TaskNumber"]: t for t in json.loads(self.js(f"{name}.GetList('', '', 200, 1)"))["List"]}

    def show(self, view):
        self.js(f"ZantPage.show({js_text(view)}); 0")
        if view != "settings":
            self.page.wait(f"ZantPage.Lists.name === {js_text(view)} && ZantPage.Lists.status !== 'idle'")

    def add(self, numbers):
        songs = json.dumps([self.files[n] for n in numbers], ensure_ascii=False)
        self.assertEqual(self.js(f"Downloading.AddTasks({js_text(songs)})"), 0)


class SignInLimitTest(Started):

    def test_the_start_limit_is_never_shown_as_the_grant(self):
        # The program's own start value is no grant, and says so.
        before = json.loads(self.js("Downloading.GetSpeedLimit()"))
        self.assertEqual((before["Reason"], before["Rate"], before["Granted"]), ("grant", START_LIMIT, False))
        # Every text the limit shows from now on, however briefly.
        self.js("""window.__limitTexts = [];
            new MutationObserver(function () { window.__limitTexts.push(document.getElementById('limit').textContent); })
                .observe(document.getElementById('limit'), {childList: true, characterData: true, subtree: true}); 0""")
        self.sign_in()
        granted = "限速 1.00 MB/s（服务授权）"
        self.page.wait(f"document.getElementById('limit').textContent === {js_text(granted)}", 20)
        texts = self.js("window.__limitTexts")
        self.assertTrue(set(texts) <= {"", "等待服务授权…", granted}, texts)
        after = json.loads(self.js("Downloading.GetSpeedLimit()"))
        self.assertEqual((after["Reason"], after["Rate"], after["Granted"]), ("grant", 1048576, True))
        self.assertEqual(self.js("ZantUi.Limit.lineRate()"), 1048576)
        self.shoot("limit-granted.png")

        # Signed in, a start value pushed (a slow sign-in's first second):
        # the bar waits for the grant, and the graph draws no line for it.
        self.js(f"UpdateSpeedLimit({{Rate: {START_LIMIT}, Paused: false, Reason: 'grant', Until: '', UntilDay: -1,"
                f" Granted: false}}); ZantUi.Limit.show(); 0")
        self.assertEqual(self.js("document.getElementById('limit').textContent"), "等待服务授权…")
        self.assertEqual(self.js("ZantUi.Limit.lineRate()"), 0)
        self.shoot("limit-waiting.png")
        # Asked again, the program has the grant.
        self.js("ZantUi.Limit.refresh(); 0")
        self.assertEqual(self.js("document.getElementById('limit').textContent"), granted)


class OperatorDetailsTest(Started):

    def resize(self, width, height):
        windows = x11("xdotool", "search", "--onlyvisible", "--pid", str(self.program.process.pid)).split()
        self.assertTrue(windows)
        for window in windows:
            x11("xdotool", "windowsize", window, str(width), str(height))
        self.page.wait(f"window.innerWidth === {width} && window.innerHeight === {height}", 10)

    def test_every_toolbar_fits_at_1024_and_keeps_one_line_at_1366(self):
        self.addCleanup(self.resize, 1024, 670)
        views = ["Downloading", "errors", "Downloaded", "Recycled", "settings"]
        for width in (1024, 1366):
            self.resize(width, 768)
            for view in views:
                with self.subTest(width=width, view=view):
                    if view == "errors":
                        self.show("Downloading")
                        self.js("document.getElementById('errors-only').click(); 0")
                        self.page.wait("document.getElementById('table').classList.contains('errors-view')", 10)
                    else:
                        self.show(view)
                    measured = self.js(OVERFLOW)
                    self.shoot(f"toolbar-{view}-{width}.png")
                    if view == "errors":
                        self.js("document.getElementById('errors-only').click(); 0")
                        self.page.wait("!document.getElementById('table').classList.contains('errors-view')", 10)
                    self.assertEqual(measured["over"], [], measured)
                    self.assertFalse(measured["scrolls"], measured)
                    if view != "settings":
                        # Wide enough, one line of 48 px as ever.
                        if width >= 1280:
                            self.assertEqual(measured["bar"], 48, measured)
                        self.assertLessEqual(measured["bar"], 2 * 48, measured)

    def test_a_planned_retry_says_it_is_automatic(self):
        self.sign_in()
        self.js("Setting.SetSetting('AutoRetry', '1')")
        self.addCleanup(self.js, "Setting.SetSetting('AutoRetry', '1')")
        number = SMALL[0]
        self.sim.patch({"commands": {"GET_DOWNSONGADDR": {"reset": True}}})
        self.addCleanup(self.sim.patch, {"commands": {"GET_DOWNSONGADDR": None}})
        self.add([number])
        self.addCleanup(self.js, f"Downloading.StopTasks('{number}')")
        self.show("Downloading")
        failed = wait_until(lambda: self.rows("Downloading").get(number, {}).get("State") == "6", 30)
        self.assertTrue(failed, self.rows("Downloading"))
        hint = f"#rows tr.row[data-n='{number}'] .state .hint"
        cases = [
            # retries, the row's next step, a countdown beside it
            ("1", "稍后将自动重试；也可立即点“开始”。", True),
            ("0", "稍后再点“开始”重试。", False),
        ]
        for setting, step, counting in cases:
            with self.subTest(auto_retry=setting):
                self.js(f"Setting.SetSetting('AutoRetry', {js_text(setting)})")
                task = wait_until(lambda: (lambda t: t if t.get("ErrorHint", "").endswith(step) else None)(
                    self.rows("Downloading").get(number, {})), 10)
                self.assertTrue(task, self.rows("Downloading").get(number))
                self.assertEqual(task["ErrorText"], "下载帐号获取失败！", "the service's text stays")
                self.assertTrue(task["ErrorHint"].startswith("无法连接曲库服务"), task)
                self.assertEqual(int(task["RetryDue"]) > 0, counting, task)
                shown = self.page.wait(f"document.querySelector({js_text(hint)}) && "
                                       f"document.querySelector({js_text(hint)}).textContent.endsWith({js_text(step)}) && "
                                       f"document.querySelector({js_text(hint)}).textContent", 10)
                self.assertEqual(shown, task["ErrorHint"])
                retry = self.js(f"document.querySelector(\"#rows tr.row[data-n='{number}'] .state .retry\").textContent")
                self.assertEqual(retry.endswith("后重试"), counting, retry)
                self.js(f"document.querySelector(\"#rows tr.row[data-n='{number}']\").scrollIntoView({{block: 'center'}}); 0")
                self.shoot(f"retry-line-auto-{setting}.png")
        self.js(f"Downloading.DeleteTasks('{number}')")
        self.dialogs.answer("Dialog.DoYes(false)")

    def test_play_and_folder_are_one_call_and_tell_of_a_missing_file(self):
        self.sign_in()
        number = SMALL[1]
        self.add([number])
        self.assertTrue(wait_until(lambda: number in self.rows("Downloaded"), 60), self.rows("Downloading"))
        self.show("Downloaded")
        row = f"#rows tr.row[data-n='{number}']"
        self.page.wait(f"!!document.querySelector({js_text(row)})")
        self.js(f"document.querySelector({js_text(row + ' td:nth-child(2)')}).click()")
        self.page.wait(f"document.querySelector({js_text(row)}).classList.contains('sel')")
        # The bridge's requests of the downloaded list, by function.
        self.js("""window.__calls = [];
            (function (open) { XMLHttpRequest.prototype.open = function (method, url) {
                var m = /[?&]n=TExtensionJsDownloaded\\.(\\w+)/.exec(decodeURIComponent(String(url)));
                if (m) window.__calls.push(m[1]);
                return open.apply(this, arguments); }; })(XMLHttpRequest.prototype.open); 0""")
        press = lambda label: self.js(
            "Array.prototype.find.call(document.querySelectorAll('#toolbar button'),"
            f" function (b) {{ return b.textContent.trim() === {js_text(label)}; }}).click()")
        cases = [("播放", "PlayTask", "正在打开歌曲…"), ("打开文件夹", "FolderTask", "正在打开文件夹…")]
        for label, function, said in cases:
            with self.subTest(button=label):
                self.js("window.__calls = []; 0")
                self.page.watch_notices()
                lines = len(read(self.opened).splitlines())
                press(label)
                self.page.notice(said)
                self.assertEqual(self.js("window.__calls"), [function])
                self.assertTrue(wait_until(lambda: len(read(self.opened).splitlines()) == lines + 1, 10),
                                read(self.opened))
        self.shoot("played.png")

        # The file gone: the same one call says so, and the program asks to download it again.
        task = self.rows("Downloaded")[number]
        path = next(os.path.join(self.songs_dir, f) for f in os.listdir(self.songs_dir) if f.endswith(".mpg"))
        os.remove(path)
        self.js("window.__calls = []; 0")
        self.page.watch_notices()
        lines = len(read(self.opened).splitlines())
        press("播放")
        self.page.notice("文件已不存在：" + path)
        shown = self.dialogs.answer("Dialog.DoNo()")
        self.assertIn(task["SongName"], shown[1])
        self.assertEqual(self.js("window.__calls"), ["PlayTask", "DownloadAgain"])
        self.assertEqual(len(read(self.opened).splitlines()), lines, "nothing to open")
        self.assertIn(number, self.rows("Downloaded"), "No: it stays where it was")


if __name__ == "__main__":
    unittest.main()
