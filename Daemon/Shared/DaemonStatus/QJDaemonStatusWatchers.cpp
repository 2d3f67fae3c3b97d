// The device-state watchers of the daemon status service: reachability, internet sharing, display,
// lock screen, battery saver mode, thermal level, airplane mode, push service, restricted power mode,
// battery and charger. Each platform callback runs its handler on the service's silo under the mutex.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusLog.h"
#include "Daemon/Shared/PushServiceState/QJPushServiceState.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/DeviceState/PVPowerSources.h"
#include "Platform/DeviceState/PVRadioPreferences.h"
#include "Platform/DeviceState/PVThermal.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// The two platform bits that decide the reachability class. Other bits may be set and are ignored,
// so 0x6 gives the same class as 0x2.
constexpr uint32_t kReachableFlag = 0x2;
constexpr uint32_t kCellularFlag = 0x40000;

// rfind with start position 0 can match at the front and nowhere else, so the rest of the text is
// not searched.
bool beginsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The size test must come first: with "usb" against "tolvi" the subtraction 3 - 5 would wrap to a
// huge unsigned position and compare would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The result tells whether a number was found. With no dictionary or no number under the key it is
// false and out keeps its value, so callers set their default beforehand.
bool readInteger(const PVDictionaryRef& dictionary, const char* key, int64_t& out) {
    auto number = dictionary ? dictionary->valueForKeyAs<PVNumber>(key) : nullptr;
    return number && (number->getSInt64(out), true);
}

// Accepts a boolean or, failing that, a number, where 0 is false and anything else true. When
// neither is there, out is left as it was and the result is false.
bool readBool(const PVDictionaryRef& dictionary, const char* key, bool& out) {
    auto value = dictionary ? dictionary->valueForKeyAs<PVBoolean>(key) : nullptr;
    if (value) {
        out = value->value();
        return true;
    }
    int64_t number = 0;
    if (readInteger(dictionary, key, number)) {
        out = number != 0;
        return true;
    }
    return false;
}

} // namespace

// The reachable bit is tested first because the cellular bit means nothing without it: 0x40000
// gives 0, 0x40002 gives 1 and 0x2 gives 2.
QJDaemonStatus_Type::Reachability QJDaemonStatus::reachabilityFromFlags(PVNetworkReachabilityFlags flags) {
    if (!(flags & kReachableFlag))
        return Type::kReachabilityUnavailable;
    return (flags & kCellularFlag) ? Type::kReachabilitySmall : Type::kReachabilityLarge;
}

// The order of the tests decides mixed texts: "usb tolvi" begins with usb and so is USB, while
// "pad tolvi" passes the three prefix tests and is caught by its ending. A null description and an
// unmatched one both give unknown.
int32_t QJDaemonStatus::chargerTypeFromDescription(const std::string* description) {
    if (!description)
        return Type::kChargerTypeUnknown;
    if (beginsWith(*description, "batt"))
        return Type::kChargerTypeNone;
    if (beginsWith(*description, "usb"))
        return Type::kChargerTypeUsb;
    if (beginsWith(*description, "external"))
        return Type::kChargerTypeExternal;
    if (endsWith(*description, "tolvi"))
        return Type::kChargerTypeTolvi;
    return Type::kChargerTypeUnknown;
}

