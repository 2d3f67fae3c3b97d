// The client manager's side of the authorization sync: records received from the phone (ADD, UPDATE,
// DELETE, a reset's full list), the conflict send-back of an unsynced local decision, and the
// decisions still to be delivered.
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"

#include "External/SyncObjects/QJPairsyncAuthObject.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_client_manager_auth_sync_tests {

using namespace qjtest;

namespace {

struct Sent {
    std::string key;
    uint32_t mask;
    bool clear;
    std::string reason;
};

std::string entry(const std::string& key, long long authorization, const char* synced) {
    std::string body = "<key>Authorization</key><integer>" + std::to_string(authorization) + "</integer>";
    if (synced)
        body += std::string("<key>SyncedAuthorizationDecisionOnWristara</key>") + synced;
    return "<key>" + key + "</key><dict>" + body + "</dict>";
}

class ClientAuthSync : public ClientManagerFixture {
protected:
    void SetUp() override {
        ClientManagerFixture::SetUp();
        QJClientManager::AuthSyncSink sink;
        sink.addObject = [this](std::shared_ptr<QJPairsyncAuthObject> record, const std::string& reason) {
            sent.push_back({record->clientKey(), record->authMask(), record->clearClient(), reason});
        };
        QJClientManager::setAuthSyncSink(std::move(sink));
    }
    void TearDown() override {
        ClientManagerFixture::TearDown();
        QJClientManager::setAuthSyncSink({});
    }
    long long authorization(const std::string& key) {
        QJNameValuePair out;
        long long value = -1;
        if (record(key, out))
            out.get("Authorization", value);
        return value;
    }
    bool exists(const std::string& key) {
        QJNameValuePair out;
        return record(key, out);
    }
    static std::shared_ptr<QJPairsyncAuthObject> add(const std::string& key, uint32_t mask) {
        return QJClientManager::newPairsyncAuthObject(key, mask, false,
                                                      QJPairsyncAuthObject::kOperationTypeAdd);
    }

    std::vector<Sent> sent;
};

} // namespace

TEST_F(ClientAuthSync, AReceivedMaskIsRecordedAsItsStatusAndMarkedSynced) {
    const std::vector<std::pair<uint32_t, long long>> cases = {{1, 1}, {2, 2}, {3, 1},
                                                               {4, 4}, {9, 1}, {0, -1}};
    start();
    for (const auto& [mask, stored] : cases) {
        const std::string key = "com.example.mask" + std::to_string(mask);
        onSilo([&, mask = mask] { manager().applyAuthorizationSyncMessageTypeAdd(key, mask, false); });
        EXPECT_EQ(authorization(key), stored) << mask;
        EXPECT_EQ(recordHas(key, "SyncedAuthorizationDecisionOnWristara"), true) << mask;
    }
    EXPECT_TRUE(sent.empty()) << "a decision from the phone is not sent back";
}

TEST_F(ClientAuthSync, AnUnsyncedLocalDecisionWinsAndIsSentBack) {
    seedClients("<dict>" + entry("com.example.local", 4, "<false/>") +
                entry("com.example.same", 2, "<false/>") + entry("com.example.synced", 4, "<true/>") +
                "</dict>");
    start();
    onSilo([&] {
        manager().applyAuthorizationSyncMessageTypeAdd("com.example.local", 1, false);
        manager().applyAuthorizationSyncMessageTypeUpdate("com.example.local", 2, true);
        manager().applyAuthorizationSyncMessageTypeAdd("com.example.same", 2, false);
        manager().applyAuthorizationSyncMessageTypeAdd("com.example.synced", 1, false);
    });
    EXPECT_EQ(authorization("com.example.local"), 4);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].key, "com.example.local");
    EXPECT_EQ(sent[0].mask, 4u);
    EXPECT_FALSE(sent[0].clear);
    EXPECT_EQ(sent[0].reason, "AuthorizationConflictResolutionDuringAdd");
    EXPECT_EQ(sent[1].reason, "AuthorizationConflictResolutionDuringUpdate")
        << "tested before the clear flag";
    EXPECT_TRUE(exists("com.example.local"));
    EXPECT_EQ(authorization("com.example.same"), 2) << "the same decision is no conflict";
    EXPECT_EQ(authorization("com.example.synced"), 1) << "a delivered decision yields to the phone";
}

TEST_F(ClientAuthSync, ClearFlagsAndDeletions) {
    seedClients(
        "<dict><key>com.example.clear</key><dict><key>Authorization</key><integer>4</integer>"
        "<key>PromptedSettings</key><integer>2</integer><key>AuthorizationUpgradeAvailable</key><true/>"
        "<key>Purpose</key><string>p</string></dict>" +
        entry("com.example.gone", 2, "<true/>") + entry("com.example.deleted", 2, "<true/>") + "</dict>");
    start();
    onSilo([&] {
        manager().applyAuthorizationSyncMessageTypeAdd("com.example.clear", 1, true);
        manager().applyAuthorizationSyncMessageTypeUpdate("com.example.gone", 1, true);
        manager().applyAuthorizationSyncMessageTypeDelete("com.example.deleted");
    });
    EXPECT_FALSE(recordHas("com.example.clear", "Authorization"));
    EXPECT_FALSE(recordHas("com.example.clear", "PromptedSettings"));
    EXPECT_FALSE(recordHas("com.example.clear", "AuthorizationUpgradeAvailable"));
    EXPECT_TRUE(recordHas("com.example.clear", "Purpose")) << "an ADD's clear keeps the rest of the record";
    EXPECT_FALSE(exists("com.example.gone")) << "an UPDATE's clear removes the record";
    EXPECT_FALSE(exists("com.example.deleted"));
}

