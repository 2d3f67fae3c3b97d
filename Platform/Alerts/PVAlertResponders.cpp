/*
 * Delivers alerts either to a scripted responder, which replies from prepared responses, or to
 * agents connected over a Unix socket. On the socket side one thread polls for connections,
 * answers and room to write, while present and withdraw can run on other threads and send directly
 * when nothing is waiting. fMutex guards the agents and their queues; the input buffers have no
 * lock and are left to the polling thread. Agent sockets never block, so bytes for an agent that
 * does not read pile up until it is cut off. Only the polling thread, or stop once it has joined
 * that thread, closes an agent's descriptor.
 */
#include "Platform/Alerts/PVAlertResponders.h"

#include "Platform/Alerts/PVAlertProtocol.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

PVLogRef alertsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged", "Alerts");
    return log;
}

} // namespace

// Records the alert and answers it with the next scripted response. With an empty script it is
// only recorded and stays unanswered from here.
void PVScriptedAlertResponder::present(const PVAlerts::Alert& alert) {
    std::optional<uint32_t> response;
    {
        std::lock_guard lock(fMutex);
        fShown.push_back(alert);
        if (!fScript.empty()) {
            response = fScript.front();
            fScript.pop_front();
        }
    }
    // Called after the lock has ended, so this object's mutex is not held while outside code runs.
    if (response)
        PVAlerts::respond(alert.id, *response);
}

void PVScriptedAlertResponder::withdraw(uint64_t id) {
    std::lock_guard lock(fMutex);
    fWithdrawn.push_back(id);
}

// Responses are used in the order they were added, one per alert. Add them before the alert is
// presented: present does not wait for one, and a late response goes to the next alert.
void PVScriptedAlertResponder::script(uint32_t response) {
    std::lock_guard lock(fMutex);
    fScript.push_back(response);
}

// A copy made under the lock, so the caller can go through it while present adds more.
std::vector<PVAlerts::Alert> PVScriptedAlertResponder::shown() const {
    std::lock_guard lock(fMutex);
    return fShown;
}

std::vector<uint64_t> PVScriptedAlertResponder::withdrawn() const {
    std::lock_guard lock(fMutex);
    return fWithdrawn;
}

std::string PVAlertAgentServer::socketPath() {
    return PVRoot::path("/run/") + kSocketName;
}