// Registers the platform callbacks and takes the start readings; tearDownWatchers undoes the
// registrations. The status must already be owned by a shared_ptr, or weak_from_this yields an
// empty pointer and no callback reaches it. The battery is absent here because it has a
// registration of its own, registerForBatteryStatusChanges.
void QJDaemonStatus::setUpWatchers() {
    // Held for the whole set-up, while the handlers called below lock the same mutex again on this
    // thread. It therefore has to be one that its owner can lock repeatedly.
    MutexLock lock(mutex());
    std::weak_ptr<QJDaemonStatus> weak = weak_from_this();
    const PVRunLoopRef mainLoop = PVRunLoop::main();

    // 1, 2. Reachability. A reachability that cannot be followed leaves the other watchers to be set up:
    // the device state they report does not depend on it.
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(QJNotifier::universe()->silo());
    fReachability = PVNetworkReachability::createForDefaultRoute();
    if (!fReachability) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0, "could not create network reachability");
    } else if (!dispatchSilo) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0,
                      "could not schedule network reachability on run loop");
        // Dropping the object keeps the rule that a non-null fReachability has both its callback
        // and its queue, which tearDownWatchers then takes away.
        fReachability.reset();
    } else {
        // The callback is delivered on the silo's own queue, so it can call the handler directly.
        // Those delivered on the main run loop have to go through enterSilo or a post to the silo.
        // Holding just a weak pointer, it does nothing once the status is gone.
        fReachability->setCallback([weak](PVNetworkReachabilityFlags flags) {
            if (auto self = weak.lock())
                self->onReachabilityFlags(flags);
        });
        fReachability->setDispatchQueue(dispatchSilo->queue());
        PVNetworkReachabilityFlags flags = 0;
        // The callback and queue are in place before this first read, so a change that follows the
        // read is still reported. If the read fails, nothing is stored or published, and a
        // registrant hears no start value.
        if (fReachability->getFlags(flags)) {
            const Type::Reachability reachability = reachabilityFromFlags(flags);
            fStateTracker->setReachability(reachability);
            Type::NotificationData data;
            // The start record always goes from unavailable, even to unavailable: with no network
            // it reads 0 to 0. Publishing it regardless gives later registrants a value to hear.
            data.reachability = {Type::kReachabilityUnavailable, reachability, false, false};
            notifyClientsWithData(Type::kNotificationReachability, data, true);
        }
    }

    // 3. Internet sharing: this platform has none, so the host count is never read.
    onDynamicStore();

    // 4, 5. The named notifications (their state is read at each post).
    fDisplayRegistered = fLockRegistered = fBatterySaverRegistered = true;
    // The inner callback outlives this function, so it copies the weak pointer, the handler and
    // the name. The name is kept as a bare pointer, which works because the callers pass string
    // literals. Passing this as the last argument ties the observation to the status, so that
    // cancelAll(this) ends it.
    auto observe = [&](const char* name, void (QJDaemonStatus::*handler)(), const char* callback) {
        PVNotify::observe(
            name, mainLoop, kPVRunLoopDefaultMode,
            [weak, handler, callback](PVNotifyToken) {
                enterSilo(weak, callback, [&](QJDaemonStatus& self) { (self.*handler)(); });
            },
            this);
    };
    // Observing starts before the direct handler calls further down. A change that falls between
    // the two still brings a post, whereas reading first would leave a gap in which it could be
    // missed.
    observe(kDisplayNotification, &QJDaemonStatus::onDisplayNotification,
            "QJDaemonStatus::onDisplayNotification");
    observe(kLockNotification, &QJDaemonStatus::onLockNotification, "QJDaemonStatus::onLockNotification");
    observe(kBatterySaverNotification, &QJDaemonStatus::onBatterySaverModeNotification,
            "QJDaemonStatus::onBatterySaverModeNotification");
    observe(kPVThermalNotificationName, &QJDaemonStatus::onThermalNotification,
            "QJDaemonStatus::onThermalNotification");

    // 6.
    onDisplayNotification();
    onLockNotification();
    onBatterySaverModeNotification();
    onThermalNotification();

    // 7. Airplane mode: stored, not published.
    fRadioPreferences = PVRadioPreferences::create();
    // The delegate is set before the mode is read, for the same reason as above: a switch after
    // the read still arrives as a change.
    fRadioPreferences->setDelegate([weak] {
        enterSilo(weak, "QJDaemonStatusInternal::airplaneModeChanged",
                  [](QJDaemonStatus& self) { self.onAirplaneModeChanged(); });
    });
    fStateTracker->setAirplaneMode(fRadioPreferences->airplaneMode());

    // 8. Push service: its connection reports on the main run loop; each change is posted to the silo.
    // The block holds the silo, never the status itself: a last reference dropped on the main thread
    // would end the status outside its silo.
    fPushServiceState = std::make_unique<QJPushServiceState>(
        [weak, silo = QJNotifier::universe()->silo()](bool connected) {
            silo->async([weak, connected] {
                if (auto live = weak.lock())
                    live->onPushServiceStatus(connected);
            });
        });
    // The constructor's callback carries later changes, so the current state has to be asked for.
    // It is stored without being published, and a client registering for the push service hears
    // nothing until the first change.
    fPushServiceConnected = fPushServiceState->isConnected();
    fStateTracker->setPushServiceConnected(fPushServiceConnected);

    // 9.
    registerForRestrictedPowerModeNotifications();
    // Runs even when the registration failed. Without a preferences object it stores and publishes
    // false, so registrants for this kind still have a value.
    updateRestrictedPowerMode();
}

