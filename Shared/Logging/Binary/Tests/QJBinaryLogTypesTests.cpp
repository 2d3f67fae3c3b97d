/*
 * Checks that binary log records survive a read and a write unchanged and that damaged input is
 * refused. randomRecord fills a record from its RecordLayout, and seal stamps it with a Fletcher
 * sum computed in this test code, so a read succeeds only if the library arrives at the same sum.
 * The tests go from single records (layout, header, buffer size, versions, text) to whole files
 * walked by QJBinaryLogReadRecords. A test that changes a byte and wants to get past the checksum
 * has to call seal again.
 */
#include "Shared/Logging/Binary/QJBinaryLogReading.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace QJBinaryLogTypes;

namespace {

// Two running sums modulo 255: a adds the bytes and b adds each new a, so b also depends on their
// order. The result holds a in the low byte and b in the high byte. For 0x40, 0x30, 0x13, 0x06, a
// runs 64, 112, 131, 137 and b runs 64, 176, 52, 189, which gives 0xBD89.
uint16_t fletcher(const uint8_t* p, size_t n) {
    unsigned a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 255;
        b = (b + a) % 255;
    }
    return uint16_t(a | b << 8);
}

// Takes the record's length from its own size byte, so a new size has to be stored before the
// call. The sum leaves out the last two bytes because they hold it, low byte first.
void seal(std::vector<uint8_t>& bytes, size_t offset = 0) {
    const size_t size = bytes[offset + 2];
    const uint16_t sum = fletcher(bytes.data() + offset, size - 2);
    bytes[offset + size - 2] = uint8_t(sum);
    bytes[offset + size - 1] = uint8_t(sum >> 8);
}

// A record of the layout with random field bytes (flag fields only their bits) and a valid checksum.
std::vector<uint8_t> randomRecord(const RecordLayout& layout, std::mt19937& random) {
    std::vector<uint8_t> bytes(layout.size, 0);
    bytes[0] = 0x40;
    bytes[1] = 0x30;
    bytes[2] = layout.size;
    bytes[3] = layout.code;
    // Byte 4 keeps its 0, and the bound stops short of the two checksum bytes: with 19 bytes, i
    // runs from 5 to 16.
    for (size_t i = 5; i + 2 < bytes.size(); ++i)
        bytes[i] = uint8_t(random());
    for (size_t f = 0; f < layout.fieldCount; ++f) {
        const FieldLayout& field = layout.fields[f];
        if (field.bitMask == 0)
            continue;
        // The mask applies low byte first: a two-byte field with mask 0x0103 keeps 0x03 in its
        // first byte and 0x01 in its second.
        bytes[field.offset] &= uint8_t(field.bitMask);
        if (field.width == 2)
            bytes[field.offset + 1] &= uint8_t(field.bitMask >> 8);
    }
    // A random version could stand for a shorter record, and getSize would then differ from the
    // layout's size. It has to be set before seal, which covers this byte too.
    if (layout.code == FallStats::kCode)
        bytes[21] = 5; // the version that fills the whole layout
    seal(bytes);
    return bytes;
}

} // namespace

