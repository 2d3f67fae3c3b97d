/*
 * Tests the watch side of location streaming from end to end: clients register with the provider,
 * the provider sends requests over the simulated link, and fixes put on the link as if from the
 * phone come back to the clients as notifications. Clients live on one silo and the provider on
 * another, so helpers enter the right silo and drain before a result is read. Time is virtual and
 * moves through advance, which lets the tests compare timer deadlines exactly. The helpers that
 * read requests or notifications also consume them, so each check sees just what is new.
 */
#include "Daemon/Shared/Streaming/QJStreamedLocationProvider.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProviderAdapter.h"
#include "Daemon/Shared/Streaming/Tests/QJStreamedProviderTestSupport.h"
#include "Daemon/Shared/Streaming/Tests/QJStreamingTestSupport.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVData.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/QJProfiledNames.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>

using namespace QJLocationProvider_Type;
using streamingtest::envelope;

namespace {

// Collects what one client is told. Notifications arrive on the client's silo while the test reads
// from its own thread, hence the lock.
struct Heard {
    std::mutex lock;
    std::vector<std::pair<int, NotificationData>> items;
    // Returns the notification kinds in order of arrival and empties the list, so the next call
    // starts afresh.
    std::vector<int> kinds() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<int> out;
        for (const auto& i : items)
            out.push_back(i.first);
        items.clear();
        return out;
    }
    // Returns the data of the location notifications alone, but empties the whole list. Other
    // kinds that arrived in the meantime are gone afterwards, so a test that cares about them has
    // to call kinds() instead.
    std::vector<NotificationData> fixes() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<NotificationData> out;
        for (const auto& i : items)
            if (i.first == kNotificationLocation)
                out.push_back(i.second);
        items.clear();
        return out;
    }
};

// The context pointer is the Heard given to Client::create, which is how several clients in one
// test keep their notifications apart.
void onProvider(int, const Notification& n, const NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> g(heard->lock);
    heard->items.push_back({n, data});
}

class QJStreamedLocationProviderTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(streamingtest::startStreamedLocationProvider(*fVendor));
        pvtest::drain();
        // Anything sent while the provider starts is counted as already seen, so the first
        // requests() of a test returns what the test itself caused.
        fBaseline = PVCompanionSim::sent().size();
    }
    void TearDown() override {
        // Clients are destroyed on the silo they were created on. This happens and is drained
        // before the services are retired, so the provider sees its clients leave first.
        fSilo->sync([&] { fClients.clear(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        streamingtest::endStreamedLocationProvider();
    }
    // Creates a client and registers it for each kind, then waits until the provider has dealt
    // with it. The returned reference stays valid when more clients are added, because the vector
    // holds pointers and moving those does not move the clients.
    QJStreamedLocationProvider_Type::Client& client(Heard& heard, std::initializer_list<Notification> kinds,
                                                    const RegInfo& info = defaultRegInfo()) {
        fSilo->sync([&] {
            fClients.push_back(
                QJStreamedLocationProvider_Type::Client::create(&onProvider, &heard, fUniverse));
            for (Notification n : kinds)
                fClients.back()->registerWithInfo(n, info);
        });
        pvtest::drain();
        return *fClients.back();
    }
    // Runs f on the provider's silo and returns its result, so provider state is read without
    // racing its timers and messages. The result type must be default constructible, since it is
    // declared before the block runs; f cannot return void.
    template <class F> auto atProvider(F&& f) {
        auto service = std::static_pointer_cast<QJStreamedLocationProviderAdapter>(
            fVendor->getServiceWithName("QJStreamedLocationProvider"));
        decltype(f(*service->adaptee())) result{};
        QJStreamedLocationProviderAdapter::getSilo()->sync([&] { result = f(*service->adaptee()); });
        return result;
    }
    // The requests sent since the last call: each one's payload.
    std::vector<PVDictionaryRef> requests() {
        std::vector<PVDictionaryRef> out;
        // The link's list of sent messages keeps growing, so the baseline index marks where the
        // last call stopped. Other message types after it are skipped but counted as seen.
        auto sent = PVCompanionSim::sent();
        for (size_t i = fBaseline; i < sent.size(); ++i) {
            auto type = sent[i].message->valueForKeyAs<PVString>(kQJLocationStreamingMessageKeyType);
            if (type && type->str() == kQJLocationStreamingMessageTypeRequestLocation)
                out.push_back(
                    sent[i].message->valueForKeyAs<PVDictionary>(kQJLocationStreamingMessageKeyPayload));
        }
        fBaseline = sent.size();
        return out;
    }
    static uint64_t granularityOf(const PVDictionaryRef& payload) {
        // 99 is no granularity the tests expect, so a payload whose number cannot be read shows up
        // as a mismatch.
        uint64_t g = 99;
        payload->valueForKeyAs<PVNumber>(kQJLocationStreamingMessageGranularityKey)->getUInt64(g);
        return g;
    }
    std::vector<uint64_t> granularities() {
        std::vector<uint64_t> out;
        for (const auto& p : requests())
            out.push_back(granularityOf(p));
        return out;
    }
    // A fix that is age seconds old with the given lifespan, so lifespan minus age is what is left
    // of it. fix(8, 10) has 2 s to go, and fix(10, 5) ran out 5 s ago.
    QJDaemonLocation fix(double age, double lifespan) {
        QJDaemonLocation l;
        l.coordinate = {47.3769, 8.5417};
        l.horizontalAccuracy = 8;
        l.timestamp = clock.absoluteTime() - age;
        l.lifespan = lifespan;
        l.type = kQJLocationTypeGPS;
        return l;
    }
    // Delivers the payload as the phone would, in a version 0 location envelope through the
    // connection manager, and waits until clients have been notified.
    void stream(PVDictionary::Map payload) {
        PVCompanionSim::deliver(QJLocationStreamingConnectionManager::kServiceIdentifier,
                                envelope(kQJLocationStreamingMessageTypeLocation, PVNumber::createSInt32(0),
                                         PVDictionary::create(std::move(payload))));
        pvtest::drain();
    }
    void streamFix(const QJDaemonLocation& l) {
        stream({{kQJLocationStreamingMessageLocationKey, QJStreamedLocationArchive(l)}});
    }
    // Moving the clock makes timers due; the drain lets their handlers and the messages they send
    // finish before the test looks.
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("StreamedClientSilo");
    // Built from the silo and the vendor, so it has to be declared after both: members are
    // initialized in the order of declaration.
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::vector<std::unique_ptr<QJStreamedLocationProvider_Type::Client>> fClients;
    size_t fBaseline = 0;
};

} // namespace

TEST_F(QJStreamedLocationProviderTests, RequestsFollowTheStrongestKindWanted) {
    Heard coarse, best;
    client(coarse, {kNotificationLocationCoarse});
    // The request carries a single number for all clients together: 1 for coarse, 2 for fine, 3
    // for full locations and 0 for stop.
    EXPECT_EQ(granularities(), std::vector<uint64_t>{1});
    // With no fix yet, the clients have 5 s to wait before locations count as unavailable.
    EXPECT_EQ(atProvider([](auto& p) { return p.unavailableFireTime(); }), clock.absoluteTime() + 5);

    advance(10);
    client(best, {kNotificationLocation});
    // A stronger wish from a second client raises the request from 1 to 3 at once, without waiting
    // for the refresh.
    EXPECT_EQ(granularities(), std::vector<uint64_t>{3});
    EXPECT_EQ(atProvider([](auto& p) { return p.refreshFireTime(); }), clock.absoluteTime() + 30);

    // The 30 s refresh sends the request again, and again.
    advance(30);
    EXPECT_EQ(granularities(), std::vector<uint64_t>{3});
    advance(30);
    EXPECT_EQ(granularities(), std::vector<uint64_t>{3});

    // Every client gone: a stop, and no retained fix for a later client.
    streamFix(fix(0, 10));
    fSilo->sync([&] { fClients.clear(); });
    pvtest::drain();
    EXPECT_EQ(granularities(), std::vector<uint64_t>{0});
    EXPECT_EQ(atProvider([](auto& p) { return p.refreshFireTime(); }), kQJTimerNever);
    EXPECT_FALSE(atProvider([](auto& p) {
        NotificationData d;
        return p.getLastNotificationData(kNotificationLocation, d);
    }));
    // Two refresh periods pass without a request, so the refresh timer is really off and not
    // merely reported as such.
    advance(60);
    EXPECT_TRUE(requests().empty());
}

// Both timers name themselves to the profiling hook when they fire, as notification callbacks do.
TEST_F(QJStreamedLocationProviderTests, ItsTimersNameThemselvesToTheProfilingHook) {
    QJProfiledNames profiled;
    Heard heard;
    client(heard, {kNotificationLocation});
    // Goes past the 5 s wait for a first fix. The further 30 s below then go past the refresh
    // time.
    advance(10);
    EXPECT_TRUE(profiled.contains("QJStreamedLocationProvider::onUnavailableTimer"));
    advance(30);
    EXPECT_TRUE(profiled.contains("QJStreamedLocationProvider::onRefreshTimer"));
}

TEST_F(QJStreamedLocationProviderTests, RequestKeysFollowTheRegistrationsAndAssertions) {
    Heard heard;
    RegInfo motion = defaultRegInfo();
    motion.includeMotion = true;
    client(heard, {kNotificationLocationFine}, motion);
    auto first = requests();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(granularityOf(first[0]), 2u);
    EXPECT_TRUE(first[0]->containsKey(kQJLocationStreamingMessageIncludeMotionKey));
    EXPECT_FALSE(first[0]->containsKey(kQJLocationStreamingMessageInFitnessSessionKey));

    Heard fitness;
    client(fitness, {kNotificationInFitnessSession, kNotificationActivityTypeAirborne});
    auto more = requests();
    // Each of the two registrations changes the request, so each sends one of its own. The last
    // one describes the state after both and must carry both keys.
    ASSERT_EQ(more.size(), 2u);
    EXPECT_TRUE(more[1]->containsKey(kQJLocationStreamingMessageInFitnessSessionKey));
    EXPECT_TRUE(more[1]->containsKey(kQJLocationStreamingMessageActivityTypeAirborneKey));

    std::unique_ptr<QJStreamedLocationProviderEmergencyEnablementAssertion> emergency;
    fSilo->sync([&] {
        // Taking the assertion sends a request by itself, with no change in the registrations, and
        // so does dropping it below. The key is present just while the assertion is held.
        emergency = std::make_unique<QJStreamedLocationProviderEmergencyEnablementAssertion>(fUniverse);
    });
    pvtest::drain();
    auto withEmergency = requests();
    ASSERT_EQ(withEmergency.size(), 1u);
    EXPECT_TRUE(withEmergency[0]->containsKey(kQJLocationStreamingMessageEmergencyEnablementKey));
    fSilo->sync([&] { emergency.reset(); });
    pvtest::drain();
    auto without = requests();
    ASSERT_EQ(without.size(), 1u);
    EXPECT_FALSE(without[0]->containsKey(kQJLocationStreamingMessageEmergencyEnablementKey));
}

TEST_F(QJStreamedLocationProviderTests, StreamedFixesAreRemoteAndKeepTheirLife) {
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationLocationUnavailable});
    requests();

    // The phone says local origin and sends a private part and the raw coordinate.
    QJDaemonLocationPrivate phonePrivate = QJDaemonLocationPrivate::empty();
    phonePrivate.odometer = 250;
    // The phone marks the fix as its own with 1. The watch must not pass that on: for its clients
    // the fix is remote, which is 2.
    phonePrivate.originDevice = 1;
    QJDaemonLocation l = fix(0, 20);
    l.rawCoordinate = {47.5, 8.5};
    const std::vector<uint8_t> privateBytes = QJStreamedLocationPrivate(phonePrivate).data();
    const std::vector<uint8_t> internalBytes = QJStreamedLocationInternal(l).data();
    QJDaemonLocation withoutRaw = l;
    // The raw coordinate is removed from the archived fix, so the 47.5 checked below can have come
    // only from the separate internal part merged into it.
    withoutRaw.rawCoordinate = {0, 0};
    stream({{kQJLocationStreamingMessageLocationKey, QJStreamedLocationArchive(withoutRaw)},
            {kQJLocationStreamingMessageLocationPrivateKey, PVData::create(privateBytes)},
            {kQJLocationStreamingMessageLocationInternalKey, PVData::create(internalBytes)},
            {kQJLocationStreamingMessageInMotionKey, PVBoolean::falseValue()}});
    auto fixes = heard.fixes();
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].locationPrivate.originDevice, 2);
    EXPECT_EQ(fixes[0].locationPrivate.odometer, 250);
    // The unary plus makes a copy of the value. The field lies in a packed struct, and EXPECT_EQ
    // would otherwise bind a reference to it.
    EXPECT_EQ(+fixes[0].location.rawCoordinate.latitude, 47.5);
    EXPECT_EQ(fixes[0].motionDetected, kMotionNotMoving);
    // The deadline is the fix's remaining life, here the full 20 s because the fix is brand new.
    EXPECT_EQ(atProvider([](auto& p) { return p.unavailableFireTime(); }), clock.absoluteTime() + 20);

    // Deadlines by remaining life: a fix with no usable lifespan, -1 or 0, counts as good for 15
    // s, and one with 10 - 8 = 2 s left is raised to the minimum of 5 s. A fix of age 10 with
    // lifespan 5 is already over and is not published.
    struct Case {
        const char* name;
        double age, lifespan;
        bool published;
        double unavailableAfter;
    } cases[] = {
        {"expired before it came", 10, 5, false, 0},
        {"no lifespan: 15 s", 0, -1, true, 15},
        {"lifespan 0: 15 s", 0, 0, true, 15},
        {"2 s left: at least 5 s", 8, 10, true, 5},
    };
    for (const Case& c : cases) {
        const double before = atProvider([](auto& p) { return p.unavailableFireTime(); });
        pvtest::LogCapture log;
        streamFix(fix(c.age, c.lifespan));
        EXPECT_EQ(heard.fixes().size(), c.published ? 1u : 0u) << c.name;
        const double after = atProvider([](auto& p) { return p.unavailableFireTime(); });
        if (c.published) {
            EXPECT_EQ(after, clock.absoluteTime() + c.unavailableAfter) << c.name;
            EXPECT_EQ(fixes[0].locationPrivate.originDevice, 2);
        } else {
            // A dropped fix must not move the deadline, or a row of stale fixes could keep clients
            // from ever hearing that locations are unavailable.
            EXPECT_EQ(after, before) << c.name;
            EXPECT_TRUE(log.contains("#Stream Dropping expired location")) << c.name;
        }
    }

    // No fresh fix within the last one's life: LocationUnavailable.
    advance(5);
    EXPECT_EQ(heard.kinds(), std::vector<int>{kNotificationLocationUnavailable});
}

