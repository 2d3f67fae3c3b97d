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
struct QJDaemonLocation;
class QJIntersiloUniverse;

class QJDigitalElevationModelEnvironment : public QJDigitalElevationModel::Environment {
public:
    explicit QJDigitalElevationModelEnvironment(std::shared_ptr<QJIntersiloUniverse> universe);
    // The daemon's model: over an environment attached to it, tiles from the tiles manager's default
    // server.
    static std::unique_ptr<QJDigitalElevationModel> createModel(std::shared_ptr<QJIntersiloUniverse> universe);
    // A location as the model reads it.
    static QJDigitalElevationModel::Fix fixFor(const QJDaemonLocation& location);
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
