// The authorization sync manager with the client manager and a phone: the in-process sync service
// driven by hand, and the authenticated paired-phone channel with the fake phone.
#include "Daemon/Core/ClientManagement/QJAuthSerializer.h"
#include "Daemon/Core/ClientManagement/QJAuthSyncManager.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"
#include "Daemon/Shared/Companion/QJPairedSyncService.h"
#include "Daemon/Shared/Companion/Tests/QJFakePairedPhone.h"
#include "Platform/Companion/PVPairingRegistry.h"

#include "External/SyncObjects/QJPairsyncAuthObject.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"

#include <map>
#include <random>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_auth_sync_manager_tests {

using namespace qjtest;

namespace {

using Record = QJAuthSyncManagerCore::Record;

std::string entry(const std::string& key, long long authorization, const char* synced) {
    return "<key>" + key + "</key><dict><key>Authorization</key><integer>" + std::to_string(authorization) +
           "</integer><key>SyncedAuthorizationDecisionOnWristara</key>" + synced + "</dict>";
}
PVDataRef addRecord(const std::string& key, uint32_t mask) {
    return QJClientManager::newPairsyncAuthObject(key, mask, false, QJPairsyncAuthObject::kOperationTypeAdd)
        ->data();
}
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
bool boolOf(const PVDictionaryRef& d, const char* key) {
    auto value = d ? d->valueForKeyAs<PVBoolean>(key) : nullptr;
    return value && value->value();
}
long long numberOf(const PVDictionaryRef& d, const char* key) {
    auto value = d ? d->valueForKeyAs<PVNumber>(key) : nullptr;
    int64_t out = -1;
    return value && value->getSInt64(out) ? out : -1;
}
std::string textOf(const PVDictionaryRef& d, const char* key) {
    auto value = d ? d->valueForKeyAs<PVString>(key) : nullptr;
    return value ? value->str() : "";
}

// What the phone holds after applying records in the order it got them: the last record of each key.
using Held = std::map<std::string, std::shared_ptr<QJPairsyncAuthObject>>;
void hold(Held& held, const std::vector<PVDataRef>& records) {
    for (const auto& data : records)
        if (auto record = QJPairsyncAuthObject::initWithData(data))
            held[record->clientKey()] = record;
}
uint32_t wristaraOf(const std::shared_ptr<QJPairsyncAuthObject>& toggle) {
    for (size_t i = 0; toggle && i < toggle->vectorClocksCount(); ++i)
        if (toggle->vectorClocksAtIndex(i).key() == "kQJToggleNotificationOnWristara")
            return toggle->vectorClocksAtIndex(i).value();
    return 0;
}

class AuthSyncService : public ClientManagerFixture {
protected:
    void TearDown() override {
        stopEngine();
        ClientManagerFixture::TearDown();
    }
    void stopEngine() {
        if (fEngine)
            onEngine([&] {
                fEngine->stop();
                fEngine.reset();
            });
        QJClientManager::setAuthSyncSink({});
        fService.reset();
        pvtest::drain();
    }
    std::string pairingStore() const {
        return fRoot.path("var/mobile/Library/vantaged/PairedDevices/paired-phone");
    }
    std::string authDirectory() const { return pairingStore() + "/Ubiqor/AUTH"; }
    QJAuthSyncManagerEngine::ClientSteps steps() {
        auto s = QJAuthSyncManagerEngine::clientManagerSteps(fSilo, [this] { return fManager.get(); });
        s.readSyncVersion = [this](int& v) {
            v = version;
            return version != 0;
        };
        s.writeSyncVersion = [this](int v) { version = v; };
        return s;
    }
    void startEngine(std::shared_ptr<PVCompanionSyncService> service) {
        fService = service;
        fEngine = QJAuthSyncManagerEngine::create(service, steps(), fEngineSilo);
        onEngine([&] {
            fEngine->installClientManagerSink();
            fEngine->start();
        });
        pvtest::drain();
    }
    template <class F> void onEngine(F&& f) {
        fEngineSilo->sync([&] { f(); });
    }
    std::vector<std::string> pendingKeys() {
        std::vector<std::string> keys;
        onEngine([&] {
            for (const auto& r : fEngine->core().pending())
                keys.push_back(r->clientKey());
        });
        return keys;
    }

