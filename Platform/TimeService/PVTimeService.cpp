/*
 * Records the GNSS pulses, times and time zones that sources report, and answers questions about
 * the reference time, baseband time and time zone state, without setting the host's clock or zone.
 * All state sits in one Journal behind one mutex; the PVTimeService functions and the
 * pvsim::TimeService controls both work on it. For the reference and for baseband time a value set
 * through the controls goes first, and the device profile's "TimeService" dictionary answers
 * otherwise. The mutex is not recursive, so code holding it must not call another function here
 * that locks it.
 */
#include "Platform/TimeService/PVTimeService.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <deque>
#include <mutex>
#include <optional>

namespace {
// Applies to each list separately: the 257th entry pushes out the oldest.
constexpr size_t kJournalCapacity = 256;

// The mutex guards every other field. The reference, uncertainty and age count only while
// hasReference is true.
struct Journal {
    std::mutex mutex;
    std::deque<PVTimeServicePulse> pulses;
    std::deque<PVTimeServiceSourceTime> sourceTimes;
    std::deque<PVTimeServiceSourceZone> sourceZones;
    std::optional<bool> basebandTimeActive; // set by a test, else the profile's
    bool automaticTimeZone = false;
    bool timeZoneConfirmed = false;
    bool locationSourceAvailable = false;
    bool hasReference = false;
    double reference = 0, uncertainty = 0, age = 0;
    // Kept apart from the reference: clearing the reference leaves it, and only reset() or the
    // setter changes it.
    int reliability = 1;
};
Journal& journal() {
    // Allocated once and never freed, so it stays usable for threads or static destructors that
    // still run at process exit.
    static Journal* j = new Journal;
    return *j;
}
PVLogRef timeLog() {
    static PVLogRef handle = PVLogCreate("com.veltrix.platform.time", "TimeService");
    return handle;
}
} // namespace

bool PVTimeServiceHandleGnssPulse(uint64_t ticksBefore, uint64_t ticksAfter, int64_t utcNs,
                                  uint64_t uncertaintyNs, const char* source) {
    // A null source is stored as an empty string, since building a std::string from null is
    // undefined. No value is checked and no pulse is refused.
    PVTimeServicePulse pulse{ticksBefore, ticksAfter, utcNs, uncertaintyNs, source ? source : ""};
    // Logged before the pulse is moved into the list, because the message reads its source string.
    PVLOG_DEBUG(timeLog(),
                "GNSS pulse,utcNs,%lld,uncNs,%llu,source,%{public}s (recorded; the host clock is not set)",
                (long long)utcNs, (unsigned long long)uncertaintyNs, pulse.source.c_str());
    auto& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.pulses.push_back(std::move(pulse));
    // Each call adds one entry under the lock, so removing one is enough to keep the bound.
    if (j.pulses.size() > kJournalCapacity)
        j.pulses.pop_front();
    return true;
}

bool PVTimeServiceSetTimeOfSource(const char* source, double time, double uncertainty) {
    // An uncertainty of exactly 0 is accepted, and so is a negative time. NaN and infinity are
    // refused before anything is recorded.
    if (!source || !*source || !std::isfinite(time) || !std::isfinite(uncertainty) || uncertainty < 0) {
        PVLOG_ERROR(timeLog(), "source time refused (no source name, or not a finite time and uncertainty)");
        return false;
    }
    PVLOG_DEFAULT(timeLog(), "source time,source,%{public}s,time,%{public}.3f,unc,%{public}.3f (recorded; the host clock is not set)",
                  source, time, uncertainty);
    auto& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.sourceTimes.push_back({source, time, uncertainty});
    if (j.sourceTimes.size() > kJournalCapacity)
        j.sourceTimes.pop_front();
    return true;
}

