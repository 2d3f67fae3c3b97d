// Automatic pausing of the location updates of a backgrounded client that stopped moving, from the client's
// own setting, the daemon-wide override, its activity type and the auto-pause provider's flags.
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"

#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscriptionInternal.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Workout/QJAutopauseProviderTypes.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <cstdio>
#include <ctime>

namespace {
constexpr int32_t kAutopauseLocationServiceType = 4;

// The provider hands back the context given at creation in registerForAutopause, which is the
// subscription itself. It is a raw pointer, so the subscription must still exist whenever this is
// called.
void onPauseTrampoline(int, const int32_t& n, const QJAutopauseProvider_Type::NotificationData& data,
                       void* context) {
    static_cast<QJLocationSubscription*>(context)->onPauseNotification(n, data);
}
} // namespace

// Override 1 turns pausing off for every setting, and 2 turns it on. Under override 3, a setting
// of 2 or one above 4 allows pausing: settings 2 and 5 give true, and setting 1 gives false.
bool QJLocationSubscription::isAutopauseEnabled() const {
    if (fClientAutopauseSetting > 4)
        return fAutopauseOverride != 1;
    return fAutopauseOverride == 2 || (fAutopauseOverride == 3 && fClientAutopauseSetting == 2);
}

// Differs from isAutopauseEnabled for settings above 4, which get no special case here. With
// setting 5 and override 3 the client may be paused, yet this returns false, and that is the value
// sent in the status message.
bool QJLocationSubscription::autopauseForcedByOverride() const {
    return fAutopauseOverride == 2 || (fAutopauseOverride == 3 && fClientAutopauseSetting == 2);
}

void QJLocationSubscription::handleMessagePausesLocationUpdatesAutomatically(
    const std::shared_ptr<QJConnectionMessage>& message) {
    int setting = 0;
    if (!QJLocationSubscriptionReadKey(*message, "kQJConnectionMessagePausesLocationUpdatesAutomaticallyKey",
                                       setting))
        return;
    if (setting == fClientAutopauseSetting)
        return;
    fClientAutopauseSetting = setting;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Client %s is setting AutoPause to %d",
                  clientName().displayName().c_str(), setting);
    // Runs before the registration is touched and whether or not the client is subscribed. If the
    // new setting forbids pausing, this is where a paused client is resumed.
    checkPauseState();
    if (!isSubscribed("kQJConnectionMessageLocation"))
        return;
    if (isAutopauseEnabled())
        registerForAutopause();
    else
        unregisterForAutopause();
}

// The provider client is created on first use and kept for later registrations. If creation fails
// the member stays empty, so the next call tries again.
void QJLocationSubscription::registerForAutopause() {
    const std::string client = clientName().displayName();
    if (!fAutopauseClient)
        fAutopauseClient = QJAutopauseProvider_Type::Client::create(&onPauseTrampoline, this, universe());
    if (!fAutopauseClient) {
        PVLOG_FAULT(QJConnectionLogHandle(), "'%{public}s' failed to become client of QJAutopauseProvider",
                    client.c_str());
        return;
    }
    fAutopauseClient->registerForNotification(QJAutopauseProvider_Type::kNotificationPauseState);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Client %s registered for autopause notifications",
                  client.c_str());
}

void QJLocationSubscription::unregisterForAutopause() {
    const std::string client = clientName().displayName();
    if (fAutopauseClient) {
        // Only the notification is given up. The client object stays for the next
        // registerForAutopause.
        fAutopauseClient->unregisterForNotification(QJAutopauseProvider_Type::kNotificationPauseState);
        PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: Client '%s' unregistered for autopause notifications",
                      client.c_str());
    } else {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "#Warning PAUSE: Unregistering for autopause notification when client '%s' does not exist",
            client.c_str());
    }
    // Forgets the last flags, also when there was no provider client. After a new registration
    // checkPauseState cannot start a pause until a fresh notification has arrived.
    fPauseStateValid = false;
}

void QJLocationSubscription::onPauseNotification(int32_t notification,
                                                 const QJAutopauseProvider_Type::NotificationData& data) {
    // Declared out here so that whatever enterCallback puts into it lasts until this callback
    // returns.
    std::optional<PVTraceActivity> activity;
    enterCallback("QJLocationSubscription::onPauseNotification", activity);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: %s received pause notification %d",
                  clientName().displayName().c_str(), notification);
    if (notification != QJAutopauseProvider_Type::kNotificationPauseState)
        return;
    // All three flags are kept, since which one counts is decided in checkPauseState by the
    // activity type at that moment.
    fPauseStateOther = data.otherPaused;
    fPauseStateVehicle = data.navigationPaused;
    fPauseStateFitness = data.fitnessPaused;
    fPauseStateValid = true;
    checkPauseState();
}

