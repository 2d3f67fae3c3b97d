/*
 * Runs blocks in order on a serial dispatch queue and checks whether callers are on that queue.
 * create() looks the identifier up in the global configuration and targets the new queue at the
 * global default queue or at a cohort's workloop. Blocks given to async, sync and afterInterval go
 * to that queue; sync first looks for the deadlocks it can name, using the cohort's member list.
 * Two free functions turn seconds into dispatch deadlines and intervals, with forever for what has
 * no finite value.
 */
#include "Shared/Intersilo/QJDispatchSilo.h"

#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchTimerScheduler.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

// The silos of one cohort and the workloop they share. Cohorts are created on first use and live for the
// process; members are remembered (weakly) so that a sync between two of them can name both.
struct QJSiloCohort {
    // The reference is weak so that membership does not keep a queue alive; expired entries are
    // removed when the next member joins.
    struct Member {
        std::weak_ptr<PVDispatchQueue> queue;
        std::string identifier;
    };

    std::string name;
    PVDispatchQueueRef workloop;
    // Guards members. The name and workloop are set before the cohort is handed out and stay as
    // they are.
    std::mutex lock;
    std::vector<Member> members;
};

namespace {
std::mutex gCohortTableLock;

std::shared_ptr<QJSiloCohort> cohortNamed(const std::string& name) {
    static std::map<std::string, std::shared_ptr<QJSiloCohort>> table;
    std::lock_guard<std::mutex> guard(gCohortTableLock);
    // Indexing inserts a null entry for a new name, which is filled under the same lock, so two
    // threads asking for one name get the same cohort.
    auto& cohort = table[name];
    if (!cohort) {
        cohort = std::make_shared<QJSiloCohort>();
        cohort->name = name;
        cohort->workloop = PVDispatchQueue::createWorkloop(name, PVQoS::Utility);
    }
    return cohort;
}

// An empty result means no cohort. With a map of A to X and default to Y, A gives X and B gives Y;
// without the default entry B gives an empty string.
std::string cohortFor(const std::string& identifier) {
    auto configuration = QJSilo::globalConfiguration();
    if (!configuration || !configuration->nameToCohortMap)
        return {};
    const auto& map = *configuration->nameToCohortMap;
    auto it = map.find(identifier);
    if (it == map.end())
        it = map.find("default");
    return it == map.end() ? std::string() : it->second;
}

[[noreturn]] void failOnSilo(int line, const char* function, const char* condition,
                             const std::string& message) {
    PVAssertFail(__FILE__, line, function, condition, message.c_str());
}

// Apart, so that the check that passes (a silo's mutex asks at every operation) sets up no frame for the
// message.
[[noreturn, gnu::noinline, gnu::cold]] void failOutside(int line, const char* function,
                                                        const std::string& identifier) {
    const std::string running = PVDispatchCurrentQueueLabels();
    failOnSilo(line, function, "fQueue->isCurrent()",
               "called outside silo '" + identifier + "' (running on: " + running + ")");
}
} // namespace

PVDispatchTime QJDispatchTimeAfterSeconds(double seconds) {
    // NaN needs its own test: it compares false with everything, so it would pass the second check
    // and reach the integer conversion.
    if (std::isnan(seconds) || seconds >= kQJTimerNever)
        return kPVDispatchTimeForever;
    int64_t ns = PVSecondsToNanoseconds(seconds);
    if (ns == INT64_MAX)
        return kPVDispatchTimeForever;
    return PVDispatchTimeAfter(ns);
}

// Unlike a deadline, zero or a negative value gives forever here, which means no repetition rather
// than now.
uint64_t QJDispatchIntervalFromSeconds(double seconds) {
    if (std::isnan(seconds) || seconds <= 0 || seconds >= kQJTimerNever)
        return kPVDispatchTimeForever;
    int64_t ns = PVSecondsToNanoseconds(seconds);
    if (ns == INT64_MAX)
        return kPVDispatchTimeForever;
    // A positive interval that converts to 0 ns is raised to 1, so it still counts as a
    // repetition.
    return ns < 1 ? 1 : uint64_t(ns);
}

QJDispatchSilo::QJDispatchSilo(Passkey, std::string identifier, PVDispatchQueueRef queue,
                               std::shared_ptr<QJSiloCohort> cohort)
    : QJSilo(std::move(identifier)), fQueue(std::move(queue)), fCohort(std::move(cohort)) {}

QJDispatchSilo::~QJDispatchSilo() = default;

