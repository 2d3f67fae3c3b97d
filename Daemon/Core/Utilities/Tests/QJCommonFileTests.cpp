/*
 * Exercises the file helpers against real files below a temporary root: copying, bzip2 and gzip
 * transfers, directory creation, sizes and times, deletion, protection classes, mapping a
 * descriptor and listing a directory. The helpers at the top produce and read back contents with
 * zlib, bzip2 and plain streams, so a transfer is judged by what it left on disk and not only by
 * its return value. Failure cases also look for the expected line in a captured log, which ties
 * the refusal to its intended cause. Tables of cases run one check over several inputs.
 */
#include "Daemon/Core/Utilities/QJCommonFile.h"

#include "Platform/Core/PVData.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A file that cannot be opened reads as empty text too, so where empty contents are expected after
// a transfer, existence has to be checked separately.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Returns void because the ASSERT macros need it; a failed one leaves this helper only, and the
// calling test runs on. Empty contents skip the write, and gzclose still produces a valid gzip
// file that holds nothing.
void writeGzip(const std::string& path, const std::string& contents) {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!contents.empty()) {
        ASSERT_EQ(gzwrite(f, contents.data(), unsigned(contents.size())), int(contents.size()));
    }
    gzclose(f);
}

std::string readBzip(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    int error = BZ_OK;
    BZFILE* in = BZ2_bzReadOpen(&error, f, 0, 0, nullptr, 0);
    std::string out;
    char buffer[4096];
    // The last read can deliver bytes and BZ_STREAM_END together, so the bytes are appended before
    // the status is looked at again.
    while (error == BZ_OK) {
        const int n = BZ2_bzRead(&error, in, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, size_t(n));
    }
    // Checked before closing, since BZ2_bzReadClose overwrites the status. A truncated or damaged
    // stream ends the loop with another code and fails here.
    EXPECT_EQ(error, BZ_STREAM_END);
    BZ2_bzReadClose(&error, in);
    fclose(f);
    return out;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string sample(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i) + " of the sample\n";
    text.resize(size);
    return text;
}

class QJCommonFileTest : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so tests may reuse file names without meeting
    // each other's files.
    pvtest::TemporaryRoot root;
};

TEST_F(QJCommonFileTest, CopyAndBzip) {
    const std::string empty = root.writeFile("empty", "");
    ASSERT_TRUE(QJCommonCopyFile(empty.c_str(), root.path("empty.copy").c_str()));
    EXPECT_EQ(readFile(root.path("empty.copy")), "");

    // 5000 bytes exceed the 4096-byte buffer of readBzip, so reading the compressed copy back
    // takes more than one pass.
    const std::string text = sample(5000);
    const std::string source = root.writeFile("log.log", text);
    ASSERT_TRUE(QJCommonCopyFile(source.c_str(), root.path("copy.log").c_str()));
    EXPECT_EQ(readFile(root.path("copy.log")), text);

    ASSERT_TRUE(QJCommonBzipFileWithTransaction(source.c_str(), root.path("log.log.bz2").c_str()));
    EXPECT_EQ(readBzip(root.path("log.log.bz2")), text);
    EXPECT_TRUE(QJCommonFileExists(source.c_str())); // the source stays
    // The transaction carries the target's file name without its directory; a count of 0 shows
    // that it ended with the call.
    EXPECT_EQ(PVTransaction::count("compress:log.log.bz2"), 0u);

    pvtest::LogCapture log;
    // The parent directory does not exist and is not created on the way, hence errno 2 (ENOENT).
    const std::string unwritable = root.path("missing-dir/out.bz2");
    EXPECT_FALSE(QJCommonBzipFile(source.c_str(), unwritable.c_str()));
    EXPECT_TRUE(log.contains("cannot open target file: " + unwritable + ", errno 2"));
}

