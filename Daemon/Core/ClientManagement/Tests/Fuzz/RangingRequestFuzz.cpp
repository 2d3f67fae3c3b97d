// libFuzzer target: bytes of a client's "kQJConnectionMessageRanging" payload (a property list), read as
// the ranging subscription reads a request, with and without the ranging entitlement (the first byte's
// low bit), then handed to the subscription's handler on one subscription that keeps its table from input
// to input. No range manager runs, so registrations end at a null proxy. Rules: a parsed request keeps
// the caps (region count, string lengths), owns every region, holds no proxy request, keeps only the three
// identity bits, and refuses regions of every beacon exactly when unentitled.
#include "Daemon/Core/ClientManagement/Subscriptions/QJRangingSubscription.h"

#include "Daemon/Core/ClientManagement/Tests/QJSubscriptionDelegateDouble.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr const char* kKey = "com.example.fuzz";

// A session that grants every entitlement and sends nowhere.
class Session : public qjtest::SubscriptionDelegateDouble {
public:
    bool isAuthorizedForMotionActivity() override { return false; }
};

struct World {
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("RangingRequestFuzzSilo");
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    Session session;
    std::unique_ptr<QJRangingSubscription> subscription;
    QJTransientSubscriptionBase::HandlerMap handlers = QJRangingSubscription::handlerMap();
    World() {
        silo->sync([this] {
            subscription = std::make_unique<QJRangingSubscription>(
                &session, universe,
                QJClientManagerAuthorizationContext::initWithInUseLevel(1, 0, 0xffffffffu),
                QJClientManager_Type::Name::fromBundleIdentifier(kKey));
        });
    }
};

void check(const QJRangingSubscription::Request& request, bool entitled) {
    using S = QJRangingSubscription;
    if (request.regions.size() + request.unentitled.size() > S::kMaxRegions)
        pvfuzz::broken("no more regions than the cap");
    if (entitled && !request.unentitled.empty())
        pvfuzz::broken("an entitled client has no refused regions");
    for (const auto* list : {&request.regions, &request.unentitled})
        for (const auto& region : *list) {
            if (region.identifier.size() > S::kMaxStringLength ||
                region.proximityUUID.size() > S::kMaxStringLength)
                pvfuzz::broken("strings within the cap");
            if (!region.onBehalfBundleIdentifier.empty())
                pvfuzz::broken("no proxy region is kept");
            if (region.definitionMask & ~7)
                pvfuzz::broken("only the identity bits");
            if (region.options & ~15)
                pvfuzz::broken("only the four monitoring bits");
        }
    for (const auto& region : request.regions)
        if (!entitled && region.definitionMask == 0)
            pvfuzz::broken("a region of every beacon needs the entitlement");
    for (const auto& region : request.unentitled)
        if (region.definitionMask != 0)
            pvfuzz::broken("only regions of every beacon are refused for the entitlement");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;
    const bool entitled = size > 0 && (data[0] & 1);
    PVTypeRef object = PVPropertyListCreateWithData(data, size, nullptr, nullptr);
    auto dictionary = PVCast<PVDictionary>(object);
    if (dictionary) {
        QJNameValuePair payload(dictionary);
        QJRangingSubscription::Request request;
        if (QJRangingSubscription::parseRequest(payload, kKey, entitled, request) ==
            QJRangingSubscription::ParseResult::kParsed)
            check(request, entitled);
        else if (!request.regions.empty() || !request.unentitled.empty())
            pvfuzz::broken("a refused request yields no regions");
    }
    world->silo->sync([&] {
        for (const auto& [name, handler] : world->handlers)
            handler(*world->subscription, std::make_shared<QJConnectionMessage>(name, object));
        if (world->subscription->table().size() > QJRangingSubscription::kMaxRegions)
            pvfuzz::broken("the table keeps the cap");
    });
    return 0;
}
