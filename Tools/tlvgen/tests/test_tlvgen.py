"""Tests of the QMI catalogue generator (run by CTest as tlvgen_unittest)."""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..'))
import tlvgen  # noqa: E402

HEAD = '''unhandled message "NO MSG"
unhandled indication "NO IND"
unhandled indtlv "NO IND TLV"
unhandled resptlv "NO RESP TLV"
'''

SCHEMA = HEAD + '''
message 0x0021 type setState name "qmi::pds::SET"   # a comment "with quotes"
  tlv 0x01 lock { bool enabled }
  tlv 0x10 mask { u64 value }
struct pair { u8 key; f32 value }
message 0x5559 sender "EXT"
  tlv 0x10 pairs { list8 pair items }
  tlv 0x11 url { list8 char text }
  tlv 0x12 blob { u16 total; list16 u8 data }
  tlv 0x13 odd handwritten
indication 0x0046 type spiInd name "IND46"
indtlv 0x0045 0x10 "PPM10"
unhandled indtlv 0x0045 "NO PPM"
resptlv * 0x02 "status"
resptlv 0x0020 0x01 "STATE"
'''


class ParseTests(unittest.TestCase):
    def test_records_messages_and_tables(self):
        s = tlvgen.parse(SCHEMA)
        self.assertEqual([(r.message, r.type_id, r.name) for r in s.records],
                         [(0x21, 1, 'lock'), (0x21, 0x10, 'mask'), (0x5559, 0x10, 'pairs'), (0x5559, 0x11, 'url'),
                          (0x5559, 0x12, 'blob'), (0x5559, 0x13, 'odd')])
        self.assertEqual(s.messages[0], (0x21, 'setState', 'qmi::pds::SET', None))
        self.assertEqual(s.messages[1], (0x5559, None, None, 'EXT'))
        self.assertEqual(tlvgen.fixed_size(s, s.records[0]), 1)
        self.assertEqual(tlvgen.fixed_size(s, s.records[2]), 0)
        self.assertTrue(s.records[5].handwritten)
        self.assertEqual(s.unhandled[('indtlv', 0x45)], 'NO PPM')

    def test_errors(self):
        cases = [
            ('message 0x0001\n  tlv 0x01 a { u8 x }\n  tlv 0x01 b { u8 y }\n', 'used twice in message 0x0001'),
            ('message 0x0001\n  tlv 0x01 a { u8 x }\nmessage 0x0002\n  tlv 0x01 a { u8 y }\n', 'declared twice'),
            ('message 0x0001\n  tlv 0x01 a { u24 x }\n', 'unknown field'),
            ('message 0x0001\n  tlv 0x01 a { list8 thing x }\n', 'unknown element type thing'),
            ('message 0x10000\n', 'out of range'),
            ('message 0x0001\n  tlv 0x100 a { u8 x }\n', 'out of range'),
            ('tlv 0x01 a { u8 x }\n', 'before any message'),
            ('message 0x0001\nmessage 0x0001\n', 'declared twice'),
            ('struct s { list8 u8 x }\n', 'scalars only'),
            ('message 0x0001\n  tlv 0x01 a { u8 x; u8 x }\n', 'used twice'),
            ('bogus\n', 'unknown line'),
        ]
        for text, message in cases:
            with self.assertRaises(tlvgen.SchemaError, msg=text) as caught:
                tlvgen.parse(HEAD + text)
            self.assertIn(message, str(caught.exception), text)
        with self.assertRaises(tlvgen.SchemaError):
            tlvgen.parse('message 0x0001\n')  # no unhandled texts


