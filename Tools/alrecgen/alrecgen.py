#!/usr/bin/env python3
"""alrecgen: generates the activity log's record classes from schema files.

The sibling of Tools/mslgen for records whose rules differ from the motion-sensor log's: fields are
required or optional, nested records and blocks are shared by reference, a bool reads true when any bit
of its varint is set, and every class has copy, merge, equality, hash, dictionary and text forms.
docs/ActivityLogRecords.md describes the rules the generated code follows.

A schema file declares records, one field or enumeration per line:

    # comment
    record ALQJOdometer {
      enum Quality { 0 kUnknown, 1 kGood, 2 kMed, 3 kPoor }
      enum Type = ALJXCalorieData.ActivityType     # the same values and string forms, declared again
      6 odometer float required
      9 quality Quality optional                   # an enumeration of this record
      2 confidence ALJXMotionContextMotionState.Confidence optional
      3 activity ALQJMotionActivity required       # a required record: must be set before writing
    }

Kinds: double float int32 uint32 int64 uint64 bool string bytes, an enumeration (of this record or
Record.Enum) or a record name (from any schema given on the command line). Labels: required (scalars
without a has-flag, or a record that must be set), optional (scalars with a has-flag; strings, bytes and
records present while set). Each schema <Stem>.alschema becomes <Stem>.h and <Stem>.cpp in the output
directory; classes derive from ALRecord (External/ActivityLogger/ALRecord.h).
"""

import argparse
import os
import re
import sys

# kind: (C++ type, write call, read statement)
SCALARS = {
    'double': ('double', 'w.write({m}, {tag});', '{{ double v = 0; r.read(v); {m} = v; }}'),
    'float': ('float', 'w.write({m}, {tag});', '{{ float v = 0; r.read(v); {m} = v; }}'),
    'int32': ('int32_t', 'w.writeVarInt(static_cast<int>({m}), {tag});', '{m} = r.readInt32();'),
    'uint32': ('uint32_t', 'w.writeVarInt(static_cast<unsigned int>({m}), {tag});', '{m} = r.readUInt32();'),
    'int64': ('int64_t', 'w.writeVarInt(static_cast<unsigned long long>({m}), {tag});',
              '{m} = static_cast<int64_t>(r.readUInt64());'),
    'uint64': ('uint64_t', 'w.writeVarInt(static_cast<unsigned long long>({m}), {tag});',
               '{m} = r.readUInt64();'),
    'bool': ('bool', 'w.write({m}, {tag});', '{m} = r.readUInt64() != 0;'),
}
BLOBS = {'string': 'std::string', 'bytes': 'PB::Data'}
LABELS = ('required', 'optional')


class SchemaError(Exception):
    pass


class Enum:
    def __init__(self, name, values, alias, where):
        self.name, self.values, self.alias, self.where = name, values, alias, where
        self.owner = None


class Field:
    def __init__(self, tag, name, kind, label, where):
        self.tag, self.name, self.kind, self.label, self.where = tag, name, kind, label, where
        self.enum = None  # the Enum of an enum field, after resolve()

    @property
    def cap(self):
        return self.name[0].upper() + self.name[1:]

    @property
    def member(self):
        return 'f' + self.cap

    @property
    def is_enum(self):
        return self.enum is not None

    @property
    def is_scalar(self):
        return self.kind in SCALARS or self.is_enum

    @property
    def is_blob(self):
        return self.kind in BLOBS

    @property
    def is_record(self):
        return not self.is_scalar and not self.is_blob

    @property
    def required(self):
        return self.label == 'required'

    @property
    def has_flag(self):
        return self.is_scalar and not self.required

    def ctype(self):
        if self.is_enum:
            return 'int32_t'
        if self.kind in SCALARS:
            return SCALARS[self.kind][0]
        if self.is_blob:
            return 'std::optional<%s>' % BLOBS[self.kind]
        return 'std::shared_ptr<%s>' % self.kind


class Record:
    def __init__(self, name, where):
        self.name, self.where = name, where
        self.fields, self.enums = [], []

    def by_tag(self):
        return sorted(self.fields, key=lambda f: f.tag)


