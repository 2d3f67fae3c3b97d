/*
 * Tracks the gyro's bias for registered clients, in radians, and sends steady batches to the
 * calibration database, in degrees. In the linear mode gyro samples are filtered and windowed, the
 * magnetometer judges stillness, and still samples refine the residual over a bias predicted from
 * temperature. In the nonlinear mode ordinary clients get the coprocessor's reports instead, and
 * the raw inputs are kept for clients that build GYTT. A client change recomputes the mode flags
 * and then refreshes the registrations. Client changes, fits and delayed releases are moved to the
 * motion thread because they share unlocked state with the feed methods.
 */
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimator.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Motion/SensorCalibration/QJGyroBiasLog.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabaseProtocol.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabase_Type.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJGyro.h"
#include "Shared/Motion/Notifiers/QJMagnetometer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cfloat>
#include <cstring>
#include <mutex>

// __VA_OPT__ drops the comma when a message has no arguments, so plain text such as the
// registration messages can use the same macro.
#define GYRO_LOG(type, format, ...)                                                                          \
    QJ_COMMON_LOG(QJGyroBiasLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr float kDegreesToRadians = 0.017453292f;
constexpr float kRadiansToDegrees = 57.29578f;
// Marks a gyro sample taken while no temperature was known. It is copied through the temperature
// window unchanged, which is why processStillSample can test it with an exact comparison.
constexpr float kNoTemperature = FLT_MAX;
constexpr double kMotionThreshold = 0.5;
// Quiet magnetometer samples needed in a row before the device counts as still; one sample over
// the motion threshold starts the count again.
constexpr int kStillWindows = 5;
constexpr float kTemperatureSpread = 2.0f;
// Limit for the sum of the three axis variances, in squared degrees, not for each axis: 0.005 on
// each axis gives 0.015 and counts as a bump.
constexpr float kBumpVariance = 0.012f;
constexpr double kReleaseDelaySeconds = 2.0;

// An empty window gives 0, because front() on an empty container is undefined.
float oldest(const QJRunningBufferStats<float>& window) {
    return window.count() ? window.samples().front() : 0.0f;
}

float newest(const QJRunningBufferStats<float>& window) {
    return window.count() ? window.samples().back() : 0.0f;
}

} // namespace

// The first three inputs are averaged evenly so that the filter does not have to climb from its
// starting state; later ones are blended with weight alpha. Inputs 1, 2 and 6 give 1, 1.5 and 3,
// and with an alpha of 0.1 a fourth input of 7 gives 3 * 0.9 + 0.7 = 3.4.
void QJVector3LowPass::update(float x, float y, float z) {
    const float v[3] = {x, y, z};
    ++count;
    for (int i = 0; i < 3; ++i) {
        if (count <= 3)
            state[i] = (state[i] * float(count - 1) + v[i]) / float(count);
        else
            state[i] = state[i] * (1.0f - alpha) + alpha * v[i];
        last[i] = v[i];
    }
}

// A null pointer here means that input is not registered. The register and unregister methods rely
// on this to be repeatable, so a dispatcher must be created and reset together with its
// addDispatcher and removeDispatcher calls.
struct QJGyroBiasEstimator::Dispatchers {
    std::unique_ptr<CallbackDispatcher<QJGyro::Sample>> gyro;
    std::unique_ptr<CallbackDispatcher<QJGyro::Temperature>> temperature;
    std::unique_ptr<CallbackDispatcher<QJMagnetometer::Sample>> magnetometer;
    std::unique_ptr<CallbackDispatcher<QJMotionCoprocessorInterface::GyroBiasAndVariance>> coprocessor;
};

bool QJGyroBiasEstimator::Environment::defaultNonlinear(uint64_t motionCapabilities, bool isNonUI) {
    // The same capability that chooses the nonlinear calibration database: keyed on another bit, the
    // estimator ran its nonlinear mode beside a multi-run database and never took that database's fit.
    return QJPlatformInfo::MotionCapabilities{motionCapabilities}.gyroNonlinearity() && !isNonUI;
}

QJMotionNotifier* QJGyroBiasEstimator::Environment::coprocessorReportSource() {
    // Only the SPU link sends these reports. The watch's own link, never QJSPU::instance(): a setting can
    // turn the nonlinear mode on where there is no SPU, and that call would build a second, idle hub.
    return dynamic_cast<QJSPU*>(QJMotionCoprocessorInterface::instance());
}

