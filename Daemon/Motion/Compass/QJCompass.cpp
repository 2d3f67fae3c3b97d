/*
 * Chooses the compass variant and runs the life cycle the variants share. A client interval
 * arrives at minimumUpdateIntervalChanged, which goes through startCompass to the variant's
 * start(), or to stop() when the interval is not positive. An opened cover stops a running compass
 * and leaves the new start to a run loop timer; fCoverRestartPending keeps the two start paths
 * apart. Keyboard, cover and charger events also lead to coprocessor compass resets, and the
 * keyboard state goes through the daemon cache so that it outlives the process. Geomagnetic
 * records hop to the motion thread before they touch shared state.
 */
#include "Daemon/Motion/Compass/QJCompass.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompass6.h"
#include "Daemon/Motion/Compass/QJCompass7.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Daemon/Motion/CoverState/QJCoverStateDaemon.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJKeyboardState.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <mutex>

namespace {

#define COMPASS_LOG(type, format, ...)                                                                       \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

constexpr const char* kKeyboardDriverClass = "VeltrixHIDKeyboardEventDriverV2";
constexpr const char* kKeyboardResetProperty = "RequiresCompassResetOnConnect";
// The cached double doubles as a state: DBL_MAX means a keyboard is connected, other stored values
// are the absolute time of the last disconnect. When nothing can be read the constructor uses
// -DBL_MAX, which keyboardState() reports as 0.
constexpr const char* kLastKeyboardDisconnectKey = "LastKeyboardDisconnect";

// The compass instance() made, for those that ask about it without making one.
std::atomic<QJCompass*> gMadeCompass{nullptr};

struct TestInstance {
    std::mutex mutex;
    // Kept apart from the pointer because null is a valid override: active with a null compass
    // makes instance() answer null.
    bool active = false;
    QJCompass* compass = nullptr;
};
TestInstance& testInstance() {
    // Allocated on first use and not freed, so the mutex still exists for calls made while static
    // objects are destroyed at exit.
    static TestInstance* t = new TestInstance;
    return *t;
}

QJCompass* createVariant() {
    const auto caps = QJPlatformInfo::motionCaps();
    // The order is the priority: hardware that reports both device-motion capabilities gets the
    // fast path, and the magnetometer is asked about last.
    if (caps.deviceMotionFastPath())
        return new QJCompass7FastPath;
    if (caps.deviceMotionService())
        return new QJCompass7;
    if (QJMagnetometer::isAvailable())
        return new QJCompass6(QJCompass6::Environment::platform());
    return nullptr;
}

} // namespace

// The services hold raw pointers to these dispatchers, so each needs a fixed address and must live
// until the destructor has removed it.
struct QJCompass::Links {
    std::unique_ptr<CallbackDispatcher<bool>> coverDispatcher;
    std::unique_ptr<CallbackDispatcher<bool>> keyboardDispatcher;
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<QJGeomagneticModelProvider_Type::Client> geomagnetic;
    // Pairs registration with unregistration: startCompass can run several times without a stop
    // between, and must register just once.
    bool geomagneticRegistered = false;
};

QJCompass* QJCompass::instance() {
    {
        // The lock ends with this block, so creation below, which waits for the motion thread,
        // does not hold the test mutex.
        TestInstance& t = testInstance();
        std::lock_guard lock(t.mutex);
        if (t.active)
            return t.compass;
    }
    // The static's initializer runs once even when several threads arrive together; the others
    // wait for it. A null result is kept as well, so creation is not tried again.
    static QJCompass* compass = [] {
        QJCompass* made = create();
        gMadeCompass.store(made);
        return made;
    }();
    return compass;
}

bool QJCompass::headingAccuracyCorrected() {
    // Still null when instance() has not finished making a compass; the answer is then false
    // unless a test object is active.
    QJCompass* compass = gMadeCompass.load();
    {
        TestInstance& t = testInstance();
        std::lock_guard lock(t.mutex);
        if (t.active)
            compass = t.compass;
    }
    return compass && compass->correctsHeadingAccuracy();
}

