// The unified log's handles, level gates and sink registry. Any thread may log; the registry's lock is
// held only to take a snapshot of the sinks, never while a sink runs, so a sink that logs again (or
// asserts) cannot deadlock the facade.
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogInternal.h"
#include "Platform/Log/PVLogPeerCarry.h"
#include "Platform/Log/PVLogSelection.h"
#include "Platform/Time/PVShortLock.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr uint8_t kNoCategoryMinimum = 0xFF;
// Lines logged from inside a sink nest; past this depth they are dropped instead of recursing.
constexpr int kMaxNesting = 4;
// The most room a thread keeps for its lines' text between lines.
constexpr size_t kKeptMessageBytes = 4096;

struct InternedLog {
    std::string subsystem;
    std::string category;
    PVLog log;
    InternedLog(std::string s, std::string c)
        : subsystem(std::move(s)), category(std::move(c)), log{subsystem.c_str(), category.c_str()} {}
};

using Key = std::pair<std::string, std::string>;

// Handles live for the whole process, also while other threads log during exit: nothing here is
// ever destroyed.
struct Registry {
    PVShortLock mutex; // every line takes it for the sinks' snapshot
    std::map<Key, InternedLog*> logs;
    std::map<Key, uint8_t> categoryMinimums;
    std::shared_ptr<const std::vector<std::shared_ptr<PVLogSink>>> sinks =
        std::make_shared<const std::vector<std::shared_ptr<PVLogSink>>>();
    std::shared_ptr<PVLogSink> stderrSink;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The lowest level any of the sinks takes from a handle; with none installed, what the stderr fallback
// writes. Called with the registry's lock held.
uint8_t sinkMinimumOf(const std::vector<std::shared_ptr<PVLogSink>>& sinks, PVLogRef log) {
    if (sinks.empty())
        return kPVLogTypeError;
    uint8_t minimum = kPVLogTypeFault;
    for (const auto& sink : sinks)
        minimum = std::min<uint8_t>(minimum, sink->minimumType(log));
    return minimum;
}

void updateSinkMinimums(Registry& r) {
    for (auto& entry : r.logs)
        entry.second->log.sinkMinimum.store(sinkMinimumOf(*r.sinks, &entry.second->log),
                                            std::memory_order_relaxed);
}

std::atomic<uint8_t> gMinimumType{kPVLogTypeDefault};
std::atomic<bool> gShowPrivate{false};
thread_local int tNesting = 0;

// The record a thread's outermost lines are made in. The flag is trivially destroyed, so it can still be
// read once the record is gone (destructors that log while the thread or the process ends).
thread_local bool tKeptRecordGone = false;
struct KeptRecord {
    PVLogRecord record{};
    ~KeptRecord() { tKeptRecordGone = true; }
};
thread_local KeptRecord tKeptRecord;

// The peer whose event the thread handles (PVLogPeerScope), if any.
thread_local const PVLogPeer* tPeer = nullptr;

struct PeerBudget {
    int credit = kPVLogPeerBurst;
    uint64_t refilledAt = 0;   // PVMachAbsoluteTime of the last credit earned
    uint64_t leftOut = 0;
    uint64_t reportedAt = 0;   // of the last report of what was left out
    int lastPid = 0;
};
using PeerKey = std::tuple<bool, uint64_t, uint64_t>; // by user: (true, uid, 0); by process: (false, pid, start)
constexpr uint64_t kSecondNs = 1'000'000'000ull;
// Budgets back at full credit with nothing to report are dropped past this many.
constexpr size_t kKeptPeerBudgets = 256;

struct PeerBudgets {
    std::mutex mutex;
    std::map<PeerKey, PeerBudget> budgets;
};
PeerBudgets& peerBudgets() {
    static PeerBudgets* b = new PeerBudgets;
    return *b;
}

PeerKey peerKey(const PVLogPeer& peer) {
    return peer.byUser ? PeerKey{true, peer.uid, 0} : PeerKey{false, uint64_t(peer.pid), peer.startTime};
}

void refill(PeerBudget& b, uint64_t now) {
    const uint64_t period = kSecondNs / kPVLogPeerLinesPerSecond;
    if (b.refilledAt == 0 || now < b.refilledAt)
        b.refilledAt = now;
    const uint64_t earned = (now - b.refilledAt) / period;
    if (earned > 0) {
        b.credit = int(std::min<uint64_t>(kPVLogPeerBurst, uint64_t(b.credit) + earned));
        b.refilledAt += earned * period;
    }
}

// Under the budgets' lock: what to report now (0 for nothing), once a second at most.
uint64_t takeReport(PeerBudget& b, uint64_t now) {
    if (b.leftOut == 0 || (b.reportedAt != 0 && now - b.reportedAt < kSecondNs))
        return 0;
    const uint64_t count = b.leftOut;
    b.leftOut = 0;
    b.reportedAt = now;
    return count;
}

void report(const PVLogPeer& peer, int pid, uint64_t count) {
    if (count == 0)
        return;
    PVLogPeerScope::Outside outside;
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Log");
    if (peer.byUser)
        PVLogWithFormat(log, kPVLogTypeError,
                        "left out %{public}llu lines about the messages of user %{public}u (the last from pid "
                        "%{public}d)",
                        static_cast<unsigned long long>(count), unsigned(peer.uid), pid);
    else
        PVLogWithFormat(log, kPVLogTypeError, "left out %{public}llu lines about the messages of pid %{public}d",
                        static_cast<unsigned long long>(count), pid);
}

void pruneBudgets(PeerBudgets& all, uint64_t now) {
    if (all.budgets.size() <= kKeptPeerBudgets)
        return;
    for (auto it = all.budgets.begin(); it != all.budgets.end();) {
        refill(it->second, now);
        if (it->second.credit == kPVLogPeerBurst && it->second.leftOut == 0)
            it = all.budgets.erase(it);
        else
            ++it;
    }
}

// Whether the thread's peer may have one more line; reports what was left out when it is time.
bool takePeerLine(const PVLogPeer& peer) {
    const uint64_t now = PVMachAbsoluteTime();
    uint64_t count = 0;
    bool allowed = false;
    int pid = peer.pid;
    {
        PeerBudgets& all = peerBudgets();
        std::lock_guard lock(all.mutex);
        PeerBudget& b = all.budgets[peerKey(peer)];
        refill(b, now);
        allowed = b.credit > 0;
        if (allowed)
            --b.credit;
        else
            ++b.leftOut;
        if (!allowed)
            b.lastPid = peer.pid;
        count = takeReport(b, now);
        if (count)
            pid = b.lastPid ? b.lastPid : peer.pid;
        pruneBudgets(all, now);
    }
    report(peer, pid, count);
    return allowed;
}

void endPeerScope(const PVLogPeer& peer) {
    const uint64_t now = PVMachAbsoluteTime();
    uint64_t count = 0;
    int pid = peer.pid;
    {
        PeerBudgets& all = peerBudgets();
        std::lock_guard lock(all.mutex);
        auto it = all.budgets.find(peerKey(peer));
        if (it == all.budgets.end())
            return;
        count = takeReport(it->second, now);
        if (count && it->second.lastPid)
            pid = it->second.lastPid;
    }
    report(peer, pid, count);
}

PVLogType clampType(PVLogType type) {
    return type > kPVLogTypeFault ? kPVLogTypeFault : type;
}

} // namespace

