#include "Platform/TimeService/PVTimeService.h"

#include "Platform/Log/PVLog.h"

#include <deque>
#include <mutex>

namespace {
constexpr size_t kJournalCapacity = 256;

struct Journal {
    std::mutex mutex;
    std::deque<PVTimeServicePulse> pulses;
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

namespace {
// The reference as the service holds it; false when it has none.
bool readReference(double* reference, double* uncertainty, double* age, int* reliability) {
    auto& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.hasReference)
        return false;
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
void reset() {
    auto& j = ::journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.pulses.clear();
    j.hasReference = false;
    j.reliability = 1;
}
} // namespace pvsim::TimeService