float QJCompass::headingAccuracy(float a, float h, bool corrected) {
    if (a == -1)
        return -1;
    // The correction is the angle whose sine is 5 / h. With a = 12 and h = 10 it adds asin(0.5),
    // 30 degrees, and the 42 is rounded up to 45 below.
    if (corrected)
        a += h > 0 ? float(std::asin(5.0 / h)) * 57.29578f : 180;
    const float r = std::ceil(a / 5) * 5;
    // Without correction a = 3 rounds up to 5 and is raised to 10 here. A NaN, such as from h = 4
    // where 5 / h exceeds 1, fails both comparisons and falls through to 180.
    if (r < 10)
        return 10;
    if (r < 180)
        return r;
    return 180; // also for NaN
}

QJCompass* QJCompass::create() {
    QJCompass* compass = nullptr;
    // runSync returns after the block has run, which is why capturing the local by reference
    // works.
    QJMotionCore::runSync([&] { compass = createVariant(); });
    return compass;
}

void QJCompass::setInstanceForTesting(QJCompass* compass, bool active) {
    TestInstance& t = testInstance();
    std::lock_guard lock(t.mutex);
    t.active = active;
    t.compass = active ? compass : nullptr;
}

QJCompass::QJCompass(bool runningInDaemon, const QJMotionSettings* settings)
    : QJMotionNotifier("QJCompass", 2), fSampleInterval(double(0.01f)), fRunningInVantaged(runningInDaemon),
      fLinks(std::make_unique<Links>()) {
    // This shared pointer must stay in scope while the raw settings pointer taken from it is used
    // below.
    const auto motionSettings = QJMotionCore::getSettings();
    if (!settings)
        settings = motionSettings.get();
    QJMotionDefaultsWrite<bool> forceCover(settings, "CompassForceCoverAttach", false);
    fForceCoverAttachSet = forceCover.set;
    fForceCoverAttach = forceCover.value;
    if (settings)
        settings->getBool("LogCompass", fLogCompass);

    if (fRunningInVantaged && QJPlatformInfo::hasKeyboardAccessory()) {
        double stored = -DBL_MAX;
        if (!QJDaemonCache::instance()->get(kLastKeyboardDisconnectKey, stored))
            stored = -DBL_MAX;
        fLastKeyboardDisconnect = stored;
        const bool present = keyboardRequiresCompassReset();
        // Compares the cached state with the registry to catch a change that happened while no
        // compass was watching. DBL_MAX with no keyboard present means it left unseen, so the
        // disconnect is recorded with the present time. The force argument is needed because
        // fKeyboardConnected starts as false and a plain disconnect would return early.
        if (stored == DBL_MAX) {
            if (!present)
                updateKeyboardState(false, true);
        } else if (present) {
            updateKeyboardState(true, true);
        }
        if (QJKeyboardState* keyboard = QJKeyboardState::instance()) {
            fLinks->keyboardDispatcher = std::make_unique<CallbackDispatcher<bool>>(
                [](const bool* connected, void* context) {
                    static_cast<QJCompass*>(context)->updateKeyboardState(*connected, false);
                },
                this);
            keyboard->addDispatcher(0, fLinks->keyboardDispatcher.get(), -1.0);
            COMPASS_LOG(kPVLogTypeDefault, "Registered for keyboard state notifications");
        }
    }
    if (fRunningInVantaged && QJPlatformInfo::resetsCompassOnCharging()) {
        fLinks->status = QJDaemonStatus_Type::Client::create(
            [](int, const QJDaemonStatus_Type::Notification& n,
               const QJDaemonStatus_Type::NotificationData& d, void* context) {
                if (n == QJDaemonStatus_Type::kNotificationBattery)
                    static_cast<QJCompass*>(context)->onBatteryChargerConnected(d.battery.connected);
            },
            this, QJMotionCore::sharedUniverse());
        fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationBattery);
    }
    QJCoverStateDaemon* cover = QJCoverStateDaemon::instance();
    // Zero stands for no known change and makes isCoverAttached() answer false unless the setting
    // forces it.
    fLastCoverStateChange = cover ? cover->getLastCoverStateChangeTimestamp() : 0;
    COMPASS_LOG(kPVLogTypeDefault, "Retrieved cached cover state timestamp,%f", fLastCoverStateChange);
    if (cover) {
        fLinks->coverDispatcher = std::make_unique<CallbackDispatcher<bool>>(
            [](const bool* open, void* context) { static_cast<QJCompass*>(context)->onCoverState(*open); },
            this);
        cover->addDispatcher(0, fLinks->coverDispatcher.get(), -1.0);
        COMPASS_LOG(kPVLogTypeDefault, "Registered for cover state notifications");
    }
    // The client is only created here; startCompass registers it, so records are requested while
    // the compass runs.
    fLinks->geomagnetic = QJGeomagneticModelProvider_Type::Client::create(
        [](int, const QJGeomagneticModelProvider_Type::Notification& n,
           const QJGeomagneticModelProvider_Type::NotificationData& d, void* context) {
            if (n != QJGeomagneticModelProvider_Type::kNotificationModel)
                return;
            auto* compass = static_cast<QJCompass*>(context);
            // The record is captured by value and handled on the motion thread, where the
            // variant's hooks run.
            const auto copy = d;
            QJMotionCore::runSync([compass, copy] { compass->onGeomagneticModel(copy); });
        },
        this, QJMotionCore::sharedUniverse());
}

