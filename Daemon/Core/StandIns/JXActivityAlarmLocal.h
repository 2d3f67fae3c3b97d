#pragma once
// JXActivityAlarmLocal: an activity alarm of the motion framework, primed with a trigger kind and a
// duration; it fires once, when the wearer has kept up that activity for the duration, and runs its
// handler on the queue it was primed on. A stand-in until the activity-alarm concentrator of the motion
// state service exists: alarms are not available unless the simulation says so, and the simulation
// fires them (fireForTesting). Any thread.
#include "Shared/Intersilo/QJSilo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class JXActivityAlarmLocal : public std::enable_shared_from_this<JXActivityAlarmLocal> {
public:
    using Handler = std::function<void(const std::shared_ptr<JXActivityAlarmLocal>& alarm, int32_t error)>;

    // Whether the device has the activity-alarm concentrator.
    static bool activityAlarmAvailable();
    // A primed alarm; null for a trigger outside 0 to 16.
    static std::shared_ptr<JXActivityAlarmLocal>
    initWithTrigger(int32_t trigger, double duration, QJSiloRef queue, std::string client, Handler handler);
    ~JXActivityAlarmLocal();

    // Stops a primed alarm and drops its handler.
    void invalidate();
    int32_t trigger() const { return fTrigger; }
    double duration() const { return fDuration; }

    // The concentrator stand-in.
    static void setAvailableForTesting(bool available);
    // Fires every primed alarm of trigger (each once, its handler on its queue); the count fired.
    static int fireForTesting(int32_t trigger);
    static int primedCountForTesting();

    JXActivityAlarmLocal(int32_t trigger, double duration, QJSiloRef queue, std::string client,
                         Handler handler);

private:
    int32_t fTrigger;
    double fDuration;
    QJSiloRef fQueue;
    std::string fClient;
    Handler fHandler;
};
