#include "Platform/TimeService/PVTimeService.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <deque>
#include <mutex>

namespace {
constexpr size_t kJournalCapacity = 256;

struct Journal {
    std::mutex mutex;
    std::deque<PVTimeServicePulse> pulses;
    std::deque<PVTimeServiceSourceTime> sourceTimes;
    bool hasReference = false;
    double reference = 0, uncertainty = 0, age = 0;
    int reliability = 1;
};
Journal& journal() {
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
    PVTimeServicePulse pulse{ticksBefore, ticksAfter, utcNs, uncertaintyNs, source ? source : ""};
    PVLOG_DEBUG(timeLog(),
                "GNSS pulse,utcNs,%lld,uncNs,%llu,source,%{public}s (recorded; the host clock is not set)",
                (long long)utcNs, (unsigned long long)uncertaintyNs, pulse.source.c_str());
    auto& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.pulses.push_back(std::move(pulse));
    if (j.pulses.size() > kJournalCapacity)
        j.pulses.pop_front();
    return true;
}

bool PVTimeServiceSetTimeOfSource(const char* source, double time, double uncertainty) {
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
    double u = NAN, r = 1.0;
    if (givenUncertainty)
        givenUncertainty->getDouble(u);
    if (givenReliability && !givenReliability->getDouble(r))
        r = NAN;
    if (!(std::isfinite(u) && u >= 0) || !(r >= 0 && r <= 1000 && r == std::floor(r))) {
        PVLOG_ERROR(timeLog(), "device profile's TimeService is invalid (ReferenceUncertainty must be a "
                               "number of seconds, ReferenceReliability a whole number): no reference");
        return false;
    }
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
    if (!j.hasReference)
        return readProfileReference(reference, uncertainty, age, reliability);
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

bool PVTimeServiceGetReferenceTime(double* reference, double* uncertainty, double* age) {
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
    j.reference = reference, j.uncertainty = uncertainty, j.age = age;
}
void setReferenceTimeReliability(int reliability) {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.reliability = reliability;
}
void clearReferenceTime() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.hasReference = false;
}
std::vector<PVTimeServicePulse> journal() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return {j.pulses.begin(), j.pulses.end()};
}
std::vector<PVTimeServiceSourceTime> sourceJournal() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return {j.sourceTimes.begin(), j.sourceTimes.end()};
}
void reset() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.pulses.clear();
    j.sourceTimes.clear();
    j.hasReference = false;
    j.reliability = 1;
}
} // namespace pvsim::TimeService