// The conditions are tested in order and the first match decides. The first four force the
// unpaused state, the fifth keeps the current one, and only the last can start a pause. A paused
// client is therefore not resumed by a notification with cleared flags, but only when one of the
// first four applies.
void QJLocationSubscription::checkPauseState() {
    const std::string client = clientName().displayName();
    const bool was = fPaused;
    bool paused = was;
    const bool subscribed = isSubscribed("kQJConnectionMessageLocation");
    const bool allowed = isServiceAllowed(kAutopauseLocationServiceType);
    // A monotonic clock does not jump when the wall time is set. fBackgroundedTime has to come
    // from the same clock, as the two are compared below.
    const double now = QJCommonGetKernelMonotonicClock();
    if (!(subscribed && allowed)) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "PAUSE: '%s' not a location client (%d), or not authorized (%d).", client.c_str(),
                      subscribed, allowed);
        paused = false;
    } else if (fAutopauseOverride == 1) {
        // isAutopauseEnabled() is also false for override 1, so this branch changes only the log
        // text, not the outcome.
        PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: '%s' overridden to off.", client.c_str());
        paused = false;
    } else if (!isAutopauseEnabled()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: '%s' not allowed to pause.", client.c_str());
        paused = false;
    } else if (fBackgroundedTime == -1) {
        // A fBackgroundedTime of -1 marks a client that is not in the background, so it must not
        // enter the threshold sum below.
        PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: '%s' not backgrounded right now (%.1f).",
                      client.c_str(), fBackgroundedTime);
        paused = false;
    } else if (was || !fPauseStateValid || !(now > fBackgroundedTime + fAutopauseThreshold)) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "PAUSE: '%s' not changing state wasPaused: %d lastState: %d now clock: %f timestamp: %f "
            "thresh: %f.",
            client.c_str(), was, fPauseStateValid, now, fBackgroundedTime, fAutopauseThreshold);
        // Kept because the client is already paused, no flags have arrived, or the threshold has
        // not passed. The comparison is strict: backgrounded at 100 with a threshold of 30, a
        // client cannot be paused at 130, but can at 130.5.
        paused = was;
    } else {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: now clock %f timestamp %f thresh %f.", now,
                      fBackgroundedTime, fAutopauseThreshold);
        PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: client: '%s' type: %d states: veh %d fit %d oth %d",
                      client.c_str(), fActivityType, fPauseStateVehicle, fPauseStateFitness,
                      fPauseStateOther);
        // Type 3 uses the fitness flag, type 2 the vehicle flag and any other type the remaining
        // one. If the chosen flag is false the client simply stays unpaused.
        paused = fActivityType == 3   ? fPauseStateFitness
                 : fActivityType == 2 ? fPauseStateVehicle
                                      : fPauseStateOther;
    }
    // Stored before the stop, the start and the messages below, so code reached from them already
    // sees the new state.
    fPaused = paused;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: %s (%p) changed from %d to %d", client.c_str(),
                  static_cast<void*>(this), was, paused);
    if (paused == was)
        return;
    if (paused) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: Pausing client '%s'", client.c_str());
        // Updates stop before the client hears didPause. Resuming goes the other way round, with
        // willResume sent before location starts again.
        stopLocation_nl();
        sendAutopauseStatusMessage(true);
    } else {
        PVLOG_FAULT(QJConnectionLogHandle(),
                    "PAUSE: Resuming client '%{public}s' (This should be handled on framework side)",
                    client.c_str());
        sendAutopauseStatusMessage(false);
        startLocation_nl();
    }
}

// Under override 1 no message goes out, though checkPauseState still restarts location for a
// client that was paused when the override took effect.
void QJLocationSubscription::sendAutopauseStatusMessage(bool paused) {
    const std::string client = clientName().displayName();
    const char* what = paused ? "didPause" : "willResume";
    if (fAutopauseOverride == 1) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "PAUSE: AutoPause is overridden to off, reject %s message to client '%s'", what,
                      client.c_str());
        return;
    }
    const bool forced = autopauseForcedByOverride();
    // This block only produces a log line and an optional notice. The message to the client is
    // sent either way.
    if (fAutopauseLogUI) {
        const double now = PVAbsoluteTimeGetCurrent();
        // The platform's absolute time counts from a different epoch than Unix time, so the offset
        // is added first. The conversion to time_t drops the fraction.
        const time_t unix = time_t(now + kPVAbsoluteTimeIntervalSince1970);
        struct tm local {};
        // The reentrant variant fills the local struct, not a static buffer shared with other
        // threads.
        localtime_r(&unix, &local);
        // A debugging aid: the same texts for a pause and a resume.
        if (QJCommonLogShowUIEnabled()) {
            char text[512];
            // snprintf cuts the text at the buffer size, so a long client name cannot overrun it.
            // In struct tm months count from 0 and years from 1900: month 11 prints as 12, and
            // year 100 as 2000.
            std::snprintf(text, sizeof text,
                          "vantaged paused updates to '%s' at %02d:%02d:%02d %02d/%02d/%04d (%.2f)",
                          client.c_str(), local.tm_hour, local.tm_min, local.tm_sec, local.tm_mon + 1,
                          local.tm_mday, local.tm_year + 1900, now);
            QJCommonDisplayUserNotice("Autopause", text);
        }
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "vantaged paused updates to '%s' at %.2f. client autopause setting: %d, override setting: %d",
            client.c_str(), now, fClientAutopauseSetting, fAutopauseOverride);
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(), "PAUSE: Sending %s message to client '%s'", what, client.c_str());
    sendMessage(
        std::make_shared<QJConnectionMessage>(
            "kQJConnectionMessageAutopauseStatus",
            PVDictionary::create({{"kQJConnectionMessageAutopauseStatusKey", PVBoolean::create(paused)},
                                  {"kQJConnectionMessageAutopauseOverrideKey", PVBoolean::create(forced)}})),
        false);
}
