/*
 * Forwards ranging requests and cancellations to the service through the client's proxy; both
 * calls do nothing when the proxy is null or does not implement the protocol.
 */
#include "Daemon/Shared/Bluetooth/QJPeerRanging_Type.h"

#include "Daemon/Shared/Bluetooth/QJPeerRangingNotifierProtocol.h"

void QJPeerRangingNotifier_Type::Client::requestRanging(const QJPeerRangeRequest& request) {
    if (auto manager = std::dynamic_pointer_cast<QJPeerRangingNotifierProtocol>(proxy()))
        manager->newRequest(request);
}

void QJPeerRangingNotifier_Type::Client::cancelRanging(const QJPeerRangeRequest& request) {
    if (auto manager = std::dynamic_pointer_cast<QJPeerRangingNotifierProtocol>(proxy()))
        manager->cancelRequest(request);
}
