"""The sign-in and the status bar in the real program against the simulator:
a slow sign-in says what it is doing in the muted colour and can be
cancelled (its late answer signs nobody in, and the next sign-in works); a
sign-in while the service is away says so, never that the password is
wrong; signed out, the status bar notices the service going away (with its
maintenance notice and a countdown to the next try) and coming back; the
limit in force reaches the status bar from the program. Screenshots go to
$ZANT_ARTIFACTS/status-<time>/."""
import json
import os
import re
import sys
import time
import unittest

import zantwin
from apihelper import Simulator
from zantwin import Program, Sandbox, js_text, wait_until

ERROR_RED = "rgb(192, 38, 45)"
AWAY = re.compile(r"^无法连接曲库服务，(\d+) 秒后重试")
NOTICE = "系统升级中，预计 22:00 恢复"
REFUSED = {"portals": [{"refuse": True}, {"refuse": True}, {"refuse": True}],
           "detect": {"Status": "1", "Notice": NOTICE}}



class StatusTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.shots = zantwin.shots_folder("status")

    @classmethod
    def tearDownClass(cls):
        print(f"\nscreenshots in {cls.shots}", file=sys.stderr)

    def start(self, scenario):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.remove)
        self.sim = Simulator(self.sandbox, scenario)
        self.addCleanup(self.sim.cleanup)
        self.program = Program(self.sandbox)
        self.addCleanup(self.program.stop)
        self.program.start()
        self.page = self.program.page
        self.page.wait("window.innerWidth === 1024 && !!window.ZantPage && typeof Setting === 'object'", 30)

    def js(self, expression):
        return self.page.value(expression)

    def shoot(self, name):
        self.page.painted()
        self.page.screenshot(os.path.join(self.shots, name))

    def click(self, selector):
        box = self.js(f"""(function () {{ var r = document.querySelector({js_text(selector)}).getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2]; }})()""")
        self.page.click(box[0], box[1])

    def submit_sign_in(self, user="demo", password="demo123"):
        if self.js("document.getElementById('overlay').classList.contains('hidden')"):
            self.click("#btn-login")
        self.js(f"document.getElementById('login-user').value = {js_text(user)};"
                f" document.getElementById('login-pass').value = {js_text(password)}; 0")
        self.click("#login-submit")

    def login_line(self):
        return self.js("[document.getElementById('login-err').textContent,"
                       " getComputedStyle(document.getElementById('login-err')).color]")

    def hint(self):
        return self.js("document.getElementById('hint').textContent")

    def offline_notices(self):
        return [r for r in self.sim.requests(kind="portal", command="NOTIFY_MYSTATUS")
                if r.get("params", {}).get("IsOnlne") == "0"]

    def test_slow_sign_in_shows_progress_and_can_be_cancelled(self):
        self.start({"commands": {"DO_LOGIN": {"delay_ms": 8000, "times": 1}}})
        self.page.wait("!document.getElementById('catframe').classList.contains('waiting')", 30)
        self.submit_sign_in()
        text, colour = self.login_line()
        self.assertEqual(text, "正在连接曲库服务…")
        self.assertNotEqual(colour, ERROR_RED)
        # After a few seconds it says how long it has waited.
        self.page.wait("/^仍在连接…（已等待 \\d+ 秒）$/.test(document.getElementById('login-err').textContent)", 10)
        self.assertNotEqual(self.login_line()[1], ERROR_RED)
        self.shoot("login-progress.png")

        self.click("#login-cancel")
        text, colour = self.login_line()
        self.assertTrue(text.startswith("登录已取消"), text)
        self.assertNotEqual(colour, ERROR_RED)
        self.assertFalse(self.js("document.getElementById('overlay').classList.contains('hidden')"), "the box stays")
        self.assertFalse(self.js("document.getElementById('login-submit').disabled"))
        self.shoot("login-cancelled.png")

        # The late answer signs nobody in; the session it opened is closed.
        self.assertTrue(wait_until(lambda: self.offline_notices(), 15), self.sim.requests(kind="portal"))
        self.assertEqual(self.offline_notices()[0]["params"]["UserId"], "1001")
        self.assertFalse(self.js("ZantUi.Account.signedIn"))
        self.assertTrue(self.js("document.getElementById('acct-in').classList.contains('hidden')"))

        # The next sign-in works.
        self.submit_sign_in()
        self.page.wait("ZantUi.Account.signedIn === true", 20)
        self.assertTrue(self.js("document.getElementById('overlay').classList.contains('hidden')"))

    def test_service_away_then_back_signed_out_and_the_sign_in_meanwhile(self):
        # The detect page is read every two seconds while signed out.
        self.start({"frequency": {"Interval": "2000"}})
        self.page.wait("document.getElementById('hint').textContent === '通讯正常.'", 30)
        # Under the program's pushes: the limit arrives with the sign-in later.
        self.js("window.__limits = []; (function (f) { window.UpdateSpeedLimit = function (v) {"
                " window.__limits.push(v); f(v); }; })(window.UpdateSpeedLimit); 0")

        self.sim.patch(REFUSED)
        self.page.wait(f"/^无法连接曲库服务，\\d+ 秒后重试/.test(document.getElementById('hint').textContent)", 20)
        first = self.hint()
        self.assertIn(NOTICE, first)
        self.assertNotIn("防火墙", first)
        self.assertNotIn("代理", first)
        # The page counts down by itself.
        self.assertTrue(wait_until(lambda: AWAY.match(self.hint()) and self.hint() != first, 4), self.hint())
        self.shoot("statusbar-away.png")

        # A sign-in meanwhile says the service is away, not that the password is wrong.
        self.submit_sign_in()
        self.page.wait("!document.getElementById('login-submit').disabled", 30)
        text, colour = self.login_line()
        self.assertIn("账号和密码尚未核对", text)
        self.assertNotIn("请检查账号和密码", text)
        self.assertEqual(colour, ERROR_RED)
        self.shoot("login-service-away.png")
        self.click("#login-cancel")

        # Back: the next try finds it.
        self.sim.reset()
        self.page.wait("document.getElementById('hint').textContent === '通讯正常.'", 40)
        self.assertFalse(self.js("document.getElementById('hint').classList.contains('away')"))

        # Signed in, the limit in force comes from the program, once.
        self.submit_sign_in()
        self.page.wait("ZantUi.Account.signedIn === true", 20)
        # (Until the service's grant comes, the limit in force is the start's
        # small one: a slow build may push that one first.)
        self.page.wait("window.__limits.some(function (v) { return v.Reason === 'grant' && v.Rate === 1048576; })",
                       20)
        grant = [v for v in self.js("window.__limits") if v["Reason"] == "grant"]
        self.assertEqual(grant[-1]["Rate"], 1048576)
        self.page.wait("document.getElementById('limit').textContent === ZantUi.L.limitText("
                       "window.__limits[window.__limits.length - 1])", 5)
        calls = len(self.js("window.__limits"))
        time.sleep(3)
        self.assertEqual(len(self.js("window.__limits")), calls, "an unchanged limit is not sent again")


    def test_total_speed_agrees_with_the_rows_and_the_limit(self):
        self.start({})
        files = self.sim.song_files()
        big = [n for n, f in sorted(files.items())
               if int(n) >= 100034 and int(f["FileSize"]) > 40 * 1024 * 1024][:5]
        songs = os.path.join(self.sandbox.root, "songs")
        os.makedirs(songs)
        self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(songs)})"))
        self.page.wait("!document.getElementById('catframe').classList.contains('waiting')", 30)
        self.js("Application.StartLogIn('demo', 'demo123')")
        self.page.wait("ZantUi.Account.signedIn === true", 30)
        self.assertEqual(self.js(f"Downloading.AddTasks({js_text(json.dumps([files[n] for n in big], ensure_ascii=False))})"), 0)
        self.click(".navitem[data-view='Downloading']")
        # Steady under the demo user's 1 MB/s grant.
        self.page.wait("document.querySelectorAll('#rows tr.st-down').length >= 2", 30)
        time.sleep(8)
        limit = self.js("ZantUi.Limit.last")
        self.assertEqual((limit["Reason"], limit["Rate"]), ("grant", 1048576))
        self.assertEqual(self.js("document.getElementById('limit').textContent"), "限速 1.00 MB/s（服务授权）")
        samples = []
        for _ in range(5):
            samples.append(self.js("""(function () {
                var rate = function (t) { var m = /([\d.]+)\s*(KB|MB)\/s/.exec(t || '');
                    return m ? Number(m[1]) * (m[2] === 'MB' ? 1048576 : 1024) : 0; };
                var rows = Array.prototype.map.call(document.querySelectorAll('#rows tr.st-down td:nth-child(5)'),
                                                    function (td) { return rate(td.textContent); });
                return [rate(document.getElementById('speed-text').textContent), rows.reduce(function (a, b) { return a + b; }, 0),
                        rows.length]; })()"""))
            time.sleep(1)
        total = sum(s[0] for s in samples) / len(samples)
        rows = sum(s[1] for s in samples) / len(samples)
        print(f"\nstatus bar {total / 1024:.1f} KB/s, rows {rows / 1024:.1f} KB/s, samples {samples}", file=sys.stderr)
        self.assertLessEqual(total, 1048576 * 1.1, samples)
        self.assertLessEqual(rows, 1048576 * 1.1, samples)
        # Within 2 %: a total sampled between chunks read 3 % under the rows.
        self.assertLess(abs(total - rows), 0.02 * 1048576, samples)


if __name__ == "__main__":
    unittest.main(verbosity=2)
