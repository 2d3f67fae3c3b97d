#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/PVMetricsSink.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogFile.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Storage/PVLogFileCheck.h"
#include "Platform/Time/PVTime.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kJournalLimit = 512;

struct ServiceState {
    std::mutex mutex;
    std::deque<mtx::testing::JournalEntry> journal;
    bool connectionFails = false;
    bool containerFails = false;
    bool submitFails = false;
    std::multimap<mtx::MetricId,
                  std::pair<const mtx::MTXServerConnection*, mtx::MTXServerConnection::QueriedMetricBlock>>
        queried;
    // The service's own asking (the profile's "Metrics" "QueryInterval"), read at the first registration.
    bool askingConsidered = false;
    std::shared_ptr<PVDispatchTimerSource> askingTimer;
};

ServiceState& state() {
    static auto* s = new ServiceState; // never destroyed: submissions may come while the process ends
    return *s;
}

PVLogRef metricsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Platform", "Metrics");
    return log;
}

std::string toJson(const google::protobuf::Message& message) {
    std::string out;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    if (!google::protobuf::util::MessageToJsonString(message, &out, options).ok())
        return "{}";
    return out;
}

// Calls every block registered for identifier, outside the lock (a block submits); how many were called.
int askFor(mtx::MetricId identifier) {
    std::vector<mtx::MTXServerConnection::QueriedMetricBlock> blocks;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        auto [first, last] = state().queried.equal_range(identifier);
        for (auto it = first; it != last; ++it)
            blocks.push_back(it->second.second);
    }
    for (auto& block : blocks)
        block(identifier);
    return int(blocks.size());
}

void askForEveryQueriedMetric() {
    std::set<mtx::MetricId> identifiers;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        for (const auto& entry : state().queried)
            identifiers.insert(entry.first);
    }
    PVLOG_DEFAULT(metricsLog(), "metrics service asks for %{public}zu queried metrics", identifiers.size());
    for (mtx::MetricId identifier : identifiers)
        askFor(identifier);
}

// A device's metrics service asks for its queried metrics now and then; the simulated one does so every
// "QueryInterval" seconds of the profile's "Metrics" (absent: never, as tests expect). Called under the
// state's mutex.
void considerAskingLocked() {
    if (state().askingConsidered)
        return;
    state().askingConsidered = true;
    auto metrics = PVDevice::profile()->valueForKeyAs<PVDictionary>("Metrics");
    PVTypeRef value = metrics ? metrics->valueForKey("QueryInterval") : nullptr;
    if (!value)
        return;
    auto number = PVCast<PVNumber>(value);
    double interval = 0;
    if (!number || !number->getDouble(interval) || !std::isfinite(interval) || interval < 1 ||
        interval > 86400.0 * 7) {
        PVLOG_ERROR(metricsLog(), "profile's Metrics QueryInterval is not 1 s to 7 days; the service asks for nothing");
        return;
    }
    const uint64_t intervalNs = uint64_t(interval * 1e9);
    auto timer = PVDispatchTimerSource::create(PVDispatchQueue::createSerial("com.veltrix.metrics.QueriedMetrics"),
                                               kPVTimerBackground);
    timer->setEventHandler([] { askForEveryQueriedMetric(); });
    timer->setTimer(PVMachAbsoluteTime() + intervalNs, intervalNs, 0);
    timer->resume();
    state().askingTimer = std::move(timer);
    PVLOG_DEFAULT(metricsLog(), "metrics service asks for its queried metrics every %.0f s", interval);
}

// One sink line and one journal entry for a submission the service took.
bool accept(mtx::testing::JournalEntry entry) {
    char head[160];
    std::snprintf(head, sizeof head,
                  "{\"component\":%u,\"identifier\":\"0x%" PRIx32 "\",\"timestamp\":%" PRIu64
                  ",\"type\":\"%s\",\"metric\":",
                  entry.component, entry.identifier, entry.timestamp, entry.messageType.c_str());
    const std::string line = std::string(head) + entry.json + "}";
    std::lock_guard<std::mutex> lock(state().mutex);
    // One writer at a time, so lines never interleave.
    if (!PVMetricsAppendSinkLine(mtx::sinkPath(), line))
        return false;
    state().journal.push_back(std::move(entry));
    if (state().journal.size() > kJournalLimit)
        state().journal.pop_front();
    return true;
}

} // namespace

namespace {
std::atomic<uint64_t> gSinkRotateBytes{kPVMetricsSinkRotateBytes};
} // namespace

void PVMetricsSetSinkRotateBytes(uint64_t bytes) {
    gSinkRotateBytes.store(bytes > 0 ? bytes : kPVMetricsSinkRotateBytes, std::memory_order_relaxed);
}

uint64_t PVMetricsSinkRotateBytes() {
    return gSinkRotateBytes.load(std::memory_order_relaxed);
}

