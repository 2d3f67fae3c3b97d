#pragma once
// The cell tile managers as the cell positioning uses them: the notifier clients of "QJCellTilesManager"
// and "QJCoarseCellTilesManager", their one notification and its data, and the tile types of a download
// request. The tile managers themselves are not part of the daemon yet; their users make a client only
// when the vendor has the service.
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <cstdint>
#include <memory>

struct QJTilesManager_Type {
    using Notification = int32_t;
    // A tile was downloaded and stored.
    static constexpr Notification kNotificationTileWasDownloaded = 0;

    struct NotificationData {
        int32_t tileSize = 0;   // bytes of the downloaded tile
        bool isCurrent = false; // the tile of the current position (else a neighbouring one)
    };

    enum TileType : int32_t { kTileTypeGsm = 2, kTileTypeLte = 3, kTileTypeCdma = 4 };

    using Notifier = QJNotifier<Notification, NotificationData>;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJCellTilesManager", nullptr, callback, context, universe);
        }
    };
};

// The coarse (location-area) cell tiles: the same notification and data.
struct QJCoarseCellTilesManager_Type {
    using Notification = QJTilesManager_Type::Notification;
    static constexpr Notification kNotificationTileWasDownloaded =
        QJTilesManager_Type::kNotificationTileWasDownloaded;
    using NotificationData = QJTilesManager_Type::NotificationData;
    using Notifier = QJTilesManager_Type::Notifier;

    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJCoarseCellTilesManager", nullptr, callback, context, universe);
        }
    };
};
