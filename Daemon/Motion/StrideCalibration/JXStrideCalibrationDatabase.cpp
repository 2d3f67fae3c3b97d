/*
 * Stores accepted tracks, trims their speed bins and judges from the stored K values whether
 * calibration has settled. addEntry only hands a record to the recorder; the rest happens in
 * onInserted once the recorder reports the insertion. Both convergence checks read the bin afresh
 * on each call and answer false while it holds too few records.
 */
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationDatabase.h"

#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationLog.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"

#include <algorithm>
#include <cmath>

JXStrideCalibrationDatabase::JXStrideCalibrationDatabase(const std::shared_ptr<QJSilo>& silo,
                                                         bool inMemoryOnly,
                                                         const JXPedometerTableRawSpeedToKValue* table)
    : fStrideCalDb(inMemoryOnly), fTable(table) {
    PVLOG_DEFAULT(strideCalibrationLog(), "StrideCalDb init");
    // The handler keeps a weak token beside the raw this, so a call that comes after the
    // destructor has reset fAlive returns before touching the object.
    std::weak_ptr<int> alive = fAlive;
    fStrideCalDb.setFinishedInsertHandler(silo, [this, alive](const QJStrideCalEntry& entry) {
        if (alive.lock())
            onInserted(entry);
    });
}

JXStrideCalibrationDatabase::~JXStrideCalibrationDatabase() {
    fAlive.reset();
    fStrideCalDb.setFinishedInsertHandler(nullptr, nullptr);
}

double JXStrideCalibrationDatabase::kValueForRawSpeed(double rawSpeed) const {
    return (fTable ? *fTable : JXPedometerTableRawSpeedToKValue::sharedInstance())
        .kValueForRawSpeed(rawSpeed);
}

void JXStrideCalibrationDatabase::onInserted(const QJStrideCalEntry& entry) {
    PVLOG_DEFAULT(strideCalibrationLog(), "Finished insertion startTime %f", entry.startTime);
    // Bounded per bin: a delete over every bin would lose the tracks of rarely walked speeds.
    const std::vector<QJStrideCalEntry> bin = fStrideCalDb.getEntriesForRawSpeed(entry.speed);
    // With 52 records, newest first, index 50 is the 51st newest, so just the oldest one goes.
    if (bin.size() > kMaxRecordsPerBin)
        fStrideCalDb.deleteRecordsBeforeInBinOf(bin[kMaxRecordsPerBin].startTime, entry.speed);
    // The delegate is told after the trim, so a convergence check made from its callback reads the
    // bounded bin.
    if (fDelegate)
        fDelegate->strideCalibrationDatabaseDidInsertEntry(entry);
}

void JXStrideCalibrationDatabase::addEntry(const QJStrideCalEntry& entry) {
    PVLOG_DEFAULT(strideCalibrationLog(), "insertion startTime %f", entry.startTime);
    fStrideCalDb.addSuspectRecord(entry);
}

bool JXStrideCalibrationDatabase::isCalibrationConvergedStdForBinWithSpeed(double rawSpeed) {
    const std::vector<QJStrideCalEntry> bin = fStrideCalDb.getEntriesForRawSpeed(rawSpeed);
    constexpr size_t n = 10;
    if (bin.size() < n)
        return false;
    double mean = 0;
    for (size_t i = 0; i < n; ++i)
        mean += bin[i].kvalue;
    mean /= n;
    // The squares are divided by n, not n - 1: five values of 1.00 and five of 1.04 give a mean of
    // 1.02 and a deviation of 0.02, which passes; with 1.06 in place of 1.04 it is 0.03, which
    // does not.
    double variance = 0;
    for (size_t i = 0; i < n; ++i)
        variance += (bin[i].kvalue - mean) * (bin[i].kvalue - mean);
    const double deviation = std::sqrt(variance / n);
    PVLOG_DEFAULT(strideCalibrationLog(), "Speed,%f,KFactorStd,%0.4f", rawSpeed, deviation);
    return deviation < 0.025;
}

bool JXStrideCalibrationDatabase::isCalibrationConvergedMedianForSpeed(double rawSpeed) {
    const std::vector<QJStrideCalEntry> bin = fStrideCalDb.getEntriesForRawSpeed(rawSpeed);
    constexpr size_t n = 5;
    if (bin.size() < n)
        return false;
    double values[n];
    for (size_t i = 0; i < n; ++i)
        values[i] = bin[i].kvalue;
    std::sort(values, values + n);
    const double median = values[n / 2];
    PVLOG_DEFAULT(strideCalibrationLog(), "Median kValue pacebin with rawSpeed %f: %f", rawSpeed, median);
    const double k = kValueForRawSpeed(rawSpeed);
    // The difference is relative to the median: against a median of 1.00 a table value of 1.04
    // agrees and 1.06 does not. A zero median gives infinity or NaN, and both compare as false.
    return std::fabs((k - median) / median) < 0.05;
}

std::vector<QJStrideCalEntry> JXStrideCalibrationDatabase::copyHistory() {
    std::vector<QJStrideCalEntry> out;
    fStrideCalDb.getAllRecords(out);
    return out;
}
