/*
 * Runs one sync session at a time between a local delegate and the paired device, over
 * QJPairedSyncTransport. A session goes Start, Answer, then Change messages and a Done from each
 * side; it ends once both sides are done, or early on an error, a failed send or the timeout.
 * fRunning holds the current session, and fChangesAvailable remembers changes that still need one.
 * Transport events and posted blocks reach the channel through weak references. The code takes no
 * lock, so calls into a channel must not overlap.
 */
#include "Daemon/Shared/Companion/QJCompanionSyncChannel.h"

#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"

namespace {

PVLogRef channelLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged", "CompanionSync");
    return log;
}

bool fail(std::string* why, const char* reason) {
    if (why)
        *why = reason;
    return false;
}

// The extra entry needs both key and value, so null metadata from a delegate leaves Metadata out,
// which decode accepts.
PVDictionaryRef messageOf(const char* kind, const std::string& session, const char* key = nullptr,
                          PVTypeRef value = nullptr) {
    PVDictionary::Map m{{"Kind", PVString::create(kind)}, {"Session", PVString::create(session)}};
    if (key && value)
        m[key] = std::move(value);
    return PVDictionary::create(std::move(m));
}

} // namespace

QJCompanionSyncChannel::QJCompanionSyncChannel(bool isPhone, Poster poster, PVCompanionSyncDelayer delayer)
    : fIsPhone(isPhone), fPoster(std::move(poster)), fDelayer(std::move(delayer)) {}

// The callbacks need a weak reference to the channel, so it is built first and wired afterwards.
// The channel holds the transport, and callbacks holding the channel strongly would keep both
// alive for good. Set a delegate and call resume before expecting a session.
std::shared_ptr<QJCompanionSyncChannel>
QJCompanionSyncChannel::open(bool isPhone, const std::string& serviceName, const std::string& stateDirectory,
                             Poster poster, PVCompanionSyncDelayer delayer) {
    auto channel = std::make_shared<QJCompanionSyncChannel>(isPhone, poster, delayer);
    channel->fTransport = QJPairedSyncTransport::open(isPhone, stateDirectory, poster, serviceName);
    channel->fTransport->setDelayer(delayer);
    std::weak_ptr<QJCompanionSyncChannel> weak = channel;
    channel->fTransport->setReceiver([weak](const PVDictionaryRef& message) {
        if (auto c = weak.lock())
            c->received(message);
    });
    channel->fTransport->setSendResult([weak](const std::string& identifier, bool success, long code) {
        if (auto c = weak.lock())
            c->sendResult(identifier, success, code);
    });
    channel->fTransport->setNearbyObserver([weak](bool nearby) {
        if (auto c = weak.lock())
            c->nearbyChanged(nearby);
    });
    return channel;
}

// The delegate is held weakly, so its owner must keep it alive; once it is gone no session starts.
// An empty poster keeps the current one.
void QJCompanionSyncChannel::setDelegate(std::weak_ptr<PVCompanionSyncServiceDelegate> delegate,
                                         Poster poster) {
    fDelegate = std::move(delegate);
    if (poster)
        fPoster = std::move(poster);
}

bool QJCompanionSyncChannel::resume(PVSyncError* error) {
    if (!QJPairedSyncTransport::copyPairingKey()) {
        if (error)
            *error = {kPVSyncServiceErrorDomain, 2001, "no pairing key"};
        return false;
    }
    fSuspended = false;
    // The nearby state is read when the posted block runs. If the device is nearby, this pass also
    // starts a session for changes flagged while suspended.
    fPoster([weak = weak_from_this()] {
        if (auto c = weak.lock())
            c->nearbyChanged(c->isNearbyAndConnected());
    });
    return true;
}

bool QJCompanionSyncChannel::isNearbyAndConnected() const {
    return fTransport && fTransport->isNearby();
}

