"""The fake server's tile files: paths below the directory are served, everything else is 404, and the
journal records each GET; over HTTPS with the server's own test certificate authority."""
import importlib.util
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "fake_location_server.py")
spec = importlib.util.spec_from_file_location("fake_location_server", SERVER)
server = importlib.util.module_from_spec(spec)
spec.loader.exec_module(server)


class TileFilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fake-tiles-")
        self.tiles = os.path.join(self.dir, "tiles")
        os.makedirs(os.path.join(self.tiles, "1", "143441", "v1", "10"))
        with open(os.path.join(self.tiles, "1", "143441", "v1", "10", "t.gz"), "wb") as f:
            f.write(b"tile")
        with open(os.path.join(self.dir, "secret"), "wb") as f:
            f.write(b"secret")
        os.symlink(os.path.join(self.dir, "secret"), os.path.join(self.tiles, "link"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_paths(self):
        cases = [("/1/143441/v1/10/t.gz", b"tile"), ("/1/143441/v1/10/t.gz?x=1", b"tile"),
                 ("/1/143441/v1/10/missing.gz", None), ("/../secret", None), ("/1/../../secret", None),
                 ("/1//143441", None), ("/link", None), ("relative", None), ("/1/143441", None)]
        for path, expected in cases:
            self.assertEqual(server.tile_file(self.tiles, path), expected, path)

    def test_served_over_https_and_journalled(self):
        certificates = os.path.join(self.dir, "certificates")
        subprocess.run([sys.executable, SERVER, "--make-certificates", certificates], check=True,
                       stdout=subprocess.DEVNULL)
        journal = os.path.join(self.dir, "journal")
        fixture = os.path.join(HERE, "..", "fixture.json")
        proc = subprocess.Popen([sys.executable, SERVER, "--certificates", certificates, "--fixture", fixture,
                                 "--journal", journal, "--tiles", self.tiles, "--lifeline"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline().split()[1])
            context = ssl.create_default_context(cafile=os.path.join(certificates, "ca.pem"))
            url = "https://127.0.0.1:%d" % port
            with urllib.request.urlopen(url + "/1/143441/v1/10/t.gz", context=context, timeout=30) as reply:
                self.assertEqual(reply.read(), b"tile")
            with self.assertRaises(urllib.error.HTTPError) as caught:
                urllib.request.urlopen(url + "/1/143441/v1/10/none.gz", context=context, timeout=30)
            self.assertEqual(caught.exception.code, 404)
            caught.exception.close()
            with open(journal) as f:
                paths = [json.loads(line)["path"] for line in f if line.strip()]
            self.assertEqual(paths, ["/1/143441/v1/10/t.gz", "/1/143441/v1/10/none.gz"])
        finally:
            proc.kill()
            proc.wait()
            proc.stdin.close()
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
