#pragma once
// _QJFitnessMachineData: one merged fitness-machine datum of a workout. A reading is unset when it holds
// the largest double (the counts: the largest 32-bit value). The merge keeps the cumulative readings
// from falling within a workout and the instantaneous ones from going missing; it runs on client input,
// so a reading that is not a finite number counts as unset (it would otherwise win or lose every
// comparison for the rest of the workout).
#include <cfloat>
#include <cstdint>

struct JXFitnessMachineData;

struct _QJFitnessMachineData {
    static constexpr double kUnset = DBL_MAX;
    static constexpr int32_t kUnsetCount = INT32_MAX;

    double startTime = 0; // absolute time, s
    double elapsedTime = 0;
    double calories = 0;
    double distance = 0;
    double elevationAscended = 0;
    int32_t strideCount = 0;
    int32_t strokeCount = 0;
    int32_t floors = 0;
    double speed = 0;
    double cadence = 0;
    double power = 0;
    double incline = 0;
    double resistance = 0;
    double verticalSpeed = 0;

    static bool isSet(double v) { return v != kUnset; }
    // The datum, every field in order, to the calorimetry log at debug level and to the legacy log.
    void log() const;
    static bool isSet(int32_t v) { return v != kUnsetCount; }
};

// The framework's record with every missing reading at its unset marker.
_QJFitnessMachineData QJConvertToQJFitnessMachineData(const JXFitnessMachineData& record);
// The new datum n merged with the previous one p: the cumulative readings take the larger set value,
// the instantaneous ones the newest set value, the vertical speed n's (set or not).
_QJFitnessMachineData QJMergeFitnessMachineData(const _QJFitnessMachineData& n,
                                                const _QJFitnessMachineData& p);
