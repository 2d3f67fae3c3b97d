/*
 * Turns one message from an entitled connection into an emergency enablement that lasts until this
 * object is destroyed. The handler checks that nothing is taken yet, that the client is entitled
 * and that a purpose is present; then it stores the reason, creates the streamed assertion and
 * reports a coming transition to the client manager. The destructor reports the matching going
 * transition and invalidates the streamed assertion. A non-empty fReason marks the assertion as
 * taken for both of them.
 */
#include "Daemon/Core/ClientManagement/QJDaemonEmergencyEnablementAssertion.h"

#include "Daemon/Core/ClientManagement/QJClientManagerPublicProtocol.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProviderAdapter.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstdio>

QJDaemonEmergencyEnablementAssertion::QJDaemonEmergencyEnablementAssertion(
    QJConnectionPtr connection, std::shared_ptr<QJIntersiloUniverse> universe)
    : QJDaemonGenericClient(std::move(connection), std::move(universe)) {}

QJDaemonEmergencyEnablementAssertion::~QJDaemonEmergencyEnablementAssertion() {
    // A connection whose message was refused still has an empty reason, so it does not report the
    // end of a transition that never began.
    if (!fReason.empty()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#QJEEA Releasing EmergencyEnablementAssertion on behalf of %{public}s with reason "
                      "%{public, location:escape_only}s",
                      getName().c_str(), fReason.c_str());
        markTransition(false);
    }
    if (fStreamedAssertion) {
        fStreamedAssertion->invalidate();
        fStreamedAssertion.reset();
    }
}

void QJDaemonEmergencyEnablementAssertion::handleMessage(
    const std::shared_ptr<QJConnectionMessage>& message) {
    handleNamed(kQJPrefixedMessageEmergencyEnablementAssertionMessage, message,
                [&] { handleMessageEmergencyEnablementAssertion(message); });
}

void QJDaemonEmergencyEnablementAssertion::handleMessageEmergencyEnablementAssertion(
    const std::shared_ptr<QJConnectionMessage>& message) {
    const std::string taker = getName();
    // Tested before anything else, so a repeated message changes nothing and the first purpose
    // stands.
    if (!fReason.empty() || fStreamedAssertion) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#warning EmergencyEnablementAssertion already taken by %{public}s", taker.c_str());
        return;
    }
    if (!isEntitled(kEntitlement)) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "#warning #QJEEA Not entitled as emergency enabler... ignoring EmergencyEnablementAssertion "
            "taken by %{public}s",
            taker.c_str());
        return;
    }
    auto payload = PVCast<PVDictionary>(message->getObject());
    auto purpose = payload ? payload->valueForKeyAs<PVString>(kQJConnectionMessagePurposeKey) : nullptr;
    // A payload that is not a dictionary, a missing purpose and an empty one all end here. An
    // empty purpose cannot be accepted, because an empty fReason means not taken and the
    // destructor would then skip the release.
    if (!purpose || purpose->str().empty()) {
        PVLOG_FAULT(QJConnectionLogHandle(),
                    "#QJEEA InUseAssertion taken by %{public}s malformed: lacking required argument",
                    taker.c_str());
        return;
    }
    // The cut counts bytes: a purpose of 300 bytes keeps its first 256, a shorter one is kept
    // whole.
    fReason = purpose->str().substr(0, kMaxPurposeLength);
    fStreamedAssertion = std::make_unique<QJStreamedLocationProviderEmergencyEnablementAssertion>(universe());
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "#QJEEA Taking EmergencyEnablementAssertion on behalf of %{public}s with reason %{public, "
                  "location:escape_only}s",
                  taker.c_str(), fReason.c_str());
    markTransition(true);
}

void QJDaemonEmergencyEnablementAssertion::markTransition(bool coming) {
    // Built at the first transition and kept, so the release hands the manager exactly the string
    // the take did.
    if (fHolder.empty()) {
        char self[32];
        std::snprintf(self, sizeof self, "%p", static_cast<void*>(this));
        fHolder = "QJEEA:" + getName() + ":" + self;
    }
    const auto& vendor = universe()->vendor();
    if (!vendor->isServiceEnabled("QJClientManager"))
        return;
    if (auto manager = vendor->proxyForService<QJClientManagerPublicProtocol>("QJClientManager"))
        manager->markClientEmergencyEnablementTransitionHolder(coming, fHolder);
}
