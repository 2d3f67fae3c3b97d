// The HID sensor interface over the simulated event system, on the virtual clock: matching follows the
// report callbacks, services are attached and replaced, properties wait for their service and retry on
// a schedule, events are routed, expired devices leave the list, and the fast path opens once.
#include "Shared/Motion/IO/QJIoHidFastPathInterface.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVCore.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

namespace {

using Device = QJIoHidInterface::Device;

// The tally behind the callbacks below, which get it as their context pointer. Devices may share
// one; a test that must tell devices apart gives each its own.
struct Received {
    std::vector<HIDEventRef> events;
    int resets = 0;
    int newServices = 0;
    int registryChanges = 0;
    int historical = 0;
};

void onEvent(void* context, void*, const HIDServiceClientRef&, const HIDEventRef& event) {
    static_cast<Received*>(context)->events.push_back(event);
}
// Does the same as onEvent but has a different address, so a test can replace one callback by
// another without ever being without one.
void onOtherEvent(void* context, void* refcon, const HIDServiceClientRef& sender, const HIDEventRef& event) {
    onEvent(context, refcon, sender, event);
}
void onReset(void* context) {
    ++static_cast<Received*>(context)->resets;
}
void onNewService(void* context) {
    ++static_cast<Received*>(context)->newServices;
}
void onRegistryChange(void* context) {
    ++static_cast<Received*>(context)->registryChanges;
}
void onHistorical(void* context) {
    ++static_cast<Received*>(context)->historical;
}

// A report callback that sets its device's report interval at every event.
struct Reconfiguring {
    Received received;
    // Not owning: the test sets it before the event is posted, and the fixture's list keeps the
    // device alive.
    QJIoHidInterface::Device* device = nullptr;
};
// The event is recorded first; setting the interval then makes the interface walk its device list
// while it is still routing this very event.
void onEventReconfiguring(void* context, void* refcon, const HIDServiceClientRef& sender,
                          const HIDEventRef& event) {
    auto* reconfiguring = static_cast<Reconfiguring*>(context);
    onEvent(&reconfiguring->received, refcon, sender, event);
    reconfiguring->device->setReportInterval(0.02);
}

// Tests that later post events from the service or read what was written to it pass a non-zero
// registryID, because the simulation is addressed by that number.
HIDServiceClientRef addService(uint32_t page, uint32_t usage, uint64_t registryID = 0) {
    pvsim::HID::ServiceDescription description;
    description.usagePage = page;
    description.usage = usage;
    description.registryID = registryID;
    return pvsim::HID::addService(description);
}

// Counts the calls since the journal was last cleared. Equal counts before and after a step prove
// that the step left the client's matching alone.
size_t matchingChanges() {
    return pvsim::HID::journalOf("HIDEventSystemClientSetMatchingMultiple").size();
}

// Null has two meanings here: no matching call is in the journal, or the last call passed null. A
// test that expects null must therefore have caused a call first.
PVTypeRef lastMatching() {
    auto calls = pvsim::HID::journalOf("HIDEventSystemClientSetMatchingMultiple");
    return calls.empty() ? nullptr : calls.back().value;
}

// Gives every test a fresh simulated event system, a known hardware type and its own interface.
// The interface and its devices belong to the motion thread, so the fixture creates and releases
// them there while the test body runs on another thread.
class IoHidInterfaceTest : public pvtest::VirtualClockTest {
protected:
    IoHidInterfaceTest() {
        // The simulation and the cached hardware type are reset before the interface exists, so
        // nothing left by an earlier test can reach it.
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator);
        QJMotionCore::runSync([this] { fInterface = std::make_unique<QJIoHidInterface>(3); });
    }
    ~IoHidInterfaceTest() override {
        QJMotionCore::runSync([this] {
            // Devices go before the interface because each holds a plain pointer to its owner. A
            // test may already have released the interface; the second reset then does nothing.
            fDevices.clear();
            fInterface.reset();
        });
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting();
    }

