#pragma once
// The two responders of user alerts.
//
// PVScriptedAlertResponder (tests): records every alert it is shown and answers from its script, in
// order; with the script empty the alert stays pending until answer().
//
// PVAlertAgentServer (the daemon): the prompt agent's private socket, "<root>/run/vantaged-alerts.socket"
// (directory 0700, socket 0600). One agent at a time; a peer whose user is neither root nor the daemon's
// own is refused. The agent is sent every pending alert when it connects and each new one as it is
// posted; its answers become the alerts' responses. Without an agent alerts stay pending.
#include "Platform/Alerts/PVAlerts.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PVScriptedAlertResponder final : public PVAlerts::Responder {
public:
    void present(const PVAlerts::Alert& alert) override;
    void withdraw(uint64_t id) override;

    void script(uint32_t response);
    void answer(uint64_t id, uint32_t response) { PVAlerts::respond(id, response); }
    std::vector<PVAlerts::Alert> shown() const;
    std::vector<uint64_t> withdrawn() const;

private:
    mutable std::mutex fMutex;
    std::deque<uint32_t> fScript;
    std::vector<PVAlerts::Alert> fShown;
    std::vector<uint64_t> fWithdrawn;
};

class PVAlertAgentServer final : public PVAlerts::Responder,
                                 public std::enable_shared_from_this<PVAlertAgentServer> {
public:
    static constexpr const char* kSocketName = "vantaged-alerts.socket";
    // "<root>/run/vantaged-alerts.socket".
    static std::string socketPath();
    // Listens and installs itself as the alerts' responder; null (logged) when the socket cannot be made.
    static std::shared_ptr<PVAlertAgentServer> start();
    ~PVAlertAgentServer() override;
    void stop();

    void present(const PVAlerts::Alert& alert) override;
    void withdraw(uint64_t id) override;
    bool hasAgent() const;

private:
    PVAlertAgentServer() = default;
    void run();
    void accept();
    void readAgent();
    void dropAgent();
    void send(const std::string& line);

    int fListen = -1;
    int fWake = -1;
    int fAgent = -1;
    std::string fInput;
    mutable std::mutex fMutex; // fAgent for writers
    std::thread fThread;
    bool fStopping = false;
};
