// The record classes against golden bytes (checked with protoc --decode_raw), the decoding rules of the
// message runtime as a table, and the classes' own departures (initial values, copies, member order).
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslCompassDeviceMotion.h"
#include "Shared/Motion/Msl/JXMslFitnessStatus.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslInEar.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/JXMslWorkoutRecorder.h"
#include "Shared/Motion/Msl/Tests/JXMslTestSupport.h"

#include "Platform/PB/PBReader.h"
#include "Platform/PB/PBTextFormatter.h"
#include "Platform/PB/PBWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_msl_message_tests {

using namespace JXMsl;
using jxmsltest::fromHex;
using jxmsltest::hexOf;
using jxmsltest::toHex;

namespace {

// One golden case with its class erased, so that messages of many classes fit one list. The fill
// function casts its argument down without a check, so it may only be given a message from the
// make function of the same entry.
struct Golden {
    const char* name;
    std::function<std::unique_ptr<PB::Base>()> make; // a default message of the class
    std::function<void(PB::Base&)> fill;             // the values of the golden message
};

// Binds both functions to one T, which is what makes the unchecked downcast valid. T has to be
// named by the caller, since it can't be deduced from a lambda. The fill function is captured by
// copy because the returned entry outlives the argument.
template <typename T> Golden golden(const char* name, std::function<void(T&)> fill) {
    return {name, [] { return std::make_unique<T>(); },
            [fill](PB::Base& base) { fill(static_cast<T&>(base)); }};
}

// The name of an entry is also the name of its golden file, so two entries of one class need
// different names, as the two Item entries have. A new entry fails on its empty file text until
// its golden file has been written.
std::vector<Golden> goldenMessages() {
    return {
        golden<Accel>("Accel",
                      [](Accel& m) {
                          // Value and presence bit are set as a pair throughout this list: the bit
                          // alone decides whether a scalar is encoded, and the value only decides
                          // which bytes follow the key.
                          m.timestamp = 1.5, m.has.timestamp = 1;
                          m.x = 0.25f, m.has.x = 1;
                          m.y = -1.0f, m.has.y = 1;
                          m.z = 9.75f, m.has.z = 1;
                      }),
        golden<DoubleTap>("DoubleTap",
                          [](DoubleTap& m) {
                              m.doubleTapStatus = -1, m.has.doubleTapStatus = 1;
                              m.tapInterval = 120, m.has.tapInterval = 1;
                              m.doubleTapCounter = 7, m.has.doubleTapCounter = 1;
                          }),
        golden<AccessoryWake>("AccessoryWake",
                              [](AccessoryWake& m) {
                                  // A present zero still has to be written, so an encoder that
                                  // left out zero values would fail here.
                                  m.location = 0, m.has.location = 1;
                                  // The elements cover three varint lengths: -3 is sign-extended
                                  // to ten bytes, 0 takes one, and 300 takes two (ac 02). The list
                                  // has no presence bit; each element brings its own key.
                                  m.s7q8 = {-3, 0, 300};
                              }),
        golden<StaveCalibration>("StaveCalibration",
                                 [](StaveCalibration& m) {
                                     m.sensor = 1, m.has.sensor = 1;
                                     m.tempCalEnabled = true, m.has.tempCalEnabled = 1;
                                     auto* p = m.addPoint();
                                     p->base = 100, p->has.base = 1;
                                     p->distance = -5, p->has.distance = 1;
                                     // The comma operator finishes the append before point.back()
                                     // is read, so both halves touch the same new element. The
                                     // first point has other fields set than the second, which
                                     // shows up any mixing of neighbouring elements.
                                     m.addPoint()->peak = 9, m.point.back()->has.peak = 1;
                                 }),
        golden<CalorimetryPauseEvent>("CalorimetryPauseEvent",
                                      [](CalorimetryPauseEvent& m) { m.pause = false, m.has.pause = 1; }),
        golden<StalwartAccel>("StalwartAccel",
                              [](StalwartAccel& m) {
                                  // The first element holds x = 0 with its bit set, so it is
                                  // encoded as a sub-message with a value in it and not as an
                                  // empty one.
                                  for (int i = 0; i < 2; ++i) {
                                      auto* a = m.addAccel();
                                      a->x = float(i), a->has.x = 1;
                                  }
                              }),
        golden<BodyMetrics>("BodyMetrics", [](BodyMetrics& m) { m.age = 42, m.has.age = 1; }),
        golden<CompassCalibration>("CompassCalibration",
                                   [](CompassCalibration& m) { m.apAwake = true, m.has.apAwake = 1; }),
        golden<DeviceMotionCorrection>("DeviceMotionCorrection",
                                       [](DeviceMotionCorrection& m) {
                                           // Repeated floats are written one key per element under
                                           // field 5, so 0.5 becomes 2d 00 00 00 3f and the three
                                           // values take fifteen bytes.
                                           m.dx = {0.5f, -0.5f, 2.0f};
                                       }),
        golden<Gyro>("Gyro",
                     [](Gyro& m) {
                         m.timestamp = 100.125, m.has.timestamp = 1;
                         m.x = 0.01f, m.has.x = 1;
                         m.subType = 3, m.has.subType = 1;
                         m.triggerOn = true, m.has.triggerOn = 1;
                     }),
        golden<CourseCorrection>("CourseCorrection",
                                 [](CourseCorrection& m) {
                                     // The accessor creates the sub-message on first use; after it
                                     // the member pointer can be used directly, as the rest of
                                     // this function does.
                                     m.mutableCorrection()->timestamp = 2, m.correction->has.timestamp = 1;
                                     m.correction->residual = {1};
                                 }),
        golden<InEarTransition>("InEarTransition",
                                [](InEarTransition& m) {
                                    m.timestamp = 12345, m.has.timestamp = 1;
                                    m.from = 2, m.has.from = 1;
                                    m.eventTag = 4, m.has.eventTag = 1;
                                    m.to = 1, m.has.to = 1;
                                }),
        golden<InEarSession>("InEarSession",
                             [](InEarSession& m) {
                                 m.state = 1, m.has.state = 1;
                                 m.minimum = std::make_unique<StaveMeasurement>();
                                 m.minimum->concha = -12, m.minimum->has.concha = 1;
                             }),
        golden<IntersiloVellumCodingData>("IntersiloVellumCodingData",
                                          [](IntersiloVellumCodingData& m) {
                                              // Strings and byte fields are held by pointer, and a
                                              // null pointer means absent, so they need no
                                              // presence bit.
                                              m.fromName = std::make_unique<std::string>("QJA");
                                              m.toName = std::make_unique<std::string>("QJB");
                                              // The explicit length of 3 keeps the zero byte in
                                              // the middle; taken as a C string the data would end
                                              // after its first byte.
                                              m.codedInvocation =
                                                  std::make_unique<PB::Data>("\x01\x00\xff", 3);
                                          }),
        golden<FallStats>("FallStats",
                          [](FallStats& m) {
                              m.seq = 1, m.has.seq = 1;
                              // Needs 45 bits, so its varint takes seven bytes, and a path that
                              // narrowed the value to 32 bits would change the golden bytes.
                              m.aopTsNow = 0x123456789abcULL, m.has.aopTsNow = 1;
                              m.fallType = -2, m.has.fallType = 1;
                              m.extrapolatedMaxAccelNorm = 3.5f, m.has.extrapolatedMaxAccelNorm = 1;
                          }),
        golden<MotionGPSLocation>("MotionGPSLocation",
                                  [](MotionGPSLocation& m) {
                                      m.latitude = 37.5, m.has.latitude = 1;
                                      m.longitude = -122.25, m.has.longitude = 1;
                                      m.type = 1, m.has.type = 1;
                                  }),
        golden<TapAccept>("TapAccept", [](TapAccept& m) { m.has.tapAcceptStatus = 1; }),
        golden<WifiScanResults>("WifiScanResults",
                                [](WifiScanResults& m) {
                                    auto* e = m.addEntries();
                                    // A 48-bit value, again beyond 32 bits, this time inside a
                                    // repeated sub-message.
                                    e->entryId = 0xaabbccddeeffULL, e->has.entryId = 1;
                                    e->rssi = -60, e->has.rssi = 1;
                                    m.addEntries()->timestamp = 5, m.entries.back()->has.timestamp = 1;
                                }),
        golden<MotionStateUpdate>("MotionStateUpdate",
                                  [](MotionStateUpdate& m) {
                                      m.motionType = 2, m.has.motionType = 1;
                                      // Just above the 32-bit limit of 4294967295, so a narrowed
                                      // time would be seen.
                                      m.startTime = 5000000000ULL, m.has.startTime = 1;
                                      m.vehicularConfidence = 3, m.has.vehicularConfidence = 1;
                                  }),
        golden<PressureFilteredNoTemperature>(
            "PressureFilteredNoTemperature",
            [](PressureFilteredNoTemperature& m) { m.timestamp = 1000000, m.has.timestamp = 1; }),
        golden<PressureGps>("PressureGps", [](PressureGps& m) { m.mutableSuper(); }),
        golden<NonlinearBiasFit>("NonlinearBiasFit",
                                 [](NonlinearBiasFit& m) {
                                     m.slope = {1, 2};
                                     m.overlap = 0.5f, m.has.overlap = 1;
                                     m.error = {255, 1};
                                 }),
        golden<VerbenaData>("VerbenaData", [](VerbenaData& m) { m.isStanding = true, m.has.isStanding = 1; }),
        golden<OdometerWithAltitude>("OdometerWithAltitude",
                                     [](OdometerWithAltitude& m) {
                                         // The super record is an ordinary sub-message in field 1,
                                         // not a C++ base class, so it has to be made before its
                                         // members can be set.
                                         m.mutableSuper()->distance = 10, m.super->has.distance = 1;
                                         m.groundAltitude = 100, m.has.groundAltitude = 1;
                                     }),
        golden<VO2MaxInput>("VO2MaxInput", [](VO2MaxInput& m) { m.metSource = -1, m.has.metSource = 1; }),
        golden<WorkoutRecorderAccel>("WorkoutRecorderAccel",
                                     [](WorkoutRecorderAccel& m) {
                                         auto* a = m.mutableSuper();
                                         a->timestamp = 1, a->has.timestamp = 1;
                                         a->x = 1, a->has.x = 1, a->y = 2, a->has.y = 1, a->z = 3,
                                         a->has.z = 1;
                                     }),
        golden<WorkoutRecorderWifiScanResults>("WorkoutRecorderWifiScanResults",
                                               [](WorkoutRecorderWifiScanResults& m) { m.mutableSuper(); }),
        golden<WorkoutRecorderVitaraInfo>("WorkoutRecorderVitaraInfo",
                                          [](WorkoutRecorderVitaraInfo& m) {
                                              m.workoutActivityType = 37, m.has.workoutActivityType = 1;
                                              m.restingHeartRate = 55.5, m.has.restingHeartRate = 1;
                                          }),
        golden<Item>("ItemCftime", [](Item& m) { m.cftime = 1.0, m.has.cftime = 1; }),
        golden<Item>("ItemAccel",
                     [](Item& m) {
                         // Together with the entry before it this shows what an empty sub-message
                         // costs: the accel adds its key and a zero length, ca 3e 00, although
                         // none of its own fields is present.
                         m.cftime = 1.0, m.has.cftime = 1;
                         m.mutableAccel();
                     }),
    };
}

// JXMSL_TEST_DIR comes from the build as a string literal, so the golden files are found whatever
// directory the tests run in.
std::string goldenDir() {
    return std::string(JXMSL_TEST_DIR) + "/Golden";
}

// A file that can't be opened gives an empty string and no error, so a caller has to treat empty
// text as missing.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// protoc --decode_raw of bytes, or nullopt-like empty with ok=false when protoc cannot run.
bool decodeRaw(const std::vector<uint8_t>& bytes, std::string& out) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char path[] = "/tmp/jxmsl_golden_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    // An empty message skips the write, since an empty vector may have no data pointer. A short
    // write counts as failure, so protoc never reads a cut message.
    bool ok = bytes.empty() || write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    std::string cmd = std::string("protoc --decode_raw < ") + path + " 2>/dev/null";
    FILE* p = ok ? popen(cmd.c_str(), "r") : nullptr;
    if (!p) {
        // Once mkstemp has made the file, each way out of the function has to remove it; this
        // branch covers both a failed write and a failed popen.
        unlink(path);
        return false;
    }
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // popen succeeds as soon as a shell starts, so a missing protoc shows only here, as a non-zero
    // exit status. The output gathered until then is not to be used when the result is false.
    int status = pclose(p);
    unlink(path);
    return status == 0;
}

} // namespace

// The golden file of each message holds its bytes in hex on the first line and protoc's raw decoding
// after it. JXMSL_GOLDEN_WRITE=1 rewrites them from the current encoder (then review the diff).
TEST(JXMslGoldenTests, EncodingMatchesGoldenBytesAndProtocDecodesThem) {
    // Only the existence of the variable counts, so setting it to 0 also rewrites the files. In
    // that mode the comparisons below are skipped.
    bool rewrite = getenv("JXMSL_GOLDEN_WRITE") != nullptr;
    for (const Golden& g : goldenMessages()) {
        SCOPED_TRACE(g.name);
        auto message = g.make();
        g.fill(*message);
        std::vector<uint8_t> bytes = message->encoded();
        std::string path = goldenDir() + "/" + g.name + ".golden";
        if (rewrite) {
            std::string raw;
            // Decoded before the golden file is opened for writing, so a run without protoc stops
            // here and leaves the old file whole.
            ASSERT_TRUE(decodeRaw(bytes, raw));
            std::ofstream(path) << toHex(bytes) << "\n" << raw;
            continue;
        }
        std::string file = readFile(path);
        ASSERT_FALSE(file.empty()) << path;
        // The first newline divides the file: the hex before it, and after it the decoder's text,
        // which may itself have many lines.
        std::string hexLine = file.substr(0, file.find('\n'));
        std::string expectedRaw = file.substr(file.find('\n') + 1);
        // Our encoder gives the golden bytes.
        EXPECT_EQ(toHex(bytes), hexLine);
        // An independent decoder reads them as the golden text says.
        std::string raw;
        // Fed from the golden line and not from our encoder's output, so this check of the golden
        // file stands by itself even when the comparison above has failed.
        if (decodeRaw(fromHex(hexLine), raw))
            EXPECT_EQ(raw, expectedRaw);
        else
            ADD_FAILURE() << "protoc --decode_raw is not available (Tools/install-deps installs it)";
        // And the golden bytes decode to the same message: same re-encoding, same text.
        auto decoded = g.make();
        std::vector<uint8_t> golden = fromHex(hexLine);
        // A fresh message of the same class, so everything compared below came from the bytes.
        // Stopping on failure keeps a half-read message from adding misleading differences.
        ASSERT_TRUE(decoded->decode(golden.data(), golden.size()));
        EXPECT_EQ(decoded->encoded(), golden);
        // The text also covers names and printed values, which equal bytes alone would not show.
        EXPECT_EQ(decoded->text("m"), message->text("m"));
    }
}

// Bytes made by a general Protocol Buffers encoder (protoc --encode) decode into our classes.
TEST(JXMslGoldenTests, ProtocEncodedBytesDecode) {
    std::string proto = goldenDir() + "/JXMslGolden.proto";
    // The doubled backslashes leave \n for the shell's printf to turn into line ends. The
    // directory is passed with -I because protoc demands that the .proto file lie under one of its
    // import paths.
    std::string cmd =
        "printf 'timestamp: 2.5\\nx: -0.5\\nsubType: 3\\ntriggerOn: true\\n' | protoc --encode=Gyro -I " +
        goldenDir() + " " + proto + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> bytes;
    int c;
    // Kept as an int so that the byte 0xff differs from EOF; in a char the two could be confused
    // and the input cut.
    while ((c = fgetc(p)) != EOF)
        bytes.push_back(static_cast<uint8_t>(c));
    // Checked after reading to the end, since a failed protoc would otherwise look like a valid
    // message with no bytes.
    ASSERT_EQ(pclose(p), 0) << "protoc --encode failed";
    Gyro gyro;
    ASSERT_TRUE(gyro.decode(bytes.data(), bytes.size()));
    EXPECT_TRUE(gyro.has.timestamp && gyro.has.x && gyro.has.subType && gyro.has.triggerOn);
    // The input text names no y, so presence must come from the keys that were read and not from
    // the class.
    EXPECT_FALSE(gyro.has.y);
    // Exact comparison is fine because 2.5 and -0.5 have exact binary forms.
    EXPECT_EQ(gyro.timestamp, 2.5);
    EXPECT_EQ(gyro.x, -0.5f);
    EXPECT_EQ(gyro.subType, 3u);
    EXPECT_TRUE(gyro.triggerOn);

    // Two entries with different fields set: each has to become its own element, with nothing
    // carried over from the first to the second.
    cmd = "printf 'entries { entryId: 11 rssi: -60 }\\nentries { timestamp: 1 }\\n' | protoc "
          "--encode=WifiScanResults -I " +
          goldenDir() + " " + proto + " 2>/dev/null";
    p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    bytes.clear();
    while ((c = fgetc(p)) != EOF)
        bytes.push_back(static_cast<uint8_t>(c));
    ASSERT_EQ(pclose(p), 0);
    WifiScanResults scan;
    ASSERT_TRUE(scan.decode(bytes.data(), bytes.size()));
    ASSERT_EQ(scan.entries.size(), 2u);
    EXPECT_EQ(scan.entries[0]->entryId, 11u);
    EXPECT_EQ(scan.entries[0]->rssi, -60);
    EXPECT_EQ(scan.entries[1]->timestamp, 1.0);
    // Equality holds because both encoders write the fields in number order with one key per list
    // element. A packed list would not come back byte for byte.
    EXPECT_EQ(scan.encoded(), bytes);
}

