/*
 * Corrects barometric altitude with GNSS altitude and feeds the result back into fixes. Sensor
 * batches are screened and reduced to one altitude, which updates a Kalman estimate of the
 * barometer's bias and, with that bias removed, becomes the smoothed altitude. Fixes come in on
 * the other path: each usable one leaves its GNSS altitude for the next batch and, if the smoothed
 * altitude is close enough in time, is rewritten with it. The two paths meet only in the stored
 * GNSS altitude, bias and smoothed altitude, so batches and fixes must be handed over in step with
 * each other.
 */
#include "Daemon/Positioning/GPS/Baseband/QJGpsAltitudeFilter.h"

#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/max.hpp>
#include <boost/accumulators/statistics/min.hpp>
#include <boost/accumulators/statistics/p_square_quantile.hpp>
#include <boost/accumulators/statistics/stats.hpp>

#include <algorithm>
#include <cmath>

namespace {

namespace acc = boost::accumulators;

// Metres; sets the spike threshold. It is shared by all filters in the process, and each accepted
// batch replaces it with its own measured noise, so a value from setSensorNoise lasts only until
// then.
double gSensorNoise = 0.3;

// The bias variance grows by 1 m^2 every 36 s. An hour without a GNSS update adds 100 m^2, a
// standard deviation of 10 m if it started near zero.
constexpr double kBiasProcessNoise = 1.0 / 36; // m^2 per second
constexpr double kMaxTemperature = 60, kMinTemperature = -25;
constexpr double kMinAltitude = -600, kMaxAltitude = 5000;
constexpr double kMaxBaroGnssDifference = 1000; // m, within 300 s of the GNSS altitude
constexpr double kMaxMedianDeviation = 50;      // m
constexpr double kWorstSmoothedUncertainty = 15;

} // namespace

QJGpsAltitudeFilter::QJGpsAltitudeFilter() : fDistanceCalc(std::make_unique<QJDistanceCalc>()) {
    GPS_LOG_DEBUG("GBRO,QJGpsAltitudeFilter,Started");
}

QJGpsAltitudeFilter::~QJGpsAltitudeFilter() {
    GPS_LOG_DEBUG("GBRO,QJGpsAltitudeFilter,Stopped");
}

void QJGpsAltitudeFilter::setSensorNoise(double noise) {
    gSensorNoise = noise;
}

// Forgets the altitudes, the bias and the long window. The speed filter, the dynamics state, the
// two accuracy penalties and the sensor noise carry on as they were.
void QJGpsAltitudeFilter::reset() {
    fGnss = GnssAltitude{};
    fSmoothed = SmoothedAltitude{};
    fBias = BiasEstimator{};
    fLongTermAltWindow.clear();
}

// --- statistics ---------------------------------------------------------------------------------------

