// The log serializer on the virtual clock: file names, the flush rule over what reaches the disk, close
// and reopen, a disabled serializer, and a file that cannot be opened.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/Heron/QJProtobufSerializer.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

// Counted in seconds from 2001-01-01 00:00:00 UTC, the zero of the absolute clock.
constexpr double k20261215110242 = 819025362.0; // 2026-12-15 11:02:42 UTC

// Stands in for a concrete log: it sets the protected settings that the base class builds its file
// name from, and exposes the byte count that the flush rule works on.
class TestSerializer : public QJProtobufSerializer {
public:
    TestSerializer(const std::string& directory, bool enabled) {
        fEnabled = enabled;
        fPrefix = "heron_input";
        // The file name is appended to this string directly, so it has to end in a slash.
        fDirectory = directory;
        fSuffix = ".bin";
    }
    int32_t bufferedBytes() const { return fBufferedBytes; }
};

// A record of exactly size bytes (field 1, a string: its key, its length as a varint, its bytes).
google::protobuf::FileDescriptorProto record(size_t size, char fill = 'r') {
    // The size must be at least 2, one byte for the key and one for the length; anything smaller
    // would wrap around in the unsigned subtraction.
    size_t lengthBytes = 1;
    // Finds how many varint bytes the string length needs, at 7 bits each. For 10000, one byte
    // fails because 9998 >= 128, and two suffice because 9997 < 16384, so the string gets 9997
    // characters.
    while (size - 1 - lengthBytes >= (size_t(1) << (7 * lengthBytes)))
        ++lengthBytes;
    google::protobuf::FileDescriptorProto message;
    message.set_name(std::string(size - 1 - lengthBytes, fill));
    // Some sizes cannot be reached. For 130, two length bytes leave 127 characters, whose length
    // fits in one byte, and the record comes to 129. This check reports such a request.
    EXPECT_EQ(message.ByteSizeLong(), size);
    return message;
}

// The length-delimited bytes of a record, as the file holds them.
std::string framed(const google::protobuf::MessageLite& message) {
    std::string out;
    // Writes the low 7 bits first and sets the high bit while more follow: 10000 becomes the bytes
    // 0x90 0x4E. The test sits after the push, so a length of 0 still yields one zero byte.
    for (uint64_t n = message.ByteSizeLong();; n >>= 7) {
        out.push_back(char(n < 0x80 ? n : ((n & 0x7F) | 0x80)));
        if (n < 0x80)
            break;
    }
    return out + message.SerializeAsString();
}

