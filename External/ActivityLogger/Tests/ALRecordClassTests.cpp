// The record classes against golden bytes (checked with protoc --decode_raw, and protoc --encode for the
// opposite direction) and the cases where a class differs from its neighbours.
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALCalorimetry.h"
#include "External/ActivityLogger/ALElevation.h"
#include "External/ActivityLogger/ALHeartRate.h"
#include "External/ActivityLogger/ALMotionState.h"
#include "External/ActivityLogger/ALPaircastStatus.h"
#include "External/ActivityLogger/ALSedentaryAlarm.h"
#include "External/ActivityLogger/ALStepCount.h"
#include "External/ActivityLogger/ALWorkout.h"
#include "External/ActivityLogger/QJAuthSyncVectorClock.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/PB/PBReader.h"
#include "Platform/Testing/PVRunProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

// This file's own names stay its own when the program is compiled in unity batches.
namespace al_record_class_tests {

namespace {

using Bytes = std::vector<uint8_t>;

std::string toHex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", bytes[i]);
        out += buf;
    }
    return out;
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte)
        out.push_back(uint8_t(std::strtoul(byte.c_str(), nullptr, 16)));
    return out;
}

bool decode(ALRecord& record, const Bytes& bytes) {
    PB::Reader reader(bytes.data(), bytes.size());
    return record.readFrom(reader);
}

