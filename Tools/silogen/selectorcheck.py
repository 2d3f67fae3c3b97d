#!/usr/bin/env python3
"""selectorcheck: one declaration of each selector across every .silo protocol of the tree.

Selectors are process-wide (docs/Intersilo.md): the selector table holds one method per selector name,
and a second protocol that declares the same selector ends the process when a service enters it at
start-up ("A selector may be declared by one protocol only"). silogen refuses a second declaration
among the protocols one file imports; this check reads every .silo file below the library roots, the
test fixtures' included (they are linked into test programs beside the libraries' protocols), and
fails on a selector declared by two protocols, naming both with their files and lines.

With --daemon it also reads the protocol descriptors linked into the daemon (`nm` of the program) and
fails on a linked protocol that no .silo file declares (the runtime's two base protocols aside, whose
only selectors are names silogen keeps for the runtime), so that nothing the daemon links is left out.

Only the Python standard library is used.
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import silogen  # noqa: E402

DEFAULT_ROOTS = ("Platform", "Shared", "Juniper", "Daemon", "External")
DESCRIPTOR_RE = re.compile(r"^[0-9a-fA-F]*\s*[TtWw]\s+(\w+)::protocolDescriptor\(\)$")
# A client reaches a service through the protocol class and its proxy face: a program can use a
# protocol's selectors without its descriptor (which only the service's side enters).
CLASS_RE = re.compile(r"^[0-9a-fA-F]*\s*[VvWwRrDd]\s+(?:typeinfo|vtable) for (\w+)$")


def silo_files(root, folders):
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
            for f in sorted(filenames):
                if f.endswith(".silo"):
                    yield os.path.join(dirpath, f)


def read_protocols(paths, root):
    """[(protocol, shown path)] of every file, in file order; a file silogen refuses is an error."""
    protocols = []
    for path in paths:
        f = silogen.parse_file(path, root)
        shown = os.path.relpath(path, root)
        protocols.extend((p, shown) for p in f.protocols)
    return protocols


def find_duplicates(protocols, linked=None, program=None):
    """Lines naming every selector and protocol name declared more than once; with the protocols linked
    into a program, each protocol named says whether it is linked there."""

    def linkage(name):
        if linked is None:
            return ""
        return ", linked into %s" % program if name in linked else ", not linked into %s" % program

    problems = []
    by_name = {}
    for proto, shown in protocols:
        by_name.setdefault(proto.name, []).append((proto, shown))
    for name, decls in by_name.items():
        if len(decls) > 1:
            places = " and ".join("%s:%d" % (shown, p.line) for p, shown in decls)
            problems.append("protocol %s is declared twice: %s" % (name, places))
    by_selector = {}
    for proto, shown in protocols:
        for m in proto.methods:
            by_selector.setdefault(m.selector, []).append((proto, shown, m))
    for selector in sorted(by_selector):
        decls = by_selector[selector]
        owners = []
        for proto, shown, m in decls:
            if proto.name not in [o[0].name for o in owners]:
                owners.append((proto, shown, m))
        if len(owners) > 1:
            places = " and ".join("%s (%s:%d, %s%s)" % (p.name, shown, m.line, m.type_encoding, linkage(p.name))
                                  for p, shown, m in owners)
            problems.append("selector %s is declared by %s" % (selector, places))
    return problems


def protocols_in_nm_output(text):
    """(descriptors, classes) of a program from `nm -C` output: the protocols whose descriptor it
    defines, and the classes whose type information or vtable it holds."""
    descriptors, classes = set(), set()
    for line in text.splitlines():
        line = line.strip()
        m = DESCRIPTOR_RE.match(line)
        if m:
            descriptors.add(m.group(1))
        m = CLASS_RE.match(line)
        if m:
            classes.add(m.group(1))
    return descriptors, classes


def linked_protocols(program, nm):
    out = subprocess.run([nm, "-C", "--defined-only", program], check=True, capture_output=True, text=True)
    return protocols_in_nm_output(out.stdout)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=".", help="the source root (default: the working folder)")
    ap.add_argument("--folders", nargs="*", default=list(DEFAULT_ROOTS), help="roots below --root to read")
    ap.add_argument("--daemon", help="the daemon program: every protocol it links must be among those read")
    ap.add_argument("--nm", default="nm", help="the nm program (default: nm)")
    args = ap.parse_args(argv)
    if not os.path.isdir(args.root):
        print("selectorcheck: %s is not a folder" % args.root, file=sys.stderr)
        return 2
    try:
        protocols = read_protocols(list(silo_files(args.root, args.folders)), args.root)
        linked = linked_protocols(args.daemon, args.nm) if args.daemon else None
    except silogen.SiloError as e:
        print(str(e), file=sys.stderr)
        return 1
    except (OSError, subprocess.CalledProcessError) as e:
        print("selectorcheck: %s" % e, file=sys.stderr)
        return 2
    program = os.path.basename(args.daemon) if args.daemon else None
    declared = {p.name for p, _ in protocols}
    if linked is not None:
        descriptors, classes = linked
        linked = descriptors | (classes & declared)
    problems = find_duplicates(protocols, linked, program)
    if linked is not None:
        for name in sorted(descriptors - declared - silogen.BASE_PROTOCOLS):
            problems.append("protocol %s is linked into %s but declared by no .silo file read"
                            % (name, os.path.basename(args.daemon)))
    for p in problems:
        print("selectorcheck: %s" % p, file=sys.stderr)
    selectors = sum(len(p.methods) for p, _ in protocols)
    summary = "%d protocols, %d selectors" % (len(protocols), selectors)
    if linked is not None:
        summary += ", %d of the protocols linked into %s" % (len(linked), os.path.basename(args.daemon))
    if problems:
        print("selectorcheck: %d problems (%s)" % (len(problems), summary), file=sys.stderr)
        return 1
    print("selectorcheck: one protocol for each selector (%s)" % summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
