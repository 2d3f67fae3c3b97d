"""Tests of the check that each selector is declared by one protocol across all .silo files."""
import contextlib
import io
import os
import stat
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import selectorcheck  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures", "selectors")


def run(*args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = selectorcheck.main(list(args))
    return status, out.getvalue(), err.getvalue()


class SelectorCheck(unittest.TestCase):
    def test_one_protocol_per_selector_passes(self):
        status, out, err = run("--root", os.path.join(FIXTURES, "clean"))
        self.assertEqual(status, 0, err)
        self.assertIn("one protocol for each selector (3 protocols, 5 selectors)", out)

    def test_a_planted_duplicate_names_both_protocols(self):
        status, _, err = run("--root", os.path.join(FIXTURES, "planted"))
        self.assertEqual(status, 1)
        self.assertIn(
            "selectorcheck: selector startLeechingVisitsForClient: is declared by QJRoutineMonitorProtocol "
            "(Daemon/Core/Awareness/QJRoutineMonitor.silo:5, v@:R@) and QJRoutineMonitorVisitsProtocol "
            "(Daemon/Shared/Context/QJRoutineVisits.silo:5, v@:R@)\n", err)
        # Selectors that only one protocol declares are not named.
        self.assertNotIn("onVisit", err)
        self.assertNotIn("LowConfidence", err)
        self.assertIn("1 problems", err)

    def test_a_protocol_declared_in_two_files(self):
        with tempfile.TemporaryDirectory() as root:
            for name in ("A", "B"):
                os.makedirs(os.path.join(root, "Daemon", name))
                with open(os.path.join(root, "Daemon", name, "QJ%s.silo" % name), "w") as f:
                    f.write("protocol QJSameProtocol : QJIntersiloServiceProtocol { void only%s(); }\n" % name)
            status, _, err = run("--root", root)
        self.assertEqual(status, 1)
        self.assertIn("protocol QJSameProtocol is declared twice: Daemon/A/QJA.silo:1 and Daemon/B/QJB.silo:1",
                      err)

    def test_a_file_the_generator_refuses_is_reported_as_such(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "Daemon"))
            with open(os.path.join(root, "Daemon", "QJBad.silo"), "w") as f:
                f.write("protocol QJBadProtocol : QJIntersiloServiceProtocol { void open(\n")
            status, _, err = run("--root", root)
        self.assertEqual(status, 1)
        self.assertIn("QJBad.silo:1: error:", err)

    def test_the_linked_protocols_come_from_nm(self):
        descriptors, classes = selectorcheck.protocols_in_nm_output(
            "0000000000d09d90 T QJMotionStateProtocol::protocolDescriptor()\n"
            "0000000000d09e00 t QJMotionStateProtocol::protocolDescriptor() [clone .cold]\n"
            "00000000014ec488 V typeinfo for QJRoutineMonitorVisitsProtocol\n"
            "00000000014ec490 V vtable for QJRoutineMonitorVisitsProtocol::Forwarding\n"
            "0000000000fdb600 V typeinfo name for QJOtherProtocol\n")
        self.assertEqual(descriptors, {"QJMotionStateProtocol"})
        self.assertEqual(classes, {"QJRoutineMonitorVisitsProtocol"})

    def test_a_program_that_links_an_undeclared_protocol_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            nm = os.path.join(tmp, "fake-nm")
            with open(nm, "w") as f:
                f.write("#!/bin/sh\n"
                        "echo '0000000000000010 T QJRoutineMonitorProtocol::protocolDescriptor()'\n"
                        "echo '0000000000000020 T QJIntersiloServiceProtocol::protocolDescriptor()'\n"
                        "echo '0000000000000030 T QJNowhereProtocol::protocolDescriptor()'\n"
                        "echo '0000000000000040 V typeinfo for QJRoutineMonitorVisitsProtocol'\n")
            os.chmod(nm, os.stat(nm).st_mode | stat.S_IXUSR)
            status, _, err = run("--root", os.path.join(FIXTURES, "planted"), "--daemon", "vantaged", "--nm", nm)
        self.assertEqual(status, 1)
        self.assertIn("protocol QJNowhereProtocol is linked into vantaged but declared by no .silo file read", err)
        self.assertNotIn("QJIntersiloServiceProtocol", err)  # the runtime's base protocol
        self.assertIn("QJRoutineMonitorProtocol (Daemon/Core/Awareness/QJRoutineMonitor.silo:5, v@:R@, linked into "
                      "vantaged) and QJRoutineMonitorVisitsProtocol (Daemon/Shared/Context/QJRoutineVisits.silo:5, "
                      "v@:R@, linked into vantaged)", err)

    def test_a_missing_program_is_an_error_not_a_traceback(self):
        status, _, err = run("--root", os.path.join(FIXTURES, "clean"), "--daemon", "/no/such/program")
        self.assertEqual(status, 2)
        self.assertIn("selectorcheck:", err)


if __name__ == "__main__":
    unittest.main()
