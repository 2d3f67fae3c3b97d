/*
 * Turns workout and unlock notifications into one recording at a time, carried from start through
 * a deferred stop to the publisher. fRecording holds the state: null is idle, a stopTime of 0 is
 * running, and any other stopTime is stopped and waiting to be published. beginService has to run
 * first, because it makes the working directory and the power assertion that startRecording needs,
 * while the publisher appears only with the first-unlock notification. The sampling value, the
 * token count and the publication count go through the daemon cache, which is stored after the
 * changes made here.
 */
#include "Daemon/Motion/Utilities/QJWorkoutRecorder.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderFiles.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderLog.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>

// Callers test each function before using it, so a partly filled Environment works: a missing
// build check counts as not internal, a missing clock reads 0, a missing draw is 1.0 and a missing
// space check means no free space.
QJWorkoutRecorder::Environment QJWorkoutRecorder::Environment::platform() {
    Environment e;
    e.isInternalBuild = [] { return QJPlatformInfo::isInternalBuild(); };
    // The bucket's refill interval is a span of days on a watch that sleeps most of them: the kernel's
    // clock counts time asleep, which the machine clock does not.
    e.monotonicSeconds = [] { return QJCommonGetKernelMonotonicClock(); };
    // Dividing by max + 1 keeps the draw below 1, so a sampling probability of 1 lets every start
    // through.
    e.samplingDraw = [] {
        std::random_device device;
        return double(device()) / (double(std::random_device::max()) + 1.0);
    };
    e.freeSpace = [](const std::string& path) -> std::optional<uint64_t> {
        struct statvfs st {};
        if (::statvfs(path.c_str(), &st) != 0)
            return std::nullopt;
        // Both factors are widened before multiplying, so the product is made in 64 bits. For
        // example, 51200 available blocks of 4096 bytes give 209715200.
        return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
    };
    e.sources = [] { return QJWorkoutRecording::Sources::platform(); };
    return e;
}

// Settings passed in are kept as a bare pointer and must outlive the recorder. When none are
// passed, fHeldSettings shares ownership of the common ones, so that fSettings stays valid.
QJWorkoutRecorder::QJWorkoutRecorder(std::shared_ptr<QJIntersiloUniverse> universe, const QJMotionSettings* settings,
                                     Environment environment)
    : fUniverse(std::move(universe)), fSettings(settings), fEnvironment(std::move(environment)) {
    if (!fSettings) {
        fHeldSettings = QJMotionCore::getSettings();
        fSettings = fHeldSettings.get();
    }
}

// The timer handler, the two clients, the recording and the publisher were all given this object's
// address, so they are let go here, while the other members still exist.
QJWorkoutRecorder::~QJWorkoutRecorder() {
    if (fDeferredStopTimer)
        fDeferredStopTimer->invalidate();
    fRecording.reset();
    fMotionStateMediatorClient.reset();
    fDataProtectionClient.reset();
    fPublisher.reset();
}

bool QJWorkoutRecorder::internalBuild() const {
    return fEnvironment.isInternalBuild && fEnvironment.isInternalBuild();
}

// The disable setting wins over the always-on setting, and the managed configuration is asked only
// when neither is set. It is checked again before publishing, so a permission withdrawn during a
// workout still counts.
bool QJWorkoutRecorder::isSupported(const QJMotionSettings* settings) {
    const bool disable = QJMotionDefaultsWrite<bool>(settings, "WorkoutRecorderDisable", false).value;
    const bool alwaysOn = QJMotionDefaultsWrite<bool>(settings, "WorkoutRecorderAlwaysOn", false).value;
    if (disable || alwaysOn)
        return !disable;
    return PVManagedConfiguration::isHealthDataSubmissionAllowed();
}

bool QJWorkoutRecorder::isPowerAssertionTaken() const {
    return fPowerAssertion && fPowerAssertion->isHeld();
}

// ---- service ----

