/*
 * Learns the factor that brings work-rate METs in line with heart-rate METs, starting from stored
 * history. Each call of computeCalibrationValue averages the latest readings, tests them and, if
 * they hold up, passes them to addPair, in mode 1 by way of addTimeSample, which first gathers a
 * stretch of time into one pair. addPair refits fCalibrationValue and hands the running mean and
 * spread to persistCalibration. The caller gets a clamped factor, while the field keeps the
 * unclamped one.
 */
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibrator.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"
#include "Daemon/Positioning/Cell/QJRobustRatio.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>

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
    // fBootstrapped stays false here, which lets computeCalibrationValue try again on a later
    // sample.
    if (!fDb || !fDb->isAccessible())
        return;
    fBootstrapped = true;
    const double expiration = PVAbsoluteTimeGetCurrent() - kHistorySpan;
    QJ_COMMON_LOG(calorimetryLog(), kPVLogTypeDebug, 2,
                  "Workload Calibrator, DB Delete Records Before, expirationTime, %f", expiration);
    fDb->deleteRecordsBefore(expiration);
    QJ_COMMON_LOG(calorimetryLog(), kPVLogTypeDebug, 2,
                  "Workload Calibrator, DB Get All Records By Activity Type And Maximum Standard Deviation, "
                  "activityType, %u, standardDeviation, %f",
                  fActivityType, kSteadyDeviation);
    std::vector<QJWorkloadCalibratorEntry> records;
    fDb->getRecordsForActivityType(records, fActivityType, kSteadyDeviation);
    if (records.empty())
        return;
    // Each row weighs the same however many fits it stands for: averages 0.8, 1.0 and 1.2 give
    // 1.0.
    float sum = 0;
    for (const QJWorkloadCalibratorEntry& r : records) {
        fLastCalibrationTime = std::max(fLastCalibrationTime, r.startTime);
        sum += float(r.valueAverage);
    }
    fCalibrationValue = sum / float(records.size());
    QJ_COMMON_LOG(calorimetryLog(), kPVLogTypeDebug, 2,
                  "Workload Calibrator, Bootstraping Calibration, Value, %f", double(fCalibrationValue));
}

float QJWorkloadCalibrator::computeCalibrationValue(const QJVerbenaModelInput* input, const double t,
                                                    const float hrMets, const float wrMets, bool& accepted) {
    // Once a fit has set the factor, stored history must not overwrite it.
    if (!fBootstrapped && fFitCount == 0)
        bootstrapCalibrationValueFromDb();
    accepted = false;
    // Without an input both limits stay 1, so the call returns 1 whatever the factor is.
    float lower = 1, upper = 1;
    if (input) {
        auto push = [](std::deque<float>& recent, float v) {
            recent.push_back(v);
            if (recent.size() > kRecent)
                recent.pop_front();
        };
        // Readings enter the averages before they are tested, so a rejected one still counts in
        // the next three averages.
        push(fRecentHR, hrMets);
        push(fRecentWR, wrMets);
        auto mean = [](const std::deque<float>& recent) {
            float sum = 0;
            for (float v : recent)
                sum += v;
            return recent.empty() ? 0.0f : sum / float(recent.size());
        };
        const float hr = mean(fRecentHR), wr = mean(fRecentWR);
        lower = 1;
        // The constants divided by wr bound hr itself, since ratio is hr / wr: at wr 5 the band
        // runs from 0.957 to 2.143, which means hr from 4.79 to 10.72. From wr 6 upwards the
        // separate test for 4.5 is the tighter lower bound.
        if (wr >= 4 && wr < 6)
            lower = 4.7863f / wr;
        else if (wr >= 6 && wr < 11)
            lower = 4.4668f / wr;
        else if (wr >= 11 && wr <= 20)
            lower = 4.2658f / wr;
        upper = 10.7152f / wr;
        const QJMarigoldData& sample = input->heartRate;
        const float ratio = hr / wr;
        if (input->hasHeartRate() && wr >= 4 && wr <= 20 && hr >= 4.5f && hr <= 20 &&
            (sample.interpolation == 2 || sample.dataSource == 4) && lower <= ratio && ratio <= upper) {
            if (fMode == 1)
                addTimeSample(t, hr, wr);
            else
                addPair(hr, wr);
            accepted = true;
            fLastCalibrationTime = PVAbsoluteTimeGetCurrent();
        }
        QJ_COMMON_LOG(calorimetryLog(), kPVLogTypeDebug, 2,
                      "WorkloadCalibration, timestamp, %f, HRMETs, %f, WRMETs, %f, calibrationValue, %f, "
                      "calibratedMets, %f",
                      t, double(hr), double(wr), double(fCalibrationValue), double(wr * fCalibrationValue));
    }
    if (fCalibrationValue < lower)
        return lower;
    if (fCalibrationValue > upper)
        return upper;
    return fCalibrationValue;
}

