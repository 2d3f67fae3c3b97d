/*
 * Collects statistics over one compass session and hands them on as a metric. Starting clears the
 * old state and registers callbacks with the sensor sources; the callbacks fold samples into the
 * session record and a set of counters. Stopping unregisters them and turns the counters into
 * means and percentages, and submitting passes on a session that lasted long enough, then clears
 * everything. The calls therefore belong in the order start, stop, submit, each doing its work
 * inside QJMotionCore::runSync. With the platform sources, gyro calibration data is added
 * afterwards on the main silo, just before the metric is submitted.
 */
#include "Daemon/Motion/SensorCalibration/QJCompassSessionStatsCollector.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabaseProtocol.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMagnetometer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace {
// Totals for the whole process, shared by all collectors and untouched by reset(). gStarted grows
// with each start(), gSubmitted with each session that met the minimum duration, even if the
// sources have no submit function.
std::atomic<int> gSubmitted{0};
std::atomic<int> gStarted{0};

// A mask rather than a bit index: 8 selects bit 3 of the capability word.
constexpr uint64_t kCoprocessorCompassBit = 8;
// The gyro's age is counted in whole periods of this length, rounded down: 75 days are 2.5 periods
// and give 2.
constexpr double kGyroAgePeriod = 2592000; // 30 days