std::string QJCompanionSyncChannel::pairedDeviceIdentifier() const {
    if (!fTransport)
        return "";
    for (const auto& device : fTransport->devices())
        if (device.isDefaultPairedDevice)
            return device.identifier;
    return "";
}

bool QJCompanionSyncChannel::send(const PVDictionaryRef& message) {
    std::string identifier;
    PVError error;
    if (fTransport && fTransport->send(message, 20, &identifier, &error))
        return true;
    PVLOG_DEFAULT(channelLog(), "#companionsync cannot send: %{public}s", error.description.c_str());
    return false;
}

// While suspended or busy the flag just waits; end or a later nearbyChanged picks it up.
void QJCompanionSyncChannel::setHasChangesAvailable() {
    fChangesAvailable = true;
    if (!fSuspended && !fRunning)
        startSession();
}

void QJCompanionSyncChannel::startSession() {
    auto delegate = fDelegate.lock();
    if (!delegate)
        return;
    // Cleared before the session is filled, so changes flagged while it runs set it again and end
    // arranges a further session for them.
    fChangesAvailable = false;
    auto running = std::make_unique<Running>();
    running->session = std::make_shared<PVSyncSession>();
    running->session->isSending = true;
    running->session->identifier = std::string(fIsPhone ? "phone-" : "watch-") + std::to_string(++fSessions);
    running->starter = true;
    if (!delegate->syncServiceShouldStartSession(running->session))
        return;
    PVDictionaryRef metadata = delegate->syncServiceSessionMetadata(running->session, nullptr);
    running->session->metadata = metadata;
    running->session->state = 1;
    const std::string id = running->session->identifier;
    // Read after the delegate has seen the session, so a timeout it set there counts; zero or less
    // means the default.
    const double timeout = running->session->fullSessionTimeout > 0 ? running->session->fullSessionTimeout
                                                                    : kDefaultFullSessionTimeout;
    // Stored before the send because end, called if the send fails, does nothing without fRunning.
    fRunning = std::move(running);
    if (fDelayer)
        fDelayer(timeout, [weak = weak_from_this(), id] {
            // The timer is not cancelled when a session ends, so the identifier is compared: the
            // timer of watch-1 must not end watch-2.
            auto c = weak.lock();
            if (c && c->fRunning && c->fRunning->session->identifier == id)
                c->end(PVSyncError{kPVSyncServiceErrorDomain, 2002, "session timed out"}, true);
        });
    if (!send(messageOf("Start", id, "Metadata", metadata)))
        end(PVSyncError{kPVSyncMessagingErrorDomain, kPVCompanionErrorNotLinked, "start not sent"}, false);
}

void QJCompanionSyncChannel::takeStart(const Message& message) {
    // The peer's Start is refused with a Done carrying code 2003 and the peer's own identifier,
    // which makes it end that session while the one running here goes on.
    if (fRunning) {
        PVLOG_DEFAULT(channelLog(), "#companionsync refusing a session while one runs");
        send(PVDictionary::create({{"Kind", PVString::create("Done")},
                                   {"Session", PVString::create(message.session)},
                                   {"ErrorDomain", PVString::create(kPVSyncServiceErrorDomain)},
                                   {"ErrorCode", PVNumber::createLong(2003)}}));
        return;
    }
    auto delegate = fDelegate.lock();
    if (!delegate)
        return;
    auto running = std::make_unique<Running>();
    running->session = std::make_shared<PVSyncSession>();
    running->session->identifier = message.session;
    // Marked so that received ignores an Answer for a session this side did not start.
    running->answered = true;
    if (!delegate->syncServiceShouldStartSession(running->session))
        return;
    PVDictionaryRef answer = delegate->syncServiceSessionMetadata(running->session, message.metadata);
    running->session->metadata = answer;
    running->session->state = 1;
    fRunning = std::move(running);
    if (!send(messageOf("Answer", message.session, "Metadata", answer))) {
        end(PVSyncError{kPVSyncMessagingErrorDomain, kPVCompanionErrorNotLinked, "answer not sent"}, false);
        return;
    }
    enqueueAll();
}