// Appends one line to the sink file at path; never through a link, the file private to the user.
bool PVMetricsAppendSinkLine(const std::string& path, const std::string& line) {
    const std::string directory = path.substr(0, path.rfind('/'));
    std::string error;
    if (!PVRoot::makeDirectories(directory, 0700, &error)) {
        PVLOG_ERROR(metricsLog(), "metrics sink directory %{public}s: %{public}s", directory.c_str(),
                    error.c_str());
        return false;
    }
    // Another user's file (or a link, or one others may write) is never written: it is set aside and a
    // fresh one begun. Checked on the descriptor written, so that the name cannot be swapped in between.
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0) {
            PVLOG_ERROR(metricsLog(), "metrics sink %{public}s: %{public}s", path.c_str(),
                        std::strerror(errno));
            return false;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && PVLogFileIsOwn(opened))
            break;
        ::close(fd);
        fd = -1;
        if (PVCheckLogFile(path) == PVStateFileCheck::Refused)
            break;
    }
    if (fd < 0) {
        PVLOG_ERROR(metricsLog(), "metrics sink %{public}s: not a file of ours, not written", path.c_str());
        return false;
    }
    ::fchmod(fd, 0600);
    // A line cut short (the disk full) is cut back off, so that the next line is read; should even that
    // fail, the next line starts on a line of its own.
    struct stat st {};
    const off_t start = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    char last = '\n';
    const bool torn = start > 0 && ::pread(fd, &last, 1, start - 1) == 1 && last != '\n';
    const std::string text = (torn ? "\n" : "") + line + "\n";
    const size_t written = PVWriteCounted(fd, text.data(), text.size());
    if (written < text.size()) {
        const int error = errno;
        const bool cutBack = start >= 0 && ::ftruncate(fd, start) == 0;
        PVLOG_ERROR(metricsLog(), "metrics sink %{public}s: line not written (%{public}s)%{public}s",
                    path.c_str(), std::strerror(error ? error : EIO), cutBack ? "" : ", and not cut back");
    }
    const bool full = ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= PVMetricsSinkRotateBytes();
    ::close(fd);
    // Past its bound the file becomes path.1 and the next line begins a new one. Should the rename fail,
    // lines go on to the file and the next line tries again.
    if (full && ::rename(path.c_str(), (path + ".1").c_str()) != 0)
        PVLOG_ERROR(metricsLog(), "metrics sink %{public}s not rotated: %{public}s", path.c_str(),
                    std::strerror(errno));
    return written == text.size();
}

namespace mtx {

uint64_t getMTXTimestamp() {
    const double ms = (PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970) * 1000.0;
    return ms > 0 ? uint64_t(ms) : 0;
}

std::string sinkPath() {
    return PVRoot::path("/var/mobile/Library/Logs/MTX/vantaged-metrics.jsonl");
}

MetricContainer::MetricContainer(MetricId identifier) : fIdentifier(identifier) {}
MetricContainer::~MetricContainer() = default;

void MetricContainer::storeMetric(uint64_t timestamp, MetricId identifier,
                                  const google::protobuf::Message& message) {
    fTimestamp = timestamp;
    fIdentifier = identifier;
    fMessage.reset(message.New());
    fMessage->CopyFrom(message);
}

MetricFactory* MetricFactory::getSharedMetricFactory() {
    static auto* factory = new MetricFactory;
    return factory;
}

MetricContainer* MetricFactory::newMetricContainerWithIdentifier(MetricId identifier) {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().containerFails)
            return nullptr;
    }
    return new MetricContainer(identifier);
}

std::unique_ptr<MTXServerConnection> MTXServerConnection::create(uint32_t component) {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().connectionFails)
            return nullptr;
    }
    return std::make_unique<MTXServerConnection>(component);
}

MTXServerConnection::MTXServerConnection(uint32_t component) : fComponent(component) {}

MTXServerConnection::~MTXServerConnection() {
    std::lock_guard<std::mutex> lock(state().mutex);
    for (auto it = state().queried.begin(); it != state().queried.end();)
        it = it->second.first == this ? state().queried.erase(it) : std::next(it);
}

void MTXServerConnection::RegisterQueriableMetricCallbackForIdentifier(QueriedMetricBlock block,
                                                                       MetricId identifier) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().queried.emplace(identifier, std::make_pair(this, std::move(block)));
    considerAskingLocked();
}

bool MTXServerConnection::SubmitMetric(MetricContainer* container) {
    std::unique_ptr<MetricContainer> owned(container); // the service's from here on
    if (!owned || !owned->message())
        return false;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().submitFails)
            return false;
    }
    testing::JournalEntry entry;
    entry.component = fComponent;
    entry.identifier = owned->identifier();
    entry.timestamp = owned->timestamp();
    entry.messageType = owned->message()->GetDescriptor()->name();
    entry.json = toJson(*owned->message());
    std::shared_ptr<google::protobuf::Message> copy(owned->message()->New());
    copy->CopyFrom(*owned->message());
    entry.message = std::move(copy);
    return accept(std::move(entry));
}

bool postSimpleMetric(MetricId identifier) {
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().connectionFails || state().submitFails)
            return false;
    }
    testing::JournalEntry entry;
    entry.component = identifier >> 16;
    entry.identifier = identifier;
    entry.timestamp = getMTXTimestamp();
    entry.messageType = "simple";
    entry.json = "null";
    return accept(std::move(entry));
}

namespace testing {

std::vector<JournalEntry> journal() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return {state().journal.begin(), state().journal.end()};
}

std::vector<JournalEntry> journalFor(MetricId identifier) {
    std::vector<JournalEntry> out;
    for (auto& entry : journal())
        if (entry.identifier == identifier)
            out.push_back(std::move(entry));
    return out;
}

void reset() {
    std::shared_ptr<PVDispatchTimerSource> timer;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().journal.clear();
        state().connectionFails = state().containerFails = state().submitFails = false;
        state().askingConsidered = false;
        timer = std::move(state().askingTimer);
    }
    if (timer)
        timer->cancel(); // outside the lock: a firing in progress takes it
}

void setConnectionFails(bool fails) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().connectionFails = fails;
}

void setContainerFails(bool fails) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().containerFails = fails;
}

void setSubmitFails(bool fails) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().submitFails = fails;
}

int requestMetric(MetricId identifier) {
    return askFor(identifier);
}

} // namespace testing
} // namespace mtx