QJCompass::~QJCompass() {
    // The timer's block captures this, so it must be invalidated before the object goes away.
    if (fCoverRestartTimer)
        fCoverRestartTimer->invalidate();
    fCoverRestartTimer.reset();
    // The dispatchers carry this as their context. They are taken off the services here, before
    // the destruction of fLinks frees them.
    if (fLinks->coverDispatcher)
        if (QJCoverStateDaemon* cover = QJCoverStateDaemon::instance())
            cover->removeDispatcher(0, fLinks->coverDispatcher.get());
    if (fLinks->keyboardDispatcher)
        if (QJKeyboardState* keyboard = QJKeyboardState::instance())
            keyboard->removeDispatcher(0, fLinks->keyboardDispatcher.get());
    fLinks->status.reset();
    fLinks->geomagnetic.reset();
}

int QJCompass::keyboardState() const {
    // Tested first because DBL_MAX lies after now and would otherwise come out as 0.
    if (fLastKeyboardDisconnect == DBL_MAX)
        return 2;
    const double now = PVAbsoluteTimeGetCurrent();
    // With a disconnect at 10000, now = 11000 gives 1, while now = 12000 puts the lower bound at
    // 10200 and gives 0. The upper bound turns a time in the future, as after a clock change, into
    // 0 too.
    if (fLastKeyboardDisconnect >= now - kRecentKeyboardSpan && fLastKeyboardDisconnect <= now)
        return 1;
    return 0;
}

bool QJCompass::isCoverAttached() const {
    // A configured value wins in both directions: set to false, it hides a recent cover change.
    if (fForceCoverAttachSet)
        return fForceCoverAttach;
    if (fLastCoverStateChange > 0)
        return PVAbsoluteTimeGetCurrent() - fLastCoverStateChange < kCoverAttachedSpan;
    return false;
}

bool QJCompass::keyboardRequiresCompassReset() const {
    PVRegistryEntryRef entry = PVRegistry::firstMatching(kKeyboardDriverClass);
    if (!entry)
        return false;
    auto value = PVCast<PVBoolean>(PVRegistry::searchProperty(entry, kKeyboardResetProperty, false));
    // A missing property, or one that is not a boolean, counts as no reset required.
    return value && value->value();
}