class GenerateTests(unittest.TestCase):
    def setUp(self):
        self.schema = tlvgen.parse(SCHEMA)
        self.header = tlvgen.generate_header(self.schema, 'pds', 'X', 'a/X.h', 'a/Hand.h')
        self.source = tlvgen.generate_source(self.schema, 'pds', 'X', 'a/X.h')

    def test_header_declares_records_traits_and_typed_messages(self):
        self.assertIn('struct lock {\n    static constexpr uint8_t kType = 0x01;', self.header)
        self.assertIn('    std::vector<pair> items;', self.header)
        self.assertIn('    std::string text;', self.header)
        self.assertIn('static constexpr size_t kPackedSize = 8;', self.header)
        self.assertNotIn('struct odd {', self.header)
        self.assertIn('#include "a/Hand.h"', self.header)
        self.assertIn('struct setState {\n    static constexpr uint16_t kMessageId = 0x0021;', self.header)
        self.assertIn('struct spiInd {', self.header)
        self.assertIn('constexpr size_t kRecordCount = 6;', self.header)

    def test_source_writes_counts_and_checks_them(self):
        self.assertIn('return 1 + 5 * value.items.size();', self.source)
        self.assertIn('return 2 + 2 + 1 * value.data.size();', self.source)
        self.assertIn('value.items.size() <= 255 && valueSize(value) <= kMaxTlvValueLength', self.source)
        self.assertIn('value.data.size() <= 65535', self.source)
        self.assertIn('putLE(cursor, value.items.size(), 1);', self.source)
        self.assertIn('putLE(cursor, value.enabled ? 1u : 0u, 1);', self.source)

    def test_name_tables(self):
        self.assertIn('case 0x0021: return "qmi::pds::SET";', self.source)
        self.assertIn('default: return "NO MSG";', self.source)
        self.assertIn('case 0x5559: return "EXT";', self.source)  # sender name, not in the message table
        self.assertIn('if (messageId == 0x0045) {', self.source)
        self.assertIn('return "NO PPM";', self.source)
        self.assertIn('if (tlvType == 0x02)\n        return "status";', self.source)


# The generated code is built with warnings as errors: every shape of schema must compile warning-free.
SHAPES = {
    'no response TLV names': HEAD + '''
message 0x002F type getTime name "GET_TIME"
  tlv 0x01 nvIdentifier { u32 nvId }
indtlv 0x10 "IND10"
''',
    'no indication TLV names': HEAD + '''
message 0x002F type getTime name "GET_TIME"
resptlv 0x002F 0x01 "TIME"
''',
    'only the unhandled texts': HEAD,
    'lists and handwritten records': SCHEMA,
}
ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), '..', '..', '..'))


def compiler():
    """The project's C++ compiler and warning flags (CTest passes them), else the system's c++."""
    cxx = os.environ.get('VD_CXX') or shutil.which('c++') or shutil.which('g++')
    flags = shlex.split(os.environ.get('VD_CXX_WARNINGS', '-Wall -Wextra'))
    return cxx, flags


HANDWRITTEN = '''#pragma once
namespace pds::tlv {
struct odd {
    static constexpr uint8_t kType = 0x13;
};
} // namespace pds::tlv
namespace qmi {
template <> struct TlvTraits<pds::tlv::odd> {
    static constexpr size_t kFixedSize = 0;
};
} // namespace qmi
'''


class CompileTests(unittest.TestCase):
    def test_every_schema_shape_compiles_without_warnings(self):
        cxx, flags = compiler()
        if not cxx:
            self.skipTest('no C++ compiler')
        with tempfile.TemporaryDirectory() as out:
            runs = {}
            for index, (name, text) in enumerate(SHAPES.items()):
                schema = tlvgen.parse(text)
                folder = 'gen%d' % index
                os.makedirs(os.path.join(out, folder))
                handwritten = '%s/Hand.h' % folder if any(r.handwritten for r in schema.records) else ''
                with open(os.path.join(out, folder, 'Hand.h'), 'w') as f:
                    f.write(HANDWRITTEN)
                with open(os.path.join(out, folder, 'X.h'), 'w') as f:
                    f.write(tlvgen.generate_header(schema, 'pds', 'X', '%s/X.h' % folder, handwritten))
                source = os.path.join(out, folder, 'X.cpp')
                with open(source, 'w') as f:
                    f.write(tlvgen.generate_source(schema, 'pds', 'X', '%s/X.h' % folder))
                runs[name] = subprocess.Popen([cxx, '-std=c++20', *flags, '-Werror', '-fsyntax-only', '-I', out,
                                               '-I', ROOT, source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                              text=True)
            for name, run in runs.items():
                _, errors = run.communicate(timeout=120)
                self.assertEqual(run.returncode, 0, '%s:\n%s' % (name, errors))

if __name__ == '__main__':
    unittest.main()
