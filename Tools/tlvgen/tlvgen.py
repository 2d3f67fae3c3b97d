#!/usr/bin/env python3
"""tlvgen: generates the C++ of a QMI message catalogue and its TLV records from one schema file.

Schema lines (a '#' starts a comment):

    message 0x0021 type setServiceState name "qmi::pds::QMI_PDS_SET_GPS_SERVICE_STATE"
      tlv 0x01 lockState { bool enabled }
      tlv 0x10 services { u64 mask }
    message 0x0066 type setInjectDirectionOfTravel sender "QMI_PDS_INJECT_COURSE_OVER_GROUND"
    message 0x0096                                   # neither a name nor a typed message
      tlv 0x01 signalEnvironmentClassification { u32 classification }
    struct plosInfo { u8 key; f32 value }            # an element of lists
      tlv 0x10 plosInfoList { list8 plosInfo items }
      tlv 0x01 motionData handwritten                # struct and traits written by hand
    indication 0x5558 type DpoStateIndication
    indication 0x0001 name "qmi::pds::QMI_PDS_EVENT_REPORT_IND"
    indtlv 0x10 "..."              indtlv 0x0045 0x10 "..."        (indication TLV names)
    resptlv * 0x02 "..."           resptlv 0x0020 0x01 "..."        (response TLV names)
    unhandled message|indication|indtlv [id]|resptlv [id] "text"   (the text for ids without a name)

Field types: u8 u16 u32 u64 s16 s32 f32 f64 bool; lists: `list8 <element>` (u8 count), `list16 <element>`
(u16 count), `bytes <element>` (no count); an element is a field type, `char` (the list is a
std::string) or a struct. A record's tlv lines follow their message line.

What the generated code does (the wire rules of Platform/Baseband/QMIMessage.h):
- one struct per record in the namespace given, every number zero and every list empty by default, with
  kType and kMessageId;
- qmi::TlvTraits<record>: valueSize, encodable (each counted list within its count, the value within
  65535 bytes), write (fields in declared order, little-endian, packed, a count before a counted list),
  and for records without lists kPackedSize and read;
- the typed messages (`<type>::kMessageId`, `Request`, `Response`, `Indication`);
- the name tables: messageName, senderName, indicationName, indicationTlvName, responseTlvName;
- records(): every record's message id, type, name and fixed size (0 for records with lists).
"""

import argparse
import os
import re
import sys

SCALARS = {
    # schema type: (C++ type, width)
    'u8': ('uint8_t', 1), 'u16': ('uint16_t', 2), 'u32': ('uint32_t', 4), 'u64': ('uint64_t', 8),
    's16': ('int16_t', 2), 's32': ('int32_t', 4), 'f32': ('float', 4), 'f64': ('double', 8),
    'bool': ('bool', 1),
}
LISTS = {'list8': 1, 'list16': 2, 'bytes': 0}
IDENT = r'[A-Za-z_]\w*'


class SchemaError(Exception):
    pass


class Field:
    def __init__(self, kind, type_, name, count=None):
        self.kind, self.type, self.name, self.count = kind, type_, name, count  # kind: scalar|list


class Record:
    def __init__(self, message, type_id, name, fields, handwritten, where):
        self.message, self.type_id, self.name, self.fields = message, type_id, name, fields
        self.handwritten, self.where = handwritten, where

    def has_lists(self):
        return any(f.kind == 'list' for f in self.fields)


class Schema:
    def __init__(self):
        self.messages = []      # (id, type name or None, table name or None, sender name or None)
        self.indications = []   # (id, type name or None, table name or None)
        self.records = []
        self.structs = {}       # name -> fields (scalars only)
        self.indtlv = []        # (indication id or None, tlv type, name)
        self.resptlv = []       # (message id or None, tlv type, name)
        self.unhandled = {}     # key -> text; keys: 'message', 'indication', ('indtlv', id), ('resptlv', id)


