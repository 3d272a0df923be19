"""The questions and answers an operator reads, in the real program: the delete
questions say how many tasks, which songs and what Yes does (and change as
"同时删除文件" is ticked), emptying the bin leaves no partial download behind,
a restore says where the task went, a missing file says so and can be
downloaded again, a failed row shows its reason in full, and the settings take
full-width digits, refuse a read-only folder and ask before typed proxy
settings are dropped. Screenshots go to $ZANT_ARTIFACTS/questions-<time>/."""
import glob
import json
import os
import sys
import time
import unittest

import zantwin
from apihelper import Dialogs, Simulator, answer_file_dialog
from zantwin import Program, Sandbox, js_text, wait_until

# Finished within a second or two.
SMALL = ["100001", "100015"]
# The service refuses it for a reason of its own (not the user's level, which
# the add would refuse): the demo user's start fails with that reason.
REFUSED = "100011"
REFUSED_SCENARIO = {"catalogue": {REFUSED: {"RightsRefused": "该歌曲暂停下载！"}}}



class QuestionsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.shots = zantwin.shots_folder("questions")

    @classmethod
    def tearDownClass(cls):
        print(f"\nscreenshots in {cls.shots}", file=sys.stderr)

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.remove)
        self.sim = Simulator(self.sandbox, REFUSED_SCENARIO)
        self.addCleanup(self.sim.cleanup)
        self.files = self.sim.song_files()
        self.big = next(n for n, f in sorted(self.files.items())
                        if int(n) >= 100034 and int(f["FileSize"]) > 40 * 1024 * 1024)
        self.songs_dir = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs_dir)
        self.program = Program(self.sandbox)
        self.addCleanup(self.program.stop)
        self.program.start()
        self.page = self.program.page
        self.page.wait("window.innerWidth === 1024 && !!window.ZantPage && typeof Setting === 'object'", 30)
        self.dialogs = Dialogs(self.program)

    # ------------------------------------------------------------ helpers

    def js(self, expression, page=None):
        value = (page or self.page).eval(expression)
        if isinstance(value, dict) and "exception" in value:
            self.fail(f"{expression}: {value['exception']}")
        return value

    def shoot(self, name, page=None, notice=False):
        page = page or self.page
        page.mouse("mouseMoved", 600, self.js("window.innerHeight", page) - 10)
        page.wait("!document.getElementById('notice') || "
                  f"getComputedStyle(document.getElementById('notice')).opacity === '{1 if notice else 0}'", 10)
        page.painted()
        page.screenshot(os.path.join(self.shots, name))

    def click(self, selector, page=None):
        page = page or self.page
        box = self.js(f"""(function () {{ var e = document.querySelector({js_text(selector)});
            if (!e) return null; e.scrollIntoView({{ block: 'nearest' }});
            var r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }})()""", page)
        self.assertTrue(box, selector)
        page.click(box[0], box[1])

    def show(self, view):
        self.click(f".navitem[data-view='{view}']")
        if view in ("Downloading", "Downloaded", "Recycled"):
            self.page.wait(f"ZantPage.Lists.name === '{view}' && ZantPage.Lists.status !== 'idle'")

    def rows(self, obj):
        return json.loads(self.js(f"{obj}.GetList('', '', 200, 1)"))["List"]

    def add(self, numbers):
        songs = json.dumps([self.files[n] for n in numbers], ensure_ascii=False)
        self.assertEqual(self.js(f"Downloading.AddTasks({js_text(songs)})"), 0)

    def select(self, number):
        self.page.wait(f"!!document.querySelector(\"#rows tr.row[data-n='{number}']\")")
        self.click(f"#rows tr.row[data-n='{number}'] td:nth-child(2)")
        self.page.wait("document.querySelectorAll('#rows tr.row.sel').length === 1")

    def message(self, dialog):
        return self.js("document.getElementById('message').textContent", dialog)

    def answer(self, dialog, button):
        dialog.eval(f"setTimeout(function () {{ document.querySelector(\"#buttons button[data-name='{button}']\")"
                    ".click(); }, 50); 0")
        dialog.close()
        wait_until(self.dialogs.none_open)

    def song_name(self, number):
        return self.files[number]["SongInfo"]["SongName"]

    def sign_in(self):
        self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(self.songs_dir)})"))
        self.page.wait("!document.getElementById('catframe').classList.contains('waiting')", 30)
        self.js("Application.StartLogIn('demo', 'demo123')")
        self.page.wait("ZantUi.Account.signedIn === true", 30)

    # ------------------------------------------------------------ tests

    def test_delete_questions_bin_and_missing_file(self):
        self.sign_in()
        self.add(SMALL + [REFUSED])
        self.assertTrue(wait_until(lambda: {t["TaskNumber"] for t in self.rows("Downloaded")} >= set(SMALL), 60))

        # A finished task: into the bin, as long as the box is clear.
        self.show("Downloaded")
        self.select(SMALL[0])
        self.click("#toolbar .btn.danger")
        dialog = self.dialogs.next()
        plain = self.message(dialog)
        self.assertTrue(plain.startswith("确实要删除选中的任务吗？\n1 个任务：《" + self.song_name(SMALL[0]) + "》\n"), plain)
        self.assertIn("可在回收站还原", plain)
        dialog.wait("window.innerHeight >= 160")
        self.shoot("dialog-delete-finished.png", dialog)
        # Ticked: the same question says the task and its file go for good.
        self.click("#check", dialog)
        ticked = dialog.wait("document.getElementById('message').textContent.indexOf('永久') >= 0"
                             " && document.getElementById('message').textContent")
        self.assertIn("将永久删除任务和文件，不进回收站", ticked)
        self.assertNotIn("可在回收站还原", ticked)
        self.shoot("dialog-delete-ticked.png", dialog)
        self.click("#check", dialog)
        self.assertEqual(self.message(dialog), plain)
        self.answer(dialog, "Yes")
        self.assertTrue(wait_until(lambda: [t["TaskNumber"] for t in self.rows("Recycled")] == [SMALL[0]], 20))

        # Back from the bin: the notice says where it went, not that it finished.
        self.show("Recycled")
        self.page.watch_notices()
        self.click(f"#rows tr.row[data-n='{SMALL[0]}'] .acts .btn")
        self.assertEqual(self.page.notice("已还原到", starting=True), "已还原到“已下载”：" + self.song_name(SMALL[0]))
        self.shoot("restored-notice.png", notice=True)

        # A finished song whose file is gone: play says so and offers it again.
        # (The song files of the simulator's catalogue are named by number.)
        paths = glob.glob(os.path.join(self.songs_dir, SMALL[1] + ".*"))
        self.assertTrue(paths, os.listdir(self.songs_dir))
        for path in paths:
            os.remove(path)
        self.show("Downloaded")
        self.page.wait(f"!!document.querySelector(\"#rows tr.row[data-n='{SMALL[1]}']\")")
        self.page.watch_notices()
        self.click(f"#rows tr.row[data-n='{SMALL[1]}'] .acts .btn")
        self.page.notice("文件已不存在：", starting=True)
        dialog = self.dialogs.next()
        asked = self.message(dialog)
        self.assertTrue(asked.startswith("文件已不存在："), asked)
        self.assertIn("要重新下载《" + self.song_name(SMALL[1]) + "》吗？", asked)
        dialog.wait("window.innerHeight >= 160")
        self.shoot("dialog-missing-file.png", dialog)
        self.answer(dialog, "Yes")
        # Downloaded again as a new task, to the same place.
        self.assertTrue(wait_until(lambda: all(os.path.exists(p) for p in paths), 60), os.listdir(self.songs_dir))
        self.assertTrue(wait_until(lambda: SMALL[1] in {t["TaskNumber"] for t in self.rows("Downloaded")}, 30))

        # The failed row: the reason in full, the operator's line, the count and the filter.
        self.add([self.big])
        self.show("Downloading")
        self.page.wait(f"!!document.querySelector(\"#rows tr.row.st-error[data-n='{REFUSED}']\")", 30)
        failed = next(t for t in self.rows("Downloading") if t["TaskNumber"] == REFUSED)
        self.assertIn("ErrorHint", failed)
        self.assertIn("ErrorClass", failed)
        why = self.js(f"(function () {{ var e = document.querySelector(\"#rows tr.row[data-n='{REFUSED}'] .state .why\");"
                      " return [e.textContent, e.scrollWidth <= e.clientWidth + 1]; })()")
        self.assertEqual(why, [failed["ErrorText"], True])
        self.page.wait("document.getElementById('error-count').textContent === '1'", 10)
        self.shoot("downloading-error-row.png")
        self.click("#errors-only")
        self.page.wait(f"document.querySelectorAll('#rows tr.row').length === 1 && "
                       f"!!document.querySelector(\"#rows tr.row[data-n='{REFUSED}']\")", 10)
        self.assertEqual(self.js("document.getElementById('pageinfo').textContent"), "共 1 项")
        self.shoot("downloading-errors-only.png")
        self.click("#errors-only")
        self.page.wait("document.querySelectorAll('#rows tr.row').length === 2", 10)

        # A download under way is paused with a part of its file.
        self.assertTrue(wait_until(lambda: any(t["TaskNumber"] == self.big and int(t["WorkSize"]) > 0
                                               for t in self.rows("Downloading")), 60))
        self.js(f"Downloading.StopTasks('{self.big}')")
        # A running task that has not moved a byte yet (its report as the program
        # sends it before the first bytes): connecting, not "0.0 KB/s".
        # (Paused first, so that no real report overtakes the one sent here.)
        self.page.wait(f"document.querySelector(\"#rows tr.row[data-n='{self.big}'] .state .w\").textContent"
                       " === '已暂停'", 10)
        item = next(t for t in self.rows("Downloading") if t["TaskNumber"] == self.big)
        item.update(State="3", WorkSize="0", Progress="0", SpeedText="0.00 KB/s", OddTime="00:00:00")
        self.js(f"window.UpdateTaskItem('Downloading', {json.dumps(item, ensure_ascii=False)}, 'State'); 0")
        self.page.wait(f"document.querySelector(\"#rows tr.row[data-n='{self.big}'] .state .w\").textContent"
                       " === '正在连接…'", 5)
        self.assertEqual(self.js(f"document.querySelector(\"#rows tr.row[data-n='{self.big}'] td:nth-child(5)\")"
                                 ".textContent"), "")
        self.shoot("downloading-connecting.png")

        # The partial download into the bin; 彻底删除 asks as for good, and 清空 empties it.
        task = next(t for t in self.rows("Downloading") if t["TaskNumber"] == self.big)
        partial = glob.glob(os.path.join(glob.escape(self.songs_dir), glob.escape(task["TaskName"]) + ".*"))
        self.assertEqual(sorted(os.path.splitext(p)[1] for p in partial), [".cf", ".td"])
        self.select(self.big)
        self.click("#toolbar .btn.danger")
        dialog = self.dialogs.next()
        self.assertIn("任务移到回收站，已下载的部分保留，可在回收站还原", self.message(dialog))
        self.shoot("dialog-delete-downloading.png", dialog)
        self.answer(dialog, "Yes")
        self.show("Recycled")
        self.select(self.big)
        self.click("#toolbar .btn.danger")
        dialog = self.dialogs.next()
        forever = self.message(dialog)
        self.assertIn("永久删除，无法还原", forever)
        self.shoot("dialog-delete-in-bin.png", dialog)
        self.answer(dialog, "No")
        self.click("#toolbar .btn.danger[data-needs='rows']")
        dialog = self.dialogs.next()
        clean = self.message(dialog)
        self.assertTrue(clean.startswith("确实要清空所有任务吗？\n回收站中的 1 个任务：《" + self.song_name(self.big) + "》"), clean)
        self.assertIn("永久删除，无法还原", clean)
        self.shoot("dialog-clean-bin.png", dialog)
        self.answer(dialog, "Yes")
        self.assertTrue(wait_until(lambda: not self.rows("Recycled"), 20))
        self.assertTrue(wait_until(lambda: not any(os.path.exists(p) for p in partial), 10), partial)

    def test_settings_digits_folder_and_leaving(self):
        self.show("settings")
        # Typed with a Chinese input method: full-width digits and the ideographic space.
        for key, typed, stored in (("DiskFreeWarning", "３０００", "3000"),
                                   ("FtpTimeOut_Connect", "\u3000５０００", "5000")):
            self.click(f"#set-{key}")
            self.js(f"document.getElementById('set-{key}').select(); 0")
            self.page.call("Input.insertText", text=typed)
            self.page.call("Input.dispatchKeyEvent", type="keyDown", key="Enter", code="Enter", windowsVirtualKeyCode=13)
            self.page.call("Input.dispatchKeyEvent", type="keyUp", key="Enter", code="Enter", windowsVirtualKeyCode=13)
            self.page.wait(f"document.getElementById('msg-{key}').textContent === '已保存'", 10)
            self.assertEqual(self.js(f"Setting.GetSetting('{key}')"), stored)
            self.assertEqual(self.js(f"document.getElementById('set-{key}').value"), stored)
        self.shoot("settings-full-width.png")

        # A folder nothing can be written to is refused with a line that says so.
        self.js("setTimeout(function () { document.getElementById('set-path-change').click(); }, 10); 0")
        answer_file_dialog("选择下载目录", "/proc")
        self.page.wait("document.getElementById('msg-path').classList.contains('err')", 10)
        self.assertIn("不能写入", self.js("document.getElementById('msg-path').textContent"))
        self.assertNotEqual(self.js("Setting.GetDownloadPath()"), "/proc")
        self.js("document.getElementById('msg-path').scrollIntoView({ block: 'center' }); 0")
        self.shoot("settings-folder-refused.png")
        self.js("setTimeout(function () { document.getElementById('set-path-change').click(); }, 10); 0")
        answer_file_dialog("选择下载目录", self.songs_dir)
        self.page.wait("document.getElementById('msg-path').classList.contains('ok')", 10)
        self.assertIn("可用空间", self.js("document.getElementById('msg-path').textContent"))
        self.assertEqual(self.js("Setting.GetDownloadPath()").rstrip("/"), self.songs_dir)

        # Typed proxy settings are not dropped unasked.
        self.js("var t = document.getElementById('px-type'); t.value = '1'; t.dispatchEvent(new Event('change')); 0")
        self.click("#px-host")
        self.page.call("Input.insertText", text="proxy.lan")
        self.click(".navitem[data-view='Downloading']")
        self.page.wait("!document.getElementById('leave-ask').classList.contains('hidden')", 5)
        self.assertEqual(self.js("ZantUi.current"), "settings")
        self.shoot("settings-leave-ask.png")
        self.click("#leave-stay")
        self.assertEqual(self.js("[ZantUi.current, document.getElementById('px-host').value]"),
                         ["settings", "proxy.lan"])
        self.click(".navitem[data-view='Downloading']")
        self.page.wait("!document.getElementById('leave-ask').classList.contains('hidden')", 5)
        self.click("#leave-save")
        self.page.wait("ZantUi.current === 'Downloading'", 5)
        self.assertEqual(json.loads(self.js("Setting.GetProxySetting()"))["Host"], "proxy.lan")
        # Saved: leaving again asks nothing.
        self.show("settings")
        self.show("Downloaded")
        self.assertEqual(self.js("ZantUi.current"), "Downloaded")


if __name__ == "__main__":
    unittest.main()
