// The fall subscription's payload decoders (client input): the collection flags and which key wins, the
// simulated type, the subscribe request's event, and bounded random archives built from valid payloads;
// the requestor a client's statistics request is kept as, against the application monitor's uninstalls.
#include "Daemon/Core/ClientManagement/Subscriptions/QJFallSubscription.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Fall/QJFallNotifier.h"
#include "Daemon/Motion/Fall/QJFallNotifierAdapter.h"
#include "Daemon/Motion/Fall/QJFallNotifierProtocol.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXAnomalyEvent.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// The rows fix the order of precedence: the configuration key is tried first, and the set-enabled
// key answers when the configuration is absent or negative. A payload that gives no usable number
// reads as 0, so bad client input turns collection off instead of failing.
TEST(FallSubscriptionPayloads, CollectionFlagsAndTheSimulatedType) {
    struct Case {
        const char* name;
        PVTypeRef configuration, setEnabled; // null: absent
        uint32_t flags;
    };
    // In the first row 2 wins over 1, and in the fourth -1 gives way to 1. The three refused rows
    // leave the other key absent, so they settle the result, 0, and not whether a refusal falls
    // through to that key.
    const Case cases[] = {
        {"both keys: the configuration key", PVNumber::createSInt32(2), PVNumber::createSInt32(1), 2},
        {"only the set-enabled key", nullptr, PVNumber::createSInt32(3), 3},
        {"neither: all off", nullptr, nullptr, 0},
        {"a negative configuration: the other key", PVNumber::createSInt32(-1), PVNumber::createSInt32(1), 1},
        {"a fraction: refused", PVNumber::createDouble(1.5), nullptr, 0},
        {"beyond 32 bits: refused", PVNumber::createUInt64(uint64_t(1) << 40), nullptr, 0},
        {"a string: refused", PVString::create("1"), nullptr, 0},
    };
    for (const Case& c : cases) {
        auto d = PVMutableDictionary::create();
        // A null column leaves its key out of the dictionary altogether, so the row tests a
        // missing key and not one stored with an empty value.
        if (c.configuration)
            d->setValue(kJXFallDataCollectionConfigurationKey, c.configuration);
        if (c.setEnabled)
            d->setValue(kJXFallSetStatsEnabled, c.setEnabled);
        EXPECT_EQ(QJFallSubscription::collectionFlagsFromPayload(d), c.flags) << c.name;
    }
    // The decoder takes the root object as it comes, so a payload that is no dictionary, here
    // null, has to read as all off too.
    EXPECT_EQ(QJFallSubscription::collectionFlagsFromPayload(nullptr), 0u);
    // 259 does not fit in eight bits, so getting it back whole shows that the type is not narrowed
    // to a byte, which would leave 3.
    EXPECT_EQ(QJFallSubscription::simulateTypeFromPayload(
                  PVDictionary::create({{kJXAnomalyEventType, PVNumber::createSInt32(259)}})),
              259u);
    EXPECT_EQ(QJFallSubscription::simulateTypeFromPayload(PVDictionary::create({})), 0u);
}

TEST(FallSubscriptionPayloads, TheSubscribeRequestsEvent) {
    JXAnomalyEvent e;
    e.identifier = 77;
    e.timestamp = 800000000;
    e.state = 1;
    e.response = 1;
    // The archive object is passed straight to the decoder, without the byte encoding, so a
    // failure here lies in the event's own conversion and not in the keyed archive.
    auto back = QJFallSubscription::eventFromPayload(e.toArchiveObject());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    // Spelling the class name is not enough: a plain string is refused because the decoder goes by
    // what the object is.
    EXPECT_FALSE(QJFallSubscription::eventFromPayload(PVString::create("JXAnomalyEvent")));
}