PVLogRef PVLogCreate(const char* subsystem, const char* category) {
    Key key{subsystem ? subsystem : "", category ? category : ""};
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.logs.find(key);
    if (it != r.logs.end())
        return &it->second->log;
    auto* entry = new InternedLog(key.first, key.second);
    auto minimum = r.categoryMinimums.find(key);
    if (minimum != r.categoryMinimums.end())
        entry->log.categoryMinimum.store(minimum->second, std::memory_order_relaxed);
    entry->log.sinkMinimum.store(sinkMinimumOf(*r.sinks, &entry->log), std::memory_order_relaxed);
    r.logs.emplace(std::move(key), entry);
    return &entry->log;
}

PVLogType PVLogSink::minimumType(PVLogRef) const {
    return kPVLogTypeDebug;
}

bool PVLogTypeEnabled(PVLogRef log, PVLogType type) {
    uint8_t minimum = gMinimumType.load(std::memory_order_relaxed);
    if (type >= minimum)
        return true;
    return log && type >= log->categoryMinimum.load(std::memory_order_relaxed);
}

bool PVLogTypeTaken(PVLogRef log, PVLogType type) {
    if (!log) {
        static PVLogRef unnamed = PVLogCreate("", "");
        log = unnamed;
    }
    return type >= log->sinkMinimum.load(std::memory_order_relaxed) && PVLogTypeEnabled(log, type);
}

void PVLogSetMinimumType(PVLogType type) {
    // Default, error and fault lines are never switched off.
    gMinimumType.store(std::min<uint8_t>(type, kPVLogTypeDefault), std::memory_order_relaxed);
}

PVLogType PVLogMinimumType() {
    return PVLogType(gMinimumType.load(std::memory_order_relaxed));
}

void PVLogEnableCategory(const char* subsystem, const char* category, PVLogType minimum) {
    Key key{subsystem ? subsystem : "", category ? category : ""};
    uint8_t value = minimum >= kPVLogTypeDefault ? kNoCategoryMinimum : uint8_t(minimum);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (value == kNoCategoryMinimum)
        r.categoryMinimums.erase(key);
    else
        r.categoryMinimums[key] = value;
    auto it = r.logs.find(key);
    if (it != r.logs.end())
        it->second->log.categoryMinimum.store(value, std::memory_order_relaxed);
}

void PVLogSetShowPrivate(bool show) {
    gShowPrivate.store(show, std::memory_order_relaxed);
}
bool PVLogShowPrivate() {
    return gShowPrivate.load(std::memory_order_relaxed);
}

