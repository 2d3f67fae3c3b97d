#pragma once
// The client end of the session tests: a QJConnection to the double's service on a queue of its own,
// which records what the daemon sends it, and the entitlement policy of the test process.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/IPC/QJConnection.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qjtest {

struct TestClient {
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.client");
    QJConnection* connection = nullptr;
    std::vector<std::string> received;
    std::vector<QJConnectionMessageRef> messages;
    std::vector<std::string> replies;
    bool disconnected = false;

    explicit TestClient(const std::string& service) {
        queue->sync([&] {
            connection = new QJConnection(service, queue);
            connection->setDefaultMessageHandler(
                [this](const QJConnectionMessageRef& m) {
                    received.push_back(m->name());
                    messages.push_back(m);
                });
            connection->setInterruptionHandler([this] { disconnected = true; });
            connection->setDisconnectionHandler([this] { disconnected = true; });
            connection->start();
        });
    }
    ~TestClient() { close(); }

    void send(const std::string& name, PVDictionary::Map payload = {}) {
        queue->sync([&] {
            connection->sendMessage(std::make_shared<QJConnectionMessage>(
                name, payload.empty() ? PVTypeRef() : PVTypeRef(PVDictionary::create(std::move(payload)))));
        });
        pvtest::drain();
    }
    void request(const std::string& name) {
        queue->sync([&] {
            connection->sendMessage(std::make_shared<QJConnectionMessage>(name),
                                    [this](const QJConnectionMessageRef& reply) {
                                        replies.push_back(reply ? reply->name() : "<none>");
                                    });
        });
        pvtest::drain();
    }
    void close() {
        if (!connection)
            return;
        queue->sync([&] { connection->deferredDelete(); });
        connection = nullptr;
        pvtest::drain();
    }
};

inline std::string selfExecutable() {
    char path[PATH_MAX];
    EXPECT_TRUE(realpath("/proc/self/exe", path));
    return path;
}

// A policy that gives the test process (its user and executable) each entitlement with the property-list
// text of its value ("<true/>", "<string>YES</string>", ...).
inline void writeEntitlementPolicy(const pvtest::TemporaryRoot& root,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
    std::string entries;
    for (const auto& [name, value] : values)
        entries += "<key>" + name + "</key>" + value;
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Rules</key>"
        "<array><dict><key>UserID</key><integer>" +
        std::to_string(geteuid()) + "</integer><key>Executable</key><string>" + selfExecutable() +
        "</string><key>Entitlements</key><dict>" + entries + "</dict></dict></array></dict></plist>\n";
    std::string path = root.writeFile("etc/vantaged/entitlements.plist", text);
    chmod(path.c_str(), 0644);
    chmod(root.path("etc/vantaged").c_str(), 0755);
}

// Grants the test process (its user and executable) each entitlement named.
inline void grantEntitlements(const pvtest::TemporaryRoot& root, const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& name : names)
        values.emplace_back(name, "<true/>");
    writeEntitlementPolicy(root, values);
}

} // namespace qjtest
