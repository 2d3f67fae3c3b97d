#pragma once
// QJMarigoldInterpolator: turns the irregular platform heart-rate stream into a sequence without holes.
// Every sample gets a time slot: one the quality filter accepts is delivered as measured; a rejected
// sample's slot waits and is filled by linear interpolation when the next accepted sample arrives, or,
// once no sample has been accepted for longer than the timeout, by holding the last accepted value (and
// every later rejected slot is then held at once). A rejected sample itself is never delivered. Owned by
// the heart-rate notifier, on its silo; not locked.
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Marigold/QJMarigoldFilter.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstddef>
#include <deque>

using MarigoldQueue = std::deque<QJMarigoldData>;

class QJMarigoldInterpolator {
public:
    // initialHeartRate -1: no user value (the default record is 70 bpm from the built-in default, source
    // 0); otherwise that rate from the body metrics (source 1). timeout in seconds.
    QJMarigoldInterpolator(double initialHeartRate, double timeout);

    void setTimeout(double seconds);
    double timeout() const { return fTimeout; }
    // Processes one platform sample, appending zero or more records to out.
    void onWSMarigoldData(const QJMarigoldData& sample, MarigoldQueue& out);
    void startSession(QJMotionActivity::Type type);
    void stopSession();

    bool sessionActive() const { return fSessionActive; }
    const QJMarigoldData& lastGood() const { return fLastGood; }
    const QJMarigoldFilter& filter() const { return fFilter; }
    size_t pendingCount() const { return fPending.size(); }

private:
    QJMarigoldData interpolatedAt(double slot, const QJMarigoldData& sample) const;
    void resetLastGood(double timestamp);
    static void logReturn(const QJMarigoldData& record);

    double fTimeout;
    double fLastGoodTime; // absolute time the last accepted sample was processed
    bool fSessionActive = false;
    QJMotionActivity::Type fSessionType = QJMotionActivity::Type(0);
    double fSessionStartTimestamp = 0; // machine time
    QJMarigoldData fDefault;
    QJMarigoldData fLastGood;
    std::deque<double> fPending; // start times of slots not yet delivered, oldest first
    QJMarigoldFilter fFilter;
};