// Every type: random content read back, written again byte for byte, also from offset 35; header,
// size, code and checksum as the layout says; a text line.
TEST(QJBinaryLogTypesTests, EveryTypeReadsAndWritesItsLayoutByteForByte) {
    size_t count = 0;
    const RecordLayout* layouts = recordLayouts(count);
    // Pins the number of types, so adding or removing one means changing this figure too.
    ASSERT_EQ(count, 57u);
    std::mt19937 random(128);
    for (size_t i = 0; i < count; ++i) {
        const RecordLayout& layout = layouts[i];
        SCOPED_TRACE(layout.name);
        std::unique_ptr<BinaryData> record = makeRecord(layout.code);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->typeCode(), layout.code);
        EXPECT_STREQ(record->typeName(), layout.name);
        EXPECT_EQ(sizeOfCode(layout.code), layout.size);
        const std::vector<uint8_t> bytes = randomRecord(layout, random);
        ASSERT_TRUE(record->deserialize(bytes.data(), bytes.size(), 0));
        EXPECT_EQ(record->checksum, uint16_t(bytes[layout.size - 2] | bytes[layout.size - 1] << 8));
        EXPECT_EQ(record->getSize(), layout.size);

        // Ten spare bytes of 0xEE follow the record; the first of them must still be 0xEE after
        // the write, or serialize ran over its end.
        std::vector<uint8_t> out(layout.size + 10, 0xEE);
        size_t written = 0;
        ASSERT_TRUE(record->serialize(out.data(), out.size(), written));
        EXPECT_EQ(written, size_t(layout.size));
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + layout.size), bytes);
        EXPECT_EQ(out[layout.size], 0xEE);

        // The filler gives the record a non-zero start, so a read that forgets to add the offset
        // meets zeros in place of the header.
        std::vector<uint8_t> placed(35, 0);
        placed.insert(placed.end(), bytes.begin(), bytes.end());
        std::unique_ptr<BinaryData> again = makeRecord(layout.code);
        ASSERT_TRUE(again->deserialize(placed.data(), placed.size(), 35));
        std::vector<uint8_t> out2(layout.size);
        ASSERT_TRUE(again->serialize(out2.data(), out2.size(), written));
        EXPECT_EQ(out2, bytes);

        std::string text;
        record->toString(text);
        EXPECT_FALSE(text.empty());
        EXPECT_LT(text.size(), layout.code == NonlinearBiasFit::kCode ? 4096u
                               : layout.code == FallStats::kCode      ? 16384u
                                                                      : 1024u);

        // A flipped field byte fails the checksum; a shorter buffer fails before reading.
        std::vector<uint8_t> damaged = bytes;
        // One flipped bit moves the first sum by 1, which cannot vanish modulo 255, so the
        // mismatch is certain whatever the random content.
        damaged[5] ^= 0x01;
        EXPECT_FALSE(makeRecord(layout.code)->deserialize(damaged.data(), damaged.size(), 0));
        EXPECT_FALSE(makeRecord(layout.code)->deserialize(bytes.data(), bytes.size() - 1, 0));
        // An offset past the end needs its own refusal, because size minus offset would wrap round
        // to a huge unsigned number.
        EXPECT_FALSE(makeRecord(layout.code)->deserialize(bytes.data(), bytes.size(), bytes.size() + 1));
        EXPECT_FALSE(makeRecord(layout.code)->deserialize(nullptr, bytes.size(), 0));
    }
}

// Fixes the bytes of a default record, checksum included. The four header bytes add up to 137
// (0x89), which the 13 zeros leave alone. The second sum is 189 after the header, and 13 more
// additions of 137 make 1970, which is 185 (0xB9) modulo 255.
TEST(QJBinaryLogTypesTests, AGyroTemperatureOfZeroHasTheKnownBytes) {
    GyroTemperature record;
    uint8_t bytes[19];
    size_t written = 0;
    ASSERT_TRUE(record.serialize(bytes, sizeof bytes, written));
    std::vector<uint8_t> expected = {0x40, 0x30, 0x13, 0x06};
    expected.resize(17, 0);
    expected.push_back(0x89);
    expected.push_back(0xB9);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + written), expected);
}

