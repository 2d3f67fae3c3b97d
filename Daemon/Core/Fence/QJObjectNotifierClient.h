#pragma once
// A client of one notifier object (not of a named service), on the caller's universe: the region
// components' clients are bound to the component itself (the region manager's members call each other on
// its silo).
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <memory>

template <class Notifier> class QJObjectNotifierClient : public Notifier::Client {
public:
    using Callback = typename Notifier::Client::Callback;
    QJObjectNotifierClient(Notifier& notifier, Callback callback, void* context,
                           const std::shared_ptr<QJIntersiloUniverse>& universe)
        : Notifier::Client(notifier, callback, context, universe) {}
    static std::unique_ptr<QJObjectNotifierClient>
    create(Notifier& notifier, Callback callback, void* context,
           const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<QJObjectNotifierClient>(notifier, callback, context, universe);
    }
};
