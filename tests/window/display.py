"""The test display: an Xvfb server with the openbox window manager (moves and
resizes need one), started once for the window tests and stopped after them.

    display.py start DIR    starts both, writes DIR/display (":N") and DIR/pids
    display.py stop DIR     stops them
"""
import os
import signal
import subprocess
import sys
import time


def start(folder):
    os.makedirs(folder, exist_ok=True)
    stop(folder)
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(folder, "xvfb.log"), "w"), start_new_session=True)
    os.close(write_end)
    number = b""
    deadline = time.time() + 20
    while not number.endswith(b"\n") and time.time() < deadline:
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        xvfb.kill()
        sys.exit("Xvfb did not start")
    display = ":" + number.decode().strip()
    env = dict(os.environ, DISPLAY=display)
    openbox = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(folder, "openbox.log"), "w"),
                               start_new_session=True)
    # openbox is ready once it owns the window manager selection
    deadline = time.time() + 10
    while time.time() < deadline:
        probe = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                               capture_output=True, text=True)
        if "window id" in probe.stdout:
            break
        time.sleep(0.1)
    with open(os.path.join(folder, "display"), "w") as out:
        out.write(display + "\n")
    with open(os.path.join(folder, "pids"), "w") as out:
        out.write(f"{openbox.pid} {xvfb.pid}\n")
    print(f"display {display} with openbox")


def stop(folder):
    pids_file = os.path.join(folder, "pids")
    if not os.path.exists(pids_file):
        return
    with open(pids_file) as source:
        pids = [int(p) for p in source.read().split()]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    os.remove(pids_file)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    (start if sys.argv[1] == "start" else stop)(sys.argv[2])
