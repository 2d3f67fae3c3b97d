// The generic clients over real sockets: a client process connects to the double's service, whose
// first message chooses the kind of client, exactly as the client manager does it.
#include "Daemon/Core/ClientManagement/QJDaemonInUseAssertion.h"
#include "Daemon/Core/ClientManagement/QJDaemonLocationIndependenceAssertion.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProviderProtocol.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/IPC/QJConnectionMessageNames.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_generic_client_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.generic";
constexpr const char* kInUse = "InUseAssertion/kQJConnectionMessage";
constexpr const char* kIndependence = "LocationIndependenceAssertion/kQJConnectionMessage";

// Fills in all four keys, so a test can spoil a request by erasing or blanking one. The default
// path is an empty string, not a missing key, and the two differ: an empty path is accepted while
// the identifier is set, but a payload without the path key is refused as malformed.
PVDictionary::Map inUsePayload(int64_t level, const char* identifier = "com.example.maps",
                               const char* path = "") {
    return {{kQJConnectionMessageBundleIdentifierKey, PVString::create(identifier)},
            {kQJConnectionMessageBundlePathKey, PVString::create(path)},
            {kQJConnectionMessagePurposeKey, PVString::create("navigation")},
            {kQJConnectionMessageAssertionLevelKey, PVNumber::createSInt64(level)}};
}

class QJGenericClientTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    // Built after root and log because members are constructed in declaration order, so the
    // manager starts with both already in place.
    std::unique_ptr<qjtest::ClientManagerDouble> manager =
        std::make_unique<qjtest::ClientManagerDouble>(kService);

    void TearDown() override { manager.reset(); }
    // Asks the location provider through the manager's own universe. Without a proxy it gives -1,
    // which matches neither the 0 nor the 1 the tests expect, so a missing provider can't pass for
    // "no disablement".
    int32_t disablementCount() {
        auto provider = manager->universe()->vendor()->proxyForService<QJStreamedLocationProviderProtocol>(
            "QJStreamedLocationProvider");
        return provider ? provider->syncgetDisablementAssertionCount() : -1;
    }
};

} // namespace

TEST_F(QJGenericClientTest, AnEntitledInUseAssertionRaisesTheLevelUntilTheConnectionCloses) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.usage_oracle"});
    qjtest::TestClient client(kService);
    client.send(kInUse, inUsePayload(1));
    // The number in the request is not the level itself: 1 comes out as InUseLevel4, and 0 as
    // InUseLevel1 in the malformed-request test below.
    EXPECT_EQ(manager->levelOf("com.example.maps"), QJClientManager_Type::InUseLevel4);
    // A second request on the same connection replaces nothing.
    client.send(kInUse, inUsePayload(0));
    EXPECT_TRUE(log.contains("#warning InUseAssertion already taken by "));
    // Had the second request replaced the first, its 0 would have lowered the client to
    // InUseLevel1.
    EXPECT_EQ(manager->levelOf("com.example.maps"), QJClientManager_Type::InUseLevel4);
    EXPECT_TRUE(client.received.empty());
    client.close();
    EXPECT_EQ(manager->levelOf("com.example.maps"), QJClientManager_Type::NotInUse);
    using Change = qjtest::ClientManagerDouble::LevelChange;
    // The full history shows what the level alone can't: one rise and one fall, with no extra
    // change from the refused second request.
    EXPECT_EQ(manager->levelChanges,
              (std::vector<Change>{{"com.example.maps", QJClientManager_Type::InUseLevel4},
                                   {"com.example.maps", QJClientManager_Type::NotInUse}}));
}

// A connection that goes while its request is on its way leaves nothing asserted, whichever of the two
// the daemon sees first: a grant that arrives late is released with the reply.
TEST_F(QJGenericClientTest, ClosingBeforeTheGrantArrivesLeavesNothingHeld) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.usage_oracle"});
    {
        qjtest::TestClient client(kService);
        client.send(kInUse, inUsePayload(1));
        client.close();
    }
    pvtest::drain();
    // Starts nonzero so that only a count really read on the silo can end the wait.
    size_t generic = 1;
    ASSERT_TRUE(pvtest::waitUntil([&] {
        // The collection is read on the manager's silo, where it can't change under the reader.
        manager->onSilo([&] { generic = manager->genericClients.size(); });
        return generic == 0;
    }));
    // An empty client list doesn't prove that a late grant has been released yet, so pending work
    // is drained once more before the level is read.
    pvtest::drain();
    EXPECT_EQ(manager->levelOf("com.example.maps"), QJClientManager_Type::NotInUse);
}

