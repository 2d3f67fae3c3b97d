#include "Daemon/Motion/Utilities/QJGyroBiasMTXAggregator.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Utilities/JXByteReader.h"
#include "Daemon/Motion/Utilities/QJMTXCacheValues.h"
#include "Platform/Log/PVLog.h"

#include <cmath>
#include <limits>

namespace {
PVLogRef gyroLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Gyro");
    return log;
}

// 1800 / pi: bins of 0.1 degree per second.
constexpr double kBinsPerRadian = 572.9578;

void logState(const QJGyroBiasMTXAggregator::State& s) {
    const auto& r = s.record;
    PVLOG_DEFAULT(gyroLog(),
                  "imageCaptures,[%d,%d,%d,%d,%d,%d],endConditions,[%d,%d,%d,%d,%d,%d],biasChanges,[%d,%d,%"
                  "d,%d,%d,%d,%d,%d],minDuration,%llu,maxDuration,%llu,meanDuration,%llu,minTemperature,%5.2f,"
                  "maxTemperature,%5.2f",
                  r.imageCaptures[0], r.imageCaptures[1], r.imageCaptures[2], r.imageCaptures[3],
                  r.imageCaptures[4], r.imageCaptures[5], r.endConditions[0], r.endConditions[1], r.endConditions[2],
                  r.endConditions[3], r.endConditions[4], r.endConditions[5], r.biasChanges[0], r.biasChanges[1],
                  r.biasChanges[2], r.biasChanges[3], r.biasChanges[4], r.biasChanges[5], r.biasChanges[6],
                  r.biasChanges[7], (unsigned long long)r.minDuration, (unsigned long long)r.maxDuration,
                  (unsigned long long)r.meanDuration, double(r.minTemperature), double(r.maxTemperature));
}

QJNameValuePair encodeGyroBias(const QJGyroBiasMTXAggregator::State& s) {
    const auto& r = s.record;
    QJNameValuePair entry;
    entry.set("EndConditions", qjmtx::arrayOf(r.endConditions, 6));
    entry.set("ImageCaptures", qjmtx::arrayOf(r.imageCaptures, 6));
    entry.set("Corrections", qjmtx::arrayOf(r.biasChanges, 8));
    entry.set("Durations", PVTypeRef(PVArray::create({qjmtx::numberOf(r.minDuration), qjmtx::numberOf(r.maxDuration),
                                                      qjmtx::numberOf(r.meanDuration), qjmtx::numberOf(s.count)})));
    const float temperatures[2] = {r.minTemperature, r.maxTemperature};
    entry.set("Temperatures", qjmtx::arrayOf(temperatures, 2));
    return entry;
}
} // namespace

QJGyroBiasMTXAggregator::State::State() {
    record.timestamp = -1.0;
    record.minDuration = std::numeric_limits<uint64_t>::max();
    record.minTemperature = std::numeric_limits<float>::max();
    record.maxTemperature = -std::numeric_limits<float>::max();
}

std::optional<QJGyroBiasMTXAggregator::Estimate> QJGyroBiasMTXAggregator::estimateFromReport(const uint8_t* report,
                                                                                             size_t length) {
    if (!report || length < 23)
        return std::nullopt;
    const JXByteReader in(report, length);
    Estimate e;
    e.endCondition = in.u8(1);
    e.imageCaptured = in.u8(2) != 0;
    e.durationMicroseconds = in.u64(3);
    e.firstTemperature = in.f32(11);
    e.secondTemperature = in.f32(15);
    e.biasChange = in.f32(19);
    return e;
}