    // The interface holds only weak references, so the fixture keeps a strong one. It outlasts the
    // test's local pointer, and the device is then released on the motion thread in the
    // destructor. Tests about expiry call buildDevice directly instead.
    std::shared_ptr<Device> build(uint32_t page, uint32_t usage) {
        auto device = fInterface->buildDevice({page, usage});
        fDevices.push_back(device);
        return device;
    }
    // Blocks until f has returned, which is why the lambdas may capture the test's locals by
    // reference.
    template <class F> void onMotion(F f) { QJMotionCore::runSync(f); }

    std::unique_ptr<QJIoHidInterface> fInterface;
    std::vector<std::shared_ptr<Device>> fDevices;
};

} // namespace

TEST_F(IoHidInterfaceTest, MatchingFollowsWhetherADeviceHasACallback) {
    Received received;
    auto accel = build(0xFF00, 3);
    auto orientation = build(0x20, 0x8A);
    EXPECT_EQ(fInterface->client(), nullptr); // building alone makes no client
    accel->setCallback(&onEvent, &received);
    ASSERT_NE(fInterface->client(), nullptr);
    EXPECT_EQ(HIDEventSystemClientGetType(fInterface->client()), 3);
    EXPECT_TRUE(PVEqual(HIDEventSystemClientCopyProperty(fInterface->client(), "PreserveTimestamp"),
                        PVBoolean::trueValue()));
    // The baseline for the two replacements below: a device that goes from one callback to another
    // must not cause a further matching call.
    const size_t afterFirst = matchingChanges();
    auto matching = PVCast<PVArray>(lastMatching());
    ASSERT_TRUE(matching);
    ASSERT_EQ(matching->count(), 1u);
    EXPECT_TRUE(PVEqual(matching->valueAt(0),
                        PVDictionary::create({{"PrimaryUsagePage", PVNumber::createSInt32(0xFF00)},
                                              {"PrimaryUsage", PVNumber::createSInt32(3)}})));

    accel->setCallback(&onOtherEvent, &received); // still a callback: no new matching
    // Only the function pointer decides whether a device has a callback, so a null context changes
    // nothing. No event is posted in this test, so the null is never dereferenced.
    accel->setCallback(&onOtherEvent, nullptr);
    EXPECT_EQ(matchingChanges(), afterFirst);

    orientation->setCallback(&onEvent, &received); // the orientation entry asks for a built-in service
    matching = PVCast<PVArray>(lastMatching());
    ASSERT_TRUE(matching && matching->count() == 2);
    // Entries follow the order in which the devices were built, so index 1 is the orientation
    // device.
    EXPECT_TRUE(
        PVEqual(PVCast<PVDictionary>(matching->valueAt(1))->valueForKey("Built-In"), PVBoolean::trueValue()));
    accel->setCallback(nullptr, nullptr);
    EXPECT_EQ(PVCast<PVArray>(lastMatching())->count(), 1u);
}

TEST_F(IoHidInterfaceTest, TheProximityPairMatchesEveryServiceUnlessTheDeviceMatchesPerService) {
    for (QJPlatformInfo::Hardware hardware :
         {QJPlatformInfo::kHardwareSimulator, QJPlatformInfo::Hardware(98)}) {
        // The capabilities are derived from the cached hardware type, so the cache must be
        // replaced before anything in this round asks for them.
        QJPlatformInfo::resetCachesForTesting(hardware);
        // This capability bit decides the case: set, each device gets its own matching entry;
        // clear, the proximity pair turns the whole matching into null, even though the
        // accelerometer device alone would have produced an entry.
        const bool perDevice = QJPlatformInfo::motionCaps().bit(37);
        EXPECT_EQ(perDevice, hardware == 98);
        Received received;
        auto accel = build(0xFF00, 3);
        auto prox = build(0xFF00, 8);
        accel->setCallback(&onEvent, &received);
        prox->setCallback(&onEvent, &received);
        PVTypeRef matching = lastMatching();
        if (perDevice) {
            ASSERT_TRUE(PVCast<PVArray>(matching));
            EXPECT_EQ(PVCast<PVArray>(matching)->count(), 2u);
        } else {
            EXPECT_EQ(matching, nullptr); // every service
            // Neither device names this usage pair, so the client can see the service only if null
            // matching really admits everything.
            auto other = addService(0x20, 0x31);
            pvtest::drain();
            EXPECT_EQ(HIDEventSystemClientCopyServices(fInterface->client()).size(), 1u);
            pvsim::HID::removeService(HIDServiceClientGetRegistryID(other));
        }
        onMotion([&] {
            // The next round needs an interface with no devices and no client; otherwise its
            // matching could contain entries from this round and the count of 2 would not hold.
            fDevices.clear();
            fInterface = std::make_unique<QJIoHidInterface>(3);
        });
        // Without this, lastMatching could return a call made in this round.
        pvsim::HID::clearJournal();
    }
}

