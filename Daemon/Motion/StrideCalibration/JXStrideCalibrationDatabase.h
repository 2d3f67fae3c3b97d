#pragma once
// JXStrideCalibrationDatabase: the stride calibrator's store of accepted tracks over the stride-calibration
// history. After each stored record it bounds that record's speed bin to its 51 newest records (older
// records of other bins stay) and tells its delegate; it answers whether a bin's K value has settled
// (spread of its last ten records) and whether the K table agrees with the bin's recent tracks (median
// of the last five). Calls on the calibrator's silo; the insert handler runs on the given silo.
#include "Daemon/Motion/StrideCalibration/JXStrideCalRecorderDb.h"

#include <memory>
#include <vector>

class JXPedometerTableRawSpeedToKValue;

class JXStrideCalibrationDatabase {
public:
    static constexpr size_t kMaxRecordsPerBin = 50;
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void strideCalibrationDatabaseDidInsertEntry(const QJStrideCalEntry& entry) = 0;
    };

    // table: the K table the median is compared with (the shared one when null).
    JXStrideCalibrationDatabase(const std::shared_ptr<QJSilo>& silo, bool inMemoryOnly = false,
                                const JXPedometerTableRawSpeedToKValue* table = nullptr);
    ~JXStrideCalibrationDatabase();

    void setDelegate(Delegate* delegate) { fDelegate = delegate; }
    void addEntry(const QJStrideCalEntry& entry);
    bool isCalibrationConvergedStdForBinWithSpeed(double rawSpeed);
    bool isCalibrationConvergedMedianForSpeed(double rawSpeed);
    // Every record, oldest first.
    std::vector<QJStrideCalEntry> copyHistory();
    JXStrideCalRecorderDb& history() { return fStrideCalDb; }

private:
    void onInserted(const QJStrideCalEntry& entry);
    double kValueForRawSpeed(double rawSpeed) const;

    JXStrideCalRecorderDb fStrideCalDb;
    const JXPedometerTableRawSpeedToKValue* fTable;
    Delegate* fDelegate = nullptr;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};
