#!/usr/bin/env python3
"""silogen: turns a service's <Service>.silo interface file into C++.

For every protocol declared in the file it emits, into <out-dir>/<stem>Protocol.h and .cpp:
  - the abstract protocol class (pure virtual methods, optional ones with empty bodies);
  - the proxy face `<Protocol>::Forwarding`, which implements the same protocol by turning each
    call into an intersilo invocation and handing it to the proxy it belongs to;
  - the protocol descriptor: every method's selector name, type encoding and invoker, the adopted
    protocols and the face factory, which the intersilo interface enters into its selector table.

The naming rules of intersilo protocols are refused here with the same wording the runtime uses
when it extends its table at start-up, so a bad declaration never gets as far as a build.

File syntax (C++-like; // and /* */ comments):
    include "Some/Header.h";             -> #include in the generated header
    import "Other/Service.silo";         -> protocols declared there may be adopted or named
    type QJFoo_Type::Notification = i;   -> the type code of a named type (default: a struct)
    protocol QJFooProtocol : QJIntersiloServiceProtocol {
        void startThing(int32_t count, std::string name);
        void fetchStateWithReply(QJReply<void(bool)> reply);
        bool syncgetIsRunning();
        void registerClient(byref QJFooClientProtocol client);
        optional void ping();
    }
Only the Python standard library is used.
"""
import argparse
import os
import re
import sys

BASE_PROTOCOLS = {"QJIntersiloServiceProtocol", "QJIntersiloClientProtocol"}
RUNTIME_HEADER = "Shared/Intersilo/Runtime/QJIntersiloProtocol.h"
RECEIVERS_HEADER = "Shared/Intersilo/Runtime/QJIntersiloReceivers.h"
MAX_ARGUMENTS = 32  # receiver and selector included

# Names the proxy face and the protocol classes use themselves.
RESERVED_NAMES = {
    "forward", "proxy", "bindProxy", "protocolDescriptor", "Forwarding", "registerDelegate",
    "setDelegateEntityName", "valid", "setValid", "beginService", "endService",
}

SCALAR_CODES = {
    "bool": "B", "char": "c", "signed char": "c", "unsigned char": "C", "int8_t": "c", "uint8_t": "C",
    "short": "s", "unsigned short": "S", "int16_t": "s", "uint16_t": "S",
    "int": "i", "unsigned": "I", "unsigned int": "I", "int32_t": "i", "uint32_t": "I",
    "long": "q", "unsigned long": "Q", "long long": "q", "unsigned long long": "Q",
    "int64_t": "q", "uint64_t": "Q", "size_t": "Q", "ssize_t": "q",
    "float": "f", "double": "d", "std::string": "*",
}

MSG_NONVOID = "Methods returning non-void must begin 'syncget...'"
MSG_SYNCGET_VOID = "Methods beginning 'syncget...' must return non-void"
MSG_TOO_MANY = "Too many arguments to selector in IntersiloInterface"
MSG_TWO_BYREF = "At most one argument may be a by-reference return address"
MSG_REPLY_LAST = "A method whose name ends in 'withReply' takes its QJReply last"
MSG_REPLY_ELSEWHERE = "QJReply arguments are only allowed last, in methods whose name ends in 'withReply'"


class SiloError(Exception):
    def __init__(self, path, line, message):
        super().__init__("%s:%d: error: %s" % (path, line, message))
        self.path = path
        self.line = line
        self.message = message


class Param:
    def __init__(self, cpp_type, name, byref, code):
        self.cpp_type = cpp_type
        self.name = name
        self.byref = byref
        self.code = code


class Method:
    def __init__(self, name, ret, params, optional, line):
        self.name = name
        self.ret = ret
        self.params = params
        self.optional = optional
        self.line = line
        self.ret_code = "v"

    @property
    def selector(self):
        # Like the object runtime's keyword selectors: a method that takes arguments ends in ':'.
        return self.name + (":" if self.params else "")

    @property
    def type_encoding(self):
        return self.ret_code + "@:" + "".join(p.code for p in self.params)