std::string testDir() {
    return ALRECORD_TEST_DIR;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// protoc --decode_raw of the bytes; false when protoc cannot run or fails.
bool decodeRaw(const Bytes& bytes, std::string& out) {
    return pvtest::runProgram({QJ_PROTOC, "--decode_raw"}, out, std::string(bytes.begin(), bytes.end()));
}

struct Golden {
    const char* name;
    size_t size; // the encoding's length
    std::function<std::shared_ptr<ALRecord>(bool fill)> make; // the golden record, or a new one
};

template <class T> Golden golden(const char* name, size_t size, std::function<void(T&)> fill) {
    return {name, size, [fill](bool filled) {
                auto r = std::make_shared<T>();
                if (filled)
                    fill(*r);
                return std::shared_ptr<ALRecord>(r);
            }};
}

std::vector<Golden> goldens() {
    return {
        golden<ALActivityLog>("ALActivityLogTimestampOnly", 9, [](ALActivityLog& m) { m.setTimestamp(1.5); }),
        golden<ALActivityLog>("ALActivityLogTwoPayloads", 0,
                              [](ALActivityLog& m) {
                                  m.setTimestamp(800000000);
                                  m.mutableStepCountData().setCount(12);
                                  m.mutablePaircastStatus().setConnectionStatus(1);
                              }),
        golden<ALActivityOverrideMsg>("ALActivityOverrideMsg", 0,
                                      [](ALActivityOverrideMsg& m) {
                                          m.setOverrideAction(ALActivityOverrideMsg::kOverrideActionNone);
                                          m.mutableActivity().setType(ALQJMotionActivity::kTypeRowing);
                                      }),
        golden<ALJXMotionContextMotionState>("ALJXMotionContextMotionStateNew", 4,
                                             [](ALJXMotionContextMotionState&) {}),
        golden<ALMotionState>("ALMotionState", 0,
                              [](ALMotionState& m) {
                                  m.mutableMotion().setType(ALJXMotionContextMotionState::kTypeWalking);
                                  m.mutableMotion().setConfidence(2);
                                  m.setRegularEntry(true);
                              }),
        golden<ALQJMotionActivity>("ALQJMotionActivityTilt", 0, [](ALQJMotionActivity& m) { m.setTilt(1.5f); }),
        golden<ALQJSedentaryAlarmData>("ALQJSedentaryAlarmDataNew", 15, [](ALQJSedentaryAlarmData&) {}),
        golden<ALQJPaircastStatus>("ALQJPaircastStatusConnected", 2,
                                   [](ALQJPaircastStatus& m) { m.setConnectionStatus(1); }),
        golden<QJAuthSyncVectorClock>("QJAuthSyncVectorClockValue0", 0,
                                      [](QJAuthSyncVectorClock& m) {
                                          m.setKey("kQJToggleNotificationOnWristara");
                                          m.setValue(0);
                                      }),
        golden<ALQJStepCountEntry>("ALQJStepCountEntryNew", 0, [](ALQJStepCountEntry&) {}),
        golden<ALQJStrideCalEntry>("ALQJStrideCalEntryNew", 0, [](ALQJStrideCalEntry&) {}),
        golden<ALQJStrideCalEntryDeprecated>("ALQJStrideCalEntryDeprecatedNew", 0,
                                             [](ALQJStrideCalEntryDeprecated&) {}),
        golden<ALQJOdometer>("ALQJOdometerOnly", 5, [](ALQJOdometer& m) { m.setOdometer(2.0f); }),
        golden<ALJXElevation>("ALJXElevationNew", 2, [](ALJXElevation&) {}),
        golden<ALQJStairClimbingModel>("ALQJStairClimbingModelNew", 5, [](ALQJStairClimbingModel&) {}),
        golden<ALJXWorkoutEvent>("ALJXWorkoutEventEmptySession", 0,
                                 [](ALJXWorkoutEvent& m) { m.setSessionId(PB::Data()); }),
        golden<ALJXFitnessTracking>("ALJXFitnessTrackingDisabled", 2, [](ALJXFitnessTracking&) {}),
        golden<ALQJVerbenaFeatures>("ALQJVerbenaFeaturesNew", 29, [](ALQJVerbenaFeatures&) {}),
        golden<ALQJBodyMetrics>("ALQJBodyMetricsNew", 42, [](ALQJBodyMetrics&) {}),
        golden<ALJXCalorieData>("ALJXCalorieDataNew", 22, [](ALJXCalorieData&) {}),
        golden<ALJXExerciseMinute>("ALJXExerciseMinuteNew", 9, [](ALJXExerciseMinute&) {}),
        golden<ALJXCalorieDataDeprecated>("ALJXCalorieDataDeprecatedNew", 27, [](ALJXCalorieDataDeprecated&) {}),
        golden<ALQJVerbenaDataDeprecated>("ALQJVerbenaDataDeprecatedNew", 8, [](ALQJVerbenaDataDeprecated&) {}),
        golden<ALQJVerbenaDataDeprecated>("ALQJVerbenaDataDeprecatedMinusOne", 0,
                                          [](ALQJVerbenaDataDeprecated& m) { m.setVerbenas(-1); }),
        golden<ALQJSessionMarigold>("ALQJSessionMarigoldOnsetNotSet", 0,
                                    [](ALQJSessionMarigold& m) { m.setOnsetReason(-1); }),
        golden<ALQJSessionMarigold>("ALQJSessionMarigoldPersistedMinHR", 0,
                                    [](ALQJSessionMarigold& m) { m.setPersistedMinHR(50.0f); }),
        golden<ALQJThistleData>("ALQJThistleDataNew", 2, [](ALQJThistleData&) {}),
        golden<ALQJAllDayHeartRate>("ALQJAllDayHeartRateNew", 21, [](ALQJAllDayHeartRate&) {}),
    };
}

// Each golden file holds the bytes in hex on its first line and protoc's raw decoding after it.
// ALRECORD_GOLDEN_WRITE=1 rewrites them from the current encoder (then review the diff).
TEST(ALRecordGolden, EncodingMatchesGoldenBytesAndProtocDecodesThem) {
    const bool rewrite = getenv("ALRECORD_GOLDEN_WRITE") != nullptr;
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.name);
        auto record = g.make(true);
        Bytes bytes = record->data();
        if (g.size) {
            EXPECT_EQ(bytes.size(), g.size);
        }
        const std::string path = testDir() + "/Golden/" + g.name + ".golden";
        if (rewrite) {
            std::string raw;
            ASSERT_TRUE(decodeRaw(bytes, raw));
            std::ofstream(path) << toHex(bytes) << "\n" << raw;
            continue;
        }
        const std::string file = readFile(path);
        ASSERT_FALSE(file.empty()) << path;
        const std::string hexLine = file.substr(0, file.find('\n'));
        EXPECT_EQ(toHex(bytes), hexLine);
        std::string raw;
        if (decodeRaw(fromHex(hexLine), raw))
            EXPECT_EQ(raw, file.substr(file.find('\n') + 1));
        else
            ADD_FAILURE() << "protoc --decode_raw is not available (Tools/install-deps installs it)";
    }
}

