#pragma once
// QJSwimAlgController: turns the 100 Hz output of the swim sensor-fusion filter into swim strokes, stroke
// styles, turns and pool laps during a swimming workout and feeds them into the swim data store, which
// persists them and builds the swim entries. The swim notifier creates one when swim tracking turns on
// (a QJSwimAlgSimulator when its simulation setting is on), hands it every fused sample, the odometer
// updates of open-water swims, the motion overrides that start and end a swimming workout, the body
// metrics and the device orientation, and asks it to close the session. It owns the stroke classifier,
// the rotation-radius (lever-arm) estimator and the stroke-rate swim detector, and the stroke counter,
// turn detector and lap detector the notifier hands in; the store is the notifier's. Runs on the swim
// notifier's silo, under the notifier's lock.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Motion/Swimming/QJSwimAlgInterfaces.h"
#include "Daemon/Motion/Swimming/QJSwimClassifier.h"
#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"
#include "Daemon/Motion/Swimming/QJSwimRotationRadiusEstimator.h"
#include "Daemon/Motion/Swimming/QJSwimSessionStats.h"
#include "Daemon/Motion/Swimming/QJSwimStrokeRateDetector.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Juniper/Math/JXQueue.h"

#include <cstdint>
#include <memory>
#include <vector>

// Bits of one sample's result.
enum QJSwimAlgResultFlags : uint32_t {
    kQJSwimAlgResultNone = 0,
    kQJSwimAlgResultEntry = 1u << 0, // a new entry was written into the caller's entry
    kQJSwimAlgResultLapsCommitted = 1u << 1,
};

// The components the swim notifier builds for the controller. A missing one leaves its step out.
struct QJSwimAlgComponents {
    std::unique_ptr<QJSwimStrokeCounterInterface> strokeCounter;
    std::unique_ptr<QJSwimTurnDetectorInterface> turnDetector;
    std::unique_ptr<QJSwimLapDetectInterface> lapDetector;
};

class QJMetricCollectorBase {
public:
    // One "SessionStats,..." line with the labelled values.
    static void logStats(const QJSwimSessionStats& stats);
};

class QJSwimAlgController {
public:
    static constexpr int kFusionQueueCapacity = 501;
    static constexpr int kStrokeCounterDelay = 200;
    static constexpr double kEntryInterval = 2.56;
    static constexpr double kOpenWaterUpdateInterval = 30.0;

    struct BufferedStroke {
        double timestamp = 0;
        double startTime = 0;
        QJSwimStyleType style = kQJSwimStyleUnknown;
    };

    // The strokes of a run are held back until it shows a styled stroke: a run is strokes within 9 s of
    // each other; from its third stroke on, while a styled stroke is among the last four, strokes go out.
    class StrokeBuffer {
    public:
        // The strokes the new one releases, oldest first, into released; their number.
        int add(const BufferedStroke& stroke, BufferedStroke (&released)[4]);
        int run() const { return fRun; }
        bool released() const { return fReleased; }

    private:
        int fRun = 0;
        double fLastTime = 0;
        JXQueue<BufferedStroke, 4> fStrokes;
        bool fReleased = false;
    };

    // The store is not owned and outlives the controller.
    QJSwimAlgController(QJSwimDataStoreInterface* store, QJSwimAlgComponents components);
    virtual ~QJSwimAlgController();
    QJSwimAlgController(const QJSwimAlgController&) = delete;
    QJSwimAlgController& operator=(const QJSwimAlgController&) = delete;

    uint32_t feedFusion(const QJSwimFusionInput& sample, QJSwimEntry& entry);
    virtual uint32_t processFusion(const QJSwimFusionInput& sample, QJSwimEntry& entry);
    virtual void markSegment(QJSwimDetectedLap& lap);

    void feedOdometer(const QJOdometerNotifier_Type::NotificationData& data);
    bool QJSwimSessionUpdate(const QJMotionStateMediator_Type::MotionOverride& motionOverride,
                             QJSwimSessionStats& stats, double now);
    void prepareSessionEnd(double time);
    bool commitLaps(std::vector<QJSwimDetectedLap>& laps, double timestamp);
    void logDistributionParameters(QJSwimStyleType style, double turnTimestamp, double turnStartTime,
                                   const QJSwimStrokesPerTurnDistribution& distribution) const;

    void setBodyMetrics(const QJBodyMetrics& metrics) { fBodyMetrics = metrics; }
    const QJBodyMetrics& bodyMetrics() const { return fBodyMetrics; }
    QJSwimClassifier& classifier() { return fClassifier; }
    const QJSwimStrokeRateDetector& strokeRateDetector() const { return fStrokeRate; }
    double lastInputTime() const { return fLastInputTime; }
    double lastEntryTime() const { return fLastEntryTime; }
    double sessionStartTime() const { return fSessionStartTime; }
    double sessionEndTime() const { return fSessionEndTime; }
    const QJMotionStateMediator_Type::MotionOverride& session() const { return fSession; }

    // The defaults until the notifier's body metrics arrive.
    static QJBodyMetrics defaultBodyMetrics();

protected:
    // Turn processing: the store's turn at `time`, through the lap detector to committed laps. True when
    // laps were committed.
    bool processTurn(double time);
    QJSwimDataStoreInterface* store() const { return fStore; }
    QJSwimStrokeRateDetector& strokeRate() { return fStrokeRate; }
    QJSwimLapDetectInterface* lapDetector() const { return fComponents.lapDetector.get(); }
    void setLastEntryTime(double t) { fLastEntryTime = t; }
    double lastOpenWaterUpdateTime() const { return fLastOpenWaterUpdateTime; }
    void setLastOpenWaterUpdateTime(double t) { fLastOpenWaterUpdateTime = t; }

private:
    void releaseStroke(const BufferedStroke& stroke);
    void refreshDistribution(int32_t style, double turnTimestamp, double turnStartTime);
    void clearSessionState();
    // Commits the lap the lap detector holds until a next turn confirms it, and forgets its last turn.
    void commitPendingLaps(double time);

    QJSwimDataStoreInterface* fStore;
    QJSwimAlgComponents fComponents;
    QJSwimClassifier fClassifier;
    // The stroke counter's two levels: the radius over the body height, and the acceleration RMS.
    QJSwimRotationRadiusEstimator fRotationRadius;
    QJSwimStrokeRateDetector fStrokeRate;
    JXQueue<QJSwimFusionInput, kFusionQueueCapacity> fFusion;
    StrokeBuffer fStrokeBuffer;
    double fLastInputTime = 0;
    double fLastEntryTime = 0;
    double fLastOpenWaterUpdateTime = 0;
    double fLastStrokeTime = 0;
    QJBodyMetrics fBodyMetrics = defaultBodyMetrics();
    QJMotionStateMediator_Type::MotionOverride fSession;
    double fSessionStartTime = -1;
    double fSessionEndTime = -1;
};
