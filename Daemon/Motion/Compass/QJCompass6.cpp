/*
 * Computes compass samples on the host from raw magnetometer data. The magnetometer callback is
 * the clock: on each sample it polls the latest gravity from device motion or the accelerometer,
 * feeds both to the calculator, and publishes what the calculator returns. The calculator and the
 * sensor dispatchers exist from start() to stop(), and the hooks drop their input while there is
 * no calculator. Bias requests go out to the calibration database through links given to the
 * calculator, and the database's notifications come back through onDatabaseNotification. FLT_MAX
 * in fGravity[0] marks that no gravity is known yet.
 */
#include "Daemon/Motion/Compass/QJCompass6.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassCalculator.h"
#include "Daemon/Motion/Compass/QJCompassDatabaseProtocol.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Daemon/Motion/Compass/QJCompassLogRecords.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackDropNullDelegate.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cfloat>
#include <cmath>

// The compass's lines: unified log and, when it is on, the legacy log.
#define COMPASS_LOG(type, format, ...)                                                                       \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr double kDefaultInterval = 0.01;
constexpr double kMinimumInterval = 0.001;

// Answers null without a shared universe, so callers must test the proxy before each use.
std::shared_ptr<QJCompassDatabaseProtocol> databaseService() {
    auto universe = QJMotionCore::sharedUniverse();
    return universe ? universe->vendor()->proxyForService<QJCompassDatabaseProtocol>("QJCompassDatabase")
                    : nullptr;
}

} // namespace

QJCompass6::Environment QJCompass6::Environment::platform() {
    Environment e;
    e.magnetometer = QJMagnetometer::instance();
    e.accelerometer = QJAccelerometer::instance();
    e.deviceMotion = QJDeviceMotion::instance();
    // Looks the magnetometer up at the time of the call instead of holding on to a pointer.
    e.resetMagnetometerDac = [] {
        if (QJMagnetometer* m = QJMagnetometer::instance())
            m->resetCompassDac();
    };
    e.runningInDaemon = QJMotionCore::isInDaemon();
    return e;
}

QJCompass6::QJCompass6(Environment environment, const QJMotionSettings* settings)
    : QJCompass(environment.runningInDaemon, settings), fEnvironment(std::move(environment)),
      fSettings(settings) {
    // Only the first component carries the marker; onMagnetometerData tests it before feeding the
    // calculator.
    fGravity[0] = FLT_MAX;
    fGravity[1] = fGravity[2] = 0;
    std::shared_ptr<const QJMotionSettings> owned;
    if (!settings) {
        owned = QJMotionCore::getSettings();
        settings = owned.get();
    }
    bool ignoreGyro = false;
    if (settings) {
        settings->getBool("DumpCompassCalibrationDatabaseOnCompassStart", fDumpDatabaseOnStart);
        settings->getBool("CompassIgnoreGyro", ignoreGyro);
        double interval = kDefaultInterval;
        if (settings->getDouble("CompassInterval", interval)) {
            // 0 or less would divide by zero in the "no event" limit; below 1 ms (faster than any
            // magnetometer) the rate and the sample counts of the windows overflow their integers.
            if (std::isfinite(interval) && interval >= kMinimumInterval && interval <= 10)
                fMagnetometerInterval = interval;
            else
                COMPASS_LOG(kPVLogTypeError, "CompassInterval %f is not a positive interval; using %.3f s",
                            interval, kDefaultInterval);
        }
    }
    // Without device motion the gyro cannot be used, and start() then takes gravity from the
    // accelerometer.
    fUseGyro = !ignoreGyro && fEnvironment.deviceMotion != nullptr;
    // The number of magnetometer samples in about 1.5 s: 150 at 0.01 s, 75 at 0.02 s. Rounding
    // down gives 0 for intervals above 1.5 s, so there the first sample without a result already
    // triggers the notice.
    fNoEventLimit = uint32_t(std::floor(1.5 / fMagnetometerInterval));
    if (fEnvironment.useDatabaseService) {
        fDatabaseClient = QJCompassDatabase_Type::Client::create(
            [](int, const QJCompassDatabase_Type::Notification& n,
               const QJCompassDatabase_Type::NotificationData& d, void* context) {
                // The notification is handled on the motion thread, which also runs the
                // calculator; runSync waits, so the reference captures stay valid.
                QJMotionCore::runSync(
                    [&] { static_cast<QJCompass6*>(context)->onDatabaseNotification(n, d); });
            },
            this, QJMotionCore::sharedUniverse());
    }
    COMPASS_LOG(kPVLogTypeDefault, "Legacy compass, interval (%{public}.3f) gyro (%{public}d)",
                fMagnetometerInterval, int(fUseGyro));
}