// Archives of valid payloads with random bytes changed: the decoders answer or refuse, never more.
TEST(FallSubscriptionPayloads, BoundedRandomArchives) {
    JXAnomalyEvent e;
    e.identifier = 123456789;
    e.timestamp = 800000000.5;
    e.state = 2;
    // The seed carries the three keys that the decoders read, so a lightly damaged archive can
    // still reach each of them with a plausible value.
    const PVDataRef seed = PVKeyedArchiveCreateData(PVDictionary::create(
        {{kJXAnomalyDetectorEvent, e.toArchiveObject()},
         {kJXFallDataCollectionConfigurationKey, PVNumber::createSInt32(3)},
         {kJXAnomalyEventType, PVNumber::createSInt32(4)}}));
    ASSERT_TRUE(seed);
    // The default classes do not stand for the event's class, so it is added as the subscription
    // does; the event branch below depends on it.
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXAnomalyEventClass);
    // The fixed seed makes the generator give the same sequence on every run, so a failing round
    // can be reproduced.
    std::mt19937 random(104);
    size_t decoded = 0;
    for (int round = 0; round < 4000; ++round) {
        // Each round starts from a fresh copy of the seed. Changing one buffer throughout would
        // pile up damage until hardly an archive decoded.
        std::vector<uint8_t> bytes(seed->bytes(), seed->bytes() + seed->length());
        // A round makes one to four writes: a remainder of 3 gives n = 4. Two writes may hit the
        // same position, and a new byte may equal the old one, so a round can change fewer bytes
        // than it writes.
        for (int k = 0, n = 1 + int(random() % 4); k < n; ++k)
            bytes[random() % bytes.size()] = uint8_t(random());
        const PVTypeRef payload = PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), classes);
        // There is no expected value for a damaged payload; the two calls have only to return,
        // also when the root is null or no dictionary.
        const uint32_t flags = QJFallSubscription::collectionFlagsFromPayload(payload);
        (void)flags;
        QJFallSubscription::simulateTypeFromPayload(payload);
        if (auto d = PVCast<PVDictionary>(payload)) {
            ++decoded;
            // Damage may still leave an acceptable event with other values. What was accepted must
            // then survive a second trip through its archive object unchanged.
            if (auto event = QJFallSubscription::eventFromPayload(d->valueForKey(kJXAnomalyDetectorEvent))) {
                EXPECT_EQ(QJFallSubscription::eventFromPayload(event->toArchiveObject()), event);
            }
        }
    }
    // Without this check the test would also pass if every damaged archive were refused and the
    // event branch never ran.
    EXPECT_GT(decoded, 0u);
}

// A watch application's extension asks for the statistics; the registry's notice that the watch
// application is gone, through the application monitor as the daemon runs it, takes the request away
// (and with the last one the study's settings). The extension's display name carries its own identifier,
// which no uninstall names.
TEST(FallStatisticsRequestor, AWatchExtensionsRequestLeavesWithItsApplication) {
    // Locals are destroyed in reverse order, so the clock and the root declared here outlast the
    // universe and the notifier that run on them.
    pvtest::VirtualClockScope clock;
    clock.setAbsoluteTime(800000000);
    pvtest::TemporaryRoot root;
    // The companion identifier links the watch application to com.veltrix.study. That is the name
    // the request is kept under, neither the extension's identifier nor the watch application's.
    pvtest::installApp(root, "Study", "com.veltrix.study.morvaneapp",
                       {{"PVCompanionAppIdentifier", "com.veltrix.study"}});
    pvtest::installPlugIn(root, "Study", "StudyExt", "com.veltrix.study.morvaneapp.ext",
                          PVAppRegistry::kWatchAppExtensionPoint);
    const auto client = QJClientManager_Type::Name::fromBundleIdentifier("com.veltrix.study.morvaneapp.ext");
    ASSERT_TRUE(client.isBezelwareExtension);
    const std::string requestor = QJFallSubscription::statsRequestor(client);
    EXPECT_EQ(requestor, "com.veltrix.study");

    QJAppMonitorRegisterService();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    // The map names the monitor as its own replacement, so the notifier's universe gets the
    // service registered above.
    universe->vendor()->setServiceReplacementMap({{"QJAppMonitor", "QJAppMonitor"}},
                                                 QJServiceVendor::kMissBehaviorUnsupported);
    // The notifier is given a bare pointer to these settings, and its writer below captures the
    // list by reference, so both are declared before it and outlive it.
    QJFakeMotionSettings settings;
    std::vector<std::string> cleared;
    auto notifier = std::make_shared<QJFallNotifier>(universe, &settings);
    // The hook stands in for writing settings. A null value means that the key is removed, and
    // only those keys are recorded.
    notifier->setSettingsWriterForTesting([&](const char* key, const bool* value) {
        if (!value)
            cleared.push_back(key);
    });
    // A notice posted before the monitor observes the registry would be lost and the last wait
    // would time out. The drain inside the condition runs the queued work that sets up the
    // observer.
    ASSERT_TRUE(pvtest::waitUntil([] {
        pvtest::drain();
        return pvsim::AppRegistry::noticeObserverCount(PVAppRegistry::kApplicationsUnregisteredNotification) >
               0;
    }));
    {
        // The notifier's mutex is held for the call and released at the end of the block, before
        // the waits let other work into the notifier.
        MutexLock lock(notifier->mutex());
        notifier->setFallStatsEnabled(requestor, 1);
    }
    EXPECT_EQ(notifier->requestors().size(), 1u);

    // The notice names the watch application while the request is kept under the companion's
    // identifier, so the removal has to match the two and not compare plain strings.
    pvsim::AppRegistry::postNotice(PVAppRegistry::kApplicationsUnregisteredNotification,
                                   std::vector<std::string>{"com.veltrix.study.morvaneapp"});
    EXPECT_TRUE(pvtest::waitUntil([&] {
        pvtest::drain();
        return notifier->requestors().empty();
    }));
    // The removed requestor was the only one, which is why the setting is cleared and not just
    // left with fewer requestors.
    EXPECT_NE(std::find(cleared.begin(), cleared.end(), "FallStatsEnabled"), cleared.end());

    notifier->shutdown();
    notifier.reset();
    universe->vendor()->retireAllServices();
    pvtest::drain();
}