QJGpsAltitudeFilter::BatchDataStatistics
QJGpsAltitudeFilter::extractStatistics(const std::vector<double>& v) {
    BatchDataStatistics out;
    const size_t n = v.size();
    if (n < kMinNumSensorSamplesInBatch) {
        GPS_LOG("#Warning,GBRO,sampleNum %{public}zu < Threshold %{public}u", n,
                unsigned(kMinNumSensorSamplesInBatch));
        return out;
    }
    // Residuals about a forward-backward smoothed trend: the spread of the noise, not of a slope.
    std::vector<double> forward(n), backward(n);
    // Each pass is an exponential average seeded with the sample at its own end. On a steady slope
    // the forward pass lags by as much as the backward pass leads, so their mean follows the slope
    // away from the ends of the batch.
    forward[0] = v[0];
    for (size_t i = 1; i < n; ++i)
        forward[i] = 0.9 * forward[i - 1] + 0.1 * v[i];
    backward[n - 1] = v[n - 1];
    // The index is unsigned: the test comes before the decrement, so the body sees n - 2 down to 0
    // and never a wrapped index.
    for (size_t i = n - 1; i-- > 0;)
        backward[i] = 0.1 * v[i] + 0.9 * backward[i + 1];
    std::vector<double> residuals(n);
    double sum = 0, residualSum = 0;
    for (size_t i = 0; i < n; ++i) {
        residuals[i] = v[i] - (forward[i] + backward[i]) / 2;
        sum += v[i];
        residualSum += residuals[i];
    }
    const double residualMean = residualSum / double(n);
    double squares = 0;
    for (double r : residuals)
        squares += (r - residualMean) * (r - residualMean);
    // The P-square method estimates the median in one pass without sorting, so it can differ a
    // little from the exact middle value. Median, mean and range come from the raw values; only
    // std comes from the residuals.
    acc::accumulator_set<
        double, acc::stats<acc::tag::p_square_quantile, acc::tag::min, acc::tag::max, acc::tag::count>>
        median(acc::quantile_probability = 0.5);
    for (double value : v)
        median(value);
    out.mean = sum / double(n);
    out.std = std::sqrt(squares / double(n));
    out.median = acc::p_square_quantile(median);
    out.range = acc::max(median) - acc::min(median);
    out.valid = true;
    return out;
}

QJGpsAltitudeFilter::OneBatchMeasStatistics
QJGpsAltitudeFilter::extractBatchAltitudeStatistics(const BatchAltitudeVec& batch) {
    OneBatchMeasStatistics out;
    if (batch.size() < kMinNumSensorSamplesInBatch) {
        GPS_LOG("#Warning,GBRO,numMeas(%{public}zu) < kMinNumSensorSamplesInBatch(%{public}d)", batch.size(),
                int(kMinNumSensorSamplesInBatch));
        return out;
    }
    std::vector<double> altitudes, temperatures;
    for (const AltitudeSample& s : batch) {
        altitudes.push_back(s.altitude);
        temperatures.push_back(s.temperature);
    }
    // The batch is dated by its first sample, and this time is what later gets compared with GNSS
    // and fix times.
    out.time = batch.front().time;
    out.altitude = extractStatistics(altitudes);
    out.temperature = extractStatistics(temperatures);
    return out;
}

// Replaces single-sample spikes by the line between their neighbours. A spike must jump by more
// than ten times the noise and jump back by as much. With noise 0.3 the threshold is 3 m: in 100,
// 104, 100 the middle becomes 100, while the step 100, 104, 104 is kept as a real change. The
// first and last samples are never altered.
QJGpsAltitudeFilter::BatchAltitudeVec
QJGpsAltitudeFilter::mitigateSpuriousSensorSamples(const BatchAltitudeVec& batch, double noise) {
    BatchAltitudeVec out = batch;
    const double threshold = 10 * noise;
    size_t i = 1;
    while (i + 1 < out.size()) {
        const AltitudeSample& p = out[i - 1];
        AltitudeSample& c = out[i];
        const AltitudeSample& q = out[i + 1];
        bool spike = false;
        // Needs strictly increasing times, which also keeps the divisor of the interpolation
        // positive. Samples with equal or reversed times are left alone.
        if (c.time - p.time > 0 && q.time - c.time > 0) {
            const double in = c.altitude - p.altitude, outJump = q.altitude - c.altitude;
            spike = (in > threshold && outJump < -threshold) || (in < -threshold && outJump > threshold);
        }
        if (!spike) {
            ++i;
            continue;
        }
        const double spur = c.altitude;
        c.altitude = p.altitude + (c.time - p.time) * (q.altitude - p.altitude) / (q.time - p.time);
        GPS_LOG_DEBUG(
            "GBRO,Altitude spur detected,t0,%{public}.3lf,alt0,%{public}.3lf,t1,%{public}.3lf,alt1,%{public}"
            ".3lf,t,%{public}.3lf,spur_alt,%{public}.3lf,alt,%{public}.3lf",
            p.time, p.altitude, q.time, q.altitude, c.time, spur, c.altitude);
        // The right neighbour has just served as a good reference, so it is not tested itself. It
        // becomes the left neighbour of the next candidate, and a repaired value is thus never
        // used as a reference.
        i += 2;
    }
    return out;
}

