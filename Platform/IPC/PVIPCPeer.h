#pragma once
// Who is at the other end of a connection: captured once, when the connection is accepted (or made),
// from the kernel and never from anything the peer sends. SO_PEERCRED gives the process id and the user
// and group the peer connected with; the process is then pinned with a pidfd (the socket's own pidfd where
// the kernel offers one, else pidfd_open), and its executable and start time are read while it is pinned.
// A peer that has exited by then, or whose process id now names another process, is refused.
//
// The audit token is made from these facts: eight 32-bit words
//   [0] user  [1] effective user  [2] effective group  [3] real user  [4] real group  [5] process id
//   [6] start time (clock ticks since boot), high word  [7] start time, low word
// Any thread; the capture reads /proc and may block briefly on it.
#include <cstdint>
#include <string>
#include <sys/types.h>

struct PVAuditToken {
    uint32_t val[8] = {};
};

// The eight words in decimal joined by "|" ("501|501|20|...").
std::string PVAuditTokenDescription(const PVAuditToken& token);

struct PVIPCPeerIdentity {
    pid_t pid = 0;
    uid_t uid = uid_t(-1); // effective user at connect time
    gid_t gid = gid_t(-1);
    uid_t realUid = uid_t(-1);
    gid_t realGid = gid_t(-1);
    uint64_t startTime = 0;     // clock ticks since boot; 0 when it could not be read
    std::string executablePath; // canonical; empty when it could not be read (for example another
                                // user's process seen by an unprivileged daemon)

    bool hasProcess() const { return pid > 0 && startTime != 0; }
    PVAuditToken auditToken() const;
};

// Fills identity for the peer of a connected Unix-domain socket. False, with the reason, when the kernel
// gives no credentials or the peer has exited or been replaced while it was pinned. With pidfd, the
// process stays pinned: the caller owns the descriptor (-1 when there is no process to pin) and checks
// each packet's sender against it (PVIPCCheckSender).
bool PVIPCCapturePeerIdentity(int socketFd, PVIPCPeerIdentity& identity, std::string* reason = nullptr,
                              int* pidfd = nullptr);

// Whether a packet whose kernel credentials name sender comes from the process identity describes,
// still running the image it was identified by. The pid pins the process, not its image, and a socket
// can be inherited or handed on: a packet of another process (a child that kept the socket, a receiver
// over SCM_RIGHTS), or of the identified one after an exec into another executable, is not that peer's.
// Once the process has exited, its last packets are still its own unless its id names another process
// by now. False, with the reason.
bool PVIPCCheckSender(const PVIPCPeerIdentity& identity, int pidfd, pid_t sender, std::string& reason);

// The start time field of /proc/<pid>/stat text (the command may hold spaces and parentheses); false for
// text that does not parse.
bool PVIPCParseProcStatStartTime(const std::string& statText, uint64_t& startTime);
