#include "Platform/IPC/PVIPCConnection.h"

#include "Platform/Dispatch/PVDispatchInline.h"
#include "Platform/IPC/PVIPCWire.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVShortLock.h"
#include "Platform/Time/PVSpin.h"
#include "Platform/Time/PVTime.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

PVLogRef ipcLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "IPC");
    return log;
}

// The I/O threads' priority. They carry every packet in and out of the process, a fix on its way to its
// app among them: with every core busy, a thread woken at the default priority waits, a few times in a
// hundred wake-ups, a scheduler tick (4 ms here) behind the thread the core runs, where one at nice -10
// takes the core at once (Benchmarks/README.md, "I/O threads at nice -10"). gpsd raises itself likewise.
constexpr int kIOThreadNice = -10;
// And their time slice, the shortest the kernel grants: a woken thread whose slice is shorter than the
// running one's takes the core without waiting out the other's slice (2.8 ms here by default). An I/O
// thread runs a few tens of microseconds a wake-up, so the short slice costs it nothing, and it needs no
// privilege: a process that may not raise its priority still gets it (Benchmarks/README.md, "a short
// slice"). Kernels before 6.12 take the request and ignore the slice.
constexpr uint64_t kIOThreadSliceNs = 100'000;

// sched_setattr(2)'s argument, its first version (glibc has neither the call nor the structure, and the
// kernel's header clashes with glibc's <sched.h>).
struct SchedAttributes {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};
static_assert(sizeof(SchedAttributes) == 48, "SCHED_ATTR_SIZE_VER0");
constexpr uint64_t kSchedFlagResetOnFork = 0x01;

// Sets the calling thread's nice and slice, SCHED_OTHER, its children starting at the defaults again.
bool setIOThreadScheduling(int nice) {
    SchedAttributes attr{};
    attr.size = sizeof(attr);
    attr.policy = SCHED_OTHER;
    attr.flags = kSchedFlagResetOnFork;
    attr.nice = nice;
    attr.runtime = kIOThreadSliceNs;
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

// Asks for kIOThreadNice and kIOThreadSliceNs for the calling I/O thread. Threads it starts (another I/O
// thread, a pool thread a delivery makes the pool start) begin at the defaults again (SCHED_RESET_ON_FORK),
// so no other thread runs raised by inheritance. A thread at kIOThreadNice or higher already, or under a
// real-time policy (a process started so on purpose), is left as it is. A process that may not raise a
// priority (no CAP_SYS_NICE, RLIMIT_NICE too low) keeps its own, takes the slice, and says so once.
void raiseIOThreadPriority() {
    if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER)
        return;
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if ((current == -1 && errno != 0) || current <= kIOThreadNice)
        return;
    if (setIOThreadScheduling(kIOThreadNice))
        return;
    const int error = errno;
    setIOThreadScheduling(current);
    static std::once_flag told;
    std::call_once(told, [&] {
        PVLOG_INFO(ipcLog(), "I/O threads keep their priority (nice %{public}d, not %{public}d): %{public}s",
                   current, kIOThreadNice, strerror(error));
    });
}

// Undelivered events a connection holds before it stops reading its socket (the kernel then holds the
// rest and the sender waits): a peer can never make us buffer more than this.
constexpr size_t kInboxLimit = 64;
// Bytes waiting to go out before a peer that does not read is disconnected.
constexpr size_t kOutboxLimit = size_t(4) << 20;
// Peers one listener serves at once, in all, per user and per process: one process of a user cannot hold
// every place of its user (the daemon's own connections count only for its user).
constexpr int kMaxPeersPerListener = 1024;
constexpr int kMaxPeersPerUser = 256;
constexpr int kMaxPeersPerProcess = 64;
// How long a connection must have sent nothing before it gives its place up to a newcomer once its
// listener's (or its user's) places are all taken: as long as a connection that never speaks is kept.
constexpr double kQuietPlaceSeconds = 10.0;
// Packets read per wake-up of one connection, so that one busy peer cannot starve the others.
constexpr int kReadBudget = 64;
// A packet that comes this long after the connection's last read is nearly always alone: it is taken
// without a second read to find the socket empty (epoll, level-triggered, reports the socket again at
// once if more is queued). Packets closer together are read until the socket is empty.
constexpr std::chrono::steady_clock::duration kQuietSpell = std::chrono::milliseconds(1);

// A received packet's ancillary data: its descriptors and, on a listener's peers, its sender's credentials.
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(int) * kPVIPCMaxDescriptors) + CMSG_SPACE(sizeof(ucred));

