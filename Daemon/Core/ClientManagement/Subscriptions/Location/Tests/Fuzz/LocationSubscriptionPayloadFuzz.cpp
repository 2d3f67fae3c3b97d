// libFuzzer target: bytes of a client's property-list payload, handed to every message handler of the
// location subscription (subscribe, batch, auto-pause, background, map correction, activity type) on one
// subscription that keeps its state from input to input.
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"

#include "Platform/Core/PVPropertyList.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstddef>
#include <cstdint>
#include <set>

namespace {

// A session that answers everything and sends nowhere.
class Session : public QJTransientSubscriptionBase::Delegate {
public:
    void sendMessage(const std::shared_ptr<QJConnectionMessage>&, bool) override {}
    void sendMessageOnce(const std::shared_ptr<QJConnectionMessage>&, const std::string&, bool) override {}
    // Keeps the subscribed names in a set so that isSubscribed agrees with what earlier messages
    // asked for.
    bool modifySubscription(const char* name, bool subscribe) override {
        if (subscribe)
            fSubscribed.insert(name);
        else
            fSubscribed.erase(name);
        return true;
    }
    // Granting each entitlement lets payloads get past the checks made through this delegate.
    bool isEntitled(const std::string&) override { return true; }
    bool isSubscribed(const std::string& name) override { return fSubscribed.count(name) != 0; }
    void fetchLocationSystemStateWithReply(
        std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) override {
        // The reply runs before this call returns, with a default-constructed state.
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

private:
    std::set<std::string> fSubscribed;
};

// The members are built in the order declared: the universe needs the silo, and the subscription
// gets a pointer to the session, which therefore has to be declared before it and outlive it.
struct World {
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("LocationSubscriptionFuzzSilo");
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    Session session;
    std::unique_ptr<QJLocationSubscription> subscription;
    QJTransientSubscriptionBase::HandlerMap handlers = QJLocationSubscription::handlerMap();
    World() {
        // The subscription is made on the silo, where its handlers run later too. The call is
        // synchronous, so the subscription exists when the constructor returns.
        silo->sync([this] {
            subscription = std::make_unique<QJLocationSubscription>(
                &session, universe, QJClientManagerAuthorizationContext::initWithInUseLevel(1, 1, 0x30),
                QJClientManager_Type::Name::fromBundleIdentifier("com.example.fuzz"), true, 4242);
        });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first input and never deleted, so no teardown runs when the process exits.
    static World* world = new World;
    // The parsed object is passed on unchecked, whatever its type, so the handlers themselves must
    // cope with payloads that are not dictionaries.
    PVTypeRef object = PVPropertyListCreateWithData(data, size, nullptr, nullptr);
    world->silo->sync([&] {
        // The same object goes to each handler under that handler's own message name, all within
        // one synchronous block, so an input is fully handled before the next one arrives.
        for (const auto& [name, handler] : world->handlers)
            handler(*world->subscription, std::make_shared<QJConnectionMessage>(name, object));
    });
    // libFuzzer expects 0 from a normal run; other values have meanings of their own.
    return 0;
}
