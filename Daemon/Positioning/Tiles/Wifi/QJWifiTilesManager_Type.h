#pragma once
// The Wi-Fi tiles manager ("QJWifiTilesManager") as its clients see it: notification 0 when a tile
// download ended (imported or not), 1 when a scheduling pass left no download running, and the data of
// the first. The Wi-Fi location provider registers for 0.
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"

struct QJWifiTilesManager_Type {
    using Notification = int32_t;
    static constexpr Notification kNotificationTileWasDownloaded = 0;
    static constexpr Notification kNotificationNoActiveDownloads = 1;

    struct NotificationData {
        bool tileHeaderParsed = false; // downloaded, decompressed and its header read
        int32_t tileType = 0;
        std::string serverUrl;
        std::string serverFilename;
        std::string absoluteLocalFilename;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, char>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJWifiTilesManager", nullptr, callback, context, universe);
        }
    };
};
