// The on-body notifier's two variants on a silo of their own, with plain motion notifiers standing for the
// accelerometer and the coprocessor: the accelerometer variant's batches, throttling and waking, its
// settings and parameters, its power-managed mode under the real daemon status service, a still watch on
// the real accelerometer over the simulated HID service; the coprocessor variant's relay, and what it
// keeps, over the simulated SPU's hub.
#include "Daemon/Motion/OnBody/QJOnBodyNotifier.h"

#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"

#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include "Shared/Motion/Notifiers/Tests/QJAccelerometerTraceSupport.h"
#include "Shared/Motion/Notifiers/Tests/QJMotionTestDoubles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <vector>

namespace {

using Settings = qjtest::MapSettings;
using Source = qjtest::RateSource;

using Data = QJOnBodyNotifier_Type::NotificationData;
using QJOnBodyNotifier_Type::Params;
using Sample = QJOnBodyNotifier6::Sample;
using Rate = QJOnBodyNotifier6::Rate;

struct Published {
    Data data;
    bool kept;
};

// Records what goes out as notification 0.
template <class Base> class Recording : public Base {
public:
    using Base::Base;
    std::vector<Published> published;
    void notifyClientsWithData(int32_t n, const Data& data, bool cache, int client = -1,
                               bool final = false) override {
        published.push_back({data, cache});
        Base::notifyClientsWithData(n, data, cache, client, final);
    }
};

// Class-1 parameters whose windows are on body with a tone in the low band and off body when still.
Params votingParams(uint32_t votes) {
    Params p;
    p.setDefaultsForClass(0);
    p.hardwareClass = 1;
    p.minLowPower = 0.1f;
    p.maxLowPower = 0.2f;
    p.maxHighPower = 10.0f;
    p.lowBandStart = 1;
    p.lowBandStop = 25;
    p.highBandStart = 77;
    p.highBandStop = 127;
    p.oddsThreshold = 0.5f;
    p.confidenceThreshold = 0.6f;
    p.medianFilterSize = votes;
    p.wakeThreshold = 1.2f;
    return p;
}

// Unconfigured detector (every status 3) with the given wake threshold.
Params unknownParams(float wakeThreshold) {
    Params p;
    p.setDefaultsForClass(0);
    p.wakeThreshold = wakeThreshold;
    return p;
}

class OnBodyNotifierTest : public ::testing::Test {
protected:
    ~OnBodyNotifierTest() override {
        onSilo([&] { fNotifier.reset(); });
        pvtest::drain();
    }

    template <class F> void onSilo(F&& f) {
        fUniverse->silo()->sync([&] { f(); });
    }

    void make(std::map<std::string, double> settings = {}) {
        auto s = std::make_shared<Settings>();
        s->values = std::move(settings);
        onSilo([&] { fNotifier = std::make_unique<Recording<QJOnBodyNotifier6>>(fUniverse, &fSource, s); });
    }
    void start(const Params& params) {
        onSilo([&] {
            MutexLock lock(fNotifier->mutex());
            fNotifier->configure(params);
            fNotifier->startOnBodyDetection();
        });
    }
    // One batch of 256 samples ending at time t: still on 1 g, or with a 0.5 g tone in bin 8 on x.
    void batch(bool tone, double t) {
        std::vector<Sample> samples(256);
        for (int i = 0; i < 256; ++i) {
            samples[size_t(i)].timestamp = t - (255 - i) * 0.01;
            samples[size_t(i)].acceleration = {
                tone ? float(0.5 * std::cos(2 * std::numbers::pi * 8 * i / 256)) : 0.0f, 0.0f, 1.0f};
        }
        onSilo([&] { fNotifier->onAccelerometerData(samples.data(), samples.size()); });
    }
    void throttled(double t, float x, float y = 0, float z = 0) {
        Sample s;
        s.timestamp = t;
        s.acceleration = {x, y, z};
        onSilo([&] { fNotifier->onThrottledAccelerometerData(s); });
    }
    Rate rate() {
        Rate r{};
        onSilo([&] { r = fNotifier->rate(); });
        return r;
    }
    ssize_t sourceClients() {
        ssize_t n = 0;
        QJMotionCore::runSync([&] { n = fSource.numberOfClients(0); });
        return n;
    }
    std::string statuses() {
        std::string out;
        onSilo([&] {
            for (const auto& p : fNotifier->published)
                out += char('0' + p.data.onBodyStatus);
        });
        return out;
    }
    // What a client of the notifier hears, on the test's silo.
    struct Heard {
        std::vector<Data> all;
    };
    using Client = QJOnBodyNotifier_Type::Notifier::Client;
    // A client registered for the status (on the silo).
    std::unique_ptr<Client> client(QJOnBodyNotifier& notifier, Heard& heard) {
        auto c = std::make_unique<Client>(
            notifier,
            [](int, const int32_t&, const Data& d, void* context) {
                static_cast<Heard*>(context)->all.push_back(d);
            },
            &heard, fUniverse);
        c->registerForNotification(QJOnBodyNotifier_Type::kNotificationOnBodyStatus);
        return c;
    }
    // Into the throttled rate: eight unknown statuses in a row.
    void throttle(double& t) {
        for (int i = 0; i < 8; ++i)
            batch(false, t += 2.56);
        ASSERT_EQ(rate(), Rate::Throttled);
    }

    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("OnBodyTestSilo"), fVendor);
    Source fSource{"TestAccelerometer", 1};
    std::unique_ptr<Recording<QJOnBodyNotifier6>> fNotifier;
};

