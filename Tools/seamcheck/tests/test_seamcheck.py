import contextlib
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import seamcheck  # noqa: E402

TREE = os.path.join(HERE, "fixtures", "tree")
UNIT = "Daemon/Foo/"


def run(allow_text):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(allow_text)
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            status = seamcheck.main(["--root", TREE, "--folders", "Daemon", "--allow", f.name])
    finally:
        os.unlink(f.name)
    return status, out.getvalue()


def keys():
    _, _, findings, _ = seamcheck.check(TREE, ["Daemon"], os.devnull)
    return sorted(f.key for f in findings)


class Findings(unittest.TestCase):
    def test_each_kind_of_finding_in_the_fixture_tree_and_nothing_else(self):
        self.assertEqual(keys(), sorted([
            # registers for A, its handler (reached through the callback) takes B only
            "handled-unregistered %sQJWrongKindClient.cpp QJFoo_Type kNotificationB" % UNIT,
            "registration-dropped %sQJWrongKindClient.cpp QJFoo_Type kNotificationA" % UNIT,
            # C is published by nobody ("kNotificationC" in a string or an assertion does not count)
            "registered-unpublished %sQJUnpublishedClient.cpp QJFoo_Type kNotificationC" % UNIT,
            # declared, read, never made or set
            "never-made %sQJHolder.h fNeverMade" % UNIT,
            "never-made %sQJHolder.h fUnsetProxy" % UNIT,
            "never-made %sQJHolder.h fFlushHook" % UNIT,
        ]))

    def test_a_finding_names_its_file_and_line(self):
        _, out = run("")
        self.assertIn("%sQJWrongKindClient.cpp:10: registers for QJFoo_Type kNotificationA (0), which its "
                      "callback drops" % UNIT, out)
        self.assertIn("%sQJHolder.h:9: fNeverMade is declared and never created or set" % UNIT, out)

    def test_kinds_and_their_values_come_from_the_type(self):
        texts, _ = seamcheck.read_tree(TREE, ["Daemon"])
        types = seamcheck.notification_types(texts)
        self.assertEqual(types["QJFoo_Type"], {"kNotificationA": 0, "kNotificationB": 1, "kNotificationC": 2,
                                               "kNotificationSecondNameOfB": 1})


class AllowList(unittest.TestCase):
    ALL = "\n".join("%s | a reason" % k for k in keys())

    def test_findings_fail_the_check_until_each_is_listed_with_a_reason(self):
        status, out = run("")
        self.assertEqual(status, 1)
        self.assertIn("seamcheck: 6 finding(s)", out)
        status, out = run("# a comment\n" + self.ALL)
        self.assertEqual((status, out.strip()), (0, "seamcheck: no finding (6 allowed)"))

    def test_an_entry_names_its_unit_and_may_leave_the_rest_open(self):
        with self.assertRaises(SystemExit):
            run(self.ALL.replace("registered-unpublished %sQJUnpublishedClient.cpp" % UNIT,
                                 "registered-unpublished *"))
        with self.assertRaises(SystemExit):
            run(self.ALL.replace("registered-unpublished %sQJUnpublishedClient.cpp" % UNIT,
                                 "registered-unpublished %s*" % UNIT))
        status, out = run(self.ALL.replace("registered-unpublished %sQJUnpublishedClient.cpp QJ" % UNIT,
                                           "registered-unpublished %sQJUnpublishedClient.cpp *" % UNIT))
        self.assertEqual(status, 0, out)

    def test_an_entry_that_matches_nothing_fails_unless_its_mend_is_on_another_branch(self):
        status, out = run(self.ALL + "\nnever-made Daemon/Foo/QJGone.h fGone | kept by mistake\n")
        self.assertEqual(status, 1)
        self.assertIn("allowed 'never-made Daemon/Foo/QJGone.h fGone' matches no finding", out)
        status, out = run(self.ALL + "\nnever-made Daemon/Foo/QJGone.h fGone | mended on branch gone\n")
        self.assertEqual(status, 0)
        self.assertIn("its mend has landed: drop the entry", out)

    def test_an_entry_without_a_reason_is_refused(self):
        with self.assertRaises(SystemExit):
            run("never-made Daemon/Foo/QJHolder.h fNeverMade\n")


class Strip(unittest.TestCase):
    def test_comments_and_literals_are_blanked_and_lines_kept(self):
        text = 'a // kNotificationA\nb = "x\\"y"; /* c\n d */ e R"(f)" \'g\'\n'
        out = seamcheck.strip(text)
        self.assertEqual(out.count("\n"), text.count("\n"))
        self.assertEqual(len(out), len(text))
        for gone in ("kNotificationA", "x", "c", "d", "f", "g"):
            self.assertNotIn(gone, out.replace("a", "").replace("b", "").replace("e", ""))


if __name__ == "__main__":
    unittest.main()
