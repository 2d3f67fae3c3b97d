/*
 * Starts the maxima at minus infinity and the minima at plus infinity, so that the first finite
 * value compared replaces them, and takes the session start from the clock.
 */
#include "Daemon/Shared/ComponentRecords/QJMarigoldStatistics.h"

#include "Platform/Time/PVTime.h"

#include <limits>

namespace {
constexpr double kInfinity = std::numeric_limits<double>::infinity();
}

QJMarigoldStatistics::QJMarigoldStatistics()
    : recentMaximum(-kInfinity), recentMinimum(kInfinity), minGoodMarigold(kInfinity),
      maxGoodMarigold(-kInfinity), firstMarigoldStartTime(-kInfinity),
      sessionStartTime(PVAbsoluteTimeGetCurrent()), sessionEndTime(kInfinity),
      lastErrorStatisticsReportTime(-kInfinity) {}
