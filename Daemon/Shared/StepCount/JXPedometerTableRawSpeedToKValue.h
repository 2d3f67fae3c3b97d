#pragma once
// JXPedometerTableRawSpeedToKValue: the pedometer's stride scale, raw speed (m/s) to the K value that
// multiplies the raw distance. 26 bins (6 walking up to 2.4 m/s, 20 running up to 12.25 m/s), default K 1,
// persisted under "RawSpeedToKValueTable"; calibrated from GNSS tracks. The older form
// "StrideCalibrationDataBins" is migrated once (and removed). Any thread (the table's lock).
#include "Daemon/Shared/StepCount/JXPedometerTable.h"

#include <memory>
#include <string>

struct JXStrideCalibrationData;

class JXPedometerTableRawSpeedToKValue : public JXPedometerTable {
public:
    static constexpr const char* kTableName = "RawSpeedToKValueTable";
    static constexpr const char* kOldTableKey = "StrideCalibrationDataBins";

    static JXPedometerTableRawSpeedToKValue& sharedInstance();
    explicit JXPedometerTableRawSpeedToKValue(bool testMode, QJPersistentStore* store = nullptr);

    double kValueForRawSpeed(double v) const { return valueOutForValueIn(v); }
    double kValueForRawSpeed(double v, JXPedometerTableCopy& copy) const {
        return valueOutForValueIn(v, copy);
    }
    std::pair<double, double> binIntervalForRawSpeed(double v) const { return binIntervalForValueIn(v); }
    bool isRawSpeedValid(double v) const { return isValueInValid(v); }
    bool isRawSpeedRun(double v) const { return isValueInRun(v); }
    bool isWalkCalibrationAvailable() const { return isWalkNativeValueOutAvailable(); }
    bool isRunCalibrationAvailable() const { return isRunNativeValueOutAvailable(); }
    // A track without raw distance or duration, or with a non-finite K or speed, changes nothing.
    void updateBinsWithTrack(const JXCalibrationTrack& track);

    static std::vector<JXPedometerBin>
    convertToJXPedometerBins(const std::vector<JXStrideCalibrationData>& records);
    static std::vector<JXStrideCalibrationData>
    convertToJXStrideCalibrationData(const std::vector<JXPedometerBin>& bins);

protected:
    void logBins() override;
    void binsDidChange() override;

private:
    void migrateOldBins();
};
