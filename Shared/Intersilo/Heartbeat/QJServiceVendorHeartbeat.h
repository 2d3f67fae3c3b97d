#pragma once
// The heartbeat watchdog of the service vendor. At a fixed interval it pings every silo that hosts a
// service with a tiny piece of work and counts the pings each silo has not answered yet. A silo more
// than 8 pings behind is fatally blocked: the watchdog writes a stack snapshot when configured to and
// ends the process through the fatally-blocked chain of the implicated service classes, which names them
// in its message and exits with status 70 (EX_SOFTWARE) on every build, so that a hung daemon never
// looks like a clean exit.
//
// It runs on its own concurrent queue ("QJServiceVendorHeartbeatQueue"): changes of the record table and
// of the configuration are barriers there, and each check is plain work, so a check never sees the table
// change under it. The vendor tells it (through its heartbeat hooks, on the vendor queue) when a
// service class starts and when a service is retired. Every public operation may be called from any
// thread.
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

// One tracked silo.
class QJServiceVendorHeartbeatRecord {
public:
    // A record of the class's silo, with the class as its first resident and both counts 0.
    explicit QJServiceVendorHeartbeatRecord(const QJIntersiloServiceClass& serviceClass);

    const QJSiloRef silo;
    // The first class tracked on the silo: the one named when the silo is blocked.
    const QJIntersiloServiceClass* const svcClass;
    int32_t residentCount = 1; // watchdog queue, under its barriers

    void syn() { synCount.fetch_add(1); }
    void ack() { ackCount.fetch_add(1); }
    int32_t deficit() const { return synCount.load() - ackCount.load(); }

    std::atomic<int32_t> synCount{0};
    std::atomic<int32_t> ackCount{0};
};

class QJServiceVendorHeartbeat {
public:
    static constexpr double kDefaultCheckInterval = 15.0;
    // More unanswered pings than this and the silo counts as fatally blocked.
    static constexpr int32_t kMaximumDeficit = 8;
    static constexpr int kFatallyBlockedExitStatus = QJIntersiloService::kFatallyBlockedExitStatus;

    struct Configuration {
        double checkInterval = kDefaultCheckInterval;
        bool stackshot = false;
        int locationServicesState = 0; // QJCommonGetLocationServicesEnabled: only 1 lets the watchdog run
    };
    using FatallyBlockedHandler = std::function<void(const QJIntersiloServiceClass::FatallyBlockedList&)>;

    // The watchdog of the shared vendor.
    static QJServiceVendorHeartbeat& shared();
    // Once per process: attaches the shared watchdog to vendor's heartbeat hooks, applies the
    // configuration read from the daemon settings and starts tracking the main silo ("_QJMainService").
    static void installOnVendor(const std::shared_ptr<QJServiceVendor>& vendor);

    QJServiceVendorHeartbeat();
    ~QJServiceVendorHeartbeat();
    QJServiceVendorHeartbeat(const QJServiceVendorHeartbeat&) = delete;
    QJServiceVendorHeartbeat& operator=(const QJServiceVendorHeartbeat&) = delete;

    // A class whose silo has a record adds a resident; otherwise a new record starts. Asynchronous.
    void startTracking(const QJIntersiloServiceClass& serviceClass);
    // A null class does nothing; the record goes with its last resident. Asynchronous.
    void stopTracking(const QJIntersiloServiceClass* serviceClass);

    // "QJServiceVendor.HeartbeatCheckInterval" (15 s; 0 or less: off) and "HeartAttackStackshot" (on for
    // diagnostic builds or when debug logging of the daemon's "Core" category is enabled), with the
    // location-services state.
    static Configuration readConfiguration();
    // Reads and applies the configuration again.
    void rereadConfiguration();
    // The interval applied is the configured one when location services are enabled (state 1), else 0.
    // The first check comes one interval after this, then one every interval. Waits until applied.
    void applyConfiguration(const Configuration& configuration);

    // ---- tests ----
    // One check now, on the watchdog queue; returns when it is done.
    void checkNow();
    double checkInterval() const;
    size_t trackedSiloCount() const;
    // The record of a silo (shared with the watchdog), or null.
    std::shared_ptr<QJServiceVendorHeartbeatRecord> recordForSilo(const QJSiloRef& silo) const;
    // Called with the implicated classes instead of ending the process.
    void setFatallyBlockedHandlerForTesting(FatallyBlockedHandler handler);
    // The class that ends every chain of this watchdog, the runtime's "_Vantaged": logs, flushes the
    // legacy log, exits 70.
    static const QJIntersiloServiceClass& chainEnd();

private:
    struct Impl;
    std::shared_ptr<Impl> fImpl;
};