// A client session subscribed to anomaly events through its socket hears the fall the real notifier
// publishes, with the coprocessor's sensor time as the event's identifier.
TEST(FallSubscriptionSession, ASubscribedClientHearsTheNotifiersFall) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    clock.setAbsoluteTime(800000000);
    // The capability value is 1 shifted by 33, or 8589934592, which needs a 64-bit number.
    auto profile = PVDictionary::create(
        {{"Answers",
          PVDictionary::create({{"ExtraMotionCapabilities", PVNumber::createSInt64(int64_t(1) << 33)}})}});
    PVDataRef data = PVPropertyListCreateData(profile, kPVPropertyListXMLFormat_v1_0);
    root.writeFile("etc/vantaged/device.plist",
                   std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    // The profile is read again after the file is written, and the platform caches are reset after
    // that, so that no answer cached earlier hides the new capability.
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting(65);
    auto spu = std::make_unique<QJSimulatedSPU>(65);
    QJFakeMotionSettings settings;
    settings.put("AnomalyDetectorEnabledKey", true);
    // The subscriptions and the notifier's service are registered before the manager exists,
    // because its sessions look them up when a client asks.
    QJMotionSubscriptionsRegister();
    QJFallNotifierAdapter::resetForTesting(&settings);
    QJFallNotifierAdapter::registerServiceClass();
    {
        auto manager = std::make_unique<qjtest::ClientManagerDouble>("com.veltrix.test.fall");
        qjtest::grantEntitlements(root, {"com.veltrix.vantaged.activity"});
        qjtest::TestClient client("com.veltrix.test.fall");
        EXPECT_EQ(
            qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageFallStatsAvailable"), kJXAvailable),
            1.0);
        JXAnomalyEvent none;
        client.send("kQJConnectionMessageAnomalyEvent",
                    {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)},
                     {kJXAnomalyDetectorEvent, none.toArchiveObject()}});
        pvtest::drain();
        // The proxy comes from the manager's own universe, so the fall is fed to the notifier that
        // the client's subscription listens to.
        auto proxy = manager->universe()->vendor()->proxyForService<QJFallNotifierProtocol>(
            QJFallNotifier_Type::kServiceName);
        ASSERT_TRUE(proxy);
        QJFall_Types::ImpactEvent e = QJFall_Types::ImpactEvent::fresh();
        e.aopTsSensor = 500;
        e.state = 1;
        e.isFall = true;
        e.magnitude.xMin = e.magnitude.yMin = e.magnitude.zMin = e.magnitude.yMax = e.magnitude.zMax = 0;
        e.magnitude.xMax = 90;
        e.absoluteTime = 800000100;
        // The event is captured by value because the work runs later on the notifier's side, under
        // its mutex. The drain then carries the published fall through the session to the client
        // before the lambda returns.
        auto fall = [&proxy](const QJFall_Types::ImpactEvent& impact) {
            proxy->doAsyncOnFallNotifier([impact](QJFallNotifier* n) {
                ASSERT_TRUE(n);
                MutexLock lock(n->mutex());
                n->onFallEventData(impact);
            });
            pvtest::drain();
        };
        fall(e);
        std::vector<PVTypeRef> events;
        // The messages are read on the client's queue, so the test does not race with their
        // arrival. The event's class must be allowed explicitly for the payload to decode.
        client.queue->sync([&] {
            for (const auto& m : client.messages)
                if (m->name() == "kQJConnectionMessageAnomalyEvent")
                    if (auto d =
                            PVCast<PVDictionary>(m->getObjectOfAdditionalClasses({kJXAnomalyEventClass})))
                        events.push_back(d->valueForKey(kJXAnomalyDetectorEvent));
        });
        ASSERT_FALSE(events.empty());
        // The last message is the one examined, since the subscription itself may already have
        // been answered with an event before the fall.
        auto heard = JXAnomalyEvent::fromArchiveObject(events.back());
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->identifier, 500u);
        EXPECT_EQ(heard->state, 1);

        // Unsubscribed, the next fall reaches the client no more.
        client.send("kQJConnectionMessageAnomalyEvent",
                    {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(false)}});
        pvtest::drain();
        size_t before = 0;
        client.queue->sync([&] { before = client.messages.size(); });
        // A new sensor time makes this a different fall, so silence cannot be put down to a
        // repeated event. The counts compare all messages, not just anomaly events.
        e.aopTsSensor = 900;
        fall(e);
        size_t after = 0;
        client.queue->sync([&] { after = client.messages.size(); });
        EXPECT_EQ(after, before);
        // The proxy is let go before the manager whose universe vended it, and the drain runs the
        // remaining teardown while the settings and the simulated coprocessor still exist.
        proxy.reset();
        manager.reset();
        pvtest::drain();
    }
    // The adapter holds a pointer to the local settings; it is cleared here so that a later test
    // does not reach them after they are gone.
    QJFallNotifierAdapter::resetForTesting(nullptr);
    pvtest::drain();
    spu.reset();
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace
