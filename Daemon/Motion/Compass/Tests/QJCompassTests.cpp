// The compass on the virtual clock: the variant table, the keyboard and cover rules of the base, the
// life cycle and its cover restart, and the coprocessor variants over the simulated HID service
// {0xFF0C, 4}: report decoding, the accuracy rule, true heading from the geomagnetic record, the fast
// path's interval and client identifier.
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/Compass/QJCompass6.h"
#include "Daemon/Motion/Compass/QJCompass7.h"

#include "Daemon/Core/ClientManagement/Tests/QJServiceDoubles.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/HID/PVHIDRegistry.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Notifiers/QJKeyboardState.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <memory>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_compass_tests {

namespace {

using Sample = QJCompass_Type::Sample;
using Record = QJGeomagneticModelProvider_Type::NotificationData;

// Seconds, the unit in which the virtual clock is advanced.
constexpr double kDay = 86400;

// A compass of the base with start and stop counted.
class CountingCompass final : public QJCompass {
public:
    // Without settings the base decides by its own rules; a test that passes settings must keep
    // them alive longer than the compass.
    explicit CountingCompass(const QJMotionSettings* settings = nullptr) : QJCompass(true, settings) {}
    // The overrides do no hardware work, so the counters show just when the base decided to start,
    // stop or hand on a model. They are plain integers changed on the motion thread, and a test
    // that waits for a timer or a service therefore reads them through onMotion.
    void start(bool) override { ++starts; }
    void stop() override { ++stops; }
    void setGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData&) override { ++models; }
    int starts = 0;
    int stops = 0;
    int models = 0;
};

// The context is the vector given to the dispatcher's constructor. The sample is copied because
// the pointer belongs to the publisher and need not outlive the call.
void onSample(const Sample* sample, void* context) {
    static_cast<std::vector<Sample>*>(context)->push_back(*sample);
}

// The defaults describe a report the compass accepts: initialized, calibration level 3, identity
// attitude. The client stays 0, so a fast-path test has to fill in the identifier of its open
// connection or the report is dropped.
struct ReportFields {
    int8_t level = 3;
    uint16_t flags = QJCompassReport::kInitialized;
    uint64_t client = 0;
    float value = 0.5f;
    float field[3] = {20, 0, -40};
    float quaternion[4] = {0, 0, 0, 1};
    float rotation[3] = {0, 0, 0.3f};
    float heading = 100;
    float accuracy = 12;
    float bias[3] = {0, 0, 0};
};

// Builds the 88-byte report by hand at fixed offsets instead of copying a struct, because the
// 8-byte client sits at offset 4, where a compiler would pad. Bytes 56 to 67 stay zero, and the
// bias ends the report exactly: 76 + 12 = 88. A field moved here must move in the decoder as well.
std::vector<uint8_t> reportBytes(const ReportFields& f) {
    std::vector<uint8_t> b(88, 0);
    auto put = [&](size_t offset, const void* value, size_t size) {
        std::memcpy(b.data() + offset, value, size);
    };
    // The first byte tells the report kind. A payload that begins with 1 is ignored, as a later
    // test shows.
    b[0] = 2;
    put(1, &f.level, 1);
    put(2, &f.flags, 2);
    put(4, &f.client, 8);
    put(12, &f.value, 4);
    put(16, f.field, 12);
    put(28, f.quaternion, 16);
    put(44, f.rotation, 12);
    put(68, &f.heading, 4);
    put(72, &f.accuracy, 4);
    put(76, f.bias, 12);
    return b;
}