void QJCompass::resetCoprocessorCompass() {
    // The coprocessor's compass-reset command (command 20).
    if (QJMotionCoprocessorInterface* coprocessor = QJMotionCoprocessorInterface::instance())
        coprocessor->requestCompassCalibration();
}

void QJCompass::updateKeyboardState(bool connected, bool force) {
    // Drops repeated notifications, so that one real change causes one reset and one cache write.
    // The constructor passes force to get past this.
    if (connected == fKeyboardConnected && !force)
        return;
    fKeyboardConnected = connected;
    COMPASS_LOG(kPVLogTypeDefault, "Keyboard %s", connected ? "connected" : "disconnected");
    // The block captures nothing, so it does not depend on this object still existing when the
    // queue runs it.
    PVDispatchQueue::global()->async([] {
        if (QJMotionCoprocessorInterface* coprocessor = QJMotionCoprocessorInterface::instance())
            coprocessor->requestCompassCalibration();
    });
    fLastKeyboardDisconnect = connected ? DBL_MAX : PVAbsoluteTimeGetCurrent();
    ++fKeyboardStateChangeCount;
    QJDaemonCache* cache = QJDaemonCache::instance();
    // Stored at once, so that the next process can compare it with the keyboard it finds.
    cache->set(kLastKeyboardDisconnectKey, fLastKeyboardDisconnect);
    cache->store();
}

void QJCompass::onCoverState(bool open) {
    COMPASS_LOG(kPVLogTypeDefault, "Cover %s", open ? "open" : "closed");
    if (!open)
        return;
    // DBL_MAX means a keyboard is connected; without one, opening the cover leaves the coprocessor
    // alone.
    if (fRunningInVantaged && fLastKeyboardDisconnect == DBL_MAX)
        resetCoprocessorCompass();
    // fUpdating stays true through the pause, which tells the timer that clients still want
    // samples. Samples must not claim a geomagnetic model until a new record arrives, hence the
    // cleared flag and the new registration in startCompass.
    if (fCoverRestartTimer && fUpdating) {
        fHasGeomagneticModel = false;
        stop();
        if (fLinks->geomagnetic && fLinks->geomagneticRegistered) {
            fLinks->geomagnetic->unregisterForNotification(
                QJGeomagneticModelProvider_Type::kNotificationModel);
            fLinks->geomagneticRegistered = false;
        }
        fCoverRestartPending = true;
        // A second opening within the 3 s moves the date again: openings at 0 s and 2 s give one
        // restart at 5 s.
        fCoverRestartTimer->setNextFireDate(PVAbsoluteTimeGetCurrent() + kCoverRestartDelay);
    }
    // Set before the timer can fire, so the restarted variant is told that a cover is attached,
    // unless the setting overrides it.
    fLastCoverStateChange = PVAbsoluteTimeGetCurrent();
    const double when = fLastCoverStateChange;
    PVDispatchQueue::global()->async([when] {
        if (QJCoverStateDaemon* cover = QJCoverStateDaemon::instance())
            cover->setLastCoverStateChangeTimestamp(when);
    });
}

void QJCompass::onCoverRestartTimer() {
    // The last client may have left during the delay. The pending mark is cleared in either case,
    // or later clients would wait for a timer that is no longer armed.
    if (fUpdating)
        startCompass();
    fCoverRestartPending = false;
}

void QJCompass::onBatteryChargerConnected(bool connected) {
    // Both plugging in and unplugging reset the compass, but repeats do not. fCharging starts as
    // false, so a first report of no charger does nothing.
    if (connected == fCharging)
        return;
    PV_ASSERT(fRunningInVantaged && "Compass should only be reset from vantaged");
    COMPASS_LOG(kPVLogTypeDefault, "Resetting compass on charging event,charging,%d", connected);
    resetCoprocessorCompass();
    fCharging = connected;
}