std::string errnoText(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

// Deliveries found while handling one batch of socket events, held back until the batch is done: the
// I/O thread may then run the first itself (see IOLoop). Null outside that handling.
thread_local std::vector<std::pair<PVDispatchQueueRef, PVBlock>>* tHandOffs = nullptr;

// Queues block on queue, or, on an I/O thread handling events, holds it for the end of the batch.
void handOff(const PVDispatchQueueRef& queue, PVBlock block) {
    if (tHandOffs) {
        PVActivity::begin(); // outstanding until it is queued or run
        tHandOffs->emplace_back(queue, std::move(block));
        return;
    }
    queue->async(std::move(block));
}

// The I/O threads: an epoll set of every socket with something to watch. Entries hold connections
// weakly; a connection removes its own entry before its socket closes.
//
// One thread at a time (the leader) waits on the set and reads what arrives. When a batch of events
// leaves one delivery, for an idle queue, the leader hands the lead to another I/O thread and runs the
// delivery itself, as a turn of that queue, instead of waking a pool thread for it: a packet that
// arrives when every thread is parked then costs one wake-up on its way, not two. The new leader is
// already waiting on the set while the delivery runs, so a handler that waits for a reply (which only an
// I/O thread reads) or runs long stalls no other connection. With every I/O thread busy in a delivery
// the leader keeps the lead and queues them all, as a single I/O thread always did.
//
// Handing the lead over is free to a thread spinning for it; to a sleeping one it costs a futex wake and a
// thread that must get a core before it reads the next packet, which on a busy or two-core machine (where
// nobody spins) takes longer than most deliveries. Then the leader lends the lead to its delivery instead:
// it keeps it, runs the delivery and its next hops, and goes back to the set itself. A standby thread,
// asleep while the lead is lent, takes the lead over once a loan is older than kLendPatience (the
// delivery runs long, or waits for something outside the dispatch: another connection's reply, say), and
// a delivery that waits in the dispatch (a sync into a busy queue, a group) gives the lead up first
// (PVDispatchSetBlockingHook), so neither stalls the other connections for long.
class IOLoop {
public:
    static IOLoop& shared() {
        static IOLoop* loop = new IOLoop; // kept for the life of the process
        return *loop;
    }

    uint64_t add(int fd, uint32_t events, std::weak_ptr<PVIPCConnection> connection) {
        std::lock_guard<std::mutex> lock(fMutex);
        const uint64_t id = ++fNextId;
        fEntries.emplace(id, std::move(connection));
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            PVLOG_ERROR(ipcLog(), "epoll add failed: %{public}s", strerror(errno));
            fEntries.erase(id);
            return 0;
        }
        if (!fStarted) {
            fStarted = true;
            std::lock_guard<std::mutex> lead(fLeadMutex);
            ++fThreads;
            std::thread([this] { run(); }).detach();
        }
        return id;
    }

    void modify(uint64_t id, int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        epoll_ctl(fEpoll, EPOLL_CTL_MOD, fd, &ev);
    }

    void remove(uint64_t id, int fd) {
        std::lock_guard<std::mutex> lock(fMutex);
        epoll_ctl(fEpoll, EPOLL_CTL_DEL, fd, nullptr);
        fEntries.erase(id);
    }

    // The leader's receive buffer: one packet at most, allocated once; only the leader reads.
    uint8_t* buffer() { return fBuffer.data(); }
    size_t bufferSize() const { return fBuffer.size(); }

private:
    // Enough for a few handlers that wait on replies at once; beyond, deliveries queue as before.
    static constexpr int kMaxThreads = 4;
    // Pool tasks an I/O thread runs after a delivery of its own before it goes back to wait for the lead.
    static constexpr size_t kHelpTasks = 16;

    IOLoop() : fEpoll(epoll_create1(EPOLL_CLOEXEC)), fBuffer(kPVIPCMaxPacketBytes) {
        PV_ASSERT_MSG(fEpoll >= 0, "the IPC event set cannot be created");
    }

    // Waits for the lead and takes it: first spinning (the lead usually comes back within microseconds
    // in a stream of requests and replies), then asleep; a thread woken for a lead that was taken back
    // meanwhile spins again before it sleeps, so the next hand-over finds it looking and needs no wake.
    // The spin is learned: one that got the lead sets the next back to kLeadSpin, one that did not
    // halves it, so sparse traffic soon spins not at all.
    // While loans are made (one in progress, or one within kLendWindow), one sleeping thread, the standby,
    // wakes every kLendPatience to see whether a loan has gone on too long and takes the lead over if so.
    void takeLead() {
        for (;;) {
            if (spinForLead())
                return;
            std::unique_lock<std::mutex> lock(fLeadMutex);
            if (!fLed.exchange(true) || takeOverLoan())
                return;
            ++fWaiting;
            if (fStandby == 0 && (fLoan != 0 || std::chrono::steady_clock::now() - fLastLoan < kLendWindow)) {
                ++fStandby;
                fLeadFree.wait_for(lock, kLendPatience);
                --fStandby;
            } else {
                fLeadFree.wait(lock);
            }
            --fWaiting;
            fNotified = false;
            if (!fLed.exchange(true) || takeOverLoan())
                return;
        }
    }

    // Under fLeadMutex: a loan older than kLendPatience ends, and the caller holds the lead.
    bool takeOverLoan() {
        if (fLoan == 0 || std::chrono::steady_clock::now() - fLentSince < kLendPatience)
            return false;
        fLoan = 0;
        return true;
    }

    // Only with a place among the process's spinners (PVSpin.h), and never on after losing its core.
    bool spinForLead() {
        const auto budget = std::chrono::nanoseconds(fSpinBudgetNs.load(std::memory_order_relaxed));
        if (budget.count() <= 0)
            return false;
        const PVSpinSlot slot;
        if (!slot)
            return false;
        fSpinners.fetch_add(1);
        auto now = std::chrono::steady_clock::now();
        const auto until = now + budget;
        bool took = false;
        for (int i = 0; !took; ++i) {
            took = !fLed.load(std::memory_order_relaxed) && !fLed.exchange(true);
            if (!took && (i & 31) == 31) {
                const auto before = now;
                now = std::chrono::steady_clock::now();
                if (now - before > kPVSpinPreemptionGap) {
                    PVSpinPreempted();
                    break;
                }
                if (now >= until)
                    break;
            }
            PVCpuRelax();
        }
        fSpinners.fetch_sub(1);
        fSpinBudgetNs.store(took ? kLeadSpin.count() : budget.count() / 2, std::memory_order_relaxed);
        return took;
    }

    enum class Hand { Kept, Given, Lent };

    // Gives the lead up for another I/O thread to take (a spinning one, a waiting one, or a new one), or,
    // when that would take a wake-up and a standby is asleep already, lends it to the caller's delivery;
    // Kept when every thread is busy and no more may start (the caller keeps the lead and queues the
    // delivery). A thread already woken and on its way counts as looking: it is not woken twice.
    // With returning, the caller gives up the loan of that number, if it still leads by it (Kept if not:
    // the standby took the lead over, and may have lent it again since).
    Hand handLead(bool mayLend, uint64_t returning = 0) {
        bool spawn = false;
        bool notify = false;
        {
            std::lock_guard<std::mutex> lock(fLeadMutex);
            if (returning != 0 && fLoan != returning)
                return Hand::Kept;
            const bool looking = fSpinners.load() > 0 || fNotified;
            if (!looking && mayLend && fStandby > 0) {
                fLoan = tLoan = ++fLoans;
                fLentSince = fLastLoan = std::chrono::steady_clock::now();
                return Hand::Lent;
            }
            if (fWaiting == 0 && !looking) {
                if (fThreads >= kMaxThreads)
                    return Hand::Kept;
                ++fThreads;
                spawn = true;
            }
            notify = fWaiting > 0 && !looking;
            if (notify)
                fNotified = true;
            // The thread that takes it now sleeps as a standby once loans are made.
            fLastLoan = std::chrono::steady_clock::now();
            fLoan = 0;
            fLed.store(false);
        }
        if (spawn)
            std::thread([this] { run(); }).detach();
        else if (notify)
            fLeadFree.notify_one();
        return Hand::Given;
    }

    // After a delivery the lead was lent to: true when the caller still leads (its loan ended here). A
    // loan taken over or given up is not the caller's any more, whatever loan another thread made since.
    bool endLoan() {
        std::lock_guard<std::mutex> lock(fLeadMutex);
        const uint64_t mine = std::exchange(tLoan, 0);
        if (fLoan != mine)
            return false;
        fLoan = 0;
        return true;
    }

    // The delivery the lead is lent to is about to wait for other work: the lead goes to another thread.
    static void giveLoanUp() {
        if (tLoan != 0)
            shared().handLead(false, tLoan);
    }

    void run() {
        pthread_setname_np(pthread_self(), "PVIPC I/O");
        raiseIOThreadPriority();
        std::vector<std::pair<PVDispatchQueueRef, PVBlock>> handOffs;
        epoll_event events[64];
        takeLead();
        for (;;) {
            // Only the leader reads the set and fills the one receive buffer.
            PV_ASSERT_MSG(fReaders.fetch_add(1) == 0, "two I/O threads lead the socket set");
            int n = epoll_wait(fEpoll, events, 64, -1);
            if (n < 0) {
                fReaders.fetch_sub(1);
                if (errno == EINTR)
                    continue;
                PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "epoll_wait", strerror(errno));
            }
            tHandOffs = &handOffs;
            for (int i = 0; i < n; ++i) {
                std::shared_ptr<PVIPCConnection> connection;
                // epoll_event is packed: its data is read by value, never bound by reference unaligned.
                const uint64_t key = events[i].data.u64;
                {
                    std::lock_guard<std::mutex> lock(fMutex);
                    auto it = fEntries.find(key);
                    if (it != fEntries.end())
                        connection = it->second.lock();
                }
                if (!connection)
                    continue;
                // Counted until our reference is gone: the last one may be ours, and its release queues
                // the finalizer, which a drain must wait for.
                PVActivity::begin();
                connection->handleIOEvent(events[i].events);
                connection.reset();
                PVActivity::end();
            }
            tHandOffs = nullptr;
            fReaders.fetch_sub(1);
            if (handOffs.empty())
                continue;
            // A lone delivery may run here; several go to their queues in the order found, as two of
            // them may share a queue. Its place in its queue is taken while this thread still holds the
            // lead, so that what the next leader reads for the same queue (the next reply, say) follows it.
            const bool claimed = handOffs.size() == 1 &&
                                 PVDispatchClaimIdleTurn(*handOffs.front().first, handOffs.front().second);
            if (!claimed) {
                for (auto& [queue, block] : handOffs) {
                    queue->async(std::move(block));
                    PVActivity::end();
                }
                handOffs.clear();
                continue;
            }
            PVDispatchQueueRef queue = std::move(handOffs.front().first);
            handOffs.clear();
            PVActivity::end();
            const Hand hand = handLead(true);
            if (hand == Hand::Kept) {
                PVDispatchScheduleClaimedTurn(*queue);
                continue;
            }
            // The next hops the delivery queued run here too, where a parked pool thread would take a
            // wake-up to start them.
            if (hand == Hand::Lent)
                PVDispatchSetBlockingHook(giveLoanUp);
            PVDispatchRunClaimedTurn(*queue, kHelpTasks);
            PVDispatchSetBlockingHook(nullptr);
            queue.reset();
            if (hand == Hand::Lent && endLoan())
                continue;
            takeLead();
        }
    }

    const int fEpoll;
    std::mutex fMutex;
    std::map<uint64_t, std::weak_ptr<PVIPCConnection>> fEntries;
    uint64_t fNextId = 0;
    bool fStarted = false; // under fMutex
    std::vector<uint8_t> fBuffer;

    static constexpr std::chrono::nanoseconds kLeadSpin = std::chrono::microseconds(50);
    std::mutex fLeadMutex;
    std::condition_variable fLeadFree;
    std::atomic<bool> fLed{false}; // a thread holds the lead
    std::atomic<int> fReaders{0};  // threads reading the set: the leader only
    std::atomic<int> fSpinners{0}; // threads spinning for it
    std::atomic<int64_t> fSpinBudgetNs{kLeadSpin.count()};
    int fWaiting = 0;       // threads asleep waiting for it, under fLeadMutex
    bool fNotified = false; // one of them is woken and not yet looked, under fLeadMutex
    int fThreads = 0;       // under fLeadMutex
    // Loans of the lead to a delivery (see the class comment), under fLeadMutex.
    static constexpr std::chrono::milliseconds kLendPatience{50};
    static constexpr std::chrono::milliseconds kLendWindow{200};
    // The loan in progress (0: none); each has a number of its own, so that a thread whose loan was taken
    // over never mistakes a later one, another thread's, for its own.
    uint64_t fLoan = 0;
    uint64_t fLoans = 0;
    static thread_local uint64_t tLoan; // the number of the loan this thread's delivery runs on
    std::chrono::steady_clock::time_point fLentSince{};
    std::chrono::steady_clock::time_point fLastLoan{};
    int fStandby = 0; // waiting threads that wake by themselves to look at the loan
};

