"""The failure table in the real program: each failure the simulator can be
made to give, the class the task gets, the operator's line beside the
service's text (naming the server, the folder or the levels) and the next
step it offers; a screenshot of each failed row."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

import zantwin
from apihelper import Simulator, frame_page
from zantwin import Program, Sandbox, js_text, wait_until

VIP_ONLY = "100011"
REFUSE_ALL = {"portals": [{"refuse": True}, {"refuse": True}, {"refuse": True}]}
OPEN_ALL = {"portals": [{"refuse": False}, {"refuse": False}, {"refuse": False}]}



def mount_tmpfs(path, options):
    """A tmpfs at path (size, ro); False where the machine does not let us."""
    os.makedirs(path, exist_ok=True)
    return subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                          capture_output=True).returncode == 0


def unmount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


class FailureTableTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.shots = zantwin.shots_folder("failures")

    @classmethod
    def tearDownClass(cls):
        print(f"\nscreenshots in {cls.shots}", file=sys.stderr)

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.remove)
        # Every song from the first server, so that one switch breaks it.
        self.sim = Simulator(self.sandbox, {"assign_server": 0})
        self.addCleanup(self.sim.cleanup)
        self.files = self.sim.song_files()
        self.songs_dir = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs_dir)
        # A second between attempts: the failures that take three show sooner.
        self.sandbox.write("program/system.ini", "[Misc]\nRepeatSpace=1\n")
        self.program = Program(self.sandbox)
        self.addCleanup(self.program.stop)
        self.program.start()
        self.page = self.program.page
        self.page.wait("window.innerWidth === 1024 && !!window.ZantPage && typeof Setting === 'object'", 30)
        self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(self.songs_dir)})"))
        self.page.wait("!document.getElementById('catframe').classList.contains('waiting')", 30)

    # ------------------------------------------------------------ helpers

    def js(self, expression):
        return self.page.value(expression)

    def rows(self):
        return json.loads(self.js("Downloading.GetList('', '', 200, 1)"))["List"]

    def add(self, number, song=None):
        songs = json.dumps([song or self.files[number]], ensure_ascii=False)
        self.assertEqual(self.js(f"Downloading.AddTasks({js_text(songs)})"), 0)

    def sign_in(self):
        self.js("Application.StartLogIn('demo', 'demo123')")
        self.page.wait("ZantUi.Account.signedIn === true", 30)

    def shoot(self, name, number):
        self.js("ZantPage.show('Downloading'); 0")
        self.page.wait(f"!!document.querySelector(\"#rows tr.row[data-n='{number}'] .state .hint\") && "
                       f"document.querySelector(\"#rows tr.row[data-n='{number}'] .state .hint\").textContent !== ''",
                       20)
        self.js(f"document.querySelector(\"#rows tr.row[data-n='{number}']\").scrollIntoView({{block: 'center'}}); 0")
        self.page.mouse("mouseMoved", 600, 700)
        # The notice of the add fades first: it would hide the last row.
        self.page.wait("!document.getElementById('notice') || "
                       "getComputedStyle(document.getElementById('notice')).opacity === '0'", 10)
        self.page.painted()
        self.page.screenshot(os.path.join(self.shots, name + ".png"))

    def failed(self, number, timeout):
        found = wait_until(lambda: [t for t in self.rows() if t["TaskNumber"] == number and t["State"] == "6"],
                           timeout)
        self.assertTrue(found, [t for t in self.rows() if t["TaskNumber"] == number])
        return found[0]

    def songs_between(self, low, high):
        return [n for n, f in sorted(self.files.items())
                if low <= int(f["FileSize"]) <= high and n != VIP_ONLY]

    # ------------------------------------------------------------ the table

    def test_failure_table(self):
        self.sign_in()
        ro_dir = os.path.join(self.sandbox.root, "readonly")
        full_dir = os.path.join(self.sandbox.root, "full")
        os.makedirs(ro_dir)
        mid = self.songs_between(1 << 20, 3 << 20)
        self.assertGreaterEqual(len(mid), 2, "songs of 1 to 3 MB in the catalogue")

        def read_only():
            # Chosen while it could be written; then it can no longer be
            # (tests run as root: only a read-only filesystem stops them).
            if not mount_tmpfs(ro_dir, "ro,size=1m"):
                self.skipTest("no tmpfs mounts here")
            self.addCleanup(unmount, ro_dir)
            return ro_dir

        def small_disk():
            if not mount_tmpfs(full_dir, "size=512k"):
                self.skipTest("no tmpfs mounts here")
            self.addCleanup(unmount, full_dir)
            self.assertTrue(self.js("Setting.SetSetting('DiskFreeWarning', '0')"))
            return full_dir

        def low_space():
            self.assertTrue(self.js("Setting.SetSetting('DiskFreeWarning', '9000000')"))
            return self.songs_dir

        server = "电信一区（127.0.0.1）"
        cases = [
            # name, scenario before, song, folder, class, task text, line holds, next step
            ("service-down-add", REFUSE_ALL, "100001", None, "ServiceUnreachable", "下载帐号获取失败！",
             "无法连接曲库服务", "稍后将自动重试；也可立即点“开始”"),
            ("ftp-server-down", dict(OPEN_ALL, ftp=[{"down": True}]), "100015", None, "ServerUnreachable",
             "访问服务器失败.", "无法连接下载服务器 " + server, "稍后将自动重试；也可立即点“开始”"),
            ("ftp-login-refused", {"ftp": [{"down": False, "refuse_login": True}]}, "100012", None,
             "ServerRefusedLogin", "下载服务器拒绝登录：" + server, "下载服务器 " + server + " 拒绝了下载账号的登录",
             "联系客服"),
            ("connection-cut", {"ftp": [{"refuse_login": False, "drop_after": 200000, "drop_count": 3}]}, mid[0],
             None, "ConnectionCut", "网络响应异常.", "与下载服务器 " + server + " 的连接中断",
             "将自动从断点续传；也可立即点“开始”"),
            ("rights-refused", {"ftp": [{"drop_after": 0, "drop_count": 0}],
                                "commands": {"GET_DOWNSONGADDR": {"patch": {"Rights": {
                                    "Code": "-2", "Reason": "该帐号已被停用！"}}}}},
             "100032", None, "NoRights", "该帐号已被停用！", "曲库服务拒绝了这首歌曲的下载；",
             "重新登录后再点“开始”"),
            # (The level too low is refused before a row exists: test_level_refused_when_added.)
            ("disk-full", {}, mid[1], small_disk, "DiskFull", "磁盘空间不足！", "下载文件夹 " + full_dir,
             "在设置中换一个下载文件夹"),
            ("low-space", {}, "100003", low_space, "DiskFull", "磁盘空间不足！", "少于“磁盘空间警告”设置的 9000000 MB",
             "在设置中换一个下载文件夹"),
            ("read-only-folder", {}, "100029", read_only, "FolderNotWritable", "文件夹只读！",
             "下载文件夹 " + ro_dir + "/ 不能写入", "换一个可写的下载文件夹"),
        ]
        table = []
        for name, scenario, number, folder, klass, text, line, step in cases:
            with self.subTest(case=name):
                if scenario:
                    self.sim.patch(scenario)
                path = folder() if folder else self.songs_dir
                self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(path)})"))
                try:
                    self.add(number)
                    task = self.failed(number, 120)
                finally:
                    # What the case broke is mended for the next one.
                    self.sim.patch(dict(OPEN_ALL, commands={"GET_DOWNSONGADDR": None}))
                    self.js("Setting.SetSetting('DiskFreeWarning', '100')")
                    self.js(f"Setting.SetDownloadPath({js_text(self.songs_dir)})")
                table.append((name, task["ErrorClass"], task["ErrorText"], task["ErrorHint"]))
                self.assertEqual(task["ErrorClass"], klass)
                self.assertEqual(task["ErrorText"], text)
                self.assertIn(line, task["ErrorHint"])
                self.assertIn(step, task["ErrorHint"])
                # The row shows the service's text and the line in full, not cut off.
                self.shoot(name, number)
                shown = self.js(f"""(function () {{
                    var s = document.querySelector("#rows tr.row[data-n='{number}'] .state");
                    var why = s.querySelector('.why'), hint = s.querySelector('.hint');
                    return [why.textContent, hint.textContent,
                            why.scrollWidth <= why.clientWidth + 1 && hint.scrollWidth <= hint.clientWidth + 1]; }})()""")
                self.assertEqual(shown, [task["ErrorText"], task["ErrorHint"], True])
        print("\n" + "\n".join(" | ".join(row) for row in table), file=sys.stderr)

        # Only the failed ones: their reasons take the room of the empty speed
        # and time-left columns.
        def state_width():
            return self.js("document.querySelector('#rows tr.row .state').getBoundingClientRect().width")
        before = state_width()
        self.js("document.getElementById('errors-only').click(); 0")
        self.page.wait(f"document.querySelectorAll('#rows tr.row').length === {len(table)}", 10)
        self.assertGreater(state_width(), before + 100)
        self.page.screenshot(os.path.join(self.shots, "errors-only.png"))
        self.js("document.getElementById('errors-only').click(); 0")
        self.page.wait("!document.getElementById('table').classList.contains('errors-view')", 10)

    def test_level_refused_when_added(self):
        """Not a row: the song is refused as it is added from the catalogue."""
        self.sign_in()
        self.js("ZantPage.show('catalogue'); 0")
        catalogue = frame_page(self.program, self.page, self.sim.ready["catalogue"], 40)
        catalogue.eval("var q = document.getElementById('q'); q.value = '%s';"
                       " q.dispatchEvent(new Event('input')); 0" % VIP_ONLY)
        self.assertTrue(wait_until(
            lambda: catalogue.eval(f"document.querySelectorAll('#rows tr').length === 1 && "
                                   f"!!document.querySelector(\"tr[data-n='{VIP_ONLY}'] button.btn\")"), 10))
        self.page.watch_notices()
        catalogue.eval(f"document.querySelector(\"tr[data-n='{VIP_ONLY}'] button.btn\").click(); 0")
        said = self.page.notice("未添加", 30, starting=True)
        self.page.screenshot(os.path.join(self.shots, "level-too-low.png"))
        name = self.files[VIP_ONLY]["SongInfo"]["SongName"]
        self.assertEqual(said, f"未添加《{name}》。该歌曲仅限更高级别的会员下载！"
                               "您的会员级别（普通用户）不够下载这首歌曲，请升级账号或选择其他歌曲。")
        # The catalogue heard it is not downloading, and says so.
        status = "document.getElementById('status').textContent"
        self.assertTrue(wait_until(lambda: catalogue.eval(status).startswith("未加入"), 10), catalogue.eval(status))
        self.assertEqual(catalogue.eval(status), "未加入下载列表：1 首")
        self.assertFalse(catalogue.eval(f"!!document.querySelector(\"tr[data-n='{VIP_ONLY}'] .mark\")"))
        # No task, now or a little later.
        time.sleep(2)
        self.assertEqual([t for t in self.rows() if t["TaskNumber"] == VIP_ONLY], [])
        self.page.screenshot(os.path.join(self.shots, "level-too-low-catalogue.png"))
        catalogue.close()

    def test_service_down_at_sign_in(self):
        # Not a task: the sign-in's own answer, which must not blame the password.
        self.sim.patch(REFUSE_ALL)
        self.js("ZantUi.Account.open(''); 0")
        self.js("Application.StartLogIn('demo', 'demo123')")
        said = self.page.wait("document.getElementById('login-err').textContent !== '正在登录…' && "
                              "document.getElementById('login-err').textContent", 60)
        self.page.screenshot(os.path.join(self.shots, "service-down-sign-in.png"))
        self.assertNotIn("请检查账号和密码", said)
        self.assertIn("无法连接曲库服务", said)
        self.assertIn("请稍后重试", said)


if __name__ == "__main__":
    unittest.main()
