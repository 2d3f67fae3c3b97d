#pragma once
// The HID event system: the platform's road to the motion sensors. A client of the event system is
// created with a client type, scheduled on a run loop, given a matching (a list of dictionaries of
// service properties such as {"PrimaryUsagePage": 0xFF00, "PrimaryUsage": 3}; none matches every
// service) and callbacks; it then hears, on that run loop in that mode, the events of the services it
// matches, the arrival of matching services and resets of the event system. Each service (a sensor) has
// properties, a 64-bit registry identifier, a current event per event type and a fast-path channel that
// any thread may copy the latest event from once it is open. A callback registered again replaces the
// previous one; a callback unregistered before its delivery runs is not called.
//
// Nothing real is reached: the services are simulated (Platform/HID/PVHIDSim.h drives them). Any thread
// may call; the state lives behind one lock of the facility, never held while a callback runs.
//
// Events carry a type, a time stamp in machine ticks (nanoseconds, PVMachAbsoluteTime), numbered values,
// an optional vendor-defined payload and child events. A value is addressed by a field number, (event
// type << 16) | index, as the sensors' layouts give it (the accelerometer's x is 0x000D0000); a field of
// another type is looked up in the child events, and a field nobody holds reads as 0. An event's subtype
// is one of its values, at the index its type's layout names.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class HIDEventSystemClient;
class HIDServiceClient;
class HIDEvent;
using HIDEventSystemClientRef = std::shared_ptr<HIDEventSystemClient>;
using HIDServiceClientRef = std::shared_ptr<HIDServiceClient>;
using HIDEventRef = std::shared_ptr<const HIDEvent>;

using HIDEventType = uint32_t;
using HIDEventField = uint32_t;

// Event types of the sensors.
enum : HIDEventType {
    kHIDEventTypeNULL = 0,
    kHIDEventTypeVendorDefined = 1,
    kHIDEventTypeKeyboard = 3,
    kHIDEventTypeOrientation = 10,
    kHIDEventTypeAccelerometer = 13,
    kHIDEventTypeProximity = 14,
    kHIDEventTypeGyro = 20,
    kHIDEventTypeCompass = 21,
    kHIDEventTypeAtmosphericPressure = 31,
};

constexpr HIDEventField HIDEventFieldBase(HIDEventType type) {
    return HIDEventField(type) << 16;
}
// A keyboard event's usage page, usage and whether the key is down (1).
constexpr HIDEventField kHIDEventFieldKeyboardUsagePage = 0x30000;
constexpr HIDEventField kHIDEventFieldKeyboardUsage = 0x30001;
constexpr HIDEventField kHIDEventFieldKeyboardDown = 0x30002;

class HIDEvent {
public:
    struct VendorData {
        uint32_t usagePage = 0;
        uint32_t usage = 0;
        uint32_t version = 0;
        std::vector<uint8_t> bytes;
    };

    HIDEvent(HIDEventType type, uint64_t timestamp, std::vector<double> values)
        : fType(type), fTimestamp(timestamp), fValues(std::move(values)) {}

    HIDEventType type() const { return fType; }
    uint64_t timestamp() const { return fTimestamp; }
    const std::vector<double>& values() const { return fValues; }
    const VendorData* vendorData() const { return fVendor.get(); }
    const std::vector<HIDEventRef>& children() const { return fChildren; }

    // Building, before the event is shared.
    void setVendorData(VendorData data) { fVendor = std::make_shared<const VendorData>(std::move(data)); }
    void appendChild(HIDEventRef child) {
        if (child)
            fChildren.push_back(std::move(child));
    }

private:
    HIDEventType fType;
    uint64_t fTimestamp;
    std::vector<double> fValues;
    std::shared_ptr<const VendorData> fVendor;
    std::vector<HIDEventRef> fChildren;
};

// ---- events ----
// values[i] is the field (type << 16) | i.
HIDEventRef HIDEventCreate(HIDEventType type, uint64_t timestamp, std::vector<double> values);
HIDEventRef HIDEventCreateVendorDefinedEvent(uint64_t timestamp, uint32_t usagePage, uint32_t usage,
                                             uint32_t version, std::vector<uint8_t> bytes);
// The accessors are inline: the sensors read several of them from every event.
// kHIDEventTypeNULL for a null event.
inline HIDEventType HIDEventGetType(const HIDEventRef& event) {
    return event ? event->type() : kHIDEventTypeNULL;
}
inline uint64_t HIDEventGetTimeStamp(const HIDEventRef& event) {
    return event ? event->timestamp() : 0;
}
// The lookup in the child events, for a field of another type than the event's.
double HIDEventGetFloatValueOfChild(const HIDEventRef& event, HIDEventField field);
inline double HIDEventGetFloatValue(const HIDEventRef& event, HIDEventField field) {
    if (event && event->type() == (field >> 16)) {
        const size_t index = field & 0xFFFFu;
        return index < event->values().size() ? event->values()[index] : 0;
    }
    return HIDEventGetFloatValueOfChild(event, field);
}
// The value truncated towards zero and clamped to the 64-bit range (NaN reads as 0).
inline int64_t HIDEventGetIntegerValue(const HIDEventRef& event, HIDEventField field) {
    const double value = HIDEventGetFloatValue(event, field);
    if (std::isnan(value))
        return 0;
    if (value >= 9.2233720368547758e18)
        return INT64_MAX;
    if (value <= -9.2233720368547758e18)
        return INT64_MIN;
    return int64_t(value);
}
// The vendor payload of the event (or of its first child that has one), or null.
const HIDEvent::VendorData* HIDEventGetVendorDefinedData(const HIDEventRef& event);

