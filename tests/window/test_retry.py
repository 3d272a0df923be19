"""Automatic retries in the real program: songs whose download account the
service could not give (it is away for the address request) fail, count down
to their retry in the row ("… 秒后重试"), and finish by themselves once the
service answers again; "全部重试" starts every failed task in one call and says
how many; a song that filled its disk, started again after a good folder was
chosen, finishes there. The retry minute is shortened for the test.
Screenshots go to $ZANT_ARTIFACTS/retry-<time>/."""
import glob
import json
import os
import subprocess
import sys
import time
import unittest

import zantwin
from apihelper import Simulator
from zantwin import Program, Sandbox, js_text, wait_until

# Finished within a second or two.
SMALL = ["100001", "100015"]



class RetryTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.shots = zantwin.shots_folder("retry")

    @classmethod
    def tearDownClass(cls):
        print(f"\nscreenshots in {cls.shots}", file=sys.stderr)

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.remove)
        self.sim = Simulator(self.sandbox)
        self.addCleanup(self.sim.cleanup)
        self.files = self.sim.song_files()
        self.songs_dir = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs_dir)
        # A retry "minute" of 4 s: the first retry after 4 s, the second after 20 s.
        self.program = Program(self.sandbox, extra_env={"ZANT_RETRY_MINUTE_MS": "4000"})
        self.addCleanup(self.program.stop)
        self.program.start()
        self.page = self.program.page
        self.page.wait("window.innerWidth === 1024 && !!window.ZantPage && typeof Setting === 'object'", 30)

    def js(self, expression):
        return self.page.value(expression)

    def rows(self):
        return {t["TaskNumber"]: t for t in json.loads(self.js("Downloading.GetList('', '', 200, 1)"))["List"]}

    def sign_in(self):
        self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(self.songs_dir)})"))
        self.page.wait("!document.getElementById('catframe').classList.contains('waiting')", 30)
        self.js("Application.StartLogIn('demo', 'demo123')")
        self.page.wait("ZantUi.Account.signedIn === true", 30)

    def add(self, numbers):
        songs = json.dumps([self.files[n] for n in numbers], ensure_ascii=False)
        self.assertEqual(self.js(f"Downloading.AddTasks({js_text(songs)})"), 0)

    def show_downloading(self):
        self.js("document.querySelector(\".navitem[data-view='Downloading']\").click()")
        self.page.wait("ZantPage.Lists.name === 'Downloading' && ZantPage.Lists.status !== 'idle'")

    def retry_texts(self):
        return self.js("Array.prototype.map.call(document.querySelectorAll('#rows .state .retry'),"
                       " function (e) { return e.textContent; })")

    def test_failed_for_the_service_retry_by_themselves(self):
        self.sign_in()
        away = {"commands": {"GET_DOWNSONGADDR": {"reset": True}}}
        self.sim.patch(away)
        self.add(SMALL)
        self.show_downloading()
        failed = wait_until(lambda: all(self.rows().get(n, {}).get("State") == "6" for n in SMALL), 30)
        self.assertTrue(failed, self.rows())
        rows = self.rows()
        for n in SMALL:
            self.assertEqual(rows[n]["ErrorClass"], "ServiceUnreachable", rows[n])
            self.assertGreater(int(rows[n]["RetryDue"]), 0, rows[n])
        # The rows count down to the retry.
        counting = self.page.wait("(function () { var t = Array.prototype.map.call("
                                  "document.querySelectorAll('#rows .state .retry'), function (e) { return e.textContent; });"
                                  " return t.length === 2 && t.every(function (x) { return /秒后重试$/.test(x); }) && t; })()", 10)
        self.assertTrue(counting, self.retry_texts())
        self.page.screenshot(os.path.join(self.shots, "counting-down.png"))

        # The service answers again: the next retry finishes them, nobody pressed a thing.
        self.sim.patch({"commands": {"GET_DOWNSONGADDR": None}})
        done = wait_until(lambda: not self.rows(), 60)
        self.assertTrue(done, self.rows())
        finished = {t["TaskNumber"] for t in json.loads(self.js("Downloaded.GetList('', '', 200, 1)"))["List"]}
        self.assertEqual(finished, set(SMALL))

    def test_retry_all_starts_every_failed_task_in_one_call(self):
        self.sign_in()
        self.js("Setting.SetSetting('AutoRetry', '0')")
        self.sim.patch({"commands": {"GET_DOWNSONGADDR": {"reset": True}}})
        self.add(SMALL)
        self.show_downloading()
        self.assertTrue(wait_until(lambda: all(self.rows().get(n, {}).get("State") == "6" for n in SMALL), 30),
                        self.rows())
        rows = self.rows()
        self.assertEqual([rows[n]["RetryDue"] for n in SMALL], ["0", "0"], "switched off: nothing planned")
        # The tasks start as they are added and may fail before the page has
        # read them in (it reads the list a moment after an add).
        self.page.wait("document.querySelectorAll('#rows tr.row.st-error').length === 2", 10)
        self.assertEqual(self.retry_texts(), ["", ""])
        self.sim.patch({"commands": {"GET_DOWNSONGADDR": None}})
        self.page.watch_notices()
        self.js("document.getElementById('retry-all').click()")
        self.page.notice("已重试 2 个出错的任务")
        self.assertTrue(wait_until(lambda: not self.rows(), 60), self.rows())
        self.assertEqual(self.js("Downloading.RetryTasks()"), 0, "nothing failed any more")

    def test_a_full_disk_task_started_again_finishes_in_the_new_folder(self):
        small = os.path.join(self.sandbox.root, "small")
        os.makedirs(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", small],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("mounting a tmpfs needs root (CAP_SYS_ADMIN)")
        self.addCleanup(subprocess.run, ["umount", "-l", small], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Bigger than the small disk, small enough to finish soon.
        number = next(n for n, f in sorted(self.files.items()) if 2 << 20 < int(f["FileSize"]) < 6 << 20)
        self.sign_in()
        # The disk fills during the transfer (no free-space check before it).
        self.assertTrue(self.js("Setting.SetSetting('DiskFreeWarning', '0')"))
        self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(small)})"))
        self.add([number])
        self.show_downloading()
        self.assertTrue(wait_until(lambda: self.rows().get(number, {}).get("State") == "6", 60), self.rows())
        self.assertEqual(self.rows()[number]["ErrorClass"], "DiskFull", self.rows())
        self.assertTrue(glob.glob(os.path.join(small, "*.td")), os.listdir(small))

        # A good folder, then 开始 on the row.
        self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(self.songs_dir)})"))
        self.page.wait(f"!!document.querySelector(\"#rows tr.row[data-n='{number}']\")")
        self.js(f"document.querySelector(\"#rows tr.row[data-n='{number}'] td:nth-child(2)\").click()")
        self.page.wait("document.querySelectorAll('#rows tr.row.sel').length === 1")
        self.page.watch_notices()
        self.js("Array.prototype.find.call(document.querySelectorAll('#toolbar button'),"
                " function (b) { return b.textContent.trim() === '开始'; }).click()")
        self.page.notice("已开始 1 个任务")
        self.assertTrue(wait_until(lambda: not self.rows(), 60), (self.rows(), self.program.output()[-3000:]))
        finished = json.loads(self.js("Downloaded.GetList('', '', 200, 1)"))["List"]
        self.assertEqual([t["TaskNumber"] for t in finished], [number])
        kept = [f for f in os.listdir(self.songs_dir) if not f.endswith((".td", ".cf"))]
        self.assertEqual(len(kept), 1, os.listdir(self.songs_dir))
        self.assertEqual(os.path.getsize(os.path.join(self.songs_dir, kept[0])), int(self.files[number]["FileSize"]))
        self.assertFalse(glob.glob(os.path.join(small, "*.td")), "the partial file moved")


if __name__ == "__main__":
    unittest.main()
