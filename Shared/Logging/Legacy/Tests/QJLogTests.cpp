/*
 * Exercises QJLog through its settings: a test sets keys, applies them, writes lines and then
 * reads the file, the ring buffer, the crash log directory or the captured system log. The
 * fixture's temporary root and virtual clock make paths and times predictable, so whole lines can
 * be compared, and rotations and dumps fall within one second. Settings reach the log either by
 * apply() or by the change notification that a write posts, in which case a drain is needed before
 * checking. Compression runs in the background and has to be waited for before rotated files are
 * examined.
 */
#include "Shared/Logging/Legacy/QJLog.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"
#include "Shared/Logging/QJJsonLogging.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_log_tests {

namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string. Nothing is flushed here, which lets a test see what has
// really reached the file; fileText() flushes first.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The whole file through libbz2; nullopt when it is not a valid bzip2 stream.
std::optional<std::string> bunzip(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return std::nullopt;
    int error = BZ_OK;
    BZFILE* stream = BZ2_bzReadOpen(&error, file, 0, 0, nullptr, 0);
    std::string out;
    char block[4096];
    while (error == BZ_OK) {
        // The read that reaches the end of the stream can still deliver bytes along with
        // BZ_STREAM_END, so they are appended before the loop looks at the error again.
        const int n = BZ2_bzRead(&error, stream, block, sizeof block);
        if (n > 0)
            out.append(block, size_t(n));
    }
    // Has to be kept before the close, which overwrites the error variable. A file cut short ends
    // with a different code and so gives nullopt.
    const bool ok = error == BZ_STREAM_END;
    BZ2_bzReadClose(&error, stream);
    // BZ2_bzReadClose leaves the FILE open, so it is closed separately.
    fclose(file);
    return ok ? std::optional<std::string>(out) : std::nullopt;
}

// A final line feed does not produce an empty last element, so back() is the last line written.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

size_t countOf(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count as well: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Returns the names in text order, which for the log's time-stamped names is oldest first. A
// directory that does not exist gives an empty list, and the suffix ".log" does not match
// ".log.bz2".
std::vector<std::string> namesIn(const std::string& directory, const std::string& suffix) {
    std::vector<std::string> names;
    if (!fs::is_directory(directory))
        return names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class QJLogTests : public ::testing::Test {
protected:
    // Compression is finished before the log goes away, and the log goes before the services it
    // was given through the universe are retired. The private-data switch applies to the whole
    // process, so it is turned off for the next test.
    void TearDown() override {
        if (log)
            log->waitForCompression();
        log.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        PVLogSetShowPrivate(false);
    }

    void set(const char* key, const PVTypeRef& value) { settings->set(key, value); }
    void set(const char* key, int value) { set(key, PVNumber::createSInt32(value)); }
    void set(const char* key, bool value) { set(key, PVBoolean::create(value)); }
    // Without this overload a string literal would choose the bool one, since a pointer converts
    // to bool more readily than to a class type, and the setting would become true.
    void set(const char* key, const char* value) { set(key, PVString::create(value)); }

    // A file log below the base directory: "<base>/vantaged.log", rotated into "<base>/logs".
    void useFile(int level = 3) {
        set("LogFile", "vantaged.log");
        set("LogFileDirectory", "logs");
        set("LogFilePrefix", "vantaged");
        set("LogFileLevel", level);
        set("LogStackLevel", -1);
    }
    void useRotation(int size, int kept) {
        useFile();
        set("LogFileRotationSize", size);
        set("LogFileStorageCount", kept);
    }
    // Writes count lines "<word> <i> " with a 300-byte body at level 2, then lets compression finish.
    void writeNumbered(const char* word, int count) {
        // With its head of 54 characters a line is a little over 360 bytes long, so twelve of them
        // exceed a rotation size of 4096 even without the file's header.
        const std::string body(300, 'b');
        for (int i = 0; i < count; ++i)
            line(2, "%s %d %s\n", word, i, body.c_str());
        log->waitForCompression();
    }
    // The drain runs the work that the new settings and earlier writes have queued, so tests can
    // check the result right after this call.
    void apply() {
        log->setSettings(*settings, universe);
        pvtest::drain();
    }
    std::string fileText() {
        log->flush();
        return readFile(base + "/vantaged.log");
    }
    // The format is argument 3 and its values start at 4, because the hidden object pointer counts
    // as the first.
    void line(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        va_list args;
        va_start(args, format);
        log->vlog("Generic", true, level, "void f()", format, args);
        va_end(args);
    }
    // Has no format attribute, since the compiler's printf check would not accept annotations such
    // as "%{public}s".
    void unified(const char* format, ...) {
        va_list args;
        va_start(args, format);
        log->vlogOsLogFormat("Generic", true, 2, "void f()", format, args);
        va_end(args);
    }

    // The root is built before the settings, the log and the base path, so these find their files
    // inside it, and it is removed after them.
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJSettings> settings = std::make_shared<QJSettings>("com.veltrix.vantaged", false);
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor);
    std::unique_ptr<QJLog> log = std::make_unique<QJLog>();
    std::string base = QJLogBaseDirectory();
};

// The second argument of log() marks a line as mirrored. Such a line is held back from the system
// log until setDiagnosticBuild(1), while an unmirrored error goes through at once. The captured
// text comes without its line feed.
TEST_F(QJLogTests, WithoutSettingsOnlyErrorsReachTheSystemLog) {
    EXPECT_TRUE(log->isEnabled("Generic", 0));
    EXPECT_FALSE(log->isEnabled("Generic", 1));
    EXPECT_FALSE(log->hasFile());
    pvtest::LogCapture capture(pvtest::LogFilter{"com.veltrix.vantaged.Legacy", "QJLog"});
    log->log("Generic", false, 0, "void f()", "own error\n");
    log->log("Generic", true, 0, "void f()", "mirrored error\n");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"own error"});
    log->setDiagnosticBuild(1);
    log->log("Generic", true, 0, "void f()", "mirrored error\n");
    EXPECT_EQ(capture.count("mirrored error"), 1u);
}

