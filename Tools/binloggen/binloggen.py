#!/usr/bin/env python3
"""binloggen: generates the binary sensor log's record classes from their schema (a .binlog file).

usage: binloggen.py SCHEMA --out-dir DIR --include-prefix PREFIX

Writes DIR/<stem>.h (the classes) and DIR/<stem>Generated.cpp (serialize, deserialize, getSize, toString
and the type registry). Refuses a schema whose fields do not tile each record exactly (from byte 5, or
13 after Time, to the checksum at size - 2), whose codes or names repeat, or whose text line's
conversions do not match its arguments. Exit status 1 with a message on stderr on any refusal.
"""
import argparse
import os
import re
import shlex
import sys

WIDTH = {"u8": 1, "i8": 1, "u16": 2, "i16": 2, "u32": 4, "i32": 4, "u64": 8, "f32": 4, "f64": 8}
CTYPE = {"u8": "uint8_t", "i8": "int8_t", "u16": "uint16_t", "i16": "int16_t", "u32": "uint32_t",
         "i32": "int32_t", "u64": "uint64_t", "f32": "float", "f64": "double"}
CONVERSION = re.compile(r"%(%|[-+ #0]*\d*(?:\.\d*)?(hh|h|ll|l)?([diouxXfFeEgGcs]))")


class SchemaError(Exception):
    pass


class Field:
    def __init__(self, offset, kind, name, count=1, bits=None):
        self.offset, self.kind, self.name, self.count, self.bits = offset, kind, name, count, bits

    @property
    def width(self):
        return WIDTH[self.kind] * self.count


class Record:
    def __init__(self, name, code, size, notime, custom, line):
        self.name, self.code, self.size, self.notime, self.custom = name, code, size, notime, custom
        self.fields, self.text, self.args, self.line = [], None, [], line


def parse(path):
    records, byname = [], {}
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = "%s:%d" % (path, number)
            try:
                words = shlex.split(line, posix=True)
            except ValueError as e:
                raise SchemaError("%s: %s" % (where, e))
            head = words[0]
            if head == "record":
                if len(words) < 4:
                    raise SchemaError("%s: record needs a name, a code and a size" % where)
                flags = set(words[4:])
                if flags - {"notime", "custom"}:
                    raise SchemaError("%s: unknown flags %s" % (where, sorted(flags - {"notime", "custom"})))
                current = Record(words[1], int(words[2]), int(words[3]), "notime" in flags, "custom" in flags,
                                 where)
                if current.name in byname:
                    raise SchemaError("%s: %s declared twice" % (where, current.name))
                records.append(current)
                byname[current.name] = current
                continue
            if current is None:
                raise SchemaError("%s: %s outside a record" % (where, head))
            if head == "field":
                m = re.fullmatch(r"(\w+)(?:\[(\d+)\])?", words[2])
                if not m or m.group(1) not in WIDTH:
                    raise SchemaError("%s: unknown kind %s" % (where, words[2]))
                current.fields.append(Field(int(words[1]), m.group(1), words[3], int(m.group(2) or 1)))
            elif head == "bits":
                bits = []
                name = ""
                specs = words[3:]
                if specs and ":" not in specs[0]:
                    name, specs = specs[0], specs[1:]
                for spec in specs:
                    flag, _, bit = spec.partition(":")
                    bits.append((flag, int(bit)))
                if words[2] not in ("u8", "u16") or any(b >= WIDTH[words[2]] * 8 for _, b in bits):
                    raise SchemaError("%s: bits need u8 or u16 and bits inside them" % where)
                current.fields.append(Field(int(words[1]), words[2], name, 1, bits))
            elif head == "layout":
                other = byname.get(words[1])
                if other is None:
                    raise SchemaError("%s: layout of unknown type %s" % (where, words[1]))
                current.fields.extend(other.fields)
            elif head == "text":
                if words[1] == "custom":
                    current.text = None
                else:
                    current.text, current.args = words[1], words[2:]
            else:
                raise SchemaError("%s: unknown line %s" % (where, head))
    check(records)
    return records


def check(records):
    codes = {}
    for r in records:
        if not 0 < r.code < 256 or not 0 < r.size < 256:
            raise SchemaError("%s: code and size must fit a byte" % r.line)
        if r.code in codes:
            raise SchemaError("%s: code %d used by %s too" % (r.line, r.code, codes[r.code]))
        codes[r.code] = r.name
        position = 5 if r.notime else 13
        for f in r.fields:
            if f.offset != position:
                raise SchemaError("%s: %s: field at %d, expected %d" % (r.line, r.name, f.offset, position))
            position += f.width
        if position != r.size - 2:
            raise SchemaError("%s: %s: fields end at %d, checksum expected at %d" %
                              (r.line, r.name, position, r.size - 2))
        if r.text is not None:
            conversions = [m for m in CONVERSION.finditer(r.text) if m.group(1) != "%"]
            if len(conversions) != len(r.args):
                raise SchemaError("%s: %s: %d conversions, %d arguments" %
                                  (r.line, r.name, len(conversions), len(r.args)))