thread_local uint64_t IOLoop::tLoan = 0;

// How many peers a listener serves; shared with its peers, which give their place back when they close.
// Once every place (or every place of the newcomer's user) is taken, a process that holds more places
// than the newcomer's would, and one of them quiet for kQuietPlaceSeconds, gives its longest quiet one up:
// connections that said a word or two and then stall, however many processes hold them, cannot lock a
// user's programs out, and an app that waits quietly for its updates on a connection or two never gives
// way to a process that holds many.
struct PeerLimits {
    using Process = std::pair<pid_t, uint64_t>; // process id and start time
    struct Place {
        PVIPCPeerIdentity peer;
        std::weak_ptr<PVIPCConnection> connection;
        std::atomic<uint64_t> heard{0}; // the monotonic time of its last packet (or of its accept)
        uint64_t order = 0;
    };
    using PlaceRef = std::shared_ptr<Place>;
    // The connection that gave its place up to a newcomer, to be closed by the caller.
    struct Displaced {
        PVIPCConnectionRef connection;
        PVIPCPeerIdentity peer;
        size_t held = 0;      // the places its process held
        uint64_t quietNs = 0; // how long it had been quiet
    };

    std::mutex mutex;
    int total = 0;
    std::map<uid_t, int> perUser;
    std::map<Process, int> perProcess;
    std::map<uint64_t, PlaceRef> places; // by order of accept
    uint64_t accepted = 0;

    static bool countsPerProcess(const PVIPCPeerIdentity& peer) {
        return peer.pid > 0 && peer.pid != getpid();
    }
    static Process processOf(const PVIPCPeerIdentity& peer) { return {peer.pid, peer.startTime}; }

    // The peer's place, or null with why not (`refusal`); `displaced` is set when another connection gave
    // its place up for it.
    PlaceRef take(const PVIPCPeerIdentity& peer, const std::weak_ptr<PVIPCConnection>& connection,
                  const char*& refusal, Displaced& displaced) {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t now = PVMachAbsoluteTime();
        const int ofProcess = countsPerProcess(peer) ? held(processOf(peer)) : 0;
        if (countsPerProcess(peer) && ofProcess >= kMaxPeersPerProcess) {
            refusal = "too many connections from this process";
            return nullptr;
        }
        const auto ofUser = perUser.find(peer.uid);
        const bool userFull = ofUser != perUser.end() && ofUser->second >= kMaxPeersPerUser;
        if (userFull || total >= kMaxPeersPerListener) {
            PlaceRef victim = quietestOfTheMost(peer, ofProcess, userFull, now);
            if (!victim) {
                refusal = "too many connections";
                return nullptr;
            }
            displaced.connection = victim->connection.lock();
            displaced.peer = victim->peer;
            displaced.held = size_t(held(processOf(victim->peer)));
            displaced.quietNs = now - victim->heard.load(std::memory_order_relaxed);
            release(victim);
        }
        auto place = std::make_shared<Place>();
        place->peer = peer;
        place->connection = connection;
        place->heard.store(now, std::memory_order_relaxed);
        place->order = ++accepted;
        places.emplace(place->order, place);
        ++total;
        ++perUser[peer.uid];
        if (countsPerProcess(peer))
            ++perProcess[processOf(peer)];
        return place;
    }
    void give(const PlaceRef& place) {
        std::lock_guard<std::mutex> lock(mutex);
        release(place);
    }

private:
    // Looked up, not inserted: a refused process leaves nothing behind.
    int held(const Process& process) const {
        const auto found = perProcess.find(process);
        return found == perProcess.end() ? 0 : found->second;
    }
    // Of the processes that hold more places than the newcomer's would (of its user when its user is
    // full), the one that holds the most gives up its longest quiet place, if that has been quiet long
    // enough. The daemon's own connections never give way.
    PlaceRef quietestOfTheMost(const PVIPCPeerIdentity& peer, int ofProcess, bool userFull, uint64_t now) {
        const uint64_t quietEnough = uint64_t(PVSecondsToNanoseconds(kQuietPlaceSeconds));
        PlaceRef chosen;
        int most = 0;
        for (const auto& [order, place] : places) {
            if (!countsPerProcess(place->peer) || (userFull && place->peer.uid != peer.uid))
                continue;
            const uint64_t heard = place->heard.load(std::memory_order_relaxed);
            if (now < heard || now - heard < quietEnough)
                continue;
            const int holds = held(processOf(place->peer));
            if (holds <= ofProcess + 1)
                continue; // no fairer after the exchange
            if (!chosen || holds > most ||
                (holds == most && heard < chosen->heard.load(std::memory_order_relaxed))) {
                chosen = place;
                most = holds;
            }
        }
        return chosen;
    }
    void release(const PlaceRef& place) {
        if (!place || places.erase(place->order) == 0)
            return; // given up already
        --total;
        if (--perUser[place->peer.uid] <= 0)
            perUser.erase(place->peer.uid);
        const Process process = processOf(place->peer);
        if (countsPerProcess(place->peer) && --perProcess[process] <= 0)
            perProcess.erase(process);
    }
};