TEST_F(QJLogTests, HeaderAndLinesHaveTheirFormat) {
    useFile(2);
    apply();
    ASSERT_TRUE(log->hasFile());
    EXPECT_EQ(log->currentPath(), base + "/vantaged.log");
    line(2, "hello %d\nsecond part\n", 5);
    line(3, "too detailed\n");
    const std::vector<std::string> text = lines(fileText());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], "Binary Images:");
    const std::string head = "STATUS,Generic,Time,700000000.000,Function,\"void QJLog::logHeader()\",";
    auto has = [&](const std::string& wanted) {
        // Compares only the start of a line, because what follows, such as the compile date,
        // differs from build to build.
        return std::find_if(text.begin(), text.end(),
                            [&](const std::string& l) { return l.rfind(wanted, 0) == 0; }) != text.end();
    };
    EXPECT_TRUE(has(head + "Ubiqor-"));
    EXPECT_TRUE(has(head + "vantaged was compiled on "));
    EXPECT_TRUE(has(head + "serial-number: <private>"));
    EXPECT_TRUE(has(head +
                    "Begin settings dump (read at construction of QJSettings or upon basalt notification "
                    "'com.veltrix.vantaged/prefs')"));
    EXPECT_TRUE(has(head + "End settings dump"));
    // The line feed inside the message becomes a space, so one message stays one line in the file;
    // the one at the end is kept. The level 3 line is missing because the file level is 2.
    EXPECT_EQ(text.back(), "STATUS,Generic,Time,700000000.000,Function,\"void f()\",hello 5 second part");
    EXPECT_EQ(countOf(fileText(), "too detailed"), 0u);
}

