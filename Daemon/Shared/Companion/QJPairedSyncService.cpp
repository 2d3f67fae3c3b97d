/*
 * Exchanges sets of changes with the phone as sessions over the paired transport. Outgoing,
 * setHasChangesAvailable leads to startSendingSession, which collects the delegate's records into
 * one message and keeps the session in fSending until an acknowledgement, a failed delivery or a
 * lost link brings it to endSending. Incoming, received passes a set to receiveChanges, which lets
 * the delegate apply it and answers with an acknowledgement. fChangesAvailable remembers work that
 * cannot start yet. These fields have no lock, so public calls and transport callbacks must not
 * run at the same time.
 */
#include "Daemon/Shared/Companion/QJPairedSyncService.h"

#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"

#include <cstdio>
#include <random>

namespace {

PVLogRef syncLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged", "PairedSync");
    return log;
}
std::string textOf(const PVDictionaryRef& message, const char* key) {
    auto value = message->valueForKeyAs<PVString>(key);
    return value ? value->str() : "";
}

} // namespace

QJPairedSyncService::QJPairedSyncService(std::string pairingRoot, Poster poster)
    : fPairingRoot(std::move(pairingRoot)), fPoster(std::move(poster)) {
    // The phone resends an acknowledgement the daemon was not there to take (the transport's
    // redelivery), so it may reach the next run: a session numbered afresh would take it for its own.
    std::random_device random;
    // Two 32-bit values as eight padded digits each, plus the terminator, make 17. Values 0x1a2b
    // and 0xffffffff give "00001a2bffffffff", and the first session is then
    // "watch-00001a2bffffffff-1".
    char run[17];
    snprintf(run, sizeof run, "%08x%08x", unsigned(random()), unsigned(random()));
    fRun = run;
}

std::shared_ptr<QJPairedSyncService>
QJPairedSyncService::open(const std::string& transportStateDirectory, const std::string& pairingRoot,
                          Poster poster, std::function<void(double, std::function<void()>)> delayer) {
    auto service = std::make_shared<QJPairedSyncService>(pairingRoot, poster);
    service->fTransport = QJPairedSyncTransport::open(false, transportStateDirectory, poster);
    service->fTransport->setDelayer(std::move(delayer));
    // The service owns the transport, so the callbacks hold it weakly; otherwise the two would
    // keep each other alive.
    std::weak_ptr<QJPairedSyncService> weak = service;
    service->fTransport->setReceiver([weak](const PVDictionaryRef& message) {
        if (auto s = weak.lock())
            s->received(message);
    });
    service->fTransport->setSendResult([weak](const std::string& identifier, bool success, long code) {
        if (auto s = weak.lock())
            s->sendResult(identifier, success, code);
    });
    service->fTransport->setNearbyObserver([weak](bool nearby) {
        if (auto s = weak.lock())
            s->nearbyChanged(nearby);
    });
    return service;
}

void QJPairedSyncService::setDelegate(std::weak_ptr<PVCompanionSyncServiceDelegate> delegate, Poster poster) {
    fDelegate = std::move(delegate);
    // An empty poster keeps the one given to open.
    if (poster)
        fPoster = std::move(poster);
}

bool QJPairedSyncService::resume(PVSyncError* error) {
    if (!QJPairedSyncTransport::copyPairingKey()) {
        if (error)
            *error = {kPVSyncServiceErrorDomain, kPVSyncErrorNotPaired, "no pairing key"};
        return false;
    }
    // Cleared before the block is posted, so that nearbyChanged, when it runs, can start a session
    // for changes flagged while suspended.
    fSuspended = false;
    // The nearby state reaches the delegate as a change, read when the block runs: a report of the link
    // queued before it has been heard by then, and a value read now would undo it.
    fPoster([weak = weak_from_this()] {
        if (auto s = weak.lock())
            s->nearbyChanged(s->isNearbyAndConnected());
    });
    return true;
}

bool QJPairedSyncService::isNearbyAndConnected() const {
    return fTransport && fTransport->isNearby();
}

std::string QJPairedSyncService::pairedDeviceIdentifier() const {
    auto service = PVCompanionService::open(QJPairedSyncTransport::kServiceIdentifier);
    for (const auto& device : service->devices())
        if (device.isDefaultPairedDevice)
            return device.identifier;
    return "";
}

// Empty when there is no default paired device or its identifier could lead out of fPairingRoot:
// "a/b" fails on the slash and "a..b" on the double dot, while "A1-b2" gives the root followed by
// "/A1-b2".
std::string QJPairedSyncService::pairingDataStorePath() const {
    const std::string device = pairedDeviceIdentifier();
    // The identifier names a directory: only plain characters.
    if (device.empty() ||
        device.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
            std::string::npos ||
        device.find("..") != std::string::npos)
        return "";
    return fPairingRoot + "/" + device;
}

