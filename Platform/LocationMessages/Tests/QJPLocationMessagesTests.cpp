// The location message library: the plain location record converts to its message field for field, and
// the data writer's framing bytes.
#include "Platform/LocationMessages/QJPDataWriter.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

// Covers both sides of presence: fields set in the plain record must appear in the message, and
// those left alone must report as absent, not as zero.
TEST(LocationMessages, ThePlainRecordConvertsToItsMessageAndOnlySetFieldsAreWritten) {
    QJPLocation plain;
    plain.latitude = 46.5;
    plain.longitude = 6.6;
    plain.horizontalAccuracy = 5;
    plain.timestamp = 1000;
    plain.provider = 1;
    QJPMotionActivity walking;
    walking.type = 3;
    walking.confidence = 2;
    plain.motionActivity = walking;
    // Set to false on purpose: the has_ check below shows that a false value still counts as
    // present.
    plain.motionVehicleConnected = false;
    const qjp::QJPLocation message = QJPLocationMessage(plain);
    EXPECT_EQ(message.latitude(), 46.5);
    EXPECT_EQ(message.longitude(), 6.6);
    EXPECT_EQ(message.provider(), 1);
    EXPECT_FALSE(message.has_speed()) << "a fix without a course carries no speed";
    EXPECT_FALSE(message.has_altitude());
    ASSERT_TRUE(message.has_motionactivity());
    EXPECT_EQ(message.motionactivity().type(), 3);
    EXPECT_FALSE(message.has_rawmotionactivity());
    EXPECT_TRUE(message.has_motionvehicleconnected());

    // A round trip through the wire format, so that the values are shown to survive serializing
    // and not just the setters.
    qjp::QJPLocation back;
    ASSERT_TRUE(back.ParseFromString(message.SerializeAsString()));
    EXPECT_EQ(back.timestamp(), 1000);
}

// Writes everything into one writer, so the expected bytes also prove that each call appends after
// the last.
TEST(LocationMessages, TheDataWriterFramesBigEndianAndLengthDelimited) {
    QJPDataWriter w;
    w.writeBigEndianShort(1);
    w.writeBigEndianInt(0x01020304);
    EXPECT_TRUE(w.writeBigEndianString("en_CH"));
    w.writeLengthDelimitedField(2, "abc", 3);
    // Field 16 is the first whose key needs two bytes: (16 << 3) | 2 is 130, written 0x82, 0x01.
    // The length 200 needs two as well, 0xc8, 0x01.
    w.writeLengthDelimitedField(16, std::string(200, 'x').data(), 200);
    const std::vector<uint8_t> expected = {0, 1, 1, 2, 3, 4, 0, 5, 'e', 'n', '_', 'C', 'H', 0x12, 3, 'a', 'b', 'c',
                                           0x82, 0x01, 0xc8, 0x01};
    // Must stop the test when the output is short, since the next line builds an iterator range of
    // the expected length.
    ASSERT_GE(w.data().size(), expected.size());
    EXPECT_EQ(std::vector<uint8_t>(w.data().begin(), w.data().begin() + long(expected.size())), expected);
    EXPECT_EQ(w.data().size(), expected.size() + 200);
    EXPECT_FALSE(w.writeBigEndianString(std::string(70000, 'x'))) << "longer than a 16-bit count";
}

TEST(LocationMessages, ARequestParsesBoundedRandomBytesWithoutHarm) {
    // The collection requests are ours to write; this guards the generated parser that tests and tools
    // use to read them back.
    qjp::QJPLocationCollectionRequest request;
    request.add_location()->set_latitude(1);
    const std::string good = request.SerializeAsString();
    // A fixed seed gives the same inputs at each run, so a failure can be repeated.
    std::mt19937 random(30105);
    for (int i = 0; i < 2000; ++i) {
        // Starts from the valid bytes each time; up to three are overwritten, fewer if positions
        // coincide, and the length never changes.
        std::string bytes = good;
        for (int k = 0; k < 3; ++k)
            bytes[random() % bytes.size()] = char(random());
        qjp::QJPLocationCollectionRequest parsed;
        // A refused parse is a fine outcome; only a message that was accepted is looked at.
        if (parsed.ParseFromString(bytes)) {
            EXPECT_LE(parsed.location_size(), 1);
        }
    }
}