void QJWorkoutRecorder::beginService() {
    QJ_WR_DEFAULT("Beginning service.");
    // Without a directory no client is made, so no event arrives that could start a recording.
    if (!createWorkingDirectory())
        return;
    using Dp = QJDataProtectionManager_Type;
    // The callback is a plain function without captures; the recorder travels through the context
    // pointer, which stays valid because the client is reset before the recorder goes.
    fDataProtectionClient = Dp::Client::create(
        [](int, const Dp::Notification& n, const Dp::NotificationData& d, void* c) {
            auto* self = static_cast<QJWorkoutRecorder*>(c);
            QJNotificationEntry entry("QJWorkoutRecorder::onDataProtectionNotification", *self->fUniverse->silo(), c);
            self->onDataProtectionNotification(int32_t(n), d);
        },
        this, fUniverse, "QJWorkoutRecorder");
    fDataProtectionClient->registerForNotification(Dp::kNotificationEncryptedDataAvailability);
    fDataProtectionClient->registerForNotification(Dp::kNotificationDeviceUnlockedSinceFirstBoot);
    // Made before the mediator client, since a workout event can lead to startRecording, which
    // uses the assertion without a null check.
    fPowerAssertion = std::make_unique<QJPowerAssertion>("MotionWorkoutRecorder", this, 0);
    using Ms = QJMotionStateMediator_Type;
    fMotionStateMediatorClient = Ms::Client::create(
        [](int, const Ms::Notification& n, const Ms::NotificationData& d, void* c) {
            auto* self = static_cast<QJWorkoutRecorder*>(c);
            QJNotificationEntry entry("QJWorkoutRecorder::onMotionStateMediatorNotification",
                                      *self->fUniverse->silo(), c);
            self->onMotionStateMediatorNotification(int32_t(n), d);
        },
        this, fUniverse);
    fMotionStateMediatorClient->registerForNotification(Ms::kNotificationWorkoutEvent);
}

void QJWorkoutRecorder::endService() {
    QJ_WR_DEFAULT("Ending service.");
    fMotionStateMediatorClient.reset();
    fDataProtectionClient.reset();
}

// ---- working directory ----

std::optional<std::string> QJWorkoutRecorder::workingDirectoryPath(std::string* error) const {
    std::string cache = QJDaemonCache::instance()->getPath();
    // Trailing slashes go so that the name can be appended with a single one; a lone "/" is left
    // as it is.
    while (cache.size() > 1 && cache.back() == '/')
        cache.pop_back();
    const auto setting = QJMotionDefaultsWrite<std::string>(fSettings, "WorkoutRecorderWorkingDirectory", "");
    if (!setting.set || setting.value.empty())
        return cache + "/WorkoutRecorder";
    // A platform path, placed below the root; it is emptied at every start, so nothing outside the root
    // and no path that climbs out of it.
    const std::string full = PVRoot::path(setting.value);
    // The test looks for two dots anywhere in the text, so a plain name such as "a..b" is refused
    // as well. The root itself is refused too, because the directory's whole tree is removed
    // before use.
    if (setting.value.find("..") != std::string::npos || !PVRoot::contains(full) || full == PVRoot::path("/")) {
        if (error)
            *error = "not a directory below the root";
        return std::nullopt;
    }
    return full;
}

// Leaves a new, empty directory, so recordings left by an earlier run are gone. It must not run
// while a recording is writing there.
bool QJWorkoutRecorder::createWorkingDirectory() {
    std::string why;
    const auto path = workingDirectoryPath(&why);
    if (!path) {
        QJ_WR_ERROR("Unable to create working directory, error: %{public}@", why.c_str());
        return false;
    }
    struct stat st {};
    // lstat describes the link itself rather than its target, so a symbolic link at this path is
    // refused instead of having its target emptied.
    if (::lstat(path->c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
            QJ_WR_ERROR("Unable to create working directory, path exists as a file, path: %{public}@", path->c_str());
            return false;
        }
        if (!QJWorkoutRecorderFiles::removeTree(*path, &why)) {
            QJ_WR_ERROR("Unable to delete working directory, error: %{public}@", why.c_str());
            return false;
        }
    }
    why.clear();
    if (!PVRoot::makeDirectories(*path, 0700, &why)) {
        QJ_WR_ERROR("Unable to create working directory, error: %{public}@", why.c_str());
        return false;
    }
    ::chmod(path->c_str(), 0700);
    // Set only once everything has succeeded; an empty fWorkingDirectory is how startRecording and
    // the free-space check know that there is none.
    fWorkingDirectory = *path;
    return true;
}