QJGyroBiasEstimator::Environment QJGyroBiasEstimator::Environment::platform() {
    Environment environment;
    environment.gyro = QJGyro::instance();
    environment.magnetometer = QJMagnetometer::instance();
    // The capability gives the starting value and the settings lookup then works on the same
    // variable, so a setting can override the mode. The final value must be known before the
    // report source is chosen below.
    bool nonlinear = defaultNonlinear(QJPlatformInfo::motionCaps().word, QJPlatformInfo::isNonUIBuild());
    auto settings = QJMotionCore::getSettings();
    if (settings) {
        settings->getBool("EnableGyroNonlinearCalibration", nonlinear);
        settings->getBool("DisableDynamicGyroBias", environment.disableDynamicGyroBias);
    }
    environment.nonlinear = nonlinear;
    if (nonlinear)
        environment.coprocessorReports = coprocessorReportSource();
    environment.startStopCoprocessorReports = [](bool start) {
        if (QJMotionCoprocessorInterface* coprocessor = QJMotionCoprocessorInterface::instance())
            coprocessor->startStopGyroBiasAndVariance(start);
    };
    auto universe = QJIntersiloUniverse::newSharedVendorUniverse(QJSilo::main());
    environment.subscribeFit =
        [universe](std::function<void(const QJMotionTypeGyroBiasFit&)> handler) -> std::shared_ptr<void> {
        // Null tells the estimator that there is no subscription; since it tests for null, it asks
        // again the next time the inputs are registered.
        if (!universe->vendor()->isServiceEnabled(QJGyroCalibrationDatabase_Type::kServiceName))
            return nullptr;
        // Owns the handler and the client that calls it through a raw context pointer, so it must
        // outlive the client. Members are destroyed in reverse order: the client goes first, while
        // the handler it may call still exists. Keep the client declared last.
        struct Subscription {
            std::function<void(const QJMotionTypeGyroBiasFit&)> handler;
            std::unique_ptr<QJGyroCalibrationDatabase_Type::Client> client;
        };
        auto subscription = std::make_shared<Subscription>();
        subscription->handler = std::move(handler);
        subscription->client = QJGyroCalibrationDatabase_Type::Client::create(
            [](int, const QJGyroCalibrationDatabase_Type::Notification& n,
               const QJGyroCalibrationDatabase_Type::NotificationData& fit, void* context) {
                if (n == QJGyroCalibrationDatabase_Type::kNotificationBiasFit)
                    static_cast<Subscription*>(context)->handler(fit);
            },
            subscription.get(), universe);
        subscription->client->registerForNotification(QJGyroCalibrationDatabase_Type::kNotificationBiasFit);
        // The shared_ptr<void> hides the type but keeps the right deleter, so dropping the
        // estimator's handle ends the subscription.
        return std::shared_ptr<void>(subscription);
    };
    // The service is looked up anew for each estimate. If it is disabled or has no proxy the
    // estimate is dropped, with no queue and no retry.
    environment.insert = [universe](const Insert& insert) {
        auto vendor = universe->vendor();
        if (!vendor->isServiceEnabled(QJGyroCalibrationDatabase_Type::kServiceName))
            return;
        if (auto database = vendor->proxyForService<QJGyroCalibrationDatabaseProtocol>(
                QJGyroCalibrationDatabase_Type::kServiceName))
            database->insertBiasEstimate(insert.bias, insert.variance, insert.temperature, insert.time,
                                         insert.fromCoprocessor);
    };
    auto delayQueue = PVDispatchQueue::createSerial("com.veltrix.vantaged.Kinetra.QJGyroBiasEstimator");
    environment.afterReleaseDelay = [delayQueue](std::function<void()> block) {
        // The delay is given in nanoseconds: 2.0 * 1e9 = 2,000,000,000. The block runs on this
        // private queue, so it must hop to the motion thread itself before it touches the
        // estimator.
        delayQueue->after(PVDispatchTimeAfter(int64_t(kReleaseDelaySeconds * 1e9)), std::move(block));
    };
    environment.now = [] { return double(PVAbsoluteTimeGetCurrent()); };
    return environment;
}

QJGyroBiasEstimator& QJGyroBiasEstimator::instance() {
    // Never destroyed: late samples may still arrive while the process ends.
    static QJGyroBiasEstimator* estimator = new QJGyroBiasEstimator(Environment::platform());
    return *estimator;
}