    // The watch's record of what it delivered agrees with what the phone holds: the client's decision
    // and the toggle marked delivered, nothing left to send.
    void expectTheWatchAgreesWith(const Held& held, const std::string& key) {
        ASSERT_TRUE(held.count(key) && held.count("TOGGLE"));
        EXPECT_EQ(recordValue(key, "Authorization"), held.at(key)->authMask());
        QJNameValuePair out;
        bool synced = false;
        ASSERT_TRUE(record(key, out));
        out.get("SyncedAuthorizationDecisionOnWristara", synced);
        EXPECT_TRUE(synced);
        PVDictionaryRef state;
        onEngine([&] {
            state = fEngine->core().state();
            EXPECT_TRUE(fEngine->core().pending().empty());
            EXPECT_TRUE(fEngine->core().waitingForAck().empty());
        });
        EXPECT_FALSE(boolOf(state, "kQJDeltaSyncInProgress"));
        EXPECT_TRUE(boolOf(state, "kQJSyncedToggleNotification"));
        EXPECT_EQ(numberOf(state, "kQJToggleNotificationOnWristara"), wristaraOf(held.at("TOGGLE")));
        EXPECT_EQ(uint32_t(onSilo([&] { return manager().readLocationServicesState(); })),
                  held.at("TOGGLE")->authMask());
    }
    // The app's decision changes from 4 to 1 and the switch goes off while the first decision and
    // toggle are with a session.
    void queueTheLaterDecisionAndToggle() {
        onSilo([&] { manager().synchronizeAuthorizationChangeTypeAdd("com.example.app", 1, false, "Test"); });
        setLocationServices(false);
        pvtest::drain();
        onSilo([&] { manager().checkLocationServicesEnabledState(true); });
        pvtest::drain();
    }

    QJSiloRef fEngineSilo = QJDispatchSilo::create("QJAuthSyncManagerTestSilo");
    std::shared_ptr<PVCompanionSyncService> fService;
    std::shared_ptr<QJAuthSyncManagerEngine> fEngine;
    int version = 0;
};

class AuthSyncServiceSim : public AuthSyncService {
protected:
    void startSim(bool nearby) {
        sim = std::make_shared<PVCompanionSyncSim>("paired-phone", pairingStore());
        sim->nearby = nearby;
        startEngine(sim);
    }
    std::shared_ptr<PVCompanionSyncSim> sim;
};

} // namespace

TEST_F(AuthSyncServiceSim, TheFirstStartWritesTheStateAndAsksForAFullSyncOnceThePhoneIsNear) {
    start();
    startSim(false);
    PVDictionaryRef state;
    onEngine([&] { state = fEngine->core().state(); });
    ASSERT_TRUE(state);
    EXPECT_FALSE(boolOf(state, "kQJDeltaSyncInProgress"));
    EXPECT_TRUE(boolOf(state, "kQJSyncedToggleNotification"));
    EXPECT_EQ(numberOf(state, "kQJToggleNotificationOnCompanion"), 1);
    EXPECT_EQ(numberOf(state, "kQJToggleNotificationOnWristara"), 1);
    EXPECT_EQ(modeOf(authDirectory()), 0700u);
    EXPECT_EQ(modeOf(authDirectory() + "/SyncState"), 0600u);
    EXPECT_EQ(sim->resetRequests, 0) << "the phone is not near yet";

    sim->setNearby(true);
    pvtest::drain();
    EXPECT_EQ(sim->resetRequests, 1) << "the dropped full sync is asked for once the phone is near";

    // The phone's reset session ends well: the version is recorded and nothing more is asked.
    auto reset = sim->receive(true, {addRecord("com.example.fromphone", 4)});
    sim->endSession(reset);
    pvtest::drain();
    EXPECT_EQ(version, 3);
    EXPECT_EQ(recordValue("com.example.fromphone", "Authorization"), 4);
    sim->setNearby(false);
    sim->setNearby(true);
    pvtest::drain();
    EXPECT_EQ(sim->resetRequests, 1);
}

// A migration ends by having the real sync manager consider a forced full sync: a version of an earlier
// release asks the phone for one, the current version asks nothing.
TEST_F(AuthSyncServiceSim, AMigrationAsksThePhoneForAFullSyncOnlyAfterAnOlderSyncVersion) {
    start();
    version = 3;
    startSim(true);
    const int before = sim->resetRequests;
    onSilo([&] { manager().performMigration(); });
    pvtest::drain();
    EXPECT_EQ(sim->resetRequests, before) << "the current version";

    version = 2;
    onSilo([&] { manager().performMigration(); });
    pvtest::drain();
    EXPECT_EQ(sim->resetRequests, before + 1);
    EXPECT_TRUE(log.contains("#authsync Forcing full auth sync due to version 2 3"));
}

