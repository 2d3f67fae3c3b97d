#pragma once
// QJRunningAggregatorMTX ("QJRunningAggregatorMTX", on "QJRunningAggregatorMTXSilo"): answers the daemon
// statistics whether the user ran on the companion for at least 600 s, without GPS distance and outside
// a workout session that the watch reports, since the question was last asked. On a watch's companion
// it keeps a 750 s window of the step-count records' cadence; elsewhere it starts and stays idle.
// Everything runs on its silo.
#include "Daemon/Motion/FitnessTracking/QJRunningAggregatorMTXProtocol.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <deque>
#include <memory>
#include <utility>

class QJRunningAggregatorMTX : public QJIntersiloService,
                               public virtual QJRunningAggregatorMTXServiceProtocol {
public:
    static constexpr double kWindowSeconds = 750.0;
    static constexpr double kRunSeconds = 600.0;
    static constexpr double kRunningCadence = 7.0 / 3.0; // steps per second (140 a minute)

    QJRunningAggregatorMTX();
    ~QJRunningAggregatorMTX() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    void updateSession(int32_t session) override;
    bool syncgetCompanionOnlyNoGPSRun() override;
    // A step-count notification (on the silo).
    void onStepNotification(int32_t notification, const QJStepCountEntry& entry);

    // ---- tests ----
    bool hasStepCountClient() const { return fStepCountClient != nullptr; }
    size_t windowSize() const { return fStepWindow.size(); }
    bool inSession() const { return fInSession; }

private:
    void ageOutStepArray(double now);
    void clearStepArray() { fStepWindow.clear(); }
    void checkForRunningThreshold(double now);

    bool fHasRun = false;
    bool fInSession = false;
    std::unique_ptr<QJStepCountNotifier_Type::Client> fStepCountClient;
    std::deque<std::pair<double, double>> fStepWindow; // (start time, cadence), oldest first
};