class QJCompassTests : public pvtest::VirtualClockTest {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    // Clears what an earlier test may have left before a compass exists. The clock starts at
    // 800000000, which the keyboard and geomagnetic time stamps below are measured against, and a
    // stored cover opening would make a new compass believe that a cover is attached.
    QJCompassTests() {
        pvsim::HID::reset();
        clock.setAbsoluteTime(800000000);
        QJDaemonCache::instance()->clear("PreviousCoverOpenTimestamp", -1);
    }
    // Compasses are made and destroyed on the motion thread, which owns their HID devices.
    void replace(QJCompass* made) {
        // Takes ownership of the new compass and destroys the previous one; null just destroys.
        onMotion([&] { compass.reset(made); });
    }
    // The compass is handed raw dispatcher pointers, so they are removed before they are
    // destroyed, and the compass goes last. This also cleans up after a test that a failed ASSERT
    // ended early. A test that removes a dispatcher itself must reset the member, or it would be
    // removed a second time here.
    ~QJCompassTests() override {
        onMotion([&] {
            if (compass && dispatcher)
                compass->removeDispatcher(0, dispatcher.get());
            if (compass && second)
                compass->removeDispatcher(0, second.get());
            dispatcher.reset();
            second.reset();
            compass.reset();
        });
        // Lets work that the compass left queued finish before the hardware and the stored values
        // it may read are reset for the next test.
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        QJDaemonCache::instance()->clear("LastKeyboardDisconnect", -1);
        QJDaemonCache::instance()->clear("PreviousCoverOpenTimestamp", -1);
    }
    // Returns after the function has run on the motion thread, so lambdas may capture locals by
    // reference and the results can be read on the next line.
    template <class F> void onMotion(F&& f) { QJMotionCore::runSync(std::forward<F>(f)); }
    void listen(double interval = 0.02) {
        // The first client of notification 0 is what starts the compass. Hardware, HID services
        // and stored state therefore have to be in place before this call. The ASSERT leaves just
        // the lambda, not the test that called listen.
        onMotion([&] {
            dispatcher = std::make_unique<CallbackDispatcher<Sample>>(&onSample, &samples);
            ASSERT_TRUE(compass->addDispatcher(0, dispatcher.get(), interval));
        });
        pvtest::drain();
    }
    // A fast-path compass on hardware with the fast path, started by a client.
    QJCompass7FastPath* startFastPath() {
        // The order matters: create() picks the variant from the hardware's capabilities, and the
        // client added by listen() opens the HID service, which must exist by then. The result is
        // null if another variant was made, so callers assert it.
        QJPlatformInfo::resetCachesForTesting(63);
        pvsim::HID::ServiceDescription d;
        d.usagePage = 0xFF0C;
        d.usage = 4;
        // Chosen by hand so that post() and the property checks can address the service without
        // being handed its identifier.
        d.registryID = 0x44;
        pvsim::HID::addService(d);
        replace(QJCompass::create());
        auto* fastPath = dynamic_cast<QJCompass7FastPath*>(compass.get());
        listen();
        return fastPath;
    }
    // The ticks are nanoseconds, so the default of 5000000000 becomes a sample time stamp of 5.0
    // seconds. It is unrelated to the virtual clock's absolute time. After the drain the sample,
    // if one was published, is in the vector.
    void post(const ReportFields& fields, uint64_t ticks = 5000000000ull) {
        pvsim::HID::postEvent(0x44,
                              HIDEventCreateVendorDefinedEvent(ticks, 0xFF0C, 4, 0, reportBytes(fields)));
        pvtest::drain();
    }

    std::unique_ptr<QJCompass> compass;
    std::unique_ptr<CallbackDispatcher<Sample>> dispatcher;
    std::unique_ptr<CallbackDispatcher<Sample>> second;
    std::vector<Sample> samples;
};

TEST_F(QJCompassTests, TheVariantFollowsTheMotionCapabilities) {
    struct Case {
        unsigned hardware;
        const char* variant;
    } cases[] = {
        {63, "fast path"}, // bits 0x20 and 0x8
        {74, "device"},    // 0x8 alone
        {65, "legacy"},    // neither, with a magnetometer (a coprocessor without device motion)
        {24, "none"},
    };
    // The cached hardware is replaced before each create(), because the choice is made there and
    // an existing compass does not change its variant.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware);
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        std::unique_ptr<QJCompass> made(QJCompass::create());
        // The first cast that matches names the variant, so the most specific type has to be asked
        // for first. A null compass is told apart from one of an unexpected type.
        const char* got = !made                                           ? "none"
                          : dynamic_cast<QJCompass7FastPath*>(made.get()) ? "fast path"
                          : dynamic_cast<QJCompass7*>(made.get())         ? "device"
                          : dynamic_cast<QJCompass6*>(made.get())         ? "legacy"
                                                                          : "other";
        EXPECT_STREQ(got, c.variant);
        onMotion([&] { made.reset(); });
    }
}

// The states follow from one stored number, the time of the last disconnection: 2 while connected,
// 1 for up to 1800 seconds afterwards, 0 otherwise.
TEST_F(QJCompassTests, KeyboardState) {
    onMotion([&] { compass = std::make_unique<CountingCompass>(); });
    auto* c = compass.get();
    onMotion([&] { c->updateKeyboardState(true, false); });
    EXPECT_EQ(c->keyboardState(), 2);
    // DBL_MAX in place of a time means that the keyboard is still connected. It is also written to
    // the daemon cache, from which the next compass learns the state at start.
    EXPECT_EQ(c->lastKeyboardDisconnect(), DBL_MAX);
    double stored = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get("LastKeyboardDisconnect", stored));
    EXPECT_EQ(stored, DBL_MAX);
    onMotion([&] { c->updateKeyboardState(true, false); }); // a repeat changes nothing
    EXPECT_EQ(c->keyboardStateChangeCount(), 1);

    onMotion([&] { c->updateKeyboardState(false, false); });
    // The limit is inclusive: after exactly 1800 seconds the disconnection still counts as recent,
    // and after 1801 it no longer does.
    clock.advance(1800);
    EXPECT_EQ(c->keyboardState(), 1);
    clock.advance(1);
    EXPECT_EQ(c->keyboardState(), 0);
    // The elapsed time is now -10 seconds. A plain test for "at most 1800" would accept it, so a
    // clock that was set back needs its own lower bound.
    clock.setAbsoluteTime(800000000 - 10); // the disconnection lies in the future
    EXPECT_EQ(c->keyboardState(), 0);
}