bool fillAddress(const std::string& path, sockaddr_un& address, std::string* error) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        if (error)
            *error = "socket path too long: " + path;
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool sendControl(int fd, uint32_t flags) {
    uint8_t header[kPVIPCHeaderSize];
    PVIPCHeader h;
    h.flags = flags;
    PVIPCWriteHeader(h, header);
    return ::send(fd, header, sizeof header, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof header);
}

// Takes what is still queued on a socket that is being closed, so that packets counted as work in flight
// by a sender of this process are accounted for; their descriptors are closed.
// Returns whether any of them was counted (the peer is one of our connections).
bool discardPending(int fd, bool peerInProcess) {
    bool sawCounted = false;
    shutdown(fd, SHUT_RD);
    uint8_t header[kPVIPCHeaderSize];
    alignas(cmsghdr) char control[kControlBytes];
    for (;;) {
        iovec iov{header, sizeof header};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i)
                    close(reinterpret_cast<int*>(CMSG_DATA(c))[i]);
        uint32_t flags = 0;
        if (size_t(n) >= 12)
            flags = uint32_t(header[8]) | uint32_t(header[9]) << 8 | uint32_t(header[10]) << 16 |
                    uint32_t(header[11]) << 24;
        if (peerInProcess && (flags & kPVIPCFlagCounted)) {
            PVActivity::end();
            sawCounted = true;
        }
    }
    return sawCounted;
}

// Closes a socket: pending packets accounted, and a peer that is one of our connections in this process
// (peerCounts, or it counted a packet still queued) told with a counted goodbye so that a drain sees the
// close. A raw socket of this process would never account for a counted packet, so it gets a plain one.
void retireSocket(int fd, bool peerInProcess, bool peerCounts) {
    const bool counted = discardPending(fd, peerInProcess) || peerCounts;
    if (counted) {
        PVActivity::begin();
        if (!sendControl(fd, kPVIPCFlagGoodbye | kPVIPCFlagCounted))
            PVActivity::end();
    } else {
        sendControl(fd, kPVIPCFlagGoodbye);
    }
    close(fd);
}

} // namespace

PVIPCFileDescriptor::~PVIPCFileDescriptor() {
    if (fFd >= 0)
        close(fFd);
}

int PVIPCFileDescriptor::duplicate() const {
    return fFd >= 0 ? fcntl(fFd, F_DUPFD_CLOEXEC, 0) : -1;
}

PVIPCMessageRef PVIPCMessage::create(PVDictionaryRef body, std::vector<PVIPCFileDescriptorRef> descriptors) {
    return std::make_shared<PVIPCMessage>(std::move(body), std::move(descriptors));
}

PVIPCMessageRef PVIPCMessage::createEncoded(PVDataRef encodedBody,
                                            std::vector<PVIPCFileDescriptorRef> descriptors) {
    auto message = std::make_shared<PVIPCMessage>(nullptr, std::move(descriptors));
    message->fEncodedBody = std::move(encodedBody);
    return message;
}

PVIPCMessageRef PVIPCMessage::createReply(const PVIPCMessageRef& request) {
    if (!request || !request->fExpectsReply)
        return nullptr;
    auto reply = create(PVDictionary::create({}));
    reply->fReplyTo = request->fId;
    reply->fGeneration = request->fGeneration;
    reply->fConnection = request->fConnection;
    return reply;
}

const char* PVIPCEvent::typeName(PVIPCEventType type) {
    switch (type) {
    case PVIPCEventType::Message:
        return "message";
    case PVIPCEventType::NewConnection:
        return "connection";
    case PVIPCEventType::Error:
        return "error";
    }
    return "";
}

struct PVIPCConnection::State {
    struct Outgoing {
        uint8_t header[kPVIPCHeaderSize];
        // The body encoded for this send, or the one its message came with (shared between sends).
        std::vector<uint8_t> body;
        PVDataRef encoded;
        const uint8_t* bodyBytes() const { return encoded ? encoded->bytes() : body.data(); }
        size_t bodySize() const { return encoded ? encoded->length() : body.size(); }
        std::vector<PVIPCFileDescriptorRef> descriptors;
        bool counted = false;
        uint64_t seq = 0;
    };
    struct PendingReply {
        PVDispatchQueueRef queue;
        std::shared_ptr<PVIPCEventHandler> handler;
    };
    enum class Phase { Idle, Connected, Disconnected, Over };

    std::mutex mutex;
    Phase phase = Phase::Idle;
    bool cancelled = false;
    int fd = -1;
    uint64_t ioId = 0;
    uint32_t interest = 0;
    uint64_t generation = 0;

    PVDispatchQueueRef queue;
    std::shared_ptr<PVIPCEventHandler> handler;
    void* context = nullptr;
    PVFunction<void(void*)> finalizer;

    int suspendCount = 1;
    bool deliveryScheduled = false;
    bool finalQueued = false;
    bool readPaused = false;
    std::chrono::steady_clock::time_point lastRead{};
    std::deque<PVIPCEvent> inbox;

    std::deque<Outgoing> outbox;
    size_t outboxBytes = 0;
    uint64_t nextSeq = 1;
    std::vector<std::pair<uint64_t, PVBlock>> barriers;
    std::map<uint64_t, PendingReply> pending;
    uint64_t nextId = 1;

    PVIPCPeerIdentity peer;
    bool peerInProcess = false;
    // A listener's peer of another process: the process stays pinned, and every packet's sender (its
    // kernel credentials) must be that process still running the image it was identified by.
    bool checksSender = false;
    int peerPidfd = -1;
    // The peer is one of our connections in this process: our packets to it are counted. A service
    // connection assumes it of a listener of this process; a peer connection learns it from the counted
    // hello that our service connections send first.
    bool peerCounts = false;
    std::shared_ptr<PeerLimits> limits; // a listener's own, or the one a peer gives its place back to
    PeerLimits::PlaceRef place;         // a listener's peer's, while it holds one

    std::string socketPath;         // a listener's
    std::string socketPathOverride; // a service connection to another root's socket
    ino_t socketInode = 0;
    int spareFd = -1; // a listener's reserve for refusing peers when the process is out of descriptors
};

// The internals, as free functions over the state (the state's mutex is held by every caller).
struct PVIPCConnectionAccess {
    using State = PVIPCConnection::State;

