/*
 * Turns the framework's machine record into the daemon's datum and merges each new datum into the
 * running one. Conversion replaces a missing or non-finite reading with its unset marker; the
 * merge then picks a rule per field, larger for the cumulative readings and newest for the
 * instantaneous ones. The markers are the largest values of their types, so they must be tested
 * for before a comparison by size.
 */
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineData.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXFitnessMachineData.h"

#include <cmath>

namespace {
// The marker is itself finite, so an unset reading passes through unchanged.
double clean(double v) {
    return std::isfinite(v) ? v : _QJFitnessMachineData::kUnset;
}
// The larger of two cumulative readings, an unset new one giving the previous.
double larger(double n, double p) {
    n = clean(n);
    p = clean(p);
    return !_QJFitnessMachineData::isSet(n) || n < p ? p : n;
}
// Without the isSet test an unset count, being the largest int32_t, would beat a real one: after
// 40 strides it gives 40 here.
int32_t larger(int32_t n, int32_t p) {
    return _QJFitnessMachineData::isSet(n) && n >= p ? n : p;
}
double newest(double n, double p) {
    n = clean(n);
    return _QJFitnessMachineData::isSet(n) ? n : clean(p);
}
} // namespace

_QJFitnessMachineData QJConvertToQJFitnessMachineData(const JXFitnessMachineData& r) {
    // A reading that is present as 0 stays 0, apart from a missing one.
    auto real = [](const std::optional<double>& v) { return v ? clean(*v) : _QJFitnessMachineData::kUnset; };
    auto count = [](const std::optional<int32_t>& v) { return v ? *v : _QJFitnessMachineData::kUnsetCount; };
    _QJFitnessMachineData d;
    d.startTime = real(r.startDate);
    d.elapsedTime = real(r.elapsedTime);
    d.calories = real(r.calories);
    d.distance = real(r.distance);
    d.elevationAscended = real(r.elevationAscended);
    d.strideCount = count(r.strideCount);
    d.strokeCount = count(r.strokeCount);
    d.floors = count(r.floors);
    d.speed = real(r.speed);
    d.cadence = real(r.cadence);
    d.power = real(r.power);
    d.incline = real(r.incline);
    d.resistance = real(r.resistance);
    d.verticalSpeed = real(r.verticalSpeed);
    return d;
}

_QJFitnessMachineData QJMergeFitnessMachineData(const _QJFitnessMachineData& n,
                                                const _QJFitnessMachineData& p) {
    // Every field is overwritten below; one added without its own line would pass through as n's,
    // even when unset.
    _QJFitnessMachineData m = n;
    m.startTime = larger(n.startTime, p.startTime);
    m.elapsedTime = larger(n.elapsedTime, p.elapsedTime);
    m.calories = larger(n.calories, p.calories);
    m.distance = larger(n.distance, p.distance);
    m.elevationAscended = larger(n.elevationAscended, p.elevationAscended);
    m.strideCount = larger(n.strideCount, p.strideCount);
    m.strokeCount = larger(n.strokeCount, p.strokeCount);
    m.floors = larger(n.floors, p.floors);
    m.speed = newest(n.speed, p.speed);
    m.cadence = newest(n.cadence, p.cadence);
    m.power = newest(n.power, p.power);
    m.incline = newest(n.incline, p.incline);
    m.resistance = newest(n.resistance, p.resistance);
    m.verticalSpeed = clean(n.verticalSpeed);
    return m;
}

void _QJFitnessMachineData::log() const {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    // The arguments match the format by position, and the counts are widened to long for %ld.
    QJ_COMMON_LOG(
        log, kPVLogTypeDebug, 2,
        "Fitness Machine datum,startTime,%.3f,elapsedTime,%.3f,calories,%f,distance,%f,elevationAscended,%f,"
        "strideCount,%ld,strokeCount,%ld,floors,%ld,speed,%f,cadence,%f,power,%f,incline,%f,resistance,%f,"
        "verticalSpeed,%f",
        startTime, elapsedTime, calories, distance, elevationAscended, long(strideCount), long(strokeCount),
        long(floors), speed, cadence, power, incline, resistance, verticalSpeed);
}
