#!/usr/bin/env python3
"""mslgen: generates the C++ message classes of the motion-sensor log from schema files.

A schema file declares messages, one field per line:

    # comment
    message Accel {
      1 timestamp double
      2 x float
    }
    message DoubleTap {
      3 doubleTapStatus int32 = -1          # the constructor's value; never encoded
    }
    message StaveCalibration {
      9 point repeated StaveCalibrationPoint
    }
    message StaveMeasurement [copyable] { ... }        # gets a copy constructor
    message OdometerWithAltitude [pointers-last] { ... } # owned pointers declared after the scalars
    message WorkoutRecorderWorkoutEvent {
      1 super WorkoutEvent [mutable=mutableWorkoutEvent] # an extra name for make-if-absent
    }

Types: double float int32 sint32 uint32 uint64 bool string bytes, or a message name (from any schema
file given on the command line). Each schema file <Stem>.mslschema becomes <Stem>.h and <Stem>.cpp in
the output directory, classes in the namespace given with --namespace, deriving from PB::Base
(Platform/PB). What the generated code does is the message runtime's convention (PBReader.h):

- members: repeated vectors, then owned pointers (both in name order), then optional scalars by
  decreasing width and by name within a width, then one presence bit per optional scalar;
- writeTo: present fields in ascending field number, repeated fields one key per element;
- readFrom: by field number, the key's wire type ignored except that repeated scalars also take packed
  runs; a message field always starts again from a default sub-message (never merged; one already held
  is reset in place); unknown fields are skipped;
- formatText: present fields in byte order of their names.
"""

import argparse
import os
import re
import sys

SCALARS = {
    # type: (C++ type, width, read statement, write call, format cast)
    'double': ('double', 8, 'r.read({m});', 'w.write({m}, {tag});', '{m}'),
    'float': ('float', 4, 'r.read({m});', 'w.write({m}, {tag});', '{m}'),
    'int32': ('int32_t', 4, '{m} = r.readInt32();', 'w.writeVarInt(static_cast<int>({m}), {tag});',
              'static_cast<int>({m})'),
    'sint32': ('int32_t', 4, '{m} = r.readSInt32();', 'w.writeSInt(static_cast<int>({m}), {tag});',
               'static_cast<int>({m})'),
    'uint32': ('uint32_t', 4, '{m} = r.readUInt32();', 'w.writeVarInt(static_cast<unsigned int>({m}), {tag});',
               'static_cast<unsigned int>({m})'),
    'uint64': ('uint64_t', 8, '{m} = r.readUInt64();',
               'w.writeVarInt(static_cast<unsigned long long>({m}), {tag});',
               'static_cast<unsigned long long>({m})'),
    'bool': ('bool', 1, 'r.read({m});', 'w.write({m}, {tag});', '{m}'),
}
BLOBS = {'string': 'std::string', 'bytes': 'PB::Data'}

CPP_KEYWORDS = set('''alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t
char16_t char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern false
float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or
or_eq private protected public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try typedef typeid typename
union unsigned using virtual void volatile wchar_t while xor xor_eq has'''.split())


class SchemaError(Exception):
    pass


class Field:
    def __init__(self, tag, name, type_, repeated, initial, options, where):
        self.tag, self.name, self.type, self.repeated = tag, name, type_, repeated
        self.initial, self.options, self.where = initial, options, where

    @property
    def is_message(self):
        return self.type not in SCALARS and self.type not in BLOBS

    @property
    def is_scalar(self):
        return self.type in SCALARS

    @property
    def cap(self):
        return self.name[0].upper() + self.name[1:]


class Message:
    def __init__(self, name, options, where):
        self.name, self.options, self.where = name, options, where
        self.fields = []
        self.stem = None

    def by_tag(self):
        return sorted(self.fields, key=lambda f: f.tag)

    def by_name(self):
        return sorted(self.fields, key=lambda f: f.name.encode())

    def vectors(self):
        return sorted([f for f in self.fields if f.repeated], key=lambda f: f.name.encode())

    def pointers(self):
        return sorted([f for f in self.fields if not f.repeated and not f.is_scalar],
                      key=lambda f: f.name.encode())

    def scalars(self):
        """Optional scalars in declaration order: by decreasing width, then name."""
        s = [f for f in self.fields if not f.repeated and f.is_scalar]
        return sorted(s, key=lambda f: (-SCALARS[f.type][1], f.name.encode()))


