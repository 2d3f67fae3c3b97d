#pragma once
// The receiver of a delivery as the protocol of its invoker (used by the generated invokers). A cast
// across from the delivery base to a sibling base searches the class hierarchy every time, yet its answer
// depends only on the object's address, its dynamic type and the protocol. One thread runs the turns of
// several services and clients of the same protocol on a fix's way (a notifier's clients, say), so each
// thread keeps its last eight answers, not one. Included by the generated sources only, so it stays out
// of the protocol headers that most of the tree includes.
#include <typeinfo>

class QJIntersiloProxyDelegateProtocol;

using QJIntersiloReceiverCast = void* (*)(QJIntersiloProxyDelegateProtocol& target);

// The kept answer for target as protocol, or cast(target), kept in place of the oldest answer.
void* QJIntersiloKeptReceiver(QJIntersiloProxyDelegateProtocol& target, const std::type_info& protocol,
                              QJIntersiloReceiverCast cast);

// The target as P, or null when it does not implement P.
template <class P> P* QJIntersiloReceiverAs(QJIntersiloProxyDelegateProtocol& target) {
    return static_cast<P*>(QJIntersiloKeptReceiver(target, typeid(P), [](QJIntersiloProxyDelegateProtocol& t) {
        return static_cast<void*>(dynamic_cast<P*>(&t));
    }));
}