TEST_F(IoHidInterfaceTest, APropertySetWithoutServiceIsWrittenWhenTheServiceArrives) {
    Received received;
    auto gyro = build(0xFF00, 9);
    gyro->setCallback(&onEvent, &received);
    onMotion([&] {
        gyro->setRegistryIDChangedCallback(&onRegistryChange, &received);
        gyro->setNewServiceCallback(&onNewService, &received);
    });
    // 0.01 s × 1e6 gives 10000 microseconds. The value is stored and a write pass runs at once,
    // although no service is attached yet.
    EXPECT_EQ(gyro->setReportInterval(0.01), 10000);
    onMotion([&] {
        EXPECT_TRUE(gyro->isPropertyDirty("ReportInterval"));
        // A pass that finds a dirty property without a service counts as failed, so the retry
        // count is already 1.
        EXPECT_EQ(fInterface->retryCount(), 1);
        EXPECT_EQ(gyro->copyProperty("ReportInterval"), nullptr); // no service yet
    });
    auto service = addService(0xFF00, 9, 0x4242);
    pvtest::drain();
    onMotion([&] {
        EXPECT_FALSE(gyro->isPropertyDirty("ReportInterval"));
        EXPECT_EQ(gyro->getServiceRef(), service);
        // The successful pass resets the count and idles the timer, whose fire date is then the
        // largest double.
        EXPECT_EQ(fInterface->retryCount(), 0);
        EXPECT_EQ(fInterface->retryFireDate(), std::numeric_limits<double>::max());
    });
    EXPECT_TRUE(
        PVEqual(pvsim::HID::writtenProperty(0x4242, "ReportInterval"), PVNumber::createSInt32(10000)));
    EXPECT_TRUE(PVEqual(gyro->copyProperty("ReportInterval"), PVNumber::createSInt32(10000)));
    EXPECT_EQ(received.registryChanges, 1);
    EXPECT_EQ(received.newServices, 1);

    // Another built-in service of the pair replaces it, and the properties are written to it again.
    auto replacement = addService(0xFF00, 9, 0x4343);
    pvtest::drain();
    onMotion([&] { EXPECT_EQ(gyro->getServiceRef(), replacement); });
    // The interval was clean after the first write, so finding it on the second service shows that
    // attaching a service marks the stored properties dirty again.
    EXPECT_TRUE(
        PVEqual(pvsim::HID::writtenProperty(0x4343, "ReportInterval"), PVNumber::createSInt32(10000)));
    EXPECT_EQ(received.newServices, 2);

    // A reset refreshes the services and then calls the reset callbacks.
    onMotion([&] { gyro->setIoHidResetCallback(&onReset, &received); });
    pvsim::HID::raiseReset();
    pvtest::drain();
    EXPECT_EQ(received.resets, 1);
}