void QJCompanionSyncChannel::enqueueAll() {
    auto delegate = fDelegate.lock();
    if (!delegate || !fRunning)
        return;
    const PVSyncSessionRef session = fRunning->session;
    // Each step's records go out at once, in order; the delegate says when it has no more.
    for (bool more = true; more && fRunning && fRunning->session == session;) {
        std::vector<PVTypeRef> records;
        more = delegate->syncSessionEnqueueChanges(session, [&records](const PVDataRef& record) {
            // False means the record is not in this message and has to be offered again in a later
            // step. The cap is the one decode enforces on the other side, so a full message is
            // still accepted.
            if (!record || records.size() >= kMaxRecordsPerMessage)
                return false;
            records.push_back(record);
            return true;
        });
        // An empty step sends nothing, since decode refuses a Change without records.
        if (!records.empty() &&
            !send(messageOf("Change", session->identifier, "Records", PVArray::create(std::move(records))))) {
            end(PVSyncError{kPVSyncMessagingErrorDomain, kPVCompanionErrorNotLinked, "change not sent"},
                false);
            return;
        }
    }
    if (!fRunning || fRunning->session != session)
        return;
    // Local completion and the peer's Done can come in either order; whichever comes second ends
    // the session, here or in received.
    fRunning->localComplete = true;
    if (!send(messageOf("Done", session->identifier))) {
        end(PVSyncError{kPVSyncMessagingErrorDomain, kPVCompanionErrorNotLinked, "done not sent"}, false);
        return;
    }
    if (fRunning->peerDone)
        end(std::nullopt, false);
}

void QJCompanionSyncChannel::end(std::optional<PVSyncError> error, bool tellPeer) {
    if (!fRunning)
        return;
    // Moved out first, so a delegate that calls back into the channel finds this session gone and
    // a nested end returns at once.
    std::unique_ptr<Running> running = std::move(fRunning);
    running->session->state = 2;
    // Only the timeout asks for this; an error that came from the peer is not sent back to it.
    if (tellPeer && error)
        send(PVDictionary::create({{"Kind", PVString::create("Done")},
                                   {"Session", PVString::create(running->session->identifier)},
                                   {"ErrorDomain", PVString::create(error->domain)},
                                   {"ErrorCode", PVNumber::createLong(error->code)}}));
    if (auto d = fDelegate.lock()) {
        d->syncSessionDidEnd(running->session, error);
        d->syncServiceSessionDidEnd(running->session, error);
    }
    // The next session goes through the poster instead of starting directly in this call; the
    // block tests the conditions again because they can change before it runs.
    if (fChangesAvailable && !fSuspended && !fRunning)
        fPoster([weak = weak_from_this()] {
            if (auto c = weak.lock(); c && c->fChangesAvailable && !c->fSuspended && !c->fRunning)
                c->startSession();
        });
}

// A true from send means only that the transport took the message; a delivery that fails
// afterwards arrives here and ends the running session with the transport's code.
void QJCompanionSyncChannel::sendResult(const std::string&, bool success, long code) {
    if (!success && fRunning)
        end(PVSyncError{kPVSyncMessagingErrorDomain, code, "delivery failed"}, false);
}

void QJCompanionSyncChannel::nearbyChanged(bool nearby) {
    if (nearby && !fKnownPairing) {
        // The paired device showed itself: to the delegate a pairing that appeared.
        const std::string device = pairedDeviceIdentifier();
        // The pairing is reported before the nearby change below. Without an identifier
        // fKnownPairing stays false, so the next nearby event tries again; once set, it keeps the
        // report from being repeated.
        if (!device.empty()) {
            fKnownPairing = true;
            if (auto d = fDelegate.lock()) {
                d->syncServiceWillSwitchPairing();
                d->syncServiceDidSwitchPairing(std::nullopt, device);
            }
        }
    }
    if (auto d = fDelegate.lock())
        d->syncServiceNearbyChanged(nearby);
    if (nearby && fChangesAvailable && !fSuspended && !fRunning)
        startSession();
}

