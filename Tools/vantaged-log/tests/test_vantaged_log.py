"""vantaged-log over a store written here: the terminal's form of each record, the filters, the older part
read first, lines that are not records skipped, and a clear line and status for a missing store."""
import importlib.machinery
import importlib.util
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vantaged-log")
loader = importlib.machinery.SourceFileLoader("vantaged_log", TOOL)
spec = importlib.util.spec_from_loader("vantaged_log", loader)
vantaged_log = importlib.util.module_from_spec(spec)
loader.exec_module(vantaged_log)


def record(level, message, subsystem="com.veltrix.vantaged.Core", category="Core", time=820157246.5):
    return json.dumps({"time": time, "subsystem": subsystem, "category": category, "level": level,
                       "message": message})


class VantagedLogTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.store = os.path.join(self.root.name, vantaged_log.STORE)
        os.makedirs(os.path.dirname(self.store))
        with open(self.store + ".1", "w") as f:
            f.write(record("Default", "older line") + "\n")
        with open(self.store, "w") as f:
            f.write(record("Default", '{"msg":"Manufacturing service", "RequestedServiceName":"QJFenceManager"}') + "\n")
            f.write(record("Debug", "CLIENT: updateRegistrationInfoForClient, client, 5") + "\n")
            f.write("not a record\n")
            f.write(json.dumps({"time": 1, "level": "Error"}) + "\n")
            f.write(record("Error", "#satdUtil,home id null\nsecond", "com.veltrix.vantaged.Position", "Gnss") + "\n")
            f.write(record("Fault", "lost", "com.veltrix.vantaged.Position", "Gnss") + "\n")

    def tearDown(self):
        self.root.cleanup()

    def run_tool(self, *args):
        out, err = io.StringIO(), io.StringIO()
        stdout, stderr = sys.stdout, sys.stderr
        sys.stdout, sys.stderr = out, err
        try:
            status = vantaged_log.main(["--root", self.root.name, *args])
        finally:
            sys.stdout, sys.stderr = stdout, stderr
        return status, out.getvalue().splitlines(), err.getvalue()

    def test_prints_every_record_as_the_terminal_does_older_part_first(self):
        status, lines, err = self.run_tool()
        self.assertEqual(status, 0)
        self.assertEqual(len(lines), 5)
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} com\.veltrix\.vantaged\.Core \[Core\] "
                                   r"<Default>: older line$")
        self.assertTrue(lines[1].endswith('<Default>: {"msg":"Manufacturing service", '
                                          '"RequestedServiceName":"QJFenceManager"}'))
        # One record, one line.
        self.assertTrue(lines[3].endswith("[Gnss] <Error>: #satdUtil,home id null\\nsecond"))
        self.assertIn("2 lines that are not log records were skipped", err)

    def test_a_record_cut_short_costs_only_itself(self):
        # As the store has it after a write cut short by a full disk: the cut record's start, then (a store
        # of today) the writer's note and the next record on lines of their own, or (a store written before
        # the writer did so) the next record run on after the cut one on its line.
        cut = record("Default", "x" * 300)[:150]
        for store in ([cut, record("Error", '{"msg":"could not write log file", "lostRecords":2}'),
                       record("Default", "next")],
                      [cut + record("Default", "next")]):
            with open(self.store, "w") as f:
                f.write("".join(line + "\n" for line in store + [record("Fault", "later")]))
            status, lines, err = self.run_tool()
            self.assertEqual(status, 0)
            self.assertEqual([line.split(">: ", 1)[1] for line in lines[1:]],
                             ([] if len(store) == 1 else ['{"msg":"could not write log file", "lostRecords":2}']) +
                             ["next", "later"])
            self.assertIn("1 line that is not a log record was skipped", err)

    def test_filters(self):
        cases = [
            (["--level", "error"], ["#satdUtil", "lost"]),
            (["--level", "DEFAULT", "--category", "Core"], ["older line", "Manufacturing service"]),
            (["--subsystem", "com.veltrix.vantaged.Position", "--grep", "lost"], ["lost"]),
            (["--grep", "updateRegistrationInfoForClient"], ["updateRegistrationInfoForClient"]),
        ]
        for args, wanted in cases:
            status, lines, _ = self.run_tool(*args)
            self.assertEqual(status, 0, args)
            self.assertEqual(len(lines), len(wanted), (args, lines))
            for line, text in zip(lines, wanted):
                self.assertIn(text, line, args)

    def test_a_missing_store_is_a_line_and_status_1_and_bad_usage_status_2(self):
        empty = tempfile.TemporaryDirectory()
        self.addCleanup(empty.cleanup)
        run = subprocess.run([sys.executable, TOOL, "--root", empty.name], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 1)
        self.assertIn("vantaged-log: no log store at", run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        run = subprocess.run([sys.executable, TOOL, "--level", "loud"], capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 2)
        self.assertNotIn("Traceback", run.stderr)

    def test_a_store_this_user_cannot_read_is_not_said_to_be_missing(self):
        """As the daemon's store is for another user: its folder 0700, the store there."""
        for folder in (self.root.name, os.path.join(self.root.name, "var"),
                       os.path.join(self.root.name, "var", "db")):
            os.chmod(folder, 0o755)
        diagnostics = os.path.dirname(self.store)
        os.chmod(diagnostics, 0o700)
        if os.geteuid() == 0:
            # Root reads everything: the tool runs as nobody, from a copy it can read (the checkout may
            # be in a folder of mode 0700).
            copy = tempfile.TemporaryDirectory()
            self.addCleanup(copy.cleanup)
            os.chmod(copy.name, 0o755)
            tool = os.path.join(copy.name, "vantaged-log")
            with open(TOOL) as source, open(tool, "w") as f:
                f.write(source.read())
            os.chmod(tool, 0o755)
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, tool]
        else:
            os.chmod(diagnostics, 0)
            command = [sys.executable, TOOL]
        run = subprocess.run(command + ["--root", self.root.name], capture_output=True, text=True, timeout=30,
                             cwd="/")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr,
                         "vantaged-log: cannot read %s: Permission denied\n" % (self.store + ".1"))

    def test_a_file_that_is_not_a_log_store_is_refused(self):
        binary = os.path.join(self.root.name, "program")
        with open(binary, "wb") as f:
            f.write(bytes(range(256)) * 8 + b"\n\x7fELF\x02\x01\n")
        for path in (binary, sys.executable):
            with self.subTest(path=path):
                status, lines, err = self.run_tool(path)
                self.assertEqual(status, 1, err)
                self.assertEqual(lines, [])
                self.assertIn("vantaged-log: %s is not a log store: none of its lines is a log record" % path, err)
        # A store with nothing in it yet, and one whose records are all filtered out, are stores.
        empty = os.path.join(self.root.name, "empty.jsonl")
        open(empty, "w").close()
        self.assertEqual(self.run_tool(empty)[:2], (0, []))
        self.assertEqual(self.run_tool(self.store, "--grep", "nothing like it")[:2], (0, []))

    def test_a_closed_pipe_ends_quietly(self):
        with open(self.store, "a") as f:
            for i in range(20000):
                f.write(record("Default", f"line {i}") + "\n")
        run = subprocess.run(f"'{sys.executable}' '{TOOL}' --root '{self.root.name}' | head -1", shell=True,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(len(run.stdout.splitlines()), 1)
        self.assertNotIn("Traceback", run.stderr)
        self.assertNotIn("BrokenPipe", run.stderr)


if __name__ == "__main__":
    unittest.main()