// The streamed payload is the phone's: every part is checked for its kind before it is read.
TEST_F(QJStreamedLocationProviderTests, MalformedPayloadsAreDroppedOrDegradeToDefaults) {
    Heard heard;
    client(heard, {kNotificationLocation});
    uint8_t shortRecord[100] = {};
    // A well-formed archive whose class name is wrong, to show that reading an archive is not
    // enough. The next one has the right class name but a location record of 100 bytes, which is
    // not the record's size.
    const PVDataRef wrongClass =
        PVKeyedArchiveCreateData(PVDictionary::create({{"$class", PVString::create("Other")}}));
    const PVDataRef wrongSize = PVKeyedArchiveCreateData(PVDictionary::create(
        {{"$class", PVString::create("QJLocation")}, {"clientLocation", PVData::create(shortRecord, 100)}}));
    const PVDataRef good = QJStreamedLocationArchive(fix(0, 10));
    // A fault in the location itself drops the whole message, while a fault in an optional part
    // costs that part alone and the fix is still published. In the garbage private part, 0x09
    // announces an eight-byte double for field 1 and a single byte follows.
    struct Case {
        const char* name;
        PVDictionary::Map payload;
        bool published;
    } cases[] = {
        {"no location", {}, false},
        {"location not data", {{kQJLocationStreamingMessageLocationKey, PVString::create("x")}}, false},
        {"not an archive", {{kQJLocationStreamingMessageLocationKey, PVData::create("abc", 3)}}, false},
        {"archive of another class", {{kQJLocationStreamingMessageLocationKey, wrongClass}}, false},
        {"record of the wrong size", {{kQJLocationStreamingMessageLocationKey, wrongSize}}, false},
        {"private part garbage",
         {{kQJLocationStreamingMessageLocationKey, good},
          {kQJLocationStreamingMessageLocationPrivateKey, PVData::create("\x09\x01", 2)}},
         true},
        {"private part not data",
         {{kQJLocationStreamingMessageLocationKey, good},
          {kQJLocationStreamingMessageLocationPrivateKey, PVNumber::createSInt32(4)}},
         true},
        {"motion not a boolean",
         {{kQJLocationStreamingMessageLocationKey, good},
          {kQJLocationStreamingMessageInMotionKey, PVString::create("yes")},
          {kQJLocationStreamingMessageLocationInternalKey, PVString::create("raw")}},
         true},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log;
        stream(c.payload);
        auto fixes = heard.fixes();
        ASSERT_EQ(fixes.size(), c.published ? 1u : 0u) << c.name;
        if (!c.published) {
            EXPECT_TRUE(log.contains("#Stream Missing data")) << c.name;
            continue;
        }
        // Either the motion value is absent or it is a string. Both must give unknown, and the
        // text "yes" must not be read as moving.
        EXPECT_EQ(fixes[0].motionDetected, kMotionUnknown) << c.name;
        EXPECT_EQ(fixes[0].locationPrivate.originDevice, 2) << c.name;
        // Selects the two cases with an unusable private part by the start of their names, so
        // renaming a case changes what is checked. The fallback differs from decoding an empty
        // private record: the odometer is 0 here, where no bytes at all give -1.
        if (std::string(c.name).rfind("private", 0) == 0) {
            EXPECT_EQ(fixes[0].locationPrivate.odometer, 0) << c.name;
            EXPECT_EQ(fixes[0].locationPrivate.groundAltitudeUncertainty, -1) << c.name << ": none known";
            EXPECT_EQ(fixes[0].locationPrivate.specialHorizontalAccuracy, -1) << c.name << ": none kept";
        }
    }

    // Random payload values under the known keys: nothing crashes.
    std::mt19937 random(112);
    const PVTypeRef values[] = {good,
                                PVData::create("\x09", 1),
                                PVString::create("x"),
                                PVBoolean::trueValue(),
                                PVNumber::createDouble(1.5),
                                PVDictionary::create({})};
    const char* keys[] = {
        kQJLocationStreamingMessageLocationKey, kQJLocationStreamingMessageLocationPrivateKey,
        kQJLocationStreamingMessageLocationInternalKey, kQJLocationStreamingMessageInMotionKey};
    // The clock is not advanced in this test, so the good fix with its 10 s of life stays fresh in
    // every round and keeps reaching the clients whenever it is picked.
    for (int round = 0; round < 300; ++round) {
        PVDictionary::Map payload;
        for (const char* key : keys)
            if (random() % 2)
                payload.emplace(key, values[random() % std::size(values)]);
        stream(std::move(payload));
    }
    for (const auto& d : heard.fixes())
        EXPECT_EQ(d.locationPrivate.originDevice, 2);
}