// The fixture grants nothing by itself, so leaving out grantEntitlements is the whole setup for a
// refusal.
TEST_F(QJGenericClientTest, AnUnentitledInUseAssertionIsIgnored) {
    qjtest::TestClient client(kService);
    client.send(kInUse, inUsePayload(1));
    EXPECT_TRUE(
        log.contains("#warning #QJIUA Not entitled as usage oracle... ignoring InUseAssertion taken by "));
    EXPECT_EQ(manager->levelOf("com.example.maps"), QJClientManager_Type::NotInUse);
    // An assertion taken and dropped at once would also end at NotInUse; the empty history rules
    // that out.
    EXPECT_TRUE(manager->levelChanges.empty());
    EXPECT_FALSE(client.disconnected); // a refusal is a log line, the connection stays
}

TEST_F(QJGenericClientTest, MalformedRequestsAreRefusedAndALaterGoodOneIsServed) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.usage_oracle"});
    qjtest::TestClient client(kService);
    // Pairs a bad request with the log line that must name its fault, as the client gets no other
    // sign of the refusal.
    struct Case {
        PVDictionary::Map payload;
        const char* line;
    };
    PVDictionary::Map noPath = inUsePayload(1);
    // The key is removed rather than set to "", since an empty path counts as present and would
    // not trigger the missing-argument refusal.
    noPath.erase(kQJConnectionMessageBundlePathKey);
    PVDictionary::Map noReason = inUsePayload(1);
    noReason[kQJConnectionMessagePurposeKey] = PVString::create("");
    // The levels 2 and -1 lie just outside the two accepted values, 0 and 1. Each of the other
    // cases keeps the valid level 1, so only the field under test can cause the refusal.
    const std::vector<Case> cases = {
        {inUsePayload(2), "#QJIUA Received invalid assertion level"},
        {inUsePayload(-1), "#QJIUA Received invalid assertion level"},
        {noPath, "malformed: lacking required argument"},
        {inUsePayload(1, "", ""), "#QJIUA Neither bundleIdentifier nor bundlePath specified"},
        {noReason, "#QJIUA Assertion requested with no reason"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case: the first two expect the same line, so in the fixture's
        // log the second would be satisfied by the first one's output.
        pvtest::LogCapture one;
        client.send(kInUse, c.payload);
        EXPECT_TRUE(one.contains(c.line)) << c.line;
    }
    // A refused request must not use up the connection's single assertion, or the good request
    // below would be turned away as already taken.
    EXPECT_TRUE(manager->levelChanges.empty());
    // An empty identifier with a path asserts for the client named by the path.
    client.send(kInUse, inUsePayload(0, "", "/Library/Bundles/Maps.bundle"));
    // The key for a client known only by path is a fixed prefix followed by the path. Level 0
    // becomes InUseLevel1.
    EXPECT_EQ(manager->levelOf("com.veltrix.vantaged.bundle-/Library/Bundles/Maps.bundle"),
              QJClientManager_Type::InUseLevel1);
}

TEST_F(QJGenericClientTest, OnlyTheExactMessageNameIsHandled) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.usage_oracle"});
    qjtest::TestClient client(kService);
    // Entitlement and payload are both valid, so the one extra letter in the name is the only
    // reason left for ignoring the message. A match by prefix would raise the level here.
    client.send(std::string(kInUse) + "X", inUsePayload(1));
    EXPECT_TRUE(log.contains("#Warning unrecognized message"));
    EXPECT_TRUE(manager->levelChanges.empty());
}

TEST_F(QJGenericClientTest, LocationIndependenceTakesTheDisablementUntilTheConnectionCloses) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.independence_declarer"});
    qjtest::TestClient client(kService);
    // Without a reason nothing is taken and the connection's slot stays free, which is why the
    // next request on the same connection succeeds.
    client.send(kIndependence, {});
    EXPECT_TRUE(log.contains("#Stream #QJLIA LocationIndependenceAssertion is malformed.  Needs a reason."));
    EXPECT_EQ(disablementCount(), 0);
    client.send(kIndependence, {{kQJConnectionMessagePurposeKey, PVString::create("on wrist")}});
    EXPECT_TRUE(log.contains("#Stream #QJLIA Taking a disablement assertion"));
    EXPECT_EQ(disablementCount(), 1);
    client.send(kIndependence, {{kQJConnectionMessagePurposeKey, PVString::create("again")}});
    EXPECT_TRUE(log.contains("#warning LocationIndependenceAssertion already taken by "));
    // The count stays at 1, so the single drop at close brings it back to 0; a second disablement
    // taken here would show as 2.
    EXPECT_EQ(disablementCount(), 1);
    client.close();
    EXPECT_TRUE(log.contains("#Stream #QJLIA Disablement assertion dropped"));
    EXPECT_EQ(disablementCount(), 0);
}

