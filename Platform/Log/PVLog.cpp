// The unified log's handles, level gates and sink registry. Any thread may log; the registry's lock is
// held only to take a snapshot of the sinks, never while a sink runs, so a sink that logs again (or
// asserts) cannot deadlock the facade.
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogInternal.h"
#include "Platform/Log/PVLogSelection.h"
#include "Platform/Time/PVShortLock.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <map>
#include <mutex>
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