// fAlive is a token that holds just the estimator's address. Asynchronous blocks keep a weak
// pointer to it and lock it on the motion thread; a failed lock means the estimator is gone.
// Locking it does not keep the estimator itself alive.
QJGyroBiasEstimator::QJGyroBiasEstimator(Environment environment)
    : fEnvironment(std::move(environment)), fDispatchers(std::make_unique<Dispatchers>()),
      fAlive(std::make_shared<QJGyroBiasEstimator*>(this)) {
    // In the nonlinear mode the reports are attached even before a client exists, so that a report
    // can fill the cache and reach the database. The work is posted because dispatchers are
    // managed on the motion thread.
    if (fEnvironment.nonlinear && fEnvironment.coprocessorReports) {
        std::weak_ptr<QJGyroBiasEstimator*> alive = fAlive;
        QJMotionCore::runAsync([alive] {
            if (auto self = alive.lock())
                (*self)->attachCoprocessorReports();
        });
    }
}

QJGyroBiasEstimator::~QJGyroBiasEstimator() {
    // The token goes first, so blocks still queued for the motion thread find it expired. A block
    // that already holds it is on that thread and ends before the runSync work below begins.
    fAlive.reset();
    QJMotionCore::runSync([this] {
        // unregisterInputNotificationsInternal returns early while this flag is set, so without
        // clearing it the notifiers would keep pointers to destroyed dispatchers.
        fBuildingGYTT = false;
        unregisterInputNotificationsInternal();
        if (fDispatchers->coprocessor && fEnvironment.coprocessorReports)
            fEnvironment.coprocessorReports->removeDispatcher(
                QJMotionCoprocessorInterface::kGyroBiasAndVariance, fDispatchers->coprocessor.get());
        fDispatchers->coprocessor.reset();
    });
    // Can safely come last: the fit handler holds only the weak token, so a fit that arrives in
    // between does nothing.
    fGyroBiasFitClient.reset();
}

// An unknown client gives false, the same as a known one that does not build. The first match is
// enough because addClient keeps a client pointer in the list at most once.
bool QJGyroBiasEstimator::isBuilding(const void* client) const {
    for (const Client& entry : fClients)
        if (entry.client == client)
            return entry.isBuildingGYTT;
    return false;
}

// The gyro dispatcher stands for the whole set, since it is created on each registration and
// released together with the others.
bool QJGyroBiasEstimator::inputsRegistered() const {
    return fDispatchers->gyro != nullptr;
}

// Adds, replaces or removes a client: an old entry for the same pointer goes first, and an empty
// handler adds nothing back, which makes it the way to leave. The lambda may capture by reference
// because runSync returns after it has run. A first-time client therefore also logs the
// unknown-instance message.
void QJGyroBiasEstimator::addClient(const void* client, bool isBuildingGYTT, Handler handler) {
    QJMotionCore::runSync([&] {
        removeClientInternal(client);
        if (handler)
            addClientInternal(client, isBuildingGYTT, std::move(handler));
        // Both flags are rebuilt from the whole list, not adjusted, so replacing a building client
        // by an ordinary one, or removing the last one, cannot leave a stale value.
        fBuildingGYTT = false;
        bool anyOther = false;
        for (const Client& entry : fClients) {
            fBuildingGYTT = fBuildingGYTT || entry.isBuildingGYTT;
            anyOther = anyOther || !entry.isBuildingGYTT;
        }
        // A building client needs the default limit, as the tighter or looser fitted one belongs
        // to a known line. The default then stays in force until a fit arrives while nobody is
        // building.
        if (fBuildingGYTT)
            fRejectThreshold = kDefaultRejectThreshold;
        // Set in the nonlinear mode alone; the assertion in refreshDispatchersIfNecessaryInternal
        // depends on that.
        if (fEnvironment.nonlinear)
            fSPUEnabled = anyOther;
        refreshDispatchersIfNecessaryInternal();
    });
}

// A new client does not wait for the next estimate: if one is cached, its handler is called before
// addClient returns, on the motion thread.
void QJGyroBiasEstimator::addClientInternal(const void* client, bool isBuildingGYTT, Handler handler) {
    fClients.push_back(Client{client, std::move(handler), isBuildingGYTT});
    if (fHasCachedEstimate) {
        QJMotionTypeGyroBiasAndVariance estimate = fCachedEstimate;
        // The cached flag tells how things stood when the estimate was made, so it is worked out
        // again from the present state.
        estimate.doingBiasEstimation = fIsStill && fEstimateCount > 0;
        GYRO_LOG(
            kPVLogTypeDefault,
            "QJGyroBiasEstimator adding client %{public}p, sending out cached gyro bias,bias.x,%{public}f,"
            "bias.y,%{public}f,bias.z,%{public}f,var.x,%{public}f,var.y,%{public}f,var.z,%{public}f",
            client, double(estimate.bias[0]), double(estimate.bias[1]), double(estimate.bias[2]),
            double(estimate.variance[0]), double(estimate.variance[1]), double(estimate.variance[2]));
        // A copy: the handler may add or remove clients.
        Handler first = fClients.back().handler;
        first(estimate);
    } else {
        GYRO_LOG(kPVLogTypeDefault,
                 "QJGyroBiasEstimator adding client %{public}p, no cached gyro bias available", client);
    }
}