// The compass's lines, repeated in the legacy log.
#define SESSION_LOG(format, ...)                                                                             \
    QJ_COMMON_LOG(QJCompassLogHandle(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

// Lets the loops over i reach the named fields of a rotation rate. An index other than 0 or 1
// means z, so callers keep to 0 to 2.
float& axis(QJMotionTypeRotationRate& v, int i) {
    return i == 0 ? v.x : i == 1 ? v.y : v.z;
}

float axis(const QJMotionTypeRotationRate& v, int i) {
    return i == 0 ? v.x : i == 1 ? v.y : v.z;
}

// Rounds to the nearest whole percent, and gives 0 for an empty whole instead of dividing by zero.
// Shares are rounded one by one and need not add up to 100: three equal thirds are 33 each.
uint32_t percent(int part, int whole) {
    return whole > 0 ? uint32_t(std::roundf(float(part) / float(whole) * 100.0f)) : 0u;
}

// Works on its own copy of the session and makes synchronous calls to the gyro database. A
// disabled database service does not hold the metric back: stats then stays empty, addGyroData()
// changes nothing, and the session is submitted without gyro data.
void submitWithGyroData(QJDaemonStats_Type::CompassSession session) {
    SESSION_LOG("collecting gyro data for %s", session.metric.bundleId.c_str());
    auto vendor = QJServiceVendor::sharedInstance();
    std::shared_ptr<QJGyroCalibrationDatabaseProtocol> database;
    if (vendor && vendor->isServiceEnabled("QJGyroCalibrationDatabase"))
        database = vendor->proxyForService<QJGyroCalibrationDatabaseProtocol>("QJGyroCalibrationDatabase");
    std::optional<QJGyroCalibrationStatsAnswer> stats;
    int32_t maxTemperature = -1;
    if (database) {
        QJGyroCalibrationStatsAnswer outputs;
        // The answer object is also the argument of the query, so it is filled first from the
        // session's gyro fields: the factory values go into current, the others into delta.
        for (int i = 0; i < 3; ++i) {
            axis(outputs.current.bias, i) = session.gyroFactoryBias[i];
            axis(outputs.current.slope, i) = session.gyroFactorySlope[i];
            axis(outputs.current.l2Error, i) = session.gyroFactoryL2Error[i];
            axis(outputs.delta.bias, i) = session.gyroDeltaBias[i];
            axis(outputs.delta.slope, i) = session.gyroDeltaSlope[i];
            axis(outputs.delta.l2Error, i) = session.gyroDynamicL2Error[i];
        }
        stats = database->syncgetGyroStatsWithBias(outputs, false, true);
        maxTemperature = database->syncgetMaxDynamicTemperature();
    }
    PVAbsoluteTime manufactured = 0;
    std::optional<double> manufactureDate;
    // The date is used only if the platform reports one; otherwise the optional stays empty and
    // the age becomes -1.
    if (QJPlatformInfo::getManufactureDate(manufactured))
        manufactureDate = double(manufactured);
    QJCompassSessionStatsCollector::addGyroData(session, stats, maxTemperature, manufactureDate,
                                                double(PVAbsoluteTimeGetCurrent()));
    SESSION_LOG("submitting metric session (CompassSession) for %s", session.metric.bundleId.c_str());
    QJDaemonStats::instance().submitMetric(session);
}

} // namespace

// A non-null pointer here means that the callback is registered with its source. start() uses this
// to avoid registering twice, and stop() to remove only what was added.
struct QJCompassSessionStatsCollector::Dispatchers {
    std::unique_ptr<CallbackDispatcher<QJMagnetometer::Sample>> magnetometer;
    std::unique_ptr<CallbackDispatcher<QJCompass_Type::Sample>> compass;
    std::unique_ptr<CallbackDispatcher<QJMotionCoprocessorInterface::CompassCalibration>> calibration;
    std::unique_ptr<CallbackDispatcher<QJMotionCoprocessorInterface::MotionState>> activity;
};

QJCompassSessionStatsCollector::Sources QJCompassSessionStatsCollector::Sources::platform() {
    Sources sources;
    sources.magnetometer = QJMagnetometer::instance();
    sources.compass = QJCompass::instance();
    sources.coprocessorCompass = (QJPlatformInfo::motionCaps().word & kCoprocessorCompassBit) != 0;
    // Without the coprocessor bit these two sources are not filled in, and start() returns before
    // it looks at them.
    if (sources.coprocessorCompass) {
        sources.calibration = QJSPU::instance(false);
        sources.activity = QJMotionCoprocessorInterface::instance();
    }
    sources.now = [] { return double(PVAbsoluteTimeGetCurrent()); };
    // The compass is looked up at each call rather than kept, and 0 stands in when there is none.
    sources.keyboardState = [] {
        QJCompass* compass = QJCompass::instance();
        return compass ? compass->keyboardState() : 0;
    };
    sources.submit = [](QJDaemonStats_Type::CompassSession session) {
        // The closure owns a copy of the session, because submit() resets the collector right
        // after this call, possibly before the main silo has run the work.
        QJSilo::main()->async([session] { submitWithGyroData(session); });
    };
    return sources;
}

// Starts the range at this value instead of widening it, so the initial min and max drop out. The
// value still counts towards the mean: open(3) then add(5) gives count 2, sum 8, min 3, max 5.
void QJCompassSessionStatsCollector::Quality::open(float q) {
    ++count;
    sum += q;
    min = max = q;
}

void QJCompassSessionStatsCollector::Quality::add(float q) {
    ++count;
    sum += q;
    max = std::max(max, q);
    min = std::min(min, q);
}

QJCompassSessionStatsCollector::QJCompassSessionStatsCollector()
    : QJCompassSessionStatsCollector(Sources::platform()) {}

QJCompassSessionStatsCollector::QJCompassSessionStatsCollector(Sources sources)
    : fSources(std::move(sources)), fDispatchers(std::make_unique<Dispatchers>()) {}

// The registered callbacks hold a raw pointer to this object, so they must be removed before its
// members go. A session that was not submitted by now is lost.
QJCompassSessionStatsCollector::~QJCompassSessionStatsCollector() {
    stop();
}

void QJCompassSessionStatsCollector::reset() {
    fSession = QJDaemonStats_Type::CompassSession{};
    // 6 marks that no sample has arrived yet. onCompass() recognises the first sample by it, and
    // as a last state it equals neither 2 nor 5, so the first calibration report after a reset
    // counts no transition.
    fLastSampleLevel = 6;
    fLastState = fFirstState = 6;
    f3dTo2d = f2dTo3d = 0;
    f2d = Quality{};
    f3d = Quality{};
    fSamplesWithQuality = f2dSamples = fUncalibratedSamples = 0;
    fActivityCounts.fill(0);
    fActivityNotifications = 0;
}

// Calling this again without stop() drops the data gathered so far and begins a new session, but
// keeps the existing registrations, since each one is made only while its pointer is null.
void QJCompassSessionStatsCollector::start(const std::string& bundleId) {
    QJMotionCore::runSync([this, bundleId] {
        reset();
        SESSION_LOG("starting metric session (CompassSession) for %s", bundleId.c_str());
        // Set before any callback is registered, because onCompass() ignores samples while the
        // session is not valid.
        fSession.metric.valid = true;
        fSession.metric.timestamp = fSources.now ? fSources.now() : 0.0;
        fSession.metric.bundleId = bundleId;
        fSession.coverKeyboardState = fSources.keyboardState ? fSources.keyboardState() : 0;
        ++gStarted;
        Dispatchers& d = *fDispatchers;
        if (fSources.magnetometer && !d.magnetometer) {
            // The callback captures nothing and finds the collector through the context pointer,
            // so the collector must stay at its address until stop() has removed the dispatcher.
            d.magnetometer = std::make_unique<CallbackDispatcher<QJMagnetometer::Sample>>(
                [](const QJMagnetometer::Sample* s, void* context) {
                    static_cast<QJCompassSessionStatsCollector*>(context)->onMagnetometer(
                        s->field.x, s->field.y, s->field.z);
                },
                this);
            fSources.magnetometer->addDispatcher(0, d.magnetometer.get(), 0.025);
        }
        if (fSources.compass && !d.compass) {
            d.compass = std::make_unique<CallbackDispatcher<QJCompass_Type::Sample>>(
                [](const QJCompass_Type::Sample* s, void* context) {
                    static_cast<QJCompassSessionStatsCollector*>(context)->onCompass(*s);
                },
                this);
            fSources.compass->addDispatcher(0, d.compass.get(), 0.025);
        }
        // Calibration reports and activity are used only with the coprocessor compass; the
        // magnetometer and the compass above are registered either way.
        if (!fSources.coprocessorCompass)
            return;
        if (fSources.calibration && !d.calibration) {
            d.calibration =
                std::make_unique<CallbackDispatcher<QJMotionCoprocessorInterface::CompassCalibration>>(
                    [](const QJMotionCoprocessorInterface::CompassCalibration* r, void* context) {
                        static_cast<QJCompassSessionStatsCollector*>(context)->onCalibrationReport(
                            r->report, sizeof r->report);
                    },
                    this);
            fSources.calibration->addDispatcher(QJMotionCoprocessorInterface::kCompassCalibration,
                                                d.calibration.get(), -1.0);
        }
        if (fSources.activity && !d.activity) {
            d.activity = std::make_unique<CallbackDispatcher<QJMotionCoprocessorInterface::MotionState>>(
                [](const QJMotionCoprocessorInterface::MotionState* m, void* context) {
                    QJMotionActivity activity;
                    QJMotionStateUtils::toMotionActivity(activity, *m);
                    static_cast<QJCompassSessionStatsCollector*>(context)->onActivity(
                        int32_t(activity.type), int32_t(activity.confidence));
                },
                this);
            fSources.activity->addDispatcher(QJMotionCoprocessorInterface::kMotionState, d.activity.get(),
                                             0.025);
        }
    });
}

// Also run by the destructor, so it has to cope with a collector that was never started: null
// dispatchers are skipped, and no end time is set while the session is not valid.
void QJCompassSessionStatsCollector::stop() {
    QJMotionCore::runSync([this] {
        Dispatchers& d = *fDispatchers;
        if (d.magnetometer) {
            // Removal comes before the reset, as the source was given a raw pointer to the
            // dispatcher and must not be left with it once the object is destroyed.
            fSources.magnetometer->removeDispatcher(0, d.magnetometer.get());
            d.magnetometer.reset();
        }
        if (d.compass) {
            fSources.compass->removeDispatcher(0, d.compass.get());
            d.compass.reset();
        }
        if (d.calibration) {
            fSources.calibration->removeDispatcher(QJMotionCoprocessorInterface::kCompassCalibration,
                                                   d.calibration.get());
            d.calibration.reset();
        }
        if (d.activity) {
            fSources.activity->removeDispatcher(QJMotionCoprocessorInterface::kMotionState, d.activity.get());
            d.activity.reset();
        }
        QJDaemonStats_Type::CompassSession& s = fSession;
        if (fSources.coprocessorCompass) {
            s.quality2DMin = f2d.min;
            s.quality2DMax = f2d.max;
            // With no quality recorded the mean keeps its initial value rather than becoming 0
            // divided by 0.
            if (f2d.count > 0)
                s.quality2DMean = f2d.sum / float(f2d.count);
            s.quality3DMin = f3d.min;
            s.quality3DMax = f3d.max;
            if (f3d.count > 0)
                s.quality3DMean = f3d.sum / float(f3d.count);
            // Still 6 if the session's first compass sample carried no quality, or if there was no
            // sample.
            s.initState = fFirstState;
            s.num2dTo3dTransitions += f2dTo3d;
            s.num3dTo2dTransitions += f3dTo2d;
            // Both shares are of the samples that had a quality, not of all samples. With 200 such
            // samples, 50 at level 2 and 10 at level 0, they are 25 and 5; the remaining 70
            // percent is not reported here.
            s.percentSession2D = percent(f2dSamples, fSamplesWithQuality);
            s.percentSessionUncalibrated = percent(fUncalibratedSamples, fSamplesWithQuality);
        }
        // A negative end time means that the session is still open, so a time once recorded is
        // kept if stop() runs again.
        if (s.metric.valid && s.timestampEnd < 0) {
            s.timestampEnd = fSources.now ? fSources.now() : 0.0;
            SESSION_LOG("ending metric session (CompassSession) for %s", s.metric.bundleId.c_str());
        }
        // The order must match the bin numbers chosen in onActivity(). Bins 3 and 6 exclude each
        // other, so percentSessionDriving leaves out the high-confidence driving. The divisor
        // includes notifications that fell in no bin: 6 static ones out of 10 give 60 percent
        // still, even if the other 4 were not classified.
        uint32_t* shares[7] = {&s.percentSessionOther,      &s.percentSessionStill,
                               &s.percentSessionPedestrian, &s.percentSessionDriving,
                               &s.percentSessionCycling,    &s.percentSessionIndoor,
                               &s.percentSessionDrivingHC};
        for (size_t i = 0; i < 7; ++i)
            *shares[i] = percent(fActivityCounts[i], fActivityNotifications);
    });
}

void QJCompassSessionStatsCollector::submit() {
    QJMotionCore::runSync([this] {
        if (!fSession.metric.valid)
            return;
        // Needs the end time that stop() records. A session of exactly kMinimumDuration is passed
        // on; a shorter one is dropped without being counted.
        if (fSession.timestampEnd - fSession.metric.timestamp >= kMinimumDuration) {
            ++gSubmitted;
            if (fSources.submit)
                fSources.submit(fSession);
        }
        // Done for dropped sessions too. It also clears the valid flag, so a second submit() does
        // nothing and compass samples are ignored until the next start().
        reset();
    });
}

void QJCompassSessionStatsCollector::onMagnetometer(float x, float y, float z) {
    // The magnitude is cut to a whole number before it is compared: a field of (10, 10, 10) has
    // length 17.32 and counts as 17. A NaN fails both comparisons and leaves the range alone.
    const float m = std::trunc(std::sqrt(x * x + y * y + z * z));
    if (m > fSession.maxMagnetometerMagnitude)
        fSession.maxMagnetometerMagnitude = m;
    if (m < fSession.minMagnetometerMagnitude)
        fSession.minMagnetometerMagnitude = m;
}

void QJCompassSessionStatsCollector::onCompass(const QJCompass_Type::Sample& sample) {
    if (!fSession.metric.valid)
        return;
    QJDaemonStats_Type::CompassSession& s = fSession;
    const int32_t level = sample.compass.calibrationLevel;
    const float q = sample.coprocessorValue;
    // First sample of the session: it sets the starting accuracy and level. The starting state is
    // taken only when the sample has a quality, which means a value above -1.
    if (fLastSampleLevel == 6) {
        s.initAccuracy = sample.compass.accuracy;
        s.achievedCalibration = level;
        if (q > -1) {
            fFirstState = level;
            // The first quality opens its state's range, whatever the range's start values.
            if (level == 5)
                f3d.open(q);
            else if (level == 2)
                f2d.open(q);
            // Gives the calibration reports a state to compare with: after a first sample at level
            // 2, a report with state 5 already counts as a 2D to 3D transition.
            fLastState = level;
        }
    }
    // Level 5 and other levels are counted only in the total, which is the divisor for the two
    // percentages in stop().
    if (q > -1) {
        ++fSamplesWithQuality;
        if (level == 0)
            ++fUncalibratedSamples;
        else if (level == 2)
            ++f2dSamples;
    }
    s.isLocationAvailable = s.isLocationAvailable || sample.hasGeomagneticModel;
    s.achievedCalibration = std::max(s.achievedCalibration, level);
    // Counts each drop to 0 or below once, not each sample spent there. The marker 6 is above 0,
    // so a session that begins uncalibrated counts as one: levels 0, 0, 2, 0 give 2.
    if (level <= 0 && (fLastSampleLevel > 0 || s.uncalibrations == 0))
        ++s.uncalibrations;
    // The sample's rotation comes from the gyroscope: degrees past 32 bits are clamped, NaN is 0.
    s.gyroMagnitudeMax =
        std::max(s.gyroMagnitudeMax,
                 PVSaturateRoundToInteger<int32_t>(double(sample.rotationMagnitude) * 180.0 / M_PI));
    // Must come last: the first-sample test and the drop test above both need the level of the
    // previous sample.
    fLastSampleLevel = level;
}

void QJCompassSessionStatsCollector::onCalibrationReport(const uint8_t* report, size_t length) {
    // The quality is a 4-byte float at offset 41, so its last byte is at 44 and a report needs at
    // least 45 bytes. Shorter ones are ignored whole.
    if (length < 45)
        return;
    // Read as signed, so a byte of 0xFF is state -1 and not 255.
    const int state = int8_t(report[1]);
    float q = 0;
    // Offset 41 is not a multiple of 4, so the float is copied out byte by byte instead of being
    // read through a pointer.
    std::memcpy(&q, report + 41, sizeof q);
    // Only a direct change between 5 and 2 counts. The sequence 5, 0, 2 adds nothing, because the
    // last state is 0 when 2 arrives.
    if (state != fLastState) {
        if (fLastState == 5 && state == 2)
            ++f3dTo2d;
        else if (fLastState == 2 && state == 5)
            ++f2dTo3d;
    }
    // Every report in state 2 or 5 feeds that state's quality range, whether or not the state has
    // just changed.
    if (state == 2)
        f2d.add(q);
    else if (state == 5)
        f3d.add(q);
    fLastState = state;
}

void QJCompassSessionStatsCollector::onActivity(int32_t type, int32_t confidence) {
    // Counted before the type is classified, so that the shares in stop() are taken over all
    // notifications.
    ++fActivityNotifications;
    int bin = -1;
    // The tests run in order and the first match decides, so a notification lands in at most one
    // bin. Confidence matters only for vehicles, where it picks between bins 6 and 3.
    if (QJMotionActivity::isTypeInVehicle(type))
        bin = confidence == QJMotionActivity::kConfidenceHigh ? 6 : 3;
    else if (QJMotionActivity::isTypePedestrian(type) || type == 100)
        bin = 2;
    else if (QJMotionActivity::isTypeStatic(type))
        bin = 1;
    else if (type == QJMotionActivity::kTypeMoving)
        bin = 0;
    else if (QJMotionActivity::isTypeCycling(type))
        bin = 4;
    else if (QJMotionActivity::isTypeIndoorPedestrian(type))
        bin = 5;
    if (bin >= 0)
        ++fActivityCounts[size_t(bin)];
}

void QJCompassSessionStatsCollector::addGyroData(QJDaemonStats_Type::CompassSession& s,
                                                 const std::optional<QJGyroCalibrationStatsAnswer>& stats,
                                                 int32_t maxDynamicTemperature,
                                                 std::optional<double> manufactureDate, double now) {
    // Without a valid answer the session keeps its gyro fields as they were, and gyroDataValid is
    // not set here.
    if (!stats || !stats->valid)
        return;
    const QJGyroCalibrationStats& factory = stats->current;
    const QJGyroCalibrationStats& dynamic = stats->delta;
    for (int i = 0; i < 3; ++i) {
        s.gyroFactoryBias[i] = axis(factory.bias, i);
        s.gyroFactorySlope[i] = axis(factory.slope, i);
        s.gyroFactoryL2Error[i] = axis(factory.l2Error, i);
        // The delta fields hold dynamic minus factory, so a dynamic bias of 0.5 against a factory
        // bias of 0.3 is stored as 0.2. The L2 error below is the dynamic value itself, not a
        // difference.
        s.gyroDeltaBias[i] = axis(dynamic.bias, i) - axis(factory.bias, i);
        s.gyroDeltaSlope[i] = axis(dynamic.slope, i) - axis(factory.slope, i);
        s.gyroDynamicL2Error[i] = axis(dynamic.l2Error, i);
    }
    // The platform's manufacture date is outside input: an age past int32 (or NaN) is unknown, as no date.
    s.gyroAge =
        manufactureDate
            ? PVTruncateToInteger<int32_t>(std::floor((now - *manufactureDate) / kGyroAgePeriod)).value_or(-1)
            : -1;
    s.gyroDynamicMaxTemp = maxDynamicTemperature;
    s.gyroDataValid = true;
}

int QJCompassSessionStatsCollector::submittedCount() {
    return gSubmitted.load();
}

int QJCompassSessionStatsCollector::startedCount() {
    return gStarted.load();
}
