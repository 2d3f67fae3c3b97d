#pragma once
// One daemon a root: an exclusive lock (flock) on "<root>/run/vantaged.lock", held while the object
// lives and given up by the kernel when the process ends, however it ends. The daemon takes it before
// it touches anything else below the root, so a second daemon started on a live root changes nothing
// there (not its sockets, its stores or its log). The holder writes its process id into the file, for a
// person who looks; a refusal names only the holder the kernel's list of locks proves. make run checks
// the same lock (flock(1)) before it lays out its world. A daemon watches the name (stillHeld): once the
// file is removed or replaced, a second daemon could take the root, so the first stops and writes no
// more state (markLost).
// Anyone who can open the file can hold a lock on it, so it is checked as the state files are, more
// strictly (PVCheckStateFile with 077): one that is not this user's alone is kept aside and a fresh one
// made. The lock covers the state below its own root only: a root whose var/ is a symbolic link (it may
// lead to a live root's stores) is refused.
#include <string>
#include <sys/types.h>

class PVInstanceLock {
public:
    static constexpr const char* kFileName = "vantaged.lock";
    // "<root>/run/vantaged.lock".
    static std::string path();

    PVInstanceLock() = default;
    ~PVInstanceLock();
    PVInstanceLock(const PVInstanceLock&) = delete;
    PVInstanceLock& operator=(const PVInstanceLock&) = delete;

    // Takes the lock without waiting. False with a line in error when another process holds it (in
    // holder the process id of a daemon of this root proven to hold it: a process of this user running
    // this program or a vantaged, as the kernel's list of locks names it), when var/ is a link, or when
    // the file cannot be made, opened or kept aside. A file held only by other users' processes (opened
    // while it was open to them) keeps no daemon down: it is kept aside and a fresh one locked, told in
    // notice().
    bool acquire(std::string& error, pid_t* holder = nullptr);
    bool held() const { return fFd >= 0; }
    // What the last acquire did that the log should tell (empty when nothing).
    const std::string& notice() const { return fNotice; }
    // Whether the lock file's name still stands for the file this object locked: false once it was
    // removed or replaced, when a second daemon could take the root.
    bool stillHeld() const;
    // The folder the lock file lies in, for a watch of its changes.
    static std::string directory();

    // Set once a daemon learns it no longer holds its root's lock: from then on it writes no state (a
    // second daemon may own it now). Any thread. It waits for the writes of state in progress (each held
    // by a StateWrite), so none that found the root still held ends after the daemon says it lost it.
    static void markLost();
    static bool lost();

    // Held around one write of state, on any thread: allowed() is false once the root is lost, and the
    // root cannot be marked lost while the write runs. Not to be nested on one thread.
    class StateWrite {
    public:
        StateWrite();
        ~StateWrite();
        StateWrite(const StateWrite&) = delete;
        StateWrite& operator=(const StateWrite&) = delete;
        bool allowed() const { return fAllowed; }

    private:
        bool fAllowed;
    };

private:
    int fFd = -1;
    std::string fNotice;
};
