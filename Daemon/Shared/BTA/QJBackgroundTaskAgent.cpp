/*
 * Passes scheduler callbacks to per-name handlers and job requests to the scheduler. The
 * constructor registers onJob to run on the agent's serial queue; onJob forwards a record to the
 * main queue or saves it, and attachName hands over what was saved. Both tables are touched only
 * on that queue, so they need no lock. Adding, copying and removing jobs touch neither table, so
 * removing a job leaves its handler and saved records in place.
 */
#include "Daemon/Shared/BTA/QJBackgroundTaskAgent.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/BackgroundTask/PVBackgroundTaskScheduler.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTextEncoding.h"

#define QJ_BTA_LOG(type, level, format, ...)                                                                 \
    QJ_COMMON_LOG(QJCommonLogGenericHandle(), (type), (level), format __VA_OPT__(, ) __VA_ARGS__)

namespace {

// The daemon has no bundle of its own on this platform: it registers under its identifier.
constexpr const char* kDaemonIdentifier = "com.veltrix.vantaged";

// Gives "(null)" both for a null value and for one PVJSONWrite refuses, so a log line has text in
// either case.
std::string describe(const PVTypeRef& value) {
    std::string text;
    if (!value || !PVJSONWrite(value, text))
        return "(null)";
    return text;
}

// Steps through the string one sequence at a time; a length of 0 means the bytes at p are not
// valid. The empty string passes, as the loop never runs.
bool isUTF8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t left = s.size();
    while (left > 0) {
        size_t n = PVUTF8SequenceLength(p, left);
        if (n == 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Asked before the info lines so that describe does not build JSON when neither log would take it.
bool infoEnabled() {
    return PVLogTypeEnabled(QJCommonLogGenericHandle(), kPVLogTypeInfo) ||
           QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 3);
}

} // namespace

const std::string& QJBackgroundTaskAgent::clientName() {
    static const std::string name = kDaemonIdentifier;
    return name;
}

QJBackgroundTaskAgent& QJBackgroundTaskAgent::sharedAgent() {
    // Lives for the whole process: the scheduler keeps calling it back.
    static QJBackgroundTaskAgent* sAgent = [] {
        QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: initialize\n");
        return new QJBackgroundTaskAgent;
    }();
    return *sAgent;
}

QJBackgroundTaskAgent::QJBackgroundTaskAgent()
    : fQueue(PVDispatchQueue::createSerial("QJBackgroundTaskAgent")) {
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: calling BackgroundTaskAgentInit, bundle, %p, bundleName, '%{public}s'\n",
               static_cast<const void*>(nullptr), "");
    QJ_BTA_LOG(kPVLogTypeDefault, 2,
               "#Warning BTA: there is no valid bundleName, BackgroundTaskAgentInit will probably fail, command "
               "line tool?, bundleName, %{public}s, %{public}s",
               kDaemonIdentifier, kDaemonIdentifier);
    // Registered last, when every member is constructed, since a callback may run on fQueue before
    // the constructor returns. The bare this stays valid because the agent is never deleted.
    PVBackgroundTaskScheduler::registerClient(clientName(), fQueue,
                                              [this](const std::string& name, const PVDictionaryRef& record) {
                                                  onJob(name, record);
                                              });
}

// On the agent queue.
void QJBackgroundTaskAgent::onJob(const std::string& name, const PVDictionaryRef& record) {
    fQueue->assertCurrent();
    if (infoEnabled())
        QJ_BTA_LOG(kPVLogTypeInfo, 3, "BTA: Received job, %{public}s, %{public}s\n", name.c_str(), describe(record).c_str());
    auto handler = fHandlers.find(name);
    if (handler != fHandlers.end()) {
        // The block owns copies of the handler and the name, so detaching the handler later does
        // not stop a record already on its way to the main queue.
        PVDispatchQueue::main()->async([h = handler->second, name, record] { h(name.c_str(), record); });
        return;
    }
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: Saving job for later, %{public}s\n", name.c_str());
    auto& saved = fQueuedJobs[name];
    saved.push_back(record);
    // Trimmed after the push so that the newest record stays: a ninth makes the size 9, the oldest
    // goes and 8 remain.
    if (saved.size() > kMaxSavedJobsPerName) {
        saved.pop_front();
        QJ_BTA_LOG(kPVLogTypeError, 0, "BTA: dropping the oldest saved job, %{public}s, kept, %zu", name.c_str(),
                   saved.size());
    }
}

void QJBackgroundTaskAgent::attachName(const std::string& name, Handler handler, const PVDispatchQueueRef& queue) {
    if (!queue || !queue->isMain())
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "dispatch_get_main_queue() == queue");
    fQueue->async([this, name, handler = std::move(handler), queue] {
        if (!handler) {
            fHandlers.erase(name);
            return;
        }
        // Storing the handler and handing over the saved records happen in one block on the serial
        // queue, so no onJob call can slip between them and send a newer record to the main queue
        // ahead of the saved ones.
        fHandlers[name] = handler;
        auto saved = fQueuedJobs.find(name);
        if (saved == fQueuedJobs.end())
            return;
        QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: Dispatching saved job, %{public}s\n", name.c_str());
        for (const PVDictionaryRef& record : saved->second)
            queue->async([handler, name, record] { handler(name.c_str(), record); });
        fQueuedJobs.erase(saved);
    });
}

void QJBackgroundTaskAgent::setJob(const PVDictionaryRef& criteria, const std::string& name) {
    if (infoEnabled())
        QJ_BTA_LOG(kPVLogTypeInfo, 3, "BTA: Creating job, %{public}s, desc, %{public}s\n", name.c_str(), describe(criteria).c_str());
    PVBackgroundTaskScheduler::addJob(clientName(), name, criteria);
}

PVDictionaryRef QJBackgroundTaskAgent::copyJobForName(const std::string& name) {
    if (!isUTF8(name))
        return nullptr;
    return PVBackgroundTaskScheduler::copyJob(clientName(), name);
}

void QJBackgroundTaskAgent::removeJobForName(const std::string& name) {
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "Removing job, %{public}s\n", name.c_str());
    if (isUTF8(name))
        PVBackgroundTaskScheduler::removeJob(clientName(), name);
    else
        QJ_BTA_LOG(kPVLogTypeFault, 0, "BTA: failed to remove job, %{public}s\n", name.c_str());
}

void QJBackgroundTaskAgent::removeJobs() {
    PVDictionaryRef jobs = PVBackgroundTaskScheduler::copyJobs(clientName());
    if (!jobs) {
        QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: No jobs to remove.\n");
        return;
    }
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: removing all jobs, %{public}s\n", describe(jobs).c_str());
    for (const auto& [name, record] : *jobs) {
        QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: Removing job, %{public}s\n", name.c_str());
        PVBackgroundTaskScheduler::removeJob(clientName(), name);
    }
    // Asks the scheduler again instead of trusting the loop. Whatever is still listed, even a job
    // another thread added meanwhile, is logged as a fault and left there.
    if (PVDictionaryRef remaining = PVBackgroundTaskScheduler::copyJobs(clientName()))
        QJ_BTA_LOG(kPVLogTypeFault, 0, "BTA: Jobs remaining, %{public}s\n", describe(remaining).c_str());
}
