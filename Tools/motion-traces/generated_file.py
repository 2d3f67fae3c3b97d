"""The command line the motion-trace generators share: write the generated text to a file or standard
output, or check that a file is byte for byte what the generator writes.

  <generator> [OUTPUT]        write the text (standard output without OUTPUT)
  <generator> --check FILE    exit 0 when FILE is byte for byte the text
"""
import sys


def main(argv, name, text, usage):
    """Runs the command line of the generator called name over its text; usage is printed for any other
    arguments. Returns the exit status."""
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2], encoding="utf-8") as f:
            same = f.read() == text
        if not same:
            print("%s: %s differs from what the generator writes" % (name, argv[2]), file=sys.stderr)
        return 0 if same else 1
    if len(argv) == 2 and not argv[1].startswith("-"):
        with open(argv[1], "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    if len(argv) == 1:
        sys.stdout.write(text)
        return 0
    print(usage, file=sys.stderr)
    return 2
