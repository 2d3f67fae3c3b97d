// The companion payloads: each reader takes its stated form exactly and refuses the rest, what the
// writers make reads back, and random input never gets past the checks unnoticed.
#include "Daemon/Shared/Companion/QJCompanionPayloads.h"

#include "Platform/Core/PVCore.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_companion_payloads_tests {

namespace {

// Feeds fixed and random bytes to the static decoders of QJCompanionPayloads and compares their
// accept or refuse answers, then checks the encoders by decoding what they made. Text goes in
// through a helper that wraps a string with its explicit length, so embedded zero bytes and
// invalid UTF-8 reach the decoders unchanged. The JSON table runs each input through four
// decoders, so it also states where the accepted forms overlap. The tests share no state, and a
// decoded value is compared only after its decoder has answered true.
PVDataRef text(const std::string& s) {
    return PVData::create(s.data(), s.size());
}

} // namespace

TEST(QJCompanionPayloads, JsonArraysTakeTheirStatedFormOnly) {
    // The four flags are the answers expected of the odometer, elevation, coarse elevation and
    // session decoders. Nine numbers pass as an odometer entry and also as coarse elevation, which
    // reads the leading elements, but not as elevation. The counts are tried at both sides of
    // their bound: 4294967295 is the largest uint32_t and passes, while 4294967296 must be refused
    // instead of wrapping to 0. 1e400 lies beyond the range of a double, which ends near 1.8e308.
    const struct {
        const char* json;
        bool odometer, elevation, coarse, session;
    } cases[] = {
        {"[1,2,3,4,5,6,7,8,9]", true, false, true, false},
        {"[1,2,3,4,5,6,7,8]", false, false, true, false}, // 8 elements
        {"[100.5,3,7]", false, true, true, false},        // coarse takes the first two
        {"[100.5]", false, false, false, false},
        {"[100.5,3]", false, false, true, false},
        {"[12]", false, false, false, true},
        {"[12,13]", false, false, true, false},
        {"[12.5]", false, false, false, false},       // a session is whole
        {"[100.5,-1,7]", false, false, false, false}, // counts are unsigned
        {"[100.5,4294967296,7]", false, false, false, false},
        {"[100.5,4294967295,0]", false, true, true, false},
        {"[1e400,3]", false, false, false, false}, // not finite
        {"[\"1\",3]", false, false, false, false},
        {"{\"a\":1}", false, false, false, false},
        {"not json", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        // The expectations below would not show which input failed, so the trace adds the row's
        // JSON to their messages.
        SCOPED_TRACE(c.json);
        QJOdometerEntry entry;
        double start = 0;
        uint32_t up = 0, down = 0;
        int64_t session = 0;
        std::string why;
        EXPECT_EQ(QJCompanionPayloads::decodeOdometer(text(c.json), entry, &why), c.odometer);
        EXPECT_EQ(QJCompanionPayloads::decodeElevation(text(c.json), start, up, down, &why), c.elevation);
        EXPECT_EQ(QJCompanionPayloads::decodeCoarseElevation(text(c.json), start, up, &why), c.coarse);
        EXPECT_EQ(QJCompanionPayloads::decodeSession(text(c.json), session, &why), c.session);
    }
    double start = 0;
    uint32_t up = 0;
    // Spaces between elements are legal JSON, so by its form this is the accepted array [1,2]. The
    // padding makes it kMaxJSONBytes + 5 bytes long, and the size bound alone has to refuse it.
    EXPECT_FALSE(QJCompanionPayloads::decodeCoarseElevation(
        text("[1," + std::string(QJCompanionPayloads::kMaxJSONBytes, ' ') + "2]"), start, up, nullptr));
}

TEST(QJCompanionPayloads, WritersReadBack) {
    QJOdometerEntry entry;
    // The nine fields that travel get the different values 1 to 9, so two swapped positions in the
    // array would fail the comparison.
    entry.startTime = 1;
    entry.distance = 2;
    entry.gpsAltitude = 3;
    entry.gpsSpeed = 4;
    entry.odometer = 5;
    entry.accuracy = 6;
    entry.gpsSpeedAccuracy = 7;
    entry.timestampGps = 8;
    entry.rawSpeed = 9;
    // The mark must not be 0 here: a decoded 0 then shows that it was left out, which a mark of 0
    // could not tell apart.
    entry.qualityMark = 4;
    QJOdometerEntry back;
    ASSERT_TRUE(
        QJCompanionPayloads::decodeOdometer(QJCompanionPayloads::encodeOdometer(entry), back, nullptr));
    EXPECT_EQ(back.startTime, 1);
    EXPECT_EQ(back.distance, 2);
    EXPECT_EQ(back.gpsAltitude, 3);
    EXPECT_EQ(back.gpsSpeed, 4);
    EXPECT_EQ(back.odometer, 5);
    EXPECT_EQ(back.accuracy, 6);
    EXPECT_EQ(back.gpsSpeedAccuracy, 7);
    EXPECT_EQ(back.timestampGps, 8);
    EXPECT_EQ(back.rawSpeed, 9);
    EXPECT_EQ(back.qualityMark, 0); // not carried
    double start = 0;
    uint32_t up = 0, down = 0;
    // 3 and 7 differ so that exchanged up and down counts are noticed. 100.5 has an exact binary
    // form, so the double can be compared with plain equality.
    ASSERT_TRUE(QJCompanionPayloads::decodeElevation(QJCompanionPayloads::encodeElevation(100.5, 3, 7), start,
                                                     up, down, nullptr));
    EXPECT_EQ(start, 100.5);
    EXPECT_EQ(up, 3u);
    EXPECT_EQ(down, 7u);
    int64_t session = 0;
    // A negative session must keep its sign, unlike the elevation counts, where -1 is refused.
    ASSERT_TRUE(
        QJCompanionPayloads::decodeSession(QJCompanionPayloads::encodeSession(-12), session, nullptr));
    EXPECT_EQ(session, -12);
    QJCompanionPayloads::MotionStateMessage m{1, 42.25, 7, -3}, out;
    PVDataRef bytes = QJCompanionPayloads::encodeMotionState(m);
    // The motion state is a binary record of fixed size, not JSON. The next test takes 20 bytes
    // and refuses 19 and 21, so a change of layout has to touch both tests.
    ASSERT_EQ(bytes->length(), 20u);
    ASSERT_TRUE(QJCompanionPayloads::decodeMotionState(bytes, out, nullptr));
    EXPECT_EQ(out.kind, 1);
    EXPECT_EQ(out.startTime, 42.25);
    EXPECT_EQ(out.first, 7);
    EXPECT_EQ(out.second, -3);
}

TEST(QJCompanionPayloads, MotionStateAppLaunchAndCalibrationsAreChecked) {
    QJCompanionPayloads::MotionStateMessage m;
    // The vectors are zero-filled, so these inputs differ from the accepted one after the loop in
    // length alone.
    for (size_t size : {0u, 16u, 19u, 21u})
        EXPECT_FALSE(
            QJCompanionPayloads::decodeMotionState(PVData::create(std::vector<uint8_t>(size)), m, nullptr))
            << size;
    EXPECT_TRUE(QJCompanionPayloads::decodeMotionState(PVData::create(std::vector<uint8_t>(20)), m, nullptr));

    // The bytes c3 a9 are one valid UTF-8 character, while ff cannot occur in UTF-8. The row with
    // a zero byte needs its explicit length of 3: without it the string would end after the first
    // letter and be a valid name. The last two rows stand on either side of the limit, which
    // counts bytes.
    const struct {
        std::string text;
        bool ok;
    } launches[] = {{"com.veltrix.Workout", true},
                    {"caf\xc3\xa9", true},
                    {"", false},
                    {"bad\xff", false},
                    {std::string("a\0b", 3), false},
                    {std::string(QJCompanionPayloads::kMaxAppLaunchBytes, 'a'), true},
                    {std::string(QJCompanionPayloads::kMaxAppLaunchBytes + 1, 'a'), false}};
    for (const auto& l : launches) {
        std::string out;
        EXPECT_EQ(QJCompanionPayloads::decodeAppLaunch(text(l.text), out, nullptr), l.ok) << l.text.size();
        if (l.ok) {
            EXPECT_EQ(out, l.text);
        }
    }

    // The accepted record nests an object, marked with its class name under $class, in the bins
    // array beside a version number.
    auto bin = PVDictionary::create(
        {{"$class", PVString::create("JXPedometerBin")}, {"kvalue", PVNumber::createDouble(0.9)}});
    auto record =
        PVDictionary::create({{"bins", PVArray::create({bin})}, {"version", PVNumber::createSInt64(3)}});
    std::string why;
    EXPECT_TRUE(QJCompanionPayloads::decodeMotionCals(PVKeyedArchiveCreateData(record), &why)) << why;
    // This is a readable archive too, so the refusal must come from what it holds and not from
    // damaged bytes.
    auto other = PVDictionary::create({{"$class", PVString::create("SomethingElse")}});
    EXPECT_FALSE(QJCompanionPayloads::decodeMotionCals(PVKeyedArchiveCreateData(other), &why));
    EXPECT_FALSE(QJCompanionPayloads::decodeMotionCals(text("not an archive"), &why));
    EXPECT_FALSE(QJCompanionPayloads::decodeMotionCals(nullptr, &why));
}

TEST(QJCompanionPayloads, RandomInputNeverPassesUnchecked) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(106);
    // Fragments of JSON form valid arrays far more often than random bytes would, so the checks
    // behind the parser are reached. "[", "1", "e9", "]" gives [1e9], for example, and 4294967296
    // is one too many for a count.
    const char* pieces[] = {"[", "]", ",", "1", "-", ".5", "e9", "\"", "null", "true", "4294967296", " "};
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        // The length is drawn once and counted down, giving 0 to 23 pieces; with 0 the payload is
        // empty.
        for (unsigned n = rng() % 24; n; --n)
            s += pieces[rng() % (sizeof(pieces) / sizeof(*pieces))];
        double start = 0;
        uint32_t up = 0, down = 0;
        int64_t session = 0;
        QJOdometerEntry entry;
        // The counts need no check because their type bounds them, but a double could hold
        // infinity or NaN.
        if (QJCompanionPayloads::decodeElevation(text(s), start, up, down, nullptr)) {
            EXPECT_TRUE(std::isfinite(start)) << s;
        }
        if (QJCompanionPayloads::decodeCoarseElevation(text(s), start, up, nullptr)) {
            EXPECT_TRUE(std::isfinite(start)) << s;
        }
        if (QJCompanionPayloads::decodeOdometer(text(s), entry, nullptr)) {
            EXPECT_TRUE(std::isfinite(entry.odometer)) << s;
        }
        // This answer and those of the byte decoders below are not compared: the calls have to
        // return for whatever input they get.
        QJCompanionPayloads::decodeSession(text(s), session, nullptr);
        // Lengths run from 0 to 39 and so include 20, the length the motion state decoder takes.
        // About 500 of the 20000 rounds get past its length check.
        std::vector<uint8_t> bytes(rng() % 40);
        for (auto& b : bytes)
            b = uint8_t(rng());
        std::string app;
        QJCompanionPayloads::MotionStateMessage m;
        QJCompanionPayloads::decodeAppLaunch(PVData::create(bytes), app, nullptr);
        QJCompanionPayloads::decodeMotionState(PVData::create(bytes), m, nullptr);
        QJCompanionPayloads::decodeMotionCals(PVData::create(bytes), nullptr);
    }
}

}  // namespace qj_companion_payloads_tests
