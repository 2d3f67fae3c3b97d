#pragma once
// QJAccessoryProximity: the motion notifier of a paired accessory's proximity sensor. Notification 0
// delivers its samples (32 bytes each), notification 1 its configuration record (the common fields of
// QJAccessoryConfig, the oscl text at 28 and the pdtc text at 103). This device has no such accessory:
// instance() answers null and the motion logger subscribes to nothing for it; tests hand their own.
#include "Shared/Motion/Notifiers/QJAccessoryAccelerometer.h"

class QJAccessoryProximity : public QJMotionNotifier {
public:
    struct Sample {
        uint8_t bytes[32] = {};
        uint64_t timestamp() const;
        uint8_t sensor() const { return bytes[16]; }
        uint8_t status() const { return bytes[17]; }
        int16_t peak() const;
        int16_t base() const;
        int16_t temp() const;
        uint32_t sequenceNumber() const;
    };
    static_assert(sizeof(Sample) == 32);
    // The configuration record: the common fields, the oscl text from 28 to 103 and the pdtc text from 103
    // to the record's end (75 bytes each).
    struct Config {
        static constexpr size_t kSize = 178;
        uint8_t bytes[kSize] = {};
        int32_t side() const { return QJAccessoryConfig::side(bytes, kSize); }
        std::string deviceConfiguration() const;
        std::string serialNumber() const;
        std::string oscl() const;
        std::string pdtc() const;
    };
    static_assert(sizeof(Config) == Config::kSize);

    // Notifications 0 (samples) and 1 (configuration); made by a platform that has the accessory, or a test.
    QJAccessoryProximity() : QJMotionNotifier("QJAccessoryProximity", 2) {}

    // Always null here.
    static QJAccessoryProximity* instance();
};
