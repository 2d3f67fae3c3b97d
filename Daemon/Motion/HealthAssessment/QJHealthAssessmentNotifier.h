#pragma once
// QJHealthAssessmentNotifier: the working object of the movement-disorder assessment
// ("QJHealthAssessmentNotifier"). It keeps the requested monitoring periods and the wrist's on/off
// changes, chooses the next stretch of recorded time worth analysing (inside a period, on the wrist, up
// to a minute before now, at most maxLength long), turns the dyskinesia detector's epoch results into
// one-minute ParkinsonsResult records (fractions of the minute's epochs per class) kept seven days, and
// answers the result queries. Tremor results are reposted in-process for the dyskinesia detection.
//
// Made once per process by its service object on "QJHealthAssessmentNotifierSilo"; everything runs
// there. It publishes nothing through the notifier machinery: registrations start and stop nothing.
#include "Daemon/Motion/HealthAssessment/QJParkinsonsResultRecorderDb.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class PVDictionary;
template <class T, class P> class QJActivityAggregator;
struct QJWatchOrientationSettingsNotifier_Type;
template <class Type> class QJNamedNotifierClient;

struct QJHealthAssessmentNotifier_Type {
    using Notification = int32_t;
    struct NotificationData {};
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;
    static constexpr const char* kServiceName = "QJHealthAssessmentNotifier";
};

// What the notifier asks of its service object (the assessment service, on the same silo).
class QJHealthAssessmentServiceInterface {
public:
    virtual ~QJHealthAssessmentServiceInterface() = default;
    virtual void addMonitoringPeriod(double from, double until) = 0;
    virtual void stopMonitoring() = 0;
    virtual void setupService() = 0;
    virtual void startUpdatesForAnalyzer(int32_t analyzer) = 0;
    virtual void setLastProcessedTime(double time) = 0;
    virtual double monitorKinesiasStart() const = 0;
    virtual double monitorKinesiasExpiration() const = 0;
    virtual double lastProcessedTime() const = 0;
};

class QJHealthAssessmentNotifier : public QJHealthAssessmentNotifier_Type::Notifier {
public:
    using Notification = QJHealthAssessmentNotifier_Type::Notification;
    struct MonitoringPeriod {
        double start = 0;
        double end = 0;
    };
    struct WristStatus {
        double time = 0;
        bool onWrist = true;
    };
    using Aggregator = QJActivityAggregator<ParkinsonsResult, QJActivityDB::ClassBDataProtectionPolicy>;
    // The fewest counted epochs of a minute that is stored (of 23.4 in a minute of 2.56 s epochs).
    static constexpr double kMinimumEpochs = 18.75;

    QJHealthAssessmentNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                               QJHealthAssessmentServiceInterface* service, bool inMemoryHistory = false);
    ~QJHealthAssessmentNotifier() override;

    std::string notificationName(Notification n) override;
    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }

    void setup();
    bool recordHealthAssessmentData(int32_t type, double duration);
    bool getNextValidPeriod(double& start, double& end, double maxLength);
    void resultReady(const std::shared_ptr<const PVDictionary>& result, int32_t type);
    bool aggregateRecords();
    std::vector<ParkinsonsResult> getParkinsonsResults(double from, double to);
    // Notification 1 of the watch-orientation settings notifier's wrist state: 1 on the wrist, any other
    // value off it.
    void onWristState(int32_t wristState);

    bool isSetUp() const { return fSetUp; }
    const std::deque<MonitoringPeriod>& monitoringPeriods() const { return fPeriods; }
    const std::deque<WristStatus>& wristStates() const { return fWristStates; }
    const ParkinsonsResult& currentMinute() const { return fCurrent; }
    QJParkinsonsResultRecorderDb* history() const { return fHistory.get(); }

private:
    void storeMinute();

    QJHealthAssessmentServiceInterface* fService; // owns this object
    bool fInMemoryHistory;
    bool fSetUp = false;
    ParkinsonsResult fCurrent{};
    std::shared_ptr<QJParkinsonsResultRecorderDb> fHistory;
    std::unique_ptr<Aggregator> fAggregator;
    std::deque<MonitoringPeriod> fPeriods;
    std::deque<WristStatus> fWristStates;
    std::unique_ptr<QJNamedNotifierClient<QJWatchOrientationSettingsNotifier_Type>> fWristClient;
};