// The system-log notice of a log file at the longest path the log takes names the whole path.
TEST_F(QJLogTests, ANoticeOfTheLongestPathNamesItWhole) {
    std::string path = base + "/";
    // Adds directories of at most 200 letters, short enough for a file name part, until 12 or 13
    // characters are left. The last part then takes eight or nine "v" and ".log", which makes the
    // path exactly kQJLogMaxPathLength long.
    while (path.size() < kQJLogMaxPathLength - 13)
        path += std::string(std::min<size_t>(200, kQJLogMaxPathLength - 13 - path.size()), 'd') + "/";
    path += std::string(kQJLogMaxPathLength - path.size() - 4, 'v') + ".log";
    ASSERT_EQ(path.size(), kQJLogMaxPathLength);
    pvtest::LogCapture capture(pvtest::LogFilter{"com.veltrix.vantaged.Legacy", "QJLog"});
    useFile();
    set("LogFile", path.c_str());
    set("LogFileFlush", true);
    apply();
    ASSERT_EQ(log->currentPath(), path);
    EXPECT_TRUE(capture.contains("NOTICE,QJLog,logging locations to " + path + " and flushing immediately"));
}

TEST_F(QJLogTests, LevelNamesAndThresholds) {
    useFile(5);
    apply();
    // Levels 4 and 5 share the name VERBOSE, and a negative level is called NONE but is still
    // written. The file level of 5 is inclusive, so level 6 is the first to be left out.
    const std::pair<int, const char*> cases[] = {{0, "ERROR"},   {1, "WARNING"}, {2, "STATUS"}, {3, "INFO"},
                                                 {4, "VERBOSE"}, {5, "VERBOSE"}, {-1, "NONE"}};
    for (auto [level, name] : cases)
        line(level, "level %d\n", level);
    line(6, "level 6\n");
    const std::string text = fileText();
    for (auto [level, name] : cases)
        EXPECT_EQ(countOf(text, std::string(name) +
                                    ",Generic,Time,700000000.000,Function,\"void f()\",level " +
                                    std::to_string(level) + "\n"),
                  1u)
            << level;
    EXPECT_EQ(countOf(text, "level 6"), 0u);
    EXPECT_TRUE(log->isEnabled("Generic", -7));
    EXPECT_FALSE(log->isEnabled("Generic", 6));
}

TEST_F(QJLogTests, LongMessagesAreWrittenWhole) {
    useFile();
    apply();
    for (size_t length : {size_t(510), size_t(511), size_t(5000)}) {
        // The line feed brings the message to the given length. With the terminating zero 511
        // characters take exactly 512 bytes, and 510 stay one below that.
        const std::string body(length - 1, 'x');
        line(2, "%s\n", body.c_str());
        EXPECT_EQ(countOf(fileText(), ",\"void f()\"," + body + "\n"), 1u) << length;
    }
}

TEST_F(QJLogTests, LinesAtTheStackLevelAreFollowedByABacktrace) {
    useFile();
    set("LogStackLevel", 0);
    apply();
    line(1, "warning without stack\n");
    EXPECT_EQ(countOf(fileText(), "STATUS,STACK,Time,700000000.000,"), 0u);
    line(0, "error with stack\n");
    const std::string text = fileText();
    const size_t at = text.find("error with stack\n");
    ASSERT_NE(at, std::string::npos);
    // "error with stack\n" has 17 characters, so the stack must start on the very next line. The
    // warning at level 1 got none, because the stack level is 0.
    EXPECT_EQ(text.compare(at + 17, 32, "STATUS,STACK,Time,700000000.000,"), 0);
}

// A string without an annotation is redacted like one marked private, while "%{public}d" and
// "%{public}s" show their values. With the process-wide switch on, the private name appears in the
// text.
TEST_F(QJLogTests, PrivateArgumentsAreRedactedAsInTheUnifiedLog) {
    useFile();
    apply();
    unified("{\"msg%{public}.0s\":\"user\", \"name\":%{private, location:escape_only}s, \"id\":%{public}d, "
            "\"plain\":\"%s\", \"shown\":\"%{public}s\"}\n",
            "", "alice", 7, "secret", "visible");
    EXPECT_EQ(countOf(fileText(), ",\"void f()\",{\"msg\":\"user\", \"name\":\"<private>\", \"id\":7, "
                                  "\"plain\":\"<private>\", \"shown\":\"visible\"}\n"),
              1u);
    PVLogSetShowPrivate(true);
    unified("name %{private}s\n", "alice");
    EXPECT_EQ(countOf(fileText(), ",name alice\n"), 1u);
}