def parse_options(text, where):
    options = {}
    if not text:
        return options
    for item in text.split(','):
        item = item.strip()
        if not item:
            continue
        key, _, value = item.partition('=')
        options[key.strip()] = value.strip() if value else True
    return options


MESSAGE_RE = re.compile(r'^message\s+([A-Za-z_]\w*)\s*(?:\[([^\]]*)\])?\s*\{$')
FIELD_RE = re.compile(r'^(\d+)\s+([A-Za-z_]\w*)\s+(repeated\s+)?([A-Za-z_]\w*)'
                      r'(?:\s*=\s*(-?\d+(?:\.\d+)?))?\s*(?:\[([^\]]*)\])?$')


def parse(text, path='<schema>'):
    messages = []
    current = None
    for number, raw in enumerate(text.splitlines(), 1):
        where = '%s:%d' % (path, number)
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        if current is None:
            m = MESSAGE_RE.match(line)
            if not m:
                raise SchemaError('%s: expected "message <Name> {"' % where)
            current = Message(m.group(1), parse_options(m.group(2), where), where)
            for key in current.options:
                if key not in ('copyable', 'pointers-last'):
                    raise SchemaError('%s: unknown message option %s' % (where, key))
            continue
        if line == '}':
            messages.append(current)
            current = None
            continue
        m = FIELD_RE.match(line)
        if not m:
            raise SchemaError('%s: expected "<tag> <name> [repeated] <type> [= value] [options]"' % where)
        tag = int(m.group(1))
        if tag < 1 or tag > (1 << 29) - 1:
            raise SchemaError('%s: field number %d out of range' % (where, tag))
        f = Field(tag, m.group(2), m.group(4), bool(m.group(3)), m.group(5),
                  parse_options(m.group(6), where), where)
        if f.name in CPP_KEYWORDS:
            raise SchemaError('%s: field name %s is a C++ keyword' % (where, f.name))
        if any(g.tag == f.tag for g in current.fields):
            raise SchemaError('%s: field number %d used twice in %s' % (where, tag, current.name))
        if any(g.name == f.name for g in current.fields):
            raise SchemaError('%s: field name %s used twice in %s' % (where, f.name, current.name))
        if f.initial is not None and (f.repeated or not f.is_scalar):
            raise SchemaError('%s: only optional scalars take an initial value' % where)
        for key in f.options:
            if key != 'mutable':
                raise SchemaError('%s: unknown field option %s' % (where, key))
        current.fields.append(f)
    if current is not None:
        raise SchemaError('%s: message %s is not closed' % (path, current.name))
    return messages


def check(messages):
    names = {}
    for msg in messages:
        if msg.name in names:
            raise SchemaError('%s: message %s is also declared at %s' % (msg.where, msg.name, names[msg.name]))
        names[msg.name] = msg.where
    for msg in messages:
        for f in msg.fields:
            if f.is_message and f.type not in names:
                raise SchemaError('%s: unknown type %s' % (f.where, f.type))
        if msg.options.get('copyable'):
            for f in msg.fields:
                if f.is_message:
                    raise SchemaError('%s: copyable message %s has a message field' % (msg.where, msg.name))


# --- generation -------------------------------------------------------------------------------------

def member_type(f):
    if f.repeated:
        if f.is_message:
            return 'std::vector<std::unique_ptr<%s>>' % f.type
        if f.type == 'bool':
            return 'std::vector<uint8_t>'
        if f.type in BLOBS:
            return 'std::vector<%s>' % BLOBS[f.type]
        return 'std::vector<%s>' % SCALARS[f.type][0]
    if f.is_scalar:
        return SCALARS[f.type][0]
    if f.type in BLOBS:
        return 'std::unique_ptr<%s>' % BLOBS[f.type]
    return 'std::unique_ptr<%s>' % f.type