// --- one batch ----------------------------------------------------------------------------------------

QJGpsAltitudeFilter::FilteredAltitude
QJGpsAltitudeFilter::preFilteringOneBatchAltitude(const BatchAltitudeVec& batch) {
    FilteredAltitude result;
    BatchAltitudeVec kept;
    for (const AltitudeSample& s : batch) {
        // The range tests are negated so that NaN readings are dropped as well.
        if (!(s.temperature <= kMaxTemperature && s.temperature >= kMinTemperature)) {
            GPS_LOG("#Warning,GBRO,timestamp,%{public}.3lf,BarometerTemperature,%{public}.3lf,BeyondRange,"
                    "low,%{public}"
                    ".3lf,high,%{public}.3lf",
                    s.time, s.temperature, kMinTemperature, kMaxTemperature);
            continue;
        }
        if (!(s.altitude >= kMinAltitude && s.altitude <= kMaxAltitude)) {
            GPS_LOG("#Warning,GBRO,timestamp,%{public}.3lf,BarometricAltitude,%{public}.3lf,BeyondRange,low,%"
                    "{public}."
                    "3lf,high,%{public}.3lf",
                    s.time, s.altitude, kMinAltitude, kMaxAltitude);
            continue;
        }
        // A coarse check against the last stored GNSS altitude, whose valid flag is deliberately
        // not consulted: an altitude too poor for calibration still serves here. The barometric
        // value still contains its bias, hence the wide limit. A stored time of zero or less turns
        // the check off.
        if (fGnss.time > 0 && std::fabs(s.time - fGnss.time) < 300 &&
            std::fabs(s.altitude - fGnss.altitude) > kMaxBaroGnssDifference) {
            GPS_LOG("#Warning,GBRO,timestamp,%{public}.3lf,wrtGpsBaroAltitude,%{public}.3lf,GnssTime,%{"
                    "public}.3lf,"
                    "GnssAlt,%{public}.3lf,deltaH,%{public}.3lf,BeyondRange,%{public}.3lf",
                    s.time, s.altitude, fGnss.time, fGnss.altitude, s.altitude - fGnss.altitude,
                    kMaxBaroGnssDifference);
            continue;
        }
        kept.push_back(s);
    }
    const BatchAltitudeVec repaired =
        kept.size() > 4 ? mitigateSpuriousSensorSamples(kept, gSensorNoise) : kept;
    // These statistics supply the median for the outlier test. If too few samples are left they
    // are invalid, and so is any recount of a subset, so the batch is then rejected below.
    OneBatchMeasStatistics stats = extractBatchAltitudeStatistics(repaired);
    BatchAltitudeVec nearMedian;
    for (const AltitudeSample& s : repaired) {
        const double deviation = std::fabs(s.altitude - stats.altitude.median);
        if (deviation <= kMaxMedianDeviation) {
            nearMedian.push_back(s);
        } else {
            GPS_LOG("#Warning,GBRO,timestamp,%{public}.3lf,BarometricAltitude,%{public}.3lf,"
                    "DeviateFromMedian,%{public}"
                    ".3lf,by,%{public}.3lf,BeyondRange,%{public}.3lf",
                    s.time, s.altitude, stats.altitude.median, deviation, kMaxMedianDeviation);
        }
    }
    // Dropping outliers changes the statistics, so they are computed again. This can also leave
    // too few samples and invalidate the batch.
    if (nearMedian.size() != repaired.size())
        stats = extractBatchAltitudeStatistics(nearMedian);
    const bool batchValid = stats.altitude.valid && stats.temperature.valid;
    if (batchValid) {
        // The batch enters the window before the quality is judged, so it counts in its own
        // verdict. A valid batch that fails the verdict still fills the window for later ones.
        shiftLongTermAltMeasSlidingWindow(repaired);
        if (getExternalAltitudeQuality()) {
            result.valid = true;
            result.time = stats.time;
            result.altitude = stats.altitude.median;
            // Noise plus a tenth of the spread: std 0.2 m and range 1 m give 0.3 m. The range
            // makes a batch taken while climbing less certain, although its std hardly sees the
            // slope.
            result.uncertainty = stats.altitude.std + 0.1 * stats.altitude.range;
            result.temperature = stats.temperature.median;
            // The next batch's spike threshold follows the noise just measured: std 0.2 m makes it
            // 2 m.
            gSensorNoise = stats.altitude.std;
        }
    }
    GPS_LOG_DEBUG("GBRO,FilteredAlt,timestamp,%{public}.3lf,batchValid,%{public}d,measValid,%{public}d,alt,%{"
                  "public}.3f,"
                  "altUnc,%{public}.3f,temperature,%{public}.3f",
                  result.time, batchValid, result.valid, result.altitude, result.uncertainty,
                  result.temperature);
    return result;
}

