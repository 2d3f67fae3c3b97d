/*
 * Turns a stream of elevation updates, workout events, locations and weather pressures into one
 * daily record, with a weekly part added on the seventh day. The public methods copy their
 * arguments into a closure for the serial queue, and the matching State method does the work
 * there, so State needs no lock. Day changes are noticed only in State::update, which calls
 * closeDay before it counts the new sample. Workout events open and close sessions. While one
 * runs, location and weather samples go to it, and closeSession files it in a weekly list that
 * closeDay empties.
 */
#include "Daemon/Analytics/QJElevationMTXAggregator.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>
#include <numeric>
#include <string>

namespace {
// The function-local static is created on first use, and the language makes that first call safe
// across threads.
PVLogRef pressureLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pressure");
    return log;
}

// The failure types by mask, in counter order (counter 0 counts updates without any flag), and the bits
// that suppress each one at a flight end.
struct FailureType {
    uint16_t mask;
    uint16_t suppressedBy;
};
// Four of the masks count as transitions. Any of them hides 0x0002, 0x1000, 0x2000 and 0x4000 at a
// flight end.
constexpr uint16_t kTransitionBits = 0x0100 | 0x0200 | 0x0400 | 0x0800;
// Entry i feeds counter i + 1, so the order here fixes the order of the submitted counters. The
// loop bound in countFlags and the 12-slot arrays must change together with this table.
constexpr FailureType kFailureTypes[11] = {{0x0001, 0},
                                           {0x0002, kTransitionBits},
                                           {0x0004, 0},
                                           {0x0008, 0},
                                           {0x0100, 0x0200 | 0x0400 | 0x0800},
                                           {0x0200, 0},
                                           {0x0400, 0},
                                           {0x0800, 0},
                                           {0x1000, kTransitionBits},
                                           {0x2000, kTransitionBits},
                                           {0x4000, kTransitionBits}};
constexpr uint16_t kWaterBit = 0x1000;
// Keeps the logarithm finite for zero and negative input. Its result, -8, lies below the minimum
// of each log histogram, so such values land in the first bin.
constexpr double kMinimumLogArgument = 0.00033546262790251185; // e^-8

// Raises one counter per matching flag, so one update can raise several. For flags 0x1100 counters
// 5 and 9 go up; with suppress set, 0x0100 hides 0x1000 and only counter 5 does.
void countFlags(std::array<uint32_t, 12>& counters, uint16_t flags, bool suppress) {
    // Counter 0 needs flags to be exactly zero. An update whose bits are all outside the table
    // raises no counter.
    if (flags == 0) {
        ++counters[0];
        return;
    }
    for (size_t i = 0; i < 11; ++i)
        if ((flags & kFailureTypes[i].mask) && !(suppress && (flags & kFailureTypes[i].suppressedBy)))
            ++counters[i + 1];
}

// A NaN comes through std::max unchanged, because it is the first argument, and Histogram::add
// then drops it.
float logOf(double value) {
    return float(std::log(std::max(value, kMinimumLogArgument)));
}

template <class C> std::string joined(const C& values, const char* separator) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty())
            out += separator;
        out += std::to_string(v);
    }
    return out;
}

// Appends one session's histogram to a flat list as tag, optional extra, then bins. The reader has
// to split the list by length: the uncertainty histogram has 12 bins, so each session takes 14
// numbers there.
void appendBins(std::vector<int32_t>& to, const QJElevationMTXAggregator::Histogram& h, bool withExtra) {
    to.push_back(h.tag);
    if (withExtra)
        to.push_back(h.extra);
    for (uint32_t bin : h.bins)
        to.push_back(int32_t(bin));
}

std::vector<int32_t> asInts(const std::vector<uint32_t>& bins) {
    return {bins.begin(), bins.end()};
}
} // namespace

// The extra bin holds values at or above the maximum. Width 360 over 0 to 10800 gives 30 + 1 = 31
// bins.
QJElevationMTXAggregator::Histogram::Histogram(float w, float lo, float hi)
    : width(w), minimum(lo), maximum(hi), bins(size_t(int((hi - lo) / w)) + 1, 0) {}

