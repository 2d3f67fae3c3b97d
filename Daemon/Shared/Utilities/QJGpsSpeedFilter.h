#pragma once
// QJGpsSpeedFilter: smooths the speed of GNSS fixes. A three-sample median removes spikes; a
// one-dimensional Kalman filter, whose process noise follows how the short-term (4 medians) and
// long-term (12 filtered speeds) means behave, smooths what is left. Median-only callers get the
// median stage alone. A gap of more than 4 s, or time going backwards, restarts the filter.
// Plain object on its owner's silo; no lock.
#include "Juniper/Math/QJMedianFilter.h"
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Platform/Time/PVTime.h"

class QJGpsSpeedFilter {
public:
    QJGpsSpeedFilter();
    virtual ~QJGpsSpeedFilter();

    // rawSpeed and speedAccuracy in m/s, time in absolute seconds. A negative speed, or a speed or time
    // that is not a finite number, comes back unchanged and is no sample.
    float update(const float& rawSpeed, const float& speedAccuracy, const PVAbsoluteTime& time,
                 bool medianOnly);

    float variance() const { return fP; }
    bool isInitialized() const { return fX >= 0.0f; }

private:
    void reset();
    float initialize(float raw, PVAbsoluteTime time, bool addToMedian);

    QJMedianFilter<float> fMedian{3};
    QJRunningBufferStats<float> fLongTerm{12};
    QJRunningBufferStats<float> fShortTerm{4};
    float fX = -1.0f;
    float fP = 0.0f;
    PVAbsoluteTime fLastUpdateTime = 0.0;
    PVAbsoluteTime fStationaryTime = 0.0;
    PVAbsoluteTime fJumpTime = 0.0;
};
