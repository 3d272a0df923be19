"""Who may call the script objects (frames of other origins inside the
program's page), and Window.Move / Window.Resize as moves of the window by
the window manager."""
import json
import os
import time
import unittest

import apihelper
import zantwin
from apihelper import PageServer, Simulator, x11
from zantwin import Program, Sandbox, wait_until


def geometry(window_id):
    """(x, y, width, height) of an X window as xwininfo reports it."""
    info = x11("xwininfo", "-id", window_id)
    values = {}
    for line in info.splitlines():
        name, _, value = line.strip().partition(":")
        values[name] = value.strip()
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
            int(values["Width"]), int(values["Height"]))


class FramesTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.sim = Simulator(self.sandbox)
        self.stranger = PageServer("<!DOCTYPE html><html><body>not the service</body></html>")
        self.sandbox.write("program/ui/ApiTest.html", apihelper.TEST_PAGE)
        self.program = Program(self.sandbox)
        self.addCleanup(self.sandbox.remove)
        self.addCleanup(self.sim.cleanup)
        self.addCleanup(self.stranger.stop)
        self.addCleanup(self.program.stop)
        self.program.start()
        self.page = self.program.page
        apihelper.open_test_page(self.page)

    def frame(self, url):
        self.page.eval(f"""(function () {{
            var f = document.createElement('iframe');
            f.src = {json.dumps(url)}; f.width = 600; f.height = 200;
            document.getElementById('frames').appendChild(f); }})()""")
        return apihelper.frame_page(self.program, self.page, url)

    def test_origins(self):
        # The service's pages are known from the session's configuration.
        wait_until(lambda: json.loads(self.page.eval("Application.GetAppUrls()")), 30)
        self.assertEqual(self.page.eval("Setting.SetSetting('ZantTestKey', 'program')"), True)
        files = self.sim.song_files()
        song = json.dumps(json.dumps([files["100001"]], ensure_ascii=False), ensure_ascii=False)
        self.page.eval("Application.StartLogIn('demo', 'demo123')")
        self.assertTrue(wait_until(lambda: self.page.eval("Application.GetAppKey()"), 20))

        stranger = self.frame(self.stranger.url)
        catalogue = self.frame(self.sim.ready["catalogue"])
        refused = "此页面无权调用"
        # A page of another site gets no script object, and a call it makes by
        # hand is refused (or never gets through).
        self.assertEqual(stranger.eval(apihelper.OBJECT_TYPES), ["none"] * 7)
        for call in ("TExtensionJsDownloading.GetListCount", "TExtensionJsSetting.GetSetting"):
            with self.subTest(by_hand=call):
                answer = stranger.eval(apihelper.call_by_hand(call, []))
                self.assertTrue(answer.startswith("blocked") or refused in answer, answer)
        self.assertEqual(catalogue.eval(apihelper.OBJECT_TYPES), ["ours"] * 7)
        cases = [
            # (frame, call, allowed)
            (catalogue, "Downloading.GetListCount()", True),
            (catalogue, "Downloading.GetAllTaskNumbers()", True),
            (catalogue, "Application.GetAppKey()", True),
            (catalogue, "Setting.GetSetting('ZantTestKey')", False),
            (catalogue, "Setting.SetSetting('ZantTestKey', 'service')", False),
            (catalogue, "Setting.GetProxySetting()", False),
            (catalogue, "Downloading.GetList('', '', 10, 1)", False),
            (catalogue, "Downloading.DeleteTasks('*')", False),
            (catalogue, "Window.OpenFolder('/tmp')", False),
            (catalogue, "Window.Close()", False),
            (catalogue, "Dialog.DoOk(true)", False),
        ]
        for frame, call, allowed in cases:
            with self.subTest(frame=frame.target["url"], call=call):
                value = frame.eval(call)
                if allowed:
                    self.assertFalse(isinstance(value, dict) and "exception" in value, value)
                else:
                    self.assertIsInstance(value, dict, value)
                    self.assertIn(refused, value["exception"])
        self.assertEqual(self.page.eval("Downloading.GetListCount()"), 0)
        self.assertEqual(self.page.eval("Setting.GetSetting('ZantTestKey')"), "program")
        # The service's page may add songs.
        self.assertEqual(catalogue.eval(f"Downloading.AddTasks({song})"), 0)
        self.assertTrue(wait_until(lambda: "100001" in self.page.eval(
            "Downloading.GetAllTaskNumbers() + ',' + Downloaded.GetAllTaskNumbers()"), 20))
        stranger.close()
        catalogue.close()
        self.assertIsNone(self.program.process.poll())

    def test_move_and_resize(self):
        window = wait_until(lambda: [w for w in zantwin.xwininfo_windows("zantKova") if w[2] > 100])[0][0]
        x11("xdotool", "windowmove", "--sync", window, "100", "80")
        wait_until(lambda: geometry(window)[:2] == (100, 80))
        start = geometry(window)

        def drag(call, press, moves):
            """Press in the page, let the page call, move, release."""
            self.page.eval(f"""document.onmousedown = function () {{ {call}; }}; 0""")
            x11("xdotool", "mousemove", "--sync", str(press[0]), str(press[1]))
            x11("xdotool", "mousedown", "1")
            time.sleep(0.4)
            for x, y in moves:
                x11("xdotool", "mousemove", str(x), str(y))
                time.sleep(0.15)
            x11("xdotool", "mouseup", "1")
            time.sleep(0.5)
            self.page.eval("document.onmousedown = null; 0")

        # Move: the window follows the pointer.
        px, py = start[0] + 300, start[1] + 200
        drag("Window.Move()", (px, py), [(px + 20, py + 10), (px + 60, py + 40), (px + 80, py + 50)])
        moved = wait_until(lambda: geometry(window) if geometry(window)[:2] != start[:2] else None, 5)
        self.assertIsNotNone(moved, geometry(window))
        self.assertEqual(moved[2:], start[2:])
        self.assertAlmostEqual(moved[0] - start[0], 80, delta=12)
        self.assertAlmostEqual(moved[1] - start[1], 50, delta=12)

        # Resize "xy": the bottom-right corner follows the pointer.
        x, y, w, h = geometry(window)
        cx, cy = x + w - 3, y + h - 3
        drag("Window.Resize('xy')", (cx, cy), [(cx + 20, cy + 15), (cx + 50, cy + 30), (cx + 70, cy + 40)])
        resized = wait_until(lambda: geometry(window) if geometry(window)[2:] != (w, h) else None, 5)
        self.assertIsNotNone(resized, geometry(window))
        self.assertEqual(resized[:2], (x, y))
        self.assertAlmostEqual(resized[2] - w, 70, delta=12)
        self.assertAlmostEqual(resized[3] - h, 40, delta=12)


if __name__ == "__main__":
    unittest.main()