void QJElevationMTXAggregator::Histogram::add(float value) {
    // A NaN would survive the clamping below, and converting it to size_t is undefined.
    if (std::isnan(value))
        return;
    // Clamps first, then measures from the minimum. With width 20 over 0 to 1000, 45 goes to bin 2
    // and 1500 is held to 1000, bin 50, the last one.
    const float offset = std::min(std::max(value, minimum) - minimum, maximum - minimum);
    // The second limit keeps the index inside the vector even if the float division rounds up.
    const size_t bin = std::min(size_t(offset / width), bins.size() - 1);
    ++bins[bin];
}

bool QJElevationMTXAggregator::Histogram::empty() const {
    return std::all_of(bins.begin(), bins.end(), [](uint32_t b) { return b == 0; });
}

// Zeroes the counts but keeps the number of bins, so a cleared histogram can be used again at
// once.
void QJElevationMTXAggregator::Histogram::clear() {
    std::fill(bins.begin(), bins.end(), 0);
    tag = kUntagged;
    extra = 0;
}

// All working data, read and written on the aggregator's queue. It holds three lifetimes: the
// day's counters, the week's lists, and the running session with the last known device settings.
struct QJElevationMTXAggregator::State {
    using H = Histogram;
    // Daily.
    std::array<uint32_t, 12> ascending{}, descending{}, byType{};
    // Wet periods are in seconds, with six-minute bins up to three hours.
    H wetPeriods{360, 0, 10800}, pressureAmplitudes{20, 0, 1000};
    H weatherRate{10, 0, 200}, weatherInterval{15, 0, 180};
    bool hasWetWorkout = false;
    // kNotSet marks a time that has not been seen yet. dayStart is the origin of the current day,
    // and wetStart is set only while a wet period is open.
    double dayStart = kNotSet, lastUpdate = kNotSet, wetStart = kNotSet;
    int8_t previousFlightState = 0;
    bool previousWater = false;
    // Weekly.
    std::vector<bool> wetDays;
    // One recorded workout. summary holds the session type in slot 0 and the location counts by
    // origin device in slots 1 to 6.
    struct Session {
        std::array<int32_t, 7> summary{};
        // These three hold natural logarithms, which is why their ranges start below zero.
        H valueA{0.7f, -4.7f, 3}, valueB{0.7f, -4.7f, 3}, uncertainty{0.5f, -2.5f, 3};
        H weatherRate{10, 0, 200}, weatherInterval{15, 0, 180};
    };
    std::vector<Session> sessions;
    // The running session.
    bool sessionActive = false;
    std::array<int32_t, 6> originCounts{};
    Session current;
    int32_t predictedType = kAtRestWorkout, userType = kAtRestWorkout, predictedLocation = kAtRestLocation;
    // phoneAvailable follows the live state, phoneAtStart is its copy from the session's start,
    // and phoneSeen stays set once the phone is reported available during the session.
    bool phoneAvailable = false, phoneAtStart = false, phoneSeen = false;
    // While this is set, predicted workout events (type 5) are ignored.
    bool userStartedWorkout = false;
    int32_t originDevice = 0;
    int32_t signalEnvironment = 0;
    bool healthDataAllowed = false;
    double previousWeatherTime = kNotSet;
    float previousWeatherPressure = 0;
    size_t workoutEvents = 0;

    // Clears the day's counts but leaves the clock and the previous-sample fields alone, so a wet
    // period that is open at the day change goes on and counts in the day it ends.
    void resetDaily() {
        ascending.fill(0);
        descending.fill(0);
        byType.fill(0);
        wetPeriods.clear();
        pressureAmplitudes.clear();
        weatherRate.clear();
        weatherInterval.clear();
        hasWetWorkout = false;
    }
    void update(uint16_t flags, int8_t flightState, uint32_t activitySession, float amplitude, double t);
    void closeDay(double t);
    // Leaves userType and current as they are: event() may have set userType just before, and
    // closeSession has already emptied current.
    void startSession() {
        sessionActive = true;
        phoneAtStart = phoneAvailable;
    }
    void closeSession();
    void event(const QJMotionStateMediator_Type::WorkoutEvent& e);
    void location(const ElevationLocationSample& s);
    void weather(double time, float pascals);
};