// A disk that fills while a small target is written fails only when the buffered bytes are flushed at the
// end: every transfer reports that as a failure (the log rotation deletes its source on success).
TEST_F(QJCommonFileTest, ATargetThatFailsAtItsFinalFlushIsAFailure) {
    const std::string plain = root.writeFile("small.log", sample(3000));
    const std::string gz = root.path("small.gz");
    writeGzip(gz, sample(3000));
    const char* full = "/dev/full"; // every write fails with ENOSPC
    struct Case {
        const char* name;
        // Plain function pointers with two parameters. QJCommonGzipDecompressFile also takes a
        // size cap, so its type does not match; the captureless lambda converts to this type and
        // leaves the cap at its default.
        bool (*transfer)(const char*, const char*);
        std::string source;
        // The numbers expected in these lines are BZ_IO_ERROR (-6) from bzip2 and ENOSPC (28 on
        // Linux).
        const char* line;
    } cases[] = {
        {"copy", QJCommonCopyFile, plain, "error writing target file: /dev/full"},
        {"bzip", QJCommonBzipFile, plain, "error closing target file: /dev/full, bzerror: -6"},
        {"gunzip", [](const char* from, const char* to) { return QJCommonGzipDecompressFile(from, to); }, gz,
         "QJCommonGzipDecompressFile, can't write, /dev/full, errno, 28"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so a line logged by an earlier transfer cannot satisfy a
        // later one.
        pvtest::LogCapture log;
        EXPECT_FALSE(c.transfer(c.source.c_str(), full)) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
}

TEST_F(QJCommonFileTest, TargetsAreNotWrittenThroughLinks) {
    const std::string source = root.writeFile("src", "data");
    const std::string victim = root.writeFile("victim", "keep");
    // The link points to an existing file, so a copy that followed it would succeed and replace
    // "keep".
    ASSERT_EQ(symlink(victim.c_str(), root.path("link").c_str()), 0);
    pvtest::LogCapture log;
    EXPECT_FALSE(QJCommonCopyFile(source.c_str(), root.path("link").c_str()));
    EXPECT_EQ(readFile(victim), "keep");
    EXPECT_TRUE(log.contains("cannot open target file: " + root.path("link") + ", errno 40")); // ELOOP
}

TEST_F(QJCommonFileTest, GzipRoundTrip) {
    const std::string text = sample(100000);
    const std::string gz = root.path("tile.gz");
    writeGzip(gz, text);
    ASSERT_TRUE(QJCommonGzipDecompressFile(gz.c_str(), root.path("tile").c_str()));
    EXPECT_EQ(readFile(root.path("tile")), text);
    EXPECT_TRUE(QJCommonFileExists(gz.c_str()));

    const std::string emptyGz = root.path("empty.gz");
    writeGzip(emptyGz, "");
    ASSERT_TRUE(QJCommonGzipDecompressFile(emptyGz.c_str(), root.path("empty").c_str()));
    // readFile alone could not tell an empty target from a missing one; an empty archive must
    // still create its file.
    EXPECT_TRUE(QJCommonFileExists(root.path("empty").c_str()));
    EXPECT_EQ(readFile(root.path("empty")), "");
}

TEST_F(QJCommonFileTest, GzipSizeCap) {
    // 4 MiB of zeros compress to a few kilobytes.
    const std::string gz = root.path("bomb.gz");
    writeGzip(gz, std::string(4 << 20, '\0'));
    pvtest::LogCapture log;
    const std::string target = root.path("bomb");
    // The cap is 1048576 bytes and the contents are 4194304. The refusal must also leave no
    // partial target behind.
    EXPECT_FALSE(QJCommonGzipDecompressFile(gz.c_str(), target.c_str(), 1 << 20));
    EXPECT_FALSE(QJCommonFileExists(target.c_str()));
    EXPECT_TRUE(log.contains("QJCommonGzipDecompressFile, too large, " + gz));
    // Exactly at the cap is fine.
    EXPECT_TRUE(QJCommonGzipDecompressFile(gz.c_str(), target.c_str(), 4 << 20));
}

TEST_F(QJCommonFileTest, GzipFailures) {
    pvtest::LogCapture log;
    EXPECT_FALSE(QJCommonGzipDecompressFile(root.path("none.gz").c_str(), root.path("none").c_str()));
    EXPECT_TRUE(log.contains("QJCommonGzipDecompressFile, can't stat, " + root.path("none.gz")));

    std::string truncated;
    const std::string gz = root.path("whole.gz");
    writeGzip(gz, sample(50000));
    // The first 200 bytes keep the gzip header but lose the end of the stream, so the source is
    // found and recognised and the error arises only while its data is read.
    truncated = readFile(gz).substr(0, 200);
    const std::string cut = root.writeFile("cut.gz", truncated);
    EXPECT_FALSE(QJCommonGzipDecompressFile(cut.c_str(), root.path("cut").c_str()));
    EXPECT_TRUE(log.contains("QJCommonGzipDecompressFile, error reading source file: " + cut));
}

TEST_F(QJCommonFileTest, MakeDirectories) {
    const uid_t user = getuid();
    const gid_t group = getgid();
    ASSERT_TRUE(QJCommonMakeDirectories(root.path("a/b/c").c_str(), user, group));
    EXPECT_TRUE(isDirectory(root.path("a")));
    EXPECT_TRUE(isDirectory(root.path("a/b")));
    // Without a trailing slash the last component counts as a file name: only its parents a and
    // a/b are made. The call below ends in a slash and makes c as well, which also shows that
    // parents already present are accepted.
    EXPECT_FALSE(QJCommonFileExists(root.path("a/b/c").c_str()));
    struct stat st;
    ASSERT_EQ(stat(root.path("a/b").c_str(), &st), 0);
    // Only the owner gets access to the directories made on the way.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_TRUE(QJCommonMakeDirectories(root.path("a/b/c/").c_str(), user, group));
    EXPECT_TRUE(isDirectory(root.path("a/b/c")));

    // A path that does not fit is refused, and nothing of it is made.
    std::string longPath = root.path("long/");
    // Grows by one short component at a time until it is just over the limit, so the length of the
    // whole path is what gets refused and not that of a single name.
    while (longPath.size() <= kQJCommonMaxPathLength)
        longPath += "d/";
    pvtest::LogCapture log;
    EXPECT_FALSE(QJCommonMakeDirectories(longPath.c_str(), user, group));
    EXPECT_TRUE(log.contains("QJCommonMakeDirectories, path too long, "));
    EXPECT_FALSE(QJCommonFileExists(root.path("long").c_str()));
}

TEST_F(QJCommonFileTest, ChainsMadeAtOnceOnOtherThreadsShareTheirNewParents) {
    // Each round, several threads make sibling folders below parents none of them has yet: whichever
    // makes a parent first, every chain must end with its own folder made.
    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        // A starting gate: each thread counts itself in and then spins until the count reaches 0,
        // so the calls overlap as closely as possible.
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        // Elements are char and not bool because the threads write them at the same time:
        // std::vector<bool> packs neighbours into shared words, which would be a data race.
        std::vector<char> made(kThreads, 0);
        // The round number gives each round parents that do not exist yet; with a fixed base only
        // the first round would race to make them.
        const std::string base = root.path("race" + std::to_string(round) + "/shared/deeper/");
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value, as the loop goes on changing it while the thread runs; the
            // references stay good because the threads are joined within the round.
            threads.emplace_back([&, t] {
                const std::string leaf = base + "leaf" + std::to_string(t) + "/";
                waiting.fetch_sub(1);
                while (waiting.load() > 0)
                    std::this_thread::yield();
                made[t] = QJCommonMakeDirectories(leaf.c_str(), getuid(), getgid());
            });
        }
        // All threads are joined before the first ASSERT: returning with a joinable std::thread
        // would end the process.
        for (auto& thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(made[t]) << "round " << round << ", thread " << t;
            ASSERT_TRUE(isDirectory(base + "leaf" + std::to_string(t)))
                << "round " << round << ", thread " << t;
        }
    }
}

