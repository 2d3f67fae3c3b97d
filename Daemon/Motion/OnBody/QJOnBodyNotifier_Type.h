#pragma once
// QJOnBodyNotifier_Type::Params: the on-body detector's parameter set. Its built-in defaults depend on
// the device's on-body hardware class (Resources/Motion/OnBodyParameters.plist: the class of each hardware
// code, 0 without on-body detection, and the values by class); a client's parameter dictionary replaces
// all 20 values at once or none of them, and a manufacturer's own entry in it wins over its top level.
// The motion coprocessor's command 0x0C carries the set. Any thread; the class is worked out once.
#include "Platform/Core/PVDictionary.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace QJOnBodyNotifier_Type {

// The service "QJOnBodyNotifier" has one notification, 0: the on-body status.
using Notification = int32_t;
inline constexpr Notification kNotificationOnBodyStatus = 0;
inline constexpr const char* kServiceName = "QJOnBodyNotifier";

struct NotificationData {
    int32_t onBodyStatus = 0; // 0 off body, 1 on body, 3 unknown (the coprocessor's own value passes)
    int32_t confidence = 0;   // 1: confident
    double timestamp = 0;     // seconds, of the sample or record the status came from
};

using Notifier = QJNotifier<Notification, NotificationData, char, char>;

class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    // A client of "QJOnBodyNotifier", called back on the universe's silo.
    static std::unique_ptr<Client> create(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                          Callback callback, void* context);
};

// The dictionary keys, shared with clients.
extern const char* const kJXOnBodyStatusManagerManufacturer;

struct Params {
    float theta[6] = {0, 0, 0, 0, 0, 0};
    float minLowPower = 0, maxLowPower = 0, maxHighPower = 0;
    int32_t lowBandStart = 0, lowBandStop = 0, highBandStart = 0, highBandStop = 0;
    float wakeThreshold = 0, oddsThreshold = 0, angleMetricThreshold = 0;
    uint32_t medianFilterSize = 0;
    float confidenceThreshold = 0;
    bool useHysteresis = false, useAngleOverride = false;
    uint8_t hardwareClass = 0;

    // All zero, then the device's defaults.
    Params();
    void setDefaults();
    // The defaults of a class (tests, and setDefaults with the device's class).
    void setDefaultsForClass(uint8_t hardwareClass);

    static Params getParams(const PVDictionaryRef& dictionary,
                            const std::optional<std::string>& manufacturer);
    // Whether the object is a dictionary holding all 20 keys with usable values: numbers (booleans or
    // numbers for the two flags), band bounds from 0 to 127, a filter size that is not negative. Logs the
    // refusal of a present object.
    static bool isValid(const PVTypeRef& dictionary);
    void log() const;

    // The device's class (once per process) and the class of a hardware code.
    static uint8_t deviceClass();
    static uint8_t classForHardware(unsigned hardware, bool hasOnBodyDetection);
    // Classes 8 to 14, 16, 17 and 21 to 24.
    static bool usesHighBandOverride(uint8_t hardwareClass);

    // The 77 bytes of command 0x0C from its byte 4 on: the fields in order, little-endian, packed.
    std::array<uint8_t, 77> bytes() const;
};

} // namespace QJOnBodyNotifier_Type
