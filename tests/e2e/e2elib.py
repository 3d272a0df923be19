"""End-to-end helpers: the real program and the service simulator in a
sandbox (the window tests' fixtures), and an operator's steps on the pages:
clicks on the page's own buttons, values typed into its fields, the
program's dialog answered with its buttons. Screenshots of every step are
kept when the test fails."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
import apihelper  # noqa: E402
import cdp  # noqa: E402
import simhelper  # noqa: E402
import zantwin  # noqa: E402
from apihelper import Dialogs, Simulator, read, x11  # noqa: E402,F401
from zantwin import Program, Sandbox, wait_until  # noqa: E402,F401


def js(value):
    """A script literal of a Python value."""
    return json.dumps(value, ensure_ascii=False)


class Operator:
    """One running program, driven through its main page as an operator does."""

    def __init__(self, program):
        self.program = program
        self.page = program.page
        self.dialogs = Dialogs(program)

    def eval(self, expression):
        value = self.page.eval(expression)
        if isinstance(value, dict) and "exception" in value:
            raise AssertionError(f"{expression}: {value['exception']}")
        return value

    def click(self, selector):
        """Clicks the element (it must be there and enabled)."""
        done = self.eval(f"""(function () {{
            var e = document.querySelector({js(selector)});
            if (!e || e.disabled) return false;
            e.click(); return true; }})()""")
        if not done:
            raise AssertionError(f"nothing to click at {selector}")

    def click_text(self, scope, text):
        """Clicks the button in scope whose text is text."""
        done = self.eval(f"""(function () {{
            var b = Array.prototype.find.call(document.querySelectorAll({js(scope + ' button')}),
                function (b) {{ return b.textContent.trim() === {js(text)}; }});
            if (!b || b.disabled) return false;
            b.click(); return true; }})()""")
        if not done:
            raise AssertionError(f"no button {text!r} in {scope}")

    def type_into(self, selector, value, event="input"):
        self.eval(f"""(function () {{
            var e = document.querySelector({js(selector)});
            e.value = {js(value)};
            e.dispatchEvent(new Event({js(event)}, {{bubbles: true}})); return true; }})()""")

    def text(self, selector):
        return self.eval(f"(document.querySelector({js(selector)}) || {{textContent: ''}}).textContent.trim()")

    # ---------------------------------------------------------- account

    def sign_in(self, user="demo", password="demo123", expect_error=False):
        """Through the sign-in box. Answers the error shown, or the user name."""
        if self.eval("document.getElementById('overlay').classList.contains('hidden')"):
            self.click("#btn-login")
        self.type_into("#login-user", user)
        self.type_into("#login-pass", password)
        self.click("#login-submit")
        if expect_error:
            # The line in the muted colour is progress, not the answer.
            return self.page.wait("""(function () { var e = document.getElementById('login-err'), t = e.textContent;
                return t && !e.classList.contains('progress') ? t : ''; })()""", 30)
        return self.page.wait("!document.getElementById('acct-in').classList.contains('hidden')"
                              " && document.getElementById('acct-name').textContent", 30)

    # ---------------------------------------------------------- lists

    def show(self, view):
        self.click(f".navitem[data-view={view}]")
        if view in ("Downloading", "Downloaded", "Recycled"):
            self.page.wait(f"!document.getElementById('view-list').classList.contains('hidden')"
                           f" && document.querySelector('.navitem.active').getAttribute('data-view') === {js(view)}")

    def rows(self):
        """The rows of the list shown: task number -> (song text, state word, progress text, why)."""
        return {r[0]: tuple(r[1:]) for r in self.eval("""Array.prototype.map.call(
            document.querySelectorAll('#rows tr.row'), function (tr) {
                var q = function (s) { var e = tr.querySelector(s); return e ? e.textContent : ''; };
                return [tr.getAttribute('data-n'), q('.song .t'), q('.state .w'), q('.pct'), q('.state .why')]; })""")}

    def wait_rows(self, predicate, timeout=60):
        """Waits until predicate(rows) holds (the list view reloads on its own)."""
        if not wait_until(lambda: predicate(self.rows()), timeout, 0.3):
            raise AssertionError(f"the list never got there: {self.rows()}")
        return self.rows()

    def select(self, numbers):
        """Ticks exactly these rows of the list shown."""
        self.eval("""(function () {
            var page = document.getElementById('check-page');
            if (page.checked || page.indeterminate) { page.checked = false; page.dispatchEvent(new Event('change')); }
            return true; })()""")
        for number in numbers:
            self.click(f"#rows tr.row[data-n='{number}'] td.check input")
        selected = self.eval("Array.prototype.map.call(document.querySelectorAll('#rows tr.row.sel'),"
                             " function (tr) { return tr.getAttribute('data-n'); })")
        if sorted(selected) != sorted(numbers):
            raise AssertionError(f"selected {selected}, wanted {numbers}")

    def toolbar(self, label):
        self.click_text("#toolbar", label)

    def count(self, name):
        return self.eval(f"{name}.GetListCount()")

    # ---------------------------------------------------------- dialogs

    def answer(self, button, tick=False, timeout=30):
        """Answers the program's next message dialog with its button
        ('Yes', 'No', 'OK', 'Cancel'), the box ticked by a click first when
        asked. Answers (title, message, check-box text)."""
        clicks = ("document.getElementById('check').click(); " if tick else "") + \
            f"document.querySelector('#buttons button[data-name={button}]').click()"
        return self.dialogs.answer(clicks, timeout)


class OperatorCase(unittest.TestCase):
    """A sandbox with a songs folder, the simulator, programs started in it;
    on failure the screenshots, the screen and the logs are kept."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.songs = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs)
        self.sim = None
        self.programs = []
        self.opened = apihelper.fake_opener(self.sandbox)
        self.renewer = os.path.join(self.sandbox.root, "renewer.txt")
        self.shots = os.path.join(zantwin.artifacts_dir(), "e2e-" + self.id().split(".")[-1])
        shutil.rmtree(self.shots, ignore_errors=True)
        os.makedirs(self.shots)
        self.shot_count = 0
        # A venue's program folder: finished songs are renamed by the formula.
        system_ini = os.path.join(self.sandbox.program_dir, "system.ini")
        if os.path.lexists(system_ini):
            os.remove(system_ini)
        self.sandbox.write("program/system.ini", "[Function]\nRename=1\n[Naming]\nFormula=n?_a?_l?\n")

    def tearDown(self):
        # A failed subtest counts as the test's failure.
        failed = any(getattr(test, "test_case", test) is self
                     for test, _ in self._outcome.result.failures + self._outcome.result.errors) \
            if hasattr(self._outcome, "result") else True
        if failed:
            self.keep_evidence()
        for program in self.programs:
            program.stop()
        if self.sim:
            self.sim.cleanup()
        self.sandbox.remove()
        if not failed:
            shutil.rmtree(self.shots, ignore_errors=True)

    def keep_evidence(self):
        for program in self.programs:
            if program.page and program.process.poll() is None:
                self.shot(f"end-{program.port}", program)
            try:
                shutil.copy(program.log_path, self.shots)
            except OSError:
                pass
        subprocess.run(["import", "-window", "root", os.path.join(self.shots, "screen.png")],
                       env=dict(os.environ, DISPLAY=zantwin.display()), capture_output=True)
        if self.sim:
            try:
                with open(os.path.join(self.shots, "sim-requests.json"), "w") as out:
                    json.dump(self.sim.requests(), out, ensure_ascii=False, indent=1)
            except Exception:
                pass
        print(f"\nevidence kept in {self.shots}", file=sys.stderr)

    def shot(self, name, program=None):
        """A screenshot of the main page, kept if the test fails."""
        program = program or self.programs[-1]
        self.shot_count += 1
        try:
            program.page.screenshot(os.path.join(self.shots, f"{self.shot_count:02d}-{name}.png"))
        except Exception:
            pass

    def start_sim(self, scenario=None):
        self.sim = Simulator(self.sandbox, scenario)
        return self.sim

    def start(self, download_path=True, extra_env=None):
        """The program in the sandbox, its main page loaded; songs go to the sandbox."""
        env = simhelper.program_env()
        env["ZANT_RENEWER_RECORD"] = self.renewer
        env.update(extra_env or {})
        program = Program(self.sandbox, extra_env=env)
        self.programs.append(program)
        program.start()
        operator = Operator(program)
        if download_path:
            operator.eval(f"Setting.SetDownloadPath({js(self.songs + '/')})")
        return operator

    def close(self, operator):
        """The window's own close button, clicked once this call has its
        answer (the window may be gone right after)."""
        operator.eval("setTimeout(function () { document.getElementById('win-close').click(); }, 50); 0")

    def song_files(self, count, low, high, exclude=()):
        """count song files of the catalogue with sizes in [low, high], smallest first."""
        files = sorted((f for n, f in self.sim.song_files().items()
                        if low <= int(f["FileSize"]) <= high and n not in exclude and n != "100011"),
                       key=lambda f: (int(f["FileSize"]), f["FileNumber"]))
        self.assertGreaterEqual(len(files), count)
        return files[:count]

    def renewer_starts(self):
        text = read(self.renewer)
        return [json.loads(line) for line in text.splitlines() if line.strip()]


def add_songs(operator, files):
    """Hands song files to the program as the catalogue page does."""
    return operator.eval(f"Downloading.AddTasks({js(json.dumps(files, ensure_ascii=False))})")


def catalogue_frame(program, timeout=40):
    """The catalogue frame of the main page, its script running."""
    frame = apihelper.frame_page(program, program.page, "/catalogue", timeout)
    if not wait_until(lambda: frame.eval("document.readyState === 'complete'"
                                         " && document.querySelectorAll('#rows tr').length > 0"), timeout):
        raise AssertionError("the catalogue page shows no songs")
    return frame


def finished_files(folder):
    return sorted(f for f in os.listdir(folder) if not f.endswith((".cf", ".td")))


def sleep(seconds):
    time.sleep(seconds)