RECORD_RE = re.compile(r'^record\s+([A-Za-z_]\w*)\s*\{$')
ENUM_RE = re.compile(r'^enum\s+([A-Za-z_]\w*)\s*(?:\{(.*)\}|=\s*([A-Za-z_]\w*)\.([A-Za-z_]\w*))$')
VALUE_RE = re.compile(r'^(-?\d+)\s+([A-Za-z_]\w*)$')
FIELD_RE = re.compile(r'^(\d+)\s+([A-Za-z_]\w*)\s+([A-Za-z_][\w.]*)\s+(\w+)$')


def parse(text, path='<schema>'):
    records, current = [], None
    for number, raw in enumerate(text.splitlines(), 1):
        where = '%s:%d' % (path, number)
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        if current is None:
            m = RECORD_RE.match(line)
            if not m:
                raise SchemaError('%s: expected "record <Name> {"' % where)
            current = Record(m.group(1), where)
            continue
        if line == '}':
            records.append(current)
            current = None
            continue
        m = ENUM_RE.match(line)
        if m:
            values = []
            if m.group(2) is not None:
                for item in m.group(2).split(','):
                    v = VALUE_RE.match(item.strip())
                    if not v:
                        raise SchemaError('%s: expected "<value> <name>" in enum %s' % (where, m.group(1)))
                    values.append((int(v.group(1)), v.group(2)))
                if not values:
                    raise SchemaError('%s: enum %s has no values' % (where, m.group(1)))
            e = Enum(m.group(1), values, (m.group(3), m.group(4)) if m.group(3) else None, where)
            e.owner = current
            if any(x.name == e.name for x in current.enums):
                raise SchemaError('%s: enum %s declared twice' % (where, e.name))
            current.enums.append(e)
            continue
        m = FIELD_RE.match(line)
        if not m:
            raise SchemaError('%s: expected "<tag> <name> <kind> required|optional"' % where)
        tag = int(m.group(1))
        if tag < 1 or tag > (1 << 29) - 1:
            raise SchemaError('%s: field number %d out of range' % (where, tag))
        if m.group(4) not in LABELS:
            raise SchemaError('%s: unknown label %s' % (where, m.group(4)))
        f = Field(tag, m.group(2), m.group(3), m.group(4), where)
        if any(g.tag == tag for g in current.fields):
            raise SchemaError('%s: field number %d used twice in %s' % (where, tag, current.name))
        if any(g.name == f.name for g in current.fields):
            raise SchemaError('%s: field name %s used twice in %s' % (where, f.name, current.name))
        current.fields.append(f)
    if current is not None:
        raise SchemaError('%s: record %s is not closed' % (path, current.name))
    return records


def resolve(records):
    by_name = {}
    for r in records:
        if r.name in by_name:
            raise SchemaError('%s: record %s is also declared at %s' % (r.where, r.name, by_name[r.name].where))
        by_name[r.name] = r

    def find_enum(owner, ref, where):
        rec, _, name = ref.rpartition('.')
        holder = by_name.get(rec) if rec else owner
        for e in (holder.enums if holder else []):
            if e.name == name:
                return e
        raise SchemaError('%s: unknown enumeration %s' % (where, ref))

    for r in records:
        for e in r.enums:
            if e.alias:
                src = find_enum(None, '%s.%s' % e.alias, e.where)
                if src.alias:
                    raise SchemaError('%s: enum %s copies a copy' % (e.where, e.name))
                e.values = list(src.values)
        names = {}
        for e in r.enums:
            for _, n in e.values:
                if n in names:
                    raise SchemaError('%s: value %s of %s also in %s' % (e.where, n, e.name, names[n]))
                names[n] = e.name
    for r in records:
        for f in r.fields:
            if f.is_blob and f.required:
                raise SchemaError('%s: a string or byte block is optional' % f.where)
            if f.kind in SCALARS or f.kind in BLOBS:
                continue
            if '.' in f.kind or any(e.name == f.kind for e in r.enums):
                f.enum = find_enum(r, f.kind, f.where)
            elif f.kind not in by_name:
                raise SchemaError('%s: unknown kind %s' % (f.where, f.kind))
    return by_name


def enum_cpp(f):
    """The C++ name of an enum field's enumeration."""
    return '%s::%s' % (f.enum.owner.name, f.enum.name)


def default_of(e):
    return e.values[0][1]


