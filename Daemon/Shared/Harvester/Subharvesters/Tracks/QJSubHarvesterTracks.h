#pragma once
// The tracks collector: while the trip policy sees a trip, every GNSS fix and every fix of a location
// accessory is stored with the trip's identity, the serving network, the applications using location and
// the motion state, in the home, work and main archives of its classifying store; each non-empty archive
// is uploaded to the batch endpoint behind one location collection request. Runs on the harvester's silo.
//
// QJHarvestDataTracks joins one fix with the trip record: its JSON form is for private log slots only (it
// holds the coordinate, the trip identifier and the applications), its keyed-archive form keeps it.
#include "Daemon/Shared/Harvester/Common/QJTracksHarvestDataType.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJHLocationAwareRequestArchive;

class QJTracksHarvestInterface {
public:
    class External {
    public:
        virtual ~External() = default;
        // The daemon setting "MaxHarvestLocations"; false, out untouched, when absent.
        virtual bool getMaxHarvestLocations(int& out) = 0;
    };
};

class QJSubHarvesterTracksExternal : public QJTracksHarvestInterface::External {
public:
    explicit QJSubHarvesterTracksExternal(std::shared_ptr<QJIntersiloUniverse> universe)
        : fUniverse(std::move(universe)) {}
    bool getMaxHarvestLocations(int& out) override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};

// The class names of the record's keyed-archive objects.
constexpr const char* kQJHarvestDataTracksClass = "QJHarvestDataTracks";
constexpr const char* kQJLocationArchiveClass = "QJLocation";
constexpr const char* kQJPAccessoryMetaArchiveClass = "QJPAccessoryMeta";

class QJHarvestDataTracks {
public:
    struct AccessoryMeta {
        std::string make, model, version;
        bool operator==(const AccessoryMeta&) const = default;
    };

    QJHarvestDataTracks() = default;
    // Every field of the trip record and the fix; no accessory, mode indicator 0.
    static QJHarvestDataTracks initWithTracksData(const QJTracksHarvestDataType::HarvestData& data,
                                                  const QJDaemonLocation& location);

    // The ten JSON keys: "location", "tripTimestamp", "tripId", "rat", "mcc", "mnc", "context",
    // "bundleId", "bundleIds", "modeIndicator".
    PVDictionaryRef jsonObject() const;
    // jsonObject as compact JSON; empty when it cannot be written (a non-finite number).
    std::string description() const;
    // An object of class "QJHarvestDataTracks" with the archive keys ("LocationKey" ... ).
    PVDictionaryRef encodeWithCoder() const;
    // None when the object is not a dictionary of this class; absent keys leave their field 0 (the mode
    // indicator 78, 'N').
    static std::optional<QJHarvestDataTracks> initWithCoder(const PVTypeRef& object);
    // The classes a keyed archive of this record may hold.
    static const std::vector<std::string>& archiveClasses();

    QJDaemonLocation location{};
    double tripTimestamp = 0;
    std::string tripId;
    int32_t rat = 0, mcc = 0, mnc = 0, context = 0;
    std::string bundleId;
    std::string bundleIds;
    int32_t modeIndicator = 0;
    std::optional<AccessoryMeta> activeAccessory;
    bool motionVehicleConnectedStateChanged = false;
    bool motionVehicleConnected = false;
    QJMotionActivity rawMotionActivity{}, motionActivity{}, dominantMotionActivity{};
};

// The client keys of the trip record's JSON array text; none for empty text or text that is no JSON
// array of strings (logged).
std::optional<std::vector<std::string>> clientIdsFromBundleIdsString(const std::string& bundleIds);

// The message's mode indicator for an accessory fix by its NMEA 0183 mode character: 'E' 4, 'D' 3, 'A' 2;
// none for any other (the message keeps what it was built with).
std::optional<int32_t> QJHarvestModeIndicatorForAccessory(int32_t nmeaMode);

// The accessory metadata of the connected accessory; none without one.
std::optional<qjp::QJPAccessoryMeta>
QJHarvestAccessoryMeta(const std::shared_ptr<const QJExternalAccessory>& accessory);

// The request's trip fields from the trip record (identifier, network, applications).
void QJHarvestFillCollectionRequest(qjp::QJPLocationCollectionRequest& request,
                                    const QJTracksHarvestDataType::HarvestData& data,
                                    const std::string& tripId, bool bundleIdWhenEmpty);

class QJSubHarvesterTracks : public QJSubHarvester {
public:
    static constexpr int kDefaultMaxLocations = 50000;
    static constexpr double kPolicyMoveThreshold = 80000; // m
    static const QJHarvestRule& defaultRule();

    QJSubHarvesterTracks(std::shared_ptr<QJIntersiloUniverse> universe,
                         std::shared_ptr<QJTracksHarvestInterface::External> external,
                         std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                         std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                         std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                         std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
                         std::shared_ptr<QJHarvestPolicyInterface::Trip> tripPolicy,
                         QJHNetworkController* networkController, QJHRequestStore* requestStore);
    ~QJSubHarvesterTracks() override;

    // data: the validated fix (QJDaemonLocation).
    void onGpsLocationNotification(int context, int notification, const void* data) override;
    void applyHarvestRules(const QJNameValuePair& rules) override;
    bool isSupported() override;
    void uploadHarvestData() override;
    bool registerForNotifications() override;
    void unregisterForNotifications() override;
    uint32_t getPointCount() override;
    void prunePoints() override;
    void clearPoints() override;

    int maxLocations() const { return fMaxLocations; }
    double lastHarvestTime() const { return fLastHarvestTime; }

private:
    void updatePolicyLocationFromGps(const QJDaemonLocation& location);

    std::shared_ptr<QJTracksHarvestInterface::External> fExternal;
    std::shared_ptr<QJHarvestMonitorInterface::Gps> fGpsMonitor;
    std::shared_ptr<QJHarvestPolicyInterface::Trip> fTripPolicy;
    std::unique_ptr<QJHLocationAwareRequestArchive> fStore;
    int fMaxLocations = kDefaultMaxLocations;
    double fLastHarvestTime = 0;
    QJDaemonLocation fPolicyLocation{};
};
