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
    if (response)
        PVAlerts::respond(alert.id, *response);
}

void PVScriptedAlertResponder::withdraw(uint64_t id) {
    std::lock_guard lock(fMutex);
    fWithdrawn.push_back(id);
}

void PVScriptedAlertResponder::script(uint32_t response) {
    std::lock_guard lock(fMutex);
    fScript.push_back(response);
}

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
    unlink(path.c_str());
    // The socket is made 0600 from the start, never reachable by others in between.
    const mode_t previous = umask(0177);
    const int bound = bind(server->fListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    umask(previous);
    if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(server->fListen, 4) != 0) {
        PVLOG_ERROR(alertsLog(), "could not listen on %{public}s: %{public}s", path.c_str(), strerror(errno));
        return nullptr;
    }
    PVLOG_DEFAULT(alertsLog(), "prompt agent socket at %{public}s", path.c_str());
    server->fThread = std::thread([raw = server.get()] { raw->run(); });
    PVAlerts::setResponder(server);
    return server;
}

PVAlertAgentServer::~PVAlertAgentServer() {
    stop();
    if (fListen >= 0)
        close(fListen);
    if (fWake >= 0)
        close(fWake);
}

void PVAlertAgentServer::stop() {
    {
        std::lock_guard lock(fMutex);
        if (fStopping)
            return;
        fStopping = true;
    }
    const uint64_t one = 1;
    if (fWake >= 0)
        (void)!write(fWake, &one, sizeof(one));
    if (fThread.joinable())
        fThread.join();
    std::vector<int> agents;
    {
        std::lock_guard lock(fMutex);
        agents = fAgents;
    }
    for (int fd : agents)
        dropAgent(fd);
    unlink(socketPath().c_str());
}

size_t PVAlertAgentServer::agentCount() const {
    std::lock_guard lock(fMutex);
    return fAgents.size();
}

void PVAlertAgentServer::run() {
    std::vector<pollfd> fds;
    while (true) {
        fds.assign({{fWake, POLLIN, 0}, {fListen, POLLIN, 0}});
        {
            std::lock_guard lock(fMutex);
            if (fStopping)
                return;
            for (int fd : fAgents)
                fds.push_back({fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN)
            accept();
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents)
                readAgent(fds[i].fd);
    }
}

void PVAlertAgentServer::accept() {
    const int peer = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0)
        return;
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        (credentials.uid != 0 && credentials.uid != geteuid())) {
        PVLOG_ERROR(alertsLog(), "refusing prompt agent of user %{public}d", int(credentials.uid));
        close(peer);
        return;
    }
    {
        std::lock_guard lock(fMutex);
        if (fAgents.size() >= kMaxAgents) {
            PVLOG_ERROR(alertsLog(), "%{public}zu prompt agents are connected; refusing another", fAgents.size());
            close(peer);
            return;
        }
        fAgents.push_back(peer);
    }
    fInputs[peer].clear();
    PVLOG_DEFAULT(alertsLog(), "prompt agent connected (pid %{public}d)", int(credentials.pid));
    // To this agent alone: the others have been shown them.
    for (const auto& alert : PVAlerts::pending()) {
        std::lock_guard lock(fMutex);
        sendTo(peer, PVAlertProtocol::encodeAlert(alert));
    }
}

void PVAlertAgentServer::readAgent(int fd) {
    char buffer[4096];
    const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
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
        // A later answer to an alert another agent answered first finds it gone and does nothing.
        PVAlerts::respond(answer->id, answer->response);
    }
}

void PVAlertAgentServer::dropAgent(int fd) {
    {
        std::lock_guard lock(fMutex);
        auto found = std::find(fAgents.begin(), fAgents.end(), fd);
        if (found == fAgents.end())
            return;
        fAgents.erase(found);
        close(fd);
    }
    fInputs.erase(fd);
}

void PVAlertAgentServer::sendTo(int fd, const std::string& line) {
    const std::string framed = line + "\n";
    size_t sent = 0;
    while (sent < framed.size()) {
        const ssize_t n = ::send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            // The agent went away: the reader hears it and drops it; the alert stays pending for the others.
            shutdown(fd, SHUT_RDWR);
            return;
        }
        sent += size_t(n);
    }
}

void PVAlertAgentServer::send(const std::string& line) {
    std::lock_guard lock(fMutex);
    for (int fd : fAgents)
        sendTo(fd, line);
}

void PVAlertAgentServer::present(const PVAlerts::Alert& alert) {
    send(PVAlertProtocol::encodeAlert(alert));
}

void PVAlertAgentServer::withdraw(uint64_t id) {
    send(PVAlertProtocol::encodeCancel(id));
}
