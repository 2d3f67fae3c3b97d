#!/usr/bin/env python3
"""Writes a small synthetic World Magnetic Model coefficient file for the loader's tests.

The layout is the published one (WMM.COF): a header line with the epoch, then one record a line in the
published columns ("%3d%3d%10.1f%10.1f%11.1f%11.1f"), ended by the published pair of "9999..." lines
unless --no-end is given.

Usage: make_wmm_fixture.py OUT EPOCH [ITEM ...] [--no-end]
ITEM:  n,m,g,h,dg,dh   one record (numbers as given; n and m may be out of range)
       raw:TEXT        TEXT as one line, unchanged (over-long lines, text that is no record)
       end             the "9999" lines at this point (later items still follow)
An EPOCH of "-" writes no header line at all (an empty file).
"""
import sys

END = "9" * 48


def record(item):
    n, m, g, h, dg, dh = item.split(",")
    return "%3d%3d%10.1f%10.1f%11.1f%11.1f" % (int(n), int(m), float(g), float(h), float(dg), float(dh))


def main(argv):
    args = [a for a in argv[1:] if a != "--no-end"]
    if len(args) < 2:
        sys.stderr.write(__doc__)
        return 2
    out, epoch, items = args[0], args[1], args[2:]
    lines = []
    if epoch != "-":
        lines.append("    %s            WMM-TEST     01/01/2025" % epoch)
        for item in items:
            if item == "end":
                lines += [END, END]
            elif item.startswith("raw:"):
                lines.append(item[4:])
            else:
                lines.append(record(item))
        if "--no-end" not in argv:
            lines += [END, END]
    with open(out, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