TEST_F(IoHidInterfaceTest, IntervalsAreWrittenInMicroseconds) {
    Received received;
    auto accel = build(0xFF00, 3);
    accel->setCallback(&onEvent, &received);
    addService(0xFF00, 3, 0x10);
    // Batch values are clamped: 0.001 s is 1000 and rises to 10000, 5 s is 5000000 and falls to
    // 1000000, 0.02 s passes as 20000. Report values are only rounded and kept from going
    // negative: -1 gives 0, 10000.4 gives 10000, and a NaN must give 0 as well.
    struct Case {
        bool batch;
        double seconds;
        int64_t micros;
    } cases[] = {
        {true, 0.001, 10000}, {true, 5, 1000000},        {true, 0.02, 20000},
        {false, -1, 0},       {false, 0.0100004, 10000}, {false, std::numeric_limits<double>::quiet_NaN(), 0},
    };
    // Successive cases for the same key expect different numbers, so a value left over from the
    // previous case would fail the check.
    for (const auto& c : cases) {
        const int64_t written =
            c.batch ? accel->setBatchInterval(c.seconds) : accel->setReportInterval(c.seconds);
        EXPECT_EQ(written, c.micros) << c.seconds;
        EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(0x10, c.batch ? "BatchInterval" : "ReportInterval"),
                            PVNumber::createSInt64(c.micros)))
            << c.seconds;
    }
}

TEST_F(IoHidInterfaceTest, FailedPassesRetryElevenTimesAndThenGiveUp) {
    pvtest::LogCapture log;
    Received received;
    auto accel = build(0xFF00, 3);
    accel->setCallback(&onEvent, &received);
    addService(0xFF00, 3);
    // Refused before the interval is set, so that the pass made by setReportInterval itself is the
    // first failure.
    pvsim::HID::setPropertyWritesRefused(true);
    accel->setReportInterval(0.02);
    // Pass 1 failed at once; passes 2..6 follow 0.25 s apart, 7..11 2.5 s apart.
    std::vector<double> delays;
    // The delay after pass 1. The loop adds those after passes 2 to 10, which makes ten: the first
    // five are 0.25 s and the other five 2.5 s.
    onMotion([&] { delays.push_back(fInterface->retryFireDate() - PVAbsoluteTimeGetCurrent()); });
    for (int pass = 2; pass <= 11; ++pass) {
        // Advances by exactly the delay due before this pass, so one timer firing, and one pass,
        // happens per round. The whole schedule takes 5 × 0.25 + 5 × 2.5 = 13.75 virtual seconds.
        clock.advance(pass <= 6 ? 0.25 : 2.5);
        onMotion([&] {
            EXPECT_EQ(fInterface->retryCount(), pass);
            // After pass 11 the timer is idle and its fire date is the largest double, so there is
            // no delay to record.
            if (pass < 11)
                delays.push_back(fInterface->retryFireDate() - PVAbsoluteTimeGetCurrent());
        });
    }
    ASSERT_EQ(delays.size(), 10u);
    for (size_t i = 0; i < delays.size(); ++i)
        EXPECT_NEAR(delays[i], i < 5 ? 0.25 : 2.5, 1e-6) << i;
    onMotion([&] {
        EXPECT_EQ(fInterface->retryCount(), 11);
        EXPECT_EQ(fInterface->retryFireDate(), std::numeric_limits<double>::max());
    });
    EXPECT_TRUE(
        log.contains("[QJIoHidInterface] Could not set all properties after too many retries. Giving up."));
    const size_t writes = pvsim::HID::journalOf("HIDServiceClientSetProperty").size();
    // Far longer than the 2.5 s delay: a timer still armed would fire in this time and add writes
    // to the journal.
    clock.advance(60);
    EXPECT_EQ(pvsim::HID::journalOf("HIDServiceClientSetProperty").size(), writes);
    // The next failing pass gives up at once; a successful one resets the count.
    accel->setBatchInterval(0.05);
    onMotion([&] { EXPECT_EQ(fInterface->retryFireDate(), std::numeric_limits<double>::max()); });
    pvsim::HID::setPropertyWritesRefused(false);
    accel->setBatchInterval(0.05);
    onMotion([&] {
        EXPECT_EQ(fInterface->retryCount(), 0);
        // Only the batch interval was set again. The report interval is clean too because a pass
        // writes all properties still dirty, including those left by earlier failures.
        EXPECT_FALSE(accel->isPropertyDirty("ReportInterval"));
    });
}

