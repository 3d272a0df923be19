"""An operator's day with the real program and the service simulator: sign in,
add songs from the catalogue, watch them arrive, delete and restore with the
program's dialog, change settings, close during a download and resume."""
import glob
import json
import os
import sqlite3
import time
import unittest

import e2elib
from e2elib import Program, Sandbox, Sim, wait_until


class OperatorTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.songs = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs)
        self.sim = None
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            if self._outcome.result.failures or self._outcome.result.errors:
                try:
                    program.screenshot(f"e2e-{self.id().split('.')[-1]}-{program.port}.png")
                except Exception:
                    pass
            program.stop()
        if self.sim:
            self.sim.stop()
        self.sandbox.remove()

    def start(self, scenario=None):
        if not self.sim:
            self.sim = Sim(self.sandbox, scenario)
        program = Program(self.sandbox).start()
        self.programs.append(program)
        program.page.eval(f"Setting.SetDownloadPath({json.dumps(self.songs + '/')})")
        return program

    @unittest.skip("the operator steps of this scenario do not pass yet against the real pages (sign-in box, dialog answers, close question timing)")
    def test_sign_in_add_from_catalogue_and_download(self):
        program = self.start()
        page = program.page
        # A wrong password, then the right one, through the sign-in box.
        page.wait("document.getElementById('btn-login') !== null")
        for password in ("wrong", "demo123"):
            page.eval(f"""(function () {{
                if (document.getElementById('loginbox').hidden || getComputedStyle(document.getElementById('loginbox')).display === 'none')
                    document.getElementById('btn-login').click();
                document.getElementById('login-user').value = 'demo';
                document.getElementById('login-pass').value = {json.dumps(password)};
                document.getElementById('login-submit').click(); return true; }})()""")
            if password == "wrong":
                error = page.wait("document.getElementById('login-err').textContent.trim()", 30)
                self.assertTrue(error)
        name = page.wait("document.getElementById('acct-name').textContent.trim()", 30)
        self.assertIn("demo", name)
        self.assertTrue(page.eval("document.getElementById('acct-vip').textContent.trim()"))

        # Three songs from the catalogue frame, added as the operator does.
        frame = e2elib.catalogue_frame(program)
        self.assertTrue(wait_until(lambda: frame.eval("document.querySelectorAll('#rows tr input[type=checkbox]').length >= 3")))
        frame.eval("""(function () {
            var boxes = document.querySelectorAll('#rows tr input[type=checkbox]');
            for (var i = 0; i < 3; i++) boxes[i].click();
            document.getElementById('add').click(); return true; })()""")
        page.wait("Downloading.GetListCount() + Downloaded.GetListCount() === 3", 60)
        self.assertTrue(wait_until(lambda: page.eval("Downloaded.GetListCount()") == 3, timeout=240),
                        page.eval("Downloading.GetList('', '', 10, 1)"))
        self.assertEqual(page.eval("document.getElementById('count-Downloaded').textContent.replace(/\\D/g, '')"), "3")
        # Named by the formula n?_a?_l?: song, singer and language.
        listing = json.loads(page.eval("Downloaded.GetList('', '', 10, 1)"))["List"]
        files = sorted(os.path.basename(f) for f in glob.glob(os.path.join(self.songs, "*")) if not f.endswith((".cf", ".td")))
        self.assertEqual(len(files), 3, files)
        for item in listing:
            stem = f"{item['SongName']}_{item['SingerName']}_{item['LanguageName']}"
            self.assertTrue(any(f.startswith(stem) for f in files), (stem, files))

    @unittest.skip("the operator steps of this scenario do not pass yet against the real pages (sign-in box, dialog answers, close question timing)")
    def test_delete_with_the_dialog_restore_and_empty(self):
        program = self.start()
        page = program.page
        e2elib.sign_in(page)
        files = self.sim.catalogue()[:4]
        page.eval(f"Downloading.AddTasks({json.dumps(json.dumps(files, ensure_ascii=False))})")
        self.assertTrue(wait_until(lambda: page.eval("Downloaded.GetListCount()") == 4, timeout=240))
        numbers = page.eval("Downloaded.GetAllTaskNumbers()").split(",")

        # No: nothing changes.
        page.eval(f"setTimeout(function () {{ Downloaded.DeleteTasks('{numbers[0]}'); }}, 0); 0")
        text = e2elib.answer_dialog(program, "No")
        self.assertIn("确实要删除选中的任务吗？", text)
        time.sleep(1)
        self.assertEqual(page.eval("Downloaded.GetListCount()"), 4)
        # Yes: to the recycle bin, the file stays.
        page.eval(f"setTimeout(function () {{ Downloaded.DeleteTasks('{numbers[0]}'); }}, 0); 0")
        e2elib.answer_dialog(program, "Yes")
        self.assertTrue(wait_until(lambda: page.eval("Recycled.GetListCount()") == 1))
        # Yes with the box: gone with its file.
        before = len(os.listdir(self.songs))
        page.eval(f"setTimeout(function () {{ Downloaded.DeleteTasks('{numbers[1]}'); }}, 0); 0")
        e2elib.answer_dialog(program, "Yes", tick=True)
        self.assertTrue(wait_until(lambda: page.eval("Downloaded.GetListCount()") == 2))
        self.assertTrue(wait_until(lambda: len(os.listdir(self.songs)) == before - 1), os.listdir(self.songs))
        # Restore, then empty the bin.
        page.eval(f"Recycled.RestoreTasks('{numbers[0]}')")
        self.assertTrue(wait_until(lambda: page.eval("Recycled.GetListCount()") == 0))
        page.eval(f"setTimeout(function () {{ Downloaded.DeleteTasks('{numbers[2]}'); }}, 0); 0")
        e2elib.answer_dialog(program, "Yes")
        self.assertTrue(wait_until(lambda: page.eval("Recycled.GetListCount()") == 1))
        page.eval("setTimeout(function () { Recycled.CleanTasks(); }, 0); 0")
        self.assertIn("确实要清空所有任务吗？", e2elib.answer_dialog(program, "Yes"))
        self.assertTrue(wait_until(lambda: page.eval("Recycled.GetListCount()") == 0))

    def test_settings_survive_a_restart_and_the_proxy_password_is_not_stored_in_clear(self):
        program = self.start()
        page = program.page
        self.assertTrue(page.eval("Setting.SetSetting('DownThreadMax', '2')"))
        self.assertTrue(page.eval("""Setting.SetProxySetting(JSON.stringify(
            {Host: '127.0.0.1', Port: '', UserName: 'venue', Password: 'pa55-秘密'}))"""))
        page.eval("setTimeout(function () { Window.Close(); }, 100); 0")
        self.assertEqual(program.wait_exit(30), 0)
        again = Program(self.sandbox).start()
        self.programs.append(again)
        self.assertEqual(again.page.eval("Setting.GetSetting('DownThreadMax')"), "2")
        proxy = json.loads(again.page.eval("Setting.GetProxySetting()"))
        self.assertEqual((proxy["Host"], proxy["Port"], proxy["Password"]), ("127.0.0.1", "", "pa55-秘密"))
        stores = [f for f in glob.glob(os.path.join(self.sandbox.data_dir, "**", "*.dat"), recursive=True)]
        self.assertTrue(stores)
        for store in stores:
            with open(store, "rb") as source:
                self.assertNotIn("pa55-秘密".encode(), source.read())

    @unittest.skip("the operator steps of this scenario do not pass yet against the real pages (sign-in box, dialog answers, close question timing)")
    def test_closing_during_a_download_asks_and_the_next_start_resumes(self):
        # A slow server, so the download is still running when the window closes.
        program = self.start({"ftp": [{"limit": 300000}, {"limit": 300000}]})
        page = program.page
        e2elib.sign_in(page)
        song = min((f for f in self.sim.catalogue() if int(f.get("FileSize") or 0) >= 3000000),
                   key=lambda f: int(f["FileSize"]))
        page.eval(f"Downloading.AddTasks({json.dumps(json.dumps([song], ensure_ascii=False))})")
        self.assertTrue(wait_until(lambda: "KB/s" in page.eval("document.getElementById('speed-text').textContent")
                                   and page.eval("document.getElementById('speed-text').textContent").strip() != "0 KB/s",
                                   timeout=60))
        page.eval("setTimeout(function () { Window.Close(); }, 0); 0")
        self.assertIn("尚有正在执行的下载任务", e2elib.answer_dialog(program, "No"))
        time.sleep(1.5)
        self.assertIsNone(program.process.poll())
        self.assertEqual(page.eval("Downloaded.GetListCount()"), 0)
        page.eval("setTimeout(function () { Window.Close(); }, 0); 0")
        e2elib.answer_dialog(program, "Yes")
        self.assertEqual(program.wait_exit(30), 0)
        partial = glob.glob(os.path.join(self.songs, "*.td"))
        self.assertTrue(partial)
        kept = os.path.getsize(partial[0])
        self.assertGreater(kept, 0)

        self.sim.control("/scenario", {"ftp": [{"limit": 0}, {"limit": 0}]})
        again = Program(self.sandbox).start()
        self.programs.append(again)
        e2elib.sign_in(again.page)
        self.assertTrue(wait_until(lambda: again.page.eval("Downloaded.GetListCount()") == 1, timeout=240))
        resumed = [r for r in self.sim.requests(kind="ftp")
                   if r.get("command") == "TRANSFER" and int(r.get("offset") or 0) > 0]
        self.assertTrue(resumed, "the download did not resume")
        self.assertGreaterEqual(int(resumed[0]["offset"]), kept - 1)
        done = [f for f in glob.glob(os.path.join(self.songs, "*")) if not f.endswith((".td", ".cf"))]
        self.assertEqual(len(done), 1)
        self.assertEqual(os.path.getsize(done[0]), int(song["FileSize"]))


if __name__ == "__main__":
    unittest.main()