// Stops the sources before their objects go. Blocks already queued on the silo may still run
// afterwards with a live status, which is why handlers that use these objects check them for null.
void QJDaemonStatus::tearDownWatchers() {
    if (fReachability) {
        // Deliveries are stopped by taking the queue away before the callback itself is cleared.
        fReachability->setDispatchQueue(nullptr);
        fReachability->setCallback(nullptr);
        fReachability.reset();
    }
    if (fRadioPreferences) {
        fRadioPreferences->setDelegate(nullptr);
        fRadioPreferences.reset();
    }
    // Does nothing when no battery client ever caused a registration.
    unregisterForBatteryStatusChanges();
    fPushServiceState.reset();
    // Ends the four named observations in one call, since each was registered with this status as
    // its owner.
    PVNotify::cancelAll(this);
    if (fRestrictedModePreferences) {
        fRestrictedModePreferences->unscheduleFromRunLoop();
        fRestrictedModePreferences.reset();
    }
}

// Handles a platform report and, through setReachability, a value set by hand. Each call stores
// and logs the new class, but clients hear of it when the class differs from the stored one.
void QJDaemonStatus::onReachabilityFlags(PVNetworkReachabilityFlags flags) {
    MutexLock lock(mutex());
    const double now = PVAbsoluteTimeGetCurrent();
    // The old class must be read before the tracker is overwritten below; it becomes the record's
    // from field and decides whether anything is published.
    const Type::Reachability old = fStateTracker->reachability();
    const Type::Reachability reachability = reachabilityFromFlags(flags);
    const bool aboutToSleep = fSleeping;
    const double sinceWake = now - fWakeTime;
    // The window is half open: 2.9 s after the wake counts as recent, 3.0 s does not. The lower
    // bound keeps a clock that was set back, giving a negative distance, from counting as a recent
    // wake.
    const bool recentlyWoke = sinceWake >= 0 && sinceWake < 3;
    fStateTracker->setReachability(reachability);
    QJ_COMMON_LOG(
        QJDaemonStatusLog(), kPVLogTypeDefault, 2,
        "{\"msg%{public}.0s\":\"reachability information\", \"aboutToSleep\":%{public}hhd, "
        "\"reachability\":%{public}d, \"flags\":\"0x%{public}x\", \"secondsSinceWake\":%{public}.2f}",
        "", static_cast<char>(aboutToSleep), reachability, flags, sinceWake);
    // Classes are compared, not flags: going from 0x2 to 0x6 is logged above but stays class 2 and
    // so ends here.
    if (reachability == old)
        return;
    Type::NotificationData data;
    data.reachability = {old, reachability, aboutToSleep, recentlyWoke};
    notifyClientsWithData(Type::kNotificationReachability, data, true);
}

// Turns a class back into flags so that a value set by hand takes the same path as a platform
// report, with the same comparison, log line and record. Class 1 becomes 0x40002 and class 2
// becomes 0x2, which reachabilityFromFlags maps back.
void QJDaemonStatus::setReachability(Type::Reachability reachability) {
    onReachabilityFlags(reachability == Type::kReachabilityUnavailable ? 0
                        : reachability == Type::kReachabilitySmall     ? kReachableFlag | kCellularFlag
                                                                       : kReachableFlag);
}