// A record without a key is the phone's location-services switch: ADD and UPDATE apply its mask as the
// switch, and none of the three stores a decision under the bare executable key that every unidentified
// process shares.
TEST_F(ClientAuthSync, AnEmptyKeySwitchesLocationServicesAndStoresNoClient) {
    start();
    const auto state = [&] { return onSilo([&] { return manager().readLocationServicesState(); }); };
    onSilo([&] { manager().applyAuthorizationSyncMessageTypeAdd("", 0, false); });
    EXPECT_EQ(state(), 0) << "an ADD with mask 0 turns location services off";
    onSilo([&] { manager().applyAuthorizationSyncMessageTypeUpdate("", 1, false); });
    EXPECT_EQ(state(), 1) << "an UPDATE with mask 1 turns them on";
    onSilo([&] { manager().applyAuthorizationSyncMessageTypeDelete(""); });
    EXPECT_EQ(state(), 1) << "a DELETE carries no switch";
    EXPECT_FALSE(exists(kQJClientKeyExecutablePrefix));
    EXPECT_FALSE(exists(""));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.contains(
        "#authsync applyAuthorizationSyncMessageTypeAdd refused: a record without a client key"));
}

TEST_F(ClientAuthSync, AFullListReplacesTheClientsButKeepsThisDevicesLocationBundles) {
    const std::string directory = fRoot.makeDirectory("System/Library/LocationBundles/Own.bundle");
    char* resolved = realpath(directory.c_str(), nullptr);
    const std::string bundleKey = std::string(kQJClientKeyBundlePrefix) + resolved;
    free(resolved);
    seedClients("<dict>" + entry("com.example.kept", 2, "<true/>") +
                entry("com.example.unnamed", 4, "<true/>") + entry(bundleKey, 4, nullptr) + "</dict>");
    start();
    onSilo([&] { manager().applyFullSyncMessages({add("com.example.kept", 4), add("com.example.new", 2)}); });
    EXPECT_EQ(authorization("com.example.kept"), 4);
    EXPECT_EQ(authorization("com.example.new"), 2);
    EXPECT_FALSE(exists("com.example.unnamed"));
    EXPECT_TRUE(exists(bundleKey));
    EXPECT_TRUE(log.contains("#authsync List after applying changes com.example.unnamed"));
}

// A location bundle that its directory links to from elsewhere is registered under the link's target:
// that record is this device's own too, and the phone's list, which never names it, leaves it.
TEST_F(ClientAuthSync, AFullListKeepsALocationBundleLinkedFromElsewhere) {
    const std::string elsewhere = pvtest::installBundle(fRoot, "Library/Shipped/Walk.bundle",
                                                        {{"PVBundleIdentifier", "com.veltrix.walk"}},
                                                        "<key>QJSystemService</key><true/>");
    fRoot.makeDirectory("System/Library/LocationBundles");
    ASSERT_EQ(symlink(elsewhere.c_str(), fRoot.path("System/Library/LocationBundles/Walk.bundle").c_str()),
              0);
    start();
    const std::string key = QJClientKeyForPlatformBundle("/System/Library/LocationBundles/Walk.bundle");
    ASSERT_TRUE(exists(key)) << "registered at the start under its resolved path";
    onSilo([&] { manager().applyFullSyncMessages({add("com.example.kept", 4)}); });
    EXPECT_TRUE(exists(key));
    EXPECT_FALSE(log.contains("#authsync List after applying changes " + key));
    const int32_t result = onSilo([&] {
        auto found = fPublisher->contexts.find(key);
        return found != fPublisher->contexts.end() && found->second ? found->second->registrationResult()
                                                                    : -1;
    });
    EXPECT_EQ(result, kQJClientRegistrationResultAllowedAlways);
}

TEST_F(ClientAuthSync, LocalDecisionsAreSentAndListedUntilDelivered) {
    seedClients("<dict>" + entry("com.example.pending", 2, "<false/>") +
                entry("com.example.done", 2, "<true/>") + entry("com.example.never", 2, nullptr) + "</dict>");
    start();
    onSilo([&] {
        manager().setClientAuthorization(Name::fromBundleIdentifier("com.example.fresh"),
                                         kQJClientAuthorizationStatusAuthorizedWhenInUse, nullptr, true);
    });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].key, "com.example.fresh");
    EXPECT_EQ(sent[0].reason, "StandAloneWatchAppAuthorization");

    auto pending = onSilo(
        [&] { return manager().getDeltaSyncObjectsForClientsWithFirstAuthorizationDecisionOnWristara(); });
    std::set<std::string> keys;
    for (const auto& record : pending) {
        keys.insert(record->clientKey());
        EXPECT_EQ(record->operationType(), QJPairsyncAuthObject::kOperationTypeAdd);
        EXPECT_EQ(record->authMask(), 2u);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"com.example.pending", "com.example.fresh"}));

    onSilo([&] {
        manager().setSyncedAuthorizationDecisionOnWristara("com.example.pending", true);
        manager().setSyncedAuthorizationDecisionOnWristara("com.example.missing", true);
    });
    pending = onSilo(
        [&] { return manager().getDeltaSyncObjectsForClientsWithFirstAuthorizationDecisionOnWristara(); });
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]->clientKey(), "com.example.fresh");
    EXPECT_TRUE(log.contains("authsync: Missing client on disk"));
    EXPECT_TRUE(recordHas("com.example.missing", "SyncedAuthorizationDecisionOnWristara"));
}

}  // namespace qj_client_manager_auth_sync_tests
