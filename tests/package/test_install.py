"""The package installs, its program starts for a normal user from the
read-only /opt/zantKova with its stores in the user's data folder, and
removing the package leaves the user's data. Runs as root (CI does)."""
import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "window"))
import cdp  # noqa: E402
import zantwin  # noqa: E402

USER = "nobody"


@unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
class InstallTest(unittest.TestCase):
    def test_install_start_and_remove(self):
        build = os.environ["ZANT_BUILD_DIR"]
        out = tempfile.mkdtemp(prefix="zantpkg-")
        home = tempfile.mkdtemp(prefix="zanthome-")
        try:
            subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                           check=True, capture_output=True, cwd=out)
            deb = glob.glob(os.path.join(out, "*.deb"))[0]
            subprocess.run(["dpkg", "-i", deb], check=True, capture_output=True)
            self.addCleanup(subprocess.run, ["dpkg", "-r", "zantkova"], capture_output=True)

            account = pwd.getpwnam(USER)
            os.chown(home, account.pw_uid, account.pw_gid)
            os.chmod(out, 0o755)
            port = zantwin.free_port()
            runtime = os.path.join(home, "run")
            env = {
                "PATH": "/usr/bin:/bin", "HOME": home, "DISPLAY": zantwin.display(),
                "XDG_RUNTIME_DIR": runtime,
                # Chromium's own sandbox needs what a container may not give a
                # normal user; the test, not the program, switches it off.
                "QTWEBENGINE_DISABLE_SANDBOX": "1", "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu",
                "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{port}",
                # No session bus started by the desktop libraries for this run.
                "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(runtime, "no-session-bus"),
            }
            log = open(os.path.join(out, "program.log"), "w")
            # runuser resets HOME and the like: hand the environment over explicitly.
            program = subprocess.Popen(["/usr/sbin/runuser", "-u", USER, "--", "/usr/bin/env"] +
                                       [f"{k}={v}" for k, v in env.items()] +
                                       ["sh", "-c", f"mkdir -p -m 700 {runtime} && exec /opt/zantKova/zantKova"],
                                       env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                target = cdp.wait_for_page(port, lambda t: "/ui/Index." in t["url"], timeout=90)
                page = cdp.Page(target)
                page.wait("document.readyState === 'complete' && typeof Downloading === 'object'", 60)
                self.assertEqual(page.eval("Downloading.GetListCount()"), 0)
                page.close()
                data = os.path.join(home, ".local", "share", "zantKova")
                self.assertTrue(zantwin.wait_until(lambda: os.path.exists(os.path.join(data, "tasklist.dat"))),
                                os.listdir(home))
                self.assertFalse(os.path.exists("/opt/zantKova/tasklist.dat"))
            finally:
                program.terminate()
                try:
                    program.wait(20)
                except subprocess.TimeoutExpired:
                    program.kill()
                log.close()

            subprocess.run(["dpkg", "-r", "zantkova"], check=True, capture_output=True)
            self.assertFalse(os.path.exists("/opt/zantKova/zantKova"))
            self.assertTrue(os.path.exists(os.path.join(home, ".local", "share", "zantKova", "tasklist.dat")))
        finally:
            shutil.rmtree(out, ignore_errors=True)
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
