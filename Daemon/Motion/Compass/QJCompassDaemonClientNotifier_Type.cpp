/*
 * Defines the client's constructor, which passes the service name to the base class for both name
 * arguments.
 */
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifier_Type.h"

QJCompassDaemonClientNotifier_Type::Client::Client(Callback callback, void* context,
                                                   const std::shared_ptr<QJIntersiloUniverse>& universe)
    : Notifier::Client(kServiceName, kServiceName, callback, context, universe) {}