TEST_F(QJCompassTests, CoverAttachedForFiveDaysUnlessForced) {
    onMotion([&] { compass = std::make_unique<CountingCompass>(); });
    auto* c = compass.get();
    // Holds because the fixture's constructor cleared the stored opening time.
    EXPECT_FALSE(c->isCoverAttached());
    onMotion([&] { c->onCoverState(true); });
    // The limit is exclusive: four days after the opening the cover still counts as attached, at
    // exactly five days it does not.
    clock.advance(4 * kDay);
    EXPECT_TRUE(c->isCoverAttached());
    clock.advance(kDay);
    EXPECT_FALSE(c->isCoverAttached());

    QJFakeMotionSettings settings;
    // The setting wins over what was observed: a cover that has opened a moment ago is still
    // reported as not attached when the setting says false.
    settings.put("CompassForceCoverAttach", false);
    std::unique_ptr<CountingCompass> forced;
    onMotion([&] {
        forced = std::make_unique<CountingCompass>(&settings);
        forced->onCoverState(true);
    });
    EXPECT_FALSE(forced->isCoverAttached());
    // Destroyed by hand on the motion thread, since the fixture looks after its own compass member
    // and not this local one.
    onMotion([&] { forced.reset(); });
}

TEST_F(QJCompassTests, ACoverOpeningRestartsThreeSecondsLaterAndANewClientWaits) {
    onMotion([&] { compass = std::make_unique<CountingCompass>(); });
    auto* c = static_cast<CountingCompass*>(compass.get());
    // The argument is true for an opening and false for a closing.
    onMotion([&] { c->onCoverState(false); });
    EXPECT_EQ(c->stops, 0); // closing only logs
    listen(0.1);
    EXPECT_EQ(c->starts, 1);
    EXPECT_TRUE(c->isUpdating());

    // The opening stops the compass at once and leaves the new start to a timer, so the stop can
    // be checked right away and the start cannot.
    onMotion([&] { c->onCoverState(true); });
    EXPECT_EQ(c->stops, 1);
    EXPECT_TRUE(c->isCoverRestartPending());
    onMotion([&] {
        second = std::make_unique<CallbackDispatcher<Sample>>(&onSample, &samples);
        // A client with a shorter interval, 0.05 against 0.1 seconds, must not cut the waiting
        // time short; the pending restart serves it too.
        c->addDispatcher(0, second.get(), 0.05); // a smaller interval: would start a running compass
    });
    EXPECT_EQ(c->starts, 1);
    // The two steps straddle the three-second mark: 2.9 is before it, 2.9 + 0.2 = 3.1 is after it.
    clock.advance(2.9);
    EXPECT_EQ(c->starts, 1);
    clock.advance(0.2);
    // Read on the motion thread, so that the restart which came due there has run before the
    // counter is looked at.
    int starts = 0;
    onMotion([&] { starts = c->starts; });
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(c->isCoverRestartPending());

    // The last client leaving stops the compass and forgets the geomagnetic model.
    onMotion([&] {
        // The record needs a real time stamp to count as a model; a default record with -1 would
        // leave the compass without one.
        Record model;
        model.timestamp = 800000000;
        c->onGeomagneticModel(model);
        EXPECT_TRUE(c->hasGeomagneticModel());
        c->removeDispatcher(0, second.get());
        c->removeDispatcher(0, dispatcher.get());
        EXPECT_FALSE(c->hasGeomagneticModel());
        EXPECT_FALSE(c->isUpdating());
    });
    // One stop came from the cover opening and one from the last client; removing the second
    // client while the first remained added none.
    EXPECT_EQ(c->stops, 2);
    // Already removed from the compass above; cleared so that the fixture's destructor does not
    // remove them again.
    second.reset();
    dispatcher.reset();
}

// The geomagnetic model service as the daemon reaches it: by name, from the motion core's shared universe.
using GmmNotifier = qjtest::PublishingNotifier<QJGeomagneticModelProvider_Type::Notification,
                                               QJGeomagneticModelProvider_Type::NotificationData>;
// The body is empty because the behaviour is inherited. Passing the class to its own base gives
// this double a base type that no other double shares.
class GmmDouble : public qjtest::NotifierDouble<GmmNotifier, QJNotifierServiceProtocol, GmmDouble> {};

