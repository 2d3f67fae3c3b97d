#pragma once
// The push-notification service's client connection: created for an environment, it reports whether the
// service is connected and tells its delegate of connected-status changes, public tokens and messages on
// the run loop it is scheduled on. There is no push service on this platform: the simulation
// (PNXConnectionSim.h) decides whether a creation succeeds and when the service connects; by default a
// connection is created and stays disconnected. Any thread; delegate calls run on the scheduled loop.
#include "Platform/Core/PVType.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <memory>
#include <string>
#include <vector>

constexpr const char* kPNXEnvironmentProduction = "production";

class PNXConnection;

class PNXConnectionDelegate {
public:
    virtual ~PNXConnectionDelegate() = default;
    virtual void connectionDidChangeConnectedStatus(PNXConnection& connection, bool connected) = 0;
    virtual void connectionDidReceivePublicToken(PNXConnection& connection, const std::vector<uint8_t>& token) = 0;
    virtual void connectionDidReceiveMessageForTopic(PNXConnection& connection, const std::string& topic,
                                                     const PVDictionaryRef& userInfo) = 0;
};

class PNXConnection {
public:
    // Null when the connection cannot be made.
    static std::shared_ptr<PNXConnection> create(const std::string& environmentName);
    ~PNXConnection();
    PNXConnection(const PNXConnection&) = delete;
    PNXConnection& operator=(const PNXConnection&) = delete;

    const std::string& environmentName() const;
    // The delegate must outlive the connection's schedule: remove the connection from its run loop (or
    // clear the delegate) before the delegate goes. Both wait for a delegate call in progress on another
    // thread.
    void setDelegate(PNXConnectionDelegate* delegate);
    void scheduleInRunLoop(const PVRunLoopRef& runLoop, const PVRunLoopMode& mode = kPVRunLoopDefaultMode);
    void removeFromRunLoop();
    bool isConnected() const;

    struct Impl;

private:
    PNXConnection();
    std::shared_ptr<Impl> fImpl;
};
