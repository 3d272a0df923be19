"""The main page and the dialog page in the real program, as an operator sees
them: screenshots of every list empty, with tasks in every state and with
10,000 finished tasks, of the settings with a refused value, of the delete
question and of the maximized window; and the page stays responsive while
five tasks download and their rows take ten progress reports a second each.

The screenshots go to $ZANT_ARTIFACTS/pages-<time>/, one folder per run."""
import json
import os
import shutil
import statistics
import sys
import time
import unittest

import zantwin
from apihelper import Dialogs, Simulator
from zantwin import Program, Sandbox, js_text, wait_until

sys.path.insert(0, os.path.join(os.environ.get("ZANT_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "bench"))
from window_bench import fill_task_store  # noqa: E402

# Finished within a second or two.
SMALL = ["100001", "100015", "100012", "100029"]
# The service refuses it for a reason of its own (not the user's level, which
# the add would refuse): the demo user's start fails with that reason.
REFUSED = "100011"
REFUSED_SCENARIO = {"catalogue": {REFUSED: {"RightsRefused": "该歌曲暂停下载！"}}}
# Five tasks download at once for the load phase; two more wait behind them.
THREADS = 5
LOAD_SECONDS = 30
REPORTS_PER_SECOND = 10
# A query round trip the operator does not notice, and one that would show
# as a hang.
QUERY_MS = 50
STALL_MS = 500

# The load phase, inside the page. The program's progress reports arrive
# through window.UpdateTaskItem; they are counted and passed on unchanged (a
# task held to a speed limit reports about once a second: the engine reads
# a second's worth of data at a time). Beside them a feeder calls the same
# page function for each downloading task every 1/REPORTS_PER_SECOND s with
# the task's last real report moved on by its measured rate, so every row
# takes at least REPORTS_PER_SECOND reports a second whatever the engine's
# pace. Ten times a second a query
# (Downloading.GetListCount, a synchronous call into the program) is timed
# with performance.now(); the lateness of that timer tells whether the page's
# thread was blocked before the query could even start.
LOAD_RUN = """(function (numbers, seconds, rate) {
    var original = window.UpdateTaskItem;
    var run = { real: {}, fed: {}, rtt: [], late: [], counts: [], done: false };
    window.__zantLoad = run;
    var history = {};
    numbers.forEach(function (n) { run.real[n] = 0; run.fed[n] = 0; history[n] = []; });
    window.UpdateTaskItem = function (list, item, fields) {
        if (list === 'Downloading' && item && history[item.TaskNumber]) {
            run.real[item.TaskNumber]++;
            var h = history[item.TaskNumber];
            h.push({ t: performance.now(), item: item });
            if (h.length > 2) h.shift();
        }
        return original.apply(this, arguments);
    };
    function fed(n) {
        var h = history[n];
        if (!h.length) return null;
        var newest = h[h.length - 1], item = Object.assign({}, newest.item);
        if (h.length === 2 && newest.t > h[0].t) {
            var perMs = (Number(newest.item.Progress) - Number(h[0].item.Progress)) / (newest.t - h[0].t);
            var p = Math.min(99.99, Number(newest.item.Progress) + Math.max(0, perMs) * (performance.now() - newest.t));
            item.Progress = p.toFixed(2);
        }
        return item;
    }
    // Reports due while the page's thread was busy are sent at once when it is
    // free again, as the program's queued page calls would be.
    var start = performance.now(), step = 1000 / rate / numbers.length, sent = 0;
    var feeder = setInterval(function () {
        var due = Math.floor((performance.now() - start) / step);
        for (; sent < due; sent++) {
            var n = numbers[sent % numbers.length], item = fed(n);
            if (item) { original('Downloading', item, 'Progress,UsedTime,Speed'); run.fed[n]++; }
        }
    }, step);
    var due = start + 100;
    var query = setInterval(function () {
        var t0 = performance.now();
        run.late.push(Math.max(0, t0 - due));
        due += 100;
        if (due < t0) due = t0 + 100;
        var count = Downloading.GetListCount();
        run.rtt.push(performance.now() - t0);
        run.counts.push(count);
        if (t0 - start >= seconds * 1000) {
            clearInterval(feeder); clearInterval(query);
            window.UpdateTaskItem = original;
            run.seconds = (performance.now() - start) / 1000;
            run.done = true;
        }
    }, 100);
    return numbers.length;
})"""



def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


class PagesTest(unittest.TestCase):
    """Each test has a simulator and a sandbox of its own, so any one runs
    alone and in any order; the screenshots of the class go to one folder."""

    @classmethod
    def setUpClass(cls):
        cls.shots = zantwin.shots_folder("pages")
        cls.saved = []

    @classmethod
    def tearDownClass(cls):
        print(f"\nscreenshots in {cls.shots}: {', '.join(cls.saved)}", file=sys.stderr)

    def setUp(self):
        self.program = None
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.remove)
        # The demo user is held to 1 MB/s: the big songs keep downloading
        # for the whole test, the small ones finish in a moment.
        self.sim = Simulator(self.sandbox, REFUSED_SCENARIO)
        self.addCleanup(self.sim.cleanup)
        self.files = self.sim.song_files()
        self.big = [n for n, f in sorted(self.files.items())
                    if int(n) >= 100034 and int(f["FileSize"]) > 40 * 1024 * 1024][:THREADS + 2]
        self.songs_dir = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs_dir)

    def tearDown(self):
        if self.program:
            self.program.stop()
            self.program = None

    # ------------------------------------------------------------ helpers

    def start(self, sandbox=None):
        program = Program(sandbox or self.sandbox)
        self.program = program
        program.start()
        self.page = program.page
        # The window shows the page in its 1024 x 670 at first.
        self.page.wait("window.innerWidth === 1024 && window.innerHeight === 670 && !!window.ZantPage", 30)
        return program

    def js(self, expression, page=None):
        value = (page or self.page).eval(expression)
        if isinstance(value, dict) and "exception" in value:
            self.fail(f"{expression}: {value['exception']}")
        return value

    def shoot(self, name, page=None, notice=False):
        """Saves a screenshot once the page has drawn what it has and no
        short notice hides part of it (or, with notice, while one shows)."""
        page = page or self.page
        page.mouse("mouseMoved", 600, self.js("window.innerHeight", page) - 10)
        page.wait("!document.getElementById('notice') || "
                  f"getComputedStyle(document.getElementById('notice')).opacity === '{1 if notice else 0}'", 10)
        page.painted()
        path = os.path.join(self.shots, name)
        page.screenshot(path)
        self.saved.append(name)
        return path

    def click(self, selector, page=None):
        """A real mouse click in the middle of the element; the pointer then
        moves off to the status bar so no hover colour stays in the picture."""
        page = page or self.page
        box = self.js(f"""(function () {{ var e = document.querySelector({js_text(selector)});
            if (!e) return null; e.scrollIntoView({{ block: 'nearest' }});
            var r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; }})()""", page)
        self.assertTrue(box, selector)
        page.click(box[0], box[1])
        page.mouse("mouseMoved", 600, self.js("window.innerHeight", page) - 10)

    def show(self, view):
        self.click(f".navitem[data-view='{view}']")
        if view in ("Downloading", "Downloaded", "Recycled"):
            self.page.wait(f"ZantPage.Lists.name === '{view}' && ZantPage.Lists.status !== 'idle'")

    def rows(self, obj):
        return json.loads(self.js(f"{obj}.GetList('', '', 200, 1)"))["List"]

    def states(self):
        return {t["TaskNumber"]: t["State"] for t in self.rows("Downloading")}

    def add(self, numbers):
        songs = json.dumps([self.files[n] for n in numbers], ensure_ascii=False)
        self.assertEqual(self.js(f"Downloading.AddTasks({js_text(songs)})"), 0)

    def shown_rows(self):
        """Task number, state word and the text of every row on the page."""
        return self.js("""Array.prototype.map.call(document.querySelectorAll('#rows tr.row'), function (tr) {
            var w = tr.querySelector('.state .w');
            return [tr.getAttribute('data-n'), w ? w.textContent : '', tr.textContent]; })""")

    # ------------------------------------------------------------ tests

    def test_empty_lists_and_settings(self):
        self.start()
        # No tasks: the page opens on the catalogue.
        self.page.wait("!document.getElementById('view-catalogue').classList.contains('hidden')")
        empty = {"Downloading": "还没有下载任务", "Downloaded": "还没有下载完成的歌曲", "Recycled": "回收站是空的"}
        for view, title in empty.items():
            with self.subTest(view):
                self.show(view)
                self.assertEqual(self.js("ZantPage.Lists.status"), "empty")
                self.assertIn(title, self.js("document.getElementById('list-empty').textContent"))
                self.assertEqual(self.js("document.querySelectorAll('#rows tr.row').length"), 0)
                self.shoot(f"{view.lower()}-empty.png")

        self.show("settings")
        self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(self.songs_dir)})"))
        self.show("settings")
        self.assertEqual(self.js("document.getElementById('set-path').textContent"), self.songs_dir)
        # Five downloads at once, chosen as the operator does (the next start uses it).
        self.js("var s = document.getElementById('set-DownThreadMax'); s.value = '5';"
                " s.dispatchEvent(new Event('change')); 0")
        self.assertEqual(self.js("Setting.GetSetting('DownThreadMax')"), "5")
        # A value out of range is typed and refused: marked, explained, not stored.
        self.click("#set-DiskFreeWarning")
        self.js("document.getElementById('set-DiskFreeWarning').select(); 0")
        self.page.call("Input.insertText", text="十二")
        self.page.call("Input.dispatchKeyEvent", type="keyDown", key="Enter", code="Enter", windowsVirtualKeyCode=13)
        self.page.call("Input.dispatchKeyEvent", type="keyUp", key="Enter", code="Enter", windowsVirtualKeyCode=13)
        self.page.wait("document.getElementById('msg-DiskFreeWarning').classList.contains('err')")
        self.assertIn("0 到 1048576", self.js("document.getElementById('msg-DiskFreeWarning').textContent"))
        self.assertTrue(self.js("document.getElementById('set-DiskFreeWarning').classList.contains('bad')"))
        self.assertEqual(self.js("Setting.GetSetting('DiskFreeWarning')"), "100")
        self.shoot("settings-invalid.png")
        # The rest of the settings: the proxy, off until a type is chosen.
        self.js("document.querySelector('.settings').scrollTop = 100000; 0")
        self.assertTrue(self.js("document.getElementById('px-host').disabled"))
        self.shoot("settings-proxy.png")

    def test_tasks_dialog_and_load(self):
        self.assertEqual(len(self.big), THREADS + 2)
        # The songs folder and five downloads at once, stored by a run before
        # (the number of downloads is read at the start).
        self.start()
        self.assertTrue(self.js(f"Setting.SetDownloadPath({js_text(self.songs_dir)})"))
        self.assertTrue(self.js(f"Setting.SetSetting('DownThreadMax', '{THREADS}')"))
        self.program.stop()
        self.start()
        self.assertEqual(self.js("Setting.GetSetting('DownThreadMax')"), str(THREADS))
        # Signed in through the page's own box, opened over the catalogue.
        self.page.wait("!document.getElementById('catframe').classList.contains('waiting')", 30)
        self.click("#btn-login")
        self.js("document.getElementById('login-user').value = 'demo';"
                " document.getElementById('login-pass').value = 'demo123'; 0")
        self.shoot("login.png")
        self.click("#login-submit")
        self.page.wait("!document.getElementById('acct-in').classList.contains('hidden')", 30)
        # The service's catalogue in its frame.
        self.page.wait("getComputedStyle(document.getElementById('catframe')).visibility === 'visible'")
        self.shoot("catalogue.png")

        # Four small songs finish; the VIP-only one fails with the service's reason.
        self.add(SMALL + [REFUSED])
        self.assertTrue(wait_until(lambda: {t["TaskNumber"] for t in self.rows("Downloaded")} >= set(SMALL), 60),
                        self.rows("Downloading"))
        self.assertTrue(wait_until(lambda: self.states().get(REFUSED) == "6", 30), self.rows("Downloading"))

        # The downloaded list with a few songs; then two of them are deleted
        # through the question dialog (a screenshot of it) into the bin.
        self.show("Downloaded")
        self.page.wait(f"document.querySelectorAll('#rows tr.row').length === {len(SMALL)}")
        self.shoot("downloaded-few.png")
        dialogs = Dialogs(self.program)
        self.click(f"#rows tr.row[data-n='{SMALL[0]}'] td:nth-child(2)")
        self.page.call("Input.dispatchMouseEvent", type="mousePressed", button="left", clickCount=1, modifiers=2,
                       **self.center(f"#rows tr.row[data-n='{SMALL[1]}'] td:nth-child(2)"))
        self.page.call("Input.dispatchMouseEvent", type="mouseReleased", button="left", clickCount=1, modifiers=2,
                       **self.center(f"#rows tr.row[data-n='{SMALL[1]}'] td:nth-child(2)"))
        self.page.wait("document.querySelectorAll('#rows tr.row.sel').length === 2")
        self.assertIn("已选择 2 项", self.js("document.getElementById('selbar').textContent"))
        self.shoot("downloaded-selected.png")
        self.click("#toolbar .btn.danger")
        dialog = dialogs.next()
        title, message, check = self.js("[document.getElementById('title').textContent,"
                                        " document.getElementById('message').textContent,"
                                        " document.getElementById('checktext').textContent]", dialog)
        self.assertEqual([title, check], ["确认", "同时删除文件"])
        self.assertTrue(message.startswith("确实要删除选中的任务吗？\n2 个任务："), message)
        self.assertIn("可在回收站还原", message)
        dialog.wait("window.innerHeight >= 160")
        self.shoot("dialog-delete.png", dialog)
        # Pressed a moment later: the dialog's page goes with the answer.
        dialog.eval("setTimeout(function () { document.querySelector(\"#buttons button[data-name='Yes']\").click(); }, 50); 0")
        dialog.close()
        wait_until(dialogs.none_open)
        self.assertTrue(wait_until(lambda: len(self.rows("Recycled")) == 2, 20))
        self.page.wait(f"document.querySelectorAll('#rows tr.row').length === {len(SMALL) - 2}")
        # The list fits on its page: the rows left are the list, and the side
        # bar's counts follow both lists' changes.
        self.page.wait(f"document.getElementById('count-Downloaded').textContent === '{len(SMALL) - 2}' &&"
                       " document.getElementById('count-Recycled').textContent === '2'")
        self.show("Recycled")
        self.page.wait("document.querySelectorAll('#rows tr.row').length === 2")
        self.shoot("recycled-few.png")

        # Seven big songs: five download, two wait; one waiting is paused.
        self.show("Downloading")
        self.page.watch_notices()
        self.add(self.big)
        self.page.notice("已添加 7 个下载任务")
        self.shoot("downloading-added.png", notice=True)
        running = self.big[:THREADS]
        self.assertTrue(wait_until(lambda: all(self.states().get(n) == "3" for n in running), 30), self.states())
        self.js(f"Downloading.StopTasks('{self.big[-1]}')")
        expected = dict({n: "3" for n in running}, **{self.big[-2]: "2", self.big[-1]: "4", REFUSED: "6"})
        self.assertTrue(wait_until(lambda: self.states() == expected, 20), self.states())
        words = {"2": "等待中", "3": "下载中", "4": "已暂停", "6": "出错"}
        error = next(t for t in self.rows("Downloading") if t["TaskNumber"] == REFUSED)["ErrorText"]
        self.assertTrue(error)
        # The rows show every state with its word, the error with its reason,
        # and the running ones their speed once reports came in.
        self.page.wait("Array.prototype.every.call(document.querySelectorAll('#rows tr.st-down td:nth-child(5)'),"
                       " function (td) { return /\\/s$/.test(td.textContent); })", 20)
        want = {n: words[s] for n, s in expected.items()}
        wait_until(lambda: {n: w for n, w, _ in self.shown_rows()} == want, 10)
        shown = {n: (word, text) for n, word, text in self.shown_rows()}
        self.assertEqual({n: w for n, (w, _) in shown.items()}, want)
        self.assertIn(error, shown[REFUSED][1])
        self.shoot("downloading-states.png")

        self.load_phase(running)

        # The same list maximized on the 1600 x 1000 screen, then back.
        self.js("Window.Maximized()")
        self.page.wait("window.innerWidth === 1600")
        self.shoot("downloading-maximized.png")
        self.js("Window.Maximized()")
        self.page.wait("window.innerWidth === 1024")

    def center(self, selector):
        box = self.js(f"""(function () {{ var r = document.querySelector({js_text(selector)}).getBoundingClientRect();
            return {{ x: r.left + r.width / 2, y: r.top + r.height / 2 }}; }})()""")
        return box

    def load_phase(self, running):
        """Five rows taking reports for LOAD_SECONDS while queries are timed,
        in the page and from outside it (the debugging protocol's round
        trip: the page's thread and the program's both answer)."""
        self.js(f"({LOAD_RUN})({js_text(running)}, {LOAD_SECONDS}, {REPORTS_PER_SECOND})")
        outside = []
        deadline = time.time() + LOAD_SECONDS
        while time.time() < deadline:
            t0 = time.perf_counter()
            self.assertEqual(self.js("Downloading.GetListCount()"), THREADS + 3)
            outside.append((time.perf_counter() - t0) * 1000)
            time.sleep(0.2)
        run = self.page.wait("window.__zantLoad.done && window.__zantLoad", 20)

        rtt, late = run["rtt"], run["late"]
        real = {n: run["real"][n] / run["seconds"] for n in running}
        total = {n: (run["real"][n] + run["fed"][n]) / run["seconds"] for n in running}
        spread = lambda values: (f"median {statistics.median(values):.1f} ms, p95 {percentile(values, 0.95):.1f} ms, "
                                 f"p99 {percentile(values, 0.99):.1f} ms, max {max(values):.1f} ms")
        figures = (f"load phase {run['seconds']:.1f} s, {len(rtt)} in-page queries: round trip {spread(rtt)}, "
                   f"over {QUERY_MS} ms {sum(1 for v in rtt if v > QUERY_MS)}; timer lateness {spread(late)}; "
                   f"{len(outside)} queries from outside: {spread(outside)}; reports per task and second: "
                   f"program {min(real.values()):.1f}-{max(real.values()):.1f}, with the feeder "
                   f"{min(total.values()):.1f}-{max(total.values()):.1f}; machine load average "
                   f"{os.getloadavg()[0]:.1f}")
        print("\n" + figures, file=sys.stderr)
        with open(os.path.join(self.shots, "load.txt"), "w") as out:
            out.write(figures + "\n")

        self.assertEqual(set(run["counts"]), {THREADS + 3})
        for n in running:
            self.assertGreaterEqual(total[n], REPORTS_PER_SECOND * 0.9, figures)
            # The program's own reports kept coming for every task (a task
            # held to a speed limit reports once a second).
            self.assertGreaterEqual(real[n], 0.5, figures)
        # On a loaded 2-core machine (builds beside the test) the program's
        # main thread stalls a query now and then even with no list painted
        # (up to 75 ms measured with the rows hidden). So: 19 of 20 queries
        # answer within the bound, in every 5 s of the run most of them do, and
        # none waits so long that the operator would see the page hang.
        self.assertLessEqual(percentile(rtt, 0.95), QUERY_MS, figures)
        self.assertLessEqual(percentile(late, 0.95), QUERY_MS, figures)
        slices = [rtt[i:i + 50] for i in range(0, len(rtt), 50)]
        self.assertLessEqual(max(statistics.median(part) for part in slices), QUERY_MS, figures)
        self.assertLessEqual(max(rtt), STALL_MS, figures)
        # From outside the round trip also crosses the debugging protocol
        # (through the program's main thread twice more): shown, not held to
        # the bound.

        # The rows show the latest progress: the page kept up. (Both readings
        # move on while they are taken; a second of download is far below 1 %.)
        time.sleep(0.6)
        shown = self.js("""(function () { var out = {};
            document.querySelectorAll('#rows tr.row').forEach(function (tr) {
                out[tr.getAttribute('data-n')] = parseFloat(tr.querySelector('.pct').textContent); });
            return out; })()""")
        program = {t["TaskNumber"]: float(t["Progress"]) for t in self.rows("Downloading")}
        for n in running:
            self.assertLess(abs(shown[n] - program[n]), 1.0, (n, shown[n], program[n]))
        self.assertTrue(all(s == "3" for n, s in self.states().items() if n in running), self.states())

    def test_ten_thousand_finished_tasks(self):
        sandbox = Sandbox()
        try:
            lanemap = os.path.join(sandbox.program_dir, "lanemap.ini")
            os.remove(lanemap)
            shutil.copyfile(self.sim.ready["lanemap"], lanemap)
            songs = os.path.join(sandbox.root, "songs")
            os.makedirs(songs)
            fill_task_store(os.path.join(sandbox.program_dir, "tasklist.dat"), 10000, songs)
            self.start(sandbox)
            self.show("Downloaded")
            self.page.wait("document.querySelectorAll('#rows tr.row').length === 50")
            self.assertEqual(self.js("Downloaded.GetListCount()"), 10000)
            self.assertIn("10000", self.js("document.getElementById('count-Downloaded').textContent"))
            self.assertIn("共 10000 项", self.js("document.getElementById('pageinfo').textContent"))
            self.shoot("downloaded-10000.png")
            # The last page through the pager, a task of the first page selected:
            # its rows are the program's last page, each wholly its own task's
            # (the rows of the first page carry them), none selected.
            self.click("#rows tr.row:first-child td:nth-child(2)")
            self.page.wait("document.querySelectorAll('#rows tr.row.sel').length === 1")
            self.click("#pagebtns button.pg:nth-last-child(2)")
            self.page.wait("ZantPage.Lists.cfg().view.pageNo === 200")
            shown = self.js("""Array.prototype.map.call(document.querySelectorAll('#rows tr.row'), function (tr) {
                return [tr.getAttribute('data-n'), tr.id, tr.querySelector('.t').textContent,
                        tr.querySelector('td.check input').getAttribute('aria-label'),
                        tr.classList.contains('sel') || tr.querySelector('td.check input').checked]; })""")
            last = json.loads(self.js("Downloaded.GetList('', '', 50, 200)"))["List"]
            self.assertEqual(len(last), 50)
            names = [t["SongName"] or t["TaskName"] or t["TaskNumber"] for t in last]
            self.assertEqual(shown, [[t["TaskNumber"], "task-" + t["TaskNumber"], name, "选择 " + name, False]
                                     for t, name in zip(last, names)])
            self.shoot("downloaded-10000-last-page.png")
            # Filtered as typed: one singer's 200 songs over four pages.
            self.click("#filter")
            self.page.call("Input.insertText", text="歌手7")
            self.page.wait("ZantPage.Lists.cfg().view.filter === '歌手7' && ZantPage.Lists.cfg().view.pageCount === 4", 20)
            self.assertEqual(self.js("document.getElementById('pageinfo').textContent"), "筛选结果 · 第 1 / 4 页")
            self.shoot("downloaded-10000-filtered.png")
            self.click("#filter")
            self.page.call("Input.dispatchKeyEvent", type="keyDown", key="Escape", code="Escape",
                           windowsVirtualKeyCode=27)
            self.page.wait("ZantPage.Lists.cfg().view.filter === '' && "
                           "document.querySelectorAll('#rows tr.row').length === 50")
            # A row that leaves a full page leaves a gap the program's next task
            # fills: the page is read again (here the program still holds the
            # task, so the same fifty come back, the one that left in a new row).
            self.js("""(function () {
                window.__left = document.querySelector('#rows tr.row');
                DeleteTaskItems('Downloaded', window.__left.getAttribute('data-n'));
                return 1; })()""")
            self.page.wait("!window.__left.isConnected && document.querySelectorAll('#rows tr.row').length === 50 && "
                           "!!document.querySelector(\"#rows tr.row[data-n='\" + window.__left.getAttribute('data-n') + \"']\")")
            self.js("Window.Maximized()")
            self.page.wait("window.innerWidth === 1600")
            self.shoot("downloaded-10000-maximized.png")
        finally:
            self.program.stop()
            self.program = None
            sandbox.remove()

    def test_hundred_thousand_finished_tasks_come_in_behind_the_window(self):
        """The downloaded list is read behind the window: counted from the start,
        a sort asked meanwhile carried out, and its rows on screen once read."""
        sandbox = Sandbox()
        try:
            lanemap = os.path.join(sandbox.program_dir, "lanemap.ini")
            os.remove(lanemap)
            shutil.copyfile(self.sim.ready["lanemap"], lanemap)
            songs = os.path.join(sandbox.root, "songs")
            os.makedirs(songs)
            fill_task_store(os.path.join(sandbox.program_dir, "tasklist.dat"), 100000, songs)
            self.start(sandbox)
            self.assertEqual(self.js("Downloaded.GetListCount()"), 100000)
            # Stored newest first; asked oldest first, whether or not the list is in yet.
            self.js("Downloaded.GetList('', " + js_text(json.dumps(
                {"OrderField": "OrderNumber", "OrderValue": "asc", "DowningOnTop": True})) + ", 5, 1)")

            def first_page():
                page = json.loads(self.js("Downloaded.GetList('', '', 5, 1)"))
                return None if page.get("Loading") else page
            page = wait_until(first_page, 60)
            self.assertIsNotNone(page, "the downloaded list never came in")
            self.assertEqual([t["TaskNumber"] for t in page["List"]], [str(200000 + i) for i in range(5)])
            self.assertEqual(self.js("Downloaded.GetListCount()"), 100000)
            self.show("Downloaded")
            self.page.wait("document.querySelectorAll('#rows tr.row').length === 50", 60)
            self.assertIn("共 100000 项", self.js("document.getElementById('pageinfo').textContent"))
            self.shoot("downloaded-100000.png")
        finally:
            self.program.stop()
            self.program = None
            sandbox.remove()

    def test_4_download_hours_by_mouse_and_keyboard(self):
        """The week of download hours painted as the operator does: dragging
        over the present hour with the paused brush pauses the downloads at
        once (the status bar says so and when they resume), the keyboard paints
        a limited pair of hours elsewhere, and both are what is stored."""
        from a11y import SHIFT, press
        self.start()
        self.show("settings")
        self.js("document.getElementById('h-hours').scrollIntoView(); 0")
        now = time.localtime()
        cell = now.tm_wday * 24 + now.tm_hour
        other = cell + 1 if now.tm_hour < 23 else cell - 1

        def centre(index):
            return self.js(f"""(function () {{ var r = document.getElementById('hour-{index}').getBoundingClientRect();
                return [r.left + r.width / 2, r.top + r.height / 2]; }})()""")

        self.click("input[name=hours-brush][value='-1']")
        (ax, ay), (bx, by) = centre(cell), centre(other)
        self.page.mouse("mousePressed", ax, ay)
        self.page.mouse("mouseMoved", (ax + bx) / 2, ay)
        self.page.mouse("mouseMoved", bx, by)
        self.page.mouse("mouseReleased", bx, by)
        hours = json.loads(self.js("Setting.GetSetting('DownloadHours')"))["Hours"]
        self.assertEqual({i: v for i, v in enumerate(hours) if v}, {cell: -1, other: -1})
        self.page.wait("document.getElementById('limit').textContent.indexOf('营业时间暂停下载，') === 0", 5)
        self.assertRegex(self.js("document.getElementById('limit').textContent"), r"^营业时间暂停下载，.*\d\d:00 恢复$")

        # Keyboard: three days on, the limited brush at 300 KB/s over two hours.
        self.click("input[name=hours-brush][value='limit']")
        self.js("document.getElementById('hours-kbps').value = '300'; document.getElementById('hours-grid').focus(); 0")
        day = now.tm_wday
        target = (day + 3) % 7
        for _ in range(abs(target - day)):
            press(self.page, "ArrowDown" if target > day else "ArrowUp")
        press(self.page, "ArrowLeft" if other > cell else "ArrowRight", SHIFT)
        press(self.page, " ")
        hours = json.loads(self.js("Setting.GetSetting('DownloadHours')"))["Hours"]
        base = target * 24 + (other % 24)
        limited = {base, base - 1 if other > cell else base + 1}
        self.assertEqual({i: v for i, v in enumerate(hours) if v},
                         {cell: -1, other: -1, **{i: 300 for i in limited}})
        self.assertIn("每周 2 小时暂停，2 小时限速", self.js("document.getElementById('hours-summary').textContent"))
        self.shoot("settings-download-hours.png")


if __name__ == "__main__":
    unittest.main()
