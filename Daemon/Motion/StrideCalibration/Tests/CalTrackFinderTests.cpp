// The calibration-track finder as one table of input sequences and their outcomes.
#include "Daemon/Motion/StrideCalibration/CalTrackFinder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Feeds made-up fixes, step updates and odometer entries to a calibration-track finder and checks
// which tracks it delivers and which buffers it keeps or empties. The walking helpers build inputs
// that agree with one another at about 1.4 m/s, one second apart, so a case can change one
// quantity and see the effect of that alone. Each case in the table gets its own finder, whose
// handler collects the delivered tracks. The feed runs first and may check states on the way, then
// the check looks at the end state. Times are offsets from one base.
constexpr double kT0 = 800000000;
// Metres per degree of latitude. The walks go due north, so the shrinking of a degree of longitude
// away from the equator never enters.
constexpr double kMetresPerDegree = 111320;

// The defaults agree with one another. The ground speed drives both the path and the pedometer, so
// changing fixSpeed alone sets the fixes against the path they describe.
struct Walk {
    double speed = 1.4;    // m/s along the ground
    double fixSpeed = 1.4; // reported by the fixes
    // Seconds of walking that each update reports. The raw distance is scaled by it too, so
    // distance over active time stays at the walking speed however small it is.
    double activeTime = 1; // per pedometer update
    double accuracy = 5;
};

// One fix and one step update per second, walking north.
void walk(CalTrackFinder& f, const Walk& w, int seconds, int32_t source = 2, double from = 0) {
    for (int i = 0; i < seconds; ++i) {
        const double t = kT0 + from + i;
        PVLocationFramework::Location l;
        l.latitude = 10 + w.speed * (from + i) / kMetresPerDegree;
        l.longitude = 20;
        l.horizontalAccuracy = w.accuracy;
        l.speed = w.fixSpeed;
        l.timestamp = t;
        // The fix goes in before the step update of the same second, so the finder sees both
        // streams advance together.
        f.updateGpsLocationBuffer(l, source);
        QJExtendedStepCountEntry e;
        e.entry.timestamp = t;
        e.entry.rawDistance = w.speed * w.activeTime;
        e.entry.currentCadence = 1.8;
        e.rawPace = 1 / w.speed;
        // Two steps per update against a cadence of 1.8 per second: the figures differ on purpose
        // of telling them apart, so a track's step count shows which of them it follows.
        e.incrementalSteps = 2;
        e.activeTimeDelta = w.activeTime;
        e.firstStepTime = t - 1;
        e.lastStepTime = t;
        f.updatePedometerBuffer(e);
    }
}

// A fix that stands still at latitude 10 while reporting 1.4 m/s. It serves the cases about time,
// accuracy and source; a case that needs a path sets the latitude itself.
PVLocationFramework::Location fix(double t, double accuracy = 5) {
    PVLocationFramework::Location l;
    l.latitude = 10;
    l.longitude = 20;
    l.horizontalAccuracy = accuracy;
    l.speed = 1.4;
    l.timestamp = kT0 + t;
    return l;
}

// A step update at 0.7 m per step, with a pace of 0.7 s/m, about 1.43 m/s. With n = 2 the distance
// over the active second is 1.4 m/s, close to that pace. With n = 0 the pace stays valid, so only
// the missing steps can matter.
QJExtendedStepCountEntry steps(double t, uint32_t n) {
    QJExtendedStepCountEntry e;
    e.entry.timestamp = kT0 + t;
    e.entry.rawDistance = n * 0.7;
    e.rawPace = 0.7;
    e.incrementalSteps = n;
    e.activeTimeDelta = 1;
    e.firstStepTime = kT0 + t - 1;
    e.lastStepTime = kT0 + t;
    return e;
}

// Only the start time is set. Entries made this way all carry the same odometer reading, so the
// gap, span and count limits can be tried without the distance limit joining in.
QJOdometerEntry odometer(double t) {
    QJOdometerEntry e;
    e.startTime = kT0 + t;
    return e;
}