# --- header ----------------------------------------------------------------------------------------

def header(records, source):
    out = []
    w = out.append
    w('#pragma once')
    w('// Generated by Tools/alrecgen from %s; do not edit.' % source)
    w('#include "External/ActivityLogger/ALRecord.h"')
    w('')
    w('#include <memory>')
    w('#include <optional>')
    w('#include <string>')
    w('#include <string_view>')
    refs = sorted({f.kind for r in records for f in r.fields if f.is_record})
    if refs:
        w('')
    for name in refs:
        w('class %s;' % name)
    for r in records:
        n = r.name
        w('')
        w('class %s final : public ALRecord {' % n)
        w('public:')
        for e in r.enums:
            w('    enum %s : int32_t {' % e.name)
            for v, name in e.values:
                w('        %s = %d,' % (name, v))
            w('    };')
        if r.enums:
            w('')
        w('    const char* className() const override { return "%s"; }' % n)
        for f in r.by_tag():
            w('')
            if f.is_enum:
                e = enum_cpp(f)
                if f.has_flag:
                    w('    %s %s() const { return fHas%s ? static_cast<%s>(%s) : %s::%s; }'
                      % (e, f.name, f.cap, e, f.member, f.enum.owner.name, default_of(f.enum)))
                else:
                    w('    %s %s() const { return static_cast<%s>(%s); }' % (e, f.name, e, f.member))
            elif f.is_scalar:
                w('    %s %s() const { return %s; }' % (f.ctype(), f.name, f.member))
            elif f.is_blob:
                w('    // Empty while absent.')
                w('    const %s& %s() const;' % (BLOBS[f.kind], f.name))
            else:
                w('    const std::shared_ptr<%s>& %s() const { return %s; }' % (f.kind, f.name, f.member))
            if f.is_scalar:
                t = 'int32_t' if f.is_enum else f.ctype()
                flag = ' fHas%s = true;' % f.cap if f.has_flag else ''
                w('    void set%s(%s value) { %s = value;%s }' % (f.cap, t, f.member, flag))
                if f.has_flag:
                    w('    bool has%s() const { return fHas%s; }' % (f.cap, f.cap))
                    w('    void setHas%s(bool has) { fHas%s = has; }' % (f.cap, f.cap))
            elif f.is_blob:
                w('    void set%s(std::optional<%s> value) { %s = std::move(value); }'
                  % (f.cap, BLOBS[f.kind], f.member))
                w('    bool has%s() const { return %s.has_value(); }' % (f.cap, f.member))
                w('    void clear%s() { %s.reset(); }' % (f.cap, f.member))
            else:
                w('    // Stores the reference (null clears the field).')
                w('    void set%s(std::shared_ptr<%s> value) { %s = std::move(value); }'
                  % (f.cap, f.kind, f.member))
                w('    bool has%s() const { return %s != nullptr; }' % (f.cap, f.member))
                w('    // The field, made first when empty.')
                w('    %s& mutable%s();' % (f.kind, f.cap))
            if f.is_enum:
                w('    static std::string %sAsString(int32_t value);' % f.name)
                w('    static %s StringAs%s(std::string_view text);' % (enum_cpp(f), f.cap))
        w('')
        w('    bool readFrom(PB::Reader& r) override;')
        w('    void writeTo(PB::Writer& w) const override;')
        w('    void formatText(PB::TextFormatter& t, const char* name) const override;')
        w('    bool hasRequiredRecords() const override;')
        w('    bool isEqual(const ALRecord* other) const override;')
        w('    uint32_t hash() const override;')
        w('    PVDictionaryRef dictionaryRepresentation() const override;')
        w('    // The present fields into other; nested records and blocks are shared, not copied.')
        w('    void copyTo(%s& other) const;' % n)
        w('    // A deep copy.')
        w('    std::shared_ptr<%s> copy() const;' % n)
        w('    void mergeFrom(const %s& other);' % n)
        w('    // The record whose dictionaryRepresentation is the dictionary; null when a value has the')
        w('    // wrong kind. Keys that are not fields are ignored.')
        w('    static std::shared_ptr<%s> fromDictionary(const PVDictionary& dictionary);' % n)
        w('    bool operator==(const %s& other) const { return isEqual(&other); }' % n)
        w('')
        w('private:')
        for f in r.by_tag():
            init = '' if not f.is_scalar else (' = false' if f.kind == 'bool' else ' = 0')
            w('    %s %s%s;' % (f.ctype(), f.member, init))
        for f in r.by_tag():
            if f.has_flag:
                w('    bool fHas%s = false;' % f.cap)
        w('};')
    return '\n'.join(out) + '\n'


