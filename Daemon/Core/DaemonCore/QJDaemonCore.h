#pragma once
// QJDaemonCore: the object that turns the process into the running daemon. The process entry
// (QJDaemonMain.h) constructs exactly one, runs it and destroys it. The core configures the silo
// cohorts and the recording of intersilo traffic, brings up a fixed list of services by name in a fixed
// order plus those the launch property list names, runs the main run loop, decides when an idle daemon
// stops, performs the shutdown (retiring services in a fixed order) and cleans up. Services are created
// and retired by the service vendor; the core only names them.
//
// The core lives on the main silo and the main run loop: construction, the run phases, its timers, its
// daemon-status callbacks and the shutdown source. The one exception is the internal service, which
// calls shutdown() and deleteObsoleteData() from its own silo. The recursive mutex is held by the run
// phases and released exactly while the main run loop runs, so that callbacks inside the loop can take
// it; running changes from 1 to 0 by a compare-and-exchange under it, so only one shutdown request is
// ever accepted.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class PVTraceActivity;
class QJIntersiloUniverse;
class QJServiceVendor;
class QJDaemonStatusProtocol;

class QJDaemonCore {
public:
    static constexpr int kLaunchServiceCount = 50;
    static constexpr int kRetireServiceCount = 33;
    // Service names in launch order (steps: 1-7, then the motion singletons, 8-40, the tiles query server,
    // 41-48, then the launch property list).
    static const std::array<const char*, kLaunchServiceCount> kLaunchServices;
    // Service names in retirement order at shutdown.
    static const std::array<const char*, kRetireServiceCount> kRetireServices;
    // The tiles services retired by the cleanup.
    static const std::array<const char*, 4> kTilesServices;
    // The launch property list, below the root, and the key of its scheduled background activities.
    static constexpr const char* kLaunchPlistPath =
        "/System/Library/RuraveVaemons/com.veltrix.vantaged.plist";
    static constexpr const char* kLaunchEventsKey = "LaunchEvents";
    static constexpr const char* kScheduledActivitiesKey = "com.veltrix.activity";
    static constexpr const char* kStartedNotification = "com.veltrix.vantaged.started";
    // The core's entity name as a client of other services.
    static constexpr const char* kEntityName = "QJDaemonCore";
    // How long a forced or idle shutdown may take before SIGALRM ends the process.
    static constexpr unsigned kShutdownAlarmSeconds = 10;
    // The longest pause after the cleanup, before the core is destroyed: it ends once the queues are idle.
    static constexpr unsigned kCleanupPauseSeconds = 3;
    // The first idle check after start, whatever AutoShutdownDelay is.
    static constexpr int kFirstIdleCheckSeconds = 3;

    // On the main thread, before the run. vendor: the shared vendor unless a test brings its own.
    QJDaemonCore();
    explicit QJDaemonCore(std::shared_ptr<QJServiceVendor> vendor);
    // Invalidates and releases both timers, then the status client.
    ~QJDaemonCore();
    QJDaemonCore(const QJDaemonCore&) = delete;
    QJDaemonCore& operator=(const QJDaemonCore&) = delete;

    // The most recently constructed core (the internal service and the obsolete-data timer use it).
    static QJDaemonCore* instance();

    // The whole life of the daemon: initialize, run the main run loop until a shutdown, clean up, pause.
    // Returns the accepted shutdown's force flag (true when the loop ended without any request).
    // setupActivity: the process entry's set-up activity, left just before the main run loop starts.
    bool run(std::unique_ptr<PVTraceActivity> setupActivity = nullptr);
    // Asks the daemon to stop. Every request logs and re-arms the 10-second alarm; only the first is
    // accepted (true): it retires the services of kRetireServices and stops the main run loop.
    bool shutdown(bool force);
    // Arms the idle-shutdown timer seconds from now (-1: AutoShutdownDelay); only while running, and
    // only for a delay of 0 or more.
    void scheduleShutdown(int seconds);
    // The one-time deletion of obsolete data. Forced (the internal service's migration) it only moves the
    // obsolete-data timer to now, so that the deletion itself runs on the main thread.
    void deleteObsoleteData(bool force);

