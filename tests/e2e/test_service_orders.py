"""What the service orders, seen by the operator on the real pages: an
offered upgrade starts the upgrader and the program goes on; a required one
shows its message and ends the program; the account signed in elsewhere
closes it; a second start brings the first window forward.
(The mechanics are the window tests': test_main_window for the upgrader's
arguments, MainFormTest for the offline order's order of events,
test_startup for the single instance.)"""
import json
import os
import unittest

from e2elib import OperatorCase, Program, add_songs, wait_until, x11
import simharness  # noqa: E402 (on the path through e2elib)
import simhelper
import zantwin

UPGRADE_URL = "http://127.0.0.1:9/upgrade/zantKova-update.bin"


class ServiceOrdersTest(OperatorCase):
    def test_upgrades_and_the_offline_order(self):
        # Offered (1): the upgrader starts in the background, the operator goes on.
        self.start_sim({"upgrade": {"Necessary": "1", "Url": UPGRADE_URL},
                        "frequency": {"Interval": "1000"}})
        op = self.start()
        self.assertTrue(wait_until(self.renewer_starts, 30), op.program.output()[-2000:])
        self.assertEqual(self.renewer_starts(), [[UPGRADE_URL, "/s"]])
        self.assertEqual(op.sign_in(), "demo")
        self.assertTrue(op.dialogs.none_open())
        self.shot("offered-upgrade")
        self.close(op)
        self.assertEqual(op.program.wait_exit(30), 0)

        # Required (2): its message, OK, the program ends and the installer starts.
        self.sim.patch({"upgrade": {"Necessary": "2"}})
        op = self.start(download_path=False)
        title, message, _ = op.answer("OK")
        self.assertEqual(message, "您的程序版本过低，必须立即升级！")
        self.assertEqual(op.program.wait_exit(30), 0)
        self.assertTrue(wait_until(lambda: len(self.renewer_starts()) == 2, 10))
        self.assertEqual(self.renewer_starts()[1], [UPGRADE_URL, "/i"])

        # Signed in elsewhere: the status answer orders the program offline.
        self.sim.patch({"upgrade": {"Necessary": "0"}})
        op = self.start(download_path=False)
        self.assertEqual(op.sign_in(), "demo")
        status, _, body = simharness.post_command(self.sim.ready["portals"][0], "DO_LOGIN",
                                                  {"UserName": "demo", "Password": "demo123"})
        self.assertEqual(json.loads(body)["Code"], "1")
        _, message, _ = op.answer("OK")
        self.assertEqual(message, "您的账号在另一地点登录，程序将被强行关闭！")
        self.assertEqual(op.program.wait_exit(30), 0)

    def test_a_second_start_brings_the_first_window_forward(self):
        self.start_sim()
        op = self.start()
        window = wait_until(lambda: [w for w in zantwin.xwininfo_windows("zantKova") if w[2] > 100])[0][0]
        op.click("#win-min")
        self.assertTrue(wait_until(lambda: "IsUnMapped" in x11("xwininfo", "-id", window)))
        second = Program(self.sandbox, extra_env=simhelper.program_env()).start(wait=False)
        self.programs.append(second)
        self.assertEqual(second.wait_exit(30), 0, second.output()[-2000:])
        self.assertTrue(wait_until(lambda: "IsViewable" in x11("xwininfo", "-id", window)))
        # The same program, its page where the operator left it.
        self.assertIsNone(op.program.process.poll())
        self.assertEqual(op.eval("Setting.GetDownloadPath()"), self.songs + "/")
        self.shot("forward")

    def test_offline_order_during_a_delete_question_is_shown_and_ends_the_program(self):
        self.start_sim({"frequency": {"Interval": "1000"}})
        op = self.start()
        self.assertEqual(op.sign_in(), "demo")
        # The delete question is up (about a finished song: an empty list asks nothing).
        songs = self.song_files(1, 0, 2 * 1024 * 1024)
        add_songs(op, songs)
        self.assertTrue(wait_until(lambda: op.eval("Downloaded.GetListCount()") == 1, 60))
        op.eval("setTimeout(function () { Downloaded.DeleteTasks('*'); }, 50); 0")
        question = op.dialogs.next()
        self.assertTrue(question.eval("document.getElementById('message').textContent")
                        .startswith("确实要删除选中的任务吗？\n1 个任务："))
        # Enter would not delete: No is the question's default button.
        self.assertEqual(question.eval("document.activeElement.getAttribute('data-name')"), "No")
        question.screenshot(os.path.join(zantwin.artifacts_dir(), "delete-question-default-no.png"))
        question.close()
        # Signed in elsewhere: the next status answer orders the program offline.
        simharness.post_command(self.sim.ready["portals"][0], "DO_LOGIN", {"UserName": "demo", "Password": "demo123"})
        _, message, _ = op.answer("OK")
        self.assertEqual(message, "您的账号在另一地点登录，程序将被强行关闭！")
        self.assertEqual(op.program.wait_exit(30), 0, op.program.output()[-3000:])


if __name__ == "__main__":
    unittest.main()
