#pragma once
// The two responders of user alerts.
//
// PVScriptedAlertResponder (tests): records every alert it is shown and answers from its script, in
// order; with the script empty the alert stays pending until answer().
//
// PVAlertAgentServer (the daemon): the prompt agent's private socket, "<root>/run/vantaged-alerts.socket"
// (directory 0700, socket 0600). Several agents may be connected (each client tool brings its own), up
// to kMaxAgents, kMaxAgentsPerProcess of them from one process and kMaxAgentsPerUser from one user; with
// every place taken, a process holding more places than the newcomer's would gives up its longest
// silent one; a peer whose user is neither root nor the daemon's own is refused. Every agent is sent
// every pending alert when it connects and each new one as it is posted; the first answer to an alert
// becomes its response, and the alert is then withdrawn from all of them. Without an agent alerts stay
// pending. No caller ever waits for an agent: the agents' sockets never block, what an agent's socket does
// not take waits in its queue (an alert withdrawn before it left the queue is taken out of it), and an
// agent whose queue passes kMaxQueuedBytes is dropped with an error line.
#include "Platform/Alerts/PVAlerts.h"

#include <deque>
#include <sys/types.h>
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
    // What one process may hold of them (a client tool brings one), so that a process that connects and
    // never answers cannot keep the person's own agent out.
    static constexpr size_t kMaxAgentsPerProcess = 4;
    // What one user's processes hold of them (root's tools and the person's own are both served), and
    // when every place is taken a process that holds more than the newcomer's gives up a silent one.
    static constexpr size_t kMaxAgentsPerUser = 12;
    // What may wait for an agent beyond what its socket holds: an agent that reads nothing (or sits at a
    // question far longer than any person does while alerts keep coming) is dropped past it.
    static constexpr size_t kMaxQueuedBytes = 1024 * 1024;
    // "<root>/run/vantaged-alerts.socket".
    static std::string socketPath();
    // Listens and installs itself as the alerts' responder; null (logged) when the socket cannot be made.
    static std::shared_ptr<PVAlertAgentServer> start();
    ~PVAlertAgentServer() override;
    void stop();

    // Neither ever waits for an agent: what its socket does not take at once waits in its queue.
    void present(const PVAlerts::Alert& alert) override;
    void withdraw(uint64_t id) override;
    size_t agentCount() const;

private:
    struct Line {
        uint64_t alert = 0; // the alert an ALERT line shows; 0 for a CANCEL
        std::string bytes;  // with its newline
    };
    struct Agent {
        pid_t pid = 0;
        uid_t uid = 0;
        uint64_t order = 0;    // when it connected, among all agents
        bool answered = false; // it has answered an alert: no silent holder
        std::deque<Line> queue; // not yet taken by the socket, oldest first; the first may be partly sent
        size_t sentOfFirst = 0;
        size_t queuedBytes = 0;
        bool dropping = false; // past the bound: shut down, the reader drops it
    };

    PVAlertAgentServer() = default;
    void run();
    void accept();
    void readAgent(int fd);
    void dropAgent(int fd);
    // Under fMutex.
    void queue(int fd, Agent& agent, Line line);
    void flush(int fd, Agent& agent);
    void wake();

    int fListen = -1;
    ino_t fSocketInode = 0; // the socket file this server made
    int fWake = -1;
    std::map<int, Agent> fAgents;       // the connected agents by socket, under fMutex
    uint64_t fAccepted = 0;             // under fMutex
    std::map<int, std::string> fInputs; // each agent's unfinished line: the reader thread's alone
    mutable std::mutex fMutex;
    std::thread fThread;
    bool fStopping = false;
};
