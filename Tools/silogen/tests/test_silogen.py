"""Tests of the .silo generator: what it emits for a good file and every rule it refuses."""
import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stderr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import silogen  # noqa: E402

GOOD = """
// A service with one of each kind of method.
include "Some/Types.h";
type QJFoo_Type::Notification = i;
protocol QJFooProtocol : QJIntersiloServiceProtocol {
    void startThing(int32_t count, std::string name);
    void fetchStateWithReply(QJReply<void(bool, std::string)> reply);
    bool syncgetIsRunning();
    void registerClient(byref QJFooClientProtocol client, QJFoo_Type::Notification n);
    /* optional methods get an empty body */
    optional void ping(int x);
}
protocol QJFooClientProtocol : QJIntersiloClientProtocol {
    void onThing(double value, QJThingDataRef data, QJPoint where);
}
"""


class SiloTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def generate(self, text, rel="Svc/QJFoo.silo"):
        path = self.write(rel, text)
        out = os.path.join(self.root, "out")
        h, c = silogen.generate(path, out, self.root)
        with open(h) as f1, open(c) as f2:
            return f1.read(), f2.read()

    def refused(self, body, adopt="QJIntersiloServiceProtocol"):
        text = "protocol QJBadProtocol : %s {\n%s\n}\n" % (adopt, body)
        with self.assertRaises(silogen.SiloError) as cm:
            self.generate(text)
        return cm.exception


class GoodFileTests(SiloTestCase):
    def test_protocol_class_face_and_descriptor(self):
        h, c = self.generate(GOOD)
        self.assertIn('#include "Some/Types.h"', h)
        self.assertIn("class QJFooProtocol : public virtual QJIntersiloServiceProtocol {", h)
        self.assertIn("virtual void startThing(int32_t count, std::string name) = 0;", h)
        self.assertIn("virtual void ping(int /*x*/) {}", h)
        self.assertIn("virtual void registerClient(std::shared_ptr<QJFooClientProtocol> client, "
                      "QJFoo_Type::Notification n) = 0;", h)
        self.assertIn("class QJFooProtocol::Forwarding : public virtual QJIntersiloServiceProtocol::Forwarding, "
                      "public virtual QJFooProtocol {", h)
        self.assertIn('#include "Svc/QJFooProtocol.h"', c)

    def test_selector_names_and_type_encodings(self):
        _, c = self.generate(GOOD)
        for sel, enc in [("startThing:", "v@:i*"), ("fetchStateWithReply:", "v@:@?"),
                         ("syncgetIsRunning", "B@:"), ("registerClient:", "v@:R@i"), ("ping:", "v@:i"),
                         ("onThing:", "v@:d@{QJPoint=}")]:
            self.assertIn('{"%s", "%s", &invoke_' % (sel, enc), c)

    def test_optional_methods_come_first(self):
        _, c = self.generate(GOOD)
        self.assertLess(c.index('"ping:"'), c.index('"startThing:"'))

    def test_29_arguments_are_accepted(self):
        params = ", ".join("int a%d" % i for i in range(29))
        h, _ = self.generate("protocol QJManyProtocol : QJIntersiloClientProtocol { void many(%s); }" % params)
        self.assertIn("virtual void many(", h)

    def test_reply_suffix_in_any_letter_case(self):
        _, c = self.generate("protocol QJCaseProtocol : QJIntersiloServiceProtocol {\n"
                             "  void fetchWITHREPLY(QJReply<void()> reply);\n}")
        self.assertIn('"fetchWITHREPLY:", "v@:@?"', c)

    def test_imported_protocol_can_be_adopted(self):
        self.write("Base/QJBase.silo", "protocol QJBaseProtocol : QJIntersiloServiceProtocol { void hello(); }")
        h, c = self.generate('import "Base/QJBase.silo";\n'
                             "protocol QJDerivedProtocol : QJBaseProtocol { void more(); }")
        self.assertIn('#include "Base/QJBaseProtocol.h"', h)
        self.assertIn("public virtual QJBaseProtocol::Forwarding", h)
        self.assertIn("{&QJBaseProtocol::protocolDescriptor}", c)

    def test_depfile_lists_imports(self):
        self.write("Base/QJBase.silo", "protocol QJBaseProtocol : QJIntersiloServiceProtocol { void hello(); }")
        path = self.write("Svc/QJFoo.silo", 'import "Base/QJBase.silo";\n'
                          "protocol QJDerivedProtocol : QJBaseProtocol { void more(); }")
        dep = os.path.join(self.root, "foo.d")
        silogen.generate(path, os.path.join(self.root, "out"), self.root, depfile=dep)
        with open(dep) as f:
            self.assertIn("QJBase.silo", f.read())


class RefusalTests(SiloTestCase):
    def test_naming_rules(self):
        cases = [
            ("void syncgetNothing();", silogen.MSG_SYNCGET_VOID),
            ("int countThings();", silogen.MSG_NONVOID),
            ("void twoAddresses(byref QJAProtocol a, byref QJBProtocol b);", silogen.MSG_TWO_BYREF),
            ("void fetchWithReply(int x);", silogen.MSG_REPLY_LAST),
            ("void fetchWithReply(QJReply<void()> r, int x);", silogen.MSG_REPLY_LAST),
            ("void fetch(QJReply<void()> r);", silogen.MSG_REPLY_ELSEWHERE),
            ("void many(%s);" % ", ".join("int a%d" % i for i in range(30)), silogen.MSG_TOO_MANY),
        ]
        for body, message in cases:
            with self.subTest(body=body[:40]):
                self.assertIn(message, self.refused(body).message)

    def test_line_numbers_point_at_the_method(self):
        err = self.refused("void fine();\n\nint countThings();")
        self.assertEqual(err.line, 4)

    def test_unsafe_argument_types(self):
        for body in ["void f(const char* name);", "void f(std::string& name);"]:
            with self.subTest(body=body):
                self.assertIn("cannot cross silos", self.refused(body).message)

    def test_protocol_structure(self):
        self.assertIn("must adopt", self._no_adoption())
        self.assertIn("neither a base protocol", self.refused("void f();", adopt="QJNowhereProtocol").message)
        self.assertIn("declared twice", self.refused("void f();\nvoid f(int x);").message)
        self.assertIn("uses itself", self.refused("void forward();").message)

    def _no_adoption(self):
        with self.assertRaises(silogen.SiloError) as cm:
            self.generate("protocol QJLonelyProtocol { void f(); }")
        return cm.exception.message

    def test_selector_shared_with_imported_protocol(self):
        self.write("Base/QJBase.silo", "protocol QJBaseProtocol : QJIntersiloServiceProtocol { void hello(); }")
        with self.assertRaises(silogen.SiloError) as cm:
            self.generate('import "Base/QJBase.silo";\n'
                          "protocol QJOtherProtocol : QJIntersiloServiceProtocol { void hello(); }")
        self.assertIn("already declared by QJBaseProtocol", cm.exception.message)

    def test_command_line_reports_file_and_line(self):
        path = self.write("Svc/QJBad.silo", "protocol QJBadProtocol : QJIntersiloServiceProtocol {\n"
                          "  int countThings();\n}\n")
        err = io.StringIO()
        with redirect_stderr(err):
            rc = silogen.main([path, "--out-dir", os.path.join(self.root, "out"), "--root", self.root])
        self.assertEqual(rc, 1)
        self.assertIn("QJBad.silo:2: error: " + silogen.MSG_NONVOID, err.getvalue())
        self.assertFalse(os.path.exists(os.path.join(self.root, "out", "QJBadProtocol.h")))


if __name__ == "__main__":
    unittest.main()
