#!/usr/bin/env python3
"""The SMB helper's handling of hostile requests, without a server or a mount:
the helper runs as root and writes the request's fields into configuration
files and into the log that the scenarios read.

    python3 tests/e2e/smb_helper/test_smb_helper.py
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smb_helper  # noqa: E402


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def request(*fields):
    return "\t".join(f.encode("utf-8").hex() for f in fields) + "\n"


class HostileRequests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.work = os.path.join(self.dir.name, "work")
        os.mkdir(self.work, 0o700)
        self.log_path = os.path.join(self.dir.name, "helper.log")
        self.helper = smb_helper.Helper(self.work, self.log_path)
        # The server is never asked: a request that gets this far writes its
        # private folder, which the check reads before the helper removes it.
        self.asked = []

        def check(folder, host, share):
            smb = os.path.join(folder, ".smb")
            self.asked.append({name: read(os.path.join(smb, name)) for name in os.listdir(smb)})
            return 86, "NT_STATUS_LOGON_FAILURE"
        self.helper.check = check

    def tearDown(self):
        self.helper.log_file.close()
        self.dir.cleanup()

    def log(self):
        return read(self.log_path)

    def test_refused_with_87_before_anything_is_written(self):
        cases = [
            ("newline in the password", "Y:", r"\\10.0.0.1\photos", "family", 'pw"\nlog_file = /etc/x'),
            ("CR in the password", "Y:", r"\\10.0.0.1\photos", "family", "pw\rx"),
            ("C1 control code in the password", "Y:", r"\\10.0.0.1\photos", "family", "pw\x9bx"),
            ("newline in the user name", "Y:", r"\\10.0.0.1\photos", "fam\nt=1 connect Y: x -> 0", "pw"),
            ("DEL in the user name", "Y:", r"\\10.0.0.1\photos", "fam\x7f", "pw"),
            ("host name, not an address", "Y:", r"\\router\photos", "family", "pw"),
            ("host with a newline", "Y:", "\\\\10.0.0.1\nhost evil\\photos", "family", "pw"),
            ("address out of range", "Y:", r"\\10.0.0.256\photos", "family", "pw"),
            ("three numbers", "Y:", r"\\10.0.1\photos", "family", "pw"),
            ("non-ASCII digits", "Y:", "\\\\\u0661\u0660.0.0.1\\photos", "family", "pw"),
            ("share with a slash", "Y:", r"\\10.0.0.1\photos/../../etc", "family", "pw"),
            ("share ..", "Y:", r"\\10.0.0.1\..", "family", "pw"),
            ("share with a control code", "Y:", "\\\\10.0.0.1\\pho\x1btos", "family", "pw"),
            ("a third path part", "Y:", r"\\10.0.0.1\photos\sub", "family", "pw"),
            ("local name not a letter", "Y:/x", r"\\10.0.0.1\photos", "family", "pw"),
            ("local name with a newline", "Y:\n", r"\\10.0.0.1\photos", "family", "pw"),
        ]
        for name, local, remote, user, password in cases:
            with self.subTest(name):
                answer = self.helper.handle(request("connect", local, remote, user, password))
                self.assertEqual(answer, "87\t\n")
                self.assertEqual(os.listdir(self.work), [])
        self.assertEqual(self.asked, [])
        lines = self.log().splitlines()
        # One log line per request, none forged, no password.
        self.assertEqual(len(lines), len(cases))
        for line in lines:
            self.assertRegex(line, r"^t=\d+ connect .* -> 87 \(")
            self.assertNotRegex(line, "[\x00-\x1f\x7f-\x9f]")
        self.assertNotIn("pw", self.log())

    def test_cancel_needs_a_letter_and_a_flag(self):
        for local, force in [("Y:\nt=1 cancel Y: force=1 -> 0", "1"), ("Y:", "yes")]:
            with self.subTest(local=local, force=force):
                self.assertEqual(self.helper.handle(request("cancel", local, force)), "87\n")
        self.assertEqual(len(self.log().splitlines()), 2)
        self.assertEqual(self.helper.handle(request("cancel", "Y:", "1")), "2250\n")

    def test_a_sane_request_reaches_the_server_with_its_quoting(self):
        # Quotes and backslashes are characters of a password, not syntax.
        password = 'p"w\\ d'
        answer = self.helper.handle(request("connect", "y:", r"\\10.0.0.1\my photos", "fa mily", password))
        self.assertEqual(answer, "86\t\n")
        self.assertEqual(len(self.asked), 1)
        files = self.asked[0]
        self.assertEqual(files["smbnetfs.auth"], 'auth "10.0.0.1" "fa mily" "p\\"w\\\\ d"\n')
        self.assertEqual(files["smbnetfs.conf"], 'include "smbnetfs.auth"\nhost 10.0.0.1 visible=true\n')
        self.assertEqual(os.listdir(self.work), [], "the refused connect's folder was left")
        self.assertIn("connect y: \\\\10.0.0.1\\my photos user=fa mily -> 86 (NT_STATUS_LOGON_FAILURE)", self.log())
        self.assertNotIn(password, self.log())


if __name__ == "__main__":
    unittest.main()