TEST_F(QJCompassTests, TheGeomagneticServiceIsHeardWhileTheCompassRuns) {
    // A function-local static, so the class is registered once per process even when the test is
    // repeated.
    static const bool registered = [] {
        QJRegisterServiceClass<GmmDouble>(QJGeomagneticModelProvider_Type::kServiceName);
        return true;
    }();
    (void)registered;
    const auto model = QJGeomagneticModelProvider_Type::kNotificationModel;
    // The coprocessor's hub, made by an earlier test's compass reset, may be a client of the service too.
    auto registrations = [&] {
        size_t count = 0;
        GmmDouble::onNotifier([&](GmmNotifier& n) { count = n.registrationsOf(model).size(); });
        return count;
    };
    onMotion([&] { compass = std::make_unique<CountingCompass>(); });
    auto* c = static_cast<CountingCompass*>(compass.get());
    pvtest::drain();
    // Taken after the drain, so that registrations made by the constructor or by earlier tests are
    // settled. Comparing with this number instead of zero keeps the test independent of the order
    // in which tests run.
    const size_t others = registrations();
    listen(0.1);
    // The compass registers when its first client arrives, not when it is made.
    EXPECT_EQ(registrations(), others + 1);
    Record record;
    record.declination = 13.5;
    record.timestamp = 800000000;
    GmmDouble::onNotifier([&](GmmNotifier& n) { n.publish(model, record); });
    bool has = false;
    int models = 0;
    // Two effects of one record are checked: the base keeps the model, and it hands it to the
    // variant's setGeomagneticModel once.
    onMotion([&] {
        has = c->hasGeomagneticModel();
        models = c->models;
    });
    EXPECT_TRUE(has);
    EXPECT_EQ(models, 1);

    onMotion([&] { c->removeDispatcher(0, dispatcher.get()); });
    dispatcher.reset();
    pvtest::drain();
    EXPECT_EQ(registrations(), others);
    // Published again after the compass has left the service. The unchanged count of 1 shows that
    // the record no longer arrives, which the registration count alone would not prove.
    GmmDouble::onNotifier([&](GmmNotifier& n) { n.publish(model, record); });
    onMotion([&] {
        has = c->hasGeomagneticModel();
        models = c->models;
    });
    EXPECT_FALSE(has);
    EXPECT_EQ(models, 1);
}

// The cover as its HID service reports it (page 255, usage 10; key up is open), through the cover-state
// notifier the compass spectates.
TEST_F(QJCompassTests, TheCoversOwnOpeningEventRestartsTheRunningCompass) {
    pvsim::HID::ServiceDescription d;
    d.usagePage = 11;
    d.usage = 1;
    // The simulator assigned the identifier, so it is asked for. The cover events are then posted
    // to this service, although they carry a page and usage of their own.
    const uint64_t cover = HIDServiceClientGetRegistryID(pvsim::HID::addService(d));
    pvtest::drain();
    onMotion([&] { compass = std::make_unique<CountingCompass>(); });
    auto* c = static_cast<CountingCompass*>(compass.get());
    listen(0.1);
    // A value of 1 is key down, a closed cover, and 0 is key up, an open one. The drain carries
    // the event through the notifier to the compass before the helper returns.
    auto coverEvent = [&](bool down) {
        pvsim::HID::postEvent(
            cover, HIDEventCreate(kHIDEventTypeKeyboard, PVMachAbsoluteTime(), {255, 10, down ? 1.0 : 0.0}));
        pvtest::drain();
    };
    coverEvent(true); // closed
    int starts = 0, stops = 0;
    bool pending = false;
    // Fetches the three values in one visit to the motion thread, so they belong to the same
    // moment.
    auto read = [&] {
        onMotion([&] {
            starts = c->starts;
            stops = c->stops;
            pending = c->isCoverRestartPending();
        });
    };
    read();
    EXPECT_EQ(stops, 0);
    coverEvent(false); // opened
    read();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(pending);
    // Just past the three-second delay. The expected two starts are the client's and the
    // restart's.
    clock.advance(3.1);
    read();
    EXPECT_EQ(starts, 2);
    EXPECT_FALSE(pending);
}

// Starting and stopping depend on the sample clients of notification 0. A client of notification 1
// may come and go without touching the hardware.
TEST_F(QJCompassTests, NotificationOneChangesNothingInTheBase) {
    onMotion([&] { compass = std::make_unique<CountingCompass>(); });
    auto* c = static_cast<CountingCompass*>(compass.get());
    std::unique_ptr<CallbackDispatcher<bool>> aligned;
    onMotion([&] {
        aligned = std::make_unique<CallbackDispatcher<bool>>([](const bool*, void*) {}, nullptr);
        c->addDispatcher(1, aligned.get(), 0.1);
        c->removeDispatcher(1, aligned.get());
    });
    EXPECT_EQ(c->starts, 0);
    EXPECT_EQ(c->stops, 0);
}

