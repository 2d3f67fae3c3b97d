#pragma once
// QJDigitalElevationModelEnvironment: the digital elevation model's surroundings in the daemon: the
// tiles manager's elevation tiles through its proxy, the Wi-Fi service's association, the clocks, and the
// availability file's periodic download (a QJFileUpdate over the universe, downloads allowed through
// the paired phone). Once attached to its model it forwards the client manager's location-services
// status (notification 4), the daemon's settings-changed notification and the updater's outcomes to it. Made
// and used on the owner's silo.
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"

#include <memory>

class QJFileUpdate;
class QJIntersiloUniverse;

class QJDigitalElevationModelEnvironment : public QJDigitalElevationModel::Environment {
public:
    explicit QJDigitalElevationModelEnvironment(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDigitalElevationModelEnvironment() override;

    // Starts forwarding to model (which owns this environment).
    void attach(QJDigitalElevationModel* model);

    bool tileFilePath(double latitude, double longitude, std::string& path, bool& isFileAccessible) override;
    bool deleteTileFile(const std::string& path) override;
    void requestTileDownload(double latitude, double longitude,
                             const QJTileFileDownloadDetails& details) override;
    bool isWifiAssociated() override;
    double now() override;
    double continuousTime() override;
    bool scheduleAvailabilityDownload(const std::string& url, const std::string& destination,
                                      double deadline) override;
    void cancelAvailabilityDownload() override;

private:
    struct Links;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<Links> fLinks;
};