void PVLogWithFormat(PVLogRef log, PVLogType type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PVLogWithFormatV(log, type, format, ap);
    va_end(ap);
}

void PVLogWithFormatV(PVLogRef log, PVLogType type, const char* format, va_list args) {
    if (!log)
        log = PVLogCreate("", "");
    type = clampType(type);
    if (!PVLogTypeTaken(log, type) || tNesting >= kMaxNesting)
        return;
    if (tPeer && tNesting == 0 && type >= kPVLogTypeDefault && !takePeerLine(*tPeer))
        return;
    // A thread's outermost line is made in a record it keeps: its strings are filled again in the room the
    // last line left, not allocated at every line. A line a sink writes while it takes one (nested), or
    // one logged by a destructor after the thread's kept record went, has a record of its own.
    PVLogRecord ownRecord;
    PVLogRecord& record = tNesting == 0 && !tKeptRecordGone ? tKeptRecord.record : ownRecord;
    record.subsystem.assign(log->subsystem);
    record.category.assign(log->category);
    record.type = type;
    record.message.clear();
    PVLogAppendFormatV(record.message, format, args, PVLogShowPrivate());
    record.absoluteTime = PVAbsoluteTimeGetCurrent();
    std::shared_ptr<const std::vector<std::shared_ptr<PVLogSink>>> sinks;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        sinks = r.sinks;
    }
    ++tNesting;
    if (sinks->empty()) {
        if (type >= kPVLogTypeError)
            PVLogWriteAll(STDERR_FILENO, PVLogStderrLine(record));
    } else {
        for (const auto& sink : *sinks)
            if (type >= sink->minimumType(log))
                sink->write(record);
    }
    --tNesting;
    // A rare long line does not keep its room for the life of the thread.
    if (record.message.capacity() > kKeptMessageBytes)
        std::string().swap(record.message);
}

PVLogPeerScope::PVLogPeerScope(const PVLogPeer& peer) : fPeer(peer), fPrevious(tPeer) {
    tPeer = &fPeer;
}

PVLogPeerScope::~PVLogPeerScope() {
    tPeer = fPrevious;
    endPeerScope(fPeer);
}

PVLogPeerScope::Outside::Outside() : fSaved(tPeer) {
    tPeer = nullptr;
}

PVLogPeerScope::Outside::~Outside() {
    tPeer = fSaved;
}

const PVLogPeer* PVLogCurrentPeer() {
    return tPeer;
}

std::optional<PVLogPeer> PVLogPeerForNextHop() {
    if (!tPeer || tPeer->hops >= kPVLogPeerCarriedHops)
        return std::nullopt;
    PVLogPeer next = *tPeer;
    ++next.hops;
    return next;
}

void PVLogResetPeerBudgets() {
    PeerBudgets& all = peerBudgets();
    std::lock_guard lock(all.mutex);
    all.budgets.clear();
}

void PVLogAddSink(const std::shared_ptr<PVLogSink>& sink) {
    if (!sink)
        return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto next = std::make_shared<std::vector<std::shared_ptr<PVLogSink>>>(*r.sinks);
    if (std::find(next->begin(), next->end(), sink) != next->end())
        return;
    next->push_back(sink);
    r.sinks = std::move(next);
    updateSinkMinimums(r);
}

void PVLogRemoveSink(const std::shared_ptr<PVLogSink>& sink) {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto next = std::make_shared<std::vector<std::shared_ptr<PVLogSink>>>(*r.sinks);
        next->erase(std::remove(next->begin(), next->end(), sink), next->end());
        r.sinks = std::move(next);
        updateSinkMinimums(r);
    }
    if (sink)
        sink->flush();
}

void PVLogSink::flush() {}

void PVLogFlush() {
    std::shared_ptr<const std::vector<std::shared_ptr<PVLogSink>>> sinks;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        sinks = r.sinks;
    }
    for (const auto& sink : *sinks)
        sink->flush();
}

void PVLogSinkSelectionChanged() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    updateSinkMinimums(r);
}

void PVLogAddStderrSink() {
    PVLogAddStderrSink(PVLogSelection{});
}

void PVLogAddStderrSink(const PVLogSelection& selection) {
    std::shared_ptr<PVLogSink> sink;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (!r.stderrSink)
            r.stderrSink = PVLogCreateStderrSink(selection);
        sink = r.stderrSink;
    }
    PVLogAddSink(sink);
}

bool PVLogAddFileSink(const std::string& path, uint64_t rotateBytes) {
    std::shared_ptr<PVLogSink> sink = PVLogCreateFileSink(path, rotateBytes);
    if (!sink)
        return false;
    PVLogAddSink(sink);
    return true;
}

const char* PVLogTypeName(PVLogType type) {
    switch (type) {
    case kPVLogTypeDebug:
        return "Debug";
    case kPVLogTypeInfo:
        return "Info";
    case kPVLogTypeDefault:
        return "Default";
    case kPVLogTypeError:
        return "Error";
    case kPVLogTypeFault:
        return "Fault";
    }
    return "Fault";
}
