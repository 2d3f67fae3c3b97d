"""tilegen's own checks: the bytes it writes for each kind, and the dump of good and broken files."""
import importlib.machinery
import importlib.util
import os
import struct
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("tilegen", os.path.join(HERE, "..", "tilegen"))
spec = importlib.util.spec_from_loader("tilegen", loader)
tilegen = importlib.util.module_from_spec(spec)
loader.exec_module(tilegen)


class TilegenTest(unittest.TestCase):
    def test_raw_sections_and_overrides(self):
        data = tilegen.make({"kind": "raw", "sections": [{"id": 11, "header": "0102", "body": "03"},
                                                         {"id": 1, "signature": 0x1234, "sizeBytes": 9}],
                             "trailing": "ffff"})
        self.assertEqual(data[:12], struct.pack(">HHII", 0xABBA, 11, 2, 1))
        self.assertEqual(data[15:27], struct.pack(">HHII", 0x1234, 1, 0, 9))
        lines = tilegen.dump(data)
        self.assertEqual([l["id"] for l in lines], [11, 1])
        self.assertEqual(lines[1]["error"], "bad signature")

    def test_keylatlon_index_refers_to_first_and_last_entry(self):
        d = {"kind": "keylatlon", "cell": "gsm", "entries": [[5, i, 0, 0, 1] for i in range(10)], "indexEvery": 4}
        lines = tilegen.dump(tilegen.make(d))
        self.assertEqual([l["id"] for l in lines], [5, 6, 7])
        self.assertEqual(lines[1]["numOfEntries"], 4)  # entries 0, 4, 8 and the last, 9
        self.assertEqual(lines[2]["numOfEntries"], 10)
        self.assertEqual(lines[2]["entrySizeInBytes"], 14)

    def test_dem_block_crc_is_zlibs_with_the_crc_bytes_zero(self):
        data = tilegen.make({"kind": "dem", "sections": "none", "block": {"nrows": 2, "ncols": 3, "fill": 7}})
        self.assertEqual(data[:5], b"QJDEM")
        self.assertEqual(len(data), 106)
        crc = struct.unpack(">I", data[52:56])[0]
        self.assertEqual(crc, zlib.crc32(data[:52] + bytes(4) + data[56:]))

    def test_avl_bit_of_a_place(self):
        data = tilegen.make({"kind": "avl", "minLat": 0, "maxLat": 50, "available": [[47.36, 8.54]]})
        self.assertEqual(data[:5], b"QJAVL")
        self.assertEqual(data[132 + 212860], 1 << 5)

    def test_a_truncated_file_dumps_what_is_there(self):
        data = tilegen.make({"kind": "raw", "sections": [{"id": 2, "header": "00", "body": "00"}],
                             "trailing": "0102030405"})
        lines = tilegen.dump(data)
        self.assertEqual(lines[-1], {"offset": 14, "truncated": 5})

    def test_the_command_line_refuses_a_bad_description(self):
        import contextlib
        import io
        import tempfile
        with tempfile.TemporaryDirectory() as directory:
            description = os.path.join(directory, "d.json")
            with open(description, "w") as f:
                f.write('{"kind": "nothing"}')
            with contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(tilegen.main(["tilegen", "make", description, os.path.join(directory, "t")]), 2)
            self.assertIn("unknown kind", err.getvalue())
            with open(description, "w") as f:
                f.write('{"kind": "raw", "sections": [{"id": 1}]}')
            out = os.path.join(directory, "t")
            self.assertEqual(tilegen.main(["tilegen", "make", description, out, "--gzip"]), 0)
            with contextlib.redirect_stdout(io.StringIO()) as printed:
                self.assertEqual(tilegen.main(["tilegen", "dump", out]), 0)
            self.assertIn('"name": "TileHeader"', printed.getvalue())


if __name__ == "__main__":
    unittest.main()
