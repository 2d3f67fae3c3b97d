#pragma once
// QJIoHidInterface: the daemon's access to the HID event system for the motion sensors and the motion
// coprocessor. One interface owns one event-system client (client type 3), scheduled on the motion
// thread's run loop and made at the first device operation that needs it. Components build a Device by
// usage pair, install a report callback and optional life-cycle callbacks on it and set its properties;
// the interface keeps the client's matching in step with the devices that have a report callback,
// attaches each sensor's service to its devices, writes dirty properties to the services (retrying a
// failed pass 0.25 s later five times, then 2.5 s later five times, then giving up) and routes every
// event to the devices that want it.
//
// Motion thread: all state of the interface and its devices belongs to it. The internal steps assert
// that they run there; a device operation called from another thread logs an error naming itself and is
// forwarded (synchronously when it answers or orders something, asynchronously otherwise). Devices are
// owned by their creators; the interface keeps weak references and drops the expired ones when it walks
// its list. An interface outlives the devices it built.
#include "Platform/Core/PVType.h"
#include "Platform/HID/PVHID.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QJIoHidInterface {
public:
    class Device;

    // The process-wide interface, created once (any thread) with client type 3, never destroyed.
    static QJIoHidInterface* instance();

    explicit QJIoHidInterface(int32_t clientType);
    virtual ~QJIoHidInterface();
    QJIoHidInterface(const QJIoHidInterface&) = delete;
    QJIoHidInterface& operator=(const QJIoHidInterface&) = delete;

    struct Description;
    // Builds a device owned by the caller; neither creates the client nor changes the matching. Motion
    // thread (other threads are logged and forwarded).
    virtual std::shared_ptr<Device> buildDevice(const Description& description);

    // The internal steps, motion thread only.
    void closeHid();
    void initializeHidIfNecessary();
    void setMatchingForDevices();
    void refreshDeviceServiceRefs();
    void invalidateDeviceServiceRefs();
    void applyAllDirtyDeviceProperties();
    bool setPropertyIoHid(const HIDServiceClientRef& service, const std::string& key, const PVTypeRef& value);

    // The event-system callbacks (target: the interface).
    static void onEvent(void* target, void* refcon, const HIDServiceClientRef& sender,
                        const HIDEventRef& event);
    static void onEventSystemReset(void* target, void* refcon);
    static void onServiceRegistration(void* target, void* refcon, const HIDServiceClientRef& service);

    // Motion thread; for tests and diagnostics.
    int32_t retryCount() const { return fRetryCount; }
    // The retry timer's next fire date (kPVRunLoopTimerNever while idle).
    PVAbsoluteTime retryFireDate() const;
    size_t deviceEntryCount() const { return fDevices.size(); }
    const HIDEventSystemClientRef& client() const { return fClient; }
    int32_t clientType() const { return fClientType; }

    // The reference value of the device-matching callback.
    static const char* const kServiceAddedReference;

protected:
    // Appends the device to the list and logs it; the fast-path interface builds its own kind.
    std::shared_ptr<Device> addDevice(std::shared_ptr<Device> device, const char* message);

private:
    // The live devices in list order; expired entries are removed on the way.
    std::vector<std::shared_ptr<Device>> liveDevices();
    __attribute__((noinline)) void onNullEvent(const HIDServiceClientRef& sender);

    std::vector<std::weak_ptr<Device>> fDevices;
    // Non-zero while an event is routed: the walk goes by index, so expired entries stay until it ends.
    int32_t fEventWalks = 0;
    int32_t fClientType;
    HIDEventSystemClientRef fClient;
    int32_t fRetryCount = 0;
    PVRunLoopTimerRef fRetryTimer;
    // Expires with the interface: work it queued on the motion thread is skipped once it is gone (the
    // embedded interfaces end with their services).
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};

// A usage pair naming one sensor service.
struct QJIoHidInterface::Description {
    uint32_t usagePage = 0;
    uint32_t usage = 0;
};