bool QJWorkoutRecorder::workingDirectoryHasSufficientFreeSpace() {
    if (fWorkingDirectory.empty())
        return false;
    const auto free = fEnvironment.freeSpace ? fEnvironment.freeSpace(fWorkingDirectory) : std::nullopt;
    if (!free) {
        QJ_WR_ERROR("Unable to get free space of working directory. Assuming no free space, path: %{public}@, "
                    "error: %{public}@",
                    fWorkingDirectory.c_str(), std::strerror(errno));
        return false;
    }
    QJ_WR_DEFAULT("Working directory free space: %{public}@ bytes.", std::to_string(*free).c_str());
    const long long minimum =
        QJMotionDefaultsWrite<long long>(fSettings, "WorkoutRecorderWorkingDirectoryMinSpace", 209715200).value;
    // The comparison is strict: with the default minimum, exactly 209715200 free bytes is still
    // too little, and one byte more is enough.
    return uint64_t(minimum) < *free;
}

// ---- events ----

void QJWorkoutRecorder::onMotionStateMediatorNotification(int32_t n,
                                                          const QJMotionStateMediator_Type::NotificationData& data) {
    using Ms = QJMotionStateMediator_Type;
    if (n != Ms::kNotificationWorkoutEvent)
        return;
    const auto& e = data.workoutEvent;
    switch (e.eventType) {
    case Ms::kEventStart:
        // A start that repeats the current session is a resumption: it only cancels a pending
        // stop, so the same recording goes on across a short pause. A new session id asks for a
        // new recording.
        if (e.sessionId != fWorkoutSession) {
            fWorkoutSession = e.sessionId;
            startRecording();
        } else if (fDeferredStopTimer) {
            QJ_WR_DEFAULT("Canceling deferred stop.");
            cancelDeferredStopTimer();
        }
        break;
    case Ms::kEventStop:
        scheduleStop();
        break;
    case Ms::kEventUpdate:
        if (e.workoutType == 0) {
            QJ_WR_DEFAULT("Received an AP de-escalation.");
            // A de-escalation skips the delay. The recording is published on internal builds only;
            // elsewhere a running one is discarded.
            onDeferredStopTimerShouldPublish(internalBuild());
        } else if (e.workoutType == Ms::kWorkoutUnknown && !fDeferredStopTimer) {
            QJ_WR_DEFAULT("Received an AP escalation.");
            fWorkoutSession = e.sessionId;
            startRecording();
        }
        break;
    default:
        break;
    }
}

// Arms at most one timer. A second stop event does not push the first one's time back, and a
// recording already stopped and waiting to be published is not stopped again.
void QJWorkoutRecorder::scheduleStop() {
    if (fDeferredStopTimer) {
        QJ_WR_DEFAULT("Deferred stop already scheduled.");
        return;
    }
    if (!fRecording || fRecording->stopTime() != 0) {
        QJ_WR_DEFAULT("Unable to schedule stop, not currently recording.");
        return;
    }
    const double delay =
        QJMotionDefaultsWrite<double>(fSettings, "WorkoutRecorderTriggerDeferredStopDurationSeconds", 180.0).value;
    QJ_WR_DEFAULT("Scheduling stop for %f seconds in the future.", delay);
    auto timer = fUniverse->silo()->newTimer();
    std::weak_ptr<QJTimer> weak = timer;
    // The handler holds the timer weakly, because a strong reference inside the timer's own
    // handler would keep the timer alive in a cycle.
    timer->setHandler([this, weak] {
        // A cancelled or replaced timer that still fires does nothing.
        auto fired = weak.lock();
        if (fired && fired == fDeferredStopTimer)
            onDeferredStopTimerShouldPublish(true);
    });
    fDeferredStopTimer = timer;
    // A duration of 0 or less stops at once.
    timer->setNextFireTime(PVAbsoluteTimeGetCurrent() + std::max(delay, 0.0));
}

