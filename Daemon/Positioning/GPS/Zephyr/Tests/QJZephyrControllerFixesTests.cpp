// The controller's event reports on the simulated modem: the epoch a position TLV makes, the checks and
// corrections of the normal path, the emergency path's publication, the per-TLV effects (position and time
// sources, reliability, course uncertainty, NMEA, SUPL, communication events) and the predicted-orbit
// request.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControlPlane.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControllerTlvs.h"
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerTlvBuilders.h"

#include <cmath>
#include <fstream>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_zephyr_controller_fixes_tests {

namespace {

using namespace zephyrtest;

// Leaves the controller connected and marked as started, so a report takes the normal path unless
// a test clears that flag or sets the emergency flag or conformance mode. The two paths keep
// separate stored epochs, which lets a test tell which one handled a report.
class ZephyrFixesTest : public ZephyrControllerTest {
protected:
    void SetUp() override {
        ZephyrControllerTest::SetUp();
        makeConnected();
        started(true);
    }
    // Writes the flag straight into the controller on its own queue instead of making a start
    // request, so a test can switch between the two paths from one report to the next.
    void started(bool value) {
        onQueue([&](QJZephyrController& c) { Access::fIsStarted(c) = value; });
    }
    // The one epoch the last report published.
    GNSS::PerEpochData published() {
        // These are EXPECT and not ASSERT because the function returns a value. If no epoch came,
        // the failure is recorded and a default epoch is returned, so the caller's checks fail
        // without indexing an empty list.
        EXPECT_EQ(locations.size(), 1u);
        EXPECT_EQ(locations.empty() ? 0u : locations.back().size(), 1u);
        return locations.empty() || locations.back().empty() ? GNSS::PerEpochData{} : locations.back()[0];
    }
    GNSS::PerEpochData lastEpoch() {
        GNSS::PerEpochData epoch;
        // The epoch is copied while on the controller's queue, so the test compares a snapshot and
        // not a field the controller may still be writing.
        onQueue([&](QJZephyrController& c) { epoch = Access::fLastEpoch(c); });
        return epoch;
    }
    GNSS::PerEpochData lastEmergencyEpoch() {
        GNSS::PerEpochData epoch;
        onQueue([&](QJZephyrController& c) { epoch = Access::fLastEmergencyEpoch(c); });
        return epoch;
    }
    // Clearing first makes the later checks speak for this report alone. The modem's journal of
    // requests is not cleared here, so a test that counts requests after an earlier exchange
    // clears it itself.
    void report(const std::vector<TlvRef>& tlvs) {
        locations.clear();
        log.clear();
        indicate(0x0001, tlvs);
    }
};

// The same holds on both paths: a session status alone, successful or not, creates no epoch and
// leaves the stored one invalid.
TEST_F(ZephyrFixesTest, AReportWithoutPositionPublishesNothingAndKeepsTheStoredEpochs) {
    report({tlv(0x12, {0})});
    EXPECT_TRUE(locations.empty());
    EXPECT_FALSE(lastEpoch().posValid);
    started(false);
    report({tlv(0x12, {2})});
    EXPECT_TRUE(locations.empty());
    EXPECT_FALSE(lastEmergencyEpoch().posValid);
}

TEST_F(ZephyrFixesTest, APositionBecomesTheEpochTheClientsGet) {
    Position p;
    // The bits are added to the builder's default mask, which already marks a usable latitude and
    // longitude. Bits 6 and 7 mark the two altitudes, 12 and 13 the axes of the error ellipse; an
    // altitude whose bit is clear is not used, as PositionMaskCases shows.
    p.mask |= 1u << 6 | 1u << 7 | 1u << 8 | 1u << 10 | 1u << 12 | 1u << 13 | 1u << 14 | 1u << 15;
    p.altitudeEllipsoid = 40;
    p.altitudeSeaLevel = 8;
    p.speed = 1.5f;
    p.speedUnc = 0.5f;
    p.heading = 90;
    p.semiMajor = 6;
    p.semiMinor = 4;
    p.orientation = 30;
    p.vunc = 7;
    report({p.tlv()});
    GNSS::PerEpochData e = published();
    EXPECT_TRUE(e.posValid);
    EXPECT_DOUBLE_EQ(e.lat, 37.5);
    EXPECT_DOUBLE_EQ(e.lon, -122.25);
    EXPECT_DOUBLE_EQ(e.altitude, 40);
    // The undulation is the ellipsoid altitude less the sea-level altitude: 40 - 8 = 32.
    EXPECT_DOUBLE_EQ(e.undulation, 32);
    EXPECT_DOUBLE_EQ(e.hunc, 10);
    EXPECT_DOUBLE_EQ(e.semiMaj, 6);
    EXPECT_DOUBLE_EQ(e.semiMin, 4);
    EXPECT_DOUBLE_EQ(e.semiMajAz, 30);
    EXPECT_DOUBLE_EQ(e.vunc, 7);
    EXPECT_TRUE(e.speedValid);
    EXPECT_DOUBLE_EQ(e.speed, 1.5);
    EXPECT_TRUE(e.courseValid);
    EXPECT_DOUBLE_EQ(e.course, 90);
    EXPECT_EQ(e.time.leapSeconds, 18);
    // The report counts UTC from 1970 and pvTime counts seconds from the start of 2001, which is
    // 978307200 s later, so the expected value is 721692800.
    EXPECT_DOUBLE_EQ(e.time.pvTime, 1700000000.0 - 978307200.0);
    int week = 0, ms = 0;
    QJCommonPVTimeToGpsTime(e.time.pvTime, week, ms);
    // A week is 604800000000000 ns and a millisecond 1000000 ns. The factors are unsigned 64-bit
    // because the product is far beyond the range of an int.
    EXPECT_EQ(e.time.gpsNs, uint64_t(week) * 604800000000000ull + uint64_t(ms) * 1000000ull);
    EXPECT_EQ(e.imag, 0);
    // The expected power mode depends on the machine that runs the test, so the test asks the same
    // hardware question instead of fixing one value.
    EXPECT_EQ(e.powerMode, QJPlatformInfo::isHardware96Or97() ? 0 : 3);
    EXPECT_EQ(e.undulationModel, 1);
    EXPECT_TRUE(log.contains("@QjxGps, Fix, 1, ll,"));
    EXPECT_TRUE(lastEpoch().posValid);
}

// The position itself must still be published in each case, since published() expects one epoch;
// what is lost is the GPS time, and zero stands for that.
TEST_F(ZephyrFixesTest, AUtcTimeTheGpsNanosecondsCannotHoldGivesNoGpsTime) {
    struct Case {
        uint64_t utcMs;
        bool hasGpsTime;
    };
    // The start of GPS time, 6 January 1980, in milliseconds since 1970.
    const uint64_t gpsEpochMs = 315964800000ull;
    // The first two times lie before GPS time began and would give a negative count. One week
    // after the start fits. 40000 weeks are about 2.42e19 ns, above the 1.84e19 a 64-bit unsigned
    // count can hold, and the last case is the largest input there is.
    const Case cases[] = {{0, false},
                          {gpsEpochMs - 1, false},
                          {gpsEpochMs + 604800000ull, true},
                          {gpsEpochMs + 40000ull * 604800000ull, false},
                          {~0ull, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utcMs);
        Position p;
        p.utcMs = c.utcMs;
        report({p.tlv()});
        const uint64_t gpsNs = published().time.gpsNs;
        EXPECT_EQ(gpsNs != 0, c.hasGpsTime);
    }
}

TEST_F(ZephyrFixesTest, PositionMaskCases) {
    struct Case {
        const char* name;
        Position p;
        bool valid;
        double altitude, undulation;
    };
    Position zero;
    // Both position bits are set here, yet 0, 0 is taken as no position, so the mask alone does
    // not make a fix valid.
    zero.mask = 0x30;
    zero.lat = 0;
    zero.lon = 0;
    Position ellipsoidOnly;
    // The sea-level altitude is filled in but its bit 0x80 is clear, so the undulation must stay 0
    // and not become 55 - 20 = 35. The position bits 0x30 are missing too, which makes the epoch
    // invalid although its altitude is kept.
    ellipsoidOnly.mask = 0x40;
    ellipsoidOnly.altitudeEllipsoid = 55;
    ellipsoidOnly.altitudeSeaLevel = 20;
    Position both = ellipsoidOnly;
    both.mask = 0x30 | 0x40 | 0x80;
    Position offTheGlobe;
    // The mask is left at its valid default, so it is the range check on the value that rejects
    // this one, and likewise the NaN below.
    offTheGlobe.lat = 91;
    Position notANumber;
    notANumber.lon = std::nan("");
    const Case cases[] = {
        {"mask 0x30 at 0, 0", zero, false, 0, 0},
        {"mask 0x40 without 0x80", ellipsoidOnly, false, 55, 0},
        {"masks 0x30, 0x40 and 0x80", both, true, 55, 35},
        {"latitude 91", offTheGlobe, false, 0, 0},
        {"longitude NaN", notANumber, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        report({c.p.tlv()});
        if (!c.valid) {
            EXPECT_TRUE(locations.empty());
            EXPECT_TRUE(log.contains("@QjxGps, Fix, 0, ll, N/A"));
        }
        // The epoch is built either way: the emergency path sees it.
        started(false);
        // The same TLV is sent again because a rejected position leaves nothing to inspect on the
        // normal path. The emergency path stores its epoch even when posValid is false, so the
        // altitude and undulation can be read there.
        report({c.p.tlv()});
        GNSS::PerEpochData e = lastEmergencyEpoch();
        EXPECT_EQ(e.posValid, c.valid);
        EXPECT_DOUBLE_EQ(e.altitude, c.altitude);
        EXPECT_DOUBLE_EQ(e.undulation, c.undulation);
        // The next case begins with a normal-path report, so the flag has to be set back.
        started(true);
    }
}

TEST_F(ZephyrFixesTest, AccuracyCorrection) {
    struct Case {
        const char* name;
        uint8_t confidence;
        float semiMajor, semiMinor, hunc, vunc;
        bool inEmergency;
        bool valid;
        double expectedHunc, expectedVunc;
    };
    // At 95 % the two semi-axes are combined and scaled down: the root of 30² + 40² is 50, and 50
    // / 2.45 is about 20.41 m. At 68 % the reported 10 m stays. With both axes 0 the whole
    // correction is skipped, the vertical cap included, so 5000 m passes through. A horizontal 401
    // m invalidates the fix except in an emergency, where a poor position is still wanted.
    const Case cases[] = {
        {"95 % with 30 and 40 m", 95, 30, 40, 10, 5, false, true, 50 / 2.45, 5},
        {"68 % keeps the circular value", 68, 30, 40, 10, 5, false, true, 10, 5},
        {"semi-axes 0 skip everything", 95, 0, 0, 10, 5000, false, true, 10, 5000},
        {"vertical capped at 1200 m", 68, 3, 4, 10, 5000, false, true, 10, 1200},
        {"401 m outside an emergency", 68, 3, 4, 401, 5, false, false, 401, 5},
        {"401 m in an emergency", 68, 3, 4, 401, 5, true, true, 401, 5},
        {"an uncertainty that is no number", 68, 3, 4, std::nanf(""), 5, false, false, std::nan(""), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The correction is called directly on the queue with a hand-made epoch, so the emergency
        // flag can be varied without also sending the report down the emergency path.
        onQueue([&](QJZephyrController& z) {
            Access::fIsInEmergency(z) = c.inEmergency;
            GNSS::PerEpochData e = Access::epochTemplate(z);
            e.posValid = true;
            e.semiMaj = c.semiMajor;
            e.semiMin = c.semiMinor;
            e.hunc = c.hunc;
            e.vunc = c.vunc;
            Access::correctAccuracy(z, c.confidence, e);
            EXPECT_EQ(e.posValid, c.valid);
            // NaN never compares equal to itself, so the case in which the uncertainty must be
            // left as NaN needs its own check.
            if (std::isnan(c.expectedHunc)) {
                EXPECT_TRUE(std::isnan(e.hunc));
            } else {
                EXPECT_NEAR(e.hunc, c.expectedHunc, 1e-4);
            }
            EXPECT_DOUBLE_EQ(e.vunc, c.expectedVunc);
            // The same controller serves all the cases, and a flag left set would let the next
            // large uncertainty pass.
            Access::fIsInEmergency(z) = false;
        });
    }
    // Through a report: 95 % with the 30 by 40 m ellipse gives about 20.4 m.
    Position p;
    // Bits 12 and 13 mark the semi-axes and bit 18 the confidence; together they make the report
    // take the 95 % branch.
    p.mask |= 1u << 12 | 1u << 13 | 1u << 18;
    p.semiMajor = 30;
    p.semiMinor = 40;
    p.confidence = 95;
    report({p.tlv()});
    EXPECT_NEAR(published().hunc, 20.408, 1e-3);
}

TEST_F(ZephyrFixesTest, SpeedAndCourseCheck) {
    struct Case {
        const char* name;
        bool speedValid;
        double speed, speedUnc;
        bool expectSpeed, expectCourse;
        double expectedUnc;
    };
    // The limit of 12 is inclusive: 12 passes and 12.01 does not. A rejected speed takes the
    // course with it, and a course without a speed is dropped as well. The uncertainty value is
    // left in the epoch even when the speed is cleared.
    const Case cases[] = {
        {"uncertainty 12 passes", true, 3, 12, true, true, 12},
        {"uncertainty 12.01 clears both", true, 3, 12.01, false, false, 12.01},
        {"a negative uncertainty clears both", true, 3, -1, false, false, -1},
        {"no speed, no course", false, 3, 1, false, false, 1},
        {"still after moving takes the last uncertainty", true, 0.05, 0.2, true, true, 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onQueue([&](QJZephyrController& z) {
            // This is a reference to the controller's stored epoch, set again for each case. The
            // last case depends on it: the speed falls from 2 to 0.05, so the earlier uncertainty
            // 0.8 replaces the reported 0.2.
            GNSS::PerEpochData& last = Access::fLastEpoch(z);
            last.posValid = true;
            last.speedValid = true;
            last.speed = 2;
            last.speedUnc = 0.8;
            GNSS::PerEpochData e = Access::epochTemplate(z);
            e.speedValid = c.speedValid;
            e.speed = c.speed;
            e.speedUnc = c.speedUnc;
            e.courseValid = true;
            Access::checkSpeedAndCourse(z, e);
            EXPECT_EQ(e.speedValid, c.expectSpeed);
            EXPECT_EQ(e.courseValid, c.expectCourse);
            EXPECT_DOUBLE_EQ(e.speedUnc, c.expectedUnc);
        });
    }
}

TEST_F(ZephyrFixesTest, CourseUncertaintyFromRadians) {
    Position p;
    p.mask |= 1u << 8 | 1u << 10;
    p.speed = 2;
    p.speedUnc = 1;
    p.heading = 45;
    auto heading = [](float radians) {
        std::vector<uint8_t> b;
        // The first of the four floats is the one used. The other three hold 9 so that reading the
        // wrong field would give about 516 degrees instead of 28.6.
        for (float v : {radians, 9.f, 9.f, 9.f})
            put(b, v);
        return tlv(0x24, b);
    };
    report({p.tlv(), heading(0.5f)});
    GNSS::PerEpochData e = published();
    EXPECT_TRUE(e.courseValid);
    EXPECT_NEAR(e.courseUnc, 0.5 * 180 / M_PI, 1e-4);
    // An uncertainty that is zero, negative or not a number clears the course, but the epoch is
    // still published.
    for (float bad : {0.f, -1.f, std::nanf("")}) {
        SCOPED_TRACE(bad);
        report({p.tlv(), heading(bad)});
        EXPECT_FALSE(published().courseValid);
    }
}

TEST_F(ZephyrFixesTest, ReliabilityOnlyFromTheReportThatCarriedIt) {
    struct Case {
        int8_t engine;
        int32_t expected;
    };
    // Engine values 1 and 2 both become 2, while 3 and 4 keep their value. Values outside that
    // range, 5 and -1 here, fall back to 0.
    for (const Case& c :
         {Case{0, 0}, Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(int(c.engine));
        // The value travels as one byte, so -1 is sent as 255 and must be read back as signed.
        report({Position{}.tlv(), tlv(0x20, {uint8_t(c.engine), 0})});
        EXPECT_EQ(published().reliability, c.expected);
    }
    report({Position{}.tlv()});
    EXPECT_EQ(published().reliability, 0);
    // A reliability more than half a second old is dropped (the reading time is the report's).
    onQueue([](QJZephyrController& c) {
        Access::fLastReliabilityTime(c) = QJCommonGetMachContinuousTimeSeconds();
    });
    advance(0.6);
    report({Position{}.tlv()});
    EXPECT_EQ(published().reliability, 0);
}

TEST_F(ZephyrFixesTest, PositionSourceIsRemapped) {
    struct Case {
        uint32_t engine, epoch;
    };
    // The bits are reordered, not shifted: engine bits 0, 2, 5, 7, 6 and 4 become epoch bits 0 to
    // 5. Bits 1, 3 and 8 have no counterpart and are dropped. With all 32 bits set, just the six
    // mapped ones remain, 0x3F. On this path a source of 0 does not stop publication, unlike on
    // the emergency path.
    const Case cases[] = {{1u << 0, 1u << 0},
                          {1u << 2, 1u << 1},
                          {1u << 5, 1u << 2},
                          {1u << 7, 1u << 3},
                          {1u << 6, 1u << 4},
                          {1u << 4, 1u << 5},
                          {1u << 1 | 1u << 3 | 1u << 8, 0},
                          {0xFFFFFFFF, 0x3F}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engine);
        report({Position{}.tlv(), tlvOf<uint32_t>(0x1C, c.engine)});
        EXPECT_EQ(published().source, c.epoch);
    }
}

TEST_F(ZephyrFixesTest, TimeSourceReplacesTheFixTimeButKeepsItsLeapSeconds) {
    std::vector<uint8_t> source = timeSourceBytes(2, 2300, 123456);
    // The time source is accepted at 14 bytes here and at 12 in the size test further down, so
    // this TLV is not held to one exact length.
    source.resize(14, 0);
    report({Position{}.tlv(), tlv(0x22, source)});
    GNSS::PerEpochData e = published();
    EXPECT_EQ(e.time.gpsNs, 2300ull * 604800000000000ull + 123456ull * 1000000ull);
    EXPECT_DOUBLE_EQ(e.time.pvTime, QJCommonGpsTimeToPVTime(2300, 123456));
    // The time source sets the GPS and pvTime values, but the 18 leap seconds still come from the
    // position TLV.
    EXPECT_EQ(e.time.leapSeconds, 18);
    EXPECT_TRUE(log.contains("Recvd pds::tlv::timeSource,source,2,unc,0.50,week,2300,tow,123456"));
}

TEST_F(ZephyrFixesTest, ATimeSourceTheGpsNanosecondsCannotHoldGivesNoGpsTime) {
    struct Case {
        uint16_t week;
        uint32_t towMs;
        uint64_t gpsNs;
    };
    // A 64-bit count of nanoseconds holds about 30500.57 weeks. The start of week 30500 therefore
    // fits and the start of week 30501 does not; without the check it would wrap to a small,
    // believable time. The last case is the largest week in the field at the last millisecond of
    // that week.
    const Case cases[] = {{30000, 0, 30000ull * 604800000000000ull},
                          {30500, 0, 30500ull * 604800000000000ull},
                          {30501, 0, 0},
                          {65535, 604799999, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.week);
        report({Position{}.tlv(), tlv(0x22, timeSourceBytes(2, c.week, c.towMs))});
        EXPECT_EQ(published().time.gpsNs, c.gpsNs);
    }
}

TEST_F(ZephyrFixesTest, SpoofingMarksNormalPathEpochs) {
    // The state arrives in a message of its own, before the report, and the controller keeps it
    // for later epochs. An indication without the TLV sets it back to 0.
    indicate(0x009F, {tlvOf<uint64_t>(0x10, 2)});
    report({Position{}.tlv()});
    EXPECT_EQ(published().imag, 2);
    indicate(0x009F, {});
    report({Position{}.tlv()});
    EXPECT_EQ(published().imag, 0);
}

TEST_F(ZephyrFixesTest, AFailedSessionPublishesNothing) {
    // The position is valid and would be published by itself; the failed status in the same report
    // is what holds it back.
    report({tlv(0x12, {7}), Position{}.tlv()});
    EXPECT_TRUE(locations.empty());
    EXPECT_TRUE(log.contains("@QjxGps, Fix, 0, ll, N/A"));
}

TEST_F(ZephyrFixesTest, EmergencyPathPublication) {
    struct Case {
        const char* name;
        uint8_t status;
        uint8_t mode;
        uint32_t engineSource;
        bool force;
        bool published;
    };
    // Publication needs a status of 0, a position mode other than 2 and a source that counts as
    // GNSS. Engine bits 0 and 4 count and bit 2 does not. An empty source is refused unless the
    // setting lets it through.
    const Case cases[] = {
        {"a GNSS fix", 0, 0, 1u << 0, false, true},
        {"an engine source 4 fix", 0, 1, 1u << 4, false, true},
        {"position mode 2", 0, 2, 1u << 0, false, false},
        {"a failed session", 1, 0, 1u << 0, false, false},
        {"source 0", 0, 0, 0, false, false},
        {"source 0 with GpsForceMSBFixAsGnss", 0, 0, 0, true, true},
        {"a cell source only", 0, 0, 1u << 2, false, false},
    };
    started(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written for each case, false included, so that the forced case does not carry over into
        // the cell case after it.
        setting("GpsForceMSBFixAsGnss", c.force);
        Position p;
        p.mode = c.mode;
        report({tlv(0x12, {c.status}), p.tlv(), tlvOf<uint32_t>(0x1C, c.engineSource)});
        EXPECT_EQ(locations.size(), c.published ? 1u : 0u);
        // Whatever was published, the control-plane machine heard the status and the epoch is kept.
        EXPECT_TRUE(log.contains("#Cplane,Session Status"));
        EXPECT_TRUE(lastEmergencyEpoch().posValid);
        // The normal path's stored epoch is not touched.
        EXPECT_FALSE(lastEpoch().posValid);
    }
}

TEST_F(ZephyrFixesTest, EmergencyAndConformanceTakeTheEmergencyPath) {
    // The controller is still marked as started from SetUp, so the emergency flag alone must be
    // enough to choose the emergency path.
    onQueue([](QJZephyrController& c) { Access::fIsInEmergency(c) = true; });
    report({Position{}.tlv(), tlvOf<uint32_t>(0x1C, 1)});
    EXPECT_EQ(locations.size(), 1u);
    EXPECT_FALSE(lastEpoch().posValid);
    // Conformance is fixed when the controller is made, so a new one is needed, and it has to be
    // marked as started again. The same report that was published above must now be stored and not
    // published.
    destroy();
    makeConnected(/*conformance=*/true);
    started(true);
    report({Position{}.tlv(), tlvOf<uint32_t>(0x1C, 1)});
    // Conformance tests position for the network only.
    EXPECT_TRUE(locations.empty());
    EXPECT_TRUE(lastEmergencyEpoch().posValid);
}

TEST_F(ZephyrFixesTest, SimulatorModeNeverPublishesTheEmergencyPath) {
    destroy();
    makeConnected(false, /*simulator=*/true);
    // This is the position and GNSS source that the emergency path publishes in the tests above,
    // so the simulator setting is what holds it back.
    report({Position{}.tlv(), tlvOf<uint32_t>(0x1C, 1)});
    EXPECT_TRUE(locations.empty());
}

TEST_F(ZephyrFixesTest, NmeaSentencesAreLoggedAndCapped) {
    // The test needs the sentence text readable in the log. The switch is not part of the fixture,
    // so it is turned off again once the report has been handled; the captured lines can still be
    // read afterwards.
    PVLogSetShowPrivate(true);
    std::string longSentence = "$GPGGA," + std::string(2000, 'x');
    std::vector<uint8_t> extended = {1};
    putText(extended, "$GPRMC,1");
    report({tlv(0x10, std::vector<uint8_t>(longSentence.begin(), longSentence.end())), tlv(0x11, extended),
            tlv(0x25, {'$', 'G', 'P', 'G', 'S', 'A', 0, 'z', 'z'})});
    PVLogSetShowPrivate(false);
    bool sawLong = false;
    for (const std::string& line : log.lines()) {
        if (line.find("NMEA:$GPGGA,") != std::string::npos) {
            sawLong = true;
            // The 2007-character sentence is cut to 511 characters. The count runs from the dollar
            // sign to the end of the line, which leaves out the log prefix.
            EXPECT_EQ(line.size() - line.find("$GPGGA"), 511u);
        }
    }
    // The length check runs only on a matching line, so this catches the case in which the long
    // sentence was not logged at all.
    EXPECT_TRUE(sawLong);
    EXPECT_TRUE(log.contains("NMEA:$GPRMC,1"));
    EXPECT_TRUE(log.contains("NMEA:$GPGSA"));
    EXPECT_FALSE(log.contains("$GPGSAzz"));
}

TEST_F(ZephyrFixesTest, CommunicationEventsReachTheControlPlane) {
    // The event must be logged by the report's own handling and also passed on, which the second
    // line, written by the control-plane machine, shows.
    report({tlv(0x1B, {0, 10})});
    EXPECT_TRUE(log.contains("Recvd pds::tlv::commEvent"));
    EXPECT_TRUE(log.contains("\"msg\":\"#Cplane\", \"protocol\""));
}

TEST_F(ZephyrFixesTest, OnlyAReportedSessionStatusEndsAControlPlaneSession) {
    // Conformance mode: the control-plane machine is Ready and every fix takes the emergency path.
    destroy();
    makeConnected(/*conformance=*/true);
    auto cplaneState = [&] {
        int state = -1;
        onQueue([&](QJZephyrController& c) { state = Access::fCplane(c)->state(); });
        return state;
    };
    // The state is read as a plain number, so these two must follow the machine's own numbering.
    const int kReady = 1, kSession = 2;
    report({tlv(0x1B, {0, 2})}); // RRC begin
    // The rest of the test means nothing unless a session is running, so it stops here if none
    // began.
    ASSERT_EQ(cplaneState(), kSession);
    // An intermediate position without a session status is no outcome: the session goes on.
    report({Position{}.tlv(), tlvOf<uint32_t>(0x1C, 1)});
    EXPECT_EQ(cplaneState(), kSession);
    EXPECT_FALSE(log.contains("#Cplane,Summary Status"));
    // The engine's own status ends it, with the outcome it reported.
    report({tlv(0x12, {3}), Position{}.tlv()});
    EXPECT_EQ(cplaneState(), kReady);
    EXPECT_TRUE(log.contains("\"msg\":\"#Cplane,Summary Status\", \"status\":\"kTimeout\""));
}

TEST_F(ZephyrFixesTest, SuplInitIsDecodedAndHandedToTheSuplMachine) {
    std::vector<uint8_t> notification;
    putText(notification, "eslp.example.net");
    // All four TLVs travel in one report, and each of the first three leaves its own trace in the
    // log, so none may hide another.
    report({tlvOf<int32_t>(0x2B, 1), tlvOf<int32_t>(0x29, -1), tlv(0x2A, notification),
            tlv(0x19, suplInitBytes())});
    EXPECT_TRUE(log.contains("\"suplinitsource\":1"));
    EXPECT_TRUE(log.contains("\"supltriggertype\":-1"));
    EXPECT_TRUE(log.contains("#supl,suplEmergencyNotification"));
    EXPECT_TRUE(log.contains("\"msg\":\"#supl,SuplInit\", \"validmask\":7, \"privacy\":1, \"mode\":2"));
    EXPECT_TRUE(log.contains("\"qophorizacc\":10, \"qopvertzacc\":20, \"qopmaxlocage\":30, \"qopdelay\":40"));
    // The SUPL machine answers every request it does not take with a refusal carrying it back.
    auto answers = requests(0x003C);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(tlvValue(answers[0], 0x01), std::vector<uint8_t>{0});
    // The request as decoded: the hash least significant byte first, the strings as sent.
    const std::vector<uint8_t> bytes = suplInitBytes();
    pds::tlv::suplInit init;
    // The decoder is called directly here because the controller's log shows just part of the
    // request; the hash, addresses and strings can be checked on the decoded value alone.
    ASSERT_TRUE(QJZephyrTlv::decode(bytes.data(), bytes.size(), init));
    const QJZephyrNilrTypes::SuplPrompt& p = init.prompt;
    EXPECT_EQ(p.suplHash, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(p.suplSessionId, 4242u);
    EXPECT_EQ(p.suplSlpServerIpv4Addr, 0x0A000001u);
    EXPECT_EQ(p.suplSlpServerIpv6Addr[7], 0x2008);
    EXPECT_EQ(std::string(p.suplSlpServerUrl.begin(), p.suplSlpServerUrl.end()), "slp.example.net");
    EXPECT_EQ(std::string(p.suplRequestorId.begin(), p.suplRequestorId.end()), "requestor");
    EXPECT_EQ(std::string(p.suplClientName.begin(), p.suplClientName.end()), "client");
    EXPECT_EQ(p.suplClientNameDcs, 5);
    EXPECT_EQ(p.suplQopDelay, 40);

    // One byte short, or one byte more: the whole TLV is malformed and nothing is answered.
    for (int extra : {-1, 1}) {
        SCOPED_TRACE(extra);
        // The refusal of the well-formed request above is still in the journal and would be
        // counted as an answer to this one.
        pvsim::modem().clearJournal();
        std::vector<uint8_t> bytes = suplInitBytes();
        // Adding -1 to the unsigned size wraps round to one less, and growing the vector appends a
        // zero byte. The warning below names TLV 25, which is 0x19.
        bytes.resize(bytes.size() + extra);
        report({tlv(0x19, bytes)});
        EXPECT_TRUE(log.contains("#Warning TLV parse:,msg,1,tlv,25"));
        EXPECT_FALSE(log.contains("#supl,SuplInit"));
        EXPECT_TRUE(requests(0x003C).empty());
    }
}

TEST_F(ZephyrFixesTest, SuplEndReportsTheEarlierEmergencyEpoch) {
    report({tlvOf<int32_t>(0x31, 3)});
    EXPECT_TRUE(log.contains("\"suplendreason\":3"));
}

TEST_F(ZephyrFixesTest, XtraRequestInjectsTheFileBetweenUnlockAndLockWhenStopped) {
    // A version-2 header: byte order 0, version at 6, the data's week 2300 at 21 and millisecond 1000 at 23.
    std::vector<uint8_t> file(32, 0);
    file[6] = 2;
    // The week is stored low byte first: 2300 is 0x08FC, so 0xFC comes before 0x08. The
    // millisecond value 1000 is 0x03E8 and is stored the same way.
    file[21] = uint8_t(2300 & 0xFF);
    file[22] = uint8_t(2300 >> 8);
    file[23] = 0xE8;
    file[24] = 0x03;
    const std::string path = root.path() + "/xtra3grc.bin";
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the controller opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    onQueue([&](QJZephyrController& c) { Access::fXtraFilePath(c) = path; });

    started(false);
    pvsim::modem().clearJournal();
    report({tlvOf<uint32_t>(0x26, 0x7FFFFFFF)});
    EXPECT_TRUE(log.contains("handleExtendedExternalXtraDataBaseRequest"));
    EXPECT_TRUE(log.contains("#ee,feeding assistance"));
    EXPECT_TRUE(log.contains("#tt,fXtraHeaderGpsNs,"));
    onQueue([](QJZephyrController& c) {
        // The header time is taken even though the file is refused afterwards: 2300 weeks plus
        // 1000 ms, in nanoseconds.
        EXPECT_EQ(Access::fXtraHeaderGpsNs(c), 2300ull * 604800000000000ull + 1000ull * 1000000ull);
    });
    // Too small to be a predicted-orbit file: the injector refuses it, the engine is locked again.
    auto states = requests(0x0021);
    // Two requests are expected even though the injection fails, because a stopped engine that was
    // unlocked for the file must not be left unlocked.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(tlvValue(states[0], 0x10), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(tlvValue(states[1], 0x01), std::vector<uint8_t>{0});
    EXPECT_TRUE(requests(0x0037).empty());

    // While started the service stays as it is; without a file path nothing happens.
    started(true);
    pvsim::modem().clearJournal();
    // A different TLV asks for the data this time, with a 16-bit value, and it leads to the same
    // handling.
    report({tlvOf<uint16_t>(0x14, 998)});
    EXPECT_TRUE(requests(0x0021).empty());
    onQueue([](QJZephyrController& c) { Access::fXtraFilePath(c).clear(); });
    report({tlvOf<uint16_t>(0x14, 998)});
    // The check works because report() cleared the log, which held the feeding line from the first
    // part.
    EXPECT_FALSE(log.contains("#ee,feeding assistance"));
}

TEST_F(ZephyrFixesTest, LoggedOnlyTlvsAndTheEmergencyEvent) {
    std::vector<uint8_t> bias(42, 1);
    report({tlv(0x1D, {1}), tlv(0x1E, {1}), tlvOf<uint32_t>(0x1F, 5), tlvOf<uint32_t>(0x27, 1),
            tlvOf<uint32_t>(0x28, 2), tlv(0x2C, {1}), tlv(0x2D, {1}), tlv(0x2E, {1}), tlv(0x2F, bias),
            tlvOf<uint32_t>(0x30, 3), tlvOf<uint32_t>(0x32, 0x1234AB), tlvOf<uint32_t>(0xFF, 9)});
    for (const char* name :
         {"accelerometerStreamingReady", "gyroStreamingReady", "referenceCounter", "resetState",
          "sessionEndReason", "vehicleAccelerometerStreamingReady", "vehicleAngularRateStreamingReady",
          "vehicleOdometerStreamingReady", "onDeviceSensorBiasEstimate", "CdmaCpNiFailureReason", "odometer"})
        EXPECT_TRUE(log.contains(std::string("Recvd pds::tlv::") + name)) << name;
    // The event is the low byte of the value: 0x1234AB is logged as 0xab.
    EXPECT_TRUE(log.contains("@EmergencyGps Emergency Event ,EmergencyEvent,0xab"));
    // No warning means that each TLV above has a size its decoder accepts.
    EXPECT_FALSE(log.contains("#Warning TLV parse:"));
}

// A TLV of the wrong size is dropped alone: the report's other TLVs are still read.
TEST_F(ZephyrFixesTest, ATlvOfTheWrongSizeIsDroppedAndTheOthersStillRead) {
    auto position = [](size_t size) {
        std::vector<uint8_t> bytes = Position{}.bytes();
        // Cuts or pads the valid bytes to the wanted size, so the length is the one thing wrong
        // with the TLV.
        bytes.resize(size, 0);
        return tlv(0x13, bytes);
    };
    auto timeSource = [](size_t size) {
        std::vector<uint8_t> bytes = timeSourceBytes(2, 2300, 123456);
        bytes.resize(size, 0);
        return tlv(0x22, bytes);
    };
    struct Case {
        const char* name;
        TlvRef tlv;
        bool epoch;     // a fix is published
        bool timeTaken; // the time source replaced the fix's time
    };
    const Case cases[] = {
        {"position of 104 bytes", position(104), false, false},
        {"position of 106 bytes", position(106), false, false},
        {"time source of 11 bytes", timeSource(11), true, false},
        {"time source of 12 bytes", timeSource(12), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The TLV under test stands between two good ones. The one behind it shows that reading
        // goes on after a malformed TLV and does not stop there.
        std::vector<TlvRef> tlvs = {tlv(0x1D, {1}), c.tlv, tlvOf<uint32_t>(0x32, 0x12)};
        // A time source makes no epoch by itself, so those cases get a good position, placed just
        // ahead of it.
        if (c.tlv->getType() != 0x13)
            tlvs.insert(tlvs.begin() + 1, Position{}.tlv());
        report(tlvs);
        EXPECT_TRUE(log.contains("Recvd pds::tlv::accelerometerStreamingReady"));
        EXPECT_TRUE(log.contains("@EmergencyGps Emergency Event ,EmergencyEvent,0x12"));
        EXPECT_EQ(locations.size(), c.epoch ? 1u : 0u);
        if (c.epoch) {
            // When the time source is dropped, the epoch keeps the position's own time, which
            // falls in GPS week 2288 and so cannot be mistaken for week 2300.
            EXPECT_EQ(published().time.gpsNs == 2300ull * 604800000000000ull + 123456ull * 1000000ull,
                      c.timeTaken);
        }
        EXPECT_EQ(log.contains("Recvd pds::tlv::timeSource"), c.timeTaken);
    }
}

} // namespace

}  // namespace qj_zephyr_controller_fixes_tests