void QJGyroBiasEstimator::removeClientInternal(const void* client) {
    for (auto it = fClients.begin(); it != fClients.end(); ++it) {
        if (it->client == client) {
            fClients.erase(it);
            GYRO_LOG(kPVLogTypeDefault, "QJGyroBiasEstimator removing client %{public}p", client);
            return;
        }
    }
    GYRO_LOG(kPVLogTypeDefault, "QJGyroBiasEstimator unknown client instance %{public}p", client);
}

// Reached from the constructor's posted block and from each refresh with coprocessor clients, so a
// second call must do nothing. It also does nothing when there is no report source.
void QJGyroBiasEstimator::attachCoprocessorReports() {
    if (fDispatchers->coprocessor || !fEnvironment.coprocessorReports)
        return;
    fDispatchers->coprocessor =
        std::make_unique<CallbackDispatcher<QJMotionCoprocessorInterface::GyroBiasAndVariance>>(
            [](const QJMotionCoprocessorInterface::GyroBiasAndVariance* record, void* context) {
                // The record is decoded into locals by byte offset and passed on, so clients never
                // see the raw layout.
                QJMotionTypeGyroBiasAndVariance estimate;
                float temperature = 0;
                double time = 0;
                decodeCoprocessorReport(reinterpret_cast<const uint8_t*>(record), sizeof *record, estimate,
                                        temperature, time);
                static_cast<QJGyroBiasEstimator*>(context)->notifySPUClients(estimate, temperature, time);
            },
            this);
    fEnvironment.coprocessorReports->addDispatcher(QJMotionCoprocessorInterface::kGyroBiasAndVariance,
                                                   fDispatchers->coprocessor.get(), -1.0);
}

// Layout by byte offset: time at 0 to 7, the estimation flag at 9, three bias floats from 12,
// three variance floats from 24 and the temperature at 36 to 39. Bytes 8, 10 and 11 are not read.
void QJGyroBiasEstimator::decodeCoprocessorReport(const uint8_t* record, size_t length,
                                                  QJMotionTypeGyroBiasAndVariance& estimate,
                                                  float& temperature, double& time) {
    // A short record is padded with zeros and a long one is cut, so the reads below stay inside
    // the buffer. A 36-byte record, for example, gives a temperature of 0. Copying with memcpy
    // also avoids unaligned reads.
    uint8_t bytes[40] = {};
    std::memcpy(bytes, record, length < sizeof bytes ? length : sizeof bytes);
    std::memcpy(&time, bytes, sizeof time);
    estimate.doingBiasEstimation = bytes[9] != 0;
    std::memcpy(estimate.bias, bytes + 12, sizeof estimate.bias);
    std::memcpy(estimate.variance, bytes + 24, sizeof estimate.variance);
    std::memcpy(&temperature, bytes + 36, sizeof temperature);
}

// Brings the registrations in line with the flags and client list, so it must run after addClient
// has updated them. Registering is immediate, while releasing is delayed and checked again.
// Without a gyro nothing is started, the coprocessor reports included.
void QJGyroBiasEstimator::refreshDispatchersIfNecessaryInternal() {
    if (!fEnvironment.gyro)
        return;
    GYRO_LOG(kPVLogTypeDefault,
             "QJGyroBiasEstimator,SPUEnabled,%{public}d,BuildingGYTT,%{public}d,NumClients,%{public}lu",
             int(fSPUEnabled), int(fBuildingGYTT), static_cast<unsigned long>(fClients.size()));
    if (!fClients.empty()) {
        if (fSPUEnabled) {
            PV_ASSERT_MSG(fEnvironment.nonlinear, "fSPUBiasAvailable");
            attachCoprocessorReports();
            if (fEnvironment.startStopCoprocessorReports)
                fEnvironment.startStopCoprocessorReports(true);
        }
        // Ordinary clients in the nonlinear mode live on coprocessor reports, so the raw inputs
        // are needed there only while someone builds GYTT. In the linear mode one client of either
        // kind is enough.
        if (fBuildingGYTT || !fEnvironment.nonlinear)
            registerInputNotificationsInternal();
    }
    if (fEnvironment.nonlinear && !fSPUEnabled && fEnvironment.startStopCoprocessorReports)
        fEnvironment.startStopCoprocessorReports(false);
    // The same rule as for registering. One ordinary client in the nonlinear mode gives false: its
    // reports run, and raw inputs left from an earlier builder are scheduled for release.
    const bool needed = fEnvironment.nonlinear ? fBuildingGYTT : !fClients.empty();
    if (needed || !fEnvironment.afterReleaseDelay)
        return;
    std::weak_ptr<QJGyroBiasEstimator*> alive = fAlive;
    // The delay keeps a client that leaves and soon returns from tearing the inputs down and
    // setting them up again. The token is locked only after the hop to the motion thread, where
    // the destructor's cleanup also runs.
    fEnvironment.afterReleaseDelay([alive] {
        QJMotionCore::runAsync([alive] {
            auto self = alive.lock();
            if (!self)
                return;
            QJGyroBiasEstimator& estimator = **self;
            // A client that came back during the delay still needs the inputs.
            const bool neededAgain =
                estimator.fEnvironment.nonlinear ? estimator.fBuildingGYTT : !estimator.fClients.empty();
            if (!neededAgain)
                estimator.unregisterInputNotificationsInternal();
        });
    });
}

