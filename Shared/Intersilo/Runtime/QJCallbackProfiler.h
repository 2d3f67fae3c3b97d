#pragma once
// The callback profiling hook: timer, notification and forwarded-call callbacks name themselves here
// so that an external profiling runtime can attribute time to them. Off unless the process was started
// with "TEMPRA_ENABLE" set in its environment (any value); then the runtime is loaded, once, from a fixed
// path (never from a path taken from the environment), and a runtime that is missing or lacks its naming
// function simply leaves profiling off. When off, each call costs one flag test. Any thread may call.
#include <atomic>
#include <string>

class QJIntersiloSelectorInfo;

namespace QJCallbackProfilerDetail {
// 0: not decided yet, 1: off, 2: on.
extern std::atomic<int> gState;
void setNameSlow(const char* name);
void setInvocationNameSlow(const std::string& siloIdentifier, const QJIntersiloSelectorInfo& info);
} // namespace QJCallbackProfilerDetail

// Where the profiling runtime is loaded from; not configurable on purpose.
extern const char* const kQJCallbackProfilerLibraryPath;

// Names the callback now running on the calling thread (for example "QJDaemonCore::onShutdownTimer").
inline void QJCallbackProfilerSetName(const char* name) {
    if (QJCallbackProfilerDetail::gState.load(std::memory_order_relaxed) != 1)
        QJCallbackProfilerDetail::setNameSlow(name);
}

// Names a forwarded call "[<silo identifier> <selector>]".
inline void QJCallbackProfilerSetInvocationName(const std::string& siloIdentifier,
                                                const QJIntersiloSelectorInfo& info) {
    if (QJCallbackProfilerDetail::gState.load(std::memory_order_relaxed) != 1)
        QJCallbackProfilerDetail::setInvocationNameSlow(siloIdentifier, info);
}

// For tests: decide again as if the process had just started, with the environment read now, and with
// loader standing in for loading the runtime (it returns the naming function, or null). The number of
// times the runtime was loaded is counted either way.
namespace QJCallbackProfilerTesting {
using NamingFunction = void (*)(const char*);
using Loader = NamingFunction (*)();
void reset(Loader loader);
int loadCount();
} // namespace QJCallbackProfilerTesting
