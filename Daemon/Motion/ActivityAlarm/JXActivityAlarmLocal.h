#pragma once
// JXActivityAlarmLocal: the daemon's activity alarm. It asks to be told once when the condition of a
// trigger (0 to 16) has held for a duration; the activity-alarm concentrator arms the coprocessor and
// fires it, and the handler then runs once on the creator's queue or run loop. Creators check
// activityAlarmAvailable() first: creating one without a concentrator is a broken invariant. Any thread;
// the alarm guards its state with its own lock, taken only after the concentrator's.
#include "Daemon/Motion/ActivityAlarm/QJActivityAlarmConcentrator.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Shared/Intersilo/QJSilo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class JXActivityAlarmLocal : public std::enable_shared_from_this<JXActivityAlarmLocal> {
public:
    // The alarm that fired and an error, always 0.
    using Handler = std::function<void(const std::shared_ptr<JXActivityAlarmLocal>& alarm, int32_t error)>;
    static constexpr const char* kInternalIdentity = "<vantaged internal>";

    // Whether the device has the activity-alarm concentrator.
    static bool activityAlarmAvailable();
    // The concentrator's alarm list; empty without a concentrator (check activityAlarmAvailable()).
    static std::vector<QJActivityAlarmInfo> activityAlarmInfo();

    // A daemon alarm; null for a trigger above 16.
    static std::shared_ptr<JXActivityAlarmLocal> initWithTrigger(uint32_t trigger, double duration,
                                                                 QJSiloRef queue, Handler handler);
    // An alarm for a client, known by its bundle identifier and executable path.
    static std::shared_ptr<JXActivityAlarmLocal> initWithTrigger(uint32_t trigger, double duration,
                                                                 QJSiloRef queue, std::string bundleId,
                                                                 std::string executable, Handler handler);
    // A daemon alarm whose handler runs on runLoop, in its default mode; null for a trigger above 16. The
    // alarm does not keep the loop alive: a loop gone by the time it fires gets no handler.
    static std::shared_ptr<JXActivityAlarmLocal> initWithTrigger(uint32_t trigger, double duration,
                                                                 const PVRunLoopRef& runLoop, Handler handler);
    ~JXActivityAlarmLocal();

    void invalidate();
    bool isValid() const;
    // Called by the concentrator only: hands the handler to the queue or run loop, once.
    void fire();

    uint32_t trigger() const { return fTrigger; }
    double duration() const { return fDuration; }
    const std::string& bundleId() const { return fBundleId; }
    const std::string& executable() const { return fExecutable; }

    JXActivityAlarmLocal(uint32_t trigger, double duration, QJSiloRef queue, std::weak_ptr<PVRunLoop> runLoop,
                         std::string bundleId, std::string executable, Handler handler);

private:
    static std::shared_ptr<JXActivityAlarmLocal> create(uint32_t trigger, double duration, QJSiloRef queue,
                                                        std::weak_ptr<PVRunLoop> runLoop, std::string bundleId,
                                                        std::string executable, Handler handler,
                                                        const char* initialiser);

    mutable std::mutex fLock;
    QJActivityAlarmConcentrator* fConcentrator = nullptr;
    bool fIsValid = true;
    // Exactly one of the two is set while the alarm is valid.
    std::weak_ptr<PVRunLoop> fRunLoop;
    QJSiloRef fQueue;
    Handler fHandler;
    const uint32_t fTrigger;
    const double fDuration;
    const std::string fBundleId;
    const std::string fExecutable;
};
