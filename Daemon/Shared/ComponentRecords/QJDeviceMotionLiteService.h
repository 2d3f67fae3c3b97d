#pragma once
// The lite device-motion service: one motion notifier "DeviceMotionLite" with 10 notification kinds;
// notification 0 delivers QJMotionTypeDeviceMotionLite records (120 bytes to the delivery operations).
// Made once by instance(), from any thread, and never destroyed; the motion logger adds and removes its
// dispatchers on notification 0. It keeps the process-wide HID interface (not owned); the record is a
// fixed-size stand-in.
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <cstdint>
#include <deque>
#include <memory>

class QJIoHidInterface;

// A lite device-motion sample as the dispatchers copy it: a plain record of 120 bytes.
struct QJMotionTypeDeviceMotionLite {
    uint8_t bytes[120] = {};
};
static_assert(sizeof(QJMotionTypeDeviceMotionLite) == 120, "the delivered record is 120 bytes");

class QJDeviceMotionLiteService final : public QJMotionNotifier {
public:
    static constexpr unsigned kNotificationCount = 10;
    static constexpr size_t kDataSize = 120;
    // The connection to the sensor service, made at the first configuration (the owner's).
    struct SensorServiceConnection;

    static QJDeviceMotionLiteService& instance();

    QJIoHidInterface* hidInterface;
    std::shared_ptr<SensorServiceConnection> sensorServiceConnection;
    std::deque<uint8_t> incomingMessageBytes;
    std::deque<uint8_t> onStartPacketBytes;
    uint8_t lastMessageSequenceNumber = 0;
    uint64_t latestMagnetometerTimestamp = 0;
    uint8_t fLastOnStartDebugSeqNo = 0;
    uint8_t fLastFusedSeqNo = 0;
    bool usesCompass = false;

    // Motion thread: notification 0 to its clients.
    void deliver(const QJMotionTypeDeviceMotionLite& sample) { notifyClients(0, &sample, kDataSize); }

private:
    QJDeviceMotionLiteService();
};
