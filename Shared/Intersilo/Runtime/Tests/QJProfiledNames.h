#pragma once
// For tests: stands in for the profiling runtime while it lives, with the hook switched on (as
// "TEMPRA_ENABLE" does), and keeps every callback name the hook hears. One at a time.
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

class QJProfiledNames {
public:
    QJProfiledNames() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            names().clear();
        }
        setenv("TEMPRA_ENABLE", "1", 1);
        QJCallbackProfilerTesting::reset(
            []() -> QJCallbackProfilerTesting::NamingFunction { return &record; });
    }
    ~QJProfiledNames() {
        unsetenv("TEMPRA_ENABLE");
        QJCallbackProfilerTesting::reset(nullptr);
    }
    QJProfiledNames(const QJProfiledNames&) = delete;
    QJProfiledNames& operator=(const QJProfiledNames&) = delete;

    bool contains(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex());
        return std::find(names().begin(), names().end(), name) != names().end();
    }

private:
    static void record(const char* name) {
        std::lock_guard<std::mutex> lock(mutex());
        names().emplace_back(name);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& names() {
        static std::vector<std::string> n;
        return n;
    }
};
