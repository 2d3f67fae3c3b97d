#pragma once
// QJGpsUtilities::logRange: one log line made of a prefix and each value's text followed by a comma (an
// empty range gives the prefix alone). Without a logger the line goes to the Gnss debug log as
// "<prefix>,<line>". QJGpsUtilities::gpsTimeNs: a GPS week and millisecond as nanoseconds from the GPS
// epoch. Header only; any thread.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Platform/Log/PVAssert.h"

#include <cstdint>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace QJGpsUtilities {

using Logger = std::function<void(const std::string&)>;

template <class Iterator, class T>
void logRange(Iterator start, Iterator end, const std::string& prefix, const Logger& logger,
              const std::function<std::string(const T&)>& formatter) {
    PV_ASSERT_MSG(std::distance(start, end) >= 0,
                  "std::distance(start, end) >= 0 && \"start must be less than equal to end\"");
    PV_ASSERT_MSG(static_cast<bool>(logger), "logger && \"need a logging function\"");
    std::ostringstream text;
    text << prefix;
    for (Iterator it = start; it != end; ++it)
        text << formatter(*it) << ",";
    logger(text.str());
}

template <class T>
void logRange(const std::vector<T>& values, const std::string& prefix, Logger logger,
              const std::function<std::string(const T&)>& formatter) {
    if (!logger)
        logger = [prefix](const std::string& line) {
            QJ_QMI_DEBUG("%{public}s,%{public}s", prefix.c_str(), line.c_str());
        };
    logRange<typename std::vector<T>::const_iterator, T>(values.begin(), values.end(), prefix, logger,
                                                         formatter);
}

// False when the time has more nanoseconds than 64 bits hold (past about week 30500; 65535 is an engine's
// "unknown"): wrapped, it would be a time that passes every later check. ns is then left as it was.
inline bool gpsTimeNs(uint64_t week, uint64_t msOfWeek, uint64_t& ns) {
    constexpr uint64_t kNsPerWeek = 604800ull * 1000000000ull;
    uint64_t weekNs = 0;
    uint64_t msNs = 0;
    uint64_t total = 0;
    if (__builtin_mul_overflow(week, kNsPerWeek, &weekNs) ||
        __builtin_mul_overflow(msOfWeek, uint64_t(1000000), &msNs) ||
        __builtin_add_overflow(weekNs, msNs, &total))
        return false;
    ns = total;
    return true;
}

} // namespace QJGpsUtilities