TEST_F(QJStreamedLocationProviderTests, DisablementStopsStreamingAndKeepsClientsUnavailable) {
    std::unique_ptr<QJStreamedLocationProviderDisablementAssertion> disable;
    // The assertion is taken before any client registers, so the client below meets a provider
    // that is already disabled: it is told at once that locations are unavailable, and no request
    // goes to the phone.
    fSilo->sync(
        [&] { disable = std::make_unique<QJStreamedLocationProviderDisablementAssertion>(fUniverse); });
    pvtest::drain();
    EXPECT_EQ(atProvider([](auto& p) { return p.disablementAssertionCount(); }), 1);

    Heard heard;
    client(heard, {kNotificationLocation, kNotificationLocationUnavailable});
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(heard.kinds(), std::vector<int>{kNotificationLocationUnavailable});

    fSilo->sync([&] {
        disable->invalidate();
        // A second invalidate must not lower the count again. The check below expects 0, and -1
        // would upset the balance for later assertions.
        disable->invalidate(); // once only
    });
    pvtest::drain();
    EXPECT_EQ(atProvider([](auto& p) { return p.disablementAssertionCount(); }), 0);
    // The client's registration was remembered while the provider was disabled, so releasing the
    // assertion is enough to send its request for 3.
    EXPECT_EQ(granularities(), std::vector<uint64_t>{3});
}

