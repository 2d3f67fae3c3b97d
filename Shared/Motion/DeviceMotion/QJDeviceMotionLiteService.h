#pragma once
// The lite device-motion service: device motion that a motion accessory computes itself and sends over its
// Bluetooth sensor channel, seen as the HID service "VeltrixEmbeddedBluetoothSensors" {0xFF00, 16}. The
// payloads are decoded, their sequence numbers checked, fragmented streams reassembled, and each kind of
// record published on its own notification of the notifier "DeviceMotionLite": 0 fused samples, 1 fused
// samples of 48-byte messages, 4 accelerometer, 5 gyro, 6 magnetometer samples, 7 diagsnap requests, 8
// session metrics, 9 the 240-byte on-start record. Every record carries the time stamp of the HID event
// it came in (the samples as the 64-bit value delivered, 7, 8 and 9 as a double). Made once by
// instance(), from any thread, and never destroyed; configuration and decoding run on the motion thread.
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <cstdint>
#include <deque>

class QJMotionSettings;
#include <memory>

// A fused lite sample: 120 bytes as the dispatchers copy it.
struct QJMotionTypeDeviceMotionLite {
    double quaternion[4] = {1, 0, 0, 0}; // w, x, y, z
    float userAcceleration[3] = {};
    float rotationRate[3] = {};
    float raw[6] = {}; // only in samples of 48-byte messages
    uint64_t timestamp = 0;
    bool usesCompass = false;
    uint8_t reserved[28] = {};
    uint8_t info = 0, statusLow = 0, statusHigh = 0;
};
static_assert(sizeof(QJMotionTypeDeviceMotionLite) == 120, "the delivered record is 120 bytes");

// 0 stops the delivery, 1 starts it, 2 starts it in debug mode.
using QJMotionTypeDeviceMotionLiteConfigure = int32_t;

class QJDeviceMotionLiteService final : public QJMotionNotifier {
public:
    static constexpr unsigned kNotificationCount = 10;
    static constexpr size_t kDataSize = 120;
    static constexpr size_t kOnStartLength = 240;

    struct AccelSample {
        uint64_t sensorTime = 0, timestamp = 0;
        float x = 0, y = 0, z = 0;
    };
    struct GyroSample {
        uint64_t sensorTime = 0, timestamp = 0;
        float temperature = 0, x = 0, y = 0, z = 0;
    };
    struct MagSample {
        uint64_t sensorTime = 0, timestamp = 0;
        float x = 0, y = 0, z = 0;
    };
    // Notifications 7 (diagsnap request) and 8 (session metrics): the stream message's type byte.
    struct StreamMessage {
        uint8_t type = 0;
        double timestamp = 0; // the event's time stamp, as a double
    };
    // Notification 9: the on-start record, assembled from its fragments.
    struct OnStartRecord {
        uint8_t bytes[kOnStartLength] = {};
        double timestamp = 0; // the time stamp of the event that completed it, as a double
    };

    static QJDeviceMotionLiteService& instance();
    // Tests make their own, with the HID interface, whether the platform service exists and their settings
    // (null: the motion settings).
    QJDeviceMotionLiteService(QJIoHidInterface* hid, bool (*servicePresent)(),
                              const QJMotionSettings* settings = nullptr);

    void configureDeviceMotionLite(QJMotionTypeDeviceMotionLiteConfigure value);
    // Motion thread: one event's vendor payload.
    void handleDeviceMotionLiteEvent(uint64_t timestamp, const uint8_t* payload, size_t size);

    QJIoHidInterface* hidInterface;
    std::shared_ptr<QJIoHidInterface::Device> sensorServiceConnection; // the channel's device
    std::deque<uint8_t> incomingMessageBytes;                          // the fragment stream
    std::deque<uint8_t> onStartPacketBytes;
    uint8_t lastPacketSequenceNumber = 0;
    uint8_t lastMessageSequenceNumber = 0;
    uint64_t latestMagnetometerTimestamp = 0; // the sensor time of the raw samples, microseconds
    uint8_t fLastOnStartDebugSeqNo = 0;
    uint8_t fLastFusedSeqNo = 0;
    bool usesCompass = false;

private:
    QJDeviceMotionLiteService();
    static void onDeviceMotionLiteEvent(void* context, void* refcon, const HIDServiceClientRef& sender,
                                        const HIDEventRef& event);
    void refreshUsingCompass();
    void handleFusedSizedStruct(uint64_t timestamp, const uint8_t* bytes);
    void handleFusedStruct(uint64_t timestamp, const uint8_t* bytes, bool withStatus);
    void handleOnStartFragment(uint64_t timestamp, const uint8_t* bytes);
    void handleRawSensorV2Msg(uint64_t timestamp, const uint8_t* bytes);

    bool (*fServicePresent)();
    const QJMotionSettings* fSettings;
    bool fAssemblingOnStart = false; // an on-start record is begun only by its fragment 0
};