    static void updateInterest(PVIPCConnection& c, State& s) {
        uint32_t want = 0;
        if (s.fd >= 0) {
            if (c.fKind == PVIPCConnection::Kind::Listener)
                want = s.readPaused ? 0u : uint32_t(EPOLLIN);
            else if (s.phase == State::Phase::Connected)
                want = (s.readPaused ? 0u : uint32_t(EPOLLIN | EPOLLRDHUP)) |
                       (s.outbox.empty() ? 0u : uint32_t(EPOLLOUT));
        }
        if (want == s.interest)
            return;
        IOLoop& loop = IOLoop::shared();
        if (!want) {
            loop.remove(s.ioId, s.fd);
            s.ioId = 0;
        } else if (!s.interest) {
            s.ioId = loop.add(s.fd, want, c.weak_from_this());
            if (!s.ioId)
                want = 0;
        } else {
            loop.modify(s.ioId, s.fd, want);
        }
        s.interest = want;
    }

    static void scheduleDelivery(PVIPCConnection& c, State& s) {
        if (s.deliveryScheduled || s.inbox.empty() || !s.queue || !s.handler)
            return;
        if (s.suspendCount > 0 && !s.cancelled)
            return;
        s.deliveryScheduled = true;
        handOff(s.queue, [self = c.shared_from_this()] { deliver(*self); });
    }

