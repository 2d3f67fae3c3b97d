/*
 * Runs two detached threads that alternate between arithmetic and sleep in the proportion the load
 * asks for. The controller and each thread share one state object: the controller writes the load
 * and the stop flag under its mutex, and the thread reads both at the start of a cycle. A new load
 * or a stop therefore takes effect at the next cycle, and destruction does not wait for the
 * threads.
 */
#include "Shared/Motion/DeviceMotion/QJSensorTemperatureController.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Process/PVCPUUsageMonitor.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

PVLogRef heatLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Sensors");
    return log;
}

std::atomic<int> gLiveStates{0};

// The duty cycle is about real processor time: the steady clock, never the daemon's (virtual in tests)
// machine clock, whose jump during a cycle would put the thread to sleep for that jump times (1 - d) / d.
double machineSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
std::atomic<uint64_t> gCycles{0};

constexpr size_t kElements = 4096; // two floats each: 32 KiB per array

// A 4096-byte aligned array of kElements pairs inside a larger allocation.
struct WorkArray {
    std::vector<uint8_t> storage = std::vector<uint8_t>(kElements * 8 + 4096);
    // Rounds up to the next multiple of 4096. That skips at most 4095 bytes, which the extra 4096
    // in storage cover.
    float* data() {
        auto address = reinterpret_cast<uintptr_t>(storage.data());
        return reinterpret_cast<float*>((address + 4095) & ~uintptr_t(4095));
    }
};

// Writes 16384 words of 16 bits, the full 32 KiB. The floats read from them have arbitrary bit
// patterns; only the work done on them counts.
void fill(WorkArray& array) {
    auto* words = reinterpret_cast<int16_t*>(array.data());
    for (size_t i = 0; i < kElements * 4; ++i)
        words[i] = int16_t(random() - random());
}

} // namespace

float QJSensorTemperatureController::loadKernel(const float* first, const float* second, size_t count,
                                                float /*carried*/) {
    float sum = 0;
    for (size_t i = 0; i < count * 2; ++i)
        sum += first[i] * second[i];
    return sum;
}

// Owned jointly by the controller and one thread, and freed by whichever lets go last. The
// constructor and destructor keep the count that liveThreadStates() reports.
struct QJSensorTemperatureController::HeatThreadState {
    HeatThreadState() { ++gLiveStates; }
    ~HeatThreadState() { --gLiveStates; }
    std::mutex mutex; // "QJSensorTemperatureController"
    // Until setLoad() is called, 0 makes the thread run at the 1 % minimum.
    float load = 0;
    bool stop = false;
};

namespace {

// The state comes by value: this copy of the pointer keeps the mutex alive after the controller
// has dropped its own.
void heatLoop(std::shared_ptr<QJSensorTemperatureController::HeatThreadState> state, uint32_t passesPerLoad) {
    WorkArray a, b;
    fill(a);
    fill(b);
    // Each pass's result is carried into the next one, so that no pass can be left out as unused.
    volatile float carried = 0;
    for (;;) {
        float c;
        {
            // Held only to read the two fields, so setLoad() and the destructor do not wait for a
            // whole busy and sleep period.
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->stop)
                break;
            c = QJSensorTemperatureController::dutyCycle(state->load);
        }
        const double t0 = machineSeconds();
        const uint32_t n = QJSensorTemperatureController::passes(c, passesPerLoad);
        for (uint32_t i = 0; i < n; ++i)
            carried = QJSensorTemperatureController::loadKernel(a.data(), b.data(), kElements, carried);
        // Uses the same c as the passes, so the ratio holds within this cycle even if the load has
        // changed meanwhile.
        const int64_t sleep = QJSensorTemperatureController::sleepMicroseconds(machineSeconds() - t0, c);
        ++gCycles;
        if (sleep > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(sleep));
    }
}

} // namespace

// The negated test also sends NaN to the minimum. The result is never 0, which sleepMicroseconds()
// relies on when it divides.
float QJSensorTemperatureController::dutyCycle(float load) {
    if (!(load > 0.01f))
        return 0.01f;
    return load >= 1.0f ? 1.0f : load;
}

uint32_t QJSensorTemperatureController::passes(float dutyCycle, uint32_t passesPerLoad) {
    return uint32_t(std::floor(dutyCycle * float(passesPerLoad)));
}

int64_t QJSensorTemperatureController::sleepMicroseconds(double busySeconds, float dutyCycle) {
    if (dutyCycle >= 1.0f)
        return 0;
    return int64_t(busySeconds * (1.0 - double(dutyCycle)) / double(dutyCycle) * 1e6);
}

int QJSensorTemperatureController::liveThreadStates() {
    return gLiveStates.load();
}
uint64_t QJSensorTemperatureController::cyclesRun() {
    return gCycles.load();
}

QJSensorTemperatureController::QJSensorTemperatureController(uint32_t passesPerLoad)
    : fPassesPerLoad(passesPerLoad) {
    startThreads();
}

void QJSensorTemperatureController::startThreads() {
    PV_ASSERT_MSG(fHeatThreadState[0] == nullptr, "fHeatThreadState[0] == __null");
    PVCPUUsageMonitor::disableForProcess();
    for (int slot = 0; slot < 2; ++slot) {
        fHeatThreadState[slot] = std::make_shared<HeatThreadState>();
        try {
            fThreads[slot] = std::thread(heatLoop, fHeatThreadState[slot], fPassesPerLoad);
        } catch (const std::system_error& error) {
            // The slot keeps its state without a thread, so setLoad() and the destructor can still
            // lock it.
            PVLOG_FAULT(heatLog(), "pthread_create failed.result,%d", error.code().value());
        }
    }
}

void QJSensorTemperatureController::setLoad(float load) {
    PVLOG_INFO(heatLog(), "dutyCycle,%f", double(load));
    PV_ASSERT_MSG(fHeatThreadState[0] != nullptr, "fHeatThreadState[0] != __null");
    for (auto& state : fHeatThreadState) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->load = load;
    }
}

QJSensorTemperatureController::~QJSensorTemperatureController() {
    PV_ASSERT_MSG(fHeatThreadState[0] != nullptr, "fHeatThreadState[0] != __null");
    for (int slot = 0; slot < 2; ++slot) {
        {
            // The inner scope releases the lock before reset(), which may destroy the mutex if the
            // thread has already ended or never started.
            std::lock_guard<std::mutex> lock(fHeatThreadState[slot]->mutex);
            fHeatThreadState[slot]->stop = true;
        }
        // The thread ends after its current cycle and frees the state it shares.
        if (fThreads[slot].joinable())
            fThreads[slot].detach();
        fHeatThreadState[slot].reset();
    }
    PVCPUUsageMonitor::restoreDefault();
}