TEST_F(AuthSyncServiceSim, AnUnsyncedLocalDecisionIsSentBackThroughTheServiceAndMarkedDelivered) {
    seedClients("<dict>" + entry("com.example.local", 4, "<false/>") + "</dict>");
    start();
    version = 3;
    startSim(true);
    // The start-up check has nothing queued (no delta in progress in a fresh state).
    EXPECT_TRUE(pendingKeys().empty());

    auto delta = sim->receive(false, {addRecord("com.example.local", 1)});
    sim->endSession(delta);
    pvtest::drain();
    EXPECT_EQ(recordValue("com.example.local", "Authorization"), 4) << "the unsynced local decision wins";
    EXPECT_EQ(pendingKeys(), std::vector<std::string>{"com.example.local"});
    EXPECT_GE(sim->changesAvailable, 1);

    auto sending = sim->startSendingSession(10);
    pvtest::drain();
    ASSERT_EQ(sim->enqueued.size(), 1u);
    auto sentBack = QJPairsyncAuthObject::initWithData(sim->enqueued[0]);
    EXPECT_EQ(sentBack->clientKey(), "com.example.local");
    EXPECT_EQ(sentBack->authMask(), 4u);
    EXPECT_EQ(sending->reason, "StandAloneWatchAppAuthorization");
    EXPECT_FALSE(sim->lastAnswerMoreRemain);
    // Each session the manager takes carries a serializer of its own, through which its records went.
    EXPECT_NE(dynamic_cast<QJAuthSerializer*>(sending->serializer.get()), nullptr);
    EXPECT_NE(dynamic_cast<QJAuthSerializer*>(delta->serializer.get()), nullptr);
    EXPECT_NE(sending->serializer, delta->serializer);

    sim->endSession(sending);
    pvtest::drain();
    QJNameValuePair out;
    bool synced = false;
    ASSERT_TRUE(record("com.example.local", out));
    out.get("SyncedAuthorizationDecisionOnWristara", synced);
    EXPECT_TRUE(synced);
    PVDictionaryRef state;
    onEngine([&] { state = fEngine->core().state(); });
    EXPECT_FALSE(boolOf(state, "kQJDeltaSyncInProgress"));
}

// A record from the phone whose bytes do not read whole is refused: the key and mask read before the
// cut are not applied as a decision, and the sound record beside it is.
TEST_F(AuthSyncServiceSim, ARecordCutShortIsNotApplied) {
    start();
    version = 3;
    startSim(true);
    PVDataRef whole = addRecord("com.example.cut", 4);
    PVDataRef cut = PVData::create(whole->bytes(), whole->length() - 1);
    auto delta = sim->receive(false, {cut, addRecord("com.example.sound", 2)});
    sim->endSession(delta);
    pvtest::drain();
    EXPECT_EQ(recordValue("com.example.cut", "Authorization"), -1);
    EXPECT_EQ(recordValue("com.example.sound", "Authorization"), 2);
}

// The phone's switch in a client record without a key reaches the watch through the service; no
// client is stored for it.
TEST_F(AuthSyncServiceSim, APhoneRecordWithoutAKeySwitchesLocationServices) {
    start();
    version = 3;
    startSim(true);
    ASSERT_EQ(onSilo([&] { return manager().readLocationServicesState(); }), 1);
    auto delta = sim->receive(false, {addRecord("", 0)});
    sim->endSession(delta);
    pvtest::drain();
    EXPECT_EQ(onSilo([&] { return manager().readLocationServicesState(); }), 0);
    EXPECT_FALSE(recordHas(kQJClientKeyExecutablePrefix, "Authorization"));
    EXPECT_FALSE(recordHas("", "Authorization"));
}

// The phone's switch is applied without going back: neither the apply nor the preference write's own
// change notification queues a toggle for the phone.
TEST_F(AuthSyncServiceSim, ThePhonesSwitchIsNotSentBack) {
    start();
    version = 3;
    startSim(true);
    pvtest::drain();
    log.clear();
    auto delta = sim->receive(false, {addRecord("", 0)});
    sim->endSession(delta);
    pvtest::drain();
    ASSERT_EQ(onSilo([&] { return manager().stateTracker().locationServicesEnabledStatus(); }), 0);
    EXPECT_TRUE(log.contains("authsync: Updating location services 0"));
    EXPECT_FALSE(log.contains("#authsync sending kNotificationLocationServicesStatus"));
    EXPECT_TRUE(pendingKeys().empty());
}

TEST_F(AuthSyncServiceSim, AResetFromThePhoneWinsACollisionAndTheFailedDeltaIsNotRetried) {
    start();
    version = 3;
    startSim(true);
    onEngine([&] {
        fEngine->addObject(QJClientManager::newPairsyncAuthObject("com.example.a", 2, false, 1), "Test");
        fEngine->addObject(QJClientManager::newPairsyncAuthObject("com.example.b", 2, false, 1), "Test");
    });
    auto sending = sim->startSendingSession(1);
    pvtest::drain();
    EXPECT_TRUE(sim->lastAnswerMoreRemain) << "the budget took one of two";
    auto reset = sim->receive(true, {});
    sim->collide(sending, reset);
    pvtest::drain();
    EXPECT_EQ(sim->kept, reset);
    sim->endSession(sending, PVSyncError{kPVSyncServiceErrorDomain, 2007, "dropped"});
    pvtest::drain();
    onEngine([&] {
        EXPECT_TRUE(fEngine->core().pending().empty());
        EXPECT_TRUE(fEngine->core().waitingForAck().empty());
        EXPECT_EQ(fEngine->core().retryCount(), 0);
    });
    EXPECT_TRUE(log.contains("RESET from companion and delta sync from wristara collided"));
}

