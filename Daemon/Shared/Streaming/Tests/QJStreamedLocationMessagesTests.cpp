/*
 * Checks the streamed location records byte by byte: which fields are written, how they decode,
 * and how decoding reacts to unknown, damaged or random input. The expected bytes are built by
 * hand in the protocol buffer wire format, and in one test protoc reads them as well, so encoder
 * and decoder are not checked only against each other. The remaining tests cover merging into a
 * fix, equality and hashing, and the conversion of a fix to the platform location message.
 */
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"

#include "Platform/MotionFramework/QJMotionActivity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// Builds one 64-bit field: a key byte, then the eight bytes of the double. The key is the field
// number shifted left by three plus wire type 1, so field 7 gives 0x39. One key byte is enough up
// to field 15; field 16 would need a second one.
std::vector<uint8_t> doubleField(int field, double value) {
    std::vector<uint8_t> out(9);
    out[0] = static_cast<uint8_t>((field << 3) | 1);
    // Copies the double in host order, which equals the wire order on a little-endian machine.
    std::memcpy(out.data() + 1, &value, 8);
    return out;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// protoc --decode_raw of the bytes (its own reading of the wire format).
std::string decodeRaw(const std::vector<uint8_t>& bytes) {
    // A writable array and not a string literal, because mkstemp replaces the X characters in
    // place. The same array then names the file for the command and for unlink.
    char path[] = "/tmp/qjstreamXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "<no temporary file>";
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return "<short write>";
    close(fd);
    // protoc takes the message from standard input, so the shell redirects the file into it.
    // QJ_PROTOC has to be defined by the build as the path of the tool.
    std::string command = std::string(QJ_PROTOC) + " --decode_raw < " + path;
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), pipe))
            out += buffer;
        pclose(pipe);
    }
    unlink(path);
    return out;
}

} // namespace

TEST(QJStreamedLocationMessages, DefaultPrivateRecordTravelsAsNothing) {
    QJStreamedLocationPrivate message(QJDaemonLocationPrivate::empty());
    EXPECT_TRUE(message.data().empty());

    QJStreamedLocationPrivate decoded;
    // No bytes at all is a valid record in which every field is absent. Absent fields then come
    // back as the defaults of the empty record, here -1, and not as 0.
    ASSERT_TRUE(decoded.initWithData(nullptr, 0));
    const QJDaemonLocationPrivate back = decoded.daemonLocationPrivate();
    EXPECT_EQ(back.odometer, -1);
    EXPECT_EQ(back.groundAltitudeUncertainty, -1);
}

TEST(QJStreamedLocationMessages, OnlyFieldsAwayFromTheDefaultAreWritten) {
    QJDaemonLocationPrivate record = QJDaemonLocationPrivate::empty();
    record.groundAltitude = 12.5;
    const std::vector<uint8_t> bytes = QJStreamedLocationPrivate(record).data();
    EXPECT_EQ(bytes, doubleField(7, 12.5));
    // 12.5 is 1.5625 times 2 to the power 3, which gives the bit pattern 0x4029000000000000.
    // protoc prints a 64-bit field in this form since it knows no schema.
    EXPECT_EQ(decodeRaw(bytes), "7: 0x4029000000000000\n");
}

TEST(QJStreamedLocationMessages, EveryPrivateFieldRoundTripsInFieldOrder) {
    QJDaemonLocationPrivate record = QJDaemonLocationPrivate::empty();
    // Each value below differs from the empty record's default. One left at its default would not
    // be written, and the size check would fail.
    record.odometer = 1200.25;
    record.deltaDistance = 3.5;
    record.deltaDistanceAccuracy = 0.75;
    record.timestampGps = 1.4e9;
    record.slope = -0.125;
    record.maxAbsSlope = 0.5;
    record.groundAltitude = 88;
    record.groundAltitudeUncertainty = 4;
    const QJStreamedLocationPrivate message(record);
    const std::vector<uint8_t> bytes = message.data();
    // Eight fields of nine bytes make 72. With this fixed stride the key of field n stands at (n -
    // 1) * 9, and the loop reads it there: 0x09 for field 1 up to 0x41 for field 8.
    ASSERT_EQ(bytes.size(), 8u * 9u);
    for (int field = 1; field <= 8; ++field)
        EXPECT_EQ(bytes[(field - 1) * 9], (field << 3) | 1) << field;

    QJStreamedLocationPrivate decoded;
    ASSERT_TRUE(decoded.initWithData(bytes.data(), bytes.size()));
    EXPECT_TRUE(decoded == message);
    EXPECT_EQ(decoded.hash(), message.hash());
    const QJDaemonLocationPrivate back = decoded.daemonLocationPrivate();
    EXPECT_EQ(back.odometer, 1200.25);
    EXPECT_EQ(back.slope, -0.125);
    EXPECT_EQ(back.groundAltitudeUncertainty, 4);
    EXPECT_EQ(decoded.dictionaryRepresentation()->count(), 8u);
}