    static void deliver(PVIPCConnection& c) {
        State& s = *c.fState;
        for (int i = 0; i < 16; ++i) {
            PVIPCEvent event;
            std::shared_ptr<PVIPCEventHandler> handler;
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (s.inbox.empty() || (s.suspendCount > 0 && !s.cancelled)) {
                    s.deliveryScheduled = false;
                    resumeReadingIfRoom(c, s);
                    return;
                }
                event = std::move(s.inbox.front());
                s.inbox.pop_front();
                handler = s.handler;
                if (s.inbox.empty() && s.finalQueued)
                    s.handler.reset(); // nothing comes after the final event
                resumeReadingIfRoom(c, s);
            }
            if (handler && *handler)
                (*handler)(event);
        }
        std::lock_guard<std::mutex> lock(s.mutex);
        s.deliveryScheduled = false;
        scheduleDelivery(c, s);
    }

    static void resumeReadingIfRoom(PVIPCConnection& c, State& s) {
        if (s.readPaused && s.inbox.size() <= kInboxLimit / 2) {
            s.readPaused = false;
            updateInterest(c, s);
        }
    }

    static void pushEvent(PVIPCConnection& c, State& s, PVIPCEvent event) {
        s.inbox.push_back(std::move(event));
        scheduleDelivery(c, s);
    }

    static void failPending(State& s, PVIPCError error, const std::string& description) {
        for (auto& [id, pending] : s.pending) {
            auto handler = pending.handler;
            handOff(pending.queue, [handler, error, description] {
                PVIPCEvent event;
                event.error = error;
                event.description = description;
                (*handler)(event);
            });
        }
        s.pending.clear();
    }

    static void runBarriers(State& s, uint64_t throughSeq) {
        auto it = s.barriers.begin();
        while (it != s.barriers.end() && it->first <= throughSeq) {
            if (s.queue)
                handOff(s.queue, std::move(it->second));
            ++it;
        }
        s.barriers.erase(s.barriers.begin(), it);
    }

    static void dropOutbox(State& s) {
        for (const auto& out : s.outbox)
            if (out.counted)
                PVActivity::end();
        s.outbox.clear();
        s.outboxBytes = 0;
        runBarriers(s, UINT64_MAX);
    }

    // Closes the socket. The error event follows the messages already received; a final one ends the
    // connection (peer connections, cancellation, failed connects).
    static void closeSocket(PVIPCConnection& c, State& s, PVIPCError error, const std::string& description,
                            bool final) {
        if (s.fd >= 0) {
            if (s.interest)
                IOLoop::shared().remove(s.ioId, s.fd);
            s.ioId = 0;
            s.interest = 0;
            retireSocket(s.fd, s.peerInProcess, s.peerCounts);
            s.fd = -1;
        }
        unpinPeer(s);
        s.readPaused = false;
        dropOutbox(s);
        failPending(s, error, description);
        if (s.place) {
            s.limits->give(s.place);
            s.place.reset();
        }
        if (s.finalQueued)
            return;
        s.phase = final ? State::Phase::Over : State::Phase::Disconnected;
        if (final)
            s.finalQueued = true;
        PVIPCEvent event;
        event.error = error;
        event.description = description;
        pushEvent(c, s, std::move(event));
    }

    // The peer went away, or broke the protocol.
    static void hangUp(PVIPCConnection& c, State& s, const std::string& description) {
        if (c.fKind == PVIPCConnection::Kind::Service)
            closeSocket(c, s, PVIPCError::ConnectionInterrupted, description, false);
        else
            closeSocket(c, s, PVIPCError::ConnectionInvalid, description, true);
    }

    static void unpinPeer(State& s) {
        if (s.peerPidfd >= 0)
            close(s.peerPidfd);
        s.peerPidfd = -1;
    }

    static void protocolError(PVIPCConnection& c, State& s, const std::string& description) {
        PVLOG_ERROR(ipcLog(), "closing connection to pid %{public}d on %{public}s: %{public}s",
                    int(s.peer.pid), c.fServiceName.c_str(), description.c_str());
        hangUp(c, s, "protocol error: " + description);
    }

    static bool connect(PVIPCConnection& c, State& s, std::string& error) {
        sockaddr_un address;
        if (!PVIPCConnection::isValidServiceName(c.fServiceName)) {
            error = "invalid service name";
            return false;
        }
        const std::string path = s.socketPathOverride.empty()
                                     ? PVIPCConnection::socketPathForService(c.fServiceName)
                                     : s.socketPathOverride;
        if (!fillAddress(path, address, &error))
            return false;
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errnoText("socket");
            return false;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = errnoText("connect");
            close(fd);
            return false;
        }
        std::string why;
        PVIPCPeerIdentity peer;
        if (!PVIPCCapturePeerIdentity(fd, peer, &why)) {
            error = "service cannot be identified: " + why;
            close(fd);
            return false;
        }
        s.peer = peer;
        s.peerInProcess = peer.pid == getpid();
        s.peerCounts = s.peerInProcess;
        s.fd = fd;
        s.phase = State::Phase::Connected;
        ++s.generation;
        // A service of this process counts our arrival until it has taken us in.
        if (s.peerInProcess) {
            PVActivity::begin();
            if (!sendControl(fd, kPVIPCFlagHello | kPVIPCFlagCounted))
                PVActivity::end();
        }
        updateInterest(c, s);
        return true;
    }

    // A service connection that is not connected connects now; a failure ends it.
    static bool ensureConnected(PVIPCConnection& c, State& s) {
        if (c.fKind != PVIPCConnection::Kind::Service || s.phase == State::Phase::Connected)
            return s.phase == State::Phase::Connected;
        if (s.phase == State::Phase::Over)
            return false;
        std::string error;
        if (connect(c, s, error))
            return true;
        PVLOG_INFO(ipcLog(), "cannot connect to %{public}s: %{public}s", c.fServiceName.c_str(),
                   error.c_str());
        closeSocket(c, s, PVIPCError::ConnectionInvalid, "cannot connect: " + error, true);
        return false;
    }

    // Hands packets to the socket until it would block. Only when it is gone do we drop what waits.
    static void flush(PVIPCConnection& c, State& s) {
        uint64_t handed = 0;
        while (!s.outbox.empty() && s.fd >= 0) {
            State::Outgoing& out = s.outbox.front();
            int r = transmit(s.fd, out);
            if (r == EAGAIN)
                break;
            if (r != 0) { // the peer cannot read any more: the reading side reports the close
                dropOutbox(s);
                break;
            }
            handed = out.seq;
            s.outboxBytes -= out.bodySize() + kPVIPCHeaderSize;
            s.outbox.pop_front();
        }
        if (s.outbox.empty())
            runBarriers(s, UINT64_MAX);
        else if (handed)
            runBarriers(s, handed);
        updateInterest(c, s);
    }

    // 0 when sent, EAGAIN when the socket is full, another errno when it failed.
    static int transmit(int fd, State::Outgoing& out) {
        iovec iov[2] = {{out.header, kPVIPCHeaderSize},
                        {const_cast<uint8_t*>(out.bodyBytes()), out.bodySize()}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = out.bodySize() == 0 ? 1 : 2;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPVIPCMaxDescriptors)];
        if (!out.descriptors.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * out.descriptors.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * out.descriptors.size());
            int* fds = reinterpret_cast<int*>(CMSG_DATA(c));
            for (size_t i = 0; i < out.descriptors.size(); ++i)
                fds[i] = out.descriptors[i]->fd();
        }
        for (;;) {
            if (sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
                return 0;
            if (errno == EINTR)
                continue;
            return errno == EWOULDBLOCK ? EAGAIN : errno;
        }
    }

    static bool enqueue(PVIPCConnection& c, State& s, State::Outgoing out) {
        const size_t size = out.bodySize() + kPVIPCHeaderSize;
        if (s.outbox.empty()) {
            int r = transmit(s.fd, out);
            if (r == 0) {
                runBarriers(s, out.seq);
                return true;
            }
            if (r != EAGAIN) {
                if (out.counted)
                    PVActivity::end();
                return true; // the peer is gone; the reading side reports it
            }
        }
        if (s.outboxBytes + size > kOutboxLimit) {
            if (out.counted)
                PVActivity::end();
            PVLOG_ERROR(ipcLog(), "pid %{public}d does not read its messages on %{public}s; disconnecting",
                        int(s.peer.pid), c.fServiceName.c_str());
            hangUp(c, s, "peer does not read its messages");
            return false; // the reply handler, if any, was answered by the hang-up
        }
        s.outboxBytes += size;
        s.outbox.push_back(std::move(out));
        updateInterest(c, s);
        return true;
    }

    static void readPackets(PVIPCConnection& c, State& s) {
        IOLoop& loop = IOLoop::shared();
        const auto now = std::chrono::steady_clock::now();
        const bool alone = now - s.lastRead >= kQuietSpell;
        s.lastRead = now;
        for (int budget = 0; budget < kReadBudget; ++budget) {
            if (s.fd < 0 || s.phase != State::Phase::Connected)
                return;
            if (s.inbox.size() >= kInboxLimit) {
                s.readPaused = true;
                updateInterest(c, s);
                return;
            }
            iovec iov{loop.buffer(), loop.bufferSize()};
            alignas(cmsghdr) char control[kControlBytes];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(s.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                hangUp(c, s, errnoText("receive"));
                return;
            }
            std::vector<PVIPCFileDescriptorRef> descriptors;
            std::optional<ucred> sender;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level != SOL_SOCKET)
                    continue;
                if (cm->cmsg_type == SCM_RIGHTS) {
                    for (size_t i = 0; i < (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i)
                        descriptors.push_back(
                            std::make_shared<PVIPCFileDescriptor>(reinterpret_cast<int*>(CMSG_DATA(cm))[i]));
                } else if (cm->cmsg_type == SCM_CREDENTIALS && cm->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    sender.emplace();
                    memcpy(&*sender, CMSG_DATA(cm), sizeof(ucred));
                }
            }
            if (n == 0) {
                hangUp(c, s, "peer closed the connection");
                return;
            }
            if (s.place)
                s.place->heard.store(PVMachAbsoluteTime(), std::memory_order_relaxed);
            if (msg.msg_flags & MSG_TRUNC) {
                protocolError(c, s, "packet larger than " + std::to_string(kPVIPCMaxPacketBytes) + " bytes");
                return;
            }
            if (msg.msg_flags & MSG_CTRUNC) {
                protocolError(c, s, "more than " + std::to_string(kPVIPCMaxDescriptors) + " descriptors");
                return;
            }
            if (s.checksSender) {
                // Served only as the program that sends on it: nothing of another sender is taken.
                std::string notThePeer = "a packet without its sender's credentials";
                if (!sender || !PVIPCCheckSender(s.peer, s.peerPidfd, sender->pid, notThePeer)) {
                    protocolError(c, s, notThePeer);
                    return;
                }
            }
            PVIPCDecodedPacket packet;
            PVError error;
            if (!PVIPCDecodePacket(loop.buffer(), size_t(n), descriptors.size(), packet, &error)) {
                protocolError(c, s, error.description);
                return;
            }
            const bool counted = s.peerInProcess && (packet.header.flags & kPVIPCFlagCounted);
            const bool stop = takePacket(c, s, packet, std::move(descriptors));
            if (counted)
                PVActivity::end();
            if (stop || alone)
                return;
        }
    }

    // True when the connection closed while taking the packet.
    static bool takePacket(PVIPCConnection& c, State& s, PVIPCDecodedPacket& packet,
                           std::vector<PVIPCFileDescriptorRef> descriptors) {
        const PVIPCHeader& h = packet.header;
        if (h.flags & kPVIPCFlagHello) {
            s.peerCounts = s.peerInProcess && (h.flags & kPVIPCFlagCounted);
            return false;
        }
        if (h.flags & kPVIPCFlagGoodbye) {
            hangUp(c, s, "peer closed the connection");
            return true;
        }
        if (c.fKind == PVIPCConnection::Kind::Listener)
            return false;
        auto message = PVIPCMessage::create(std::move(packet.body), std::move(descriptors));
        if (h.flags & kPVIPCFlagIsReply) {
            auto it = s.pending.find(h.replyId);
            if (it == s.pending.end()) {
                protocolError(c, s, "reply to no request");
                return true;
            }
            auto handler = it->second.handler;
            handOff(it->second.queue, [handler, message] {
                PVIPCEvent event;
                event.type = PVIPCEventType::Message;
                event.message = message;
                (*handler)(event);
            });
            s.pending.erase(it);
            return false;
        }
        message->fExpectsReply = h.flags & kPVIPCFlagWantsReply;
        message->fId = h.messageId;
        message->fGeneration = s.generation;
        message->fConnection = c.weak_from_this();
        PVIPCEvent event;
        event.type = PVIPCEventType::Message;
        event.message = std::move(message);
        pushEvent(c, s, std::move(event));
        return false;
    }

    static void acceptPeers(PVIPCConnection& c, State& s) {
        while (s.fd >= 0) {
            if (s.inbox.size() >= kInboxLimit) {
                s.readPaused = true;
                updateInterest(c, s);
                return;
            }
            int fd = accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                if ((errno == EMFILE || errno == ENFILE) && s.spareFd >= 0) {
                    // Out of descriptors: free the reserve to take the peer off the queue and refuse it.
                    close(s.spareFd);
                    int refused = accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (refused >= 0)
                        refuse(refused, "the daemon is out of file descriptors");
                    s.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    continue;
                }
                PVIPCEvent event;
                event.error = PVIPCError::ConnectionInterrupted;
                event.description = errnoText("accept");
                pushEvent(c, s, std::move(event));
                return;
            }
            PVIPCPeerIdentity peer;
            std::string why;
            int pidfd = -1;
            if (!PVIPCCapturePeerIdentity(fd, peer, &why, &pidfd)) {
                refuse(fd, why);
                continue;
            }
            auto connection = std::make_shared<PVIPCConnection>(PVIPCConnection::Kind::Peer, c.fServiceName);
            const char* refusal = nullptr;
            PeerLimits::Displaced displaced;
            PeerLimits::PlaceRef place = s.limits->take(peer, connection, refusal, displaced);
            if (!place) {
                if (pidfd >= 0)
                    close(pidfd);
                refuse(fd, refusal);
                continue;
            }
            if (displaced.peer.pid > 0)
                giveWay(c, displaced, peer);
            // Inherited from the listener; asked again in case a kernel does not pass it on.
            const int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
            State& p = *connection->fState;
            {
                std::lock_guard<std::mutex> lock(p.mutex);
                p.fd = fd;
                p.peer = peer;
                p.peerInProcess = peer.pid == getpid();
                p.checksSender = !p.peerInProcess;
                if (p.peerInProcess && pidfd >= 0)
                    close(pidfd);
                else
                    p.peerPidfd = pidfd;
                p.phase = State::Phase::Connected;
                p.generation = 1;
                p.limits = s.limits;
                p.place = std::move(place);
                updateInterest(*connection, p);
            }
            PVIPCEvent event;
            event.type = PVIPCEventType::NewConnection;
            event.connection = std::move(connection);
            pushEvent(c, s, std::move(event));
        }
    }

    // A connection that was quiet too long gave its place up to a newcomer (PeerLimits): it is closed, as
    // a connection that never speaks is, with a line against the newcomer's budget.
    static void giveWay(PVIPCConnection& listener, const PeerLimits::Displaced& displaced,
                        const PVIPCPeerIdentity& newcomer) {
        {
            std::optional<PVLogPeerScope> scope;
            enterPeerScope(scope, newcomer.uid, newcomer.pid);
            PVLOG_ERROR(ipcLog(),
                        "places on %{public}s are full: pid %{public}d, which holds %{public}zu, gives up a "
                        "connection quiet for %{public}lld s to pid %{public}d",
                        listener.fServiceName.c_str(), int(displaced.peer.pid), displaced.held,
                        static_cast<long long>(displaced.quietNs / 1000000000ull), int(newcomer.pid));
        }
        if (displaced.connection)
            displaced.connection->cancel();
    }

    static void enterPeerScope(std::optional<PVLogPeerScope>& scope, uid_t uid, pid_t pid) {
        if (pid <= 0 || pid == getpid())
            return;
        PVLogPeer peer;
        peer.byUser = uid != geteuid();
        peer.uid = uid;
        peer.pid = pid;
        scope.emplace(peer);
    }

    // Closes a socket that never became a connection; returns the peer's process id (-1 when unknown).
    static int retireAccepted(int fd) {
        ucred cred{};
        socklen_t length = sizeof cred;
        const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0;
        retireSocket(fd, known && cred.pid == getpid(), false);
        return known ? int(cred.pid) : -1;
    }

    // The refusal's line is the peer's, against its budget (PVLogPeerScope): a loop of connections that
    // are refused cannot take the log either.
    static void refuse(int fd, const std::string& why) {
        ucred cred{};
        socklen_t length = sizeof cred;
        const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0;
        const int pid = retireAccepted(fd);
        std::optional<PVLogPeerScope> scope;
        if (known)
            enterPeerScope(scope, cred.uid, cred.pid);
        PVLOG_ERROR(ipcLog(), "refused a connection from pid %{public}d: %{public}s", pid, why.c_str());
    }

    static void closeListener(State& s) {
        if (s.fd < 0)
            return;
        if (s.interest)
            IOLoop::shared().remove(s.ioId, s.fd);
        s.ioId = 0;
        s.interest = 0;
        // Peers still waiting to be accepted are closed as well, so that nobody waits on them.
        for (;;) {
            int fd = accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                break;
            }
            retireAccepted(fd);
        }
        // Remove our socket file only: a newer listener may have replaced it.
        struct stat st {};
        if (lstat(s.socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == s.socketInode)
            unlink(s.socketPath.c_str());
        close(s.fd);
        s.fd = -1;
        if (s.spareFd >= 0) {
            close(s.spareFd);
            s.spareFd = -1;
        }
    }
};