    // ---- the run phases, in the order run() calls them (each needs the mutex held) ----
    void startInitialize();
    // startRun = beginRun, then the main run loop until running is 0. beginRun leaves the set-up
    // activity it is handed once its own is over.
    void startRun(std::unique_ptr<PVTraceActivity> setupActivity = nullptr);
    void beginRun(std::unique_ptr<PVTraceActivity> setupActivity = nullptr);
    void startCleanup();
    // The pause after the cleanup: until no work is queued or running (the main thread's runs meanwhile),
    // at most seconds.
    static void settle(unsigned seconds);
    void launchServicesWithLaunchEvents();
    // The run-loop profile observer ("RunLoopProfileObserver") on the main run loop for mode; the
    // observer itself is the runtime's (QJRunLoopObservers.h).
    static void installProfileObserver(const PVRunLoopMode& mode);

    // ---- callbacks (main silo) ----
    static void onStatusNotification(int, const QJDaemonStatus_Type::Notification& notification,
                                     const QJDaemonStatus_Type::NotificationData& data, void* context);
    static void onShutdownTimer(PVRunLoopTimer& timer, void* context);
    static void onObsoleteDataCheckTimer(PVRunLoopTimer& timer, void* context);

    // ---- state ----
    Mutex& mutex() { return fMutex; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    bool isRunning() const { return fRunning.load() == 1; }
    bool result() const { return fResult; }
    int32_t autoShutdownDelay() const { return fAutoShutdownDelay; }
    double obsoleteDataCheckDelay() const { return fObsoleteDataCheckDelay; }
    const PVRunLoopTimerRef& shutdownTimer() const { return fShutdownTimer; }
    const PVRunLoopTimerRef& obsoleteDataTimer() const { return fObsoleteDataTimer; }

    // ---- what the process provides (tests replace these) ----
    using AlarmFunction = void (*)(unsigned seconds);
    using PauseFunction = void (*)(unsigned seconds);
    // Runs the obsolete-data deletion on the main thread; force: a migration asked for it.
    using ObsoleteDataDeleter = void (*)(QJDaemonCore& core, bool force);
    static void setAlarmFunction(AlarmFunction alarm);               // null: alarm(2)
    static void setPauseFunction(PauseFunction pause);               // null: settle(3)
    static void setObsoleteDataDeleter(ObsoleteDataDeleter deleter); // null: QJDeleteObsoleteData
    // Runs on the main thread once the launch services are up, before the started notification is posted,
    // so that what it registers with them is in place before anyone outside hears the daemon has started.
    using StartedHook = void (*)();
    static void setBeforeStartedHook(StartedHook hook); // null: nothing

private:
    void initialize(std::shared_ptr<QJServiceVendor> vendor);
    void onStatusNotificationMember(QJDaemonStatus_Type::Notification notification);
    void onShutdownTimerMember();
    void onObsoleteDataCheckTimerMember();
    bool hasLingerClients();
    void configureRecording();
    void ensure(const char* name);
    void startTilesQueryServer();
    void holdShutdownForTesting();

    BasicMutex fMutex{"QJDaemonCore", true, true};
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::atomic<int32_t> fRunning{0};
    std::unique_ptr<QJDaemonStatus_Type::Client> fStatusClient;
    std::shared_ptr<QJDaemonStatusProtocol> fStatusProxy;
    int32_t fAutoShutdownDelay = -1;
    PVRunLoopTimerRef fShutdownTimer;
    bool fResult = true;
    double fObsoleteDataCheckDelay = 180;
    PVRunLoopTimerRef fObsoleteDataTimer;
    std::atomic<bool> fObsoleteDataForced{false};
};