def number(text, limit, where):
    try:
        value = int(text, 0)
    except ValueError:
        raise SchemaError('%s: %s is not a number' % (where, text))
    if value < 0 or value > limit:
        raise SchemaError('%s: %s out of range' % (where, text))
    return value


def parse_fields(text, schema, where, allow_lists=True):
    fields = []
    for part in [p.strip() for p in text.split(';') if p.strip()]:
        words = part.split()
        if words[0] in LISTS:
            if not allow_lists:
                raise SchemaError('%s: a struct holds scalars only' % where)
            if len(words) != 3:
                raise SchemaError('%s: expected "%s <element> <name>"' % (where, words[0]))
            element = words[1]
            if element not in SCALARS and element != 'char' and element not in schema.structs:
                raise SchemaError('%s: unknown element type %s' % (where, element))
            fields.append(Field('list', element, words[2], LISTS[words[0]]))
        else:
            if len(words) != 2 or words[0] not in SCALARS:
                raise SchemaError('%s: unknown field "%s"' % (where, part))
            fields.append(Field('scalar', words[0], words[1]))
        if not re.fullmatch(IDENT, fields[-1].name):
            raise SchemaError('%s: bad field name %s' % (where, fields[-1].name))
    names = [f.name for f in fields]
    if len(set(names)) != len(names):
        raise SchemaError('%s: a field name used twice' % where)
    return fields


def parse(text, path='<schema>'):
    schema = Schema()
    message = None
    for lineno, raw in enumerate(text.splitlines(), 1):
        where = '%s:%d' % (path, lineno)
        line = re.sub(r'#(?=(?:[^"]*"[^"]*")*[^"]*$).*', '', raw).strip()
        if not line:
            continue
        words = line.split()
        head = words[0]
        if head == 'message':
            m = re.fullmatch(r'message\s+(0x[0-9A-Fa-f]+)(?:\s+type\s+(%s))?(?:\s+(name|sender)\s+"([^"]*)")?'
                             % IDENT, line)
            if not m:
                raise SchemaError('%s: expected "message <id> [type <name>] [name|sender "<text>"]"' % where)
            mid = number(m.group(1), 0xFFFF, where)
            if any(x[0] == mid for x in schema.messages):
                raise SchemaError('%s: message 0x%04X declared twice' % (where, mid))
            table = m.group(4) if m.group(3) == 'name' else None
            sender = m.group(4) if m.group(3) == 'sender' else None
            schema.messages.append((mid, m.group(2), table, sender))
            message = mid
        elif head == 'indication':
            m = re.fullmatch(r'indication\s+(0x[0-9A-Fa-f]+)(?:\s+type\s+(%s))?(?:\s+name\s+"([^"]*)")?' % IDENT, line)
            if not m:
                raise SchemaError('%s: expected "indication <id> [type <name>] [name "<text>"]"' % where)
            schema.indications.append((number(m.group(1), 0xFFFF, where), m.group(2), m.group(3)))
        elif head == 'struct':
            m = re.fullmatch(r'struct\s+(%s)\s*\{(.*)\}' % IDENT, line)
            if not m:
                raise SchemaError('%s: expected "struct <name> { fields }"' % where)
            schema.structs[m.group(1)] = parse_fields(m.group(2), schema, where, allow_lists=False)
        elif head == 'tlv':
            if message is None:
                raise SchemaError('%s: a tlv before any message' % where)
            m = re.fullmatch(r'tlv\s+(0x[0-9A-Fa-f]+)\s+(%s)\s*(?:\{(.*)\}|(handwritten))' % IDENT, line)
            if not m:
                raise SchemaError('%s: expected "tlv <type> <name> { fields }" or "... handwritten"' % where)
            type_id = number(m.group(1), 0xFF, where)
            name = m.group(2)
            if any(r.message == message and r.type_id == type_id for r in schema.records):
                raise SchemaError('%s: TLV type 0x%02X used twice in message 0x%04X' % (where, type_id, message))
            if any(r.name == name for r in schema.records):
                raise SchemaError('%s: record %s declared twice' % (where, name))
            fields = parse_fields(m.group(3), schema, where) if m.group(3) is not None else []
            if m.group(3) is not None and not fields:
                raise SchemaError('%s: record %s has no fields' % (where, name))
            schema.records.append(Record(message, type_id, name, fields, bool(m.group(4)), where))
        elif head in ('indtlv', 'resptlv'):
            m = re.fullmatch(r'%s\s+(?:(0x[0-9A-Fa-f]+|\*)\s+)?(0x[0-9A-Fa-f]+)\s+"([^"]*)"' % head, line)
            if not m:
                raise SchemaError('%s: expected "%s [<id>|*] <type> "<name>""' % (where, head))
            owner = None if m.group(1) in (None, '*') else number(m.group(1), 0xFFFF, where)
            entry = (owner, number(m.group(2), 0xFFFF, where), m.group(3))
            (schema.indtlv if head == 'indtlv' else schema.resptlv).append(entry)
        elif head == 'unhandled':
            m = re.fullmatch(r'unhandled\s+(message|indication|indtlv|resptlv)(?:\s+(0x[0-9A-Fa-f]+))?\s+"([^"]*)"',
                             line)
            if not m:
                raise SchemaError('%s: expected "unhandled <table> [<id>] "<text>""' % where)
            owner = number(m.group(2), 0xFFFF, where) if m.group(2) else None
            key = m.group(1) if m.group(1) in ('message', 'indication') else (m.group(1), owner)
            schema.unhandled[key] = m.group(3)
        else:
            raise SchemaError('%s: unknown line "%s"' % (where, head))
    for key in ('message', 'indication', ('indtlv', None), ('resptlv', None)):
        if key not in schema.unhandled:
            raise SchemaError('%s: no "unhandled %s" text' % (path, key if isinstance(key, str) else key[0]))
    return schema