TEST_F(OnBodyNotifierTest, EightEqualStatusesThrottle) {
    make();
    start(unknownParams(1.2f));
    EXPECT_EQ(rate(), Rate::Full);
    EXPECT_EQ(sourceClients(), 1);
    double t = 100;
    for (int i = 0; i < 7; ++i)
        batch(false, t += 2.56);
    EXPECT_EQ(rate(), Rate::Full);
    batch(false, t += 2.56);
    EXPECT_EQ(rate(), Rate::Throttled);
    EXPECT_EQ(sourceClients(), 1); // the 5 Hz stream instead of the batches
    EXPECT_EQ(statuses(), "33333333");
    onSilo([&] {
        EXPECT_TRUE(fNotifier->published.back().kept);
        EXPECT_DOUBLE_EQ(fNotifier->published.back().data.timestamp, t);
    });
}

TEST_F(OnBodyNotifierTest, AChangedStatusRestartsTheCount) {
    make();
    start(votingParams(1));
    double t = 100;
    // Warm-up (3, equal to the start's 3: one), off body (a change), six more off, on body (a change).
    batch(false, t += 2.56);
    for (int i = 0; i < 7; ++i)
        batch(false, t += 2.56);
    batch(true, t += 2.56);
    EXPECT_EQ(rate(), Rate::Full);
    for (int i = 0; i < 7; ++i)
        batch(true, t += 2.56);
    EXPECT_EQ(rate(), Rate::Full);
    batch(true, t += 2.56);
    EXPECT_EQ(rate(), Rate::Throttled);
    EXPECT_EQ(statuses(), "3000000011111111"
                          "1");
}

TEST_F(OnBodyNotifierTest, WarmUpStatusesDoNotThrottleBeforeTheDetectorDecides) {
    // A vote capacity of 8 (classes 2 and 3) or more: the first decisions are the warm-up's unknowns. They
    // counted as eight equal statuses, so a quiet watch throttled before any decision and republished
    // unknown until it moved. They are no stable status: the detector decides, and eight equal decisions
    // throttle.
    for (int votes : {8, 12}) {
        make();
        start(votingParams(votes));
        double t = 0;
        for (int i = 0; i < votes; ++i)
            batch(false, t += 2.56);
        EXPECT_EQ(rate(), Rate::Full) << votes;
        for (int i = 0; i < 8; ++i)
            batch(false, t += 2.56);
        EXPECT_EQ(rate(), Rate::Full) << votes << ": a change, then seven equal";
        batch(false, t += 2.56);
        EXPECT_EQ(rate(), Rate::Throttled) << votes;
        EXPECT_EQ(statuses(), std::string(size_t(votes), '3') + "000000000") << votes;
    }
}

