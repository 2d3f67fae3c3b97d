/*
 * Gives the inert sync classes their bodies: the factory makes a fresh coordinator per call, the
 * coordinator just stores its weak delegate, and the observer discards its arguments.
 */
#include "Daemon/Motion/MotionSync/QRMSyncFallback.h"

std::shared_ptr<QRMSyncCoordinator> QRMSyncCoordinator::syncCoordinatorWithServiceName(const std::string&) {
    return std::make_shared<QRMSyncCoordinator>();
}

void QRMSyncCoordinator::setDelegate(std::weak_ptr<PVPairedSyncCoordinatorDelegate> delegate, const Queue&) {
    fDelegate = std::move(delegate);
}

QRMInitialSyncStateObserver::QRMInitialSyncStateObserver(std::weak_ptr<PVInitialSyncStateObserverDelegate>) {}

void QRMInitialSyncStateObserver::requestInitialSyncStateForPairingIdentifier(const std::string&,
                                                                              StateCompletion) {}

// The completion is destroyed unrun, along with whatever it captured.
void QRMInitialSyncStateObserver::requestSyncStateForPairingIdentifier(const std::string&, StateCompletion) {}