def cast(conversion):
    letter, size = conversion.group(3), conversion.group(2)
    if letter == "s":
        return "(const char*)"
    if letter in "fFeEgG":
        return "(double)"
    if size == "ll":
        return "(long long)" if letter in "di" else "(unsigned long long)"
    return "(int)" if letter in "dic" else "(unsigned)"


def members(r):
    out = []
    for f in r.fields:
        if f.bits:
            out.extend("    bool %s = false;" % name for name, _ in f.bits)
            if f.name:
                t = CTYPE[f.kind]
                out.append("    // The flags as one value (bit n of the record's field).")
                out.append("    %s %s() const { return %s(%s); }" % (t, f.name, t, " | ".join(
                    "(%s ? 1u << %d : 0u)" % (n, b) for n, b in f.bits)))
                out.append("    void set%s(%s v) { %s }" % (f.name[:1].upper() + f.name[1:], t, " ".join(
                    "%s = (v >> %d) & 1u;" % (n, b) for n, b in f.bits)))
        elif f.count > 1:
            out.append("    %s %s[%d] = {};" % (CTYPE[f.kind], f.name, f.count))
        else:
            out.append("    %s %s = 0;" % (CTYPE[f.kind], f.name))
    return out


def header(records, stem):
    out = ["// Generated by Tools/binloggen from %s.binlog; do not edit." % stem,
           "// The binary sensor log's record types: a fixed layout each, read and written little-endian.",
           "#pragma once", "#include <cstddef>", "#include <cstdint>", "#include <memory>", "#include <string>", "",
           "namespace QJBinaryLogTypes {", "",
           "// Record header: marker, format version, size (header and checksum included), type code.",
           "constexpr uint8_t kMarker = 0x40;", "constexpr uint8_t kFormatVersion = 0x30;",
           "constexpr size_t kHeaderSize = 5;", "",
           "class BinaryData {", "public:", "    virtual ~BinaryData();",
           "    // Writes the whole record into buffer; false, with nothing written, when capacity is short.",
           "    virtual bool serialize(uint8_t* buffer, size_t capacity, size_t& written) const = 0;",
           "    // Reads a record of this type at offset; false on a short buffer, a foreign header or a",
           "    // checksum that does not match (the fields are read already then).",
           "    virtual bool deserialize(const uint8_t* buffer, size_t length, size_t offset) = 0;",
           "    // The record's text line.", "    virtual void toString(std::string& out) const = 0;",
           "    // The record's size (for FallStats, the size of its version).",
           "    virtual int getSize() const = 0;",
           "    // The bytes serialize writes: getSize but where a type writes more than it reports.",
           "    virtual int serializedSize() const { return getSize(); }",
           "    virtual uint8_t typeCode() const = 0;", "    virtual const char* typeName() const = 0;", "",
           "    double Time = 0;", "    // The checksum the last deserialize read.", "    uint16_t checksum = 0;",
           "};", ""]
    for r in records:
        out.append("class %s final : public BinaryData {" % r.name)
        out.append("public:")
        out.append("    static constexpr uint8_t kCode = %d;" % r.code)
        out.append("    static constexpr int kSize = %d;" % r.size)
        out.append("    static constexpr const char* kName = \"%s\";" % r.name)
        out.extend(members(r))
        out.append("    bool serialize(uint8_t* buffer, size_t capacity, size_t& written) const override;")
        out.append("    bool deserialize(const uint8_t* buffer, size_t length, size_t offset) override;")
        out.append("    void toString(std::string& out) const override;")
        out.append("    int getSize() const override;")
        if r.custom:
            out.append("    int serializedSize() const override;")
        out.append("    uint8_t typeCode() const override { return kCode; }")
        out.append("    const char* typeName() const override { return kName; }")
        out.append("};")
        out.append("")
    out += ["// The layout table: every field's offset, width and, for flag fields, the bits in use.",
            "struct FieldLayout {", "    uint8_t offset;", "    uint8_t width;", "    uint16_t bitMask;",
            "    const char* name;", "};", "struct RecordLayout {", "    uint8_t code;", "    uint8_t size;",
            "    const char* name;", "    const FieldLayout* fields;", "    size_t fieldCount;", "};",
            "const RecordLayout* recordLayouts(size_t& count);", "",
            "// A new record of the type with this code; null for a code no type has.",
            "std::unique_ptr<BinaryData> makeRecord(uint8_t code);",
            "// The fixed size of the type with this code (FallStats: its largest); 0 for an unknown code.",
            "int sizeOfCode(uint8_t code);", "", "} // namespace QJBinaryLogTypes", ""]
    return "\n".join(out)


def put(f, value):
    if f.count > 1:
        return ["    for (int i = 0; i < %d; ++i)" % f.count,
                "        put%s(p + %d + i * %d, %s[i]);" % (f.kind.upper(), f.offset, WIDTH[f.kind], f.name)]
    return ["    put%s(p + %d, %s);" % (f.kind.upper(), f.offset, value)]


