#!/usr/bin/env python3
"""odrcheck: finds class, struct and union names defined twice, differently, across the daemon's libraries.

The daemon is one program linked from many static libraries. Two different definitions of one fully
qualified class name in it break the one-definition rule: the linker keeps one copy of each inline
member function and of the vtable, and code compiled against the other layout reads the wrong memory.
Nothing in the build reports it, so this tool reads the sources:

  - every .h and .cpp below the library roots (by default Platform, Shared, Juniper, Daemon, External),
    leaving out the Tests/ and Fixtures/ folders; optionally the generated headers a build lists
    (--generated-list: one path a line, so that files an earlier build left behind are not read);
  - each Tests/ folder as one test program: its own definitions against the libraries' (a test that gives
    a library's type a body of its own is a second definition in that program);
  - every class, struct or union defined at namespace scope, named by its namespaces (an anonymous
    namespace gives internal linkage and is skipped; local classes inside functions are skipped);
  - the definition's tokens (comments, white space and preprocessor lines left out) from the class key
    to its closing brace, template heads and base clauses included.

Two definitions of one name with different tokens are reported, each with its file and line, and the
status is 1. A header included by many sources is one definition (one file and line). The reading is a
tokenizer with brace tracking, not a compiler: macros are not expanded and every branch of a
conditional is read, which the daemon's headers allow.

Only the Python standard library is used.
"""
import argparse
import os
import re
import sys

DEFAULT_ROOTS = ("Platform", "Shared", "Juniper", "Daemon", "External")
SKIPPED_FOLDERS = {"Tests", "Fixtures"}
SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx")
# Generated Protocol Buffers code is namespaced by its package and checked by the protobuf runtime.
SKIPPED_SUFFIXES = (".pb.h", ".pb.cc")

CLASS_KEYS = {"class", "struct", "union"}