TEST(QJStreamedLocationMessages, RawCoordinateAtZeroIsNotSentAndMergeKeepsAbsentFields) {
    QJDaemonLocation zero;
    EXPECT_TRUE(QJStreamedLocationInternal(zero).data().empty());

    QJDaemonLocation halfZero;
    // Latitude and longitude are judged separately: the zero latitude is left out and the
    // longitude is still sent as field 2. A true latitude of 0 therefore looks like an absent one
    // to the receiver.
    halfZero.rawCoordinate = {0, 8.5};
    const std::vector<uint8_t> bytes = QJStreamedLocationInternal(halfZero).data();
    EXPECT_EQ(bytes, doubleField(2, 8.5));

    QJDaemonLocation receiver;
    receiver.rawCoordinate = {47.25, 8.125};
    // Merging a message with no fields must leave the receiver's coordinate as it is, and not
    // overwrite it with zeros.
    QJStreamedLocationInternal().mergeIntoDaemonLocation(receiver);
    const QJClientLocationCoordinate merged = receiver.rawCoordinate; // packed: read by value
    EXPECT_EQ(merged.latitude, 47.25);
    EXPECT_EQ(merged.longitude, 8.125);

    QJStreamedLocationInternal message;
    ASSERT_TRUE(message.initWithData(bytes.data(), bytes.size()));
    message.mergeIntoDaemonLocation(receiver);
    const QJClientLocationCoordinate halfMerged = receiver.rawCoordinate;
    // The message has no latitude, so 47.25 stays and only the longitude changes, from 8.125 to
    // 8.5.
    EXPECT_EQ(halfMerged.latitude, 47.25);
    EXPECT_EQ(halfMerged.longitude, 8.5);
}

// An unknown field 9 of every wire type between fields 1 and 2 is skipped.
TEST(QJStreamedLocationMessages, UnknownFieldsOfEveryWireTypeAreSkipped) {
    // The keys are 9 * 8 = 0x48 plus the wire type. The group holds a varint numbered 1 inside it,
    // which must not be taken for field 1 of the record, and it ends at its own key 0x4c.
    const std::vector<std::vector<uint8_t>> unknown = {
        {0x48, 0x96, 0x01},             // varint
        {0x49, 1, 2, 3, 4, 5, 6, 7, 8}, // 64-bit
        {0x4a, 0x03, 'a', 'b', 'c'},    // length-delimited
        {0x4b, 0x08, 0x01, 0x4c},       // group
        {0x4d, 1, 2, 3, 4},             // 32-bit
    };
    for (const auto& field : unknown) {
        std::vector<uint8_t> bytes = doubleField(1, 46.5);
        append(bytes, field);
        // A skip of the wrong length would misread this field, so the longitude check shows that
        // exactly the unknown field was passed over.
        append(bytes, doubleField(2, 7.25));
        QJStreamedLocationInternal message;
        ASSERT_TRUE(message.initWithData(bytes.data(), bytes.size())) << int(field[0]);
        EXPECT_EQ(message.get(QJStreamedLocationInternal::kRawCoordinateLatitude), 46.5);
        EXPECT_EQ(message.get(QJStreamedLocationInternal::kRawCoordinateLongitude), 7.25);
    }
}

TEST(QJStreamedLocationMessages, MalformedBytesAreRefusedAndLeaveNothing) {
    // Four ways to run out of shape: a double with seven of its eight bytes, a varint of eleven
    // bytes where the format allows ten, a key that announces a further byte that is not there,
    // and a length of 16 with one byte left.
    std::vector<uint8_t> truncated = doubleField(1, 46.5);
    truncated.pop_back();
    const std::vector<uint8_t> overlongVarint = {0x48, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    const std::vector<uint8_t> truncatedKey = {0x80};
    const std::vector<uint8_t> lengthPastEnd = {0x4a, 0x10, 'a'};
    for (const auto& bytes : {truncated, overlongVarint, truncatedKey, lengthPastEnd}) {
        QJStreamedLocationPrivate message;
        EXPECT_FALSE(message.initWithData(bytes.data(), bytes.size()));
        EXPECT_FALSE(message.anyPresent());
    }
}

TEST(QJStreamedLocationMessages, EqualityAndHashFollowPresence) {
    QJStreamedLocationInternal a, b;
    a.set(0, 1.5);
    b.set(0, 1.5);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.hash(), b.hash());
    // The values are now equal, 0 on both sides, and only the presence flag differs. That alone
    // makes the messages unequal.
    b.setHas(1, true); // present with value 0
    EXPECT_FALSE(a == b);
    // 2654435761 * 1 + 0.25 * 4294967295 (truncated), modulo 2^32; 1.5 rounds up to 2 and its negative
    // fraction counts as 0.
    EXPECT_EQ(QJStreamingDetail::hashDouble(1.25), static_cast<uint32_t>(2654435761u + 1073741823u));
    EXPECT_EQ(QJStreamingDetail::hashDouble(1.5), static_cast<uint32_t>(2654435761u * 2u));
    EXPECT_EQ(QJStreamingDetail::hashDouble(-3.0), static_cast<uint32_t>(2654435761u * 3u));
    EXPECT_EQ(QJStreamingDetail::hashDouble(0.0), 0u);
}

