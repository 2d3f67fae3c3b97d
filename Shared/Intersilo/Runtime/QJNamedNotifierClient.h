#pragma once
// The typed client of a notifier service reached by its name: Type names the service (kServiceName,
// which is also the client's entity name) and its notifier (Type::Notifier). Services whose clients
// need nothing more use it as their <Service>_Type::Client.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <memory>

template <class Type> class QJNamedNotifierClient : public Type::Notifier::Client {
public:
    using Callback = typename Type::Notifier::Client::Callback;

    QJNamedNotifierClient(Callback callback, void* context,
                          const std::shared_ptr<QJIntersiloUniverse>& universe)
        : Type::Notifier::Client(Type::kServiceName, Type::kServiceName, callback, context, universe) {}
    static std::unique_ptr<QJNamedNotifierClient>
    create(Callback callback, void* context, const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<QJNamedNotifierClient>(callback, context, universe);
    }
};
