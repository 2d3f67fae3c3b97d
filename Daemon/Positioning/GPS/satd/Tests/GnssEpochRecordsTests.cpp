/*
 * Exercises the records kept for GNSS epochs and sessions: the grade a time transfer pulse gets
 * against its epoch, the reset and log output of the diagnostics, and the conversion of a protobuf
 * fix into a PerEpochData. The conversion tests start from fullFix(), which converts completely,
 * and then spoil chosen parts of it. A LogCapture has to exist before the call whose lines it is
 * asked for, and its level decides whether debug lines are seen.
 */
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace {

TEST(GnssTimeSource, GradesAPulseAgainstItsEpoch) {
    GNSS::PerEpochData epoch;
    epoch.posValid = true;
    // 1000 s in nanoseconds, large enough that the pulse one nanosecond before the epoch is still
    // a positive time.
    epoch.time.gpsNs = 1000000000000ull;
    struct Case {
        bool posValid;
        uint64_t after;
        float unc;
        uint32_t source;
        GNSS::TimeTransferSource want;
    };
    // The offset rows pin both ends of the window: 0 ns and 3000000000 ns are refused, 2999999999
    // ns is accepted. Source 0b01 instead of 0b11 lowers the grade to TimeSourceGnss, and 12e6 ns
    // of uncertainty instead of 1e6 gives TimeSourceUnknown.
    const Case cases[] = {
        {true, 1500000000, 1e6f, 0b11, GNSS::TimeSourceGnssValidPos},
        {true, 1500000000, 1e6f, 0b01, GNSS::TimeSourceGnss},
        {true, 1500000000, 12e6f, 0b11, GNSS::TimeSourceUnknown},
        {true, 0, 1e6f, 0b11, GNSS::TimeSourceUnknown},
        {true, 3000000000, 1e6f, 0b11, GNSS::TimeSourceUnknown},
        {true, 2999999999, 1e6f, 0b11, GNSS::TimeSourceGnssValidPos},
        {false, 1500000000, 1.0f, 0b11, GNSS::TimeSourceUnknown},
    };
    for (const Case& c : cases) {
        // The epoch is shared by the rows, so both fields that vary are written again for each
        // one.
        epoch.posValid = c.posValid;
        epoch.source = c.source;
        GNSS::TimeTransferPulseTime pulse;
        pulse.gpsTimeNs = epoch.time.gpsNs + c.after;
        pulse.uncertaintyNs = c.unc;
        EXPECT_EQ(GNSS::gnssTimeSource(epoch, pulse), c.want) << c.after << " " << c.unc << " " << c.source;
    }
    GNSS::TimeTransferPulseTime earlier; // before the epoch: unsigned arithmetic must not wrap it into range
    earlier.gpsTimeNs = epoch.time.gpsNs - 1;
    earlier.uncertaintyNs = 1;
    // The last row left posValid false, which gives TimeSourceUnknown by itself. With it true, and
    // the source still 0b11, the order of the two times is what decides.
    epoch.posValid = true;
    EXPECT_EQ(GNSS::gnssTimeSource(epoch, earlier), GNSS::TimeSourceUnknown);
}

TEST(GnssDiagnostics, DefaultsResetAndLogLines) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    GNSS::PersistentDiagnostics d;
    // One count moved off its default shows that the line prints the record's current values; the
    // rest of the expected text pins the defaults.
    d.numCrash = 2;
    d.log();
    EXPECT_TRUE(log.contains(
        "#gnssmtx,PersistentDiagnostics,#satd,numSessions,0,numCrash,2,numLsOff,0,"
        "numAbnormalExit,0,exitCat,1,exitPayload,-1,startDelayMs,-1,maxDelayMs,-1,maxDelayType,-1"));
    // A reset gives back the values of a new record (the counts of a submitted report start again).
    d.exitCat = 0;
    d.exitPayload = 7;
    d.numSessions = 3;
    d.numLsOff = 1;
    d.numAbnormalExit = 2;
    d.startDelayMs = 40;
    d.maxDelayMs = 90;
    d.maxDelayType = 8;
    d.exceptionCategory = 2;
    d.exceptionPayload = 5;
    d.numExceptions = 4;
    // numCrash still holds 2 from above, so each field compared below differs from its default
    // here and a reset that skipped one would fail.
    d.reset();
    EXPECT_EQ(
        std::make_tuple(d.exitCat, d.exitPayload, d.numAbnormalExit, d.numCrash, d.numSessions, d.numLsOff),
        std::make_tuple(1, -1, 0, 0, 0, 0));
    EXPECT_EQ(std::make_tuple(d.startDelayMs, d.maxDelayMs, d.maxDelayType),
              std::make_tuple(int64_t(-1), int64_t(-1), -1));
    EXPECT_EQ(std::make_tuple(d.exceptionCategory, d.exceptionPayload, d.numExceptions),
              std::make_tuple(0, -1, 0));
    GNSS::GnssSessionData s;
    s.fEpochCount = 9;
    s.fStartTime = 12.5;
    s.fTtff = 4;
    s.fRat = 3;
    // Indexing puts an entry into the GPS container; after the reset the container must be empty,
    // not just hold a zero count.
    s.fCnoRangeCounts[GNSS::GnssSessionData::kGps][5] = 2;
    s.fEphemerisFileDigests.push_back({});
    s.reset();
    EXPECT_TRUE(log.contains("#gnssmtx,GnssSessionData::reset"));
    EXPECT_EQ(s.fEpochCount, 0u);
    EXPECT_EQ(s.fStartTime, -1);
    EXPECT_EQ(s.fTtff, -1);
    // fMcc and the other fields not set above check that the reset leaves the defaults. Not every
    // default is -1: fRat goes back to 10, fTransBand to 0 and the ephemeris check result to 1.
    EXPECT_EQ(s.fMcc, -1);
    EXPECT_EQ(s.fNid, -1);
    EXPECT_EQ(s.fTransBW, -1.0f);
    EXPECT_EQ(s.fRat, 10);
    EXPECT_EQ(s.fTransFreq, -1.0f);
    EXPECT_EQ(s.fTransBand, 0);
    EXPECT_EQ(s.fEphemerisIntegrityCheckResult, 1);
    EXPECT_TRUE(s.fCnoRangeCounts[GNSS::GnssSessionData::kGps].empty());
    EXPECT_TRUE(s.fEphemerisFileDigests.empty());
    s.log();
    EXPECT_TRUE(log.contains("#gnssmtx GnssSessionData log"));
}

