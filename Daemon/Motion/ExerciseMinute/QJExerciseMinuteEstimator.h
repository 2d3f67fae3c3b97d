#pragma once
// QJExerciseMinuteEstimator: decides, epoch by epoch, when the wearer has done a minute of exercise. A
// plain member of the calorie controller, fed the body metrics when they change and, once per epoch, the
// epoch's sanitized METs with the model input. Two models award minutes:
//   - intensity (everyone not in wheelchair mode): the epoch's METs, scaled to the user's fitness and
//     raised while a climbing credit lasts, enter a sliding window; a minute is awarded when its first
//     60 s average at least the reference intensity;
//   - wheelchair pushes: a burst of pushes, more than 42 pushes in a minute, or pushes covering every
//     20 s of a minute.
// Every minute (on a watch only) goes to the activity log, to the all-day fitness metrics, and to the
// calorimetry notifier's exercise-minute history. Calorimetry notifier's silo only; no lock.
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALCalorimetry.h"

#include <cstdint>
#include <deque>
#include <memory>

class QJIntersiloUniverse;
class QJVerbenaModelInput;
struct QJBodyMetrics;
struct QJExerciseMinuteData;

class QJExerciseMinuteEstimator {
public:
    static constexpr double kReferenceThreshold = 4.4020891189575195; // R
    static constexpr double kCreditFloor = 4.449999809265137;         // F
    static constexpr double kMinute = 60;
    static constexpr uint32_t kClimbStep = 200; // cm between coarse-elevation samples
    static constexpr double kCreditGap = 180;
    static constexpr double kHistoricalCreditLife = 900;
    static constexpr double kBurstWindow = 10.24;
    static constexpr double kBurstPushes = 14;
    static constexpr double kThresholdPushes = 42;
    static constexpr double kCoveragePushes = 32;
    static constexpr double kCoverageSegment = 20;
    static constexpr double kCoverageSegmentPushes = 8;

    // Where awarded minutes go: the activity logger and the calorimetry notifier (tests give a double).
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void logActivity(const ALActivityLog& entry) = 0;
        virtual void recordExerciseMinute(const QJExerciseMinuteData& minute) = 0;
    };
    // The services of the universe's vendor ("QJActivityLogger" only while it is enabled).
    static std::shared_ptr<Sink> serviceSink(std::shared_ptr<QJIntersiloUniverse> universe);

    explicit QJExerciseMinuteEstimator(std::shared_ptr<Sink> sink = nullptr);

    void feedBodyMetrics(const QJBodyMetrics& metrics);
    void computeExerciseMinutes(double mets, const QJVerbenaModelInput& input);
    void computeExerciseMinutesUsingIntensity(double mets, const QJVerbenaModelInput& input);
    void computeWheelchairPushExerciseMinutesAdjustedIntensity(double mets, const QJVerbenaModelInput& input);
    // The first-minute average of the window after taking the epoch, or 0.
    double slideIntensityWindow(double time, double duration, double intensity);
    void recordExerciseMinute(double startTime, double avgIntensity, ALJXExerciseMinute::Mode mode);

    double intensityScalingFactor() const { return fScaleFactor; }
    size_t intensityWindowSize() const { return fIntensityWindow.size(); }
    double elevationCredit() const { return fElevationCredit; }
    double historicalElevationCredit() const { return fHistoricalElevationCredit; }
    bool burstActive() const { return fBurstActive; }
    double pushBufferCount() const { return fPushBufferCount; }
    double pushBufferDuration() const { return fPushBufferDuration; }

private:
    struct IntensityEntry {
        double time, duration, intensity;
    };
    struct PushEntry {
        double duration, pushCount;
    };
    static void totals(const std::deque<PushEntry>& buffer, double& duration, double& count);
    void resetPushBuffers();

    std::shared_ptr<Sink> fSink;
    bool fElevationCredited = false;
    bool fSessionSeen = false;
    bool fHaveElevationReference = false;
    double fLastElevationTime = 0;
    uint32_t fLastElevationAscended = 0;
    // The coarse-elevation record counts no descent: the field after its ascent is its source (0 phone,
    // else watch), kept here as the last sample's. Nothing reads it.
    int32_t fLastElevationDescended = 0;
    double fScaleFactor = 1.0;
    double fElevationCredit = 0;
    double fHistoricalElevationCredit = 0;
    double fHistoricalCreditTime = 0;
    std::deque<IntensityEntry> fIntensityWindow;
    double fLastComputeTime = 0;
    bool fBurstActive = false;
    std::deque<PushEntry> fBurstBuffer;
    std::deque<PushEntry> fPushBuffer;
    double fBurstBufferDuration = 0, fBurstBufferCount = 0;
    double fPushBufferDuration = 0, fPushBufferCount = 0;
};