TEST(CalTrackFinder, InputSequences) {
    // An ASSERT in a feed or check leaves only that function, so the table goes on with the next
    // case.
    struct Case {
        const char* name;
        std::function<void(CalTrackFinder&)> feed;
        std::function<void(const CalTrackFinder&, const std::vector<CalibrationTrack>&)> check;
    };
    const Case cases[] = {
        {"a steady 150 s walk is one track",
         [](CalTrackFinder& f) {
             walk(f, {}, 150);
             f.stop();
         },
         [](const CalTrackFinder&, const std::vector<CalibrationTrack>& tracks) {
             ASSERT_EQ(tracks.size(), 1u);
             const double duration = tracks[0].stop - tracks[0].start;
             EXPECT_NEAR(tracks[0].distanceGps, 1.4 * duration, 0.02 * 1.4 * duration);
             EXPECT_NEAR(tracks[0].distanceRawPed, 1.4 * duration, 1e-6);
             // The count matches the cadence of 1.8 per second times the duration, not the 2
             // incremental steps of each update.
             EXPECT_NEAR(tracks[0].steps, 1.8 * duration, 1e-6);
             EXPECT_EQ(tracks[0].gpsSource, 2);
         }},
        {"99 m of path is not delivered",
         [](CalTrackFinder& f) {
             // Both speeds are lowered together; otherwise the fixes would report 1.4 m/s on a 1
             // m/s path and the track could fail for that instead. 103 fixes one second apart span
             // 102 m of raw path, and the finder's own distance comes out below 100 m.
             walk(f, {.speed = 1.0, .fixSpeed = 1.0}, 103);
             f.stop();
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>& tracks) {
             EXPECT_TRUE(tracks.empty());
             EXPECT_LT(f.distanceGps(), 100);
             EXPECT_GT(f.distanceGps(), 95);
         }},
        {"fix speeds 25 % above the path speed are not delivered",
         [](CalTrackFinder& f) {
             // 1.75 is 1.25 times the path speed of 1.4 m/s. The check then finds more than 100 m
             // of path, so the length is not what holds the track back.
             walk(f, {.fixSpeed = 1.75}, 150);
             f.stop();
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>& tracks) {
             EXPECT_TRUE(tracks.empty());
             EXPECT_GT(f.distanceGps(), 100);
         }},
        {"a total active time of 0.01 s or less gives no raw distance",
         [](CalTrackFinder& f) {
             // 150 updates of 0.00005 s make 0.0075 s in all, under the 0.01 s limit. The track is
             // still delivered, with zero for both pedometer figures, so a user of the track has
             // to expect zeros there.
             walk(f, {.activeTime = 0.00005}, 150);
             f.stop();
         },
         [](const CalTrackFinder&, const std::vector<CalibrationTrack>& tracks) {
             ASSERT_EQ(tracks.size(), 1u);
             EXPECT_EQ(tracks[0].distanceRawPed, 0);
             EXPECT_EQ(tracks[0].steps, 0);
         }},
        {"a fix 0.005 s after another is ignored",
         [](CalTrackFinder& f) {
             f.updateGpsLocationBuffer(fix(0), 2);
             f.updateGpsLocationBuffer(fix(0.005), 2);
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_EQ(f.gpsLocationBuffer().size(), 1u);
             // The segment's end stays at the first fix: the ignored one leaves no trace in the
             // times either.
             EXPECT_EQ(f.timeEndGpsLocationSegment().value(), kT0);
         }},
        {"a source change starts a new raw segment and closes the track",
         [](CalTrackFinder& f) {
             walk(f, {}, 10, 2);
             // One second after the walk's last fix, so the gap between fixes plays no part and
             // only the new source can end the segment.
             f.updateGpsLocationBuffer(fix(10), 1);
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             // The fix that brings the new source is kept as the first of the new segment, unlike
             // a fix that comes too late, which goes with the rest.
             EXPECT_EQ(f.gpsLocationBuffer().size(), 1u);
             EXPECT_EQ(f.gpsSource(), 1);
             EXPECT_EQ(f.timeStartGpsLocationSegment().value(), kT0 + 10);
             EXPECT_TRUE(f.gpsLocationBufferFiltered().empty());
             EXPECT_TRUE(f.pedometerBuffer().empty());
         }},
        {"a filtered fix with 25 m accuracy is removed",
         [](CalTrackFinder& f) {
             for (int i = 0; i < 5; ++i)
                 f.updateGpsLocationBuffer(fix(i, 25), 2);
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.gpsLocationBufferFiltered().empty());
             // The raw fixes stay although their accuracy is just as poor: the limit is applied to
             // the filtered ones.
             EXPECT_EQ(f.gpsLocationBuffer().size(), 5u);
         }},
        {"two updates without steps close the track and go",
         [](CalTrackFinder& f) {
             f.updatePedometerBuffer(steps(0, 2));
             f.updatePedometerBuffer(steps(1, 2));
             f.updatePedometerBuffer(steps(2, 2));
             f.updatePedometerBuffer(steps(3, 0));
             f.updatePedometerBuffer(steps(4, 0));
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.pedometerBuffer().empty());
         }},
        {"raw fixes 2.5 s apart stay, 2.6 s apart empty the buffer",
         [](CalTrackFinder& f) {
             f.updateGpsLocationBuffer(fix(0), 2);
             f.updateGpsLocationBuffer(fix(2.5), 2);
             // 2.6 s after the previous fix. The late fix is not kept as a new beginning; the
             // buffer ends up empty.
             f.updateGpsLocationBuffer(fix(5.1), 2);
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.gpsLocationBuffer().empty());
         }},
        {"step updates 3.83 s apart stay, 3.85 s apart close (the limit is 3.84 s)",
         [](CalTrackFinder& f) {
             // The gap from 3.0 to 6.83 is 3.83 s, and the next one, from 6.83 to 10.68, is 3.85
             // s. The 0.01 s on either side of the limit is far above the rounding of times near
             // 800000000.
             for (double t : {0.0, 1.0, 2.0, 3.0, 6.83})
                 f.updatePedometerBuffer(steps(t, 2));
             EXPECT_EQ(f.pedometerBuffer().size(), 5u);
             f.updatePedometerBuffer(steps(10.68, 2));
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.pedometerBuffer().empty());
         }},
        {"odometer entries spanning 500 s stay, 502 s close",
         [](CalTrackFinder& f) {
             // Entries every 2 s keep each gap under the 2.5 s that is still accepted, so only the
             // whole span can close the buffer: 251 entries reach from 0 to 500 s.
             for (int i = 0; i <= 250; ++i)
                 f.updateGpsOdometerBuffer(odometer(2 * i));
             EXPECT_EQ(f.gpsOdometerBuffer().size(), 251u);
             f.updateGpsOdometerBuffer(odometer(502));
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.gpsOdometerBuffer().empty());
         }},
        {"2048 odometer entries close",
         [](CalTrackFinder& f) {
             // At 0.1 s apart the 2048 entries span 204.7 s, well within the time limit, so the
             // count alone closes the buffer.
             for (int i = 0; i < 2047; ++i)
                 f.updateGpsOdometerBuffer(odometer(0.1 * i));
             EXPECT_EQ(f.gpsOdometerBuffer().size(), 2047u);
             f.updateGpsOdometerBuffer(odometer(0.1 * 2047));
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.gpsOdometerBuffer().empty());
         }},
        {"filtered fixes at 0 m/s or above 13 m/s are removed",
         [](CalTrackFinder& f) {
             for (double speed : {0.0, 13.5}) {
                 for (int i = 0; i < 5; ++i) {
                     // The second round starts at 5 s, so all ten fixes are one second apart and
                     // no gap empties the buffer between the two speeds.
                     PVLocationFramework::Location l = fix((speed > 0 ? 5 : 0) + i);
                     l.speed = speed;
                     f.updateGpsLocationBuffer(l, 2);
                 }
                 EXPECT_TRUE(f.gpsLocationBufferFiltered().empty());
             }
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             // Ten fixes went in and five are left, so the raw count does not tell how many were
             // fed.
             EXPECT_EQ(f.gpsLocationBuffer().size(), 5u);
         }},
        {"odometer entries 2.5 s apart stay, 2.6 s apart close",
         [](CalTrackFinder& f) {
             f.updateGpsOdometerBuffer(odometer(0));
             f.updateGpsOdometerBuffer(odometer(2.5));
             EXPECT_EQ(f.gpsOdometerBuffer().size(), 2u);
             f.updateGpsOdometerBuffer(odometer(5.1));
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.gpsOdometerBuffer().empty());
         }},
        {"200 m of odometer stay, more over more than 15 s close",
         [](CalTrackFinder& f) {
             for (int i = 0; i <= 16; ++i) {
                 QJOdometerEntry e = odometer(i);
                 // 16 steps of 12.5 m make exactly 200 m over 16 s. The time condition is already
                 // met there, yet the buffer stays, so the distance has to exceed 200 m, as 200.1
                 // does below.
                 e.odometer = 12.5 * i;
                 f.updateGpsOdometerBuffer(e);
             }
             EXPECT_EQ(f.gpsOdometerBuffer().size(), 17u);
             QJOdometerEntry e = odometer(17);
             e.odometer = 200.1;
             f.updateGpsOdometerBuffer(e);
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.gpsOdometerBuffer().empty());
         }},
        {"an odometer entry 0.005 s after another is ignored",
         [](CalTrackFinder& f) {
             f.updateGpsOdometerBuffer(odometer(0));
             f.updateGpsOdometerBuffer(odometer(0.005));
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_EQ(f.gpsOdometerBuffer().size(), 1u);
         }},
        {"a step update without step times is ignored",
         [](CalTrackFinder& f) {
             QJExtendedStepCountEntry e = steps(0, 2);
             e.firstStepTime = 0;
             f.updatePedometerBuffer(e);
             e = steps(1, 2);
             // Not zero, but so small that it counts as no step time.
             e.lastStepTime = 0.005;
             f.updatePedometerBuffer(e);
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.pedometerBuffer().empty());
         }},
        {"a step-speed jump of 9 % stays, 11 % closes",
         [](CalTrackFinder& f) {
             QJExtendedStepCountEntry e = steps(0, 2);
             f.updatePedometerBuffer(e);
             e = steps(1, 2);
             // The pace is in seconds per metre, so dividing it by 1.09 raises the speed by 9 %.
             // The third update divides once more by 1.11, which makes it 11 % faster than the
             // second.
             e.rawPace = 0.7 / 1.09;
             f.updatePedometerBuffer(e);
             EXPECT_EQ(f.pedometerBuffer().size(), 2u);
             e = steps(2, 2);
             e.rawPace = 0.7 / 1.09 / 1.11;
             f.updatePedometerBuffer(e);
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.pedometerBuffer().empty());
         }},
        {"an update without a current speed, or arm-constrained, closes",
         [](CalTrackFinder& f) {
             f.updatePedometerBuffer(steps(0, 2));
             QJExtendedStepCountEntry e = steps(1, 2);
             e.rawPace = 0;
             f.updatePedometerBuffer(e);
             // Checked here as well, so that each of the two reasons is seen to empty the buffer
             // by itself.
             EXPECT_TRUE(f.pedometerBuffer().empty());
             f.updatePedometerBuffer(steps(2, 2));
             e = steps(3, 2);
             e.entry.pedometerArmConstrainedState = 1;
             f.updatePedometerBuffer(e);
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.pedometerBuffer().empty());
         }},
        // The trim looks k places from the end of the buffer as it stands after each removal, so it steps
        // over every other inconsistent update; then two more go.
        {"the tail of updates whose speeds disagree is trimmed",
         [](CalTrackFinder& f) {
             walk(f, Walk{}, 150);
             for (int i = 150; i < 156; ++i) {
                 PVLocationFramework::Location l = fix(i);
                 // The path goes on north at 1.4 m/s, so the fixes stay consistent and only the
                 // pedometer's two speeds disagree.
                 l.latitude = 10 + 1.4 * i / kMetresPerDegree;
                 f.updateGpsLocationBuffer(l, 2);
                 QJExtendedStepCountEntry e = steps(i, 2);
                 e.rawPace = 1 / 1.4;
                 e.entry.rawDistance = 1.4 * 1.3; // instant speed 30 % above the current one
                 e.entry.currentCadence = 1.8;
                 f.updatePedometerBuffer(e);
             }
             f.stop();
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>& tracks) {
             ASSERT_EQ(tracks.size(), 1u);
             // Of the six disagreeing updates, 150 to 155 s, the trim meets 155, 153 and 151 and
             // drops one each time, then meets 149, which agrees. Two more go, which leaves one of
             // the six, the update at 150 s, as the end of the track.
             EXPECT_DOUBLE_EQ(tracks[0].stop, kT0 + 150);
             EXPECT_EQ(f.timeEnd(), kT0 + 150);
         }},
        {"1024 step updates close",
         [](CalTrackFinder& f) {
             for (int i = 0; i < 1023; ++i)
                 f.updatePedometerBuffer(steps(i, 2));
             EXPECT_EQ(f.pedometerBuffer().size(), 1023u);
             f.updatePedometerBuffer(steps(1023, 2));
         },
         [](const CalTrackFinder& f, const std::vector<CalibrationTrack>&) {
             EXPECT_TRUE(f.pedometerBuffer().empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalTrackFinder finder;
        std::vector<CalibrationTrack> tracks;
        // The handler is set before any input, since a track may be delivered during the feed as
        // well as at stop().
        finder.setCalTrackHandler([&](const CalibrationTrack& t) { tracks.push_back(t); });
        c.feed(finder);
        c.check(finder, tracks);
    }
}

// One smallest and one largest value go and the other three are averaged. With five equal values
// two still have to go: 3 × 47.5 / 3 = 47.5. The mixed row leaves 3, 9 and 1, so only one copy of
// each repeated extreme is dropped.
TEST(CalTrackFinder, ExtremaRemovedMean) {
    double equal[5] = {47.5, 47.5, 47.5, 47.5, 47.5};
    EXPECT_DOUBLE_EQ(CalTrackFinder::extremaRemovedMean(equal), 47.5);
    double mixed[5] = {3, 1, 9, 1, 9}; // first minimum and last maximum go
    EXPECT_DOUBLE_EQ(CalTrackFinder::extremaRemovedMean(mixed), (3 + 9 + 1) / 3.0);
}

} // namespace