// A transport failure keeps its code and description but is reported under the messaging domain.
// Both out parameters may be null, as they are for an acknowledgement.
bool QJPairedSyncService::sendMessage(const PVDictionaryRef& message, std::string* identifier,
                                      PVSyncError* error) {
    PVError sendError;
    if (!fTransport) {
        if (error)
            *error = {kPVSyncMessagingErrorDomain, kPVCompanionErrorNotPaired, "no channel"};
        return false;
    }
    if (fTransport->send(message, 20, identifier, &sendError))
        return true;
    if (error)
        *error = {kPVSyncMessagingErrorDomain, sendError.code, sendError.description};
    return false;
}

void QJPairedSyncService::requestResetSync() {
    if (fSuspended)
        return;
    PVSyncError error;
    if (!sendMessage(PVDictionary::create({{"Kind", PVString::create("ResetRequest")}}), nullptr, &error))
        if (auto d = fDelegate.lock())
            d->syncServiceError(error, "reset request");
}

void QJPairedSyncService::setHasChangesAvailable() {
    // Set even while suspended or while a session is in flight; resume or endSending picks it up
    // later.
    fChangesAvailable = true;
    if (!fSuspended && !fSending)
        startSendingSession();
}

void QJPairedSyncService::startSendingSession() {
    auto delegate = fDelegate.lock();
    if (!delegate)
        return;
    // Cleared before the delegate is asked, so a setHasChangesAvailable call made during the
    // session sets it again and is not lost.
    fChangesAvailable = false;
    auto session = std::make_shared<PVSyncSession>();
    session->isSending = true;
    session->identifier = "watch-" + fRun + "-" + std::to_string(++fSessions);
    session->targetInProximity = isNearbyAndConnected();
    if (!delegate->syncServiceShouldStartSession(session))
        return;
    session->state = 1;
    std::vector<PVTypeRef> records;
    // The service asks again while the manager has more and took some within the budget.
    for (bool more = true; more && records.size() < kMaxRecordsPerMessage;) {
        const size_t before = records.size();
        more = delegate->syncSessionEnqueueChanges(session, [&records](const PVDataRef& record) {
            // False tells the delegate that the record was not taken: it is null or the message
            // already holds kMaxRecordsPerMessage.
            if (!record || records.size() >= kMaxRecordsPerMessage)
                return false;
            records.push_back(record);
            return true;
        });
        if (records.size() == before)
            break;
        if (more)
            fChangesAvailable = true;
    }
    // Set before sending, because endSending does nothing without it and a send that fails at once
    // has to end this session.
    fSending = session;
    auto message = PVDictionary::create({{"Kind", PVString::create("Changes")},
                                         {"Session", PVString::create(session->identifier)},
                                         {"Reset", PVBoolean::create(false)},
                                         {"Records", PVArray::create(std::move(records))}});
    PVSyncError error;
    // Cleared so that a late result for an earlier message cannot match the new session.
    fSendingMessage.clear();
    if (!sendMessage(message, &fSendingMessage, &error))
        endSending(error);
}

// Closes the session in flight, if there is one, and tells the delegate. After an error no new
// session starts here, which avoids a tight loop of failing sends; pending changes wait for a
// later trigger such as the phone coming nearby.
void QJPairedSyncService::endSending(std::optional<PVSyncError> error) {
    // Taken out of fSending before the callbacks, so that the delegate can start the next session
    // from within them.
    auto session = std::move(fSending);
    fSending.reset();
    fSendingMessage.clear();
    if (!session)
        return;
    session->state = 2;
    if (auto d = fDelegate.lock()) {
        d->syncSessionDidEnd(session, error);
        d->syncServiceSessionDidEnd(session, error);
    }
    // The delegate may have started the next session from its end callback (records still pending):
    // another one now would leave that one in flight without an owner for its acknowledgement.
    if (fChangesAvailable && !fSuspended && !error && !fSending)
        startSendingSession();
}

// Results also come for acknowledgements and reset requests; comparing with fSendingMessage keeps
// their failures from ending the session.
void QJPairedSyncService::sendResult(const std::string& identifier, bool success, long code) {
    // Only a failed delivery ends a session here; success waits for the phone's acknowledgement.
    if (!success && fSending && identifier == fSendingMessage)
        endSending(PVSyncError{kPVSyncMessagingErrorDomain, code, "delivery failed"});
}

void QJPairedSyncService::nearbyChanged(bool nearby) {
    // The phone's acknowledgement of the session in flight cannot come over a link that went: the
    // session ends as one whose target left, or it would stay in flight and no later session could start.
    // Its records are sent again when the phone is back.
    if (!nearby && fSending) {
        fSending->targetInProximity = false;
        endSending(PVSyncError{kPVSyncMessagingErrorDomain, kPVCompanionErrorLinkLost,
                               "the paired device went away before acknowledging"});
    }
    if (auto d = fDelegate.lock())
        d->syncServiceNearbyChanged(nearby);
    // fSending is checked again because the delegate may have started a session while being told
    // of the change.
    if (nearby && fChangesAvailable && !fSuspended && !fSending)
        startSendingSession();
}

