#pragma once
// In-process ends for the connection tests: a listener whose accepted peers become QJConnections on the
// server queue, handed to a test callback, and helpers to run work on a queue from the test thread.
#include "Platform/IPC/PVIPCConnection.h"
#include "Platform/IPC/Tests/PVIPCTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Shared/IPC/QJConnection.h"

#include <functional>
#include <vector>

namespace qjtest {

inline void onQueue(const PVDispatchQueueRef& queue, std::function<void()> work) {
    queue->sync([&work] { work(); });
}

// Accepts peers of a service and makes each a started QJConnection on its queue, set up by onAccept.
struct PeerListener {
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.server");
    PVIPCConnectionRef listener;
    std::vector<QJConnection*> accepted;
    std::function<void(QJConnection*)> onAccept;

    explicit PeerListener(const std::string& service) {
        listener = PVIPCConnection::createListener(service);
        EXPECT_TRUE(listener);
        listener->setTargetQueue(queue);
        listener->setEventHandler([this](const PVIPCEvent& event) {
            if (event.type != PVIPCEventType::NewConnection)
                return;
            auto* connection = new QJConnection(event.connection, queue);
            accepted.push_back(connection);
            if (onAccept)
                onAccept(connection);
            connection->start();
        });
        listener->resume();
    }
    ~PeerListener() {
        onQueue(queue, [this] {
            listener->cancel();
            for (QJConnection* c : accepted)
                c->deferredDelete();
            accepted.clear();
        });
        pvtest::drain();
    }
};

} // namespace qjtest
