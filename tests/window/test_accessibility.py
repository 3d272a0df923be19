"""The main page and the dialog page in the real program over the simulator,
checked with axe-core view by view (no serious or critical violation), and an
operator who uses only the keyboard: sign in, add a song from the catalogue,
pause and start it, delete it through the program's question and change a
setting, every step by key presses sent through the debugging protocol.

Screenshots of every checked view go to $ZANT_ARTIFACTS/a11y-<time>/."""
import json
import os
import sys
import time
import unittest

import zantwin
from a11y import blocking, describe, press, run_axe, tab_to, type_text
from apihelper import Dialogs, Simulator, frame_page
from zantwin import Program, Sandbox, js_text, wait_until

# Finished within a second or two.
SMALL = ["100001", "100015"]
# The service refuses it for a reason of its own (not the user's level, which
# the add would refuse): the demo user's start fails with that reason.
REFUSED = "100011"
REFUSED_SCENARIO = {"catalogue": {REFUSED: {"RightsRefused": "该歌曲暂停下载！"}}}
# The service's page in its frame is not ours to check.
SERVICE_FRAME = "#catframe"
# Where the focus is, and whether it shows: an outline or a ring of shadow
# (the task table's ring is drawn on its scrolling frame).
FOCUS = """(function () { var e = document.activeElement;
    var s = e && getComputedStyle(e.id === 'table' ? e.parentNode : e);
    return { id: e ? e.id : '', tag: e ? e.tagName : '', text: e ? (e.textContent || '').trim().slice(0, 30) : '',
             shown: !!s && ((s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== 'none') }; })()"""



class AccessibilityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shots = zantwin.shots_folder("a11y")

    def setUp(self):
        self.sandbox = Sandbox()
        self.sim = Simulator(self.sandbox, REFUSED_SCENARIO)
        self.files = self.sim.song_files()
        self.program = Program(self.sandbox).start()
        self.page = self.program.page
        self.page.wait("window.innerWidth === 1024 && window.innerHeight === 670 && !!window.ZantPage", 30)
        self.page.wait("getComputedStyle(document.getElementById('catframe')).visibility === 'visible'", 30)
        self.dialogs = Dialogs(self.program)

    def tearDown(self):
        self.program.stop()
        self.sim.cleanup()
        self.sandbox.remove()

    # ------------------------------------------------------------ helpers

    def js(self, expression, page=None):
        value = (page or self.page).eval(expression)
        if isinstance(value, dict) and "exception" in value:
            self.fail(f"{expression}: {value['exception']}")
        return value

    def shoot(self, name, page=None):
        page = page or self.page
        page.painted()
        page.screenshot(os.path.join(self.shots, name))

    def states(self):
        return {t["TaskNumber"]: t["State"]
                for t in json.loads(self.js("Downloading.GetList('', '', 200, 1)"))["List"]}

    def focus(self, page=None):
        return self.js(FOCUS, page)

    def assert_focus_shown(self, page=None):
        where = self.focus(page)
        self.assertTrue(where["shown"], f"focus not visible on {where}")

    # ------------------------------------------------------------ axe

    def test_axe_finds_no_serious_violation_in_any_view(self):
        found = {}

        def check(view, page=None, exclude=(SERVICE_FRAME,)):
            page = page or self.page
            # A notice fading in or out is half transparent: its colours are
            # judged once it stands (a slow build can catch it mid-fade).
            page.wait("Array.from(document.querySelectorAll('#notice')).every(function (n) {"
                      " var o = getComputedStyle(n).opacity; return o === '0' || o === '1'; })")
            violations = run_axe(page, exclude)
            found[view] = violations
            self.shoot(f"{view}.png", page)
            print(f"\naxe, {view}:\n{describe(violations)}", file=sys.stderr)

        def show(view):
            self.js(f"ZantPage.show({js_text(view)}); 0")

        check("catalogue")
        for view in ("Downloading", "Downloaded", "Recycled"):
            show(view)
            self.page.wait("ZantPage.Lists.status === 'empty'")
            check(f"{view.lower()}-empty")
        show("catalogue")
        self.js("document.getElementById('btn-login').click(); 0")
        check("sign-in")
        self.js("document.getElementById('login-user').value = 'demo';"
                " document.getElementById('login-pass').value = 'demo123';"
                " document.getElementById('login-submit').click(); 0")
        self.page.wait("!document.getElementById('acct-in').classList.contains('hidden')", 30)

        # Rows in every list: finished songs, a failed one, two in the bin.
        songs = json.dumps([self.files[n] for n in SMALL + [REFUSED]], ensure_ascii=False)
        self.assertEqual(self.js(f"Downloading.AddTasks({js_text(songs)})"), 0)
        self.assertTrue(wait_until(lambda: self.states() == {REFUSED: "6"}, 60), self.states())
        show("Downloading")
        self.page.wait("document.querySelectorAll('#rows tr.row').length === 1")
        self.js("ZantPage.Lists.cfg().sel.click(ZantPage.Lists.order[0], {}, ZantPage.Lists.order);"
                " ZantPage.Lists.paintSelection(); 0")
        check("downloading")
        show("Downloaded")
        self.page.wait(f"document.querySelectorAll('#rows tr.row').length === {len(SMALL)}")
        check("downloaded")
        # Both selected and the toolbar's 删除: the program asks.
        self.js("ZantPage.Lists.cfg().sel.selectAll(); ZantPage.Lists.paintSelection();"
                " setTimeout(function () { document.querySelector('#toolbar .btn.danger').click(); }, 0); 0")
        dialog = self.dialogs.next()
        check("dialog", dialog, exclude=())
        dialog.eval("setTimeout(function () { document.querySelector(\"#buttons button[data-name='Yes']\").click(); }, 50); 0")
        dialog.close()
        wait_until(self.dialogs.none_open)
        show("Recycled")
        self.page.wait(f"document.querySelectorAll('#rows tr.row').length === {len(SMALL)}")
        check("recycled")

        show("settings")
        check("settings")
        self.js("var e = document.getElementById('set-DiskFreeWarning'); e.value = '十二';"
                " e.dispatchEvent(new Event('change')); 0")
        self.page.wait("document.getElementById('msg-DiskFreeWarning').classList.contains('err')")
        check("settings-invalid")

        failing = {view: blocking(v) for view, v in found.items() if blocking(v)}
        self.assertEqual(failing, {}, "\n".join(f"{view}:\n{describe(v)}" for view, v in failing.items()))

    # ------------------------------------------------------------ keyboard

    def test_keyboard_only_main_path(self):
        big = next(n for n, f in sorted(self.files.items())
                   if int(n) >= 100034 and int(f["FileSize"]) > 40 * 1024 * 1024)
        page = self.page

        # Sign in: Tab to the title bar's 登录, Enter, type, Enter.
        tab_to(page, "document.activeElement.id === 'btn-login'")
        self.assert_focus_shown()
        press(page, "Enter")
        page.wait("!document.getElementById('overlay').classList.contains('hidden') &&"
                  " document.activeElement.id === 'login-user'")
        type_text(page, "demo")
        press(page, "Tab")
        self.assertEqual(self.focus()["id"], "login-pass")
        type_text(page, "demo123")
        press(page, "Enter")
        page.wait("!document.getElementById('acct-in').classList.contains('hidden')", 30)
        page.wait("document.getElementById('overlay').classList.contains('hidden')")
        # Focus goes where the sign-in link was (退出 now), not to nowhere.
        self.assertEqual(self.focus()["id"], "btn-logout")

        # Add from the catalogue: into the service's frame, search, its 添加.
        catalogue = frame_page(self.program, page, self.sim.ready["catalogue"].split("?")[0])
        try:
            tab_to(page, "document.activeElement.id === 'q'", focused=catalogue)
            type_text(page, big)
            catalogue_row = f"tr[data-n={js_text(big)}]"
            self.assertTrue(wait_until(lambda: catalogue.eval(
                f"document.querySelectorAll('#rows tr').length === 1 && !!document.querySelector({js_text(catalogue_row)})"),
                10), "the catalogue's search did not find the song typed")
            tab_to(page, f"!!document.activeElement.closest && !!document.activeElement.closest({js_text(catalogue_row)})"
                         " && document.activeElement.textContent === '添加'", focused=catalogue)
            press(page, "Enter")
        finally:
            catalogue.close()
        self.assertTrue(wait_until(lambda: self.states().get(big) in ("2", "3"), 30), self.states())

        # To the downloading list by the side navigation, then into its table.
        tab_to(page, "document.activeElement.matches('.navitem[data-view=Downloading]')", reverse=True)
        self.assert_focus_shown()
        press(page, "Enter")
        page.wait(f"ZantPage.Lists.name === 'Downloading' && !!document.querySelector('#rows tr[data-n=\"{big}\"]')")
        tab_to(page, "document.activeElement.getAttribute('role') === 'grid'")
        self.assert_focus_shown()
        press(page, "ArrowDown")
        row = f"document.querySelector('#rows tr[data-n=\"{big}\"]')"
        page.wait(f"{row}.getAttribute('aria-selected') === 'true'")
        # The keyboard row is the grid's active descendant.
        self.assertEqual(self.js(f"document.activeElement.getAttribute('aria-activedescendant') === {row}.id"), True)

        # Pause with the toolbar's 暂停 (Shift+Tab back to it), start with Enter in the table.
        tab_to(page, "document.activeElement.textContent === '暂停'", reverse=True)
        self.assert_focus_shown()
        press(page, "Enter")
        self.assertTrue(wait_until(lambda: self.states().get(big) == "4", 20), self.states())
        tab_to(page, "document.activeElement.getAttribute('role') === 'grid'")
        press(page, "Enter")
        self.assertTrue(wait_until(lambda: self.states().get(big) in ("2", "3"), 20), self.states())
        self.shoot("keyboard-downloading.png")

        # Delete: the program asks; Tab to 是 and Enter in its dialog.
        press(page, "Delete")
        dialog = self.dialogs.next()
        self.assert_focus_shown(dialog)
        # 是 comes before the other buttons: back to it whichever is the default.
        tab_to(dialog, "document.activeElement.getAttribute('data-name') === 'Yes'", reverse=True)
        self.assert_focus_shown(dialog)
        self.shoot("keyboard-dialog.png", dialog)
        target = dialog.target["id"]
        press(dialog, "Enter", ends_page=True)
        dialog.close()
        self.assertTrue(wait_until(lambda: target not in self.dialogs.open_ids(), 20))
        self.assertTrue(wait_until(lambda: big not in self.states(), 20), self.states())
        recycled = [t["TaskNumber"] for t in json.loads(self.js("Recycled.GetList('', '', 50, 1)"))["List"]]
        self.assertIn(big, recycled)

        # Settings: the side navigation, then a value typed and saved with Enter.
        tab_to(page, "document.activeElement.matches('.navitem[data-view=settings]')", reverse=True)
        press(page, "Enter")
        page.wait("!document.getElementById('view-settings').classList.contains('hidden')")
        tab_to(page, "document.activeElement.id === 'set-DiskFreeWarning'")
        self.assert_focus_shown()
        press(page, "End")
        for _ in range(len(self.js("document.activeElement.value"))):
            press(page, "Backspace")
        type_text(page, "250")
        press(page, "Enter")
        page.wait("document.getElementById('msg-DiskFreeWarning').textContent === '已保存'")
        self.assertEqual(self.js("Setting.GetSetting('DiskFreeWarning')"), "250")
        # A choice list changes with the arrow keys.
        tab_to(page, "document.activeElement.id === 'set-DownThreadMax'", reverse=True)
        before = self.js("Setting.GetSetting('DownThreadMax')")
        press(page, "ArrowDown")
        self.assertTrue(wait_until(lambda: self.js("Setting.GetSetting('DownThreadMax')") != before, 5))
        self.shoot("keyboard-settings.png")


if __name__ == "__main__":
    unittest.main()
