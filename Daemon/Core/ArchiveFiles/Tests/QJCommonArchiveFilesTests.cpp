// The harvest archives' file helpers: secondary names, appending one file to another, the digest, and
// paths that leave the root or pass through a symbolic link.
#include "Daemon/Core/ArchiveFiles/QJCommonArchiveFiles.h"

#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(QJCommonArchiveFilesTests, SecondaryNamesAndTheirParts) {
    EXPECT_EQ(QJCommonSecondaryFileName(12.5, 7), "secondary-12.500000-7");
    struct Case {
        std::optional<std::string> path;
        double time;
        size_t count;
    };
    const Case cases[] = {{"/a/b/secondary-12.5-7", 12.5, 7},
                          {"secondary-12.500000-7", 12.5, 7},
                          {"/a/primary", 0, 0},
                          {"/a/secondary-12.5", 0, 0},
                          {"/a/" + QJCommonSecondaryFileName(-5.5, 3), -5.5, 3},
                          {"/a/secondary--5.5", 0, 5},
                          {std::nullopt, 0, 0}};
    for (const Case& c : cases) {
        auto [time, count] = QJCommonParseSecondaryFileName(c.path);
        EXPECT_EQ(time, c.time) << c.path.value_or("(none)");
        EXPECT_EQ(count, c.count) << c.path.value_or("(none)");
    }
    EXPECT_EQ(QJCommonParseSecondaryFileURL("file:///x/secondary-3.25-2"),
              (std::pair<double, size_t>{3.25, 2}));
}

TEST(QJCommonArchiveFilesTests, AnyNameParsesWithoutHarm) {
    // File names read back from a directory are outside input: random ones, and ones near the form.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const char alphabet[] = "secondary-0123456789.eE+-/ nNaIiF\x01\xff";
    for (int i = 0; i < 5000; ++i) {
        std::string name = i % 2 ? "secondary-" : "";
        const size_t length = next() % 40;
        for (size_t j = 0; j < length; ++j)
            name += alphabet[next() % (sizeof(alphabet) - 1)];
        (void)QJCommonParseSecondaryFileName(name);
        (void)QJCommonParseSecondaryFileURL("file://" + name);
    }
    EXPECT_EQ(QJCommonParseSecondaryFileURL("http://x/secondary-1-2"), (std::pair<double, size_t>{0, 0}));
}

TEST(QJCommonArchiveFilesTests, ConcatenationAppendsAndRemovesTheTrailingFile) {
    pvtest::TemporaryRoot root;
    const std::string dir = root.makeDirectory("var/mobile/Library/Harvest");
    const std::string leading = dir + "/primary", trailing = dir + "/secondary-1.0-1";
    // A leading file that does not exist is created, mode 0600.
    write(trailing, "abc");
    ASSERT_TRUE(QJCommonConcatenateFiles(leading.c_str(), trailing.c_str()));
    EXPECT_EQ(read(leading), "abc");
    EXPECT_FALSE(exists(trailing));
    struct stat st {};
    ASSERT_EQ(::stat(leading.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write(trailing, "def");
    ASSERT_TRUE(QJCommonConcatenateFiles(leading.c_str(), trailing.c_str()));
    EXPECT_EQ(read(leading), "abcdef");
    // An empty trailing file leaves the leading one as it was and goes.
    write(trailing, "");
    ASSERT_TRUE(QJCommonConcatenateFiles(leading.c_str(), trailing.c_str()));
    EXPECT_EQ(read(leading), "abcdef");
    EXPECT_FALSE(exists(trailing));
    // A missing trailing file: nothing to append.
    EXPECT_FALSE(QJCommonConcatenateFiles(leading.c_str(), trailing.c_str()));
    EXPECT_EQ(read(leading), "abcdef");
}

// A leading file that cannot take the whole trailing file (here: the process's file size limit, as a
// full disk would) is left as it was, the trailing file stays, and the caller hears of the failure, so
// the trailing file's records are neither torn in two nor counted as moved.
TEST(QJCommonArchiveFilesTests, AnAppendThatCannotBeWrittenWholeIsUndoneAndReported) {
    pvtest::TemporaryRoot root;
    const std::string dir = root.makeDirectory("var/mobile/Library/Harvest");
    const std::string leading = dir + "/primary", trailing = dir + "/secondary-1.0-2";
    write(leading, "head");
    write(trailing, "record1record2");

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 10; // room for "head" and six bytes more
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool concatenated = QJCommonConcatenateFiles(leading.c_str(), trailing.c_str());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(concatenated);
    EXPECT_EQ(read(leading), "head");
    EXPECT_EQ(read(trailing), "record1record2");
}

TEST(QJCommonArchiveFilesTests, PathsOutsideTheRootOrThroughSymbolicLinksAreRefused) {
    pvtest::TemporaryRoot root;
    const std::string dir = root.makeDirectory("var/mobile/Library/Harvest");
    const std::string outsideDir = root.makeDirectory("elsewhere"); // stands for a place outside
    const std::string outside = outsideDir + "/target";
    write(outside, "secret");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(::symlink(outsideDir.c_str(), (dir + "/linkdir").c_str()), 0);
    write(dir + "/data", "x");

    const std::string refused[] = {"/etc/passwd",           dir + "/link",
                                   dir + "/linkdir/target", dir + "/../Harvest/data",
                                   "relative/data",         dir + "/linkdir/new"};
    for (const std::string& path : refused) {
        EXPECT_EQ(QJCommonOpenForReading(path.c_str()), -1) << path;
        EXPECT_EQ(QJCommonOpenForAppending(path.c_str()), -1) << path;
        EXPECT_FALSE(QJCommonConcatenateFiles((dir + "/primary").c_str(), path.c_str())) << path;
        EXPECT_FALSE(QJCommonConcatenateFiles(path.c_str(), (dir + "/data").c_str())) << path;
    }
    // Nothing was written through the links, and the trailing file of the refused appends stayed.
    EXPECT_EQ(read(outside), "secret");
    EXPECT_FALSE(exists(outsideDir + "/new"));
    EXPECT_EQ(read(dir + "/data"), "x");
    EXPECT_EQ(QJCommonOpenForReading(nullptr), -1);
}

TEST(QJCommonArchiveFilesTests, Sha1Digest) {
    auto hex = [](const PVDataRef& d) {
        std::string out;
        char b[3];
        for (size_t i = 0; i < d->length(); ++i) {
            std::snprintf(b, sizeof(b), "%02x", d->bytes()[i]);
            out += b;
        }
        return out;
    };
    EXPECT_EQ(hex(QJCommonSha1Digest(PVData::create("abc", 3))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(QJCommonSha1Digest(PVData::create(nullptr, 0))),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