QJCompass6::~QJCompass6() {
    // The base destructor does not stop the variant, so it happens here. It must come before the
    // client is dropped, because stop() unregisters through it.
    stop();
    fDatabaseClient.reset();
}

void QJCompass6::start(bool coverAttached) {
    COMPASS_LOG(kPVLogTypeDefault, "Legacy compass started. Cover attached %{public}d", int(coverAttached));
    if (fDumpDatabaseOnStart && fEnvironment.runningInDaemon && fEnvironment.useDatabaseService) {
        if (auto db = databaseService()) {
            // A reply needs a delegate and a silo to come back to; the dump's lives for the process.
            db->registerDelegate(QJCallbackDropNullDelegate::forProcess(), QJMotionCore::sharedUniverse()->silo());
            // The dump is named after the current absolute time in whole seconds. The name is
            // copied into the reply block, which may run after this function has returned.
            char identifier[32];
            std::snprintf(identifier, sizeof identifier, "%.0f", PVAbsoluteTimeGetCurrent());
            const std::string id = identifier;
            db->dumpDatabaseWithReply(id, [id](std::string) {
                COMPASS_LOG(kPVLogTypeDefault, "Compass calibration database dumped as %{public}s",
                            id.c_str());
            });
        }
    }
    // A repeated start on a running compass keeps the calculator and what it has learned. A
    // changed coverAttached therefore takes effect only after a stop(), which the cover restart in
    // the base performs.
    if (!fCalculator) {
        fCalculator =
            std::make_unique<QJCompassCalculator>(fMagnetometerInterval, fUseGyro, coverAttached, fSettings);
        QJCompassCalculator::DatabaseLink link;
        if (fEnvironment.useDatabaseService) {
            // The proxy is fetched for each request, and a request is dropped when there is none.
            // Nothing is returned here; the calculator hears from the database through
            // onDatabaseNotification.
            link.getBias = [](const QJMotionTypeMagneticField& f, const QJMotionTypeAcceleration& a) {
                if (auto db = databaseService())
                    db->getBiasWithMagneticField(f, a);
            };
            link.setBias = [](const QJMotionTypeVector3& b, const QJMotionTypeMagneticField& f, int32_t level,
                              float magnitude, float inclination) {
                if (auto db = databaseService())
                    db->setBias(b, f, level, magnitude, inclination);
            };
        } else if (fLookupForTesting) {
            // Capturing this is fine for the lifetime involved, since this object owns the
            // calculator that holds the link.
            link.getBias = [this](const QJMotionTypeMagneticField& f, const QJMotionTypeAcceleration&) {
                fLookupForTesting(f);
            };
        }
        fCalculator->setDatabaseLink(std::move(link));
    }
    if (fDatabaseClient)
        for (int n : {0, 1, 2})
            fDatabaseClient->registerForNotification(QJCompassDatabase_Type::Notification(n));
    if (fUseGyro && !fDeviceMotionPoll) {
        // Join the 9-axis device motion only while another client runs it: a compass that started it
        // would be held running by the 9-axis service (its own client), and that service by it.
        uint32_t mode = 3;
        // Mode 7 is preferred over 15 when both run. The choice is made when the poll is created
        // and stays until stop(), even if the other client of that mode leaves or a new one
        // arrives.
        if (fEnvironment.deviceMotion->isSensorFusionRunning(7))
            mode = 7;
        else if (fEnvironment.deviceMotion->isSensorFusionRunning(15))
            mode = 15;
        // The dispatcher does not call back; onMagnetometerData polls it, so motion data is read
        // at the magnetometer's pace.
        fDeviceMotionPoll = std::make_unique<SingleSamplePollDispatcher<QJDeviceMotion::Sample>>();
        fDeviceMotionPoll->setProperties(std::make_shared<QJDeviceMotionProperties>(mode));
        fEnvironment.deviceMotion->addDeviceMotionDispatcher(fDeviceMotionPoll.get(), fMotionInterval,
                                                             mode != 3);
        COMPASS_LOG(kPVLogTypeDefault, "Compass is requesting device motion with mode %{public}#x", mode);
    } else if (!fUseGyro && !fAccelerometerPoll && fEnvironment.accelerometer) {
        fAccelerometerPoll = std::make_unique<SingleSamplePollDispatcher<QJAccelerometer::Sample>>();
        fEnvironment.accelerometer->addDispatcher(0, fAccelerometerPoll.get(), fMotionInterval);
    }
    // Added last, so that the calculator and the gravity source are in place before the first
    // sample arrives.
    if (!fMagnetometerDispatcher && fEnvironment.magnetometer) {
        fMagnetometerDispatcher = std::make_unique<CallbackDispatcher<QJMagnetometer::Sample>>(
            [](const QJMagnetometer::Sample* s, void* context) {
                static_cast<QJCompass6*>(context)->onMagnetometerData(*s);
            },
            this);
        fEnvironment.magnetometer->addDispatcher(0, fMagnetometerDispatcher.get(), fMagnetometerInterval);
    }
    // The counters begin anew with each start, including a repeated one, so the no-event notice
    // can be sent once more.
    fSampleCount = 0;
    fNoEventNotified = false;
    fLastAlignment = false;
    fAccuracyValid = false;
}

