"""The fake server's GNSS assistance files: the fixture files it makes (a predicted-orbit file whose
checksum the description's bit-by-bit division confirms, an integrity file whose size field matches), and
their routes over HTTPS, journalled, 404 without a file."""
import importlib.util
import json
import os
import random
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


def reference_checksum(data, big):
    """Bit by bit: the words as one stream (a short last word zero-padded, big-endian), divided."""
    bits = []

    def push(word, big_word):
        for b in (word if big_word else word[::-1]):
            bits.extend((b >> bit) & 1 for bit in range(7, -1, -1))

    push(data[0:4], big)
    for at in range(4, len(data), 4):
        word = data[at:at + 4]
        push((word + b"\0\0\0\0")[:4], big if len(word) == 4 else True)
    h = 0
    for bit in bits[:32]:
        h = (h << 1) | bit
    for bit in bits[32:]:
        h = (h << 1) | bit
        if h & (1 << 32):
            h = (h ^ 0x1BD65062) & 0xFFFFFFFF
    if h & 0x80000000:
        h ^= 0x8DEB2831
    return h


class AssistanceFilesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fake-assistance-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_the_checksum_agrees_with_the_bit_by_bit_division(self):
        rng = random.Random(124)
        self.assertEqual(server.xtra_checksum(bytes([1, 2, 3, 4]), True), 0x01020304)
        self.assertEqual(server.xtra_checksum(bytes([1, 2, 3, 4]), False), 0x04030201)
        for _ in range(50):
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(4, 70)))
            for big in (False, True):
                self.assertEqual(server.xtra_checksum(data, big), reference_checksum(data, big))

    def test_the_fixture_files(self):
        server.make_assistance_files(self.dir)
        with open(os.path.join(self.dir, "xtra.bin"), "rb") as f:
            xtra = f.read()
        self.assertEqual(len(xtra), 12000)
        self.assertEqual((xtra[0], xtra[6]), (0, 2))
        zeroed = xtra[:7] + b"\0\0\0\0" + xtra[11:]
        self.assertEqual(int.from_bytes(xtra[7:11], "little"), reference_checksum(zeroed, False))
        with open(os.path.join(self.dir, "rti.bin"), "rb") as f:
            rti = f.read()
        self.assertEqual(int.from_bytes(rti[17:21], "little"), len(rti))
        # The last record is the signature record (id 30, size 66, key index 1), verified by the key table's
        # point through the openssl program.
        self.assertEqual(rti[-69:-64], bytes([30, 66, 0, 1, 0]))
        with open(os.path.join(self.dir, "rti-keys")) as f:
            index, point = [l for l in f if not l.startswith("#")][0].split()
        self.assertEqual((index, len(point)), ("1", 128))
        der = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d03010703420004") + bytes.fromhex(point)
        signature = rti[-64:]
        r, s = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")

        def integer(value):
            body = value.to_bytes(33, "big").lstrip(b"\0")
            body = b"\0" + body if body[0] & 0x80 else body
            return bytes([2, len(body)]) + body
        sequence = integer(r) + integer(s)
        paths = {name: os.path.join(self.dir, name) for name in ("key.der", "signature.der", "zeroed.bin")}
        for name, data in (("key.der", der), ("signature.der", bytes([0x30, len(sequence)]) + sequence),
                           ("zeroed.bin", rti[:-64] + bytes(64))):
            with open(paths[name], "wb") as f:
                f.write(data)
        subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths["key.der"], "-keyform", "DER",
                        "-signature", paths["signature.der"], paths["zeroed.bin"]], check=True,
                       capture_output=True)

    def test_served_over_https_and_journalled(self):
        certificates = os.path.join(self.dir, "certificates")
        subprocess.run([sys.executable, SERVER, "--make-certificates", certificates], check=True,
                       stdout=subprocess.DEVNULL)
        server.make_assistance_files(self.dir)
        journal = os.path.join(self.dir, "journal")
        fixture = os.path.join(HERE, "..", "fixture.json")
        proc = subprocess.Popen([sys.executable, SERVER, "--certificates", certificates, "--fixture", fixture,
                                 "--journal", journal, "--xtra", os.path.join(self.dir, "xtra.bin"),
                                 "--lifeline"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(proc.stdout.readline().split()[1])
            context = ssl.create_default_context(cafile=os.path.join(certificates, "ca.pem"))
            url = "https://127.0.0.1:%d" % port
            with urllib.request.urlopen(url + "/xof/GPS_GLO_QZS_GAL_SBA.xof", context=context, timeout=30) as r:
                self.assertEqual(len(r.read()), 12000)
            with self.assertRaises(urllib.error.HTTPError) as caught:  # no --rti
                urllib.request.urlopen(url + "/lto/rtistatus4.dat", context=context, timeout=30)
            self.assertEqual(caught.exception.code, 404)
            caught.exception.close()
            with open(journal) as f:
                paths = [json.loads(line)["path"] for line in f if line.strip()]
            self.assertEqual(paths, ["/xof/GPS_GLO_QZS_GAL_SBA.xof", "/lto/rtistatus4.dat"])
        finally:
            proc.kill()
            proc.wait()
            proc.stdin.close()
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
