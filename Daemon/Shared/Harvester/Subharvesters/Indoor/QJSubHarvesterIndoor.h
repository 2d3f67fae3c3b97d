#pragma once
// The indoor collector: a trace-style collector whose traces start on pipelined locations (any accuracy)
// once the gap has passed; every pipelined location during a trace moves the cached events into the
// archive at once, each event's payload under the field of its kind, uploaded to the indoor endpoint
// behind an indoor collection request. Time stamps are fuzzed by the trace start modulo 900 s by default.
// It uses the trace collector's External (QJSubHarvesterTraceExternal). Runs on the harvester's silo.
#include "Daemon/Shared/Harvester/Subharvesters/TraceCache/QJTraceSubHarvester.h"

#include <memory>

class QJSubHarvesterIndoor : public QJTraceSubHarvester {
public:
    class Settings : public QJTraceHarvestSettings {
    public:
        Settings();
    };
    static const QJHarvestRule& defaultRule();
    // The request field of an event's payload: 2 Wi-Fi, 3 location, 4 attitude, 5 pedometer, 6 motion,
    // 7 pressure, 8 bundle identifier; 0 for an unknown type.
    static uint32_t fieldForEventType(int32_t type);

    QJSubHarvesterIndoor(std::shared_ptr<QJIntersiloUniverse> universe,
                         std::shared_ptr<QJTraceHarvestInterface::External> external,
                         std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                         std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                         std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                         QJHNetworkController* networkController, QJHRequestStore* requestStore,
                         RandomGenerator random = nullptr);
    ~QJSubHarvesterIndoor() override;

    // data: the location provider's notification payload.
    void onLocationNotification(int context, int notification, const void* data) override;
    void applyHarvestRules(const QJNameValuePair& rules) override;

protected:
    bool writeEvent(const qjp::QJPIndoorEvent& event) override;
    void submitUpload() override;
};