// Each test gets its own temporary root and a clock that moves only when told, so file names and
// contents can be predicted exactly.
class QJProtobufSerializerTest : public ::testing::Test {
protected:
    void SetUp() override { useSerial(""); }
    // The platform information is cached beyond a single test, so the device profile is reloaded
    // and the caches cleared; otherwise a serial number set here could leak into later tests.
    void TearDown() override {
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Writes a device profile whose platform node carries the serial number, or has no such
    // property if the string is empty. The caches are cleared last, so that the next query reads
    // the new profile.
    void useSerial(const std::string& serial) {
        PVDictionaryRef properties = PVDictionary::create({});
        if (!serial.empty())
            properties = PVDictionary::create({{"serial-number", PVString::create(serial)}});
        pvtest::writeDeviceProfile(
            root,
            PVDictionary::create(
                {{"Registry", PVArray::create({PVDictionary::create(
                                  {{"Name", PVString::create("platform")}, {"Properties", properties}})})}}));
        QJPlatformInfo::resetCachesForTesting();
    }
    std::string directory() const { return root.path("logs/heron") + "/"; }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{k20261215110242};
};

TEST_F(QJProtobufSerializerTest, TheFileIsNamedByPrefixSerialAndTheFirstWritesUTCTime) {
    struct Case {
        const char* serial;
        const char* name;
    } const cases[] = {
        {"", "heron_input_2026-12-15-11-02-42.bin"},
        {"AB805CDEFGH", "heron_input_AB805CDEFGH_2026-12-15-11-02-42.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        useSerial(c.serial);
        // The serializer is created 30 s before the first write, so a name taken at construction
        // would show 11-02-12.
        clock.setAbsoluteTime(k20261215110242 - 30);
        TestSerializer serializer(directory(), true);
        clock.setAbsoluteTime(k20261215110242 + 0.75); // the first write names the file, not the start
        serializer.write(record(2));
        EXPECT_EQ(serializer.currentPath(), directory() + c.name);
        EXPECT_TRUE(std::filesystem::exists(directory() + c.name));
        serializer.close();
        // Both rows use the same second and directory, so the file is removed before the next
        // round.
        std::filesystem::remove(directory() + c.name);
    }
    struct stat st {};
    ASSERT_EQ(::stat(directory().c_str(), &st), 0);
    // The serializer creates the directory itself, open to its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string text;
    clock.setAbsoluteTime(0);
    ASSERT_TRUE(QJProtobufSerializer::getUTCTime(text));
    EXPECT_EQ(text, "2001-01-01-00-00-00");
}

// What reaches the file before close tells when the stream was flushed.
TEST_F(QJProtobufSerializerTest, FlushesOnlyWhenARecordWouldPassTheThreshold) {
    const auto first = record(10000, 'a');
    // The threshold is 16384 bytes. 10000 + 6384 reaches it exactly and is not flushed, while
    // 10000 + 6385 = 16385 passes it.
    struct Case {
        const char* what;
        size_t second;
        bool flushed;
    } const cases[] = {
        {"16384 in all", 6384, false},
        {"16385 in all", 6385, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSerializer serializer(directory(), true);
        serializer.write(first);
        serializer.write(record(c.second, 'b'));
        const std::string path = serializer.currentPath();
        // The flush comes before the new record is appended, so only the first record is on disk
        // and the second is still waiting in memory.
        EXPECT_EQ(pvtest::readFile(path), c.flushed ? framed(first) : "");
        // Record sizes are counted without their length prefixes, and the count starts again from
        // the new record after a flush.
        EXPECT_EQ(serializer.bufferedBytes(), int32_t(c.flushed ? c.second : 10000 + c.second));
        serializer.close();
        EXPECT_EQ(pvtest::readFile(path), framed(first) + framed(record(c.second, 'b')));
        std::filesystem::remove(path);
        // The next round gets a file name of its own, one second later.
        clock.advance(1);
    }
}

TEST_F(QJProtobufSerializerTest, ARecordPastTheThresholdMakesTheNextWriteFlush) {
    TestSerializer serializer(directory(), true);
    const auto big = record(20000, 'g');
    serializer.write(big);
    const std::string path = serializer.currentPath();
    // A record larger than the threshold is not written through: any flush happens before the
    // append, when there was nothing to flush, so all 20000 bytes stay buffered.
    EXPECT_EQ(pvtest::readFile(path), "");
    EXPECT_EQ(serializer.bufferedBytes(), 20000);
    const google::protobuf::FileDescriptorProto empty;
    // 20000 + 0 is over the threshold, so even an empty record triggers the flush.
    serializer.write(empty); // no fields: appended, and counted as nothing
    EXPECT_EQ(pvtest::readFile(path), framed(big));
    EXPECT_EQ(serializer.bufferedBytes(), 0);
    serializer.close();
    EXPECT_EQ(pvtest::readFile(path), framed(big) + std::string(1, '\0'));
}

TEST_F(QJProtobufSerializerTest, CloseThenWriteOpensASecondLaterNamedFile) {
    TestSerializer serializer(directory(), true);
    serializer.write(record(5, '1'));
    const std::string first = serializer.currentPath();
    serializer.close();
    serializer.close(); // closing a closed serializer does nothing
    // File names resolve to whole seconds, so one second is the smallest step that gives a new
    // name.
    clock.advance(1);
    serializer.write(record(5, '2'));
    const std::string second = serializer.currentPath();
    serializer.close();
    EXPECT_EQ(std::filesystem::path(first).filename(), "heron_input_2026-12-15-11-02-42.bin");
    EXPECT_EQ(std::filesystem::path(second).filename(), "heron_input_2026-12-15-11-02-43.bin");
    EXPECT_EQ(pvtest::readFile(first), framed(record(5, '1')));
    EXPECT_EQ(pvtest::readFile(second), framed(record(5, '2')));
    struct stat st {};
    ASSERT_EQ(::stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Met again in the same second: the file is appended to.
    clock.advance(0.5);
    serializer.write(record(5, '3'));
    serializer.close();
    EXPECT_EQ(pvtest::readFile(second), framed(record(5, '2')) + framed(record(5, '3')));
}

TEST_F(QJProtobufSerializerTest, ADisabledSerializerCreatesNothing) {
    {
        TestSerializer serializer(directory(), false);
        EXPECT_FALSE(serializer.isEnabled());
        serializer.write(record(2));
        EXPECT_FALSE(serializer.writeRecord(record(2)));
        serializer.flush();
        serializer.close();
        EXPECT_EQ(serializer.currentPath(), "");
    }
    // Not even the parent directory exists, which shows that directories are made on opening and
    // not in the constructor.
    EXPECT_FALSE(std::filesystem::exists(root.path("logs")));
}

// A directory that cannot be made: the failure is logged once, the records are dropped until close, and
// the next open after close tries again.
TEST_F(QJProtobufSerializerTest, AStreamThatCannotOpenDropsRecordsUntilClose) {
    // A regular file in the directory's place makes its creation fail whatever the user's
    // permissions.
    root.writeFile("logs/heron", "a file where the directory should be");
    pvtest::LogCapture log;
    TestSerializer serializer(directory(), true);
    EXPECT_FALSE(serializer.writeRecord(record(4)));
    serializer.write(record(4));
    serializer.flush();
    // One line for two writes and a flush: after the first failure the later calls do not try to
    // open again.
    EXPECT_EQ(log.count("QJProtobufSerializer - could not open " + directory()), 1u);
    EXPECT_TRUE(log.contains("QJProtobufSerializer - could not create " + directory()));
    EXPECT_EQ(serializer.bufferedBytes(), 0);

    std::filesystem::remove(root.path("logs/heron"));
    // The obstacle is gone, but the failed state lasts until close, so this record is refused too.
    EXPECT_FALSE(serializer.writeRecord(record(4))) << "still dropped until close";
    serializer.close();
    EXPECT_TRUE(serializer.writeRecord(record(4)));
    serializer.close();
    // Only the record written after close is in the file; the dropped ones are not kept for later.
    // The path can still be read after closing.
    EXPECT_EQ(pvtest::readFile(serializer.currentPath()), framed(record(4)));
}

} // namespace
