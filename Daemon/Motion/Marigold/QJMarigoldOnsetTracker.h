#pragma once
// QJMarigoldOnsetTracker: the onset heart rate of a workout, the user's heart rate just before and at the
// start of exercise. It keeps the lowest plausible platform sample seen shortly before a workout (steady,
// confident samples while none runs, kept up to lookBack seconds) and during the first window seconds of
// one, and answers it scaled down by how late in the window it was seen, or, lacking one, the user's
// minimum heart rate. Rapid changes (above 8 bpm a second) disarm it until a gap of 30 s or a session's
// start or stop. Owned by the heart-rate notifier, on its silo; not locked.
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cstdint>

struct QJBodyMetrics;

class QJMarigoldOnsetTracker {
public:
    // bodyMetrics (the owner's, read for the minimum and maximum heart rate) outlives the tracker; the
    // notifier passes window 90 and look-back 300.
    QJMarigoldOnsetTracker(const QJBodyMetrics* bodyMetrics, double window, double lookBack);

    void pushMarigoldData(const QJMarigoldData& sample);
    void feedWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent event);
    // The onset into out; true during the first window seconds of a session.
    bool getOnsetMarigold(QJMarigoldData& out);

    int32_t onsetReason() const { return fOnsetReason; }
    const QJMarigoldData& persistedOnset() const { return fPersistedOnset; }
    bool haveOnset() const { return fHaveOnset; }
    bool validDeltaHR() const { return fValidDeltaHR; }
    bool inSession() const { return fInSession; }
    const QJMarigoldData& minCandidate() const { return fMinCandidate; }
    const QJMarigoldData& lastSample() const { return fLastSample; }
    double lastDeltaHeartRate() const { return fLastDeltaHeartRate; }
    double lastUsedOnset() const { return fLastUsedOnset; }
    double window() const { return fWindow; }
    double lookBack() const { return fLookBack; }

private:
    static QJMarigoldData unsetCandidate();
    double hrMin() const;
    double hrMax() const;
    void startSession(const QJMotionStateMediator_Type::WorkoutEvent& event);
    void stopSession(const QJMotionStateMediator_Type::WorkoutEvent& event);
    void takeCandidate(const QJMarigoldData& sample, bool candidate, const char* inOut);

    double fLastDeltaHeartRate = 0;
    bool fValidDeltaHR = true;
    QJMarigoldData fLastSample;
    double fRapidChangeTime = 0;
    bool fInSession = false;
    bool fUserStarted = false; // the session had a start of the user's, not only a prediction
    bool fHaveOnset = false;
    int32_t fOnsetReason = -1;
    QJMotionActivity::Type fSessionType = QJMotionActivity::Type(0);
    double fSessionStart, fSessionStop;
    double fSessionDuration = 0;
    double fWindow;
    const QJBodyMetrics* fBodyMetrics;
    double fLookBack;
    QJMarigoldData fMinCandidate;
    QJMarigoldData fPersistedOnset; // never reset: only ever lower
    double fLastUsedOnset;
};