// Each step checks its pointer, so a second call, as from the destructor after a normal stop, does
// nothing harmful. Dispatchers are removed from their sensors before they are freed, because the
// sensors were given raw pointers.
void QJCompass6::stop() {
    COMPASS_LOG(kPVLogTypeDefault, "Legacy compass stopped.");
    if (fMagnetometerDispatcher && fEnvironment.magnetometer)
        fEnvironment.magnetometer->removeDispatcher(0, fMagnetometerDispatcher.get());
    fMagnetometerDispatcher.reset();
    if (fAccelerometerPoll && fEnvironment.accelerometer)
        fEnvironment.accelerometer->removeDispatcher(0, fAccelerometerPoll.get());
    fAccelerometerPoll.reset();
    if (fDeviceMotionPoll && fEnvironment.deviceMotion)
        fEnvironment.deviceMotion->removeDeviceMotionDispatcher(fDeviceMotionPoll.get());
    fDeviceMotionPoll.reset();
    fHaveAcceleration = fHaveDeviceMotion = false;
    if (fDatabaseClient)
        for (int n : {0, 1, 2})
            fDatabaseClient->unregisterForNotification(QJCompassDatabase_Type::Notification(n));
    fCalculator.reset();
    // Restores the marker, so that the next run waits for new gravity instead of using the old
    // direction.
    fGravity[0] = FLT_MAX;
}

void QJCompass6::referenceAttitudeChanged(bool changed, const float vector[3]) {
    if (fCalculator)
        fCalculator->referenceAttitudeChanged(changed, vector);
}

void QJCompass6::setGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData& data) {
    // A record that arrives while the compass is stopped is not kept for the next calculator.
    if (fCalculator)
        fCalculator->setGeomagneticModel(data);
}

void QJCompass6::onDatabaseNotification(QJCompassDatabase_Type::Notification n,
                                        const QJCompassDatabase_Type::NotificationData& data) {
    if (fCalculator)
        fCalculator->feedCompassDatabaseNotificationWithData(0, n, data);
}

void QJCompass6::publishNoEvent(double timestamp) {
    QJCompass_Type::Sample s;
    s.timestamp = timestamp;
    s.compass = QJMotionTypeCompass();
    s.compass.trueHeading = 0;
    // An accuracy of -1 marks the heading as invalid, and headingAccuracy() passes that value
    // through unchanged. The zeros in the other fields are therefore not a measured heading of
    // north.
    s.compass.accuracy = -1;
    for (double& a : s.compass.attitude)
        a = 0;
    s.coprocessorValue = -1.0f;
    s.hasGeomagneticModel = false;
    notifyClients(kNotificationSample, &s, sizeof s);
    // Limits the notice to one per start.
    fNoEventNotified = true;
    // The time is nominal, limit times interval: 150 * 0.01 is 1.5 s, but an interval of 0.4 s
    // gives a limit of 3 and logs 1.2 s.
    COMPASS_LOG(kPVLogTypeDefault, "Notify after %{public}.3f seconds of no event.",
                double(fNoEventLimit) * fMagnetometerInterval);
}