QJElevationMTXAggregator::QJElevationMTXAggregator()
    : fQueue(PVDispatchQueue::createSerial("com.veltrix.vantaged.QJElevationMTXAggregator")),
      fState(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares it.
QJElevationMTXAggregator::~QJElevationMTXAggregator() = default;

QJElevationMTXAggregator* QJElevationMTXAggregator::createInstance() {
    // Lives with the process: producers on any silo may still post to it while it ends.
    static QJElevationMTXAggregator* const sInstance = new QJElevationMTXAggregator;
    return sInstance;
}

// Checks the sensor on each call before it touches the singleton. createInstance makes it without
// that check.
QJElevationMTXAggregator* QJElevationMTXAggregator::instance() {
    if (!(QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderPressure))
        return nullptr;
    return createInstance();
}

// Work runs in the order it was posted, so an event posted before a location takes effect before
// it. The closure holds a plain this, so the aggregator must outlive its queued work.
void QJElevationMTXAggregator::post(std::function<void(State&)> work) {
    assert(!fQueue->isCurrent());
    fQueue->async([this, work = std::move(work)] {
        assert(fQueue->isCurrent());
        work(*fState);
    });
}

void QJElevationMTXAggregator::feedElevationUpdate(uint16_t flags, int8_t flightState,
                                                   uint32_t activitySession, float pressureAmplitude,
                                                   double time) {
    post([=](State& s) { s.update(flags, flightState, activitySession, pressureAmplitude, time); });
}

void QJElevationMTXAggregator::updateSessionStatus(const QJMotionStateMediator_Type::WorkoutEvent& event) {
    post([event](State& s) { s.event(event); });
}

void QJElevationMTXAggregator::feedLocation(const ElevationLocationSample& sample) {
    post([sample](State& s) { s.location(sample); });
}

void QJElevationMTXAggregator::feedWeatherPressure(double time, float pascals) {
    post([=](State& s) { s.weather(time, pascals); });
}

void QJElevationMTXAggregator::setCompanionState(bool connected, bool capable) {
    post([=](State& s) {
        s.phoneAvailable = connected && capable;
        // Catches a phone that turns up mid-session. One that was there from the start is covered
        // by phoneAtStart.
        if (s.sessionActive && s.phoneAvailable)
            s.phoneSeen = true;
    });
}

void QJElevationMTXAggregator::setHealthDataSubmissionAllowed(bool allowed) {
    // The flag is read when a day closes, so its value at that moment decides for the whole week's
    // sessions.
    post([=](State& s) { s.healthDataAllowed = allowed; });
}

void QJElevationMTXAggregator::setOriginDevice(int32_t device) {
    post([=](State& s) { s.originDevice = device; });
}

void QJElevationMTXAggregator::setSignalEnvironment(int32_t type) {
    post([=](State& s) { s.signalEnvironment = type; });
}

// The order matters: check the clock, close a finished day, count this sample, and only then store
// it as the previous one. The sample that crosses a day boundary therefore counts in the new day.
void QJElevationMTXAggregator::State::update(uint16_t flags, int8_t flightState, uint32_t activitySession,
                                             float amplitude, double t) {
    if (dayStart == kNotSet) {
        dayStart = t;
        lastUpdate = t;
    } else if (std::fabs(t - lastUpdate) > kTimeDilationSeconds) {
        // A jump of more than 15 seconds between updates, forward or backward, discards the day's
        // counts and starts a new day at t. The weekly lists and the running session stay.
        resetDaily();
        wetStart = kNotSet;
        previousFlightState = 0;
        previousWater = false;
        dayStart = t;
        PVLOG_FAULT(pressureLog(),
                    "{\"msg%{public}.0s\":\"QJElevationMTXAggregator, time dilation exceeding threshold.\", "
                    "\"currentTimeStamp_s\":%{public}.3f, \"fLastUpdateTime_s\":%{public}.3f}",
                    "", t, lastUpdate);
    }
    if (t - dayStart > kDaySeconds) {
        // Boundaries stay whole days apart from the first dayStart instead of drifting to the
        // update's time. With dayStart 1000 and t 87401 the day closes and dayStart becomes 87400.
        // Several missed days close as one.
        closeDay(t);
        while (dayStart + kDaySeconds < t)
            dayStart += kDaySeconds;
    }
    // One such update marks the whole day.
    if (activitySession == 19)
        hasWetWorkout = true;
    countFlags(byType, flags, false);
    // A flight end is the update where the state leaves -1 (descending) or 1 (ascending), and that
    // update's flags are the ones counted. A direct change from 1 to -1 ends an ascent and begins
    // a descent.
    if (previousFlightState == -1 && flightState != -1)
        countFlags(descending, flags, true);
    else if (previousFlightState == 1 && flightState != 1)
        countFlags(ascending, flags, true);
    const bool water = (flags & kWaterBit) != 0;
    // Acts only on changes of the water bit, so a period is added once, when it ends. Wet from
    // 1000 to 1900 adds 900 seconds, bin 2.
    if (water && !previousWater) {
        wetStart = t;
    } else if (!water && previousWater) {
        // Time may step back by up to 15 seconds without a reset, so periods of zero or negative
        // length are left out.
        if (wetStart != kNotSet && wetStart < t)
            wetPeriods.add(float(t - wetStart));
        wetStart = kNotSet;
    }
    // Negative amplitudes are skipped, and so is NaN, since the comparison is false for it.
    if (amplitude >= 0)
        pressureAmplitudes.add(amplitude);
    previousWater = water;
    previousFlightState = flightState;
    lastUpdate = t;
}

// Adds the day to the week, attaches the weekly part on the seventh day, then submits the record
// if the day has enough counts. Each path ends with resetDaily.
void QJElevationMTXAggregator::State::closeDay(double t) {
    QJDaemonStats_Type::MotionElevationAllDay record;
    // Done before the minimum-count test, so a day with little data still counts as one of the
    // seven. A day is wet if a wet period ended in it.
    wetDays.push_back(!wetPeriods.empty());
    if (wetDays.size() >= 7) {
        record.numDaysWetInWeek = int32_t(std::count(wetDays.begin(), wetDays.end(), true));
        if (healthDataAllowed) {
            // Types 0 to 3 count as escalated and 8 to 11 as confirmed, so type 9 raises
            // confirmed[1]. Types 4 to 7 appear in the summaries alone.
            std::array<int32_t, 4> escalated{}, confirmed{};
            for (const Session& session : sessions) {
                const int32_t type = session.summary[0];
                if (type >= 0 && type <= 3)
                    ++escalated[size_t(type)];
                else if (type >= 8 && type <= 11)
                    ++confirmed[size_t(type - 8)];
                record.sessionSummaries.insert(record.sessionSummaries.end(), session.summary.begin(),
                                               session.summary.end());
                appendBins(record.sessionValueABins, session.valueA, false);
                appendBins(record.sessionValueBBins, session.valueB, false);
                appendBins(record.sessionGroundAltitudeUncertaintyBins, session.uncertainty, true);
                appendBins(record.sessionWeatherIntervalBins, session.weatherInterval, false);
                appendBins(record.sessionWeatherRateBins, session.weatherRate, false);
            }
            record.escalatedSessions.assign(escalated.begin(), escalated.end());
            record.confirmedSessions.assign(confirmed.begin(), confirmed.end());
            PVLOG_DEBUG(pressureLog(),
                        "{\"msg%{public}.0s\":\"QJElevationMTXAggregator absolute altimetry logging.\", "
                        "\"DataTimestamp_s\":%{public}.3f, \"fEscalatedSessions\":%{public}s, "
                        "\"fConfirmedSessions\":%{public}s}",
                        "", t, joined(escalated, ",").c_str(), joined(confirmed, ",").c_str());
        }
        // The week starts afresh whether or not consent let the sessions into the record.
        wetDays.clear();
        sessions.clear();
    }
    uint32_t total = 0;
    // Sums flag counts, not updates: an update with three known flags adds three, one without
    // flags adds one.
    for (uint32_t count : byType)
        total += count;
    if (total < kMinimumDailyUpdates) {
        resetDaily();
        PVLOG_DEBUG(pressureLog(),
                    "{\"msg%{public}.0s\":\"QJElevationMTXAggregator submision cancelled due to insufficient "
                    "data.\"}",
                    "");
        return;
    }
    record.timestamp = t;
    // 255 stands for a value withheld for lack of consent, apart from the real values 0 and 1.
    record.hasWetWorkouts = healthDataAllowed ? int32_t(hasWetWorkout) : 255;
    record.ascendingFailures.assign(ascending.begin(), ascending.end());
    record.descendingFailures.assign(descending.begin(), descending.end());
    // Leaves out counter 0, the updates without flags, so 11 values go out here against 12 for the
    // ascending and descending lists.
    record.failuresByType.assign(byType.begin() + 1, byType.end());
    record.wetPeriodBins = asInts(wetPeriods.bins);
    record.pressureAmplitudeBins = asInts(pressureAmplitudes.bins);
    record.weatherIntervalBins = asInts(weatherInterval.bins);
    record.weatherRateBins = asInts(weatherRate.bins);
    QJDaemonStats::instance().submitMetric(record);
    PVLOG_DEBUG(
        pressureLog(),
        "{\"msg%{public}.0s\":\"QJElevationMTXAggregator logging.\", \"DataTimestamp_s\":%{public}.3f, "
        "\"fHasWetWorkout\":%{public}d, \"fNumAscendingFailureEventsPerFailureType\":%{public}s, "
        "\"fNumDescendingFailureEventsPerFailureType\":%{public}s, \"fNumFailuresByType\":%{public}s, "
        "\"fWetPeriodBins\":%{public}s, \"fPressureAmplitudeBins\":%{public}s, "
        "\"fNumDaysWetInWeek\":%{public}d}",
        "", t, int(hasWetWorkout), joined(ascending, "_").c_str(), joined(descending, "_").c_str(),
        joined(byType, "_").c_str(), joined(wetPeriods.bins, "_").c_str(),
        joined(pressureAmplitudes.bins, "_").c_str(), record.numDaysWetInWeek);
    // Has to come after the log call, which still reads the day's counters.
    resetDaily();
}

// The first match wins, and 28 means that side never named a workout. P 2, L 2 and U 17 give 9;
// the same prediction with U 28 gives 1. For U 24 and U 4 the prediction does not matter. A full
// week yields -1 for any input.
int32_t QJElevationMTXAggregator::classifySession(int32_t p, int32_t u, int32_t l, size_t sessionsKept) {
    if (sessionsKept >= kMaximumSessionsPerWeek)
        return -1;
    if (p == 28 && u == 17)
        return 5;
    if (p == 28 && u == 15)
        return 4;
    if (p == 2 && l == 2 && u == 17)
        return 9;
    if (p == 2 && l == 2 && u == 28)
        return 1;
    if (p == 1 && l == 2 && u == 15)
        return 8;
    if (p == 1 && l == 2 && u == 28)
        return 0;
    if (u == 24)
        return 7;
    if (u == 4)
        return 6;
    return -1;
}

void QJElevationMTXAggregator::State::closeSession() {
    const int32_t type = classifySession(predictedType, userType, predictedLocation, sessions.size());
    if (type >= 0) {
        // Works on a copy, so current can be reset below whether or not the session is kept.
        Session kept = current;
        kept.summary[0] = type;
        std::copy(originCounts.begin(), originCounts.end(), kept.summary.begin() + 1);
        for (Histogram* h :
             {&kept.valueA, &kept.valueB, &kept.uncertainty, &kept.weatherRate, &kept.weatherInterval})
            h->tag = type;
        // With a phone around, -1 replaces the count of negative uncertainties, so the reader can
        // tell the two cases apart.
        if (phoneAtStart || phoneSeen)
            kept.uncertainty.extra = -1;
        sessions.push_back(std::move(kept));
    }
    // Everything the next session builds on is reset here, even when this one was not recorded.
    // phoneAtStart needs no reset, as startSession overwrites it.
    originCounts.fill(0);
    current = Session();
    sessionActive = false;
    predictedType = kAtRestWorkout;
    userType = kAtRestWorkout;
    predictedLocation = kAtRestLocation;
    phoneSeen = false;
}

void QJElevationMTXAggregator::State::event(const QJMotionStateMediator_Type::WorkoutEvent& e) {
    ++workoutEvents;
    switch (e.eventType) {
    case 0:
        // Set for any workout type, so predictions stay ignored until event 1 even if the type is
        // not one of the four below.
        userStartedWorkout = true;
        QJ_COMMON_LOG(pressureLog(), kPVLogTypeDebug, 2, "QJElevationMTXAggregator user started workout.");
        // If a predicted session is already running, the user's type joins it and its samples are
        // kept. Type 5 events with workouts 25 and then 2 at location 2, followed by a user start
        // with 17, close as session type 9.
        if (e.workoutType == 4 || e.workoutType == 15 || e.workoutType == 17 || e.workoutType == 24) {
            userType = e.workoutType;
            if (!sessionActive)
                startSession();
        }
        break;
    case 1:
        userStartedWorkout = false;
        if (sessionActive)
            closeSession();
        break;
    case 5:
        if (userStartedWorkout)
            break;
        // Within predictions, 25 opens a session, 1 or 2 names the workout of a running one, and 0
        // closes it.
        if ((e.workoutType == 1 || e.workoutType == 2) && sessionActive) {
            predictedType = e.workoutType;
            predictedLocation = e.locationType;
        } else if (e.workoutType == 25 && !sessionActive) {
            startSession();
        } else if (e.workoutType == 0 && sessionActive) {
            closeSession();
        }
        break;
    default:
        break;
    }
}

void QJElevationMTXAggregator::State::location(const ElevationLocationSample& s) {
    if (!sessionActive)
        return;
    // The unsigned cast turns negative devices into large numbers, so -1 falls into slot 5 with
    // the other unknown ones.
    ++originCounts[uint32_t(originDevice) <= 4 ? size_t(originDevice) : 5];
    // A negative uncertainty is only counted, and the sample's other values are left out too.
    if (s.groundAltitudeUncertainty < 0) {
        ++current.uncertainty.extra;
        return;
    }
    // An uncertainty of 1 has logarithm 0, which is 2.5 above the minimum and so falls in bin 5.
    current.uncertainty.add(logOf(s.groundAltitudeUncertainty));
    current.valueA.add(logOf(std::fabs(s.privateValueA)));
    current.valueB.add(logOf(s.privateValueB));
}

// Compares each sample with the one before. The previous sample survives day and session changes,
// so the first pair in a session may reach back before its start.
void QJElevationMTXAggregator::State::weather(double time, float pascals) {
    if (previousWeatherTime != kNotSet) {
        const double minutes = (time - previousWeatherTime) / 60.0;
        // Prevents division by zero and skips samples that go back in time; they still become the
        // new reference below.
        if (minutes > 0) {
            // Pressure change per hour, regardless of sign. From 101300 to 101250 in 30 minutes is
            // 50 / 30 * 60 = 100, bin 10, with the interval in bin 2.
            const float rate =
                float(std::fabs(double(pascals) - double(previousWeatherPressure)) / minutes * 60.0);
            // A pair goes either to the running session or to the day, never to both.
            Histogram& r = sessionActive ? current.weatherRate : weatherRate;
            Histogram& i = sessionActive ? current.weatherInterval : weatherInterval;
            r.add(rate);
            i.add(float(minutes));
        }
    }
    previousWeatherTime = time;
    previousWeatherPressure = pascals;
}

QJElevationMTXAggregator::Snapshot QJElevationMTXAggregator::snapshotForTesting() {
    Snapshot out;
    // Blocks the caller until the queue gets to it, so it must not be called from the queue
    // itself.
    fQueue->sync([&] {
        const State& s = *fState;
        out.ascending = s.ascending;
        out.descending = s.descending;
        out.byType = s.byType;
        out.wetPeriodBins = s.wetPeriods.bins;
        out.pressureAmplitudeBins = s.pressureAmplitudes.bins;
        out.hasWetWorkout = s.hasWetWorkout;
        out.dayStart = s.dayStart;
        out.healthDataAllowed = s.healthDataAllowed;
        out.sessionActive = s.sessionActive;
        out.phoneAvailable = s.phoneAvailable;
        out.predictedType = s.predictedType;
        out.userType = s.userType;
        out.sessionsKept = s.sessions.size();
        out.daysInWeek = s.wetDays.size();
        out.workoutEvents = s.workoutEvents;
        out.signalEnvironment = s.signalEnvironment;
        out.originCounts = s.originCounts;
        for (const auto& session : s.sessions)
            out.sessionTypes.push_back(session.summary[0]);
    });
    return out;
}

void QJElevationMTXAggregator::resetForTesting() {
    // Replaces the whole state, so consent, companion state and origin device also return to their
    // defaults.
    fQueue->sync([&] { *fState = State(); });
}
