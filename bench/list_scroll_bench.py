#!/usr/bin/python3
"""The downloaded list at 100,000 tasks on screen: wheel-paced scrolling of a
page of 50 and of 200 rows, and turning pages of 200 rows, with the browser's
own frame trace (frames drawn, the renderer's time per frame) and the CPU of
the program and its browser processes; screenshots of both into bench/.

    /usr/bin/python3 bench/list_scroll_bench.py [BUILD]   (default build/test)

Starts its own display (Xvfb with openbox). Prints figures; nothing here is a
test.
"""
import collections
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "test")
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))
import window_bench
tmp = tempfile.mkdtemp(prefix="zant-list-scroll-")
display_dir = os.path.join(tmp, "display")
os.environ["ZANT_BIN"] = os.path.join(BUILD, "bin")
os.environ["ZANT_DISPLAY_DIR"] = display_dir
os.environ["ZANT_ARTIFACTS"] = os.path.join(tmp, "artifacts")
subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests/window/display.py"), "start", display_dir], check=True, stdout=subprocess.DEVNULL)
import zantwin
sandbox = zantwin.Sandbox()
songs = os.path.join(sandbox.root, "songs"); os.makedirs(songs)
window_bench.fill_task_store(os.path.join(sandbox.program_dir, "tasklist.dat"), 100000, songs)
program = zantwin.Program(sandbox, extra_env=window_bench.PLAIN_FLAGS)
program.start(timeout=120)
page = program.page
def collect():
    page.call("Tracing.end")
    events, done = [], False
    while not done:
        for m in page.events:
            if m.get("method") == "Tracing.dataCollected": events += m["params"]["value"]
            elif m.get("method") == "Tracing.tracingComplete": done = True
        page.events.clear()
        if not done: page.events.append(json.loads(page.ws.recv()))
    return events
def summary(events, seconds, label):
    names = {}
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "thread_name": names[(e["pid"], e["tid"])] = e["args"]["name"]
    frames = sum(1 for e in events if e.get("name") == "DrawFrame")
    tot = collections.Counter(); longest = collections.Counter()
    for e in events:
        if e.get("ph") == "X" and "dur" in e:
            th = names.get((e["pid"], e["tid"]), "?")
            tot[(th, e["name"])] += e["dur"]
            longest[(th, e["name"])] = max(longest[(th, e["name"])], e["dur"])
    print(f"== {label}: {frames} frames in {seconds:.1f} s ({frames/seconds:.1f}/s)")
    # the renderer's main thread: its costliest kinds of work (nested ones
    # count inside their parents too)
    main = sorted(((n, d) for (t, n), d in tot.items() if t == "CrRendererMain"), key=lambda kv: -kv[1])[:8]
    for name, dur in main:
        print(f"   renderer main  {name:44} total {dur/1000:8.2f} ms  per frame {dur/1000/max(frames,1):6.2f} ms"
              f"  longest {longest[('CrRendererMain', name)]/1000:6.2f} ms")
    rast = sum(v for (t, n), v in tot.items() if n == "RasterTask")
    print(f"   raster total {rast/1000:.2f} ms, per frame {rast/1000/max(frames,1):.2f} ms")
try:
    page.wait("Downloaded.GetListCount() === 100000", 60)
    page.eval("ZantPage.show('Downloaded')")
    page.wait("document.querySelectorAll('#rows tr.row').length === 50", 120)
    for size in (50, 200):
        page.eval(f"(function(){{var s=document.getElementById('pagesize'); s.value='{size}'; s.dispatchEvent(new Event('change')); return 1}})()")
        page.wait(f"document.querySelectorAll('#rows tr.row').length === {size}", 60)
        time.sleep(1)
        r = page.eval("(function(){var r=document.getElementById('tablewrap').getBoundingClientRect();return [r.left+r.width/2,r.top+r.height/2, document.getElementById('tablewrap').scrollHeight]})()")
        x, y = r[0], r[1]
        page.events.clear()
        page.call("Tracing.start", categories="devtools.timeline,disabled-by-default-devtools.timeline.frame", transferMode="ReportEvents")
        t0 = time.time(); cpu0 = window_bench.tree_cpu(program.process.pid)
        # a wheel's pace: a notch of 120 px every 50 ms, smooth, 20 down then 20 up
        page.eval("(function(){var w=document.getElementById('tablewrap'),i=0;(function step(){if(i>=40)return;"
                  "w.scrollBy({top: i<20?120:-120, behavior:'smooth'});i++;setTimeout(step,50);})();return 1})()")
        time.sleep(0.6)
        if size == 200:
            page.screenshot(os.path.join(ROOT, "bench", "downloaded-100000-scrolling.png"))
        time.sleep(1.8)
        secs = time.time() - t0; cpu = window_bench.tree_cpu(program.process.pid) - cpu0
        summary(collect(), secs, f"wheel scrolling, page of {size} rows (scrollHeight {r[2]})")
        print(f"   CPU of all processes: {cpu:.2f} s over {secs:.1f} s ({cpu/secs:.3f} of a core)")
    # turning pages: the next page 10 times, each a load of the page
    for size in (200, 50):
        page.eval("ZantPage.Lists.cfg().view.goTo(1); ZantPage.Lists.load(); 1")
        page.eval(f"(function(){{var s=document.getElementById('pagesize'); s.value='{size}'; "
                  "s.dispatchEvent(new Event('change')); return 1})()")
        page.wait(f"document.querySelectorAll('#rows tr.row').length === {size}", 60)
        time.sleep(1)
        page.events.clear()
        page.call("Tracing.start", categories="devtools.timeline,disabled-by-default-devtools.timeline.frame",
                  transferMode="ReportEvents")
        t0 = time.time()
        times = []
        for i in range(10):
            # the page's own way to the next page (the pager's button does the same)
            times.append(page.eval("(function(){var L=ZantPage.Lists,v=L.cfg().view,t=performance.now(); "
                                   "v.goTo(v.pageNo+1); L.load(); return performance.now()-t})()"))
            time.sleep(0.2)
        summary(collect(), time.time() - t0, f"turning 10 pages of {size} rows")
        print("   load() of a page (ms):", ", ".join(f"{t:.1f}" for t in times))
    page.eval("(function(){var s=document.getElementById('pagesize'); s.value='200'; "
              "s.dispatchEvent(new Event('change')); return 1})()")
    page.wait("document.querySelectorAll('#rows tr.row').length === 200", 60)
    page.eval("ZantPage.Lists.cfg().view.goTo(250); ZantPage.Lists.load(); 1")
    time.sleep(1)
    page.screenshot(os.path.join(ROOT, "bench", "downloaded-100000-page250.png"))
    print(page.eval("document.getElementById('pageinfo').textContent"))
finally:
    program.stop()
    sandbox.remove()
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests/window/display.py"), "stop", display_dir], stdout=subprocess.DEVNULL)