// Internet sharing does not exist on this platform: there is never a value, so nothing is published.
void QJDaemonStatus::onDynamicStore() {
    QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDebug, 2, "no internet-sharing state on this platform");
}

void QJDaemonStatus::onDisplayNotification() {
    MutexLock lock(mutex());
    if (!fDisplayRegistered) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0, "Could not get state for %{public}s",
                      kDisplayNotification);
        return;
    }
    // The state is inverted here: 0 means the display is on. The lock state below is the other way
    // round, with 0 for unlocked.
    const bool displayOn = PVNotify::getState(kDisplayNotification) == 0;
    // There is no comparison with the last value, so a repeated post with the same state is
    // published again.
    publishFlag(Type::kNotificationDisplay, displayOn);
    QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "display is %d", int(displayOn));
}

void QJDaemonStatus::onLockNotification() {
    MutexLock lock(mutex());
    if (!fLockRegistered) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0, "Could not get state for %{public}s",
                      kLockNotification);
        return;
    }
    // Any non-zero state counts as locked, for example 5.
    const bool locked = PVNotify::getState(kLockNotification) != 0;
    publishFlag(Type::kNotificationLockScreen, locked);
    QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "lock screen is %d", int(locked));
}

void QJDaemonStatus::onBatterySaverModeNotification() {
    MutexLock lock(mutex());
    if (!fBatterySaverRegistered) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0, "Could not get state for %{public}s",
                      kBatterySaverNotification);
        return;
    }
    fStateTracker->setBatterySaverModeEnabled(PVNotify::getState(kBatterySaverNotification) != 0);
    publishFlag(Type::kNotificationBatterySaverMode, fStateTracker->batterySaverModeEnabled());
}

// Also called once from setUpWatchers. The level stored before the first reading is -1, so a first
// reading of 0 counts as a change and is published.
void QJDaemonStatus::onThermalNotification() {
    MutexLock lock(mutex());
    const int32_t level = PVThermal::currentLevel();
    // Several posts may be waiting when the level has settled. The first handler run publishes it,
    // and the others find it already stored and stop here.
    if (level == fStateTracker->thermalLevel())
        return;
    publishValue(Type::kNotificationThermal, level);
    fStateTracker->setThermalLevel(level);
}

void QJDaemonStatus::onAirplaneModeChanged() {
    MutexLock lock(mutex());
    // A block queued before tearDownWatchers can still arrive after it, when the preferences
    // object is already gone.
    if (!fRadioPreferences)
        return;
    fStateTracker->setAirplaneMode(fRadioPreferences->airplaneMode());
    publishFlag(Type::kNotificationAirplaneMode, fStateTracker->airplaneMode());
}

void QJDaemonStatus::onPushServiceStatus(bool connected) {
    MutexLock lock(mutex());
    // The same late arrival as for airplane mode: the change was posted to the silo before the
    // connection object was released.
    if (!fPushServiceState)
        return;
    fPushServiceConnected = connected;
    fStateTracker->setPushServiceConnected(connected);
    publishFlag(Type::kNotificationPushService, connected);
}

// Failures are logged and not returned. If the callback or the scheduling fails, the preferences
// object stays, so updateRestrictedPowerMode can still read the present value.
void QJDaemonStatus::registerForRestrictedPowerModeNotifications() {
    QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "registering for restricted mode notification");
    fRestrictedModePreferences = PVSystemPreferences::create(
        "com.veltrix.registerForAirplaneModeNotifications", "com.veltrix.radios.plist");
    if (!fRestrictedModePreferences) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0, "Failed to create SYSPreferences");
        return;
    }
    std::weak_ptr<QJDaemonStatus> weak = weak_from_this();
    // The notification type is copied into the outer callback. The inner lambda may refer to it
    // because enterSilo is given it within that call.
    if (!fRestrictedModePreferences->setCallback([weak](uint32_t type) {
            enterSilo(weak, "QJDaemonStatus::onRestrictedPowerMode",
                      [&](QJDaemonStatus& self) { self.onRestrictedPowerMode(type); });
        })) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0, "Failed to set SYSPreferences callback");
        return;
    }
    if (!fRestrictedModePreferences->scheduleWithRunLoop(PVRunLoop::main(), kPVRunLoopDefaultMode))
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0,
                      "Failed to schedule SYSPreferences notification");
}

