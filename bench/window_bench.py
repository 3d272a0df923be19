"""Whole-program figures: the program's start and memory beside a bare
QWebEngineView (bench/bare_view.cpp) showing the same page, in one run.

Run through scripts/bench-window, which builds the programs first. Nothing
here is a test: it prints figures and ratios and never fails on a time.

What is measured, per round, ours and the bare view alternately (which one
goes first alternates too), on a display the run starts for itself (Xvfb
with openbox), with Chromium's remote debugging on loopback for both alike:

- start: from just before the process is spawned to the page being usable,
  read from the page's own clock (performance.timing is in ms since the Unix
  epoch, the same clock as time.time()): the later of the end of the load
  event and the first contentful paint. The main page's script runs while the
  document is parsed and, before the load event, asks the program for the
  three list counts (synchronous bridge queries) and draws the view it opens
  on (the downloading list when tasks are downloading); so the load event's
  end means "answered and drawn". After
  that the runner checks over the debugging protocol that a bridge query
  (Downloading.GetListCount()) answers; the bare view has no bridge.
- memory: the sum of the proportional set sizes (Pss, /proc/<pid>/smaps_rollup)
  of the process and all its descendants (QtWebEngineProcess: zygote,
  renderer, GPU/utility processes), after the page has been usable for
  --settle seconds. PSS shares shared pages out between the processes that
  map them, so the sum counts each page once.
- with 10,000 tasks: the program started on a task store holding 10,000
  completed tasks, the page switched to the downloaded list, then measured as
  above.
- five downloads (--downloads): the program signed in to the service
  simulator with a granted speed far above what loopback FTP gives, five of
  the catalogue's largest songs added at once and downloaded to their end
  with the main page showing the downloading list; the CPU time of the
  program and its browser processes per GB downloaded, and the page's frame
  rate meanwhile (frames the browser drew, from its own trace: nothing asks
  for a frame), beside five curl processes fetching the same five files
  from the same FTP servers at the same moment (curl's CPU time per GB).
  Ours includes what the program does around the bytes: the page's progress
  rows, the stores, the check, the naming and the import of each finished
  file; each round also prints the CPU by process and thread (the download
  workers, which end with their song, as "ended threads") and what the
  SHA-256 of its songs costs, measured apart after the round with the same
  digest code (bench/verify_bench --digest-cpu); the figure less it is given
  beside the whole one, for a peer that does not hash; and the whole one
  against a peer that does the same work, curl and then `openssl dgst
  -sha256` over the files it fetched (OpenSSL's SHA-256, with the CPU's
  SHA instructions where it has them). --real-songs
  fetches the simulator's real songs (short clips, real media for the check)
  instead: what each song costs beside its bytes.
- idle and busy (--idle-seconds, 30 s; --only-cpu: with the five downloads
  only): the share of a core the program and its browser processes use,
  signed in to the simulator, nothing downloading, on each view (catalogue,
  the three lists, settings), beside the bare view idle on its page; then
  five songs added under the demo user's 1 MB/s grant with the downloading
  list on screen, beside curl fetching the running songs at an equal share
  of the grant each over the same time; and the frames drawn a second in
  the 5 s after each. Both run with the browser switches a user's build has
  on this display (--disable-gpu), without the tests' reduced motion.
- the grant (--only-grant): the program signed in as the simulator's demo
  user (granted 1 MB/s), songs added through the page's own call, and the
  bytes on disk of all its data files over 10 s from 3 s after a change, as a
  ratio of the total in force (the grant, or the trial's permitted speed);
  cases: one song, two added together, a second added while the first runs,
  five with three workers, one from a server held to a third of the grant
  beside a fast one, a trial of twice the grant. Beside it, curl: the same
  songs fetched by one curl process each with --limit-rate set to an equal
  share of the total (what a fixed split of the grant gives), over 40 s, since
  curl keeps its limit only on average over long stretches.
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))

# ---------------------------------------------------------------- processes


def process_tree(root_pid):
    """root_pid and all its living descendants."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as source:
                stat = source.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold blanks.
        fields = stat[stat.rfind(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append(int(name))
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def pss_kb(pid):
    """Pss of one process in kB; 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as source:
            for line in source:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as source:
            return source.read().strip()
    except OSError:
        return "?"


def tree_memory(root_pid):
    """(total PSS in MB, the root's own PSS in MB, process count)."""
    pids = process_tree(root_pid)
    sizes = {pid: pss_kb(pid) for pid in pids}
    return sum(sizes.values()) / 1024, sizes.get(root_pid, 0) / 1024, len(pids)


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def tree_cpu(root_pid):
    """CPU seconds (user and system) the process and its living descendants
    have used so far."""
    total = 0
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/stat") as source:
                fields = source.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / CLOCK_TICKS


def stop_tree(process, timeout=15):
    """Ends a process we started (SIGTERM, then SIGKILL) and waits until the
    browser processes under it are gone too, so that the next round starts on
    a machine without them."""
    pids = process_tree(process.pid)
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    deadline = time.time() + timeout
    for pid in pids[1:]:
        while time.time() < deadline and os.path.exists(f"/proc/{pid}") and command_name(pid) != "?":
            try:
                with open(f"/proc/{pid}/stat") as source:
                    if source.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break
            except OSError:
                break
            time.sleep(0.05)
        if os.path.exists(f"/proc/{pid}") and command_name(pid).startswith("QtWebEngine"):
            try:
                os.kill(pid, 9)
            except OSError:
                pass


# ---------------------------------------------------------------- the store


def fill_task_store(path, count, songs_folder):
    """A task store with count completed tasks (the downloaded list), in the
    form the program's store reads: the MyTaskList and SongFiles tables.
    Tables the program expects and these lack it adds itself at start."""
    db = sqlite3.connect(path)
    db.executescript("""
        create table if not exists MyTaskList (TaskId integer primary key autoincrement,
          TaskNumber text not null unique, TaskName text default '', TaskDataFile text default '',
          DownDataFile text default '', TargetDir text default '', TargetFile text default '',
          WorkSize integer default 0, UsedTime real default 0, StartTime real default 0,
          EndTime real default 0, Prepared integer default 0, Completed integer default 0,
          Recycled integer default 0, OrderNumber integer default 0);
        create index if not exists MyTaskList_OrderNumber on MyTaskList (OrderNumber);
        create table if not exists SongFiles (FileNumber text not null unique, Quality integer default 0,
          MultimediaContainer text default '', AudioCoded text default '', VideoCoded text default '',
          AudioResolution text default '', VideoResolution text default '', AudioCount integer default 0,
          Duration integer default 0, FileSize integer default 0, SongNumber text default '',
          SongName text default '', Version text default '', SingerName text default '',
          LanguageName text default '', AlbumName text default '', Description text default '');
    """)
    # Song names as a catalogue has them: Chinese and Latin, of varied length.
    words = ["月亮", "代表", "我的心", "Love", "夜空", "Moon", "春风", "River", "大海", "Star"]
    tasks, songs = [], []
    for i in range(count):
        number = str(200000 + i)
        name = words[i % 10] + words[(i * 7) % 10] + str(i % 97)
        size = 80_000_000 + i * 1013
        # Completed over the last few weeks: day counts since 1899-12-30.
        start = 46360.0 + i / 500.0
        tasks.append((number, f"{name}_歌手{i % 50}_国语[高清]", songs_folder + "/", number + ".mpg",
                      i + 1, size, 30.0 + i % 60, start, start + 0.001))
        songs.append((number, "S" + number, name, f"歌手{i % 50}", size))
    db.executemany("insert into MyTaskList (TaskNumber,TaskName,TaskDataFile,DownDataFile,TargetDir,TargetFile,"
                   "OrderNumber,WorkSize,UsedTime,StartTime,EndTime,Prepared,Completed,Recycled) values "
                   "(?1,?2,'','',?3,?4,?5,?6,?7,?8,?9,1,1,0)", tasks)
    db.executemany("replace into SongFiles (FileNumber,Quality,MultimediaContainer,AudioCoded,VideoCoded,"
                   "AudioResolution,VideoResolution,AudioCount,Duration,FileSize,SongNumber,SongName,Version,"
                   "SingerName,LanguageName,AlbumName,Description) values "
                   "(?1,3,'MPEG-PS','MP2','MPEG-2','48kHz','720x576',2,245,?5,?2,?3,'MTV',?4,'国语','专辑','')",
                   songs)
    db.commit()
    db.close()


# ---------------------------------------------------------------- one start

# The page's own record of its start, in ms since the Unix epoch.
PAGE_TIMES = """(function () {
    var t = performance.timing;
    var paint = performance.getEntriesByName('first-contentful-paint')[0];
    return { loadEnd: t.loadEventEnd, domReady: t.domContentLoadedEventEnd,
             paint: paint ? performance.timeOrigin + paint.startTime : 0,
             origin: performance.timeOrigin };
})()"""


# Counts every animation frame into `run` (frames, first, last, longest gap)
# until run.done is set.
FRAME_LOOP = """
    var prev = 0;
    function frame(t) {
        if (!run.first) run.first = t;
        if (prev) run.longest = Math.max(run.longest, t - prev);
        prev = t; run.last = t; run.frames++;
        if (!run.done) requestAnimationFrame(frame);
    }
    requestAnimationFrame(frame);
"""

# Five downloading rows, then progress reports for them as the program sends
# them at full speed (one per task every 100 ms: 50 a second in all), made
# inside the page, and every animation frame counted meanwhile. Answers at
# once; ROWS_RESULT reads the counts after the run.
ROWS_RUN = """(function (seconds) {
    var L = window.ZantPage.Lists;
    window.ZantPage.show('Downloading');
    var items = [];
    for (var i = 0; i < 5; i++) {
        items.push({ TaskNumber: String(300001 + i), TaskName: '月亮代表我的心' + i, SongNumber: 'S' + (300001 + i),
                     SongName: '月亮代表我的心' + i, SingerName: '歌手' + i, LanguageName: '国语', Quality: '3',
                     Progress: '0', ProgressText: '0.0%', FileSize: '536870912', WorkSize: '0',
                     SpeedText: '0.00 KB/s', OddTime: '00:00:10', State: '3', EndTime: '-', ErrorText: '' });
    }
    L.render(items);
    var run = { frames: 0, reports: 0, rows: document.querySelectorAll('#rows tr.row').length, done: false,
                first: 0, last: 0, longest: 0 };
    window.__zantRowsRun = run;
""" + FRAME_LOOP + """    var next = 0, start = performance.now();
    var timer = setInterval(function () {
        var elapsed = performance.now() - start;
        if (elapsed >= seconds * 1000) { clearInterval(timer); run.done = true; return; }
        var item = items[next++ % items.length];
        var done = Math.min(536870912, Math.round(elapsed / (seconds * 1000) * 536870912));
        item.WorkSize = String(done);
        item.Progress = (done / 536870912 * 100).toFixed(2);
        item.ProgressText = Number(item.Progress).toFixed(1) + '%';
        item.SpeedText = (200000 + next % 977).toFixed(2) + ' KB/s';
        window.UpdateTaskItem('Downloading', item, 'Progress,UsedTime,Speed');
        run.reports++;
    }, 20);
    return run.rows;
})(SECONDS)"""
ROWS_RESULT = """(function () { var r = window.__zantRowsRun; return r && r.done ?
    { frames: r.frames, reports: r.reports, rows: r.rows, seconds: (r.last - r.first) / 1000, longest: r.longest } : null; })()"""


# The browser's own count of the frames it drew (DrawFrame trace events),
# read without asking for a single frame more: a requestAnimationFrame
# counter would itself keep the page drawing every display refresh.
FRAME_TRACE = "disabled-by-default-devtools.timeline.frame,devtools.timeline"


# Counts, from now on, the page's requests to the program (every bridge call
# is one or more synchronous requests) and the program's calls of the page's
# functions that report changes, by name.
CALL_COUNTER = """(function () {
  var c = window.__benchCalls = { 'bridge requests': 0 };
  var open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function () { c['bridge requests']++; return open.apply(this, arguments); };
  ['UpdateTaskItem', 'UpdateTotalSpeed', 'AddTaskItems', 'DeleteTaskItems', 'UpdateSongItem'].forEach(function (n) {
    var f = window[n];
    if (typeof f !== 'function') return;
    c[n] = 0;
    window[n] = function () { c[n]++; return f.apply(this, arguments); };
  });
  return 1;
})()"""


def start_frame_count(page):
    page.events.clear()
    page.call("Tracing.start", categories=FRAME_TRACE, transferMode="ReportEvents")
    return time.time()


def end_frame_count(page, started, timeout=30, timeline=None):
    """Frames drawn per second since start_frame_count."""
    return end_trace(page, started, timeout, timeline)[0]


# The renderer's steps of a frame and of a script the program runs, as the
# timeline names them: where its main thread's time goes.
TIMELINE_STEPS = ("EvaluateScript", "v8.compile", "v8.run", "FunctionCall", "TimerFire", "RunMicrotasks",
                  "ParseHTML", "UpdateLayoutTree", "Layout", "PrePaint", "Paint", "Layerize",
                  "UpdateLayer", "CompositeLayers", "MajorGC", "MinorGC", "V8.GC_SCAVENGER",
                  "HitTest", "IntersectionObserverController::computeIntersections")


# What starts work in the page, for the frame timeline: the program's
# scripts, timers, event handlers and the marks of PAGE_CALL_MARKS.
TIMELINE_CAUSES = ("EvaluateScript", "TimerFire", "EventDispatch", "TimeStamp", "FireAnimationFrame")

# Marks each call of a page function in the trace (console.timeStamp), so
# the frame timeline shows which of the program's calls a frame follows.
PAGE_CALL_MARKS = """(function () {
  ['UpdateTaskItem', 'UpdateTotalSpeed', 'AddTaskItems', 'DeleteTaskItems', 'UpdateSongItem', 'ClearTaskItems',
   'UpdateSpeedLimit', 'ShowDebugHint', 'RefuseSongItems', 'UpdateTaste'].forEach(function (n) {
    var f = window[n];
    if (typeof f !== 'function' || f.__marked) return;
    window[n] = function () { console.timeStamp(n + ' ' + String(arguments[0]).slice(0, 24)); return f.apply(this, arguments); };
    window[n].__marked = true;
  });
  return 1;
})()"""


def timeline_text(events):
    """The frames and what came before each, one line an event, in
    milliseconds from the first: where a page's frames come from."""
    rows = []
    for e in events:
        name, data = e.get("name"), (e.get("args") or {}).get("data") or {}
        if name == "DrawFrame":
            rows.append((e["ts"], "FRAME"))
        elif name == "TimeStamp":
            rows.append((e["ts"], "  call " + str(data.get("message", ""))))
        elif name == "TimerFire":
            rows.append((e["ts"], f"  timer {data.get('timerId', '')}"))
        elif name == "EventDispatch":
            rows.append((e["ts"], f"  event {data.get('type', '')}"))
        elif name == "EvaluateScript":
            rows.append((e["ts"], f"  script {e.get('dur', 0) / 1000:.1f} ms"))
        elif name == "FireAnimationFrame":
            rows.append((e["ts"], "  animation frame"))
    rows.sort()
    if not rows:
        return ""
    first = rows[0][0]
    return "\n".join(f"    {(ts - first) / 1000:8.1f} {text}" for ts, text in rows)


def round_frames(timeline):
    """The frames of a round: their rate, from the mark 'bench: round start'
    to the mark 'bench: round end', or to the last frame drawn after it when
    that came later (the round's changes still waiting for a frame at its
    end); their count; and the shortest time between two of them in ms (the
    page's own limit shows there: a short round of two frames reads as a
    high rate)."""
    marks = {(e.get("args") or {}).get("data", {}).get("message"): e["ts"]
             for e in timeline if e.get("name") == "TimeStamp"}
    start, end = marks.get("bench: round start"), marks.get("bench: round end")
    if start is None or end is None:
        return float("nan"), 0, float("nan")
    frames = sorted(e["ts"] for e in timeline if e.get("name") == "DrawFrame" and e["ts"] >= start)
    if not frames:
        return 0.0, 0, float("nan")
    until = max(end, frames[-1])
    gaps = [(b - a) / 1000 for a, b in zip(frames, frames[1:])]
    return len(frames) / ((until - start) / 1e6), len(frames), min(gaps) if gaps else float("nan")


def end_trace(page, started, timeout=30, timeline=None):
    """Frames drawn per second since start_frame_count, and the timeline's
    steps in milliseconds a second (sum of their durations) with how often
    each ran a second: {name: (ms_per_s, count_per_s)}. Nested steps count in
    their own line and in their parent's. With a list as timeline, the
    frames and the events of TIMELINE_CAUSES are appended to it."""
    seconds = time.time() - started
    page.call("Tracing.end")
    frames, done, deadline = 0, False, time.time() + timeout
    steps = {}
    while not done:
        for message in page.events:
            if message.get("method") == "Tracing.dataCollected":
                for e in message["params"]["value"]:
                    name = e.get("name")
                    if timeline is not None and (name == "DrawFrame" or name in TIMELINE_CAUSES):
                        timeline.append(e)
                    if name == "DrawFrame":
                        frames += 1
                    elif name in TIMELINE_STEPS and e.get("ph") == "X":
                        total, count = steps.get(name, (0.0, 0))
                        steps[name] = (total + e.get("dur", 0) / 1000.0, count + 1)
            elif message.get("method") == "Tracing.tracingComplete":
                done = True
        page.events.clear()
        if not done:
            if time.time() > deadline:
                raise TimeoutError("no end of the frame trace")
            page.events.append(json.loads(page.ws.recv()))
    if seconds <= 0:
        return float("nan"), {}
    return frames / seconds, {k: (ms / seconds, n / seconds) for k, (ms, n) in steps.items()}


def steps_text(steps):
    """The timeline's steps, the costliest first: "Layout 0.41 ms/s (1.0/s)"."""
    return ", ".join(f"{name} {ms:.2f} ms/s ({n:.1f}/s)"
                     for name, (ms, n) in sorted(steps.items(), key=lambda kv: -kv[1][0]))


class Runner:
    def __init__(self, args, tmp):
        import cdp
        import zantwin
        self.cdp, self.zantwin = cdp, zantwin
        self.args = args
        self.tmp = tmp
        self.bare_view = os.path.join(args.build, "bench", "bare_view")

    def settle_and_measure(self, process, page):
        time.sleep(self.args.settle)
        return tree_memory(process.pid)

    def rows_updating(self, process, page):
        """Frame rate while five rows take progress reports, and the CPU
        time all processes took meanwhile (per second)."""
        seconds = self.args.frames
        cpu = tree_cpu(process.pid)
        rows = page.eval(ROWS_RUN.replace("SECONDS", repr(float(seconds))))
        time.sleep(seconds)
        result = page.wait(ROWS_RESULT, timeout=seconds + 30)
        cpu = tree_cpu(process.pid) - cpu
        fps = (result["frames"] - 1) / result["seconds"] if result["seconds"] > 0 else float("nan")
        return {"fps": fps, "longest_frame_ms": result["longest"], "reports_per_s": result["reports"] / seconds,
                "rows_shown": rows, "cpu_per_s": cpu / seconds}

    def wait_usable(self, pid, port, page_test, spawn, ready_expression):
        """The page once ready_expression holds; with its start times
        relative to spawn, in seconds."""
        timeout = self.args.timeout
        target = self.cdp.wait_for_page(port, page_test, timeout)
        page = self.cdp.Page(target)
        page.wait(ready_expression, timeout)
        # The paint entry can come a frame after the load event.
        deadline = time.time() + 10
        times = page.eval(PAGE_TIMES)
        while not times["paint"] and time.time() < deadline:
            time.sleep(0.05)
            times = page.eval(PAGE_TIMES)
        loaded = (times["loadEnd"] / 1000) - spawn
        painted = (times["paint"] / 1000) - spawn if times["paint"] else float("nan")
        usable = max(loaded, painted) if times["paint"] else loaded
        return page, {"loaded": loaded, "painted": painted, "usable": usable, "cpu": tree_cpu(pid)}

    def run_ours(self, sandbox, with_tasks):
        # Seconds since the process started on every log line: the lifecycle
        # lines then tell how long the data modules took.
        program = self.zantwin.Program(sandbox, extra_env={"QT_MESSAGE_PATTERN": "%{time process} %{category}: %{message}"})
        spawn = time.time()
        program.start(wait=False)
        try:
            page, times = self.wait_usable(
                program.process.pid, program.port, lambda t: "/ui/Index." in t["url"], spawn,
                "document.readyState === 'complete' && typeof Downloading === 'object' && !!window.ZantPage")
            # A bridge query answers (a number, or null while the main
            # objects' queries are not wired to the engine yet).
            answer_start = time.time()
            answer = page.eval("Downloading.GetListCount()")
            times["query_ms"] = (time.time() - answer_start) * 1000
            times["answer"] = answer
            if with_tasks:
                # The list's first page: a synchronous query and its rows drawn.
                times["list_ms"] = page.eval("(function () { var t = performance.now(); "
                                             "ZantPage.show('Downloaded'); return performance.now() - t; })()")
                times["downloaded_count"] = page.eval("Downloaded.GetListCount()")
                times["rows"] = page.eval("document.querySelectorAll('#rows tr.row').length")
            total, own, count = self.settle_and_measure(program.process, page)
            if self.args.frames and not with_tasks:
                times.update(self.rows_updating(program.process, page))
            page.close()
            times.update(pss=total, pss_main=own, processes=count)
            times.update(lifecycle_times(program.output()))
            return times
        finally:
            stop_tree(program.process)
            program.stop()

    def run_bare(self, sandbox, via_file):
        port = self.zantwin.free_port()
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env.update({
            "DISPLAY": self.zantwin.display(),
            "ZANT_PROGRAM_DIR": sandbox.program_dir,
            "LOCALAPPDATA": sandbox.data_dir,
            "HOME": sandbox.home,
            "XDG_RUNTIME_DIR": os.path.join(sandbox.root, "run"),
            "XDG_CACHE_HOME": os.path.join(sandbox.home, ".cache"),
            # The benchmark runs as root: only it switches the browser's sandbox off.
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu",
            "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{port}",
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        spawn = time.time()
        process = subprocess.Popen([self.bare_view] + (["--file"] if via_file else []), env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True)
        try:
            reported = process.stdout.readline().split()
            page, times = self.wait_usable(process.pid, port, lambda t: "/ui/Index." in t["url"], spawn,
                                           "document.readyState === 'complete'")
            times["reported"] = (int(reported[1]) / 1000 - spawn) if len(reported) > 1 else float("nan")
            total, own, count = self.settle_and_measure(process, page)
            if self.args.frames and not via_file:
                times.update(self.rows_updating(process, page))
            page.close()
            times.update(pss=total, pss_main=own, processes=count)
            return times
        finally:
            stop_tree(process)


class Downloads:
    """Five downloads at full speed: the program beside five curl processes,
    both from the same simulator."""

    def __init__(self, runner, count, real_songs=False):
        import apihelper
        self.runner = runner
        self.sandbox = runner.zantwin.Sandbox()
        # The highest grant the service's answer can carry (a 32-bit count of
        # bytes a second, 2 GiB/s): about what five curl reach on loopback,
        # so the bytes come nearly as fast as the server sends them.
        scenario = {"users": {"demo": {"TotalDownSpeed": "2147483647"}}}
        if real_songs:
            # The fixed songs as real music videos (short clips): what each
            # song costs beside its bytes (sign-in, address, the check of a
            # real video, naming, import, the move to the downloaded list).
            scenario["media"] = {"real_songs": True}
        self.sim = apihelper.Simulator(self.sandbox, scenario)
        files = self.sim.song_files()
        if real_songs:
            chosen = [f for n, f in files.items() if int(n) < 100034]
        else:
            chosen = [f for n, f in files.items() if int(n) >= 100034]
        self.files = sorted(chosen, key=lambda f: -int(f["FileSize"]))[:count]
        self.bytes = sum(int(f["FileSize"]) for f in self.files)
        self.songs = os.path.join(self.sandbox.root, "songs")

    def close(self):
        self.sim.cleanup()
        self.sandbox.remove()

    def fresh_songs_folder(self):
        """An empty songs folder, with the last round's files written back and
        gone: neither side pays for the other's writing."""
        shutil.rmtree(self.songs, ignore_errors=True)
        os.sync()
        os.makedirs(self.songs)

    def run_ours(self):
        self.fresh_songs_folder()
        # A fresh store each round: the same five songs are new tasks again.
        for name in os.listdir(self.sandbox.data_dir):
            path = os.path.join(self.sandbox.data_dir, name)
            if os.path.isfile(path) and name.startswith(("tasklist.dat", "zantSongs.dat")):
                os.remove(path)
        for name in os.listdir(self.sandbox.program_dir):
            if name.startswith(("tasklist.dat", "zantSongs.dat")):
                os.remove(os.path.join(self.sandbox.program_dir, name))
        program = self.runner.zantwin.Program(self.sandbox)
        program.start(timeout=self.runner.args.timeout)
        try:
            page = program.page
            page.eval(f"Setting.SetDownloadPath({json.dumps(self.songs + '/')})")
            page.eval("Setting.SetSetting('DownThreadMax', '5')")
            page.eval("Application.StartLogIn('demo', 'demo123')")
            page.wait("Application.GetAppKey()", 60)
            page.eval("window.ZantPage && ZantPage.show('Downloading')")
            # The view's own first frames are not the downloads'.
            time.sleep(0.5)
            cpu = tree_cpu(program.process.pid)
            threads_before = thread_cpu(program.process.pid)
            processes_before = process_cpu(program.process.pid)
            started = time.time()
            if self.runner.args.frame_timeline:
                page.eval(PAGE_CALL_MARKS)
            traced = start_frame_count(page)
            page.eval("console.timeStamp('bench: round start')")
            page.eval(f"Downloading.AddTasks({json.dumps(json.dumps(self.files, ensure_ascii=False))})")
            deadline = started + 600
            # The songs' final files first, watched from here (the bench's own
            # CPU), then the list over the bridge: polled from the start, the
            # bridge's round trips (about 15 a round) counted as the program's.
            while len([n for n in os.listdir(self.songs)
                       if not n.endswith((".td", ".cf"))]) < len(self.files):
                if time.time() > deadline:
                    raise TimeoutError("downloads did not end")
                time.sleep(0.02)
            while page.eval("Downloaded.GetListCount()") < len(self.files):
                if time.time() > deadline:
                    raise TimeoutError("downloads did not end")
                time.sleep(0.05)
            wall = time.time() - started
            cpu = tree_cpu(program.process.pid) - cpu
            shares = cpu_shares(program.process.pid, threads_before, processes_before)
            # The round's last changes may still wait for the page's next
            # frame: those count too, over the time up to them.
            page.eval("console.timeStamp('bench: round end')")
            time.sleep(0.6)
            timeline = []
            _, steps = end_trace(page, traced, timeline=timeline)
            fps, frame_count, frame_gap = round_frames(timeline)
            if self.runner.args.frame_timeline:
                print("  frame timeline of the round (ms):\n" + timeline_text(timeline), flush=True)
                print("  the renderer's steps over the round and 0.6 s after it: " + steps_text(steps), flush=True)
            got = sum(os.path.getsize(os.path.join(self.songs, n)) for n in os.listdir(self.songs)
                      if os.path.isfile(os.path.join(self.songs, n)))
            page.close()
            return {"wall": wall, "cpu": cpu, "cpu_per_gb": cpu / (self.bytes / 1e9), "fps": fps,
                    "frames": frame_count, "frame_gap_ms": frame_gap,
                    "bytes_on_disk": got, "shares": shares, "digest_cpu": self.digest_cpu()}
        finally:
            stop_tree(program.process)
            program.stop()

    def digest_cpu(self):
        """CPU seconds the workers' SHA-256 costs for the songs just
        downloaded, measured apart (after the round, outside its figures) by
        the same digest code fed as the workers feed it; the program itself
        always hashes."""
        tool = os.path.join(self.runner.args.build, "bench", "verify_bench")
        files = [os.path.join(self.songs, n) for n in sorted(os.listdir(self.songs))
                 if os.path.isfile(os.path.join(self.songs, n))]
        if not os.path.exists(tool) or not files:
            return None
        out = subprocess.run([tool, "--digest-cpu"] + files, check=True, capture_output=True, text=True).stdout
        figures = dict(line.split("=", 1) for line in out.split())
        return float(figures["digest_cpu_s"])

    def run_curl(self):
        self.fresh_songs_folder()
        ftp = self.sim.ready["ftp"]
        processes = []
        before = os.times()
        started = time.time()
        for i, song in enumerate(self.files):
            server = ftp[i % len(ftp)]
            language = song["SongInfo"]["LanguageName"]
            url = f"{server['url']}mv/{urllib.parse.quote(language)}/{song['FileName']}"
            user = f"mv{server['number']:02d}:ftp-pass-{server['number']:02d}"
            processes.append(subprocess.Popen(
                ["curl", "-s", "-S", "--user", user, "-o", os.path.join(self.songs, song["FileName"]), url]))
        codes = [p.wait() for p in processes]
        wall = time.time() - started
        after = os.times()
        if any(codes):
            raise RuntimeError(f"curl failed: {codes}")
        cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
        got = sum(os.path.getsize(os.path.join(self.songs, n)) for n in os.listdir(self.songs))
        return {"wall": wall, "cpu": cpu, "cpu_per_gb": cpu / (self.bytes / 1e9), "bytes_on_disk": got,
                "hash_cpu": self.openssl_digest_cpu()}

    def openssl_digest_cpu(self):
        """CPU seconds OpenSSL's SHA-256 takes over the files curl just
        fetched: with curl's own, a peer that does the program's work (fetch
        and hash every song). None without an openssl tool."""
        tool = shutil.which("openssl")
        files = [os.path.join(self.songs, n) for n in sorted(os.listdir(self.songs))]
        if not tool or not files:
            return None
        before = os.times()
        subprocess.run([tool, "dgst", "-sha256"] + files, check=True, capture_output=True)
        after = os.times()
        return (after.children_user - before.children_user) + (after.children_system - before.children_system)


def downloads_case(runner, args):
    case = Downloads(runner, args.downloads, args.real_songs)
    try:
        kind = "real songs (short clips)" if args.real_songs else "the largest generated songs"
        print(f"\nfive downloads: {len(case.files)} songs, {kind}, {case.bytes / 1e6:.1f} MB in all, "
              f"{args.download_rounds} measured rounds after one warm-up (the simulator makes its files)")
        results = {"ours": [], "curl": []}
        for round_ in range(args.download_rounds + 1):
            order = ("ours", "curl") if round_ % 2 == 0 else ("curl", "ours")
            for name in order:
                figures = case.run_ours() if name == "ours" else case.run_curl()
                label = "warm-up" if round_ == 0 else f"round {round_}"
                if round_ > 0:
                    results[name].append(figures)
                extra = ""
                if "fps" in figures:
                    extra = (f", page {figures['fps']:.1f} frames drawn a second ({figures['frames']}, "
                             f"at least {figures['frame_gap_ms']:.0f} ms apart)")
                if figures.get("digest_cpu") is not None:
                    extra += f", of it SHA-256 {figures['digest_cpu']:.2f} s"
                print(f"  {label:<8} {name:<5} {figures['wall']:.2f} s, {figures['bytes_on_disk'] / 1e6:.1f} MB on disk, "
                      f"CPU {figures['cpu']:.2f} s = {figures['cpu_per_gb']:.2f} s/GB{extra}", flush=True)
                if "shares" in figures:
                    top = sorted(figures["shares"].items(), key=lambda item: -item[1])[:8]
                    print("           CPU s by process/thread: " + ", ".join(
                        f"{process}/{thread} {used:.3f}" for (process, thread), used in top), flush=True)
        ours, curl = results["ours"], results["curl"]
        print(f"  {'':<40} {'ours':>10} {'curl':>10} {'':<4} {'ratio':>7}")
        row("wall time, five at once", med(ours, "wall"), med(curl, "wall"), "s")
        row("CPU time per GB, five at once, bound", med(ours, "cpu_per_gb"), med(curl, "cpu_per_gb"), "s/GB",
            target=1.2)
        digests = [r for r in ours if r.get("digest_cpu") is not None]
        if digests:
            # The same rounds less what their SHA-256 costs (measured apart on
            # the same files): what the bound is against when the peer fetches
            # without hashing.
            apart = [{"cpu_per_gb": (r["cpu"] - r["digest_cpu"]) / (case.bytes / 1e9),
                      "digest_per_gb": r["digest_cpu"] / (case.bytes / 1e9)} for r in digests]
            row("the same less the SHA-256 (apart)", med(apart, "cpu_per_gb"), med(curl, "cpu_per_gb"),
                "s/GB", target=1.2)
            print(f"  the SHA-256 itself: {med(apart, 'digest_per_gb'):.3f} s/GB "
                  f"({med(apart, 'digest_per_gb') / med(curl, 'cpu_per_gb'):.2f} x curl's CPU per GB)")
        hashed = [r for r in curl if r.get("hash_cpu") is not None]
        if hashed:
            # A peer that also hashes what it fetches (curl, then `openssl dgst
            # -sha256` on the same files): the program's whole work, bytes and
            # digest, against the same work done by the standard tools.
            peer = [{"cpu_per_gb": (r["cpu"] + r["hash_cpu"]) / (case.bytes / 1e9)} for r in hashed]
            row("CPU per GB against curl + openssl SHA-256", med(ours, "cpu_per_gb"), med(peer, "cpu_per_gb"),
                "s/GB", target=1.2)
        print(f"  frames the page drew a second during the downloads: {med(ours, 'fps'):.1f} (median of rounds; "
              "a cost, fewer is better)")
        gaps = [r["frame_gap_ms"] for r in ours if r["frame_gap_ms"] == r["frame_gap_ms"]]
        print(f"  frames a round: {'/'.join(str(r['frames']) for r in ours)}, the shortest time between two: "
              f"{min(gaps) if gaps else float('nan'):.0f} ms (at most 4 a second: at least 250 ms)")
        songs = len(case.files)
        row("CPU time per song", med(ours, "cpu") / songs, med(curl, "cpu") / songs, "s")
    finally:
        case.close()


GRANT = 1048576  # the simulator's demo user


# What a user's build runs with on this display: no reduced motion, no
# other switch than the one the bare view has too.
PLAIN_FLAGS = {"QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu"}
IDLE_VIEWS = ("catalogue", "Downloading", "Downloaded", "Recycled", "settings")


def thread_cpu(root_pid):
    """CPU seconds so far of every living thread of the process tree, by
    (process name, thread name): threads of one name add up."""
    totals = {}
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/comm") as source:
                process = source.read().strip()
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as source:
                    stat = source.read()
            except OSError:
                continue
            name = stat[stat.find("(") + 1:stat.rfind(")")]
            fields = stat.rsplit(")", 1)[1].split()
            key = (process, name)
            totals[key] = totals.get(key, 0) + (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return totals


def process_cpu(root_pid):
    """CPU seconds so far of every process of the tree, by pid: threads that
    have ended count there (their own entries are gone)."""
    totals = {}
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/stat") as source:
                fields = source.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        totals[pid] = (command_name(pid), (int(fields[11]) + int(fields[12])) / CLOCK_TICKS)
    return totals


def cpu_shares(root_pid, threads_before, processes_before):
    """CPU seconds since the readings given, by (process name, thread name);
    what threads that ended meanwhile used (the download workers) shows as
    (process name, "ended threads")."""
    used = {}
    for key, value in thread_cpu(root_pid).items():
        spent = value - threads_before.get(key, 0)
        if spent > 0:
            used[key] = spent
    living = {}
    for key, spent in used.items():
        living[key[0]] = living.get(key[0], 0) + spent
    by_name = {}
    for pid, (name, value) in process_cpu(root_pid).items():
        by_name[name] = by_name.get(name, 0) + value - processes_before.get(pid, (name, 0))[1]
    for name, spent in by_name.items():
        ended = spent - living.get(name, 0)
        if ended > 0.005:
            used[(name, "ended threads")] = ended
    return used


def cpu_window(pid, seconds, threads=None):
    """Share of a core the process tree used over the next `seconds`; with
    `threads` (a dict), the share of each (process, thread) name goes there."""
    if threads is not None:
        first = thread_cpu(pid)
    before, start = tree_cpu(pid), time.time()
    time.sleep(seconds)
    share = (tree_cpu(pid) - before) / (time.time() - start)
    if threads is not None:
        span = time.time() - start
        for key, value in thread_cpu(pid).items():
            used = value - first.get(key, 0)
            if used > 0:
                threads[key] = used / span
    return share


def idle_and_busy_case(runner, args):
    """Idle on every view, signed in, nothing downloading; five downloads
    under the demo user's 1 MB/s grant with the downloading list on screen.
    Beside them: the bare view on its static page, idle, and five curl
    processes at an equal share of the grant, over the same time."""
    import apihelper
    seconds = args.idle_seconds
    print(f"\nidle and busy: share of a core of the program and its browser processes over {seconds:g} s "
          "(bounds: idle <= 0.005, five downloads at 1 MB/s <= 0.02); frames drawn a second over 5 s after it")
    # The peer, idle: the bare view on the same page, loaded and settled.
    sandbox = runner.zantwin.Sandbox()
    port = runner.zantwin.free_port()
    env = dict(os.environ)
    env.pop("WAYLAND_DISPLAY", None)
    env.update({"DISPLAY": runner.zantwin.display(), "ZANT_PROGRAM_DIR": sandbox.program_dir,
                "LOCALAPPDATA": sandbox.data_dir, "HOME": sandbox.home,
                "XDG_RUNTIME_DIR": os.path.join(sandbox.root, "run"),
                "XDG_CACHE_HOME": os.path.join(sandbox.home, ".cache"),
                "QTWEBENGINE_DISABLE_SANDBOX": "1", "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{port}"})
    env.update(PLAIN_FLAGS)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    bare = subprocess.Popen([runner.bare_view], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        page = runner.cdp.Page(runner.cdp.wait_for_page(port, lambda t: "/ui/Index." in t["url"], 60))
        page.wait("document.readyState === 'complete'", 60)
        # Without a program the page waits for the service, its spinner
        # turning for the first 10 s; after that it is a static page.
        time.sleep(12)
        bare_idle = cpu_window(bare.pid, seconds)
        traced = start_frame_count(page)
        time.sleep(5)
        bare_fps = end_frame_count(page, traced)
        page.close()
    finally:
        stop_tree(bare)
        sandbox.remove()

    sandbox = runner.zantwin.Sandbox()
    sim = apihelper.Simulator(sandbox)
    songs = os.path.join(sandbox.root, "songs")
    os.makedirs(songs)
    program = runner.zantwin.Program(sandbox, extra_env=PLAIN_FLAGS)
    program.start(timeout=args.timeout)
    curl_figures = {}
    try:
        page = program.page
        page.eval(f"Setting.SetDownloadPath({json.dumps(songs + '/')})")
        page.eval("Setting.SetSetting('DownThreadMax', '5')")
        page.eval("Application.StartLogIn('demo', 'demo123')")
        page.wait("Application.GetAppKey()", 60)
        print(f"  {'situation':<46} {'ours':>8} {'peer':>8} {'frames/s':>9}")
        for view in ([] if args.no_idle else IDLE_VIEWS):
            page.eval(f"ZantPage.show({json.dumps(view)})")
            time.sleep(3)
            share = cpu_window(program.process.pid, seconds)
            traced = start_frame_count(page)
            time.sleep(5)
            fps = end_frame_count(page, traced)
            verdict = "met" if share <= 0.005 else "NOT met"
            print(f"  {'idle, signed in: ' + view:<46} {share:>8.4f} {bare_idle:>8.4f} {fps:>9.1f}  "
                  f"(bare view {bare_fps:.1f} frames/s)  {verdict}", flush=True)
        files = [{k: v for k, v in f.items() if k != "_server"}
                 for f in Grant.songs_for(None, sim, 5, False)]
        page.eval(f"Downloading.AddTasks({json.dumps(json.dumps(files, ensure_ascii=False))})")
        page.eval("Downloading.StartTasks('*')")
        page.eval("ZantPage.show('Downloading')")
        deadline = time.time() + 60
        while not any(n.endswith(".td") and os.path.getsize(os.path.join(songs, n)) > 0 for n in os.listdir(songs)):
            if time.time() > deadline:
                raise TimeoutError("nothing downloads")
            time.sleep(0.2)
        time.sleep(5)
        running = sum(1 for n in os.listdir(songs) if n.endswith(".td"))
        before = disk_bytes(songs)
        started = time.time()
        threads = {}
        page.eval(CALL_COUNTER)
        share = cpu_window(program.process.pid, seconds, threads)
        rate = (disk_bytes(songs) - before) / (time.time() - started)
        calls = page.eval("JSON.stringify(window.__benchCalls)")
        calls = {k: v / (time.time() - started) for k, v in json.loads(calls).items()}
        traced = start_frame_count(page)
        time.sleep(5)
        fps, steps = end_trace(page, traced)
        page.close()
        curl_figures = curl_at_pace(sim, files[:running], seconds)
    finally:
        stop_tree(program.process)
        program.stop()
        sim.cleanup()
        sandbox.remove()
    verdict = "met" if share <= 0.02 else "NOT met"
    print(f"  {'five added, %d running, 1 MB/s grant (%.2f MB/s)' % (running, rate / 1048576):<46} {share:>8.4f} "
          f"{curl_figures['share']:>8.4f} {fps:>9.1f}  (peer: {running} curl at an equal share, "
          f"{curl_figures['rate'] / 1048576:.2f} MB/s)  {verdict}", flush=True)
    top = sorted(threads.items(), key=lambda kv: -kv[1])[:8]
    print("    by thread (share of a core): " +
          ", ".join(f"{p}/{t} {v:.4f}" for (p, t), v in top), flush=True)
    print("    a second: " + ", ".join(f"{k} {v:.2f}" for k, v in sorted(calls.items())), flush=True)
    print("    the renderer's steps (5 s trace): " + steps_text(steps), flush=True)


def curl_at_pace(sim, files, seconds):
    """curl's share of a core fetching the same songs, each limited to an
    equal share of the grant, over the same time."""
    ftp = sim.ready["ftp"]
    folder = tempfile.mkdtemp(prefix="zant-bench-curl-")
    processes = []
    try:
        catalogue = sim.control("/scenario")["catalogue"]
        for song in files:
            server = ftp[int(catalogue[song["FileNumber"]].get("Server", 0)) % len(ftp)]
            url = f"{server['url']}mv/{urllib.parse.quote(song['SongInfo']['LanguageName'])}/{song['FileName']}"
            user = f"mv{server['number']:02d}:ftp-pass-{server['number']:02d}"
            processes.append(subprocess.Popen(
                ["curl", "-s", "--limit-rate", str(GRANT // len(files)), "--user", user,
                 "-o", os.path.join(folder, song["FileName"]), url]))
        time.sleep(3)
        before, started, got = sum(tree_cpu(p.pid) for p in processes), time.time(), disk_bytes(folder)
        time.sleep(seconds)
        elapsed = time.time() - started
        return {"share": (sum(tree_cpu(p.pid) for p in processes) - before) / elapsed,
                "rate": (disk_bytes(folder) - got) / elapsed}
    finally:
        for process in processes:
            process.kill()
            process.wait()
        shutil.rmtree(folder, ignore_errors=True)




def disk_bytes(folder):
    total = 0
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not name.endswith(".cf"):
            total += os.path.getsize(path)
    return total


class Grant:
    """The granted speed in the real program: bytes on disk per 10 s."""

    CASES = [
        # name, songs at the start, songs added once they run, workers, slow server, trial
        ("one song", 1, 0, 3, False, False),
        ("two added together", 2, 0, 3, False, False),
        ("a second added while the first runs", 1, 1, 3, False, False),
        ("five songs, three workers", 5, 0, 3, False, False),
        ("a server held to a third beside a fast one", 2, 0, 3, True, False),
        ("a trial of twice the grant", 2, 0, 3, False, True),
    ]

    def __init__(self, runner):
        self.runner = runner

    def songs_for(self, sim, count, slow):
        files = sim.song_files()
        catalogue = sim.control("/scenario")["catalogue"]
        big = sorted((f for n, f in files.items() if 100034 <= int(n) and int(f["FileSize"]) > 30e6),
                     key=lambda f: int(f["FileNumber"]))
        for song in big:
            song["_server"] = int(catalogue[song["FileNumber"]].get("Server", 0))
        if not slow:
            return big[:count]
        # One song of each server: the second server is the slow one.
        first = next(f for f in big if f["_server"] == 0)
        second = next(f for f in big if f["_server"] == 1)
        return [first, second]

    def window(self, folder, total, settle=3.0, seconds=10.0):
        time.sleep(settle)
        before, start = disk_bytes(folder), time.time()
        time.sleep(seconds)
        return (disk_bytes(folder) - before) / (time.time() - start) / total

    def run_ours(self, case):
        import apihelper
        name, first, later, workers, slow, trial = case
        sandbox = self.runner.zantwin.Sandbox()
        scenario = {}
        if slow:
            scenario["ftp"] = [{}, {"limit": GRANT // 3}]
        if trial:
            scenario["taste"] = {"request_mask": 0, "PermitSecond": "20", "PermitSpeed": str(GRANT * 2)}
            scenario["frequency"] = {"Interval": "2000"}
        sim = apihelper.Simulator(sandbox, scenario)
        songs = os.path.join(sandbox.root, "songs")
        os.makedirs(songs)
        program = self.runner.zantwin.Program(sandbox)
        program.start(timeout=self.runner.args.timeout)
        figures = {}
        try:
            files = [{k: v for k, v in f.items() if k != "_server"}
                     for f in self.songs_for(sim, first + later, slow)]
            page = program.page
            page.eval(f"Setting.SetDownloadPath({json.dumps(songs + '/')})")
            page.eval(f"Setting.SetSetting('DownThreadMax', '{workers}')")
            page.eval("Application.StartLogIn('demo', 'demo123')")
            page.wait("Application.GetAppKey()", 60)

            def add(some):
                page.eval(f"Downloading.AddTasks({json.dumps(json.dumps(some, ensure_ascii=False))})")
                page.eval("Downloading.StartTasks('*')")

            add(files[:first])
            if later:
                time.sleep(3)
                add(files[first:])
            deadline = time.time() + 60
            running = min(len(files), workers)
            while sum(1 for n in os.listdir(songs) if n.endswith(".td")
                      and os.path.getsize(os.path.join(songs, n)) > 0) < running:
                if time.time() > deadline:
                    raise TimeoutError("nothing downloads")
                time.sleep(0.1)
            figures["grant"] = self.window(songs, GRANT)
            if trial:
                deadline = time.time() + 30
                while int(json.loads(page.eval("Downloading.GetTaste()"))["Status"]) != 1:
                    if time.time() > deadline:
                        beats = sim.requests(kind="portal", command="NOTIFY_MYSTATUS")
                        raise TimeoutError("no trial offered")
                    time.sleep(0.2)
                page.eval("Downloading.StartTaste()")
                figures["trial"] = self.window(songs, GRANT * 2, settle=3.0, seconds=10.0)
                # The trial's verdict on the network, once it has ended.
                deadline = time.time() + 30
                while int(json.loads(page.eval("Downloading.GetTaste()"))["Status"]) == 2:
                    if time.time() > deadline:
                        raise TimeoutError("the trial did not end")
                    time.sleep(0.5)
                figures["trial_status"] = json.loads(page.eval("Downloading.GetTaste()"))["Hint"]
            page.close()
        finally:
            stop_tree(program.process)
            program.stop()
            sim.cleanup()
            sandbox.remove()
        return figures

    def run_curl(self, case):
        import apihelper
        name, first, later, workers, slow, trial = case
        sandbox = self.runner.zantwin.Sandbox()
        scenario = {"ftp": [{}, {"limit": GRANT // 3}]} if slow else {}
        sim = apihelper.Simulator(sandbox, scenario)
        songs = os.path.join(sandbox.root, "songs")
        os.makedirs(songs)
        processes = []
        try:
            files = self.songs_for(sim, first + later, slow)
            running = min(len(files), workers)
            total = GRANT * 2 if trial else GRANT
            ftp = sim.ready["ftp"]
            for song in files[:running]:
                server = ftp[song["_server"] % len(ftp)]
                language = song["SongInfo"]["LanguageName"]
                url = f"{server['url']}mv/{urllib.parse.quote(language)}/{song['FileName']}"
                user = f"mv{server['number']:02d}:ftp-pass-{server['number']:02d}"
                processes.append(subprocess.Popen(
                    ["curl", "-s", "--limit-rate", str(int(total / running)), "--user", user,
                     "-o", os.path.join(songs, song["FileName"]), url]))
            # The simulator makes a song's file on its first use: the window
            # begins once every transfer moves bytes, as it does for ours.
            deadline = time.time() + 60
            while sum(1 for n in os.listdir(songs) if os.path.getsize(os.path.join(songs, n)) > 0) < running:
                if time.time() > deadline:
                    raise TimeoutError("curl moves nothing")
                time.sleep(0.1)
            # curl keeps its limit on average over long stretches: on loopback
            # it takes about ten megabytes at once and then waits some twenty
            # seconds, so a 10 s window reads 0 or twice the limit. Its figure
            # is the mean over 40 s.
            return {"figure": self.window(songs, total, seconds=40.0)}
        finally:
            for process in processes:
                process.kill()
                process.wait()
            sim.cleanup()
            sandbox.remove()


def grant_case(runner, args):
    case = Grant(runner)
    print("\nthe grant: bytes on disk over 10 s from 3 s after a change, as a ratio of the total in force "
          "(target 0.95-1.02); curl: one process per running song, each limited to an equal share "
          "(--limit-rate), over 40 s (its pacing comes in bursts of about 10 MB)")
    print(f"  {'case':<46} {'ours':>7} {'curl':>7}")
    picked = [int(n) for n in args.grant_cases.split(",")] if args.grant_cases else range(len(Grant.CASES))
    for situation in (Grant.CASES[n] for n in picked):
        ours = case.run_ours(situation)
        curl = case.run_curl(situation)
        print(f"  {situation[0]:<46} {ours['grant']:>7.3f} {curl['figure'] if not situation[5] else float('nan'):>7.3f}",
              flush=True)
        if situation[5]:
            print(f"  {'  during the trial (of twice the grant)':<46} {ours['trial']:>7.3f} {curl['figure']:>7.3f}"
                  f"   trial: {ours['trial_status']}", flush=True)


def lifecycle_times(log):
    """Seconds from the process's start to each module created, from the
    lifecycle lines ("   2.228 zant.lifecycle: created MainDataDM")."""
    found = {}
    for line in log.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[1] == "zant.lifecycle:" and parts[2] == "created":
            try:
                found["created_" + parts[3]] = float(parts[0])
            except ValueError:
                pass
    return found


def med(rounds, key):
    values = [r[key] for r in rounds if isinstance(r.get(key), (int, float))]
    return statistics.median(values) if values else float("nan")


def spread(rounds, key):
    values = [r[key] for r in rounds if isinstance(r.get(key), (int, float))]
    return (min(values), max(values)) if values else (float("nan"), float("nan"))


def row(name, ours, peer, unit, fmt="{:.3f}", target=None):
    ratio = ours / peer if peer else float("nan")
    verdict = ""
    if target is not None:
        verdict = f"  target <= {target:g}: {'met' if ratio <= target else 'NOT met'}"
    print(f"  {name:<40} {fmt.format(ours):>10} {fmt.format(peer):>10} {unit:<4} {ratio:>7.3f}{verdict}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--rounds", type=int, default=5, help="measured rounds of each case (median)")
    parser.add_argument("--tasks", type=int, default=10000, help="completed tasks in the loaded case")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds between usable and the memory reading")
    parser.add_argument("--frames", type=float, default=5.0,
                        help="seconds of rows taking progress reports with frames counted (0: none)")
    parser.add_argument("--timeout", type=float, default=180.0, help="seconds a start may take to be usable")
    parser.add_argument("--song-files", action="store_true",
                        help="put the loaded case's song files (empty) in its songs folder, as a venue has them")
    parser.add_argument("--file", action="store_true", help="the bare view loads ui/Index.html as a file: too")
    parser.add_argument("--downloads", type=int, default=5,
                        help="songs downloaded at once in the downloads case (0: no downloads case)")
    parser.add_argument("--download-rounds", type=int, default=3, help="measured rounds of the downloads case")
    parser.add_argument("--only-downloads", action="store_true", help="only the downloads case")
    parser.add_argument("--real-songs", action="store_true",
                        help="the downloads case fetches the simulator's real songs (media.real_songs, short "
                             "clips) instead of its largest generated ones")
    parser.add_argument("--frame-timeline", action="store_true",
                        help="the downloads case prints each round's frames and what came before each")
    parser.add_argument("--only-grant", action="store_true", help="only the grant table")
    parser.add_argument("--idle-seconds", type=float, default=30.0,
                        help="seconds of each idle view and of the downloads at 1 MB/s (0: no such case)")
    parser.add_argument("--no-idle", action="store_true",
                        help="with --only-cpu: skip the idle views (the downloads at 1 MB/s still run)")
    parser.add_argument("--only-cpu", action="store_true",
                        help="only what the program costs: idle, five downloads at 1 MB/s, five at full speed")
    parser.add_argument("--grant-cases", default="", help="the grant table's cases to run, by number (0-5)")
    args = parser.parse_args(argv)
    args.build = os.path.abspath(args.build)

    tmp = tempfile.mkdtemp(prefix="zant-bench-window-")
    display_dir = os.path.join(tmp, "display")
    display_py = os.path.join(ROOT, "tests", "window", "display.py")
    os.environ["ZANT_BIN"] = os.path.join(args.build, "bin")
    os.environ["ZANT_DISPLAY_DIR"] = display_dir
    os.environ["ZANT_ARTIFACTS"] = os.path.join(tmp, "artifacts")
    load_at_start = os.getloadavg()
    subprocess.run(["/usr/bin/python3", display_py, "start", display_dir], check=True, stdout=subprocess.DEVNULL)
    sandboxes = []
    try:
        runner = Runner(args, tmp)
        import zantwin
        if args.only_downloads:
            downloads_case(runner, args)
            return
        if args.only_cpu:
            print(f"machine: {os.cpu_count()} CPUs, load average {load_at_start[0]:.2f} "
                  f"{load_at_start[1]:.2f} {load_at_start[2]:.2f} at the start")
            if args.idle_seconds:
                idle_and_busy_case(runner, args)
            if args.downloads:
                downloads_case(runner, args)
            end_load = os.getloadavg()
            print(f"load average at the end: {end_load[0]:.2f} {end_load[1]:.2f} {end_load[2]:.2f}")
            return
        if args.only_grant:
            grant_case(runner, args)
            return
        empty = zantwin.Sandbox()
        loaded = zantwin.Sandbox()
        sandboxes += [empty, loaded]
        songs = os.path.join(loaded.root, "songs")
        os.makedirs(songs)
        fill_task_store(os.path.join(loaded.program_dir, "tasklist.dat"), args.tasks, songs)
        if args.song_files:
            # Empty files: the start reads the folder and the files' names, not their contents.
            for i in range(args.tasks):
                open(os.path.join(songs, f"{200000 + i}.mpg"), "w").close()

        cases = [("ours", lambda: runner.run_ours(empty, False)),
                 ("ours_tasks", lambda: runner.run_ours(loaded, True)),
                 ("bare", lambda: runner.run_bare(empty, False))]
        if args.file:
            cases.append(("bare_file", lambda: runner.run_bare(empty, True)))
        results = {name: [] for name, _ in cases}

        print(f"machine: {os.cpu_count()} CPUs, load average {load_at_start[0]:.2f} "
              f"{load_at_start[1]:.2f} {load_at_start[2]:.2f} at the start")
        print(f"loaded case: {args.tasks} completed tasks, songs folder "
              f"{'holding their files' if args.song_files else 'empty'}")
        print(f"{args.rounds} measured rounds after one warm-up round (profile folders, font caches); "
              f"memory {args.settle:g} s after usable")
        for round_ in range(args.rounds + 1):
            order = cases if round_ % 2 == 0 else list(reversed(cases))
            for name, run in order:
                label = "warm-up" if round_ == 0 else f"round {round_}"
                try:
                    figures = run()
                except TimeoutError:
                    print(f"  {label:<8} {name:<10} not usable within {args.timeout:g} s", flush=True)
                    continue
                if round_ > 0:
                    results[name].append(figures)
                extra = ""
                if "answer" in figures:
                    extra = f" query={figures['answer']!r} {figures['query_ms']:.1f}ms"
                if "downloaded_count" in figures:
                    extra += (f" downloaded={figures['downloaded_count']!r} rows={figures['rows']!r} "
                              f"in {figures['list_ms']:.0f} ms")
                if "fps" in figures:
                    extra += (f" rows={figures['rows_shown']} {figures['fps']:.1f} fps (longest "
                              f"{figures['longest_frame_ms']:.0f} ms) {figures['reports_per_s']:.0f} reports/s "
                              f"CPU {figures['cpu_per_s']:.2f} s/s")
                if "created_DownDataDM" in figures:
                    extra += (f" modules {figures.get('created_MainDataDM', float('nan')):.2f}-"
                              f"{figures['created_DownDataDM']:.2f} s")
                print(f"  {label:<8} {name:<10} usable {figures['usable']:.3f} s (load end {figures['loaded']:.3f}, "
                      f"paint {figures['painted']:.3f}, CPU {figures['cpu']:.2f} s) PSS {figures['pss']:.1f} MB in {figures['processes']} "
                      f"processes (main {figures['pss_main']:.1f}){extra}", flush=True)

        ours, tasks, bare = results["ours"], results["ours_tasks"], results["bare"]
        print(f"\nmedians of {args.rounds} rounds (ranges: min-max)")
        print(f"  {'':<40} {'ours':>10} {'bare':>10} {'':<4} {'ratio':>7}")
        # The bounds the program is held to: start on a long list within a
        # tenth of the bare view's, its memory within half as much again.
        row("start to usable, empty lists", med(ours, "usable"), med(bare, "usable"), "s", target=1.1)
        row(f"start to usable, {args.tasks} tasks", med(tasks, "usable"), med(bare, "usable"), "s", target=1.1)
        row("CPU time to usable, empty lists", med(ours, "cpu"), med(bare, "cpu"), "s")
        row(f"CPU time to usable, {args.tasks} tasks", med(tasks, "cpu"), med(bare, "cpu"), "s")
        row("start to load event end", med(ours, "loaded"), med(bare, "loaded"), "s")
        row("start to first contentful paint", med(ours, "painted"), med(bare, "painted"), "s")
        row("PSS after start, all processes", med(ours, "pss"), med(bare, "pss"), "MB", "{:.1f}", target=1.3)
        row(f"PSS with {args.tasks} tasks, all processes", med(tasks, "pss"), med(bare, "pss"), "MB", "{:.1f}",
            target=1.5)
        row("PSS after start, main process", med(ours, "pss_main"), med(bare, "pss_main"), "MB", "{:.1f}")
        row(f"PSS with {args.tasks} tasks, main process", med(tasks, "pss_main"), med(bare, "pss_main"), "MB",
            "{:.1f}")
        if args.tasks >= 50000:
            # What one task costs the program's own process (no peer: the
            # bare view holds no tasks). With fewer tasks the 20-40 MB the
            # process moves between rounds hides it.
            per_task = (med(tasks, "pss_main") - med(ours, "pss_main")) * 1024 * 1024 / args.tasks
            print(f"  {'main process per task, less empty lists':<40} {per_task:>10.0f} bytes")
        if args.frames:
            print(f"  five rows taking progress reports (50 a second, made in the page), {args.frames:g} s:")
            row("frames per second (higher is better)", med(ours, "fps"), med(bare, "fps"), "fps", "{:.1f}")
            row("longest frame gap", med(ours, "longest_frame_ms"), med(bare, "longest_frame_ms"), "ms", "{:.0f}")
            row("CPU s per second, all processes", med(ours, "cpu_per_s"), med(bare, "cpu_per_s"), "s/s")
        for name, rounds in (("ours", ours), ("ours_tasks", tasks), ("bare", bare)):
            lo, hi = spread(rounds, "usable")
            mlo, mhi = spread(rounds, "pss")
            print(f"  range {name:<10} usable {lo:.3f}-{hi:.3f} s, PSS {mlo:.1f}-{mhi:.1f} MB")
        for name, rounds in (("empty lists", ours), (f"{args.tasks} tasks", tasks)):
            made = med(rounds, "created_MainDataDM")
            print(f"  ours, {name}: process start to MainDataDM {made:.3f} s, MainDataDM to DownDataDM "
                  f"{med(rounds, 'created_DownDataDM') - made:.3f} s (the lists loaded), "
                  f"to the main window {med(rounds, 'created_MainForm') - med(rounds, 'created_DownDataDM'):.3f} s")
        print(f"  bare view's own report of its load end (median): {med(bare, 'reported'):.3f} s")
        print(f"  a bridge query over the debugging protocol (median round trip): {med(ours, 'query_ms'):.1f} ms")
        if args.file:
            fb = results["bare_file"]
            row("bare view through file:, start to usable", med(fb, "usable"), med(bare, "usable"), "s")
            row("bare view through file:, PSS", med(fb, "pss"), med(bare, "pss"), "MB", "{:.1f}")
        if args.idle_seconds:
            idle_and_busy_case(runner, args)
        if args.downloads:
            downloads_case(runner, args)
        end_load = os.getloadavg()
        print(f"load average at the end: {end_load[0]:.2f} {end_load[1]:.2f} {end_load[2]:.2f}")
    finally:
        subprocess.run(["/usr/bin/python3", display_py, "stop", display_dir], stdout=subprocess.DEVNULL)
        for sandbox in sandboxes:
            sandbox.remove()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