// What the 9-axis fusion uses: the aligned-to-stable-field byte on notification 1, and the corrected
// field kept and handed to the variant's referenceAttitudeChanged.
TEST_F(QJCompassTests, AlignedToStableFieldAndTheCorrectedField) {
    // Records each call instead of counting it, so the test can check that the vector arrives with
    // its components in order.
    class ReferenceCompass final : public QJCompass {
    public:
        ReferenceCompass() : QJCompass(false) {}
        void referenceAttitudeChanged(bool changed, const float vector[3]) override {
            // The flag is turned back into a number so that the call can be stored in the same
            // type the getter returns.
            calls.push_back({changed ? 1 : 0, vector[0], vector[1], vector[2]});
        }
        std::vector<CorrectedField> calls;
    };
    onMotion([&] { compass = std::make_unique<ReferenceCompass>(); });
    auto* c = static_cast<ReferenceCompass*>(compass.get());
    std::vector<uint8_t> bytes;
    std::unique_ptr<CallbackDispatcher<uint8_t>> aligned;
    onMotion([&] {
        aligned = std::make_unique<CallbackDispatcher<uint8_t>>(
            [](const uint8_t* b, void* context) {
                static_cast<std::vector<uint8_t>*>(context)->push_back(*b);
            },
            &bytes);
        c->addDispatcher(QJCompass::kNotificationAlignedToStableField, aligned.get(), -1);
    });
    // Called without onMotion, and the bytes are compared with no drain in between, so the clients
    // have to be served before the call returns.
    c->publishAlignedToStableField(true);
    c->publishAlignedToStableField(false);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(c->correctedField().flag, 0);
    // One call has two effects: the value is kept for correctedField(), and the variant is told
    // exactly once.
    c->setCorrectedField(1, 0.5f, -0.25f, 0.75f);
    const QJCompass::CorrectedField kept = c->correctedField();
    EXPECT_EQ(kept.flag, 1);
    EXPECT_FLOAT_EQ(kept.x, 0.5f);
    EXPECT_FLOAT_EQ(kept.y, -0.25f);
    EXPECT_FLOAT_EQ(kept.z, 0.75f);
    ASSERT_EQ(c->calls.size(), 1u);
    EXPECT_EQ(c->calls[0].flag, 1);
    EXPECT_FLOAT_EQ(c->calls[0].z, 0.75f);
    // The fixture does not know this local dispatcher, so it has to be removed here, while it is
    // still alive.
    onMotion([&] { c->removeDispatcher(QJCompass::kNotificationAlignedToStableField, aligned.get()); });
}

// Without a cover the reported value goes up to a multiple of 5 and not below 10: 12 gives 15, 3
// gives 10, 178 gives 180, and 175 stays. With a cover the horizontal field decides: 4 and 0 give
// 180, 10 gives 35. A reported -1 passes through in both cases, so an invalid accuracy never turns
// into a usable one.
TEST_F(QJCompassTests, AccuracyRule) {
    QJPlatformInfo::resetCachesForTesting(74);
    replace(QJCompass::create());
    auto* c = dynamic_cast<QJCompass7Base*>(compass.get());
    ASSERT_TRUE(c);
    struct Case {
        bool cover;
        float reported, horizontal, expected;
    } cases[] = {
        {false, 12, 30, 15}, {false, 3, 30, 10},    {false, 178, 30, 180},
        {false, -1, 30, -1}, {false, 175, 30, 175}, {true, 4, 4, 180},
        {true, 4, 0, 180},   {true, 4, 10, 35},     {true, -1, 4, -1},
    };
    for (const auto& k : cases) {
        onMotion([&] {
            // The cover state is taken over at start, so the compass is started anew for each case
            // before the accuracy is computed. No HID service is needed, as the rule works on the
            // two numbers alone.
            c->start(k.cover);
            EXPECT_EQ(c->computeAccuracy(k.reported, k.horizontal), k.expected)
                << k.cover << " " << k.reported << " " << k.horizontal;
        });
    }
}