void QJCompass::onGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData& data) {
    // A record without a positive timestamp is still handed to the variant, but does not set the
    // flag that samples carry.
    if (data.timestamp > 0)
        fHasGeomagneticModel = true;
    setGeomagneticModel(data);
}

PVTimeInterval QJCompass::minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) {
    if (notification != kNotificationSample)
        return 0.0;
    // Written as a negation so that NaN stops the compass as well as zero and negative intervals.
    if (!(interval > 0)) {
        fHasGeomagneticModel = false;
        stop();
        if (fLinks->geomagnetic && fLinks->geomagneticRegistered) {
            fLinks->geomagnetic->unregisterForNotification(
                QJGeomagneticModelProvider_Type::kNotificationModel);
            fLinks->geomagneticRegistered = false;
        }
        fUpdating = false;
        return fSampleInterval;
    }
    // The timer is made once and parked at a date that does not come; onCoverState arms it by
    // moving the date.
    if (QJCoverState::isAvailable() && !fCoverRestartTimer) {
        fCoverRestartTimer = PVRunLoopTimer::create(kPVRunLoopTimerNever, DBL_MAX, 0,
                                                    [this](PVRunLoopTimer&) { onCoverRestartTimer(); });
        if (!fCoverRestartTimer ||
            !QJMotionCore::getRunLoop()->addTimer(fCoverRestartTimer, kPVRunLoopCommonModes)) {
            QJ_COMMON_LOG(QJCompassLogHandle(), kPVLogTypeFault, 0, "Could not create timer");
            // A null timer disables the restart on cover opening, and the next positive interval
            // tries again to create one.
            fCoverRestartTimer.reset();
        }
        if (QJCoverStateDaemon* cover = QJCoverStateDaemon::instance())
            fLastCoverStateChange = cover->getLastCoverStateChangeTimestamp();
    }
    fUpdating = true;
    // While a restart is pending the timer does the start, so a client that arrives during the 3 s
    // does not cut the pause short.
    if (!fCoverRestartPending)
        startCompass();
    // The fixed sample interval is returned whatever the client asked for.
    return fSampleInterval;
}

// Runs again when the interval changes on a running compass, so a variant's start() must accept
// being called while already started.
void QJCompass::startCompass() {
    const bool coverAttached = isCoverAttached();
    COMPASS_LOG(kPVLogTypeDefault, "Cover attached,%d,forced,%d", coverAttached, fForceCoverAttachSet);
    if (fLinks->geomagnetic && !fLinks->geomagneticRegistered) {
        fLinks->geomagnetic->registerForNotification(QJGeomagneticModelProvider_Type::kNotificationModel);
        fLinks->geomagneticRegistered = true;
    }
    start(coverAttached);
}

void QJCompass::start(bool) {}
void QJCompass::stop() {}
void QJCompass::referenceAttitudeChanged(bool, const float*) {}
void QJCompass::setGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData&) {}

void QJCompass::publishAlignedToStableField(bool aligned) {
    // The payload is exactly one byte, 0 or 1, rather than a bool of implementation-defined size.
    const uint8_t byte = aligned ? 1 : 0;
    QJMotionCore::runSync(
        [this, byte] { notifyClients(kNotificationAlignedToStableField, &byte, sizeof byte); });
}

void QJCompass::setCorrectedField(int32_t flag, float x, float y, float z) {
    // Writer and reader both go through the motion thread, so correctedField() cannot see a
    // half-written field. The vector lives on this stack and is valid just for the duration of the
    // hook.
    QJMotionCore::runSync([&] {
        fCorrectedField = {flag, x, y, z};
        const float vector[3] = {x, y, z};
        referenceAttitudeChanged(flag != 0, vector);
    });
}

QJCompass::CorrectedField QJCompass::correctedField() const {
    CorrectedField out;
    QJMotionCore::runSync([&] { out = fCorrectedField; });
    return out;
}
