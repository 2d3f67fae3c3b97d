/*
 * Looks up the terrain height under each usable position in an elevation model, writes it into the
 * caller's location and hands it to the satellite receiver as assistance. If the model has no
 * height there, a tile download is requested instead, with the battery saver state and signal
 * quality deciding how. Positions, motion and tunnel or bridge hints count only between start and
 * stop, while the airborne state is passed on at any time. The values last handed to the device
 * are kept, so that the assistance state can report them while they are fresh. Notifications
 * arrive through two clients that hold a raw pointer to the object, so they are released in its
 * destructor.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceDem.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceFacade.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Positioning/Tiles/Manager/QJDigitalElevationModelEnvironment.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <cmath>

namespace GA = QJGpsAssistant_Type;

namespace {
constexpr double kMaxSpeed = 45.0;     // m/s
// The limit applies to the absolute difference, so terrain too high and terrain too low are
// treated alike, and exactly 150 still passes.
constexpr double kMaxOffset = 150.0;   // m between terrain and fix

void statusTrampoline(int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData& d,
                      void* context) {
    auto* self = static_cast<QJGnssAssistanceDem*>(context);
    // The universe is used without a check because the constructor creates the clients only when
    // there is one.
    QJNotificationEntry entry("QJGnssAssistanceDem::HandleStatusNotification", *self->universe()->silo(),
                              self);
    self->HandleStatusNotification(n, d.flag);
}
void demAssistantTrampoline(int, const GA::Notification& n, const GA::NotificationData& data, void* context) {
    auto* self = static_cast<QJGnssAssistanceDem*>(context);
    QJNotificationEntry entry("QJGnssAssistanceDem::onGpsAssistantNotification", *self->universe()->silo(),
                              self);
    self->onGpsAssistantNotification(n, data);
}
} // namespace

// Both pointers stay null when the object has no universe or an isolated one, so start and stop
// test them before use.
struct QJGnssAssistanceDem::Clients {
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<GA::Client> assistant;
};

QJGnssAssistanceDem::QJGnssAssistanceDem(std::shared_ptr<QJIntersiloUniverse> universe,
                                         QJSetCommandToExecute setCommand, UndulationCallback undulationCallback,
                                         SignalQualityCall signalQualityCall,
                                         PositionAssistanceCallback positionAssistanceCallback, ModelFactory factory)
    : fUniverse(std::move(universe)), fSetCommand(std::move(setCommand)),
      fUndulationCallback(std::move(undulationCallback)), fSignalQualityCall(std::move(signalQualityCall)),
      fPositionAssistanceCallback(std::move(positionAssistanceCallback)), fClients(std::make_unique<Clients>()) {
    auto settings = QJDaemonSettings::instance();
    settings->getExact("DemEnable", fDemEnable);
    // Without services there are no notifications and no model from the environment. A model from
    // the factory still works, so the object can be driven by direct calls alone.
    const bool services = fUniverse && !fUniverse->isIsolated();
    if (fDemEnable) {
        if (factory) {
            fModel = factory();
        } else if (services) {
            fModel = QJDigitalElevationModelEnvironment::createModel(fUniverse);
        }
    }
    int force = 0;
    // Exactly 1 switches the override on; any other number counts as off. The override outranks
    // both the battery saver and the signal quality in feedPosition.
    if (settings->getExact("GpsForceAllowCellularDemDownloads", force) && force == 1) {
        fForceCellularDownloads = true;
        SATD_LOG("DEM,GpsForceAllowCellularDemDownloads,1");
    }
    if (!services)
        return;
    fClients->status = QJDaemonStatus_Type::Client::create(&statusTrampoline, this, fUniverse);
    fClients->assistant = GA::Client::create(&demAssistantTrampoline, this, fUniverse);
}

// The order matters: stop still uses the clients and the model, so both are released after it.
QJGnssAssistanceDem::~QJGnssAssistanceDem() {
    stop();
    fModel.reset();
    fClients.reset();
}

void QJGnssAssistanceDem::start() {
    SATD_LOG("DEM,start");
    if (fClients->status)
        fClients->status->registerForNotification(QJDaemonStatus_Type::kNotificationBatterySaverMode);
    // The flag keeps a second start without a stop in between from registering for tunnel and
    // bridge hints twice.
    if (!fTunnelRegistered) {
        if (fClients->assistant)
            fClients->assistant->registerForNotification(GA::kNotificationTunnelBridge);
        SATD_LOG("DEM,TBA,registered for TBA notifications");
        fTunnelRegistered = true;
    }
    fRunning = true;
}

// May be called without a start, as the destructor does; the flags then skip the tunnel client and
// the model. The model is stopped but kept, so the object can be started again.
void QJGnssAssistanceDem::stop() {
    SATD_LOG("DEM,stop");
    if (fClients->status)
        fClients->status->unregisterForNotification(QJDaemonStatus_Type::kNotificationBatterySaverMode);
    if (fTunnelRegistered) {
        if (fClients->assistant)
            fClients->assistant->unregisterForNotification(GA::kNotificationTunnelBridge);
        SATD_LOG("DEM,TBA, unregistered for tunnel and bridge assistance notifications");
        fTunnelRegistered = false;
    }
    if (fRunning && fModel)
        fModel->stop();
    fRunning = false;
}

void QJGnssAssistanceDem::feedPosition(GNSS::DaemonLocation* location) {
    if (!location || !fRunning || !fDemEnable || !fModel)
        return;
    GNSS::DaemonLocation& l = *location;
    // Written as negated comparisons so that a NaN is dropped too. A speed accuracy of 0 or less
    // is refused, and so is a speed of exactly 45.
    if (!(l.location.speedAccuracy > 0) || !(l.location.speed < kMaxSpeed))
        return;
    SATD_LOG_DEBUG("DEM,feeding position");
    QJDigitalElevationModel::Fix fix;
    fix.latitude = l.location.coordinate.latitude;
    fix.longitude = l.location.coordinate.longitude;
    fix.horizontalAccuracy = l.location.horizontalAccuracy;
    fix.speed = l.location.speed;
    fix.course = l.location.course;
    fix.timestamp = l.location.timestamp;
    QJDigitalElevationModel::ReliabilityIndication modelReliability{};
    double undulation = 0;
    // The fix goes both ways: position and motion go in, and on success the ground altitude, its
    // uncertainty and the slopes are filled in.
    if (!fModel->getAltitude(fix, modelReliability, undulation)) {
        // With the cellular override on, the signal quality is not even asked for and counts as
        // not good. Battery saver on without the override gives allowCellular false; with the
        // override it is true.
        const bool isGood = fSignalQualityCall && !fForceCellularDownloads ? fSignalQualityCall() : false;
        const bool allowCellular = !fBatterySaver || fForceCellularDownloads;
        SATD_LOG_DEBUG("DEM,downloadIfNeeded,isGPSSignalQualityGood,%{public}d,"
                       "allowCenterTileDownloadOverCellular,%{public}d",
                       isGood, allowCellular);
        fModel->downloadIfNeeded(fix, isGood, allowCellular);
        return;
    }
    SATD_LOG("DEM,altitude available");
    // The caller's location gets the terrain values, and the undulation is reported, before the
    // offset check below. A position refused there still carries its ground altitude.
    l.locationPrivate.groundAltitude = fix.groundAltitude;
    l.locationPrivate.groundAltitudeUncertainty = fix.groundAltitudeUncertainty;
    l.locationPrivate.slope = fix.slope;
    l.locationPrivate.maxAbsSlope = fix.maxAbsSlope;
    if (fUndulationCallback)
        fUndulationCallback(undulation, l.location.timestamp, kQJUndulationModelEGM08);
    const double diff = fix.groundAltitude - l.location.altitude;
    // Terrain at 420 m under an altitude of 250 m differs by 170 m: nothing is injected,
    // remembered or written to the assistance log.
    if (std::fabs(diff) > kMaxOffset) {
        SATD_LOG("DEM, large altitude offset between DEM and GPS: %{public}f not feeding to hardware", diff);
        return;
    }
    // Values 1 to 4 carry over by number and anything else becomes 0, so no value outside the
    // device's list is made by the cast.
    const int r = int(modelReliability);
    const auto reliability = GNSS::ReliabilityIndication(r >= 1 && r <= 4 ? r : 0);
    if (fSetCommand) {
        // Remembered when the command is handed over, not when the device has carried it out.
        // Without a command function nothing is remembered, and fillAssistanceState has nothing to
        // report.
        fLastTime = QJCommonGetMachAbsoluteTimeSeconds();
        fLastHeight = fix.groundAltitude;
        fLastUncertainty = fix.groundAltitudeUncertainty;
        fLastUndulation = undulation;
        // The command captures copies only, neither this object nor the caller's location, so it
        // does not depend on either being alive when it runs.
        const GNSS::DaemonLocation terrain = l;
        auto callback = fPositionAssistanceCallback;
        fSetCommand([reliability, terrain, undulation, callback](QJGnssDeviceFacade& device) {
            device.injectAssistanceDem(reliability, terrain, undulation);
            if (callback)
                callback(terrain);
        });
    }
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        // A copy, because the altitude is replaced by the terrain's for the record while the
        // caller's measured altitude has to stay.
        QJDaemonLocation terrain = l.location;
        terrain.altitude = fix.groundAltitude;
        terrain.verticalAccuracy = fix.groundAltitudeUncertainty;
        QJP::LogEntry::PublicData::DigitalElevationModel record;
        // At the fix's own mach time, as the epoch was stamped, not one derived from its absolute time
        // stamp at the clocks' offsets of the moment of writing.
        QJGnssAssistanceConvertDemAtMachTimeToProtobuf(terrain, undulation, l.locationPrivate.machTime,
                                                       &record);
        log.logDigitalElevationModel(record);
    }
}

void QJGnssAssistanceDem::feedMotion(const QJMotionActivity& activity) {
    if (!fRunning || !fDemEnable || !fModel)
        return;
    SATD_LOG("DEM,feeding motion,type,%{public}d,confidence,%{public}d", int(activity.type), int(activity.confidence));
    fModel->feedMotion(activity.type, activity.confidence);
}

// Unlike the other feeds this does not ask whether the object is running, so the model knows the
// airborne state even when it changed before start.
void QJGnssAssistanceDem::feedAirborneActivity(bool airborne) {
    if (!fDemEnable || !fModel)
        return;
    fModel->setAirborneActivity(airborne);
    SATD_LOG("DEM,QJGAD,isAirborne,%{public}d", airborne);
}

void QJGnssAssistanceDem::fillAssistanceState(QJGnssAssistanceSentState& state, double window) const {
    // A time of 0 means nothing has been handed over yet. The age must be strictly below the
    // window, in seconds; otherwise the state is left exactly as it was passed in.
    if (!(fLastTime > 0) || !(std::fabs(QJCommonGetMachAbsoluteTimeSeconds() - fLastTime) < window))
        return;
    state.isDemValid = true;
    // The terrain height is above the geoid, and adding the undulation gives the height above the
    // ellipsoid: 100 m with an undulation of -30 m is reported as 70 m.
    state.demAltitudeWgs84 = fLastHeight + fLastUndulation;
    state.demUncertainty = fLastUncertainty;
}

void QJGnssAssistanceDem::HandleStatusNotification(int notification, bool flag) {
    if (notification != QJDaemonStatus_Type::kNotificationBatterySaverMode)
        return;
    SATD_LOG("DEM,Battery Saver enabled,%{public}d", flag);
    // Takes effect with the next position that needs a download; one already requested is not
    // touched.
    fBatterySaver = flag;
}

void QJGnssAssistanceDem::onGpsAssistantNotification(int notification, const GA::NotificationData& data) {
    if (notification != GA::kNotificationTunnelBridge) {
        SATD_LOG_INFO("DEM,#Warning, Unsupported notification %{public}d", notification);
        return;
    }
    if (!fRunning || !fDemEnable || !fModel)
        return;
    // The payload is read as this type only after the notification number was checked, since the
    // number is what tells which type it holds.
    const auto r = data.as<GA::TunnelBridgeAssistance>();
    SATD_LOG("DEM,feeding TBA,search based on,lat,%{private}.7lf,lon,%{private}.7lf,isTunnel,%{public}d,isBridge,"
             "%{public}d,isCloseToTunnel,%{public}d,isCloseToBridge,%{public}d,radius,%.1lf",
             r.values[2], r.values[3], r.inTunnel, r.onBridge, r.closeToTunnel, r.closeToBridge, r.values[4]);
    QJDigitalElevationModel::TunnelBridgeAssociation association;
    // The numbers come as a plain array, so the order is the contract: time, second, latitude,
    // longitude, radius.
    association.time = r.values[0];
    association.second = r.values[1];
    association.latitude = r.values[2];
    association.longitude = r.values[3];
    association.radius = r.values[4];
    association.tunnel = r.inTunnel;
    association.bridge = r.onBridge;
    association.closeToTunnel = r.closeToTunnel;
    association.closeToBridge = r.closeToBridge;
    fModel->setTunnelBridgeAssociation(association);
}
