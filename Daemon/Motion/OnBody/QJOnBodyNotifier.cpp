#include "Daemon/Motion/OnBody/QJOnBodyNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessor.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

bool settingOn(const QJMotionSettings* settings, const char* key) {
    bool value = false;
    return settings && settings->getBool(key, value) && value;
}

// Seconds to whole microseconds, to the nearest (a truncation would read 0.400001 s after a sample as
// 0.4 s); times before 0 or not numbers give 0.
uint64_t microseconds(double seconds) {
    const double us = std::round(seconds * 1e6);
    return us >= 0 && us < 1.8e19 ? uint64_t(us) : 0;
}

float clampG(float v) {
    return std::isnan(v) ? 0.0f : std::clamp(v, -4.0f, 4.0f);
}

} // namespace

// ---- base ----

QJOnBodyNotifier::QJOnBodyNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJOnBodyNotifier_Type::Notifier(QJOnBodyNotifier_Type::kServiceName, universe) {}

std::shared_ptr<QJOnBodyNotifier>
QJOnBodyNotifier::create(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The variant is chosen once per process; each start of the service gets its own object of it, so a
    // service retired and begun again (tests, a second vendor) never inherits a shut-down notifier.
    static const bool coprocessor = [] {
        const bool force = settingOn(QJMotionCore::getSettings().get(), "ForceAPOnBodyDetection");
        return !force && QJPlatformInfo::motionCaps().onBodyNotifier6();
    }();
    if (coprocessor)
        return std::make_shared<QJOnBodyNotifier7>(universe);
    return std::make_shared<QJOnBodyNotifier6>(universe);
}

std::string QJOnBodyNotifier::notificationName(Notification n) {
    return std::to_string(int(n));
}

int QJOnBodyNotifier::clientCount() {
    MutexLock lock(mutex());
    return int(copyRegistrationsFor(QJOnBodyNotifier_Type::kNotificationOnBodyStatus).size());
}

bool QJOnBodyNotifier::registerForNotificationInternal(Notification) {
    MutexLock lock(mutex());
    if (clientCount() > 0)
        startOnBodyDetection();
    return true;
}

bool QJOnBodyNotifier::unregisterForNotificationInternal(Notification) {
    MutexLock lock(mutex());
    if (clientCount() == 0)
        stopOnBodyDetection();
    return true;
}

void QJOnBodyNotifier::shutdown() {
    MutexLock lock(mutex());
    stopOnBodyDetection();
    QJOnBodyNotifier_Type::Notifier::shutdown();
}

void QJOnBodyNotifier::publish(const QJOnBodyNotifier_Type::NotificationData& data, bool keep) {
    notifyClientsWithData(QJOnBodyNotifier_Type::kNotificationOnBodyStatus, data, keep);
}

// ---- accelerometer variant ----

struct QJOnBodyNotifier6::DaemonStatus {
    std::unique_ptr<QJDaemonStatus_Type::Client> client;
};

QJOnBodyNotifier6::QJOnBodyNotifier6(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                     QJMotionNotifier* source,
                                     std::shared_ptr<const QJMotionSettings> settings)
    : QJOnBodyNotifier(universe), fSource(source ? source : QJAccelerometer::instance()) {
    if (!settings)
        settings = QJMotionCore::getSettings();
    fDetector.configure(QJOnBodyNotifier_Type::Params());
    PVLOG_DEBUG(QJMotionLogHandle(), "configuration: wake threshold = %f", double(fWakeThreshold));
    fDetector.printParameters();
    fPowerManaged = settingOn(settings.get(), "EnablePmOnBodyDetection");
    if (fPowerManaged) {
        MutexLock lock(mutex());
        startOnBodyDetectionHelper(true);
        registerWithDaemonStatus();
    }
    fNoThrottling = settingOn(settings.get(), "ForceNoThrottlingOnBody");
}

QJOnBodyNotifier6::~QJOnBodyNotifier6() {
    // The source must not keep a dispatcher that goes with this object.
    MutexLock lock(mutex());
    fDaemonStatus.reset();
    stopOnBodyDetectionHelper(true);
}

