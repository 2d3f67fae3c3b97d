#pragma once
// QJPushServiceState: whether the push-notification service is connected. It owns one connection to the
// service's production environment, asks it on each isConnected, and hands every connected-status change
// to its status block on the main run loop (the block moves it to its owner's silo). It receives no
// pushes. A connection that cannot be made is not retried: the object then answers not connected for
// good and never calls its block. Create and destroy on the owner's thread.
#include "Platform/Push/PNXConnection.h"

#include <functional>
#include <memory>

class QJPushServiceState : public PNXConnectionDelegate {
public:
    using StatusBlock = std::function<void(bool connected)>;

    explicit QJPushServiceState(StatusBlock statusBlock);
    ~QJPushServiceState() override;
    QJPushServiceState(const QJPushServiceState&) = delete;
    QJPushServiceState& operator=(const QJPushServiceState&) = delete;

    bool isConnected() const;
    const std::shared_ptr<PNXConnection>& pnxConnection() const { return fConnection; }
    // Null: changes are ignored. Set on the main thread (where the block is called).
    void setConnectionStatusBlock(StatusBlock statusBlock) { fStatusBlock = std::move(statusBlock); }

    void connectionDidChangeConnectedStatus(PNXConnection& connection, bool connected) override;
    void connectionDidReceivePublicToken(PNXConnection&, const std::vector<uint8_t>&) override {}
    void connectionDidReceiveMessageForTopic(PNXConnection&, const std::string&, const PVDictionaryRef&) override {}

private:
    StatusBlock fStatusBlock;
    std::shared_ptr<PNXConnection> fConnection;
};