# --- generation -------------------------------------------------------------------------------------

def element_cpp(schema, element):
    if element == 'char':
        return 'char'
    if element in SCALARS:
        return SCALARS[element][0]
    return element


def element_width(schema, element):
    if element == 'char':
        return 1
    if element in SCALARS:
        return SCALARS[element][1]
    return sum(SCALARS[f.type][1] for f in schema.structs[element])


def member_decl(schema, f):
    if f.kind == 'scalar':
        cpp = SCALARS[f.type][0]
        return '%s %s = %s;' % (cpp, f.name, 'false' if cpp == 'bool' else '0')
    if f.type == 'char':
        return 'std::string %s;' % f.name
    return 'std::vector<%s> %s;' % (element_cpp(schema, f.type), f.name)


def fixed_size(schema, record):
    if record.has_lists():
        return 0
    return sum(SCALARS[f.type][1] for f in record.fields)


def write_scalar(type_, expr):
    if type_ == 'bool':
        return 'putLE(c, %s ? 1u : 0u, 1);' % expr
    if type_ in ('f32', 'f64'):
        return 'putFloat(c, %s);' % expr
    return 'putLE(c, uint64_t(%s), %d);' % (expr, SCALARS[type_][1])


def read_scalar(type_, expr):
    cpp, width = SCALARS[type_]
    if type_ == 'bool':
        return '%s = getLE(b, 1) != 0; b += 1;' % expr
    if type_ in ('f32', 'f64'):
        return 'getFloat(b, %s);' % expr
    return '%s = %s(getLE(b, %d)); b += %d;' % (expr, cpp, width, width)


