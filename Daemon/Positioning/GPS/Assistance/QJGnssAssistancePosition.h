/*
 * Turns a stream of incoming positions and epochs into QJGnssPositionAssistanceData records, the
 * type taken by the callback given at construction. Notification handlers and feed calls bring
 * data in, and the selection rules judge it against state kept in the members, so an answer can
 * depend on what was fed earlier. Running and emergency operation have separate state and
 * registration flags. No member is a lock or an atomic, so the read accessors depend on being
 * called from the owner's silo just as much as the calls that change state.
 */
#pragma once
// Position assistance: picks, from every position the daemon produces (the location controller's filtered
// and unfiltered fixes, the paired phone's streamed fixes, tunnel end points of the map matcher), the ones
// the GNSS engine is given as a reference or as a coarse position it may couple tightly to, with checked
// confidence, reliabilities and propagated uncertainties. In an emergency Wi-Fi positions are verified
// against cell positions first, and the emergency report's metrics block is kept here
// (docs/GnssAssistance.md).
//
// Owned by the GNSS controller; every call runs on its silo.
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantRecords.h"
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

// Incomplete types are enough here because this header uses them only through pointers, references
// and smart pointers. Code that creates or destroys the objects held by unique_ptr needs the full
// definitions.
class QJIntersiloUniverse;
class QJGpsCpiHandler;
class QJWifiServiceClient;
class QJDistanceCalc;
namespace GNSS {
struct PerEpochData;
}
namespace QJLocationProvider_Type {
struct NotificationData;
class Client;
} // namespace QJLocationProvider_Type
namespace QJGpsAssistant_Type {
struct NotificationData;
class Client;
} // namespace QJGpsAssistant_Type

class QJGnssAssistancePosition {
public:
    using GnssPositionAssistanceCallback = std::function<void(QJGnssPositionAssistanceData)>;
    using VesperMTXData = Emergency::QJEmergencySessionReport::VesperData;
    // The epoch conversion of the controller (toDaemonLocation).
    using EpochConverter = std::function<void(GNSS::DaemonLocation&, const GNSS::PerEpochData&)>;

    // Check valid before using the other fields: an altitude of 0 m is a real height on the
    // ellipsoid, so the number alone cannot signal that nothing was found. A default object is
    // invalid and carries a 3000 m uncertainty.
    struct AltitudeAssistance {
        bool valid = false;
        double altitude = 0;       // m above the ellipsoid
        double uncertainty = 3000; // m
    };

    // The converter may be left out, which leaves an empty std::function. Calling an empty one
    // throws std::bad_function_call, so test it before use.
    QJGnssAssistancePosition(std::shared_ptr<QJIntersiloUniverse> universe,
                             GnssPositionAssistanceCallback callback, EpochConverter converter = {});
    // Must be defined where the types held by unique_ptr are complete; defaulting it in this
    // header would not compile for users that see only the forward declarations.
    ~QJGnssAssistancePosition();
    // Deleting the copy operations also suppresses the implicit moves, so an instance keeps its
    // address for life.
    QJGnssAssistancePosition(const QJGnssAssistancePosition&) = delete;
    QJGnssAssistancePosition& operator=(const QJGnssAssistancePosition&) = delete;

    void start();
    void stop();
    void singleShot();
    void feedPerEpoch(const GNSS::PerEpochData& epoch);
    void feedAirborneActivity(bool airborne);
    // Only stores the value; nothing is re-evaluated or fed at this point.
    void setSignalEnvironment(int32_t type) { fSignalEnvironment = type; }
    void setEmergencyState(int32_t state);
    void setVesperEnabled(bool enabled);
    void clearCachedReferenceLocation();
    void feedTerrainLocation(const GNSS::DaemonLocation& location) { fTerrainLocation = location; }
    // The engine's signal-content level after a batch; kept for the record, no rule reads it.
    void setSignalContent(int32_t level, double time) {
        // Level and time are written together so that the stored time always belongs to the stored
        // level.
        fSignalContent = level;
        fSignalContentTime = time;
    }
    // Returns a copy, so the caller's metrics stay as they were when the members change later.
    VesperMTXData getVesperMTXData() const;

    void onLocationNotification(int notification, const QJLocationProvider_Type::NotificationData& data);
    void onStreamedLocationNotification(int notification, const QJLocationProvider_Type::NotificationData& data);
    void onWifiLocationProviderNotification(int notification,
                                            const QJLocationProvider_Type::NotificationData& data);
    void onCellLocationProviderNotification(int notification,
                                            const QJLocationProvider_Type::NotificationData& data);
    void onGpsAssistantNotification(int notification, const QJGpsAssistant_Type::NotificationData& data);
    // Taken by value, so the location can be adjusted on its way through without altering the
    // caller's object.
    void handlePositionAssistance(GNSS::DaemonLocation location, bool isCpiCandidate);