// Can be called repeatedly: each input is added only if its dispatcher is null. The fit
// subscription is made in the linear mode alone and, unlike the inputs, is kept until the
// estimator is destroyed.
void QJGyroBiasEstimator::registerInputNotificationsInternal() {
    if (!fEnvironment.nonlinear && !fGyroBiasFitClient && fEnvironment.subscribeFit) {
        // The fit arrives on the main silo; it crosses to the motion thread whole, so the three
        // coefficients and the threshold change together where they are read.
        std::weak_ptr<QJGyroBiasEstimator*> alive = fAlive;
        fGyroBiasFitClient = fEnvironment.subscribeFit([alive](const QJMotionTypeGyroBiasFit& fit) {
            const QJMotionTypeGyroBiasFit copy = fit;
            QJMotionCore::runAsync([alive, copy] {
                if (auto self = alive.lock())
                    (*self)->feedGyroBiasFit(copy);
            });
        });
    }
    if (!fDispatchers->gyro) {
        fDispatchers->gyro = std::make_unique<CallbackDispatcher<QJGyro::Sample>>(
            [](const QJGyro::Sample* sample, void* context) {
                static_cast<QJGyroBiasEstimator*>(context)->feedGyro(sample->rotationRate, sample->timestamp);
            },
            this);
        fEnvironment.gyro->addDispatcher(0, fDispatchers->gyro.get(), 0.02);
        GYRO_LOG(kPVLogTypeDefault, "Registering for gyro notifications");
    }
    if (!fDispatchers->temperature) {
        fDispatchers->temperature = std::make_unique<CallbackDispatcher<QJGyro::Temperature>>(
            [](const QJGyro::Temperature* sample, void* context) {
                static_cast<QJGyroBiasEstimator*>(context)->feedGyroTemperature(sample->temperature,
                                                                                sample->timestamp);
            },
            this);
        fEnvironment.gyro->addDispatcher(1, fDispatchers->temperature.get(), 1.0);
        GYRO_LOG(kPVLogTypeDefault, "Registering for gyro temperature notifications");
    }
    if (fEnvironment.magnetometer && !fDispatchers->magnetometer) {
        fDispatchers->magnetometer = std::make_unique<CallbackDispatcher<QJMagnetometer::Sample>>(
            [](const QJMagnetometer::Sample* sample, void* context) {
                static_cast<QJGyroBiasEstimator*>(context)->feedMagnetometer(sample->field);
            },
            this);
        fEnvironment.magnetometer->addDispatcher(0, fDispatchers->magnetometer.get(), 0.025);
        // A verdict from before the inputs were released says nothing about now, so stillness must
        // be judged again from a new sample.
        fIsStill = false;
        GYRO_LOG(kPVLogTypeDefault, "Registering for magnetometer notifications");
    }
}