def header(stem, msgs, namespace, source):
    out = []
    w = out.append
    w('#pragma once')
    w('// Generated by Tools/mslgen from %s; do not edit.' % source)
    w('#include "Platform/PB/PBBase.h"')
    w('')
    w('#include <cstdint>')
    w('#include <memory>')
    w('#include <string>')
    w('#include <vector>')
    w('')
    w('namespace %s {' % namespace)
    w('')
    refs = sorted({f.type for m in msgs for f in m.fields if f.is_message} | {m.name for m in msgs})
    for r in refs:
        w('class %s;' % r)
    w('')
    for m in msgs:
        w('class %s final : public PB::Base {' % m.name)
        w('public:')
        w('    %s();' % m.name)
        w('    ~%s() override;' % m.name)
        if m.options.get('copyable'):
            w('    // Same presence bits and present values; absent fields keep their initial value.')
            w('    %s(const %s& other);' % (m.name, m.name))
        else:
            w('    %s(const %s&) = delete;' % (m.name, m.name))
        w('    %s& operator=(const %s&) = delete;' % (m.name, m.name))
        w('    %s(%s&& other) noexcept;' % (m.name, m.name))
        w('    %s& operator=(%s&& other) noexcept;' % (m.name, m.name))
        w('')
        w('    // Back to the state of a new message (initial values, nothing present).')
        w('    void clear();')
        w('')
        w('    bool readFrom(PB::Reader& r) override;')
        w('    void writeTo(PB::Writer& w) const override;')
        w('    void formatText(PB::TextFormatter& t, const char* name) const override;')
        for f in sorted(m.fields, key=lambda f: f.tag):
            if not f.is_message:
                continue
            if f.repeated:
                w('    // Appends a new %s to %s and returns it.' % (f.type, f.name))
                w('    %s* add%s();' % (f.type, f.cap))
            else:
                w('    // %s, made first when absent.' % f.name)
                w('    %s* mutable%s();' % (f.type, f.cap))
                if f.options.get('mutable'):
                    w('    %s* %s() { return mutable%s(); }' % (f.type, f.options['mutable'], f.cap))
                w('    // Replaces %s (null clears it).' % f.name)
                w('    void set%s(std::unique_ptr<%s> value);' % (f.cap, f.type))
        w('')
        ptrs = m.pointers()
        order = m.vectors() + ([] if m.options.get('pointers-last') else ptrs) + m.scalars() + \
            (ptrs if m.options.get('pointers-last') else [])
        for f in order:
            init = ''
            if f.is_scalar and not f.repeated:
                init = ' = %s' % f.initial if f.initial is not None else (' = false' if f.type == 'bool' else ' = 0')
            w('    %s %s%s; // %d' % (member_type(f), f.name, init, f.tag))
        scalars = m.scalars()
        if scalars:
            # Packed into the fewest whole bytes; the bits are unsigned int so that setting one does not
            # alias (and so reload) the reader's state the way a byte store would.
            w('    struct __attribute__((packed)) Has {')
            for f in scalars:
                w('        unsigned int %s : 1;' % f.name)
            w('    } has{};')
        w('};')
        w('')
    w('} // namespace %s' % namespace)
    return '\n'.join(out) + '\n'


def read_scalar(f, target):
    if f.type == 'bool' and f.repeated:
        return '{ bool v = false; r.read(v); %s.push_back(v); }' % target
    return SCALARS[f.type][2].format(m=target)


