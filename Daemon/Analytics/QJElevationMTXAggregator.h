#pragma once
// QJElevationMTXAggregator: on devices with a barometer, the daily statistics of the coprocessor's
// barometric flight detection and a weekly set of per-workout altimetry statistics, handed to the
// statistics hub once a day as one MotionElevationAllDay record (metric 0xa002e, sent from watches only).
//
// Fed by the motion coprocessor (step-count updates with their flight fields, the mediator's workout
// events, the health-data consent), the watch odometer (locations, origin device), the companion notifier
// (the paired phone's state) and the weather forecast's pressure. Every operation copies its arguments and
// posts them to the aggregator's own serial queue, so producers never block; none may be called on that
// queue. Logs on "com.veltrix.vantaged.Motion", category "Pressure".
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace QJDaemonStats_Type {
struct MotionElevationAllDay;
}

class QJElevationMTXAggregator {
public:
    static constexpr double kNotSet = std::numeric_limits<double>::max();
    static constexpr double kDaySeconds = 86400;
    static constexpr double kTimeDilationSeconds = 15;
    static constexpr uint32_t kMinimumDailyUpdates = 5625; // fewer flag counts: the day is not submitted
    static constexpr size_t kMaximumSessionsPerWeek = 10;
    static constexpr int32_t kUntagged = 13;
    static constexpr int32_t kAtRestWorkout = 28;
    static constexpr int32_t kAtRestLocation = 3;

    // A fixed-width histogram: (max - min) / width + 1 bins; values outside count in the end bins.
    struct Histogram {
        Histogram(float width, float minimum, float maximum);
        void add(float value);
        bool empty() const;
        void clear();
        float width, minimum, maximum;
        std::vector<uint32_t> bins;
        int32_t tag = kUntagged;
        int32_t extra = 0; // the ground-altitude histogram's count of negative uncertainties
    };

    // What the watch odometer passes per location (11 values; only the uncertainty and the two private
    // values are used).
    struct ElevationLocationSample {
        double currentTime = 0, privateTime = 0, latitude = 0, longitude = 0, horizontalAccuracy = 0,
               groundAltitude = 0, groundAltitudeUncertainty = 0, zero1 = 0, privateValueA = 0,
               privateValueB = 0, zero2 = 0;
    };

    // The one aggregator, made on first call; null without the barometer (motion provider bit 0x10).
    static QJElevationMTXAggregator* instance();
    static QJElevationMTXAggregator* createInstance();

    void feedElevationUpdate(uint16_t flags, int8_t flightState, uint32_t activitySession,
                             float pressureAmplitude, double time);
    void updateSessionStatus(const QJMotionStateMediator_Type::WorkoutEvent& event);
    void feedLocation(const ElevationLocationSample& sample);
    void feedWeatherPressure(double time, float pascals);
    void setCompanionState(bool connected, bool capable);
    void setHealthDataSubmissionAllowed(bool allowed);
    void setOriginDevice(int32_t device);
    // The signal-environment type at the device's location (the watch odometer's), kept as it stands.
    void setSignalEnvironment(int32_t type);

    // The session type of the closing session (P predicted, U the user's, L predicted location type);
    // -1 when it is not recorded.
    static int32_t classifySession(int32_t predicted, int32_t user, int32_t location, size_t sessionsKept);

    // ---- tests ----
    struct Snapshot {
        std::array<uint32_t, 12> ascending{}, descending{}, byType{};
        std::vector<uint32_t> wetPeriodBins, pressureAmplitudeBins;
        bool hasWetWorkout = false;
        double dayStart = kNotSet;
        bool healthDataAllowed = false;
        bool sessionActive = false;
        bool phoneAvailable = false;
        int32_t predictedType = kAtRestWorkout, userType = kAtRestWorkout;
        size_t sessionsKept = 0, daysInWeek = 0, workoutEvents = 0;
        std::vector<int32_t> sessionTypes;
        int32_t signalEnvironment = 0;
        // The running session's location counts by origin device (0 to 4, then anything else).
        std::array<int32_t, 6> originCounts{};
    };
    // Waits for the work posted so far, then copies the state.
    Snapshot snapshotForTesting();
    // Back to a fresh aggregator (the queue drained first).
    void resetForTesting();

    QJElevationMTXAggregator();
    ~QJElevationMTXAggregator();
    QJElevationMTXAggregator(const QJElevationMTXAggregator&) = delete;
    QJElevationMTXAggregator& operator=(const QJElevationMTXAggregator&) = delete;

private:
    struct State;
    void post(std::function<void(State&)> work);

    PVDispatchQueueRef fQueue;
    std::unique_ptr<State> fState; // touched on fQueue only
};