// Resetting the pointer matters as much as invalidating the timer: a non-null fDeferredStopTimer
// is what the other methods read as "a stop is pending".
void QJWorkoutRecorder::cancelDeferredStopTimer() {
    if (fDeferredStopTimer) {
        fDeferredStopTimer->invalidate();
        fDeferredStopTimer.reset();
    }
}

void QJWorkoutRecorder::onDeferredStopTimerShouldPublish(bool publish) {
    cancelDeferredStopTimer();
    stopRecordingShouldPublish(publish);
    // Forgetting the session lets a later start event with the same id begin a new recording
    // instead of being taken for a resumption.
    fWorkoutSession.fill(0);
}

// ---- recording ----

void QJWorkoutRecorder::startRecording() {
    // The first failing check gives the refusal. acquireToken comes last because it can spend a
    // token, and a start refused for any other reason must not cost one. The publisher checks
    // stand before it for the same reason.
    const char* refusal = nullptr;
    if (!isSupported(fSettings))
        refusal = "Unable to start workout recording, no longer allowed.";
    else if (fWorkingDirectory.empty())
        refusal = "Unable to start workout recording, no working directory.";
    else if (!workingDirectoryHasSufficientFreeSpace())
        refusal = "Unable to start workout recording, not enough free space in working directory.";
    else if (fRecording)
        refusal = "Unable to start workout recording, already recording.";
    else if (!fPublisher)
        refusal = "Unable to start workout recording, no publisher.";
    else if (!fPublisher->canPublish())
        refusal = "Unable to start workout recording, publisher is not ready to publish.";
    else if (!acquireToken())
        refusal = "Not recording workout, rate limit reached.";
    if (refusal) {
        QJ_WR_DEFAULT("%{public}s", refusal);
        return;
    }
    QJ_WR_DEFAULT("Starting Workout Recording");
    // From here fRecording is set, which blocks further starts. If start fails it is reset below,
    // so that the next workout event can try again.
    fRecording = std::make_unique<QJWorkoutRecording>(
        this, fSettings, fEnvironment.sources ? fEnvironment.sources() : QJWorkoutRecording::Sources{});
    if (fRecording->start(fWorkingDirectory)) {
        // Assertion and running recording go together: it is taken only after a successful start,
        // and stopRecordingShouldPublish releases it fully.
        PV_ASSERT_MSG(!fPowerAssertion->isHeld(), "How did we have an assertion if we weren't recording?");
        fPowerAssertion->takePowerAssertion("recording");
    } else {
        QJ_WR_ERROR("Unable to start workout recording, could not start recording.");
        fRecording.reset();
    }
}

void QJWorkoutRecorder::stopRecordingShouldPublish(bool publish) {
    QJ_WR_DEFAULT("Stopping Workout Recording");
    if (fRecording) {
        // A recording stopped earlier is one kept for its deferred publication: a later stop without
        // publication (a de-escalation) is about no running workout and must not throw it away.
        const bool running = fRecording->stopTime() == 0;
        // Stopping comes before publishing, since publishRecording returns at once for a recording
        // whose stopTime is still 0.
        if (running)
            fRecording->stop();
        if (publish) {
            QJ_WR_DEFAULT("Publishing Workout Recording");
            publishRecording();
        }
        // A publication deferred until the device is unlocked (or the publisher exists) keeps the
        // stopped recording for that moment; anything else goes.
        if (!publish && running)
            fRecording.reset();
    }
    // Runs even without a recording, and the null check covers a stop before beginService. The
    // loop releases until nothing is held, however often the assertion was taken.
    if (fPowerAssertion)
        while (fPowerAssertion->isHeld())
            fPowerAssertion->releasePowerAssertion();
}

