// QJZephyrController: the emergency notifications of the facade (state, settings, the NILR lockout and
// the local clients' coexistence), the answer side of the tracking-state check, and the error recovery
// both feed. Recovery never acts at once: outside an emergency the modem reset waits 18 s, and during
// one the QMI connection is re-initialised only when the emergency is over, so emergency positioning is
// never disturbed.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrControlPlane.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrSupl.h"
#include "Shared/Intersilo/QJTimer.h"

namespace {

constexpr double kErrorProcessingDelay = 18; // s from an error to the modem reset
// From this many consecutive disagreeing answers on, each further one is an error.
constexpr int32_t kMaxTrackingStateMismatches = 7;
// checkSanity() counts any other state as a mismatch, and this one too when the service reports
// itself disabled.
constexpr int kTrackingStateTracking = 2;

} // namespace

// ---- emergency state and settings ----

void QJZephyrController::handleEmergencyStateChange(QJEmergencyController::EmergencyState state) {
    QJ_QMI_DEBUG("EMERGENCY: state,%d", int(state));
    const bool inEmergency = QJEmergencyController::isCellularEmergency(state);
    // A change between two emergency states (or two others) changes nothing here nor in the machines.
    if (inEmergency == fIsInEmergency)
        return;
    // Stored before the enter and leave steps, so anything they call that reads the flag sees the
    // new state.
    fIsInEmergency = inEmergency;
    if (inEmergency)
        onEmergencyEntered();
    else
        onEmergencyLeft();
    // Both machines are told after the facade's own steps, and they get the full state rather than
    // the boolean.
    fCplane->process_EmergencyStateChange(state);
    fSupl->process_EmergencyStateChange(state);
}

// With the lockout on, no NILR session begins here. If it is lifted while the emergency lasts,
// handleNilrLockoutStatus() or allowLocalClientsInEmergency() begins the session then.
void QJZephyrController::onEmergencyEntered() {
    if (!fNilrLockout)
        onNilrBegin();
    if (forceBbToRequestXtra())
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#ee,forceBbToRequestInjection\"}", "");
    else
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#ee,#warning,forceBbToRequestInjection failed\"}", "");
    // Runs whether or not forceBbToRequestXtra() succeeded; a failure there is logged and holds
    // nothing up.
    injectBlacklist();
}

void QJZephyrController::onEmergencyLeft() {
    // handleError() sets this flag for an error during an emergency and arms no timer in that
    // case, so the recovery has to be carried out here.
    if (fReinitRequested) {
        // An error came during the call: the reconnection sends the whole configuration again, the
        // blacklist included.
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"Restart QMI connection to enable reinitialization\"}", "");
        clearQmiPdsErrorRecovery();
        fQmiPdsController.restart();
    } else {
        injectBlacklist();
    }
    // Under the lockout there is no session left to end, because handleNilrLockoutStatus() ended
    // the active one when it locked.
    if (!fNilrLockout)
        onNilrEnd();
}

void QJZephyrController::handleEmergencySettingsChange(
    const QJEmergencyController::LocationSettings& settings,
    QJEmergencyController::SettingsChangedReason reason) {
    EMERG_LOG("{\"msg%{public}.0s\":\"emergency settings changed\", \"reason\":\"%{public}s\"}", "",
              QJEmergencyController::toString(reason));
    // updateEmergencyConfig() takes no arguments, so the new settings must be in the member before
    // it runs.
    fEmergencySettings = settings;
    updateEmergencyConfig();
    fSupl->handleEmergencySettingsChange(settings, reason);
}

// Locking ends an active NILR session at once. Unlocking begins one only during an emergency and
// only if none is active, so repeating either status does not end or begin a session twice.
void QJZephyrController::handleNilrLockoutStatus(const bool locked) {
    fNilrLockout = locked;
    if (locked) {
        // The lockout and the local clients' permission exclude each other: turning one on turns
        // the other off. Turning one off leaves the other as it was.
        fAllowLocalClientsInEmergency = false;
        if (fNilrSessionActive)
            onNilrEnd();
    } else if (!fNilrSessionActive && fIsInEmergency) {
        onNilrBegin();
    }
    updateEmergencyConfig();
}

// Passing false only withdraws the permission: the lockout is not set and an active NILR session
// goes on. Passing true lifts the lockout and, in an emergency, begins the session that the
// lockout held back.
void QJZephyrController::allowLocalClientsInEmergency(const bool allowed) {
    fAllowLocalClientsInEmergency = allowed;
    if (allowed) {
        fNilrLockout = false;
        if (!fNilrSessionActive && fIsInEmergency)
            onNilrBegin();
    }
    updateEmergencyConfig();
}

// ---- the tracking-state check ----