TEST(QJStreamedLocationMessages, PlatformLocationMessageFromAFix) {
    QJDaemonLocation l;
    l.coordinate = {10, 20};
    l.rawCoordinate = {11, 21};
    l.horizontalAccuracy = 5;
    l.timestamp = 1000;
    l.type = kQJLocationTypeGPS;
    l.course = -1;
    l.verticalAccuracy = 0;

    // Reference frame 1 decides which coordinate is used: the fix's own if referenceFrame is 1,
    // the raw one if rawReferenceFrame is 1. With 0, 0 or 2, 2 neither qualifies and the message
    // carries no coordinate.
    struct Case {
        int32_t frame, rawFrame;
        bool hasCoordinate;
        double latitude;
    } cases[] = {{1, 0, true, 10}, {2, 1, true, 11}, {0, 0, false, 0}, {2, 2, false, 0}};
    for (const Case& c : cases) {
        l.referenceFrame = c.frame;
        l.rawReferenceFrame = c.rawFrame;
        const QJPLocation p = QJPLocationFromDaemonLocation(l);
        ASSERT_EQ(p.latitude.has_value(), c.hasCoordinate) << c.frame << "," << c.rawFrame;
        if (c.hasCoordinate) {
            EXPECT_EQ(*p.latitude, c.latitude);
        }
        EXPECT_EQ(p.horizontalAccuracy, 5.0f);
        EXPECT_EQ(p.provider, kQJLocationTypeGPS);
        EXPECT_FALSE(p.speed.has_value());
        EXPECT_FALSE(p.altitude.has_value());
    }

    l.course = 90;
    l.speed = 3;
    l.verticalAccuracy = 2;
    l.altitude = 400;
    QJMotionActivity walking;
    walking.type = QJMotionActivity::kTypeWalking;
    // Both frames are still 2 from the last case, so this message has no coordinate and the checks
    // cover the other fields. The two flags differ so that mixing them up would show.
    const QJPLocation p = QJPLocationFromDaemonLocation(l, walking, walking, QJMotionActivity(), true, false);
    EXPECT_EQ(p.course, 90.0f);
    EXPECT_EQ(p.speed, 3.0f);
    EXPECT_EQ(p.altitude, 400.0f);
    ASSERT_TRUE(p.motionActivity.has_value());
    EXPECT_EQ(p.motionActivity->type, QJMotionActivity::kTypeWalking);
    EXPECT_EQ(p.motionVehicleConnected, true);
    EXPECT_EQ(p.motionVehicleConnectedStateChanged, false);
}

// Peer bytes: whatever arrives, decoding ends with a verdict, and what it keeps re-encodes to bytes that
// decode to the same record.
TEST(QJStreamedLocationMessages, RandomBytesNeverBreakTheDecoders) {
    std::mt19937 random(23);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> bytes(random() % 64);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        // Purely random bytes rarely start with a usable key. Every third round therefore gets a
        // first key with field 0 to 9 and wire type 0 to 5, which takes the decoder further in.
        if (round % 3 == 0 && !bytes.empty())
            bytes[0] = static_cast<uint8_t>(((random() % 10) << 3) | (random() % 6));
        QJStreamedLocationPrivate p;
        if (p.initWithData(bytes.data(), bytes.size())) {
            const std::vector<uint8_t> again = p.data();
            QJStreamedLocationPrivate q;
            ASSERT_TRUE(q.initWithData(again.data(), again.size()));
            // Comparing bytes also works when a random double is NaN, which is not equal to itself
            // as a number.
            EXPECT_EQ(q.data(), again);
        }
        QJStreamedLocationInternal i;
        (void)i.initWithData(bytes.data(), bytes.size());
    }
}

// A record ends at an end-group key: what came before it is kept and the rest is not read.
TEST(QJStreamedLocationMessages, AnEndGroupKeyEndsTheRecord) {
    // The keys have wire type 4 for fields 1, 2 and 9, so known and unknown field numbers are both
    // covered. No group is open at this point, unlike in the unknown group above, where the same
    // 0x4c just closes the group.
    for (const uint8_t endGroup : {uint8_t(0x0c), uint8_t(0x14), uint8_t(0x4c)}) {
        std::vector<uint8_t> bytes = doubleField(1, 46.5);
        bytes.push_back(endGroup);
        append(bytes, doubleField(2, 7.25));
        QJStreamedLocationInternal message;
        ASSERT_TRUE(message.initWithData(bytes.data(), bytes.size())) << int(endGroup);
        EXPECT_EQ(message.get(QJStreamedLocationInternal::kRawCoordinateLatitude), 46.5);
        EXPECT_FALSE(message.has(QJStreamedLocationInternal::kRawCoordinateLongitude)) << int(endGroup);
    }
}