TEST_F(QJStreamedLocationProviderTests, AliveAgainAndNearbyStatus) {
    PVCompanionSim::deliver(QJLocationStreamingConnectionManager::kServiceIdentifier,
                            envelope(kQJLocationStreamingMessageTypeAliveAgain, nullptr, nullptr));
    pvtest::drain();
    EXPECT_TRUE(requests().empty()); // nobody wants locations

    Heard heard;
    client(heard, {kNotificationLocationCoarse, kNotificationLocationUnavailable});
    // Drops the request caused by the registration, so the one counted below is the answer to the
    // phone's message. A phone that reports itself alive again is simply asked anew for what is
    // wanted now.
    requests();
    PVCompanionSim::deliver(QJLocationStreamingConnectionManager::kServiceIdentifier,
                            envelope(kQJLocationStreamingMessageTypeAliveAgain, nullptr, nullptr));
    pvtest::drain();
    EXPECT_EQ(granularities(), std::vector<uint64_t>{1});

    PVCompanionSim::setNearby(false);
    pvtest::drain();
    // The clock has not moved, so this comes from the status change itself and not from the 5 s
    // wait for a fix.
    EXPECT_EQ(heard.kinds(), std::vector<int>{kNotificationLocationUnavailable});
}

// The phone may have a fix on its way when the watch stops asking (the last client left, or a disablement
// assertion came): it arrives after the stop and is not for anyone. Kept, it would be handed, re-stamped to
// the present, to a client that comes much later, and would take a disabled provider's clients out of
// LocationUnavailable.
TEST_F(QJStreamedLocationProviderTests, AFixArrivingAfterTheStopIsNotPublished) {
    Heard first;
    client(first, {kNotificationLocation});
    EXPECT_EQ(granularities(), std::vector<uint64_t>{3});
    fSilo->sync([&] { fClients.clear(); });
    pvtest::drain();
    EXPECT_EQ(granularities(), std::vector<uint64_t>{0});

    pvtest::LogCapture log;
    // The fix would live for an hour, so ten minutes later it would still have 3000 s left. Expiry
    // cannot explain why the later client gets nothing; only the drop at arrival can.
    streamFix(fix(0, 3600));
    EXPECT_TRUE(log.contains("#Stream Dropping location while not streaming"));
    advance(600);
    Heard later;
    // This client stays registered from here on, so the disablement below meets a provider that is
    // streaming and has to stop it.
    client(later, {kNotificationLocation});
    EXPECT_TRUE(later.fixes().empty()) << "a fix of ten minutes ago handed out as one of now";

    std::unique_ptr<QJStreamedLocationProviderDisablementAssertion> disable;
    fSilo->sync(
        [&] { disable = std::make_unique<QJStreamedLocationProviderDisablementAssertion>(fUniverse); });
    pvtest::drain();
    Heard held;
    client(held, {kNotificationLocation, kNotificationLocationUnavailable});
    EXPECT_EQ(held.kinds(), std::vector<int>{kNotificationLocationUnavailable});
    streamFix(fix(0, 3600));
    EXPECT_TRUE(held.kinds().empty()) << "a disabled provider's clients stay in LocationUnavailable";
    // A client that joins after the dropped fix asks for the provider's present state. Hearing
    // unavailable shows that the fix did not quietly change that state either.
    Heard joining;
    client(joining, {kNotificationLocation, kNotificationLocationUnavailable});
    EXPECT_EQ(joining.kinds(), std::vector<int>{kNotificationLocationUnavailable});
    fSilo->sync([&] { disable.reset(); });
    pvtest::drain();
}