// The golden bytes decode into the class and write back the same.
TEST(ALRecordGolden, GoldenBytesDecodeToTheSameRecord) {
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.name);
        auto record = g.make(true);
        const std::string file = readFile(testDir() + "/Golden/" + g.name + ".golden");
        const Bytes bytes = fromHex(file.substr(0, file.find('\n')));
        auto decoded = g.make(false);
        ASSERT_TRUE(decode(*decoded, bytes));
        EXPECT_TRUE(decoded->isEqual(record.get()));
        EXPECT_EQ(decoded->hash(), record->hash());
        EXPECT_EQ(decoded->data(), bytes);
    }
}

// Bytes made by a general Protocol Buffers encoder (protoc --encode) decode into our classes.
TEST(ALRecordGolden, ProtocEncodedBytesDecode) {
    const std::string proto = testDir() + "/Golden/ALRecordGolden.proto";
    auto encode = [&](const char* type, const char* text, Bytes& out) {
        std::string encoded;
        const bool ok = pvtest::runProgram(
            {QJ_PROTOC, std::string("--encode=") + type, "-I", testDir() + "/Golden", proto}, encoded, text);
        out.assign(encoded.begin(), encoded.end());
        return ok;
    };
    Bytes bytes;
    ASSERT_TRUE(encode("ALActivityLog",
                       "timestamp: 2.5\nmotionState { motion { type: 196608 confidence: 1 startTime: 9 } "
                       "regularEntry: true }\nsedentaryAlarmData { firedTime: 3 type: 7 didWake: true "
                       "regularEntry: false }\n",
                       bytes));
    ALActivityLog log;
    ASSERT_TRUE(decode(log, bytes));
    EXPECT_EQ(log.timestamp(), 2.5);
    ASSERT_TRUE(log.motionState() && log.motionState()->motion());
    EXPECT_EQ(log.motionState()->motion()->type(), ALJXMotionContextMotionState::kTypeCyclingLeg);
    EXPECT_EQ(log.motionState()->motion()->startTime(), 9u);
    EXPECT_TRUE(log.motionState()->regularEntry());
    ASSERT_TRUE(log.sedentaryAlarmData());
    EXPECT_EQ(log.sedentaryAlarmData()->type(), ALQJSedentaryAlarmData::kAlarmTypeTestActive);
    EXPECT_TRUE(log.sedentaryAlarmData()->didWake());
    EXPECT_EQ(log.data(), bytes) << "the same fields in the same order";

    ASSERT_TRUE(encode("ALQJSessionMarigold", "activityType: 8\nonsetReason: -1\nlongestDropout: 2\n", bytes));
    ALQJSessionMarigold session;
    ASSERT_TRUE(decode(session, bytes));
    EXPECT_EQ(session.activityType(), ALQJSessionMarigold::kTypeRunning);
    EXPECT_TRUE(session.hasOnsetReason());
    EXPECT_EQ(session.onsetReason(), ALQJSessionMarigold::kOnsetNotSet);
    EXPECT_EQ(session.longestDropout(), 2.0f);
    EXPECT_EQ(session.data(), bytes);

    ASSERT_TRUE(encode("QJAuthSyncVectorClock", "value: 4\n", bytes));
    QJAuthSyncVectorClock clock;
    ASSERT_TRUE(decode(clock, bytes));
    EXPECT_FALSE(clock.hasKey());
    EXPECT_TRUE(clock.hasValue());
    EXPECT_EQ(clock.value(), 4u);
}

