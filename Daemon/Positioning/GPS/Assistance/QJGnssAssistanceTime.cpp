/*
 * Reads the platform's reference time and, if it is good enough, hands it with its uncertainty to
 * the GNSS engine through a callback. Session start, a single shot, time notifications and epochs
 * without a position all lead to feedAssistanceTime(), which reads the time afresh and makes every
 * accept or refuse decision. Registration covers the notifications alone: single shots and epochs
 * are served whether or not the feeder is started.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceTime.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Shared/TimeManager/QJTimeManager_Type.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

namespace {
// Both floors lie below the threshold, so raising an uncertainty to its floor can never cause the
// refusal that follows.
constexpr double kFloorWithTimeTransfer = 0.1;    // s
constexpr double kFloorWithoutTimeTransfer = 1.0; // s
constexpr double kUncertaintyThreshold = 6.0;     // s
constexpr double kRefreshInterval = 15.0;         // s

void timeTrampoline(int, const QJTimeManager_Type::Notification& n,
                    const QJTimeManager_Type::NotificationData&, void* context) {
    auto* self = static_cast<QJGnssAssistanceTime*>(context);
    QJNotificationEntry entry("QJGnssAssistanceTime::onTimeNotification", *self->universe()->silo(), self);
    self->onTimeNotification(n);
}
} // namespace

std::unique_ptr<QJGnssAssistanceTime>
QJGnssAssistanceTime::create(std::shared_ptr<QJIntersiloUniverse> universe,
                             GnssTimeAssistanceCallback callback) {
    int enabled = 1;
    QJDaemonSettings::instance()->getExact("GpsAssistanceTime", enabled);
    SATD_LOG("GpsAssistanceTime,%d", enabled);
    if (enabled != 1)
        return nullptr;
    return std::make_unique<QJGnssAssistanceTime>(std::move(universe), std::move(callback));
}

QJGnssAssistanceTime::QJGnssAssistanceTime(std::shared_ptr<QJIntersiloUniverse> universe,
                                           GnssTimeAssistanceCallback callback)
    : fUniverse(std::move(universe)), fTimeAssistanceCallback(std::move(callback)) {
    SATD_LOG("initializing QJGnssAssistanceTime Feature");
    // A universe without services (tests) has no time manager to listen to.
    if (fUniverse && !fUniverse->isIsolated())
        fTimeManagerClient = QJTimeManager_Type::Client::create(&timeTrampoline, this, fUniverse);
    // feedAssistanceTime() calls the callback unchecked, and an empty std::function throws when
    // called.
    PV_ASSERT(fTimeAssistanceCallback && "fTimeAssistanceCallback");
}

QJGnssAssistanceTime::~QJGnssAssistanceTime() {
    unregisterForTimeNotifications();
}

void QJGnssAssistanceTime::start() {
    SATD_LOG("feed assistance time when starting GPS session");
    // Fed before registering, so that the session does not have to wait for the first notification
    // to get a time.
    feedAssistanceTime();
    registerForTimeNotifications();
}

void QJGnssAssistanceTime::stop() {
    unregisterForTimeNotifications();
}

void QJGnssAssistanceTime::singleShot() {
    SATD_LOG_INFO("QJGnssAssistanceTime,singleShot");
    feedAssistanceTime();
}

// Safe to repeat: the flag keeps the client from being registered twice. It is set without a
// client too, so it tells that the feeder is started.
void QJGnssAssistanceTime::registerForTimeNotifications() {
    if (fRegistered)
        return;
    SATD_LOG("registered for time notifications");
    if (fTimeManagerClient)
        fTimeManagerClient->registerForNotification(QJTimeManager_Type::kNotificationReferenceTime);
    fRegistered = true;
}

void QJGnssAssistanceTime::unregisterForTimeNotifications() {
    if (!fRegistered)
        return;
    SATD_LOG("unregistered for time notifications");
    if (fTimeManagerClient)
        fTimeManagerClient->unregisterForNotification(QJTimeManager_Type::kNotificationReferenceTime);
    fRegistered = false;
}

void QJGnssAssistanceTime::onTimeNotification(int notification) {
    if (notification == QJTimeManager_Type::kNotificationReferenceTime) {
        SATD_LOG("kNotificationReferenceTime message");
        feedAssistanceTime();
    } else {
        SATD_LOG("Unexpected message received, %d", notification);
    }
}

// Refreshes only while the engine has no position. fLastRefreshTime starts at -1, so the first
// such epoch feeds at once; after a refresh at 200 s, an epoch at 215 s is skipped and one at
// 215.1 s feeds.
void QJGnssAssistanceTime::feedPerEpoch(const GNSS::PerEpochData& epoch) {
    if (epoch.posValid)
        return;
    const double now = QJCommonGetMachContinuousTimeSeconds();
    if (fLastRefreshTime > 0 && now - fLastRefreshTime <= kRefreshInterval)
        return;
    SATD_LOG("QJGnssAssistanceTime,refresh,feedAssistanceTime");
    feedAssistanceTime();
    // Moves even when the feed was refused, so a poor reference time is tried again after the
    // interval and not on every epoch. Feeds from start(), singleShot() and notifications do not
    // move it.
    fLastRefreshTime = now;
}

double QJGnssAssistanceTime::uncertaintyFloorFor(bool supportsGpsTimeTransfer) {
    return supportsGpsTimeTransfer ? kFloorWithTimeTransfer : kFloorWithoutTimeTransfer;
}

double QJGnssAssistanceTime::uncertaintyFloor() {
    // A static local, so the platform is asked on the first call and the answer holds for the life
    // of the process.
    static const double floor = uncertaintyFloorFor(QJPlatformInfo::supportsGpsTimeTransfer());
    return floor;
}

void QJGnssAssistanceTime::feedAssistanceTime() {
    const double floor = uncertaintyFloor();
    // Given values up front so that the warning below prints defined numbers if the service does
    // not fill them in.
    double reference = 0, uncertainty = 0;
    int reliability = 0;
    const bool answered = PVTimeServiceGetReferenceTimeReliability(&reference, &uncertainty, &reliability);
    // A reliability of 0 is refused on the two hardware groups only; other hardware goes on to the
    // uncertainty checks with it.
    if (!answered || (reliability == 0 &&
                      (QJPlatformInfo::isHardwareGnssGroupA() || QJPlatformInfo::isHardwareGnssGroupB()))) {
        SATD_LOG(
            "#Warning not feeding,referenceTime,%.6lf,referenceTimeUnc,%.6lf,referenceTimeReliability,%d,"
            "TMGetReferenceTime returned false",
            reference, uncertainty, reliability);
        return;
    }
    // Keeps the engine from being told a precision finer than the floor: 0.02 s becomes 0.1 s with
    // time transfer and 1.0 s without. A NaN fails this comparison, stays as it is and is refused
    // by the next check.
    if (uncertainty < floor) {
        SATD_LOG("referenceTimeUnc,%.6lf,flooring,newReferenceTimeUnc,%.6lf", uncertainty, floor);
        uncertainty = floor;
    }
    // Written so that a not-a-number uncertainty is refused as well.
    if (!(uncertainty <= kUncertaintyThreshold)) {
        SATD_LOG("#Warning not feeding,referenceTime,%.6lf,referenceTimeUnc,%.6lf,uncThreshold,%.3lf",
                 reference, uncertainty, kUncertaintyThreshold);
        return;
    }
    // Refuses zero, negative and NaN times alike.
    if (!(reference > 0)) {
        SATD_LOG_ERROR("not feeding,referenceTime,%{public}.6lf,referenceTimeUnc,%{public}.6lf,referenceTime "
                       "before the 0 epoch for HandoraTime",
                       reference, uncertainty);
        return;
    }
    SATD_LOG("feeding,referenceTime,%.6lf,referenceTimeUnc,%.6lf", reference, uncertainty);
    fTimeAssistanceCallback(reference, uncertainty);
}
