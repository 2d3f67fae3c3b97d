/*
 * Works in local calendar fields and lets mktime find the instant, because subtracting multiples
 * of 86400 seconds would miss midnight across a clock change.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTimeUtils.h"

#include "Platform/Log/PVAssert.h"

#include <cmath>
#include <ctime>

double getTimeDeltaDaysAgo(const PVDate& date, int deltaDays) {
    PV_ASSERT_MSG(deltaDays < 0, "deltaDays must be negative");
    const time_t unix = time_t(std::floor(date.absoluteTime() + kPVAbsoluteTimeIntervalSince1970));
    struct tm local {};
    localtime_r(&unix, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // May drop below 1: mktime normalises it, so 1 March with -2 becomes 27 February in a common
    // year.
    local.tm_mday += deltaDays;
    local.tm_isdst = -1; // the calendar decides whether that midnight is in summer time
    return double(mktime(&local)) - kPVAbsoluteTimeIntervalSince1970;
}