TEST_F(IoHidInterfaceTest, EventsReachTheDevicesOfTheirServiceOrEventType) {
    Received accelSeen, proxSeen, historySeen, idle;
    auto accel = build(0xFF00, 3);
    // No service with this usage is ever added, so whatever this device receives can only have
    // come through its event type.
    auto prox = build(0xFF00, 0x99);
    auto history = build(0xFF0C, 1);
    auto silent = build(0xFF00, 3);
    accel->setCallback(&onEvent, &accelSeen);
    prox->setCallback(&onEvent, &proxSeen);
    history->setCallback(&onEvent, &historySeen);
    onMotion([&] {
        prox->setEventType(14);
        history->setHistoricalTransitionCallback(&onHistorical, &historySeen);
        // A null event counts as a historical transition for the device whose registry identifier
        // equals the sender's. The one from 0x900 below therefore triggers the callback, while the
        // one from 0x700 does not.
        history->setRegistryID(0x900);
        // Shares the accelerometer's usage pair but has no report callback, so it must stay out of
        // the routing altogether.
        silent->setHistoricalTransitionCallback(&onHistorical, &idle); // no report callback
    });
    auto accelService = addService(0xFF00, 3, 0x700);
    auto coprocessor = addService(0xFF0C, 1, 0x900);
    pvtest::drain();
    pvsim::HID::postEvent(0x700, HIDEventCreate(kHIDEventTypeAccelerometer, 1, {0, 0, -1}));
    pvsim::HID::postEvent(0x700, HIDEventCreate(kHIDEventTypeProximity, 2, {1}));
    pvsim::HID::postEvent(0x700, HIDEventCreate(kHIDEventTypeNULL, 3, {})); // no device has 0x700
    pvsim::HID::postEvent(0x900, HIDEventCreate(kHIDEventTypeNULL, 4, {}));
    pvtest::drain();
    ASSERT_EQ(accelSeen.events.size(), 3u); // its service's events, the null one included
    EXPECT_EQ(HIDEventGetType(accelSeen.events[2]), kHIDEventTypeNULL);
    ASSERT_EQ(proxSeen.events.size(), 1u); // by event type, from another service
    EXPECT_EQ(HIDEventGetTimeStamp(proxSeen.events[0]), 2u);
    EXPECT_EQ(historySeen.historical, 1);
    ASSERT_EQ(historySeen.events.size(), 1u);
    EXPECT_EQ(idle.historical, 0);
    onMotion([&] {
        accel->setEventType(kHIDEventTypeAccelerometer);
        // copyEvent asks for the latest event of the device's event type, hence time stamp 1
        // although the same service sent events 2 and 3 afterwards.
        EXPECT_EQ(HIDEventGetTimeStamp(accel->copyEvent()), 1u);
    });
}

TEST_F(IoHidInterfaceTest, ExpiredDevicesLeaveTheListWhenItIsWalked) {
    Received received;
    auto kept = build(0xFF00, 3);
    kept->setCallback(&onEvent, &received);
    for (int i = 0; i < 20; ++i) {
        // Built without the fixture's helper, so the only strong reference ends with each
        // iteration and leaves an expired entry in the list.
        auto transient = fInterface->buildDevice({0xFF00, 9});
        transient->setCallback(&onEvent, &received);
        transient->setReportInterval(0.01);
    }
    onMotion([&] {
        // Each iteration's calls walk the list and drop the entries that expired before them. Only
        // the last device expires after the final walk, so at most its entry and the kept one
        // remain until the refresh.
        EXPECT_LE(fInterface->deviceEntryCount(), 2u);
        fInterface->refreshDeviceServiceRefs();
        EXPECT_EQ(fInterface->deviceEntryCount(), 1u);
    });
}