# --- source ----------------------------------------------------------------------------------------

def write_stmt(f):
    if f.is_enum:
        return 'w.writeVarInt(static_cast<int>(%s), %d);' % (f.member, f.tag)
    if f.kind in SCALARS:
        return SCALARS[f.kind][1].format(m=f.member, tag=f.tag)
    if f.is_blob:
        return 'w.write(*%s, %d);' % (f.member, f.tag)
    return 'w.writeSubmessage(*%s, %d);' % (f.member, f.tag)


def present(f, this=''):
    if f.has_flag:
        return '%sfHas%s' % (this, f.cap)
    if f.is_scalar:
        return 'true'
    return '%s%s' % (this, f.member)


def hash_term(f):
    m = f.member
    if f.kind in ('double', 'float'):
        return 'ALRecordHashDouble(%s)' % m
    if f.kind in ('int64', 'uint64'):
        return 'static_cast<uint32_t>(%s) * kALRecordHashMultiplier' % m
    if f.is_scalar:
        return 'static_cast<uint32_t>(%s) * kALRecordHashMultiplier' % m
    if f.kind == 'string':
        return 'ALRecordHashText(*%s)' % m
    if f.kind == 'bytes':
        return 'ALRecordHashBytes(%s->data(), %s->length())' % (m, m)
    return '%s->hash()' % m


def dict_value(f):
    m = f.member
    if f.is_enum:
        return 'PVString::create(%sAsString(%s))' % (f.name, m)
    if f.kind in ('double', 'float'):
        return 'PVNumber::createDouble(%s)' % m
    if f.kind in ('int32', 'int64'):
        return 'PVNumber::createSInt64(%s)' % m
    if f.kind in ('uint32', 'uint64'):
        return 'PVNumber::createUInt64(%s)' % m
    if f.kind == 'bool':
        return 'PVBoolean::create(%s)' % m
    if f.kind == 'string':
        return 'PVString::create(*%s)' % m
    if f.kind == 'bytes':
        return 'PVData::create(%s->data(), %s->length())' % (m, m)
    return '%s->dictionaryRepresentation()' % m


def text_stmt(f):
    m = f.member
    if f.is_enum:
        return 't.format("%s", %sAsString(%s));' % (f.name, f.name, m)
    if f.kind in ('int32',):
        return 't.format("%s", static_cast<int>(%s));' % (f.name, m)
    if f.kind in ('uint32',):
        return 't.format("%s", static_cast<unsigned int>(%s));' % (f.name, m)
    if f.kind == 'int64':
        return 't.format("%s", std::to_string(%s));' % (f.name, m)
    if f.kind == 'uint64':
        return 't.format("%s", static_cast<unsigned long long>(%s));' % (f.name, m)
    if f.kind in ('double', 'float', 'bool'):
        return 't.format("%s", %s);' % (f.name, m)
    if f.is_blob:
        return 't.format("%s", *%s);' % (f.name, m)
    return '%s->formatText(t, "%s");' % (m, f.name)