std::shared_ptr<QJDispatchSilo> QJDispatchSilo::create(const std::string& identifier) {
    std::string cohortName = cohortFor(identifier);
    if (cohortName.empty()) {
        auto queue = PVDispatchQueue::createSerial(identifier, PVDispatchQueue::global(PVQoS::Default));
        return std::make_shared<QJDispatchSilo>(Passkey{}, identifier, std::move(queue), nullptr);
    }
    auto cohort = cohortNamed(cohortName);
    // A silo A in cohort X becomes "A(X)", as queue label and as identifier, so failure messages
    // show the cohort. The configuration lookup above uses the bare identifier.
    std::string name = identifier + "(" + cohortName + ")";
    auto queue = PVDispatchQueue::createSerial(name, cohort->workloop);
    {
        std::lock_guard<std::mutex> guard(cohort->lock);
        std::erase_if(cohort->members, [](const QJSiloCohort::Member& m) { return m.queue.expired(); });
        cohort->members.push_back({queue, name});
    }
    return std::make_shared<QJDispatchSilo>(Passkey{}, std::move(name), std::move(queue), std::move(cohort));
}

std::shared_ptr<QJDispatchSilo> QJDispatchSilo::createWithUnderlyingQueue(PVDispatchQueueRef queue) {
    PV_ASSERT_MSG(queue && queue->isSerial(), "a silo needs a serial queue");
    // Copied in a statement of its own, because the next one moves the queue away and the order of
    // argument evaluation is not fixed.
    std::string label = queue->label();
    return std::make_shared<QJDispatchSilo>(Passkey{}, std::move(label), std::move(queue), nullptr);
}

std::shared_ptr<QJDispatchSilo> QJDispatchSilo::createMain() {
    return std::make_shared<QJDispatchSilo>(Passkey{}, "MainSilo", PVDispatchQueue::main(), nullptr);
}

std::string QJDispatchSilo::description() const {
    return "QJDispatchSilo: " + fQueue->label();
}

std::string QJDispatchSilo::cohortName() const {
    return fCohort ? fCohort->name : std::string();
}

void QJDispatchSilo::assertInside() const {
    if (__builtin_expect(!fQueue->isCurrent(), 0))
        failOutside(__LINE__, __PRETTY_FUNCTION__, identifier());
}

void QJDispatchSilo::assertOutside() const {
    if (fQueue->isCurrent())
        failOnSilo(__LINE__, __PRETTY_FUNCTION__, "!fQueue->isCurrent()",
                   "called inside silo '" + identifier() + "'");
}

void QJDispatchSilo::async(PVBlock block) {
    fQueue->async(std::move(block));
}

// A sync into the caller's own silo, or into a silo of the caller's cohort, would wait on the very thread
// that has to run it. Dispatch refuses both too; checking here first names the silos involved.
void QJDispatchSilo::assertSyncAllowed() const {
    if (fQueue->isCurrent())
        failOnSilo(__LINE__, __PRETTY_FUNCTION__, "!fQueue->isCurrent()",
                   "sync into silo '" + identifier() + "' from inside it would deadlock");
    if (!fCohort)
        return;
    // The list is copied under the lock and examined after it is released, so the failure path
    // does not run with the lock held. If the caller runs on A(X) and syncs into B(X), the loop
    // finds A's queue current and reports both names.
    std::vector<QJSiloCohort::Member> members;
    {
        std::lock_guard<std::mutex> guard(fCohort->lock);
        members = fCohort->members;
    }
    for (const auto& member : members) {
        auto queue = member.queue.lock();
        if (queue && queue != fQueue && queue->isCurrent())
            failOnSilo(__LINE__, __PRETTY_FUNCTION__, "!sibling->isCurrent()",
                       "sync from silo '" + member.identifier + "' into silo '" + identifier() +
                           "' of the same cohort '" + fCohort->name +
                           "' would deadlock their shared workloop");
    }
}

void QJDispatchSilo::sync(PVBlock block) {
    assertSyncAllowed();
    fQueue->sync(std::move(block));
}

void QJDispatchSilo::afterInterval(double interval, PVBlock block) {
    // Zero or a negative interval becomes a deadline of now, and the block is still queued rather
    // than run in place. With NaN or never the block is dropped without running.
    PVDispatchTime when = QJDispatchTimeAfterSeconds(interval);
    // Never coming: keeping the block queued forever would only hold what it captured.
    if (when == kPVDispatchTimeForever)
        return;
    fQueue->after(when, std::move(block));
}

std::shared_ptr<QJTimer> QJDispatchSilo::newTimer() {
    // The silo must be owned by a shared_ptr, as the factories here ensure. The cast is sound
    // because this object is a QJDispatchSilo.
    auto self = std::static_pointer_cast<QJDispatchSilo>(shared_from_this());
    return QJTimer::create(self, QJDispatchTimerScheduler::create(self));
}