// A report callback that writes a property walks the list, which then drops an entry that expired before
// the event: the devices after it in the list still get the event.
TEST_F(IoHidInterfaceTest, AnEntryDroppedWhileAnEventIsRoutedCostsNoDeviceTheEvent) {
    // Built first so that its entry precedes the other two. Were it removed during routing, the
    // second receiver would move from index 2 to index 1, and a walk by index that had just
    // finished index 1 would pass it over.
    auto released = fInterface->buildDevice({0xFF00, 9});
    Received ignored, second;
    Reconfiguring first;
    auto a = build(0xFF00, 3);
    auto b = build(0xFF00, 3);
    first.device = a.get();
    released->setCallback(&onEvent, &ignored);
    a->setCallback(&onEventReconfiguring, &first);
    b->setCallback(&onEvent, &second);
    addService(0xFF00, 3, 0x700);
    pvtest::drain();
    // The entry expires here but stays in the list, since nothing walks the list before the event
    // is routed.
    released.reset();
    pvsim::HID::postEvent(0x700, HIDEventCreate(kHIDEventTypeAccelerometer, 1, {0, 0, -1}));
    pvtest::drain();
    EXPECT_EQ(first.received.events.size(), 1u);
    EXPECT_EQ(second.events.size(), 1u);
    // The expired entry is kept only while the event is being routed; afterwards just the two
    // living devices are listed.
    onMotion([&] { EXPECT_EQ(fInterface->deviceEntryCount(), 2u); });
}

TEST_F(IoHidInterfaceTest, OffThreadCallsAreLoggedAndForwarded) {
    // Capturing starts before the device is built, because buildDevice already logs the first of
    // the expected lines.
    pvtest::LogCapture log;
    Received received;
    auto accel = fInterface->buildDevice({0xFF00, 3}); // from the test's thread
    fDevices.push_back(accel);
    accel->setCallback(&onEvent, &received);
    accel->setEventType(13);
    // A forwarded call that returns nothing may still be waiting on the motion thread; draining
    // runs it before the state is checked.
    pvtest::drain();
    // Usage pairs are logged in decimal, so 0xFF00 appears as 65280.
    EXPECT_TRUE(log.contains(
        "[QJIoHidInterface] buildDevice should be called on motion thread, usage pair {65280, 3}"));
    EXPECT_TRUE(
        log.contains("[QJIoHidInterface] setCallback for {65280, 3} should be called from motion thread"));
    EXPECT_TRUE(
        log.contains("[QJIoHidInterface] setEventType for {65280, 3} should be called from motion thread"));
    onMotion([&] {
        EXPECT_TRUE(accel->hasCallback());
        EXPECT_EQ(accel->eventType(), 13);
    });
    // A null value is refused with an error line and is not stored.
    accel->setProperty("Vendor", nullptr);
    EXPECT_TRUE(log.contains("[QJIoHidInterface] Could not set property value for Vendor"));
}