void QJOnBodyNotifier6::registerWithDaemonStatus() {
    PVLOG_DEBUG(QJMotionLogHandle(), "Registering with daemon status");
    fDaemonStatus = std::make_unique<DaemonStatus>();
    fDaemonStatus->client = QJDaemonStatus_Type::Client::create(
        [](int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData&,
           void* context) { static_cast<QJOnBodyNotifier6*>(context)->onDaemonStatusNotification(n); },
        this, universe());
    fDaemonStatus->client->registerForNotification(QJDaemonStatus_Type::kNotificationSleep);
    fDaemonStatus->client->registerForNotification(QJDaemonStatus_Type::kNotificationWake);
}

void QJOnBodyNotifier6::shutdown() {
    MutexLock lock(mutex());
    if (fPowerManaged) {
        fDaemonStatus.reset();
        fPowerManaged = false;
    }
    QJOnBodyNotifier::shutdown();
}

QJOnBodyNotifier6::Rate QJOnBodyNotifier6::rate() const {
    if (fThrottledAdded)
        return Rate::Throttled;
    return fFullRateAdded ? Rate::Full : Rate::Stopped;
}

void QJOnBodyNotifier6::startOnBodyDetectionHelper(bool force) {
    PV_ASSERT(mutex().__assertOwned());
    if (fPowerManaged && !force)
        return;
    // Already running (at either rate): a wake after a sleep the system called off. Restarted, the status
    // went back to unknown, and at 5 Hz a watch lying still republished unknown until it moved.
    if (fFullRate)
        return;
    if (fSource) {
        PVLOG_DEBUG(QJMotionLogHandle(), "Registering with QJAccelerometer");
        fFullRate = SiloBufferDispatcher<Sample>::create(
            universe()->silo(),
            [](const Sample* samples, size_t count, void* context) {
                static_cast<QJOnBodyNotifier6*>(context)->onAccelerometerData(samples, count);
            },
            this, kBatch);
        fFullRateAdded = fSource->addDispatcher(0, fFullRate.get(), 0.01);
    }
    if (!fNoThrottling && fSource && !fThrottled) {
        PVLOG_DEBUG(QJMotionLogHandle(), "Registering throttledDispatcher with QJAccelerometer");
        fThrottled = std::make_unique<SiloDispatcher<Sample>>(
            universe()->silo(),
            [](const Sample* sample, void* context) {
                static_cast<QJOnBodyNotifier6*>(context)->onThrottledAccelerometerData(*sample);
            },
            this);
    }
    fLastStatus = 3;
    fCounter = 0;
    fDetector.reset();
}

void QJOnBodyNotifier6::stopOnBodyDetectionHelper(bool force) {
    PV_ASSERT(mutex().__assertOwned());
    if (fPowerManaged && !force)
        return;
    if (fSource && fFullRate) {
        PVLOG_DEBUG(QJMotionLogHandle(), "Unregistering with QJAccelerometer");
        fSource->removeDispatcher(0, fFullRate.get());
        fFullRate.reset();
        fFullRateAdded = false;
    }
    if (!fNoThrottling && fSource && fThrottled) {
        PVLOG_DEBUG(QJMotionLogHandle(), "Unregistering throttleDispatcher with QJAccelerometer");
        fSource->removeDispatcher(0, fThrottled.get());
        fThrottled.reset();
        fThrottledAdded = false;
    }
}

void QJOnBodyNotifier6::onAccelerometerData(const Sample* samples, size_t count) {
    MutexLock lock(mutex());
    if (!samples || count == 0)
        return;
    for (size_t i = 0; i < count; ++i) {
        const auto& a = samples[i].acceleration;
        fWindow.push(clampG(a.x), clampG(a.y), clampG(a.z));
    }
    const double lastTime = samples[count - 1].timestamp;
    fWindow.time = microseconds(lastTime);
    fProcessor.computeFrequencyFeatures();
    const JXOnBodyDetector::Decision decision = fDetector.classify();
    const float p = fDetector.probability();
    PVLOG_DEBUG(QJMotionLogHandle(), "detection @ %llu : low %f high %f status %d confidence %d odds %.2f",
                (unsigned long long)fWindow.time, double(fDetector.lowPower()), double(fDetector.highPower()),
                decision.status, int(decision.confident), double(decision.status != 0 ? p : 1.0f - p));
    publish({decision.status, decision.confident ? 1 : 0, lastTime}, true);
    if (fNoThrottling)
        return;
    // A configured detector answers unknown only while its votes warm up: that is no stable status yet.
    // Counted as one, a detector of eight votes or more throttled on its warm-up alone and, on a quiet
    // watch, republished unknown for good. (An unconfigured detector's unknown is its only answer and
    // still throttles.)
    const bool warmingUp = decision.status == JXOnBodyDetector::kUnknown && fDetector.configured();
    if (warmingUp || decision.status != fLastStatus) {
        fLastStatus = decision.status;
        fCounter = 0;
        fLastTimestamp = fWindow.time;
        return;
    }
    ++fCounter;
    fLastTimestamp = fWindow.time;
    if (fCounter < kStableBatches)
        return;
    fCounter = 0;
    if (fSource && fThrottled && fSource->addDispatcher(0, fThrottled.get(), 0.2)) {
        fThrottledAdded = true;
        fFirstThrottledSample = true;
        fSource->removeDispatcher(0, fFullRate.get());
        fFullRateAdded = false;
    } else {
        PVLOG_DEBUG(QJMotionLogHandle(), "Failed to add throttled dispatcher");
    }
}

