/*
 * Stands in for a live sync service by turning a test's calls into delegate calls that go through
 * the stored poster. Session methods hand back the session at once, but whether the delegate took
 * it, its state and its metadata are settled only when the poster runs the block. Caller and
 * blocks share that session object, and a refusal marks it cancelled, which makes later enqueue
 * and apply blocks do nothing. The poster must keep posting order, since a session's start is
 * posted ahead of its work.
 */
#include "Platform/CompanionSync/PVCompanionSyncService.h"

PVCompanionSyncSim::PVCompanionSyncSim(std::string pairedDevice, std::string pairingDataStorePath)
    : fPairedDevice(std::move(pairedDevice)), fStorePath(std::move(pairingDataStorePath)) {}

void PVCompanionSyncSim::setDelegate(std::weak_ptr<PVCompanionSyncServiceDelegate> delegate, Poster poster) {
    fDelegate = std::move(delegate);
    fPoster = std::move(poster);
}

bool PVCompanionSyncSim::resume(PVSyncError* error) {
    ++resumes;
    // The attempt is already counted, so resumes includes refused ones. The refusal repeats on
    // each call until the test clears failResumeWith; a null error loses only the details.
    if (failResumeWith) {
        if (error)
            *error = {kPVSyncServiceErrorDomain, *failResumeWith, "resume refused"};
        return false;
    }
    return true;
}

void PVCompanionSyncSim::post(std::function<void(PVCompanionSyncServiceDelegate&)> call) {
    // Before setDelegate has supplied a poster, events are dropped, not kept for later.
    if (!fPoster)
        return;
    // The delegate is captured weakly when posting: a block queued before a change of delegate
    // still goes to the former one, and does nothing if that one is gone.
    fPoster([weak = fDelegate, call = std::move(call)] {
        if (auto delegate = weak.lock())
            call(*delegate);
    });
}

PVSyncSessionRef PVCompanionSyncSim::startSendingSession(size_t budget, bool inProximity) {
    auto session = std::make_shared<PVSyncSession>();
    session->isSending = true;
    // The counter is shared by the methods that create sessions, so a receive after one sending
    // session gets sim-session-2.
    session->identifier = "sim-session-" + std::to_string(++fSessions);
    session->targetInProximity = inProximity;
    post([this, session](PVCompanionSyncServiceDelegate& d) {
        if (!d.syncServiceShouldStartSession(session))
            session->cancelled = true;
    });
    // Queued behind the start block, so cancelled is settled before the delegate is asked for
    // changes.
    askForMore(session, budget);
    return session;
}

void PVCompanionSyncSim::askForMore(const PVSyncSessionRef& session, size_t budget) {
    post([this, session, budget](PVCompanionSyncServiceDelegate& d) {
        if (session->cancelled)
            return;
        session->state = 1;
        size_t left = budget;
        // Each accepted record uses up one of left: with budget 2 and three offers, two land in
        // enqueued and the third gets false. left lives on this block's stack, so the delegate may
        // call the function only until syncSessionEnqueueChanges returns.
        lastAnswerMoreRemain = d.syncSessionEnqueueChanges(session, [this, &left](const PVDataRef& record) {
            if (left == 0)
                return false;
            --left;
            enqueued.push_back(record);
            return true;
        });
    });
}

PVSyncSessionRef PVCompanionSyncSim::receive(bool reset, const std::vector<PVDataRef>& records) {
    auto session = std::make_shared<PVSyncSession>();
    session->isReset = reset;
    session->identifier = "sim-session-" + std::to_string(++fSessions);
    session->reason = reset ? kPVSyncResetFromCompanionReason : "CompanionDelta";
    post([this, session, records](PVCompanionSyncServiceDelegate& d) {
        if (!d.syncServiceShouldStartSession(session)) {
            session->cancelled = true;
            return;
        }
        session->state = 1;
        // One result is added per completion call, so applyResults follows the order in which the
        // delegate finishes, which need not be the order of the batches.
        d.syncSessionApplyChanges(session, records, [this](bool ok) { applyResults.push_back(ok); });
    });
    return session;
}

void PVCompanionSyncSim::endSession(const PVSyncSessionRef& session, std::optional<PVSyncError> error) {
    post([session, error](PVCompanionSyncServiceDelegate& d) {
        // Set first, so the delegate sees an ended session in both callbacks.
        session->state = 2;
        d.syncSessionDidEnd(session, error);
        d.syncServiceSessionDidEnd(session, error);
    });
}

void PVCompanionSyncSim::collide(const PVSyncSessionRef& preferred, const PVSyncSessionRef& other) {
    post([this, preferred, other](PVCompanionSyncServiceDelegate& d) {
        kept = d.syncServiceWillPreferSession(preferred, other);
    });
}

void PVCompanionSyncSim::setNearby(bool isNearby) {
    // Changes at once, so isNearbyAndConnected() gives the new value even before the posted notice
    // runs.
    nearby = isNearby;
    post([isNearby](PVCompanionSyncServiceDelegate& d) { d.syncServiceNearbyChanged(isNearby); });
}

void PVCompanionSyncSim::switchPairing(std::optional<std::string> oldPairing,
                                       std::optional<std::string> newPairing) {
    // The identifier changes before the notices are posted, so the delegate reads the new one in
    // both; with no newPairing it stays as it was.
    if (newPairing)
        fPairedDevice = *newPairing;
    post([oldPairing, newPairing](PVCompanionSyncServiceDelegate& d) {
        d.syncServiceWillSwitchPairing();
        d.syncServiceDidSwitchPairing(oldPairing, newPairing);
    });
}

PVSyncSessionRef PVCompanionSyncSim::startSession(PVDictionaryRef peerAnswer) {
    auto session = std::make_shared<PVSyncSession>();
    session->isSending = true;
    session->identifier = "sim-session-" + std::to_string(++fSessions);
    post([this, session, peerAnswer](PVCompanionSyncServiceDelegate& d) {
        if (!d.syncServiceShouldStartSession(session)) {
            session->cancelled = true;
            return;
        }
        // The null tells the delegate that this end started the session. The session's metadata is
        // still unset during this call and becomes the peer's answer afterwards.
        sentMetadata = d.syncServiceSessionMetadata(session, nullptr);
        session->metadata = peerAnswer;
    });
    return session;
}

PVSyncSessionRef PVCompanionSyncSim::peerStartsSession(PVDictionaryRef peerMetadata) {
    auto session = std::make_shared<PVSyncSession>();
    session->identifier = "sim-session-" + std::to_string(++fSessions);
    post([this, session, peerMetadata](PVCompanionSyncServiceDelegate& d) {
        if (!d.syncServiceShouldStartSession(session)) {
            session->cancelled = true;
            return;
        }
        sentMetadata = d.syncServiceSessionMetadata(session, peerMetadata);
        session->metadata = sentMetadata;
    });
    return session;
}

void PVCompanionSyncSim::apply(const PVSyncSessionRef& session, const std::vector<PVDataRef>& records) {
    post([this, session, records](PVCompanionSyncServiceDelegate& d) {
        // Tested when the block runs, not when apply is called, so a refusal still waiting in the
        // queue counts.
        if (session->cancelled)
            return;
        session->state = 1;
        d.syncSessionApplyChanges(session, records, [this](bool ok) { applyResults.push_back(ok); });
    });
}