TEST_F(IoHidInterfaceTest, TheFastPathOpensOnceAndCopiesOnlyWhileOpen) {
    QJIoHidFastPathInterface* fastPath = nullptr;
    std::unique_ptr<QJIoHidFastPathInterface> owner;
    std::shared_ptr<QJIoHidFastPathInterface::FastPathDevice> device;
    Received received;
    onMotion([&] {
        owner = std::make_unique<QJIoHidFastPathInterface>();
        fastPath = owner.get();
        // The static cast relies on the fast-path interface building its own device kind behind
        // the common return type.
        device = std::static_pointer_cast<QJIoHidFastPathInterface::FastPathDevice>(
            fastPath->buildDevice({0xFF0C, 0x15}));
        device->setCallback(&onEvent, &received);
        EXPECT_FALSE(device->initializeFastPath(PVDictionary::create({}))); // no service yet
    });
    addService(0xFF0C, 0x15, 0x33);
    pvtest::drain();
    // Posted before the fast path opens, so that the service already has a current event, with
    // time stamp 7, to be copied once it is open.
    pvsim::HID::postEvent(0x33, HIDEventCreate(kHIDEventTypeVendorDefined, 7, {}));
    pvtest::drain();
    EXPECT_EQ(device->copyEvent(), nullptr); // before initialisation, from any thread
    // The null above came from the device itself: the service was never asked while the path was
    // closed.
    EXPECT_TRUE(pvsim::HID::journalOf("HIDServiceClientFastPathCopyEvent").empty());
    onMotion([&] {
        device->setProperty("ReportInterval", PVNumber::createSInt32(5000)); // not remembered
        EXPECT_EQ(device->copyProperty("client"), nullptr);
        ASSERT_TRUE(device->initializeFastPath(PVDictionary::create({{"mode", PVNumber::createSInt32(1)}})));
        EXPECT_FALSE(device->initializeFastPath(PVDictionary::create({}))); // not reopened
        auto client = PVCast<PVData>(device->copyProperty("client"));
        ASSERT_TRUE(client);
        EXPECT_EQ(client->length(), 4u);
    });
    // One call in all: neither the attempt without a service nor the second attempt on an open
    // path reached the service.
    EXPECT_EQ(pvsim::HID::journalOf("HIDServiceClientFastPathInit").size(), 1u);
    // The interval set before opening was dropped, not held back as an ordinary device would do,
    // so opening the path writes nothing.
    EXPECT_EQ(pvsim::HID::writtenProperty(0x33, "ReportInterval"), nullptr);
    EXPECT_EQ(HIDEventGetTimeStamp(device->copyEvent()), 7u);
    onMotion([&] {
        // The same property set while the path is open does reach the service.
        device->setProperty("ReportInterval", PVNumber::createSInt32(5000));
        device->closeFastPath();
    });
    EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(0x33, "ReportInterval"), PVNumber::createSInt32(5000)));
    EXPECT_EQ(device->copyEvent(), nullptr);
    pvsim::HID::setFastPathFails(true);
    onMotion([&] {
        // A service is attached this time, so the false result comes from the refused opening.
        EXPECT_FALSE(device->initializeFastPath(PVDictionary::create({})));
        device.reset();
        owner.reset();
    });
}

// The edge interface is one per process, made on first use with client type 3, and stays.
TEST(IoHidEdgeInterfaceTest, OneInstanceOfClientType3) {
    // Compares two calls by address; the instance belongs to the process, so this test needs
    // neither the fixture nor its interface.
    QJIoHidEdgeInterface* first = QJIoHidEdgeInterface::instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, QJIoHidEdgeInterface::instance());
    EXPECT_EQ(first->clientType(), 3);
}

// The embedded interfaces go with their services: a reset heard just before the interface goes must not
// run its refresh on the freed interface afterwards.
TEST_F(IoHidInterfaceTest, AResetQueuedBeforeTheInterfaceGoesIsDropped) {
    Received received;
    auto gyro = build(0xFF00, 9);
    gyro->setCallback(&onEvent, &received);
    addService(0xFF00, 9, 0x4343);
    pvtest::drain();
    onMotion([&] {
        gyro->setIoHidResetCallback(&onReset, &received);
        // In this order on the motion loop: the reset's delivery, the interface's end, then what the
        // reset queued.
        pvsim::HID::raiseReset();
        // Queued behind the reset's delivery, which in turn queues its refresh behind this. The
        // refresh therefore runs last, finds the interface's lifetime token expired and does
        // nothing.
        QJMotionCore::runAsync([this] { fInterface.reset(); });
    });
    pvtest::drain();
    // The reset callbacks run after the refresh in the same queued work, so a count of 0 shows
    // that the work was skipped, even though the device itself is still alive.
    EXPECT_EQ(received.resets, 0);
}
