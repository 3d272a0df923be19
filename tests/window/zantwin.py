"""The real program under the test display, in a sandbox: its own program
folder (links to the built one's files), user data folder and home; Chromium's
remote debugging on a free loopback port for driving the page.

Environment (set by CTest): ZANT_BIN (the built program folder), ZANT_DISPLAY_DIR
(the display fixture's folder), ZANT_SOURCE_DIR, ZANT_ARTIFACTS (where
screenshots go)."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

import cdp


def display():
    with open(os.path.join(os.environ["ZANT_DISPLAY_DIR"], "display")) as source:
        return source.read().strip()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def artifacts_dir():
    folder = os.environ.get("ZANT_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "zant-artifacts")
    os.makedirs(folder, exist_ok=True)
    return folder


def shots_folder(name):
    """A folder of its own under the artifacts for one test class's screenshots."""
    folder = os.path.join(artifacts_dir(), time.strftime(name + "-%Y%m%d-%H%M%S"))
    os.makedirs(folder, exist_ok=True)
    return folder


def js_text(value):
    """A value as a script literal; Chinese text stays readable in failures."""
    return json.dumps(value, ensure_ascii=False)


class Sandbox:
    """A program folder, user data folder and home of their own."""

    def __init__(self, copy_executable=False):
        self.root = tempfile.mkdtemp(prefix="zantwin-")
        self.program_dir = os.path.join(self.root, "program")
        self.data_dir = os.path.join(self.root, "data")
        self.home = os.path.join(self.root, "home")
        for folder in (self.program_dir, self.data_dir, self.home):
            os.makedirs(folder)
        built = os.environ["ZANT_BIN"]
        for name in os.listdir(built):
            source = os.path.join(built, name)
            target = os.path.join(self.program_dir, name)
            if name == "zantKova" and copy_executable:
                shutil.copy2(source, target)
            elif name.startswith(("tasklist.dat", "zantSongs.dat", "Upgrade.sql")):
                # The stores (and their -wal/-shm companions) of a run in the
                # built folder itself are that run's, never a test's.
                continue
            elif name == "system.ini":
                # Options are the test's own (written, never through a link
                # into the built folder); none means the built-in defaults.
                continue
            elif os.path.isdir(source) and name == "ui":
                shutil.copytree(source, target)
            else:
                os.symlink(source, target)
        self.executable = (os.path.join(self.program_dir, "zantKova") if copy_executable
                           else os.path.join(built, "zantKova"))

    def write(self, relative, content):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(path, mode) as out:
            out.write(content)
        return path

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Program:
    """One run of zantKova. start() waits for the main page."""

    def __init__(self, sandbox, extra_env=None, executable=None, page_name="Index"):
        self.sandbox = sandbox
        self.port = free_port()
        self.page_name = page_name
        self.executable = executable or sandbox.executable
        self.log_path = os.path.join(sandbox.root, f"program-{self.port}.log")
        self.env = dict(os.environ)
        for name in ("QTWEBENGINE_CHROMIUM_FLAGS", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env.update({
            "DISPLAY": display(),
            "ZANT_PROGRAM_DIR": sandbox.program_dir,
            "LOCALAPPDATA": sandbox.data_dir,
            "HOME": sandbox.home,
            "XDG_RUNTIME_DIR": os.path.join(sandbox.root, "run"),
            "XDG_CACHE_HOME": os.path.join(sandbox.home, ".cache"),
            # Tests run as root: only they switch the browser's sandbox off.
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            # No moving spinner while the page waits for the service: every
            # frame is drawn in software, and a sanitizer build under load
            # would spend its first seconds on them.
            "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu --force-prefers-reduced-motion",
            "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{self.port}",
            "QT_LOGGING_RULES": "zant.lifecycle.debug=true",
            "PATH": os.path.join(sandbox.root, "bin") + os.pathsep + os.environ.get("PATH", ""),
            # No session bus: without an address the desktop libraries start
            # one of their own (dbus-launch), which outlives the test; forked
            # from a sanitizer build it never even gets to run.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(sandbox.root, "no-session-bus"),
        })
        # In sanitizer builds the program's own faults still stop it; the leak
        # check at exit is left to the unit tests, since the browser's and the
        # desktop libraries' one-time allocations would drown it here, and so is
        # the sized-delete check: the browser engine (not built with the
        # sanitizer) frees some of its objects by a base type without a
        # virtual destructor, which the check reports as a mismatch.
        asan = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0:new_delete_type_mismatch=0"
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        if extra_env:
            self.env.update(extra_env)
        self.process = None
        self.page = None

    def start(self, wait=True, timeout=60):
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([self.executable], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        if wait:
            self.page = self.wait_page(lambda t: f"/ui/{self.page_name}." in t["url"], timeout)
        return self

    def wait_page(self, predicate, timeout=60):
        target = cdp.wait_for_page(self.port, predicate, timeout)
        page = cdp.Page(target)
        # The program's pages are ready once loaded with the bridge's objects in place.
        page.wait("document.readyState === 'complete' && typeof Downloading === 'object'", timeout)
        return page

    def output(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as source:
            return source.read()

    def wait_exit(self, timeout=30):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        self._stop_process()
        if getattr(self, "log", None):
            self.log.close()

    def _stop_process(self):
        if self.page:
            self.page.close()
            self.page = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def screenshot(self, name):
        path = os.path.join(artifacts_dir(), name)
        self.page.screenshot(path)
        return path


def xwininfo_windows(title_part):
    """(id, title, width, height, x, y) of the top-level windows whose title holds title_part."""
    output = subprocess.run(["xwininfo", "-root", "-tree"], env=dict(os.environ, DISPLAY=display()),
                            capture_output=True, text=True).stdout
    found = []
    for line in output.splitlines():
        line = line.strip()
        if title_part not in line or not line.startswith("0x"):
            continue
        window_id = line.split()[0]
        geometry = [part for part in line.split() if "x" in part and "+" in part]
        if not geometry:
            continue
        size, _, position = geometry[-1].partition("+")
        width, height = (int(v) for v in size.split("x"))
        found.append((window_id, line, width, height))
    return found


def wait_until(condition, timeout=20.0, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()
