#pragma once
// What the trace and indoor collectors have in common: a trace runs for traceDuration seconds; while it
// runs its events (gated: harvesting allowed, enabled, trace active, else the trace ends) go into the
// trace cache; harvesting moves them into the collector's archive within maxEvents; consecutive traces
// are spaced by the duration plus a random gap in [minGapTime, maxGapTime]. The gap's random number
// comes from an injectable generator (uniform in [0, 1]) so that tests are deterministic.
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/QJHarvestDataTrace.h"

#include <functional>
#include <memory>
#include <vector>

class QJHRequestArchive;

class QJTraceSubHarvester : public QJSubHarvester, public QJTraceHarvestInterface::Receiver {
public:
    using RandomGenerator = std::function<double()>;
    // rand() / 2147483647: the generator when none is given.
    static double defaultRandom();

    ~QJTraceSubHarvester() override;

    void onGpsLocationNotification(int context, int notification, const void* data) override;
    void onMotionStateNotification(int context, int notification, const void* data) override;
    void onWifiNotification(int context, int notification, const void* data) override;
    void shutdown() override;
    bool isSupported() override;
    void uploadHarvestData() override;
    bool registerForNotifications() override;
    void unregisterForNotifications() override;
    uint32_t getPointCount() override;
    void prunePoints() override;
    void clearPoints() override;

    void onStepCountNotification(const QJStepCountNotifier_Type::Notification& notification,
                                 const QJStepCountNotifier_Type::NotificationData& data) override;
    void onCompass(const QJCompass_Type::Sample& sample) override;
    void onPressure(const QJPressure::Sample& sample) override;

    bool isTraceActive();
    bool traceActiveFlag() const { return fTraceActive; }
    double nextTraceTime() const { return fNextTraceTime; }
    double lastCollectTime() const { return fLastCollectTime; }
    const QJHarvestDataTrace& cache() const { return fCache; }
    const QJTraceHarvestSettings& settings() const { return *fSettings; }

protected:
    QJTraceSubHarvester(std::shared_ptr<QJIntersiloUniverse> universe, QJSubHarvesterIdentifier identifier,
                        std::shared_ptr<QJTraceHarvestInterface::External> external,
                        std::unique_ptr<QJTraceHarvestSettings> settings,
                        std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                        std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                        std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                        QJHNetworkController* networkController, QJHRequestStore* requestStore,
                        const QJHarvestRule& defaultRule, RandomGenerator random);

    // Construction's common steps: the daemon settings over the defaults, then their log line.
    void loadSettings();
    void openArchive();
    void setupClients();
    // A kQJHarvestLocation delivery's fix and private part; false when data is null.
    static bool locationFromNotification(const void* data, const QJDaemonLocation*& location,
                                         const QJDaemonLocationPrivate*& locationPrivate);
    bool passesEventGate();
    void startNewTrace();
    // Moves the cached events into the archive through writeEvent, within maxEvents.
    void harvest();
    // The rule reset to the default, then the sub-dictionary's rule and its "Settings" applied.
    void applyRulesUnderKey(const QJNameValuePair& rules, const char* key, const QJHarvestRule& defaultRule);
    virtual bool writeEvent(const qjp::QJPIndoorEvent& event) = 0;
    // The events of one harvest, in order; how many were stored. Each through writeEvent unless a
    // collector stores them together.
    virtual size_t writeEvents(const std::vector<qjp::QJPIndoorEvent>& events);
    virtual void submitUpload() = 0;

    std::shared_ptr<QJTraceHarvestInterface::External> fExternal;
    std::shared_ptr<QJHRequestArchive> fArchive;
    std::unique_ptr<QJTraceHarvestSettings> fSettings;
    QJHarvestDataTrace fCache;
    double fLastCollectTime = 0;
    bool fTraceActive = false;
    double fNextTraceTime = QJHarvestDataTrace::kNotStarted;
    RandomGenerator fRandom;
    int fSupported = -1; // -1: not asked yet
};
