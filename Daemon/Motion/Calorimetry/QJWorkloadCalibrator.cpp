#include "Daemon/Motion/Calorimetry/QJWorkloadCalibrator.h"

#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>

namespace {
PVLogRef calorimetryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    return log;
}
} // namespace

QJWorkloadCalibrator::QJWorkloadCalibrator(uint32_t activityType, int32_t mode)
    : QJWorkloadCalibrator(activityType, mode, std::make_shared<QJWorkloadCalibratorRecorderDb>(false)) {}

QJWorkloadCalibrator::QJWorkloadCalibrator(uint32_t activityType, int32_t mode,
                                           std::shared_ptr<QJWorkloadCalibratorRecorderDb> db)
    : fActivityType(activityType), fMode(mode), fDb(std::move(db)) {
    bootstrapCalibrationValueFromDb();
}

QJWorkloadCalibrator::~QJWorkloadCalibrator() = default;

void QJWorkloadCalibrator::bootstrapCalibrationValueFromDb() {
    if (!fDb)
        return;
    const double expiration = PVAbsoluteTimeGetCurrent() - kHistorySpan;
    PVLOG_DEBUG(calorimetryLog(), "Workload Calibrator, DB Delete Records Before, expirationTime, %f",
                expiration);
    fDb->deleteRecordsBefore(expiration);
    PVLOG_DEBUG(calorimetryLog(),
                "Workload Calibrator, DB Get All Records By Activity Type And Maximum Standard Deviation, "
                "activityType, %u, standardDeviation, %f",
                fActivityType, kSteadyDeviation);
    std::vector<QJWorkloadCalibratorEntry> records;
    fDb->getRecordsForActivityType(records, fActivityType, kSteadyDeviation);
    if (records.empty())
        return;
    float sum = 0;
    for (const QJWorkloadCalibratorEntry& r : records) {
        fLastCalibrationTime = std::max(fLastCalibrationTime, r.startTime);
        sum += float(r.valueAverage);
    }
    fCalibrationValue = sum / float(records.size());
    PVLOG_DEBUG(calorimetryLog(), "Workload Calibrator, Bootstraping Calibration, Value, %f",
                double(fCalibrationValue));
}
