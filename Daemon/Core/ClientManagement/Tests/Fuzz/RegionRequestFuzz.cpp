// libFuzzer target: bytes of a client's property-list payload, handed to both region handlers of the
// region subscription ("kQJConnectionMessageRegionState" and "kQJConnectionMessageRegionMonitoring"), once
// as a beacon and once as a circular region (the region type key is set to 0 and to 1 unless the first
// byte is odd, when the payload's own value stays), on one subscription that keeps its state from input
// to input. No region manager runs, so the requests end at the proxies.
#include "Daemon/Core/ClientManagement/Subscriptions/QJFenceSubscription.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstddef>
#include <cstdint>

namespace {

// A session that grants every entitlement and sends nowhere.
class Session : public QJTransientSubscriptionBase::Delegate {
public:
    void sendMessage(const std::shared_ptr<QJConnectionMessage>&, bool) override {}
    void sendMessageOnce(const std::shared_ptr<QJConnectionMessage>&, const std::string&, bool) override {}
    bool modifySubscription(const char*, bool) override { return true; }
    bool isEntitled(const std::string&) override { return true; }
    bool isSubscribed(const std::string&) override { return true; }
    void fetchLocationSystemStateWithReply(
        std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) override {
        reply(QJDaemonStats_Type::LocationSystemState{});
    }
    int davezadaZataToNvp(const QJLocationProvider_Type::NotificationData&, QJNameValuePair&) override {
        return 0;
    }
    void markClientServiceUsed(int32_t) override {}
    void ensureTechnologyEnabled(int32_t) override {}
    bool mayTakeProcessAssertion() override { return true; }
    int32_t refreshClientState() override { return 0; }
    void noteAuthorizationUse(const QJClientManager_Type::Name&, uint32_t,
                              const QJClientManagerAuthorizationContextRef&) override {}
    std::unique_ptr<QJInUseAssertionLogic::Assertion>
    takeInUseAssertion(std::string, std::string, QJClientManager_Type::ClientInUseLevel) override {
        return nullptr;
    }
    bool isConnectedToCompanion() override { return false; }
    bool isAuthorizedForMotionActivity() override { return false; }
};

struct World {
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("RegionRequestFuzzSilo");
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    Session session;
    std::unique_ptr<QJFenceSubscription> subscription;
    QJTransientSubscriptionBase::HandlerMap handlers = QJFenceSubscription::handlerMap();
    World() {
        silo->sync([this] {
            subscription = std::make_unique<QJFenceSubscription>(
                &session, universe, QJClientManagerAuthorizationContext::initWithInUseLevel(1, 0, 3),
                QJClientManager_Type::Name::fromBundleIdentifier("com.example.fuzz"));
        });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;
    const bool keepType = size > 0 && (data[0] & 1);
    PVTypeRef object = PVPropertyListCreateWithData(data, size, nullptr, nullptr);
    for (int64_t type : {0, 1}) {
        PVTypeRef payload = object;
        if (auto dictionary = PVCast<PVDictionary>(object); dictionary && !keepType) {
            PVDictionary::Map entries = dictionary->entries();
            entries["kQJConnectionMessageRegionTypeKey"] = PVNumber::createSInt64(type);
            payload = PVDictionary::create(std::move(entries));
        }
        world->silo->sync([&] {
            for (const auto& [name, handler] : world->handlers)
                handler(*world->subscription, std::make_shared<QJConnectionMessage>(name, payload));
        });
    }
    return 0;
}
