#pragma once
// Terrain elevation assistance: for the last fix of every batch it asks the digital elevation model for the
// ground height there; a height that agrees with the fix within 150 m goes to the GNSS engine with its
// reliability and the geoid undulation, and the fix carrying it goes back to position assistance. Without a
// tile for the place the model is asked to download one. Log prefix "DEM," (docs/GnssAssistance.md).
//
// Owned by the GNSS controller where the platform supports GNSS terrain tiles; every call runs on its silo.
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceState.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Daemon/Positioning/GPS/Components/QJGnssUndulationCache.h"
#include "Daemon/Positioning/GPS/Components/QJSetCommandToExecute.h"

#include <functional>
#include <memory>

class QJIntersiloUniverse;
class QJDigitalElevationModel;
struct QJMotionActivity;
namespace QJGpsAssistant_Type {
struct NotificationData;
class Client;
} // namespace QJGpsAssistant_Type

class QJGnssAssistanceDem {
public:
    using UndulationCallback = std::function<void(double undulation, double time, QJUndulationModelType model)>;
    using SignalQualityCall = std::function<bool()>;
    using PositionAssistanceCallback = std::function<void(GNSS::DaemonLocation)>;
    // Makes the elevation model; the daemon's reaches the tiles manager (tests give their own).
    using ModelFactory = std::function<std::unique_ptr<QJDigitalElevationModel>()>;

    QJGnssAssistanceDem(std::shared_ptr<QJIntersiloUniverse> universe, QJSetCommandToExecute setCommand,
                        UndulationCallback undulationCallback, SignalQualityCall signalQualityCall,
                        PositionAssistanceCallback positionAssistanceCallback, ModelFactory factory = {});
    ~QJGnssAssistanceDem();
    QJGnssAssistanceDem(const QJGnssAssistanceDem&) = delete;
    QJGnssAssistanceDem& operator=(const QJGnssAssistanceDem&) = delete;

    void start();
    void stop();
    void feedPosition(GNSS::DaemonLocation* location);
    void feedMotion(const QJMotionActivity& activity);
    void feedAirborneActivity(bool airborne);
    void fillAssistanceState(QJGnssAssistanceSentState& state, double window) const;
    void HandleStatusNotification(int notification, bool flag);
    void onGpsAssistantNotification(int notification, const QJGpsAssistant_Type::NotificationData& data);

    bool hasModel() const { return fModel != nullptr; }
    bool isRunning() const { return fRunning; }
    bool batterySaver() const { return fBatterySaver; }
    bool forceCellularDownloads() const { return fForceCellularDownloads; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

private:
    struct Clients;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJDigitalElevationModel> fModel;
    QJSetCommandToExecute fSetCommand;
    UndulationCallback fUndulationCallback;
    SignalQualityCall fSignalQualityCall;
    PositionAssistanceCallback fPositionAssistanceCallback;
    bool fDemEnable = true;
    bool fForceCellularDownloads = false;
    bool fRunning = false;
    double fLastTime = 0; // mach absolute, of the last injection
    double fLastHeight = 0, fLastUncertainty = 0, fLastUndulation = 0;
    bool fBatterySaver = false;
    std::unique_ptr<Clients> fClients;
    bool fTunnelRegistered = false;
};