class Protocol:
    def __init__(self, name, adopted, line, path):
        self.name = name
        self.adopted = adopted
        self.methods = []
        self.line = line
        self.path = path


class SiloFile:
    def __init__(self, path):
        self.path = path
        self.includes = []
        self.imports = []
        self.types = {}
        self.protocols = []


def strip_comments(text):
    """Replaces comments by spaces, keeping newlines so that line numbers stay right."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text[i] == '"':
            j = i + 1
            while j < n and text[j] != '"' and text[j] != "\n":
                j += 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def split_top_level(text, sep=","):
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch in "<([":
            depth += 1
        elif ch in ">)]":
            depth -= 1
        if ch == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return [p.strip() for p in parts]


def normalize_type(t):
    t = re.sub(r"\s+", " ", t.strip())
    t = re.sub(r"\s*([<>(),:*&])\s*", r"\1", t)
    t = t.replace(",", ", ")
    return t


def type_code(cpp_type, types, path, line):
    t = normalize_type(cpp_type)
    if "&" in t or t.endswith("*") or "*" in t.replace("(*)", ""):
        raise SiloError(path, line, "'%s': references and raw pointers cannot cross silos; pass a value, "
                                    "a shared pointer or a by-reference return address" % cpp_type.strip())
    if t.startswith("const "):
        t = t[len("const "):]
    if t in types:
        return types[t]
    if t in SCALAR_CODES:
        return SCALAR_CODES[t]
    if t.startswith("QJReply<"):
        return "@?"
    if t.startswith("std::shared_ptr<") or re.search(r"Ref$", t):
        return "@"
    if t == "void":
        return "v"
    return "{%s=}" % t


IDENT = r"[A-Za-z_]\w*"
QUALIFIED = r"[A-Za-z_][\w:]*"


def parse_file(path, root=None):
    with open(path, encoding="utf-8") as f:
        raw = f.read()
    text = strip_comments(raw)
    silo = SiloFile(path)
    pos = 0
    n = len(text)

    def line_at(p):
        return raw.count("\n", 0, p) + 1

    while True:
        m = re.compile(r"\s*").match(text, pos)
        pos = m.end()
        if pos >= n:
            break
        line = line_at(pos)
        m = re.compile(r'include\s*([<"][^>"\n]+[>"])\s*;').match(text, pos)
        if m:
            silo.includes.append(m.group(1))
            pos = m.end()
            continue
        m = re.compile(r'import\s*"([^"\n]+)"\s*;').match(text, pos)
        if m:
            silo.imports.append((m.group(1), line))
            pos = m.end()
            continue
        m = re.compile(r"type\s+([^=;]+?)\s*=\s*([^;\s]+)\s*;").match(text, pos)
        if m:
            silo.types[normalize_type(m.group(1))] = m.group(2)
            pos = m.end()
            continue
        m = re.compile(r"protocol\s+(%s)\s*(?::\s*([^{]*))?\{" % IDENT).match(text, pos)
        if m:
            adopted = [a.strip() for a in (m.group(2) or "").split(",") if a.strip()]
            proto = Protocol(m.group(1), adopted, line, path)
            end = text.find("}", m.end())
            if end < 0:
                raise SiloError(path, line, "protocol %s is not closed with '}'" % proto.name)
            body_start = m.end()
            for stmt_match in re.finditer(r"[^;]+;", text[body_start:end]):
                stmt = stmt_match.group(0)[:-1]
                if not stmt.strip():
                    continue
                stmt_line = line_at(body_start + stmt_match.start() + (len(stmt) - len(stmt.lstrip())))
                proto.methods.append(parse_method(stmt, silo, path, stmt_line))
            rest = text[body_start:end]
            tail = re.sub(r"[^;]+;", "", rest)
            if tail.strip():
                raise SiloError(path, line_at(end), "expected ';' after the last method of %s" % proto.name)
            silo.protocols.append(proto)
            pos = end + 1
            continue
        word = re.compile(r"\S+").match(text, pos).group(0)
        raise SiloError(path, line, "unexpected '%s'" % word)
    return silo


def parse_method(stmt, silo, path, line):
    m = re.match(r"\s*(optional\s+)?(.+?)\s*\b(%s)\s*\((.*)\)\s*$" % IDENT, stmt, re.S)
    if not m:
        raise SiloError(path, line, "cannot read the method declaration '%s'" % " ".join(stmt.split()))
    optional, ret, name, params_text = bool(m.group(1)), m.group(2), m.group(3), m.group(4)
    params = []
    if params_text.strip() and params_text.strip() != "void":
        for p in split_top_level(params_text):
            pm = re.match(r"(byref\s+)?(.+?)\s*\b(%s)$" % IDENT, p, re.S)
            if not pm:
                raise SiloError(path, line, "cannot read the argument '%s' of %s" % (p, name))
            byref = bool(pm.group(1))
            cpp_type = normalize_type(pm.group(2))
            if byref:
                if not re.fullmatch(QUALIFIED, cpp_type):
                    raise SiloError(path, line, "a by-reference return address names a protocol, not '%s'"
                                    % cpp_type)
                params.append(Param("std::shared_ptr<%s>" % cpp_type, pm.group(3), True, "R@"))
            else:
                params.append(Param(cpp_type, pm.group(3), False, type_code(cpp_type, silo.types, path, line)))
    method = Method(name, normalize_type(ret), params, optional, line)
    method.ret_code = type_code(method.ret, silo.types, path, line)
    return method


def check_method(method, path):
    """The naming rules of intersilo protocols, with the runtime's own messages."""
    line = method.line
    if method.name in RESERVED_NAMES:
        raise SiloError(path, line, "'%s' is a name the intersilo runtime uses itself" % method.name)
    n = len(method.params) + 2
    if n >= MAX_ARGUMENTS:
        raise SiloError(path, line, "%s (%s has %d arguments)" % (MSG_TOO_MANY, method.name, len(method.params)))
    returns = method.ret_code != "v"
    if returns and not method.name.startswith("syncget"):
        raise SiloError(path, line, "%s (%s)" % (MSG_NONVOID, method.name))
    if not returns and method.name.startswith("syncget"):
        raise SiloError(path, line, "%s (%s)" % (MSG_SYNCGET_VOID, method.name))
    with_reply = method.selector.lower().endswith("withreply:")
    reply_positions = [i for i, p in enumerate(method.params) if p.code == "@?"]
    if with_reply and (not reply_positions or reply_positions[-1] != len(method.params) - 1):
        raise SiloError(path, line, "%s (%s)" % (MSG_REPLY_LAST, method.name))
    if (not with_reply and reply_positions) or len(reply_positions) > 1:
        raise SiloError(path, line, "%s (%s)" % (MSG_REPLY_ELSEWHERE, method.name))
    if sum(1 for p in method.params if p.byref) > 1:
        raise SiloError(path, line, "%s (%s)" % (MSG_TWO_BYREF, method.name))
    names = [p.name for p in method.params]
    if len(set(names)) != len(names):
        raise SiloError(path, line, "%s declares two arguments with the same name" % method.name)