TEST_F(QJLogTests, AFormatLongerThanItsBufferIsCutCleanly) {
    useFile();
    apply();
    // The cut falls inside the annotated conversion, which is dropped with the rest.
    const std::string format = std::string(1620, 'a') + "%{public}s and more\n";
    unified(format.c_str(), "argument");
    EXPECT_EQ(countOf(fileText(), ",\"void f()\"," + std::string(1620, 'a') + "\n"), 1u);
}

TEST_F(QJLogTests, RingBufferKeepsTheNewestTextWithinItsCap) {
    set("LogBufferLevel", 3);
    set("LogBufferSize", 20000000);
    apply();
    // The requested 20000000 bytes are cut down to 10 * 1024 * 1024.
    EXPECT_EQ(log->bufferCapacity(), 10485760);
    line(2, "into the ring\n");
    // Lines in the ring carry no Function part, unlike those in the file.
    EXPECT_EQ(log->takeBufferContents(), "STATUS,Generic,Time,700000000.000,into the ring\n");

    set("LogBufferSize", 64);
    apply();
    line(2, "0123456789\n");
    line(2, "abcdefghij\n");
    // Each line takes 45 bytes, so of the 90 written the ring of 64 keeps the last 64. Taking the
    // contents empties the ring, which is why the same two lines are written again before it
    // shrinks.
    const std::string before = log->takeBufferContents();
    line(2, "0123456789\n");
    line(2, "abcdefghij\n");
    set("LogBufferSize", 32);
    apply();
    EXPECT_EQ(log->bufferCapacity(), 32);
    // Shrinking keeps the newest text: the last 32 bytes of what the larger ring held.
    EXPECT_EQ(log->takeBufferContents(), before.substr(before.size() - 32));

    set("LogBufferLevel", -1);
    apply();
    EXPECT_EQ(log->bufferCapacity(), 0);
}

TEST_F(QJLogTests, BufferedTextGoesIntoTheFirstFileThatOpens) {
    set("LogBufferLevel", 3);
    set("LogBufferSize", 65536);
    apply();
    line(2, "buffered before the file\n");
    useFile();
    apply();
    const std::string text = fileText();
    const size_t header = text.find("End settings dump\n");
    const size_t buffered = text.find("STATUS,Generic,Time,700000000.000,buffered before the file\n");
    ASSERT_NE(buffered, std::string::npos);
    EXPECT_LT(header, buffered); // after the new file's header
}

TEST_F(QJLogTests, RotatedFilesAreCompressedAndPrunedToTheKeptCount) {
    useRotation(4096, 3);
    apply();
    // The header lists every loaded image, so it can itself pass this small rotation size.
    const std::string end = "End settings dump\n";
    const size_t endAt = fileText().find(end);
    ASSERT_NE(endAt, std::string::npos);
    // The measured header length sets the limit further down: a file may have passed 4096 bytes
    // before its first numbered line.
    const size_t header = endAt + end.size();
    // 80 lines come to about 29000 bytes, enough for more rotations than the three files kept, so
    // pruning has to take place.
    writeNumbered("line", 80);
    const std::vector<std::string> kept = namesIn(base + "/logs", ".log.bz2");
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(namesIn(base + "/logs", ".log").empty());
    for (const std::string& name : kept) {
        EXPECT_EQ(name.rfind("vantaged_", 0), 0u);
        std::optional<std::string> text = bunzip(base + "/logs/" + name);
        ASSERT_TRUE(text) << name;
        EXPECT_EQ(text->rfind("Binary Images:\n", 0), 0u);
        EXPECT_LE(text->size(), std::max<size_t>(4096u, header) + 400u); // at most one line past it
    }
    // The newest lines are in the current file or the newest kept one; the oldest went.
    EXPECT_EQ(countOf(fileText() + bunzip(base + "/logs/" + kept.back()).value_or(""), "line 79 "), 1u);
    // The names are sorted, so front() is the oldest file kept, and the first line must already
    // have been pruned.
    EXPECT_EQ(countOf(bunzip(base + "/logs/" + kept.front()).value_or(""), "line 0 "), 0u);
}

