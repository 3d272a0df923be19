"""The download servers' remembered certificates in the real program: the
settings page lists them from the pin file (hostile lines never listed nor
run), a changed key offered by a server is accepted and a server forgotten,
each only after the program's own question with the fingerprints."""
import base64
import json
import os
import stat
import subprocess
import unittest

from apihelper import Dialogs, Simulator
from zantwin import Program, Sandbox, wait_until


def b64(fill):
    return base64.b64encode(bytes([fill]) * 32).decode()


def fingerprint(fill):
    return ":".join(["%02X" % fill] * 32)


class ServerCertsTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.remove)
        self.pins = os.path.join(self.sandbox.data_dir, "zantKova", "FtpTlsKeys.txt")
        os.makedirs(os.path.dirname(self.pins), exist_ok=True)
        with open(self.pins, "w") as out:
            out.write("ftp1.example.net:21 " + b64(0xA1) + "\n"
                      "#seen ftp1.example.net:21 1767225600\n"
                      # As the first version wrote it: no time.
                      "10.9.8.7:2121 " + b64(0xB2) + "\n"
                      "#offered 10.9.8.7:2121 " + b64(0xC3) + " 1767229200\n"
                      # Hostile lines: markup and a path as names.
                      "<img src=x onerror=window.pwned=1>:21 " + b64(0xD4) + "\n"
                      "../../../etc/passwd:21 " + b64(0xD4) + "\n")
        os.chmod(self.pins, 0o644)
        self.program = Program(self.sandbox)
        self.addCleanup(self.program.stop)
        self.program.start()
        self.page = self.program.page
        self.page.wait("!!window.ZantPage", 30)
        self.dialogs = Dialogs(self.program)

    def js(self, expression):
        return self.page.eval(expression)

    def rows(self):
        return self.js("Array.prototype.map.call(document.querySelectorAll('#certs-list tbody tr'),"
                       " function (r) { return r.textContent; })")

    def test_list_accept_and_forget(self):
        listed = json.loads(self.js("Setting.GetTlsPins()"))
        self.assertTrue(listed["ok"])
        self.assertEqual([p["server"] for p in listed["pins"]], ["ftp1.example.net:21", "10.9.8.7:2121"])
        first, second = listed["pins"]
        self.assertEqual(first["fingerprint"], fingerprint(0xA1))
        self.assertTrue(first["firstSeen"].startswith("2026-") or first["firstSeen"].startswith("2027-"))
        self.assertEqual(first["offered"], "")
        self.assertEqual(second["firstSeen"], "")
        self.assertEqual(second["offered"], fingerprint(0xC3))

        self.js("ZantPage.show('settings'); 0")
        rows = self.page.wait("document.querySelectorAll('#certs-list tbody tr').length === 2 && "
                              "Array.prototype.map.call(document.querySelectorAll('#certs-list tbody tr'),"
                              " function (r) { return r.textContent; })")
        self.assertIn("ftp1.example.net:21", rows[0])
        self.assertIn("未记录", rows[1])
        self.assertIn("出示了新证书", rows[1])
        self.assertIsNone(self.js("window.pwned === undefined ? null : window.pwned"))
        self.assertEqual(self.js("document.querySelectorAll('#certs-list img').length"), 0)
        self.js("document.getElementById('h-certs').scrollIntoView(); 0")
        self.program.screenshot("server-certs-settings.png")

        # Accept: the question shows both fingerprints; No changes nothing.
        self.js("document.querySelector('#certs-list tbody tr:nth-child(2) .act button').click(); 0")
        shown = self.dialogs.answer("Dialog.DoNo()")
        self.assertIn("10.9.8.7:2121", shown[1])
        self.assertIn(fingerprint(0xB2), shown[1])
        self.assertIn(fingerprint(0xC3), shown[1])
        self.assertEqual(json.loads(self.js("Setting.GetTlsPins()"))["pins"][1]["fingerprint"], fingerprint(0xB2))
        # Yes: the offered key is the one remembered now, seen now.
        self.js("document.querySelector('#certs-list tbody tr:nth-child(2) .act button').click(); 0")
        self.dialogs.answer("Dialog.DoYes(false)")
        self.page.wait("document.querySelectorAll('#certs-list tbody tr:nth-child(2) .fp.new').length === 0")
        accepted = json.loads(self.js("Setting.GetTlsPins()"))["pins"][1]
        self.assertEqual(accepted["fingerprint"], fingerprint(0xC3))
        self.assertEqual(accepted["offered"], "")
        self.assertNotEqual(accepted["firstSeen"], "")
        # A server that offers nothing cannot have a key accepted, whatever
        # the page asks: no question, nothing changes.
        self.js("Setting.AcceptTlsKey('ftp1.example.net:21'); 0")
        self.assertFalse(wait_until(lambda: not self.dialogs.none_open(), 2))

        # Forget: asked with the fingerprint, then gone from the file and list.
        self.js("document.querySelector('#certs-list tbody tr:first-child .act button:last-child').click(); 0")
        shown = self.dialogs.answer("Dialog.DoYes(false)")
        self.assertIn("ftp1.example.net:21", shown[1])
        self.assertIn(fingerprint(0xA1), shown[1])
        self.page.wait("document.querySelectorAll('#certs-list tbody tr').length === 1")
        self.assertEqual([p["server"] for p in json.loads(self.js("Setting.GetTlsPins()"))["pins"]],
                         ["10.9.8.7:2121"])
        with open(self.pins) as source:
            content = source.read()
        self.assertNotIn("ftp1.example.net", content)
        # Lines this version does not understand stay as they were.
        self.assertIn("<img src=x onerror=window.pwned=1>:21", content)
        self.assertEqual(stat.S_IMODE(os.stat(self.pins).st_mode), 0o600)
        # A name that is none, from the page: no question, no change.
        self.js("Setting.ForgetTlsPin('../../../etc/passwd:21'); 0")
        self.assertFalse(wait_until(lambda: not self.dialogs.none_open(), 2))
        with open(self.pins) as source:
            self.assertEqual(source.read(), content)