// Does nothing while a client builds GYTT. Each dispatcher is removed from its notifier before it
// is reset, because the notifier was given its raw pointer.
void QJGyroBiasEstimator::unregisterInputNotificationsInternal() {
    if (fBuildingGYTT)
        return;
    if (fEnvironment.gyro) {
        if (fDispatchers->gyro) {
            fEnvironment.gyro->removeDispatcher(0, fDispatchers->gyro.get());
            fDispatchers->gyro.reset();
            GYRO_LOG(kPVLogTypeDefault, "Unregistering for gyro notifications");
        }
        if (fDispatchers->temperature) {
            fEnvironment.gyro->removeDispatcher(1, fDispatchers->temperature.get());
            fDispatchers->temperature.reset();
            GYRO_LOG(kPVLogTypeDefault, "Unregistering for gyro temperature notifications");
        }
    }
    if (fEnvironment.magnetometer && fDispatchers->magnetometer) {
        fEnvironment.magnetometer->removeDispatcher(0, fDispatchers->magnetometer.get());
        fDispatchers->magnetometer.reset();
        GYRO_LOG(kPVLogTypeDefault, "Unregistering for magnetometer notifications");
    }
}

void QJGyroBiasEstimator::feedGyroTemperature(float temperature, double time) {
    fTemperature = temperature;
    // The predicted bias is a line in temperature for each axis: a slope of 0.01 and an intercept
    // of -0.2 at 30 degrees give 0.1. It is recomputed here alone, so a new fit takes effect with
    // the next temperature sample.
    for (int i = 0; i < 3; ++i)
        fPredictedBias[i] = fSlope[i] * temperature + fIntercept[i];
    // With no accepted still samples, temperature updates are what keeps clients informed. Once
    // the count is above 0, processStillSample does the notifying.
    if (fEstimateCount == 0) {
        GYRO_LOG(kPVLogTypeDefault, "Notifying clients on temperature update,temperature,%{public}f",
                 double(temperature));
        notifyClients(time);
    }
}

// With the dynamic bias disabled no sample is accepted, so the estimate count does not rise and
// clients get updates from the temperature path.
void QJGyroBiasEstimator::feedGyro(const QJMotionTypeRotationRate& rate, double time) {
    if (fEnvironment.disableDynamicGyroBias)
        return;
    fGyroFilter.update(rate.x, rate.y, rate.z);
    fGyroWindow.update(fGyroFilter.state[0], fGyroFilter.state[1], fGyroFilter.state[2]);
    // Updated together with the gyro window so that the oldest entries of the two belong to the
    // same moment.
    fGyroTemperatureWindow.update(fTemperature);
    if (fIsStill || fBuildingGYTT) {
        // The oldest filtered sample is used, not the newest. This gives the magnetometer time to
        // notice the start of a movement and clear the still flag before samples from that
        // movement become candidates.
        const float candidate[3] = {oldest(fGyroWindow.x()), oldest(fGyroWindow.y()),
                                    oldest(fGyroWindow.z())};
        processStillSample(candidate, oldest(fGyroTemperatureWindow), time);
        return;
    }
    // While the device moves, the learned residual fades and the estimate returns to the predicted
    // bias. An alpha of 0.1 gives a factor of 0.98, leaving about 36% after 50 samples. Counting
    // these steps also takes the filter past its averaging phase.
    ++fBiasResidualFilter.count;
    const float decay = float(1.0 - 0.2 * double(fBiasResidualFilter.alpha));
    for (float& axis : fBiasResidualFilter.state)
        axis *= decay;
}

void QJGyroBiasEstimator::feedMagnetometer(const QJMotionTypeMagneticField& field) {
    // A building client is taken to hold the device still, so the field is not examined and the
    // magnetometer filter and window stay as they were.
    if (fBuildingGYTT) {
        fIsStill = true;
        return;
    }
    fMagFilter.update(field.x, field.y, field.z);
    fMagWindow.update(fMagFilter.state[0], fMagFilter.state[1], fMagFilter.state[2]);
    const QJVector3d<float> variance = fMagWindow.variance();
    double drift = 0;
    for (const QJRunningBufferStats<float>* axis : {&fMagWindow.x(), &fMagWindow.y(), &fMagWindow.z()}) {
        const float d = newest(*axis) - oldest(*axis);
        drift += double(d * d);
    }
    // Variance catches shaking and the squared change from oldest to newest catches slow turning.
    // With a variance sum of 0.1, a change of 1 on one axis gives 0.3 and passes, while a change
    // of 2 gives 0.9 and counts as motion.
    const double motion = 0.2 * drift + (double(variance.x) + double(variance.y) + double(variance.z));
    if (motion > kMotionThreshold) {
        fIsStill = false;
        // Motion ends the run of quiet samples and discards the partial GYTT batch, so a batch
        // never spans a movement. The learned residual is kept and fades in feedGyro.
        fMagStillCount = 0;
        fEstimateCount = 0;
        clearGyttWindows();
        return;
    }
    if (++fMagStillCount >= kStillWindows)
        fIsStill = true;
}

