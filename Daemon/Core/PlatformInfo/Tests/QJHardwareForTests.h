#pragma once
// For tests that need a device with (or without) one motion capability: the first hardware code with
// capabilities whose bit is as asked, looked up once per question; none when no code fits.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

inline std::optional<QJPlatformInfo::Hardware> qjHardwareWithMotionCapability(unsigned bit, bool set) {
    static std::mutex lock;
    static std::map<std::pair<unsigned, bool>, std::optional<QJPlatformInfo::Hardware>> found;
    std::lock_guard<std::mutex> guard(lock);
    auto [it, inserted] = found.try_emplace({bit, set});
    if (inserted)
        for (QJPlatformInfo::Hardware h = 1; h < 256 && !it->second; ++h) {
            const auto caps = QJPlatformInfo::motionCapsForHardware(h);
            if (caps.word != 0 && caps.bit(bit) == set)
                it->second = h;
        }
    return it->second;
}