void QJPairedSyncService::received(const PVDictionaryRef& message) {
    if (fSuspended) {
        PVLOG_DEFAULT(syncLog(), "#pairsync suspended, dropping a message");
        return;
    }
    const std::string kind = textOf(message, "Kind");
    if (kind == "Ack") {
        // A late acknowledgement, for example of a session already ended by a lost link, must not
        // end the session that followed it.
        if (!fSending || textOf(message, "Session") != fSending->identifier) {
            PVLOG_DEFAULT(syncLog(), "#pairsync acknowledgement of no session in flight");
            return;
        }
        std::optional<PVSyncError> error;
        // The presence of "ErrorDomain" alone marks a refusal; a missing code leaves 0.
        if (auto domain = message->valueForKeyAs<PVString>("ErrorDomain")) {
            auto code = message->valueForKeyAs<PVNumber>("ErrorCode");
            long value = 0;
            if (code)
                code->getLong(value);
            error = PVSyncError{domain->str(), value, "refused by the phone"};
        }
        endSending(error);
    } else if (kind == "Changes") {
        receiveChanges(message);
    } else {
        PVLOG_ERROR(syncLog(), "#pairsync dropping a message of unknown kind '%{public}s'", kind.c_str());
    }
}

// Checks everything before the delegate sees it. A session identifier of 256 bytes passes and one
// of 257 fails; an empty array of records is accepted. On failure out may be partly filled and
// must not be used.
bool QJPairedSyncService::decodeChanges(const PVDictionaryRef& message, Changes& out, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (!message)
        return fail("not a dictionary");
    auto session = message->valueForKeyAs<PVString>("Session");
    auto array = message->valueForKeyAs<PVArray>("Records");
    if (!session || session->str().empty() || session->str().size() > 256)
        return fail("no session identifier");
    if (!array)
        return fail("no records");
    if (array->count() > kMaxReceivedRecords)
        return fail("too many records");
    out = {};
    out.session = session->str();
    for (const auto& value : *array) {
        auto data = PVCast<PVData>(value);
        if (!data)
            return fail("a record that is not data");
        out.records.push_back(data);
    }
    auto reset = message->valueForKeyAs<PVBoolean>("Reset");
    // A missing "Reset", or one that is not a boolean, counts as false.
    out.reset = reset && reset->value();
    return true;
}

void QJPairedSyncService::receiveChanges(const PVDictionaryRef& message) {
    auto delegate = fDelegate.lock();
    Changes changes;
    std::string why;
    if (!decodeChanges(message, changes, &why)) {
        PVLOG_ERROR(syncLog(), "#pairsync dropping a malformed set of changes: %{public}s", why.c_str());
        return;
    }
    if (!delegate)
        return;
    const std::string& identifier = changes.session;
    std::vector<PVDataRef>& records = changes.records;
    // Kept local, apart from fSending, so a received set can be applied while an outgoing session
    // still waits for its acknowledgement.
    auto session = std::make_shared<PVSyncSession>();
    session->isReset = changes.reset;
    session->identifier = identifier;
    session->reason = session->isReset ? kPVSyncResetFromCompanionReason : "CompanionDelta";
    session->targetInProximity = isNearbyAndConnected();
    if (!delegate->syncServiceShouldStartSession(session))
        return;
    session->state = 1;
    bool applied = false;
    // The callback writes to a local variable, so the delegate has to call it before
    // syncSessionApplyChanges returns. If it is not called, applied stays false and the phone gets
    // error 2000.
    delegate->syncSessionApplyChanges(session, records, [&applied](bool ok) { applied = ok; });
    session->state = 2;
    std::optional<PVSyncError> error;
    if (!applied)
        error = PVSyncError{kPVSyncServiceErrorDomain, 2000, "changes not applied"};
    delegate->syncSessionDidEnd(session, error);
    delegate->syncServiceSessionDidEnd(session, error);
    auto ack =
        PVDictionary::create({{"Kind", PVString::create("Ack")}, {"Session", PVString::create(identifier)}});
    // The error fields are added only on failure, since received on this side, too, reads
    // "ErrorDomain" as a refusal.
    if (error)
        ack = PVDictionary::create({{"Kind", PVString::create("Ack")},
                                    {"Session", PVString::create(identifier)},
                                    {"ErrorDomain", PVString::create(error->domain)},
                                    {"ErrorCode", PVNumber::createLong(error->code)}});
    sendMessage(ack, nullptr, nullptr);
}