void QJGyroBiasEstimator::processStillSample(const float candidate[3], float candidateTemperature,
                                             double time) {
    // Without a temperature the candidate cannot be compared with a prediction, and the marker
    // value would ruin the batch's mean temperature.
    if (candidateTemperature == kNoTemperature)
        return;
    float residual[3];
    for (int i = 0; i < 3; ++i) {
        // What remains after the prediction should be small on a still device. One axis over the
        // limit rejects the sample and restarts the count and batch, which catches steady rotation
        // that the magnetometer missed. The residual filter is updated only after all three axes
        // pass.
        residual[i] = candidate[i] - fPredictedBias[i];
        if (std::abs(residual[i]) > fRejectThreshold) {
            fEstimateCount = 0;
            clearGyttWindows();
            return;
        }
    }
    ++fEstimateCount;
    fBiasResidualFilter.update(residual[0], residual[1], residual[2]);
    // Notifies on the 1st, 9th, 17th accepted sample and so on, so a new still period is reported
    // at once and then at an eighth of the sample rate. It runs before tryBuildGYTT, so the
    // variance sent does not yet include this candidate.
    if (fEstimateCount % 8 == 1)
        notifyClients(time);
    tryBuildGYTT(candidate, candidateTemperature);
}

void QJGyroBiasEstimator::notifyClients(double time) {
    QJMotionTypeGyroBiasAndVariance estimate;
    estimate.doingBiasEstimation = fIsStill && fEstimateCount > 0;
    const QJVector3d<float> variance = fGyttWindow.variance();
    const float v[3] = {variance.x, variance.y, variance.z};
    for (int i = 0; i < 3; ++i) {
        // The filters work in degrees and clients expect radians. The variance is a squared
        // quantity and needs the factor twice.
        estimate.bias[i] = (fBiasResidualFilter.state[i] + fPredictedBias[i]) * kDegreesToRadians;
        estimate.variance[i] = v[i] * kDegreesToRadians * kDegreesToRadians;
    }
    // Cached before the handlers run and even when no client is served, so that a client added
    // later, or from inside a handler, gets this estimate.
    fCachedEstimate = estimate;
    fHasCachedEstimate = true;
    // A copy: a handler may add or remove clients.
    const std::vector<Client> clients = fClients;
    for (const Client& client : clients) {
        // In the nonlinear mode ordinary clients are served by notifySPUClients; sending here too
        // would mix two sources of bias.
        if (fEnvironment.nonlinear && !client.isBuildingGYTT)
            continue;
        GYRO_LOG(
            kPVLogTypeDebug,
            "GyroBias,time,%{public}f,temperature,%{public}f,bias.x,%{public}f,bias.y,%{public}f,"
            "bias.z,%{public}f,dbias.x,%{public}f,dbias.y,%{public}f,dbias.z,%{public}f,var.x,%{public}f,"
            "var.y,%{public}f,var.z,%{public}f,client,%{public}p",
            time, double(fTemperature), double(estimate.bias[0]), double(estimate.bias[1]),
            double(estimate.bias[2]), double(fBiasResidualFilter.state[0]),
            double(fBiasResidualFilter.state[1]), double(fBiasResidualFilter.state[2]),
            double(estimate.variance[0]), double(estimate.variance[1]), double(estimate.variance[2]),
            client.client);
        client.handler(estimate);
    }
}

// Collects accepted candidates until kGyttLength of them agree in temperature and value, then
// sends their mean as one database entry. It also runs for still periods in which no client is
// building.
void QJGyroBiasEstimator::tryBuildGYTT(const float candidate[3], float candidateTemperature) {
    fGyttTemperatureWindow.update(candidateTemperature);
    const float low = fGyttTemperatureWindow.getMin(), high = fGyttTemperatureWindow.getMax();
    if (high - low > kTemperatureSpread) {
        GYRO_LOG(kPVLogTypeDefault,
                 "#Warning Temperature is changing too quickly, clearing GYTT "
                 "buffers,max,%{public}f,min,%{public}f",
                 double(high), double(low));
        // The spread must not exceed 2: going from 25.0 to 27.1 restarts the batch. The current
        // temperature is put back after clearing because its gyro values are added just below, and
        // both windows must cover the same samples.
        clearGyttWindows();
        fGyttTemperatureWindow.update(candidateTemperature);
    }
    fGyttWindow.update(candidate[0], candidate[1], candidate[2]);
    const QJVector3d<float> variance = fGyttWindow.variance();
    if (variance.x + variance.y + variance.z > kBumpVariance) {
        if (fBuildingGYTT)
            GYRO_LOG(
                kPVLogTypeDefault,
                "#Warning Could not insert GYTT because bump was detected,variance.x,%{public}f,y,%{public}f,"
                "z,%{public}f",
                double(variance.x), double(variance.y), double(variance.z));
        // Unlike the temperature case, the current candidate is dropped as well, since it is the
        // one that pushed the variance over the limit.
        clearGyttWindows();
        return;
    }
    if (fGyttWindow.count() < kGyttLength)
        return;
    Insert insert;
    const float n = float(fGyttWindow.count());
    // Means and variances stay in degrees here, the unit in which notifySPUClients also inserts.
    insert.bias = {fGyttWindow.x().sum() / n, fGyttWindow.y().sum() / n, fGyttWindow.z().sum() / n};
    insert.variance = {variance.x, variance.y, variance.z};
    insert.temperature = fGyttTemperatureWindow.sum() / float(fGyttTemperatureWindow.count());
    insert.time = fEnvironment.now ? fEnvironment.now() : 0.0;
    if (fEnvironment.insert)
        fEnvironment.insert(insert);
    // The next entry starts from nothing, so no sample counts in two entries.
    clearGyttWindows();
}