TEST_F(AuthSyncServiceSim, DeletionsAndUnknownNotificationsAreNotSent) {
    start();
    version = 3;
    startSim(true);
    onEngine([&] {
        fEngine->deleteObject(QJClientManager::newPairsyncAuthObject("com.example.a", 2, false, 3), "Test");
        fEngine->sendNotification(0);
    });
    EXPECT_TRUE(pendingKeys().empty());
    EXPECT_TRUE(log.contains("#authsync Watch is sending delete auth message to companion"));
    EXPECT_TRUE(log.contains("#authsync Unsupported notification"));
    onEngine([&] { fEngine->sendNotification(1); });
    EXPECT_EQ(pendingKeys(), std::vector<std::string>{"TOGGLE"});
}

// The session that took the app's first decision and the first toggle fails once the phone has gone:
// no retry, and the reconnection check returns what it took behind nothing made later.
TEST_F(AuthSyncServiceSim, TheReconnectionCheckSendsOnlyTheLaterDecisionAndToggle) {
    seedClients("<dict>" + entry("com.example.app", 1, "<false/>") + "</dict>");
    start();
    version = 3;
    startSim(true);
    onSilo([&] {
        manager().synchronizeAuthorizationChangeTypeAdd("com.example.app", 4, false, "Test");
        QJClientManager::sendAuthSyncNotification(1);
    });
    pvtest::drain();
    auto first = sim->startSendingSession(10);
    pvtest::drain();
    ASSERT_EQ(sim->enqueued.size(), 2u);
    queueTheLaterDecisionAndToggle();

    sim->setNearby(false);
    first->targetInProximity = false;
    sim->endSession(first, PVSyncError{kPVSyncServiceErrorDomain, 2007, "failed"});
    pvtest::drain();
    EXPECT_TRUE(log.contains("#authsync No devices in promixity. Not retrying."));
    sim->setNearby(true);
    pvtest::drain();
    const size_t before = sim->enqueued.size();
    auto second = sim->startSendingSession(10);
    pvtest::drain();
    std::vector<std::string> sent;
    for (size_t i = before; i < sim->enqueued.size(); ++i)
        sent.push_back(QJPairsyncAuthObject::initWithData(sim->enqueued[i])->clientKey());
    EXPECT_EQ(sent, (std::vector<std::string>{"com.example.app", "TOGGLE"}));
    sim->endSession(second);
    pvtest::drain();

    Held held;
    hold(held, sim->enqueued);
    ASSERT_TRUE(held.count("com.example.app") && held.count("TOGGLE"));
    EXPECT_EQ(held["com.example.app"]->authMask(), 1u);
    EXPECT_EQ(wristaraOf(held["TOGGLE"]), 3u);
    expectTheWatchAgreesWith(held, "com.example.app");
}

// ---- over the authenticated channel, with the fake phone ----

namespace {

PVDataRef keyOf(uint8_t fill) {
    return PVData::create(std::vector<uint8_t>(QJPairedSyncTransport::kKeyLength, fill));
}
PVDictionaryRef changes(const std::string& session, bool reset, std::vector<PVTypeRef> records) {
    return PVDictionary::create({{"Kind", PVString::create("Changes")},
                                 {"Session", PVString::create(session)},
                                 {"Reset", PVBoolean::create(reset)},
                                 {"Records", PVArray::create(std::move(records))}});
}

std::vector<PVDataRef> recordsOf(const PVDictionaryRef& message) {
    std::vector<PVDataRef> out;
    if (auto records = message ? message->valueForKeyAs<PVArray>("Records") : nullptr)
        for (size_t i = 0; i < records->count(); ++i)
            out.push_back(PVCast<PVData>(records->valueAt(i)));
    return out;
}
std::vector<std::string> keysOf(const std::vector<PVDataRef>& records) {
    std::vector<std::string> out;
    for (const auto& data : records)
        out.push_back(QJPairsyncAuthObject::initWithData(data)->clientKey());
    return out;
}

class AuthSyncOverTheChannel : public AuthSyncService {
protected:
    void SetUp() override {
        AuthSyncService::SetUp();
        pvsim::KeyBag::reset();
        PVCompanionSim::reset();
        PVCompanionSim::setNearby(true);
        ASSERT_TRUE(QJPairedSyncTransport::storePairingKey(keyOf(7)));
    }
    void TearDown() override {
        AuthSyncService::TearDown();
        PVCompanionSim::reset();
        pvsim::KeyBag::reset();
    }
    void startChannel() {
        std::shared_ptr<PVCompanionSyncService> service;
        fEngineSilo->sync([&] {
            auto silo = fEngineSilo;
            service =
                QJPairedSyncService::open(fRoot.path("var/mobile/Library/vantaged/PairedSync"),
                                          fRoot.path("var/mobile/Library/vantaged/PairedDevices"),
                                          [silo](std::function<void()> f) { silo->async(std::move(f)); });
        });
        startEngine(service);
    }
    // The "Changes" messages the daemon sent since the last look, with the companion service's identifiers.
    std::vector<std::pair<std::string, PVDictionaryRef>> changesSent() {
        std::vector<std::pair<std::string, PVDictionaryRef>> out;
        for (auto& [identifier, message] : phone.receivedOn(QJPairedSyncTransport::kServiceIdentifier))
            if (textOf(message, "Kind") == "Changes")
                out.emplace_back(identifier, message);
        return out;
    }
    // The app's decision made and sent in a session of its own: that session's message.
    std::pair<std::string, PVDictionaryRef> sendTheAppsDecision() {
        changesSent();
        onSilo([&] { manager().synchronizeAuthorizationChangeTypeAdd("com.example.app", 4, false, "Test"); });
        pvtest::drain();
        auto sent = changesSent();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? std::pair<std::string, PVDictionaryRef>{} : sent[0];
    }
    void acknowledge(const PVDictionaryRef& changes) {
        phone.send(PVDictionary::create(
            {{"Kind", PVString::create("Ack")}, {"Session", PVString::create(textOf(changes, "Session"))}}));
        pvtest::drain();
    }
    std::vector<std::string> kinds(const std::vector<PVDictionaryRef>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages)
            out.push_back(textOf(m, "Kind"));
        return out;
    }