// Reads the preference again instead of taking a value from the notification. No preferences, no
// value or a value that is not a boolean, such as the string "yes", all count as false. The
// outcome is published without comparing it with the last one.
void QJDaemonStatus::updateRestrictedPowerMode() {
    MutexLock lock(mutex());
    bool restricted = false;
    if (fRestrictedModePreferences) {
        // Comes before getValue so that the read reflects what was written since the last look.
        fRestrictedModePreferences->synchronize();
        auto value = PVCast<PVBoolean>(fRestrictedModePreferences->getValue("LowPowerMode"));
        restricted = value && value->value();
    }
    fStateTracker->setRestrictedMode(restricted);
    publishFlag(Type::kNotificationRestrictedPowerMode, fStateTracker->restrictedMode());
}

void QJDaemonStatus::onRestrictedPowerMode(uint32_t notificationType) {
    // The type is a bit mask. A change without the apply bit is ignored, and the value is read
    // when a notification carrying that bit arrives.
    if (notificationType & kPVSystemPreferencesNotificationApply)
        updateRestrictedPowerMode();
}

// ---- battery ----

void QJDaemonStatus::registerForBatteryStatusChanges() {
    if (fBatteryRegistered)
        return;
    // The device profile's answer, not whether the platform simulates power sources.
    if (!QJPlatformInfo::hasGasGaugeBattery()) {
        // Not marked: a later first client tries again.
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2,
                      "Attempting to register for battery status changes on a battery-less device, no-op");
        return;
    }
    QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "registering for battery status changed");
    std::weak_ptr<QJDaemonStatus> weak = weak_from_this();
    // Sources that appear later are not watched.
    for (PVPowerSourceID source : PVPowerSources::matchingSources()) {
        PVPowerSourceInterest interest = PVPowerSources::addInterest(
            source, PVRunLoop::main(), kPVRunLoopDefaultMode, [weak](PVPowerSourceID id, uint32_t type) {
                enterSilo(weak, "QJDaemonStatus::onBatteryStatusChanged",
                          [&](QJDaemonStatus& self) { self.onBatteryStatusChanged(id, type); });
            });
        // A source that cannot be watched is skipped, also for its first reading, and the others
        // are still tried.
        if (!interest)
            continue;
        fBatteryInterests.push_back(interest);
        // Takes a first reading at once. The stored level is -1 until then, so even a reading of 0
        // differs by 1 and is published, which gives the registering client its start value.
        handleBatteryNotification(source);
    }
    fBatteryRegistered = true;
}

void QJDaemonStatus::unregisterForBatteryStatusChanges() {
    if (!fBatteryRegistered)
        return;
    QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "unregistering for battery status changed");
    for (PVPowerSourceInterest interest : fBatteryInterests)
        PVPowerSources::removeInterest(interest);
    fBatteryInterests.clear();
    fBatteryRegistered = false;
}

// Message types other than a status change carry nothing that is used here.
void QJDaemonStatus::onBatteryStatusChanged(uint32_t source, uint32_t messageType) {
    if (messageType == kPVPowerSourceMessageStatusChanged)
        handleBatteryNotification(source);
}