TEST_F(OnBodyNotifierTest, QuietSamplesRepublishEveryThirteenth) {
    make();
    start(unknownParams(1.2f));
    double t = 10;
    throttle(t);
    onSilo([&] { fNotifier->published.clear(); });
    for (int i = 0; i < 12; ++i)
        throttled(t += 0.2, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ(statuses(), "");
    throttled(t += 0.2, 0.0f, 0.0f, 1.0f);
    ASSERT_EQ(statuses(), "3");
    onSilo([&] {
        EXPECT_EQ(fNotifier->published[0].data.confidence, 1);
        EXPECT_DOUBLE_EQ(fNotifier->published[0].data.timestamp, t);
    });
    for (int i = 0; i < 13; ++i)
        throttled(t += 0.2, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ(statuses(), "33");
    EXPECT_EQ(rate(), Rate::Throttled);
}

TEST_F(OnBodyNotifierTest, WhatWakesTheFullRate) {
    const struct {
        float wakeThreshold;
        double gap;
        float x;
        bool wakes;
        bool first = false; // the first 5 Hz sample, gap counted from the last full-rate batch
    } cases[] = {
        {1.0f, 0.2, 1.0f, false},     // m equal to the threshold is quiet
        {1.0f, 0.2, 1.001f, true},    // above it is motion
        {16.0f, 0.2, 5.0f, false},    // (5, 0, 0) g is clamped to m = 16
        {15.9f, 0.2, 5.0f, true},     //
        {1.2f, 0.4, 1.0f, false},     // 0.4 s after the last sample is quiet
        {1.2f, 0.400001, 1.0f, true}, // a microsecond more is a gap
        {1.2f, 0.2, NAN, false},      // a sample that is not a number counts as 0
        // The first 5 Hz sample may come the accelerometer's longest batch (1 s) and one 5 Hz period after
        // the last batch's last sample.
        {1.2f, 1.6, 1.0f, false, true},
        {1.2f, 1.600001, 1.0f, true, true},
        {1.0f, 0.2, 1.001f, true, true},
    };
    for (const auto& c : cases) {
        make();
        start(unknownParams(c.wakeThreshold));
        double t = 50;
        throttle(t);
        if (!c.first)
            throttled(t += 0.2, 0.0f, 0.0f, 0.5f);
        throttled(t += c.gap, c.x);
        EXPECT_EQ(rate(), c.wakes ? Rate::Full : Rate::Throttled)
            << c.wakeThreshold << " " << c.gap << " " << c.x << " " << c.first;
        EXPECT_EQ(sourceClients(), 1);
        onSilo([&] { fNotifier.reset(); });
        EXPECT_EQ(sourceClients(), 0); // nothing left behind in the source
    }
}

TEST_F(OnBodyNotifierTest, WakingStartsTheWarmUpAgain) {
    make();
    start(votingParams(2));
    double t = 0;
    batch(true, t += 2.56); // warm-up of two
    batch(true, t += 2.56);
    for (int i = 0; i < 9; ++i) // on body: a change, then eight equal
        batch(true, t += 2.56);
    ASSERT_EQ(rate(), Rate::Throttled);
    throttled(t += 0.2, 3.0f);
    EXPECT_EQ(rate(), Rate::Full);
    onSilo([&] { fNotifier->published.clear(); });
    batch(true, t += 2.56);
    batch(true, t += 2.56);
    batch(true, t += 2.56);
    EXPECT_EQ(statuses(), "331");
}

TEST_F(OnBodyNotifierTest, NoThrottlingSetting) {
    make({{"ForceNoThrottlingOnBody", 1}});
    start(unknownParams(1.2f));
    double t = 0;
    for (int i = 0; i < 30; ++i)
        batch(false, t += 2.56);
    EXPECT_EQ(rate(), Rate::Full);
    EXPECT_EQ(statuses(), std::string(30, '3'));
}

TEST_F(OnBodyNotifierTest, ParametersWhileStoppedAndRunning) {
    make();
    PVDictionary::Map map;
    for (const char* key :
         {"JXOnBodyStatusManagerClassifierTheta0", "JXOnBodyStatusManagerClassifierTheta1",
          "JXOnBodyStatusManagerClassifierTheta2", "JXOnBodyStatusManagerClassifierTheta3",
          "JXOnBodyStatusManagerClassifierTheta4", "JXOnBodyStatusManagerClassifierTheta5",
          "JXOnBodyStatusManagerClassifierMinLowPower", "JXOnBodyStatusManagerClassifierMaxLowPower",
          "JXOnBodyStatusManagerClassifierMaxHighPower", "JXOnBodyStatusManagerLowBandStart",
          "JXOnBodyStatusManagerLowBandStop", "JXOnBodyStatusManagerHighBandStart",
          "JXOnBodyStatusManagerHighBandStop", "JXOnBodyStatusManagerOddsThreshold",
          "JXOnBodyStatusManagerAngleMetricThreshold", "JXOnBodyStatusManagerMedianFilterSize",
          "JXOnBodyStatusManagerConfidenceThreshold", "JXOnBodyStatusManagerUseHysteresis",
          "JXOnBodyStatusManagerUseAngleOverride"})
        map[key] = PVNumber::createSInt32(3);
    map["JXOnBodyStatusManagerWakeThreshold"] = PVNumber::createDouble(2.5);
    onSilo([&] { fNotifier->feedParams(PVDictionary::create(map)); });
    EXPECT_EQ(rate(), Rate::Stopped); // fed while stopped: configured, not started
    EXPECT_EQ(sourceClients(), 0);
    onSilo([&] { EXPECT_FLOAT_EQ(fNotifier->wakeThreshold(), 2.5f); });

    start(unknownParams(1.2f));
    double t = 0;
    throttle(t);
    onSilo([&] { fNotifier->feedParams(PVDictionary::create(map)); });
    EXPECT_EQ(rate(), Rate::Full); // running: restarted at full rate
    EXPECT_EQ(sourceClients(), 1);

    pvtest::LogCapture log;
    onSilo([&] { fNotifier->feedParams(PVNumber::createSInt32(1)); });
    EXPECT_TRUE(log.contains("Invalid parameters received:"));
    EXPECT_TRUE(log.contains("#Warning Using the hardcoded parameters"));
}

TEST_F(OnBodyNotifierTest, StopRemovesBothStreams) {
    make();
    start(unknownParams(1.2f));
    double t = 0;
    throttle(t);
    onSilo([&] {
        MutexLock lock(fNotifier->mutex());
        fNotifier->stopOnBodyDetection();
    });
    EXPECT_EQ(rate(), Rate::Stopped);
    EXPECT_EQ(sourceClients(), 0);
}

TEST_F(OnBodyNotifierTest, NoAccelerometerNoStatus) {
    auto settings = std::make_shared<Settings>();
    std::unique_ptr<QJOnBodyNotifier6> lonely;
    // A source that is not there: the process may have an accelerometer, so a notifier of a source-less
    // kind is made from one that has none.
    Source none{"None", 0};
    onSilo([&] {
        lonely = std::make_unique<QJOnBodyNotifier6>(fUniverse, &none, settings);
        MutexLock lock(lonely->mutex());
        lonely->startOnBodyDetection();
    });
    onSilo([&] {
        EXPECT_EQ(lonely->rate(), Rate::Stopped); // the notification does not exist: refused
        lonely.reset();
    });
}

TEST_F(OnBodyNotifierTest, TheCoprocessorVariantRelays) {
    Source coprocessor{"TestCoprocessor", QJMotionCoprocessorInterface::kNotificationCount};
    std::vector<PVDictionaryRef> configured;
    std::unique_ptr<Recording<QJOnBodyNotifier7>> relay;
    onSilo([&] {
        relay = std::make_unique<Recording<QJOnBodyNotifier7>>(
            fUniverse, &coprocessor, [&](const PVDictionaryRef& d) { configured.push_back(d); });
        MutexLock lock(relay->mutex());
        relay->startOnBodyDetection();
        relay->startOnBodyDetection();
    });
    ssize_t spectators = 0;
    QJMotionCore::runSync(
        [&] { spectators = coprocessor.numberOfSpectators(QJMotionCoprocessorInterface::kOnBodyStatus); });
    EXPECT_EQ(spectators, 1);

    // Every record once, as it came, kept for later clients.
    const Data records[] = {{1, 1, 10.5}, {0, 0, 11.5}, {7, 1, 12.5}};
    QJMotionCore::runSync([&] {
        for (const Data& r : records)
            coprocessor.notifyClients(QJMotionCoprocessorInterface::kOnBodyStatus, &r, sizeof r);
    });
    pvtest::drain();
    onSilo([&] {
        ASSERT_EQ(relay->published.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(relay->published[i].data.onBodyStatus, records[i].onBodyStatus);
            EXPECT_EQ(relay->published[i].data.confidence, records[i].confidence);
            EXPECT_DOUBLE_EQ(relay->published[i].data.timestamp, records[i].timestamp);
            EXPECT_TRUE(relay->published[i].kept);
        }
        relay->feedParams(PVDictionary::create({{"a", PVNumber::createSInt32(1)}}));
        relay->feedParams(PVNumber::createSInt32(1)); // not a dictionary: refused here
        EXPECT_EQ(configured.size(), 1u);
        relay.reset();
    });
    QJMotionCore::runSync(
        [&] { spectators = coprocessor.numberOfSpectators(QJMotionCoprocessorInterface::kOnBodyStatus); });
    EXPECT_EQ(spectators, 0);
}

// Dictionaries go from the relay to the process's own hub, which sends an equal one once and a changed one
// again.
TEST_F(OnBodyNotifierTest, TheCoprocessorVariantConfiguresTheHubOncePerDictionary) {
    QJSimulatedSPU spu;
    std::unique_ptr<QJOnBodyNotifier7> relay;
    onSilo([&] { relay = std::make_unique<QJOnBodyNotifier7>(fUniverse, spu.hub()); });
    pvsim::Coprocessor::clearJournal();
    const auto withStart = [](int start) {
        return PVDictionary::create({{"JXOnBodyStatusManagerLowBandStart", PVNumber::createSInt32(start)}});
    };
    onSilo([&] {
        relay->feedParams(withStart(3));
        relay->feedParams(withStart(3));
    });
    EXPECT_EQ(pvsim::Coprocessor::commandsWithId(0x0C).size(), 1u);
    onSilo([&] { relay->feedParams(withStart(4)); });
    EXPECT_EQ(pvsim::Coprocessor::commandsWithId(0x0C).size(), 2u);
    onSilo([&] { relay.reset(); });
}

// The coprocessor reports a change only: a client that registers after the last one hears the current
// status at once, not at the next change.
TEST_F(OnBodyNotifierTest, ALateClientOfTheCoprocessorVariantHearsTheCurrentStatusAtOnce) {
    Source coprocessor{"TestCoprocessor", QJMotionCoprocessorInterface::kNotificationCount};
    std::unique_ptr<QJOnBodyNotifier7> relay;
    onSilo([&] {
        relay = std::make_unique<QJOnBodyNotifier7>(fUniverse, &coprocessor, [](const PVDictionaryRef&) {});
    });
    Heard first, late;
    std::unique_ptr<Client> clients[2];
    onSilo([&] { clients[0] = client(*relay, first); });
    pvtest::drain();
    const Data worn{1, 2, 10.5};
    QJMotionCore::runSync(
        [&] { coprocessor.notifyClients(QJMotionCoprocessorInterface::kOnBodyStatus, &worn, sizeof worn); });
    pvtest::drain();
    onSilo([&] { clients[1] = client(*relay, late); });
    pvtest::drain();
    onSilo([&] {
        ASSERT_EQ(first.all.size(), 1u);
        ASSERT_EQ(late.all.size(), 1u) << "the late client hears the status that holds";
        EXPECT_EQ(late.all[0].onBodyStatus, 1);
        EXPECT_EQ(late.all[0].confidence, 2);
        EXPECT_DOUBLE_EQ(late.all[0].timestamp, 10.5);
        for (auto& c : clients)
            c.reset();
        relay.reset();
    });
}

// What the coprocessor variant keeps holds while it follows the coprocessor: a client that comes after the
// last one left hears the report that came meanwhile, which the real hub gives its new spectator, and not
// the status kept from before.
TEST_F(OnBodyNotifierTest, AClientAfterTheLastOneLeftHearsNoStaleStatusOfTheCoprocessorVariant) {
    QJSimulatedSPU spu;
    std::unique_ptr<QJOnBodyNotifier7> relay;
    onSilo([&] {
        relay = std::make_unique<QJOnBodyNotifier7>(fUniverse, spu.hub(), [](const PVDictionaryRef&) {});
    });
    Heard first, later;
    std::unique_ptr<Client> clients[2];
    onSilo([&] { clients[0] = client(*relay, first); });
    pvtest::drain();
    onSilo([&] { clients[0].reset(); });
    pvtest::drain();
    pvsim::Coprocessor::postReport(pvsim::Coprocessor::Encoder::onBody(1, 2)); // worn, while nobody listens
    pvtest::drain();
    onSilo([&] { clients[1] = client(*relay, later); });
    pvtest::drain();
    onSilo([&] {
        clients[1].reset();
        relay.reset();
    });
    ASSERT_EQ(first.all.size(), 1u);
    EXPECT_EQ(first.all[0].onBodyStatus, 3) << "undecided before the coprocessor's report";
    ASSERT_EQ(later.all.size(), 1u) << "the later client hears the coprocessor's status alone";
    EXPECT_EQ(later.all[0].onBodyStatus, 1);
    EXPECT_EQ(later.all[0].confidence, 2);
}

// "EnablePmOnBodyDetection": detection runs from construction, whatever clients come and go, and follows
// the daemon status service's sleep and wake (the system's power messages through the real service);
// after shutdown it follows nothing and stays stopped.
TEST_F(OnBodyNotifierTest, PowerManagedDetectionFollowsTheDaemonsSleepAndWake) {
    QJDaemonStatusAdapter::registerServiceClass();
    pvsim::SystemPower::reset();
    make({{"EnablePmOnBodyDetection", 1}});
    pvtest::drain();
    EXPECT_EQ(rate(), Rate::Full) << "running without a client";
    Heard heard;
    std::unique_ptr<Client> c;
    onSilo([&] { c = client(*fNotifier, heard); });
    onSilo([&] { c.reset(); });
    pvtest::drain();
    EXPECT_EQ(rate(), Rate::Full) << "the last client leaving does not stop it";

    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    EXPECT_EQ(rate(), Rate::Stopped);
    EXPECT_EQ(sourceClients(), 0);
    onSilo([&] { c = client(*fNotifier, heard); });
    pvtest::drain();
    EXPECT_EQ(rate(), Rate::Stopped) << "asleep, a client does not start it";
    onSilo([&] { c.reset(); });

    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillPowerOn);
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemHasPoweredOn);
    pvtest::drain();
    EXPECT_EQ(rate(), Rate::Full);
    EXPECT_EQ(sourceClients(), 1);

    onSilo([&] { fNotifier->shutdown(); });
    EXPECT_EQ(rate(), Rate::Stopped);
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillPowerOn);
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemHasPoweredOn);
    pvtest::drain();
    EXPECT_EQ(rate(), Rate::Stopped) << "shut down, the daemon's wake starts nothing";

    onSilo([&] { fNotifier.reset(); });
    pvtest::drain();
    fVendor->retireAllServices();
    pvtest::drain();
    pvsim::SystemPower::reset();
}

