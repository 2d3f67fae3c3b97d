#pragma once
// QJGnssMTX: the statistics of one GNSS session. The owning controller calls it once per epoch (with or
// without a yielded fix), captures the serving cell at session end and hands it the device's session
// record and persistent diagnostics for the report, which becomes one GNSS session metric when the
// session lasted more than 60 s and Wi-Fi was not associated. It follows the daemon status (display,
// reachability, battery saver) from construction to destruction and samples it into every epoch.
// Where the coprocessor reports the screen orientation (motion capability 0x40) it follows the orientation
// notifier as a spectator and counts each epoch under the last orientation (1 to 6; 0 before the first
// sample, for any other value and without such a coprocessor).
//
// Lives on its owner's silo (the universe's); construct, call and destroy it there.
#include "Daemon/Analytics/QJGnssSessionStatistics.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QJCell;
class QJIntersiloUniverse;
class QJMotionNotifier;
class QJWifiServiceClient;

class QJGnssMTX {
public:
    using Satellites = std::map<GNSS::SatSystem::sys, std::vector<GNSS::SatelliteInfoIndividual>>;
    // Files above this are not digested (a digest reads the whole file).
    static constexpr int64_t kMaximumDigestedFileBytes = 16 * 1024 * 1024;

    explicit QJGnssMTX(std::shared_ptr<QJIntersiloUniverse> universe);
    // The same, following the orientation samples (QJOrientationNotifier::Sample, notification 0) of the
    // given notifier (null: none); the first form takes the process-wide orientation notifier where the
    // coprocessor reports the orientation.
    QJGnssMTX(std::shared_ptr<QJIntersiloUniverse> universe, QJMotionNotifier* orientation);
    ~QJGnssMTX();
    QJGnssMTX(const QJGnssMTX&) = delete;
    QJGnssMTX& operator=(const QJGnssMTX&) = delete;

    void updateEpochStatistics(GNSS::GnssSessionData& data);
    void updateFixStatistics(GNSS::GnssSessionData& data, const double& latitude, const double& longitude,
                             const double& altitude, const double& horizontalAccuracy,
                             const double& verticalAccuracy, Satellites& satellites);
    void populateSatelliteUsageStatistics(GNSS::GnssSessionData& data, Satellites& satellites);
    void populateServingCellFields(GNSS::GnssSessionData& data);
    // The cell fields from one serving cell (the second half of populateServingCellFields).
    static void applyServingCell(GNSS::GnssSessionData& data, const QJCell& cell);
    static void populateAssistanceFileFields(GNSS::GnssSessionData& data, const std::string& path,
                                             QJDaemonStats_Type::EphemerisFileIntegrityCheckType checkType,
                                             bool isEphemerisFile);

    static int32_t uncertaintyRange(double accuracy);
    static int32_t cnoRange(float cno);
    static int32_t satelliteCountRange(uint64_t count);
    static int32_t powerMeasurementRange(double averagePowerMw);
    static QJDaemonStats_Type::EphemerisFileIntegrityCheckType
    toEphemerisFileIntegrityCheckType(int32_t status);

    void HandleStatusNotification(int32_t notification, const QJDaemonStatus_Type::NotificationData& data);
    void onDeviceOrientation(int32_t orientation);

    // The session report (at session end, after populateServingCellFields).
    void handleGnssSessionReport(GNSS::GnssSessionData& data, GNSS::PersistentDiagnostics& diagnostics);
    // Its first step: the duration into the session record, the session record into the metrics record.
    void fillSessionStats(GNSS::GnssSessionData& data, const GNSS::PersistentDiagnostics& diagnostics);
    void submitSessionStats(GNSS::PersistentDiagnostics& diagnostics);
    void clearSessionStats();
    std::string sessionStatsToString() const;

    const QJDaemonStats_Type::LocationGPSSessionStatistics& sessionStats() const { return fStats; }
    QJDaemonStats_Type::LocationGPSSessionStatistics& sessionStatsForTesting() { return fStats; }
    QJWifiServiceClient* wifiServiceClientForTesting() const { return fWifiServiceClient.get(); }
    void resetWifiServiceClientForTesting();
    bool displayOn() const { return fDisplayOn; }
    bool reachable() const { return fReachable; }
    bool batterySaver() const { return fBatterySaver; }

private:
    struct StatusLink;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJWifiServiceClient> fWifiServiceClient;
    QJDaemonStats_Type::LocationGPSSessionStatistics fStats;
    bool fDisplayOn = true;
    bool fReachable = true;
    bool fBatterySaver = false;
    int32_t fDeviceOrientation = 0;
    std::unique_ptr<StatusLink> fStatus;
    struct OrientationLink;
    std::unique_ptr<OrientationLink> fOrientation;
};