namespace {
// A real watch's service holds a reference from the network. The simulated one has it when the device
// profile's "TimeService" dictionary gives its "ReferenceUncertainty" (seconds) and, optionally, its
// "ReferenceReliability" (1 when absent): the reference is then the host clock, fresh at every question.
bool readProfileReference(double* reference, double* uncertainty, double* age, int* reliability) {
    auto service = PVDevice::profile()->valueForKeyAs<PVDictionary>("TimeService");
    if (!service)
        return false;
    auto givenUncertainty = service->valueForKeyAs<PVNumber>("ReferenceUncertainty");
    auto givenReliability = service->valueForKeyAs<PVNumber>("ReferenceReliability");
    // NaN marks a missing or unreadable uncertainty, so a dictionary without that key is refused
    // by the check below. Reliability starts at 1, so its absence is valid.
    double u = NAN, r = 1.0;
    if (givenUncertainty)
        givenUncertainty->getDouble(u);
    // A reliability that is given but cannot be read as a double must not pass as the default 1,
    // so it becomes NaN and is refused.
    if (givenReliability && !givenReliability->getDouble(r))
        r = NAN;
    // Written as negated ranges because each comparison with NaN is false, which makes NaN fail
    // here. Reliability must be whole and within 0 to 1000: 2 passes, 2.5 does not, since its
    // floor is 2. The bound also keeps the conversion to int below in range.
    if (!(std::isfinite(u) && u >= 0) || !(r >= 0 && r <= 1000 && r == std::floor(r))) {
        PVLOG_ERROR(timeLog(), "device profile's TimeService is invalid (ReferenceUncertainty must be a "
                               "number of seconds, ReferenceReliability a whole number): no reference");
        return false;
    }
    // Outputs are written only after every check has passed, so a false return leaves the caller's
    // variables untouched. Each pointer may be null.
    if (reference)
        *reference = PVAbsoluteTimeGetCurrent();
    if (uncertainty)
        *uncertainty = u;
    if (age)
        *age = 0;
    if (reliability)
        *reliability = int(r);
    return true;
}

// The reference as the service holds it (one a test set goes first); false when it has none.
bool readReference(double* reference, double* uncertainty, double* age, int* reliability) {
    auto& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // The profile is read with the lock still held. That works because readProfileReference does
    // not touch the journal; locking it there would deadlock.
    if (!j.hasReference)
        return readProfileReference(reference, uncertainty, age, reliability);
    // The stored numbers are returned as they were set: neither the reference nor its age moves on
    // with the clock.
    if (reference)
        *reference = j.reference;
    if (uncertainty)
        *uncertainty = j.uncertainty;
    if (age)
        *age = j.age;
    if (reliability)
        *reliability = j.reliability;
    return true;
}
} // namespace

bool PVTimeServiceIsBasebandTimeActive() {
    {
        // The lock covers only the look at the test's value and is released before the profile is
        // read.
        auto& j = journal();
        std::lock_guard<std::mutex> lock(j.mutex);
        if (j.basebandTimeActive)
            return *j.basebandTimeActive;
    }
    auto service = PVDevice::profile()->valueForKeyAs<PVDictionary>("TimeService");
    if (!service)
        return false;
    // A watch's service keeps baseband time while it holds the network's time: so the simulated one,
    // while the profile gives that reference, unless the profile says otherwise.
    if (service->valueForKey("BasebandTimeActive")) {
        // Once the key is present it decides: a value that is not a boolean gives false and does
        // not fall through to the uncertainty.
        auto active = service->valueForKeyAs<PVBoolean>("BasebandTimeActive");
        return active && active->value();
    }
    auto uncertainty = service->valueForKeyAs<PVNumber>("ReferenceUncertainty");
    double u = NAN;
    // Only the profile's uncertainty counts here. A reference set through setReferenceTime does
    // not make baseband time active.
    return uncertainty && uncertainty->getDouble(u) && std::isfinite(u) && u >= 0;
}

bool PVTimeServiceIsAutomaticTimeZoneEnabled() {
    auto& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.automaticTimeZone;
}

bool PVTimeServiceIsTimeZoneConfirmed() {
    auto& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.timeZoneConfirmed;
}

void PVTimeServiceSetLocationSourceAvailable(bool available) {
    PVLOG_DEBUG(timeLog(), "location source,available,%{public}d", int(available));
    auto& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // Only recorded: no answer in this service depends on it, and the control of the same name
    // reads it back.
    j.locationSourceAvailable = available;
}