def source(stem, msgs, namespace, schema_source, header_of):
    out = []
    w = out.append
    w('// Generated by Tools/mslgen from %s; do not edit.' % schema_source)
    includes = {header_of[stem]}
    for m in msgs:
        for f in m.fields:
            if f.is_message:
                includes.add(header_of[f.type])
    for inc in sorted(includes):
        w('#include "%s"' % inc)
    w('')
    w('#include "Platform/PB/PBReader.h"')
    w('#include "Platform/PB/PBTextFormatter.h"')
    w('#include "Platform/PB/PBWriter.h"')
    w('')
    w('namespace %s {' % namespace)
    for m in msgs:
        n = m.name
        w('')
        w('%s::%s() = default;' % (n, n))
        w('%s::~%s() = default;' % (n, n))
        w('%s::%s(%s&& other) noexcept = default;' % (n, n, n))
        w('%s& %s::operator=(%s&& other) noexcept = default;' % (n, n, n))
        w('')
        w('void %s::clear() {' % n)
        for f in m.vectors():
            w('    %s.clear();' % f.name)
        for f in m.pointers():
            w('    %s.reset();' % f.name)
        for f in m.scalars():
            init = f.initial if f.initial is not None else ('false' if f.type == 'bool' else '0')
            w('    %s = %s;' % (f.name, init))
        if m.scalars():
            w('    has = {};')
        w('}')
        if m.options.get('copyable'):
            w('')
            w('%s::%s(const %s& other) : PB::Base(other) {' % (n, n, n))
            for f in m.fields:
                if f.repeated:
                    w('    %s = other.%s;' % (f.name, f.name))
                elif f.is_scalar:
                    w('    if ((has.%s = other.has.%s))' % (f.name, f.name))
                    w('        %s = other.%s;' % (f.name, f.name))
                else:
                    w('    if (other.%s)' % f.name)
                    w('        %s = std::make_unique<%s>(*other.%s);' % (f.name, BLOBS[f.type], f.name))
            w('}')
        for f in m.by_tag():
            if not f.is_message:
                continue
            if f.repeated:
                w('')
                w('%s* %s::add%s() {' % (f.type, n, f.cap))
                w('    %s.push_back(std::make_unique<%s>());' % (f.name, f.type))
                w('    return %s.back().get();' % f.name)
                w('}')
            else:
                w('')
                w('%s* %s::mutable%s() {' % (f.type, n, f.cap))
                w('    if (!%s)' % f.name)
                w('        %s = std::make_unique<%s>();' % (f.name, f.type))
                w('    return %s.get();' % f.name)
                w('}')
                w('')
                w('void %s::set%s(std::unique_ptr<%s> value) {' % (n, f.cap, f.type))
                w('    %s = std::move(value);' % f.name)
                w('}')
        # readFrom
        w('')
        w('bool %s::readFrom(PB::Reader& r) {' % n)
        w('    while (r.hasMoreData()) {')
        w('        uint64_t key = r.readVarint();')
        w('        if ((key & 7) == 4 || r.hasError())')
        w('            break;')
        if m.fields:
            w('        switch (static_cast<uint32_t>(key >> 3)) {')
            for f in m.by_tag():
                w('        case %d:' % f.tag)
                if f.repeated and f.is_message:
                    w('            if (!r.readSubmessage(*add%s()))' % f.cap)
                    w('                return false;')
                elif f.repeated and f.type in BLOBS:
                    w('            %s.emplace_back();' % f.name)
                    w('            r.read(%s.back());' % f.name)
                elif f.repeated:
                    # One element, appended even when its read comes up short; a packed run is a
                    # sequence of them.
                    def element(indent):
                        w('%s%s v{};' % (indent, SCALARS[f.type][0]))
                        w('%s%s' % (indent, read_scalar(f, 'v')))
                        w('%s%s.push_back(v);' % (indent, f.name))
                    w('            if ((key & 7) == 2) {')
                    w('                PB::ReaderMark mark;')
                    w('                if (!r.placeMark(mark))')
                    w('                    return false;')
                    w('                while (r.hasMoreData()) {')
                    element(' ' * 20)
                    w('                }')
                    w('                r.recallMark(mark);')
                    w('            } else {')
                    element(' ' * 16)
                    w('            }')
                elif f.is_scalar:
                    w('            has.%s = 1;' % f.name)
                    w('            %s' % read_scalar(f, f.name))
                elif f.type in BLOBS:
                    w('            %s = std::make_unique<%s>();' % (f.name, BLOBS[f.type]))
                    w('            r.read(*%s);' % f.name)
                else:
                    # Always a default sub-message, never a merge; one already held is reset in place
                    # rather than reallocated.
                    w('            if (%s)' % f.name)
                    w('                %s->clear();' % f.name)
                    w('            else')
                    w('                %s = std::make_unique<%s>();' % (f.name, f.type))
                    w('            if (!r.readSubmessage(*%s))' % f.name)
                    w('                return false;')
                w('            break;')
            w('        default:')
            w('            if (!r.skip(static_cast<uint32_t>(key >> 3), static_cast<uint32_t>(key & 7), 0))')
            w('                return false;')
            w('            break;')
            w('        }')
        else:
            w('        if (!r.skip(static_cast<uint32_t>(key >> 3), static_cast<uint32_t>(key & 7), 0))')
            w('            return false;')
        w('    }')
        w('    return !r.hasError();')
        w('}')
        # writeTo, in field-number order
        w('')
        w('void %s::writeTo(PB::Writer& %s) const {' % (n, 'w' if m.fields else ''))
        emit_present_values(w, m.by_tag(), write_statement)
        w('}')
        # formatText, in name order
        w('')
        w('void %s::formatText(PB::TextFormatter& t, const char* name) const {' % n)
        w('    t.beginObject(name);')
        emit_present_values(w, m.by_name(), text_statement)
        w('    t.endObject();')
        w('}')
    w('')
    w('} // namespace %s' % namespace)
    return '\n'.join(out) + '\n'


