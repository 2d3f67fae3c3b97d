/*
 * Tests of the simulated time service, driven through its public functions and observed through
 * the pvsim::TimeService controls and journals. The service keeps its state for the whole process,
 * so each test calls reset before its first expectation, and what one test sets must not reach the
 * next. The two tests that read the device profile write one into a fresh temporary root for each
 * case and run under a virtual clock. The two host checks compare the machine's clock and TZ
 * before and after the calls.
 */
#include "Platform/TimeService/PVTimeService.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>

// Covers the order of the pulse journal, its limit of 256 entries, a null source and the untouched
// host clock.
TEST(PVTimeService, PulsesAreJournalledAndTheHostClockIsLeftAlone) {
    pvsim::TimeService::reset();
    // The real clock, not a virtual one. The two pulses below carry times at the very start of
    // 2001, so applying either would move the clock by years, while the 60 second limit further
    // down still allows for a slow run.
    const std::time_t before = std::time(nullptr);
    // A pulse years away from now: were it applied, the host clock would jump.
    EXPECT_TRUE(PVTimeServiceHandleGnssPulse(10, 30, 0, 1000000, "TimeSourceGnss"));
    EXPECT_TRUE(PVTimeServiceHandleGnssPulse(40, 60, 5, 2, "TimeSourceGnssValidPos"));
    auto pulses = pvsim::TimeService::journal();
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].ticksBefore, 10u);
    EXPECT_EQ(pulses[0].ticksAfter, 30u);
    EXPECT_EQ(pulses[0].utcNs, 0);
    EXPECT_EQ(pulses[0].uncertaintyNs, 1000000u);
    EXPECT_EQ(pulses[0].source, "TimeSourceGnss");
    EXPECT_EQ(pulses[1].source, "TimeSourceGnssValidPos");
    EXPECT_LT(std::abs(double(std::time(nullptr) - before)), 60.0);
    // With the two pulses above this makes 302, so the oldest 46 are dropped: the journal then
    // holds those with i from 44 to 299. The null source must be taken and kept as an empty
    // string.
    for (int i = 0; i < 300; ++i)
        PVTimeServiceHandleGnssPulse(uint64_t(i), uint64_t(i), i, 1, nullptr);
    pulses = pvsim::TimeService::journal();
    EXPECT_EQ(pulses.size(), 256u);
    EXPECT_EQ(pulses.back().utcNs, 299);
    EXPECT_EQ(pulses.back().source, "");
    pvsim::TimeService::reset();
    EXPECT_TRUE(pvsim::TimeService::journal().empty());
}

TEST(PVTimeService, ReferenceTimeWithItsReliability) {
    pvsim::TimeService::reset();
    // The -1 values are ones the service never answers here, so an output left unwritten by a
    // successful call would show.
    double reference = -1, uncertainty = -1;
    int reliability = -1;
    EXPECT_FALSE(PVTimeServiceGetReferenceTimeReliability(&reference, &uncertainty, &reliability));
    pvsim::TimeService::setReferenceTime(700000000.0, 0.5, 3);
    ASSERT_TRUE(PVTimeServiceGetReferenceTimeReliability(&reference, &uncertainty, &reliability));
    EXPECT_DOUBLE_EQ(reference, 700000000.0);
    EXPECT_DOUBLE_EQ(uncertainty, 0.5);
    // Nothing has set a reliability since the reset, so this is the default.
    EXPECT_EQ(reliability, 1);
    pvsim::TimeService::setReferenceTimeReliability(0);
    // Null outputs are allowed and skipped; only the reliability is wanted here.
    ASSERT_TRUE(PVTimeServiceGetReferenceTimeReliability(nullptr, nullptr, &reliability));
    EXPECT_EQ(reliability, 0);
    // The reliability is 0 at this point. Setting a new reference alone would keep that 0, so the
    // 1 expected below proves that reset restores it.
    pvsim::TimeService::reset();
    pvsim::TimeService::setReferenceTime(1.0, 1.0, 0);
    ASSERT_TRUE(PVTimeServiceGetReferenceTimeReliability(nullptr, nullptr, &reliability));
    EXPECT_EQ(reliability, 1);
    pvsim::TimeService::reset();
}

