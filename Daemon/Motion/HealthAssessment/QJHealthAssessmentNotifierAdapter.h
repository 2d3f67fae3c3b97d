#pragma once
// QJHealthAssessmentNotifierAdapter: the service object of "QJHealthAssessmentNotifier" on
// "QJHealthAssessmentNotifierSilo" (a watch with motion capability bit 35). It keeps the monitoring
// period and the processed time in the daemon cache ("kMonitorKinesiasHasData", "kMonitorKinesiasStart",
// "kMonitorKinesiasExpiration", "kMonitorKinesiasLastProcessed"), asks the sensor recorder for 100 Hz
// accelerometer and gyroscope samples every 12 hours while monitoring lasts, reads the recorded samples
// every 300 s and feeds them in time order to the two detection services, and ages the results hourly
// until a week after the period ends, when it removes its keys and stops its timers. A record request
// after that sets the service up again, timers included.
//
// Everything runs on its silo; the read of one stretch (at most an hour of samples) runs there too, so
// the detectors, the notifier and the cursor are only ever touched in order, from one place.
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentDetectionServices.h"
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentNotifier.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class JXSensorRecorder;
class QJTimer;

class QJHealthAssessmentNotifierAdapter : public QJIntersiloService,
                                          public virtual QJHealthAssessmentNotifierProtocol,
                                          public QJHealthAssessmentServiceInterface,
                                          public QJHealthAssessmentResultDelegate {
public:
    static constexpr double kQueryInterval = 300;
    static constexpr double kSubscribeInterval = 43200;
    static constexpr double kAggregateInterval = 3600;
    static constexpr int32_t kSampleRate = 100;

    QJHealthAssessmentNotifierAdapter();
    ~QJHealthAssessmentNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJHealthAssessmentNotifier* adaptee() const { return fNotifier.get(); }

    // QJHealthAssessmentNotifierProtocol (the sessions).
    void recordHealthAssessmentData(int32_t dataType, double duration) override;
    void queryParkinsonsResultsWithReply(double from, double to, QJReply<void(PVArrayRef)> reply) override;
    void fetchLastProcessedTimeWithReply(QJReply<void(double)> reply) override;
    void fetchKinesiasExpirationTimeWithReply(QJReply<void(double)> reply) override;

    // QJHealthAssessmentServiceInterface (the notifier).
    void addMonitoringPeriod(double from, double until) override;
    void stopMonitoring() override;
    void setupService() override;
    void startUpdatesForAnalyzer(int32_t analyzer) override;
    void setLastProcessedTime(double time) override;
    double monitorKinesiasStart() const override { return fMonitorStart; }
    double monitorKinesiasExpiration() const override { return fMonitorExpiration; }
    double lastProcessedTime() const override { return fLastProcessed; }

    // QJHealthAssessmentResultDelegate (the detection services).
    void syncgetResultReady(const PVDictionaryRef& result, int32_t analyzer) override;

    void teardownService();
    void updateSensorRecorderSubscription();
    void updateSensorRecorderQuery();
    void aggregateRecords();
    // Reads the recorded samples after start up to end and feeds them; queryTime is the query step's now.
    void readAndFeed(double start, double end, double queryTime);

    bool tremorSubscribed() const { return fTremorSubscribed; }
    bool dyskinesiaSubscribed() const { return fDyskinesiaSubscribed; }
    double updateStartTime() const { return fUpdateStartTime; }
    void setUpdateStartTime(double time) { fUpdateStartTime = time; }
    bool hasTimers() const { return fQueryTimer || fAggregateTimer || fSubscribeTimer; }
    QJTimer* queryTimer() const { return fQueryTimer.get(); }
    QJTimer* aggregateTimer() const { return fAggregateTimer.get(); }
    QJTimer* subscribeTimer() const { return fSubscribeTimer.get(); }
    // Tests keep the results in memory.
    void setInMemoryHistoryForTesting(bool inMemory) { fInMemoryHistory = inMemory; }

private:
    void store(const char* key, double value);
    void dropTimers();

    std::shared_ptr<QJHealthAssessmentNotifier> fNotifier;
    std::unique_ptr<JXSensorRecorder> fSensorRecorder;
    std::unique_ptr<QJHealthAssessmentTremorDetectionService> fTremorService;
    std::unique_ptr<QJHealthAssessmentChoreaDetectionService> fChoreaService;
    std::shared_ptr<QJTimer> fSubscribeTimer, fQueryTimer, fAggregateTimer;
    bool fTremorSubscribed = false;
    bool fDyskinesiaSubscribed = false;
    bool fTornDown = false;
    bool fInMemoryHistory = false;
    double fLastProcessed = 0;
    double fMonitorStart = 0;
    double fMonitorExpiration = 0;
    double fUpdateStartTime = 0;
};