using Access = PVIPCConnectionAccess;

PVIPCConnection::PVIPCConnection(Kind kind, std::string serviceName)
    : fKind(kind), fServiceName(std::move(serviceName)), fState(std::make_unique<State>()) {}

PVIPCConnection::~PVIPCConnection() {
    State& s = *fState;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (fKind == Kind::Listener) {
        Access::closeListener(s);
    } else if (s.fd >= 0) {
        if (s.interest)
            IOLoop::shared().remove(s.ioId, s.fd);
        retireSocket(s.fd, s.peerInProcess, s.peerCounts);
        s.fd = -1;
    }
    Access::unpinPeer(s);
    Access::dropOutbox(s);
    Access::failPending(s, PVIPCError::ConnectionInvalid, "connection released");
    if (s.place)
        s.limits->give(s.place);
    if (s.finalizer) {
        if (s.queue)
            handOff(s.queue,
                    [finalizer = std::move(s.finalizer), context = s.context] { finalizer(context); });
        else
            s.finalizer(s.context);
    }
}

bool PVIPCConnection::isValidServiceName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..")
        return false;
    for (char ch : name)
        if (ch <= ' ' || ch > '~' || ch == '/')
            return false;
    return true;
}

std::string PVIPCConnection::socketPathForService(const std::string& name) {
    return PVRoot::path("/run/" + name);
}

PVIPCConnectionRef PVIPCConnection::createForService(const std::string& serviceName) {
    return std::make_shared<PVIPCConnection>(Kind::Service, serviceName);
}

PVIPCConnectionRef PVIPCConnection::createForSocketPath(const std::string& socketPath) {
    const size_t slash = socketPath.rfind('/');
    auto connection = std::make_shared<PVIPCConnection>(
        Kind::Service, slash == std::string::npos ? socketPath : socketPath.substr(slash + 1));
    connection->fState->socketPathOverride = socketPath;
    return connection;
}

PVIPCConnectionRef PVIPCConnection::createListener(const std::string& serviceName, std::string* error,
                                                   mode_t socketMode) {
    auto fail = [error](std::string why) -> PVIPCConnectionRef {
        if (error)
            *error = std::move(why);
        return nullptr;
    };
    if (!isValidServiceName(serviceName))
        return fail("invalid service name '" + serviceName + "'");
    const std::string path = socketPathForService(serviceName);
    std::string why;
    if (!PVRoot::makeDirectories(PVRoot::path("/run"), 0755, &why))
        return fail("cannot make the socket directory: " + why);
    sockaddr_un address;
    if (!fillAddress(path, address, &why))
        return fail(why);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(errnoText("socket"));
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            close(fd);
            return fail(path + " exists and is not a socket");
        }
        // A socket somebody still listens on is theirs; a stale one is replaced.
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            close(fd);
            return fail(path + " is in use by another listener");
        }
        unlink(path.c_str());
    }
    // Every packet a peer sends carries its sender's credentials, which accepted sockets check (they
    // inherit the option, and packets queued before the accept carry them as well).
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), socketMode & 0777) != 0 || listen(fd, 128) != 0) {
        std::string text = errnoText("bind");
        close(fd);
        return fail(text);
    }
    auto listener = std::make_shared<PVIPCConnection>(Kind::Listener, serviceName);
    State& s = *listener->fState;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fd = fd;
    s.socketPath = path;
    s.socketInode = lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    s.limits = std::make_shared<PeerLimits>();
    s.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.phase = State::Phase::Connected;
    return listener;
}

