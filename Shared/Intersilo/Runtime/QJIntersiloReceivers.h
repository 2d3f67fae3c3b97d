#pragma once
// The receiver of a delivery as the protocol of its invoker (used by the generated invokers). A cast
// across from the delivery base to a sibling base searches the class hierarchy every time, yet its answer
// depends only on the object's address, its dynamic type and the protocol. One thread runs the turns of
// several services and clients of the same protocol on a fix's way (a notifier's clients, say), so each
// thread keeps several dozen answers, not one. Included by the generated sources only, so it stays out
// of the protocol headers that most of the tree includes.
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include <typeinfo>

using QJIntersiloReceiverCast = void* (*)(QJIntersiloProxyDelegateProtocol& target);

// The kept answer for target (of dynamic type type) as protocol, or cast(target), kept in place of the
// oldest answer.
void* QJIntersiloKeptReceiver(QJIntersiloProxyDelegateProtocol& target, const std::type_info& type,
                              const std::type_info& protocol, QJIntersiloReceiverCast cast);

// The target as P, or null when it does not implement P. The last answer for P is looked at first (a
// silo delivering to one object over and over), then the kept ones.
template <class P> P* QJIntersiloReceiverAs(QJIntersiloProxyDelegateProtocol& target) {
    struct Last {
        const QJIntersiloProxyDelegateProtocol* target;
        const std::type_info* type;
        P* receiver;
    };
    static thread_local Last tLast{nullptr, nullptr, nullptr};
    const std::type_info& type = typeid(target);
    if (tLast.target == &target && tLast.type == &type)
        return tLast.receiver;
    P* receiver = static_cast<P*>(
        QJIntersiloKeptReceiver(target, type, typeid(P), [](QJIntersiloProxyDelegateProtocol& t) {
            return static_cast<void*>(dynamic_cast<P*>(&t));
        }));
    tLast = {&target, &type, receiver};
    return receiver;
}
