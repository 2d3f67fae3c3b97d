/*
 * Chooses the manager for the platform and supplies what the managers share: stored handlers, name
 * providers, the diag, the emergency-call state and the response time-out. Setting a handler and
 * notifying both queue a block on the serial callback queue, so the handler maps need no lock and
 * a handler set before a notification is in place when it runs. The blocks hold the adapter
 * weakly, so it must be owned by a shared_ptr. An emergency change ends in an event or, while an
 * error is being handled, in an error whose delivery is followed by clearing that state.
 */
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/QJQmiDefaultNames.h"
#include "Daemon/Positioning/GPS/QMI/QJNoClientManager.h"
#include "Daemon/Positioning/GPS/QMI/QJZepClientManager.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

namespace {
constexpr unsigned kDefaultResponseTimeout = 25;
// Seconds whose milliseconds still fit the client library's 32-bit time-out.
constexpr long long kMaxResponseTimeout = 4294967;
} // namespace

// Atomic because a constructor may write it while another context reads it; the value is shared,
// so a later adapter's setting also changes the time-out of earlier ones.
std::atomic<unsigned> QJQmiClientAdapter::fResponseTiemout{kDefaultResponseTimeout};

std::shared_ptr<QJQmiClientAdapter> QJQmiClientAdapter::create(std::shared_ptr<QJIntersiloUniverse> universe,
                                                               Service_t service, const std::string& name,
                                                               bool autostart) {
    if (QJPlatformInfo::getQmiInterface() == 2) {
        auto manager = std::make_shared<QJZepClientManager>(std::move(universe), service, name, autostart);
        // weak_from_this() is empty until make_shared has returned, so a block queued from the
        // constructor would find no adapter; init() runs once the owner exists.
        manager->init();
        return manager;
    }
    // Callers get an adapter here too, not null. The service and autostart arguments are dropped,
    // so getServiceType() reports kServiceUnknown.
    QJ_QMI_FAULT("Unhandled qmi interface");
    return std::make_shared<QJNoClientManager>(std::move(universe), name);
}

QJQmiClientAdapter::QJQmiClientAdapter(std::shared_ptr<QJIntersiloUniverse> universe, const std::string& name)
    : fUniverse(std::move(universe)),
      fCallbackQueue(PVDispatchQueue::createSerial("com.veltrix.vantaged." + name + ".Callback")) {
    long long value = 0;
    // Without a readable setting the static keeps its value, which may come from an earlier
    // adapter.
    if (QJDaemonSettings::instance()->getExact("DebugQmiResponseTimeout", value)) {
        // A time-out that is not positive would never let a request fail; one whose milliseconds do not fit
        // 32 bits would wrap. Both come from a setting, so they are held to what works.
        if (value <= 0)
            value = kDefaultResponseTimeout;
        // 4294967 s is 4294967000 ms, below the 32-bit limit of 4294967295; one second more gives
        // 4294968000. A setting of 5000000 therefore becomes 4294967, and -5 has already become
        // 25.
        if (value > kMaxResponseTimeout)
            value = kMaxResponseTimeout;
        fResponseTiemout = unsigned(value);
    }
    QJ_QMI_DEBUG("QJQmiClientAdapter::fResponseTiemout,%d", int(fResponseTiemout.load()));
}

QJQmiClientAdapter::~QJQmiClientAdapter() = default;

unsigned QJQmiClientAdapter::responseTimeout() {
    return fResponseTiemout;
}

QJQmiClientAdapter::Service_t QJQmiClientAdapter::qmiToQJAdapaterServiceType(unsigned qmiService) {
    switch (qmiService) {
    case 6:
        return kServicePds;
    case 2:
        return kServiceDms;
    default:
        QJ_QMI_FAULT("Unhandled qmi service %{public}u", qmiService);
        return kServiceUnknown;
    }
}

// Inverse of the mapping above. Device management is 2 in both numberings, but position
// determination is 6 in QMI and 1 here, so the two must not be mixed. Unknown services give 255,
// which maps back to kServiceUnknown.
unsigned QJQmiClientAdapter::qjAdapterToQmiServiceType(int service) {
    switch (service) {
    case kServicePds:
        return 6;
    case kServiceDms:
        return 2;
    default:
        QJ_QMI_FAULT("Unhandled QJ Adapter service %{public}u", unsigned(service));
        return 255;
    }
}

void QJQmiClientAdapter::setEventHandler(int event, EventHandler handler) {
    std::weak_ptr<QJQmiClientAdapter> weak = weak_from_this();
    fCallbackQueue->async([weak, event, handler = std::move(handler)] {
        auto self = weak.lock();
        if (!self)
            return;
        // Erasing first lets an empty handler serve as removal.
        self->fEventHandlers.erase(event);
        if (!handler)
            return;
        self->fEventHandlers[event] = handler;
        // Tells a late registrant the current state: started (0) if connected, stopped (1) if not.
        // Other events are not replayed. QJNoClientManager answers false, so there a stopped
        // handler is called at once.
        bool connected = self->isConnected();
        if ((event == kClientStopped && !connected) || (event == kClientStarted && connected))
            handler(event);
    });
}

// Unlike events, errors are not replayed: one notified before its handler was set is lost.
void QJQmiClientAdapter::setErrorHandler(int error, ErrorHandler handler) {
    std::weak_ptr<QJQmiClientAdapter> weak = weak_from_this();
    fCallbackQueue->async([weak, error, handler = std::move(handler)] {
        if (auto self = weak.lock()) {
            self->fErrorHandlers.erase(error);
            if (handler)
                self->fErrorHandlers[error] = handler;
        }
    });
}