TEST_F(QJGenericClientTest, AnUnentitledLocationIndependenceAssertionIsIgnored) {
    qjtest::TestClient client(kService);
    // The reason is valid, so the missing entitlement alone accounts for the refusal.
    client.send(kIndependence, {{kQJConnectionMessagePurposeKey, PVString::create("on wrist")}});
    EXPECT_TRUE(log.contains("Not entitled as a streaming disabler"));
    EXPECT_EQ(disablementCount(), 0);
}

// ---- the emergency enablement assertion ----

namespace {
constexpr const char* kEmergency = "EmergencyEnablementAssertion/kQJConnectionMessage";
} // namespace

TEST_F(QJGenericClientTest, AnEntitledEmergencyEnablementIsHeldUntilTheConnectionCloses) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.emergency_enabler"});
    qjtest::TestClient client(kService);
    // No purpose, then an empty one: nothing is taken, and the connection stays usable.
    client.send(kEmergency, {});
    client.send(kEmergency, {{kQJConnectionMessagePurposeKey, PVString::create("")}});
    // Counted rather than searched for, because the missing purpose and the empty one must each
    // log the line.
    EXPECT_EQ(log.count("#QJEEA InUseAssertion taken by "), 2u);
    manager->onSilo([&] { EXPECT_TRUE(manager->emergencyTransitions.empty()); });
    // A purpose with a line break and far too long: taken once, the reason cut and logged escaped.
    client.send(kEmergency,
                {{kQJConnectionMessagePurposeKey, PVString::create("sos\n" + std::string(5000, 'x'))}});
    client.send(kEmergency, {{kQJConnectionMessagePurposeKey, PVString::create("again")}});
    EXPECT_TRUE(log.contains("#warning EmergencyEnablementAssertion already taken by "));
    // The purpose carried 5000 x's, so a run of 300 in the log would mean it was written without
    // being cut.
    EXPECT_FALSE(log.contains(std::string(300, 'x')));
    EXPECT_TRUE(client.received.empty());
    client.close();
    EXPECT_TRUE(log.contains("#QJEEA Releasing EmergencyEnablementAssertion on behalf of "));
    // Each transition pairs a flag, true for taking and false for releasing, with an identifier.
    // Both must carry the same identifier, so that the release undoes exactly what was taken;
    // rfind from position 0 checks that it begins with "QJEEA:". The size is asserted first
    // because the indexing below relies on it.
    manager->onSilo([&] {
        ASSERT_EQ(manager->emergencyTransitions.size(), 2u);
        EXPECT_TRUE(manager->emergencyTransitions[0].first);
        EXPECT_FALSE(manager->emergencyTransitions[1].first);
        EXPECT_EQ(manager->emergencyTransitions[0].second, manager->emergencyTransitions[1].second);
        EXPECT_EQ(manager->emergencyTransitions[0].second.rfind("QJEEA:", 0), 0u);
    });
}

TEST_F(QJGenericClientTest, EmergencyEnablementNeedsTheEntitlementAndTwoConnectionsCountTwice) {
    {
        qjtest::TestClient client(kService);
        client.send(kEmergency, {{kQJConnectionMessagePurposeKey, PVString::create("sos")}});
        EXPECT_TRUE(log.contains("#warning #QJEEA Not entitled as emergency enabler"));
        client.close();
        // Checked after the close, so neither the refused request nor the end of its connection
        // may leave a transition.
        manager->onSilo([&] { EXPECT_TRUE(manager->emergencyTransitions.empty()); });
    }
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.emergency_enabler"});
    // Both connections are open together, so neither assertion can be mistaken for a renewal of
    // the other.
    qjtest::TestClient first(kService), second(kService);
    first.send(kEmergency, {{kQJConnectionMessagePurposeKey, PVString::create("sos")}});
    second.send(kEmergency, {{kQJConnectionMessagePurposeKey, PVString::create("sos")}});
    first.close();
    second.close();
    manager->onSilo([&] {
        // Two takes and two releases. Both sends come before the first close, so entries 0 and 1
        // are the takes, and their identifiers must differ for each connection to be released on
        // its own.
        ASSERT_EQ(manager->emergencyTransitions.size(), 4u);
        EXPECT_NE(manager->emergencyTransitions[0].second, manager->emergencyTransitions[1].second);
    });
}

}  // namespace qj_generic_client_tests
