#include "Daemon/Motion/Fall/QJFallMetMinuteTable.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Fall/QJFallArchivedValues.h"
#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kWeek = 604800;
}

double QJFallMetMinuteTable::bucketLevel(size_t bucket) {
    if (bucket == 0)
        return kMetFloor;
    if (bucket >= kBuckets - 1)
        return 10.700000023841858;
    return double(bucket - 1) + kMetFloor + 0.5;
}

bool QJFallMetMinuteTable::isValid() const {
    // A stored time that is no time (NaN or infinite, a damaged cache) would refuse every MET minute or
    // count the table as up to date for ever.
    if (fTable.size() == kBuckets && fComputeTime != kNotLoaded && std::isfinite(fComputeTime))
        return true;
    QJ_FALL_ERROR("MaxMETs,Invalid MET minute table,size,%zu,computeTime,%g", fTable.size(), fComputeTime);
    return false;
}

void QJFallMetMinuteTable::load() {
    if (fComputeTime != kNotLoaded)
        return;
    fTable.clear();
    PVTypeRef stored;
    if (!QJDaemonCache::instance()->get(kTableKey, stored) &&
        !QJDaemonCache::instance()->get(kComputeTimeKey, stored)) {
        // A device's first start: no table yet is not an invalid one. It starts as a repaired one would.
        QJ_FALL_DEFAULT("MaxMETs,No MET minute table yet; starting an empty one");
        fTable.assign(kBuckets, 0);
        fComputeTime = PVAbsoluteTimeGetCurrent() - kWeek;
        save();
        return;
    }
    bool failed = false;
    if (auto stored = QJFallArchivedValues::readIntegers(kTableKey, failed)) {
        for (int64_t v : *stored)
            fTable.push_back(int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)));
    } else if (failed) {
        QJ_FALL_ERROR("MaxMETs,Failed to receive correct MET minutes from plist.");
    }
    PVTypeRef present;
    if (QJDaemonCache::instance()->get(kComputeTimeKey, present)) {
        const double t = QJFallArchivedValues::readDate(kComputeTimeKey);
        if (t == QJFallArchivedValues::kAbsent)
            QJ_FALL_ERROR("MaxMETs,Failed to receive correct MET minutes stats compute time.");
        else
            fComputeTime = t;
    }
    save();
}

bool QJFallMetMinuteTable::save() {
    if (!isValid()) {
        fTable.assign(kBuckets, 0);
        fComputeTime = PVAbsoluteTimeGetCurrent() - kWeek;
    }
    const bool tableStored = QJFallArchivedValues::writeIntegers(kTableKey, fTable);
    if (!tableStored)
        QJ_FALL_ERROR("MaxMETs,Failed to persist MET minutes stats");
    const bool timeStored = QJFallArchivedValues::writeDate(kComputeTimeKey, fComputeTime);
    if (!timeStored)
        QJ_FALL_ERROR("MaxMETs,Failed to persist MET minutes stats compute time");
    if (!tableStored || !timeStored)
        return false;
    QJDaemonCache::instance()->store();
    return true;
}

bool QJFallMetMinuteTable::addMetMinutes(const std::vector<QJFallMetMinuteSample>* samples, double start,
                                         double end, double windowLength, double fraction) {
    if (!samples || samples->empty()) {
        QJ_FALL_DEFAULT("MaxMETs,Empty MET minutes input.");
        return false;
    }
    load();
    double v = fComputeTime;
    for (const QJFallMetMinuteSample& s : *samples) {
        // NaN times and values are refused as well: they would never compare as out of order.
        if (!(v <= s.startTime)) {
            QJ_FALL_ERROR("MaxMETs,Invalid MET minute input.,MRU time_s,%f,Input time_s,%f", v, s.startTime);
            return false;
        }
        if (!(s.mets >= 0)) {
            QJ_FALL_ERROR("MaxMETs,Invalid MET minute input.,MET Minute time_s,%f,MET value,%d", s.startTime,
                          std::isfinite(s.mets) ? PVSaturateToInteger<int>(s.mets) : 0);
            return false;
        }
        v = s.startTime + 60;
    }
    // A window length that would never advance (0, negative, NaN) counts nothing.
    if (windowLength > 0 && std::isfinite(start) && std::isfinite(end)) {
        std::vector<double> values;
        for (double w = start; w < end; w += windowLength) {
            values.clear();
            for (const QJFallMetMinuteSample& s : *samples)
                if (s.startTime >= w && s.startTime < w + windowLength && s.mets > kMetFloor)
                    values.push_back(s.mets);
            if (values.empty())
                continue;
            const size_t n = values.size();
            // A fraction of exactly 1 would point past the last value: it takes the largest, as above 1.
            size_t index = fraction < 0 ? 0 : fraction >= 1 ? n - 1 : size_t(double(n) * fraction);
            index = std::min(index, n - 1);
            std::nth_element(values.begin(), values.begin() + ptrdiff_t(index), values.end());
            const double value = values[index];
            QJ_FALL_DEBUG("Processed mets values,count,%zu,index,%zu,value,%f,start,%f,end,%f", n, index, value,
                          w, w + windowLength);
            const double raised = std::ceil(value - kMetFloor);
            const size_t bucket = raised >= double(kBuckets - 1) ? kBuckets - 1 : size_t(raised);
            if (fTable[bucket] < INT32_MAX) // a stored count at the top of its width stays there
                ++fTable[bucket];
            if (w + windowLength == w)
                break; // a window too small to move on at this magnitude
        }
    }
    fComputeTime = v;
    return save();
}

void QJFallMetMinuteTable::getMetLevelCounts(std::vector<std::pair<double, int32_t>>& out) {
    load();
    out.clear();
    for (size_t i = 0; i < kBuckets; ++i)
        out.emplace_back(bucketLevel(i), i < fTable.size() ? fTable[i] : 0);
}

bool QJFallMetMinuteTable::markCountedUntil(double time) {
    load();
    if (!(time > fComputeTime))
        return false;
    fComputeTime = time;
    return save();
}
