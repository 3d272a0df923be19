"""The download servers' remembered certificates in the real program: the
settings page lists them from the pin file (hostile lines never listed nor
run), a changed key offered by a server is accepted and a server forgotten,
each only after the program's own question with the fingerprints."""
import base64
import json
import os
import stat
import unittest

from apihelper import Dialogs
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


if __name__ == "__main__":
    unittest.main()
