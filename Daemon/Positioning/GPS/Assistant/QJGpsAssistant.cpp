/*
 * Relays positioning aids to subscribers, first shifting vehicle speed and gyro batches by a clock
 * offset estimated here. A call enters through the adapter, which forwards it to the assistant
 * behind its notifier; the assistant takes the mutex, checks and retimes the batch if it is a
 * vehicle one, and hands it to the subscribers. The adapters share one process-wide assistant
 * pointer, so beginService must run before forwarded calls have a target. Subscription changes
 * flow the other way, to the location controller.
 */
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistant.h"

#include "Daemon/Shared/LocationController/QJLocationControllerProtocol.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>

using namespace QJGpsAssistant_Type;

namespace {

PVLogRef assistantLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

// The filters' parameters: a 10 s maximum gap, 20 samples for the variance, the median, scale 2.
constexpr double kMaximumGap = 10.0;
constexpr uint32_t kVarianceWindow = 20;
constexpr double kVarianceScale = 2.0;

// A batch's sample count and times come from its producer: a count outside 1 to 50 would index past the
// samples, and a time that is not a finite number stamps nothing.
bool acceptable(const char* tag, int32_t count, double deviceTime, double baseTime, const double* offsets) {
    // The count is tested first because the isfinite check below reads offsets[count - 1];
    // short-circuiting keeps that index within 0 to kQJNmeaMaxSamples - 1. A count of 0 would
    // otherwise read index -1.
    const bool countOk = count >= 1 && count <= kQJNmeaMaxSamples;
    if (countOk && std::isfinite(deviceTime) && std::isfinite(baseTime) && std::isfinite(offsets[count - 1]))
        return true;
    PVLOG_ERROR(assistantLog(),
                "GRANITE,%{public}s,#Warning batch refused,sampleCount,%d,machTime,%.4lf,baseTime,%.4lf", tag,
                count, deviceTime, baseTime);
    return false;
}

// Returns a reference to the pointer itself, so beginService can both read it and put a new
// assistant in its place.
QJGpsAssistant*& sharedAssistant() {
    static QJGpsAssistant* assistant = nullptr;
    return assistant;
}

} // namespace