    FakePairedPhone phone{keyOf(7)};
};

} // namespace

TEST_F(AuthSyncOverTheChannel, AMessageWithAWrongTagIsDroppedAndASoundOneIsAppliedAndAcknowledged) {
    start();
    version = 3;
    startChannel();
    phone.received();

    FakePairedPhone impostor{keyOf(9)};
    impostor.send(changes("phone-1", false, {addRecord("com.example.remote", 4)}));
    pvtest::drain();
    EXPECT_EQ(recordValue("com.example.remote", "Authorization"), -1) << "nothing of it is applied";
    EXPECT_TRUE(log.contains("#pairsync dropping a message that failed authentication"));
    EXPECT_TRUE(phone.received().empty()) << "and nothing is acknowledged";

    phone.send(changes("phone-2", false, {addRecord("com.example.remote", 4)}));
    pvtest::drain();
    EXPECT_EQ(recordValue("com.example.remote", "Authorization"), 4);
    auto answers = phone.received();
    ASSERT_EQ(kinds(answers), std::vector<std::string>{"Ack"});
    EXPECT_EQ(textOf(answers[0], "Session"), "phone-2");
    EXPECT_EQ(answers[0]->valueForKey("ErrorDomain"), nullptr);
}

TEST_F(AuthSyncOverTheChannel, TheFirstStartAsksThePhoneForAResetAndALocalDecisionTravelsUntilAcknowledged) {
    seedClients("<dict>" + entry("com.example.local", 2, "<false/>") + "</dict>");
    start();
    startChannel();
    // No state on disk and no full sync of the current version: both checks ask.
    EXPECT_EQ(kinds(phone.received()), (std::vector<std::string>{"ResetRequest", "ResetRequest"}));

    // The phone's reset names the local client as it knows it; then the watch's own decision goes out.
    phone.send(changes("phone-reset", true, {addRecord("com.example.phoneonly", 2)}));
    pvtest::drain();
    EXPECT_EQ(version, 3);
    EXPECT_EQ(recordValue("com.example.phoneonly", "Authorization"), 2);
    phone.received();

    onSilo([&] { manager().synchronizeAuthorizationChangeTypeAdd("com.example.local", 4, false, "Test"); });
    pvtest::drain();
    auto sent = phone.received();
    ASSERT_EQ(kinds(sent), std::vector<std::string>{"Changes"});
    auto records = sent[0]->valueForKeyAs<PVArray>("Records");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->count(), 1u);
    auto got = QJPairsyncAuthObject::initWithData(PVCast<PVData>(records->valueAt(0)));
    EXPECT_EQ(got->clientKey(), "com.example.local");
    EXPECT_EQ(got->authMask(), 4u);

    onEngine([&] { EXPECT_EQ(fEngine->core().waitingForAck().size(), 1u); });
    phone.send(PVDictionary::create(
        {{"Kind", PVString::create("Ack")}, {"Session", PVString::create(textOf(sent[0], "Session"))}}));
    pvtest::drain();
    onEngine([&] { EXPECT_TRUE(fEngine->core().waitingForAck().empty()); });
    QJNameValuePair out;
    bool synced = false;
    ASSERT_TRUE(record("com.example.local", out));
    out.get("SyncedAuthorizationDecisionOnWristara", synced);
    EXPECT_TRUE(synced);
}

