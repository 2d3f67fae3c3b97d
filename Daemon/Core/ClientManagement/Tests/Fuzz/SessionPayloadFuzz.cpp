// libFuzzer target: bytes of a client's property-list payload, read as the session reads the payloads
// of a registration, an authorization request and a subscribe request.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

namespace {

class Subscription : public QJTransientSubscription<Subscription> {
public:
    using QJTransientSubscription::QJTransientSubscription;
    void handleRequest(bool subscribe, const QJNameValuePair& payload) {
        std::string text;
        (void)payload.get("kQJConnectionMessageDesiredAccuracyKey", text);
        fLast = subscribe;
    }
    bool fLast = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVTypeRef object = PVPropertyListCreateWithData(data, size, nullptr, nullptr);
    QJConnectionMessage message("LocationManager/kQJConnectionMessageRegistration", object);
    (void)QJDaemonClient::readRegistrationPayload(message);
    int64_t status = 0;
    (void)QJDaemonClient::readRequestedStatus(message, status);
    Subscription subscription(nullptr, nullptr, nullptr, QJClientManager_Type::Name());
    auto handler = QJTransientSubscriptionBase::subscriptionHandler(&Subscription::handleRequest);
    handler(subscription, std::make_shared<QJConnectionMessage>("kQJConnectionMessageHeading", object));
    return 0;
}