// The decoding rules, each case one input against what a message holds after it.
TEST(JXMslDecodingRulesTests, LenientAndStrictCases) {
    // One input with the result expected of reading it. The check also runs for inputs that fail,
    // because what a message holds after an error is part of the rules.
    struct Case {
        const char* what;
        const char* hex;
        bool ok;
        std::function<void(const PB::Base&)> check;
    };
    // This adapter and the four after it let a check be written against the real class while the
    // table stores one type. The cast is unchecked, so each case must pair its adapter with the
    // factory of the same class.
    auto accel = [](std::function<void(const Accel&)> f) {
        return [f](const PB::Base& b) { f(static_cast<const Accel&>(b)); };
    };
    auto wakeDebug = [](std::function<void(const AccessoryWakeDebug&)> f) {
        return [f](const PB::Base& b) { f(static_cast<const AccessoryWakeDebug&>(b)); };
    };
    auto pause = [](std::function<void(const CalorimetryPauseEvent&)> f) {
        return [f](const PB::Base& b) { f(static_cast<const CalorimetryPauseEvent&>(b)); };
    };
    auto gesture = [](std::function<void(const AccelGesture&)> f) {
        return [f](const PB::Base& b) { f(static_cast<const AccelGesture&>(b)); };
    };
    auto bt = [](std::function<void(const BTConnection&)> f) {
        return [f](const PB::Base& b) { f(static_cast<const BTConnection&>(b)); };
    };
    // Adds the factory to a case, since the table mixes five message classes.
    struct Typed {
        Case c;
        std::function<std::unique_ptr<PB::Base>()> make;
    };
    // Each factory gives a new message for each case, so no state passes from one case to the
    // next.
    auto A = [] { return std::unique_ptr<PB::Base>(new Accel); };
    auto W = [] { return std::unique_ptr<PB::Base>(new AccessoryWakeDebug); };
    auto P = [] { return std::unique_ptr<PB::Base>(new CalorimetryPauseEvent); };
    auto G = [] { return std::unique_ptr<PB::Base>(new AccelGesture); };
    auto B = [] { return std::unique_ptr<PB::Base>(new BTConnection); };
    std::vector<Typed> cases = {
        {{"empty input", "", true, accel([](const Accel& m) { EXPECT_FALSE(m.has.x); })}, A},
        {{"float read with a varint key still takes four bytes", "10 00 00 80 3f", true,
          accel([](const Accel& m) {
              // 0x10 is field 2 with wire type 0, while the usual key 0x15 is field 2 with wire
              // type 5. Both reach x, so the field number alone picks how a known field is read.
              EXPECT_TRUE(m.has.x);
              EXPECT_EQ(m.x, 1.0f);
          })},
         A},
        {{"float cut short: error, presence set, value kept", "15 00 00", false, accel([](const Accel& m) {
              // The presence bit is set before the value is read, so a failed read leaves the
              // field marked present with its former value, here the initial 0.
              EXPECT_TRUE(m.has.x);
              EXPECT_EQ(m.x, 0.0f);
          })},
         A},
        {{"double cut short", "09 00 00 00 00", false, accel([](const Accel& m) {
              EXPECT_TRUE(m.has.timestamp);
              EXPECT_EQ(m.timestamp, 0.0);
          })},
         A},
        {{"key cut short inside its varint", "80", false, accel([](const Accel&) {})}, A},
        {{"ten continuation bytes read as key 0 and skipped",
          "ff ff ff ff ff ff ff ff ff ff 00 15 00 00 80 3f", true,
          accel([](const Accel& m) { EXPECT_EQ(m.x, 1.0f); })},
         A},
        {{"end-group key ends decoding with success", "15 00 00 80 3f 1c 1d ff ff", true,
          accel([](const Accel& m) {
              // 0x1c is field 3 with wire type 4. Reading stops there, so the cut-short y behind
              // it is never looked at and can't cause an error.
              EXPECT_TRUE(m.has.x);
              EXPECT_FALSE(m.has.y);
          })},
         A},
        {{"unknown field skipped", "60 05 15 00 00 80 3f", true, accel([](const Accel& m) {
              // 0x60 is field 12 as a varint, and 05 its value. Skipped fields are not stored, so
              // encoding the message again gives only the bytes of x.
              EXPECT_EQ(m.x, 1.0f);
              EXPECT_EQ(hexOf(m), "15 00 00 80 3f");
          })},
         A},
        {{"unknown length-delimited field skipped", "62 02 aa bb 15 00 00 80 3f", true,
          accel([](const Accel& m) { EXPECT_EQ(m.x, 1.0f); })},
         A},
        {{"unknown group skipped", "63 08 01 64 15 00 00 80 3f", true,
          accel([](const Accel& m) { EXPECT_EQ(m.x, 1.0f); })},
         A},
        {{"unknown field of wire type 6 fails", "66 00", false, accel([](const Accel&) {})}, A},
        {{"unknown length passing the end fails", "62 05 aa", false, accel([](const Accel&) {})}, A},
        {{"later scalar overwrites", "15 00 00 80 3f 15 00 00 00 40", true,
          accel([](const Accel& m) { EXPECT_EQ(m.x, 2.0f); })},
         A},
        {{"bool from the first byte of 81 00, the 00 then read as a key (field 0, skipped)", "08 81 00 00",
          true, pause([](const CalorimetryPauseEvent& m) {
              EXPECT_TRUE(m.has.pause);
              EXPECT_TRUE(m.pause);
          })},
         P},
        {{"bool 81 00 at the end: the key 00 has no value", "08 81 00", false,
          pause([](const CalorimetryPauseEvent& m) { EXPECT_TRUE(m.pause); })},
         P},
        {{"bool cut short", "08", false,
          pause([](const CalorimetryPauseEvent& m) { EXPECT_TRUE(m.has.pause); })},
         P},
        {{"bool value 2 is true", "18 02", true,
          bt([](const BTConnection& m) { EXPECT_TRUE(m.fConnected); })},
         B},
        {{"repeated float packed run of 12 bytes", "12 0c 00 00 80 3f 00 00 00 40 00 00 40 40", true,
          wakeDebug([](const AccessoryWakeDebug& m) {
              // 0x12 is field 2 with wire type 2, and 0c gives a run of 12 bytes, which is three
              // floats of four bytes.
              EXPECT_EQ(m.accelDecimated, (std::vector<float>{1, 2, 3}));
          })},
         W},
        {{"repeated float packed run of 10 bytes: three elements, then error",
          "12 0a 00 00 80 3f 00 00 00 40 00 00", false, wakeDebug([](const AccessoryWakeDebug& m) {
              // Ten bytes hold two whole floats and two bytes more. The third read fails, but its
              // element is still appended as 0, so a list taken from a failed message can end in a
              // value that was not in the input.
              EXPECT_EQ(m.accelDecimated.size(), 3u);
              EXPECT_EQ(m.accelDecimated[2], 0.0f);
          })},
         W},
        {{"repeated float one per key", "15 00 00 80 3f 15 00 00 00 40", true,
          wakeDebug([](const AccessoryWakeDebug& m) {
              // The same field 2 as in the packed cases, now with wire type 5 and a key before
              // each float: a reader has to accept both forms.
              EXPECT_EQ(m.accelDecimated, (std::vector<float>{1, 2}));
          })},
         W},
        {{"packed run longer than the input fails", "12 10 00 00 80 3f", false,
          wakeDebug([](const AccessoryWakeDebug& m) { EXPECT_TRUE(m.accelDecimated.empty()); })},
         W},
        {{"second sub-message replaces the first", "0a 05 15 00 00 80 3f 0a 05 1d 00 00 00 40", true,
          gesture([](const AccelGesture& m) {
              ASSERT_TRUE(m.super);
              EXPECT_FALSE(m.super->has.x);
              EXPECT_EQ(m.super->y, 2.0f);
          })},
         G},
        {{"sub-message longer than the input fails", "0a 09 15 00 00 80 3f", false,
          gesture([](const AccelGesture& m) { EXPECT_TRUE(m.super); })},
         G},
        {{"damaged sub-message fails its parent", "0a 02 15 00", false, gesture([](const AccelGesture&) {})},
         G},
    };
    for (const Typed& t : cases) {
        SCOPED_TRACE(t.c.what);
        auto message = t.make();
        std::vector<uint8_t> bytes = fromHex(t.c.hex);
        // A reader of the test's own is used in place of decode(), so that its error flag can be
        // looked at after the message is done.
        PB::Reader reader(bytes.data(), bytes.size());
        bool ok = message->readFrom(reader);
        EXPECT_EQ(ok, t.c.ok);
        // Only ties success to a reader without error. A failing case is free to leave the flag
        // either way; its result is judged by the return value above.
        EXPECT_EQ(reader.hasError() && t.c.ok, false);
        t.c.check(*message);
    }
}

TEST(JXMslDecodingRulesTests, ReadingMergesIntoTheMessageAndNestingIsBounded) {
    // Starts from a message that already holds a scalar and one list element, to show that
    // decoding adds to a message and does not clear it first.
    AccessoryWake wake;
    wake.sensorState = 4, wake.has.sensorState = 1;
    wake.s7q8 = {1};
    // 28 02 is one element under its own key, and 2a 02 03 04 is a packed run of two for the same
    // field 5. Appended in order to the held 1 they give 1, 2, 3, 4.
    std::vector<uint8_t> bytes = fromHex("28 02 2a 02 03 04");
    ASSERT_TRUE(wake.decode(bytes.data(), bytes.size()));
    EXPECT_EQ(wake.sensorState, 4u);
    EXPECT_EQ(wake.s7q8, (std::vector<int32_t>{1, 2, 3, 4}));
    // Re-encoding is one key per element, so a packed input changes its bytes.
    EXPECT_EQ(hexOf(wake), "18 04 28 01 28 02 28 03 28 04");

    // Unknown groups nested deeper than the runtime allows fail cleanly instead of exhausting the stack.
    std::vector<uint8_t> chain(200, 0x13);
    // Each of the 200 start-group keys of field 2 is matched by an end-group key, so the input is
    // balanced and only its depth can make it fail.
    chain.insert(chain.end(), 200, 0x14);
    AccelGesture g;
    EXPECT_FALSE(g.decode(chain.data(), chain.size()));
}

