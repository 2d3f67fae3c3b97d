#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

const char* const kQJCallbackProfilerLibraryPath = "/usr/lib/vantaged/libtempra.so";

namespace QJCallbackProfilerDetail {
std::atomic<int> gState{0};
} // namespace QJCallbackProfilerDetail

namespace {

using NamingFunction = QJCallbackProfilerTesting::NamingFunction;

std::mutex gDecideLock;
std::atomic<NamingFunction> gNaming{nullptr};
std::atomic<int> gLoadCount{0};
QJCallbackProfilerTesting::Loader gLoader = nullptr;

NamingFunction loadRuntime() {
    // Immediate binding: a runtime that cannot resolve fails here, not in the middle of a callback.
    void* handle = dlopen(kQJCallbackProfilerLibraryPath, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    return reinterpret_cast<NamingFunction>(dlsym(handle, "tempra_set_current_identifier"));
}

// Decides once whether profiling is on; with it on, loads the runtime (also once). A runtime that cannot
// be loaded turns profiling off.
bool enabled() {
    int state = QJCallbackProfilerDetail::gState.load(std::memory_order_acquire);
    if (state != 0)
        return state == 2;
    std::lock_guard<std::mutex> guard(gDecideLock);
    state = QJCallbackProfilerDetail::gState.load(std::memory_order_relaxed);
    if (state == 0) {
        NamingFunction naming = nullptr;
        if (getenv("TEMPRA_ENABLE") != nullptr) {
            gLoadCount.fetch_add(1);
            naming = gLoader ? gLoader() : loadRuntime();
        }
        gNaming.store(naming);
        state = naming ? 2 : 1;
        QJCallbackProfilerDetail::gState.store(state, std::memory_order_release);
    }
    return state == 2;
}

} // namespace

namespace QJCallbackProfilerDetail {

// The function is read once: a test's reset may clear it while another thread is here.
void setNameSlow(const char* name) {
    if (!enabled() || !name)
        return;
    if (NamingFunction naming = gNaming.load())
        naming(name);
}

void setInvocationNameSlow(const std::string& siloIdentifier, const QJIntersiloSelectorInfo& info) {
    if (!enabled())
        return;
    NamingFunction naming = gNaming.load();
    if (!naming)
        return;
    std::string text = "[" + siloIdentifier + " " + info.sel() + "]";
    naming(text.c_str());
}

} // namespace QJCallbackProfilerDetail

namespace QJCallbackProfilerTesting {

void reset(Loader loader) {
    std::lock_guard<std::mutex> guard(gDecideLock);
    gLoader = loader;
    gLoadCount.store(0);
    gNaming.store(nullptr);
    QJCallbackProfilerDetail::gState.store(0);
}

int loadCount() {
    return gLoadCount.load();
}

} // namespace QJCallbackProfilerTesting