def from_dict(w, f):
    """Statements reading field f from the value v of its key into record out."""
    k = f.kind
    if f.is_enum:
        w('        auto s = PVCast<PVString>(v);')
        w('        int32_t value = 0;')
        w('        auto valueOf = [](std::string_view text) -> int32_t { return StringAs%s(text); };' % f.cap)
        w('        if (!s || !ALRecordEnumFromText(s->str(), %sAsString, valueOf, value))' % f.name)
        w('            return nullptr;')
        w('        out->set%s(value);' % f.cap)
    elif k in SCALARS and k != 'bool':
        getter = {'double': ('double', 'getDouble'), 'float': ('double', 'getDouble'),
                  'int32': ('int64_t', 'getSInt64'), 'int64': ('int64_t', 'getSInt64'),
                  'uint32': ('uint64_t', 'getUInt64'), 'uint64': ('uint64_t', 'getUInt64')}[k]
        w('        auto n = PVCast<PVNumber>(v);')
        w('        %s value = 0;' % getter[0])
        w('        if (!n)')
        w('            return nullptr;')
        w('        n->%s(value);' % getter[1])
        w('        out->set%s(static_cast<%s>(value));' % (f.cap, SCALARS[k][0]))
    elif k == 'bool':
        w('        auto b = PVCast<PVBoolean>(v);')
        w('        if (!b)')
        w('            return nullptr;')
        w('        out->set%s(b->value());' % f.cap)
    elif k == 'string':
        w('        auto s = PVCast<PVString>(v);')
        w('        if (!s)')
        w('            return nullptr;')
        w('        out->set%s(s->str());' % f.cap)
    elif k == 'bytes':
        w('        auto d = PVCast<PVData>(v);')
        w('        if (!d)')
        w('            return nullptr;')
        w('        out->set%s(PB::Data(d->bytes(), d->length()));' % f.cap)
    else:
        w('        auto d = PVCast<PVDictionary>(v);')
        w('        auto nested = d ? %s::fromDictionary(*d) : nullptr;' % f.kind)
        w('        if (!nested)')
        w('            return nullptr;')
        w('        out->set%s(std::move(nested));' % f.cap)


