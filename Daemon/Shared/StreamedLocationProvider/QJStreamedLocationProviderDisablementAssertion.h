#pragma once
// A disablement assertion on the streamed location provider: made in a universe, it takes the
// assertion at once through the provider's proxy; invalidate (or destruction) releases it and drops
// the proxy. Without a provider (none can be made) it holds nothing. Used on its universe's silo.
#include <memory>

class QJIntersiloUniverse;
class QJStreamedLocationProviderProtocol;

class QJStreamedLocationProviderDisablementAssertion {
public:
    explicit QJStreamedLocationProviderDisablementAssertion(
        const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJStreamedLocationProviderDisablementAssertion();
    QJStreamedLocationProviderDisablementAssertion(const QJStreamedLocationProviderDisablementAssertion&) =
        delete;
    QJStreamedLocationProviderDisablementAssertion&
    operator=(const QJStreamedLocationProviderDisablementAssertion&) = delete;

    void invalidate();
    bool isHeld() const { return fProvider != nullptr; }

private:
    std::shared_ptr<QJStreamedLocationProviderProtocol> fProvider;
};