// While the disablement assertion is held clients stay in LocationUnavailable, whatever the pair does.
TEST_F(QJStreamedLocationProviderTests, ThePairComingBackKeepsADisabledProviderUnavailable) {
    std::unique_ptr<QJStreamedLocationProviderDisablementAssertion> disable;
    fSilo->sync(
        [&] { disable = std::make_unique<QJStreamedLocationProviderDisablementAssertion>(fUniverse); });
    pvtest::drain();
    // The pair leaves and comes back while the assertion is held. The return is the step that
    // would end the unavailable state of an enabled provider, so here it must have no such effect.
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    PVCompanionSim::setNearby(true);
    pvtest::drain();
    Heard heard;
    client(heard, {kNotificationLocation, kNotificationLocationUnavailable});
    EXPECT_EQ(heard.kinds(), std::vector<int>{kNotificationLocationUnavailable});
    EXPECT_TRUE(requests().empty());

    // Released while the pair is nearby: streaming starts and nothing says unavailable any more.
    fSilo->sync([&] { disable.reset(); });
    pvtest::drain();
    // Nothing but the release happened since the last check, so the client registered while
    // disabled is what brings this request.
    EXPECT_EQ(granularities(), std::vector<uint64_t>{3});
    Heard after;
    // Registers for the unavailable kind alone. Such a client was told immediately while the
    // provider was disabled, so silence here means the state has been lifted.
    client(after, {kNotificationLocationUnavailable});
    EXPECT_TRUE(after.kinds().empty());
}
