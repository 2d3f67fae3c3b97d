/*
 * Pins the value records that providers hand around: the absent values of a fresh record, the
 * validity rule, exact equality, and the byte layouts of the packed location and of the compact
 * private form. The layout tests encode a record and compare it with a fixed hex string or with
 * single bytes, and two of them decode it again, so a moved field or a changed size shows up. The
 * last test covers the notification names and the defaults of the payload and registration
 * records.
 */
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Two digits for each byte, zero-padded: 10 becomes 0a. Without the padding every later digit
// would shift against the golden strings. The buffer holds the two digits and the terminating
// null.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string hex;
    for (uint8_t b : bytes) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// The accuracy defaults to a positive number because a fix with accuracy 0 is already invalid.
QJDaemonLocation fixAt(double latitude, double longitude, double accuracy = 10) {
    QJDaemonLocation l;
    l.coordinate = {latitude, longitude};
    l.horizontalAccuracy = accuracy;
    return l;
}

// Fields of the packed record are compared through copies (+field): gtest would bind a misaligned
// reference.
TEST(QJDaemonLocationTest, DefaultsAreTheAbsentValues) {
    QJDaemonLocation l;
    EXPECT_EQ(+l.suitability, 0xFFFF);
    EXPECT_EQ(+l.horizontalAccuracy, -1);
    EXPECT_EQ(+l.verticalAccuracy, -1);
    EXPECT_EQ(+l.timestamp, -1);
    EXPECT_EQ(+l.lifespan, -1);
    EXPECT_EQ(+l.rawCourse, -1);
    EXPECT_EQ(+l.floor, 0x7FFFFFFF);
    EXPECT_EQ(+l.referenceFrame, 0);
    EXPECT_FALSE(l.isValid());
}

// A fix is valid when its latitude lies in -90 to 90 and its longitude in -180 to 180, ends
// included, its horizontal accuracy is above 0 and its position is not 0,0. The 1e-7 case shows
// how narrow that last exclusion is: a point about a centimetre away from 0,0 is accepted.
TEST(QJDaemonLocationTest, Validity) {
    struct Case {
        double latitude, longitude, accuracy;
        bool valid;
    } cases[] = {
        {0, 0, 10, false},    {1e-7, 0, 10, true},       {37, -122, 0, false}, {90, 180, 5, true},
        {-90, -180, 5, true}, {0, 180.000001, 5, false}, {91, 10, 5, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fixAt(c.latitude, c.longitude, c.accuracy).isValid(), c.valid)
            << c.latitude << "," << c.longitude << "," << c.accuracy;
}

// Every one of the 19 fields takes part, the raw ones and the time fields included.
TEST(QJDaemonLocationTest, EqualityComparesEveryField) {
    const QJDaemonLocation a = fixAt(10, 20);
    EXPECT_TRUE(a == QJDaemonLocation(a));
    struct Change {
        const char* field;
        void (*apply)(QJDaemonLocation&);
    } changes[] = {
        {"suitability", [](QJDaemonLocation& l) { l.suitability = 1; }},
        {"latitude", [](QJDaemonLocation& l) { l.coordinate.latitude = 10.000000001; }},
        {"longitude", [](QJDaemonLocation& l) { l.coordinate.longitude = 20.5; }},
        {"horizontalAccuracy", [](QJDaemonLocation& l) { l.horizontalAccuracy = 11; }},
        {"altitude", [](QJDaemonLocation& l) { l.altitude = 1; }},
        {"verticalAccuracy", [](QJDaemonLocation& l) { l.verticalAccuracy = 3; }},
        {"speed", [](QJDaemonLocation& l) { l.speed = 2; }},
        {"speedAccuracy", [](QJDaemonLocation& l) { l.speedAccuracy = 2; }},
        {"course", [](QJDaemonLocation& l) { l.course = 2; }},
        {"courseAccuracy", [](QJDaemonLocation& l) { l.courseAccuracy = 2; }},
        {"timestamp", [](QJDaemonLocation& l) { l.timestamp = 5; }},
        {"confidence", [](QJDaemonLocation& l) { l.confidence = 70; }},
        {"lifespan", [](QJDaemonLocation& l) { l.lifespan = 30; }},
        {"type", [](QJDaemonLocation& l) { l.type = kQJLocationTypeWifi; }},
        {"rawLatitude", [](QJDaemonLocation& l) { l.rawCoordinate.latitude = 1; }},
        {"rawLongitude", [](QJDaemonLocation& l) { l.rawCoordinate.longitude = 1; }},
        {"rawCourse", [](QJDaemonLocation& l) { l.rawCourse = 1; }},
        {"floor", [](QJDaemonLocation& l) { l.floor = 3; }},
        {"integrity", [](QJDaemonLocation& l) { l.integrity = 75; }},
        {"referenceFrame", [](QJDaemonLocation& l) { l.referenceFrame = 1; }},
        {"rawReferenceFrame", [](QJDaemonLocation& l) { l.rawReferenceFrame = 2; }},
    };
    // Each change starts from a fresh copy of a, so a failure names the one field that equality
    // skipped. The latitude differs by only 1e-9 degrees, which rules out a comparison with a
    // tolerance of that size.
    for (const Change& c : changes) {
        QJDaemonLocation b = a;
        c.apply(b);
        EXPECT_FALSE(a == b) << c.field;
    }
}

// The client protocol carries the record as its bytes: pin them for a record with every field set.
TEST(QJDaemonLocationTest, GoldenBytes) {
    QJDaemonLocation l;
    l.suitability = 2;
    l.coordinate = {1.5, -2.25};
    l.horizontalAccuracy = 5;
    l.altitude = 100;
    l.verticalAccuracy = 3;
    l.speed = 1.25;
    l.speedAccuracy = 0.5;
    l.course = 90;
    l.courseAccuracy = 10;
    l.timestamp = 700000000;
    l.confidence = 70;
    l.lifespan = 30;
    l.type = kQJLocationTypeGPS;
    // The raw longitude and the raw course differ from the reported -2.25 and 90, so writing one
    // in place of the other would change the bytes.
    l.rawCoordinate = {1.5, -2.0};
    l.rawCourse = 91;
    l.floor = -1;
    l.integrity = 75;
    l.referenceFrame = 1;
    l.rawReferenceFrame = 2;
    // struct.pack("<i2d8did i2ddiIii", ...) of the same values.
    const char* kGolden = "02000000000000000000f83f00000000000002c00000000000001440000000000000594000000000"
                          "00000840000000000000f43f000000000000e03f0000000000805640000000000000244000000080"
                          "93dcc441460000000000000000003e4001000000000000000000f83f00000000000000c000000000"
                          "00c05640ffffffff4b0000000100000002000000";
    // The pack format adds up to 4 + 16 + 64 + 4 + 8 + 4 + 16 + 8 + 16 = 140 bytes, little-endian
    // and without padding between the fields.
    std::vector<uint8_t> bytes(kQJDaemonLocationByteSize);
    QJDaemonLocationToBytes(l, bytes.data());
    EXPECT_EQ(hexOf(bytes), kGolden);
    QJDaemonLocation back;
    ASSERT_TRUE(QJDaemonLocationFromBytes(bytes.data(), bytes.size(), back));
    EXPECT_TRUE(back == l);
    EXPECT_FALSE(QJDaemonLocationFromBytes(bytes.data(), bytes.size() - 1, back))
        << "a short block is refused";
}

// The raw values of a default record are themselves the absent ones, so a restore has to leave the
// course at -1; a 0 there would read as a course due north.
TEST(QJDaemonLocationTest, RawRestoreOnDefaultRecord) {
    QJDaemonLocation l;
    l.restoreRawCoordinate();
    EXPECT_EQ(+l.coordinate.latitude, 0);
    EXPECT_EQ(+l.coordinate.longitude, 0);
    EXPECT_EQ(+l.course, -1);
    EXPECT_EQ(+l.referenceFrame, 0);
}

TEST(QJDaemonLocationTest, PrivateDefaults) {
    const QJDaemonLocationPrivate& p = QJDaemonLocationPrivate::empty();
    // Both calls give the same address: there is one shared default record, not a temporary, so p
    // can stay a reference for the whole test.
    EXPECT_EQ(&p, &QJDaemonLocationPrivate::empty());
    EXPECT_EQ(p.odometer, -1);
    EXPECT_EQ(p.horzUncSemiMajAz, -1.0f);
    EXPECT_TRUE(p.isFitnessMatch);
    EXPECT_EQ(p.matchQuality, 1);
    EXPECT_EQ(p.undulationModel, -1);
    EXPECT_EQ(p.originDevice, 1);
    EXPECT_EQ(p.auxiliaryValueB, -1);
    EXPECT_EQ(p.machContinuousTime, 0);
    EXPECT_TRUE(p.satelliteReport.gps.empty());
}

// The compact client form: which fields travel, which come back as defaults.
TEST(QJDaemonLocationTest, CompactPrivateConversion) {
    // The values asserted after the round trip differ from the defaults, so a field lost on the
    // way would come back visibly changed.
    QJDaemonLocationPrivate p;
    p.odometer = 1200;
    p.deltaDistance = 4;
    p.deltaDistanceAccuracy = 1;
    p.timestampGps = 12;
    p.machTime = 13;
    p.horzUncSemiMaj = 6;
    p.horzUncSemiMin = 3;
    p.horzUncSemiMajAz = 45;
    p.isFitnessMatch = false;
    p.matchQuality = 2;
    p.matchCoordinate = {3, 4};
    p.matchCourse = 7;
    p.matchFormOfWay = 5;
    p.matchRoadClass = 6;
    p.matchShifted = true;
    p.auxiliaryPair = {1, 2, true, false};
    p.pressure = {101.3, 0.2};
    p.undulationModel = 2;
    p.undulation = 5.2f;
    p.specialCoordinate = {8, 9};
    p.specialHorizontalAccuracy = 15;
    p.machContinuousTime = 99;
    p.originDevice = 2;
    p.isMatcherPropagatedCoordinates = true;
    p.slope = 0.1;
    p.groundAltitude = 50;
    p.auxiliaryValueA = 3;
    p.satelliteReport.gps.resize(2);
    p.propagationCode = 1;

    const QJDaemonLocationPrivate back = QJDaemonLocationPrivate::fromClient(p.toClient());
    EXPECT_EQ(back.odometer, 1200);
    EXPECT_EQ(back.horzUncSemiMajAz, 45.0f);
    EXPECT_FALSE(back.isFitnessMatch);
    EXPECT_EQ(back.matchQuality, 2);
    EXPECT_EQ(+back.matchCoordinate.longitude, 4);
    EXPECT_TRUE(back.matchShifted);
    EXPECT_TRUE(back.auxiliaryPair.firstFlag);
    EXPECT_EQ(back.pressure.std, 0.2);
    // Float against float: 5.2f widened to double is not 5.2, so a double literal would fail here.
    EXPECT_EQ(back.undulation, 5.2f);
    EXPECT_EQ(+back.specialCoordinate.latitude, 8);
    EXPECT_EQ(back.machContinuousTime, 99);
    EXPECT_EQ(back.originDevice, 2);
    // Not carried: back to their defaults.
    EXPECT_EQ(back.undulationModel, 0) << "a non-zero undulation comes back as model unknown";
    EXPECT_FALSE(back.isMatcherPropagatedCoordinates);
    EXPECT_EQ(back.slope, 0);
    EXPECT_EQ(back.groundAltitude, 0);
    EXPECT_EQ(back.auxiliaryValueA, 0);
    EXPECT_TRUE(back.satelliteReport.gps.empty());
    EXPECT_EQ(back.propagationCode, 0);

    // The model does not travel, so decoding infers it from the undulation alone: a magnitude up
    // to 1e-6 gives -1, a larger one of either sign gives 0. Thus 1e-6 itself still gives -1 and
    // -2e-6 gives 0. NaN compares false with every number, so the way the threshold is written
    // decides where it lands; it has to give 0.
    struct Case {
        float undulation;
        int32_t model;
    } models[] = {{0, -1}, {5.2f, 0}, {1e-7f, -1}, {-2e-6f, 0}, {1e-6f, -1}, {-1e-6f, -1}, {NAN, 0}};
    for (const Case& c : models) {
        QJClientLocationPrivate compact;
        compact.undulation = c.undulation;
        EXPECT_EQ(QJDaemonLocationPrivate::fromClient(compact).undulationModel, c.model) << c.undulation;
    }
}

// The compact form of the default private record, byte for byte (struct.pack of the layout).
TEST(QJDaemonLocationTest, CompactDefaultGoldenBytes) {
    const char* kGolden =
        "000000000000f0bf0000000000000000000000000000f0bf000000000000000000000000000000000000000000000000"
        "000080bf01000000010000000000000000000000000000000000000000000000000000000000f0bf0000000000000000"
        "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "000000000000000000000000000000000000000000000000000000000000f0bf00000000000000000100000000000000";
    // The buffer starts out as 0xAB so that a byte the encoder leaves unwritten, padding included,
    // cannot pass for a zero.
    std::vector<uint8_t> bytes(kQJClientLocationPrivateByteSize, 0xAB);
    QJClientLocationPrivateToBytes(QJDaemonLocationPrivate::empty().toClient(), bytes.data());
    EXPECT_EQ(hexOf(bytes), kGolden);
}

TEST(QJDaemonLocationTest, CompactGoldenBytesAndZeroPadding) {
    QJDaemonLocationPrivate p;
    // The flags that sit next to padding are set, so the zero checks below run beside bytes that
    // are not zero.
    p.isFitnessMatch = true;
    p.matchShifted = true;
    p.auxiliaryPair = {0, 0, true, true};
    p.originDevice = 2;
    std::vector<uint8_t> bytes(kQJClientLocationPrivateByteSize, 0xAB);
    QJClientLocationPrivateToBytes(p.toClient(), bytes.data());
    auto at = [&](size_t offset) { return bytes[offset]; };
    EXPECT_EQ(at(52), 1);
    // Samples of the alignment gaps: after one-byte flags (53 to 55, 97 to 103, 122 to 127) and
    // after four-byte fields (60 to 63, 148 to 151, 188 to 191). They have to be written as zero,
    // or equal records could encode to different bytes.
    for (size_t o : {53, 54, 55, 60, 61, 62, 63, 97, 103, 122, 127, 148, 151, 188, 191})
        EXPECT_EQ(at(o), 0) << "padding byte " << o;
    EXPECT_EQ(at(96), 1);
    EXPECT_EQ(at(120), 1);
    EXPECT_EQ(at(121), 1);
    EXPECT_EQ(at(184), 2);
    double odometer;
    std::memcpy(&odometer, bytes.data(), sizeof odometer);
    EXPECT_EQ(odometer, -1);
    // Copied out with memcpy, so the read does not depend on the alignment or the element type of
    // the byte buffer.
    int32_t quality;
    std::memcpy(&quality, bytes.data() + 56, sizeof quality);
    EXPECT_EQ(quality, 1);

    // Flag bytes from outside hold any value; they read back as true.
    bytes[52] = 0x7F;
    QJClientLocationPrivate decoded;
    ASSERT_TRUE(QJClientLocationPrivateFromBytes(bytes.data(), bytes.size(), decoded));
    // A C++ bool whose storage holds neither 0 nor 1 has no defined value, so the decoder has to
    // turn the byte into a truth value instead of copying it into the field.
    EXPECT_TRUE(decoded.isFitnessMatch);
    EXPECT_EQ(QJDaemonLocationPrivate::fromClient(decoded).originDevice, 2);
}

TEST(QJLocationProviderTypeTest, NamesDefaultsAndCopies) {
    using namespace QJLocationProvider_Type;
    EXPECT_STREQ(notificationName(0), "Location");
    EXPECT_STREQ(notificationName(9), "LocationUnavailable");
    EXPECT_STREQ(notificationName(24), "XtraFileAvailable");
    // Kinds outside 0 to 24 give null, even 29, which is a defined kind; a caller has to check
    // before it prints the name.
    EXPECT_EQ(notificationName(25), nullptr);
    EXPECT_EQ(notificationName(29), nullptr);
    EXPECT_EQ(notificationName(-1), nullptr);
    for (int n : {0, 1, 2, 3, 4, 5, 10})
        EXPECT_TRUE(isLocationKind(n)) << n;
    // Kinds 6, 15 and 28 concern locations as well, yet they stay outside the group that is
    // checked, gated by simulation and re-stamped.
    for (int n : {6, 9, 11, 15, 28})
        EXPECT_FALSE(isLocationKind(n)) << n;

    NotificationData d;
    EXPECT_EQ(+d.location.horizontalAccuracy, -1);
    EXPECT_EQ(d.locationPrivate.originDevice, 1);
    EXPECT_EQ(d.batchedLocations, nullptr);
    EXPECT_EQ(d.odometer, -1);
    EXPECT_EQ(d.vehicleSpeed.machContinuousTime, -1);
    EXPECT_EQ(d.vehicleHeading.trueHeading, -1);
    EXPECT_EQ(d.xtraFileAvailable.when, -1);
    EXPECT_EQ(d.davezadaZerivedSpeed.uncertainty, -1);
    EXPECT_EQ(d.auxiliaryTag, 78);
    d.xtraFileAvailable.where = "/x";
    d.locationPrivate.satelliteReport.galileo.resize(3);
    // The string and the satellite list are copied with their contents, unlike the batch and the
    // measurement set, which copies share.
    const NotificationData copy = d;
    EXPECT_EQ(copy.xtraFileAvailable.where, "/x");
    EXPECT_EQ(copy.locationPrivate.satelliteReport.galileo.size(), 3u);

    const RegInfo& r = defaultRegInfo();
    EXPECT_EQ(&r, &defaultRegInfo());
    EXPECT_EQ(r.desiredAccuracy, -1);
    EXPECT_EQ(r.distanceFilter, -1);
    EXPECT_EQ(r.checkInterval, -1);
    EXPECT_FALSE(r.sleepProof || r.activeBatch || r.includeMotion);
    EXPECT_EQ(r.operatingMode, 0);
    EXPECT_EQ(r.reservedValue, 0u);
}

} // namespace
