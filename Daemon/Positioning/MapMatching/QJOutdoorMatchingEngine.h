#pragma once
// QJOutdoorMatchingEngine: the location filter controller's second engine. It keeps pedestrian fixes out
// of buildings with the outdoor matcher ("obm") on the 3-D building geometry ("plos") and, where the
// platform estimates line of sight ("GpsForcePlosSupport" overrides), runs the line-of-sight matcher on
// each crumb and sends its probabilities to the baseband GNSS engine through "QJQmiPdsManager". The
// XTRA files the GNSS provider (notification 24) and the position-service manager (29) announce reach
// the line-of-sight matcher as its parser: a path is used only when it names a regular file directly in
// the assistance directory (the daemon's mutable store), through no link, within kMaximumXtraFileBytes,
// and the parser decodes the almanacs of the bytes so read; a file that does not decode leaves the
// previous parser in place. Used on the filter controller's silo; its operations take the base's mutex.
#include "Daemon/Positioning/GPS/Baseband/QJBasebandServiceTypes.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccess3dBuildingGeometry.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingEngine.h"
#include "Daemon/Positioning/MapMatching/QJOutdoorMatcher.h"
#include "Daemon/Positioning/MapMatching/QJPlosMatcher.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <memory>
#include <optional>
#include <string>

class QJOutdoorMatchingEngine : public QJMapMatchingEngineBase {
public:
    static constexpr size_t kMaximumXtraFileBytes = 1 << 20;

    struct Options {
        std::optional<bool> supportsPlos;               // the platform's answer when absent
        std::optional<std::string> assistanceDirectory; // the daemon's mutable store when absent
    };
    explicit QJOutdoorMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe, Options options = {});
    ~QJOutdoorMatchingEngine() override;

    void reset() override;
    void disable() override;
    void enable() override;
    using QJMapMatchingEngineBase::match;
    bool match(QJDaemonLocation& fix, QJDaemonLocationPrivate& privatePart) override;
    bool propagateCoordinates(QJDaemonLocation&) override { return false; }
    void setForceNetworkUsage(bool force) override;
    void setDisallowNetworkUsage(bool disallow) override;
    void updateLocation(const QJDaemonLocation& fix, const QJDaemonLocationPrivate& privatePart) override;
    bool updateMotion(double time, const QJMotionActivity& activity) override;

    void onGpsNotification(int client, QJLocationProvider_Type::Notification notification,
                           const QJLocationProvider_Type::NotificationData& data);
    void onQmiNotification(int client, QJQmiClientManager_Type::Notification notification,
                           const QJQmiPdsManager_Type::NotificationData& data);
    // Hands the file's parser to the line-of-sight matcher; false (and logged) for a path refused or a
    // file whose almanacs do not decode.
    bool xtraFileAvailable(const std::string& path);

    bool platformSupportsPlosEstimation() const { return fPlatformSupportsPlosEstimation; }
    const std::shared_ptr<QJGeoAccess3dBuildingGeometry>& buildingGeometry() const { return fBuildingGeometry; }
    const std::shared_ptr<QJPlosMatcher>& plosMatcher() const { return fPlosMatcher; }
    const std::shared_ptr<QJOutdoorMatcher>& outdoorMatcher() const { return fOutdoorMatcher; }
    bool hasNotifierClients() const { return fGnssProviderClient || fQmiClient; }

private:
    bool fPlatformSupportsPlosEstimation = false;
    std::string fAssistanceDirectory;
    std::shared_ptr<QJGeoAccess3dBuildingGeometry> fBuildingGeometry;
    std::shared_ptr<QJPlosMatcher> fPlosMatcher;
    std::shared_ptr<QJOutdoorMatcher> fOutdoorMatcher;
    std::unique_ptr<QJLocationProvider_Type::Client> fGnssProviderClient;
    std::unique_ptr<QJQmiPdsManager_Type::Client> fQmiClient;
};
