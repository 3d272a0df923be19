"""The task list's safety in the real program: a damaged tasklist.dat at start
is replaced by the newest good backup and the page says so; an older backup
chosen in the settings page replaces the lists at the next start; the lists
go out to a file and come back through the window's own file dialogs."""
import glob
import json
import os
import sqlite3
import time
import unittest

import apihelper
from zantwin import Program, Sandbox, wait_until


def add_tasks(store, numbers, songs):
    with sqlite3.connect(store) as db:
        for number in numbers:
            db.execute("insert into MyTaskList (TaskNumber, TaskName, TargetDir, OrderNumber) values (?, ?, ?, ?)",
                       (number, "歌" + number, songs + "/", int(number[1:])))
            db.execute("replace into SongFiles (FileNumber, SongNumber, SongName, SingerName) values (?, ?, ?, ?)",
                       (number, number, "歌" + number, "歌手"))
    db.close()


class StoreBackupTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.songs = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs)
        self.store = os.path.join(self.sandbox.program_dir, "tasklist.dat")
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.stop()
        self.sandbox.remove()

    def generations(self):
        return sorted(glob.glob(self.store + ".bak-*"))

    def run_once(self):
        """Starts the program, waits for its start backup, stops it."""
        before = len(self.generations())
        self.start()
        self.assertTrue(wait_until(lambda: len(self.generations()) > before, 20), "no backup at start")
        self.stop()

    def start(self):
        self.program = Program(self.sandbox)
        self.program.start()
        self.page = self.program.page
        self.page.wait("!!window.ZantPage", 30)

    def stop(self):
        self.program.stop()
        self.program = None
        # Generations are named by the second.
        time.sleep(1.1)

    def js(self, expression):
        return self.page.eval(expression)

    def banner(self):
        return self.js("document.getElementById('store-banner').classList.contains('hidden') ? '' : "
                       "document.getElementById('store-banner-text').textContent")

    def test_damaged_store_restored_then_older_backup_chosen_in_settings(self):
        self.run_once()  # the store made, its first (empty) backup taken
        add_tasks(self.store, ["N1", "N2", "N3"], self.songs)
        self.run_once()  # a backup with the three tasks
        newest = os.path.basename(self.generations()[-1])

        # Zero-filled, as a failed disk write may leave it.
        size = os.path.getsize(self.store)
        with open(self.store, "wb") as out:
            out.write(b"\0" * size)
        self.start()
        text = self.page.wait("document.getElementById('store-banner-text').textContent")
        self.assertIn("已从", text)
        self.assertIn("下载中 3", text)
        self.assertEqual(self.js("ZantPage.Lists && document.getElementById('count-Downloading').textContent"), "3")
        damaged = glob.glob(self.store + ".damaged-*")
        self.assertEqual(len(damaged), 1)
        with open(damaged[0], "rb") as kept:
            self.assertEqual(kept.read(), b"\0" * size)
        self.assertIn(os.path.basename(damaged[0]), text)
        self.program.screenshot("store-restored-banner.png")

        # The settings page lists the backups; the oldest (empty) one is chosen.
        self.js("document.getElementById('store-banner-close').click(); ZantPage.show('settings'); 0")
        rows = self.page.wait("document.querySelectorAll('#store-gens tbody tr').length >= 3 && "
                              "Array.prototype.map.call(document.querySelectorAll('#store-gens tbody tr'), "
                              "function (r) { return r.textContent; })")
        self.assertIn("3", rows[0])
        self.assertEqual(self.banner(), "")
        listed = json.loads(self.js("Setting.GetStoreGenerations()"))
        names = [g["name"] for g in listed["generations"]]
        self.assertIn(newest, names)
        oldest = names[-1]
        self.assertEqual(listed["generations"][-1]["downloading"], 0)
        self.js("document.querySelector('#store-gens tbody tr:last-child button').click(); 0")
        self.page.wait("document.querySelector('#store-gens tbody tr:last-child .pending') !== null")
        self.assertIn("下次启动", self.js("document.getElementById('msg-store').textContent"))
        self.js("var s = document.querySelector('.settings'); s.scrollTop = s.scrollHeight; 0")
        self.program.screenshot("store-settings-restore-pending.png")
        # A name that is not one of the backups is refused.
        self.assertIs(self.js("Setting.RestoreStoreGeneration('../tasklist.dat')"), False)
        self.stop()

        self.start()
        text = self.page.wait("document.getElementById('store-banner-text').textContent")
        self.assertIn("已按设置", text)
        self.assertEqual(self.js("document.getElementById('count-Downloading').textContent"), "")
        self.assertEqual(json.loads(self.js("Setting.GetStoreGenerations()"))["pending"], "")
        self.assertTrue(glob.glob(self.store + ".replaced-*"))
        self.assertTrue(os.path.exists(os.path.join(self.sandbox.program_dir, oldest)))

    def test_export_and_import_through_the_window_dialogs(self):
        self.start()
        self.assertIs(self.js(f"Setting.SetDownloadPath({json.dumps(self.songs)})"), True)
        self.stop()
        add_tasks(self.store, ["E1", "E2"], self.songs + "/国语")
        self.start()
        out = os.path.join(self.sandbox.root, "out")
        os.makedirs(out)
        self.js("ZantPage.show('settings'); setTimeout(function () {"
                " document.getElementById('store-export').click(); }, 10); 0")
        apihelper.answer_file_dialog("选择导出任务列表的文件夹", out)
        message = self.page.wait("document.getElementById('msg-store-io').textContent")
        self.assertIn("已导出 2 个任务", message)
        exported = glob.glob(os.path.join(out, "zantKova-tasklists-*.json"))
        self.assertEqual(len(exported), 1)
        with open(exported[0], encoding="utf-8") as source:
            data = json.load(source)
        self.assertEqual(sorted(t["Folder"] for t in data["lists"]["downloading"]), ["国语", "国语"])

        # Importing into the same lists skips both tasks.
        self.js("setTimeout(function () { document.getElementById('store-import').click(); }, 10); 0")
        apihelper.answer_file_dialog("选择任务列表导出文件", exported[0])
        message = self.page.wait("document.getElementById('msg-store-io').textContent.indexOf('导入') >= 0 && "
                                 "document.getElementById('msg-store-io').textContent")
        self.assertIn("已导入 0 个任务", message)
        self.assertIn("2 个已在列表中", message)
        self.js("var s = document.querySelector('.settings'); s.scrollTop = s.scrollHeight; 0")
        self.program.screenshot("store-settings-import.png")


if __name__ == "__main__":
    unittest.main()
