/*
 * Takes one in-use assertion for a bundle on behalf of an entitled connection. The handler
 * validates the message, builds a client key from the identifier or path, maps the level and asks
 * the client manager, whose reply stores the grant in fGrant. fRequested covers the time until
 * that reply arrives. The destructor invalidates the grant and then the adapter, so a late reply
 * cannot write into a destroyed object.
 */
#include "Daemon/Core/ClientManagement/QJDaemonInUseAssertion.h"

#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Core/ClientManagement/QJClientManagerPublicProtocol.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>

// The delegate the in-use connection registers with its client-manager proxy: a reply reaches the
// connection only while it is valid.
class QJDaemonInUseAssertionAdapter final : public QJIntersiloProxyDelegateProtocol {
public:
    // Valid from construction, so the owner has no switching-on step to remember before it
    // registers the adapter.
    QJDaemonInUseAssertionAdapter() { fValid = true; }
    // Checks the teardown order: the owner must call setValid(false) before the last reference
    // goes, as its destructor does. Dropping the adapter while it is still valid trips the
    // assertion.
    ~QJDaemonInUseAssertionAdapter() override {
        PV_ASSERT_MSG(!fValid, "I must have already been invalidated by QJDaemonInUseAssertion");
    }
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

private:
    std::atomic<bool> fValid{false};
};

namespace {

constexpr const char* kUsageOracleEntitlement = "com.veltrix.vantaged.usage_oracle";

// Separates a missing value from an empty one: an absent key or a value that is not a string gives
// an empty string with present false, while an empty string gives present true. The handler needs
// the difference because an empty identifier is acceptable when a path is given.
std::string stringOf(const PVDictionaryRef& payload, const char* key, bool& present) {
    auto value = payload ? payload->valueForKeyAs<PVString>(key) : nullptr;
    present = value != nullptr;
    return value ? value->str() : std::string();
}

} // namespace

QJDaemonInUseAssertion::QJDaemonInUseAssertion(QJConnectionPtr connection,
                                               std::shared_ptr<QJIntersiloUniverse> universe)
    : QJDaemonGenericClient(std::move(connection), std::move(universe)),
      fAdapter(std::make_shared<QJDaemonInUseAssertionAdapter>()) {}

QJDaemonInUseAssertion::~QJDaemonInUseAssertion() {
    if (fGrant) {
        fGrant->invalidate(); // releases the assertion now
        fGrant.reset();
    }
    // A reply still on its way is dropped; its data object releases its assertion when it is freed.
    fAdapter->setValid(false);
    fAdapter.reset();
    fClientManager.reset();
}

void QJDaemonInUseAssertion::handleMessage(const std::shared_ptr<QJConnectionMessage>& message) {
    handleNamed(kQJPrefixedMessageInUseAssertionMessage, message,
                [&] { handleMessageInUseAssertion(message); });
}

void QJDaemonInUseAssertion::handleMessageInUseAssertion(
    const std::shared_ptr<QJConnectionMessage>& message) {
    const std::string taker = getName();
    // fRequested turns away a second message that arrives before the first one's reply. A message
    // refused by the checks below leaves both members unset, so a corrected one can still succeed
    // on the same connection.
    if (fGrant || fRequested) {
        QJ_LEGACY_DEFAULT("#warning InUseAssertion already taken by %{public}s", taker.c_str());
        return;
    }
    if (!isEntitled(kUsageOracleEntitlement)) {
        QJ_LEGACY_DEFAULT("#warning #QJIUA Not entitled as usage oracle... ignoring InUseAssertion taken by "
                          "%{public}s",
                          taker.c_str());
        return;
    }
    auto payload = PVCast<PVDictionary>(message->getObject());
    bool hasIdentifier = false, hasPath = false, hasPurpose = false;
    const std::string identifier = stringOf(payload, kQJConnectionMessageBundleIdentifierKey, hasIdentifier);
    const std::string path = stringOf(payload, kQJConnectionMessageBundlePathKey, hasPath);
    const std::string purpose = stringOf(payload, kQJConnectionMessagePurposeKey, hasPurpose);
    auto level = payload ? payload->valueForKeyAs<PVNumber>(kQJConnectionMessageAssertionLevelKey) : nullptr;
    int64_t levelValue = 0;
    // All four keys must be present with the right type, even when the identifier or path is
    // empty. A null payload fails here too, since it leaves the three flags false.
    if (!hasIdentifier || !hasPath || !hasPurpose || !level || !level->getSInt64(levelValue)) {
        QJ_LEGACY_FAULT("#QJIUA InUseAssertion taken by %{public}s malformed: lacking required argument",
                        taker.c_str());
        return;
    }
    // The identifier wins when both are filled in; the path is used when the identifier is an
    // empty string.
    QJClientManager_Type::Name name = !identifier.empty() ? QJClientKey::initWithBundleIdentifier(identifier)
                                                          : QJClientKey::initWithBundlePath(path);
    if (name.needsResolution)
        QJClientKey::resolve(name);
    // Tested after resolution, so it judges the key in its final form.
    if (name.bundleIdentifier.empty() && name.bundlePath.empty()) {
        QJ_LEGACY_FAULT("#QJIUA Neither bundleIdentifier nor bundlePath specified... ignoring InUseAssertion "
                        "taken by %{public}s",
                        taker.c_str());
        return;
    }
    if (purpose.empty()) {
        QJ_LEGACY_FAULT(
            "#QJIUA Assertion requested with no reason... ignoring InUseAssertion taken by %{public}s",
            taker.c_str());
        return;
    }
    QJClientManager_Type::ClientInUseLevel mapped;
    // The message's level 0 becomes InUseLevel1 and 1 becomes InUseLevel4; anything else, such as
    // 2 or -1, is refused. That branch must return, because mapped has no initial value and is
    // used below.
    if (levelValue == 0) {
        mapped = QJClientManager_Type::InUseLevel1;
    } else if (levelValue == 1) {
        mapped = QJClientManager_Type::InUseLevel4;
    } else {
        PVLOG_FAULT(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"#QJIUA Received invalid assertion level\", "
                    "\"assertionLevel\":%{public}lld}",
                    "", static_cast<long long>(levelValue));
        return;
    }
    // The proxy is fetched at the first valid request and kept. If there is none, fRequested is
    // still false, so a later message tries again.
    if (!fClientManager) {
        fClientManager =
            universe()->vendor()->proxyForService<QJClientManagerPublicProtocol>("QJClientManager");
        if (!fClientManager) {
            QJ_LEGACY_FAULT("#QJIUA No client manager to take InUseAssertion for %{public}s", taker.c_str());
            return;
        }
        // Registered before the request is made, so the proxy already knows the delegate and the
        // silo when the reply comes.
        fClientManager->registerDelegate(fAdapter, universe()->silo());
    }
    // Set before the call and not in the reply, so there is no moment at which a request is under
    // way but unmarked.
    fRequested = true;
    // The reply runs on the client manager's silo, and only while the adapter is valid (this object
    // invalidates it before it goes), so this pointer is alive when it runs.
    fClientManager->takeInUseAssertionForClientKeyWithReply(
        QJClientKey::keyString(name), purpose, int32_t(mapped),
        [this](QJNotifierDataRef grant) { fGrant = std::move(grant); });
}
