#pragma once
// The two responders of user alerts.
//
// PVScriptedAlertResponder (tests): records every alert it is shown and answers from its script, in
// order; with the script empty the alert stays pending until answer().
//
// PVAlertAgentServer (the daemon): the prompt agent's private socket, "<root>/run/vantaged-alerts.socket"
// (directory 0700, socket 0600). Several agents may be connected (each client tool brings its own), up
// to kMaxAgents; a peer whose user is neither root nor the daemon's own is refused. Every agent is sent
// every pending alert when it connects and each new one as it is posted; the first answer to an alert
// becomes its response, and the alert is then withdrawn from all of them. Without an agent alerts stay
// pending.
#include "Platform/Alerts/PVAlerts.h"

#include <deque>
#include <map>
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
    static constexpr size_t kMaxAgents = 16;
    // "<root>/run/vantaged-alerts.socket".
    static std::string socketPath();
    // Listens and installs itself as the alerts' responder; null (logged) when the socket cannot be made.
    static std::shared_ptr<PVAlertAgentServer> start();
    ~PVAlertAgentServer() override;
    void stop();

    void present(const PVAlerts::Alert& alert) override;
    void withdraw(uint64_t id) override;
    size_t agentCount() const;

private:
    PVAlertAgentServer() = default;
    void run();
    void accept();
    void readAgent(int fd);
    void dropAgent(int fd);
    // Under fMutex.
    static void sendTo(int fd, const std::string& line);
    void send(const std::string& line);

    int fListen = -1;
    int fWake = -1;
    std::vector<int> fAgents;                // the connected agents' sockets, under fMutex
    std::map<int, std::string> fInputs;      // each agent's unfinished line: the reader thread's alone
    mutable std::mutex fMutex;
    std::thread fThread;
    bool fStopping = false;
};