void QJOnBodyNotifier6::onThrottledAccelerometerData(const Sample& sample) {
    MutexLock lock(mutex());
    const uint64_t t = microseconds(sample.timestamp);
    const float x = clampG(sample.acceleration.x), y = clampG(sample.acceleration.y),
                z = clampG(sample.acceleration.z);
    const float m = x * x + y * y + z * z;
    PVLOG_DEBUG(QJMotionLogHandle(), "throttled @ %llu: accel = [%.2f %.2f %.2f] = %.2f ? %.2f",
                (unsigned long long)t, double(x), double(y), double(z), double(m), double(fWakeThreshold));
    const uint64_t previous = fLastTimestamp;
    fLastTimestamp = t;
    // The accelerometer hands its samples in batches of up to a second, so the last full-rate batch may end
    // that much before the newest sample it had when the rate changed, and the first 5-Hz sample comes up
    // to one 5-Hz period after that: held to the 0.4 s between 5-Hz samples, a still watch went straight
    // back to full rate with its status unknown again.
    const uint64_t allowed = fFirstThrottledSample ? kFirstThrottledSampleGapUs : kThrottledGapUs;
    fFirstThrottledSample = false;
    const bool gap = t > previous + allowed;
    if (!gap && m <= fWakeThreshold) {
        fCounter = uint16_t((fCounter + 1) % kRepublishEvery);
        if (fCounter == 0)
            publish({fLastStatus, 1, sample.timestamp}, true);
        return;
    }
    fCounter = 0;
    fLastStatus = 3;
    fDetector.reset();
    if (fSource && fFullRate && fSource->addDispatcher(0, fFullRate.get(), 0.01)) {
        fFullRateAdded = true;
        fSource->removeDispatcher(0, fThrottled.get());
        fThrottledAdded = false;
    } else {
        PVLOG_DEBUG(QJMotionLogHandle(), "Failed to add dispatcher");
    }
}

void QJOnBodyNotifier6::onDaemonStatusNotification(int32_t notification) {
    MutexLock lock(mutex());
    if (notification == QJDaemonStatus_Type::kNotificationWake) {
        PVLOG_DEBUG(QJMotionLogHandle(), "kNotificationWake. Turning on on body detector");
        startOnBodyDetectionHelper(true);
    } else if (notification == QJDaemonStatus_Type::kNotificationSleep) {
        PVLOG_DEBUG(QJMotionLogHandle(), "kNotificationSleep. Turning off on body detector");
        stopOnBodyDetectionHelper(true);
    }
}

void QJOnBodyNotifier6::feedParams(const PVTypeRef& dictionary) {
    MutexLock lock(mutex());
    auto asDictionary = PVCast<PVDictionary>(dictionary);
    if (dictionary && !asDictionary)
        QJOnBodyNotifier_Type::Params::isValid(dictionary); // says why it is refused
    configure(QJOnBodyNotifier_Type::Params::getParams(asDictionary, std::nullopt));
}

void QJOnBodyNotifier6::configure(const QJOnBodyNotifier_Type::Params& params) {
    MutexLock lock(mutex());
    const bool running = fFullRate != nullptr;
    if (running)
        stopOnBodyDetectionHelper(true);
    fWakeThreshold = params.wakeThreshold;
    fDetector.configure(params);
    fLastStatus = 3;
    fCounter = 0;
    fDetector.reset();
    PVLOG_DEBUG(QJMotionLogHandle(), "configuration: wake threshold = %f", double(fWakeThreshold));
    fDetector.printParameters();
    if (running)
        startOnBodyDetectionHelper(true);
}