// A sleep the system calls off ends in a wake for a detection that never stopped. It goes on as it was:
// restarted, a quiet watch at 5 Hz republished unknown (the restart's status) for as long as it lay still.
TEST_F(OnBodyNotifierTest, AWakeWithoutASleepLeavesARunningDetectionAsItWas) {
    QJDaemonStatusAdapter::registerServiceClass();
    pvsim::SystemPower::reset();
    make({{"EnablePmOnBodyDetection", 1}});
    start(votingParams(1));
    double t = 0;
    for (int i = 0; i < 10; ++i) // warm-up, off body, then eight equal: 5 Hz
        batch(false, t += 2.56);
    ASSERT_EQ(rate(), Rate::Throttled);
    pvtest::drain();

    pvsim::SystemPower::send(kPVSystemPowerMessageCanSystemSleep);
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillNotSleep);
    pvtest::drain();
    onSilo([&] { fNotifier->published.clear(); });
    for (int i = 0; i < 13; ++i)
        throttled(t += 0.2, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ(rate(), Rate::Throttled);
    EXPECT_EQ(statuses(), "0") << "the status found before the wake";

    onSilo([&] { fNotifier.reset(); });
    pvtest::drain();
    fVendor->retireAllServices();
    pvtest::drain();
    pvsim::SystemPower::reset();
}

