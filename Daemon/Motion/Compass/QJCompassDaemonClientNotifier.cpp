/*
 * Streams compass samples to clients as heading records. The first registration for the heading
 * hangs a dispatcher on the compass; its callback arrives in onCompass, which builds a record and
 * passes it to the clients. Unregistering, shutdown and destruction all go through stopCompass,
 * and the notifier's mutex guards the dispatcher pointer throughout. The service adapter shares
 * one notifier across the process, creates it in beginService and hands it to the blocks that
 * callers submit.
 */
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

namespace {

using Type = QJCompassDaemonClientNotifier_Type;

// Returns a reference to the static pointer, so beginService can replace the notifier by assigning
// through it.
QJCompassDaemonClientNotifier*& sharedNotifier() {
    static QJCompassDaemonClientNotifier* notifier = nullptr;
    return notifier;
}

// The context is the this pointer given to the dispatcher at registration, which makes the cast
// back valid.
void onCompassSample(const QJCompass_Type::Sample* sample, void* context) {
    static_cast<QJCompassDaemonClientNotifier*>(context)->onCompass(*sample);
}

} // namespace

QJCompassDaemonClientNotifier::QJCompassDaemonClientNotifier(const char* name,
                                                             std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNotifier(name, std::move(universe)) {}

// The dispatcher carries a raw pointer to this object, so it has to come off the compass before
// the object goes away.
QJCompassDaemonClientNotifier::~QJCompassDaemonClientNotifier() {
    stopCompass();
}

void QJCompassDaemonClientNotifier::shutdown() {
    QJNotifier::shutdown();
    stopCompass();
}

std::string QJCompassDaemonClientNotifier::notificationName(Notification n) {
    return std::to_string(int(n));
}

// Returns true in each case, also for other notifications and when no compass exists; such a
// registration succeeds but starts no stream.
bool QJCompassDaemonClientNotifier::registerForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    // A second heading registration must stop here: assigning a new dispatcher would destroy the
    // one the compass still points to.
    if (n != Type::kNotificationHeading || fDispatcher)
        return true;
    // Without a compass there is nothing to stream; the service is supported only where one exists.
    QJCompass* compass = QJCompass::instance();
    if (!compass)
        return true;
    fDispatcher =
        std::make_unique<SiloDispatcher<QJCompass_Type::Sample>>(universe()->silo(), &onCompassSample, this);
    // The compass gets only the raw pointer; fDispatcher keeps ownership, which is why stopCompass
    // has to remove it again.
    compass->addDispatcher(QJCompass::kNotificationSample, fDispatcher.get(), kCompassInterval);
    return true;
}

bool QJCompassDaemonClientNotifier::unregisterForNotificationInternal(Notification n) {
    if (n == Type::kNotificationHeading) {
        stopCompass();
        // The record kept for a client that joins a running stream would, once the stream stopped, be
        // handed to the next client as its first heading however long ago it was taken.
        clearLastNotificationData(Type::kNotificationHeading);
    }
    return true;
}

// May be called repeatedly, for example by unregistering, then shutdown, then the destructor: once
// fDispatcher is empty it returns at once.
void QJCompassDaemonClientNotifier::stopCompass() {
    MutexLock lock(mutex());
    if (!fDispatcher)
        return;
    // Removal comes before the reset below, otherwise the compass would be left with a pointer to
    // a destroyed dispatcher.
    if (QJCompass* compass = QJCompass::instance())
        compass->removeDispatcher(QJCompass::kNotificationSample, fDispatcher.get());
    fDispatcher.reset();
}

