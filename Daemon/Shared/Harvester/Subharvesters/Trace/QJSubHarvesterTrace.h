#pragma once
// The trace collector: short time-fuzzed traces (traceDuration, 600 s by default) started on a good
// location fix (accuracy in (0, 200) m) once the gap after the previous trace has passed; during a trace
// every GNSS and location-controller fix, scan, dominant-motion change, step count, barometer and
// (rate-limited) attitude sample becomes a trace event; once the cache holds Wi-Fi and GNSS locations, or
// Wi-Fi locations over more than minWifiTimespan, the events go into the archive (field 2) and are
// uploaded to the trace endpoint behind a trace collection request. Runs on the harvester's silo.
//
// QJSubHarvesterTraceExternal is the trace-style collectors' road to the step-count notifier, the
// filtered barometer and the compass (where the device has them), and the client manager.
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/QJTraceSubHarvester.h"

#include <memory>

class QJSilo;
template <class T> class SiloDispatcher;

class QJSubHarvesterTraceExternal : public QJTraceHarvestInterface::External {
public:
    explicit QJSubHarvesterTraceExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJSubHarvesterTraceExternal() override;

    void setupClients(QJTraceHarvestInterface::Receiver* receiver) override;
    void teardownClients() override;
    void loadSettings(QJTraceHarvestInterface::Settings& settings) override;
    std::vector<std::string> getLocationClientKeys() override;
    void registerForStepCountNotification(int notification) override;
    void unregisterForStepCountNotification(int notification) override;
    void startPressureUpdates(int notification) override;
    void stopPressureUpdates(int notification) override;
    void startCompassUpdates(int notification) override;
    void stopCompassUpdates(int notification) override;
    double convertMachTimeToAbsoluteTime(double machTime) override;

    bool hasPressureDispatcher() const { return fPressureDispatcher != nullptr; }
    bool hasCompassDispatcher() const { return fCompassDispatcher != nullptr; }

private:
    static void onStepCountNotification(int, const QJStepCountNotifier_Type::Notification& notification,
                                        const QJStepCountNotifier_Type::NotificationData& data, void* context);
    static void onPressure(const QJPressure::Sample* sample, void* context);
    static void onCompass(const QJCompass_Type::Sample* sample, void* context);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJStepCountNotifier_Type::Client> fStepCountClient;
    std::unique_ptr<SiloDispatcher<QJCompass_Type::Sample>> fCompassDispatcher;
    std::unique_ptr<SiloDispatcher<QJPressure::Sample>> fPressureDispatcher;
    QJTraceHarvestInterface::Receiver* fReceiver = nullptr;
};

class QJSubHarvesterTrace : public QJTraceSubHarvester {
public:
    class Settings : public QJTraceHarvestSettings {
    public:
        Settings();
    };
    static const QJHarvestRule& defaultRule();

    // random: uniform in [0, 1] for the gap between traces (none: rand() / 2147483647).
    QJSubHarvesterTrace(std::shared_ptr<QJIntersiloUniverse> universe,
                        std::shared_ptr<QJTraceHarvestInterface::External> external,
                        std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                        std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                        std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                        QJHNetworkController* networkController, QJHRequestStore* requestStore,
                        RandomGenerator random = nullptr);
    ~QJSubHarvesterTrace() override;

    // data: the location provider's notification payload.
    void onLocationNotification(int context, int notification, const void* data) override;
    void applyHarvestRules(const QJNameValuePair& rules) override;

    bool isTraceReadyForHarvest();

protected:
    bool writeEvent(const qjp::QJPIndoorEvent& event) override;
    size_t writeEvents(const std::vector<qjp::QJPIndoorEvent>& events) override;
    void submitUpload() override;
};