// The properties of a power source, as the platform reports them (outside input): false, with the
// reason logged, when the record cannot be made; missing optional fields are logged and defaulted.
bool QJDaemonStatus::batteryFromProperties(const PVDictionaryRef& properties, Type::Battery& battery,
                                           int64_t& current, int64_t& maximum) {
    // Cleared before the first return, so the caller has defined numbers even when the record
    // cannot be made.
    current = maximum = 0;
    if (!readInteger(properties, "CurrentCapacity", current) ||
        !readInteger(properties, "MaxCapacity", maximum)) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0, "cannot find current or maximum capacity");
        return false;
    }
    // Starts from the defaults, so wasConnected is false here. The caller fills it in, because
    // only the stored record knows the previous connection.
    battery = Type::kInitialBattery;
    // A maximum of 0 would divide by zero, so the current capacity is then taken as a percentage:
    // 50 of 0 gives 50, while 101 of 200 gives 50.5.
    const double divisor = maximum == 0 ? 100.0 : double(float(maximum));
    const double level = double(float(current)) * 100.0 / divisor;
    // Clamps readings outside the range: 150 of 100 becomes 100 and -5 of 100 becomes 0.
    battery.level = std::isnan(level) ? 0 : std::max(0.0, std::min(100.0, level));
    if (!readBool(properties, "ExternalConnected", battery.connected)) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeError, 0, "cannot find connected status");
        return false;
    }
    // properties cannot be null here, since the capacity reads above would have failed. The
    // adapter may well be missing, which leaves the charger type unknown and the family 0.
    auto adapter = properties->valueForKeyAs<PVDictionary>("AdapterDetails");
    auto description = adapter ? adapter->valueForKeyAs<PVString>("Description") : nullptr;
    // A local copy that outlives the pointer handed on below. A missing description is passed as
    // null, so it is told apart from an empty one.
    std::string descriptionText = description ? description->str() : std::string();
    battery.chargerType = chargerTypeFromDescription(description ? &descriptionText : nullptr);
    if (description)
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2,
                      "{\"msg%{public}.0s\":\"adapter details\", \"description\":\"%{public}s\", "
                      "\"chargerType\":%{public}d, \"level\":%{public}d}",
                      "", descriptionText.c_str(), battery.chargerType, int(battery.level));
    int64_t family = 0;
    if (!readInteger(adapter, "FamilyCode", family))
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "Failed to get charger family");
    // A 32-bit code, written by some as its unsigned number: keep its bits rather than its magnitude.
    battery.chargerFamily = int32_t(uint32_t(uint64_t(family)));
    if (!readBool(properties, "FullyCharged", battery.charged)) {
        QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2, "cannot find charged status\n");
        battery.charged = false;
    }
    return true;
}

void QJDaemonStatus::handleBatteryNotification(uint32_t source) {
    MutexLock lock(mutex());
    Type::Battery battery = Type::kInitialBattery;
    int64_t current = 0, maximum = 0;
    if (!batteryFromProperties(PVPowerSources::copyProperties(source), battery, current, maximum))
        return;
    // The last published record, not the last reading. Readings dropped as unchanged are not
    // stored, so a slow drain adds up: after 50, a 49.5 is dropped, and 49 is then a full point
    // away and is published.
    const Type::Battery old = fStateTracker->batteryData();
    const bool changed = battery.connected != old.connected || battery.charged != old.charged ||
                         std::fabs(battery.level - old.level) >= 1 || battery.chargerType != old.chargerType;
    QJ_COMMON_LOG(QJDaemonStatusLog(), kPVLogTypeDefault, 2,
                  "{\"msg%{public}.0s\":\"battery capacity info\", \"level\":%{public}.2f, "
                  "\"charged\":%{public}hhd, \"connected\":%{public}hhd, \"chargerType\":%{public}d, "
                  "\"chargerFamily\":%{public}d, \"current\":%{public}lld, \"max\":%{public}lld, "
                  "\"changed\":%{public}hhd}",
                  "", battery.level, static_cast<char>(battery.charged), static_cast<char>(battery.connected),
                  battery.chargerType, battery.chargerFamily, static_cast<long long>(current),
                  static_cast<long long>(maximum), static_cast<char>(changed));
    if (!changed)
        return;
    // Set after the comparison, from the record about to be replaced in the tracker.
    battery.wasConnected = old.connected;
    fStateTracker->setBatteryData(battery);
    Type::NotificationData data;
    data.battery = battery;
    notifyClientsWithData(Type::kNotificationBattery, data, true);
}