void QJGpsAltitudeFilter::shiftLongTermAltMeasSlidingWindow(const BatchAltitudeVec& batch) {
    if (batch.empty()) {
        GPS_LOG("#Warning,GBRO,batchMeas.empty()");
        return;
    }
    // Age is counted back from the newest sample of this batch, not from a clock. A sample exactly
    // at the cutoff goes. Nothing looks for duplicates, so a batch handed over twice counts twice.
    const double cutoff = batch.back().time - kLongTermWindow;
    fLongTermAltWindow.erase(std::remove_if(fLongTermAltWindow.begin(), fLongTermAltWindow.end(),
                                            [cutoff](const AltitudeSample& s) { return s.time <= cutoff; }),
                             fLongTermAltWindow.end());
    fLongTermAltWindow.insert(fLongTermAltWindow.end(), batch.begin(), batch.end());
    GPS_LOG_DEBUG(
        "GBRO,Update Long Term Buffer,batchtime,%{public}.3lf,starttime,%{public}.3lf,fintime,%{public}.3lf,"
        "elementNumber,%{public}lu",
        batch.back().time, fLongTermAltWindow.front().time, fLongTermAltWindow.back().time,
        static_cast<unsigned long>(fLongTermAltWindow.size()));
}

bool QJGpsAltitudeFilter::getExternalAltitudeQuality() {
    // Until the window has filled, no batch yields a valid altitude, however good it is by itself.
    if (fLongTermAltWindow.size() < kMinNumSensorSamplesInWindow) {
        GPS_LOG_DEBUG("GBRO,SensorQuality,numMeas,%{public}zu,kMinNumSensorSamplesInWindow,%{public}zu",
                      fLongTermAltWindow.size(), kMinNumSensorSamplesInWindow);
        return false;
    }
    std::vector<double> altitudes;
    for (const AltitudeSample& s : fLongTermAltWindow)
        altitudes.push_back(s.altitude);
    const BatchDataStatistics w = extractStatistics(altitudes);
    // A stuck sensor (no range at all) is as useless as a noisy one.
    return w.valid && w.std < 3 && w.range > 0.1;
}

// --- bias and smoothed altitude -----------------------------------------------------------------------