// Through the notifier's own registrations: the first client starts detection, a second neither restarts
// it (the 5 Hz stream and its status stay) nor, leaving, stops it; the last one leaving stops it.
TEST_F(OnBodyNotifierTest, OnlyTheFirstClientStartsAndOnlyTheLastStops) {
    make();
    onSilo([&] { fNotifier->configure(votingParams(1)); });
    Heard heard[2];
    std::unique_ptr<Client> clients[2];
    onSilo([&] { clients[0] = client(*fNotifier, heard[0]); });
    EXPECT_EQ(rate(), Rate::Full);
    double t = 0;
    for (int i = 0; i < 10; ++i)
        batch(false, t += 2.56);
    ASSERT_EQ(rate(), Rate::Throttled);
    onSilo([&] { clients[1] = client(*fNotifier, heard[1]); });
    EXPECT_EQ(rate(), Rate::Throttled);
    onSilo([&] { fNotifier->published.clear(); });
    for (int i = 0; i < 13; ++i)
        throttled(t += 0.2, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ(statuses(), "0");
    onSilo([&] { clients[0].reset(); });
    EXPECT_EQ(rate(), Rate::Throttled);
    EXPECT_EQ(sourceClients(), 1);
    onSilo([&] { clients[1].reset(); });
    EXPECT_EQ(rate(), Rate::Stopped);
    EXPECT_EQ(sourceClients(), 0);
    pvtest::drain();
    onSilo([&] {
        ASSERT_FALSE(heard[1].all.empty());
        EXPECT_EQ(heard[1].all.front().onBodyStatus, 0) << "a later client hears the kept status at once";
    });
}

// Through the real accelerometer over the simulated HID service. The accelerometer hands its samples in
// batches of at most a second, so a 256-sample batch ends in the middle of one and its last sample is up to a
// second older than the newest the accelerometer had when the notifier went to 5 Hz. Measured from that
// batch, the first 5-Hz sample was a gap: a still watch went back to full rate with its detector reset,
// and its clients heard unknown again every 20 s or so.
TEST_F(OnBodyNotifierTest, AStillWatchStaysAtFiveHertzOnTheRealAccelerometer) {
    pvtest::VirtualClockScope clock;
    std::vector<pvsim::HID::TraceSample> samples;
    for (int i = 0; i < 1000; ++i) // lying still: 1 g with a little noise
        samples.push_back({i * 0.01, 0, {0.002 * ((i * 7) % 5 - 2), 0.001 * ((i * 3) % 4), -1.0}});
    qjtest::playAccelerometerTrace(std::move(samples));
    std::unique_ptr<QJAccelerometer> accelerometer;
    QJMotionCore::runSync([&] { accelerometer = std::make_unique<QJAccelerometer>(nullptr); });
    std::unique_ptr<Recording<QJOnBodyNotifier6>> notifier;
    onSilo([&] {
        notifier = std::make_unique<Recording<QJOnBodyNotifier6>>(fUniverse, accelerometer.get(),
                                                                  std::make_shared<Settings>());
        MutexLock lock(notifier->mutex());
        notifier->configure(votingParams(1));
        notifier->startOnBodyDetection();
    });
    auto rateNow = [&] {
        Rate r{};
        onSilo([&] { r = notifier->rate(); });
        return r;
    };
    // Warm-up, off body, eight equal: 5 Hz after some 26 s.
    for (int i = 0; i < 100 && rateNow() != Rate::Throttled; ++i)
        clock.advance(0.32);
    EXPECT_EQ(rateNow(), Rate::Throttled);
    std::string rates;
    for (int i = 0; i < 150; ++i) { // 30 s still
        clock.advance(0.2);
        rates += rateNow() == Rate::Throttled ? 'T' : 'F';
    }
    EXPECT_EQ(rates, std::string(150, 'T'));
    onSilo([&] {
        std::string statuses;
        for (const auto& p : notifier->published)
            statuses += char('0' + p.data.onBodyStatus);
        EXPECT_EQ(statuses.find('3', 1), std::string::npos) << statuses;
        EXPECT_GE(statuses.size(), 10u + 11u) << "ten batches, then a republish every 2.6 s";
    });
    onSilo([&] { notifier.reset(); });
    QJMotionCore::runSync([&] { accelerometer.reset(); });
    qjtest::endAccelerometerTrace();
}

TEST(QJOnBodyNotifierNames, NotificationZeroIsNamedZero) {
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("OnBodyNameSilo"), vendor);
    Source source{"S", 1};
    universe->silo()->sync([&] {
        QJOnBodyNotifier6 n(universe, &source, std::make_shared<Settings>());
        EXPECT_EQ(n.notificationName(0), "0");
    });
}

} // namespace