def source(stem, records, source_name, header_of):
    out = []
    w = out.append
    w('// Generated by Tools/alrecgen from %s; do not edit.' % source_name)
    includes = {header_of[stem]}
    for r in records:
        for f in r.fields:
            if f.is_record:
                includes.add(header_of[f.kind])
            if f.is_enum:
                includes.add(header_of[f.enum.owner.name])
    for inc in sorted(includes):
        w('#include "%s"' % inc)
    w('')
    w('#include "Platform/Core/PVBoolean.h"')
    w('#include "Platform/Core/PVData.h"')
    w('#include "Platform/Core/PVNumber.h"')
    w('#include "Platform/Core/PVString.h"')
    w('#include "Platform/Log/PVAssert.h"')
    w('#include "Platform/PB/PBReader.h"')
    w('#include "Platform/PB/PBTextFormatter.h"')
    w('#include "Platform/PB/PBWriter.h"')
    w('')
    w('namespace {')
    for r in records:
        for e in r.enums:
            w('const ALRecordEnumValue k%s%s[] = {%s};' % (r.name, e.name, ', '.join(
                '{%d, "%s"}' % (v, n) for v, n in e.values)))
    w('} // namespace')
    for r in records:
        n = r.name
        fields = r.by_tag()
        for f in fields:
            if f.is_enum:
                table = 'k%s%s' % (f.enum.owner.name, f.enum.name)
                w('')
                w('std::string %s::%sAsString(int32_t value) {' % (n, f.name))
                w('    return ALRecordEnumText(%s, value);' % table)
                w('}')
                w('')
                w('%s %s::StringAs%s(std::string_view text) {' % (enum_cpp(f), n, f.cap))
                w('    return static_cast<%s>(ALRecordEnumValueOf(%s, text));' % (enum_cpp(f), table))
                w('}')
            elif f.is_blob:
                w('')
                w('const %s& %s::%s() const {' % (BLOBS[f.kind], n, f.name))
                w('    static const %s empty;' % BLOBS[f.kind])
                w('    return %s ? *%s : empty;' % (f.member, f.member))
                w('}')
            elif f.is_record:
                w('')
                w('%s& %s::mutable%s() {' % (f.kind, n, f.cap))
                w('    if (!%s)' % f.member)
                w('        %s = std::make_shared<%s>();' % (f.member, f.kind))
                w('    return *%s;' % f.member)
                w('}')
        # readFrom
        w('')
        w('bool %s::readFrom(PB::Reader& r) {' % n)
        w('    while (r.hasMoreData()) {')
        w('        const uint64_t key = r.readVarint();')
        w('        if (r.hasError() || (key & 7) == 4)')
        w('            break;')
        w('        switch (key >> 3) {')
        for f in fields:
            w('        case %d:' % f.tag)
            if f.has_flag:
                w('            fHas%s = true;' % f.cap)
            if f.is_enum:
                w('            %s = r.readInt32();' % f.member)
            elif f.kind in SCALARS:
                w('            %s' % SCALARS[f.kind][2].format(m=f.member))
            elif f.is_blob:
                w('            %s.emplace();' % f.member)
                w('            r.read(*%s);' % f.member)
            else:
                w('            %s = std::make_shared<%s>();' % (f.member, f.kind))
                w('            if (!r.readSubmessage(*%s))' % f.member)
                w('                return false;')
            w('            break;')
        w('        default:')
        w('            if (!r.skip(static_cast<uint32_t>(key >> 3), static_cast<uint32_t>(key & 7), 0))')
        w('                return false;')
        w('            break;')
        w('        }')
        w('    }')
        w('    return !r.hasError();')
        w('}')
        # writeTo
        w('')
        w('void %s::writeTo(PB::Writer& w) const {' % n)
        for f in fields:
            if f.is_record and f.required:
                w('    PV_ASSERT_MSG(%s, "%s::writeTo: %s is not set");' % (f.member, n, f.name))
                w('    %s' % write_stmt(f))
            elif f.is_scalar and f.required:
                w('    %s' % write_stmt(f))
            else:
                w('    if (%s)' % present(f))
                w('        %s' % write_stmt(f))
        if not fields:
            w('    (void)w;')
        w('}')
        # formatText
        w('')
        w('void %s::formatText(PB::TextFormatter& t, const char* name) const {' % n)
        w('    t.beginObject(name);')
        for f in fields:
            if present(f) == 'true':
                w('    %s' % text_stmt(f))
            else:
                w('    if (%s)' % present(f))
                w('        %s' % text_stmt(f))
        w('    t.endObject();')
        w('}')
        # hasRequiredRecords
        w('')
        w('bool %s::hasRequiredRecords() const {' % n)
        checks = []
        for f in fields:
            if f.is_record and f.required:
                checks.append('%s && %s->hasRequiredRecords()' % (f.member, f.member))
            elif f.is_record:
                checks.append('(!%s || %s->hasRequiredRecords())' % (f.member, f.member))
        w('    return %s;' % ('\n        && '.join(checks) if checks else 'true'))
        w('}')
        # isEqual
        w('')
        w('bool %s::isEqual(const ALRecord* other) const {' % n)
        w('    const auto* o = dynamic_cast<const %s*>(other);' % n)
        w('    if (!o)')
        w('        return false;')
        if not fields:
            w('    (void)o;')
        for f in fields:
            if f.is_scalar and f.required:
                w('    if (!(%s == o->%s))' % (f.member, f.member))
                w('        return false;')
            elif f.is_scalar:
                w('    if (fHas%s != o->fHas%s || (fHas%s && !(%s == o->%s)))'
                  % (f.cap, f.cap, f.cap, f.member, f.member))
                w('        return false;')
            elif f.is_blob:
                w('    if (%s != o->%s)' % (f.member, f.member))
                w('        return false;')
            else:
                # No shortcut for a shared record: one holding NaN is not equal to itself.
                w('    if (!%s != !o->%s || (%s && !%s->isEqual(o->%s.get())))'
                  % ((f.member,) * 5))
                w('        return false;')
        w('    return true;')
        w('}')
        # hash
        w('')
        w('uint32_t %s::hash() const {' % n)
        w('    uint32_t h = 0;')
        for f in fields:
            p = present(f)
            if p == 'true':
                w('    h ^= %s;' % hash_term(f))
            else:
                w('    if (%s)' % p)
                w('        h ^= %s;' % hash_term(f))
        w('    return h;')
        w('}')
        # dictionaryRepresentation
        w('')
        w('PVDictionaryRef %s::dictionaryRepresentation() const {' % n)
        w('    PVDictionary::Map m;')
        for f in fields:
            p = present(f)
            ind = '    '
            if p != 'true':
                w('    if (%s)' % p)
                ind = '        '
            if f.kind == 'string':
                # Text read from outside need not be UTF-8; a dictionary holds only valid text.
                w('%sif (PVStringRef s = %s)' % (ind, dict_value(f)))
                w('%s    m.emplace("%s", std::move(s));' % (ind, f.name))
            else:
                w('%sm.emplace("%s", %s);' % (ind, f.name, dict_value(f)))
        w('    return PVDictionary::create(std::move(m));')
        w('}')
        # copyTo
        w('')
        w('void %s::copyTo(%s& other) const {' % (n, n))
        if not fields:
            w('    (void)other;')
        for f in fields:
            if f.is_scalar and f.required:
                w('    other.%s = %s;' % (f.member, f.member))
            elif f.is_scalar:
                w('    if (fHas%s) {' % f.cap)
                w('        other.%s = %s;' % (f.member, f.member))
                w('        other.fHas%s = true;' % f.cap)
                w('    }')
            elif f.is_record and f.required:
                w('    other.%s = %s;' % (f.member, f.member))
            else:
                w('    if (%s)' % f.member)
                w('        other.%s = %s;' % (f.member, f.member))
        w('}')
        # copy
        w('')
        w('std::shared_ptr<%s> %s::copy() const {' % (n, n))
        w('    auto c = std::make_shared<%s>();' % n)
        for f in fields:
            if f.is_scalar:
                w('    c->%s = %s;' % (f.member, f.member))
                if f.has_flag:
                    w('    c->fHas%s = fHas%s;' % (f.cap, f.cap))
            elif f.is_blob:
                w('    c->%s = %s;' % (f.member, f.member))
            else:
                w('    if (%s)' % f.member)
                w('        c->%s = %s->copy();' % (f.member, f.member))
        w('    return c;')
        w('}')
        # mergeFrom
        w('')
        w('void %s::mergeFrom(const %s& other) {' % (n, n))
        if not fields:
            w('    (void)other;')
        for f in fields:
            if f.is_scalar and f.required:
                w('    %s = other.%s;' % (f.member, f.member))
            elif f.is_scalar:
                w('    if (other.fHas%s) {' % f.cap)
                w('        %s = other.%s;' % (f.member, f.member))
                w('        fHas%s = true;' % f.cap)
                w('    }')
            elif f.is_blob:
                w('    if (other.%s)' % f.member)
                w('        %s = other.%s;' % (f.member, f.member))
            else:
                w('    if (other.%s) {' % f.member)
                w('        if (%s && %s != other.%s)' % (f.member, f.member, f.member))
                w('            %s->mergeFrom(*other.%s);' % (f.member, f.member))
                w('        else')
                w('            %s = other.%s;' % (f.member, f.member))
                w('    }')
        w('}')
        # fromDictionary
        w('')
        w('std::shared_ptr<%s> %s::fromDictionary(const PVDictionary& dictionary) {' % (n, n))
        w('    auto out = std::make_shared<%s>();' % n)
        for f in fields:
            w('    if (PVTypeRef v = dictionary.valueForKey("%s")) {' % f.name)
            from_dict(w, f)
            w('    }')
        if not fields:
            w('    (void)dictionary;')
        w('    return out;')
        w('}')
    return '\n'.join(out) + '\n'


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w') as f:
        f.write(text)
    os.replace(tmp, path)