void QJGpsAltitudeFilter::estimateAltitudeBiasViaKF(const FilteredAltitude& m) {
    GPS_LOG_DEBUG(
        "GBRO,UpdateBiasEstimator,estimatorTime,%{public}.3lf,updateTime,%{public}.3lf,init,%{public}d,"
        "converged,%{public}d,bias,%{public}.3f,biasVar,%{public}.3lf,sensorValidity,%{public}d,"
        "sensorTime,%{public}.3lf,sensorAlt,%{public}.3f,sensorUnc,%{public}.3f,gnssValidity,%{public}d,"
        "gnssTime,%{public}.3lf,gnssAlt,%{public}.3f,gnssUnc,%{public}.3f,dynamicsState,%{public}d",
        fBias.estimatorTime, fBias.updateTime, fBias.initialised, fBias.converged, fBias.bias, fBias.variance,
        m.valid, m.time, m.altitude, m.uncertainty, fGnss.valid, fGnss.time, fGnss.altitude,
        fGnss.uncertainty, fDynamicsState);
    // Prediction step. The bias is taken to drift at random, so its value stays and only its
    // variance grows with the time since the last valid batch. A batch that is not newer must not
    // shrink the variance, hence the test on dt.
    if (fBias.initialised && m.valid) {
        GPS_LOG_DEBUG(
            "GBRO,PropagateBiasEstimator,timestamp,%{public}.3lf,estimatorTime,%{public}.3lf,updateTime,%{"
            "public}.3lf,bias,%{public}.3f,biasVar,%{public}.3lf",
            m.time, fBias.estimatorTime, fBias.updateTime, fBias.bias, fBias.variance);
        const double dt = m.time - fBias.estimatorTime;
        if (dt > 0) {
            fBias.variance += dt * kBiasProcessNoise;
            fBias.estimatorTime = m.time;
        }
    }
    // A valid pair uses up the GNSS altitude even when the checks below refuse it. An invalid one
    // stays stored for the coarse check on the next batch.
    if (m.valid && fGnss.valid) {
        const double r = fGnss.uncertainty * fGnss.uncertainty + m.uncertainty * m.uncertainty;
        const double s = fBias.variance + r;
        if (std::fabs(fGnss.time - m.time) < 2 && s > 4) {
            // The bias is barometer minus GNSS, so it is subtracted from the barometric altitude
            // later. Keep the two signs together.
            const double z = m.altitude - fGnss.altitude;
            if (fBias.initialised) {
                const double y = z - fBias.bias;
                // Refuses a measurement more than about 3.2 standard deviations from the
                // prediction, so one bad GNSS altitude cannot drag the bias. With s = 25 the limit
                // is about 15.8 m.
                if (y * y < 10 * s) {
                    // The gain is the bias's share of the total variance. With variance 9 and r =
                    // 16, s is 25 and k is 0.36: an innovation of 5 m moves the bias by 1.8 m and
                    // cuts the variance to 5.76.
                    const double k = fBias.variance / s;
                    fBias.bias += k * y;
                    fBias.variance *= 1 - k;
                    fBias.updateTime = m.time;
                    // Two limits keep the flag from flickering: it is set below 1 m^2 and lost
                    // only above 25 m^2.
                    if (fBias.converged && fBias.variance > 25)
                        fBias.converged = false;
                    else if (!fBias.converged && fBias.variance < 1)
                        fBias.converged = true;
                } else {
                    GPS_LOG_DEBUG(
                        "GBRO,RejectFailedInnv,timeStamp,%{public}.3lf,sensorAlt,%{public}.3lf,sensorUnc,%{"
                        "public}.3f,GnssAlt,%{public}.3f,GnssUnc,%{public}.3f,bias,%{public}.3f,biasVar,%{"
                        "public}.3f",
                        m.time, m.altitude, m.uncertainty, fGnss.altitude, fGnss.uncertainty, fBias.bias,
                        fBias.variance);
                }
            } else {
                // Before initialisation every pair is blended in without the outlier gate,
                // weighted by the opposite variance. The bias must be computed first, because the
                // next line overwrites the variance it uses. The blended variance is smaller than
                // both inputs, so repeated pairs can bring it under 100 m^2, where the estimate
                // starts to count.
                fBias.bias = z * (fBias.variance / s) + fBias.bias * (r / s);
                fBias.variance = fBias.variance * r / s;
                if (fBias.variance < 100) {
                    fBias.initialised = true;
                    fBias.estimatorTime = fBias.updateTime = m.time;
                }
            }
        }
        // Each GNSS altitude serves at most one batch.
        fGnss = GnssAltitude{};
    }
    // An estimate left too long without GNSS is discarded rather than trusted. The next pair then
    // starts afresh, without the outlier gate that could have refused it.
    if (fBias.initialised && fBias.variance > kWorstTolerableKFVar) {
        GPS_LOG_DEBUG("GBRO,ResetBiasEstimator,timeStamp,%{public}.3lf,poorUncertainty,%{public}.3lf,"
                      "kWorstTolerableKFVar,%{public}.3f",
                      m.time, fBias.variance, kWorstTolerableKFVar);
        fBias = BiasEstimator{};
    }
}

