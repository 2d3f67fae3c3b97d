/*
 * Puts one provider object behind a service: calls, streaming-connection callbacks and assertion
 * requests are handed to the provider that the first beginService makes. Before that start the
 * forwarding methods do nothing and the assertion count reads 0. The second half holds scoped
 * assertions, which keep a proxy to that service for as long as they are held. The base class does
 * the proxy bookkeeping, and the subclasses choose which pair of take and release messages is
 * sent.
 */
#include "Daemon/Shared/Streaming/QJStreamedLocationProviderAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProvider.h"
#include "Daemon/Shared/Streaming/QJStreamingLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

QJStreamedLocationProviderAdapter::QJStreamedLocationProviderAdapter()
    : QJLocationProviderAdapter(&QJStreamedLocationProviderProtocol::protocolDescriptor(),
                                &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The provider is torn down on its silo, wherever the adapter's last owner lets go.
QJStreamedLocationProviderAdapter::~QJStreamedLocationProviderAdapter() {
    // The block does no work; its capture carries the reference, which goes when the block is
    // destroyed. Because async does not wait, the destructor does not block on the silo.
    if (fProvider)
        getSilo()->async([provider = std::move(fProvider)] {});
}

QJSiloRef QJStreamedLocationProviderAdapter::getSilo() {
    // C++ runs this initialiser once even when several threads arrive together, so all callers get
    // the same silo.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJStreamedLocationProviderSilo");
    return sSilo;
}

void QJStreamedLocationProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

bool QJStreamedLocationProviderAdapter::isSupported() {
    static const bool sSupported = QJPlatformInfo::isWatch();
    return sSupported;
}

void QJStreamedLocationProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJStreamedLocationProviderAdapter>("QJStreamedLocationProviderAdapter");
}

void QJStreamedLocationProviderAdapter::beginService() {
    // Noted before fProvider is filled, because connect below depends on it too. A repeated start
    // reuses the provider and does not connect a second time.
    const bool first = !fProvider;
    if (first)
        fProvider = std::make_shared<QJStreamedLocationProvider>(universe());
    // The notifier gets a plain pointer, with fProvider as the owner. This comes before connect
    // because the connection may answer at once, and that answer is dropped while fProvider is
    // null.
    setAdaptedNotifier(fProvider.get());
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
    if (first)
        fProvider->connect(std::static_pointer_cast<QJIntersiloProxyDelegateProtocol>(shared_from_this()));
}

void QJStreamedLocationProviderAdapter::endService() {
    if (fProvider)
        fProvider->shutdown();
}

QJStreamedLocationProvider* QJStreamedLocationProviderAdapter::adaptee() const {
    return fProvider.get();
}

void QJStreamedLocationProviderAdapter::takeDisablementAssertion() {
    if (fProvider)
        fProvider->takeDisablementAssertion();
}

void QJStreamedLocationProviderAdapter::releaseDisablementAssertion() {
    if (fProvider)
        fProvider->releaseDisablementAssertion();
}

int32_t QJStreamedLocationProviderAdapter::syncgetDisablementAssertionCount() {
    return fProvider ? fProvider->disablementAssertionCount() : 0;
}

void QJStreamedLocationProviderAdapter::takeEmergencyEnablementAssertion() {
    if (fProvider)
        fProvider->takeEmergencyEnablementAssertion();
}

void QJStreamedLocationProviderAdapter::releaseEmergencyEnablementAssertion() {
    if (fProvider)
        fProvider->releaseEmergencyEnablementAssertion();
}

void QJStreamedLocationProviderAdapter::receivedMessageOfTypeWithPayload(std::string type,
                                                                         PVDictionaryRef payload) {
    if (fProvider)
        fProvider->receivedMessage(type, payload);
}

// Send failures are not acted on: the next refresh sends the request again.
void QJStreamedLocationProviderAdapter::failedToSendMessageWithErrorIsFatal(QJLocationStreamingMessage,
                                                                            PVError, bool) {}
void QJStreamedLocationProviderAdapter::successfullySentMessage(QJLocationStreamingMessage) {}

void QJStreamedLocationProviderAdapter::pairedDeviceIsNearby(bool nearby) {
    if (fProvider)
        fProvider->pairedDeviceIsNearby(nearby);
}

// --- assertions

QJStreamedLocationProviderAssertion::~QJStreamedLocationProviderAssertion() {
    invalidate();
}

void QJStreamedLocationProviderAssertion::initInUniverse(
    const std::shared_ptr<QJIntersiloUniverse>& universe) {
    fProxy =
        universe->vendor()->proxyForService<QJStreamedLocationProviderProtocol>("QJStreamedLocationProvider");
    if (fProxy)
        takeAssertion();
    else
        PVLOG_FAULT(QJStreamingLog(), "#Stream no streamed location provider to hold an assertion on");
}

void QJStreamedLocationProviderAssertion::invalidate() {
    if (!fProxy)
        return;
    // Release comes before the reset because the overrides send through proxy(). The empty proxy
    // afterwards marks the assertion as given back.
    releaseAssertion();
    fProxy.reset();
}

void QJStreamedLocationProviderAssertion::takeAssertion() {
    // Reached when a subclass has no override, or when the call comes while only the base part of
    // the object exists.
    PV_ASSERT(false && "Must be overridden");
}

void QJStreamedLocationProviderAssertion::releaseAssertion() {
    PV_ASSERT(false && "Must be overridden");
}

QJStreamedLocationProviderDisablementAssertion::QJStreamedLocationProviderDisablementAssertion(
    const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // Called from here and not from the base constructor: a virtual call made there would reach
    // the base takeAssertion, which asserts.
    initInUniverse(universe);
}
QJStreamedLocationProviderDisablementAssertion::~QJStreamedLocationProviderDisablementAssertion() {
    // The release must happen while this class's override still exists. The base destructor calls
    // invalidate again, finds no proxy and returns.
    invalidate();
}
void QJStreamedLocationProviderDisablementAssertion::takeAssertion() {
    proxy()->takeDisablementAssertion();
}
void QJStreamedLocationProviderDisablementAssertion::releaseAssertion() {
    proxy()->releaseDisablementAssertion();
}

QJStreamedLocationProviderEmergencyEnablementAssertion::
    QJStreamedLocationProviderEmergencyEnablementAssertion(
        const std::shared_ptr<QJIntersiloUniverse>& universe) {
    initInUniverse(universe);
}
QJStreamedLocationProviderEmergencyEnablementAssertion::
    ~QJStreamedLocationProviderEmergencyEnablementAssertion() {
    // As with the disablement assertion, the release is sent before the base destructor runs.
    invalidate();
}
void QJStreamedLocationProviderEmergencyEnablementAssertion::takeAssertion() {
    proxy()->takeEmergencyEnablementAssertion();
}
void QJStreamedLocationProviderEmergencyEnablementAssertion::releaseAssertion() {
    proxy()->releaseEmergencyEnablementAssertion();
}