bool QJGyroBiasMTXAggregator::decodeCache(const QJNameValuePair& entry, State& out) {
    State s;
    auto& r = s.record;
    if (!qjmtx::readArray(entry, "EndConditions", r.endConditions, 6) ||
        !qjmtx::readArray(entry, "ImageCaptures", r.imageCaptures, 6) ||
        !qjmtx::readArray(entry, "Corrections", r.biasChanges, 8))
        return false;
    auto durations = qjmtx::arrayAt(entry, "Durations", 4);
    if (!durations || !qjmtx::numberAs(durations->valueAt(0), r.minDuration) ||
        !qjmtx::numberAs(durations->valueAt(1), r.maxDuration) ||
        !qjmtx::numberAs(durations->valueAt(2), r.meanDuration) || !qjmtx::numberAs(durations->valueAt(3), s.count))
        return false;
    float temperatures[2];
    if (!qjmtx::readArray(entry, "Temperatures", temperatures, 2))
        return false;
    r.minTemperature = temperatures[0];
    r.maxTemperature = temperatures[1];
    out = std::move(s);
    return true;
}

QJGyroBiasMTXAggregator::QJGyroBiasMTXAggregator(QJDaemonCache* cache)
    : fCache(cache ? cache : QJDaemonCache::instance()) {
    loadCache();
}

void QJGyroBiasMTXAggregator::loadCache() {
    PVLOG_DEFAULT(gyroLog(), "Loading daemon cache for MTX metrics");
    QJNameValuePair entry;
    if (!fCache->get(kCacheKey, entry)) {
        createCache();
        return;
    }
    State loaded;
    if (!decodeCache(entry, loaded)) {
        // A damaged or older entry: start the period afresh rather than read a part of it.
        PVLOG_ERROR(gyroLog(), "#Warning stored %{public}s entry is unreadable, recreating it", kCacheKey);
        fState = State();
        createCache();
        return;
    }
    fState = std::move(loaded);
    logState(fState);
}

void QJGyroBiasMTXAggregator::storeCache() {
    PVLOG_DEBUG(gyroLog(), "Saving daemon cache for MTX metrics");
    if (!fCache->contains(kCacheKey)) {
        PVLOG_ERROR(gyroLog(), "#Warning daemon cache does not exist!");
        return;
    }
    fCache->set(kCacheKey, encodeGyroBias(fState));
    logState(fState);
}

void QJGyroBiasMTXAggregator::createCache() {
    PVLOG_DEFAULT(gyroLog(), "Creating daemon cache for MTX metrics");
    fCache->set(kCacheKey, encodeGyroBias(fState));
    fCache->store();
}

void QJGyroBiasMTXAggregator::addEstimate(const Estimate& e) {
    if (e.endCondition >= kEndConditions) {
        PVLOG_ERROR(gyroLog(), "#Warning gyro bias estimate with end condition %{public}u dropped",
                    unsigned(e.endCondition));
        return;
    }
    auto& r = fState.record;
    ++r.endConditions[e.endCondition];
    if (e.imageCaptured)
        ++r.imageCaptures[e.endCondition];
    // Negative and NaN changes land in bin 0, everything at or above 0.7 deg/s in the last bin.
    const double scaled = std::floor(double(e.biasChange) * kBinsPerRadian);
    size_t bin = 0;
    if (scaled >= double(kBiasChangeBins - 1))
        bin = kBiasChangeBins - 1;
    else if (scaled > 0)
        bin = size_t(scaled);
    ++r.biasChanges[bin];
    if (fState.count < std::numeric_limits<uint16_t>::max())
        ++fState.count;
    const uint64_t seconds = e.durationMicroseconds / 1000000;
    r.meanDuration += seconds; // the running total until the hand-out
    if (seconds > r.maxDuration)
        r.maxDuration = seconds;
    if (seconds < r.minDuration)
        r.minDuration = seconds;
    if (e.secondTemperature > r.maxTemperature)
        r.maxTemperature = e.secondTemperature;
    if (e.firstTemperature < r.minTemperature)
        r.minTemperature = e.firstTemperature;
    storeCache();
}

void QJGyroBiasMTXAggregator::getStats(QJDaemonStats_Type::MotionGyroBias& out) {
    if (fState.count != 0)
        fState.record.meanDuration /= fState.count;
    out = fState.record;
    fState = State();
    storeCache();
}