TOKEN_RE = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<number>\.?\d(?:[\w.]|'(?=\w)|[eEpP][+-])*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<punct>::|->\*?|\.\.\.|<<=|>>=|<=>|[-+*/%&|^!=<>]=|&&|\|\||\+\+|--|<<|>>|\#\#|[^\s\w])
    """,
    re.VERBOSE | re.DOTALL,
)


class Definition:
    def __init__(self, name, path, line, tokens):
        self.name = name
        self.path = path
        self.line = line
        self.tokens = tokens

    @property
    def text(self):
        return " ".join(self.tokens)

    def where(self):
        return "%s:%d" % (self.path, self.line)


def strip_preprocessor(text):
    """Blanks preprocessor lines (with their continuations) and `#if 0` blocks, keeping line numbers."""
    lines = text.split("\n")
    out = []
    skipping = 0  # depth inside an #if 0 block
    continued = False
    for line in lines:
        stripped = line.lstrip()
        if continued:
            continued = line.endswith("\\")
            out.append("")
            continue
        if stripped.startswith("#"):
            continued = line.endswith("\\")
            directive = stripped[1:].strip()
            if skipping:
                if re.match(r"if(n?def)?\b", directive):
                    skipping += 1
                elif re.match(r"endif\b", directive):
                    skipping -= 1
                elif skipping == 1 and re.match(r"(else|elif)\b", directive):
                    skipping = 0
            elif re.match(r"if\s+0\s*$", directive):
                skipping = 1
            out.append("")
            continue
        out.append("" if skipping else line)
    return "\n".join(out)


def tokenize(text):
    """Yields (token, line) for the code of one file; comments and white space are dropped."""
    text = strip_preprocessor(text)
    pos = 0
    line = 1
    n = len(text)
    while pos < n:
        m = TOKEN_RE.match(text, pos)
        if not m:  # a stray character (a backslash, say): skip it
            pos += 1
            continue
        kind = m.lastgroup
        value = m.group(0)
        if kind not in ("ws", "comment"):
            if kind in ("raw", "string"):
                yield ("STRING:" + value, line)
            else:
                yield (value, line)
        line += value.count("\n")
        pos = m.end()


def skip_balanced(tokens, i, open_tok, close_tok):
    """tokens[i] is open_tok; returns the index after its matching close_tok (or len(tokens))."""
    depth = 0
    while i < len(tokens):
        t = tokens[i]
        if t == open_tok:
            depth += 1
        elif t == close_tok:
            depth -= 1
        elif open_tok == "<" and t == ">>":
            depth -= 2
        elif open_tok == "<" and t == "(":
            i = skip_balanced(tokens, i, "(", ")")
            continue
        if depth <= 0:
            return i + 1
        i += 1
    return i


def skip_attributes(head, i):
    while i < len(head):
        if head[i] == "[" and i + 1 < len(head) and head[i + 1] == "[":
            i = skip_balanced(head, i, "[", "]")
        elif head[i] in ("alignas", "__attribute__", "__declspec") and i + 1 < len(head) and head[i + 1] == "(":
            i = skip_balanced(head, i + 1, "(", ")")
        else:
            return i
    return i


MACRO_RE = re.compile(r"[A-Z][A-Z0-9_]*$")


def skip_macro_calls(head, i):
    """Skips macro invocations written without a semicolon (`DECLARE_THINGS(X)`) before a declaration."""
    while i + 1 < len(head) and MACRO_RE.match(head[i]) and head[i + 1] == "(":
        i = skip_balanced(head, i + 1, "(", ")")
    return i


def class_head(head):
    """(name, start) of the class a statement head that ends before '{' defines: its name ('' for an
    unnamed class) and where its declaration begins in the head; None when the head is not a class
    definition."""
    i = start = skip_macro_calls(head, 0)
    while i < len(head) and head[i] == "template":
        if i + 1 < len(head) and head[i + 1] == "<":
            i = skip_balanced(head, i + 1, "<", ">")
        else:
            i += 1
    i = skip_attributes(head, i)
    if i < len(head) and head[i] == "typedef":
        i += 1
    if i >= len(head) or head[i] not in CLASS_KEYS:
        return None
    i = skip_attributes(head, i + 1)
    name = []
    while i < len(head) and re.match(r"[A-Za-z_]", head[i]) and head[i] not in ("final",):
        name.append(head[i])
        i += 1
        if i < len(head) and head[i] == "<":
            j = skip_balanced(head, i, "<", ">")
            name.extend(head[i:j])
            i = j
        if i < len(head) and head[i] == "::":
            name.append("::")
            i += 1
        else:
            break
    if i < len(head) and head[i] == "final":
        i += 1
    if i < len(head) and head[i] == ":":
        i = len(head)  # the base clause runs to the brace
    if i != len(head):
        return None
    return "".join(n if n != "," else ", " for n in name), start


def namespace_head(head):
    """The namespace names a head opens ('' for an anonymous namespace), or None."""
    i = skip_macro_calls(head, 0)
    if i < len(head) and head[i] == "inline":
        i += 1
    if i >= len(head) or head[i] != "namespace":
        return None
    i = skip_attributes(head, i + 1)
    names = [t for t in head[i:] if t not in ("::", "inline")]
    if any(not re.match(r"[A-Za-z_]\w*$", t) for t in names):
        return None  # a namespace alias or something else
    return names


def definitions_in(path, text, display_path=None):
    """Every namespace-scope class definition of one file."""
    display = display_path or path
    toks = list(tokenize(text))
    values = [t for t, _ in toks]
    found = []
    # Each frame: (kind, names) with kind 'ns' (named namespace or extern block), 'anon', 'class' or
    # 'other' (function bodies, initializers, enum bodies).
    stack = []
    head = []
    head_start = 0
    i = 0
    n = len(values)

    def at_namespace_scope():
        return all(kind == "ns" for kind, _ in stack)

    def scope_names():
        names = []
        for _, ns in stack:
            names.extend(ns)
        return names

    while i < n:
        t = values[i]
        if t == "{":
            if at_namespace_scope():
                ns = namespace_head(head)
                if ns is not None:
                    stack.append(("ns", ns) if ns else ("anon", []))
                elif len(head) == 2 and head[0] == "extern" and head[1].startswith("STRING:"):
                    stack.append(("ns", []))
                else:
                    cls = class_head(head)
                    if cls and cls[0]:
                        start = head_start + cls[1]
                        end = skip_balanced(values, i, "{", "}")
                        qualified = "::".join(scope_names() + [cls[0]])
                        found.append(Definition(qualified, display, toks[start][1], values[start:end]))
                    stack.append(("class", []) if cls is not None else ("other", []))
            else:
                stack.append(("other", []))
            head = []
            head_start = i + 1
        elif t == "}":
            if stack:
                stack.pop()
            head = []
            head_start = i + 1
        elif t == ";":
            head = []
            head_start = i + 1
        else:
            if not head:
                head_start = i
            head.append(t)
        i += 1
    return found


def _sources_below(base, skip):
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if d not in skip and not d.startswith("."))
        for f in sorted(filenames):
            if f.endswith(SOURCE_SUFFIXES) and not f.endswith(SKIPPED_SUFFIXES):
                yield os.path.join(dirpath, f)


def library_files(root, folders, generated=()):
    """(path to read, path to show) of every library source and header, and of the generated files."""
    for folder in folders:
        for full in _sources_below(os.path.join(root, folder), SKIPPED_FOLDERS):
            yield full, os.path.relpath(full, root)
    for full in generated:
        yield full, full


def read_generated_list(path):
    """The generated files a build lists, one a line; those below a Tests/ or Fixtures/ folder are the
    test programs' own."""
    with open(path, encoding="utf-8") as f:
        names = [line.strip() for line in f if line.strip()]
    return [n for n in names if not SKIPPED_FOLDERS.intersection(n.split(os.sep))]


def test_programs(root, folders):
    """{Tests folder: [(path to read, path to show)]}: each Tests/ folder is one library's test program,
    which links the libraries beside its own definitions."""
    programs = {}
    for folder in folders:
        for dirpath, dirnames, _ in os.walk(os.path.join(root, folder)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith(".") and d != "Fixtures")
            if os.path.basename(dirpath) == "Tests":
                files = [(f, os.path.relpath(f, root)) for f in _sources_below(dirpath, {"Fixtures"})]
                if files:
                    programs[os.path.relpath(dirpath, root)] = files
                dirnames[:] = []
    return programs


def definitions_by_name(files):
    by_name = {}
    for full, shown in files:
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for d in definitions_in(full, text, shown):
            by_name.setdefault(d.name, []).append(d)
    return by_name


def differing(defs):
    return len({d.text for d in defs}) > 1


def find_conflicts(library, programs=None):
    """library: (path to read, path to show) of the libraries' files; programs: {name: files} of test
    programs that link them. Returns [(name, program or None, [Definition...])] for every name with more
    than one definition in one program."""
    lib = definitions_by_name(library)
    conflicts = [(name, None, defs) for name, defs in sorted(lib.items()) if differing(defs)]
    for program, files in sorted((programs or {}).items()):
        own = definitions_by_name(files)
        for name, defs in sorted(own.items()):
            if name in lib and differing(lib[name]):
                continue  # reported with the libraries
            if differing(defs + lib.get(name, [])):
                conflicts.append((name, program, defs + lib.get(name, [])))
    return conflicts


def report(conflicts, out):
    for name, program, defs in conflicts:
        variants = []
        for d in defs:
            if d.text not in variants:
                variants.append(d.text)
        where = " in the test program of %s" % program if program else ""
        print("odrcheck: %s is defined %d different ways%s:" % (name, len(variants), where), file=out)
        for d in sorted(defs, key=lambda d: (d.path, d.line)):
            print("  %s (definition %d)" % (d.where(), variants.index(d.text) + 1), file=out)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=".", help="the source root (default: the working folder)")
    ap.add_argument("--folders", nargs="*", default=list(DEFAULT_ROOTS),
                    help="library roots below --root (default: %s)" % " ".join(DEFAULT_ROOTS))
    ap.add_argument("--generated-list", help="also read the generated files this file lists, one a line")
    ap.add_argument("--no-tests", action="store_true", help="check the libraries only, not their test programs")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.root):
        print("odrcheck: %s is not a folder" % args.root, file=sys.stderr)
        return 2
    try:
        generated = read_generated_list(args.generated_list) if args.generated_list else []
        library = list(library_files(args.root, args.folders, generated))
        programs = {} if args.no_tests else test_programs(args.root, args.folders)
        conflicts = find_conflicts(library, programs)
    except OSError as e:
        print("odrcheck: %s" % e, file=sys.stderr)
        return 2
    count = len(library) + sum(len(f) for f in programs.values())
    if conflicts:
        report(conflicts, sys.stderr)
        print("odrcheck: %d names with more than one definition (%d files read)" % (len(conflicts), count),
              file=sys.stderr)
        return 1
    print("odrcheck: one definition of each class name (%d files read)" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