// Byte 1 acts as an upper limit and not as an exact match: 0x31 is refused, while the lower 0x2F
// is still read. A changed byte 0, size or type code is refused.
TEST(QJBinaryLogTypesTests, TheHeaderIsCheckedBeforeAnyField) {
    Accel accel;
    accel.x = 1.5f;
    std::vector<uint8_t> bytes(Accel::kSize);
    size_t written = 0;
    ASSERT_TRUE(accel.serialize(bytes.data(), bytes.size(), written));
    struct Case {
        size_t offset;
        uint8_t value;
        bool accepted;
    } cases[] = {
        {1, 0x31, false}, {1, 0x2F, true}, {0, 0x41, false}, {2, 34, false}, {3, Gyro::kCode, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> changed = bytes;
        changed[c.offset] = c.value;
        seal(changed);
        Accel read;
        EXPECT_EQ(read.deserialize(changed.data(), changed.size(), 0), c.accepted)
            << c.offset << " " << int(c.value);
        if (c.accepted) {
            EXPECT_EQ(read.x, 1.5f);
        }
    }
}

// 101 bytes is one too few for a DeviceMotion. The start value 7 and the 0xAB fill show that a
// refused write leaves both the count and the buffer as they were.
TEST(QJBinaryLogTypesTests, SerializeIntoTooSmallABufferWritesNothing) {
    DeviceMotion record;
    std::vector<uint8_t> buffer(101, 0xAB);
    size_t written = 7;
    EXPECT_FALSE(record.serialize(buffer.data(), buffer.size(), written));
    EXPECT_EQ(written, 7u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(101, 0xAB));
    buffer.resize(102);
    EXPECT_TRUE(record.serialize(buffer.data(), buffer.size(), written));
}

// getSize follows the version (98 bytes for version 1, 171 for version 5), while serialize writes
// all 171 bytes whatever the version is.
TEST(QJBinaryLogTypesTests, FallStatsReportsItsVersionsSizeAndWritesTheWholeLayout) {
    const int sizes[] = {98, 143, 151, 159, 171};
    for (int version = 1; version <= 5; ++version) {
        FallStats record;
        record.version = uint8_t(version);
        record.magMax = 2.5f;
        record.swingAngle = 9.0f;
        EXPECT_EQ(record.getSize(), sizes[version - 1]);
        EXPECT_EQ(record.serializedSize(), 171);
        std::vector<uint8_t> bytes(171);
        size_t written = 0;
        ASSERT_TRUE(record.serialize(bytes.data(), bytes.size(), written));
        EXPECT_EQ(written, 171u);
        EXPECT_EQ(bytes[2], 171);

        // The version's own record, as an older writer made it: size byte and checksum at its end.
        std::vector<uint8_t> own(bytes.begin(), bytes.begin() + sizes[version - 1]);
        // The size byte goes first because seal reads it: for version 1 it becomes 98, and the
        // checksum lands in bytes 96 and 97, over field bytes of the long form.
        own[2] = uint8_t(own.size());
        seal(own);
        FallStats read;
        ASSERT_TRUE(read.deserialize(own.data(), own.size(), 0)) << version;
        EXPECT_EQ(read.version, version);
        EXPECT_EQ(read.magMax, 2.5f);
        // swingAngle is not part of versions 1 to 4, so reading those leaves it at 0, and toString
        // leaves out its name as well.
        EXPECT_EQ(read.swingAngle, version == 5 ? 9.0f : 0.0f);
        std::string text;
        read.toString(text);
        EXPECT_NE(text.find("magMax,2.500000"), std::string::npos);
        EXPECT_EQ(text.find("swingAngle") != std::string::npos, version == 5);
    }
    // A version no writer made: the full layout, no text, no end of the process.
    FallStats odd;
    odd.version = 9;
    EXPECT_EQ(odd.getSize(), 171);
    // Starts non-empty to show that toString clears the string and does not just leave it alone.
    std::string text = "x";
    odd.toString(text);
    EXPECT_TRUE(text.empty());
    std::vector<uint8_t> bad(171);
    size_t written = 0;
    ASSERT_TRUE(odd.serialize(bad.data(), bad.size(), written));
    bad[2] = 120; // no version has this size
    seal(bad);
    EXPECT_FALSE(FallStats().deserialize(bad.data(), bad.size(), 0));
}

TEST(QJBinaryLogTypesTests, TextLinesNameTheirValues) {
    struct Case {
        std::function<std::string()> line;
        const char* expected;
    } cases[] = {
        {[] {
             // Time is printed rounded and without decimals, 12.7 as 13. Event 4 gets a
             // valueDescription, Unknown for the value 9, while event 2 in the next case gets
             // none.
             MotionHint r;
             r.Time = 12.7;
             r.event = 4;
             r.value = 9;
             std::string s;
             r.toString(s);
             return s;
         },
         "STATUS,SENSOR,Time,13,Type,MotionHint,event,4,eventDescription,DeviceAwake,value,9,"
         "valueDescription,"
         "Unknown\n"},
        {[] {
             MotionHint r;
             r.event = 2;
             r.value = 1;
             std::string s;
             r.toString(s);
             return s;
         },
         "STATUS,SENSOR,Time,0,Type,MotionHint,event,2,eventDescription,PowerButton,value,1\n"},
        {[] {
             BasebandSpeed r;
             r.speedThreshold = 16;
             r.speedRange = 7;
             r.scaledValue = 0xAB;
             std::string s;
             r.toString(s);
             return s;
         },
         "STATUS,SENSOR,Time,0.000,Type,BasebandSpeed,timestamp,0.000000,speedThreshold,0x10,speedRange,0x07,"
         "scaledValue,0xab,reserved,0x00,speedThresholdStr,Above 30mph,speedRangeStr,Undefined"},
        {[] {
             GyroBiasFit r;
             r.lastMiniCal = -3;
             std::string s;
             r.toString(s);
             return s.substr(s.find(" lastMiniCal"));
         },
         " lastMiniCal,0.00000000000000000000"},
        {[] {
             FallDataAccel800 r;
             r.aopTs = 77;
             std::string s;
             r.toString(s);
             return s;
         },
         "STATUS,SENSOR,Time,0.000,Type,FallDataAccel800,timestamp,0.000000,approxAopTs,77,x,0.000000,y,0."
         "000000,"
         "z,0.000000"},
        {[] {
             AccelGps r;
             r.Time = 1.5;
             r.timestamp = 2.25;
             r.x = 0.5f;
             std::string s;
             r.toString(s);
             return s;
         },
         "AccelGps,Time,1.5000,timestamp,2.2500,x,0.5,y,0,z,0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.line(), c.expected);
    NonlinearBiasFit fit;
    std::string s;
    fit.toString(s);
    // rfind with a start of 0 tries only the front of the string, so this asks whether the line
    // begins with this text.
    EXPECT_EQ(s.rfind("STATUS,SENSOR,Time,0.000,Type,QJNonlinearGyroBiasFit,fits,fits,slope.x,0.000000,", 0),
              0u);
    EXPECT_NE(s.find("overlap,0.000000,error,000,000"), std::string::npos);
}

TEST(QJBinaryLogTypesTests, AFileWalkStopsAtASizeNoTypeHas) {
    std::vector<uint8_t> file;
    auto append = [&](const BinaryData& r) {
        // serializedSize and not getSize: the version 1 FallStats below reports 98 bytes but is
        // written as 171.
        std::vector<uint8_t> bytes(size_t(r.serializedSize()));
        size_t written = 0;
        ASSERT_TRUE(r.serialize(bytes.data(), bytes.size(), written));
        file.insert(file.end(), bytes.begin(), bytes.end());
    };
    Accel a;
    a.x = 3;
    Pressure p;
    p.pressure = 101.3f;
    FallStats f;
    f.version = 1;
    append(a);
    append(p);
    append(f);
    std::vector<std::string> names;
    auto visit = [&](std::unique_ptr<BinaryData> r, bool ok) {
        names.push_back(r->typeName());
        EXPECT_TRUE(ok);
    };
    // The walk returns the offset where it stopped, so a file read to its end gives its full size.
    EXPECT_EQ(QJBinaryLogReadRecords(file.data(), file.size(), visit), file.size());
    EXPECT_EQ(names, (std::vector<std::string>{"Accel", "Pressure", "FallStats"}));

    // A record whose size byte is 0 (or any size of no type) ends the walk there.
    const size_t end = file.size();
    // A size of 0 would never move the walk forward, so it has to stop at this header; the three
    // records before it still reach the visitor.
    file.insert(file.end(), {0x40, 0x30, 0x00, 0x01, 0x00, 0x00});
    names.clear();
    EXPECT_EQ(QJBinaryLogReadRecords(file.data(), file.size(), visit), end);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(QJBinaryLogReadRecords(file.data(), 4, visit), 0u);
}

// Random and damaged files: the walk never reads past the end and always ends.
TEST(QJBinaryLogTypesTests, RandomFilesAreWalkedWithinTheirBounds) {
    std::mt19937 random(4242);
    size_t count = 0;
    const RecordLayout* layouts = recordLayouts(count);
    for (int round = 0; round < 500; ++round) {
        std::vector<uint8_t> file;
        for (int r = 0; r < 5; ++r) {
            const std::vector<uint8_t> bytes = randomRecord(layouts[random() % count], random);
            file.insert(file.end(), bytes.begin(), bytes.end());
        }
        // Overwrites zero to three bytes. A hit on a size byte can send the walk into the middle
        // of a record.
        for (int flips = int(random() % 4); flips > 0; --flips)
            file[random() % file.size()] = uint8_t(random());
        file.resize(random() % (file.size() + 1));
        // file keeps its larger allocation after shrinking, so a read past its end could go
        // unnoticed there; the copy is built from just the bytes that remain.
        const std::vector<uint8_t> copy(file.begin(), file.end());
        size_t seen = 0;
        const size_t end =
            QJBinaryLogReadRecords(copy.data(), copy.size(), [&](std::unique_ptr<BinaryData> r, bool) {
                std::string text;
                r->toString(text);
                ++seen;
            });
        EXPECT_LE(end, copy.size());
        // A damaged size can turn up more records than the five put in, so the bound grows by one
        // for every 16 bytes of file.
        EXPECT_LE(seen, 5u + copy.size() / 16);
    }
}