// The simulated watch's network reference: the host clock, with the profile's uncertainty and reliability;
// one a test set goes first; a malformed dictionary gives none.
TEST(PVTimeService, TheDeviceProfileGivesTheNetworksReference) {
    // Lets the answered reference be compared with clock.absoluteTime() as equal doubles; with a
    // running clock the two reads would differ.
    pvtest::VirtualClockScope clock;
    pvsim::TimeService::reset();
    struct Case {
        const char* name;
        PVDictionaryRef service; // null: no "TimeService"
        bool answered;
        double uncertainty;
        int reliability;
    };
    auto number = [](double v) { return PVNumber::createDouble(v); };
    // The last two columns are read only where an answer is expected. A fractional reliability
    // refuses the whole reference, although its uncertainty of 0.5 would be enough alone: it does
    // not fall back to the default of 1.
    const Case cases[] = {
        {"none", nullptr, false, 0, 0},
        {"uncertainty only", PVDictionary::create({{"ReferenceUncertainty", number(0.5)}}), true, 0.5, 1},
        {"with reliability",
         PVDictionary::create({{"ReferenceUncertainty", number(2.0)}, {"ReferenceReliability", number(0)}}),
         true, 2.0, 0},
        {"no uncertainty", PVDictionary::create({{"ReferenceReliability", number(1)}}), false, 0, 0},
        {"negative uncertainty", PVDictionary::create({{"ReferenceUncertainty", number(-1)}}), false, 0, 0},
        {"uncertainty a string", PVDictionary::create({{"ReferenceUncertainty", PVString::create("0.5")}}),
         false, 0, 0},
        {"fractional reliability",
         PVDictionary::create({{"ReferenceUncertainty", number(0.5)}, {"ReferenceReliability", number(0.5)}}),
         false, 0, 0},
    };
    for (const Case& c : cases) {
        pvtest::TemporaryRoot root;
        // Without a service a profile is still written, with only a model in it, so the case tests
        // a missing dictionary and not a missing profile.
        PVDictionaryRef profile = c.service ? PVDictionary::create({{"TimeService", c.service}})
                                            : PVDictionary::create({{"Model", PVString::create("sim")}});
        pvtest::writeDeviceProfile(root, profile);
        // Moves the expected time on for each case, so a reference remembered from an earlier case
        // would not match.
        clock.advance(10);
        double reference = -1, uncertainty = -1, age = -1;
        int reliability = -1;
        ASSERT_EQ(PVTimeServiceGetReferenceTimeReliability(&reference, &uncertainty, &reliability), c.answered)
            << c.name;
        if (c.answered) {
            EXPECT_DOUBLE_EQ(reference, clock.absoluteTime()) << c.name;
            EXPECT_DOUBLE_EQ(uncertainty, c.uncertainty) << c.name;
            EXPECT_EQ(reliability, c.reliability) << c.name;
            // The reference is the clock read at the moment of the call, hence an age of 0.
            ASSERT_TRUE(PVTimeServiceGetReferenceTime(nullptr, nullptr, &age));
            EXPECT_DOUBLE_EQ(age, 0) << c.name;
            // A reference set by a test must win over the valid one in the profile. The reset at
            // the end of this block removes it, or the next case would be answered from it and not
            // from its own profile.
            pvsim::TimeService::setReferenceTime(1.0, 3.0, 4.0);
            ASSERT_TRUE(PVTimeServiceGetReferenceTime(&reference, &uncertainty, &age));
            EXPECT_DOUBLE_EQ(reference, 1.0) << c.name;
            EXPECT_DOUBLE_EQ(uncertainty, 3.0) << c.name;
            pvsim::TimeService::reset();
        }
    }
    // The temporary roots are gone by now; the profile is loaded again so that later tests do not
    // get the last case's.
    PVDevice::reload();
}

// Of the four calls only the first is taken. The others each break one rule: a time that is not a
// number, a negative uncertainty, an empty source.
TEST(PVTimeServiceSourceTime, IsJournalledAndRefusedWhenNotFinite) {
    pvsim::TimeService::reset();
    EXPECT_TRUE(PVTimeServiceSetTimeOfSource("HarvestServer", 800000000, 15));
    EXPECT_FALSE(PVTimeServiceSetTimeOfSource("HarvestServer", NAN, 15));
    EXPECT_FALSE(PVTimeServiceSetTimeOfSource("HarvestServer", 1, -1));
    EXPECT_FALSE(PVTimeServiceSetTimeOfSource("", 1, 1));
    const auto journal = pvsim::TimeService::sourceJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].source, "HarvestServer");
    EXPECT_EQ(journal[0].time, 800000000);
    EXPECT_EQ(journal[0].uncertainty, 15);
    pvsim::TimeService::reset();
    EXPECT_TRUE(pvsim::TimeService::sourceJournal().empty());
}