void QJZephyrController::onServiceStateResponse(const pds::getServiceState::Response& response) {
    const int error = int(response.getError());
    QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#bb.e,#trkstate,response\", \"eCode\":%{public}d}", "", error);
    // Any answer shows that the service still responds, so the count is cleared before the checks
    // below, even for an error answer or one that arrives after the stop.
    fErrorCountResponsePending = 0;
    // A late answer to a request sent before the stop must not start a recovery or count as a
    // mismatch.
    if (!fIsStarted) {
        QJ_QMI_DEFAULT(
            "{\"msg%{public}.0s\":\"#Warning,#bb.e,#trkstate,spurious,received after we stopped\", "
            "\"eCode\":%{public}d}",
            "", error);
        return;
    }
    // One error answer is enough to start the recovery, and so is one that cannot be decoded. Only
    // a readable but disagreeing state is given several chances, in checkSanity().
    if (error != 0) {
        QJ_QMI_DEFAULT(
            "{\"msg%{public}.0s\":\"#Warning,#bb.e,#trkstate,error response\", \"eCode\":%{public}d}", "",
            error);
        reportTrackingStateError("vantaged,errorResponse");
        return;
    }
    bool isEnabled = false;
    int trackingState = 0;
    if (!readTrackingState(response, isEnabled, trackingState)) {
        reportTrackingStateError("vantaged,decodeFailed");
        return;
    }
    checkSanity(isEnabled, trackingState);
}

// The value must be exactly two bytes, the enabled flag and then the tracking state: 01 02 reads
// as enabled and tracking. On false the outputs are left untouched.
bool QJZephyrController::readTrackingState(const qmi::MessageBase& response, bool& isEnabled,
                                           int& trackingState) {
    const auto state = response.findTlvValue(0x01);
    if (!state || state->length != 2)
        return false;
    isEnabled = state->data[0] != 0;
    trackingState = state->data[1];
    return true;
}

// Counts disagreeing answers in a row; one good answer sets the count back to zero. Seven
// mismatches are only logged, and the eighth makes the count 8, which is above 7 and is reported.
void QJZephyrController::checkSanity(bool isEnabled, int trackingState) {
    auto logState = [&](PVLogType type, const char* message) {
        QJ_COMMON_LOG(
            QJQmiGnssLog(), type, 2,
            "{\"msg%{public}.0s\":\"%{public}s\", \"fIsStarted\":%{public}d, \"fConnected\":%{public}d, "
            "\"fErrorCountResponsePending\":%{public}d, "
            "\"fErrorCountTrackingStateMismatch\":%{public}d, \"isEnabled\":%{public}d, "
            "\"trackingState\":%{public}d}",
            "", message, int(fIsStarted), int(fConnected), fErrorCountResponsePending,
            fErrorCountTrackingStateMismatch, int(isEnabled), trackingState);
    };
    logState(kPVLogTypeDebug, "#bb.e,#trkstate,checkSanity");
    if (!fIsStarted) {
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Warning,#bb.e,#trkstate,checkSanity skipped\"}", "");
        return;
    }
    if (trackingState == kTrackingStateTracking && isEnabled) {
        fErrorCountTrackingStateMismatch = 0;
        return;
    }
    // The count is not reset after a report, so a ninth mismatch reports again; handleError()
    // drops it while a recovery is under way.
    ++fErrorCountTrackingStateMismatch;
    logState(kPVLogTypeDefault, "#Warning,#bb.e,#trkstate,mismatch");
    if (fErrorCountTrackingStateMismatch > kMaxTrackingStateMismatches)
        reportTrackingStateError("vantaged,trackStateMismatch");
}

// ---- error recovery ----

void QJZephyrController::reportTrackingStateError(const char* reason) {
    QJ_QMI_ERROR(
        "{\"msg%{public}.0s\":\"#bb.e,#trkstate,error\", \"error\":\"%{public}s\", "
        "\"fIsStarted\":%{public}d, \"fConnected\":%{public}d, \"fErrorCountResponsePending\":%{public}d, "
        "\"fErrorCountTrackingStateMismatch\":%{public}d}",
        "", reason, int(fIsStarted), int(fConnected), fErrorCountResponsePending,
        fErrorCountTrackingStateMismatch);
    handleError(reason);
}

// Shares the recovery path of the tracking-state errors, but is logged as a warning and without
// the counters.
void QJZephyrController::reportInitError(const char* reason) {
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Warning,#bb.e,InitError\", \"error\":\"%{public}s\"}", "",
                   reason);
    handleError(reason);
}

// The first error decides the recovery. Later ones are logged and dropped while the flag is up, so
// they neither push the timer back nor replace the stored reason.
void QJZephyrController::handleError(const char* reason) {
    if (fErrorHandlingInProgress) {
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Warning,#bb.e,ErrorHandlingInProgress\"}", "");
        return;
    }
    fErrorHandlingInProgress = true;
    if (fIsInEmergency) {
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#Warning,#bb.e,InEmergency,Triggering Reinit\"}", "");
        // Picked up by onEmergencyLeft(). The return below keeps the reset timer from being armed
        // during the call.
        fReinitRequested = true;
        return;
    }
    // Kept in a member because the timer fires long after this call and its argument are gone.
    fResetReason = reason;
    QJ_QMI_DEFAULT(
        "{\"msg%{public}.0s\":\"#Warning,#bb.e,NotInEmergency,deferring Reset\", \"delay\":%{public}d}", "",
        int(kErrorProcessingDelay));
    fErrorProcDelayTimer->setNextFireAfterDelay(kErrorProcessingDelay);
}