TEST(ALRecordClasses, ContainerAndOverride) {
    ALActivityLog log;
    ASSERT_TRUE(decode(log, {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0x02, 0x50, 0x01}));
    ASSERT_TRUE(log.verbenaData());
    EXPECT_TRUE(log.verbenaData()->regularEntry());
    EXPECT_STREQ(log.verbenaData()->className(), "ALQJVerbenaDataDeprecated");

    ALActivityLog a, b;
    a.mutableStepCountData().setCount(1);
    a.mutableOdometer().setOdometer(2);
    b.mutableStepCountData().setCount(1);
    EXPECT_FALSE(a.isEqual(&b));
    b.mutableOdometer().setOdometer(2);
    EXPECT_TRUE(a.isEqual(&b));

    EXPECT_EQ(ALActivityOverrideMsg::overrideActionAsString(2), "(unknown: 2)");
    EXPECT_EQ(ALActivityOverrideMsg::overrideActionAsString(-1), "kOverrideActionNone");
    EXPECT_EQ(ALActivityOverrideMsg::StringAsOverrideAction("other"), -1);
    ALActivityOverrideMsg msg;
    EXPECT_EQ(msg.overrideAction(), 0);
    auto d = msg.dictionaryRepresentation();
    EXPECT_EQ(d->valueForKeyAs<PVString>("overrideAction")->str(), "kOverrideActionClear");
    EXPECT_FALSE(d->containsKey("activity"));
}

// A payload that fails to decode fails the container, which keeps what came before it and the failed
// payload as far as it was read.
TEST(ALRecordClasses, AContainerKeepsWhatWasDecodedBeforeAFailingPayload) {
    ALActivityLog log;
    // Time stamp; step count 5; an odometer whose second float is cut short inside its own length.
    EXPECT_FALSE(decode(log, fromHex("09 00 00 00 00 00 00 F8 3F 3A 02 10 05 "
                                     "8A 01 08 0D 00 00 80 3F 15 00 00")));
    EXPECT_EQ(log.timestamp(), 1.5);
    ASSERT_TRUE(log.stepCountData());
    EXPECT_EQ(log.stepCountData()->count(), 5u);
    ASSERT_TRUE(log.odometer());
    EXPECT_EQ(log.odometer()->distance(), 1.0f);
    // The float that could not be read is flagged present, with 0.
    EXPECT_TRUE(log.odometer()->hasAccuracy());
    EXPECT_EQ(log.odometer()->accuracy(), 0.0f);
}

TEST(ALRecordClasses, MotionStateTypes) {
    EXPECT_EQ(ALJXMotionContextMotionState::typeAsString(196608), "kTypeCyclingLeg");
    EXPECT_EQ(ALJXMotionContextMotionState::typeAsString(0x30080), "(unknown: 196736)");
    EXPECT_EQ(ALJXMotionContextMotionState::StringAsType("kTypeWalking"), 16);
    EXPECT_EQ(ALQJMotionActivity::StringAsType("kTypeWalking"), 4);
    EXPECT_EQ(ALJXMotionContextMotionState::StringAsMounted("kMounted"), 1);
    EXPECT_EQ(ALJXMotionContextMotionState::StringAsMounted("mounted"), 0);
    ALQJMotionActivity activity;
    activity.setTilt(1.5f);
    const Bytes bytes = activity.data();
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[2], 0x35);
    EXPECT_EQ(bytes[7], 0x39);
}