def generate_header(schema, ns, stem, include, handwritten_include):
    out = ['// Generated by Tools/tlvgen from %s.tlvschema. Do not edit.' % stem, '#pragma once',
           '#include "Platform/Baseband/QMIMessage.h"', '', '#include <cstddef>', '#include <cstdint>',
           '#include <string>', '#include <vector>', '']
    out.append('namespace %s::tlv {' % ns)
    for name, fields in schema.structs.items():
        out.append('struct %s {' % name)
        for f in fields:
            out.append('    %s' % member_decl(schema, f))
        out.append('};')
    for r in schema.records:
        if r.handwritten:
            continue
        out.append('// 0x%04X TLV 0x%02X' % (r.message, r.type_id))
        out.append('struct %s {' % r.name)
        out.append('    static constexpr uint8_t kType = 0x%02X;' % r.type_id)
        out.append('    static constexpr uint16_t kMessageId = 0x%04X;' % r.message)
        for f in r.fields:
            out.append('    %s' % member_decl(schema, f))
        out.append('};')
    out.append('} // namespace %s::tlv' % ns)
    out.append('')
    if handwritten_include:
        out.append('#include "%s"' % handwritten_include)
        out.append('')
    out.append('namespace qmi {')
    for r in schema.records:
        if r.handwritten:
            continue
        full = '%s::tlv::%s' % (ns, r.name)
        out.append('template <> struct TlvTraits<%s> {' % full)
        size = fixed_size(schema, r)
        out.append('    static constexpr size_t kFixedSize = %d;' % size)
        if size:
            out.append('    static constexpr size_t kPackedSize = %d;' % size)
            out.append('    static void read(%s& value, const uint8_t* bytes);' % full)
        out.append('    static size_t valueSize(const %s& value);' % full)
        out.append('    static bool encodable(const %s& value);' % full)
        out.append('    static void write(const %s& value, uint8_t*& cursor);' % full)
        out.append('};')
    out.append('} // namespace qmi')
    out.append('')
    out.append('namespace %s {' % ns)
    for mid, type_name, _, _ in schema.messages:
        if not type_name:
            continue
        out.append('struct %s {' % type_name)
        out.append('    static constexpr uint16_t kMessageId = 0x%04X;' % mid)
        out.append('    struct Request : qmi::MutableMessageBase {')
        out.append('        Request() : qmi::MutableMessageBase(kMessageId) {}')
        out.append('    };')
        out.append('    struct Response : qmi::ResponseBase {')
        out.append('        Response(const uint8_t* bytes, size_t length) : qmi::ResponseBase(bytes, length) {}')
        out.append('    };')
        out.append('};')
    for mid, type_name, _ in schema.indications:
        if not type_name:
            continue
        out.append('struct %s {' % type_name)
        out.append('    static constexpr uint16_t kMessageId = 0x%04X;' % mid)
        out.append('    struct Indication : qmi::MessageBase {')
        out.append('        Indication(const uint8_t* bytes, size_t length) : qmi::MessageBase(bytes, length) {}')
        out.append('    };')
        out.append('};')
    out.append('')
    out.append('// The name tables of the logs.')
    out.append('std::string messageName(uint16_t messageId);')
    out.append('// The name a sender logs: the table\'s, else its own ("" for an id without a name).')
    out.append('std::string senderName(uint16_t messageId);')
    out.append('std::string indicationName(uint16_t messageId);')
    out.append('std::string indicationTlvName(uint16_t messageId, uint16_t tlvType);')
    out.append('std::string responseTlvName(uint16_t messageId, uint16_t tlvType);')
    out.append('')
    out.append('struct RecordInfo {')
    out.append('    uint16_t messageId;')
    out.append('    uint8_t type;')
    out.append('    const char* name;')
    out.append('    size_t fixedSize; // 0: the record holds lists')
    out.append('};')
    out.append('constexpr size_t kRecordCount = %d;' % len(schema.records))
    out.append('const RecordInfo* records();')
    out.append('} // namespace %s' % ns)
    return '\n'.join(out) + '\n'


def cstr(text):
    return '"%s"' % text.replace('\\', '\\\\').replace('"', '\\"')