def generate(schemas, include_prefix, root=None):
    """schemas: list of (path, text). Returns {file name: text}."""
    by_stem, everything = [], []
    for path, text in schemas:
        stem = os.path.splitext(os.path.basename(path))[0]
        recs = parse(text, path)
        by_stem.append((stem, path, recs))
        everything += recs
    resolve(everything)
    header_of = {}
    for stem, _, recs in by_stem:
        header_of[stem] = '%s/%s.h' % (include_prefix, stem)
        for r in recs:
            header_of[r.name] = header_of[stem]
    files = {}
    for stem, path, recs in by_stem:
        shown = os.path.relpath(path, root) if root else os.path.basename(path)
        files[stem + '.h'] = header(recs, shown)
        files[stem + '.cpp'] = source(stem, recs, shown, header_of)
    return files


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('schemas', nargs='+')
    p.add_argument('--out-dir', required=True)
    p.add_argument('--include-prefix', required=True)
    p.add_argument('--root', default=None)
    args = p.parse_args(argv)
    schemas = []
    for path in args.schemas:
        with open(path) as f:
            schemas.append((path, f.read()))
    try:
        files = generate(schemas, args.include_prefix, args.root)
    except SchemaError as e:
        print('alrecgen: error: %s' % e, file=sys.stderr)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    for name, text in files.items():
        write_if_changed(os.path.join(args.out_dir, name), text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