TEST(PVTimeService, BasebandTimeFromTheProfileOrATestWithItsNotification) {
    pvtest::VirtualClockScope clock;
    auto number = [](double v) { return PVNumber::createDouble(v); };
    pvsim::TimeService::reset();
    // An explicit false wins over a usable reference of 0.5, and the number 1 does not count as a
    // true boolean.
    struct Case {
        const char* name;
        PVDictionaryRef service;
        bool active;
    } cases[] = {
        {"no service", nullptr, false},
        {"with the network's reference", PVDictionary::create({{"ReferenceUncertainty", number(0.5)}}), true},
        {"a reference that is none", PVDictionary::create({{"ReferenceUncertainty", number(-1)}}), false},
        {"turned off", PVDictionary::create({{"ReferenceUncertainty", number(0.5)},
                                             {"BasebandTimeActive", PVBoolean::falseValue()}}), false},
        {"active", PVDictionary::create({{"BasebandTimeActive", PVBoolean::trueValue()}}), true},
        {"a number is no answer", PVDictionary::create({{"BasebandTimeActive", number(1)}}), false},
    };
    for (const Case& c : cases) {
        pvtest::TemporaryRoot root;
        pvtest::writeDeviceProfile(root, c.service ? PVDictionary::create({{"TimeService", c.service}})
                                                   : PVDictionary::create({{"Model", PVString::create("sim")}}));
        clock.advance(10);
        EXPECT_EQ(PVTimeServiceIsBasebandTimeActive(), c.active) << c.name;
    }
    // A test's answer goes first, and each change is posted.
    std::atomic<int> posted{0};
    // The observer runs on this queue and not inside the setter, which is why the counter is
    // atomic and is read only after the drain.
    auto queue = PVDispatchQueue::createSerial("test.bbtime");
    auto token = PVNotify::observe(kPVTimeServiceBasebandTimeActiveNotification, queue,
                                   [&](PVNotifyToken) { ++posted; });
    // Two changes, to true and back to false, must give two posts.
    pvsim::TimeService::setBasebandTimeActive(true);
    EXPECT_TRUE(PVTimeServiceIsBasebandTimeActive());
    pvsim::TimeService::setBasebandTimeActive(false);
    EXPECT_FALSE(PVTimeServiceIsBasebandTimeActive());
    pvtest::drain();
    EXPECT_EQ(posted.load(), 2);
    // The observer holds a reference to the local counter, so it is cancelled while that counter
    // still exists.
    PVNotify::cancel(token);
    pvsim::TimeService::reset();
}

TEST(PVTimeService, TimeZonesAreJournalledAndTheHostZoneIsLeftAlone) {
    pvsim::TimeService::reset();
    const char* tz = std::getenv("TZ");
    // Copied, because the pointer from getenv need not stay valid once the environment changes. An
    // unset TZ is treated as an empty one, here and in the comparison at the end.
    const std::string before = tz ? tz : "";
    EXPECT_FALSE(PVTimeServiceIsAutomaticTimeZoneEnabled());
    EXPECT_FALSE(PVTimeServiceIsTimeZoneConfirmed());
    pvsim::TimeService::setAutomaticTimeZoneEnabled(true);
    pvsim::TimeService::setTimeZoneConfirmed(true);
    EXPECT_TRUE(PVTimeServiceIsAutomaticTimeZoneEnabled());
    EXPECT_TRUE(PVTimeServiceIsTimeZoneConfirmed());
    PVTimeServiceSetLocationSourceAvailable(true);
    EXPECT_TRUE(pvsim::TimeService::locationSourceAvailable());
    EXPECT_TRUE(PVTimeServiceSetTimeZoneOfSource(kPVTimeServiceSourceLocation, "Pacific/Auckland"));
    EXPECT_FALSE(PVTimeServiceSetTimeZoneOfSource(kPVTimeServiceSourceLocation, ""));
    // A null source is refused like an empty one, so only the Auckland offer reaches the journal.
    EXPECT_FALSE(PVTimeServiceSetTimeZoneOfSource(nullptr, "Europe/Zurich"));
    auto zones = pvsim::TimeService::zoneJournal();
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(zones[0].source, "Location");
    EXPECT_EQ(zones[0].zone, "Pacific/Auckland");
    tz = std::getenv("TZ");
    EXPECT_EQ(tz ? tz : "", before);
    // Besides the zone journal, reset clears the location source's availability and the automatic
    // setting.
    pvsim::TimeService::reset();
    EXPECT_TRUE(pvsim::TimeService::zoneJournal().empty());
    EXPECT_FALSE(pvsim::TimeService::locationSourceAvailable());
    EXPECT_FALSE(PVTimeServiceIsAutomaticTimeZoneEnabled());
}
