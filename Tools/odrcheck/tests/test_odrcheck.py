import contextlib
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import odrcheck  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")


def run(*args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = odrcheck.main(list(args))
    return status, out.getvalue(), err.getvalue()


def names(text):
    return {d.name: d for d in odrcheck.definitions_in("x.h", text)}


class Definitions(unittest.TestCase):
    def test_what_counts_as_a_namespace_scope_definition(self):
        found = names(
            """
            struct QJFwd;
            struct QJFwd *gPointer;
            class QJA : public QJB, private QJC { int x; };
            template <class T, class U = QJD<T>> struct QJTemplate { T t; };
            template <> struct QJTemplate<int> {};
            namespace a::b { inline namespace v1 { struct QJDeep {}; } }
            namespace { struct QJHidden {}; }
            namespace outer { namespace { struct QJHiddenToo {}; } }
            void f() { struct QJLocal {}; }
            enum class QJEnum : int { kA };
            typedef struct QJTagged { int a; } QJTaggedAlias;
            typedef struct { int a; } QJUnnamed;
            struct QJA::QJNested { int n; };
            extern "C" { struct qj_c {}; }
            union QJUnion { int i; float f; };
            struct alignas(8) [[nodiscard]] QJAttributed final { int a; };
            QJ_SOME_MACRO(QJX) struct QJAfterMacro {};
            auto gLambda = [] { struct QJInLambda {}; return 0; };
            """)
        self.assertEqual(
            sorted(found),
            sorted(["QJA", "QJTemplate", "QJTemplate<int>", "a::b::v1::QJDeep", "QJTagged", "QJA::QJNested",
                    "qj_c", "QJUnion", "QJAttributed", "QJAfterMacro"]))
        self.assertTrue(found["QJAfterMacro"].text.startswith("struct QJAfterMacro"))

    def test_comments_strings_and_disabled_code_are_not_code(self):
        found = names(
            """
            // struct QJInComment { int a; };
            /* struct QJInBlock {}; */
            const char* s = "struct QJInString {};";
            const char* r = R"x(struct QJInRaw { }; })x";
            #if 0
            struct QJDisabled {};
            #endif
            #define QJ_MACRO struct QJInMacro { \\
                int a; }
            int n = 1'000'000;
            struct QJReal { char c = '{'; };
            """)
        self.assertEqual(list(found), ["QJReal"])

    def test_layout_free_differences_are_one_definition(self):
        a = names("struct QJS {\n    int a; // count\n};")["QJS"]
        b = names("struct QJS { int a;  };")["QJS"]
        self.assertEqual(a.text, b.text)
        c = names("struct QJS { long a; };")["QJS"]
        self.assertNotEqual(a.text, c.text)


class Trees(unittest.TestCase):
    def test_a_clean_tree_passes(self):
        status, out, err = run("--root", os.path.join(FIXTURES, "clean"))
        self.assertEqual(status, 0, err)
        self.assertIn("one definition of each class name", out)

    def test_planted_duplicates_are_named_with_both_places(self):
        status, _, err = run("--root", os.path.join(FIXTURES, "planted"))
        self.assertEqual(status, 1)
        self.assertIn("odrcheck: QJAppMonitor_Type is defined 2 different ways:\n"
                      "  Daemon/Core/StandIns/QJAppMonitorStandIn.h:5 (definition 1)\n"
                      "  Daemon/Shared/Bluetooth/QJAppMonitor_Type.h:5 (definition 2)\n", err)
        # A test program that redefines a library's type is one program with two definitions.
        self.assertIn("odrcheck: QJSkiNotifier_Type is defined 2 different ways in the test program of "
                      "Daemon/Motion/Tests:\n", err)
        self.assertIn("  Daemon/Motion/Tests/QJMotionTests.cpp:2", err)
        self.assertIn("  Daemon/Motion/Skiing/QJSkiNotifier_Type.h:2", err)
        # The same tokens in two headers are one definition.
        self.assertNotIn("QJSame", err)
        self.assertIn("2 names with more than one definition", err)

    def test_test_programs_can_be_left_out(self):
        status, _, err = run("--root", os.path.join(FIXTURES, "planted"), "--no-tests")
        self.assertEqual(status, 1)
        self.assertNotIn("QJSkiNotifier_Type", err)

    def test_generated_headers_come_from_the_build_s_list(self):
        planted = os.path.join(FIXTURES, "planted", "Daemon")
        with tempfile.TemporaryDirectory() as tmp:
            listed = os.path.join(tmp, "silo-headers.txt")
            with open(listed, "w") as f:
                f.write(os.path.join(planted, "Core", "StandIns", "QJAppMonitorStandIn.h") + "\n")
                f.write(os.path.join(planted, "Shared", "Bluetooth", "QJAppMonitor_Type.h") + "\n")
                # A test program's own generated header is not read with the libraries (nor needed).
                f.write(os.path.join(tmp, "Tests", "Fixtures", "QJFixtureProtocol.h") + "\n")
            status, _, err = run("--root", os.path.join(FIXTURES, "clean"), "--generated-list", listed)
        self.assertEqual(status, 1)
        self.assertIn("odrcheck: QJAppMonitor_Type is defined 2 different ways:", err)
        self.assertIn("1 names with more than one definition", err)

    def test_a_missing_root_is_an_error_not_a_traceback(self):
        status, _, err = run("--root", os.path.join(FIXTURES, "no-such-folder"))
        self.assertEqual(status, 2)
        self.assertIn("is not a folder", err)


if __name__ == "__main__":
    unittest.main()