class QJIoHidInterface::Device : public std::enable_shared_from_this<Device> {
public:
    using Description = QJIoHidInterface::Description;
    // (context, reference value of the event callback, sender service, event).
    using OnIoHidEvent = void (*)(void* context, void* refcon, const HIDServiceClientRef& sender,
                                  const HIDEventRef& event);
    using OnIoHidNewService = void (*)(void* context);
    using OnIoHidReset = void (*)(void* context);
    using OnRegistryIDChanged = void (*)(void* context);
    using OnHistoricalTransition = void (*)(void* context);

    Device(QJIoHidInterface* owner, const Description& description);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // With a value: stored (replacing the old one), marked dirty and written by the owner's next pass;
    // without one: an error line and nothing changes.
    virtual void setProperty(const std::string& key, const PVTypeRef& value);
    // The service's property, or null when no service is attached.
    virtual PVTypeRef copyProperty(const std::string& key);
    // The service's current event of the device's event type (which must be set), or null.
    virtual HIDEventRef copyEvent();

    void setCallback(OnIoHidEvent callback, void* context);
    void setNewServiceCallback(OnIoHidNewService callback, void* context);
    void setIoHidResetCallback(OnIoHidReset callback, void* context);
    void setRegistryIDChangedCallback(OnRegistryIDChanged callback, void* context);
    // Both or neither: a missing part clears both.
    void setHistoricalTransitionCallback(OnHistoricalTransition callback, void* context);
    // Events of this type reach the device whichever service sends them (0: only its own service's).
    void setEventType(int32_t type);

    // Whether a service is attached (after one more refresh when none was).
    bool initializeServiceRef();
    HIDServiceClientRef getServiceRef();

    // seconds × 1e6 rounded (0 for negative seconds) into "ReportInterval"; the microseconds.
    int64_t setReportInterval(double seconds);
    // seconds × 1e6 rounded and clamped to 10000..1000000 into "BatchInterval"; the microseconds.
    int64_t setBatchInterval(double seconds);

    void print() const;
    void printProperties() const;

    // The registry identifier of the service the owner last opened a driver connection to (0 initially).
    uint64_t registryID() const { return fRegistryID; }
    void setRegistryID(uint64_t registryID) { fRegistryID = registryID; }

    uint32_t usagePage() const { return fUsagePage; }
    uint32_t usage() const { return fUsage; }
    int32_t eventType() const { return fEventType; }
    QJIoHidInterface* owner() const { return fOwner; }
    bool hasCallback() const { return fOnEvent != nullptr; }
    // Motion thread; tests.
    bool isPropertyDirty(const std::string& key) const;

protected:
    // For the owner and the fast-path device.
    friend class QJIoHidInterface;
    struct Property {
        PVTypeRef value;
        bool dirty = true;
    };

    bool onMotionThread(const char* operation) const;
    void markAllPropertiesDirty();

    uint64_t fRegistryID = 0;
    HIDServiceClientRef fService;
    QJIoHidInterface* fOwner;
    uint32_t fUsage;
    uint32_t fUsagePage;
    OnIoHidEvent fOnEvent = nullptr;
    void* fOnEventContext = nullptr;
    OnIoHidNewService fOnNewService = nullptr;
    void* fOnNewServiceContext = nullptr;
    OnIoHidReset fOnReset = nullptr;
    void* fOnResetContext = nullptr;
    OnRegistryIDChanged fOnRegistryIDChanged = nullptr;
    void* fOnRegistryIDChangedContext = nullptr;
    OnHistoricalTransition fOnHistoricalTransition = nullptr;
    void* fOnHistoricalTransitionContext = nullptr;
    int32_t fEventType = -1;
    std::map<std::string, Property> fProperties;
};

// The second process-wide interface, used by the orientation notifier; it behaves as the first.
class QJIoHidEdgeInterface final : public QJIoHidInterface {
public:
    static QJIoHidEdgeInterface* instance();
    QJIoHidEdgeInterface() : QJIoHidInterface(3) {}
    ~QJIoHidEdgeInterface() override;
};
