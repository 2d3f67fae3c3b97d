#pragma once
// The peer-ranging service ("QJPeerRangingNotifier", Daemon/Positioning/PeerRanging) as client sessions
// reach it: the ranging request handed to it (started or cancelled on its own silo, on its own copy), the
// results and errors it publishes with notification 0, and the typed client. Where the hardware does not
// range peers the vendor makes no service and a client's proxy is null.
#include "Daemon/Shared/Bluetooth/QJRangingPeerInternal.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QJPeerRangeRequest {
    std::string clientDisplayName;
    bool initiator = false;
    double timeout = 0; // seconds
    std::vector<QJRangingPeerInternal> peers;
};

struct QJPeerRangingPeer {
    uint64_t macAddress = 0;
    std::vector<uint8_t> secureRangingKeyID;
};

struct QJPeerRangingResult {
    QJPeerRangingPeer peer;
    double date = 0; // seconds since the reference date
    double distance = 0;
    double accuracy = 0;
    bool shouldUnlock = false;
    bool initiator = false;
};

struct QJPeerRangingError {
    QJPeerRangingPeer peer;
    double time = 0; // seconds since the reference date, when the error was recorded
    std::string domain;
    int64_t code = 0;
};

struct QJPeerRangingNotifier_Type {
    static constexpr const char* kServiceName = "QJPeerRangingNotifier";
    enum Notification : int32_t { kNotificationPeerRanging = 0 };
    struct NotificationData {
        std::vector<QJPeerRangingResult> results;
        std::vector<QJPeerRangingError> errors;
    };
    using Notifier = QJNotifier<Notification, NotificationData>;

    class Client : public QJNamedNotifierClient<QJPeerRangingNotifier_Type> {
    public:
        using QJNamedNotifierClient::QJNamedNotifierClient;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(callback, context, universe);
        }
        // Hands a copy of the request to the service (nothing without the service).
        void requestRanging(const QJPeerRangeRequest& request);
        void cancelRanging(const QJPeerRangeRequest& request);
    };
};
