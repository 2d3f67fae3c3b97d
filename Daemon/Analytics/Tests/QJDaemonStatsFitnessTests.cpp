// The hub's queried fitness records (all-day fitness with its fall figures, GNSS-less runs, the daily
// companion summary), read back from the metrics service's journal.
#include "Daemon/Analytics/Tests/QJDaemonStatsTestSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace T = QJDaemonStats_Type;
using qjtest::lastMessage;
using qjtest::TestHub;

namespace {

// Both bits lie above the low 32, so the 1 is widened before the shift; shifting a plain int by 33
// is undefined.
constexpr uint64_t kFallBit = uint64_t(1) << 33;
constexpr uint64_t kAnomalyBit = uint64_t(1) << 34;

// Adds to the shared fixture one setter for each of the three inputs that decide whether fall
// figures are sent: the device's capability word, the user's switch and the consent to submit
// health data. They write under the test's temporary root or into preferences, and the tests that
// use them call them before building their hub.
class DaemonStatsFitnessTest : public qjtest::DaemonStatsTest {
protected:
    // A device whose capability word is exactly word's bits added to hardware 65's (which has neither
    // fall bit).
    void useCapabilities(uint64_t word) {
        // The word is stored as a signed number with the same bits, since the cast changes only
        // the type.
        pvtest::writeDeviceProfile(
            root, PVDictionary::create(
                      {{"Answers", PVDictionary::create({{"ExtraMotionCapabilities",
                                                          PVNumber::createSInt64(int64_t(word))}})}}));
        // The caches are dropped after the profile is written, so that the next query sees the new
        // word. One test changes the word from case to case, and an answer kept from an earlier
        // case would spoil the next.
        QJPlatformInfo::resetCachesForTesting(65);
    }
    // Consent is stored as a managed preference in an XML property list. A refusal writes an
    // explicit false and does not leave the key out, so the tests here do not cover a missing key.
    void consent(bool allowed) {
        auto d = PVDictionary::create(
            {{PVManagedConfiguration::kHealthDataSubmissionAllowedKey, PVBoolean::create(allowed)}});
        PVDataRef data = PVPropertyListCreateData(d, kPVPropertyListXMLFormat_v1_0);
        root.writeFile(std::string("private/var/Managed Preferences/mobile/") +
                           PVManagedConfiguration::kDomain + ".plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    }
    // Three states are possible: on, off and absent. An empty optional passes a null value where a
    // stored boolean would go, which keeps "never set" apart from "set to off".
    void fallSwitch(std::optional<bool> on) {
        PVPreferences::setValue("SOSOrreryTriggersEmergencySOSKey",
                                on ? PVTypeRef(PVBoolean::create(*on)) : PVTypeRef(), "com.veltrix.SOS",
                                "mobile");
    }

    // A record with every fall figure group represented, shared by the tests so that each changes
    // just what it needs. Array slot n goes to the message field numbered n + 1, so slots 0 and 5
    // of fallStatistics end up in fallstatistics1 and fallstatistics6. Slot 1 of the predictor
    // values stays empty to show that an empty slot sends nothing. NumFallAlerts and its
    // neighbours are filled, but the recovery count is left alone, so that a true 0 can be told
    // from a withheld value.
    static T::MotionFitnessAllDay record() {
        T::MotionFitnessAllDay r;
        r.valid = true;
        r.timestamp = 20;
        r.walkCalibrationAvailable = true;
        r.pctEMThreshold = 30;
        r.pctCaloriesFrozen = 3;
        r.numPushFailures = 2;
        r.pctAllDayCaloriesFromGrade = 9;
        r.numFallEvents = 5;
        r.userAgeGroupSet = true;
        r.userAgeGroup = 1;
        r.NumFallAlerts = 4;
        r.NumUserResponseDismissed = 2;
        r.NumUserResponseAutomaticActionRequested = 1;
        r.fallEventDurations = {1.5f, 2.25f};
        r.fallStatistics[0] = {7, -8};
        r.fallStatistics[5] = {9};
        // 65535 is the largest value 16 bits can hold; it must arrive as 65535 and not as -1.
        r.workoutPredictorValues[0] = {1, 65535};
        r.workoutPredictorValues[2] = {300};
        r.timesSinceLastAlert = {-1.0f, 3600.0f};
        return r;
    }
};

// Fall figures need all three conditions at once: the switch on, at least one of the two
// capability bits, and consent. The first two cases show that either bit will do, and each later
// case takes away a single condition, so a failure points at the check that broke.
TEST_F(DaemonStatsFitnessTest, FallFiguresGoOutOnlyWithTheSwitchACapabilityAndConsent) {
    struct Case {
        const char* name;
        uint64_t caps;
        std::optional<bool> fallSwitch;
        bool consent;
        bool fallData;
    };
    const Case cases[] = {
        {"fall bit, switch on, consent", kFallBit, true, true, true},
        {"anomaly bit, switch on, consent", kAnomalyBit, true, true, true},
        {"no fall capability", 0, true, true, false},
        {"switch off", kFallBit, false, true, false},
        {"switch absent", kFallBit, std::nullopt, true, false},
        {"no consent", kFallBit, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useCapabilities(c.caps);
        fallSwitch(c.fallSwitch);
        consent(c.consent);
        mtx::testing::reset();
        // A new hub is built for each case, after the settings are in place, so that nothing read
        // under an earlier case's settings can carry over.
        TestHub hub;
        hub.submitMetric(record());
        const auto sent = lastMessage<mtx::metrics::MotionFitnessAllDay>(0xa0013);
        EXPECT_EQ(sent.healthdatasubmissionallowed(), c.consent);
        // The enabled flag follows the capability and the switch but not consent. In the "no
        // consent" case it is true while the figures themselves are withheld, so it must not be
        // read as a sign that they were sent.
        EXPECT_EQ(sent.falldetectionenabled(), c.caps != 0 && c.fallSwitch.value_or(false));
        // The other figures go out either way.
        EXPECT_TRUE(sent.walkcalibrationavailable());
        EXPECT_EQ(sent.pctemthreshold(), 30);
        EXPECT_EQ(sent.pctcaloriesfrozen(), 3);
        EXPECT_EQ(sent.numpushfailures(), 2);
        EXPECT_EQ(sent.pctalldaycaloriesfromgrade(), 9);
        EXPECT_EQ(std::vector<uint32_t>(sent.workoutpredictorvalues1().begin(),
                                        sent.workoutpredictorvalues1().end()),
                  (std::vector<uint32_t>{1, 65535}));
        EXPECT_EQ(sent.workoutpredictorvalues2_size(), 0);
        EXPECT_EQ(sent.workoutpredictorvalues3(0), 300u);
        // The record's own time of 20 seconds is sent, neither replaced by the submission time nor
        // cut to a coarser step: 978307200 + 20 seconds, in milliseconds.
        EXPECT_EQ(sent.timestamp(), 978307220000u);
        if (c.fallData) {
            EXPECT_EQ(sent.numfallevents(), 5);
            EXPECT_EQ(sent.numfallalerts(), 4);
            EXPECT_EQ(sent.numuserresponsedismissed(), 2);
            EXPECT_EQ(sent.numuserresponseautomaticactionrequested(), 1);
            // The record never set this count, so 0 here is a real figure. Withheld counts are -1,
            // as the other branch checks.
            EXPECT_EQ(sent.numrecoveryevents(), 0);
            EXPECT_EQ(std::vector<int32_t>(sent.fallstatistics1().begin(), sent.fallstatistics1().end()),
                      (std::vector<int32_t>{7, -8}));
            EXPECT_EQ(sent.fallstatistics6_size(), 1);
            EXPECT_EQ(sent.useragegroup(), 1u);
            EXPECT_EQ(sent.falleventdurations_size(), 2);
            EXPECT_FLOAT_EQ(sent.timessincelastalert(1), 3600.0f);
            // No opt-in stored: the largest time, beyond a float.
            EXPECT_TRUE(std::isinf(sent.timesincefalldetectionoptin()));
        } else {
            // Withheld counts are sent as -1, not left out or zeroed, so a reader of the metric
            // can tell "not allowed" from "no falls".
            EXPECT_EQ(sent.numfallevents(), -1);
            for (int32_t value :
                 {sent.numfallalerts(), sent.numrecoveryevents(), sent.numgatedfallalertsoffwrist(),
                  sent.numgatedfallalertsoncharger(), sent.numuserresponseconfirmedactionrequested(),
                  sent.numuserresponseconfirmednoactionrequested(), sent.numuserresponsedismissed(),
                  sent.numuserresponserejected(), sent.numuserresponseautomaticactionrequested()})
                EXPECT_EQ(value, -1);
            // Sizes cannot be negative, so a sum of 0 proves that each of these lists is empty.
            EXPECT_EQ(sent.fallstatistics1_size() + sent.fallstatistics6_size() +
                          sent.falleventdurations_size() + sent.timessincelastalert_size(),
                      0);
            // These two fields have no -1 marker; when withheld they are simply not set.
            EXPECT_FALSE(sent.has_useragegroup());
            EXPECT_FALSE(sent.has_timesincefalldetectionoptin());
        }
        // The line shows what was collected.
        EXPECT_TRUE(log.contains(
            "numPushFailures,2,pctAllDayEMOnGrade,0,pctAllDayCaloriesFromGrade,9,numFallEvents,5"));
    }
}

TEST_F(DaemonStatsFitnessTest, NoAgeGroupWhenUnsetAndTheTimeSinceTheOptIn) {
    useCapabilities(kFallBit);
    fallSwitch(true);
    consent(true);
    TestHub hub;
    auto r = record();
    r.userAgeGroupSet = false;
    // The opt-in time is stored as a keyed archive of a date, 250 seconds before now, and the hub
    // is expected to report the difference.
    auto data = PVKeyedArchiveCreateData(PVDate::create(PVAbsoluteTimeGetCurrent() - 250));
    ASSERT_TRUE(data);
    // The entry is stored after the hub was built and replaced again further down, with the same
    // hub in use. Both results are expected to follow, so the opt-in time has to be read at each
    // submission and not once at construction.
    QJDaemonCache::instance()->set("FallDetectionOptInTime", PVTypeRef(data));
    hub.submitMetric(r);
    auto sent = lastMessage<mtx::metrics::MotionFitnessAllDay>(0xa0013);
    EXPECT_FALSE(sent.has_useragegroup());
    // A missing age group holds back that one field; the fall counts still go out.
    EXPECT_EQ(sent.numfallevents(), 5);
    EXPECT_NEAR(sent.timesincefalldetectionoptin(), 250.0f, 0.01f);

    // Something stored that is not a date counts as no opt-in, with a line.
    QJDaemonCache::instance()->set("FallDetectionOptInTime",
                                   PVTypeRef(PVKeyedArchiveCreateData(PVString::create("x"))));
    hub.submitMetric(r);
    sent = lastMessage<mtx::metrics::MotionFitnessAllDay>(0xa0013);
    EXPECT_TRUE(std::isinf(sent.timesincefalldetectionoptin()));
    EXPECT_TRUE(log.contains("Failed to read the opt in timestamp."));
}

TEST_F(DaemonStatsFitnessTest, DailySummaryAndGnssLessRuns) {
    TestHub hub;
    // The fields are filled by position, so their order in the type matters: the 4 is the
    // timestamp and the last true is companionOnlyNoGPSRun, as the log line below shows.
    T::MotionNoGPSRunAllDay runs{true, 4, "", true};
    hub.submitMetric(runs);
    EXPECT_TRUE(lastMessage<mtx::metrics::MotionNoGPSRunAllDay>(0xa0017).companiononlynogpsrun());
    EXPECT_TRUE(log.contains("metric.timestamp,4.000,companionOnlyNoGPSRun,1"));

    struct Case {
        int32_t wearableType;
        bool sent;
    };
    // 0 and 4 are values of the enumeration, but 3, which lies between them, is not. A check
    // against the lowest and highest value would let 3 through, so each value has to be tested for
    // membership. -1 covers the negative side.
    for (const Case c : {Case{0, true}, Case{4, true}, Case{3, false}, Case{-1, false}}) {
        T::MotionFitnessDaily daily;
        daily.valid = true;
        daily.wearableType = c.wearableType;
        daily.companionStepsPerDay = 5000;
        daily.coarseLocationLat = -33;
        daily.watchConnectedTime = 7200;
        daily.fitnessAppUser = true;
        hub.submitMetric(daily);
        const auto sent = lastMessage<mtx::metrics::MotionFitnessDaily>(0xa0019);
        SCOPED_TRACE(c.wearableType);
        // Both strings go out even when empty.
        EXPECT_TRUE(sent.has_userid());
        EXPECT_TRUE(sent.has_accessorymodel());
        EXPECT_EQ(sent.userid(), "");
        EXPECT_EQ(sent.has_wearabletype(), c.sent);
        // The number is compared only when the field is present, because an unset field reads as
        // its default and would say nothing about what was sent.
        if (c.sent) {
            EXPECT_EQ(int(sent.wearabletype()), c.wearableType);
        }
        // The remaining figures must arrive in every case: an unknown wearable type costs the
        // message that one field, not the whole record.
        EXPECT_EQ(sent.companionstepsperday(), 5000);
        EXPECT_EQ(sent.coarselocationlat(), -33);
        EXPECT_EQ(sent.watchconnectedtime(), 7200);
        EXPECT_TRUE(sent.fitnessappuser());
    }
    EXPECT_TRUE(log.contains("#mtx value outside its enumeration not sent"));
}

} // namespace