// ---- coprocessor variant ----

QJOnBodyNotifier7::QJOnBodyNotifier7(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                     QJMotionNotifier* source, Configure configure)
    : QJOnBodyNotifier(universe), fSource(source ? source : QJMotionCoprocessorInterface::instance()),
      fConfigure(std::move(configure)) {
    if (!fConfigure)
        fConfigure = [](const PVDictionaryRef& dictionary) {
            if (auto* hub = dynamic_cast<QJMotionCoprocessor*>(QJMotionCoprocessorInterface::instance()))
                hub->setOnBodyConfiguration(dictionary);
        };
}

QJOnBodyNotifier7::~QJOnBodyNotifier7() {
    MutexLock lock(mutex());
    stopOnBodyDetection();
}

void QJOnBodyNotifier7::startOnBodyDetection() {
    PV_ASSERT(mutex().__assertOwned());
    if (fDispatcher || !fSource)
        return;
    PVLOG_DEBUG(QJMotionLogHandle(), "Registering with Motion Coprocessor");
    fDispatcher = std::make_unique<SiloDispatcher<QJOnBodyNotifier_Type::NotificationData>>(
        universe()->silo(),
        [](const QJOnBodyNotifier_Type::NotificationData* record, void* context) {
            static_cast<QJOnBodyNotifier7*>(context)->onMotionCoprocessorData(*record);
        },
        this);
    fSource->addDispatcher(QJMotionCoprocessorInterface::kOnBodyStatus, fDispatcher.get(), -1);
}

void QJOnBodyNotifier7::stopOnBodyDetection() {
    PV_ASSERT(mutex().__assertOwned());
    if (!fDispatcher)
        return;
    PVLOG_DEBUG(QJMotionLogHandle(), "Unregistering with Motion Coprocessor");
    fSource->removeDispatcher(QJMotionCoprocessorInterface::kOnBodyStatus, fDispatcher.get());
    fDispatcher.reset();
    // The kept status holds only while the coprocessor is followed. The next client's start makes this a
    // spectator again, which the coprocessor answers with its own last report; a status kept from before
    // would reach that client first, stale (an undecided one after the watch was found worn meanwhile).
    clearLastNotificationData(QJOnBodyNotifier_Type::kNotificationOnBodyStatus);
}

void QJOnBodyNotifier7::onMotionCoprocessorData(const QJOnBodyNotifier_Type::NotificationData& record) {
    MutexLock lock(mutex());
    PVLOG_DEBUG(
        QJMotionLogHandle(),
        "onBodyStatusData->onBodyStatus,%d,onBodyStatusData->confidence,%d,onBodyStatusData->timestamp,%f",
        record.onBodyStatus, record.confidence, record.timestamp);
    // Kept for later clients: the coprocessor reports a change only, so a client that came after the last
    // one would otherwise hear nothing for as long as the watch stays on (or off) the wrist.
    publish(record, true);
}

void QJOnBodyNotifier7::feedParams(const PVTypeRef& dictionary) {
    MutexLock lock(mutex());
    auto asDictionary = PVCast<PVDictionary>(dictionary);
    if (!asDictionary) {
        QJOnBodyNotifier_Type::Params::isValid(dictionary);
        return;
    }
    fConfigure(asDictionary);
}

// ---- service ----

QJOnBodyNotifierAdapter::QJOnBodyNotifierAdapter()
    : QJNotifierServiceAdapter(&QJOnBodyNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJOnBodyNotifierAdapter::~QJOnBodyNotifierAdapter() {
    // The notifier's mutex is bound to its silo: it is released there.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

bool QJOnBodyNotifierAdapter::isSupported() {
    static const bool supported = QJPlatformInfo::motionCaps().onBodyDetection();
    return supported;
}

QJSiloRef QJOnBodyNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJOnBodyNotifierSilo");
    return silo;
}

void QJOnBodyNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJOnBodyNotifierAdapter::beginService() {
    if (!fNotifier)
        fNotifier = QJOnBodyNotifier::create(universe());
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT(nullptr != notifier());
}

void QJOnBodyNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

bool QJOnBodyNotifierAdapter::syncgetFeedParams(PVTypeRef params) {
    if (!fNotifier)
        return false;
    fNotifier->feedParams(params);
    return true;
}

void QJOnBodyNotifierRegisterService() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJOnBodyNotifierAdapter>("QJOnBodyNotifierAdapter"); });
}
