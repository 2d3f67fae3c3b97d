/*
 * Exercises activity logging from the admission policies up to the service that other silos call.
 * A record passes the writer's size, message and rate policies in that order, is appended to the
 * log file behind a two-byte length, and later leaves through the export adapter, which submits a
 * copy, removes the file and stores the export time. The fixture gives a test a temporary root, a
 * virtual clock and a silo on which the logger and adapter are built and torn down. Work posted to
 * silos and timers runs during a drain or a clock advance, so tests trigger an event, drain, and
 * then look at files, stored times or captured log lines. The later tests send entries through the
 * service and compare the file with the entries' own encoding.
 */
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Utilities/QJActivityDbExportAdapter.h"
#include "Daemon/Motion/Utilities/QJActivityLogFile.h"
#include "Daemon/Motion/Utilities/QJActivityLogRecords.h"
#include "Daemon/Motion/Utilities/QJActivityLogger.h"
#include "Daemon/Motion/Utilities/QJActivityLoggerAdapter.h"
#include "Daemon/Motion/Utilities/QJActivityLoggerPolicy.h"
#include "Daemon/Motion/Utilities/QJActivityLoggerWriter.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALCalorimetry.h"
#include "External/ActivityLogger/ALElevation.h"
#include "External/ActivityLogger/ALPaircastStatus.h"
#include "External/ActivityLogger/ALMotionState.h"
#include "External/ActivityLogger/ALStepCount.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/PB/PBReader.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"
#include "Platform/Prefs/PVFitnessLifestylePreferences.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A record: the time stamp (field 1) when given, then a body of field number tag holding payload bytes.
Bytes record(std::optional<double> time, uint32_t tag, size_t payload = 0) {
    // The result is in protocol buffer wire format. record(100.0, 7, 3) gives 0x09, eight time
    // bytes, key 0x3A, length 0x03 and three zero bytes, 14 bytes in all; tests below compute file
    // sizes from this layout.
    Bytes b;
    // An absent time leaves out field 1 altogether, which differs from a time of 0: the policies
    // must cope with records that carry no time stamp.
    if (time) {
        b.push_back(0x09);
        uint64_t bits;
        std::memcpy(&bits, &*time, 8);
        // Shifting the bits out lowest byte first yields the little-endian order a fixed 64-bit
        // field needs, whatever the byte order of the host.
        for (int i = 0; i < 8; ++i)
            b.push_back(uint8_t(bits >> (8 * i)));
    }
    // Tag 0 means no body, so record(1.0, 0) is a bare time stamp and record(std::nullopt, 0) is
    // empty.
    if (tag) {
        // The key is the field number shifted left by 3, or'ed with wire type 2
        // (length-delimited), written as a varint. Field 300 gives 2402, whose low seven bits are
        // 0x62 with 18 left over, so the bytes are 0xE2 0x12.
        for (uint64_t key = uint64_t(tag) << 3 | 2;; key >>= 7) {
            b.push_back(uint8_t(key & 0x7F) | (key >= 0x80 ? 0x80 : 0));
            if (key < 0x80)
                break;
        }
        // The loop tests its end after pushing a byte, so a payload of 0 still writes its length
        // byte 0x00; without it the body would be a truncated field.
        for (size_t n = payload;; n >>= 7) {
            b.push_back(uint8_t(n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
            if (n < 0x80)
                break;
        }
        b.insert(b.end(), payload, 0);
    }
    return b;
}

// A file that is missing or can't be opened reads as empty, so a comparison with non-empty bytes
// also fails when the file isn't there.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The records of a log file, in order; the frames must cover the whole file.
std::vector<Bytes> framesOf(const std::string& path) {
    // The frames point into this buffer, so it has to outlive the loop; the records are copied out
    // before it goes.
    const Bytes content = readFile(path);
    size_t offset = 0;
    QJActivityLogFrame frame;
    std::vector<Bytes> records;
    while (QJActivityLogNextFrame(content.data(), content.size(), offset, frame))
        records.emplace_back(frame.bytes, frame.bytes + frame.length);
    // The offset stops at the first frame that can't be read whole. If it falls short of the file
    // size, a partial record or stray bytes were left at the end.
    EXPECT_EQ(offset, content.size()) << path;
    return records;
}

// A step-count entry as the step counter sends it.
ALActivityLog stepCountEntry(double time) {
    // Both zero floor counts are set explicitly, so they are part of the entry's encoding, which
    // the tests compare byte for byte with what the file holds.
    ALActivityLog log;
    log.setTimestamp(time);
    ALQJStepCountEntry& steps = log.mutableStepCountData();
    steps.setCount(25);
    steps.setDistance(18);
    steps.setFloorsAscended(0);
    steps.setFloorsDescended(0);
    steps.setRegularEntry(true);
    return log;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target
// doesn't.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A directory that doesn't exist yet gives an empty list, which is what tests expect before any
// export. readdir promises no order, so callers compare counts, or the content only when there is
// exactly one log.
std::vector<std::string> submittedLogs() {
    std::vector<std::string> names;
    if (DIR* d = opendir(PVDiagnosticLog::submissionDirectory().c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(PVDiagnosticLog::submissionDirectory() + "/" + e->d_name);
        closedir(d);
    }
    return names;
}

// Shared setup for the tests that touch files, preferences or timers. The writer can be used
// straight from the test body, while the adapter and the logger are created, called and destroyed
// through onSilo.
class ActivityLoggerTest : public ::testing::Test {
protected:
    // Starts as an internal build because export is refused on a customer build whatever the
    // preferences say; tests of that case switch it back themselves.
    void SetUp() override {
        setInternalBuild(true);
        path = root.path("activityLog.pb");
    }
    void TearDown() override {
        // Destruction happens on the silo where the timers fire, so no firing can run while an
        // object is half destroyed. The logger goes first, then the adapter, then the writer.
        onSilo([&] {
            logger.reset();
            adapter.reset();
            writer.reset();
        });
        // Lets work that was already queued run out while the temporary root and virtual clock
        // still exist; both are members and go away only after this method.
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
    }
    void setInternalBuild(bool internal) {
        pvtest::writeDeviceProfile(
            root, PVDictionary::create({{"Answers", PVDictionary::create({{"InternalBuild", PVBoolean::create(internal)}})}}));
        // The platform answers are cached, so a new profile would go unnoticed without this reset.
        // TearDown resets again, so the build type chosen here doesn't reach the next test.
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(98));
    }
    // Three states matter: on, off and absent. An empty optional passes a null value to remove the
    // preference, and export then depends on whether both intervals are set.
    void setDataCollection(std::optional<bool> on) {
        PVPreferences::setValue(PVFitnessLifestylePreferences::kDataCollectionEnabledKey,
                                on ? PVBoolean::create(*on) : nullptr, PVFitnessLifestylePreferences::kDomain,
                                "mobile");
    }
    // Returns only once the work has run, so the lambdas can capture locals by reference and the
    // test can read their results on the next line.
    void onSilo(const std::function<void()>& work) { silo->sync([&] { work(); }); }
    // Building the adapter also starts its export timer when export is enabled. The first firing
    // isn't part of this call; it comes with the following drain.
    void makeAdapter() {
        onSilo([&] { adapter = std::make_unique<QJActivityDbExportAdapter>("JXActivityLog", silo, path, settings); });
    }
    // The logger brings its own writer and export adapter, so tests use either this or the
    // separate writer and adapter members.
    void makeLogger() {
        onSilo([&] { logger = std::make_unique<QJActivityLogger>(universe, settings, path); });
    }
    // A negative result stands for no stored export time, and tests check for that with a
    // comparison against 0. Real values come from the virtual clock and are positive.
    double lastExport() {
        double t = -1;
        QJDaemonCache::instance()->get("JXActivityLogLastDumped", t);
        return t;
    }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJFakeMotionSettings> settings = std::make_shared<QJFakeMotionSettings>();
    // Must stay declared before the universe, whose initializer uses it: members are initialized
    // in declaration order.
    QJSiloRef silo = QJDispatchSilo::create("ActivityLoggerTestSilo");
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::string path;
    std::unique_ptr<QJActivityLoggerWriter> writer;
    std::unique_ptr<QJActivityDbExportAdapter> adapter;
    std::unique_ptr<QJActivityLogger> logger;
};

// --- Policies ---

TEST(ActivityLoggerPolicies, TagsAndAdmission) {
    // 32 bytes of mask cover tags 0 to 255, and with every bit set any refusal or remapping seen
    // below comes from reading the tag, not from the mask.
    const QJActivityLoggerMsgPolicy all(Bytes(32, 0xFF));
    struct TagCase {
        const char* name;
        Bytes bytes;
        uint16_t tag;
        double time;
    };
    // 0x0C is field 1 with wire type 4, a group end that no group opened. It reads as tag 0,
    // unlike a plain time stamp, which reads as tag 1.
    const Bytes endGroup{0x0C};
    // Tag 0 means no usable first key. Tag 1 stands for a record with only a time stamp, and also
    // for one whose body field is unreadable, numbered 0 or beyond the mask. The last two cases
    // mark the varint limit: a key longer than ten bytes, or cut off at the tenth, counts as field
    // 0 and no longer as a truncated key.
    const TagCase tags[] = {
        {"empty", {}, 0, 0},
        {"timestamp only", record(100.0, 0), 1, 100},
        {"timestamp and body", record(100.0, 7), 7, 100},
        {"body without timestamp", record(std::nullopt, 4), 4, 0},
        {"field 300 beyond the enable mask", record(5.0, 300), 1, 5},
        {"end-group key", endGroup, 0, 0},
        {"truncated key", Bytes{0x88}, 0, 0},
        {"truncated time stamp", Bytes{0x09, 1, 2, 3}, 1, 0},
        {"eleven-byte key counts as 0", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 1, 0},
        {"ten-byte key ending the record counts as 0", Bytes(10, 0x80), 1, 0},
    };
    for (const TagCase& c : tags) {
        // Starts from 0 in each round, so a time left over from the previous case can't hide a
        // record whose time stamp was missing or truncated.
        double time = 0;
        EXPECT_EQ(all.readTag(c.bytes.data(), c.bytes.size(), &time), c.tag) << c.name;
        EXPECT_EQ(time, c.time) << c.name;
    }
    // The rate policy's 128-byte mask bounds tags at 1024: field 300 keeps its number, threshold 0.
    QJActivityLoggerRatePolicy rate(Bytes(128, 0));
    const Bytes field300 = record(5.0, 300);
    EXPECT_EQ(rate.readTag(field300.data(), field300.size(), nullptr), 300);
    // A threshold takes half a byte, so 128 bytes hold them for tags 0 to 255 only. Tag 300 would
    // need byte 150, and beyond the mask the threshold is 0, meaning the record isn't thinned.
    EXPECT_EQ(rate.threshold(300), 0u);
    EXPECT_TRUE(rate.shouldILog(field300.data(), field300.size()));

    // Enable masks: first byte 0x7F refuses tag 0 and enables 1 to 7; 0x00 still enables tag 1.
    const QJActivityLoggerMsgPolicy first7F(Bytes{0x7F, 0xFF});
    const QJActivityLoggerMsgPolicy first00(Bytes{0x00, 0xFF});
    EXPECT_FALSE(first7F.tagEnabled(0));
    for (uint16_t t = 1; t <= 7; ++t)
        EXPECT_TRUE(first7F.tagEnabled(t)) << t;
    EXPECT_TRUE(first00.tagEnabled(1));
    // Shows that the exception for tag 1 is not shared by its neighbours, whose clear bits do
    // refuse them.
    EXPECT_FALSE(first00.tagEnabled(2));
    // Two mask bytes describe tags 0 to 15, so tag 16 is the first without a bit, and a tag
    // without a bit is refused.
    EXPECT_FALSE(first7F.tagEnabled(16)) << "beyond a short mask";
    const QJActivityLoggerMsgPolicy empty(Bytes{});
    const Bytes far = record(1.0, 4000);
    EXPECT_EQ(empty.readTag(far.data(), far.size(), nullptr), 4000) << "an empty mask has no bound";
}

TEST(ActivityLoggerPolicies, RateMaskNibbles) {
    Bytes mask(128, 0);
    // Each byte holds two thresholds in seconds, the even tag in the high half and the odd tag in
    // the low half. Byte 1 serves tags 2 and 3, so 0x35 means 3 s and 5 s.
    mask[1] = 0x35;
    QJActivityLoggerRatePolicy rate(mask);
    EXPECT_EQ(rate.threshold(2), 3u);
    EXPECT_EQ(rate.threshold(3), 5u);
    struct Step {
        std::optional<double> time;
        uint32_t tag;
        bool accepted;
    };
    // Tag 3: 100 accepted, 104 refused, 105 accepted (against 100, the last accepted).
    const Step steps[] = {{100.0, 3, true}, {104.0, 3, false}, {105.0, 3, true},
                          // No time stamp, threshold 0: accepted while the tag has no positive entry.
                          {std::nullopt, 9, true}, {std::nullopt, 9, true}, {10.0, 9, true}, {std::nullopt, 9, false},
                          // No time stamp and a positive threshold: refused.
                          {std::nullopt, 2, false}};
    // The steps share one policy object and their order matters, since each acceptance may change
    // the last accepted time of its tag. Tag 9 shows it: the same record without a time stamp is
    // accepted before the entry at 10.0 and refused after it.
    for (const Step& s : steps) {
        const Bytes b = record(s.time, s.tag);
        EXPECT_EQ(rate.shouldILog(b.data(), b.size()), s.accepted) << s.tag << " " << (s.time ? *s.time : -1);
    }
}

TEST_F(ActivityLoggerTest, SizePolicyBounds) {
    // The size policy needs a writer because it weighs a record against the current size of that
    // writer's file.
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    ASSERT_TRUE(writer->open());
    QJActivityLoggerSizePolicy size(QJActivityLoggerWriter::kMaxFileSize, *writer);
    // The limit of 65535 is the largest length that fits the two-byte prefix of a frame, so a
    // bigger record is refused even when the file is empty.
    const Bytes big(65536), largest(65535);
    EXPECT_FALSE(size.shouldILog(big.data(), big.size())) << "65536 bytes never fit";
    EXPECT_TRUE(size.shouldILog(largest.data(), largest.size()));
    // Fill the file to 1048318 bytes: a 0-byte record fits, a 1-byte one does not.
    ASSERT_EQ(::truncate(path.c_str(), 1048318), 0);
    // The truncate call changed the file behind the writer's back. Opening again makes the writer
    // take up the new size, which the next line confirms before the bounds are tried.
    ASSERT_TRUE(writer->open());
    EXPECT_EQ(writer->currentSize(), 1048318u);
    const Bytes one(1);
    // The null pointer goes with length 0: the policy decides by the length and the file size, so
    // an empty record has to be accepted without any bytes to read.
    EXPECT_TRUE(size.shouldILog(nullptr, 0));
    EXPECT_FALSE(size.shouldILog(one.data(), one.size()));
}

// --- Writer ---

TEST_F(ActivityLoggerTest, WriterFramesRecordsAndReopensARemovedFile) {
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    EXPECT_FALSE(exists(path)) << "the writer opens the file at its first record";
    const Bytes first = record(100.0, 7, 3);
    ASSERT_TRUE(writer->logData(first));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The 14-byte record is stored as 0x0E 0x00 followed by its bytes, so the file is 16 bytes
    // long.
    Bytes expected{uint8_t(first.size()), 0};
    expected.insert(expected.end(), first.begin(), first.end());
    EXPECT_EQ(readFile(path), expected);
    // 65535 bytes are admitted with their little-endian length; 65536 are refused.
    const Bytes largest(65535, 0x08), big(65536, 0x08);
    // The largest length is written as 0xFF 0xFF, which uses up the prefix completely; 65536 would
    // wrap to 0 there and make the rest of the file unreadable as frames.
    ASSERT_TRUE(writer->logData(largest));
    EXPECT_FALSE(writer->logData(big));
    const Bytes content = readFile(path);
    // Also proves that the refused record left nothing behind, not even its length: 16 bytes for
    // the first frame plus 2 and 65535 for the second.
    ASSERT_EQ(content.size(), expected.size() + 2 + 65535);
    EXPECT_EQ(content[expected.size()], 0xFF);
    EXPECT_EQ(content[expected.size() + 1], 0xFF);
    size_t offset = 0;
    QJActivityLogFrame frame;
    int frames = 0;
    while (QJActivityLogNextFrame(content.data(), content.size(), offset, frame))
        ++frames;
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(offset, content.size());
    // Removed (as an export does): the next record starts a new file at offset 0.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // The writer still holds a descriptor on the unlinked file. If it simply went on writing
    // there, the call would succeed but the record would vanish with the descriptor, so the writer
    // has to notice that the path is gone.
    ASSERT_TRUE(writer->logData(first));
    EXPECT_EQ(readFile(path), expected);
}

// The open line names the file's handle: the descriptor the writer holds on the log.
TEST_F(ActivityLoggerTest, TheOpenLineNamesTheFilesHandle) {
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    const bool showed = PVLogShowPrivate(); // the handle is a private value
    PVLogSetShowPrivate(true);
    // Capturing starts before the first record, because that is when the writer opens the file and
    // logs the line.
    pvtest::LogCapture capture;
    ASSERT_TRUE(writer->logData(record(100.0, 7, 3)));
    PVLogSetShowPrivate(showed);
    // Finds the descriptor independently of the writer, by looking for the entry under
    // /proc/self/fd that links to the log path.
    int handle = -1;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            // readlink doesn't terminate its result. The zeroed buffer and the size reduced by one
            // leave a terminator in place for the comparison.
            char target[4096] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (e->d_name[0] != '.' && ::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                path == target)
                handle = std::atoi(e->d_name);
        }
        closedir(d);
    }
    // Stays at -1 when no open descriptor points to the log, and the test then stops here instead
    // of searching for a meaningless number.
    ASSERT_GE(handle, 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, ", file is 0x%x.", handle);
    EXPECT_TRUE(capture.contains("QJActivityLoggerWriter open log file filePath is " + path + expected));
}

TEST_F(ActivityLoggerTest, WriterNeverFollowsALink) {
    const std::string target = root.path("elsewhere");
    { std::ofstream(target) << "x"; }
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    // The link sits at the log path before the writer first opens it. The record must be refused,
    // and the target must still hold just its one byte, neither truncated nor appended to.
    EXPECT_FALSE(writer->logData(record(1.0, 7)));
    EXPECT_EQ(readFile(target), (Bytes{'x'}));
}

// A write cut short (here by the file-size limit) leaves no partial record behind.
TEST_F(ActivityLoggerTest, AShortWriteIsCutBackToTheRecordsStart) {
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    // The record is 21 bytes (9 of time stamp, 2 of key and length, 10 of payload), so its frame
    // takes 23, the value of before.
    const Bytes first = record(1.0, 7, 10);
    ASSERT_TRUE(writer->logData(first));
    const off_t before = off_t(first.size() + 2);
    struct sigaction ignore {}, previous {};
    // By default SIGXFSZ ends the process when a write passes the file-size limit. Ignoring it
    // turns that into an ordinary write error the writer can handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    // Leaves room for 20 more bytes, up to 43, while the next frame needs 113. The write can
    // therefore start but not finish. Only the soft limit is lowered, since a lowered hard limit
    // couldn't be raised again without privileges.
    limited.rlim_cur = rlim_t(before + 20);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked only after the limit and the signal handler are restored,
    // because both apply to the whole process, including the test's own output files.
    const bool written = writer->logData(record(2.0, 7, 100));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(written);
    // Without the cut back to 23 bytes, the length prefix would promise 111 bytes that aren't
    // there, and a reader would swallow the following records as part of this one.
    EXPECT_EQ(readFile(path).size(), size_t(before));
    EXPECT_TRUE(writer->logData(record(3.0, 7, 10))) << "the next record follows the last whole one";
    EXPECT_EQ(readFile(path).size(), size_t(2 * before));
}

TEST_F(ActivityLoggerTest, MasksThatAreNotDataCountAsAbsent) {
    PVPreferences::setValue(QJActivityLoggerWriter::kEnableMaskKey, PVString::create("ff"),
                            QJActivityLoggerWriter::kPreferenceDomain, "mobile");
    // The text "ff" is a string value, not data, so it isn't parsed as hex: the default applies,
    // 32 bytes that enable every tag they cover.
    EXPECT_EQ(QJActivityLoggerWriter::readEnableMask(), Bytes(32, 0xFF));
    PVPreferences::setValue(QJActivityLoggerWriter::kRateMaskKey, PVData::create(Bytes{0x35}),
                            QJActivityLoggerWriter::kPreferenceDomain, "mobile");
    EXPECT_EQ(QJActivityLoggerWriter::readRateMask(), Bytes{0x35});
    // One zero byte clears the bits of tags 0 to 7. The preferences are set before the writer is
    // built so that its policies start out with them.
    PVPreferences::setValue(QJActivityLoggerWriter::kEnableMaskKey, PVData::create(Bytes{0x00}),
                            QJActivityLoggerWriter::kPreferenceDomain, "mobile");
    PVPreferences::setValue(QJActivityLoggerWriter::kRateMaskKey, nullptr, QJActivityLoggerWriter::kPreferenceDomain,
                            "mobile");
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    EXPECT_FALSE(writer->logData(record(1.0, 7))) << "tag 7 disabled";
    EXPECT_TRUE(writer->logData(record(1.0, 0))) << "tag 1 always";
}

// The writer asks size, then message, then rate, and stops at the first refusal: a record an earlier
// policy refused never moves the rate policy's last accepted time.
TEST_F(ActivityLoggerTest, ARecordRefusedBeforeTheRatePolicyLeavesItsClockAlone) {
    Bytes enable(32, 0xFF);
    // 0xF7 is 1111 0111 in binary. Counting from the top bit as tag 0, the clear bit is the fifth,
    // which is tag 4.
    enable[0] = 0xF7; // tag 4 off
    Bytes rate(128, 0);
    rate[1] = 0x05; // tag 3: 5 s
    rate[2] = 0x50; // tag 4: 5 s
    PVPreferences::setValue(QJActivityLoggerWriter::kEnableMaskKey, PVData::create(enable),
                            QJActivityLoggerWriter::kPreferenceDomain, "mobile");
    PVPreferences::setValue(QJActivityLoggerWriter::kRateMaskKey, PVData::create(rate),
                            QJActivityLoggerWriter::kPreferenceDomain, "mobile");
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    // Walks the chain to its third policy. The cast yields null if the order of the policies
    // changes, and the assertion then stops the test before the pointer is used.
    auto* ratePolicy = dynamic_cast<QJActivityLoggerRatePolicy*>(writer->policies()->next()->next().get());
    ASSERT_NE(ratePolicy, nullptr) << "size, message, rate";
    EXPECT_FALSE(writer->logData(record(100.0, 4))) << "tag 4 disabled";
    // Tag 4 has a 5 s rate as well, so had the rate policy been asked, it would have accepted this
    // first record and remembered 100.
    EXPECT_FALSE(ratePolicy->hasLastAllowedTime(4));
    struct Step {
        double time;
        size_t payload;
        bool accepted;
        const char* why;
    };
    // Had the oversized record at 100 reached the rate policy, the one at 102 would come 2 s after
    // it and be refused. Instead 102 is accepted and becomes the reference, so 104 fails and 107,
    // exactly 5 s later, passes.
    const Step steps[] = {{100.0, 65536, false, "too big for the size policy"},
                          {102.0, 0, true, "the refused record at 100 set no time"},
                          {104.0, 0, false, "2 s after the last accepted"},
                          {107.0, 0, true, "5 s after the last accepted"}};
    for (const Step& s : steps)
        EXPECT_EQ(writer->logData(record(s.time, 3, s.payload)), s.accepted) << s.time << ": " << s.why;
}

// --- Export ---

TEST_F(ActivityLoggerTest, ExportEnablement) {
    // One combination of build type, user preference, managed setting and intervals. An empty
    // optional means the value isn't set at all.
    struct Case {
        const char* name;
        bool internal;
        std::optional<bool> user;
        std::optional<bool> managed;
        std::optional<int64_t> interval, timerInterval;
        bool enabled;
    };
    // The cases fix the precedence: a customer build is always off, then a managed value decides,
    // then the user's value, and only without either do the intervals count, where both have to be
    // set and non-zero.
    const Case cases[] = {
        {"customer build", false, true, std::nullopt, std::nullopt, std::nullopt, false},
        {"no values, no intervals", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"no values, both intervals", true, std::nullopt, std::nullopt, 100, 100, true},
        {"no values, one interval", true, std::nullopt, std::nullopt, 100, 0, false},
        {"user on", true, true, std::nullopt, std::nullopt, std::nullopt, true},
        {"user off", true, false, std::nullopt, 100, 100, false},
        {"managed off wins", true, true, false, std::nullopt, std::nullopt, false},
        {"managed on wins", true, false, true, std::nullopt, std::nullopt, true},
    };
    const std::string managed = PVFitnessLifestylePreferences::managedFilePath();
    for (const Case& c : cases) {
        // Every input is set anew or removed in each round, because the profile, the preference
        // and the managed file outlive an iteration and would otherwise leak into the next case.
        setInternalBuild(c.internal);
        setDataCollection(c.user);
        ::unlink(managed.c_str());
        if (c.managed) {
            PVDictionaryRef values = PVDictionary::create(
                {{PVFitnessLifestylePreferences::kDataCollectionEnabledKey, PVBoolean::create(*c.managed)}});
            PVDataRef data = PVPropertyListCreateData(values, kPVPropertyListXMLFormat_v1_0);
            // The managed path is absolute and lies under the temporary root, while writeFile gets
            // a path relative to it; the substr drops the root and the slash after it.
            root.writeFile(managed.substr(root.path().size() + 1),
                           std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        }
        settings = std::make_shared<QJFakeMotionSettings>();
        if (c.interval)
            settings->put(QJActivityDbExportAdapter::kExportIntervalKey, *c.interval);
        if (c.timerInterval)
            settings->put(QJActivityDbExportAdapter::kExportTimerIntervalKey, *c.timerInterval);
        EXPECT_EQ(QJActivityDbExportAdapter::checkExportEnabled(*settings), c.enabled) << c.name;
    }
    ::unlink(managed.c_str());
}

TEST_F(ActivityLoggerTest, ReadIntValueTakesIntegersAndTheirText) {
    settings->put("A", int64_t(42));
    settings->put("B", std::string("300"));
    settings->put("C", std::string("soon"));
    settings->put("D", 2.5);
    // Integers and text holding an integer are read. Other text, a fractional number and a missing
    // key all give 0, so callers can't tell these apart from a stored 0 and treat 0 as absent.
    EXPECT_EQ(QJActivityDbExportAdapter::readIntValueForMotionPreferenceKey(*settings, "A"), 42);
    EXPECT_EQ(QJActivityDbExportAdapter::readIntValueForMotionPreferenceKey(*settings, "B"), 300);
    EXPECT_EQ(QJActivityDbExportAdapter::readIntValueForMotionPreferenceKey(*settings, "C"), 0);
    EXPECT_EQ(QJActivityDbExportAdapter::readIntValueForMotionPreferenceKey(*settings, "D"), 0);
    EXPECT_EQ(QJActivityDbExportAdapter::readIntValueForMotionPreferenceKey(*settings, "E"), 0);
}

TEST_F(ActivityLoggerTest, TheFirstFiringExportsAndRemovesTheFile) {
    setDataCollection(true);
    QJDaemonCache::instance()->clear("JXActivityLogLastDumped", -1);
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    ASSERT_TRUE(writer->logData(record(1.0, 7, 4)));
    const Bytes content = readFile(path);
    // Draining doesn't move the virtual clock, so the export later in the test must store exactly
    // this time.
    const double start = clock.absoluteTime();
    // Nothing collected: no empty submission.
    ASSERT_EQ(::rename(path.c_str(), (path + ".aside").c_str()), 0);
    makeAdapter();
    pvtest::drain();
    EXPECT_TRUE(submittedLogs().empty());
    // A firing that finds no file mustn't store a time either. Otherwise the export after the file
    // comes back would wait a whole interval.
    EXPECT_LT(lastExport(), 0);
    onSilo([&] { adapter.reset(); });
    ASSERT_EQ(::rename((path + ".aside").c_str(), path.c_str()), 0);
    makeAdapter();
    pvtest::drain();
    EXPECT_TRUE(adapter->enabled());
    EXPECT_FALSE(exists(path));
    const auto logs = submittedLogs();
    ASSERT_EQ(logs.size(), 1u);
    // The submission is the raw log, length prefixes included, so it can be read with the same
    // frame reader as the file.
    EXPECT_EQ(readFile(logs[0]), content);
    EXPECT_DOUBLE_EQ(lastExport(), start);
    // The next record starts a new file; ten days later it is exported too.
    ASSERT_TRUE(writer->logData(record(2.0, 7, 4)));
    // No intervals are set, so the default of 864000 s (ten days) applies. The two steps pin the
    // moment of export: still there 300 s before the end, gone at the end.
    clock.advance(864000 - 300);
    EXPECT_TRUE(exists(path));
    clock.advance(300);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(submittedLogs().size(), 2u);
}

// A protected cache file is read only at the first unlock, which may come after the start dropped the stored
// time: the first firing drops what came in meanwhile and exports.
TEST_F(ActivityLoggerTest, AStoredTimeReadAfterTheStartIsDroppedAtTheFirstFiring) {
    setDataCollection(true);
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    ASSERT_TRUE(writer->logData(record(1.0, 7, 4)));
    // Construction and the late stored time share one block on the silo, so the first firing can't
    // come in between. A time only 10 s old would normally make the adapter skip the export.
    onSilo([&] {
        adapter = std::make_unique<QJActivityDbExportAdapter>("JXActivityLog", silo, path, settings);
        QJDaemonCache::instance()->set("JXActivityLogLastDumped", clock.absoluteTime() - 10);
    });
    pvtest::drain();
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(submittedLogs().size(), 1u);
    EXPECT_DOUBLE_EQ(lastExport(), clock.absoluteTime());
}

// The drop belongs to the timer that read absent intervals: stopped before its first firing and started
// again with the intervals set, the export keeps its stored time.
TEST_F(ActivityLoggerTest, ATimerStoppedBeforeItsFirstFiringTakesItsDropAlong) {
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    ASSERT_TRUE(writer->logData(record(1.0, 7)));
    setDataCollection(true);
    // The whole sequence runs in one block on the silo, so the first timer is stopped before it
    // could ever fire. ASSERT_FALSE leaves only this lambda on failure, not the test.
    onSilo([&] {
        adapter = std::make_unique<QJActivityDbExportAdapter>("JXActivityLog", silo, path, settings);
        setDataCollection(false);
        // With collection off, this same call stops the running timer and disables the adapter; it
        // does more than start one.
        adapter->startExportTimerIfNeeded();
        ASSERT_FALSE(adapter->enabled());
        settings->put(QJActivityDbExportAdapter::kExportIntervalKey, int64_t(864000));
        settings->put(QJActivityDbExportAdapter::kExportTimerIntervalKey, int64_t(864000));
        // One day old against an interval of ten days. If the stored time is kept, the firing
        // skips; if the first timer's drop survived, the file would be exported at once.
        QJDaemonCache::instance()->set("JXActivityLogLastDumped", clock.absoluteTime() - 86400);
        setDataCollection(true);
        adapter->startExportTimerIfNeeded();
    });
    pvtest::drain();
    EXPECT_TRUE(adapter->enabled());
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(submittedLogs().empty());
    EXPECT_DOUBLE_EQ(lastExport(), clock.absoluteTime() - 86400);
}

TEST_F(ActivityLoggerTest, TimerIntervals) {
    setDataCollection(true);
    settings->put(QJActivityDbExportAdapter::kExportIntervalKey, int64_t(864000));
    pvtest::LogCapture capture;
    struct Case {
        int64_t timerInterval;
        int used;
        bool clearsStored;
    };
    // 60 is raised to the minimum of 300, 0 counts as absent and gives the default of 864000, and
    // 7200 is used as it stands. Only the absent value also drops the stored export time.
    for (const Case& c : {Case{60, 300, false}, Case{0, 864000, true}, Case{7200, 7200, false}}) {
        // The previous adapter must be gone before the time is stored again, so that a firing of
        // its timer can't change what this round checks.
        onSilo([&] { adapter.reset(); });
        QJDaemonCache::instance()->set("JXActivityLogLastDumped", clock.absoluteTime());
        settings->put(QJActivityDbExportAdapter::kExportTimerIntervalKey, c.timerInterval);
        capture.clear();
        makeAdapter();
        pvtest::drain();
        EXPECT_TRUE(capture.contains("MotionMetricsExportTimerInterval = " + std::to_string(c.used)))
            << c.timerInterval;
        // No log file exists in this test, so the firing after the drop finds nothing to submit
        // and the stored time stays negative rather than becoming the current one.
        EXPECT_EQ(lastExport() < 0, c.clearsStored) << c.timerInterval;
    }
}

TEST_F(ActivityLoggerTest, AFiveDayOldExportSkipsUntilDayTen) {
    setDataCollection(true);
    // The defaults, set: an absent interval would drop the stored time.
    settings->put(QJActivityDbExportAdapter::kExportIntervalKey, int64_t(864000));
    settings->put(QJActivityDbExportAdapter::kExportTimerIntervalKey, int64_t(864000));
    // Stored five days back, so the ten-day interval ends five days, or 432000 s, from now.
    QJDaemonCache::instance()->set("JXActivityLogLastDumped", clock.absoluteTime() - 5 * 86400);
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    ASSERT_TRUE(writer->logData(record(1.0, 7)));
    pvtest::LogCapture capture;
    makeAdapter();
    clock.advance(5 * 86400 - 300);
    EXPECT_TRUE(exists(path));
    // The check runs far more often than the interval of 864000 s: over 100 skip lines in 431700 s
    // means checks at most about 4317 s apart on average. A due export thus doesn't have to wait
    // for another full interval.
    EXPECT_GT(capture.count("Skipping"), 100u);
    EXPECT_EQ(capture.count("Dumping"), 0u);
    clock.advance(300);
    EXPECT_EQ(capture.count("Dumping"), 1u);
    EXPECT_FALSE(exists(path));
}

// The clock went back: the stored time counts as now, so an export comes one timer interval later.
TEST_F(ActivityLoggerTest, AStoredTimeInTheFutureCountsAsNow) {
    setDataCollection(true);
    settings->put(QJActivityDbExportAdapter::kExportIntervalKey, int64_t(864000));
    settings->put(QJActivityDbExportAdapter::kExportTimerIntervalKey, int64_t(600));
    // Taken literally, a time 1000000 s ahead would hold the export back for 1000600 s. Counted as
    // now, it is due after 600 s.
    QJDaemonCache::instance()->set("JXActivityLogLastDumped", clock.absoluteTime() + 1e6);
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    ASSERT_TRUE(writer->logData(record(1.0, 7)));
    makeAdapter();
    pvtest::drain();
    EXPECT_TRUE(exists(path));
    // The export comes at 600 s although the export interval is 864000, so here the timer interval
    // decides when an export is due.
    clock.advance(600);
    EXPECT_FALSE(exists(path));
}

// A copy that cannot finish keeps the file and stores no time; without the facility nothing is exported.
TEST_F(ActivityLoggerTest, AFailedExportKeepsTheFileForTheNextFiring) {
    setDataCollection(true);
    writer = std::make_unique<QJActivityLoggerWriter>(path);
    ASSERT_TRUE(writer->logData(record(1.0, 7)));
    // Stands in for the submission facility. It reports success even though the writer it called
    // couldn't write a byte, so the adapter has to notice the failure from its own copy and not
    // from the return value.
    const PVDiagnosticLog::CreateForSubmissionFunction readOnly =
        [](const char*, const char*, const PVDictionaryRef&, const PVDiagnosticLog::Writer& w) {
            const int fd = ::open("/dev/null", O_RDONLY); // every write to it fails
            w(fd);
            ::close(fd);
            return true;
        };
    struct Case {
        const char* name;
        const void* create;
    };
    // A null symbol plays a system without the facility. The log survives the first case, so the
    // second one starts with the same file.
    for (const Case& c : {Case{"write error", reinterpret_cast<const void*>(readOnly)}, Case{"no facility", nullptr}}) {
        QJDaemonCache::instance()->clear("JXActivityLogLastDumped", -1);
        PVDiagnosticLog::setSymbolForTesting(PVDiagnosticLog::kCreateForSubmissionSymbol, c.create);
        makeAdapter();
        pvtest::drain();
        EXPECT_TRUE(exists(path)) << c.name;
        EXPECT_LT(lastExport(), 0) << c.name;
        onSilo([&] { adapter.reset(); });
    }
    // Puts the real facility back before the final check, so that the replacement doesn't reach
    // other tests.
    PVDiagnosticLog::resetForTesting();
    EXPECT_TRUE(submittedLogs().empty());
}

// --- Logger ---

TEST_F(ActivityLoggerTest, ExportDisabledCreatesNothing) {
    setInternalBuild(false);
    setDataCollection(true);
    makeLogger();
    // Starts as true so that the expected false can only come from logData; a call that never ran
    // would fail the test.
    bool written = true;
    onSilo([&] { written = logger->logData(record(1.0, 7)); });
    EXPECT_FALSE(written);
    EXPECT_FALSE(exists(path));
}

TEST_F(ActivityLoggerTest, TurningCollectionOffAndOnFollowsTheNotification) {
    setDataCollection(true);
    makeLogger();
    pvtest::drain();
    EXPECT_TRUE(logger->exportAdapter().enabled());
    setDataCollection(false);
    // The logger reads the preference again when it is notified. This notification announces the
    // user's switch, the one further down a change of managed settings, and both have to bring the
    // adapter up to date.
    PVNotify::post(PVFitnessLifestylePreferences::kDataCollectionChangedNotification);
    pvtest::drain();
    EXPECT_FALSE(logger->exportAdapter().enabled());
    bool written = true;
    // With collection off the logger refuses the record itself, so nothing is collected that could
    // be exported once the user turns the switch on again.
    onSilo([&] { written = logger->logData(record(1.0, 7)); });
    EXPECT_FALSE(written);
    setDataCollection(true);
    PVNotify::post(PVManagedConfiguration::kEffectiveSettingsChangedNotification);
    pvtest::drain();
    EXPECT_TRUE(logger->exportAdapter().enabled());
}

TEST_F(ActivityLoggerTest, TheSwitchWrittenThroughThePreferenceStoreReachesTheLogger) {
    // The logger listens for the first name and the store posts the second. If the two ever
    // differed, a switch changed by another process would go unnoticed.
    EXPECT_EQ(PVFitnessLifestylePreferences::kDataCollectionChangedNotification,
              PVPreferences::changeNotificationName(PVFitnessLifestylePreferences::kDomain));
    setDataCollection(false);
    makeLogger();
    pvtest::drain();
    ASSERT_FALSE(logger->exportAdapter().enabled());
    // Only the store's own notice of the write: nothing else tells the daemon.
    setDataCollection(true);
    // The notice is delivered during the drain; until then the logger still goes by the old value.
    pvtest::drain();
    EXPECT_TRUE(logger->exportAdapter().enabled());
    bool written = false;
    onSilo([&] { written = logger->logData(record(1.0, 7)); });
    EXPECT_TRUE(written);
    setDataCollection(false);
    pvtest::drain();
    EXPECT_FALSE(logger->exportAdapter().enabled());
}

TEST_F(ActivityLoggerTest, OtherMediatorNotificationsWarn) {
    setDataCollection(true);
    makeLogger();
    pvtest::LogCapture capture;
    onSilo([&] {
        logger->handleMediatorNotification(QJMotionStateMediator_Type::kNotificationWorkoutEvent, {});
    });
    // The number is the notification's value as the logger prints it. Such a notification ends in
    // the warning and isn't turned into a record, so the file is never created.
    EXPECT_TRUE(capture.contains("#Warning QJActivityLogger, Unhandled notification 2"));
    EXPECT_FALSE(exists(path));
}

// An override notification becomes an entry that reads back with the notification's values.
TEST_F(ActivityLoggerTest, AnOverridesRecordReadsBack) {
    setDataCollection(true);
    makeLogger();
    QJMotionStateMediator_Type::NotificationData data;
    data.motionOverride.state = 1;
    QJMotionActivity& a = data.motionOverride.activity;
    a.type = QJMotionActivity::kTypeCycling;
    a.confidence = QJMotionActivity::kConfidenceHigh;
    a.mountedState = QJMotionActivity::kMounted;
    a.exitC = 2;
    // Exit time, start time and time stamp all get different values, so a mix-up between these
    // fields would show in the values read back.
    a.exitTime = 12.5;
    a.startTime = 700000000;
    a.timestamp = 700000010;
    pvtest::LogCapture capture;
    onSilo([&] { logger->handleMediatorNotification(QJMotionStateMediator_Type::kNotificationMotionOverride, data); });
    EXPECT_TRUE(capture.contains("QJActivityLogger,log kNotificationActivityOverride:"));
    const Bytes content = readFile(path);
    size_t offset = 0;
    QJActivityLogFrame frame;
    ASSERT_TRUE(QJActivityLogNextFrame(content.data(), content.size(), offset, frame));
    // The single frame has to end where the file ends: one notification writes one record.
    EXPECT_EQ(offset, content.size());
    ALActivityLog entry;
    PB::Reader reader(frame.bytes, frame.length);
    ASSERT_TRUE(entry.readFrom(reader));
    // The entry is stamped with the clock at the time of logging. The activity keeps its own time
    // stamp, 700000010, which is checked separately below.
    EXPECT_DOUBLE_EQ(entry.timestamp(), clock.absoluteTime());
    ASSERT_TRUE(entry.hasActivityOverrideMsg());
    const ALActivityOverrideMsg& message = *entry.activityOverrideMsg();
    // The state of 1 in the notification becomes the override action, and exitC comes back as
    // exitState; the remaining values keep their meaning under similar names.
    EXPECT_EQ(int(message.overrideAction()), 1);
    ASSERT_TRUE(message.activity());
    const ALQJMotionActivity& read = *message.activity();
    EXPECT_EQ(int(read.type()), int(QJMotionActivity::kTypeCycling));
    EXPECT_EQ(int(read.confidence()), 2);
    EXPECT_EQ(int(read.mountedState()), 1);
    EXPECT_EQ(int(read.exitState()), 2);
    EXPECT_DOUBLE_EQ(read.estExitTime(), 12.5);
    EXPECT_DOUBLE_EQ(read.startTime(), 700000000);
    EXPECT_DOUBLE_EQ(read.timestamp(), 700000010);
    std::string text;
    EXPECT_TRUE(QJActivityLogRecords::formatText(frame.bytes, frame.length, text));
    EXPECT_NE(text.find("activityOverrideMsg"), std::string::npos) << text;
}

// A producer on another silo reaches the service through the vendor; an entry that is not an activity-log
// entry, or lacks a required record, is dropped.
TEST_F(ActivityLoggerTest, TheServiceWritesWhatProducersSend) {
    // Comes before the service starts, since a logger with export disabled would refuse the
    // entries.
    setDataCollection(true);
    QJActivityLoggerAdapter::registerServiceClass();
    // The producer has its own universe on the main silo, so its calls cross to the service's silo
    // and arrive only when the queues are drained.
    auto producer = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    ASSERT_TRUE(producer->vendor()->ensureServiceIsRunning("QJActivityLogger"));
    pvtest::drain();
    const ALActivityLog log = stepCountEntry(100);
    QJActivityLoggerLogData(producer, log);
    auto proxy = producer->vendor()->proxyForService<QJActivityLoggerProtocol>("QJActivityLogger");
    ASSERT_TRUE(proxy);
    // Neither bad dictionary may stop the service or leave a partial frame. They are sent after
    // the valid entry, and the file must still hold exactly that one record.
    proxy->logData(PVDictionary::create({{"unrelated", PVBoolean::create(true)}}));
    // An override without its activity (a required record).
    proxy->logData(PVDictionary::create(
        {{"timestamp", PVNumber::createDouble(5)},
         {"activityOverrideMsg", PVDictionary::create({{"overrideAction", PVString::create("kOverrideActionSet")}})}}));
    pvtest::drain();
    // The service builds its own logger with the default path, so the fixture's path isn't used
    // here.
    const std::vector<Bytes> records = framesOf(QJActivityLogger::defaultLogPath());
    ASSERT_EQ(records.size(), 1u);
    // The entry travels as a dictionary and is encoded again on the other side. Equal bytes prove
    // that the conversion lost nothing.
    EXPECT_EQ(records[0], log.data());
    // Retires the service and drains while the temporary root and clock are still there, so that
    // its timers and open file don't outlast the test.
    producer->vendor()->retireAllServices();
    pvtest::drain();
}

// The rate policy classes a record by the body the producers' own encoding carries and times it by the
// time stamp that encoding puts first: step counts sent through the service 3 s apart, under a 5 s rate
// for their field (7), keep every other one.
TEST_F(ActivityLoggerTest, TheRateMaskThinsWhatProducersSendByTheirOwnTimeStamps) {
    setDataCollection(true);
    Bytes rate(128, 0);
    // Byte 3 holds the thresholds of tags 6 and 7, high half first, so 0x05 leaves tag 6 unlimited
    // and gives tag 7 its 5 s.
    rate[3] = 0x05; // field 7, the step counts: 5 s
    PVPreferences::setValue(QJActivityLoggerWriter::kRateMaskKey, PVData::create(rate),
                            QJActivityLoggerWriter::kPreferenceDomain, "mobile");
    QJActivityLoggerAdapter::registerServiceClass();
    auto producer = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    ASSERT_TRUE(producer->vendor()->ensureServiceIsRunning("QJActivityLogger"));
    pvtest::drain();
    std::vector<Bytes> sent;
    for (double time : {700000000.0, 700000003.0, 700000006.0}) {
        const ALActivityLog log = stepCountEntry(time);
        QJActivityLoggerLogData(producer, log);
        sent.push_back(log.data());
    }
    pvtest::drain();
    // The second entry comes 3 s after the first and is refused. The third is 6 s after the first,
    // the last accepted one, and passes; measured from the refused entry it would be only 3 s and
    // be lost.
    EXPECT_EQ(framesOf(QJActivityLogger::defaultLogPath()), (std::vector<Bytes>{sent[0], sent[2]}));
    producer->vendor()->retireAllServices();
    pvtest::drain();
    // Takes the mask away again so that it can't thin the records of a later test.
    PVPreferences::setValue(QJActivityLoggerWriter::kRateMaskKey, nullptr,
                            QJActivityLoggerWriter::kPreferenceDomain, "mobile");
}

// Records are stamped with the wall clock (or their event's own time), which can go back: a record stamped
// before its field's last accepted one is written, with the default masks as under a rate, and the field's
// interval counts from it.
TEST_F(ActivityLoggerTest, ARecordStampedBeforeItsFieldsLastOneIsWritten) {
    setDataCollection(true);
    makeLogger();
    QJMotionStateMediator_Type::NotificationData data;
    data.motionOverride.state = 1;
    // Sets the clock first, because the logger stamps an override with the time it reads while
    // handling the notification.
    auto overrideAt = [&](double time) {
        clock.setAbsoluteTime(time);
        onSilo([&] {
            logger->handleMediatorNotification(QJMotionStateMediator_Type::kNotificationMotionOverride, data);
        });
    };
    auto written = [&] { return framesOf(path).size(); };
    overrideAt(700003600);
    overrideAt(700000000); // the clock set an hour back
    EXPECT_EQ(written(), 2u);
    overrideAt(700000001);
    EXPECT_EQ(written(), 3u);

    Bytes mask(128, 0);
    // The same rule as above, now with a threshold, asked of the policy directly so that no file
    // or service is involved.
    mask[3] = 0x05; // field 7: 5 s
    QJActivityLoggerRatePolicy rate(mask);
    struct Step {
        double time;
        bool accepted;
    };
    // 500 lies before 1000 and is accepted, which moves the reference back to 500. So 503 is 3 s
    // after it and refused, and 505 passes at 5 s. Had the reference stayed at 1000, 503 would
    // have been accepted as another step back.
    const Step steps[] = {{1000.0, true}, {500.0, true}, {503.0, false}, {505.0, true}};
    for (const Step& step : steps) {
        const Bytes b = record(step.time, 7);
        EXPECT_EQ(rate.shouldILog(b.data(), b.size()), step.accepted) << step.time;
    }
}

// Sends each entry through the service as a producer on another silo does, and expects the file to hold
// each one's own encoding, in order.
void expectWrittenWhole(const std::vector<ALActivityLog>& sent) {
    // Callers must have turned collection on before this, and the log at the default path must
    // still be empty, because the record count is compared with the entries sent here.
    QJActivityLoggerAdapter::registerServiceClass();
    auto producer = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    ASSERT_TRUE(producer->vendor()->ensureServiceIsRunning("QJActivityLogger"));
    pvtest::drain();
    for (const ALActivityLog& log : sent)
        QJActivityLoggerLogData(producer, log);
    pvtest::drain();
    const Bytes content = readFile(QJActivityLogger::defaultLogPath());
    size_t offset = 0;
    QJActivityLogFrame frame;
    std::vector<Bytes> records;
    while (QJActivityLogNextFrame(content.data(), content.size(), offset, frame))
        records.emplace_back(frame.bytes, frame.bytes + frame.length);
    // Checked before the loop, which indexes the records by the entries' positions and would run
    // past the end if one had been dropped.
    ASSERT_EQ(records.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(records[i], sent[i].data()) << i;
    producer->vendor()->retireAllServices();
    pvtest::drain();
}

TEST_F(ActivityLoggerTest, ElevationStairAndLinkRecordsReachTheLogWhole) {
    // What the calorimetry, odometer and companion producers hand over reaches the file byte for byte,
    // through the service's dictionary form: every optional field, a float, a grade out of its list.
    setDataCollection(true);
    // Six entries created up front and filled by index; the order matters, as the file is compared
    // position by position.
    std::vector<ALActivityLog> sent(6);
    sent[0].setTimestamp(10);
    ALJXElevation& full = sent[0].mutableElevation();
    full.setElevationAscended(120);
    full.setElevationDescended(40);
    full.setGradeType(ALJXElevation::Downhill);
    full.setVerticalSpeed(-0.375f);
    full.setRawGradeType(7);
    full.setSource(ALJXElevation::Watch);
    sent[1].setTimestamp(11);
    // An ascent of 0 is a value that was set, not a missing one. If the dictionary form dropped
    // zeros, this record would come back without its field; the machine frequency of 0 below tests
    // the same.
    sent[1].mutableElevation().setElevationAscended(0);
    sent[2].setTimestamp(12);
    sent[2].mutableCoarseElevation().setElevationAscended(3);
    sent[2].mutableCoarseElevation().setSource(ALJXCoarseElevation::kElevationSourceWatch);
    sent[3].setTimestamp(13);
    sent[3].mutableCoarseElevation().setElevationAscended(2);
    sent[4].setTimestamp(14);
    sent[4].mutableStairClimbingModel().setMachineFrequency(0);
    sent[5].setTimestamp(15);
    sent[5].mutablePaircastStatus().setConnectionStatus(1);
    sent[5].mutablePaircastStatus().setPairedModelId("Handora8,1");
    expectWrittenWhole(sent);
}

// The calorie records as the calorimetry producers hand them over reach the file byte for byte through
// the service's dictionary form: an activity code outside the record's list (the machine workout), every
// METs source, single-precision values with fractions, the 64-bit totals of the earlier layout at -1.
TEST_F(ActivityLoggerTest, CalorieRecordsReachTheLogWhole) {
    setDataCollection(true);
    std::vector<ALActivityLog> sent(6);
    sent[0].setTimestamp(700000000.25);
    ALJXCalorieData& full = sent[0].mutableCalorieData();
    full.setActivityType(61);
    full.setIsStanding(true);
    // Needs all 17 significant digits: a detour through shorter text or single precision would
    // turn it into another number and change the bytes.
    full.setUserMets(3.3000000000000003);
    full.setTruthMets(2.7182818284590451);
    full.setUserMetsSource(4);
    full.setTruthMetsSource(3);
    full.setMetsHR(4.1f);
    // 0.1f isn't the same number as the double 0.1, so the value must come back as the same
    // single-precision float to encode to equal bytes.
    full.setMetsWR(0.1f);
    // Negative zero compares equal to zero, so only the byte comparison can tell whether its sign
    // bit survived.
    full.setMetsFM(-0.0f);
    sent[1].setTimestamp(700000060);
    sent[1].mutableCalorieData().setActivityType(ALJXCalorieData::kTypeWalking);
    sent[2].setTimestamp(700000120);
    ALQJBodyMetrics& body = sent[2].mutableBodyMetrics();
    body.setGender(ALQJBodyMetrics::kGenderFemale);
    body.setHeightM(1.63f);
    body.setWeightKG(58.7f);
    body.setVo2max(11.3f);
    body.setAge(37.5f);
    body.setHrmin(55);
    // Works out to 208 - 26.25 = 181.75.
    body.setHrmax(208 - 0.7f * 37.5f);
    body.setHronset(91.25f);
    body.setPal(1.55f);
    sent[3].setTimestamp(700000180);
    sent[3].mutableExerciseMinute().setAvgIntensity(0.87654321);
    sent[3].mutableExerciseMinute().setMode(ALJXExerciseMinute::kModeCoverage);
    sent[4].setTimestamp(700000240);
    // An intensity of 0 with no mode: the zero has to stay present and the mode has to stay
    // absent.
    sent[4].mutableExerciseMinute().setAvgIntensity(0);
    sent[5].setTimestamp(700000300);
    ALQJVerbenaDataDeprecated& old = sent[5].mutableVerbenaData();
    old.setActivityType(12);
    // -1 tests the sign of the 64-bit total, and 2 to the power of 40 on the next line exceeds 32
    // bits, so a conversion through a narrower or unsigned type would show.
    old.setVerbenas(-1);
    old.setBasalVerbenas(int64_t(1) << 40);
    expectWrittenWhole(sent);
}

} // namespace
