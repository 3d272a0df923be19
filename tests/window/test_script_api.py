"""The seven script objects in a real program window: every function called
from a page of the program with its effect checked against the engine (the
service simulator behind it), the argument rules, the order of actions, the
confirmations answered in the program's own dialog page, and who may call."""
import json
import os
import shutil
import time
import unittest
import urllib.parse

import apihelper
import zantwin
from apihelper import Dialogs, Simulator, read, x11
from zantwin import Program, Sandbox, js_text, wait_until

# Big songs stay in the downloading list for the test's length; small ones
# finish within a second or two.
SMALL = ["100001", "100015", "100012"]
EXTRA_SMALL = ["100029", "100032"]



class ScriptApiTest(unittest.TestCase):
    """Each test has a program, a simulator and a sandbox of its own and
    makes the lists it starts from itself (the helpers below), so any one
    runs alone and in any order."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.remove)
        # Status reports every second, so a trial offer comes quickly.
        self.sim = Simulator(self.sandbox, {"frequency": {"Interval": "1000"}})
        self.addCleanup(self.sim.cleanup)
        self.opened = apihelper.fake_opener(self.sandbox)
        self.songs_dir = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs_dir)
        self.sandbox.write("program/ui/ApiTest.html", apihelper.TEST_PAGE)
        # No file manager on a session bus: folders go to xdg-open.
        self.program = Program(self.sandbox,
                               extra_env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/zant-bus"})
        self.addCleanup(self.program.stop)
        self.program.start()
        self.page = self.program.page
        apihelper.open_test_page(self.page)
        self.dialogs = Dialogs(self.program)
        self.files = self.sim.song_files()
        self.big = [n for n, f in sorted(self.files.items())
                    if int(n) >= 100034 and int(f["FileSize"]) > 40 * 1024 * 1024][:3]
        self.assertIs(self.js(f"Setting.SetDownloadPath({js_text(self.songs_dir)})"), True)

    # ------------------------------------------------------------ starting points

    def sign_in(self):
        self.assertEqual(self.js("Application.StartLogIn('demo', 'demo123')"), 1)
        self.assertEqual(wait_until(lambda: self.js("Application.GetAppKey()"), 20), "sim-appkey-1001")

    def add_paused(self, numbers):
        """The songs in the downloading list, every task there paused."""
        self.assertEqual(self.js(f"Downloading.AddTasks({self.songs_json(numbers)})"), 0)
        self.wait_numbers("Downloading", numbers)
        self.js("Downloading.StopTasks('*')")
        wait_until(lambda: set(self.states().values()) == {"4"})
        self.assertEqual(set(self.states().values()), {"4"})

    def add_finished(self, numbers):
        self.assertEqual(self.js(f"Downloading.AddTasks({self.songs_json(numbers)})"), 0)
        wait_until(lambda: set(numbers) <= set(self.numbers("Downloaded")), 60)
        self.assertLessEqual(set(numbers), set(self.numbers("Downloaded")))

    # ------------------------------------------------------------ helpers

    def js(self, expression):
        return self.page.value(expression)

    def songs_json(self, numbers):
        return js_text(json.dumps([self.files[n] for n in numbers], ensure_ascii=False))

    def numbers(self, obj):
        return [n for n in self.js(f"{obj}.GetAllTaskNumbers()").split(",") if n] if obj != "Recycled" else \
            [t["TaskNumber"] for t in self.rows("Recycled")]

    def rows(self, obj):
        return json.loads(self.js(f"{obj}.GetList('', '', 1000, 1)"))["List"]

    def states(self, obj="Downloading"):
        return {t["TaskNumber"]: t["State"] for t in self.rows(obj)}

    def wait_numbers(self, obj, expected):
        wait_until(lambda: sorted(self.numbers(obj)) == sorted(expected), 30)
        self.assertEqual(sorted(self.numbers(obj)), sorted(expected), obj)

    def task_files(self):
        return sorted(n for n in os.listdir(self.songs_dir) if n.endswith(".cf"))

    # ------------------------------------------------------------ tests

    def test_application_and_settings(self):
        # The session's configuration is fetched on its own after the start.
        urls = wait_until(lambda: json.loads(self.js("Application.GetAppUrls()")), 30)
        self.assertEqual(urls.get("Catalogue"), self.sim.ready["catalogue"])

        songs = self.songs_dir
        # Queries answer the store's results; text and Boolean come back typed.
        cases = [
            (f"Setting.SetDownloadPath({js_text(songs)})", True),
            ("Setting.GetDownloadPath()", songs),
            ("Setting.SetSetting('ZantTestKey', '中文 \"值\" & <b>')", True),
            ("Setting.GetSetting('ZantTestKey')", '中文 "值" & <b>'),
            ("Setting.GetSetting('NoSuchKey')", ""),
            ("Setting.SetProxySetting('{\"Host\":\"proxy.test\",\"Port\":\"\",\"UserName\":\"张三\",\"Password\":\"pw-秘密\"}')",
             True),
            ("Setting.GetProxySetting()",
             '{"Host":"proxy.test","Port":"","UserName":"张三","Password":"pw-秘密"}'),
            ("Setting.GetSetting('Proxy_Port')", ""),
            ("Setting.SetProxySetting('not json')", False),
            ("Setting.GetSetting('Proxy_Host')", "proxy.test"),
            ("Setting.SetProxySetting('{\"Host\":\"p2\",\"Port\":\"8080\",\"UserName\":\"\",\"Password\":\"pw-2\"}')",
             True),
            ("JSON.parse(Setting.GetProxySetting()).Port", "8080"),
        ]
        for expression, expected in cases:
            with self.subTest(expression):
                self.assertEqual(self.js(expression), expected)
        # What the settings view reads when it opens, in one answer: the same
        # as the queries one by one; each key once, in the order asked.
        view = json.loads(self.js("Setting.GetSettingsView('ZantTestKey,NoSuchKey,,Proxy_Host,ZantTestKey')"))
        self.assertEqual(list(view["Values"].items()),
                         [("ZantTestKey", '中文 "值" & <b>'), ("NoSuchKey", ""), ("Proxy_Host", "p2")])
        separate = {"DownloadPath": self.js("Setting.GetDownloadPath()"),
                    "Proxy": json.loads(self.js("Setting.GetProxySetting()")),
                    "Generations": json.loads(self.js("Setting.GetStoreGenerations()")),
                    "TlsPins": json.loads(self.js("Setting.GetTlsPins()"))}
        self.assertEqual({k: view[k] for k in separate}, separate)

        # Sign in, report, refresh: each answered at once, done by the service.
        self.assertEqual(self.js("Application.StartLogIn('demo', 'demo123')"), 1)
        self.assertEqual(wait_until(lambda: self.js("Application.GetAppKey()"), 20), "sim-appkey-1001")
        self.assertEqual(self.js("Application.AddCount(5, '100001')"), 1)
        self.assertEqual(self.js("Application.LoadMyInfo()"), 0)
        action = wait_until(lambda: self.sim.commands("NOTIFY_MYACTION"), 20)
        self.assertEqual(action[-1]["params"].get("ObjectId"), "100001", action[-1]["params"])
        self.assertTrue(wait_until(lambda: self.sim.commands("GET_MYINFO"), 20))

        # The proxy password never leaves the program in the clear: not in
        # the settings file, not in the log.
        store = [os.path.join(d, f) for d, _, fs in os.walk(self.sandbox.data_dir) for f in fs if f.endswith(".dat")]
        self.assertTrue(store)
        for path in store:
            with open(path, "rb") as source:
                self.assertNotIn("pw-2".encode(), source.read(), path)
        self.assertNotIn("pw-2", self.program.output())
        self.assertNotIn("demo123", self.program.output())

    def test_argument_rules(self):
        before = self.js("Setting.GetSetting('ZantTestKey')")
        # Not carried out: the script gets a TypeError naming the function.
        cases = [
            ("Setting.SetSetting('ZantTestKey')", "Setting.SetSetting"),
            ("Setting.SetSetting('ZantTestKey', 'x', 'y')", "Setting.SetSetting"),
            ("Setting.SetSetting('ZantTestKey', 5)", "Setting.SetSetting"),
            ("Downloading.GetList('', '', '100', '1')", "Downloading.GetList"),
            ("Downloading.GetList('', '', 1.5, 1)", "Downloading.GetList"),
            ("Downloading.DeleteTasks()", "Downloading.DeleteTasks"),
            ("Recycled.CleanTasks(true)", "Recycled.CleanTasks"),
            ("Application.AddCount('5', '100001')", "Application.AddCount"),
            ("Dialog.DoOk(2)", "Dialog.DoOk"),
            ("Window.Resize(null)", "Window.Resize"),
        ]
        for expression, name in cases:
            with self.subTest(expression):
                value = self.page.eval(expression)
                self.assertIsInstance(value, dict, value)
                self.assertIn("TypeError", value["exception"])
                self.assertIn(name, value["exception"])
        self.assertEqual(self.js("Setting.GetSetting('ZantTestKey')"), before)
        # A Boolean also takes 0 and 1; an Integer any whole number.
        self.assertEqual(self.js("[Dialog.DoOk(1), Dialog.DoYes(0), typeof Downloading.GetList('', '', 10, 1)]"),
                         [False, False, "string"])
        time.sleep(0.5)
        self.assertTrue(self.dialogs.none_open())
        # Every object with exactly its functions.
        shape = self.js("""['Window','Application','Downloading','Downloaded','Recycled','Setting','Dialog']
            .map(o => o + ':' + Object.keys(window[o]).length).join(' ')""")
        self.assertEqual(shape, "Window:8 Application:9 Downloading:15 Downloaded:12 Recycled:5 Setting:16 Dialog:6")
        # The limit in force: the service's grant until download hours say otherwise.
        limit = json.loads(self.js("Downloading.GetSpeedLimit()"))
        self.assertEqual(set(limit), {"Rate", "Paused", "Reason", "Until", "UntilDay", "Granted"})
        self.assertIn(limit["Reason"], ("grant", "unlimited"))

    def test_large_arguments_arrive_whole(self):
        self.sign_in()
        # Several parts of the transport: a 400 000-character Chinese text.
        self.assertTrue(self.js("Setting.SetSetting('ZantBig', '歌'.repeat(400000) + '尾')"))
        self.assertEqual(self.js("(function(){ var v = Setting.GetSetting('ZantBig');"
                                 " return [v.length, v.slice(-2)]; })()"), [400001, "歌尾"])
        # An AddTasks array of 2,000 song files: the first and the last are
        # added, so all of it arrived; the empty numbers between add nothing.
        first, last = (dict(self.files[n]) for n in EXTRA_SMALL)
        filler = [dict(first, FileNumber="", FileName=f"填充歌曲{i}.mpg", SongName="很长的中文歌名" * 8)
                  for i in range(1998)]
        array = json.dumps([first] + filler + [last], ensure_ascii=False)
        self.assertGreater(len(array), 1_000_000)
        self.assertEqual(self.js(f"Downloading.AddTasks({js_text(array)})"), 0)
        wait_until(lambda: set(EXTRA_SMALL) <= set(self.numbers("Downloaded")) | set(self.numbers("Downloading")), 30)
        self.assertLessEqual(set(EXTRA_SMALL), set(self.numbers("Downloaded")) | set(self.numbers("Downloading")))

    def test_downloading_list(self):
        self.sign_in()
        big = self.big
        self.assertEqual(len(big), 3)
        self.assertEqual(self.js(f"Downloading.AddTasks({self.songs_json(big)})"), 0)
        self.wait_numbers("Downloading", big)
        self.assertEqual(self.js("Downloading.GetListCount()"), 3)
        envelope = json.loads(self.js("Downloading.GetList('', '', 2, 1)"))
        self.assertEqual(len(envelope["List"]), 2)
        self.assertEqual(envelope["Page"], {"PageSize": "2", "PageCount": "2", "PageNo": "1"})
        self.assertEqual(set(envelope["List"][0]) >= {"TaskNumber", "SongName", "State", "Progress"}, True)

        # Stop all; then start one: it runs (or waits for a slot), the others stay paused.
        self.assertIs(self.js("Downloading.StopTasks('*')"), False)
        wait_until(lambda: set(self.states().values()) == {"4"})
        self.assertEqual(set(self.states().values()), {"4"})
        # A task whose stopped worker has not ended yet cannot be booked
        # again (the engine drops such a start): give the workers time to end.
        time.sleep(3)
        self.assertEqual(self.js(f"Downloading.StartTasks('{big[0]}')"), 1)
        wait_until(lambda: self.states()[big[0]] in ("2", "3"))
        states = self.states()
        self.assertIn(states[big[0]], ("2", "3"))
        self.assertEqual((states[big[1]], states[big[2]]), ("4", "4"))
        self.assertIs(self.js(f"Downloading.StopTasks('{big[0]}')"), False)
        wait_until(lambda: self.states()[big[0]] == "4")
        self.assertEqual(self.states()[big[0]], "4")

        # The trial: offered with the status answers of a signed-in user
        # while something downloads.
        self.js("Downloading.StartTasks('*')")
        ready = wait_until(lambda: json.loads(self.js("Downloading.GetTaste()"))["Status"] == "1", 45)
        self.assertTrue(ready, (self.js("Downloading.GetTaste()"), self.rows("Downloading")))
        self.assertEqual(self.js("Downloading.StartTaste()"), 0)
        self.assertTrue(wait_until(lambda: json.loads(self.js("Downloading.GetTaste()"))["Status"] == "2", 10))
        self.js("Downloading.StopTasks('*')")
        wait_until(lambda: set(self.states().values()) == {"4"})

    def test_downloaded_list(self):
        self.sign_in()
        self.add_finished(SMALL)
        self.assertEqual(self.js("Downloaded.GetListCount()"), len(self.numbers("Downloaded")))
        rows = {t["TaskNumber"]: t for t in json.loads(self.js("Downloaded.GetList('', '', 100, 1)"))["List"]}
        self.assertEqual(rows[SMALL[0]]["State"], "5")

        # Play: the finished file goes to the desktop's opener; show: its
        # folder (no file manager on a bus here). Unknown numbers: nothing.
        # Each answers how it went, in the one call.
        opened = {"ok": True, "missing": ""}
        self.assertEqual(json.loads(self.js(f"Downloaded.PlayTask('{SMALL[0]}')")), opened)
        self.assertEqual(json.loads(self.js(f"Downloaded.FolderTask('{SMALL[0]}')")), opened)
        nothing = {"ok": False, "missing": ""}
        self.assertEqual([json.loads(self.js(f"Downloaded.{f}({js_text(n)})"))
                          for f in ("PlayTask", "FolderTask") for n in ("999999", "999999; rm -rf /")],
                         [nothing] * 4)
        wait_until(lambda: len(read(self.opened).splitlines()) >= 2)
        time.sleep(0.5)
        lines = read(self.opened).splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith("file:///"), lines)
        played = urllib.parse.unquote(lines[0][len("file://"):])
        self.assertTrue(os.path.isfile(played) and played.endswith(".mpg"), played)
        self.assertEqual(os.path.dirname(played), self.songs_dir)
        self.assertEqual(lines[1].rstrip("/"), "file://" + self.songs_dir)
        open(self.opened, "w").close()

    def test_confirmations(self):
        # Three paused big songs to download, three small ones finished.
        self.sign_in()
        big = self.big
        self.add_paused(big)
        self.add_finished(SMALL)
        # The question's first line as ever, then the tasks and what Yes does.
        asks = lambda shown, head: (shown[0], shown[1].split("\n")[0], shown[2]) == ("确认", head, "同时删除文件")

        # An action returns at once, before its effect: the question is still open.
        self.assertEqual(self.js("Downloading.DeleteTasks('*')"), 0)
        dialog = self.dialogs.next()
        self.assertEqual(dialog.eval("document.getElementById('check').checked"), False)
        # Queries work from the dialog's page and see the same lists; list
        # actions from it are ignored; Dialog.SetSize sizes it.
        self.assertEqual(dialog.eval("Downloading.GetListCount()"), 3)
        dialog.eval("Recycled.RestoreTasks('*'); Downloading.StopTasks('*'); 0")
        # An answered action too: the dialog's page gets nothing back, and nothing opens.
        opened_before = read(self.opened)
        self.assertEqual([dialog.eval(f"Downloaded.{f}('{SMALL[0]}')") for f in ("PlayTask", "FolderTask")], ["", ""])
        self.assertEqual(dialog.eval("Dialog.SetSize(400, 200, 10, 10)"), False)
        self.assertTrue(dialog.wait("window.innerWidth === 400 && window.innerHeight === 200"))
        # No: nothing changes.
        dialog.eval("setTimeout(function () { Dialog.DoNo(); }, 50); 0")
        dialog.close()
        wait_until(self.dialogs.none_open)
        self.assertEqual(read(self.opened), opened_before, "the dialog's page opened nothing")
        self.assertEqual(sorted(self.numbers("Downloading")), sorted(big))

        # A selection with an empty part: both numbered tasks go to the bin.
        self.js(f"Downloading.DeleteTasks('{big[0]},,{big[1]}')")
        shown = self.dialogs.answer("Dialog.DoYes(false)")
        self.assertTrue(asks(shown, "确实要删除选中的任务吗？"), shown)
        self.assertIn("2 个任务：", shown[1])
        self.wait_numbers("Downloading", [big[2]])
        self.wait_numbers("Recycled", big[:2])
        self.assertEqual(len(self.task_files()), 3)

        # Restore without a question.
        self.assertIs(self.js(f"Recycled.RestoreTasks('{big[1]}')"), False)
        self.wait_numbers("Downloading", big[1:])
        self.assertTrue(self.dialogs.none_open())

        # The downloaded list: Yes with the box ticked (clicked in the page)
        # deletes the task and its file; plain Yes moves it to the bin.
        finished = lambda: sorted(f for f in os.listdir(self.songs_dir) if f.endswith(".mpg"))
        files_before = finished()
        self.js(f"Downloaded.DeleteTasks('{SMALL[0]}')")
        self.dialogs.answer("document.getElementById('check').click();"
                            " document.querySelector('#buttons button[data-name=\"Yes\"]').click()")
        wait_until(lambda: SMALL[0] not in self.numbers("Downloaded"))
        self.assertNotIn(SMALL[0], self.numbers("Downloaded") + self.numbers("Recycled"))
        self.assertEqual(len(finished()), len(files_before) - 1)
        self.js(f"Downloaded.DeleteTasks('{SMALL[1]}')")
        self.dialogs.answer("Dialog.DoYes(false)")
        self.wait_numbers("Recycled", [big[0], SMALL[1]])

        # Two quick deletes from the bin, each with its own selection, each
        # asked and carried out once, in call order.
        self.js(f"Recycled.DeleteTasks('{big[0]}'); Recycled.DeleteTasks('{SMALL[1]}')")
        first = self.dialogs.next()
        first.eval("setTimeout(function () { Dialog.DoYes(false); }, 50); 0")
        first.close()
        second = self.dialogs.next()
        self.assertEqual(self.numbers("Recycled"), [SMALL[1]])
        second.eval("setTimeout(function () { Dialog.DoYes(false); }, 50); 0")
        second.close()
        self.wait_numbers("Recycled", [])
        # Answer 6 in the bin removes the rows only: the task file stays.
        self.assertEqual(len(self.task_files()), 3)

        # Emptying the bin: OK, Cancel and closing decline; Yes with the box
        # empties it with the files.
        self.js(f"Downloading.DeleteTasks('{big[2]}')")
        self.dialogs.answer("Dialog.DoYes(false)")
        self.wait_numbers("Recycled", [big[2]])
        for answer in ("Dialog.DoOk(true)", "Dialog.DoCancel()", "Dialog.DoClose()"):
            with self.subTest(answer):
                self.assertIs(self.js("Recycled.CleanTasks()"), False)
                shown = self.dialogs.answer(answer)
                self.assertTrue(asks(shown, "确实要清空所有任务吗？"), shown)
                time.sleep(0.3)
                self.assertEqual(self.numbers("Recycled"), [big[2]])
        self.js("Recycled.CleanTasks()")
        self.dialogs.answer("Dialog.DoYes(true)")
        self.wait_numbers("Recycled", [])
        self.assertEqual(len(self.task_files()), 2)

    def test_import_tasks(self):
        # Two paused tasks; one of them goes to the bin and is removed from
        # it, which keeps its task file.
        self.sign_in()
        self.add_paused(self.big[:2])
        self.js(f"Downloading.DeleteTasks('{self.big[0]}')")
        self.dialogs.answer("Dialog.DoYes(false)")
        self.wait_numbers("Recycled", [self.big[0]])
        self.js(f"Recycled.DeleteTasks('{self.big[0]}')")
        self.dialogs.answer("Dialog.DoYes(false)")
        self.wait_numbers("Recycled", [])
        self.assertEqual(len(self.task_files()), 2)

        # The task file of the task removed from the bin is still there; the
        # other task is still listed and is not doubled by the import.
        in_lists = set(self.numbers("Downloading") + self.numbers("Downloaded") + self.numbers("Recycled"))
        self.assertNotIn(self.big[0], in_lists)
        # Copied under plain names (the keyboard of the test display types
        # no Chinese) into a folder of their own, which becomes the tasks'
        # download folder and the stored import folder.
        folder = os.path.join(self.sandbox.root, "import")
        os.makedirs(folder)
        task_files = []
        for i, name in enumerate(self.task_files()):
            task_files.append(os.path.join(folder, f"task{i}.cf"))
            shutil.copyfile(os.path.join(self.songs_dir, name), task_files[-1])
        self.assertEqual(self.js("Downloading.ImportTasks()"), False)
        apihelper.answer_file_dialog("^(Open|打开)$", " ".join(f'"{f}"' for f in task_files))
        self.wait_numbers("Downloading", [self.big[0], self.big[1]])
        self.assertEqual(self.js("Setting.GetSetting('ImportPath')").rstrip("/"), folder)

        # Every task, Yes with the box: deleted, not binned.
        self.js("Downloading.DeleteTasks('*')")
        self.dialogs.answer("Dialog.DoYes(true)")
        self.wait_numbers("Downloading", [])
        self.assertEqual(self.numbers("Recycled"), [])

    def test_window_functions(self):
        # Web addresses leave through the desktop; anything else is refused.
        open(self.opened, "w").close()
        cases = [
            ("http://127.0.0.1:9/song?id=1", 33),
            ("mailto:help@example.com", 33),
            ("file:///etc/passwd", 0),
            ("javascript:alert(1)", 0),
            ("-e /bin/sh", 0),
        ]
        for href, expected in cases:
            with self.subTest(href):
                self.assertEqual(self.js(f"Window.DoHyperlink({js_text(href)})"), expected)
        folder_cases = [
            (self.songs_dir, True),
            (os.path.join(self.songs_dir, "no-such-folder"), False),
            ("/etc/passwd", False),
            ("songs", False),
        ]
        for folder, expected in folder_cases:
            with self.subTest(folder):
                self.assertIs(self.js(f"Window.OpenFolder({js_text(folder)})"), expected)
        wait_until(lambda: len(read(self.opened).splitlines()) >= 3)
        time.sleep(0.5)
        self.assertEqual(read(self.opened).splitlines(),
                         ["http://127.0.0.1:9/song?id=1", "mailto:help@example.com", "file://" + self.songs_dir])

        # The folder chooser answers the chosen folder.
        chosen = os.path.join(self.sandbox.root, "chosen")
        os.makedirs(chosen)
        self.js(f"setTimeout(function () {{ window.chosen = Window.SelectDirection({js_text(self.songs_dir)},"
                " 'Pick-Folder', true); }, 10); 0")
        apihelper.answer_file_dialog("Pick-Folder", chosen)
        self.assertEqual(self.page.wait("window.chosen"), chosen)

        # Maximize toggles; minimize hides; the resize of an unknown side does nothing.
        window = wait_until(lambda: [w for w in zantwin.xwininfo_windows("zantKova") if w[2] > 100])[0][0]
        self.assertEqual(self.js("Window.Resize('z')"), 0)
        self.assertEqual(self.js("Window.Maximized()"), 0)
        self.assertTrue(self.page.wait("window.innerWidth > 1024"))
        self.js("Window.Maximized()")
        self.assertTrue(self.page.wait("window.innerWidth === 1024"))
        self.assertEqual(self.js("Window.Minimized()"), 0)
        self.assertTrue(wait_until(lambda: "IsUnMapped" in x11("xwininfo", "-id", window)))
        x11("xdotool", "windowactivate", "--sync", window)
        self.assertTrue(wait_until(lambda: "IsViewable" in x11("xwininfo", "-id", window)))

    def test_logout_and_close(self):
        self.sign_in()
        before = len(self.sim.commands("NOTIFY_MYSTATUS"))
        self.assertEqual(self.js("Application.StartLogOut()"), 1)
        offline = wait_until(lambda: [r for r in self.sim.commands("NOTIFY_MYSTATUS")[before:]
                                      if str(r["params"].get("IsOnlne")) in ("0", "false")], 20)
        self.assertTrue(offline)
        self.js("setTimeout(function () { Window.Close(); }, 100); 0")
        self.assertEqual(self.program.wait_exit(30), 0, self.program.output()[-3000:])


if __name__ == "__main__":
    unittest.main()