// ---- event-system client ----
// Called with the target and reference value given at registration.
using HIDEventSystemClientEventCallback = void (*)(void* target, void* refcon,
                                                   const HIDServiceClientRef& sender,
                                                   const HIDEventRef& event);
using HIDEventSystemClientResetCallback = void (*)(void* target, void* refcon);
using HIDEventSystemClientServiceCallback = void (*)(void* target, void* refcon,
                                                     const HIDServiceClientRef& service);

// Null when the event system cannot be reached (the simulation's failure switch).
HIDEventSystemClientRef HIDEventSystemClientCreateWithType(void* allocator, int clientType,
                                                           const PVDictionaryRef& attributes);
int HIDEventSystemClientGetType(const HIDEventSystemClientRef& client);
void HIDEventSystemClientScheduleWithRunLoop(const HIDEventSystemClientRef& client,
                                             const PVRunLoopRef& runLoop, const PVRunLoopMode& mode);
void HIDEventSystemClientUnscheduleFromRunLoop(const HIDEventSystemClientRef& client,
                                               const PVRunLoopRef& runLoop, const PVRunLoopMode& mode);
void HIDEventSystemClientRegisterEventCallback(const HIDEventSystemClientRef& client,
                                               HIDEventSystemClientEventCallback callback, void* target,
                                               void* refcon);
void HIDEventSystemClientUnregisterEventCallback(const HIDEventSystemClientRef& client);
void HIDEventSystemClientRegisterResetCallback(const HIDEventSystemClientRef& client,
                                               HIDEventSystemClientResetCallback callback, void* target,
                                               void* refcon);
void HIDEventSystemClientUnregisterResetCallback(const HIDEventSystemClientRef& client);
void HIDEventSystemClientRegisterDeviceMatchingCallback(const HIDEventSystemClientRef& client,
                                                        HIDEventSystemClientServiceCallback callback,
                                                        void* target, void* refcon);
void HIDEventSystemClientUnregisterDeviceMatchingCallback(const HIDEventSystemClientRef& client);
// An array of matching dictionaries (a service matches when every key of one entry equals its
// property); null matches every service.
void HIDEventSystemClientSetMatchingMultiple(const HIDEventSystemClientRef& client,
                                             const PVArrayRef& matching);
// The services the client matches, in the order they appeared.
std::vector<HIDServiceClientRef> HIDEventSystemClientCopyServices(const HIDEventSystemClientRef& client);
bool HIDEventSystemClientSetProperty(const HIDEventSystemClientRef& client, std::string_view key,
                                     const PVTypeRef& value);
PVTypeRef HIDEventSystemClientCopyProperty(const HIDEventSystemClientRef& client, std::string_view key);

// ---- service client ----
uint64_t HIDServiceClientGetRegistryID(const HIDServiceClientRef& service);
PVTypeRef HIDServiceClientCopyProperty(const HIDServiceClientRef& service, std::string_view key);
// False when the service refuses the write (the simulation's failure switches) or is gone.
bool HIDServiceClientSetProperty(const HIDServiceClientRef& service, std::string_view key,
                                 const PVTypeRef& value);
// The service's latest event of the type, or null.
HIDEventRef HIDServiceClientCopyEvent(const HIDServiceClientRef& service, HIDEventType type,
                                      const PVDictionaryRef& matching, uint32_t options);

// ---- fast path ----
// Opens a fast-path channel of the service for one client with its properties, as the coprocessor does
// for each client that asks: the channel's own handle, which the calls below take, or null when the
// service is gone, the handle is a channel already, or the simulation makes it fail. Several clients
// (the device-motion fast path and the fast-path compass) each hold a channel on one service. An open
// channel gives the property "client" (4 bytes, the channel's client identifier).
HIDServiceClientRef HIDServiceClientFastPathInit(const HIDServiceClientRef& service,
                                                 const PVDictionaryRef& properties);
void HIDServiceClientFastPathInvalidate(const HIDServiceClientRef& channel);
// The service's latest event of any type, or null when the channel is closed. Any thread.
HIDEventRef HIDServiceClientFastPathCopyEvent(const HIDServiceClientRef& channel,
                                              const PVDictionaryRef& matching, uint32_t options);
PVTypeRef HIDServiceClientFastPathCopyProperty(const HIDServiceClientRef& channel, std::string_view key);
bool HIDServiceClientFastPathSetProperty(const HIDServiceClientRef& channel, std::string_view key,
                                         const PVTypeRef& value);
