"""Tests of the activity-log record generator (run by CTest as alrecgen_unittest)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..'))
import alrecgen  # noqa: E402

SCHEMA = '''
# a comment
record Inner {
  enum Kind { -1 kNone, 0 kZero, 3 kThree }
  2 kind Kind optional
  1 when double required
}
record Outer {
  enum Kind = Inner.Kind
  1 inner Inner required
  2 other Inner optional
  3 name string optional
  4 kind Inner.Kind optional
}
'''


class ParseTests(unittest.TestCase):
    def test_fields_labels_and_enums(self):
        recs = alrecgen.parse(SCHEMA)
        alrecgen.resolve(recs)
        inner, outer = recs
        self.assertEqual([f.tag for f in inner.by_tag()], [1, 2])
        self.assertEqual(inner.enums[0].values, [(-1, 'kNone'), (0, 'kZero'), (3, 'kThree')])
        self.assertEqual(outer.enums[0].values, inner.enums[0].values)
        kind = outer.fields[3]
        self.assertTrue(kind.is_enum and kind.has_flag)
        self.assertEqual(alrecgen.enum_cpp(kind), 'Inner::Kind')
        self.assertTrue(outer.fields[0].is_record and outer.fields[0].required)

    def test_errors(self):
        bad = {
            'record A {\n 1 x double sometimes\n}\n': 'unknown label',
            'record A {\n 1 x double required\n 1 y double required\n}\n': 'used twice',
            'record A {\n 1 x Missing required\n}\n': 'unknown kind',
            'record A {\n 1 x B.Kind required\n}\n': 'unknown enumeration',
            'record A {\n 1 s string required\n}\n': 'optional',
            'record A {\n enum E { 0 kA }\n enum F { 1 kA }\n}\n': 'also in',
            'record A {\n 1 x double required\n': 'not closed',
        }
        for text, message in bad.items():
            with self.subTest(text=text):
                with self.assertRaises(alrecgen.SchemaError) as e:
                    alrecgen.resolve(alrecgen.parse(text))
                self.assertIn(message, str(e.exception))


class GenerateTests(unittest.TestCase):
    def test_code_follows_the_labels(self):
        files = alrecgen.generate([('S.alschema', SCHEMA)], 'X')
        h, cpp = files['S.h'], files['S.cpp']
        # An optional enum reads its first value while unset.
        self.assertIn('return fHasKind ? static_cast<Inner::Kind>(fKind) : Inner::kNone;', h)
        # A required record asserts before writing; an optional one is written only while set.
        self.assertIn('PV_ASSERT_MSG(fInner, "Outer::writeTo: inner is not set");', cpp)
        self.assertIn('    if (fOther)\n        w.writeSubmessage(*fOther, 2);', cpp)
        # A required scalar is always written.
        self.assertIn('    w.write(fWhen, 1);', cpp)
        # Nested records count towards the required-record check.
        self.assertIn('fInner && fInner->hasRequiredRecords()', cpp)
        self.assertIn('(!fOther || fOther->hasRequiredRecords())', cpp)


if __name__ == '__main__':
    unittest.main()