// A session takes the app's decision (mask 4) and a toggle; the decision becomes 1 and the switch goes
// off; the session fails with 2007 while the phone is near. The retry sends only the later two, in the
// order they were made, and the watch's record of delivery agrees with what the phone holds.
TEST_F(AuthSyncOverTheChannel, ARetriedSessionSendsOnlyTheLaterDecisionAndToggle) {
    seedClients("<dict>" + entry("com.example.app", 1, "<false/>") + "</dict>");
    PVCompanionSim::setNearby(false);
    start();
    version = 3;
    startChannel();
    // Queued while the phone is away, so that one session takes both.
    onSilo([&] {
        manager().synchronizeAuthorizationChangeTypeAdd("com.example.app", 4, false, "Test");
        QJClientManager::sendAuthSyncNotification(1);
    });
    pvtest::drain();
    PVCompanionSim::setNearby(true);
    pvtest::drain();
    Held held;
    std::string first;
    for (const auto& message : phone.received()) {
        if (textOf(message, "Kind") != "Changes")
            continue;
        first = textOf(message, "Session");
        EXPECT_EQ(keysOf(recordsOf(message)), (std::vector<std::string>{"com.example.app", "TOGGLE"}));
        hold(held, recordsOf(message));
    }
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(held["com.example.app"]->authMask(), 4u);
    EXPECT_EQ(wristaraOf(held["TOGGLE"]), 2u);

    queueTheLaterDecisionAndToggle();
    EXPECT_TRUE(phone.received().empty()) << "the first session is still in flight";
    phone.send(PVDictionary::create({{"Kind", PVString::create("Ack")},
                                     {"Session", PVString::create(first)},
                                     {"ErrorDomain", PVString::create(kPVSyncServiceErrorDomain)},
                                     {"ErrorCode", PVNumber::createLong(2007)}}));
    pvtest::drain();
    clock.advance(5);
    pvtest::drain();
    auto retried = phone.received();
    ASSERT_EQ(kinds(retried), std::vector<std::string>{"Changes"});
    EXPECT_EQ(keysOf(recordsOf(retried[0])), (std::vector<std::string>{"com.example.app", "TOGGLE"}));
    hold(held, recordsOf(retried[0]));
    phone.send(PVDictionary::create(
        {{"Kind", PVString::create("Ack")}, {"Session", PVString::create(textOf(retried[0], "Session"))}}));
    pvtest::drain();

    EXPECT_EQ(held["com.example.app"]->authMask(), 1u);
    EXPECT_EQ(wristaraOf(held["TOGGLE"]), 3u);
    expectTheWatchAgreesWith(held, "com.example.app");
}

// More decisions than two messages hold: each session goes out only after the one before it was
// acknowledged, so every acknowledgement finds its session and a failed session's records are not taken
// for delivered by another's acknowledgement.
TEST_F(AuthSyncOverTheChannel, OneSendingSessionIsInFlightAtATimeHoweverManyRecordsWait) {
    PVCompanionSim::setNearby(false);
    start();
    version = 3;
    startChannel();
    const size_t count = 2 * QJPairedSyncService::kMaxRecordsPerMessage + 22;
    onSilo([&] {
        for (size_t i = 0; i < count; ++i)
            manager().synchronizeAuthorizationChangeTypeAdd("com.example.app" + std::to_string(i), 4, false,
                                                            "Test");
    });
    pvtest::drain();
    PVCompanionSim::setNearby(true);
    pvtest::drain();
    auto first = changesSent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(recordsOf(first[0].second).size(), QJPairedSyncService::kMaxRecordsPerMessage);
    acknowledge(first[0].second);
    auto second = changesSent();
    ASSERT_EQ(second.size(), 1u) << "the third session waits for the second's acknowledgement";
    EXPECT_EQ(recordsOf(second[0].second).size(), QJPairedSyncService::kMaxRecordsPerMessage);

    // The second one's delivery fails: its records are tried again, never marked delivered.
    ASSERT_TRUE(PVCompanionSim::fail(second[0].first, kPVCompanionErrorLinkLost));
    pvtest::drain();
    EXPECT_TRUE(changesSent().empty());
    onEngine([&] {
        EXPECT_TRUE(fEngine->core().waitingForAck().empty());
        EXPECT_EQ(fEngine->core().pending().size(), count - QJPairedSyncService::kMaxRecordsPerMessage);
    });
    EXPECT_FALSE(log.contains("#pairsync acknowledgement of no session in flight"));
}

