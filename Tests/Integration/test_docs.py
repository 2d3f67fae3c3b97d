"""What the documents tell a reader to run or open holds in the sources: every operation a `vantagectl call`
names is one the daemon's internal service knows, and every file the way in (docs/WayIn.md) cites exists,
the page linked from the architecture document's top and the README's layout."""
import glob
import os
import re
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
# The internal service's operation tables.
TABLES = ("Daemon/Core/ClientManagement/QJInternalServiceDaemon.cpp",
          "Daemon/Core/ClientManagement/QJInternalServiceAuthorization.cpp")
WAY_IN = "docs/WayIn.md"
# Top-level folders a cited path starts with.
FOLDERS = ("Benchmarks", "Daemon", "External", "Juniper", "Platform", "Resources", "Shared", "Tests", "Tools",
           "cmake", "docs")


def read(relative):
    with open(os.path.join(REPOSITORY, relative), encoding="utf-8") as f:
        return f.read()


def documents():
    return [os.path.relpath(p, REPOSITORY) for p in sorted(glob.glob(os.path.join(REPOSITORY, "docs", "*.md")))] + \
        ["README.md"]


class DocumentsTest(unittest.TestCase):
    def test_every_vantagectl_call_names_an_operation_of_the_service(self):
        known = set()
        for table in TABLES:
            # An operation's name may be split over adjacent string literals.
            for key in re.findall(r'table\[((?:\s*"[^"]*")+)\]', read(table)):
                known.add("".join(re.findall(r'"([^"]*)"', key)))
        self.assertIn("pingDaemonWithReplyBlock:", known)
        for document in documents():
            for operation in re.findall(r"vantagectl call ([A-Za-z:]+)", read(document)):
                with self.subTest(document=document, operation=operation):
                    self.assertIn(operation, known)

    def test_the_way_in_cites_files_that_exist_and_is_linked(self):
        text = read(WAY_IN)
        cited = set()
        paths = r"\b(?:%s)/[A-Za-z0-9_./+-]*" % "|".join(FOLDERS)
        for name in re.findall(r"`([^`\s]+)`", text) + re.findall(paths, text):
            name = name.rstrip(".:,")
            if name.split("/")[0] in FOLDERS or name in ("Makefile", "CMakeLists.txt", "README.md"):
                cited.add(name)
        self.assertGreater(len(cited), 30, "the way in names the files of each step")
        for name in sorted(cited):
            with self.subTest(file=name):
                self.assertTrue(os.path.exists(os.path.join(REPOSITORY, name)), name)
        top = read("docs/ARCHITECTURE.md").split("\n## ")[0]
        self.assertIn("WayIn.md", top)
        layout = read("README.md").split("## Layout")[1].split("\n## ")[0]
        self.assertIn("docs/WayIn.md", layout)


if __name__ == "__main__":
    unittest.main()