QJGpsAltitudeFilter::SmoothedAltitude QJGpsAltitudeFilter::deriveSmoothedAltitude(const FilteredAltitude& m) {
    GPS_LOG_DEBUG(
        "GBRO,DeriveClientAltitude,timestamp,%{public}.3lf,estimatorInit,%{public}d,Converged,%{public}d,"
        "filterValid,%{public}d,sensorAlt,%{public}.3f,sensorUnc,%{public}.3f,bias,%{public}.3f,biasVar,%{"
        "public}.3lf",
        m.time, fBias.initialised, fBias.converged, m.valid, m.altitude, m.uncertainty, fBias.bias,
        fBias.variance);
    SmoothedAltitude out;
    if (!fBias.initialised || !m.valid)
        return out;
    // The two errors are treated as independent, so their variances add: uncertainty 3 m and bias
    // variance 16 m^2 give 5 m.
    const double u = std::sqrt(m.uncertainty * m.uncertainty + fBias.variance);
    if (u < kWorstSmoothedUncertainty) {
        out = SmoothedAltitude{m.time, m.altitude - fBias.bias, u, true};
        GPS_LOG_DEBUG(
            "GBRO,SmoothedAltitude,timestamp,%{public}.3lf,altitude,%{public}.3lf,Unc,%{public}.3lf",
            out.time, out.altitude, out.uncertainty);
    } else {
        GPS_LOG_DEBUG(
            "GBRO,CouldNOTSmooth,altitudeUncToolarge,timestamp,%{public}.3lf,filtUnc,%{public}.3lf,biasStd,%{"
            "public}.3lf,altUnc,%{public}.3lf,WorstUnc,%{public}.3lf",
            m.time, m.uncertainty, std::sqrt(fBias.variance), u, kWorstSmoothedUncertainty);
    }
    return out;
}

// Runs the whole chain for one batch. The order matters: the screening reads the stored GNSS
// altitude, which the bias step may then clear, and the smoothing needs the updated bias. A batch
// that is too short changes nothing, so the previous smoothed altitude stays in use; a longer one
// always replaces it, even with an empty result.
void QJGpsAltitudeFilter::updateWithAltitudeMeasurements(const BatchAltitudeVec& batch) {
    if (batch.size() < kMinNumSensorSamplesInBatch) {
        GPS_LOG_DEBUG("GBRO,timestamp,%{public}.3lf,numInBatch %{public}lu < kMinNumSensorSamplesInBatch",
                      batch.empty() ? 0.0 : batch.front().time, static_cast<unsigned long>(batch.size()));
        return;
    }
    const FilteredAltitude m = preFilteringOneBatchAltitude(batch);
    estimateAltitudeBiasViaKF(m);
    fSmoothed = deriveSmoothedAltitude(m);
}

// --- fixes --------------------------------------------------------------------------------------------