TEST_F(QJCompassTests, FastPathReportsBecomeSamples) {
    auto* c = startFastPath();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->isOpen());
    // Nonzero only while the connection is open. Reports carry it, and the compass uses it to pick
    // out its own.
    const uint32_t client = c->clientId();
    ASSERT_NE(client, 0u);
    // The client's 0.02 seconds, written in microseconds: 0.02 * 1000000 = 20000.
    EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(0x44, "interval"), PVNumber::createUInt64(20000)));
    // Opened with the magnetometer and, course-based heading not disabled, mode 2.
    const auto opened = pvsim::HID::journalOf("HIDServiceClientFastPathInit");
    ASSERT_FALSE(opened.empty());
    const auto properties = PVCast<PVDictionary>(opened.back().value);
    ASSERT_TRUE(properties);
    EXPECT_TRUE(PVEqual(properties->valueForKey("useMag"), PVNumber::createSInt32(1)));
    EXPECT_TRUE(PVEqual(properties->valueForKey("mode"), PVNumber::createSInt32(2)));

    ReportFields f;
    f.client = client;
    // The bias is subtracted, so the z component becomes -40 - (-10) = -30, while x stays 20.
    f.bias[2] = -10; // calibrated (20, 0, -30)
    post(f);
    ASSERT_EQ(samples.size(), 1u);
    const Sample s = samples[0];
    EXPECT_DOUBLE_EQ(s.timestamp, 5.0);
    EXPECT_FLOAT_EQ(s.compass.magneticHeading, 100);
    EXPECT_FLOAT_EQ(s.compass.trueHeading, -1) << "no geomagnetic model yet";
    // The reported 12 after the accuracy rule, not the raw value.
    EXPECT_FLOAT_EQ(s.compass.accuracy, 15);
    EXPECT_EQ(s.compass.calibrationLevel, 3);
    EXPECT_FLOAT_EQ(s.compass.calibratedField[2], -30);
    // The square root of 400 + 900, about 36.06, taken from the calibrated field; the raw field
    // would give about 44.7.
    EXPECT_NEAR(s.compass.magnitude, std::sqrt(20.0f * 20 + 30 * 30), 1e-4);
    // Identity attitude: down is -z, so the field's downward part is 30 of 36.06 µT.
    EXPECT_NEAR(s.compass.inclination, std::atan2(30.0, 20.0) * 180 / M_PI, 1e-3);
    // What is left of the field once the downward 30 is taken out: the x component of 20. The
    // inclination above is therefore atan2(30, 20), about 56.3 degrees.
    EXPECT_NEAR(s.compass.horizontal, 20, 1e-3);
    EXPECT_FLOAT_EQ(s.compass.magneticField[0], 1);
    EXPECT_FLOAT_EQ(s.coprocessorValue, 0.5f);
    EXPECT_NEAR(s.rotationMagnitude, 0.3f, 1e-6);
    EXPECT_FALSE(s.hasGeomagneticModel);

    // A declination turns into true heading; a record of time stamp -1 takes it away again.
    Record model;
    // True heading is the magnetic heading plus the declination: 100 + 13.5 = 113.5.
    model.declination = 13.5;
    model.timestamp = 800000000;
    onMotion([&] { c->onGeomagneticModel(model); });
    post(f);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_FLOAT_EQ(samples[1].compass.trueHeading, 113.5f);
    EXPECT_TRUE(samples[1].hasGeomagneticModel);
    // A default record has the time stamp -1, which withdraws the model, so the same report no
    // longer yields a true heading.
    onMotion([&] { c->onGeomagneticModel(Record()); });
    post(f);
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_FLOAT_EQ(samples[2].compass.trueHeading, -1);
}

TEST_F(QJCompassTests, WithLogCompassEveryReportIsLoggedAsDeviceMotion) {
    auto* c = startFastPath();
    ASSERT_TRUE(c);
    ReportFields f;
    f.client = c->clientId();
    // Starts after the compass was opened, so what it holds comes from the reports posted below.
    qjtest::QJBinaryLogCapture binaryLog;
    post(f);
    EXPECT_TRUE(binaryLog.records().empty()) << "off by default";
    // Changed on the motion thread, where the reports are handled. The report posted before this
    // line stays unlogged, which is why one record is expected from two posts.
    onMotion([&] { c->setLogCompassForTesting(true); });
    f.heading = 120;
    // The length is the square root of 1.44 + 2.56, which is 2, so the components are halved to
    // 0.6 and 0.8.
    f.quaternion[2] = 1.2f; // not of unit length: the record carries the normalised attitude (0, 0, 0.6, 0.8)
    f.quaternion[3] = 1.6f;
    post(f);
    const auto records = binaryLog.recordsOf<QJBinaryLogTypes::DeviceMotion>();
    ASSERT_EQ(records.size(), 1u);
    const QJBinaryLogTypes::DeviceMotion& v = records[0];
    EXPECT_FLOAT_EQ(v.qX, 0);
    EXPECT_FLOAT_EQ(v.qZ, 0.6f);
    EXPECT_FLOAT_EQ(v.qW, 0.8f);
    EXPECT_DOUBLE_EQ(v.timestamp, 5.0);
    // The report gives radians per second, so 0.3 becomes about 17.19.
    EXPECT_NEAR(v.rotationRateZ, 0.3 * 57.29578, 1e-3); // degrees per second
    EXPECT_FLOAT_EQ(v.magneticFieldX, 20);
    EXPECT_EQ(v.magneticFieldCalibrationLevel, 3);
    EXPECT_FLOAT_EQ(v.heading, 120);
    EXPECT_EQ(v.trueheading, -1);
    // The record carries the accuracy after the rule, 15, as the sample does, and not the reported
    // 12.
    EXPECT_EQ(v.accuracy, 15);
    EXPECT_EQ(v.variant, 2);
    // The record's field is signed while the identifier is unsigned, hence the cast for the
    // comparison.
    EXPECT_EQ(v.clientID, int32_t(c->clientId()));
    EXPECT_EQ(v.flags(), QJCompassReport::kInitialized);
}

