/*
 * Exercises the cache of client authorizations through its service proxy, then the signed level
 * comparison of a stored context and the serializer for authorization changes. The fixture gives
 * each test its own vendor, caller silo and proxy, so a test begins with a cache that has not been
 * populated. Tests fill the cache with a complete map or a single context and ask for results by
 * client key and service mask. Synchronous questions can be checked at once, while replies and
 * waiters need a drain before their effects are read.
 */
#include "Daemon/Core/ClientManagement/QJAuthSerializer.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"

#include "External/SyncObjects/QJPairsyncAuthObject.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_client_authorization_cache_tests {

namespace {

// A caller on its own silo, the way services reach the cache.
struct Caller : QJIntersiloProxyDelegateProtocol {
    bool valid() const override { return true; }
    void setValid(bool) override {}
};

// The test framework builds a new fixture for each test. The waiter test needs this: it would fail
// on a cache that an earlier test had already populated.
class QJClientAuthorizationCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJClientAuthorizationCache::registerServiceClass();
        cache = vendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache");
        ASSERT_TRUE(cache);
        cache->registerDelegate(caller, silo);
    }
    void TearDown() override {
        // The proxy goes first and its queued work is drained, so that nothing is still on its way
        // to the service when the vendor retires it.
        cache.reset();
        pvtest::drain();
        vendor->retireAllServices();
    }
    // Builds a complete client set from pairs of key and registration result. The in-use level is
    // 0 throughout, and a key given twice keeps its last result.
    static QJClientAuthorizationContextMapRef
    clients(std::initializer_list<std::pair<std::string, int32_t>> entries) {
        auto map = std::make_shared<QJClientAuthorizationContextMap>();
        for (const auto& [key, result] : entries)
            (*map)[key] = QJClientManagerAuthorizationContext::initWithInUseLevel(0, result, 0xFFFFFFFF);
        return map;
    }
    int32_t ask(const std::string& key, uint64_t mask) {
        return cache->syncgetAuthorizationOfClientForServiceMask(key, mask);
    }

    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("CacheCallerSilo");
    std::shared_ptr<Caller> caller = std::make_shared<Caller>();
    std::shared_ptr<QJClientAuthorizationCacheProtocol> cache;
};

} // namespace

// The order of the checks shows in the answers. An unknown client gives 4 whatever the mask, so
// the lookup comes first. Then a mask with a bit outside the accepted ones gives 2, even for b
// whose stored result is 3. Only after that is the stored result returned. 0xD7F has neither bit 7
// (128) nor bit 9 (512), the two that are refused for a, and a mask of 0 asks for no bit and so
// passes.
TEST_F(QJClientAuthorizationCacheTest, AnswersTheStoredResultOnlyWithinTheAuthorizedServiceBits) {
    cache->setAllClients(clients({{"a", 0}, {"b", 3}}));
    struct Case {
        const char* key;
        uint64_t mask;
        int32_t answer;
    };
    for (const Case& c : std::vector<Case>{{"a", 16, 0},
                                           {"a", 128, 2},
                                           {"a", 512, 2},
                                           {"a", 0, 0},
                                           {"b", 0xD7F, 3},
                                           {"b", 1 << 12, 2},
                                           {"missing", 0, 4},
                                           {"missing", 128, 4}})
        EXPECT_EQ(ask(c.key, c.mask), c.answer) << c.key << " " << c.mask;
    // None of the answers in the table is -1, so a reply that never came could not be mistaken for
    // one.
    int32_t replied = -1;
    cache->getAuthorizationOfClientForClientNameForServiceMaskWithReply("b", 16,
                                                                        [&](int32_t r) { replied = r; });
    pvtest::drain();
    EXPECT_EQ(replied, 3);
    EXPECT_EQ(cache->syncgetAuthorizationContextOfClient("b")->registrationResult(), 3);
    EXPECT_EQ(cache->syncgetAuthorizationContextOfClient("missing"), nullptr);
}