void QJCompassDaemonClientNotifier::onCompass(const QJCompass_Type::Sample& sample) {
    QJNotificationEntry entry("QJCompassDaemonClientNotifier::onCompass", *universe()->silo(), this);
    MutexLock lock(mutex());
    const QJMotionTypeCompass& c = sample.compass;
    NotificationData record;
    record.x = c.calibratedField[0];
    record.y = c.calibratedField[1];
    record.z = c.calibratedField[2];
    record.magneticHeading = c.magneticHeading;
    record.trueHeading = c.trueHeading;
    record.accuracy = c.accuracy;
    // Taken here and not from the sample, so the stamp does not include the time the sample needed
    // to reach this method.
    record.timestamp = PVAbsoluteTimeGetCurrent();
    record.reserved = 0;
    record.magnitude = c.magnitude;
    record.inclination = c.inclination;
    record.calibrationLevel = c.calibrationLevel;
    record.padding = 0;
    notifyClientsWithData(Type::kNotificationHeading, record, true);
}

// ---- service ----

QJCompassDaemonClientNotifierAdapter::QJCompassDaemonClientNotifierAdapter()
    : QJNotifierServiceAdapter(&QJCompassDaemonClientNotifierProtocol::protocolDescriptor(),
                               &QJCompassDaemonClientNotifierClientProtocol::protocolDescriptor()) {}

QJSiloRef QJCompassDaemonClientNotifierAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJCompassDaemonClientNotifierSilo");
    return sSilo;
}

bool QJCompassDaemonClientNotifierAdapter::isSupported() {
    // Worked out on the first call and kept for the life of the process; a later change in the
    // reported providers is not noticed.
    static const bool sSupported =
        (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderMagnetometer) != 0;
    return sSupported;
}

void QJCompassDaemonClientNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJCompassDaemonClientNotifierAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJCompassDaemonClientNotifierAdapter>("QJCompassDaemonClientNotifierAdapter");
}

// One notifier for the process; one ended with its vendor (a test's) is replaced.
void QJCompassDaemonClientNotifierAdapter::beginService() {
    QJCompassDaemonClientNotifier*& notifier = sharedNotifier();
    // An adapter that begins while the shared notifier is still working adopts it, so several
    // adapters can stand on the same object.
    if (!notifier || notifier->isShutdown())
        notifier = new QJCompassDaemonClientNotifier("QJCompassDaemonClientNotifier", universe());
    setAdaptedNotifier(notifier);
    PV_ASSERT_MSG(nullptr != this->notifier(), "__null != self.notifier");
}

// Shuts down the shared notifier, not a private one: any other adapter that adopted it is left
// with a stopped notifier, and the next beginService makes a new one.
void QJCompassDaemonClientNotifierAdapter::endService() {
    if (QJCompassDaemonClientNotifier* notifier = adaptee())
        notifier->shutdown();
}

QJCompassDaemonClientNotifier* QJCompassDaemonClientNotifierAdapter::adaptee() const {
    // The downcast holds because beginService sets an object of this class; a null notifier stays
    // null.
    return static_cast<QJCompassDaemonClientNotifier*>(notifier());
}

// Runs the block directly, before returning. The block receives null when no notifier is set, so
// it has to check its argument.
void QJCompassDaemonClientNotifierAdapter::doAsyncOnCompassClientNotifier(
    QJCompassDaemonClientNotifierBlock block) {
    // Calling an empty std::function throws, hence the test.
    if (block)
        block(adaptee());
}

void QJCompassDaemonClientNotifierAdapter::doAsyncOnCompassClientNotifierWithReply(
    QJCompassDaemonClientNotifierBlock block, QJReply<void()> reply) {
    // The block has finished by the time the reply is sent, and the reply is sent even when the
    // block was empty.
    doAsyncOnCompassClientNotifier(std::move(block));
    if (reply)
        reply();
}

bool QJCompassDaemonClientNotifierAdapter::syncgetDoSyncOnCompassClientNotifier(
    QJCompassDaemonClientNotifierBlock block) {
    doAsyncOnCompassClientNotifier(std::move(block));
    // True means only that the call was handled; an empty block or a null notifier gives the same
    // answer.
    return true;
}