void QJGpsAltitudeFilter::updateDynamicsState(const QJDaemonLocation& fix) {
    // Follows the average speed to choose between two dynamics states. A negative speed counts as
    // missing and changes nothing.
    const double speed = fix.speed, time = fix.timestamp;
    if (speed < 0)
        return;
    if (!fSpeedFilterInitialised) {
        fSpeedFilterInitialised = true;
        fLastSpeedTime = time;
        // After a gap of more than 20 s the old average means little: the state falls back to 1,
        // and the next valid speed, not this one, seeds the filter.
        fFilteredSpeed = speed;
    } else if (time - fLastSpeedTime > 20) {
        fSpeedFilterInitialised = false;
        fLastSpeedTime = -1;
        fFilteredSpeed = 0;
        fDynamicsState = 1;
    } else {
        // Each fix moves the average by one percent of the difference, from 10 to 10.2 for a speed
        // of 30. Starting at 0 with a constant 30 it takes 69 fixes to pass 15 and enter state 2.
        // The return only below 8 prevents toggling around one limit.
        fFilteredSpeed = 0.99 * fFilteredSpeed + 0.01 * speed;
        fLastSpeedTime = time;
        if (fDynamicsState == 2 && fFilteredSpeed < 8)
            fDynamicsState = 1;
        else if (fDynamicsState == 1 && fFilteredSpeed > 15)
            fDynamicsState = 2;
    }
    GPS_LOG_DEBUG(
        "GBRO,Barometer-Dynamicss,TimeStamp,%{public}.3lf,Alt,%{public}.3f,Speed,%{public}.3f,FiltSpeed,%{"
        "public}.3f,Dynamics,%{public}d,smooth,%{public}d",
        time, double(fix.altitude), speed, fFilteredSpeed, fDynamicsState, fSmoothed.valid);
}

// State 2 accepts a looser vertical accuracy. The signal quality has no say here; it enters
// through the penalty that the caller adds.
bool QJGpsAltitudeFilter::canBeAppliedToBiasCalibration(const QJDaemonLocation& fix,
                                                        QJSignalQuality::Quality) const {
    const double vertical = fix.verticalAccuracy;
    return fDynamicsState == 2 ? vertical < 8.5 : vertical < 6.5;
}

