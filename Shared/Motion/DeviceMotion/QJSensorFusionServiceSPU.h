#pragma once
// The sensor-fusion services of platforms whose motion coprocessor fuses the attitude itself: they only
// subscribe to the coprocessor's device-motion reports ({0xFF0C, 5} 6-axis, {0xFF0C, 4} 9-axis) and decode
// each report into a fused sample. The decoding is shared with the fast path's service. Motion thread.
#include "Shared/Motion/DeviceMotion/QJSensorFusionService.h"
#include "Shared/Motion/IO/QJIoHidFastPathInterface.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"

#include <memory>

// 9-axis reports over the fast-path channel that the coprocessor opens for this client with its options
// (useMag, mode; the device-motion notifier passes 1 and 1); reports of other clients are dropped.
class QJSensorFusionServiceFastPath final : public QJSensorFusionService {
public:
    // The platform must have the fast path.
    QJSensorFusionServiceFastPath(int32_t type, int32_t useMag, uint8_t mode);
    QJSensorFusionServiceFastPath(int32_t type, int32_t useMag, uint8_t mode,
                                  const QJMotionSettings* settings, bool inDaemon);
    ~QJSensorFusionServiceFastPath() override;

    void setUpdateInterval(double interval) override;
    void getLastSample(Sample& out) const override;
    void applicationStateChanged(bool foreground) override;
    void start() override;
    void stop() override;

    uint32_t clientIdentifier() const { return fClientIdentifier; }

    // The report of the event's vendor payload into sample. False (sample at its defaults) for no event,
    // an empty payload, a report of another client (clientIdentifier not 0) or a payload that is not a
    // 6-axis (52 bytes) or 9-axis (88 bytes) report.
    static bool populateDeviceMotion(const HIDEventRef& event, uint64_t clientIdentifier,
                                     QJSensorFusionService::Sample& sample);

private:
    static void onReport(void* context, void* refcon, const HIDServiceClientRef& sender,
                         const HIDEventRef& event);

    int32_t fUseMag;
    uint8_t fMode;
    uint32_t fClientIdentifier = 0;
    QJIoHidFastPathInterface fInterface;
    std::shared_ptr<QJIoHidFastPathInterface::FastPathDevice> fDevice;
};

class QJSensorFusionServiceSPU : public QJSensorFusionService {
public:
    ~QJSensorFusionServiceSPU() override;
    void setUpdateInterval(double interval) override;
    void start() override;
    void stop() override;

    const std::shared_ptr<QJIoHidInterface::Device>& device() const { return fDevice; }

protected:
    QJSensorFusionServiceSPU(int32_t type, uint32_t usage, QJIoHidInterface* hid,
                             const QJMotionSettings* settings, bool inDaemon);
    void configure(double interval);

private:
    static void onReport(void* context, void* refcon, const HIDServiceClientRef& sender,
                         const HIDEventRef& event);

    uint32_t fUsage;
    QJIoHidInterface* fHid;
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};

// 6-axis reports; the platform must have the 6-axis device-motion service.
class QJSensorFusionService6AxisSPU final : public QJSensorFusionServiceSPU {
public:
    explicit QJSensorFusionService6AxisSPU(int32_t type);
    QJSensorFusionService6AxisSPU(int32_t type, QJIoHidInterface* hid, const QJMotionSettings* settings,
                                  bool inDaemon);
    ~QJSensorFusionService6AxisSPU() override;
};

// 9-axis reports; the platform must have the device-motion service.
class QJSensorFusionService9AxisSPU final : public QJSensorFusionServiceSPU {
public:
    explicit QJSensorFusionService9AxisSPU(int32_t type);
    QJSensorFusionService9AxisSPU(int32_t type, QJIoHidInterface* hid, const QJMotionSettings* settings,
                                  bool inDaemon);
};
