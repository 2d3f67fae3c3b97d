/*
 * Checks the rules by which the legacy log turns settings into file names, and the repair of
 * formats that were cut to a buffer's size. Paths are tried against a real directory tree, because
 * links and plain files in the way can be seen only on disk. Unique names are made for a fixed
 * time, so that clashes within a second are certain. The format cases need no files and use plain
 * character buffers.
 */
#include "Shared/Logging/Legacy/QJLogPaths.h"

#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

class QJLogPathsTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    std::string base = root.makeDirectory("var/mobile/Library/Caches/vantaged");
};

TEST_F(QJLogPathsTests, PathsStayInsideTheBaseDirectory) {
    root.makeDirectory("outside");
    root.writeFile("var/mobile/Library/Caches/vantaged/plain", "x");
    // The first link leads to an existing directory, the second to a file that does not exist: a
    // dangling link must be refused as well.
    ASSERT_EQ(symlink(root.path("outside").c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(symlink(root.path("outside/target.log").c_str(), (base + "/leaf.log").c_str()), 0);
    struct Case {
        std::string value;
        std::string expected; // empty: refused
        const char* reason;
    };
    // Empty and "." parts are dropped, so "logs//./deep/" becomes "logs/deep", but ".." is refused
    // outright. The "vantagedX" case begins with the same characters as the base, so comparing
    // strings without regard to the next "/" would wrongly accept it.
    const Case cases[] = {
        {"vantaged.log", base + "/vantaged.log", nullptr},
        {"logs//./deep/", base + "/logs/deep", nullptr},
        {base + "/logs", base + "/logs", nullptr},
        {base, base, nullptr},
        {"../vantaged.log", "", "\"..\""},
        {base + "/logs/../../x.log", "", "\"..\""},
        {"/etc/passwd", "", "outside"},
        {root.path("var/mobile/Library/Caches/vantagedX/a.log"), "", "outside"},
        {"link/a.log", "", "symbolic link"},
        {"leaf.log", "", "symbolic link"},
        {"plain/a.log", "", "not a directory"},
        {"", "", "empty"},
        {std::string("a\0b", 3), "", "NUL"},
        {std::string(1100, 'a'), "", "too long"},
    };
    for (const Case& c : cases) {
        // The preset text shows that a refusal leaves the output as it was.
        std::string out = "untouched", reason;
        const bool accepted = QJLogConfinePath(base, c.value, out, reason);
        EXPECT_EQ(accepted, !c.expected.empty()) << c.value;
        if (c.expected.empty()) {
            EXPECT_EQ(out, "untouched");
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.value << ": " << reason;
        } else {
            EXPECT_EQ(out, c.expected);
        }
    }
    std::string out, reason;
    EXPECT_FALSE(QJLogConfinePath("", "a.log", out, reason));
}

TEST_F(QJLogPathsTests, PrefixIsOneFileNamePart) {
    std::string reason;
    EXPECT_TRUE(QJLogIsValidPrefix("vantaged", reason));
    for (const std::string& bad : {std::string(), std::string("a/b"), std::string(".."), std::string("."),
                                   std::string(129, 'p'), std::string("a\0b", 3)})
        EXPECT_FALSE(QJLogIsValidPrefix(bad, reason)) << bad;
}

TEST_F(QJLogPathsTests, UniqueNamesWithinOneSecondSortNewestFirst) {
    const double now = 700000000.0;
    const std::string first = QJLogMakeUniquePath(base, "vantaged", ".log", now);
    EXPECT_EQ(first.rfind(base + "/vantaged_", 0), 0u);
    EXPECT_EQ(first.size(), (base + "/vantaged_yyyy-MM-dd_HH-mm-ss.log").size());
    // A compressed file blocks its name too: the plain ".log" does not exist here, yet the next
    // name gets "_001". The substr turns the absolute path into one relative to the root.
    root.writeFile(first.substr(root.path().size() + 1) + ".bz2", "");
    const std::string second = QJLogMakeUniquePath(base, "vantaged", ".log", now);
    EXPECT_EQ(second, first.substr(0, first.size() - 4) + "_001.log");
    root.writeFile(second.substr(root.path().size() + 1), "");
    const std::string third = QJLogMakeUniquePath(base, "vantaged", ".log", now);
    EXPECT_EQ(third, first.substr(0, first.size() - 4) + "_002.log");
    // Later names sort after earlier ones, so a newest-first walk meets them first.
    EXPECT_LT(first + ".bz2", second);
    // Three digits keep text order equal to number order. Against the unnumbered name the order
    // holds because "." sorts before "_".
    EXPECT_LT(second, third);

    // A log's own sequence keeps rising within the second even when older names were freed again.
    QJLogNameSequence sequence;
    // No file is written below "other", so the "_001" of the second name can come from the
    // sequence alone. One second later the suffix is gone again.
    const std::string a = QJLogMakeUniquePath(base + "/other", "v", ".log", now, &sequence);
    const std::string b = QJLogMakeUniquePath(base + "/other", "v", ".log", now, &sequence);
    EXPECT_EQ(b, a.substr(0, a.size() - 4) + "_001.log");
    EXPECT_EQ(QJLogMakeUniquePath(base + "/other", "v", ".log", now + 1, &sequence).find("_001"),
              std::string::npos);
}

TEST(QJLogFormatRepairTests, CutFormatsEndCleanly) {
    struct Case {
        std::string format;
        size_t capacity;
        std::string repaired; // empty: left alone
    };
    const Case cases[] = {
        {"short %d\n", 16, ""},
        {"exactly 12\n", 12, ""}, // fills the buffer and ends with its line feed
        {"abcdefghijk", 12, "abcdefghij\n"},
        {"value %{publ", 13, "value \n"},    // annotation cut
        {"value %{public}", 16, "value \n"}, // conversion character cut
        {"value %lu", 10, "value \n"},
        {"100%% %", 8, "100%% \n"},
        {"price \xE2\x82\xAC", 10, "price \n"}, // a UTF-8 sequence cut
        {"ok %s done!", 12, "ok %s done\n"},
    };
    for (const Case& c : cases) {
        // The buffer gets what a copy limited to its size would leave: at most capacity - 1
        // characters and a zero. "value %lu" just fits into 10 bytes, but the line feed has to
        // replace the "u", and the remaining "%l" would be half a conversion, so it goes too.
        std::string buffer(c.capacity, '\0');
        memcpy(buffer.data(), c.format.data(), std::min(c.format.size(), c.capacity - 1));
        const bool changed = QJLogRepairTruncatedFormat(buffer.data(), c.capacity);
        EXPECT_EQ(changed, !c.repaired.empty()) << c.format;
        if (changed) {
            EXPECT_STREQ(buffer.c_str(), c.repaired.c_str()) << c.format;
        }
    }
}

} // namespace