TEST(ALRecordClasses, SedentaryClassesDecodeAlikeButDiffer) {
    ALQJSedentaryAlarmData current;
    current.setType(ALQJSedentaryAlarmData::kAlarmTypeDeskReminder);
    current.setFiredTime(4);
    ALQJSedentaryAlarmDataDeprecated old;
    ASSERT_TRUE(decode(old, current.data()));
    EXPECT_EQ(old.type(), 5);
    EXPECT_EQ(old.firedTime(), 4);
    EXPECT_EQ(old.data(), current.data());
    EXPECT_FALSE(old.isEqual(&current));
    EXPECT_EQ(ALQJSedentaryAlarmData::StringAsType("kAlarmTypeTestActive"), 7);
    EXPECT_EQ(ALQJSedentaryAlarmData::typeAsString(8), "(unknown: 8)");
}

TEST(ALRecordClasses, PairedStatusAndVectorClock) {
    QJAuthSyncVectorClock set, unset;
    set.setKey("k");
    unset.setKey("k");
    set.setValue(0);
    EXPECT_FALSE(set.isEqual(&unset));
    EXPECT_EQ(set.data().size(), 5u);
    EXPECT_EQ(unset.data().size(), 3u);
    unset.setValue(9);
    unset.setHasValue(false);
    EXPECT_EQ(unset.value(), 9u) << "clearing the flag keeps the value";
    ALQJPaircastStatus status;
    status.setConnectionStatus(1);
    auto d = status.dictionaryRepresentation();
    EXPECT_TRUE(d->valueForKeyAs<PVNumber>("connectionStatus"));
    EXPECT_FALSE(d->containsKey("pairedModelId"));
    // A model read from outside that is not UTF-8 stays out of the dictionary form.
    status.setPairedModelId(std::string("\xff\xfe"));
    EXPECT_FALSE(status.dictionaryRepresentation()->containsKey("pairedModelId"));
    status.setPairedModelId("Watch7,1");
    EXPECT_EQ(status.dictionaryRepresentation()->valueForKeyAs<PVString>("pairedModelId")->str(), "Watch7,1");
}

TEST(ALRecordClasses, PerClassConversions) {
    EXPECT_EQ(ALQJOdometer::qualityAsString(4), "(unknown: 4)");
    EXPECT_EQ(ALQJOdometer::StringAsQuality("kMed"), 2);
    EXPECT_EQ(ALJXElevation::sourceAsString(1), "Watch");
    EXPECT_EQ(ALJXCoarseElevation::sourceAsString(1), "kElevationSourceWatch");
    EXPECT_EQ(ALJXCoarseElevation::StringAsSource("Watch"), 0);
    EXPECT_EQ(ALJXWorkoutEvent::workoutEventAsString(4), "kSuggestedStop");
    EXPECT_EQ(ALJXWorkoutEventDeprecated::workoutEventAsString(4), "kSuggestedStart");
    EXPECT_EQ(ALJXWorkoutEvent::StringAsWorkoutEvent("kSuggestedStart"), 0);
    EXPECT_EQ(ALJXWorkoutEvent::workoutTypeAsString(90603), "kTypeOutdoorWheelchair");
    EXPECT_EQ(ALJXWorkoutEvent::StringAsWorkoutType("kTypeRowing"), 2071);
    EXPECT_EQ(ALQJVerbenaFeatures::fEpochTypeAsString(1), "K2560MsType");
    EXPECT_EQ(ALQJVerbenaFeatures::StringAsFEpochType("k2560MsType"), 0);
    EXPECT_EQ(ALJXCalorieData::userMetsSourceAsString(4), "kFitnessMachine");
    EXPECT_EQ(ALJXCalorieDataDeprecated::metSourceAsString(4), "(unknown: 4)");
    EXPECT_EQ(ALQJBodyMetrics::StringAsGender("kGenderFemale"), 1);
    EXPECT_EQ(ALQJSessionMarigold::StringAsOnsetReason("kOnsetTimeout"), 3);

    ALJXElevation elevation;
    elevation.setGradeType(2);
    elevation.setHasGradeType(false);
    EXPECT_EQ(elevation.gradeType(), 0);
    EXPECT_EQ(elevation.data().size(), 2u);
    EXPECT_FALSE(elevation.dictionaryRepresentation()->containsKey("gradeType"));
    ALQJElevationDeprecated old;
    elevation.setSource(1);
    ASSERT_TRUE(decode(old, elevation.data()));
    EXPECT_EQ(old.data(), Bytes({0x08, 0x00}));

    ALJXCalorieDataDeprecated calorie;
    ASSERT_TRUE(decode(calorie, {0x40, 0x05}));
    EXPECT_EQ(calorie.data().size(), 27u);
    EXPECT_EQ(calorie.data()[25], 0x50);

    ALQJVerbenaDataDeprecated verbena;
    verbena.setVerbenas(-1);
    ALQJVerbenaDataDeprecated back;
    ASSERT_TRUE(decode(back, verbena.data()));
    EXPECT_EQ(back.verbenas(), -1);

    ALQJAllDayHeartRate rate;
    rate.setMode(3);
    EXPECT_TRUE(rate.dictionaryRepresentation()->valueForKeyAs<PVNumber>("mode"));

    ALJXWorkoutEvent w1, w2;
    w1.setSessionId(PB::Data("\x01", 1));
    w2.setSessionId(PB::Data("\x02", 1));
    EXPECT_FALSE(w1.isEqual(&w2));
    EXPECT_TRUE(w1.hasSessionId());
}