// A single context is stored and can be asked for before the cache is populated, but it does not
// release the waiters; only a complete set does.
TEST_F(QJClientAuthorizationCacheTest, WaitersAreCalledInOrderOnceTheCacheIsPopulated) {
    std::vector<int> called;
    cache->notifyWhenCacheIsPopulatedWithReply([&] { called.push_back(1); });
    cache->notifyWhenCacheIsPopulatedWithReply([&] { called.push_back(2); });
    pvtest::LogCapture log;
    cache->setClientAuthorizationContext("early",
                                         QJClientManagerAuthorizationContext::initWithInUseLevel(0, 3, 0));
    // Drained before the log and the waiters are checked, so that an early call of a waiter would
    // have shown by now.
    pvtest::drain();
    EXPECT_TRUE(log.contains("Attempted to setClient before the cache has been fully populated."));
    EXPECT_TRUE(called.empty());
    EXPECT_EQ(ask("early", 0), 3);
    cache->setAllClients(clients({{"a", 1}}));
    pvtest::drain();
    EXPECT_EQ(called, (std::vector<int>{1, 2}));
    EXPECT_EQ(ask("early", 0), 4); // replaced by the complete set
    // The second complete set must not call waiters 1 and 2 again. Waiter 3 arrives when the cache
    // is already populated and is called without a further set.
    cache->setAllClients(clients({{"b", 1}}));
    cache->notifyWhenCacheIsPopulatedWithReply([&] { called.push_back(3); });
    pvtest::drain();
    EXPECT_EQ(called, (std::vector<int>{1, 2, 3}));
    // Clearing drops the entries, so b becomes unknown (4), but the cache still counts as
    // populated and a new waiter is not held back.
    cache->clearAuthorizationOfClients();
    EXPECT_EQ(ask("b", 0), 4);
    cache->notifyWhenCacheIsPopulatedWithReply([&] { called.push_back(4); });
    pvtest::drain();
    EXPECT_EQ(called.back(), 4); // still populated
}

// Read as unsigned, -1 would be the largest value and a level of 4 would fall below it; compared
// signed, 4 is at least -1.
TEST(QJClientManagerAuthorizationContextTest, InUseLevelComparesSigned) {
    auto context = QJClientManagerAuthorizationContext::initWithInUseLevel(4, 3, 0x10);
    EXPECT_TRUE(context->inUseLevelIsAtLeast(4));
    EXPECT_TRUE(context->inUseLevelIsAtLeast(-1));
    EXPECT_FALSE(context->inUseLevelIsAtLeast(5));
}

namespace {
// A change that is not a QJPairsyncAuthObject, with the least each method can return. The
// serializer has to turn it down by its type.
class OtherChange : public YWChange {
public:
    std::string syncId() const override { return ""; }
    void setSyncId(const std::string&) override {}
    std::string objectIdentifier() const override { return ""; }
    void setObjectIdentifier(const std::string&) override {}
    PVTypeRef sequencer() const override { return nullptr; }
    int32_t changeType() const override { return 1; }
    void setChangeType(int32_t) override {}
};
} // namespace

TEST(QJAuthSerializerTest, RoundTripsAuthObjectsAndNothingElse) {
    QJAuthSerializer serializer;
    QJPairsyncAuthObject object;
    object.setClientKey("com.example.app");
    object.setAuthMask(4);
    object.setOperationType(QJPairsyncAuthObject::kOperationTypeUpdate);
    PVDataRef data = serializer.dataFromChange(object);
    ASSERT_TRUE(data);
    // Decoding gives back a general change, so the cast also checks that the concrete type
    // survived the trip.
    auto back = std::dynamic_pointer_cast<QJPairsyncAuthObject>(serializer.decodeChangeData(data, 1, 99));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(object));
    EXPECT_EQ(serializer.dataFromChange(OtherChange()), nullptr);
    EXPECT_EQ(serializer.encodeYWChangeForBackwardCompatibility(OtherChange(), 2), nullptr);
    // Bytes from the peer without a client key read into a change that has no bytes to give back.
    auto keyless = serializer.changeFromData(PVData::create("\x10\x01", 2), 0);
    // Reading such bytes still yields an object, so only writing it out again gives null.
    EXPECT_EQ(serializer.dataFromChange(*keyless), nullptr);
}

}  // namespace qj_client_authorization_cache_tests