def serializer(r):
    out = []
    if not r.custom:
        out.append("bool %s::serialize(uint8_t* buffer, size_t capacity, size_t& written) const {" % r.name)
        out.append("    if (!buffer || capacity < size_t(kSize))")
        out.append("        return false;")
        out.append("    uint8_t* p = buffer;")
        out.append("    writeHeader(p, kSize, kCode);")
        if not r.notime:
            out.append("    putF64(p + 5, Time);")
        for f in r.fields:
            if f.bits:
                expr = " | ".join("(%s ? 1u << %d : 0u)" % (name, bit) for name, bit in f.bits)
                out += put(f, "%s(%s)" % (CTYPE[f.kind], expr))
            else:
                out += put(f, f.name)
        out.append("    putChecksum(p, kSize);")
        out.append("    written = size_t(kSize);")
        out.append("    return true;")
        out.append("}")
        out.append("")
        out.append("bool %s::deserialize(const uint8_t* buffer, size_t length, size_t offset) {" % r.name)
        out.append("    const uint8_t* p = checkHeader(buffer, length, offset, kSize, kCode);")
        out.append("    if (!p)")
        out.append("        return false;")
        if not r.notime:
            out.append("    Time = getF64(p + 5);")
        for f in r.fields:
            if f.bits:
                out.append("    {")
                out.append("        const unsigned v = get%s(p + %d);" % (f.kind.upper(), f.offset))
                out += ["        %s = (v >> %d) & 1u;" % (name, bit) for name, bit in f.bits]
                out.append("    }")
            elif f.count > 1:
                out.append("    for (int i = 0; i < %d; ++i)" % f.count)
                out.append("        %s[i] = get%s(p + %d + i * %d);" % (f.name, f.kind.upper(), f.offset,
                                                                     WIDTH[f.kind]))
            else:
                out.append("    %s = get%s(p + %d);" % (f.name, f.kind.upper(), f.offset))
        out.append("    return verifyChecksum(p, kSize, checksum);")
        out.append("}")
        out.append("")
        out.append("int %s::getSize() const {" % r.name)
        out.append("    return kSize;")
        out.append("}")
        out.append("")
    if r.text is not None:
        conversions = [m for m in CONVERSION.finditer(r.text) if m.group(1) != "%"]
        args = "".join(", %s(%s)" % (cast(c), a) for c, a in zip(conversions, r.args))
        fmt = r.text.replace("\\", "\\\\").replace('"', '\\"')
        out.append("void %s::toString(std::string& out) const {" % r.name)
        out.append("    formatLine(out, \"%s\"%s);" % (fmt, args))
        out.append("}")
        out.append("")
    return out


def source(records, stem, prefix):
    out = ["// Generated by Tools/binloggen from %s.binlog; do not edit." % stem,
           "#include \"%s/%s.h\"" % (prefix, stem),
           "#include \"%s/QJBinaryLogTypesCodec.h\"" % prefix, "", "#include <iterator>", "",
           "namespace QJBinaryLogTypes {", "", "using namespace Codec;", "",
           "BinaryData::~BinaryData() = default;", ""]
    for r in records:
        out += serializer(r)
    for r in records:
        out.append("static const FieldLayout k%sFields[] = {" % r.name)
        for f in r.fields:
            mask = sum(1 << b for _, b in f.bits) if f.bits else 0
            name = (f.name or ",".join(n for n, _ in f.bits)) if f.bits else f.name
            out.append("    {%d, %d, 0x%x, \"%s\"}," % (f.offset, f.width, mask, name))
        out.append("};")
    out.append("static const RecordLayout kLayouts[] = {")
    for r in records:
        out.append("    {%d, %d, \"%s\", k%sFields, std::size(k%sFields)}," % (r.code, r.size, r.name, r.name, r.name))
    out += ["};", "", "const RecordLayout* recordLayouts(size_t& count) {", "    count = std::size(kLayouts);",
            "    return kLayouts;", "}", ""]
    out.append("std::unique_ptr<BinaryData> makeRecord(uint8_t code) {")
    out.append("    switch (code) {")
    for r in records:
        out.append("    case %d:" % r.code)
        out.append("        return std::make_unique<%s>();" % r.name)
    out += ["    default:", "        return nullptr;", "    }", "}", ""]
    out.append("int sizeOfCode(uint8_t code) {")
    out.append("    switch (code) {")
    for r in records:
        out.append("    case %d:" % r.code)
        out.append("        return %d;" % r.size)
    out += ["    default:", "        return 0;", "    }", "}", ""]
    out += ["} // namespace QJBinaryLogTypes", ""]
    return "\n".join(out)


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("schema")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("--include-prefix", required=True)
    args = parser.parse_args(argv)
    try:
        records = parse(args.schema)
    except (SchemaError, ValueError, IndexError) as e:
        print("binloggen: %s" % e, file=sys.stderr)
        return 1
    stem = os.path.splitext(os.path.basename(args.schema))[0]
    os.makedirs(args.out_dir, exist_ok=True)
    write_if_changed(os.path.join(args.out_dir, stem + ".h"), header(records, stem))
    write_if_changed(os.path.join(args.out_dir, stem + "Generated.cpp"),
                     source(records, stem, args.include_prefix))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