// Returns nullptr on failure; the early returns after the object is made drop its only reference,
// and the destructor then closes the descriptors that were opened. The polling thread starts only
// once the socket is bound and listening.
std::shared_ptr<PVAlertAgentServer> PVAlertAgentServer::start() {
    const std::string path = socketPath();
    const std::string directory = path.substr(0, path.rfind('/'));
    std::string error;
    if (!PVRoot::makeDirectories(directory, 0700, &error)) {
        PVLOG_ERROR(alertsLog(), "could not make %{public}s: %{public}s", directory.c_str(), error.c_str());
        return nullptr;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which the memcpy below copies along.
    if (path.size() >= sizeof(address.sun_path)) {
        PVLOG_ERROR(alertsLog(), "alert socket path too long: %{public}s", path.c_str());
        return nullptr;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::shared_ptr<PVAlertAgentServer> server(new PVAlertAgentServer);
    server->fListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    server->fWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->fListen < 0 || server->fWake < 0)
        return nullptr;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket and is left alone.
    if (lstat(path.c_str(), &st) == 0) {
        // A socket somebody still listens on is theirs (another daemon's); a stale one is replaced.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0)
            close(probe);
        if (live || !S_ISSOCK(st.st_mode)) {
            PVLOG_ERROR(alertsLog(), "not listening on %{public}s: %{public}s", path.c_str(),
                        live ? "another listener uses it" : "it is not a socket");
            return nullptr;
        }
        // bind refuses a path that exists, even when nobody listens on it any more.
        unlink(path.c_str());
    }
    // The socket is made 0600 from the start, never reachable by others in between.
    const mode_t previous = umask(0177);
    // The mask leaves 0777 & ~0177 = 0600. It belongs to the whole process, so the previous one is
    // put back straight after the bind.
    const int bound = bind(server->fListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    umask(previous);
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(server->fListen, 4) != 0) {
        PVLOG_ERROR(alertsLog(), "could not listen on %{public}s: %{public}s", path.c_str(), strerror(errno));
        return nullptr;
    }
    // Remembered so that stop can tell this socket file from one made later at the same path; 0
    // means unknown, and stop then leaves the file.
    server->fSocketInode = lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    PVLOG_DEFAULT(alertsLog(), "prompt agent socket at %{public}s", path.c_str());
    // The thread gets a plain pointer: a shared_ptr would keep the server alive as long as its own
    // thread runs, and the destructor that ends the thread would never be reached.
    server->fThread = std::thread([raw = server.get()] { raw->run(); });
    PVAlerts::setResponder(server);
    return server;
}

PVAlertAgentServer::~PVAlertAgentServer() {
    // First, so that the thread no longer polls the descriptors closed below.
    stop();
    if (fListen >= 0)
        close(fListen);
    if (fWake >= 0)
        close(fWake);
}

// Sets the flag under the lock that run reads it under, then wakes the poll so that the thread
// sees it. Later calls return at once. It joins the polling thread, so it must not be called from
// there.
void PVAlertAgentServer::stop() {
    {
        std::lock_guard lock(fMutex);
        if (fStopping)
            return;
        fStopping = true;
    }
    wake();
    if (fThread.joinable())
        fThread.join();
    // The descriptors are copied first because dropAgent takes fMutex itself and erases from
    // fAgents.
    std::vector<int> agents;
    {
        std::lock_guard lock(fMutex);
        for (const auto& [fd, agent] : fAgents)
            agents.push_back(fd);
    }
    for (int fd : agents)
        dropAgent(fd);
    // Ours only: a daemon started since may listen there now.
    struct stat st {};
    const std::string path = socketPath();
    if (fSocketInode != 0 && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == fSocketInode)
        unlink(path.c_str());
}

size_t PVAlertAgentServer::agentCount() const {
    std::lock_guard lock(fMutex);
    return fAgents.size();
}

// Makes poll return so that run builds its list anew. The result can be ignored: a write refused
// because the counter is full leaves the eventfd readable anyway.
void PVAlertAgentServer::wake() {
    const uint64_t one = 1;
    if (fWake >= 0)
        (void)!write(fWake, &one, sizeof(one));
}

void PVAlertAgentServer::run() {
    std::vector<pollfd> fds;
    while (true) {
        // Built anew each round: entry 0 is the wake descriptor, 1 the listener and the agents
        // follow from 2, which the loop below relies on.
        fds.assign({{fWake, POLLIN, 0}, {fListen, POLLIN, 0}});
        {
            std::lock_guard lock(fMutex);
            if (fStopping)
                return;
            // POLLOUT is asked for only while something is queued; an idle socket is nearly always
            // writable and would make poll return without end.
            for (const auto& [fd, agent] : fAgents)
                fds.push_back({fd, short(POLLIN | (agent.queue.empty() ? 0 : POLLOUT)), 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents) {
            // Reading resets the counter to 0, however many wakes were added; otherwise the next
            // poll would return at once.
            uint64_t count = 0;
            (void)!read(fWake, &count, sizeof(count));
        }
        if (fds[1].revents & POLLIN)
            accept();
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents & POLLOUT) {
                std::lock_guard lock(fMutex);
                // Looked up again, since accept may have given this agent's place away after the
                // poll.
                if (auto found = fAgents.find(fds[i].fd); found != fAgents.end())
                    flush(found->first, found->second);
            }
            // Hang-ups and errors go to readAgent too, where recv reports them and the agent is
            // dropped.
            if (fds[i].revents & ~POLLOUT)
                readAgent(fds[i].fd);
        }
    }
}

void PVAlertAgentServer::accept() {
    // Non-blocking: nothing sent to an agent ever waits for it to read.
    const int peer = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0)
        return;
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    // Only root and the daemon's own effective user may connect; the kernel supplies these
    // credentials, not the peer.
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        (credentials.uid != 0 && credentials.uid != geteuid())) {
        PVLOG_ERROR(alertsLog(), "refusing prompt agent of user %{public}d", int(credentials.uid));
        close(peer);
        return;
    }
    std::unique_lock lock(fMutex);
    size_t ofProcess = 0, ofUser = 0;
    std::map<pid_t, size_t> perProcess;
    for (const auto& [fd, held] : fAgents) {
        ofProcess += held.pid == credentials.pid ? 1 : 0;
        ofUser += held.uid == credentials.uid ? 1 : 0;
        ++perProcess[held.pid];
    }
    if (ofProcess >= kMaxAgentsPerProcess) {
        PVLOG_ERROR(alertsLog(), "prompt agent (pid %{public}d) holds %{public}zu places already; refusing another",
                    int(credentials.pid), ofProcess);
        close(peer);
        return;
    }
    const bool userFull = ofUser >= kMaxAgentsPerUser;
    if (userFull || fAgents.size() >= kMaxAgents) {
        // Every place taken (or every place its user may hold): a process that holds more of them than
        // the newcomer's would gives up its longest silent one (one that never answered, else its
        // oldest), so that processes holding places they never use cannot keep the person's own agent
        // out; a user's places come only from that user's processes.
        int victim = -1;
        size_t most = 0;
        for (const auto& [fd, held] : fAgents) {
            const size_t holds = perProcess[held.pid];
            // With one place held by the newcomer's process, a process holding 3 can give one up
            // (2 and 2), but one holding 2 cannot, as that would only swap the two counts. A
            // process with a single place never loses it.
            if (holds <= ofProcess + 1 || (userFull && held.uid != credentials.uid))
                continue; // no fairer after the exchange
            const Agent* chosen = victim >= 0 ? &fAgents.at(victim) : nullptr;
            // The process holding the most goes first; on a tie an agent that never answered goes
            // before one that did, and then the lower order, meaning the earlier connection.
            const bool better = !chosen || holds > most ||
                                (holds == most && (held.answered != chosen->answered ? !held.answered
                                                                                     : held.order < chosen->order));
            if (better) {
                victim = fd;
                most = holds;
            }
        }
        if (victim < 0) {
            if (userFull)
                PVLOG_ERROR(alertsLog(),
                            "prompt agents of user %{public}d hold %{public}zu places already; refusing another",
                            int(credentials.uid), ofUser);
            else
                PVLOG_ERROR(alertsLog(), "%{public}zu prompt agents are connected; refusing another",
                            fAgents.size());
            close(peer);
            return;
        }
        PVLOG_ERROR(alertsLog(),
                    "prompt agents' places are full: pid %{public}d, which holds %{public}zu, gives one up to "
                    "pid %{public}d",
                    int(fAgents.at(victim).pid), most, int(credentials.pid));
        // dropAgent takes fMutex, so it has to be released here. The freed place cannot be taken
        // meanwhile, because only accept adds agents and it runs on this thread.
        lock.unlock();
        dropAgent(victim);
        lock.lock();
    }
    // The agent is registered and its pending alerts queued under one hold of the lock, so present
    // and withdraw find either no such agent or one whose backlog is already queued.
    Agent& agent = fAgents[peer];
    agent.pid = credentials.pid;
    agent.uid = credentials.uid;
    agent.order = ++fAccepted;
    fInputs[peer].clear();
    PVLOG_DEFAULT(alertsLog(), "prompt agent connected (pid %{public}d)", int(credentials.pid));
    // To this agent alone: the others have been shown them.
    for (const auto& alert : PVAlerts::pending())
        queue(peer, agent, {alert.id, PVAlertProtocol::encodeAlert(alert) + "\n"});
}