// Called after a stop and again on unlock notifications, so it must do nothing when no stopped
// recording is waiting. The two deferrals return with fRecording kept; every other path past them
// ends by dropping it.
void QJWorkoutRecorder::publishRecording() {
    if (!fRecording || fRecording->stopTime() == 0)
        return;
    if (!fDeviceUnlocked) {
        QJ_WR_DEFAULT("Deferring publishing of workout recording until device is unlocked.");
        return;
    }
    if (!fPublisher) {
        QJ_WR_DEFAULT("Deferring publishing of workout recording until publisher is created.");
        return;
    }
    // When recording is no longer allowed, nothing is handed over, but the cleanup at the end
    // still runs, so the recording does not wait for another unlock.
    if (!isSupported(fSettings)) {
        QJ_WR_DEFAULT("Unable to publish workout recording, no longer allowed.");
    } else {
        QJ_WR_DEFAULT("Publishing Workout Recording");
        fPublisher->publishDataFiles(fRecording->recordingURLs(), fRecording->metadata(), fRecording->startTime(),
                                     fRecording->stopTime());
        const uint32_t maximum = QJMotionDefaultsWrite<unsigned int>(fSettings, "WorkoutRecorderPublisherMaxPerUUID",
                                                                     internalBuild() ? 30 : 10)
                                     .value;
        auto* cache = QJDaemonCache::instance();
        uint32_t count = 0;
        // A missing cache entry counts this publication as the first.
        count = cache->get(kPublishedCountKey, count) ? count + 1 : 1;
        // With a maximum of 10 and 9 in the cache, count becomes 10; 9 < 10 holds, so the device
        // is registered anew and the count restarts at 0. With 8 in the cache, count is 9 and is
        // just stored.
        if (maximum - 1 < count) {
            fPublisher->reregisterDevice();
            cache->set(kPublishedCountKey, uint32_t(0));
        } else {
            cache->set(kPublishedCountKey, count);
        }
        cache->store();
    }
    fRecording->cleanup();
    fRecording.reset();
}

// ---- rate limiting ----