def resolve_import(path, importer, root):
    candidates = []
    if root:
        candidates.append(os.path.join(root, path))
    candidates.append(os.path.join(os.path.dirname(importer), path))
    for c in candidates:
        if os.path.isfile(c):
            return c
    return None


def load(path, root):
    """Parses path and its imports; returns (main file, imported files, every protocol by name)."""
    main = parse_file(path, root)
    known = {}
    imported = []
    seen = {os.path.abspath(path)}
    pending = [(main, imp, line) for imp, line in main.imports]
    while pending:
        importer, imp, line = pending.pop(0)
        resolved = resolve_import(imp, importer.path, root)
        if not resolved:
            raise SiloError(importer.path, line, "cannot find the imported file '%s'" % imp)
        if os.path.abspath(resolved) in seen:
            continue
        seen.add(os.path.abspath(resolved))
        f = parse_file(resolved, root)
        imported.append((imp, f))
        pending.extend((f, i, l) for i, l in f.imports)
    for _, f in imported:
        for p in f.protocols:
            known[p.name] = p
    return main, imported, known


def check_file(main, known):
    local = {}
    selectors = {}
    for proto in list(known.values()) + main.protocols:
        for m in proto.methods:
            selectors.setdefault(m.selector, (m, proto))
    for proto in main.protocols:
        if proto.name in local or proto.name in known or proto.name in BASE_PROTOCOLS:
            raise SiloError(main.path, proto.line, "protocol %s is declared twice" % proto.name)
        if not proto.adopted:
            raise SiloError(main.path, proto.line, "protocol %s must adopt QJIntersiloServiceProtocol or "
                                                   "QJIntersiloClientProtocol (directly or through another "
                                                   "protocol)" % proto.name)
        for a in proto.adopted:
            if a not in BASE_PROTOCOLS and a not in known and a not in local:
                raise SiloError(main.path, proto.line, "protocol %s adopts %s, which is neither a base protocol "
                                                       "nor declared before it or imported" % (proto.name, a))
        local[proto.name] = proto
        names = set()
        for m in proto.methods:
            check_method(m, main.path)
            if m.name in names:
                raise SiloError(main.path, m.line, "%s is declared twice in %s (overloads cannot be told apart "
                                                   "by selector)" % (m.name, proto.name))
            names.add(m.name)
            first, owner = selectors[m.selector]
            if first is not m:
                raise SiloError(main.path, m.line, "selector %s is already declared by %s; selectors are "
                                                   "process-wide" % (m.selector, owner.name))