// Takes one chunk of at most 4096 bytes; poll reports the socket again if more is waiting. A line
// split between chunks stays in fInputs until its newline comes.
void PVAlertAgentServer::readAgent(int fd) {
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        PVLOG_DEFAULT(alertsLog(), "prompt agent disconnected");
        dropAgent(fd);
        return;
    }
    std::string& input = fInputs[fd];
    input.append(buffer, size_t(got));
    std::vector<std::string> lines;
    if (!PVAlertProtocol::takeLines(input, lines)) {
        PVLOG_ERROR(alertsLog(), "prompt agent sent an overlong line; dropping it");
        dropAgent(fd);
        return;
    }
    for (const auto& line : lines) {
        auto answer = PVAlertProtocol::decodeAnswer(line);
        if (!answer) {
            PVLOG_ERROR(alertsLog(), "prompt agent sent an unreadable line (%{public}zu bytes)", line.size());
            continue;
        }
        {
            // Any readable answer counts, even to an alert already gone; it makes the agent less
            // likely to be chosen when accept needs a place. The lock ends before respond, because
            // withdraw would need it too.
            std::lock_guard lock(fMutex);
            if (auto found = fAgents.find(fd); found != fAgents.end())
                found->second.answered = true;
        }
        // A later answer to an alert another agent answered first finds it gone and does nothing.
        PVAlerts::respond(answer->id, answer->response);
    }
}