TEST_F(QJCommonFileTest, SizesTimestampsAndDeletion) {
    // A missing file gives 0, the same answer as an empty one.
    EXPECT_EQ(QJCommonGetFileSize(root.path("missing").c_str()), 0);
    const std::string file = root.writeFile("f", "12345");
    EXPECT_EQ(QJCommonGetFileSize(file.c_str()), 5);
    double ctime = 0, mtime = 0, precise = 0;
    uint64_t size = 0;
    // The fourth output is not wanted here and is passed as null, which the call accepts.
    ASSERT_TRUE(QJCommonGetFileTimestamps(file.c_str(), &ctime, &mtime, nullptr, &size));
    EXPECT_EQ(size, 5u);
    EXPECT_GT(mtime, 700000000.0 - 1e9); // absolute time, not Unix time
    // 978307200 is the number of seconds from 1970 to 2001, so the bound is the present in
    // absolute time plus 10 s of slack. A Unix time would lie far above it.
    EXPECT_LT(mtime, time(nullptr) - 978307200.0 + 10);
    ASSERT_TRUE(QJCommonGetFileModificationTime(file.c_str(), &precise));
    EXPECT_NEAR(precise, mtime, 1.0);

    pvtest::LogCapture log({}, kPVLogTypeDebug);
    EXPECT_FALSE(QJCommonGetFileTimestamps(root.path("missing").c_str(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.contains("#Warning QJCommonGetFileTimestamps, failed to stat file"));
    log.clear();
    QJCommonDeleteFileIfExists(root.path("missing").c_str());
    // Exactly two lines, the delete and the stat: for a missing file no unlink is attempted. The
    // existing file below does reach the unlink line.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.contains("TILE: delete file, "));
    EXPECT_TRUE(log.contains("TILE: stat, "));
    QJCommonDeleteFileIfExists(file.c_str());
    EXPECT_FALSE(QJCommonFileExists(file.c_str()));
    EXPECT_TRUE(log.contains("TILE: unlink, "));

    const std::string from = root.writeFile("from", "x");
    EXPECT_TRUE(QJCommonRenameFile(from.c_str(), root.path("to").c_str()));
    EXPECT_TRUE(QJCommonDeleteFile(root.path("to").c_str()));
    // The first call has removed the file; unlike QJCommonDeleteFileIfExists, this function
    // reports whether it deleted something, so the repeat is a failure.
    EXPECT_FALSE(QJCommonDeleteFile(root.path("to").c_str()));
}

TEST_F(QJCommonFileTest, ProtectionClass) {
    const std::string file = root.writeFile("db", "x");
    int protectionClass = 0;
    ASSERT_TRUE(QJCommonGetFileProtectionClass(file.c_str(), &protectionClass));
    // A file whose class was never set reads as -1, and the call still succeeds. The variable
    // starts at 0, so the value must come from the call.
    EXPECT_EQ(protectionClass, -1);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    ASSERT_TRUE(QJCommonSetFileProtectionClass(file.c_str(), 3));
    ASSERT_TRUE(QJCommonGetFileProtectionClass(file.c_str(), &protectionClass));
    EXPECT_EQ(protectionClass, 3);
    // Setting the same class again succeeds, and its log line shows the old class beside the new
    // one, with the path kept private.
    ASSERT_TRUE(QJCommonSetFileProtectionClass(file.c_str(), 3));
    EXPECT_TRUE(log.contains("QJCommonSetFileProtectionClass,<private>,oldPc,3,newPc,3,ret,0"));
    EXPECT_FALSE(QJCommonSetFileProtectionClass(root.path("missing").c_str(), 3));
    EXPECT_TRUE(log.contains("QJCommonSetFileProtectionClass,open,errno,2"));
    // A null name is refused with a line of its own, distinct from the failed open of a missing
    // file above.
    EXPECT_FALSE(QJCommonSetFileProtectionClass(nullptr, 3));
    EXPECT_TRUE(log.contains("QJCommonSetFileProtectionClass,sFilename==nullptr"));
}

} // namespace

TEST_F(QJCommonFileTest, ADescriptorsFileBecomesDataWithoutACopy) {
    pvtest::LogCapture log;
    // The length is given explicitly because the contents include a zero byte, where a C string
    // would end after three bytes.
    const std::string path = root.writeFile("scan.bin", std::string("\x01\x02\x03\x00\x05", 5));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PVDataRef data = QJDataCreateWithFileDescriptor(fd);
    ::close(fd); // the descriptor stays the caller's; the mapping outlives it
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->vector(), (std::vector<uint8_t>{1, 2, 3, 0, 5}));
    EXPECT_TRUE(PVEqual(data, PVData::create("\x01\x02\x03\x00\x05", 5)));

    struct Case {
        const char* name;
        int fd;
        const char* line;
    };
    // An empty file passes fstat, but mapping zero bytes is an error, so it fails one step later
    // than the closed descriptor does.
    const int empty = ::open(root.writeFile("empty.bin", "").c_str(), O_RDONLY | O_CLOEXEC);
    const Case cases[] = {
        {"an empty file", empty, "mmap failed"},
        {"a closed descriptor", 987654, "fstat failed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QJDataCreateWithFileDescriptor(c.fd), nullptr) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
    ::close(empty);
}

// The location bundle directories are read with this: every entry once, in listing order (ascending by
// name), until the block declines; a directory that cannot be read lists nothing.
TEST_F(QJCommonFileTest, EnumerateDirectory) {
    const std::string directory = root.makeDirectory("bundles");
    for (const char* name : {"A.bundle", "b.bundle", "plain-file", "C.bundle"})
        root.writeFile(std::string("bundles/") + name, "");
    root.makeDirectory("bundles/nested");
    // The listing order is ascending by name, not the file system's hash order.
    const std::vector<std::string> listed = {"A.bundle", "C.bundle", "b.bundle", "nested", "plain-file"};

    const std::string file = root.writeFile("not-a-directory", "x");
    struct Case {
        const char* name;
        const char* path;
        // With 2, the calls that bring seen to one and two names answer true; the third makes
        // seen.size() - 1 equal 2 and answers false. The declined entry has been seen by then, so
        // three names are expected, and with 0 still one.
        size_t acceptBefore; // the block answers false at this call (SIZE_MAX: never)
        std::vector<std::string> expected;
    } cases[] = {
        {"whole listing", directory.c_str(), SIZE_MAX, listed},
        {"stops at the first false", directory.c_str(), 2, {listed[0], listed[1], listed[2]}},
        {"false at once", directory.c_str(), 0, {listed[0]}},
        {"missing directory", "/nonexistent/bundles", SIZE_MAX, {}},
        {"a file", file.c_str(), SIZE_MAX, {}},
        {"null path", nullptr, SIZE_MAX, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        QJCommonEnumerateDirectory(c.path, [&](const char* entry) {
            seen.emplace_back(entry);
            return seen.size() - 1 != c.acceptBefore;
        });
        EXPECT_EQ(seen, c.expected) << c.name;
    }

    // The names are read before the first call: the block may remove what it is shown.
    std::vector<std::string> removed;
    // ::remove also deletes an empty directory, so "nested" goes like the files. Comparing with
    // the full listing shows that removing entries along the way makes none of the later ones go
    // missing.
    QJCommonEnumerateDirectory(directory.c_str(), [&](const char* entry) {
        removed.emplace_back(entry);
        ::remove((directory + "/" + entry).c_str());
        return true;
    });
    EXPECT_EQ(removed, listed);
}