def header_name(silo_path):
    return os.path.splitext(os.path.basename(silo_path))[0] + "Protocol"


def cpp_param_list(method):
    return ", ".join("%s %s" % (p.cpp_type, p.name) for p in method.params)


def emit_header(main, imported, rel_dir):
    out = []
    w = out.append
    w("// Generated by Tools/silogen from %s; do not edit." % os.path.basename(main.path))
    w("#pragma once")
    w('#include "%s"' % RUNTIME_HEADER)
    for inc in main.includes:
        w("#include %s" % inc)
    for imp, f in imported:
        if any(i == imp for i, _ in main.imports):
            w('#include "%s.h"' % os.path.join(os.path.dirname(imp), header_name(imp)))
    w("")
    for proto in main.protocols:
        w("class %s;" % proto.name)
    w("")
    for proto in main.protocols:
        bases = ", ".join("public virtual %s" % a for a in proto.adopted)
        w("class %s : %s {" % (proto.name, bases))
        w("public:")
        w("    static const QJIntersiloProtocolDescriptor& protocolDescriptor();")
        w("    // The proxy face: implements this protocol by forwarding every call through its proxy.")
        w("    class Forwarding;")
        w("")
        for m in proto.methods:
            if m.optional:
                body = " {}" if m.ret_code == "v" else " { return {}; }"
                params = ", ".join("%s /*%s*/" % (p.cpp_type, p.name) for p in m.params)
            else:
                body = " = 0;"
                params = cpp_param_list(m)
            w("    virtual %s %s(%s)%s" % (m.ret, m.name, params, body))
        w("};")
        w("")
    for proto in main.protocols:
        bases = ", ".join("public virtual %s::Forwarding" % a for a in proto.adopted)
        w("class %s::Forwarding : %s, public virtual %s {" % (proto.name, bases, proto.name))
        w("public:")
        for m in proto.methods:
            w("    %s %s(%s) override {" % (m.ret, m.name, cpp_param_list(m)))
            w('        static const QJIntersiloSelectorInfo& sInfo = QJIntersiloSelectorInfoNamed("%s");'
              % m.selector)
            w("        QJIntersiloInvocation invocation(sInfo);")
            for i, p in enumerate(m.params):
                w("        invocation.setArgument(%d, std::move(%s));" % (i + 2, p.name))
            if m.ret_code == "v":
                w("        forward(std::move(invocation));")
            else:
                w("        return QJIntersiloArgumentTraits<%s>::unwrap(forward(std::move(invocation)));" % m.ret)
            w("    }")
        w("};")
        w("")
    return "\n".join(out).rstrip() + "\n"