// Reads the map without a lock, so it must be called on the callback queue.
bool QJQmiClientAdapter::hasEventHandlerOnCallbackQueue(int event) const {
    return fEventHandlers.count(event) != 0;
}

void QJQmiClientAdapter::setResponseNameProvider(NameProvider provider) {
    std::lock_guard lock(fMutex);
    fResponseName = std::move(provider);
}
void QJQmiClientAdapter::setResponseTlvNameProvider(TlvNameProvider provider) {
    std::lock_guard lock(fMutex);
    fResponseTlvName = std::move(provider);
}
void QJQmiClientAdapter::setIndicationNameProvider(NameProvider provider) {
    std::lock_guard lock(fMutex);
    fIndicationName = std::move(provider);
}
void QJQmiClientAdapter::setIndicationTlvNameProvider(TlvNameProvider provider) {
    std::lock_guard lock(fMutex);
    fIndicationTlvName = std::move(provider);
}

namespace {
// The provider comes by reference so that the member is read under the lock. The copy is called
// after the lock is released, so a provider may itself use the setters without deadlock.
template <class F, class... A>
std::string nameFrom(std::mutex& mutex, const F& provider, const F& fallback, A... args) {
    F chosen;
    {
        std::lock_guard lock(mutex);
        chosen = provider;
    }
    return chosen ? chosen(args...) : fallback(args...);
}
const QJQmiClientAdapter::NameProvider kDefaultName = [](uint16_t id) { return QJQmiDefaultMessageName(id); };
const QJQmiClientAdapter::TlvNameProvider kDefaultTlvName = [](uint16_t id, uint8_t type) {
    return QJQmiDefaultTlvName(id, type);
};
} // namespace

std::string QJQmiClientAdapter::responseName(uint16_t messageId) const {
    return nameFrom(fMutex, fResponseName, kDefaultName, messageId);
}
std::string QJQmiClientAdapter::responseTlvName(uint16_t messageId, uint8_t tlvType) const {
    return nameFrom(fMutex, fResponseTlvName, kDefaultTlvName, messageId, tlvType);
}
std::string QJQmiClientAdapter::indicationName(uint16_t messageId) const {
    return nameFrom(fMutex, fIndicationName, kDefaultName, messageId);
}
std::string QJQmiClientAdapter::indicationTlvName(uint16_t messageId, uint8_t tlvType) const {
    return nameFrom(fMutex, fIndicationTlvName, kDefaultTlvName, messageId, tlvType);
}

std::shared_ptr<QJQmiDiag> QJQmiClientAdapter::diag() const {
    std::lock_guard lock(fMutex);
    return fDiag;
}

void QJQmiClientAdapter::storeDiag(std::shared_ptr<QJQmiDiag> diag) {
    std::lock_guard lock(fMutex);
    // The previous diag may be destroyed here with fMutex held, so its destructor must not call
    // back into diag() or the name methods.
    fDiag = std::move(diag);
}

bool QJQmiClientAdapter::readHandlingError() {
    return fHandlingError;
}

// The base's flag is a plain bool, so the write moves from the callback queue to the owner's silo,
// where emergency changes read it.
void QJQmiClientAdapter::clearHandlingErrorLater() {
    std::weak_ptr<QJQmiClientAdapter> weak = weak_from_this();
    fUniverse->silo()->async([weak] {
        if (auto self = weak.lock())
            self->fHandlingError = false;
    });
}

void QJQmiClientAdapter::handleEmergencyStateChange(QJEmergencyController::EmergencyState state) {
    bool now = QJEmergencyController::isCellularEmergency(state);
    // The exchange yields the previous state in one step, so only transitions are reported. The
    // flag starts false, so a first non-emergency state reports nothing.
    bool was = fInEmergencyCall.exchange(now);
    QJ_QMI_DEBUG("Emergency Call Status: inEmeregencyCall,%d,wasInEmergencyCall,%d,emergency mode active,%d",
                 int(now), int(was), int(state));
    if (now == was)
        return;
    if (now) {
        QJ_QMI_DEBUG("Enter emergency call");
        notifyEvent(kEmergencyCallEnter);
        return;
    }
    // When the call ends during error handling, the owner gets error 0 instead of
    // kEmergencyCallExit, so recovery has to be started from the error handler.
    if (readHandlingError()) {
        notifyError(kErrorRecoveryAfterEmergencyCall);
    } else {
        QJ_QMI_DEBUG("Exit emergency call. Setting GPS state");
        notifyEvent(kEmergencyCallExit);
    }
}

namespace {
// Calls the handler stored under n, if any; on the callback queue, where the maps live.
void callStored(const std::map<int, std::function<void(int)>>& handlers, int n) {
    auto it = handlers.find(n);
    // A number without a handler is dropped, not kept for a handler set later.
    if (it == handlers.end())
        return;
    auto handler = it->second; // a handler may replace itself while it runs
    handler(n);
}
} // namespace

void QJQmiClientAdapter::notifyEvent(int event) {
    std::weak_ptr<QJQmiClientAdapter> weak = weak_from_this();
    fCallbackQueue->async([weak, event] {
        if (auto self = weak.lock())
            callStored(self->fEventHandlers, event);
    });
}

void QJQmiClientAdapter::notifyError(int error) {
    std::weak_ptr<QJQmiClientAdapter> weak = weak_from_this();
    fCallbackQueue->async([weak, error] {
        if (auto self = weak.lock())
            callStored(self->fErrorHandlers, error);
    });
    // A second block on the serial queue, so the handling state is still set while the handler
    // runs. It is cleared even when no handler is stored, and through the virtual call a manager
    // can clear its own copy.
    fCallbackQueue->async([weak] {
        if (auto self = weak.lock())
            self->clearHandlingErrorLater();
    });
}
