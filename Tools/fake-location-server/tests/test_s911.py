"""The fake server's Supplemented 911 route: each POST to /s911 is journalled with its body and headers and
answered as told (a status, or nothing), over HTTPS with the server's own test certificate authority."""
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "fake_location_server.py")
FIXTURE = os.path.join(HERE, "..", "fixture.json")


class S911RouteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="fake-s911-")
        cls.certificates = os.path.join(cls.dir, "certificates")
        subprocess.run([sys.executable, SERVER, "--make-certificates", cls.certificates], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def serve(self, status):
        journal = os.path.join(self.dir, "journal-%s" % status)
        proc = subprocess.Popen([sys.executable, SERVER, "--certificates", self.certificates, "--fixture", FIXTURE,
                                 "--journal", journal, "--s911-status", status, "--lifeline"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(timeout=30)))
        return int(proc.stdout.readline().split()[1]), journal

    def post(self, port, body):
        context = ssl.create_default_context(cafile=os.path.join(self.certificates, "ca.pem"))
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
        try:
            connection.request("POST", "/s911", body=body,
                               headers={"Content-Type": "application/x-www-form-urlencoded",
                                        "X-Orvo-Client-Info": "<VX> <Veltrix OS;1.0;1A1>"})
            return connection.getresponse().status
        finally:
            connection.close()

    def test_each_answer_as_told_and_every_post_journalled(self):
        for status in ("202", "412", "450", "500"):
            port, journal = self.serve(status)
            self.assertEqual(self.post(port, b"v=3&device_os=Pelion"), int(status))
            with open(journal) as f:
                entries = [json.loads(line) for line in f]
            self.assertEqual(len(entries), 1)
            self.assertTrue(entries[0]["s911"])
            self.assertEqual(entries[0]["body"], "v=3&device_os=Pelion")
            self.assertEqual(entries[0]["headers"]["Content-Type"], "application/x-www-form-urlencoded")
            self.assertEqual(entries[0]["headers"]["X-Orvo-Client-Info"], "<VX> <Veltrix OS;1.0;1A1>")

    def test_no_answer_closes_the_connection(self):
        port, journal = self.serve("none")
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.post(port, b"v=3")
        with open(journal) as f:
            self.assertEqual(len(f.readlines()), 1)


if __name__ == "__main__":
    unittest.main()