void QJWorkloadCalibrator::addPair(float hr, float wr) {
    fPairs.emplace_back(wr, hr);
    if (fPairs.size() > kPairs)
        fPairs.pop_front();
    // Until the fourth pair the factor keeps its bootstrapped value or 1.
    if (fPairs.size() < 4)
        return;
    fCalibrationValue = QJRobustRatio({fPairs.begin(), fPairs.end()});
    ++fFitCount;
    // The order matters: delta uses the mean before this fit, the squares also the mean after it.
    // Fits of 1.0 and 1.2 give mean 1.1, squares 0.2 * 0.1 = 0.02 and a deviation of 0.141. A
    // single fit has deviation 0, which avoids dividing by zero.
    const double delta = double(fCalibrationValue) - fFitMean;
    fFitMean += delta / double(fFitCount);
    fFitSquares += delta * (double(fCalibrationValue) - fFitMean);
    const double deviation = fFitCount > 1 ? std::sqrt(fFitSquares / double(fFitCount - 1)) : 0;
    persistCalibration(float(fFitMean), float(deviation));
}

void QJWorkloadCalibrator::addTimeSample(double t, float hr, float wr) {
    // A pause of more than 120 s breaks the stretch, as the trapezoids below would otherwise
    // bridge it.
    if (!fTimeSeries.empty() && t - std::get<0>(fTimeSeries.back()) > 120)
        fTimeSeries.clear();
    fTimeSeries.emplace_back(t, hr, wr);
    if (fTimeSeries.size() < 5)
        return;
    // With a sample every 10 s the fifth, at 40 s, completes a stretch; with one every 5 s it
    // takes the eighth, at 35 s, because exactly 30 s is not enough.
    if (std::get<0>(fTimeSeries.back()) - std::get<0>(fTimeSeries.front()) <= 30)
        return;
    float hrArea = 0, wrArea = 0;
    for (size_t i = 1; i < fTimeSeries.size(); ++i) {
        const auto& [t0, h0, w0] = fTimeSeries[i - 1];
        const auto& [t1, h1, w1] = fTimeSeries[i];
        const float dt = float(t1 - t0);
        // Both areas cover the same time, so its length cancels out of their ratio: hr 6 and wr 5
        // held for 40 s give 240 and 200, ratio 1.2.
        hrArea += (h0 + h1) / 2 * dt;
        wrArea += (w0 + w1) / 2 * dt;
    }
    fTimeSeries.clear();
    addPair(hrArea, wrArea);
}

void QJWorkloadCalibrator::persistCalibration(const float mean, const float standardDeviation) {
    if (!fDb)
        return;
    // Nonzero means that this instance's row exists; the value is also the row's key, as
    // updateRecord finds it by an equal startTime and type.
    if (fEntryStartTime != 0) {
        fDb->updateRecord({0, fActivityType, double(mean), double(standardDeviation), fEntryStartTime});
        QJ_COMMON_LOG(
            calorimetryLog(), kPVLogTypeDebug, 2,
            "Workload Calibrator, DB Update, activityType, %u, valueAverage, %f, standardDeviation, %f, "
            "entry.startTime, %f",
            fActivityType, double(mean), double(standardDeviation), fEntryStartTime);
        return;
    }
    // Only a stored row is this instance's: while the history cannot be written, the next fit tries again.
    const double startTime = PVAbsoluteTimeGetCurrent();
    if (!fDb->insertRecord({0, fActivityType, double(mean), double(standardDeviation), startTime}))
        return;
    fEntryStartTime = startTime;
    QJ_COMMON_LOG(
        calorimetryLog(), kPVLogTypeDebug, 2,
        "Workload Calibrator, DB Insert, activityType, %u, valueAverage, %f, standardDeviation, %f, "
        "entry.startTime, %f",
        fActivityType, double(mean), double(standardDeviation), fEntryStartTime);
    QJ_COMMON_LOG(calorimetryLog(), kPVLogTypeDebug, 2,
                  "Workload Calibrator, DB Delete Keep Last N, kMaximumDbHistorySize, %lu, activityType, %u",
                  static_cast<unsigned long>(kMaximumDbHistorySize), fActivityType);
    fDb->trimRecordsForActivityType(kMaximumDbHistorySize, fActivityType);
}