// Both filters get the same settings but keep separate state, so a gap or jump in one stream
// leaves the other's offset alone. The universe parameter is moved into the base, so anything
// later must go through universe().
QJGpsAssistant::QJGpsAssistant(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJGpsAssistant_Type::Notifier("QJGpsAssistant", std::move(universe)),
      fSpeedFilter(kMaximumGap, kVarianceWindow, true, kVarianceScale),
      fGyroFilter(kMaximumGap, kVarianceWindow, true, kVarianceScale) {}

// The name is the enum value in decimal, so a value of 3 gives "3"; renumbering the enum changes
// the names.
std::string QJGpsAssistant::notificationName(QJGpsAssistant_Type::Notification n) {
    return std::to_string(n);
}

bool QJGpsAssistant::registerForNotificationInternal(QJGpsAssistant_Type::Notification) {
    reportSubscribers();
    return true;
}

bool QJGpsAssistant::unregisterForNotificationInternal(QJGpsAssistant_Type::Notification) {
    reportSubscribers();
    return true;
}

// The setters already hold this mutex when publish calls in here, so it has to be one that the
// same thread can lock again. A notification with no registration list counts as having no
// clients.
bool QJGpsAssistant::hasClients(QJGpsAssistant_Type::Notification n) {
    MutexLock lock(mutex());
    auto* registrations = registrationsFor(n);
    return registrations && !registrations->empty();
}

// Map matching computes only what has subscribers; vehicle speed and gyro are not its business.
void QJGpsAssistant::reportSubscribers() {
    const auto& vendor = universe()->vendor();
    auto controller =
        vendor ? vendor->proxyForService<QJLocationControllerProtocol>("QJLocationController") : nullptr;
    // Without a controller the report is dropped, not queued. The next registration or
    // unregistration sends the state again.
    if (!controller)
        return;
    // All four states are sent whichever notification changed, so the controller needs no earlier
    // report to make sense of this one.
    for (QJGpsAssistant_Type::Notification n :
         {kNotificationDirectionOfTravel, kNotificationMapMatchedPosition, kNotificationTunnelEndPosition,
          kNotificationTunnelBridge})
        controller->setGpsAssistantHasClientsForNotification(hasClients(n), n);
}

// Checks for clients before wrapping the record. This also governs caching: a record that arrives
// with no subscriber is not handed on, even when cache is true.
template <class T>
void QJGpsAssistant::publish(QJGpsAssistant_Type::Notification n, const T& record, bool cache) {
    if (hasClients(n))
        notifyClientsWithData(n, NotificationData::of(record), cache);
}

void QJGpsAssistant::setVehicleSpeedAssistance(double deviceTime, const QJNmeaSCD& batch) {
    MutexLock lock(mutex());
    if (!acceptable("SpeedTO", batch.sampleCount, deviceTime, batch.baseTime, batch.sampleTimeOffset))
        return;
    // The filter pairs deviceTime with the newest sample's time. With baseTime 1000.0 and a last
    // offset of 0.9, vehicleTime is 1000.9.
    const double vehicleTime = batch.baseTime + batch.sampleTimeOffset[batch.sampleCount - 1];
    double offset = 0, uncertainty = 0;
    const bool previous = fSpeedOffsetValid;
    // Runs for every accepted batch, with or without subscribers, so the estimate keeps building
    // before the first client arrives. Refused batches have returned above and never reach the
    // filter.
    fSpeedOffsetValid = fSpeedFilter.update(deviceTime, vehicleTime, offset, uncertainty);
    PVLOG_DEFAULT(
        assistantLog(),
        "GRANITE,SpeedTO,isOffsetValid,%d,offsetUncSecs,%.9g,filteredOffsetSecs,%.4lf,machTime,%.4lf,"
        "vehicleTime,%.4lf",
        int(fSpeedOffsetValid), uncertainty, offset, deviceTime, vehicleTime);
    // The limit is exclusive: an uncertainty of 0.079 passes, 0.08 does not. The log line above is
    // written either way, so it also shows batches that stop here.
    if (!isOffsetUsable(fSpeedOffsetValid, uncertainty))
        return;
    QJNmeaSCD moved = batch;
    // The flag is only ever raised here; otherwise the value that came with the batch is kept.
    if (fSpeedOffsetValid != previous)
        moved.validityChanged = 1;
    // Only the base moves, since the sample offsets are relative to it. With a filtered offset of
    // -400, a baseTime of 1000.0 becomes 600.0 and a sample at 0.9 lands on 600.9.
    moved.baseTime += offset;
    publish(kNotificationVehicleSpeed, moved, true);
}

void QJGpsAssistant::setVehicleGyroAssistance(double deviceTime, const QJNmeaGCD& batch) {
    MutexLock lock(mutex());
    // Gyro offsets sit inside the sample structs, while acceptable() wants a plain array. Every
    // slot is copied, not just sampleCount of them, because the count has not been checked yet.
    double offsets[kQJNmeaMaxSamples];
    for (int i = 0; i < kQJNmeaMaxSamples; ++i)
        offsets[i] = batch.samples[i].timeOffset;
    if (!acceptable("GyroTO", batch.sampleCount, deviceTime, batch.baseTime, offsets))
        return;
    const double vehicleTime = batch.baseTime + offsets[batch.sampleCount - 1];
    double offset = 0, uncertainty = 0;
    // Follows the same steps as the speed path, but validity stays local: no previous value is
    // kept and the batch carries no change mark from here.
    const bool valid = fGyroFilter.update(deviceTime, vehicleTime, offset, uncertainty);
    PVLOG_DEFAULT(
        assistantLog(),
        "GRANITE,GyroTO,isOffsetValid,%d,offsetUncSecs,%.9g,filteredOffsetSecs,%.4lf,machTime,%.4lf,"
        "vehicleTime,%.4lf",
        int(valid), uncertainty, offset, deviceTime, vehicleTime);
    if (!isOffsetUsable(valid, uncertainty))
        return;
    QJNmeaGCD moved = batch;
    moved.baseTime += offset;
    publish(kNotificationVehicleGyro, moved, true);
}

// This and the three map-matching setters below pass the record on unchanged, with no time filter
// and with caching off, so a client that subscribes later waits for the next record.
void QJGpsAssistant::setDirectionOfTravelAssistance(const DirectionOfTravelAssistance& record) {
    MutexLock lock(mutex());
    publish(kNotificationDirectionOfTravel, record, false);
}

void QJGpsAssistant::setMapMatchedPositionAssistance(const MapMatchedPositionAssistance& record) {
    MutexLock lock(mutex());
    publish(kNotificationMapMatchedPosition, record, false);
}

void QJGpsAssistant::setTunnelBridgeAssistance(const TunnelBridgeAssistance& record) {
    MutexLock lock(mutex());
    publish(kNotificationTunnelBridge, record, false);
}

void QJGpsAssistant::setTunnelEndPositionAssistance(const TunnelEndPositionAssistance& record) {
    MutexLock lock(mutex());
    publish(kNotificationTunnelEndPosition, record, false);
}

// ---- the service ----

QJGpsAssistantAdapter::QJGpsAssistantAdapter()
    : QJNotifierServiceAdapter(&QJGpsAssistantProtocol::protocolDescriptor(),
                               &QJGpsAssistantClientProtocol::protocolDescriptor()) {}

// The silo is created on the first call and shared by all later ones; initialising a local static
// is thread-safe.
QJSiloRef QJGpsAssistantAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJGpsAssistantSilo");
    return sSilo;
}

void QJGpsAssistantAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJGpsAssistantAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJGpsAssistantAdapter>("QJGpsAssistantAdapter");
}

// One assistant for the process; one ended with its vendor (a test's) is replaced.
void QJGpsAssistantAdapter::beginService() {
    QJGpsAssistant*& assistant = sharedAssistant();
    // A running assistant is reused, so its filters and subscribers carry over to the new adapter.
    // One that endService has shut down is still pointed to, which is why isShutdown() is tested
    // as well as null.
    if (!assistant || assistant->isShutdown())
        assistant = new QJGpsAssistant(universe());
    setAdaptedNotifier(assistant);
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
}

// Shuts the shared assistant down but leaves the process-wide pointer set; the next beginService
// sees the shutdown state and builds a new one.
void QJGpsAssistantAdapter::endService() {
    if (QJGpsAssistant* assistant = adaptee())
        assistant->shutdown();
}

// The unchecked cast relies on beginService attaching nothing but a QJGpsAssistant. A null
// notifier gives null, so callers test the result.
QJGpsAssistant* QJGpsAssistantAdapter::adaptee() const {
    return static_cast<QJGpsAssistant*>(notifier());
}

// machTime becomes the assistant's deviceTime, so it must be in seconds on the device's monotonic
// clock. With no assistant attached the batch is dropped silently, as in the other forwarding
// setters.
void QJGpsAssistantAdapter::setVehicleSpeedAssistanceVehicleSpeed(double machTime, QJNmeaSCD vehicleSpeed) {
    if (QJGpsAssistant* assistant = adaptee())
        assistant->setVehicleSpeedAssistance(machTime, vehicleSpeed);
}

void QJGpsAssistantAdapter::setVehicleGyroAssistanceVehicleGyro(double machTime, QJNmeaGCD vehicleGyro) {
    if (QJGpsAssistant* assistant = adaptee())
        assistant->setVehicleGyroAssistance(machTime, vehicleGyro);
}

void QJGpsAssistantAdapter::setDirectionOfTravelAssistance(DirectionOfTravelAssistance assistance) {
    if (QJGpsAssistant* assistant = adaptee())
        assistant->setDirectionOfTravelAssistance(assistance);
}

void QJGpsAssistantAdapter::setMapMatchedPositionAssistance(MapMatchedPositionAssistance assistance) {
    if (QJGpsAssistant* assistant = adaptee())
        assistant->setMapMatchedPositionAssistance(assistance);
}

void QJGpsAssistantAdapter::setTunnelBridgeAssistance(TunnelBridgeAssistance assistance) {
    if (QJGpsAssistant* assistant = adaptee())
        assistant->setTunnelBridgeAssistance(assistance);
}

void QJGpsAssistantAdapter::setTunnelEndPointPositionAssistance(TunnelEndPositionAssistance assistance) {
    if (QJGpsAssistant* assistant = adaptee())
        assistant->setTunnelEndPositionAssistance(assistance);
}

// The block runs right here, on the calling thread, and has finished when this returns. An empty
// block or a missing assistant makes the call do nothing.
void QJGpsAssistantAdapter::doAsyncOnGpsAssistant(QJGpsAssistantBlock block) {
    if (block && adaptee())
        block(*adaptee());
}

// The reply comes after the block has finished, and also when the block was skipped, so it signals
// completion of the call and not that the block ran.
void QJGpsAssistantAdapter::doAsyncOnGpsAssistantWithReply(QJGpsAssistantBlock block, QJReply<void()> reply) {
    doAsyncOnGpsAssistant(std::move(block));
    if (reply)
        reply();
}

bool QJGpsAssistantAdapter::syncgetDoSyncOnGpsAssistant(QJGpsAssistantBlock block) {
    doAsyncOnGpsAssistant(std::move(block));
    // The result is the same whether or not the block ran, so it tells the caller nothing about
    // the outcome.
    return false;
}
