/*
 * Turns raw GNSS speeds into a smoothed speed, one sample per call. An accepted sample passes the
 * median, then a one-state Kalman step whose process noise is chosen from two running means; the
 * result feeds the longer mean for the next call. All of this is carried in the object between
 * calls, so samples must come from one stream, in time order.
 */
#include "Daemon/Shared/Utilities/QJGpsSpeedFilter.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>

namespace {

PVLogRef gnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

float windowMean(const QJRunningBufferStats<float>& window) {
    return window.count() == 0 ? 0.0f : window.sum() / float(window.count());
}

constexpr float kStationarySpeed = 0.25f;
constexpr float kDefaultMeasurementVariance = 0.8f;
constexpr double kMaximumGap = 4.0;

} // namespace

QJGpsSpeedFilter::QJGpsSpeedFilter() = default;
QJGpsSpeedFilter::~QJGpsSpeedFilter() = default;

// A negative fX marks the filter as having no state. fP is left alone because initialize sets it
// before it is next used.
void QJGpsSpeedFilter::reset() {
    fX = -1.0f;
    fLastUpdateTime = 0.0;
    fMedian.reset();
    fShortTerm.clear();
    fLongTerm.clear();
    fStationaryTime = 0.0;
    fJumpTime = 0.0;
}

float QJGpsSpeedFilter::initialize(float raw, PVAbsoluteTime time, bool addToMedian) {
    fX = raw;
    fP = 0.8f;
    fLastUpdateTime = time;
    if (addToMedian)
        fMedian.addSample(raw);
    fShortTerm.update(raw);
    fLongTerm.update(raw);
    return raw;
}

float QJGpsSpeedFilter::update(const float& rawSpeed, const float& speedAccuracy, const PVAbsoluteTime& time,
                               bool medianOnly) {
    const float raw = rawSpeed;
    if (raw < 0.0f)
        return raw;
    // A speed or time that is not a number (a baseband fix's raw float) is no sample: taken in, it would
    // become the state, and every later speed would come out as NaN, with no gap ever restarting it.
    if (!std::isfinite(raw) || !std::isfinite(time))
        return raw;
    float dt = 0.0f;
    if (fX >= 0.0f) {
        dt = float(time - fLastUpdateTime);
        if (dt > kMaximumGap || dt < 0.0f)
            reset();
    }
    if (fX < 0.0f)
        return initialize(raw, time, true);

    fMedian.addSample(raw);
    float m = 0.0f;
    // The sample is already in the median here, so initialize is told not to add it a second time.
    if (!QJCommonGetOrderStatistic(fMedian, kQJOrderStatisticMedian, m))
        return initialize(raw, time, false);
    // A near-zero speed bypasses the median, so a stop shows at once: after 3 and 3, a raw 0 gives
    // 0 where the median would still give 3. The recorded time keeps the noise at 5 for the next
    // 10 s.
    if (raw < kStationarySpeed) {
        m = raw;
        fStationaryTime = time;
    }
    if (medianOnly)
        return m;

    fShortTerm.update(m);
    float r = kDefaultMeasurementVariance;
    if (speedAccuracy > 0.0f && speedAccuracy < 0.8f && m > 7.0f)
        r = std::max(speedAccuracy, 0.1f);
    // The short window already holds this sample's m, while the long one ends at the previous
    // filtered speed, so their difference shows a change as it begins.
    const float meanLong = windowMean(fLongTerm);
    const float meanShort = windowMean(fShortTerm);

    float q0 = 0.0f;
    if (time - fJumpTime < 4.0)
        q0 = 5.0f;
    else
        q0 = meanLong < 7.0f ? 0.15f : 3.0f;
    float q = q0;
    if (q0 != 5.0f) {
        if (meanShort < 0.5f || m == 0.0f || time - fStationaryTime < 10.0) {
            q = 5.0f;
        } else {
            const float d = std::fabs(meanShort - meanLong);
            if (d > 3.0f) {
                fJumpTime = time;
                q = 5.0f;
            } else if (d > 1.5f) {
                q = q0 + 1.0f;
            } else if (d > 1.0f) {
                q = 2.0f * q0;
            } else {
                q = q0;
            }
        }
        if (meanLong < 7.0f && meanShort > 7.0f)
            q = 5.0f;
    }

    // With fP 0.8, dt 1, q 0.15 and r 0.8, pp is 0.8225, s 1.6225 and the gain about 0.51: the
    // state moves half way to m.
    float pp = fP + dt * q * q;
    const float v = m - fX;
    float s = r + pp;
    float qV = q;
    if (q < 0.6f && v * v / s > 25.0f) {
        // An innovation far outside what this little process noise allows: open the filter up.
        pp = pp + 25.0f * dt;
        s = r + pp;
        qV = 5.0f;
    }
    const float k = pp / s;
    // The gain stays between 0 and 1, so fX lies between two non-negative speeds and never becomes
    // the negative marker.
    fX = m == 0.0f ? 0.0f : fX + k * v;
    fP = std::max(pp - k * pp, 0.01f);
    fLastUpdateTime = time;
    fLongTerm.update(fX);

    PVLOG_DEBUG(gnssLog(),
                "%.2lf,rawGpsSpeed,%.3f,medFiltSpeed,%.3f,filterSpeed,%.3f,meanShortTerm,%.3f,meanLongTerm,%.3f,qV,%.3f,P,%.3f",
                time, double(raw), double(m), double(fX), double(meanShort), double(meanLong), double(qV),
                double(fP));
    if (QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 2))
        QJCommonLogWrite(
            "Generic", 1, 1, 2,
            "float QJGpsSpeedFilter::update(const float &, const float &, const PVAbsoluteTime &, bool)",
            "%.2lf,rawGpsSpeed,%.3f,medFiltSpeed,%.3f,filterSpeed,%.3f,meanShortTerm,%.3f,meanLongTerm,%.3f,qV,%.3f,P,%.3f\n",
            time, double(raw), double(m), double(fX), double(meanShort), double(meanLong), double(qV),
            double(fP));
    return fX;
}
