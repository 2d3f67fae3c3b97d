#pragma once
// The in-memory cache of one trace of a trace-style collector: subscribes to the trace's sources when a
// trace starts, turns each fix, scan, motion change, step count, barometer and attitude sample into a
// trace event, keeps at most maxCacheCount of them (oldest dropped first) and hides the time of day of
// every time stamp behind the trace's offset (trace start modulo the fuzz interval; intervals inside a
// trace stay exact). The owner moves the events into its archive; the cache writes no file. Runs on the
// harvester's silo; nothing is locked.
#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/QJTraceHarvestInterface.h"
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

struct QJDaemonLocation;
struct QJDaemonLocationPrivate;
struct QJMotionActivity;

class QJHarvestDataTrace {
public:
    enum EventType : int32_t {
        kAttitude = 1,
        kPedometer = 2,
        kLocation = 3,
        kMotionActivity = 4,
        kPressure = 5,
        kWifiScan = 6,
        kBundleId = 7,
    };
    static constexpr double kNotStarted = std::numeric_limits<double>::max();

    QJHarvestDataTrace(const QJTraceHarvestInterface::Settings* settings,
                       std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                       std::shared_ptr<QJTraceHarvestInterface::External> external, int32_t identifier);

    void resetForNewTrace();
    void startTrace();
    void endTrace();
    bool isTraceExpired();
    void logSettings() const;

    size_t getEventCount() const { return events.size(); }
    size_t countWifiLocations() const;
    size_t countGpsLocations() const;
    // Newest minus oldest Wi-Fi location time; minus the largest finite double without one.
    double getWifiLocationTimespan() const;
    // Each event oldest first, then the cache is emptied.
    void harvestEvents(const std::function<void(const qjp::QJPIndoorEvent&)>& block);

    // locationPrivate: the fix's private part; null is taken as the empty one.
    void saveLocationInCache(int notification, const QJDaemonLocation& location,
                             const QJDaemonLocationPrivate* locationPrivate, bool fromGps);
    void saveBundleIdInCache(const std::string& shortKey, const std::string& fullName);
    void saveMotionActivityInCache(int notification, const QJMotionActivity& activity);
    void saveWifiScanInCache();
    void savePressureInCache(const QJPressure::Sample& sample);
    void saveCompassInCache(const QJCompass_Type::Sample& sample);
    void saveStepCountInCacheIfNecessary(const QJStepCountNotifier_Type::Notification& notification,
                                         const QJStepCountNotifier_Type::NotificationData& data);
    void trimCache();
    // Empties the cache and forgets the applications' short keys, whose defining events go with it; the
    // trace itself goes on.
    void dropEvents();

    bool started() const { return traceStartTime != kNotStarted; }
    const std::deque<qjp::QJPIndoorEvent>& cachedEvents() const { return events; }

    std::shared_ptr<QJHarvestSystemInterface::Controller> controller;
    std::shared_ptr<QJTraceHarvestInterface::External> external;
    const QJTraceHarvestInterface::Settings* settings;
    int32_t identifier;
    bool registered = false;
    std::deque<qjp::QJPIndoorEvent> events;
    std::map<std::string, std::string> bundleIdKeys;
    double traceStartTime = kNotStarted;
    double fuzzOffset = 0;
    double lastCompassTime = 0;
    QJStepCountEntry stepCountBaseline{};
    bool hasStepCountBaseline = false;

private:
    double now() const { return controller->getCurrentTime(); }
};
