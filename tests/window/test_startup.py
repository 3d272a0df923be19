"""The program starts, shows its page through the "local" scheme in a
borderless 1024 x 670 window, keeps links and menus in check, ends cleanly,
and runs once per executable path."""
import os
import subprocess
import time
import unittest

import zantwin
from apihelper import fake_opener, read, x11
from zantwin import Program, Sandbox, wait_until


def top_level_count():
    return len([l for l in x11("xwininfo", "-root", "-children").splitlines() if l.strip().startswith("0x")])


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.programs = []

    def tearDown(self):
        for program in self.programs:
            program.stop()
        self.sandbox.remove()

    def run_program(self, sandbox=None, wait=True, **kwargs):
        program = Program(sandbox or self.sandbox, **kwargs).start(wait=wait)
        self.programs.append(program)
        return program

    def test_window_page_links_and_orderly_end(self):
        opened = fake_opener(self.sandbox)
        program = self.run_program()
        page = program.page
        self.assertEqual(page.target["url"], "local://app/ui/Index.g8")

        windows = wait_until(lambda: [w for w in zantwin.xwininfo_windows("zantKova") if w[2] > 100])
        self.assertTrue(windows, x11("xwininfo", "-root", "-tree"))
        window_id, _, width, height = windows[0]
        self.assertEqual((width, height), (1024, 670))
        # Borderless: the window asks the window manager for no decorations
        # (flags: decorations given; decorations: none).
        hints = x11("xprop", "-id", window_id, "_MOTIF_WM_HINTS")
        self.assertRegex(hints, r"= 0x2, 0x[0-9a-f]+, 0x0,")

        # Right-click opens no menu (a menu would be a new top-level window).
        before = top_level_count()
        page.click(200, 200, button="right")
        time.sleep(0.8)
        self.assertEqual(top_level_count(), before)

        # Links asking for a new window: a web address leaves through the
        # desktop; others go nowhere; no browser window opens in the program.
        page.eval("""(function () {
            for (const [id, href] of [['web', 'http://127.0.0.1:9/song?id=1'], ['file', 'file:///etc/passwd']]) {
                const a = document.createElement('a');
                a.id = id; a.href = href; a.target = '_blank'; a.textContent = id;
                a.style = 'position:fixed;left:' + (id === 'web' ? 10 : 200) + 'px;top:10px;font-size:40px';
                document.body.appendChild(a);
            }
        })()""")
        page.click(30, 30)
        page.click(220, 30)
        self.assertTrue(wait_until(lambda: "127.0.0.1:9/song" in read(opened)), read(opened))
        time.sleep(0.5)
        self.assertNotIn("passwd", read(opened))
        pages = [t for t in zantwin.cdp.list_targets(program.port) if t["type"] == "page"]
        self.assertEqual(len(pages), 1, pages)

        # Closing from the page: exit code 0, modules destroyed in reverse order.
        page.eval("setTimeout(function () { Window.Close(); }, 200); 0")
        self.assertEqual(program.wait_exit(30), 0, program.output()[-3000:])
        lines = [l.split("zant.lifecycle: ")[1] for l in program.output().splitlines() if "zant.lifecycle: " in l]
        self.assertEqual(lines, ["created MainDataDM", "created TelnetDataDM", "created DownDataDM",
                                 "created AppWiring", "created MainForm", "destroyed MainForm",
                                 "destroyed AppWiring", "destroyed DownDataDM",
                                 "destroyed TelnetDataDM", "destroyed MainDataDM"])

    def test_second_start_brings_the_first_forward(self):
        first = self.run_program()
        window_id = wait_until(lambda: [w for w in zantwin.xwininfo_windows("zantKova") if w[2] > 100])[0][0]
        x11("xdotool", "windowminimize", "--sync", window_id)
        self.assertTrue(wait_until(lambda: "IsUnMapped" in x11("xwininfo", "-id", window_id)))
        second = self.run_program(wait=False)
        self.assertEqual(second.wait_exit(30), 0, second.output()[-2000:])
        self.assertNotIn("created MainDataDM", second.output())
        self.assertTrue(wait_until(lambda: "IsViewable" in x11("xwininfo", "-id", window_id)))
        self.assertIsNone(first.process.poll())

    def test_simultaneous_starts_leave_exactly_one(self):
        for round_ in range(10):
            a = Program(self.sandbox).start(wait=False)
            b = Program(self.sandbox).start(wait=False)
            self.programs += [a, b]
            # The loser ends on its own with 0; the winner keeps running.
            ended = wait_until(lambda: [p for p in (a, b) if p.process.poll() is not None], timeout=30)
            self.assertEqual(len(ended), 1, f"round {round_}: {[p.process.poll() for p in (a, b)]}")
            self.assertEqual(ended[0].process.returncode, 0)
            time.sleep(1.0)
            survivor = b if ended[0] is a else a
            self.assertIsNone(survivor.process.poll(), f"round {round_}")
            survivor.stop()

    def test_copy_elsewhere_runs_alongside_and_a_killed_instance_blocks_nobody(self):
        first = self.run_program()
        other = Sandbox(copy_executable=True)
        try:
            copy = Program(other).start()
            self.programs.append(copy)
            self.assertIsNone(first.process.poll())
            self.assertIsNone(copy.process.poll())
        finally:
            other.remove()
        first.process.kill()
        first.process.wait()
        again = self.run_program()
        self.assertIsNone(again.process.poll())

    def test_a_lock_that_cannot_be_made_leaves_the_program_running_unguarded(self):
        # /proc takes no new files, not even from root: as a read-only runtime
        # folder, no lock file can be made there. The program runs and says so.
        program = self.run_program(extra_env={"XDG_RUNTIME_DIR": "/proc"})
        self.assertEqual(program.page.eval("Downloading.GetListCount()"), 0)
        self.assertTrue(wait_until(lambda: [w for w in zantwin.xwininfo_windows("zantKova") if w[2] > 100]))
        self.assertIn("cannot be created", program.output())
        self.assertIn("running unguarded", program.output())
        self.assertIsNone(program.process.poll())

    def test_missing_pieces_do_not_stop_the_start(self):
        # No song-import plug-in and an unreadable system.ini: the defaults.
        os.remove(os.path.join(self.sandbox.program_dir, "Plugin"))
        self.sandbox.write("program/system.ini", "\x00\xff[Misc\nPctPrecision=abc\n")
        program = self.run_program()
        self.assertEqual(program.page.eval("Downloading.GetListCount()"), 0)

        # No display at all, or one that cannot be reached: a clear word and 1.
        for display in (None, ":97"):
            env = {"DISPLAY": display} if display else {}
            runner = Program(self.sandbox, extra_env=env)
            if display is None:
                runner.env.pop("DISPLAY")
            runner.start(wait=False)
            self.programs.append(runner)
            self.assertEqual(runner.wait_exit(30), 1, runner.output()[-2000:])
            self.assertIn("display", runner.output())


if __name__ == "__main__":
    unittest.main()
