#pragma once
// The fast-path variant of the HID sensor interface: its devices read events and properties through
// the service's fast-path channel, opened once with a properties dictionary, from which any thread may
// copy the latest event without the event-system client. The fast-path fusion service and the fast-path
// compass each embed one (client type 3).
//
// Motion thread, except FastPathDevice::copyEvent, which any thread may call: the device's lock
// serialises it with opening and closing the channel.
#include "Shared/Motion/IO/QJIoHidInterface.h"

#include <mutex>

class QJIoHidFastPathInterface : public QJIoHidInterface {
public:
    class FastPathDevice;

    QJIoHidFastPathInterface() : QJIoHidInterface(3) {}
    ~QJIoHidFastPathInterface() override;

    // Builds a FastPathDevice; motion thread only (an assertion, never forwarded).
    std::shared_ptr<Device> buildDevice(const Description& description) override;
};

class QJIoHidFastPathInterface::FastPathDevice final : public QJIoHidInterface::Device {
public:
    FastPathDevice(QJIoHidInterface* owner, const Description& description);
    // Closes the channel first.
    ~FastPathDevice() override;

    // False when already open, without a service, or when the channel does not open.
    bool initializeFastPath(const PVDictionaryRef& properties);
    void closeFastPath();
    bool isInitialized() const;

    // The latest event through the channel; null while it is closed. Any thread.
    HIDEventRef copyEvent() override;
    // Through the channel; null while it is closed or without a service.
    PVTypeRef copyProperty(const std::string& key) override;
    // Through the channel, at once: nothing is remembered and nothing is retried.
    void setProperty(const std::string& key, const PVTypeRef& value) override;

private:
    mutable std::mutex fFastPathLock;
    bool fInitialized = false;
    // The channel's own handle (the platform gives each client one): other threads read it, so it is
    // kept apart from the base's service pointer, which a matching change replaces on the motion thread.
    HIDServiceClientRef fChannelService;
};