// Takes in a fix and, if it can, turns it into a feedback fix with the smoothed altitude. The GNSS
// altitude is stored for the next batch even when the answer is false, except when one of the
// first three checks ends the call. True means that the whole fix has been rewritten.
bool QJGpsAltitudeFilter::getFeedBackLocation(QJDaemonLocation& fix, const QJMotionActivity& activity,
                                              bool isDpoOn, QJSignalQuality::Quality quality,
                                              bool altFeedbackInDriveEnabled) {
    const double vertical = fix.verticalAccuracy, horizontal = fix.horizontalAccuracy, time = fix.timestamp;
    const double speed = fix.speed, speedAccuracy = fix.speedAccuracy;
    // Missing accuracies, zero and NaN all fail these negated tests before any state is touched.
    if (!(vertical > 0) || !(horizontal > 0) || !(time > 0) || !(speedAccuracy > 0))
        return false;
    // Beyond 45 m/s the fix is left alone if the speed is well known or exceeds the limit by more
    // than its own uncertainty. 48 with accuracy 4 is refused, 48 with accuracy 6 is not.
    if ((speed > 45 && speedAccuracy < 5) || speed > speedAccuracy + 45) {
        GPS_LOG_DEBUG("GBRO,speed,%.1lf,unc,%.1lf", speed, speedAccuracy);
        return false;
    }
    if (fIsAirborne) {
        GPS_LOG_DEBUG("GBRO,fIsAirborne,1");
        return false;
    }
    // Must come before the calibration check, which reads the state set here.
    updateDynamicsState(fix);
    fGnss = GnssAltitude{time, double(fix.altitude), vertical, true};
    if (!canBeAppliedToBiasCalibration(fix, quality)) {
        fGnss.valid = false;
    } else {
        // A weak fix costs 20 m, and the cost fades over the stronger fixes after it: 18, 16.2,
        // 14.6 and so on. Altitude thus has to earn its way back after poor reception.
        const double qualityPenalty = quality < QJSignalQuality::kStrong ? 20.0 : fSignalQualityPenalty;
        fSignalQualityPenalty = 0.9 * qualityPenalty;
        // Works like a peak detector: a worse accuracy takes over at once, capped at 20 m, and a
        // better one has to wait for the decay. After 30 m the charge is 20, and a following fix
        // of 5 m is still charged 18.
        const double horizontalPenalty =
            horizontal > fHorizontalPenalty ? std::min(horizontal, 20.0) : fHorizontalPenalty;
        fHorizontalPenalty = 0.9 * horizontalPenalty;
        fGnss.uncertainty = vertical + qualityPenalty + horizontalPenalty;
        // Above 10 m the altitude is unfit for calibration, unless the bias is known even less
        // well. An uncertainty of 12 m is still used when the bias variance is above 144 m^2.
        if (fGnss.uncertainty > 10 &&
            !(fBias.initialised && fGnss.uncertainty * fGnss.uncertainty < fBias.variance))
            fGnss.valid = false;
    }
    GPS_LOG_DEBUG(
        "GBRO,GpsUpdate,TimeStamp,%{public}.3lf,GpsAlt,%{public}.3f,VertUnc,%{public}.3f,GPSQuality,%{public}"
        "d,validity,%{public}d,DynamicState,%{public}d,isGpsValid,%{public}d",
        time, fGnss.altitude, fGnss.uncertainty, int(quality), fGnss.valid, fDynamicsState, fGnss.valid);
    // The smoothed altitude carries the time of its batch's first sample, so batches must arrive
    // often enough to stay within 1.5 s of the fixes. The negated test also refuses a NaN time.
    if (!fSmoothed.valid || !(std::fabs(fSmoothed.time - time) <= 1.5))
        return false;
    // Altitude and vertical accuracy are written before the driving checks, so the caller sees
    // them even if one of those returns false.
    fix.altitude = fSmoothed.altitude;
    fix.verticalAccuracy = fSmoothed.uncertainty;
    if (!altFeedbackInDriveEnabled) {
        // Tests the fix's own speed, not the filtered one, so a single fast fix is enough to
        // withhold feedback.
        if (speed > 20) {
            GPS_LOG_DEBUG("GBRO,no feedback,movingAverageSpeed > %{public}.3lf", 20.0);
            return false;
        }
        if (activity.isDriving() && (isDpoOn || quality > QJSignalQuality::kStrong)) {
            GPS_LOG_DEBUG("GBRO,no feedback,driving,signalQuality,%{public}d,isDpoOn,%{public}d",
                          int(quality), isDpoOn);
            return false;
        }
    }
    GPS_LOG_DEBUG("GBRO,ApplySmoothing,TimeStamp,%{public}.3lf,TimeSeparation,%{public}.2f,GpsAlt,%{public}."
                  "3f,VertUnc,%{"
                  "public}.3f",
                  time, time - fSmoothed.time, fSmoothed.altitude, fSmoothed.uncertainty);
    double latitude = 0, longitude = 0;
    // The result is dated one second after the input, and the same 1.0 goes in here with speed and
    // course to obtain the position for that time. The altitude passed is already the smoothed
    // one.
    fDistanceCalc->offsetLocation(latitude, longitude, double(fix.coordinate.latitude),
                                  double(fix.coordinate.longitude), double(fix.altitude), 1.0, speed,
                                  double(fix.course));
    fix.coordinate.latitude = latitude;
    fix.coordinate.longitude = longitude;
    fix.timestamp = time + 1.0;
    // Ten times the accuracy, 5 m becoming 50 m, so a consumer that weighs by accuracy takes the
    // altitude from this fix and little of its position.
    fix.horizontalAccuracy = horizontal * 10;
    return true;
}