TEST_F(QJCompassTests, ReportsThatAreNotThisCompassesArePublishedNever) {
    auto* c = startFastPath();
    ASSERT_TRUE(c);
    pvtest::LogCapture log;
    ReportFields f;
    f.client = c->clientId();
    f.flags = 0; // not initialized: decoded and logged only
    post(f);
    EXPECT_TRUE(samples.empty());
    f.flags = QJCompassReport::kInitialized;
    // Any number other than the compass's own will do. The report is otherwise valid, so the
    // client check alone keeps it out.
    f.client = c->clientId() + 1; // another client's
    post(f);
    EXPECT_TRUE(samples.empty());
    // The counter-check: with both fields right the same report is published, so the silence
    // before came from the flag and the client and not from a broken report.
    f.client = c->clientId();
    post(f);
    ASSERT_EQ(samples.size(), 1u);
    // An event of another report kind, or an empty one, does not republish the last compass report.
    pvsim::HID::postEvent(0x44, HIDEventCreateVendorDefinedEvent(6000000000ull, 0xFF0C, 4, 0,
                                                                 std::vector<uint8_t>{1, 0, 0, 0, 0}));
    // Without a first byte there is no kind to look at, so the handler logs and returns before it
    // decodes anything. Going on would publish the values of the previous report again under a new
    // time stamp.
    pvsim::HID::postEvent(0x44, HIDEventCreateVendorDefinedEvent(6000000000ull, 0xFF0C, 4, 0, {}));
    pvtest::drain();
    EXPECT_EQ(samples.size(), 1u);
    EXPECT_TRUE(log.contains("Empty payload, returning"));
}

TEST_F(QJCompassTests, AZeroCalibratedFieldGivesZeroInclinationAndHorizontal) {
    auto* c = startFastPath();
    ASSERT_TRUE(c);
    ReportFields f;
    f.client = c->clientId();
    // With z set below as well, the bias equals the default field (20, 0, -40), so the calibrated
    // field is exactly zero.
    f.bias[0] = 20;
    f.bias[2] = -40; // the bias cancels the field
    post(f);
    ASSERT_EQ(samples.size(), 1u);
    // Exact comparisons on purpose: scaling by a zero magnitude would give NaN, which is equal to
    // nothing and would fail here.
    EXPECT_EQ(samples[0].compass.magnitude, 0);
    EXPECT_EQ(samples[0].compass.inclination, 0);
    EXPECT_EQ(samples[0].compass.horizontal, 0);
}

TEST_F(QJCompassTests, FastPathIntervalAndClosing) {
    // No HID service is added this time, so the compass exists but has no device to open.
    QJPlatformInfo::resetCachesForTesting(63);
    replace(QJCompass::create());
    auto* c = dynamic_cast<QJCompass7FastPath*>(compass.get());
    ASSERT_TRUE(c);
    onMotion([&] {
        // Without a device, 0 and -1 succeed because they ask for no updates, while a real
        // interval fails because nothing can deliver it.
        EXPECT_TRUE(c->setDeviceMotionServiceUpdateInterval(0)); // no device open
        EXPECT_FALSE(c->setDeviceMotionServiceUpdateInterval(0.02));
        EXPECT_TRUE(c->setDeviceMotionServiceUpdateInterval(-1));
    });
    // Ends the first compass before the service appears; the helper then makes a new one that can
    // open it.
    replace(nullptr);
    startFastPath();
    c = dynamic_cast<QJCompass7FastPath*>(compass.get());
    ASSERT_TRUE(c && c->isOpen());
    onMotion([&] {
        // Closing is part of removing the last client and is complete when the call returns, so it
        // can be checked within the same visit to the motion thread.
        compass->removeDispatcher(0, dispatcher.get());
        EXPECT_FALSE(c->isOpen());
        EXPECT_EQ(c->clientId(), 0u);
    });
    // Already removed above; the fixture's destructor must not do it again.
    dispatcher.reset();
}

TEST_F(QJCompassTests, TheDeviceVariantSetsTheReportInterval) {
    QJPlatformInfo::resetCachesForTesting(74);
    pvsim::HID::ServiceDescription d;
    d.usagePage = 0xFF0C;
    d.usage = 4;
    d.registryID = 0x45;
    pvsim::HID::addService(d);
    replace(QJCompass::create());
    // 0.05 seconds become 50000 microseconds in the property checked next.
    listen(0.05);
    EXPECT_TRUE(PVEqual(pvsim::HID::writtenProperty(0x45, "ReportInterval"), PVNumber::createSInt64(50000)) ||
                PVEqual(pvsim::HID::writtenProperty(0x45, "ReportInterval"), PVNumber::createSInt32(50000)));
    // The client is left at 0 and the report is still published: this variant does not match
    // reports against a connection identifier as the fast path does.
    ReportFields f;
    pvsim::HID::postEvent(0x45,
                          HIDEventCreateVendorDefinedEvent(7000000000ull, 0xFF0C, 4, 0, reportBytes(f)));
    pvtest::drain();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_DOUBLE_EQ(samples[0].timestamp, 7.0);
}