// Checks the form the handlers rely on, so a message is taken whole or dropped: one record that is
// not data refuses the entire Change. out may be partly filled when false is returned.
bool QJCompanionSyncChannel::decode(const PVDictionaryRef& message, Message& out, std::string* why) {
    if (!message)
        return fail(why, "not a dictionary");
    auto kind = message->valueForKeyAs<PVString>("Kind");
    auto session = message->valueForKeyAs<PVString>("Session");
    if (!kind)
        return fail(why, "no kind");
    if (!session || session->str().empty() || session->str().size() > kMaxSessionIdLength)
        return fail(why, "no session identifier");
    out = {};
    out.kind = kind->str();
    out.session = session->str();
    if (out.kind == "Start" || out.kind == "Answer") {
        PVTypeRef metadata = message->valueForKey("Metadata");
        if (metadata && !(out.metadata = PVCast<PVDictionary>(metadata)))
            return fail(why, "metadata that is not a dictionary");
    } else if (out.kind == "Change") {
        auto records = message->valueForKeyAs<PVArray>("Records");
        if (!records || records->count() == 0 || records->count() > kMaxRecordsPerMessage)
            return fail(why, "no records, or too many");
        for (const auto& value : *records) {
            auto data = PVCast<PVData>(value);
            if (!data)
                return fail(why, "a record that is not data");
            out.records.push_back(data);
        }
    } else if (out.kind == "Done") {
        // The presence of ErrorDomain separates a failed end from a normal one. A domain whose
        // code is missing or not a number refuses the message.
        if (PVTypeRef domainValue = message->valueForKey("ErrorDomain")) {
            auto domain = PVCast<PVString>(domainValue);
            auto code = message->valueForKeyAs<PVNumber>("ErrorCode");
            long value = 0;
            if (!domain || domain->str().size() > kMaxSessionIdLength || !code || !code->getLong(value))
                return fail(why, "a malformed error");
            out.error = PVSyncError{domain->str(), value, "ended by the paired device"};
        }
    } else {
        return fail(why, "an unknown kind");
    }
    return true;
}

void QJCompanionSyncChannel::received(const PVDictionaryRef& message) {
    Message m;
    std::string why;
    if (!decode(message, m, &why)) {
        PVLOG_ERROR(channelLog(), "#companionsync dropping a malformed message: %{public}s", why.c_str());
        return;
    }
    if (fSuspended) {
        PVLOG_DEFAULT(channelLog(), "#companionsync suspended, dropping a message");
        return;
    }
    // Handled before the session check below, because a Start names a session that is not running
    // here yet.
    if (m.kind == "Start") {
        takeStart(m);
        return;
    }
    if (!fRunning || fRunning->session->identifier != m.session) {
        PVLOG_DEFAULT(channelLog(), "#companionsync a %{public}s of no running session", m.kind.c_str());
        return;
    }
    if (m.kind == "Answer") {
        // Only the starter takes an Answer, and only the first; a repeat would run enqueueAll a
        // second time.
        if (!fRunning->starter || fRunning->answered)
            return;
        fRunning->answered = true;
        fRunning->session->metadata = m.metadata;
        enqueueAll();
    } else if (m.kind == "Change") {
        if (auto d = fDelegate.lock())
            d->syncSessionApplyChanges(fRunning->session, m.records, [](bool) {});
    } else if (m.kind == "Done") {
        // An error ends the session at once, even if this side has not finished; a plain Done
        // waits for localComplete.
        if (m.error) {
            end(m.error, false);
            return;
        }
        fRunning->peerDone = true;
        if (fRunning->localComplete)
            end(std::nullopt, false);
    }
}
