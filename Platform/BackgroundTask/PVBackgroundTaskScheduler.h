#pragma once
// The background-task scheduler: a client registers once by name with a queue and a callback, then adds
// named jobs whose criteria say when they may run. The scheduler calls the client back on its queue with
// the job's name and record: status 2 once the criteria hold inside the job's window, status 3 (and the
// expired flag) when the window ends first, after which the job is gone, and status 1 at once when the
// job could not be created (criteria without a finite window, or a window that ends before it starts).
// A satisfied job stays in the table, without further callbacks, until it is removed or added again.
//
// Criteria (a dictionary): kNetworkRequired (the simulated reachability must offer a path),
// kCellularAllowed (false: that path must not be cellular), kRequiredBatteryLevel (percent; holds on
// external power or without a battery gauge), kWindowStartTime and kWindowEndTime (absolute times on the
// platform clock, so the virtual clock drives them in tests). The other keys are kept in the record and
// decide nothing here: there is no power-optimisation level, call or roaming state on this platform.
// A job checked in its window whose criteria do not hold looks again a minute later. Any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <string>

namespace PVBackgroundTaskKeys {
constexpr const char* kCellularAllowed = "CellularAllowed";
constexpr const char* kRequiredBatteryLevel = "RequiredBatteryLevel";
constexpr const char* kPowerOptimisationLevel = "PowerOptimisationLevel";
constexpr const char* kNetworkRequired = "NetworkRequired";
constexpr const char* kWindowStartTime = "WindowStartTime";
constexpr const char* kWindowEndTime = "WindowEndTime";
constexpr const char* kWindowAdjustTime = "WindowAdjustTime";
constexpr const char* kUserContext = "UserContext";
constexpr const char* kAllowedDuringVoiceCall = "AllowedDuringVoiceCall";
constexpr const char* kAllowedDuringRoaming = "AllowedDuringRoaming";
// Set by the scheduler in the records it calls back with.
constexpr const char* kStatus = "JobStatus";
constexpr const char* kExpired = "JobExpired";
} // namespace PVBackgroundTaskKeys

enum : int64_t {
    kPVBackgroundTaskStatusNotCreated = 1,
    kPVBackgroundTaskStatusSatisfied = 2,
    kPVBackgroundTaskStatusExpired = 3,
};

using PVBackgroundTaskCallback = std::function<void(const std::string& jobName, const PVDictionaryRef& record)>;

namespace PVBackgroundTaskScheduler {
// Registers (or re-registers, replacing queue and callback) the client of that name.
void registerClient(const std::string& clientName, PVDispatchQueueRef queue, PVBackgroundTaskCallback callback);
// Adds the job, replacing one of the same name (its window starts afresh). Unknown clients: nothing.
void addJob(const std::string& clientName, const std::string& jobName, const PVDictionaryRef& criteria);
// The job's record (its criteria and, once called back, its status); null when there is no such job.
PVDictionaryRef copyJob(const std::string& clientName, const std::string& jobName);
// All the client's jobs (job name -> record); null when it has none.
PVDictionaryRef copyJobs(const std::string& clientName);
void removeJob(const std::string& clientName, const std::string& jobName);
} // namespace PVBackgroundTaskScheduler

// Simulation controls for tests.
namespace pvsim::BackgroundTasks {
// Calls the job back as satisfied, or as expired (the job is then gone), now; false without such a job.
bool satisfy(const std::string& clientName, const std::string& jobName);
bool expire(const std::string& clientName, const std::string& jobName);
// Calls the client back with a record of the test's own (any status), whether or not the job exists.
bool deliver(const std::string& clientName, const std::string& jobName, const PVDictionaryRef& record);
// Forgets every job; registered clients stay (a process registers once).
void reset();
} // namespace pvsim::BackgroundTasks
