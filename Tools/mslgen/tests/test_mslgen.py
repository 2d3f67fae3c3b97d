"""Tests of the motion-sensor log message generator (run by CTest as mslgen_unittest)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..'))
import mslgen  # noqa: E402

SCHEMA = '''
# a comment
message Sample [copyable] {
  2 zeta float
  1 alpha double
  3 count uint32 = 7
  4 flag bool
  5 name string
  6 values repeated float
}
message Holder [pointers-last] {
  1 super Sample [mutable=mutableSample]
  2 extra double
  3 list repeated Sample
}
'''


class ParseTests(unittest.TestCase):
    def test_fields_options_and_orders(self):
        msgs = mslgen.parse(SCHEMA)
        sample, holder = msgs
        self.assertEqual([f.tag for f in sample.by_tag()], [1, 2, 3, 4, 5, 6])
        self.assertEqual([f.name for f in sample.by_name()], ['alpha', 'count', 'flag', 'name', 'values', 'zeta'])
        # Scalars by decreasing width, then name.
        self.assertEqual([f.name for f in sample.scalars()], ['alpha', 'count', 'zeta', 'flag'])
        self.assertEqual(sample.fields[2].initial, '7')
        self.assertTrue(sample.options['copyable'])
        self.assertEqual(holder.fields[0].options['mutable'], 'mutableSample')

    def test_text_order_is_byte_order(self):
        msgs = mslgen.parse('message M {\n 1 basebandSpeed double\n 2 bTConnection double\n 3 accel float\n}\n')
        self.assertEqual([f.name for f in msgs[0].by_name()], ['accel', 'bTConnection', 'basebandSpeed'])

    def test_errors(self):
        bad = {
            'message M {\n 1 a float\n 1 b float\n}\n': 'used twice',
            'message M {\n 1 a float\n 2 a float\n}\n': 'used twice',
            'message M {\n 1 a Unknown\n}\n': 'unknown type',
            'message M {\n 1 a float\n': 'not closed',
            'message M {\n 0 a float\n}\n': 'out of range',
            'message M {\n 1 new float\n}\n': 'keyword',
            'message M {\n 1 a repeated float = 3\n}\n': 'initial value',
            'message M [odd] {\n}\n': 'unknown message option',
            'message M {\n one a float\n}\n': 'expected',
            'message M {\n}\nmessage M {\n}\n': 'also declared',
            'message N {\n}\nmessage M [copyable] {\n 1 n N\n}\n': 'copyable',
        }
        for text, what in bad.items():
            with self.subTest(text=text):
                with self.assertRaises(mslgen.SchemaError) as ctx:
                    mslgen.check(mslgen.parse(text, 'x.mslschema'))
                self.assertIn(what, str(ctx.exception))


class GenerateTests(unittest.TestCase):
    def setUp(self):
        self.files = mslgen.generate([('Dir/Things.mslschema', SCHEMA)], '/tmp', 'Shared/X', 'NS', None)

    def test_outputs(self):
        self.assertEqual(sorted(self.files), ['Things.cpp', 'Things.h'])
        h = self.files['Things.h']
        self.assertIn('namespace NS {', h)
        self.assertIn('class Sample final : public PB::Base {', h)
        self.assertIn('Sample(const Sample& other);', h)
        self.assertIn('Holder(const Holder&) = delete;', h)
        self.assertIn('uint32_t count = 7; // 3', h)
        self.assertIn('Sample* mutableSample() { return mutableSuper(); }', h)
        self.assertIn('Sample* addList();', h)

    def test_member_order(self):
        h = self.files['Things.h']
        sample = h[h.index('class Sample final'):h.index('class Holder final')]
        order = [sample.index(x) for x in ('std::vector<float> values', 'std::unique_ptr<std::string> name',
                                           'double alpha', 'uint32_t count', 'float zeta', 'bool flag',
                                           'struct __attribute__((packed)) Has')]
        self.assertEqual(order, sorted(order))
        holder = h[h.index('class Holder final'):]
        # pointers-last: super after the scalars.
        self.assertLess(holder.index('double extra'), holder.index('std::unique_ptr<Sample> super'))

    def test_encoding_in_tag_order_and_text_in_name_order(self):
        cpp = self.files['Things.cpp']
        write = cpp[cpp.index('void Sample::writeTo'):cpp.index('void Sample::formatText')]
        tags = [write.index(', %d);' % t) for t in (1, 2, 3, 4, 5)]
        self.assertEqual(tags, sorted(tags))
        text = cpp[cpp.index('void Sample::formatText'):]
        names = [text.index('"%s"' % n) for n in ('alpha', 'count', 'flag', 'name', 'values', 'zeta')]
        self.assertEqual(names, sorted(names))
        # Repeated scalars take packed runs as well.
        self.assertIn('if ((key & 7) == 2) {', cpp)

    def test_includes_follow_references_across_files(self):
        files = mslgen.generate([('A.mslschema', 'message A {\n 1 b B\n}\n'),
                                 ('B.mslschema', 'message B {\n 1 x float\n}\n')], '/tmp', 'P', 'NS', None)
        self.assertIn('#include "P/B.h"', files['A.cpp'])
        self.assertIn('class B;', files['A.h'])
        self.assertNotIn('#include "P/B.h"', files['A.h'])


if __name__ == '__main__':
    unittest.main()