TEST(JXMslMessageTests, InitialValuesAreNeverEncoded) {
    DoubleTap tap;
    // The initial value is not zero, so reading the member without looking at its presence bit
    // gives -1, and that must not reach the encoding.
    EXPECT_EQ(tap.doubleTapStatus, -1);
    EXPECT_EQ(hexOf(tap), "");
    // The reverse case: zero differs from the initial value here, and with its bit set it is
    // written as 18 00.
    tap.doubleTapStatus = 0, tap.has.doubleTapStatus = 1;
    EXPECT_EQ(hexOf(tap), "18 00");

    DoubleTap decoded;
    // An input without field 3, the status: after a successful decode it must still read -1 and
    // stay absent.
    std::vector<uint8_t> bytes = fromHex("10 05");
    ASSERT_TRUE(decoded.decode(bytes.data(), bytes.size()));
    EXPECT_EQ(decoded.doubleTapStatus, -1);
    EXPECT_FALSE(decoded.has.doubleTapStatus);

    TapDetect detect;
    EXPECT_EQ(detect.tapDetectStatus, -2);
    EXPECT_EQ(detect.strideDirection, -2);
    EXPECT_EQ(detect.widthCalculationMethod, -2);
    EXPECT_EQ(detect.clippedPeakType, -2);
    EXPECT_EQ(hexOf(detect), "");
    TapAccept accept;
    EXPECT_EQ(accept.tapAcceptStatus, -1);
    // Setting the bit alone is enough to send the initial value. The -1 is sign-extended to 64
    // bits, and at seven bits per byte that takes nine ff bytes and a last 01.
    accept.has.tapAcceptStatus = 1;
    EXPECT_EQ(hexOf(accept), "18 ff ff ff ff ff ff ff ff ff 01");

    // A member set without its presence bit is neither encoded nor printed.
    Accel a;
    a.x = 3;
    EXPECT_EQ(hexOf(a), "");
    EXPECT_EQ(a.text("accel"), "accel {\n}\n");
}

// One presence bit per optional scalar, packed into the fewest whole bytes.
static_assert(sizeof(Accel::Has) == 1);
// These sizes guard the packing: a presence member declared as a whole byte or bool would make the
// struct grow and stop the build.
static_assert(sizeof(CompassCalibration::Has) == 3);
// The record has 23 optional scalars, and 23 bits fit into three bytes.
static_assert(sizeof(DeviceMotion::Has) == 3);
// 33 optional scalars are one more than four bytes can hold, so the fifth byte is needed for a
// single bit.
static_assert(sizeof(FallStats::Has) == 5);

TEST(JXMslMessageTests, CopiesKeepPresenceAndPresentValuesOnly) {
    StaveMeasurement m;
    m.concha = 5, m.has.concha = 1;
    m.tragus = 9; // absent
    // A copy goes by the presence bits: concha arrives as 5, while the 9 in tragus is left behind
    // and the copy shows the initial 0. Code that sets a member without its bit loses the value on
    // copying.
    StaveMeasurement copy(m);
    EXPECT_TRUE(copy.has.concha);
    EXPECT_EQ(copy.concha, 5.0f);
    EXPECT_FALSE(copy.has.tragus);
    EXPECT_EQ(copy.tragus, 0.0f);

    WorkoutRecorderVitaraInfo info;
    info.restingHeartRate = 50, info.has.restingHeartRate = 1;
    WorkoutRecorderVitaraInfo infoCopy(info);
    // 11 is field 2 with wire type 1, followed by the double 50 in little-endian order. The absent
    // members of the source add nothing.
    EXPECT_EQ(hexOf(infoCopy), "11 00 00 00 00 00 00 49 40");
    EXPECT_EQ(infoCopy.text("v"), "v {\n  restingHeartRate: 50\n}\n");

    StaveTemperature t;
    t.tragusTemp = -4, t.has.tragusTemp = 1;
    StaveTemperature tCopy(t);
    EXPECT_EQ(hexOf(tCopy), hexOf(t));
}

TEST(JXMslMessageTests, TextListsFieldsInByteOrderOfTheirNames) {
    // Fills scalars and two sub-messages, so the expected order shows both kinds sorted together
    // by name and not grouped by kind.
    InEarConstraints c;
    c.above = 1, c.has.above = 1;
    c.below = 1, c.has.below = 1;
    c.current = std::make_unique<StaveMeasurement>();
    c.location = 1, c.has.location = 1;
    c.moving = 1, c.has.moving = 1;
    c.partialin = 1, c.has.partialin = 1;
    c.stable = 1, c.has.stable = 1;
    c.threshold = std::make_unique<StaveMeasurement>();
    c.timestamp = 1, c.has.timestamp = 1;
    c.upright = 1, c.has.upright = 1;
    c.upsidedown = 1, c.has.upsidedown = 1;
    c.vertical = 1, c.has.vertical = 1;
    c.walking = 1, c.has.walking = 1;
    std::string text = c.text("c");
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string line;
    // Keeps only lines indented by exactly two spaces: deeper ones have a space at index 2, and
    // closing lines a brace. In "  above: 1" the search from index 2 stops at the colon at 7, so
    // five characters are taken.
    while (std::getline(lines, line))
        if (line.size() > 2 && line[0] == ' ' && line[2] != ' ' && line[2] != '}')
            names.push_back(line.substr(2, line.find_first_of(": ", 2) - 2));
    EXPECT_EQ(names, (std::vector<std::string>{"above", "below", "current", "location", "moving", "partialin",
                                               "stable", "threshold", "timestamp", "upright", "upsidedown",
                                               "vertical", "walking"}));

    // Here the two orders disagree: super has the lowest field number but the last name, so the
    // text ends with it while the encoding begins with it.
    OdometerWithAltitude o;
    o.mutableSuper();
    o.smoothedGPSAltitude = 1, o.has.smoothedGPSAltitude = 1;
    o.groundAltitude = 1, o.has.groundAltitude = 1;
    EXPECT_EQ(o.text("o"), "o {\n  groundAltitude: 1\n  smoothedGPSAltitude: 1\n  super {\n  }\n}\n");
    // Encoding stays in field-number order: super (1) first.
    EXPECT_EQ(hexOf(o).substr(0, 5), "0a 00");
}

