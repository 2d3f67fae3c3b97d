"""Unit tests of binloggen's schema checks."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import binloggen  # noqa: E402


def parse(text):
    with tempfile.NamedTemporaryFile("w", suffix=".binlog", delete=False) as f:
        f.write(text)
    try:
        return binloggen.parse(f.name)
    finally:
        os.unlink(f.name)


class SchemaTests(unittest.TestCase):
    def test_a_tiled_record_parses(self):
        records = parse('record A 1 23\n  field 13 f64 t\n  text "v,%f" t\n')
        self.assertEqual(records[0].size, 23)

    def test_a_gap_or_a_short_record_is_refused(self):
        for text in ('record A 1 23\n  field 14 f64 t\n', 'record A 1 24\n  field 13 f64 t\n',
                     'record A 1 16\n  field 13 u8 t\n  field 14 u8 u\n'):
            with self.assertRaises(binloggen.SchemaError):
                parse(text)

    def test_arguments_must_match_the_conversions(self):
        with self.assertRaises(binloggen.SchemaError):
            parse('record A 1 16\n  field 13 u8 t\n  text "a,%d,b,%d" t\n')

    def test_repeated_codes_are_refused(self):
        with self.assertRaises(binloggen.SchemaError):
            parse('record A 1 16\n  field 13 u8 t\nrecord B 1 16\n  field 13 u8 t\n')

    def test_casts_follow_the_conversion(self):
        records = parse('record A 1 24\n  field 13 u64 t\n  field 21 u8 b\n  text "%llu,%f,%s" t b "x"\n')
        source = binloggen.source(records, "A", "p")
        self.assertIn('(unsigned long long)(t), (double)(b), (const char*)(x)', source)


if __name__ == "__main__":
    unittest.main()