def generate_source(schema, ns, stem, include):
    out = ['// Generated by Tools/tlvgen from %s.tlvschema. Do not edit.' % stem, '#include "%s"' % include, '',
           '#include <cstring>', '', 'namespace {', '',
           '// A catalogue without records or lists leaves some of these unused.',
           '[[maybe_unused]] inline void putLE(uint8_t*& c, uint64_t v, int width) {',
           '    for (int i = 0; i < width; ++i)', '        *c++ = uint8_t(v >> (8 * i));', '}',
           'template <class F> [[maybe_unused]] inline void putFloat(uint8_t*& c, F v) {',
           '    std::memcpy(c, &v, sizeof v); // little-endian hosts only (QMIServiceMsg.cpp)', '    c += sizeof v;',
           '}', '[[maybe_unused]] inline uint64_t getLE(const uint8_t* b, int width) {', '    uint64_t v = 0;',
           '    for (int i = 0; i < width; ++i)', '        v |= uint64_t(b[i]) << (8 * i);', '    return v;', '}',
           'template <class F> [[maybe_unused]] inline void getFloat(const uint8_t*& b, F& v) {', '    std::memcpy(&v, b, sizeof v);',
           '    b += sizeof v;', '}', '', '} // namespace', '', 'namespace qmi {', '']
    for r in schema.records:
        if r.handwritten:
            continue
        full = '%s::tlv::%s' % (ns, r.name)
        size_terms = []
        enc = []
        wr = []
        for f in r.fields:
            if f.kind == 'scalar':
                size_terms.append(str(SCALARS[f.type][1]))
                wr.append('    %s' % write_scalar(f.type, 'value.%s' % f.name))
                continue
            width = element_width(schema, f.type)
            size_terms.append('%d + %d * value.%s.size()' % (f.count, width, f.name))
            if f.count:
                enc.append('value.%s.size() <= %d' % (f.name, 0xFF if f.count == 1 else 0xFFFF))
                wr.append('    putLE(cursor, value.%s.size(), %d);' % (f.name, f.count))
            wr.append('    for (const auto& e : value.%s) {' % f.name)
            if f.type in schema.structs:
                for sf in schema.structs[f.type]:
                    wr.append('        %s' % write_scalar(sf.type, 'e.%s' % sf.name))
            elif f.type == 'char':
                wr.append('        putLE(cursor, uint8_t(e), 1);')
            else:
                wr.append('        %s' % write_scalar(f.type, 'e'))
            wr.append('    }')
        wr = [w.replace('putLE(c,', 'putLE(cursor,').replace('putFloat(c,', 'putFloat(cursor,') for w in wr]
        out.append('size_t TlvTraits<%s>::valueSize(const %s& value) {' % (full, full))
        if not r.has_lists():
            out.append('    (void)value;')
        out.append('    return %s;' % ' + '.join(size_terms))
        out.append('}')
        out.append('bool TlvTraits<%s>::encodable(const %s& value) {' % (full, full))
        enc.append('valueSize(value) <= kMaxTlvValueLength')
        out.append('    return %s;' % ' && '.join(enc))
        out.append('}')
        out.append('void TlvTraits<%s>::write(const %s& value, uint8_t*& cursor) {' % (full, full))
        out.extend(wr)
        out.append('}')
        if fixed_size(schema, r):
            out.append('void TlvTraits<%s>::read(%s& value, const uint8_t* b) {' % (full, full))
            for f in r.fields:
                out.append('    %s' % read_scalar(f.type, 'value.%s' % f.name))
            out.append('}')
        out.append('')
    out.append('} // namespace qmi')
    out.append('')
    out.append('namespace %s {' % ns)
    out.append('')
    out.append('std::string messageName(uint16_t messageId) {')
    out.append('    switch (messageId) {')
    for mid, _, table, _ in schema.messages:
        if table is not None:
            out.append('    case 0x%04X: return %s;' % (mid, cstr(table)))
    out.append('    default: return %s;' % cstr(schema.unhandled['message']))
    out.append('    }')
    out.append('}')
    out.append('')
    out.append('std::string senderName(uint16_t messageId) {')
    out.append('    switch (messageId) {')
    for mid, _, table, sender in schema.messages:
        text = table if table is not None else sender
        if text is not None:
            out.append('    case 0x%04X: return %s;' % (mid, cstr(text)))
    out.append('    default: return "";')
    out.append('    }')
    out.append('}')
    out.append('')
    out.append('std::string indicationName(uint16_t messageId) {')
    out.append('    switch (messageId) {')
    for mid, _, table in schema.indications:
        if table is not None:
            out.append('    case 0x%04X: return %s;' % (mid, cstr(table)))
    out.append('    default: return %s;' % cstr(schema.unhandled['indication']))
    out.append('    }')
    out.append('}')
    out.append('')
    for table, fname in (('indtlv', 'indicationTlvName'), ('resptlv', 'responseTlvName')):
        entries = schema.indtlv if table == 'indtlv' else schema.resptlv
        out.append('std::string %s(uint16_t messageId, uint16_t tlvType) {' % fname)
        # A table without names for one or both of them leaves the parameter unread.
        out.append('    (void)messageId;')
        out.append('    (void)tlvType;')
        # Entries for any message come first (resptlv *), then those of one message with its own default.
        for owner, tlv_type, name in entries:
            if owner is None and table == 'resptlv':
                out.append('    if (tlvType == 0x%02X)' % tlv_type)
                out.append('        return %s;' % cstr(name))
        owners = sorted({o for o, _, _ in entries if o is not None} |
                        {k[1] for k in schema.unhandled if isinstance(k, tuple) and k[0] == table and k[1] is not None})
        for owner in owners:
            out.append('    if (messageId == 0x%04X) {' % owner)
            for o, tlv_type, name in entries:
                if o == owner:
                    out.append('        if (tlvType == 0x%02X)' % tlv_type)
                    out.append('            return %s;' % cstr(name))
            text = schema.unhandled.get((table, owner), schema.unhandled[(table, None)])
            out.append('        return %s;' % cstr(text))
            out.append('    }')
        if table == 'indtlv':
            out.append('    switch (tlvType) {')
            for owner, tlv_type, name in entries:
                if owner is None:
                    out.append('    case 0x%02X: return %s;' % (tlv_type, cstr(name)))
            out.append('    default: return %s;' % cstr(schema.unhandled[(table, None)]))
            out.append('    }')
        else:
            out.append('    return %s;' % cstr(schema.unhandled[(table, None)]))
        out.append('}')
        out.append('')
    out.append('const RecordInfo* records() {')
    if schema.records:
        out.append('    static const RecordInfo table[kRecordCount] = {')
        for r in schema.records:
            size = 'qmi::TlvTraits<tlv::%s>::kFixedSize' % r.name
            out.append('        {0x%04X, 0x%02X, "%s", %s},' % (r.message, r.type_id, r.name, size))
        out.append('    };')
        out.append('    return table;')
    else:
        out.append('    return nullptr; // no records: an array of none is not C++')
    out.append('}')
    out.append('')
    out.append('} // namespace %s' % ns)
    return '\n'.join(out) + '\n'


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n', 1)[0])
    ap.add_argument('schema')
    ap.add_argument('--out-dir', required=True)
    ap.add_argument('--include-prefix', required=True)
    ap.add_argument('--namespace', default='pds')
    ap.add_argument('--handwritten', default='', help='header (from the root) of the handwritten records')
    args = ap.parse_args(argv)
    stem = os.path.splitext(os.path.basename(args.schema))[0]
    with open(args.schema, encoding='utf-8') as f:
        text = f.read()
    try:
        schema = parse(text, args.schema)
    except SchemaError as e:
        print('tlvgen: %s' % e, file=sys.stderr)
        return 1
    include = '%s/%s.h' % (args.include_prefix, stem)
    os.makedirs(args.out_dir, exist_ok=True)
    outputs = {
        os.path.join(args.out_dir, stem + '.h'): generate_header(schema, args.namespace, stem, include,
                                                                 args.handwritten),
        os.path.join(args.out_dir, stem + '.cpp'): generate_source(schema, args.namespace, stem, include),
    }
    for path, content in outputs.items():
        old = None
        if os.path.exists(path):
            with open(path, encoding='utf-8') as f:
                old = f.read()
        if old != content:
            with open(path, 'w', encoding='utf-8') as f:
                f.write(content)
    return 0


if __name__ == '__main__':
    sys.exit(main())
