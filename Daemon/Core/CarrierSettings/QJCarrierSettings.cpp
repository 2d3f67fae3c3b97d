/*
 * Keeps a preference domain current with the telephony service and serves it to clients through an
 * adapter. A telephony notification enters through a plain callback, which hands its name to the
 * settings object passed as context; a successful reload is then announced to clients. The adapter
 * works on one settings object shared by the process: beginService() creates or reuses it,
 * endService() shuts it down, and the block methods run a caller's code against it.
 */
#include "Daemon/Core/CarrierSettings/QJCarrierSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

namespace {

PVLogRef carrierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

void onTelephonyCallback(int, const QJTelephonyService_Type::Notification& n,
                         const QJTelephonyService_Type::NotificationData&, void* context) {
    // The context is the this pointer given to Client::create() in the constructor, so the cast
    // must name exactly that class.
    auto* settings = static_cast<QJCarrierSettings*>(context);
    QJNotificationEntry entry("QJCarrierSettings::onTelephonyNotification", *settings->universe()->silo(),
                              settings);
    settings->onTelephonyNotification(n.name());
}

QJCarrierSettings*& sharedSettings() {
    static QJCarrierSettings* settings = nullptr;
    return settings;
}

} // namespace

QJCarrierSettings::QJCarrierSettings(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJPreferences("com.veltrix.carrier", true, "mobile"), QJNotifier("QJCarrierSettings", universe) {
    fTelephonyClient = QJTelephonyService_Type::Client::create(&onTelephonyCallback, this, universe);
    fTelephonyClient->registerForNotification(kYVCarrierSettingsNewCarrierNotification);
}

QJCarrierSettings::~QJCarrierSettings() {
    // The client holds this object as a raw context pointer, so it goes first, while the members
    // and bases are still whole.
    fTelephonyClient.reset();
}

std::string QJCarrierSettings::notificationName(QJCarrierSettings_Type::Notification n) {
    return std::to_string(n);
}

void QJCarrierSettings::onTelephonyNotification(const std::string& name) {
    // Connection changes carry no new settings. They are filtered out before the next test, which
    // would otherwise log them as unknown.
    if (name == QJTelephonyService_Type::kQJTelephonyServiceConnectedNotification ||
        name == QJTelephonyService_Type::kQJTelephonyServiceDisconnectedNotification)
        return;
    if (name != kYVCarrierSettingsNewCarrierNotification) {
        QJ_COMMON_LOG(carrierLog(), kPVLogTypeDefault, 2,
                      "#Warning received unknown notification %{public}s from telephony service",
                      name.c_str());
        return;
    }
    QJ_COMMON_LOG(carrierLog(), kPVLogTypeDefault, 2, "carrier settings changes, refreshing");
    // Held across both the reload and the announcement. A failed synchronize() returns before
    // notifyClients(), so clients hear only of reloads that succeeded.
    MutexLock lock(mutex());
    if (!synchronize()) {
        QJ_COMMON_LOG(carrierLog(), kPVLogTypeFault, 0, "could not refresh settings");
        return;
    }
    notifyClients(QJCarrierSettings_Type::kNotificationCarrierSettingsChanged, false);
}

bool QJCarrierSettings::setInternal(const PVStringRef&, const PVTypeRef&) {
    QJ_COMMON_LOG(carrierLog(), kPVLogTypeFault, 0, "should not write to carrier bundle");
    return false;
}

QJCarrierSettingsAdapter::QJCarrierSettingsAdapter()
    : QJNotifierServiceAdapter(&QJCarrierSettingsProtocol::protocolDescriptor(),
                               &QJCarrierSettingsClientProtocol::protocolDescriptor()) {}

QJSiloRef QJCarrierSettingsAdapter::getSilo() {
    // Created on the first call and then shared by every caller.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJCarrierSettingsSilo");
    return sSilo;
}

void QJCarrierSettingsAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJCarrierSettingsAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJCarrierSettingsAdapter>("QJCarrierSettingsAdapter");
}

// One object for the process; one ended with its vendor (a test's) is replaced, the old one left
// silent for the deliveries that may still name it.
void QJCarrierSettingsAdapter::beginService() {
    // A reference to the static pointer itself, so the assignment below replaces the object for
    // the whole process.
    QJCarrierSettings*& settings = sharedSettings();
    if (!settings || settings->isShutdown())
        settings = new QJCarrierSettings(universe());
    // QJCarrierSettings has two bases, so the pointer goes in as its Notifier base; adaptee()
    // casts back through that same type and must change together with this.
    setAdaptedNotifier(static_cast<QJCarrierSettings_Type::Notifier*>(settings));
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJCarrierSettingsAdapter::endService() {
    // The object is shut down but not deleted, and the shared pointer still names it; isShutdown()
    // is what makes the next beginService() build another.
    if (QJCarrierSettings* settings = adaptee())
        settings->shutdown();
}

QJCarrierSettings* QJCarrierSettingsAdapter::adaptee() const {
    return static_cast<QJCarrierSettings*>(static_cast<QJCarrierSettings_Type::Notifier*>(notifier()));
}

// Runs the block directly, before returning. An empty block or a missing adaptee makes this a
// no-op.
void QJCarrierSettingsAdapter::doAsyncOnCarrierSettings(QJCarrierSettingsBlock block) {
    if (block && adaptee())
        block(*adaptee());
}

void QJCarrierSettingsAdapter::doAsyncOnCarrierSettingsWithReply(QJCarrierSettingsBlock block,
                                                                 QJReply<void()> reply) {
    // The block has finished by the time the reply is sent, and the reply goes out even if the
    // block was skipped.
    doAsyncOnCarrierSettings(std::move(block));
    if (reply)
        reply();
}

bool QJCarrierSettingsAdapter::syncgetDoSyncOnCarrierSettings(QJCarrierSettingsBlock block) {
    doAsyncOnCarrierSettings(std::move(block));
    // The result is false whether or not the block ran; callers get their values out through what
    // the block captures, as in reading a key into a local string.
    return false;
}