void PVIPCConnection::setTargetQueue(PVDispatchQueueRef queue) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->queue = std::move(queue);
}

void PVIPCConnection::setEventHandler(PVIPCEventHandler handler) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    if (fState->finalQueued && fState->inbox.empty())
        return; // over: nothing will be delivered any more
    fState->handler = std::make_shared<PVIPCEventHandler>(std::move(handler));
}

void PVIPCConnection::setContext(void* context) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->context = context;
}

void* PVIPCConnection::context() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->context;
}

void PVIPCConnection::setFinalizer(PVFunction<void(void*)> finalizer) {
    std::lock_guard<std::mutex> lock(fState->mutex);
    fState->finalizer = std::move(finalizer);
}

void PVIPCConnection::resume() {
    State& s = *fState;
    std::lock_guard<std::mutex> lock(s.mutex);
    PV_ASSERT_MSG(s.suspendCount > 0, "PVIPCConnection resumed more often than suspended");
    if (--s.suspendCount > 0)
        return;
    PV_ASSERT_MSG(s.queue && s.handler, "PVIPCConnection resumed without a target queue and event handler");
    if (fKind == Kind::Listener)
        Access::updateInterest(*this, s);
    else if (fKind == Kind::Service && s.phase == State::Phase::Idle && !s.cancelled)
        Access::ensureConnected(*this, s);
    Access::scheduleDelivery(*this, s);
}

void PVIPCConnection::suspend() {
    std::lock_guard<std::mutex> lock(fState->mutex);
    ++fState->suspendCount;
}

void PVIPCConnection::cancel() {
    State& s = *fState;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.cancelled)
        return;
    s.cancelled = true;
    if (fKind == Kind::Listener) {
        Access::closeListener(s);
        s.phase = State::Phase::Over;
    } else {
        Access::flush(*this, s);
    }
    // Messages not yet delivered are dropped; the final event says the connection is over.
    std::erase_if(s.inbox, [](const PVIPCEvent& e) { return e.type != PVIPCEventType::Error; });
    if (!s.finalQueued) {
        Access::closeSocket(*this, s, PVIPCError::ConnectionInvalid, "connection cancelled", true);
    }
    Access::scheduleDelivery(*this, s);
}

namespace {
bool sendError(PVError* error, long code, std::string why) {
    PVErrorSet(error, code, kPVIPCErrorDomain, std::move(why));
    return false;
}

// A message that came encoded is sent from its own buffer (held until the socket took it), under the limits
// of one encoded here.
bool encodeOutgoingBody(const PVIPCMessage& message, PVIPCConnection::State::Outgoing& out, PVError* error) {
    if (!message.encodedBody())
        return PVIPCEncodeBody(message.body(), out.body, error);
    const size_t size = message.encodedBody()->length();
    if (size == 0)
        return sendError(error, kPVIPCErrorEncoding, "no message dictionary");
    if (size > kPVIPCMaxPacketBytes - kPVIPCHeaderSize)
        return sendError(error, kPVIPCErrorTooLarge,
                         "message of " + std::to_string(size) + " bytes exceeds the packet limit");
    out.encoded = message.encodedBody();
    return true;
}
} // namespace

bool PVIPCConnection::send(const PVIPCMessageRef& message, PVError* error) {
    return sendWithReply(message, nullptr, nullptr, error);
}

bool PVIPCConnection::sendWithReply(const PVIPCMessageRef& message, PVDispatchQueueRef replyQueue,
                                    PVIPCEventHandler handler, PVError* error) {
    PV_ASSERT(message);
    State::Outgoing out;
    PVError encodeError;
    if (!encodeOutgoingBody(*message, out, &encodeError) ||
        (message->descriptors().size() > kPVIPCMaxDescriptors &&
         !sendError(&encodeError, kPVIPCErrorEncoding, "too many descriptors"))) {
        PVLOG_ERROR(ipcLog(), "message not sent on %{public}s: %{public}s", fServiceName.c_str(),
                    encodeError.description.c_str());
        if (error)
            *error = encodeError;
        return false;
    }
    auto shared = handler ? std::make_shared<PVIPCEventHandler>(std::move(handler)) : nullptr;
    State& s = *fState;
    std::lock_guard<std::mutex> lock(s.mutex);
    auto over = [&](const char* why) {
        sendError(error, kPVIPCErrorConnectionOver, why);
        if (shared) {
            handOff(replyQueue, [shared, why] {
                PVIPCEvent event;
                event.error = PVIPCError::ConnectionInvalid;
                event.description = why;
                (*shared)(event);
            });
        }
        return false;
    };
    if (fKind == Kind::Listener || s.cancelled || s.phase == State::Phase::Over)
        return over("connection is over");
    PVIPCHeader h;
    if (message->fReplyTo) {
        // A reply goes once, on the connection (and socket) its request came in on.
        if (shared || message->fConnection.lock().get() != this || message->fGeneration != s.generation ||
            message->fSent.exchange(true))
            return sendError(error, kPVIPCErrorConnectionOver, "not a reply this connection can send");
        h.flags |= kPVIPCFlagIsReply;
        h.replyId = message->fReplyTo;
    }
    if (!Access::ensureConnected(*this, s))
        return over("connection is over");
    h.messageId = s.nextId++;
    if (shared) {
        h.flags |= kPVIPCFlagWantsReply;
        s.pending.emplace(h.messageId, State::PendingReply{std::move(replyQueue), shared});
    }
    out.counted = s.peerCounts;
    if (out.counted) {
        h.flags |= kPVIPCFlagCounted;
        PVActivity::begin();
    }
    h.bodyLength = uint32_t(out.bodySize());
    h.descriptorCount = uint32_t(message->descriptors().size());
    PVIPCWriteHeader(h, out.header);
    out.descriptors = message->descriptors();
    out.seq = s.nextSeq++;
    return Access::enqueue(*this, s, std::move(out));
}

void PVIPCConnection::sendBarrier(PVBlock block) {
    State& s = *fState;
    std::lock_guard<std::mutex> lock(s.mutex);
    PV_ASSERT_MSG(s.queue, "PVIPCConnection barrier without a target queue");
    if (s.outbox.empty())
        handOff(s.queue, std::move(block));
    else
        s.barriers.emplace_back(s.nextSeq - 1, std::move(block));
}

PVIPCPeerIdentity PVIPCConnection::peerIdentity() const {
    std::lock_guard<std::mutex> lock(fState->mutex);
    return fState->peer;
}

void PVIPCConnection::handleIOEvent(uint32_t events) {
    State& s = *fState;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd < 0)
        return;
    if (fKind == Kind::Listener) {
        Access::acceptPeers(*this, s);
        return;
    }
    if (events & EPOLLOUT)
        Access::flush(*this, s);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        if (s.readPaused) {
            // The peer is gone while we hold back reading: nothing can go out any more; what it sent
            // is read once delivery makes room.
            Access::dropOutbox(s);
            Access::updateInterest(*this, s);
            return;
        }
        Access::readPackets(*this, s);
    }
}
