#pragma once
// QJMicroLocationActivityHelpers: the thin layer between the micro-location background work and the
// platform's background-activity scheduler: criteria dictionaries, a registration per named activity
// (scheduler identifier "com.veltrix.vantaged." + name) with its handler, and the state changes and
// deferral question of one run. The scheduler calls the handler on its own queue; the state operations
// may be called from any thread. No lock is taken.
#include "Platform/BackgroundActivity/PVBackgroundActivity.h"

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace QJMicroLocationActivityHelpers {

// The scheduler's states as its log lines show them.
enum State : long { kCheckIn = 0, kWait = 1, kRun = 2, kDefer = 3, kContinue = 4, kDone = 5 };

// One criteria entry: a scheduler key and its value, written with the dictionary's setter of its kind.
struct CriteriaEntry {
    const char* key;
    std::variant<bool, int64_t, std::string> value;
    void writeTo(PVMutableDictionary& criteria) const;
};
CriteriaEntry interval(int64_t seconds);
CriteriaEntry priority(const char* schedulerPriority);
CriteriaEntry allowBattery(bool allowed);
CriteriaEntry requireScreenSleep(bool required);
CriteriaEntry cpuIntensive(bool intensive);
CriteriaEntry memoryIntensive(bool intensive);

// Owns one criteria dictionary.
class ActivityCriteria {
public:
    explicit ActivityCriteria(PVDictionaryRef dictionary) : fDictionary(std::move(dictionary)) {}
    const PVDictionaryRef& dictionary() const { return fDictionary; }

private:
    PVDictionaryRef fDictionary;
};

// Entries written in the order interval, priority, allow battery, require screen sleep (and then CPU
// and memory intensive).
ActivityCriteria makeCriteria(const CriteriaEntry& interval, const CriteriaEntry& priority,
                              const CriteriaEntry& allowBattery, const CriteriaEntry& requireScreenSleep);
ActivityCriteria makeCriteria(const CriteriaEntry& interval, const CriteriaEntry& priority,
                              const CriteriaEntry& allowBattery, const CriteriaEntry& requireScreenSleep,
                              const CriteriaEntry& cpuIntensive, const CriteriaEntry& memoryIntensive);

// The scheduler's handle of one run, copied into the code that performs it.
class ScheduledActivity {
public:
    explicit ScheduledActivity(PVBackgroundActivityRef activity) : fActivity(std::move(activity)) {}
    // A refused change is logged ("#Warning Unable to mark activity as ...") and otherwise ignored.
    void setState(long state) const;
    void markDone() const { setState(kDone); }
    void defer() const { setState(kDefer); }
    bool shouldDefer() const;
    const PVBackgroundActivityRef& activity() const { return fActivity; }

private:
    PVBackgroundActivityRef fActivity;
};

using ActivityHandler = std::function<void(ScheduledActivity)>;

// The scheduler identifier of an activity name.
std::string identifierForName(const std::string& name);

// Registered from construction until destruction. The handler runs for each run, after the activity
// has been moved to continue so that the run stays open until the work ends it; a check-in only logs.
class ActivityRegistration {
public:
    ActivityRegistration(std::string name, const ActivityCriteria& criteria, ActivityHandler handler);
    // Unregisters the identifier it registered.
    ~ActivityRegistration();
    ActivityRegistration(const ActivityRegistration&) = delete;
    ActivityRegistration& operator=(const ActivityRegistration&) = delete;
    const std::string& name() const { return fName; }

    // The scheduler's handler block for name and handler (what the registration hands the scheduler).
    static PVBackgroundActivityHandler makeHandlerBlock(std::string name, ActivityHandler handler);

private:
    std::string fName;
};

} // namespace QJMicroLocationActivityHelpers