def owned(f):
    """Whether a value of the field is reached through an owning pointer."""
    return f.is_message or (f.type in BLOBS and not f.repeated)


def emit_present_values(w, fields, statement):
    """For each field, the statement for every value it holds: each element of a repeated field, or
    the one value of an optional field when present."""
    for f in fields:
        if f.repeated:
            w('    for (%s v : %s)' % ('const auto&' if f.is_message or f.type in BLOBS else 'auto', f.name))
            w('        %s' % statement(f, 'v'))
        else:
            w('    if (%s)' % ('has.' + f.name if f.is_scalar else f.name))
            w('        %s' % statement(f, f.name))


def write_statement(f, value):
    if f.is_message:
        return 'w.writeSubmessage(*%s, %d);' % (value, f.tag)
    if f.type in BLOBS:
        return 'w.write(%s%s, %d);' % ('*' if owned(f) else '', value, f.tag)
    if f.type == 'bool' and f.repeated:
        value = 'static_cast<bool>(%s)' % value
    return SCALARS[f.type][3].format(m=value, tag=f.tag)


def text_statement(f, value):
    if f.is_message:
        return '%s->formatText(t, "%s");' % (value, f.name)
    if f.type in BLOBS:
        return 't.format("%s", %s%s);' % (f.name, '*' if owned(f) else '', value)
    if f.type == 'bool' and f.repeated:
        return 't.format("%s", %s != 0);' % (f.name, value)
    return 't.format("%s", %s);' % (f.name, SCALARS[f.type][4].format(m=value))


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


def generate(schemas, out_dir, include_prefix, namespace, root):
    """schemas: list of (path, text). Returns {file name: text} of everything to write."""
    by_stem = []
    all_msgs = []
    for path, text in schemas:
        stem = os.path.splitext(os.path.basename(path))[0]
        msgs = parse(text, path)
        for m in msgs:
            m.stem = stem
        by_stem.append((stem, path, msgs))
        all_msgs += msgs
    check(all_msgs)
    header_of = {}
    for stem, _, msgs in by_stem:
        header_of[stem] = '%s/%s.h' % (include_prefix, stem)
        for m in msgs:
            header_of[m.name] = header_of[stem]
    files = {}
    for stem, path, msgs in by_stem:
        shown = os.path.relpath(path, root) if root else os.path.basename(path)
        files[stem + '.h'] = header(stem, msgs, namespace, shown)
        files[stem + '.cpp'] = source(stem, msgs, namespace, shown, header_of)
    return files


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    p.add_argument('schemas', nargs='+')
    p.add_argument('--out-dir', required=True)
    p.add_argument('--include-prefix', required=True, help='include path of the output directory')
    p.add_argument('--namespace', default='JXMsl')
    p.add_argument('--root', default=None)
    args = p.parse_args(argv)
    schemas = []
    for path in args.schemas:
        with open(path) as f:
            schemas.append((path, f.read()))
    try:
        files = generate(schemas, args.out_dir, args.include_prefix, args.namespace, args.root)
    except SchemaError as e:
        print('mslgen: error: %s' % e, file=sys.stderr)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    for name, text in files.items():
        write_if_changed(os.path.join(args.out_dir, name), text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