    // ---- the selection rules, on the state below ----
    double age(const GNSS::DaemonLocation& location) const;
    // The age is supplied by the caller and must belong to the same location; age() derives it.
    bool isValidAssistanceLocation(const QJDaemonLocation& location, double age) const;
    // The last fed position is a parameter, so one test can serve the reference and CPI feeds,
    // which keep separate records. Unlike isRecentGoodWifi(), it is not const and may change
    // members.
    bool isNewAssistanceLocation(const GNSS::DaemonLocation& location, const QJDaemonLocation& lastFed);
    bool isRecentGoodWifi(const QJDaemonLocation& location, const QJDaemonLocation& lastFed) const;
    bool isInTunnel() const;
    // This check and the next two are not const, so do not assume that repeating or reordering
    // them is free of effects.
    int32_t crossCheckConfidence(const GNSS::DaemonLocation& location);
    int32_t getVerifiedConfidenceForEmergency(const QJDaemonLocation& location);
    // Takes a confidence and returns one, so it can be chained after another check that produced
    // the first value.
    int32_t crossCheckWithCachedVesper(int32_t confidence, const GNSS::DaemonLocation& location);
    bool isValidForTightCoupling(const GNSS::DaemonLocation& location, double age) const;
    bool setTightlyCoupledLocation(const GNSS::DaemonLocation& location);
    bool useTightlyCoupledPosInFarStartTest() const;
    AltitudeAssistance computeAltitudeAssistance(double latitude, double longitude, double altitude,
                                                 double verticalAccuracy) const;
    void feedReferenceLocation(const GNSS::DaemonLocation& location);
    void feedCpiLocation(const GNSS::DaemonLocation& location);
    void feedTepaLocation(QJGnssPositionAssistanceData record);
    void feedPositionAssistance(QJGnssPositionAssistanceData record);

    // Static, so the answer rests on the location passed in and not on any state of an instance.
    static bool isTepa(const GNSS::DaemonLocation& location);
    static GNSS::ReliabilityIndication reliabilityFromConfidence(int32_t confidence);

    // ---- what tests and the controller look at ----
    bool isRunning() const { return fRunning; }
    bool inEmergency() const { return fInEmergency; }
    bool emergencyRegistrationsMade() const { return fEmergencyRegistrations; }
    bool cpiEnabled() const { return fCpiEnabled; }
    // The location accessors return references to live members; copy the value if it must survive
    // a later feed or clear.
    const GNSS::DaemonLocation& cachedReferenceLocation() const { return fCachedReferenceLocation; }
    const GNSS::DaemonLocation& cachedVesperLocation() const { return fCachedVesperLocation; }
    const QJDaemonLocation& storedCellLocation() const { return fStoredCellLocation; }
    const QJDaemonLocation& storedLacLocation() const { return fStoredLacLocation; }
    const QJGnssPositionAssistanceData& tightlyCoupledSlot() const { return fTightlyCoupled; }
    size_t recentSpeedCount() const { return fRecentSpeeds.size(); }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    // Non-owning pointer, null while no handler is held, and valid only as long as this object
    // keeps the handler.
    QJGpsCpiHandler* cpiHandler() { return fCpiHandler.get(); }

private:
    void readSettings();
    bool droppedAfterStop(int notification) const;
    void registerRunning();
    void unregisterRunning();
    void feedCachedReferenceLocation();
    void clearVesperMetrics();
    void setEmergencyRegistrations(bool on);
    void notFeeding(const GNSS::DaemonLocation& location) const;
    double distance(const QJDaemonLocation& a, const QJDaemonLocation& b) const;
    bool wifiPowered() const;

    // Members are destroyed in reverse order of declaration, so the notification clients further
    // down go before the CPI handler, the callback and this universe. Keep the clients below
    // whatever their handlers may use.
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    GnssPositionAssistanceCallback fPositionAssistanceCallback;
    EpochConverter fConverter;
    std::unique_ptr<QJGpsCpiHandler> fCpiHandler;
    std::unique_ptr<QJWifiServiceClient> fWifiServiceClient;
    bool fRunning = false;
    bool fUseDefaultLocInFarStartTest = false;
    bool fUseCachedLocationAssist = true;
    bool fForcedReference = false;
    bool fCpiEnabled = true;
    bool fIsAirborne = false;
    int32_t fSignalEnvironment = 0;
    GNSS::DaemonLocation fCachedReferenceLocation;
    // Reference and CPI feeds have separate last-fed records, so feeding one does not make a
    // position look already fed to the other.
    QJDaemonLocation fLastFedReference;
    QJDaemonLocation fLastFedCpi;
    QJDaemonLocation fStoredCellLocation;
    QJDaemonLocation fStoredLacLocation;
    GNSS::DaemonLocation fCachedVesperLocation;
    std::unique_ptr<QJDistanceCalc> fDistanceCalc;
    GNSS::DaemonLocation fLastGnssFix;
    GNSS::DaemonLocation fLastSpeedLocation;
    // Tells whether fLastSpeedLocation has been filled, since a default-constructed location
    // exists from the start.
    bool fHasSpeedLocation = false;
    std::deque<double> fRecentSpeeds;
    // Absolute time can be stepped when the clock is set: a stamp of 1000 read after a 50 s step
    // back gives an age of -50. Never subtract it from the continuous times below.
    double fLastAccessoryTime = 0;   // absolute
    double fLastWifi2Time = 0;       // continuous
    double fWifi2Throttle = 6.0;     // s
    GNSS::DaemonLocation fTerrainLocation;
    QJGnssPositionAssistanceData fTightlyCoupled;
    QJGnssPositionAssistanceData fReference;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationControllerClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fStreamedClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fWifiLocationClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fCellLocationClient;
    std::unique_ptr<QJGpsAssistant_Type::Client> fGpsAssistantClient;
    // Held by value, so its full definition must come from an include, unlike the forward-declared
    // Client of the same namespace.
    QJGpsAssistant_Type::TunnelBridgeAssistance fLastTunnel;
    // Starts at -1, not 0 like fLastWifi2Time, so the initial state can be told apart from a stamp
    // taken at time zero.
    double fLastTunnelTime = -1; // continuous
    bool fInEmergency = false;
    bool fVesperEnabled = false;
    // Registration flags are kept apart from fRunning and fInEmergency because being in a state
    // and having subscribed for it are separate facts; update each flag together with its
    // registrations.
    bool fRunningRegistrations = false;
    bool fEmergencyRegistrations = false;
    VesperMTXData fVesperMTXData;
    int32_t fSignalContent = 5;
    double fSignalContentTime = 0;
};
