#pragma once
// What a subscription needs to call a service whose answers must come back on the session's silo: a
// proxy delegate there (valid while the subscription lives), and the service's proxy, made once when the
// service is enabled and kept in the subscription.
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>
#include <memory>

template <class... ClientProtocols>
class QJSubscriptionProxyDelegate : public QJIntersiloProxyDelegateProtocol,
                                    public virtual ClientProtocols... {
public:
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    void onNotification(int32_t, QJNotifierDataRef) override {}

private:
    std::atomic<bool> fValid{false};
};

// cached, or the proxy of the service made now with delegate on the universe's silo; null when the
// service is not enabled.
template <class Protocol, class Delegate>
std::shared_ptr<Protocol> QJSubscriptionServiceProxy(std::shared_ptr<Protocol>& cached,
                                                     const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                     const char* service,
                                                     const std::shared_ptr<Delegate>& delegate) {
    if (cached)
        return cached;
    auto vendor = universe->vendor();
    if (vendor && vendor->isServiceEnabled(service))
        cached = vendor->proxyForService<Protocol>(service);
    if (cached)
        cached->registerDelegate(delegate, universe->silo());
    return cached;
}