class ChangedKeyRowTest(unittest.TestCase):
    """A song whose download server shows another key than the one remembered:
    the row is refused with the server and both fingerprints, nothing is
    written, and the row's own button accepts the key and starts it again."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.remove)
        self.sim = Simulator(self.sandbox, {"ftp": [{"tls": True}, {"tls": True}]})
        self.addCleanup(self.sim.cleanup)
        self.songs_dir = os.path.join(self.sandbox.root, "songs")
        os.makedirs(self.songs_dir)
        der = subprocess.run(["openssl", "x509", "-in", self.sim.ready["tls_cert"], "-pubkey", "-noout"],
                             capture_output=True, check=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=der,
                             capture_output=True, check=True).stdout
        import hashlib
        self.real = ":".join("%02X" % b for b in hashlib.sha256(der).digest())
        # Both servers remembered with another key, as after a key change.
        pins = os.path.join(self.sandbox.data_dir, "zantKova", "FtpTlsKeys.txt")
        os.makedirs(os.path.dirname(pins), exist_ok=True)
        with open(pins, "w") as out:
            for server in self.sim.ready["ftp"]:
                out.write("%s:%d %s\n" % (server["host"], server["port"], b64(0x11)))
        self.program = Program(self.sandbox)
        self.addCleanup(self.program.stop)
        self.program.start()
        self.page = self.program.page
        self.page.wait("!!window.ZantPage", 30)
        self.dialogs = Dialogs(self.program)
        self.files = self.sim.song_files()

    def js(self, expression):
        return self.page.eval(expression)

    def rows(self, obj):
        return json.loads(self.js(f"{obj}.GetList('', '', 1000, 1)"))["List"]

    def test_refused_row_then_accepted_from_the_row(self):
        self.assertIs(self.js(f"Setting.SetDownloadPath({json.dumps(self.songs_dir)})"), True)
        self.assertEqual(self.js("Application.StartLogIn('demo', 'demo123')"), 1)
        self.assertTrue(wait_until(lambda: self.js("Application.GetAppKey()"), 20))
        song = self.files["100001"]
        arg = json.dumps(json.dumps([song], ensure_ascii=False), ensure_ascii=False)
        self.assertEqual(self.js(f"Downloading.AddTasks({arg})"), 0)
        failed = wait_until(lambda: [t for t in self.rows("Downloading") if t["State"] == "6"], 60)
        self.assertTrue(failed, self.rows("Downloading"))
        task = failed[0]
        self.assertEqual(task["ErrorClass"], "ServerKeyChanged")
        self.assertIn("证书已改变", task["ErrorText"])
        self.assertIn(fingerprint(0x11)[:23], task["ErrorText"])
        self.assertIn(self.real[:23], task["ErrorText"])
        self.assertIn(fingerprint(0x11), task["ErrorHint"])
        self.assertIn(self.real, task["ErrorHint"])
        # Nothing was fetched from a server that may not be the one it was
        # (the .cf file is the task's own record).
        for root, _, names in os.walk(self.songs_dir):
            for name in names:
                if not name.endswith(".cf"):
                    self.assertEqual(os.path.getsize(os.path.join(root, name)), 0, name)

        self.js("ZantPage.show('Downloading'); 0")
        self.page.wait(f"!!document.querySelector('#task-{task['TaskNumber']} .cert-accept')")
        self.program.screenshot("server-certs-row-refused.png")

        # The row's button: the program asks with both fingerprints; yes
        # accepts the key and starts the task, which now completes.
        self.js(f"document.querySelector('#task-{task['TaskNumber']} .cert-accept').click(); 0")
        shown = self.dialogs.answer("Dialog.DoYes(false)")
        self.assertIn(fingerprint(0x11), shown[1])
        self.assertIn(self.real, shown[1])
        done = wait_until(lambda: task["TaskNumber"] in [t["TaskNumber"] for t in self.rows("Downloaded")], 60)
        self.assertTrue(done, self.rows("Downloading"))
        pins = json.loads(self.js("Setting.GetTlsPins()"))["pins"]
        self.assertIn(self.real, [p["fingerprint"] for p in pins])


if __name__ == "__main__":
    unittest.main()
