// The sensor-recorder meta header: its bytes, two headers in a row, a short input, and the round trip.
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderSensorMeta.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <unistd.h>

namespace {

using Serializer = QJSensorRecorderSensorMetaSerializer;

TEST(QJSensorRecorderSensorMeta, TheHeaderHasItsFixedBytes) {
    QJSensorRecorderSensorMeta meta;
    meta.dataSize = 1;
    meta.timestamp = 258;
    meta.startTime = 1.0;
    std::vector<uint8_t> out;
    Serializer::serializeMeta(meta, out);
    // The size takes 4 bytes and the stamp 8, highest byte first (258 is 0x0102). The double
    // follows in native order: 1.0 is 0x3FF0000000000000, stored lowest byte first.
    const std::vector<uint8_t> want = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    EXPECT_EQ(out, want);
    // Serializing appends to the vector instead of replacing its content, so a second header
    // brings it to 40 bytes.
    Serializer::serializeMeta(meta, out);
    EXPECT_EQ(out.size(), 40u);
}

TEST(QJSensorRecorderSensorMeta, ReadingGivesBackWhatWasWrittenAndRefusesShortInput) {
    QJSensorRecorderSensorMeta meta;
    meta.dataSize = 0xA1B2C3D4;
    meta.timestamp = 0x0102030405060708ull;
    meta.startTime = 623228400.25;
    std::vector<uint8_t> out;
    Serializer::serializeMeta(meta, out);
    QJSensorRecorderSensorMeta back;
    ASSERT_TRUE(Serializer::deserializeMeta(back, out.data(), out.size()));
    EXPECT_EQ(back.dataSize, meta.dataSize);
    EXPECT_EQ(back.timestamp, meta.timestamp);
    EXPECT_EQ(back.startTime, meta.startTime);
    QJSensorRecorderSensorMeta untouched;
    // One byte short of a header: it is refused, and the target keeps its default values.
    EXPECT_FALSE(Serializer::deserializeMeta(untouched, out.data(), 19));
    EXPECT_EQ(untouched.dataSize, 0u);
}

// A file of its own, rewound: what the instance wrote is what a reader of a dump sees.
struct TempFile {
    TempFile() : f(std::tmpfile()), fd(f ? fileno(f) : -1) {}
    ~TempFile() {
        if (f)
            std::fclose(f);
    }
    // Moves the descriptor's own offset, which the raw writes and reads share; the FILE is only
    // there to own and close the temporary file.
    void rewind() const { lseek(fd, 0, SEEK_SET); }
    // Declared before fd because members are initialized in declaration order and fd is taken from
    // f.
    std::FILE* f;
    int fd;
};

TEST(QJSensorRecorderSensorMeta, AnInstanceWritesEachHeaderWholeAndReadsThemBack) {
    TempFile file;
    ASSERT_GE(file.fd, 0);
    Serializer serializer;
    QJSensorRecorderSensorMeta first, second;
    first.dataSize = 1;
    first.timestamp = 258;
    first.startTime = 1.0;
    second.dataSize = 7;
    second.timestamp = 9;
    second.startTime = 2.5;
    ASSERT_TRUE(serializer.writeMeta(first, file.fd));
    ASSERT_TRUE(serializer.writeMeta(second, file.fd));
    EXPECT_EQ(lseek(file.fd, 0, SEEK_END), 40);
    file.rewind();
    uint8_t bytes[40];
    ASSERT_EQ(read(file.fd, bytes, sizeof bytes), 40);
    const uint8_t want[20] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 20), std::vector<uint8_t>(want, want + 20));

    file.rewind();
    Serializer reader;
    QJSensorRecorderSensorMeta back;
    ASSERT_TRUE(reader.readMeta(back, file.fd));
    EXPECT_EQ(back.timestamp, 258u);
    ASSERT_TRUE(reader.readMeta(back, file.fd));
    EXPECT_EQ(back.dataSize, 7u);
    EXPECT_EQ(back.startTime, 2.5);
}

TEST(QJSensorRecorderSensorMeta, AShortHeaderAndTheEndOfTheFileReadFalse) {
    TempFile file;
    ASSERT_GE(file.fd, 0);
    // The bytes beyond the four given are zero; 12 in all fall short of the 20 a header takes.
    const uint8_t partial[12] = {0, 0, 0, 4};
    ASSERT_EQ(write(file.fd, partial, sizeof partial), 12);
    file.rewind();
    Serializer reader;
    QJSensorRecorderSensorMeta meta;
    meta.dataSize = 99;
    // The first read gets the 12 bytes and the second meets the end of the file. Neither may touch
    // meta, so dataSize stays 99.
    EXPECT_FALSE(reader.readMeta(meta, file.fd));
    EXPECT_FALSE(reader.readMeta(meta, file.fd));
    EXPECT_EQ(meta.dataSize, 99u);
}

TEST(QJSensorRecorderSensorMeta, RandomBytesReadAsHeadersWriteBackUnchanged) {
    // A fixed seed gives the same inputs on each run. Lengths go from 0 to 47, on both sides of
    // the 20-byte limit.
    std::mt19937 random(132);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(random() % 48);
        for (auto& b : bytes)
            b = uint8_t(random());
        QJSensorRecorderSensorMeta meta;
        const bool read = Serializer::deserializeMeta(meta, bytes.data(), bytes.size());
        ASSERT_EQ(read, bytes.size() >= 20) << round;
        if (!read)
            continue;
        std::vector<uint8_t> again;
        Serializer::serializeMeta(meta, again);
        // Compared as bytes, since random bits may form a NaN, which never equals itself as a
        // double.
        ASSERT_EQ(std::memcmp(again.data(), bytes.data(), 20), 0) << round;
    }
}

} // namespace