// At start-up on hardware with a keyboard accessory the stored state meets the keyboard present now: a
// stored connection without a keyboard records a disconnection, a keyboard now records a connection;
// both are forced (written even when the state looks unchanged). The keyboard's driver is attached too, so
// the keyboard-state notifier agrees with the registry whether or not another spectator keeps it running:
// with a keyboard it tells the compass "connected", which counts once where the start recorded nothing.
TEST_F(QJCompassTests, TheStoredKeyboardStateMeetsTheKeyboardPresentAtStart) {
    pvtest::TemporaryRoot root;
    QJPlatformInfo::resetCachesForTesting(74);
    // Both profiles contain the keyboard entry. Only the property differs, so the case without a
    // keyboard also shows that an entry which needs no reset does not count.
    auto keyboardProfile = [](bool requiresReset) {
        return PVDictionary::create(
            {{"Registry",
              PVArray::create({PVDictionary::create(
                  {{"Name", PVString::create("keyboard")},
                   {"Class", PVString::create("VeltrixHIDKeyboardEventDriverV2")},
                   {"Properties", PVDictionary::create({{"RequiresCompassResetOnConnect",
                                                         PVBoolean::create(requiresReset)}})}})})}});
    };
    struct Case {
        bool stored;  // a connection was stored
        bool present; // a keyboard requiring the reset is attached
        int state;    // keyboardState() afterwards
        // Each change counts once. In {true, true} the start records nothing and the notifier's
        // "connected" makes the 1; in {false, true} the start records the connection and the
        // notifier's repeat adds nothing. In {true, false} the disconnection is recorded at start,
        // hence state 1, and in {false, false} there is nothing to record.
        int changes;
    } cases[] = {{true, false, 1, 1}, {true, true, 2, 1}, {false, true, 2, 1}, {false, false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << c.present);
        // Profile, driver and stored value are set before the compass is made, because the
        // constructor is what compares them.
        pvtest::writeDeviceProfile(root, c.present ? keyboardProfile(true) : keyboardProfile(false));
        uint64_t driver = 0;
        if (c.present)
            onMotion([&] { driver = pvsim::HID::addDriverService(QJKeyboardState::kDriverClass); });
        pvtest::drain();
        if (c.stored)
            QJDaemonCache::instance()->set("LastKeyboardDisconnect", DBL_MAX);
        else
            QJDaemonCache::instance()->clear("LastKeyboardDisconnect", -1);
        std::unique_ptr<CountingCompass> made;
        onMotion([&] { made = std::make_unique<CountingCompass>(); });
        // The notifier's answer arrives asynchronously; without the drain the count could be read
        // too early.
        pvtest::drain();
        EXPECT_EQ(made->keyboardState(), c.state);
        EXPECT_EQ(made->keyboardStateChangeCount(), c.changes);
        onMotion([&] { made.reset(); });
        // Taken away again so that the next case does not begin with this one's keyboard.
        if (driver)
            onMotion([&] { pvsim::HID::removeDriverService(driver); });
        pvtest::drain();
    }
    // Leaves an empty profile behind, so no keyboard entry from the loop reaches a later test.
    pvtest::writeDeviceProfile(root, PVDictionary::create({}));
}

// The charger as the daemon status service reads it from the power sources, heard through the compass's
// own client on the motion core's shared universe.
TEST_F(QJCompassTests, TheDaemonStatusServicesChargerChangeResetsTheCompass) {
    // The four values differ in the external power alone, so a reset cannot be put down to a
    // change in charge.
    auto power = [](bool connected) {
        return PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(50)},
                                     {"MaxCapacity", PVNumber::createSInt64(100)},
                                     {"ExternalConnected", PVBoolean::create(connected)},
                                     {"FullyCharged", PVBoolean::create(false)}});
    };
    // The service keeps running for the program once started: dropping the sources would leave it deaf.
    QJDaemonStatusAdapter::registerServiceClass();
    // Set before the compass exists, so it starts on battery and the first change seen is the
    // connection.
    pvsim::PowerSources::set(1, power(false));
    QJPlatformInfo::resetCachesForTesting(63);
    pvtest::LogCapture log;
    onMotion([&] { compass = std::make_unique<CountingCompass>(); });
    pvtest::drain();
    // Learning the initial state is not a change and must not reset the compass.
    EXPECT_EQ(log.count("Resetting compass on charging event,charging,"), 0u);
    pvsim::PowerSources::set(1, power(true));
    pvtest::drain();
    // The number at the end of the message is the new charger state, so this also checks the
    // direction of the change.
    EXPECT_EQ(log.count("Resetting compass on charging event,charging,1"), 1u);
    pvsim::PowerSources::set(1, power(false));
    pvtest::drain();
    EXPECT_EQ(log.count("Resetting compass on charging event,charging,0"), 1u);
    replace(nullptr);
}

TEST_F(QJCompassTests, AChargerChangeResetsTheCompassOnce) {
    QJPlatformInfo::resetCachesForTesting(63);
    onMotion([&] { compass = std::make_unique<CountingCompass>(); });
    pvtest::LogCapture log;
    // Four calls hold two changes: the first repeats the initial state and the third repeats the
    // second, so neither resets.
    compass->onBatteryChargerConnected(false); // the state it starts with
    compass->onBatteryChargerConnected(true);
    compass->onBatteryChargerConnected(true);
    compass->onBatteryChargerConnected(false);
    // The text stops before the state, so resets in both directions are counted together.
    EXPECT_EQ(log.count("Resetting compass on charging event,charging,"), 2u);
}

} // namespace

} // namespace qj_compass_tests