// Passes a coprocessor report, already in radians, to the ordinary clients, then stores it in the
// database. Building clients are skipped because they get the estimates made here from raw
// samples.
void QJGyroBiasEstimator::notifySPUClients(const QJMotionTypeGyroBiasAndVariance& report, float temperature,
                                           double time) {
    fCachedEstimate = report;
    fHasCachedEstimate = true;
    const std::vector<Client> clients = fClients;
    for (const Client& client : clients) {
        if (client.isBuildingGYTT)
            continue;
        GYRO_LOG(kPVLogTypeDebug,
                 "SPUGyroBias,temperature,%{public}f,bias.x,%{public}f,bias.y,%{public}f,bias.z,%{public}f,"
                 "var.x,%{public}f,var.y,%{public}f,var.z,%{public}f,client,%{public}p",
                 double(temperature), double(report.bias[0]), double(report.bias[1]), double(report.bias[2]),
                 double(report.variance[0]), double(report.variance[1]), double(report.variance[2]),
                 client.client);
        client.handler(report);
    }
    // While a client builds GYTT the entries come from tryBuildGYTT alone. Otherwise a report is
    // stored even when there are no clients.
    if (fBuildingGYTT || !fEnvironment.insert)
        return;
    // Squared because variance is: a bias of 0.01 becomes about 0.573, and a variance of 0.000001
    // about 0.00328.
    constexpr float k2 = kRadiansToDegrees * kRadiansToDegrees;
    Insert insert;
    insert.bias = {report.bias[0] * kRadiansToDegrees, report.bias[1] * kRadiansToDegrees,
                   report.bias[2] * kRadiansToDegrees};
    insert.variance = {report.variance[0] * k2, report.variance[1] * k2, report.variance[2] * k2};
    insert.temperature = temperature;
    insert.time = time;
    insert.fromCoprocessor = true;
    fEnvironment.insert(insert);
}

// A fit of another kind is refused whole and the earlier line stays in use, since slope and
// intercept describe a linear fit alone.
void QJGyroBiasEstimator::feedGyroBiasFit(const QJMotionTypeGyroBiasFit& fit) {
    if (fit.kind != 1) {
        GYRO_LOG(kPVLogTypeError, "Expected linear fit.");
        return;
    }
    GYRO_LOG(kPVLogTypeDefault,
             "GyroBiasFit,slope.x,%{public}f,slope.y,%{public}f,slope.z,%{public}f,intercept.x,%{public}f,"
             "intercept.y,%{public}f,intercept.z,%{public}f, lastMiniCal,%{public}f",
             double(fit.slope[0]), double(fit.slope[1]), double(fit.slope[2]), double(fit.intercept[0]),
             double(fit.intercept[1]), double(fit.intercept[2]), fit.lastMiniCalibrationTime);
    // The fitted limit suits residuals from a fitted line. A building client keeps the default
    // limit set in addClient, though the new coefficients are taken in either case.
    if (!fBuildingGYTT)
        fRejectThreshold = kFittedRejectThreshold;
    for (int i = 0; i < 3; ++i) {
        fSlope[i] = fit.slope[i];
        fIntercept[i] = fit.intercept[i];
    }
}

// The two windows are cleared together because an entry pairs the mean bias with the mean
// temperature of the same samples.
void QJGyroBiasEstimator::clearGyttWindows() {
    fGyttWindow.clear();
    fGyttTemperatureWindow.clear();
}
