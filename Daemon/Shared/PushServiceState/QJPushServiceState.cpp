#include "Daemon/Shared/PushServiceState/QJPushServiceState.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

QJPushServiceState::QJPushServiceState(StatusBlock statusBlock)
    : fStatusBlock(std::move(statusBlock)), fConnection(PNXConnection::create(kPNXEnvironmentProduction)) {
    if (fConnection) {
        QJ_LEGACY_DEBUG("Got PNXConnection");
        fConnection->setDelegate(this);
        fConnection->scheduleInRunLoop(PVRunLoop::main());
    } else {
        QJ_LEGACY_FAULT("PNXConnection is null!");
    }
}

QJPushServiceState::~QJPushServiceState() {
    if (fConnection) {
        // Waits for a delegate call in progress on the main thread, so none runs on a freed object.
        fConnection->removeFromRunLoop();
        fConnection->setDelegate(nullptr);
    }
    fConnection.reset();
    fStatusBlock = nullptr;
}

bool QJPushServiceState::isConnected() const {
    if (!fConnection) {
        QJ_LEGACY_FAULT("PNXConnection is null - returning not connected");
        return false;
    }
    return fConnection->isConnected();
}

void QJPushServiceState::connectionDidChangeConnectedStatus(PNXConnection&, bool connected) {
    // A copy: the block may end its owner, and this object with it.
    if (StatusBlock block = fStatusBlock)
        block(connected);
}
