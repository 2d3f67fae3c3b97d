/*
 * Relays map-matching results from the GPS assistant to a callback, and holds them back while a
 * fitness session is on. Two notification clients feed it: the assistant delivers direction of
 * travel and matched positions, and the motion state observer delivers the session state that
 * gates them. The clients are created with the object but deliver only between start and stop,
 * which register and unregister the same set of notifications. The latest direction of travel is
 * also kept, so that fillAssistanceState can report it while it is recent.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceMapVector.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <cmath>

namespace GA = QJGpsAssistant_Type;

namespace {
// The client hands back the pointer given at creation, so the object must outlive its clients.
// Dereferencing universe() holds here because clients are created only when there is a universe.
void assistantTrampoline(int, const GA::Notification& n, const GA::NotificationData& data, void* context) {
    auto* self = static_cast<QJGnssAssistanceMapVector*>(context);
    QJNotificationEntry entry("QJGnssAssistanceMapVector::onGpsAssistantNotification",
                              *self->universe()->silo(), self);
    self->onGpsAssistantNotification(n, data);
}
// Reduces the observer's record to the two session fields the handler needs, which lets the
// handler be called without building a whole record.
void observerTrampoline(int, const QJMotionStateObserver_Type::Notification& n,
                        const QJMotionStateObserver_Type::NotificationData& d, void* context) {
    auto* self = static_cast<QJGnssAssistanceMapVector*>(context);
    QJNotificationEntry entry("QJGnssAssistanceMapVector::onMotionStateObserverNotification",
                              *self->universe()->silo(), self);
    // The session's kind is the user's own workout type: a workout only predicted is no session.
    self->onMotionStateObserverNotification(n, d.session.startTime, d.session.userType);
}
} // namespace

// Defined here so that the header needs no client definitions; the destructor must then stay in
// this file, where the type is complete for unique_ptr.
struct QJGnssAssistanceMapVector::Clients {
    std::unique_ptr<GA::Client> assistant;
    std::unique_ptr<QJMotionStateObserver_Type::Client> observer;
};

QJGnssAssistanceMapVector::QJGnssAssistanceMapVector(std::shared_ptr<QJIntersiloUniverse> universe,
                                                     QJGnssAssistanceMapVectorCallback callback)
    : fClients(std::make_unique<Clients>()), fUniverse(std::move(universe)),
      fAssistanceMapVectorCallback(std::move(callback)) {
    SATD_LOG("initializing");
    PV_ASSERT(fAssistanceMapVectorCallback && "fAssistanceMapVectorCallback");
    // Enabled when the setting is absent. When it is present, only exactly 1 enables, so 0 and 2
    // both turn the feature off.
    int value = 1;
    if (QJDaemonSettings::instance()->getExact("GpsMapVectorAiding", value))
        fEnabled = value == 1;
    SATD_LOG("GpsMapVectorAiding,%{public}d", fEnabled);
    // A universe without services (tests) has nothing to listen to.
    if (!fEnabled || !fUniverse || fUniverse->isIsolated())
        return;
    // Creating the clients subscribes to nothing yet; start does that. If the constructor returned
    // earlier, both pointers stay null, which is why start and stop test them.
    fClients->assistant = GA::Client::create(&assistantTrampoline, this, fUniverse);
    fClients->observer = QJMotionStateObserver_Type::Client::create(&observerTrampoline, this, fUniverse);
}

// Unregisters first, since the clients hold a raw pointer to this object.
QJGnssAssistanceMapVector::~QJGnssAssistanceMapVector() {
    if (fRegistered)
        stop();
}

void QJGnssAssistanceMapVector::start() {
    // A second start is ignored, so notifications are not registered twice.
    if (!fEnabled || fRegistered)
        return;
    SATD_LOG("QJGnssAssistanceMapVector,start");
    if (fClients->assistant) {
        fClients->assistant->registerForNotification(GA::kNotificationDirectionOfTravel);
        // The same hardware test guards the unregistration in stop; the two must change together.
        if (QJPlatformInfo::isKnownWatchHardware())
            fClients->assistant->registerForNotification(GA::kNotificationMapMatchedPosition);
    }
    if (fClients->observer)
        fClients->observer->registerForNotification(QJMotionStateObserver_Type::kNotificationSession);
    // Set even when there are no clients, because onGpsAssistantNotification drops everything
    // while this is false. An isolated universe can thus still be driven by direct calls.
    fRegistered = true;
}

void QJGnssAssistanceMapVector::stop() {
    if (!fEnabled)
        return;
    SATD_LOG("QJGnssAssistanceMapVector,stop");
    // Stopping twice, or before any start, skips the unregistration and only resets the flags.
    if (fRegistered) {
        if (fClients->assistant) {
            fClients->assistant->unregisterForNotification(GA::kNotificationDirectionOfTravel);
            if (QJPlatformInfo::isKnownWatchHardware())
                fClients->assistant->unregisterForNotification(GA::kNotificationMapMatchedPosition);
        }
        if (fClients->observer)
            fClients->observer->unregisterForNotification(QJMotionStateObserver_Type::kNotificationSession);
    }
    fRegistered = false;
    // The end of a session would go unheard while unregistered, so the flag is cleared here; left
    // set, it could hold back results after the next start.
    fInFitnessSession = false;
}

// The assistant's records carry the continuous clock, so the window is measured on it.
void QJGnssAssistanceMapVector::fillAssistanceState(QJGnssAssistanceSentState& state, double window) const {
    // The negated comparisons also reject NaN. The absolute difference accepts a stamp slightly
    // ahead of the clock: with a window of 2 s, records from 1.5 s ago and 1.5 s ahead both count,
    // and one exactly 2 s away does not.
    const double t = fLastDirectionOfTravel.machContinuousTime;
    if (!(t > 0) || !(std::fabs(QJCommonGetMachContinuousTimeSeconds() - t) < window))
        return;
    state.isMapVectorValid = true;
    state.mapVector = fLastDirectionOfTravel;
}

void QJGnssAssistanceMapVector::onGpsAssistantNotification(int notification, const GA::NotificationData& data) {
    // A publication made before the stop's unregistration reached the assistant still comes afterwards:
    // handed on, it would be fed to the stopped engine (and kept, reported in the next per-epoch record).
    if (!fRegistered) {
        SATD_LOG("QJGnssAssistanceMapVector, not running, dropping a late notification,%{public}d",
                 notification);
        return;
    }
    switch (notification) {
    // Known kinds that are not used here, listed so that they do not reach the warning in the
    // default case.
    case GA::kNotificationVehicleSpeed:
    case GA::kNotificationVehicleGyro:
        return;
    case GA::kNotificationDirectionOfTravel: {
        const auto dot = data.as<GA::DirectionOfTravelAssistance>();
        // Refuses zero, negative and NaN times before the record is stored, since both the age
        // test and the log time are computed from this field.
        if (!(dot.machContinuousTime > 0)) {
            SATD_LOG("#Warning machtime<=0");
            return;
        }
        SATD_LOG("#gnss DOT,lat,%{private}.7lf,lon,%{private}.7lf,directionOfTravel,"
                 "%{public}.1lf,directionOfTravelUnc,%{public}.1lf,roadWidth,%{public}.1lf,startLatitude,%{private}.7lf,"
                 "startLongitude,%{private}.7lf,lengthOfLinearSegment,%{public}.1lf,machtime,%{public}.3lf",
                 dot.latitude, dot.longitude, dot.azimuth, dot.azimuthUncertainty, dot.width, dot.segmentStartLatitude,
                 dot.segmentStartLongitude, dot.segmentLength, dot.machContinuousTime);
        fLastDirectionOfTravel = dot;
        if (fInFitnessSession)
            return;
        fAssistanceMapVectorCallback(notification, data);
        // Reached only for a record that went to the callback; one held back by a session is not
        // serialized.
        if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
            // The record's own clock told as absolute time.
            const PVAbsoluteTime time =
                PVAbsoluteTimeGetCurrent() - (QJCommonGetMachContinuousTimeSeconds() - dot.machContinuousTime);
            // For example, with the continuous clock at 1000.0 s and the record at 999.2 s, time
            // is 0.8 s before the current absolute time.
            QJP::LogEntry::PublicData::MapVector record;
            QJGnssAssistanceConvertDirectionOfTravelToProtobuf(dot, time, &record);
            log.logMapVector(record);
        }
        return;
    }
    // Neither stored nor serialized, so fillAssistanceState reports nothing about matched
    // positions.
    case GA::kNotificationMapMatchedPosition: {
        const auto mmp = data.as<GA::MapMatchedPositionAssistance>();
        SATD_LOG("#gnss MMP,lat,%{private}.7lf,lon,%{private}.7lf,uncEllipseSemiMajor,"
                 "%{public}.1lf,uncEllipseSemiMinor,%{public}.1lf,uncEllipseAzimuth,%{public}.1lf",
                 mmp.latitude, mmp.longitude, mmp.semiMajorAxis, mmp.semiMinorAxis, mmp.azimuth);
        if (!fInFitnessSession)
            fAssistanceMapVectorCallback(notification, data);
        return;
    }
    default:
        SATD_LOG("#Warning Unsupported notification %{public}d", notification);
    }
}

void QJGnssAssistanceMapVector::onMotionStateObserverNotification(int notification, double startTime,
                                                                  int32_t sessionType) {
    if (notification != QJMotionStateObserver_Type::kNotificationSession)
        return;
    // Types 0 and 32 do not count as a session, and neither does a start time that is zero,
    // negative, NaN or infinite. Type 5 with start 1000 sets the flag; type 5 with start 0 clears
    // it, as does type 32 with any start. Each session notification recomputes the flag from
    // scratch, so the end of a session needs no separate handling.
    fInFitnessSession = sessionType != 0 && sessionType != 32 && startTime > 0 && std::isfinite(startTime);
    SATD_LOG("fitnessSession,%{public}d,startTime,%{public}.3lf,inFitnessSession,%{public}d",
             sessionType, startTime, fInFitnessSession);
}