// The session summary: every key, in the order the metrics readers expect, each value private; and not
// a line while debug logging is off.
TEST(GnssDiagnostics, SessionSummaryKeysInOrderOnlyWithDebug) {
    GNSS::GnssSessionData s;
    s.fSessionDuration = 61.9;
    s.fEpochCount = 60;
    {
        // The block ends this capture before the debug one below begins, so the two levels do not
        // overlap.
        pvtest::LogCapture quiet({}, kPVLogTypeInfo);
        s.log();
        EXPECT_FALSE(quiet.contains("GnssSessionData log"));
    }
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    s.log();
    std::string line;
    for (const std::string& l : log.lines())
        if (l.find("#gnssmtx GnssSessionData log") != std::string::npos)
            line = l;
    ASSERT_FALSE(line.empty());
    const char* keys[] = {"sessionDuration", "fEpochCount", "yieldCount", "lat",       "lon",     "alt",
                          "accuracy",        "ttff",        "mcc",        "mnc",       "sid",     "nid",
                          "transFreq",       "transBW",     "transBand",  "isEmergency"};
    // Each search starts at the previous key's position, so a key printed earlier than its place
    // in the list is not found and the test stops there.
    size_t at = 0;
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        // The quotes keep a short key such as lat from matching inside a longer name, and the text
        // after the colon proves that the value itself is not printed.
        const size_t found = line.find("\"" + std::string(key) + "\":<private>", at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
}

// Builds a fix whose parts all pass the conversion's checks, so a test that changes one value
// knows what caused a refusal.
proto::gnss::Fix fullFix() {
    proto::gnss::Fix fix;
    auto* t = fix.mutable_time();
    t->set_gps_nano_seconds(604800000000000ull); // one week
    t->set_gps_time_uncertainty_nano_seconds(20);
    t->set_leap_seconds_from_gps_start_valid(true);
    t->set_leap_seconds_from_gps_start(18);
    auto* p = fix.mutable_position();
    p->set_latitude(37.3);
    p->set_longitude(-122.0);
    p->set_alt_wgs84(30);
    p->set_undulation(-32);
    p->set_vertical_uncertainty(6);
    // The axes 3 and 4 give a horizontal uncertainty of sqrt(9 + 16) = 5. The record's axes are
    // these times 2.45, 7.35 and 9.8, and are not swapped although the first is the smaller.
    p->set_semi_major_horizontal_uncertainty(3);
    p->set_semi_minor_horizontal_uncertainty(4);
    p->set_semi_major_azimuth_horizontal_uncertainty(45);
    p->set_source(3);
    p->set_reliability(proto::gnss::REL_kHigh);
    auto* v = fix.mutable_velocity();
    v->set_horiz_speed(1.5);
    v->set_horiz_speed_unc(0.2);
    // The upper end of the accepted range: 360 stays valid, while 360.5 is refused in a later
    // test.
    v->set_course(360);
    v->set_course_unc(5);
    v->set_vert_velocity_unc(1);
    return fix;
}

TEST(GnssFixConversion, AWholeFix) {
    pvtest::VirtualClockScope clock;
    GNSS::PerEpochData e;
    GNSS::Convert::fromProtobuf(fullFix(), e);
    EXPECT_EQ(e.time.gpsNs, 604800000000000ull);
    EXPECT_EQ(e.time.leapSeconds, 18);
    EXPECT_DOUBLE_EQ(e.time.pvTime, QJCommonGpsTimeToPVTime(1, 0));
    EXPECT_EQ(e.time.receptionTime, clock.absoluteTime());
    EXPECT_TRUE(e.posValid);
    EXPECT_DOUBLE_EQ(e.hunc, 5);
    EXPECT_DOUBLE_EQ(e.semiMaj, 7.35);
    EXPECT_DOUBLE_EQ(e.semiMin, 9.8);
    EXPECT_EQ(e.reliability, 4);
    EXPECT_EQ(e.positionMarker, 1);
    EXPECT_TRUE(e.courseValid);
    EXPECT_EQ(e.course, 360);
    EXPECT_TRUE(e.speedValid);
}

TEST(GnssEpochTime, WeekAndTimeOfWeekOfTheGpsTime) {
    struct Case {
        uint64_t gpsNs;
        int32_t week;
        double timeOfWeek;
    };
    // The week is the whole quotient by 604800000000000 ns and the time of week is the remainder
    // in seconds. One millisecond before the boundary is still week 0 at 604799.999 s; the
    // boundary itself is week 1 at 0 s.
    const Case cases[] = {
        {0, 0, 0},
        {604800000000000ull - 1000000ull, 0, 604799.999},
        {604800000000000ull, 1, 0},
        {2200ull * 604800000000000ull + 3600500000000ull, 2200, 3600.5},
    };
    for (const Case& c : cases) {
        GNSS::PerEpochData e;
        e.time.gpsNs = c.gpsNs;
        EXPECT_EQ(e.gpsWeek(), c.week) << c.gpsNs;
        EXPECT_NEAR(e.gpsTimeOfWeek(), c.timeOfWeek, 1e-6) << c.gpsNs;
    }
}

TEST(GnssFixConversion, TimesPositionsAndVelocitiesThatDoNotHold) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    {
        auto fix = fullFix();
        fix.mutable_time()->set_gps_time_uncertainty_nano_seconds(0);
        fix.mutable_velocity()->set_course(360.5);
        fix.mutable_velocity()->set_horiz_speed(-1);
        GNSS::PerEpochData e;
        GNSS::Convert::fromProtobuf(fix, e);
        EXPECT_TRUE(log.contains("#satd,pedPvTimeGps,failed,hasNs,1,uncNs,0.000000"));
        // A zero uncertainty logs the failure but still leaves a usable time, taken from whole
        // milliseconds: 604800000000000 ns / 1000000 = 604800000 ms.
        EXPECT_DOUBLE_EQ(e.time.pvTime, QJCommonGpsMillisecondsToPVTime(604800000));
        EXPECT_FALSE(e.courseValid);
        // A refused course or speed becomes -1, so the out-of-range number does not reach the
        // record.
        EXPECT_EQ(e.course, -1.0);
        EXPECT_FALSE(e.speedValid);
        EXPECT_EQ(e.speed, -1.0);
    }
    {
        auto fix = fullFix();
        fix.mutable_position()->clear_source();
        GNSS::PerEpochData e;
        GNSS::Convert::fromProtobuf(fix, e);
        EXPECT_FALSE(e.posValid); // the caller's defaults stay
        EXPECT_EQ(e.lat, 0);
        EXPECT_EQ(e.positionMarker, 0);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Bad {
        double lat, lon, major;
    };
    for (const Bad& b : {Bad{nan, 0, 3}, Bad{91, 0, 3}, Bad{0, -180.5, 3}, Bad{0, inf, 3}, Bad{0, 0, inf},
                         Bad{0, 0, nan}, Bad{0, 0, 0}}) {
        auto fix = fullFix();
        fix.mutable_position()->set_latitude(b.lat);
        fix.mutable_position()->set_longitude(b.lon);
        fix.mutable_position()->set_semi_major_horizontal_uncertainty(b.major);
        // Without this the minor axis would keep its 4 from fullFix(), and the last row, meant to
        // have no horizontal uncertainty at all, would still have one.
        fix.mutable_position()->set_semi_minor_horizontal_uncertainty(0);
        GNSS::PerEpochData e;
        GNSS::Convert::fromProtobuf(fix, e);
        EXPECT_FALSE(e.posValid) << b.lat << " " << b.lon << " " << b.major;
    }
}

} // namespace