void QJCompass6::onMagnetometerData(const QJMagnetometer::Sample& sample) {
    if (!fCalculator)
        return;
    ++fSampleCount;
    if (fDeviceMotionPoll) {
        QJDeviceMotion::Sample dm;
        // The flag stays set until stop(). Before the first motion sample the gravity marker
        // remains, and the calculator is not fed below.
        fHaveDeviceMotion |= fDeviceMotionPoll->poll(dm);
        if (fHaveDeviceMotion) {
            const QJVector3d<double> g = QJDeviceMotion::gravityFromSample(dm);
            fGravity[0] = float(g.x);
            fGravity[1] = float(g.y);
            fGravity[2] = float(g.z);
            fCalculator->setGravity(fGravity[0], fGravity[1], fGravity[2]);
            fCalculator->setDeviceMotion(dm);
        }
    } else if (fAccelerometerPoll) {
        QJAccelerometer::Sample a;
        fHaveAcceleration |= fAccelerometerPoll->poll(a);
        if (fHaveAcceleration) {
            fGravity[0] = a.acceleration.x;
            fGravity[1] = a.acceleration.y;
            fGravity[2] = a.acceleration.z;
            fCalculator->setGravity(fGravity[0], fGravity[1], fGravity[2]);
        }
    }
    // The marker is tested first, so the calculator is not fed a field without gravity. Both a
    // missing gravity and a refused feed lead to the no-event count.
    if (fGravity[0] == FLT_MAX || !fCalculator->feedMagnetometerData(sample.field)) {
        // Counted in magnetometer samples of this run: without gravity the calculator sees none, and the
        // clients must still learn that the compass runs.
        if (!fNoEventNotified && uint32_t(fSampleCount) > fNoEventLimit)
            publishNoEvent(sample.timestamp);
        return;
    }
    QJCompass_Type::Sample out;
    // The calculator took the field but has no compass result, so this sample is passed over
    // without a no-event check.
    if (!fCalculator->getCompassData(out.compass))
        return;
    out.timestamp = sample.timestamp;
    out.coprocessorValue = -1.0f;
    out.rotationMagnitude = fCalculator->latestRotationMagnitude();
    out.hasGeomagneticModel = fHasGeomagneticModel;
    if (!fAccuracyValid && out.compass.accuracy >= 0) {
        fAccuracyValid = true;
    } else if (fAccuracyValid && out.compass.accuracy < 0) {
        fAccuracyValid = false;
        if (fEnvironment.resetMagnetometerDac)
            fEnvironment.resetMagnetometerDac();
    }
    const bool aligned = fCalculator->isCoastingVectorUpdated();
    // Clients hear of alignment when it changes, and before the sample that goes with it. The
    // stored value starts as false, so a run that begins unaligned sends nothing.
    if (aligned != fLastAlignment) {
        publishAlignedToStableField(aligned);
        fLastAlignment = aligned;
        COMPASS_LOG(kPVLogTypeDefault, "Type,%s,compassJustAlignedToStableField,%d,timestamp,%20.20f",
                    "CompassAlignment", int(aligned), sample.timestamp);
        if (fLogCompass)
            QJCompassLogRecords::alignment(sample.timestamp, aligned);
    }
    const QJMotionTypeVector3 bias = fCalculator->getBias();
    const QJMotionTypeCompass& c = out.compass;
    COMPASS_LOG(
        kPVLogTypeDebug,
        "Type,%s,magneticHeading,%20.20f,trueHeading,%20.20f,accuracy,%20.20f,magneticField.x,%20.20f,"
        "magneticField.y,%20.20f,magneticField.z,%20.20f,bias.x,%20.20f,bias.y,%20.20f,bias.z,%20.20f,level,%"
        "d,"
        "magnitude,%20.20f,inclination,%20.20f,horizontal,%20.20f,timestamp,%20.20f",
        "Compass", double(c.magneticHeading), double(c.trueHeading), double(c.accuracy),
        double(c.magneticField[0]), double(c.magneticField[1]), double(c.magneticField[2]), double(bias.x),
        double(bias.y), double(bias.z), c.calibrationLevel, double(c.magnitude), double(c.inclination),
        double(c.horizontal), sample.timestamp);
    // Recorded before the test below, so the log also holds samples that the clients do not
    // receive.
    if (fLogCompass)
        QJCompassLogRecords::compass(sample.timestamp, c, bias);
    // A calibrated result goes out at once. At level 0 results are held back until the calculator
    // has counted more samples than the limit, 151 at the default interval, which gives the
    // calibration time to settle. This is the calculator's own count, not fSampleCount, which also
    // includes samples that came before gravity was known.
    if (c.calibrationLevel > 0 || fCalculator->sampleCount() > fNoEventLimit) {
        notifyClients(kNotificationSample, &out, sizeof out);
        COMPASS_LOG(
            kPVLogTypeDebug,
            "notified clients. sampleCount,%d,compass.compass.calibrationLevel,%d,compass.timestamp,%f",
            fSampleCount, c.calibrationLevel, out.timestamp);
    }
}
