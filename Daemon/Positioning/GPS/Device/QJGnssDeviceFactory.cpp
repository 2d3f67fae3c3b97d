// The facade's factory: the GNSS daemon's device where the hardware has that daemon, the
// baseband-integrated engine's controller on the other known watch hardware, else the unknown device. It
// lives in a library of its own, above both devices, which themselves build on the facade.
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"

std::unique_ptr<QJGnssDeviceFacade>
QJGnssDeviceFacade::create(PVDispatchQueueRef queue, std::map<QJGnssDeviceEvent, EventCallback>&& events,
                           LocationEventCallback location, MeasurementEventCallback measurement,
                           SleepCallback sleep, WattloggingCallback wattlogging,
                           EmergencyMTXCallback emergencyMTX, bool isSimulatorMode, bool isConformanceMode) {
    if (QJPlatformInfo::usesGnssDaemonDevice())
        return std::make_unique<QJGnssDaemonDevice>(std::move(queue), std::move(events), std::move(location),
                                                    std::move(measurement), std::move(sleep),
                                                    std::move(wattlogging), std::move(emergencyMTX),
                                                    isSimulatorMode, isConformanceMode);
    if (QJPlatformInfo::isKnownWatchHardware()) {
        SATD_LOG("#satd,Constructing QJZephyrController");
        return std::make_unique<QJZephyrController>(std::move(queue), std::move(events), std::move(location),
                                                    std::move(measurement), std::move(sleep),
                                                    std::move(wattlogging), std::move(emergencyMTX),
                                                    isSimulatorMode, isConformanceMode);
    }
    SATD_LOG("#Warning,Constructing QJGnssUnknownDevice");
    return std::make_unique<QJGnssUnknownDevice>();
}
