"""The fake collection server: each POST of a request archive is journalled with its path, request code and
record counts per field (never the records), answered with a Date unless told not to, and bodies that are
not request archives are journalled as malformed, also for random bytes."""
import http.client
import json
import os
import random
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "fake_collection_server.py")
LOCATION_SERVER = os.path.join(HERE, "..", "fake_location_server.py")
sys.path.insert(0, os.path.join(HERE, ".."))
import fake_collection_server  # noqa: E402


def archive(code, fields):
    def string(text):
        data = text.encode()
        return struct.pack(">H", len(data)) + data
    message = b"".join(bytes([(field << 3) | 2, len(payload)]) + payload for field, payload in fields)
    return (struct.pack(">H", 1) + string("en_US") + string("com.veltrix.vantaged") + string("1.0.1A1") +
            struct.pack(">II", code, len(message)) + message)


class CollectionServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="fake-collection-")
        cls.certificates = os.path.join(cls.dir, "certificates")
        subprocess.run([sys.executable, LOCATION_SERVER, "--make-certificates", cls.certificates], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def serve(self, *switches):
        journal = os.path.join(self.dir, "journal-%d" % len(os.listdir(self.dir)))
        proc = subprocess.Popen([sys.executable, SERVER, "--certificates", self.certificates, "--journal", journal,
                                 "--lifeline", *switches], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(timeout=30)))
        return int(proc.stdout.readline().split()[1]), journal

    def post(self, port, path, body):
        context = ssl.create_default_context(cafile=os.path.join(self.certificates, "ca.pem"))
        connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
        try:
            connection.request("POST", path, body=body)
            response = connection.getresponse()
            response.read()
            return response.status, response.getheader("Date")
        finally:
            connection.close()

    def entries(self, journal):
        with open(journal) as f:
            return [json.loads(line) for line in f]

    def test_an_archive_is_journalled_by_counts_and_answered_with_a_date(self):
        port, journal = self.serve()
        body = archive(101, [(1, b"meta"), (2, b"fix-one"), (2, b"fix-two"), (10, b"acc")])
        status, date = self.post(port, "/pds/pd", body)
        self.assertEqual(status, 200)
        self.assertTrue(date and date.endswith("GMT"))
        [entry] = self.entries(journal)
        self.assertEqual(entry["path"], "/pds/pd")
        self.assertTrue(entry["known"])
        self.assertEqual(entry["requestCode"], 101)
        self.assertEqual(entry["records"], {"1": 1, "2": 2, "10": 1})
        self.assertNotIn("fix-one", json.dumps(entry))

    def test_bodies_are_kept_only_when_asked(self):
        bodies = os.path.join(self.dir, "bodies-%d" % len(os.listdir(self.dir)))
        port, journal = self.serve("--bodies", bodies)
        first, second = archive(101, [(2, b"fix-one")]), archive(100, [(3, b"ap")])
        self.post(port, "/pds/pd", first)
        self.post(port, "/hcy/pbcwloc", second)
        entries = self.entries(journal)
        self.assertEqual([e["body"] for e in entries], ["1.body", "2.body"])
        for entry, body in zip(entries, (first, second)):
            with open(os.path.join(bodies, entry["body"]), "rb") as f:
                self.assertEqual(f.read(), body)
        port, journal = self.serve()
        self.post(port, "/pds/pd", first)
        self.assertNotIn("body", self.entries(journal)[0])

    def test_switches_status_and_no_date(self):
        port, journal = self.serve("--status", "500", "--no-date")
        status, date = self.post(port, "/psr", archive(106, [(2, b"p")]))
        self.assertEqual(status, 500)
        self.assertIsNone(date)
        status, _ = self.post(port, "/elsewhere", archive(106, []))
        self.assertEqual(status, 404)
        self.assertEqual([e["known"] for e in self.entries(journal)], [True, False])

    def test_malformed_bodies_are_journalled_as_such(self):
        port, journal = self.serve()
        self.post(port, "/au", b"\x00\x01\x00")
        [entry] = self.entries(journal)
        self.assertIn("malformed", entry)

    def test_the_parser_takes_bounded_random_bytes(self):
        rng = random.Random(30110)
        good = archive(100, [(3, b"ap"), (3, b"ap2")])
        for _ in range(3000):
            data = bytearray(good)
            for _ in range(3):
                data[rng.randrange(len(data))] = rng.randrange(256)
            if rng.random() < 0.3:
                data = data[:rng.randrange(len(data) + 1)]
            try:
                fake_collection_server.parse_archive(bytes(data))
            except (ValueError, struct.error):
                pass


if __name__ == "__main__":
    unittest.main()