bool QJWorkoutRecorder::acquireToken() {
    if (QJMotionDefaultsWrite<bool>(fSettings, "WorkoutRecorderRateLimitingDisable", false).value)
        return true;
    if (!fPublisher) {
        QJ_WR_ERROR("Unable to aquire token, no publisher.");
        return false;
    }
    // Internal builds pass without a draw and without spending a token, unless the setting
    // switches this bypass off.
    if (!QJMotionDefaultsWrite<bool>(fSettings, "WorkoutRecorderRateLimitingDisableInternalInstallBypass", false).value &&
        internalBuild())
        return true;
    fPublisher->requestConfiguration();
    auto* cache = QJDaemonCache::instance();
    double cachedSampling = 0;
    // Without a cached probability the default is 0, which refuses any draw above 0. A value in
    // the settings takes precedence over the cached one.
    if (!cache->get(kSamplingKey, cachedSampling))
        cachedSampling = 0;
    const double sampling =
        QJMotionDefaultsWrite<double>(fSettings, "WorkoutRecorderRateLimitingSampling", cachedSampling).value;
    const double draw = fEnvironment.samplingDraw ? fEnvironment.samplingDraw() : 1.0;
    // With a sampling of 0.25, a draw of 0.2 goes on to the bucket and a draw of 0.3 is refused.
    if (sampling < draw) {
        QJ_WR_DEFAULT("Unable to aquire token...sampled.");
        return false;
    }
    const uint32_t maxCount = QJMotionDefaultsWrite<unsigned int>(fSettings, "WorkoutRecorderRateLimitingMaxCount", 1).value;
    // A bucket never used before starts full.
    uint32_t count = maxCount;
    if (!cache->get(kRateLimitingCountKey, count))
        count = maxCount;
    const double now = fEnvironment.monotonicSeconds ? fEnvironment.monotonicSeconds() : 0;
    double last = now;
    double base = cache->get(kRateLimitingLastUpdateKey, last) ? last : now;
    // The clock can read less than the cached time, for instance after a restart. Taking now as
    // the base makes elapsed 0, so the branch below stamps the new time instead of waiting for the
    // clock to catch up.
    if (now < base)
        base = now;
    const double elapsed = now - base;
    const double interval =
        QJMotionDefaultsWrite<double>(fSettings, "WorkoutRecorderRateLimitingIntervalSeconds", 604800.0).value;
    // Only whole intervals count. With the default of 604800 seconds, 1300000 elapsed seconds give
    // 2 periods; an interval of 0 or less never refills.
    const double periods = interval > 0 ? std::floor(std::fabs(elapsed) / interval) : 0;
    // Clamped first, because converting a double too large for uint32_t is undefined behaviour.
    const uint32_t k = periods >= 4294967295.0 ? UINT32_MAX : uint32_t(periods);
    if (k > 0) {
        const uint32_t perInterval =
            QJMotionDefaultsWrite<unsigned int>(fSettings, "WorkoutRecorderRateLimitingCountPerInterval", 1).value;
        // Saturating: a long absence fills the bucket, never wraps it.
        const uint64_t refilled = uint64_t(count) + uint64_t(k) * uint64_t(perInterval);
        // With 0 tokens, 2 periods, 1 token per period and a maximum of 1, refilled is 2 and count
        // becomes 1.
        count = uint32_t(std::min<uint64_t>(maxCount, refilled));
        cache->set(kRateLimitingLastUpdateKey, now);
        cache->store();
    } else if (elapsed == 0) {
        // Stamps the first use, or a clock that went back. When part of an interval has passed,
        // neither branch runs and the old stamp stays, so that short gaps between workouts still
        // add up to a full interval.
        cache->set(kRateLimitingLastUpdateKey, now);
        cache->store();
    }
    if (count == 0) {
        QJ_WR_DEFAULT("Unable to aquire token...no available tokens.");
        return false;
    }
    // The refilled count is saved only here, with the spent token already taken off.
    cache->set(kRateLimitingCountKey, count - 1);
    cache->store();
    return true;
}

void QJWorkoutRecorder::handleResponse(const PVDictionaryRef& configuration) {
    std::string text;
    if (!configuration || !PVJSONWrite(configuration, text))
        text = "(null)";
    QJ_WR_DEFAULT("Received configuration: %{private}@", text.c_str());
    auto* cache = QJDaemonCache::instance();
    auto value = configuration ? PVCast<PVNumber>(configuration->valueForKey(kSamplingKey)) : nullptr;
    // Only a number from 0 to 1 is cached; NaN fails both comparisons. Anything else, including no
    // configuration, clears the key, so an old probability does not outlive a bad answer.
    double sampling = -1;
    if (value && value->getDouble(sampling) && sampling >= 0 && sampling <= 1)
        cache->set(kSamplingKey, sampling);
    else
        cache->clear(kSamplingKey, -1);
    cache->store();
}

// ---- data protection ----

void QJWorkoutRecorder::onDataProtectionNotification(int32_t n,
                                                     const QJDataProtectionManager_Type::NotificationData& data) {
    using Dp = QJDataProtectionManager_Type;
    if (n == Dp::kNotificationEncryptedDataAvailability) {
        // Follows the state both ways: once data is unavailable again, finished recordings wait in
        // fRecording until the next unlock.
        fDeviceUnlocked = data.availability == Dp::kDataAvailabilityAvailable;
        if (fDeviceUnlocked)
            publishRecording();
    } else if (n == Dp::kNotificationDeviceUnlockedSinceFirstBoot && data.deviceUnlockedSinceBoot) {
        // The notification may come more than once, so an existing publisher is kept. Until it
        // exists startRecording refuses, so no workout is recorded before the first unlock.
        if (!fPublisher)
            fPublisher = QJWorkoutRecorderPublisher::initWithDelegate(this, fSettings);
        fDeviceUnlocked = true;
        publishRecording();
    }
}