TEST(JXMslMessageTests, MakeIfAbsentAndAppend) {
    WorkoutRecorderWorkoutEvent event;
    WorkoutEvent* inner = event.mutableWorkoutEvent();
    // The record can be reached by two accessors that share one object, so making it through the
    // second must not replace what the first returned.
    EXPECT_EQ(inner, event.mutableSuper());
    // The sub-message was made but never filled, and its mere existence puts it into the encoding
    // with length zero.
    EXPECT_EQ(hexOf(event), "0a 00");

    AccessoryProxSensorDrop drop;
    // Gives the encoding a start of two bytes, key and value, which the counting loop below steps
    // over.
    drop.location = 1, drop.has.location = 1;
    for (int i = 0; i < 15; ++i)
        drop.addOptical()->concha = float(i), drop.optical.back()->has.concha = 1;
    std::vector<uint8_t> bytes = drop.encoded();
    int keys = 0;
    // Each element takes seven bytes: its key, the length 5, the key 0d and a four-byte float.
    // Starting at 2 and stepping by 7 therefore lands on element keys only. It works because even
    // the element with value 0 is written in full.
    for (size_t i = 2; i < bytes.size(); i += 7) // 1a 05 0d xx xx xx xx
        keys += bytes[i] == 0x1a;
    EXPECT_EQ(keys, 15);
    AccessoryProxSensorDrop back;
    ASSERT_TRUE(back.decode(bytes.data(), bytes.size()));
    EXPECT_EQ(back.optical.size(), 15u);
    // The last element holding 14 shows that the list keeps its order and not just its length.
    EXPECT_EQ(back.optical[14]->concha, 14.0f);
}

TEST(JXMslMessageTests, ClearRestoresTheNewState) {
    DoubleTap tap;
    tap.doubleTapStatus = 2, tap.has.doubleTapStatus = 1;
    tap.location = 3, tap.has.location = 1;
    // Has to bring back the initial -1 as well as drop the bits; a clear that zeroed the members
    // would leave a status unlike that of a new message.
    tap.clear();
    EXPECT_EQ(tap.doubleTapStatus, -1);
    EXPECT_FALSE(tap.has.doubleTapStatus || tap.has.location);
    EXPECT_EQ(hexOf(tap), "");

    Item item;
    item.cftime = 1, item.has.cftime = 1;
    // The x inside has no presence bit, yet the accel itself counts as present because its pointer
    // is set.
    item.mutableAccel()->x = 1;
    item.clear();
    // Clearing drops the sub-message altogether, so a pointer obtained earlier from mutableAccel()
    // must not be used afterwards.
    EXPECT_EQ(item.accel, nullptr);
    EXPECT_EQ(hexOf(item), "");

    // A sub-message decoded again starts from the new state, whether or not one was held before.
    AccelGesture gesture;
    gesture.mutableSuper()->x = 5, gesture.super->has.x = 1;
    // Remembered to show that decoding uses the held object again: a pointer to it stays valid,
    // but its contents are reset first, so the x of 5 is gone and only the decoded y remains.
    Accel* held = gesture.super.get();
    std::vector<uint8_t> bytes = fromHex("0a 05 1d 00 00 00 40");
    ASSERT_TRUE(gesture.decode(bytes.data(), bytes.size()));
    EXPECT_EQ(gesture.super.get(), held);
    EXPECT_FALSE(gesture.super->has.x);
    EXPECT_EQ(gesture.super->x, 0.0f);
    EXPECT_EQ(gesture.super->y, 2.0f);
}

namespace {

// The field number of each key at the top level of an encoding, in order (wire types 0, 1, 2 and 5),
// with the byte length of each varint value beside it (0 for the other wire types).
std::vector<std::pair<uint32_t, size_t>> topLevelKeys(const std::vector<uint8_t>& b) {
    // Walks the bytes by hand and not through the library's own reader, so a mistake shared by
    // encoder and reader can't hide. Sub-messages are stepped over whole, so only the outer keys
    // are reported.
    std::vector<std::pair<uint32_t, size_t>> out;
    size_t i = 0;
    // Moves the shared position i past the varint and reports how many bytes it took. Seven bits
    // come from each byte, lowest group first: ac 02 gives 0x2c + (2 << 7) = 300.
    auto varint = [&](size_t& length) {
        uint64_t v = 0;
        length = 0;
        for (int shift = 0; i < b.size(); shift += 7) {
            const uint8_t byte = b[i++];
            ++length;
            v |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                break;
        }
        return v;
    };
    while (i < b.size()) {
        size_t keyLength = 0, valueLength = 0;
        const uint64_t key = varint(keyLength);
        // The low three bits of a key are the wire type and the rest is the field number: 0x2d
        // gives type 5 and field 5. The type is all that is needed to step over the value.
        switch (key & 7) {
        case 0:
            varint(valueLength);
            break;
        case 1:
            i += 8;
            break;
        case 2: {
            size_t l = 0;
            // varint() itself moves i past the length bytes before the payload length is added.
            // This relies on the right side of += being evaluated first, as C++17 guarantees;
            // don't reorder it into a plain sum.
            i += size_t(varint(l));
            break;
        }
        case 5:
            i += 4;
            break;
        default:
            // Without a known length there is no way to find the next key, so the walk ends, the
            // test is marked as failed and the keys found so far are returned.
            ADD_FAILURE() << "wire type " << (key & 7);
            return out;
        }
        // Added only after the value was stepped over, because the varint length is not known
        // before that.
        out.emplace_back(uint32_t(key >> 3), valueLength);
    }
    return out;
}

// Drops the value lengths, for tests that compare only which fields were written and in what
// order.
std::vector<uint32_t> numbersOf(const std::vector<std::pair<uint32_t, size_t>>& keys) {
    std::vector<uint32_t> out;
    for (const auto& k : keys)
        out.push_back(k.first);
    return out;
}

// The names of the top-level entries of a message's text form, in order.
std::vector<std::string> textNames(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.size() > 2 && line[0] == ' ' && line[2] != ' ' && line[2] != '}')
            names.push_back(line.substr(2, line.find_first_of(": ", 2) - 2));
    return names;
}

} // namespace

// The in-ear detector's status snapshot as the accessory handling fills it: keys in field-number order,
// every list element under its own key, and no temperature list when none was filled.
TEST(JXMslMessageTests, AnInEarStatusSnapshotEncodesInFieldOrderOneKeyPerElement) {
    // Fills three lists with fifteen elements each next to single scalars and two sub-messages,
    // and leaves the temperature list alone, so the keys must show 1 + 45 + 4 = 50 entries.
    InEarTransitionEntry entry;
    entry.state = 1, entry.has.state = 1;
    for (int i = 0; i < 15; ++i) {
        StaveMeasurement* m = entry.addOptical();
        // The first value is 0 but present, so all fifteen elements carry a field.
        m->concha = float(i), m->has.concha = 1;
        entry.tip.push_back(float(-i));
        entry.tilt.push_back(float(i));
    }
    entry.mutableMinimum()->concha = 1, entry.minimum->has.concha = 1;
    entry.mutableBaseline()->tragus = 2, entry.baseline->has.tragus = 1;
    entry.runningMinAccepted = true, entry.has.runningMinAccepted = 1;
    // False with its bit set must still produce a key; otherwise one of the four closing numbers
    // expected below would be missing.
    entry.ringBufferUpdated = false, entry.has.ringBufferUpdated = 1;
    // Built in field-number order: the state in field 2, fifteen keys for each of the fields 3, 4
    // and 5, then one each for 6 to 9. A packed list would give one key where fifteen are
    // expected.
    std::vector<uint32_t> expected = {2};
    for (uint32_t field : {3u, 4u, 5u})
        expected.insert(expected.end(), 15, field);
    expected.insert(expected.end(), {6, 7, 8, 9});
    const std::vector<uint8_t> bytes = entry.encoded();
    EXPECT_EQ(numbersOf(topLevelKeys(bytes)), expected);
    InEarTransitionEntry back;
    ASSERT_TRUE(back.decode(bytes.data(), bytes.size()));
    EXPECT_EQ(back.encoded(), bytes);
    EXPECT_TRUE(back.temp.empty());
    // Read with at(), so a list that came back too short throws and fails the test in place of
    // reading past its end.
    EXPECT_EQ(back.tip.at(14), -14.0f);
}

