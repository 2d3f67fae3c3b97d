/*
 * Builds scheduler criteria and carries each run from the scheduler's callback to the work's
 * handler. A registration hands the scheduler its dictionary and a block under a prefixed
 * identifier, and its destructor withdraws that same identifier. When the block sees a run, it
 * moves the activity to continue and then calls the handler with a ScheduledActivity, through
 * which the work asks about deferral and reports its end.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationActivityHelpers.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

namespace QJMicroLocationActivityHelpers {

namespace criteriaKeys = PVBackgroundActivityCriteria;

// The kind held by the variant picks the wrapper: allowBattery(false) is written as a boolean, not
// as the number 0, and interval(3600) as a signed 64-bit number.
void CriteriaEntry::writeTo(PVMutableDictionary& criteria) const {
    if (const bool* b = std::get_if<bool>(&value))
        criteria.setValue(key, PVBoolean::create(*b));
    else if (const int64_t* i = std::get_if<int64_t>(&value))
        criteria.setValue(key, PVNumber::createSInt64(*i));
    else
        criteria.setValue(key, PVString::create(std::get<std::string>(value)));
}

CriteriaEntry interval(int64_t seconds) {
    return {criteriaKeys::kInterval, seconds};
}
CriteriaEntry priority(const char* schedulerPriority) {
    // The explicit std::string selects the text alternative; under older C++17 rules a bare
    // character pointer could convert to bool instead.
    return {criteriaKeys::kPriority, std::string(schedulerPriority)};
}
CriteriaEntry allowBattery(bool allowed) {
    return {criteriaKeys::kAllowBattery, allowed};
}
CriteriaEntry requireScreenSleep(bool required) {
    return {criteriaKeys::kRequireScreenSleep, required};
}
CriteriaEntry cpuIntensive(bool intensive) {
    return {criteriaKeys::kCPUIntensive, intensive};
}
CriteriaEntry memoryIntensive(bool intensive) {
    return {criteriaKeys::kMemoryIntensive, intensive};
}

ActivityCriteria makeCriteria(const CriteriaEntry& interval, const CriteriaEntry& priority,
                              const CriteriaEntry& allowBattery, const CriteriaEntry& requireScreenSleep) {
    PVMutableDictionaryRef criteria = PVMutableDictionary::create();
    // The key written comes from the entry itself, not from the parameter it was passed as.
    // Pointers are listed so that no entry is copied.
    for (const CriteriaEntry* entry : {&interval, &priority, &allowBattery, &requireScreenSleep})
        entry->writeTo(*criteria);
    return ActivityCriteria(criteria);
}

ActivityCriteria makeCriteria(const CriteriaEntry& interval, const CriteriaEntry& priority,
                              const CriteriaEntry& allowBattery, const CriteriaEntry& requireScreenSleep,
                              const CriteriaEntry& cpuIntensive, const CriteriaEntry& memoryIntensive) {
    PVMutableDictionaryRef criteria = PVMutableDictionary::create();
    for (const CriteriaEntry* entry :
         {&interval, &priority, &allowBattery, &requireScreenSleep, &cpuIntensive, &memoryIntensive})
        entry->writeTo(*criteria);
    return ActivityCriteria(criteria);
}

void ScheduledActivity::setState(long state) const {
    // A missing handle takes the same path as a refused change and is logged with the current
    // state -1.
    if (fActivity && fActivity->setState(int(state)))
        return;
    QJ_MICROLOCATION_DEFAULT("#Warning Unable to mark activity as %{public}ld. current state is %{public}ld",
                             state, fActivity ? long(fActivity->state()) : -1L);
}

bool ScheduledActivity::shouldDefer() const {
    // Without a handle the answer is false, so the work carries on.
    return fActivity && fActivity->shouldDefer();
}

std::string identifierForName(const std::string& name) {
    return "com.veltrix.vantaged." + name;
}

PVBackgroundActivityHandler ActivityRegistration::makeHandlerBlock(std::string name, ActivityHandler handler) {
    // Name and handler are captured by value and the registration is not captured at all, so the
    // block depends on no object that could be destroyed before it runs.
    return [name = std::move(name), handler = std::move(handler)](const PVBackgroundActivityRef& activity) {
        const int state = activity->state();
        // States other than run and check-in are ignored.
        if (state == kRun) {
            ScheduledActivity scheduled(activity);
            // Must come before the handler: if the handler calls markDone() at once, a later
            // kContinue would follow its kDone.
            scheduled.setState(kContinue);
            handler(scheduled); // an empty handler throws std::bad_function_call
        } else if (state == kCheckIn) {
            QJ_MICROLOCATION_DEBUG("Checking in for %{public}s", name.c_str());
        }
    };
}

ActivityRegistration::ActivityRegistration(std::string name, const ActivityCriteria& criteria,
                                           ActivityHandler handler)
    : fName(std::move(name)) {
    // The name parameter has already been moved from, so both uses here read fName.
    PVBackgroundActivityScheduler::registerActivity(identifierForName(fName), criteria.dictionary(),
                                                    makeHandlerBlock(fName, std::move(handler)));
}

ActivityRegistration::~ActivityRegistration() {
    // The registered identifier, not the bare name: otherwise the activity would outlive its owner and
    // its handler would run on work that is gone.
    PVBackgroundActivityScheduler::unregisterActivity(identifierForName(fName));
}

} // namespace QJMicroLocationActivityHelpers