bool PVTimeServiceSetTimeZoneOfSource(const char* source, const char* zone) {
    // Only null and empty names are refused; whether the zone exists is not checked.
    if (!source || !*source || !zone || !*zone) {
        PVLOG_ERROR(timeLog(), "source time zone refused (no source or zone name)");
        return false;
    }
    // The zone names where the device is: private.
    PVLOG_DEFAULT(timeLog(), "source time zone,source,%{public}s,zone,%{private}s (recorded; the host's time zone is not set)",
                  source, zone);
    auto& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.sourceZones.push_back({source, zone});
    if (j.sourceZones.size() > kJournalCapacity)
        j.sourceZones.pop_front();
    return true;
}

bool PVTimeServiceGetReferenceTime(double* reference, double* uncertainty, double* age) {
    // Both questions share one reader and pass null for the value they do not ask for.
    return readReference(reference, uncertainty, age, nullptr);
}

bool PVTimeServiceGetReferenceTimeReliability(double* reference, double* uncertainty, int* reliability) {
    return readReference(reference, uncertainty, nullptr, reliability);
}

namespace pvsim::TimeService {
void setReferenceTime(double reference, double uncertainty, double age) {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.hasReference = true;
    // Sets the three values under one lock, so a reader never sees a new reference with an old
    // uncertainty. The reliability keeps its earlier value.
    j.reference = reference, j.uncertainty = uncertainty, j.age = age;
}
void setReferenceTimeReliability(int reliability) {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // Takes effect only while a set reference is in force; the profile's reference carries its own
    // reliability. It may be set before or after the reference.
    j.reliability = reliability;
}
void clearReferenceTime() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // The profile answers again from here on. The old numbers stay in place but are no longer
    // read.
    j.hasReference = false;
}
std::vector<PVTimeServicePulse> journal() {
    // The leading colons are needed: inside this namespace the plain name would find this
    // function, which returns copies, and not the shared state.
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // A copy, oldest first, which the caller can read without the lock while new pulses arrive.
    return {j.pulses.begin(), j.pulses.end()};
}
std::vector<PVTimeServiceSourceTime> sourceJournal() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return {j.sourceTimes.begin(), j.sourceTimes.end()};
}
void setBasebandTimeActive(bool active) {
    {
        auto& j = ::journal();
        std::lock_guard<std::mutex> lock(j.mutex);
        j.basebandTimeActive = active;
    }
    // Posted after the lock is released, so that an observer asking for the new state cannot block
    // on the mutex held here. It is posted even when the value did not change.
    PVNotify::post(kPVTimeServiceBasebandTimeActiveNotification);
}
void setAutomaticTimeZoneEnabled(bool enabled) {
    {
        auto& j = ::journal();
        std::lock_guard<std::mutex> lock(j.mutex);
        j.automaticTimeZone = enabled;
    }
    // The new value is already stored when the notification goes out, and the lock is free again,
    // as for baseband time.
    PVNotify::post(kPVTimeServiceLocationTimeZoneActiveNotification);
}
void setTimeZoneConfirmed(bool confirmed) {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    // Unlike the two setters above, this one posts no notification.
    j.timeZoneConfirmed = confirmed;
}
bool locationSourceAvailable() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.locationSourceAvailable;
}
std::vector<PVTimeServiceSourceZone> zoneJournal() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return {j.sourceZones.begin(), j.sourceZones.end()};
}
void reset() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.pulses.clear();
    j.sourceTimes.clear();
    j.sourceZones.clear();
    // Emptying the optional hands the answer back to the profile; storing false would override it.
    j.basebandTimeActive.reset();
    j.automaticTimeZone = false;
    j.timeZoneConfirmed = false;
    j.locationSourceAvailable = false;
    // Enough to hide the old reference numbers, which need no clearing. Nothing is posted by a
    // reset, so observers are not told that the flags changed.
    j.hasReference = false;
    j.reliability = 1;
}
} // namespace pvsim::TimeService
