"""Verified songs in the real program against the simulator's real songs: three
songs downloaded, a song's details with its SHA-256, the check of the downloaded
list finding a deleted and a changed file, and the one-click fetch that restores
them byte for byte. Screenshots of the details and of the check go to
$ZANT_ARTIFACTS/verify-<time>/."""
import hashlib
import json
import os
import sys
import time
import unittest

import zantwin
from apihelper import Simulator
from zantwin import Program, Sandbox, js_text, wait_until

SONGS = ["100001", "100004", "100006"]



def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class VerifyTest(unittest.TestCase):
    def setUp(self):
        self.shots = os.path.join(zantwin.artifacts_dir(), time.strftime("verify-%Y%m%d-%H%M%S"))
        os.makedirs(self.shots, exist_ok=True)
        self.sandbox = Sandbox()
        self.sim = Simulator(self.sandbox, {"media": {"real_songs": True}})
        self.songs = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs)
        self.program = Program(self.sandbox)
        self.program.start()
        self.page = self.program.page
        self.page.wait("!!window.ZantPage", 30)

    def tearDown(self):
        self.program.stop()
        self.sim.cleanup()
        self.sandbox.remove()
        print(f"\nscreenshots in {self.shots}", file=sys.stderr)

    def js(self, expression):
        return self.page.value(expression)

    def click(self, selector):
        box = self.js(f"""(function () {{ var e = document.querySelector({js_text(selector)});
            if (!e || e.disabled) return null; var r = e.getBoundingClientRect();
            return [r.left + r.width / 2, r.top + r.height / 2]; }})()""")
        self.assertTrue(box, selector)
        self.page.click(box[0], box[1])
        self.page.mouse("mouseMoved", 600, self.js("window.innerHeight") - 10)

    def shoot(self, name):
        self.page.wait("getComputedStyle(document.getElementById('notice')).opacity === '0'", 10)
        self.page.painted()
        self.page.screenshot(os.path.join(self.shots, name))

    def files(self):
        return {name: digest(os.path.join(self.songs, name)) for name in sorted(os.listdir(self.songs))
                if not name.endswith((".td", ".tk"))}

    def test_details_check_and_fetch_again(self):
        self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(self.songs)})"))
        self.js("Application.StartLogIn('demo', 'demo123')")
        self.page.wait("!document.getElementById('acct-in').classList.contains('hidden')", 30)
        files = self.sim.song_files()
        self.assertEqual(self.js(f"Downloading.AddTasks({js_text(json.dumps([files[n] for n in SONGS], ensure_ascii=False))})"), 0)
        self.assertTrue(wait_until(lambda: self.js("Downloaded.GetListCount()") == 3, 60))
        original = self.files()
        self.assertEqual(len(original), 3, original)

        self.click(".navitem[data-view='Downloaded']")
        self.page.wait("ZantPage.Lists.name === 'Downloaded' && document.querySelectorAll('#rows tr.row').length === 3")
        self.click("#rows tr.row .song")
        self.click("#toolbar button:nth-of-type(4)")  # 详情, after 播放, 打开文件夹, 删除
        self.page.wait("!document.getElementById('check-panel').classList.contains('hidden')")
        text = self.js("document.getElementById('check-panel').textContent")
        stored = {t["FileSha256"] for t in json.loads(self.js("Downloaded.GetList('', '', 50, 1)"))["List"]}
        self.assertEqual(stored, set(original.values()), "stored digests are the files' own")
        self.assertTrue(any(d in text for d in stored), text)
        self.shoot("downloaded-details.png")

        names = sorted(original)
        os.remove(os.path.join(self.songs, names[0]))
        with open(os.path.join(self.songs, names[1]), "r+b") as f:
            f.seek(1000)
            byte = f.read(1)
            f.seek(1000)
            f.write(bytes([byte[0] ^ 0xFF]))

        # No selection: every finished song is checked.
        self.js("ZantPage.Lists.cfg().sel.clear(); ZantPage.Lists.paintSelection(); 0")
        self.click("#check-files")
        self.assertTrue(wait_until(lambda: not json.loads(self.js("Downloaded.GetCheck()"))["Running"], 30))
        self.page.wait("document.getElementById('check-panel').textContent.indexOf('检查完成') >= 0", 10)
        state = json.loads(self.js("Downloaded.GetCheck()"))
        self.assertEqual((state["good"], state["missing"], state["changed"]), (1, 1, 1), state)
        panel = self.js("document.getElementById('check-panel').textContent")
        self.assertIn("文件缺失", panel)
        self.assertIn("文件已改变", panel)
        self.shoot("downloaded-check.png")

        self.click("#check-again")
        self.assertTrue(wait_until(lambda: self.js("Downloaded.GetListCount()") == 3
                                   and self.js("Downloading.GetListCount()") == 0, 60))
        self.assertTrue(wait_until(lambda: self.files() == original, 10), (self.files(), original))
        self.click("#check-files")
        self.assertTrue(wait_until(lambda: not json.loads(self.js("Downloaded.GetCheck()"))["Running"], 30))
        self.assertEqual(json.loads(self.js("Downloaded.GetCheck()"))["good"], 3)
        self.page.wait("document.getElementById('check-panel').textContent.indexOf('检查完成') >= 0", 10)
        self.shoot("downloaded-check-again.png")


if __name__ == "__main__":
    unittest.main()
