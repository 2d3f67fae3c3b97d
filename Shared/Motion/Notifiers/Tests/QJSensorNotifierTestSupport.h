#pragma once
// What the sensor-notifier tests share: a device with every motion sensor (hardware 98) over an empty
// simulated event system on the virtual clock, services by usage pair, events posted to them, and a
// dispatcher that keeps what it receives.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <gtest/gtest.h>

#include <vector>

namespace qjtest {

template <class Sample> struct Collector {
    std::vector<Sample> samples;
    CallbackDispatcher<Sample> dispatcher{
        [](const Sample* s, void* c) { static_cast<Collector*>(c)->samples.push_back(*s); }, this};
};

class SensorNotifierTest : public pvtest::VirtualClockTest {
protected:
    SensorNotifierTest() {
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(98));
    }
    ~SensorNotifierTest() override {
        pvtest::drain();
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting();
    }

    static uint64_t addService(uint32_t page, uint32_t usage, PVDictionaryRef properties = nullptr) {
        pvsim::HID::ServiceDescription description;
        description.usagePage = page;
        description.usage = usage;
        description.properties = std::move(properties);
        auto service = pvsim::HID::addService(description);
        pvtest::drain();
        return HIDServiceClientGetRegistryID(service);
    }
    // An event at the current machine time plus offset seconds.
    static void post(uint64_t service, HIDEventType type, std::vector<double> values, double offset = 0) {
        const uint64_t ticks = PVMachAbsoluteTime() + uint64_t(offset * 1e9);
        pvsim::HID::postEvent(service, HIDEventCreate(type, ticks, std::move(values)));
        pvtest::drain();
    }
    template <class F> static void onMotion(F f) { QJMotionCore::runSync(f); }

    // The binary sensor log, on while the test runs.
    QJBinaryLogCapture binaryLog;
};

} // namespace qjtest
