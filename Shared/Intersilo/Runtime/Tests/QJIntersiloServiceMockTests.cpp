#include "Shared/Intersilo/Runtime/QJIntersiloServiceMock.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/QJIntersiloTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The concrete mock: the base leaves the silo and the synchronous strategy to its subclasses.
class PayloadMock : public QJIntersiloServiceMock {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("PayloadMockSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
};

PVTypeRef text(const char* value) {
    return PVString::create(value);
}

TEST(QJIntersiloServiceMockTests, PayloadsAreSetReadAndRemovedByKeyOrSelector) {
    PayloadMock mock;
    EXPECT_FALSE(mock.hasKeyedPayloads());
    mock.beginService();
    ASSERT_TRUE(mock.hasKeyedPayloads());

    PVTypeRef first = text("first");
    mock.setPayloadForKey(first, "state");
    EXPECT_EQ(mock.getPayloadForKey("state"), first);
    EXPECT_EQ(mock.syncgetPayloadForKey("state"), first);
    // Once removed, the key may be set again.
    mock.removePayloadForKey("state");
    PVTypeRef second = PVNumber::createSInt32(2);
    mock.setPayloadForKey(second, "state");
    EXPECT_EQ(mock.getPayloadForKey("state"), second);

    // A selector's name is just another key.
    mock.setPayloadForSelector(first, "fetchStateWithReply:");
    EXPECT_EQ(mock.getPayloadForKey("fetchStateWithReply:"), first);
    EXPECT_EQ(mock.syncgetPayloadForSelector("fetchStateWithReply:"), first);
    mock.removePayloadForSelector("fetchStateWithReply:");
    mock.setPayloadForKey(second, "fetchStateWithReply:");
    EXPECT_EQ(mock.getPayloadForSelector("fetchStateWithReply:"), second);

    // A null payload leaves the key free.
    mock.setPayloadForKey(nullptr, "empty");
    mock.setPayloadForKey(first, "empty");

    mock.endService();
    EXPECT_FALSE(mock.hasKeyedPayloads());
}

TEST(QJIntersiloServiceMockTests, MisuseIsAnAssertion) {
    struct Case {
        const char* name;
        bool started;
        std::function<void(PayloadMock&)> misuse;
        const char* message;
    };
    const Case cases[] = {
        {"set before beginService", false, [](PayloadMock& m) { m.setPayloadForKey(text("x"), "k"); },
         "Overrider didn't call up to super for beginService\\?"},
        {"set after endService", true,
         [](PayloadMock& m) {
             m.endService();
             m.setPayloadForSelector(text("x"), "k:");
         },
         "Overrider didn't call up to super for beginService\\?"},
        {"set twice", true,
         [](PayloadMock& m) {
             m.setPayloadForKey(text("x"), "k");
             m.setPayloadForKey(text("y"), "k");
         },
         "Only one payload per key at at time"},
        {"get missing", true, [](PayloadMock& m) { m.getPayloadForKey("k"); },
         "A payload must be ready for this key"},
        {"syncget before beginService", false, [](PayloadMock& m) { m.syncgetPayloadForSelector("k:"); },
         "A payload must be ready for this key"},
        {"remove missing", true, [](PayloadMock& m) { m.removePayloadForKey("k"); },
         "A payload must be around to remove for this key"},
        {"remove twice", true,
         [](PayloadMock& m) {
             m.setPayloadForSelector(text("x"), "k:");
             m.removePayloadForSelector("k:");
             m.removePayloadForSelector("k:");
         },
         "A payload must be around to remove for this key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJ_EXPECT_ASSERT(
            {
                PayloadMock mock;
                if (c.started)
                    mock.beginService();
                c.misuse(mock);
            },
            c.message);
    }
}

TEST(QJIntersiloServiceMockTests, ReachedOnlyThroughAReplacementMapAndAnsweredThroughProxies) {
    QJRegisterServiceClass<PayloadMock>("QJPayloadMock");
    auto vendor = QJServiceVendor::create();
    EXPECT_EQ(vendor->getServiceWithName("QJPayloadMock"), nullptr);

    vendor->setServiceReplacementMap({{"QJPayload", "QJPayloadMock"}},
                                     QJServiceVendor::kMissBehaviorSameName);
    auto proxy = vendor->proxyForService<QJIntersiloServiceMockProtocol>("QJPayload");
    ASSERT_NE(proxy, nullptr);

    PVTypeRef payload = PVDictionary::create({{"Answer", PVNumber::createSInt32(42)}});
    proxy->setPayloadForKey(payload, "answer");
    proxy->setPayloadForSelector(text("selector payload"), "syncgetAnswer");
    // The caller waits on the mock's silo, behind the calls queued before.
    EXPECT_TRUE(PVEqual(proxy->syncgetPayloadForKey("answer"), payload));
    EXPECT_TRUE(PVEqual(proxy->syncgetPayloadForSelector("syncgetAnswer"), text("selector payload")));

    auto service = std::dynamic_pointer_cast<PayloadMock>(vendor->getServiceWithName("QJPayload"));
    ASSERT_NE(service, nullptr);
    vendor->retireServiceWithName("QJPayload");
    EXPECT_FALSE(service->hasKeyedPayloads());
    // Nothing reaches a retired mock; its proxy gives the zero value.
    EXPECT_EQ(proxy->syncgetPayloadForKey("answer"), nullptr);
    vendor->retireAllServices();
    pvtest::drain();
}

} // namespace