def emit_source(main, rel_dir):
    out = []
    w = out.append
    hdr = header_name(main.path)
    w("// Generated by Tools/silogen from %s; do not edit." % os.path.basename(main.path))
    w('#include "%s.h"' % (os.path.join(rel_dir, hdr) if rel_dir not in ("", ".") else hdr))
    w('#include "%s"' % RECEIVERS_HEADER)
    w("")
    w("namespace {")
    for proto in main.protocols:
        for m in proto.methods:
            w("bool invoke_%s_%s(QJIntersiloProxyDelegateProtocol& target, QJIntersiloInvocation& invocation) {"
              % (proto.name, m.name))
            w("    %s* receiver = QJIntersiloReceiverAs<%s>(target);" % (proto.name, proto.name))
            w("    if (!receiver)")
            w("        return false;")
            if not m.params:
                w("    (void)invocation;")
            args = ", ".join("invocation.takeArgument<%s>(%d)" % (p.cpp_type, i + 2) for i, p in enumerate(m.params))
            if m.ret_code == "v":
                w("    receiver->%s(%s);" % (m.name, args))
            else:
                w("    invocation.setReturnValue<%s>(receiver->%s(%s));" % (m.ret, m.name, args))
            w("    return true;")
            w("}")
    w("} // namespace")
    w("")
    for proto in main.protocols:
        w("const QJIntersiloProtocolDescriptor& %s::protocolDescriptor() {" % proto.name)
        w("    static const QJIntersiloProtocolDescriptor sDescriptor{")
        w('        "%s",' % proto.name)
        for kind in (True, False):
            ms = [m for m in proto.methods if m.optional == kind]
            w("        {")
            for m in ms:
                w('            {"%s", "%s", &invoke_%s_%s},' % (m.selector, m.type_encoding, proto.name, m.name))
            w("        },")
        w("        {%s}," % ", ".join("&%s::protocolDescriptor" % a for a in proto.adopted))
        w("        []() -> std::unique_ptr<QJIntersiloProxyFace> { return std::make_unique<%s::Forwarding>(); },"
          % proto.name)
        w("    };")
        w("    return sDescriptor;")
        w("}")
        w("")
    return "\n".join(out).rstrip() + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def generate(silo_path, out_dir, root=None, rel_dir=None, depfile=None):
    main, imported, known = load(silo_path, root)
    check_file(main, known)
    if rel_dir is None:
        rel_dir = os.path.relpath(os.path.dirname(os.path.abspath(silo_path)), root) if root else ""
    stem = header_name(silo_path)
    header = os.path.join(out_dir, stem + ".h")
    source = os.path.join(out_dir, stem + ".cpp")
    write_if_changed(header, emit_header(main, imported, rel_dir))
    write_if_changed(source, emit_source(main, rel_dir))
    if depfile:
        deps = [os.path.abspath(silo_path)] + [os.path.abspath(f.path) for _, f in imported]
        write_if_changed(depfile, "%s: %s\n" % (header.replace(" ", "\\ "), " ".join(d.replace(" ", "\\ ")
                                                                                       for d in deps)))
    return header, source


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("silo", help="the .silo file")
    ap.add_argument("--out-dir", required=True, help="where <stem>Protocol.h and .cpp go")
    ap.add_argument("--root", help="the source root that import paths and the include path are relative to")
    ap.add_argument("--depfile", help="write a make-style dependency file")
    args = ap.parse_args(argv)
    try:
        generate(args.silo, args.out_dir, args.root, depfile=args.depfile)
    except SiloError as e:
        print(str(e), file=sys.stderr)
        return 1
    except OSError as e:
        print("silogen: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