// Must be called without fMutex. A second drop finds no entry and returns, so a descriptor is not
// closed twice. The close happens under the lock, so present and withdraw cannot send to a number
// that is closed or already reused.
void PVAlertAgentServer::dropAgent(int fd) {
    {
        std::lock_guard lock(fMutex);
        if (!fAgents.erase(fd))
            return;
        close(fd);
    }
    fInputs.erase(fd);
}

// The caller holds fMutex. Sends at once if nothing was waiting, else appends, which keeps the
// lines in order.
void PVAlertAgentServer::queue(int fd, Agent& agent, Line line) {
    if (agent.dropping)
        return;
    // queuedBytes counts whole lines: a first line of 100 bytes with 60 already sent still counts
    // as 100 until it is finished.
    if (agent.queuedBytes + line.bytes.size() > kMaxQueuedBytes) {
        PVLOG_ERROR(alertsLog(),
                    "prompt agent (pid %{public}d) is not reading: %{public}zu bytes of alerts wait for it; "
                    "dropping it",
                    int(agent.pid), agent.queuedBytes);
        // Only marked here, not erased: present and withdraw are looping over fAgents when they
        // call this, and dropAgent would need the lock that is held.
        agent.dropping = true;
        agent.queue.clear();
        agent.queuedBytes = 0;
        // The reader hears the end and drops it; the alerts stay pending for the others.
        shutdown(fd, SHUT_RDWR);
        wake();
        return;
    }
    // A queue that was not empty is already waiting for POLLOUT in run, so it needs neither a
    // flush nor a wake.
    const bool wasEmpty = agent.queue.empty();
    agent.queuedBytes += line.bytes.size();
    agent.queue.push_back(std::move(line));
    if (wasEmpty) {
        flush(fd, agent);
        if (!agent.queue.empty())
            wake(); // the reader thread now waits for the socket to take the rest
    }
}

// The caller holds fMutex. Sends until the queue is empty or the socket is full; the rest goes out
// when run sees POLLOUT. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE,
// which would by default end the process.
void PVAlertAgentServer::flush(int fd, Agent& agent) {
    while (!agent.queue.empty() && !agent.dropping) {
        const std::string& bytes = agent.queue.front().bytes;
        const ssize_t n = ::send(fd, bytes.data() + agent.sentOfFirst, bytes.size() - agent.sentOfFirst,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // The agent went away: the reader hears it and drops it; the alert stays pending for the others.
            agent.dropping = true;
            shutdown(fd, SHUT_RDWR);
            return;
        }
        // A send may take only part: after 60 of 100 bytes the next one offers 40, starting at
        // offset 60.
        agent.sentOfFirst += size_t(n);
        if (agent.sentOfFirst == bytes.size()) {
            // Subtracted before the pop, since bytes refers to the line being removed.
            agent.queuedBytes -= bytes.size();
            agent.queue.pop_front();
            agent.sentOfFirst = 0;
        }
    }
}

void PVAlertAgentServer::present(const PVAlerts::Alert& alert) {
    const std::string line = PVAlertProtocol::encodeAlert(alert) + "\n";
    std::lock_guard lock(fMutex);
    for (auto& [fd, agent] : fAgents)
        queue(fd, agent, {alert.id, line});
}

// An agent that has been sent the alert, or part of it, gets a CANCEL line; one that has not
// simply loses it from its queue.
void PVAlertAgentServer::withdraw(uint64_t id) {
    const std::string line = PVAlertProtocol::encodeCancel(id) + "\n";
    std::lock_guard lock(fMutex);
    for (auto& [fd, agent] : fAgents) {
        // An alert that still waits whole in the queue is taken out instead: the agent never sees it,
        // and a slow agent's queue holds no more than what is pending.
        auto unsent = std::find_if(agent.queue.begin() + (agent.sentOfFirst ? 1 : 0), agent.queue.end(),
                                   [id](const Line& queued) { return queued.alert == id; });
        if (unsent != agent.queue.end()) {
            // Subtracted before the erase, which makes unsent invalid.
            agent.queuedBytes -= unsent->bytes.size();
            agent.queue.erase(unsent);
            continue;
        }
        // CANCEL lines are queued under alert 0, so the search above does not take them for the
        // alert they cancel.
        queue(fd, agent, {0, line});
    }
}
