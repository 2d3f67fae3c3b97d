#pragma once
// What location providers publish and what their clients ask of them: the notification kinds with their
// names, the payload of every notification (NotificationData) and the registration record (RegInfo).
// Plain values, copied freely between silos; the two shared pointers of the payload (a batch of fixes,
// a GNSS measurement set) point to immutable objects, so every client of one notification sees the same
// batch. The provider base, its service object and the typed client are in QJLocationProvider.h.
//
// QJLocationProvider_Type is a namespace (not a struct) so that QJLocationProvider.h can add the typed
// client to it without these records needing the intersilo runtime.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <memory>
#include <string>

class QJBatchedLocations;
namespace gnss {
struct MeasurementData;
}

namespace QJLocationProvider_Type {

// Notification kinds 0 to 33. 0 to 5 form the hierarchy of location interest (0 strongest): a fix
// published as 0 is also published as 3, 4, 2, 1 and 5, and each client receives it once, under the
// strongest kind it registered for.
enum Notification : int32_t {
    kNotificationLocation = 0,
    kNotificationLocationFine = 1,
    kNotificationLocationCoarse = 2,
    kNotificationLocationSpectator = 3,
    kNotificationLocationBystander = 4,
    kNotificationLocationLeech = 5,
    kNotificationLocationInfo = 6,
    kNotificationTechnologyStatus = 7,
    kNotificationNavigation = 8,
    kNotificationLocationUnavailable = 9,
    kNotificationLocationUnfiltered = 10,
    kNotificationActive = 11,
    kNotificationControlPlaneRequest = 12,
    kNotificationSimulation = 13,
    kNotificationServiceAuthorization = 14,
    kNotificationLocationBatched = 15,
    kNotificationOdometer = 16,
    kNotificationMapMatching = 17,
    kNotificationSignalQuality = 18,
    kNotificationUserPlaneRequest = 19,
    kNotificationVehicleSpeed = 20,
    kNotificationVehicleHeading = 21,
    kNotificationWifiLocationBatched = 22,
    kNotificationOdometerBuffered = 23,
    kNotificationXtraFileAvailable = 24,
    // 25 to 33 have no text name.
    kNotificationGnssMeasurementData = 26,  // a fresh measurement set, never retained
    kNotificationGnssOutage = 27,           // GNSS output stopped: the controller starts dead reckoning
    kNotificationLocationPropagated = 28,   // fixes the location controller propagated by dead reckoning
    kNotificationInFitnessSession = 29,     // registration only: the client is in a fitness session
    kNotificationActivityTypeAirborne = 30, // registration only: the client's activity is airborne
    kNotificationLast = 33,
};

// The text name of kinds 0 to 24 ("Location" ... "XtraFileAvailable"); null for every other kind.
const char* notificationName(int notification);
// Kinds 0 to 5 (the hierarchy) and 10 (unfiltered): the kinds that carry a fix and are checked, gated
// by simulation and re-stamped when retained.
bool isLocationKind(int notification);

enum SignalQuality : int32_t { kSignalQualityUnknown = 0, kSignalQualityPoor = 1, kSignalQualityGood = 2 };
enum MotionDetected : int32_t { kMotionUnknown = 0, kMotionMoving = 1, kMotionNotMoving = 2 };
// Values belong to the GNSS controllers; the base provider only takes minima (0 ends the search).
using OperatingMode = int32_t;

struct TechnologyStatus {
    int32_t locationType = kQJLocationTypeUnknown;
    bool active = false;
};

// Forwarded to clients as raw bytes: the member order is fixed.
struct VehicleSpeed {
    double speed = -1;
    double timestamp = -1;
    double machContinuousTime = -1; // the report's continuous time
    double machTime = -1;
};
static_assert(sizeof(VehicleSpeed) == 32);

struct VehicleHeading {
    double trueHeading = -1;
    double timestamp = -1;
};
static_assert(sizeof(VehicleHeading) == 16);

struct XtraFileAvailable {
    double when = -1;
    std::string where;
};

struct DavezadaZerivedSpeed {
    double speed = -1;
    double timestamp = -1;
    double uncertainty = -1;
};

// The payload of every location-provider notification. Copies share the batch and the measurement set.
struct NotificationData {
    QJDaemonLocation location;                                  // kinds 0 to 6, 10 and 23
    QJDaemonLocationPrivate locationPrivate;                    // with location
    std::shared_ptr<const QJBatchedLocations> batchedLocations; // 15, 22, 23
    TechnologyStatus technologyStatus;                          // 7, 11
    bool active = false;                                        // 11, 13 (13: simulation enabled)
    bool spoofed = false;                                       // the location is judged spoofed
    double odometer = -1;
    SignalQuality signalQuality = kSignalQualityUnknown;              // 18
    VehicleSpeed vehicleSpeed;                                        // 20
    VehicleHeading vehicleHeading;                                    // 21
    XtraFileAvailable xtraFileAvailable;                              // 24
    MotionDetected motionDetected = kMotionUnknown;                   // streamed locations
    DavezadaZerivedSpeed davezadaZerivedSpeed;                        // location-derived speed
    std::shared_ptr<const gnss::MeasurementData> gnssMeasurementData; // 26
    int32_t auxiliaryTag = 78; // set only by construction; carried unchanged
};

// What a client asks of a provider when it registers for a kind.
struct RegInfo {
    double desiredAccuracy = -1; // metres
    double distanceFilter = -1;  // metres
    double checkInterval = -1;   // seconds
    bool sleepProof = false;
    bool activeBatch = false;   // kind 22: the client asks for an active batch
    bool includeMotion = false; // the client wants the motion state with streamed locations
    uint8_t reservedBlock[16] = {};
    OperatingMode operatingMode = 0;
    uint32_t reservedValue = 0;
    // A location client's request flags (the client takes altered accessory locations as they are; the
    // client's fixes are reduced in accuracy): carried for the providers, read by none yet.
    bool allowsAlteredAccessoryLocations = false;
    bool dynamicAccuracyReductionEnabled = false;
    // Odometer (16): the reading at which the client next wants to hear (metres; 0 for none).
    double targetDistance = 0;
    // The registrant hands the fixes on to the daemon's clients (the streaming-aware provider, the
    // filtered location controller): its delivery stays on the notifying thread (QJNotifier::leadsOn).
    bool relaysToClients = false;
};

// The registration information of a client that registered without one.
const RegInfo& defaultRegInfo();

} // namespace QJLocationProvider_Type