// The phone took a session's message and the link went before its acknowledgement came back: the session
// ends with the link, so its records and later ones go out once the phone is back.
TEST_F(AuthSyncOverTheChannel, ASessionWhoseAcknowledgementWasLostWithTheLinkIsSentAgainWhenThePhoneReturns) {
    seedClients("<dict>" + entry("com.example.app", 1, "<false/>") + entry("com.example.other", 1, "<false/>") +
                "</dict>");
    start();
    version = 3;
    startChannel();
    auto first = sendTheAppsDecision();
    ASSERT_FALSE(first.first.empty());
    ASSERT_TRUE(PVCompanionSim::acknowledge(first.first)) << "delivered to the phone";
    pvtest::drain();

    // The link goes before the phone's acknowledgement; a later decision is made while it is away.
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    onSilo([&] { manager().synchronizeAuthorizationChangeTypeAdd("com.example.other", 4, false, "Test"); });
    pvtest::drain();
    PVCompanionSim::setNearby(true);
    pvtest::drain();
    auto again = changesSent();
    ASSERT_EQ(again.size(), 1u) << "the phone gets the decisions again once it is back";
    EXPECT_EQ(keysOf(recordsOf(again[0].second)),
              (std::vector<std::string>{"com.example.app", "com.example.other"}));
    acknowledge(again[0].second);
    onEngine([&] {
        EXPECT_TRUE(fEngine->core().pending().empty());
        EXPECT_TRUE(fEngine->core().waitingForAck().empty());
    });
    for (const char* key : {"com.example.app", "com.example.other"}) {
        QJNameValuePair out;
        bool synced = false;
        ASSERT_TRUE(record(key, out));
        out.get("SyncedAuthorizationDecisionOnWristara", synced);
        EXPECT_TRUE(synced) << key;
    }
}

// The phone's acknowledgement of a session of the daemon's last run, resent once the restarted daemon
// listens again, does not end a session of the new run: session identifiers are not used again.
TEST_F(AuthSyncOverTheChannel, AnAcknowledgementOfTheLastRunDoesNotEndASessionOfTheNewOne) {
    seedClients("<dict>" + entry("com.example.app", 1, "<false/>") + "</dict>");
    start();
    version = 3;
    startChannel();
    const std::string lastRun = textOf(sendTheAppsDecision().second, "Session");
    ASSERT_FALSE(lastRun.empty());

    // The daemon restarts: a new service and engine over the same state, whose start sends again.
    stopEngine();
    startChannel();
    auto now = changesSent();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(textOf(now[0].second, "Session"), lastRun);

    phone.send(
        PVDictionary::create({{"Kind", PVString::create("Ack")}, {"Session", PVString::create(lastRun)}}));
    pvtest::drain();
    EXPECT_TRUE(log.contains("#pairsync acknowledgement of no session in flight"));
    EXPECT_TRUE(changesSent().empty()) << "the new run's session still waits for its own acknowledgement";
}

// The companion service reports a session's delivery timed out with its own code: the session is tried
// again after 5 s, not after the 300 s of other delivery failures.
TEST_F(AuthSyncOverTheChannel, ASessionWhoseDeliveryTimedOutIsRetriedAfterFiveSeconds) {
    seedClients("<dict>" + entry("com.example.app", 1, "<false/>") + "</dict>");
    start();
    version = 3;
    startChannel();
    auto first = sendTheAppsDecision();
    ASSERT_FALSE(first.first.empty());
    ASSERT_TRUE(PVCompanionSim::fail(first.first, kPVCompanionErrorTimedOut));
    pvtest::drain();
    clock.advance(4);
    pvtest::drain();
    EXPECT_TRUE(changesSent().empty());
    clock.advance(1);
    pvtest::drain();
    auto retried = changesSent();
    ASSERT_EQ(retried.size(), 1u);
    EXPECT_EQ(keysOf(recordsOf(retried[0].second)), std::vector<std::string>{"com.example.app"});
}

// Without a pairing key the start does not resume; the key provisioned and the phone paired, the service
// resumes and the start-up checks ask the phone for its reset.
TEST_F(AuthSyncOverTheChannel, AStartWithoutAPairingKeyResumesOnceThePhoneIsPaired) {
    QJPairedSyncTransport::removePairingKey();
    start();
    startChannel();
    EXPECT_TRUE(log.contains("#authsync Resuming YWService failed (not paired"));
    EXPECT_FALSE(log.contains("#authsync Resuming YWService failed", {.minimumType = kPVLogTypeError}))
        << "a watch without a phone is not an error";
    EXPECT_TRUE(phone.received().empty());

    pvsim::PairingRegistry::pair("paired-phone");
    pvtest::drain();
    EXPECT_TRUE(phone.received().empty()) << "still no key: nothing goes out";

    pvsim::PairingRegistry::unpair();
    ASSERT_TRUE(QJPairedSyncTransport::storePairingKey(keyOf(7)));
    pvsim::PairingRegistry::pair("paired-phone");
    pvtest::drain();
    EXPECT_TRUE(log.contains("#authsync Paired with paired-phone, resuming the sync service"));
    EXPECT_EQ(kinds(phone.received()), (std::vector<std::string>{"ResetRequest", "ResetRequest"}));

    // Resumed once: a later pairing does not start it again.
    pvsim::PairingRegistry::unpair();
    pvsim::PairingRegistry::pair("paired-phone");
    pvtest::drain();
    EXPECT_TRUE(phone.received().empty());
    pvsim::PairingRegistry::reset();
}