// The virtual clock stands still, so the rotated files would all get the same time-stamped name. A
// file overwritten for that reason would show up as missing lines. A kept count of -1 turns
// pruning off.
TEST_F(QJLogTests, RotationsWithinOneSecondKeepEveryLine) {
    useRotation(4096, -1);
    apply();
    writeNumbered("kept", 60);
    const std::vector<std::string> rotated = namesIn(base + "/logs", ".log.bz2");
    ASSERT_GE(rotated.size(), 3u);
    std::string all = fileText();
    for (const std::string& name : rotated)
        all += bunzip(base + "/logs/" + name).value_or("");
    // The space after the number matters: without it "kept 1" would also be found in "kept 10" to
    // "kept 19".
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(countOf(all, "kept " + std::to_string(i) + " "), 1u) << i;
}

TEST_F(QJLogTests, StorageCountZeroKeepsNoRotatedFile) {
    useRotation(4096, 0);
    apply();
    // A file from an earlier time that matches the prefix is pruned too, although this log did not
    // write it.
    root.writeFile(base.substr(root.path().size() + 1) + "/logs/vantaged_2020-01-01_00-00-00.log.bz2", "old");
    writeNumbered("gone", 30);
    EXPECT_TRUE(namesIn(base + "/logs", ".log.bz2").empty());
    EXPECT_TRUE(namesIn(base + "/logs", ".log").empty());
    EXPECT_TRUE(fs::exists(base + "/vantaged.log"));
}

TEST_F(QJLogTests, TheFileFollowsItsLevelAndKeepsItsPath) {
    pvtest::LogCapture capture(pvtest::LogFilter{"com.veltrix.vantaged.Legacy", "QJLog"});
    useFile(-1);
    apply();
    EXPECT_FALSE(log->hasFile()); // "LogFile" is set, but the level keeps the file shut
    EXPECT_FALSE(fs::exists(base + "/vantaged.log"));

    set("LogFileLevel", 2);
    pvtest::drain();
    ASSERT_TRUE(log->hasFile());
    line(2, "first\n");
    // The same path keeps the open file: no second header; the buffering mode and the notice come again.
    set("LogFileFlush", true);
    // No apply() here: the write's own notification brings the new value to the log.
    pvtest::drain();
    EXPECT_TRUE(log->isFlushImmediately());
    line(2, "second\n");
    // Uses readFile and not fileText(), whose flush would hide a line still waiting in the buffer.
    EXPECT_EQ(countOf(readFile(base + "/vantaged.log"), "second\n"), 1u); // line-buffered: already there
    EXPECT_EQ(countOf(fileText(), "Binary Images:"), 1u);
    const std::string notice = "NOTICE,QJLog,logging locations to " + base + "/vantaged.log";
    EXPECT_EQ(capture.count(notice + " no flush"), 1u);
    EXPECT_EQ(capture.count(notice + " and flushing immediately"), 1u);

    set("LogFileLevel", -1);
    pvtest::drain();
    EXPECT_FALSE(log->hasFile());
    line(0, "not written\n");
    EXPECT_EQ(countOf(readFile(base + "/vantaged.log"), "not written"), 0u);
}

