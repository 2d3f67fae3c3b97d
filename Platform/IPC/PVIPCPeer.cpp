#include "Platform/IPC/PVIPCPeer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace {

bool setReason(std::string* reason, std::string text) {
    if (reason)
        *reason = std::move(text);
    return false;
}

// Small /proc files only; anything longer is cut (the fields we read come first or are bounded).
bool readSmallFile(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buffer[4096];
    ssize_t n;
    do {
        n = read(fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
        return false;
    out.assign(buffer, size_t(n));
    return true;
}

// "Uid:\t<real>\t<effective>..." lines of /proc/<pid>/status.
bool parseStatusIds(const std::string& text, const char* field, unsigned long& real,
                    unsigned long& effective) {
    size_t at = text.find(field);
    if (at == std::string::npos)
        return false;
    const char* p = text.c_str() + at + strlen(field);
    char* end = nullptr;
    errno = 0;
    real = strtoul(p, &end, 10);
    if (end == p || errno)
        return false;
    p = end;
    effective = strtoul(p, &end, 10);
    return end != p && !errno;
}

constexpr char kDeleted[] = " (deleted)";

bool endsWith(const std::string& text, std::string_view tail) {
    return text.size() > tail.size() && text.compare(text.size() - tail.size(), std::string::npos, tail) == 0;
}

bool processExited(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n != 0; // readable (exited) or an error: not pinned any more
}

} // namespace

std::string PVAuditTokenDescription(const PVAuditToken& token) {
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i)
            text += '|';
        text += std::to_string(token.val[i]);
    }
    return text;
}

PVAuditToken PVIPCPeerIdentity::auditToken() const {
    PVAuditToken token;
    token.val[0] = uint32_t(uid);
    token.val[1] = uint32_t(uid);
    token.val[2] = uint32_t(gid);
    token.val[3] = uint32_t(realUid);
    token.val[4] = uint32_t(realGid);
    token.val[5] = uint32_t(pid);
    token.val[6] = uint32_t(startTime >> 32);
    token.val[7] = uint32_t(startTime);
    return token;
}

bool PVIPCParseProcStatStartTime(const std::string& statText, uint64_t& startTime) {
    // "<pid> (<comm>) <state> <ppid> ..." : the start time is field 22, the 20th after the command.
    size_t close = statText.rfind(')');
    if (close == std::string::npos)
        return false;
    const char* p = statText.c_str() + close + 1;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ')
            ++p;
        if (!*p)
            return false;
        while (*p && *p != ' ')
            ++p;
    }
    while (*p == ' ')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(p, &end, 10);
    if (errno || (*end && *end != ' ' && *end != '\n'))
        return false;
    startTime = value;
    return true;
}

bool PVIPCCapturePeerIdentity(int socketFd, PVIPCPeerIdentity& identity, std::string* reason, int* pinned) {
    identity = PVIPCPeerIdentity{};
    if (pinned)
        *pinned = -1;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return setReason(reason, std::string("no peer credentials: ") + strerror(errno));
    identity.pid = cred.pid;
    identity.uid = cred.uid;
    identity.gid = cred.gid;
    if (cred.pid <= 0) // a peer in another process namespace: no process facts, no entitlements
        return true;

    // Pin the process. The socket's own pidfd names exactly the process that connected; pidfd_open is the
    // fallback of older kernels, checked below against the credentials the socket reported.
    bool exact = true;
    int pidfd = -1;
    socklen_t pidfdLength = sizeof pidfd;
    if (getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) != 0 || pidfd < 0) {
        if (errno == ESRCH)
            return setReason(reason, "peer has exited");
        exact = false;
        pidfd = int(syscall(SYS_pidfd_open, cred.pid, 0));
        if (pidfd < 0)
            return setReason(reason, errno == ESRCH
                                         ? "peer has exited"
                                         : std::string("peer cannot be pinned: ") + strerror(errno));
    }
    const std::string proc = "/proc/" + std::to_string(cred.pid);
    std::string stat, status;
    uint64_t startTime = 0;
    const bool haveStart =
        readSmallFile(proc + "/stat", stat) && PVIPCParseProcStatStartTime(stat, startTime);
    unsigned long realUid = 0, effectiveUid = 0, realGid = 0, effectiveGid = 0;
    const bool haveIds = readSmallFile(proc + "/status", status) &&
                         parseStatusIds(status, "\nUid:", realUid, effectiveUid) &&
                         parseStatusIds(status, "\nGid:", realGid, effectiveGid);
    char path[PATH_MAX];
    ssize_t n = readlink((proc + "/exe").c_str(), path, sizeof path - 1);
    const bool exited = processExited(pidfd);
    const bool replaced = !exact && haveIds && effectiveUid != cred.uid;
    if (exited || replaced || !pinned)
        ::close(pidfd);
    else
        *pinned = pidfd;
    if (exited)
        return setReason(reason, "peer has exited");
    if (replaced)
        return setReason(reason, "peer's process id names another process");
    if (haveStart)
        identity.startTime = startTime;
    if (haveIds) {
        identity.realUid = uid_t(realUid);
        identity.realGid = gid_t(realGid);
    }
    if (n > 0 && identity.startTime) {
        std::string exe(path, size_t(n));
        // A replaced or removed executable is no longer the file a policy names.
        if (exe[0] == '/' && !endsWith(exe, kDeleted))
            identity.executablePath = std::move(exe);
    }
    return true;
}

bool PVIPCCheckSender(const PVIPCPeerIdentity& identity, int pidfd, pid_t sender, std::string& reason) {
    if (sender != identity.pid) {
        reason = "sent by pid " + std::to_string(sender) + ", not by the process that connected";
        return false;
    }
    if (pidfd < 0)
        return true; // nothing was pinned (a peer in another process namespace): nothing to compare
    const std::string proc = "/proc/" + std::to_string(identity.pid);
    if (!processExited(pidfd)) {
        if (identity.executablePath.empty())
            return true; // its image was never known, and gave it nothing
        char path[PATH_MAX];
        errno = 0;
        const ssize_t n = readlink((proc + "/exe").c_str(), path, sizeof path);
        const std::string exe = n > 0 ? std::string(path, size_t(n)) : std::string();
        // The file replaced on disk while its image runs is still the image we identified.
        if (exe == identity.executablePath || exe == identity.executablePath + kDeleted)
            return true;
        // No link at all (ENOENT) is a process on its way out, its image gone already: as one that exited.
        if (n > 0 || errno != ENOENT) {
            reason = "the process that connected as " + identity.executablePath + " now runs " +
                     (exe.empty() ? std::string("an executable that cannot be read") : exe);
            return false;
        }
    }
    std::string stat;
    uint64_t startTime = 0;
    if (readSmallFile(proc + "/stat", stat) && PVIPCParseProcStatStartTime(stat, startTime) &&
        startTime != identity.startTime) {
        reason = "the process that connected has exited and its pid names another process";
        return false;
    }
    return true;
}
