"""An operator's day with the real program and the service simulator, all
through the pages: sign in, add songs from the catalogue, watch them arrive
named by the formula and entered into the venue's database; pause, resume,
start without a free slot, import a task file; delete and restore with the
program's dialog; change settings; close during a download and resume."""
import glob
import hashlib
import os
import shutil
import signal
import sqlite3
import time
import unittest

import e2elib
from e2elib import OperatorCase, add_songs, finished_files, wait_until

# The catalogue's songs used below (number: size in bytes).
CATALOGUE_SONGS = ["100024", "100017", "100006"]   # 400 KB, 700 KB, 1 MB


class OperatorTest(OperatorCase):
    def test_sign_in_add_from_the_catalogue_and_download(self):
        # Slow servers, so progress can be watched.
        self.start_sim({"ftp": [{"limit": 200000}, {"limit": 200000}]})
        op = self.start()
        self.shot("started")

        # A wrong password: the box says so and stays; then the right one.
        self.assertEqual(op.sign_in("demo", "wrong", expect_error=True), "用户名或密码错误！")
        self.assertFalse(op.eval("document.getElementById('overlay').classList.contains('hidden')"))
        self.assertTrue(op.eval("document.getElementById('acct-in').classList.contains('hidden')"))
        self.shot("wrong-password")
        # Each user with the level the service gives: (user, password, badge).
        for user, password, badge in (("demo", "demo123", "普通用户"), ("vip", "vip123", "VIP 2")):
            with self.subTest(user=user):
                if not op.eval("document.getElementById('acct-in').classList.contains('hidden')"):
                    op.click("#btn-logout")
                self.assertEqual(op.sign_in(user, password), user)
                self.assertTrue(op.eval("document.getElementById('overlay').classList.contains('hidden')"))
                self.assertTrue(wait_until(lambda: op.text("#acct-vip") == badge, 10), op.text("#acct-vip"))
                self.shot("signed-in-" + user)

        # Three songs ticked in the catalogue page (found by number) and added.
        op.show("catalogue")
        frame = e2elib.catalogue_frame(op.program)
        for number in CATALOGUE_SONGS:
            frame.eval(f"""(function () {{ var q = document.getElementById('q');
                q.value = '{number}'; q.dispatchEvent(new Event('input')); return true; }})()""")
            self.assertTrue(wait_until(lambda: frame.eval(
                f"document.querySelectorAll('#rows tr').length === 1"
                f" && document.querySelector('#rows tr').getAttribute('data-n') === '{number}'"), 10))
            frame.eval("document.querySelector('#rows tr td.pick input').click(); 0")
        self.assertEqual(frame.eval("document.getElementById('add').textContent"), "添加下载（3）")
        self.shot("catalogue-ticked")
        frame.eval("document.getElementById('add').click(); 0")
        frame.close()

        # The downloading list: progress moves while they come.
        op.show("Downloading")
        seen = {}

        def watch(rows):
            for number, (_, _, progress, _) in rows.items():
                seen.setdefault(number, set()).add(progress)
            return op.count("Downloaded") == 3
        self.assertTrue(wait_until(lambda: watch(op.rows()), 120, 0.2), (op.rows(), seen))
        moving = {n: sorted(p for p in values if p not in ("", "0.0%", "100%")) for n, values in seen.items()}
        self.assertTrue(any(len(values) >= 2 for values in moving.values()), seen)
        # The page's counts follow at its next frame.
        self.assertTrue(wait_until(lambda: (op.text("#count-Downloaded"), op.text("#count-Downloading")) == ("3", ""),
                                   5, 0.1), (op.text("#count-Downloaded"), op.text("#count-Downloading")))

        # All three in the downloaded list, named by the formula n?_a?_l?.
        op.show("Downloaded")
        rows = op.wait_rows(lambda rows: len(rows) == 3)
        self.assertEqual(sorted(rows), sorted(CATALOGUE_SONGS))
        self.shot("downloaded")
        files = self.sim.song_files()
        expected = {}
        for number in CATALOGUE_SONGS:
            song = files[number]["SongInfo"]
            extension = os.path.splitext(files[number]["FileName"])[1]
            expected[number] = f"{song['SongName']}_{song['SingerName']}_{song['LanguageName']}{extension}"
            self.assertEqual(rows[number][0], song["SongName"])
        self.assertEqual(finished_files(self.songs), sorted(expected.values()))
        for number, name in expected.items():
            self.assertEqual(os.path.getsize(os.path.join(self.songs, name)), int(files[number]["FileSize"]))

        # Entered into the venue's database by the sample plug-in.
        database = os.path.join(self.sandbox.program_dir, "vod.db")
        self.assertTrue(wait_until(lambda: os.path.exists(database), 10))
        with sqlite3.connect(database) as db:
            entered = {path: name for name, path in db.execute("select SongName, FilePath from songs")}
        self.assertEqual(entered, {os.path.join(self.songs, name): files[number]["SongInfo"]["SongName"]
                                   for number, name in expected.items()})

    def test_pause_resume_no_free_slot_and_import(self):
        # Slow servers: the downloads stay running for the whole test.
        self.start_sim({"ftp": [{"limit": 60000}, {"limit": 60000}]})
        op = self.start()
        op.sign_in()
        big = self.song_files(4, 40_000_000, 80_000_000)
        numbers = [f["FileNumber"] for f in big]
        self.assertEqual(add_songs(op, big[:3]), 0)
        op.show("Downloading")
        running = lambda rows: [n for n, r in rows.items() if r[1] == "下载中"]
        op.wait_rows(lambda rows: len(running(rows)) == 3, 60)

        # A fourth song finds every slot (3) taken: it waits.
        add_songs(op, big[3:])
        rows = op.wait_rows(lambda rows: len(rows) == 4 and rows.get(numbers[3], ("", ""))[1] == "等待中")
        self.shot("fourth-waits")

        # Pause one: it stops and the waiting one takes its slot.
        op.select([numbers[0]])
        op.toolbar("暂停")
        rows = op.wait_rows(lambda rows: rows[numbers[0]][1] == "已暂停" and rows[numbers[3]][1] == "下载中")
        self.assertEqual(sorted(running(rows)), sorted(numbers[1:]))
        paused_at = rows[numbers[0]][2]
        self.shot("paused")

        # Start it again: no free slot, so it waits, where it stopped.
        op.select([numbers[0]])
        op.toolbar("开始")
        rows = op.wait_rows(lambda rows: rows[numbers[0]][1] == "等待中")
        self.assertEqual(rows[numbers[0]][2], paused_at)
        # Pausing a running one frees a slot: the waiting one resumes.
        op.select([numbers[1]])
        op.toolbar("暂停")
        op.wait_rows(lambda rows: rows[numbers[1]][1] == "已暂停" and rows[numbers[0]][1] == "下载中")
        self.shot("resumed")

        # All paused; the task file of one is imported back after the task
        # left every list (deleted from the bin keeps the task file).
        op.toolbar("全部暂停")
        op.wait_rows(lambda rows: {r[1] for r in rows.values()} == {"已暂停"})
        song = big[2]["SongInfo"]
        stem = f"{song['SongName']}_{song['SingerName']}_{song['LanguageName']}"
        task_file = [f for f in glob.glob(os.path.join(self.songs, "*.cf")) if os.path.basename(f).startswith(stem)]
        self.assertEqual(len(task_file), 1, os.listdir(self.songs))
        folder = os.path.join(self.sandbox.root, "import")
        os.makedirs(folder)
        shutil.copyfile(task_file[0], os.path.join(folder, "task.cf"))
        op.select([numbers[2]])
        op.toolbar("删除")
        asked = op.answer("Yes")[1]
        self.assertTrue(asked.startswith("确实要删除选中的任务吗？\n1 个任务："), asked)
        op.wait_rows(lambda rows: numbers[2] not in rows)
        op.show("Recycled")
        op.wait_rows(lambda rows: list(rows) == [numbers[2]])
        op.select([numbers[2]])
        op.toolbar("彻底删除")
        op.answer("Yes")
        op.wait_rows(lambda rows: not rows)

        op.show("Downloading")
        op.toolbar("导入任务")
        e2elib.apihelper.answer_file_dialog("^(Open|打开)$", os.path.join(folder, "task.cf"))
        rows = op.wait_rows(lambda rows: numbers[2] in rows)
        self.assertEqual(rows[numbers[2]][0], big[2]["SongInfo"]["SongName"])
        self.shot("imported")

    def test_delete_with_the_dialog_restore_and_empty(self):
        self.start_sim()
        op = self.start()
        op.sign_in()
        small = self.song_files(4, 4096, 70000)
        numbers = [f["FileNumber"] for f in small]
        add_songs(op, small)
        op.show("Downloaded")
        op.wait_rows(lambda rows: sorted(rows) == sorted(numbers), 60)
        on_disk = finished_files(self.songs)
        self.assertEqual(len(on_disk), 4)

        # Each answer of the question, as the operator clicks it:
        # (task, button, box ticked, downloaded left, recycled, files left)
        cases = [
            (numbers[0], "No", False, numbers, [], 4),
            (numbers[0], "Yes", False, numbers[1:], [numbers[0]], 4),
            (numbers[1], "Yes", True, numbers[2:], [numbers[0]], 3),
        ]
        for number, button, tick, left, recycled, files in cases:
            with self.subTest(button=button, tick=tick):
                op.select([number])
                op.toolbar("删除")
                title, asked, check = op.answer(button, tick)
                self.assertEqual([title, check], ["确认", "同时删除文件"])
                # The question, then the task and what Yes does (read before any tick).
                self.assertTrue(asked.startswith("确实要删除选中的任务吗？\n1 个任务："), asked)
                self.assertIn("可在回收站还原", asked)
                time.sleep(1)   # an answer that changes nothing must not change it later either
                op.wait_rows(lambda rows: sorted(rows) == sorted(left), 20)
                self.assertTrue(wait_until(lambda: op.eval("Recycled.GetListCount()") == len(recycled), 10))
                self.assertEqual(len(finished_files(self.songs)), files)
        self.shot("after-deletes")

        # Restore from the bin with the row's own button: back in the downloaded list.
        op.show("Recycled")
        op.wait_rows(lambda rows: list(rows) == [numbers[0]])
        op.click(f"#rows tr.row[data-n='{numbers[0]}'] .acts button")
        op.wait_rows(lambda rows: not rows)
        op.show("Downloaded")
        op.wait_rows(lambda rows: sorted(rows) == sorted([numbers[0]] + numbers[2:]))

        # Empty the bin: asked, Yes, gone (the plain answer keeps the files).
        op.select(numbers[2:])
        op.toolbar("删除")
        op.answer("Yes")
        op.show("Recycled")
        op.wait_rows(lambda rows: sorted(rows) == sorted(numbers[2:]))
        op.toolbar("清空回收站")
        asked = op.answer("Yes")[1]
        self.assertTrue(asked.startswith("确实要清空所有任务吗？\n回收站中的 2 个任务："), asked)
        self.assertIn("永久删除，无法还原", asked)
        op.wait_rows(lambda rows: not rows)
        self.assertEqual(op.count("Recycled"), 0)
        self.assertEqual(op.text("#count-Recycled"), "")
        self.assertEqual(len(finished_files(self.songs)), 3)
        self.shot("emptied")

    def test_settings_survive_a_restart_and_the_proxy_password_is_not_stored_in_clear(self):
        self.start_sim()
        op = self.start()
        op.show("settings")
        # Typed and chosen in the settings page; each field saves on change.
        values = [("#set-DownThreadMax", "2"), ("#set-DiskFreeWarning", "250"),
                  ("#set-NAMINGFormula", "a?-n?"), ("#set-FtpTimeOut_Connect", "7000")]
        for selector, value in values:
            op.type_into(selector, value, event="change")
            self.assertEqual(op.text("#msg-" + selector[len("#set-"):]), "已保存")
        op.type_into("#px-type", "8", event="change")
        for selector, value in (("#px-host", "127.0.0.1"), ("#px-port", ""), ("#px-user", "venue"),
                                ("#px-pass", "pa55-秘密")):
            op.type_into(selector, value)
        op.click("#px-save")
        self.assertEqual(op.text("#msg-proxy"), "已保存，新开始的下载将使用此设置")
        self.shot("settings-saved")
        self.close(op)
        self.assertEqual(op.program.wait_exit(30), 0)

        again = self.start(download_path=False)
        again.show("settings")
        for selector, value in values:
            self.assertEqual(again.eval(f"document.querySelector('{selector}').value"), value, selector)
        shown = again.eval("['px-type', 'px-host', 'px-port', 'px-user', 'px-pass']"
                           ".map(function (id) { return document.getElementById(id).value; })")
        self.assertEqual(shown, ["8", "127.0.0.1", "", "venue", "pa55-秘密"])
        self.shot("settings-after-restart")
        secret = "pa55-秘密".encode()
        stores = glob.glob(os.path.join(self.sandbox.data_dir, "**", "*"), recursive=True)
        self.assertTrue([s for s in stores if s.endswith(".dat")], stores)
        for store in stores:
            if os.path.isfile(store):
                with open(store, "rb") as source:
                    self.assertNotIn(secret, source.read(), store)
        for program in self.programs:
            self.assertNotIn("pa55", program.output())

    def start_one_slow_download(self):
        """Signed in, one song downloading from a slow server: the operator and the song."""
        self.start_sim({"ftp": [{"limit": 300000}, {"limit": 300000}]})
        op = self.start()
        op.sign_in()
        song = self.song_files(1, 5_000_000, 7_000_000)[0]
        add_songs(op, [song])
        op.show("Downloading")
        op.wait_rows(lambda rows: rows.get(song["FileNumber"], ("", ""))[1] == "下载中", 30)
        self.assertTrue(op.page.wait("parseFloat(document.getElementById('speed-text').textContent) > 0", 30))
        return op, song

    def partial_length(self, song):
        """The bytes the partial file kept (it must be there, short of the whole)."""
        partial = glob.glob(os.path.join(self.songs, "*.td"))
        self.assertEqual(len(partial), 1, os.listdir(self.songs))
        kept = os.path.getsize(partial[0])
        self.assertGreater(kept, 0)
        self.assertLess(kept, int(song["FileSize"]))
        return kept

    def assert_next_start_resumes(self, song, kept):
        """The next start: the task is back, paused where it stopped (a loaded
        task is never booked); started again, the download resumes from the
        bytes kept."""
        self.sim.patch({"ftp": [{"limit": 0}, {"limit": 0}]})
        since = self.sim.requests()[-1]["seq"]
        again = self.start(download_path=False)
        again.show("Downloading")
        rows = again.wait_rows(lambda rows: song["FileNumber"] in rows)
        self.assertEqual(rows[song["FileNumber"]][1], "已暂停")
        again.sign_in()
        again.select([song["FileNumber"]])
        again.toolbar("开始")
        self.assertTrue(wait_until(lambda: again.count("Downloaded") == 1, 120), again.rows())
        transfers = [r for r in self.sim.requests(since=since, kind="ftp") if r.get("command") == "TRANSFER"]
        self.assertTrue(transfers)
        # From exactly the bytes the partial file held.
        self.assertEqual(int(transfers[0]["offset"]), kept, transfers)
        done = finished_files(self.songs)
        self.assertEqual(len(done), 1, done)
        self.assertEqual(os.path.getsize(os.path.join(self.songs, done[0])), int(song["FileSize"]))
        digest = self.sim.media(song["FileNumber"])["Sha256"]
        with open(os.path.join(self.songs, done[0]), "rb") as source:
            self.assertEqual(hashlib.sha256(source.read()).hexdigest().lower(), digest.lower())

    def sign_outs(self, since):
        return [r for r in self.sim.requests(since=since, kind="portal", command="NOTIFY_MYSTATUS")
                if str(r["params"].get("IsOnlne")) in ("0", "false")]

    def test_closing_during_a_download_asks_and_the_next_start_resumes(self):
        # A slow server, so the download is still running when the window closes.
        op, song = self.start_one_slow_download()

        # No: the window stays and the download goes on.
        self.close(op)
        self.assertEqual(op.answer("No")[1], "尚有正在执行的下载任务，确实要退出吗？")
        before = op.rows()[song["FileNumber"]][2]
        self.assertTrue(wait_until(lambda: op.rows()[song["FileNumber"]][2] != before, 10))
        self.assertIsNone(op.program.process.poll())
        self.assertEqual(op.rows()[song["FileNumber"]][1], "下载中")

        # Yes: the program ends, the partial file stays.
        self.close(op)
        op.answer("Yes")
        self.assertEqual(op.program.wait_exit(30), 0)
        self.assert_next_start_resumes(song, self.partial_length(song))

    def test_sigterm_during_a_download_ends_in_order_and_the_next_start_resumes(self):
        # A service manager or the end of the desktop session stops the program.
        op, song = self.start_one_slow_download()
        since = self.sim.requests()[-1]["seq"]
        op.program.process.send_signal(signal.SIGTERM)
        # No question: the program ends with 0, signed out, the lists kept.
        self.assertEqual(op.program.wait_exit(30), 0, op.program.output()[-3000:])
        self.assertTrue(self.sign_outs(since), self.sim.requests(since=since, kind="portal"))
        self.assertIn("destroyed MainDataDM", op.program.output())
        self.assert_next_start_resumes(song, self.partial_length(song))

if __name__ == "__main__":
    unittest.main()