// The phone comes near while the engine starts: its report is queued before the service's resume runs,
// and the resume must not undo it with the state it read before.
TEST_F(AuthSyncOverTheChannel, ThePhoneComingNearDuringTheStartLeavesItNear) {
    PVCompanionSim::setNearby(false);
    start();
    version = 3;
    std::shared_ptr<PVCompanionSyncService> service;
    onEngine([&] {
        auto silo = fEngineSilo;
        service = QJPairedSyncService::open(fRoot.path("var/mobile/Library/vantaged/PairedSync"),
                                            fRoot.path("var/mobile/Library/vantaged/PairedDevices"),
                                            [silo](std::function<void()> f) { silo->async(std::move(f)); });
    });
    fService = service;
    fEngine = QJAuthSyncManagerEngine::create(service, steps(), fEngineSilo);
    onEngine([&] {
        PVCompanionSim::setNearby(true);
        fEngine->installClientManagerSink();
        fEngine->start();
    });
    pvtest::drain();
    onEngine([&] { EXPECT_TRUE(fEngine->core().isNearbyAndConnected()); });
    EXPECT_TRUE(service->isNearbyAndConnected());
}

// The paired device's identifier comes from the platform and names a directory: only plain ones do.
TEST_F(AuthSyncOverTheChannel, OnlyAPlainDeviceIdentifierNamesAStore) {
    start();
    startChannel();
    const std::string root = fRoot.path("var/mobile/Library/vantaged/PairedDevices");
    struct Case {
        const char* identifier;
        bool named;
    };
    for (const Case& c : {Case{"phone-7_A.b", true}, Case{"../../etc", false}, Case{"a/b", false},
                          Case{"..", false}, Case{"", false}}) {
        PVCompanionSim::setPairedDeviceIdentifier(c.identifier);
        pvtest::drain();
        std::string path;
        onEngine([&] { path = fService->pairingDataStorePath(); });
        EXPECT_EQ(path, c.named ? root + "/" + c.identifier : "") << c.identifier;
    }
}

// The phone a watch meets after the user moved to a new phone sends the migration reset: the watch takes
// the paired device as the companion service names it now, so the reset state lands in the new phone's
// store and the old phone's is left as it was.
TEST_F(AuthSyncOverTheChannel, AMigrationResetIsKeptForThePhoneThatIsPairedNow) {
    start();
    version = 3;
    startChannel();
    const std::string root = fRoot.path("var/mobile/Library/vantaged/PairedDevices");
    auto stateOf = [](const std::string& path) {
        PVDataRef data = PVDataCreateWithContentsOfFile(path, 65536);
        return data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data)) : nullptr;
    };
    ASSERT_TRUE(stateOf(root + "/paired-phone/Ubiqor/AUTH/SyncState"));

    PVCompanionSim::setPairedDeviceIdentifier("new-phone");
    pvtest::drain();
    auto migration = std::make_shared<QJPairsyncAuthObject>();
    migration->setClientKey("MIGRATION_SYNC_RESET_VERSION_NUMBERS");
    migration->setAuthMask(1);
    migration->setClearClient(false);
    migration->setNotification(QJPairsyncAuthObject::kNotificationMigrationSyncResetVersionNumbers);
    migration->setOperationType(QJPairsyncAuthObject::kOperationTypeAdd);
    phone.send(changes("phone-migration", false, {migration->data()}));
    pvtest::drain();

    const PVDictionaryRef fresh = stateOf(root + "/new-phone/Ubiqor/AUTH/SyncState");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(boolOf(fresh, "kQJMigrationSyncInProgress"));
    EXPECT_EQ(numberOf(fresh, "kQJToggleNotificationOnCompanion"), 1);
    EXPECT_EQ(numberOf(fresh, "kQJToggleNotificationOnWristara"), 1);
    EXPECT_FALSE(boolOf(stateOf(root + "/paired-phone/Ubiqor/AUTH/SyncState"), "kQJMigrationSyncInProgress"));
}

TEST(PairedSyncChangesInput, RandomInputIsRefusedOrDecodedWithinItsBounds) {
    std::mt19937 random(28);
    const PVDictionaryRef good = changes("s", true, {addRecord("com.example.a", 2), addRecord("", 4)});
    PVDataRef goodBytes = PVPropertyListCreateData(good, kPVPropertyListBinaryFormat_v1_0);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(goodBytes->bytes(), goodBytes->bytes() + goodBytes->length());
        if (round % 2) {
            bytes.resize(random() % 300);
            for (auto& b : bytes)
                b = uint8_t(random());
        } else {
            for (int flips = 1 + random() % 4; flips > 0; --flips)
                bytes[random() % bytes.size()] ^= uint8_t(1 + random() % 255);
        }
        auto message = PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes.data(), bytes.size()));
        QJPairedSyncService::Changes decoded;
        std::string why;
        if (!QJPairedSyncService::decodeChanges(message, decoded, &why)) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_FALSE(decoded.session.empty());
        EXPECT_LE(decoded.records.size(), QJPairedSyncService::kMaxReceivedRecords);
        for (const auto& record : decoded.records)
            QJPairsyncAuthObject::initWithData(record);
    }
}

}  // namespace qj_auth_sync_manager_tests
