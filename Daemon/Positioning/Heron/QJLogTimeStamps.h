#pragma once
// One instant on the GNSS logs' three clocks, for their time-stamp messages (the log entry's, the public
// and the private capture's: distinct types with the same three fields). Each log reports a failure in
// its own words and channel through report(failure).
#include "Daemon/Core/Utilities/QJUtils.h"

#include <cmath>

enum class QJLogTimeStampFailure {
    kRefused,          // a mach time negative, not a number or infinite: nothing set
    kToMachAbsolute,   // platform absolute to mach absolute
    kToMachContinuous, // mach absolute to mach continuous
    kToPVAbsolute,     // mach absolute to platform absolute
};

// The platform absolute time as it is, the mach time derived from it and the continuous time from that;
// true only when all three were set.
template <class Stamp, class Report>
bool QJFillLogTimeStampFromPVAbsolute(double absolute, Stamp& stamp, Report report) {
    stamp.set_pv_absolute_time_s(absolute);
    double mach = -1.0;
    const bool ok = QJUtils::convertPVAbsoluteToMachAbsolute_RealTime(absolute, mach);
    if (ok) {
        stamp.set_mach_absolute_time_s(mach);
    } else {
        report(QJLogTimeStampFailure::kToMachAbsolute);
        mach = -1.0;
    }
    double continuous = 0;
    if (!QJUtils::convertMachAbsoluteToMachContinuous_RealTime(mach, continuous)) {
        report(QJLogTimeStampFailure::kToMachContinuous);
        return false;
    }
    stamp.set_mach_continuous_time_s(continuous);
    return ok;
}

// The mach absolute time and the continuous and platform absolute times derived from it; a negative,
// not-a-number or infinite time is refused (-0.0 is not). True only when all three were set.
template <class Stamp, class Report>
bool QJFillLogTimeStampFromMachAbsolute(double mach, Stamp& stamp, Report report) {
    if (!std::isfinite(mach) || mach < 0) {
        report(QJLogTimeStampFailure::kRefused);
        return false;
    }
    stamp.set_mach_absolute_time_s(mach);
    bool ok = true;
    double continuous = -1.0;
    if (QJUtils::convertMachAbsoluteToMachContinuous_RealTime(mach, continuous)) {
        stamp.set_mach_continuous_time_s(continuous);
    } else {
        report(QJLogTimeStampFailure::kToMachContinuous);
        ok = false;
    }
    double absolute = 0;
    if (!QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(mach, absolute)) {
        report(QJLogTimeStampFailure::kToPVAbsolute);
        return false;
    }
    stamp.set_pv_absolute_time_s(absolute);
    return ok;
}