// The calorie classes: each keeps its own conversions of the one activity list, an unset optional source
// reads, writes and shows as absent, a value outside its list is kept as it is, and a 64-bit total adds
// only its low 32 bits to the hash.
TEST(ALRecordClasses, CalorieRecordsConversionsAndAbsentFields) {
    EXPECT_EQ(ALJXCalorieData::activityTypeAsString(12), "(unknown: 12)");
    EXPECT_EQ(ALJXCalorieData::StringAsActivityType("kTypeRowing"), 2071);
    EXPECT_EQ(ALJXCalorieDataDeprecated::activityTypeAsString(90603), "kTypeOutdoorWheelchair");
    EXPECT_EQ(ALQJVerbenaDataDeprecated::StringAsActivityType("kTypeSwimming"), 18240);
    EXPECT_EQ(ALJXCalorieDataDeprecated::StringAsMetSource("kFitnessMachine"), 0);
    EXPECT_EQ(ALJXCalorieData::truthMetsSourceAsString(4), "kFitnessMachine");
    EXPECT_EQ(ALJXCalorieData::StringAsUserMetsSource("kDefaultValue"), 3);
    EXPECT_EQ(ALJXCalorieData::StringAsTruthMetsSource("kFitnessMachine"), 4);
    EXPECT_EQ(ALJXExerciseMinute::StringAsMode("kModeCoverage"), 2);
    EXPECT_EQ(ALQJBodyMetrics::StringAsGender("female"), 0);
    EXPECT_EQ(ALQJVerbenaFeatures::fEpochTypeAsString(2), "k10240MsType");

    ALJXCalorieData calorie;
    calorie.setUserMetsSource(2);
    calorie.setHasUserMetsSource(false);
    EXPECT_EQ(calorie.userMetsSource(), 0);
    EXPECT_EQ(calorie.data().size(), 22u) << "no tag 5 is written";
    EXPECT_FALSE(calorie.dictionaryRepresentation()->containsKey("userMetsSource"));
    calorie.setActivityType(12);
    ALJXCalorieData back;
    ASSERT_TRUE(decode(back, calorie.data()));
    EXPECT_EQ(back.activityType(), 12);
    EXPECT_TRUE(back.isEqual(&calorie));

    ALJXExerciseMinute minute;
    auto d = minute.dictionaryRepresentation();
    EXPECT_TRUE(d->containsKey("avgIntensity"));
    EXPECT_EQ(d->count(), 1u);
    minute.setMode(1);
    auto mode = minute.dictionaryRepresentation()->valueForKeyAs<PVString>("mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->str(), "kModeBurst");

    ALQJVerbenaDataDeprecated low, wide;
    low.setVerbenas(5);
    wide.setVerbenas((int64_t(1) << 32) + 5);
    EXPECT_EQ(low.hash(), wide.hash());
    EXPECT_FALSE(low.isEqual(&wide));
}

TEST(ALRecordClasses, MotionAndHeartRateDefaultsAndDictionaries) {
    ALJXMotionContextMotionState motion;
    auto d = motion.dictionaryRepresentation();
    EXPECT_EQ(d->count(), 2u);
    EXPECT_EQ(d->valueForKeyAs<PVString>("type")->str(), "kTypeUnknown");
    EXPECT_EQ(d->valueForKeyAs<PVString>("confidence")->str(), "kConfidenceLow");
    motion.setStartTime((uint64_t(1) << 32) + 3);
    EXPECT_TRUE(motion.dictionaryRepresentation()->containsKey("startTime"));
    ALJXMotionContextMotionState low;
    low.setStartTime(3);
    EXPECT_EQ(motion.hash(), low.hash()) << "only the low 32 bits of startTime hash";
    EXPECT_FALSE(motion.isEqual(&low));

    ALQJSessionMarigold session;
    EXPECT_EQ(session.onsetReason(), -1);
    EXPECT_FALSE(session.hasOnsetReason());
    d = session.dictionaryRepresentation();
    EXPECT_EQ(d->count(), 1u);
    EXPECT_EQ(d->valueForKeyAs<PVString>("activityType")->str(), "kTypeUnknown");
    EXPECT_EQ(ALQJSessionMarigold::onsetReasonAsString(-1), "kOnsetNotSet");
    EXPECT_EQ(ALQJSessionMarigold::onsetReasonAsString(4), "(unknown: 4)");
    EXPECT_EQ(ALQJSessionMarigold::StringAsOnsetReason("kOnsetnotset"), -1);
    session.setOnsetReason(-1);
    const Bytes bytes = session.data();
    ASSERT_EQ(bytes.size(), 14u);
    EXPECT_EQ(bytes[2], 0xA0);
    EXPECT_EQ(bytes[3], 0x01);
    ALQJSessionMarigold back;
    ASSERT_TRUE(decode(back, bytes));
    EXPECT_TRUE(back.hasOnsetReason());
    EXPECT_EQ(back.onsetReason(), -1);
    EXPECT_TRUE(back.isEqual(&session));

    ALQJAllDayHeartRate rate;
    rate.setMode(2);
    EXPECT_TRUE(PVCast<PVNumber>(rate.dictionaryRepresentation()->valueForKey("mode")));
    EXPECT_EQ(rate.dictionaryRepresentation()->count(), 4u);
}

std::vector<std::string> sortedKeys(const ALRecord& record) {
    std::vector<std::string> keys = record.dictionaryRepresentation()->keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The pedometer classes: which fields a new record shows, where a has-flag tells two records apart, and
// that the two stride-calibration layouts do not read each other's bytes.
TEST(ALRecordClasses, PedometerRecordsShowAndCompareByTheirLabels) {
    EXPECT_EQ(sortedKeys(ALQJStepCountEntry()),
              (std::vector<std::string>{"count", "distance", "floorsAscended", "floorsDescended", "regularEntry"}));
    ALQJOdometer odometer;
    odometer.setOdometer(2.0f);
    EXPECT_EQ(sortedKeys(odometer), std::vector<std::string>{"odometer"});
    EXPECT_EQ(ALQJOdometer::StringAsQuality("kmed"), 0);
    EXPECT_EQ(ALQJOdometer::StringAsQuality(""), 0);

    // regularEntry is required in the step count, optional in the stride calibration.
    ALQJStepCountEntry stepsUnset, stepsFalse;
    stepsFalse.setRegularEntry(false);
    EXPECT_TRUE(stepsUnset.isEqual(&stepsFalse));
    ALQJStrideCalEntry strideUnset, strideFalse;
    strideFalse.setRegularEntry(false);
    EXPECT_FALSE(strideUnset.isEqual(&strideFalse));
    EXPECT_TRUE(strideFalse.dictionaryRepresentation()->containsKey("regularEntry"));

    ALQJStrideCalEntry stride;
    stride.setPacebin(3);
    stride.setKvalue(1.25f);
    stride.setKvalueTrack(0.5f);
    stride.setScore(0.75f);
    stride.setTimestamp(100.0);
    // The layouts' tags name fields of other widths, read by the field's kind whatever the key says, so the
    // bytes may even run out: whatever is read is not the values written.
    ALQJStrideCalEntryDeprecated old;
    (void)decode(old, stride.data());
    EXPECT_NE(old.pacebin(), 3u);
    EXPECT_NE(old.kvalue(), 1.25);
    EXPECT_FALSE(old.hasTimestamp() && old.timestamp() == 100.0);
}

// The workout classes: a new event shows its two required fields, 4 and 5 are read by each layout's own
// table, values outside the lists show as unknown in both, and the session identifier takes part in
// equality only where it is set.
TEST(ALRecordClasses, WorkoutEventsReadTheirOwnTables) {
    ALJXWorkoutEvent fresh;
    EXPECT_EQ(sortedKeys(fresh), (std::vector<std::string>{"startTime", "workoutEvent"}));
    EXPECT_EQ(fresh.dictionaryRepresentation()->valueForKeyAs<PVString>("workoutEvent")->str(), "kDidStart");

    struct Case {
        int32_t value;
        const char* current;
        const char* deprecated;
    };
    for (const Case& c : {Case{4, "kSuggestedStop", "kSuggestedStart"}, Case{5, "kPrediction", "kSuggestedStop"},
                          Case{6, "(unknown: 6)", "(unknown: 6)"}}) {
        EXPECT_EQ(ALJXWorkoutEvent::workoutEventAsString(c.value), c.current);
        EXPECT_EQ(ALJXWorkoutEventDeprecated::workoutEventAsString(c.value), c.deprecated);
    }
    EXPECT_EQ(ALJXWorkoutEventDeprecated::StringAsWorkoutEvent("kSuggestedStop"), 5);
    EXPECT_EQ(ALJXWorkoutEvent::StringAsWorkoutEvent("kSuggestedStop"), 4);
    for (auto asString : {&ALJXWorkoutEvent::workoutTypeAsString, &ALJXWorkoutEventDeprecated::workoutTypeAsString})
        EXPECT_EQ(asString(12), "(unknown: 12)");
    EXPECT_EQ(ALJXWorkoutEventDeprecated::StringAsWorkoutType("kTypeRowing"), 2071);
    EXPECT_EQ(ALJXWorkoutEvent::locationTypeAsString(2), "kOutdoor");
    EXPECT_EQ(ALJXFitnessTracking::StringAsPowerSource("kChargerTypeExternal"), 3);

    ALJXWorkoutEvent a, b;
    a.setWorkoutType(2071);
    b.setWorkoutType(2071);
    EXPECT_TRUE(a.isEqual(&b));
    EXPECT_EQ(a.hash(), b.hash());
    b.setSessionId(PB::Data("\x01", 1));
    EXPECT_FALSE(a.isEqual(&b));

    // The logger gets the dictionary form and encodes what it gives back: a full event survives the trip.
    ALJXWorkoutEvent full;
    full.setWorkoutEvent(1);
    full.setStartTime(10.5);
    full.setEndTime(20.25);
    full.setWorkoutType(90603);
    full.setLocationType(1);
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    full.setSessionId(PB::Data(id, sizeof id));
    auto back = ALJXWorkoutEvent::fromDictionary(*full.dictionaryRepresentation());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(&full));
    EXPECT_EQ(back->data(), full.data());
}

} // namespace

}  // namespace al_record_class_tests