// Each refused value is reported once. Refusing the directory and the prefix leaves nothing to
// build a default path from, so no file opens. Once both are valid, a refused LogFile falls back
// to "<directory>/<prefix>.log".
TEST_F(QJLogTests, PathSettingsOutsideTheLogDirectoryAreRefused) {
    const std::string outside = root.makeDirectory("outside");
    fs::create_directories(base);
    ASSERT_EQ(symlink(outside.c_str(), (base + "/linked").c_str()), 0);
    pvtest::LogCapture capture;
    useFile();
    set("LogFile", "../../../../../outside/escape.log");
    set("LogFileDirectory", outside.c_str());
    set("LogFilePrefix", "../up");
    apply();
    EXPECT_EQ(capture.count("legacy log setting refused"), 3u);
    // Nothing was taken: the directory and prefix stay unset, so there is no file at all.
    EXPECT_FALSE(log->hasFile());
    EXPECT_EQ(log->directory(), "");

    set("LogFileDirectory", "logs");
    set("LogFilePrefix", "vantaged");
    set("LogFile", "linked/escape.log");
    apply();
    EXPECT_EQ(log->currentPath(), base + "/logs/vantaged.log"); // the refused file gives way to the default
    // Covers both rounds: neither the ".." path nor the link has created anything outside.
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(QJLogTests, DumpMovesTheMaterialIntoTheCrashLogDirectory) {
    pvtest::LogCapture capture(pvtest::LogFilter{"com.veltrix.vantaged.Legacy", "QJLog"});
    // With neither a file nor a ring buffer the request ends in a warning.
    PVNotify::post("com.veltrix.vantaged.DumpDiagnostics");
    EXPECT_TRUE(capture.contains("WARNING,QJLog,could not dump log file")); // done when post returns

    useRotation(4096, 6);
    set("LogBufferLevel", 3);
    set("LogBufferSize", 4096);
    apply();
    writeNumbered("dumped", 20);
    // Recorded before the dump, so the moved files can be told from those made by rotations
    // afterwards.
    const std::vector<std::string> rotated = namesIn(base + "/logs", ".log.bz2");
    ASSERT_FALSE(rotated.empty());

    PVNotify::post("com.veltrix.vantaged.DumpDiagnostics");
    const std::string crash = QJCommonGetCrashLogDirectory();
    EXPECT_TRUE(capture.contains("NOTICE,QJLog,dumping internal buffer"));
    EXPECT_EQ(namesIn(crash, ".log.bz2"), rotated);
    // None of the moved files is left behind (the new file's header may itself fill a rotation this
    // small, so the folder need not be empty).
    for (const std::string& name : namesIn(base + "/logs", ".log.bz2"))
        EXPECT_EQ(std::find(rotated.begin(), rotated.end(), name), rotated.end()) << name;
    // The ring buffer's dump and the file's dump are made within one second and keep both.
    const std::vector<std::string> dumps = namesIn(crash, ".log");
    ASSERT_EQ(dumps.size(), 2u);
    // The ring is dumped first and so has the name that sorts first. It holds the newest 4096
    // bytes, which include the last line, number 19.
    EXPECT_EQ(countOf(readFile(crash + "/" + dumps[0]), "dumped 19 "), 1u);
    EXPECT_EQ(readFile(crash + "/" + dumps[1]).rfind("Binary Images:\n", 0), 0u);
    // The file starts again with a header.
    EXPECT_EQ(fileText().rfind("Binary Images:\n", 0), 0u);
}

// Dumping fires on a change of value: LogDumpOnLoad when it becomes true, LogDumpOnUnload when it
// goes from true back to false. Applying the same settings again does nothing. With no file open,
// each attempt leaves one warning, which is what gets counted.
TEST_F(QJLogTests, DumpTriggersFireOnTheirEdges) {
    pvtest::LogCapture capture(pvtest::LogFilter{"com.veltrix.vantaged.Legacy", "QJLog"});
    auto dumps = [&] { return capture.count("could not dump log file"); };
    set("LogDumpOnLoad", true);
    apply();
    EXPECT_EQ(dumps(), 1u); // already true at the first application
    apply();
    EXPECT_EQ(dumps(), 1u);
    set("LogDumpOnLoad", false);
    set("LogDumpOnUnload", true);
    apply();
    EXPECT_EQ(dumps(), 1u);
    set("LogDumpOnUnload", false);
    apply();
    EXPECT_EQ(dumps(), 2u);
}

TEST_F(QJLogTests, PreferenceChangesAreFollowed) {
    // Hands the log its settings once; the later changes reach it without another apply().
    apply();
    EXPECT_FALSE(log->hasFile());
    // Each write posts the daemon's preference notification; the log re-reads its copy on the main silo.
    useFile();
    pvtest::drain();
    EXPECT_TRUE(log->hasFile());
    set("LogFileFlush", true);
    pvtest::drain();
    EXPECT_TRUE(log->isFlushImmediately());
}

TEST_F(QJLogTests, EachSettingsPassTellsThePowerLogTheFileLevel) {
    QJWattlogResetForTesting();
    QJWattlogInit();
    useRotation(4096, 2);
    apply(); // no file was open before this pass: rotation was off
    set("LogFileLevel", 2);
    pvtest::drain(); // the change notification: the file is open now
    std::vector<std::pair<int, bool>> seen;
    for (const auto& event : QJWattlogSentEventsForTesting()) {
        if (event.name != "LogLevel")
            continue;
        // The preset -9 is not a level used here, so a value that was not filled in can't pass for
        // a real one.
        int level = -9;
        bool rotation = false;
        auto number = PVCast<PVNumber>(event.payload->valueForKey("Level"));
        auto flag = PVCast<PVBoolean>(event.payload->valueForKey("RotationEnabled"));
        ASSERT_TRUE(number && number->getSInt32(level) && flag);
        rotation = flag->value();
        seen.emplace_back(level, rotation);
    }
    // The number of passes is left open, since a pass may follow from several writes; just the
    // first and the last event are compared. The rotation flag tells the state before the pass, so
    // it is false until a file has been opened.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), std::make_pair(3, false));
    EXPECT_EQ(seen.back(), std::make_pair(2, true));
    QJWattlogResetForTesting();
}

TEST_F(QJLogTests, CopyLastLogCopiesTheCurrentFile) {
    // Having no file to copy counts as success.
    EXPECT_TRUE(log->copyLastLog());
    useFile();
    apply();
    line(2, "copied line\n");
    ASSERT_TRUE(log->copyLastLog());
    const std::vector<std::string> dumps = namesIn(QJCommonGetCrashLogDirectory(), ".log");
    ASSERT_EQ(dumps.size(), 1u);
    // The line was not flushed by the test, so an equal copy shows that copyLastLog() brings
    // buffered text along. The current file stays in use.
    EXPECT_EQ(readFile(QJCommonGetCrashLogDirectory() + "/" + dumps[0]), fileText());
}

TEST_F(QJLogTests, JsonRecordsGoStraightIntoTheFile) {
    {
        // The buffer holds the log's mutex while it exists, so the block ends its life before the
        // log is used again.
        QJ::Log::logfile_streambuf lost(*log); // no file: discarded without error
        std::ostream out(&lost);
        out << "nowhere\n";
        EXPECT_TRUE(out.good());
    }
    useFile(-1); // records reach the file whatever its threshold, once one is open
    apply();
    useFile(0);
    apply();
    {
        QJ::Log::logfile_streambuf buffer(*log);
        std::ostream out(&buffer);
        {
            // The inner block ends the writer first, so the record's closing brace is out before
            // the line feed is written.
            QJJsonObjectWriter writer(out);
            // A null function name becomes a JSON null without quotes, and level 0 is written as
            // its name, "ERROR".
            QJ::Log::writeJsonRecord(writer, 0, "QJCellTile", nullptr, 700000000.0, "check");
            writer.add("file", "a.cpp", "line", 12);
        }
        out << "\n";
    }
    EXPECT_EQ(countOf(fileText(),
                      "{\"_lvl\":\"ERROR\",\"_ts\":700000000.000,\"_cat\":\"QJCellTile\",\"_fn\":null,"
                      "\"_msg\":\"check\",\"file\":\"a.cpp\",\"line\":12}\n"),
              1u);
}

TEST_F(QJLogTests, AMessageWithoutItsLineFeedIsABrokenInvariant) {
    // The statement runs in a child process. The sink is added there, because the expected text is
    // matched against the child's standard error.
    EXPECT_DEATH(
        {
            PVLogAddStderrSink();
            log->log("Generic", false, 0, "void f()", "no line feed");
        },
        "assertion failure in");
}

} // namespace

} // namespace qj_log_tests
