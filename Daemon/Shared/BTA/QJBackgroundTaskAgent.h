#pragma once
// QJBackgroundTaskAgent: the daemon's one client of the background-task scheduler
// (Platform/BackgroundTask). It registers the daemon once, keeps one handler per job name and holds back
// the callbacks of names that have no handler yet, delivering them in arrival order when one is attached.
// Handlers run on the main queue. The handler and saved-callback tables live on the agent's own serial
// queue; the job operations call the scheduler on the caller's thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>

class QJBackgroundTaskAgent {
public:
    // Called with the job's name and the scheduler's record of it.
    using Handler = std::function<void(const char* jobName, const PVDictionaryRef& record)>;

    // Saved callbacks kept per name without a handler: the oldest go first, so that a name that never
    // gets a handler does not grow without bound.
    static constexpr size_t kMaxSavedJobsPerName = 8;

    // The process's agent, made and registered with the scheduler on first use. Any thread.
    static QJBackgroundTaskAgent& sharedAgent();
    // The name the agent registers under.
    static const std::string& clientName();

    // Attaches (or with an empty handler detaches) the name's handler; queue must be the main queue,
    // anything else ends the process. The work is done on the agent queue.
    void attachName(const std::string& name, Handler handler, const PVDispatchQueueRef& queue);
    void setJob(const PVDictionaryRef& criteria, const std::string& name);
    // The scheduler's record of the job; null when it has none or the name is not UTF-8.
    PVDictionaryRef copyJobForName(const std::string& name);
    void removeJobForName(const std::string& name);
    // Removes every job the scheduler holds for the daemon.
    void removeJobs();

    // The agent queue, for tests that wait on it.
    const PVDispatchQueueRef& queue() const { return fQueue; }

private:
    QJBackgroundTaskAgent();
    void onJob(const std::string& name, const PVDictionaryRef& record);

    PVDispatchQueueRef fQueue;
    std::map<std::string, Handler> fHandlers;
    std::map<std::string, std::deque<PVDictionaryRef>> fQueuedJobs;
};
