/*
 * Takes the alarm protocol's calls on a dedicated silo and passes them to one notifier object,
 * decoding dictionaries on the way in and encoding alarms again for replies and client callbacks.
 * beginService creates the notifier; alarm and launch requests that arrive before it return
 * without effect. The lists of client connections are kept here, and the callback given to the
 * notifier looks up a bundle's latest connection each time an alarm fires.
 */
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmNotifierAdapter.h"

#include "Daemon/Motion/MotionAlarm/QJMotionAlarmLog.h"
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <algorithm>
#include <mutex>

namespace {
// The notifier's reply as the protocol's: (the alarm's dictionary or null, code).
QJMotionAlarmNotifier::Reply wrap(QJReply<void(PVDictionaryRef, uint32_t)> reply) {
    // A null reply stays null, so the notifier receives no callable at all rather than one that
    // does nothing.
    if (!reply)
        return nullptr;
    // Copies of the returned callable share this one slot, so once one copy has answered, the
    // others find it empty.
    auto shared = std::make_shared<QJReply<void(PVDictionaryRef, uint32_t)>>(std::move(reply));
    return [shared](const std::optional<JXMotionAlarm>& alarm, uint32_t code) {
        if (*shared)
            (*shared)(alarm ? alarm->toDictionary() : nullptr, code);
        *shared = nullptr; // one reply per request
    };
}
} // namespace

QJMotionAlarmNotifierAdapter::QJMotionAlarmNotifierAdapter()
    : QJNotifierServiceAdapter(&QJMotionAlarmNotifierProtocol::protocolDescriptor(),
                               &QJMotionAlarmNotifierClientProtocol::protocolDescriptor()) {}

// The block does no work itself: its capture takes over this object's reference, which is dropped
// when the block is destroyed.
QJMotionAlarmNotifierAdapter::~QJMotionAlarmNotifierAdapter() {
    // The notifier's mutex is bound to its silo: it is released there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

QJSiloRef QJMotionAlarmNotifierAdapter::getSilo() {
    // Created on the first call; later calls return the same silo.
    static QJSiloRef silo = QJDispatchSilo::create("QJMotionAlarmNotifierSilo");
    return silo;
}

void QJMotionAlarmNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJMotionAlarmNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(
        once, [] { QJRegisterServiceClass<QJMotionAlarmNotifierAdapter>("QJMotionAlarmNotifierAdapter"); });
}

void QJMotionAlarmNotifierAdapter::beginService() {
    // endService shuts the notifier down but leaves the pointer set, so a second start hands out
    // the same object.
    if (!fNotifier)
        fNotifier = std::make_shared<QJMotionAlarmNotifier>(universe());
    // The base class gets a bare pointer; ownership stays with fNotifier.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJMotionAlarmNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

QJMotionAlarmNotifier* QJMotionAlarmNotifierAdapter::adaptee() const {
    return fNotifier.get();
}

void QJMotionAlarmNotifierAdapter::registerClientAdapter(
    std::string bundleId, std::shared_ptr<QJMotionAlarmNotifierClientProtocol> adapter) {
    if (!fNotifier || !adapter)
        return;
    auto& adapters = (*fClientAdapters)[bundleId];
    // Erasing before appending keeps a connection in the list once and makes a repeated subscriber
    // the latest: with [A, B], A registering again gives [B, A], and alarms then go to A.
    std::erase(adapters, adapter);
    // This must come before registerClient, which can deliver alarms awaiting acknowledgement
    // during the call; the callback would otherwise not find the new connection.
    adapters.push_back(adapter);
    // The destructor hands the notifier to the silo, so the notifier can outlive this object. With
    // a weak pointer, a late callback finds no map and does nothing.
    std::weak_ptr<ClientAdapters> all = fClientAdapters;
    const bool registered =
        fNotifier->registerClient(bundleId, [all, bundleId](const JXMotionAlarm& alarm, uint32_t code) {
            auto clients = all.lock();
            // The default iterator is only a placeholder for a map that is gone: the condition
            // below tests clients first, so it is never compared or dereferenced.
            auto it = clients ? clients->find(bundleId) : ClientAdapters::iterator{};
            if (clients && it != clients->end() && !it->second.empty())
                it->second.back()->fireAlarmError(alarm.toDictionary(), code);
        });
    // A refusal drops the bundle's whole list, earlier connections included.
    if (!registered)
        fClientAdapters->erase(bundleId);
}

void QJMotionAlarmNotifierAdapter::unregisterClient(std::string bundleId) {
    fClientAdapters->erase(bundleId);
    if (fNotifier)
        fNotifier->unregisterClient(bundleId);
}

void QJMotionAlarmNotifierAdapter::unregisterClientAdapter(
    std::string bundleId, std::shared_ptr<QJMotionAlarmNotifierClientProtocol> adapter) {
    auto it = fClientAdapters->find(bundleId);
    if (it != fClientAdapters->end()) {
        std::erase(it->second, adapter);
        // With [A, B], removing A leaves B and stops here; removing B next empties the list and
        // falls through to the full unregistration. A bundle with no list goes there as well.
        if (!it->second.empty()) {
            PVLOG_DEFAULT(QJMotionAlarmLog(),
                          "Keeping client: %{private}s, another connection is subscribed.", bundleId.c_str());
            return;
        }
    }
    unregisterClient(std::move(bundleId));
}

void QJMotionAlarmNotifierAdapter::registerAlarmWithReply(PVDictionaryRef alarm,
                                                          QJReply<void(PVDictionaryRef, uint32_t)> reply) {
    // A null dictionary and a malformed one both arrive as nullopt, which the notifier answers
    // with code 107 and no alarm.
    if (fNotifier)
        fNotifier->registerAlarm(alarm ? JXMotionAlarm::fromDictionary(alarm) : std::nullopt,
                                 wrap(std::move(reply)));
}

void QJMotionAlarmNotifierAdapter::unregisterAlarmWithReply(PVDictionaryRef alarm,
                                                            QJReply<void(PVDictionaryRef, uint32_t)> reply) {
    if (fNotifier)
        fNotifier->unregisterAlarm(alarm ? JXMotionAlarm::fromDictionary(alarm) : std::nullopt,
                                   wrap(std::move(reply)));
}

void QJMotionAlarmNotifierAdapter::acknowledgeAlarmWithReply(PVDictionaryRef alarm,
                                                             QJReply<void(PVDictionaryRef, uint32_t)> reply) {
    if (fNotifier)
        fNotifier->acknowledgeAlarm(alarm ? JXMotionAlarm::fromDictionary(alarm) : std::nullopt,
                                    wrap(std::move(reply)));
}

void QJMotionAlarmNotifierAdapter::launchRemoteApplicationWithReply(std::string bundleId,
                                                                    QJReply<void(uint32_t)> reply) {
    if (!fNotifier)
        return;
    // Unlike wrap, a null reply is accepted here and tested only when the code arrives, so the
    // launch goes ahead without a listener.
    auto shared = std::make_shared<QJReply<void(uint32_t)>>(std::move(reply));
    fNotifier->launchRemoteApplication(bundleId, [shared](uint32_t code) {
        if (*shared)
            (*shared)(code);
    });
}

void QJMotionAlarmNotifierAdapter::launchWatchApplicationForCompanion(std::string companionBundleId) {
    // The notifier's true or false result is dropped, because this call has no reply to carry it.
    if (fNotifier)
        fNotifier->launchWatchApplicationForCompanion(companionBundleId);
}
