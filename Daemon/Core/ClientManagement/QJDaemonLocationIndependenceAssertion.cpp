/*
 * Takes a request through three gates, in the order already held, entitlement, purpose, and on
 * success fills fDisablement, which serves both as the held resource and as the mark that a
 * request was granted. A refused request changes no state, so a later correct one on the same
 * connection can still succeed. The outcome goes to the log; no reply is sent here. The destructor
 * gives the assertion back.
 */
#include "Daemon/Core/ClientManagement/QJDaemonLocationIndependenceAssertion.h"

#include "Daemon/Shared/StreamedLocationProvider/QJStreamedLocationProviderDisablementAssertion.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"

namespace {
constexpr const char* kIndependenceDeclarerEntitlement = "com.veltrix.vantaged.independence_declarer";
} // namespace

QJDaemonLocationIndependenceAssertion::QJDaemonLocationIndependenceAssertion(
    QJConnectionPtr connection, std::shared_ptr<QJIntersiloUniverse> universe)
    : QJDaemonGenericClient(std::move(connection), std::move(universe)) {}

QJDaemonLocationIndependenceAssertion::~QJDaemonLocationIndependenceAssertion() {
    if (fDisablement) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "{\"msg%{public}.0s\":\"#Stream #QJLIA Disablement assertion dropped\", "
                      "\"me\":\"%{public}p\"}",
                      "", static_cast<void*>(this));
        // Ended explicitly before the object is freed, so the end does not hang on what its
        // destructor does.
        fDisablement->invalidate();
        fDisablement.reset();
    }
}

void QJDaemonLocationIndependenceAssertion::handleMessage(
    const std::shared_ptr<QJConnectionMessage>& message) {
    // The lambda captures message by reference, so it is valid only until this call returns.
    handleNamed(kQJPrefixedMessageLocationIndependenceAssertionMessage, message,
                [&] { handleMessageLocationIndependenceAssertion(message); });
}

void QJDaemonLocationIndependenceAssertion::handleMessageLocationIndependenceAssertion(
    const std::shared_ptr<QJConnectionMessage>& message) {
    const std::string taker = getName();
    // Checked first: a second request neither replaces the held assertion nor reaches the
    // entitlement check.
    if (fDisablement) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#warning LocationIndependenceAssertion already taken by %{public}s", taker.c_str());
        return;
    }
    if (!isEntitled(kIndependenceDeclarerEntitlement)) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "{\"msg%{public}.0s\":\"#Stream #QJLIA #warning Not entitled as a streaming disabler... "
            "ignoring LocationIndependenceAssertion\", \"client name\":%{public, "
            "location:escape_only}s}",
            "", taker.c_str());
        return;
    }
    auto payload = PVCast<PVDictionary>(message->getObject());
    auto purpose = payload ? payload->valueForKeyAs<PVString>(kQJConnectionMessagePurposeKey) : nullptr;
    // A missing payload, one that is no dictionary, a purpose that is no string and an empty one
    // all end here. The purpose is only tested; it is not passed to the assertion.
    if (!purpose || purpose->str().empty()) {
        PVLOG_FAULT(
            QJConnectionLogHandle(),
            "{\"msg%{public}.0s\":\"#Stream #QJLIA LocationIndependenceAssertion is malformed.  Needs a "
            "reason.\", \"client name\":%{public, location:escape_only}s}",
            "", taker.c_str());
        return;
    }
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "{\"msg%{public}.0s\":\"#Stream #QJLIA Taking a disablement assertion\", \"me\":\"%{public}p\"}", "",
        static_cast<void*>(this));
    fDisablement = std::make_unique<QJStreamedLocationProviderDisablementAssertion>(universe());
}