// Decoding cases of the in-ear, call-recording and VO2max classes, each one input against what the
// message holds after it and the bytes it re-encodes to.
TEST(JXMslMessageTests, InEarCallRecordingAndVo2maxRecordsDecodeAsTheFormatSays) {
    // Unlike the table of decoding rules, each input here has to decode, and the bytes written
    // afterwards are compared as well. The second hex string is needed where an input is valid but
    // not in the form our encoder writes.
    struct Case {
        const char* what;
        std::function<std::unique_ptr<PB::Base>()> make;
        const char* hex;
        std::function<void(const PB::Base&)> check;
        const char* reencoded; // nullptr: the input itself
    };
    const std::vector<Case> cases = {
        {"a second oldOpenLid replaces the first whole", [] { return std::make_unique<InEarBaseline>(); },
         "22 05 0d 00 00 80 3f 22 05 15 00 00 00 40",
         [](const PB::Base& b) {
             const auto& m = static_cast<const InEarBaseline&>(b);
             ASSERT_TRUE(m.oldOpenLid);
             // The first oldOpenLid held only field 1 and the second only field 2, so a merge of
             // the two would show up as concha still being present.
             EXPECT_FALSE(m.oldOpenLid->has.concha) << "nothing of the first is merged";
             EXPECT_TRUE(m.oldOpenLid->has.tragus);
             EXPECT_EQ(m.oldOpenLid->tragus, 2.0f);
         },
         "22 05 15 00 00 00 40"},
        {"a packed variance run gives every value", [] { return std::make_unique<InEarOptical>(); },
         "52 0c 00 00 80 3f 00 00 00 40 00 00 40 40",
         [](const PB::Base& b) {
             // The packed input takes 14 bytes and comes back as 15: the one key 52 with its
             // length turns into the key 55 before each of the three floats.
             EXPECT_EQ(static_cast<const InEarOptical&>(b).variance, (std::vector<float>{1, 2, 3}));
         },
         "55 00 00 80 3f 55 00 00 00 40 55 00 00 40 40"},
        {"a field 1 of a recorded call is skipped as unknown",
         [] { return std::make_unique<IntersiloVellumCodingData>(); }, "08 05 1a 03 51 4a 42",
         [](const PB::Base& b) {
             // 08 05 is field 1 as a varint, which this class doesn't know. It is read past and
             // forgotten, so only field 3 with the three letters is written again.
             const auto& m = static_cast<const IntersiloVellumCodingData&>(b);
             ASSERT_TRUE(m.toName);
             EXPECT_EQ(*m.toName, "QJB");
             EXPECT_FALSE(m.fromName);
             EXPECT_FALSE(m.codedInvocation);
         },
         "1a 03 51 4a 42"},
        {"negative int32 codes of a VO2max input take ten bytes and come back",
         [] { return std::make_unique<VO2MaxInput>(); },
         "18 ff ff ff ff ff ff ff ff ff 01 38 fe ff ff ff ff ff ff ff ff 01 60 f9 ff ff ff ff ff ff ff ff 01",
         [](const PB::Base& b) {
             // The first byte of each value tells them apart: ff for -1, fe for -2 and f9 for -7,
             // each followed by the same sign-extension bytes up to the tenth.
             const auto& m = static_cast<const VO2MaxInput&>(b);
             EXPECT_EQ(m.metSource, -1);
             EXPECT_EQ(m.gradeType, -2);
             EXPECT_EQ(m.workoutType, -7);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = c.make();
        const std::vector<uint8_t> bytes = fromHex(c.hex);
        ASSERT_TRUE(m->decode(bytes.data(), bytes.size()));
        c.check(*m);
        // Compared as text, so the hex strings in the table must use the lower-case, single-spaced
        // form that hexOf gives.
        EXPECT_EQ(hexOf(*m), c.reencoded ? c.reencoded : c.hex);
    }
}

TEST(JXMslMessageTests, FallStatsWithEveryFieldEncodesFieldsOneToThirtyThreeWithFullTimeStamps) {
    FallStats f;
    f.seq = 1, f.has.seq = 1;
    // The three time stamps all have bit 63 set. Nine varint bytes carry only 63 bits, so each
    // value needs a tenth, and any detour through a narrower type would show.
    f.aopTsNow = ~0ULL, f.has.aopTsNow = 1;
    f.aopTsSensor = 1ULL << 63, f.has.aopTsSensor = 1;
    f.peakTimestamp = 0x8000000000000001ULL, f.has.peakTimestamp = 1;
    // The 24 float members are gathered by address so that one loop can fill them. With the four
    // fields set above and the five set below they make up the 33 fields of the record.
    float* floats[] = {&f.magMax, &f.xMin, &f.xMax, &f.yMin, &f.yMax, &f.zMin, &f.zMax, &f.xZCTime, &f.yZCTime,
                       &f.zZCTime, &f.jerkVectorMagMax, &f.xJerkScalarMagMax, &f.yJerkScalarMagMax,
                       &f.zJerkScalarMagMax, &f.accelPathLength, &f.minInertialZ, &f.angleChangePreImpact,
                       &f.angleChangePostImpact, &f.maxAngleChangePreImpact, &f.maxAngleChangePostImpact,
                       &f.posteriorRatio, &f.sumDeltaAngles, &f.extrapolatedMaxMinusMin,
                       &f.extrapolatedMaxAccelNorm};
    // Adding a half gives each member its own value, and one that a float holds exactly, so a
    // round trip can be compared without a tolerance.
    for (size_t i = 0; i < std::size(floats); ++i)
        *floats[i] = float(i) + 0.5f;
    // Presence bits are bit-fields and have no address, so they can't go through an array like the
    // values; the chained assignments hand the 1 along from right to left.
    f.has.magMax = f.has.xMin = f.has.xMax = f.has.yMin = f.has.yMax = f.has.zMin = f.has.zMax = 1;
    f.has.xZCTime = f.has.yZCTime = f.has.zZCTime = f.has.jerkVectorMagMax = f.has.xJerkScalarMagMax = 1;
    f.has.yJerkScalarMagMax = f.has.zJerkScalarMagMax = f.has.accelPathLength = f.has.minInertialZ = 1;
    f.has.angleChangePreImpact = f.has.angleChangePostImpact = f.has.maxAngleChangePreImpact = 1;
    f.has.maxAngleChangePostImpact = f.has.posteriorRatio = f.has.sumDeltaAngles = 1;
    f.has.extrapolatedMaxMinusMin = f.has.extrapolatedMaxAccelNorm = 1;
    f.fallType = -3, f.has.fallType = 1;
    f.isFall = 1, f.has.isFall = 1;
    // Present with value zero, so field 31 to 33 and all others must appear without a gap even
    // where a value is 0.
    f.simulated = 0, f.has.simulated = 1;
    f.trialCount = 4, f.has.trialCount = 1;
    f.crown = -1, f.has.crown = 1;
    const std::vector<uint8_t> bytes = f.encoded();
    const auto keys = topLevelKeys(bytes);
    std::vector<uint32_t> expected;
    for (uint32_t n = 1; n <= 33; ++n)
        expected.push_back(n);
    EXPECT_EQ(numbersOf(keys), expected);
    // Stops the test before the indexing below if a key is missing. With 33 keys in order, field n
    // sits at index n - 1.
    ASSERT_EQ(keys.size(), 33u);
    for (uint32_t n : {2u, 3u, 18u})
        EXPECT_EQ(keys[n - 1].second, 10u) << "field " << n;
    FallStats back;
    ASSERT_TRUE(back.decode(bytes.data(), bytes.size()));
    EXPECT_EQ(back.aopTsNow, ~0ULL);
    EXPECT_EQ(back.aopTsSensor, 1ULL << 63);
    EXPECT_EQ(back.peakTimestamp, 0x8000000000000001ULL);
    EXPECT_EQ(back.fallType, -3);
    // Equal bytes after the round trip cover the 24 floats and the small integers that are not
    // compared one by one.
    EXPECT_EQ(back.encoded(), bytes);
}

TEST(JXMslMessageTests, LocationAndMetsRecordsPrintTheirFieldsInByteOrderOfTheNames) {
    MotionGPSLocation l;
    // Only the fourteen doubles get a value. The other seven fields are marked present with their
    // initial values, which is enough because the test looks at names and not at what is printed
    // behind them.
    double* doubles[] = {&l.timestamp, &l.latitude, &l.longitude, &l.speed, &l.speedAccuracy,
                         &l.horizontalAccuracy, &l.course, &l.courseAccuracy, &l.altitude, &l.verticalAccuracy,
                         &l.timestampGps, &l.odometer, &l.deltaDistance, &l.deltaDistanceAccuracy};
    for (double* d : doubles)
        *d = 1;
    l.has.timestamp = l.has.latitude = l.has.longitude = l.has.speed = l.has.speedAccuracy = 1;
    l.has.horizontalAccuracy = l.has.course = l.has.courseAccuracy = l.has.altitude = 1;
    l.has.verticalAccuracy = l.has.timestampGps = l.has.odometer = l.has.deltaDistance = 1;
    l.has.deltaDistanceAccuracy = l.has.type = l.has.undulation = l.has.undulationModel = 1;
    l.has.horzUncSemiMaj = l.has.horzUncSemiMin = l.has.horzUncSemiMajAz = l.has.originDevice = 1;
    // Byte order puts a name before longer names that begin with it, so course comes before
    // courseAccuracy, and horizontalAccuracy comes before the horzUnc names because i sorts before
    // z.
    EXPECT_EQ(textNames(l.text("l")),
              (std::vector<std::string>{"altitude", "course", "courseAccuracy", "deltaDistance",
                                        "deltaDistanceAccuracy", "horizontalAccuracy", "horzUncSemiMaj",
                                        "horzUncSemiMajAz", "horzUncSemiMin", "latitude", "longitude", "odometer",
                                        "originDevice", "speed", "speedAccuracy", "timestamp", "timestampGps",
                                        "type", "undulation", "undulationModel", "verticalAccuracy"}));
    MetsInfo m;
    m.has.mets = m.has.metsHR = m.has.metsWR = m.has.source = m.has.metsDiff = 1;
    // Capital letters follow their byte values, D before H before W, and mets comes first as the
    // shared beginning. The encoding below is untouched by this and runs from field 1 to 5.
    EXPECT_EQ(textNames(m.text("m")), (std::vector<std::string>{"mets", "metsDiff", "metsHR", "metsWR", "source"}));
    EXPECT_EQ(numbersOf(topLevelKeys(m.encoded())), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

// The fused device-motion record: its text names every field in byte order of the names, its encoding
// keeps field-number order; and of two filter corrections under one key the second one stands whole.
TEST(JXMslMessageTests, DeviceMotionPrintsByNameEncodesByNumberAndACorrectionKeepsTheSecond) {
    // Marks all 23 fields as present without giving values: names and keys depend on the bits
    // alone, so the initial values will do.
    DeviceMotion m;
    m.has.timestamp = m.has.quaternionX = m.has.quaternionY = m.has.quaternionZ = m.has.quaternionW = 1;
    m.has.userAccelerationX = m.has.userAccelerationY = m.has.userAccelerationZ = 1;
    m.has.rotationRateX = m.has.rotationRateY = m.has.rotationRateZ = 1;
    m.has.magneticFieldX = m.has.magneticFieldY = m.has.magneticFieldZ = 1;
    m.has.magneticFieldCalibrationLevel = m.has.magneticHeading = m.has.trueHeading = m.has.accuracy = 1;
    m.has.mode = m.has.clientID = m.has.status = m.has.variant = m.has.isGyroOn = 1;
    const std::vector<std::string> names = textNames(m.text("m"));
    // Has to stop the test on a wrong count, since the ranges below step three entries in from the
    // front and two from the back.
    ASSERT_EQ(names.size(), 23u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"accuracy", "clientID", "isGyroOn"}));
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"userAccelerationZ", "variant"}));
    std::vector<uint32_t> numbers;
    for (uint32_t n = 1; n <= 23; ++n)
        numbers.push_back(n);
    EXPECT_EQ(numbersOf(topLevelKeys(m.encoded())), numbers);

    // residual {1} in the first correction, dx {2} in the second.
    const std::vector<uint8_t> twice = fromHex("0a 05 25 00 00 80 3f 0a 05 2d 00 00 00 40");
    // Both wrappers keep their correction in field 1, so the same bytes serve for either class and
    // the rule is checked on both.
    for (bool course : {false, true}) {
        SCOPED_TRACE(course ? "CourseCorrection" : "CompassCorrection");
        std::unique_ptr<PB::Base> message;
        if (course)
            message = std::make_unique<CourseCorrection>();
        else
            message = std::make_unique<CompassCorrection>();
        ASSERT_TRUE(message->decode(twice.data(), twice.size()));
        // Each class has its own correction member, not one reached through the base, so the cast
        // depends on which class was made above. The raw pointer only borrows; the message stays
        // the owner.
        const DeviceMotionCorrection* c = course ? static_cast<CourseCorrection&>(*message).correction.get()
                                                 : static_cast<CompassCorrection&>(*message).correction.get();
        ASSERT_TRUE(c);
        // The first correction held only residual, field 4, and the second only dx, field 5. An
        // empty residual therefore proves that nothing of the first was kept.
        EXPECT_TRUE(c->residual.empty());
        EXPECT_EQ(c->dx, std::vector<float>{2.0f});
        EXPECT_EQ(hexOf(*message), "0a 05 2d 00 00 00 40");
    }
}

}  // namespace jx_msl_message_tests
