/*
 * Keeps one framed connection between a listening watch end and a connecting phone end, and
 * carries messages and their acknowledgements over it. Connections come in through listenerEvent
 * on the watch or attempt on the phone, meet in adopt, and send their events through peerEvent,
 * which passes them on by the state of the link and the kind of frame. lost takes the link down,
 * fails what is still pending and, on the phone, schedules the next attempt. These steps run on
 * one serial queue, while send, close and the getters may come from other threads, so the changing
 * parts of State are guarded by a mutex.
 */
#include "Platform/Companion/PVCompanionLink.h"

#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Platform/IPC/PVIPCWire.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unistd.h>
#include <vector>

namespace {

// Created on first use; the language makes the initialisation of a function's static variable
// happen once even when threads race to it.
PVLogRef linkLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "CompanionLink");
    return log;
}

// The encoder and the decoder share these keys, so both ends must be changed together if one is
// renamed.
constexpr const char* kKind = "Kind";
constexpr const char* kService = "Service";
constexpr const char* kID = "ID";
constexpr const char* kPriority = "Priority";
constexpr const char* kMessage = "Message";
constexpr const char* kSuccess = "Success";
constexpr const char* kCode = "Code";
constexpr const char* kModel = "Model";
constexpr const char* kOSVersion = "OSVersion";
constexpr const char* kUniqueID = "UniqueID";
constexpr const char* kSerialNumber = "SerialNumber";

// The result is false in every case, so a decoder step can record its reason and return in one
// statement; a null why skips the text.
bool fail(std::string* why, const char* text) {
    if (why)
        *why = text;
    return false;
}

// Accepts 1 to kPVCompanionLinkMaxNameLength chars: 256 pass, 257 are refused. out is written only
// on success.
bool nameField(const PVDictionary& body, const char* key, std::string& out) {
    PVStringRef value = body.valueForKeyAs<PVString>(key);
    if (!value || value->str().empty() || value->str().size() > kPVCompanionLinkMaxNameLength)
        return false;
    out = value->str();
    return true;
}

} // namespace

// Checks nothing itself: send finds a bad frame by decoding what this returns. Empty hello fields
// are left out instead of written as empty text, because the decoder refuses a name that is
// present but empty.
PVDictionaryRef PVCompanionLinkEncodeFrame(const PVCompanionLinkFrame& frame) {
    PVDictionary::Map map;
    switch (frame.kind) {
    case PVCompanionLinkFrame::Kind::Hello:
        map[kKind] = PVString::create("Hello");
        if (!frame.model.empty())
            map[kModel] = PVString::create(frame.model);
        if (!frame.osVersion.empty())
            map[kOSVersion] = PVString::create(frame.osVersion);
        if (!frame.uniqueID.empty())
            map[kUniqueID] = PVString::create(frame.uniqueID);
        if (!frame.serialNumber.empty())
            map[kSerialNumber] = PVString::create(frame.serialNumber);
        break;
    case PVCompanionLinkFrame::Kind::Message:
        map[kKind] = PVString::create("Message");
        map[kService] = PVString::create(frame.service);
        map[kID] = PVString::create(frame.identifier);
        map[kPriority] = PVNumber::createSInt32(frame.priority);
        map[kMessage] = frame.message;
        break;
    case PVCompanionLinkFrame::Kind::Ack:
        map[kKind] = PVString::create("Ack");
        map[kID] = PVString::create(frame.identifier);
        map[kSuccess] = PVBoolean::create(frame.success);
        map[kCode] = PVNumber::createLong(frame.code);
        break;
    }
    return PVDictionary::create(std::move(map));
}

// out is reset first and then filled field by field, so after a false return it may hold part of a
// frame and must not be used. Both receivers answer a false return by closing the connection,
// which makes every refusal here end the link.
bool PVCompanionLinkDecodeFrame(const PVDictionaryRef& body, PVCompanionLinkFrame& out, std::string* why) {
    out = PVCompanionLinkFrame{};
    if (!body)
        return fail(why, "no body");
    PVStringRef kind = body->valueForKeyAs<PVString>(kKind);
    if (!kind)
        return fail(why, "no kind");
    if (kind->str() == "Hello") {
        out.kind = PVCompanionLinkFrame::Kind::Hello;
        // Each device field is optional, but when present it is a name like the others.
        const std::pair<const char*, std::string*> fields[] = {{kModel, &out.model},
                                                               {kOSVersion, &out.osVersion},
                                                               {kUniqueID, &out.uniqueID},
                                                               {kSerialNumber, &out.serialNumber}};
        // Presence is tested without regard to type, so a field that is there but is no acceptable
        // name fails the frame instead of passing for an absent one.
        for (const auto& [key, field] : fields)
            if (body->valueForKey(key) && !nameField(*body, key, *field))
                return fail(why, "bad device field");
        return true;
    }
    if (kind->str() == "Message") {
        out.kind = PVCompanionLinkFrame::Kind::Message;
        if (!nameField(*body, kService, out.service))
            return fail(why, "bad service");
        if (!nameField(*body, kID, out.identifier))
            return fail(why, "bad identifier");
        PVNumberRef priority = body->valueForKeyAs<PVNumber>(kPriority);
        // A number stored as floating point is refused before the conversion, so a priority of 1.5
        // cannot be cut down to 1 unnoticed. The acknowledgement's code below is treated the same
        // way.
        if (!priority || priority->isFloatType() || !priority->getSInt32(out.priority))
            return fail(why, "bad priority");
        out.message = body->valueForKeyAs<PVDictionary>(kMessage);
        if (!out.message)
            return fail(why, "bad message");
        return true;
    }
    if (kind->str() == "Ack") {
        out.kind = PVCompanionLinkFrame::Kind::Ack;
        if (!nameField(*body, kID, out.identifier))
            return fail(why, "bad identifier");
        PVBooleanRef success = body->valueForKeyAs<PVBoolean>(kSuccess);
        PVNumberRef code = body->valueForKeyAs<PVNumber>(kCode);
        if (!success)
            return fail(why, "bad success");
        if (!code || code->isFloatType() || !code->getLong(out.code))
            return fail(why, "bad code");
        out.success = success->value();
        return true;
    }
    return fail(why, "unknown kind");
}

// The mutex guards what changes while the link lives. phone, socketPath, handlers and queue are
// set before the link is shared and stay as they are, so they are read without it.
struct PVCompanionLink::State {
    mutable std::mutex mutex;
    // True for the end made by connect, false for the one made by listen.
    bool phone = false;
    std::string socketPath; // the phone's: the watch's socket
    Handlers handlers;
    PVDispatchQueueRef queue;
    // Set on the watch only, and emptied by close or the destructor.
    PVIPCConnectionRef listener;
    PVIPCConnectionRef peer; // the phone's one connection; the watch's peer once it has said hello
    // The watch's connections that have not said hello yet, kPVCompanionLinkMaxWaiting at most: the first
    // to say it takes the place and the others are closed.
    struct Waiting {
        PVIPCConnectionRef connection;
        uint64_t number = 0;
    };
    std::vector<Waiting> waiting;
    uint64_t adopted = 0;   // counts the peers taken, so that a late time-out finds a newer one not its own
    bool saidHello = false; // the peer's hello arrived
    PVCompanionLink::PeerInfo peerInfo;
    bool linked = false;
    // Set by close and not cleared again: from then on newcomers are refused and the phone stops
    // retrying.
    bool closed = false;
    // Identifiers sent but not yet acknowledged. Being a set, it holds one entry for two messages
    // of the same identifier, so an identifier must not be used again while its message is in
    // flight.
    std::set<std::string> pending;
};

// The link's inner steps, kept out of the header and let in as a friend. Handlers, sends and
// cancels are called with the mutex released; std::mutex is not recursive, so a handler that calls
// send or isLinked would otherwise deadlock.
struct PVCompanionLinkAccess {
    using State = PVCompanionLink::State;

    static State& state(PVCompanionLink& link) { return *link.fState; }

    // The connection's events reach the link only while it is the link's current peer. The phone, which
    // connects, says hello first; the watch says its own (with the device's identifiers) only to a peer
    // that has said hello. A peer that says nothing for kHelloSeconds is closed, so that a silent
    // connection cannot hold the watch's one place.
    static void adopt(PVCompanionLink& link, const PVIPCConnectionRef& connection) {
        State& s = *link.fState;
        // The event handler and the timer below hold the link weakly: the link owns the
        // connection, so a strong reference in its handler would form a cycle and the destructor
        // would not run.
        std::weak_ptr<PVCompanionLink> weak = link.weak_from_this();
        // The plain pointer identifies the connection to peerEvent; a counted reference captured
        // in the connection's own handler would keep the connection alive through itself.
        PVIPCConnection* raw = connection.get();
        connection->setTargetQueue(s.queue);
        connection->setEventHandler([weak, raw](const PVIPCEvent& event) {
            if (auto self = weak.lock())
                peerEvent(*self, raw, event);
        });
        uint64_t number = 0;
        {
            // The connection is recorded before resume lets events flow, since peerEvent tells
            // connections apart by what State holds and the phone drops events of one that is not
            // its peer. On the phone the connection becomes the peer at once; on the watch it has
            // to earn the place with a hello.
            std::lock_guard lock(s.mutex);
            number = ++s.adopted;
            if (s.phone) {
                s.peer = connection;
                s.saidHello = false;
            } else {
                s.waiting.push_back({connection, number});
            }
        }
        connection->resume();
        if (s.phone)
            sayHello(connection);
        // The timer is not cancelled when the hello comes; it carries the connection's number and
        // helloTimedOut works out whether it still matters.
        s.queue->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(PVCompanionLink::kHelloSeconds)),
                       [weak, number] {
                           if (auto self = weak.lock())
                               helloTimedOut(*self, number);
                       });
    }

    // Called by the phone as it connects and by the watch once it has accepted the phone's hello.
    static void sayHello(const PVIPCConnectionRef& connection) {
        PVCompanionLinkFrame hello = PVCompanionLink::localHello();
        connection->send(PVIPCMessage::create(PVCompanionLinkEncodeFrame(hello)));
    }

    // On the watch the number finds a connection still waiting, which is closed without calling
    // lost, as nothing was linked. On the phone it must be the latest one and still silent; then
    // lost schedules a retry. Otherwise the timer is stale. For example, if connection 1 breaks
    // after 2 seconds and connection 2 replaces it, the timer of 1 sees adopted at 2 and returns.
    static void helloTimedOut(PVCompanionLink& link, uint64_t number) {
        State& s = *link.fState;
        PVIPCConnectionRef peer;
        bool waited = false;
        {
            std::lock_guard lock(s.mutex);
            auto found = std::find_if(s.waiting.begin(), s.waiting.end(),
                                      [number](const State::Waiting& w) { return w.number == number; });
            if (found != s.waiting.end()) {
                peer = found->connection;
                s.waiting.erase(found);
                waited = true;
            } else if (s.phone && s.adopted == number && s.peer && !s.saidHello) {
                peer = s.peer;
            } else {
                return;
            }
        }
        PVLOG_ERROR(linkLog(), "#Companion closing the link to pid %{public}d: no hello within %{public}d s",
                    int(peer->peerIdentity().pid), int(PVCompanionLink::kHelloSeconds));
        peer->cancel();
        if (!waited)
            lost(link, "no hello");
    }

    // The caller holds the mutex, and uses the iterator before releasing it, because any change to
    // the list can invalidate it.
    static std::vector<State::Waiting>::iterator findWaiting(State& s, PVIPCConnection* connection) {
        return std::find_if(s.waiting.begin(), s.waiting.end(), [connection](const State::Waiting& w) {
            return w.connection.get() == connection;
        });
    }

    // The watch's connection that has not said hello leaves (or is sent away): nothing was linked.
    static PVIPCConnectionRef takeWaiting(State& s, PVIPCConnection* connection) {
        // Takes the mutex itself, so it must not be called with the mutex held. Null means the
        // connection had already left the list.
        std::lock_guard lock(s.mutex);
        return eraseWaiting(s, findWaiting(s, connection));
    }

    // Takes one out of the watch's waiting connections (null for none).
    static PVIPCConnectionRef eraseWaiting(State& s, std::vector<State::Waiting>::iterator found) {
        if (found == s.waiting.end())
            return nullptr;
        // The reference is moved out before the erase destroys its element, so the caller can
        // still cancel the connection.
        PVIPCConnectionRef taken = std::move(found->connection);
        s.waiting.erase(found);
        return taken;
    }

    // The events of a watch's connection that has not said hello: its hello takes the place, and every
    // other connection still waiting is closed; anything else before it closes this one.
    static void waitingEvent(PVCompanionLink& link, PVIPCConnection* connection, const PVIPCEvent& event) {
        State& s = *link.fState;
        if (event.type == PVIPCEventType::Error) {
            // It held only a waiting place, so freeing that is enough: no handler was told of it
            // and no message is pending on it.
            takeWaiting(s, connection);
            return;
        }
        if (event.type != PVIPCEventType::Message || !event.message)
            return;
        // Opened before decoding so that the error lines below count against this peer.
        std::optional<PVLogPeerScope> scope;
        enterPeerScope(scope, connection->peerIdentity());
        PVCompanionLinkFrame frame;
        std::string why;
        const bool decoded = PVCompanionLinkDecodeFrame(event.message->body(), frame, &why);
        if (!decoded || frame.kind != PVCompanionLinkFrame::Kind::Hello) {
            PVIPCConnectionRef peer = takeWaiting(s, connection);
            // The connection was already timed out, displaced or sent away, and whoever took it
            // from the list closes it; logging and closing it again is skipped.
            if (!peer)
                return;
            PVLOG_ERROR(linkLog(), "#Companion Malformed link frame (%{public}s), closing the link",
                        decoded ? "a message before hello" : why.c_str());
            peer->cancel();
            return;
        }
        PVIPCConnectionRef peer;
        std::vector<State::Waiting> others;
        {
            std::lock_guard lock(s.mutex);
            if (s.peer)
                return; // another took the place meanwhile: this one is being closed
            peer = eraseWaiting(s, findWaiting(s, connection));
            if (!peer)
                return;
            // The winner has just been erased from the list, so the swap hands over only the
            // losers and leaves the list empty for the time after this link.
            others.swap(s.waiting);
            s.peer = peer;
            // hello ignores a frame when saidHello is set, so it must be false for the call at the
            // end to bring the link up.
            s.saidHello = false;
        }
        for (const State::Waiting& other : others) {
            PVLOG_ERROR(linkLog(),
                        "#Companion closing the link to pid %{public}d: pid %{public}d said hello first",
                        int(other.connection->peerIdentity().pid), int(peer->peerIdentity().pid));
            other.connection->cancel();
        }
        scope.reset(); // the link coming up is the daemon's own business
        hello(link, peer, frame);
    }

    // Compares with the effective user, the one this process acts as. A daemon running as user
    // 1000 refuses a peer of user 0 too: only equality counts.
    static bool sameUser(const PVIPCConnectionRef& connection) {
        return connection->peerIdentity().uid == geteuid();
    }

    // The refused connection gets an empty handler before it is resumed and cancelled, so whatever
    // it still delivers is dropped and does not reach the link's state.
    static void refuse(const PVIPCConnectionRef& connection, PVDispatchQueueRef queue) {
        connection->setTargetQueue(std::move(queue));
        connection->setEventHandler([](const PVIPCEvent&) {});
        connection->resume();
        connection->cancel();
    }

    // What a peer that has not said hello makes the watch log (a refusal, a frame before hello) is that
    // peer's, against its process's budget (PVLogPeerScope): one that connects again and again cannot
    // take the log either.
    static void enterPeerScope(std::optional<PVLogPeerScope>& scope, const PVIPCPeerIdentity& identity) {
        // With no known process, or with our own, the scope stays empty and the log lines are not
        // charged to a peer.
        if (identity.pid <= 0 || identity.pid == getpid())
            return;
        PVLogPeer peer;
        peer.byUser = identity.uid != geteuid();
        peer.uid = uint32_t(identity.uid);
        peer.pid = int(identity.pid);
        // The start time tells a process from a later one that was given the same pid.
        peer.startTime = identity.startTime;
        scope.emplace(peer);
    }

    // Tests a newcomer in a fixed order: its user, then whether the place is taken or the link
    // closed, then room among the waiting. The user comes first so that another user's connections
    // cannot push out a waiting one.
    static void listenerEvent(PVCompanionLink& link, const PVIPCEvent& event) {
        State& s = *link.fState;
        if (event.type != PVIPCEventType::NewConnection || !event.connection)
            return;
        std::optional<PVLogPeerScope> scope;
        enterPeerScope(scope, event.connection->peerIdentity());
        if (!sameUser(event.connection)) {
            PVLOG_ERROR(linkLog(), "#Companion link refused: the peer runs as user %{public}u, not as ours",
                        unsigned(event.connection->peerIdentity().uid));
            refuse(event.connection, s.queue);
            return;
        }
        bool busy = false;
        PVIPCConnectionRef givenUp;
        // Read together with givenUp. Zero means there is room; above zero with givenUp set, it is
        // how many places the displaced process held; above zero without it, it is the size of the
        // full list, and the newcomer is refused.
        size_t held = 0;
        {
            std::lock_guard lock(s.mutex);
            // A closed link counts as busy, so a connection that slips in while close is under way
            // is not adopted.
            busy = s.peer != nullptr || s.closed;
            if (!busy && s.waiting.size() >= kPVCompanionLinkMaxWaiting) {
                givenUp = longestSilentOfTheMost(s, event.connection->peerIdentity(), held);
                if (!givenUp)
                    held = s.waiting.size();
            }
        }
        if (busy) {
            PVLOG_ERROR(linkLog(), "#Companion link refused: a phone is linked already");
            refuse(event.connection, s.queue);
            return;
        }
        if (held && !givenUp) {
            PVLOG_ERROR(linkLog(), "#Companion link refused: %{public}zu peers wait to say hello already",
                        held);
            refuse(event.connection, s.queue);
            return;
        }
        if (givenUp) {
            PVLOG_ERROR(
                linkLog(),
                "#Companion closing the link to pid %{public}d: it holds %{public}zu of the places of "
                "peers that have not said hello, and pid %{public}d comes",
                int(givenUp->peerIdentity().pid), held, int(event.connection->peerIdentity().pid));
            // It is already out of the waiting list, so later events from it find no entry and
            // change nothing.
            givenUp->cancel();
        }
        // The room was checked under an earlier lock, yet the cap holds: only this method adds
        // waiting connections, and it runs on the link's serial queue, so no other newcomer can
        // come in between.
        adopt(link, event.connection);
    }

    // Every place of a peer that has not said hello is taken: the process that holds the most of them,
    // more than the newcomer's would, gives up its longest silent one (taken out of the list here), so
    // that one program that never says hello, however often it connects, cannot keep the phone out.
    static PVIPCConnectionRef longestSilentOfTheMost(State& s, const PVIPCPeerIdentity& newcomer,
                                                     size_t& held) {
        // Counting goes by pid and start time together, so a reused pid does not inherit the
        // places of a process that has ended.
        auto processOf = [](const PVIPCPeerIdentity& peer) {
            return std::make_pair(peer.pid, peer.startTime);
        };
        std::map<std::pair<pid_t, uint64_t>, size_t> perProcess;
        for (const State::Waiting& w : s.waiting)
            ++perProcess[processOf(w.connection->peerIdentity())];
        // A newcomer with nothing waiting is not in the map yet; operator[] adds it with a count
        // of 0.
        const size_t ofNewcomer = perProcess[processOf(newcomer)];
        auto chosen = s.waiting.end();
        for (auto it = s.waiting.begin(); it != s.waiting.end(); ++it) {
            const size_t holds = perProcess[processOf(it->connection->peerIdentity())];
            // The 1 added is the place the newcomer would take. With A, A, A, B waiting, newcomer
            // C has 0, and 3 > 1 gives up the first A with held at 3; the other As fail 3 > 3.
            // Newcomer B has 1, and 3 > 2 still displaces an A. Newcomer A has 3, and 3 > 4 fails,
            // so it is refused. Four processes with one place each also keep them, as 1 > 1 fails.
            // held must come in as 0.
            if (holds > ofNewcomer + 1 && holds > held) { // the oldest first among equals: the list's order
                chosen = it;
                held = holds;
            }
        }
        return eraseWaiting(s, chosen);
    }

    static void peerEvent(PVCompanionLink& link, PVIPCConnection* connection, const PVIPCEvent& event) {
        State& s = *link.fState;
        PVIPCConnectionRef peer;
        {
            std::lock_guard lock(s.mutex);
            // On the phone this is a connection already given up, whose late events must not
            // disturb its successor. On the watch it may be one that is still waiting, so
            // waitingEvent decides.
            if (s.peer.get() != connection) {
                if (s.phone)
                    return;
                peer = nullptr;
            } else {
                // A counted copy keeps the connection alive through this call even when lost
                // empties s.peer.
                peer = s.peer;
            }
        }
        if (!peer) {
            waitingEvent(link, connection, event);
            return;
        }
        if (event.type == PVIPCEventType::Error) {
            lost(link, event.description);
            return;
        }
        if (event.type != PVIPCEventType::Message || !event.message)
            return;
        PVCompanionLinkFrame frame;
        std::string why;
        if (!PVCompanionLinkDecodeFrame(event.message->body(), frame, &why)) {
            PVLOG_ERROR(linkLog(), "#Companion Malformed link frame (%{public}s), closing the link",
                        why.c_str());
            peer->cancel();
            lost(link, "malformed frame");
            return;
        }
        // A second hello also arrives here; hello drops it because saidHello is already set.
        switch (frame.kind) {
        case PVCompanionLinkFrame::Kind::Hello:
            hello(link, peer, frame);
            break;
        case PVCompanionLinkFrame::Kind::Message:
            incoming(link, peer, frame);
            break;
        case PVCompanionLinkFrame::Kind::Ack:
            acknowledged(link, frame);
            break;
        }
    }

    // Runs on both ends: on the watch from waitingEvent, on the phone from peerEvent when the
    // watch's answer comes. For the phone this is the one check of the peer's user.
    static void hello(PVCompanionLink& link, const PVIPCConnectionRef& peer,
                      const PVCompanionLinkFrame& frame) {
        State& s = *link.fState;
        if (!sameUser(peer)) {
            PVLOG_ERROR(linkLog(), "#Companion link refused: the peer runs as user %{public}u, not as ours",
                        unsigned(peer->peerIdentity().uid));
            peer->cancel();
            lost(link, "peer of another user");
            return;
        }
        {
            std::lock_guard lock(s.mutex);
            // A repeated hello is ignored, so it cannot change peerInfo or report the link up
            // twice.
            if (s.saidHello)
                return;
            s.saidHello = true;
            s.peerInfo = {frame.model, frame.osVersion, frame.uniqueID, frame.serialNumber};
            // Set before linkChanged is called, because send refuses while linked is false and the
            // handler may want to send at once.
            s.linked = true;
        }
        // The phone spoke first in adopt, so only the watch answers; otherwise the hellos would go
        // back and forth. The answer goes out before linkChanged, since a message sent by that
        // handler must not overtake it: the phone closes the link on a message before hello.
        if (!s.phone)
            sayHello(peer);
        PVLOG_DEFAULT(linkLog(), "#Companion link up (%{public}s end, peer pid %{public}d)",
                      s.phone ? "phone" : "watch", int(peer->peerIdentity().pid));
        if (s.handlers.linkChanged)
            s.handlers.linkChanged(true);
    }

    static void incoming(PVCompanionLink& link, const PVIPCConnectionRef& peer,
                         const PVCompanionLinkFrame& frame) {
        State& s = *link.fState;
        bool linked = false;
        {
            std::lock_guard lock(s.mutex);
            linked = s.linked;
        }
        // This can happen on the phone, where a connection is the peer before its hello has come.
        if (!linked) {
            PVLOG_ERROR(linkLog(),
                        "#Companion Malformed link frame (a message before hello), closing the link");
            peer->cancel();
            lost(link, "message before hello");
            return;
        }
        // The handler runs here on the link's queue and the acknowledgement waits for its answer,
        // so a slow handler delays every later event. Without a handler the message counts as not
        // taken.
        const bool taken = s.handlers.incoming && s.handlers.incoming(frame.service, frame.message);
        PVCompanionLinkFrame ack;
        ack.kind = PVCompanionLinkFrame::Kind::Ack;
        ack.identifier = frame.identifier;
        ack.success = taken;
        // A message "m7" that nobody takes is answered with ID "m7", Success false and the code
        // kPVCompanionErrorNoReceiver; one that is taken carries code 0, which the other end
        // requires for a success.
        ack.code = taken ? 0L : long(kPVCompanionErrorNoReceiver);
        peer->send(PVIPCMessage::create(PVCompanionLinkEncodeFrame(ack)));
    }

    static void acknowledged(PVCompanionLink& link, const PVCompanionLinkFrame& frame) {
        State& s = *link.fState;
        bool known = false;
        {
            std::lock_guard lock(s.mutex);
            // Erasing and testing in one step means an identifier is reported once. A repeated
            // acknowledgement, or one that comes after lost has failed the message, finds nothing
            // and is only logged.
            known = s.pending.erase(frame.identifier) > 0;
        }
        if (!known) {
            PVLOG_INFO(linkLog(), "#Companion acknowledgement of no message of ours (%{public}s) ignored",
                       frame.identifier.c_str());
            return;
        }
        // A success that carries an error code is the peer contradicting itself: a failure.
        const bool ok = frame.success && frame.code == 0;
        // Success with code 5 is reported as a failure with 5; a failure with code 0 is given
        // kPVCompanionErrorTimedOut, so that it does not look like a success by its code.
        if (s.handlers.didSend)
            s.handlers.didSend(frame.identifier, ok,
                               ok ? 0 : (frame.code ? frame.code : kPVCompanionErrorTimedOut));
    }

    // The peer is gone (or was sent away): unacknowledged messages fail, the handlers hear the link go
    // down, and the phone tries again.
    static void lost(PVCompanionLink& link, const std::string& why) {
        State& s = *link.fState;
        bool wasLinked = false;
        bool retry = false;
        std::set<std::string> pending;
        PVIPCConnectionRef peer;
        std::vector<State::Waiting> waiting;
        {
            // Everything is taken out of State in one locked step, so another call finds no
            // pending messages and no link and tells the handlers nothing twice.
            std::lock_guard lock(s.mutex);
            peer = std::move(s.peer);
            // A null peer is what marks the place as free for listenerEvent and attempt, so it is
            // made null whatever the move leaves behind.
            s.peer.reset();
            // Waiting connections are dropped only when the link ends for good.
            if (s.closed)
                waiting.swap(s.waiting);
            wasLinked = s.linked;
            s.linked = false;
            s.saidHello = false;
            pending.swap(s.pending);
            // Only the phone connects again; the watch's listener stays open and takes the next
            // phone that comes.
            retry = s.phone && !s.closed;
        }
        if (peer)
            peer->cancel();
        for (const State::Waiting& w : waiting)
            w.connection->cancel();
        // linked is already false, so a handler that tries to resend from didSend gets
        // kPVCompanionErrorNotLinked. These failures are reported before linkChanged(false).
        for (const std::string& identifier : pending) {
            if (s.handlers.didSend)
                s.handlers.didSend(identifier, false, kPVCompanionErrorLinkLost);
        }
        // An attempt that fails before the hellos was not linked, so a phone retrying every second
        // neither logs a link going down nor calls linkChanged each time.
        if (wasLinked) {
            PVLOG_DEFAULT(linkLog(), "#Companion link down (%{public}s end): %{public}s",
                          s.phone ? "phone" : "watch", why.c_str());
            if (s.handlers.linkChanged)
                s.handlers.linkChanged(false);
        }
        if (retry) {
            // A weak reference, so a scheduled retry does not keep a link alive that its owner has
            // dropped.
            std::weak_ptr<PVCompanionLink> weak = link.weak_from_this();
            s.queue->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(PVCompanionLink::kRetrySeconds)),
                           [weak] {
                               if (auto self = weak.lock())
                                   attempt(*self);
                           });
        }
    }

    static void attempt(PVCompanionLink& link) {
        State& s = *link.fState;
        {
            // Things may have changed since this was scheduled: close ends the retries, and a peer
            // already in place must not be replaced.
            std::lock_guard lock(s.mutex);
            if (s.closed || s.peer)
                return;
        }
        adopt(link, PVIPCConnection::createForSocketPath(s.socketPath));
    }
};

using LinkAccess = PVCompanionLinkAccess;

PVCompanionLink::PVCompanionLink(std::unique_ptr<State> state) : fState(std::move(state)) {}

// Closes the connections without a word to the handlers: pending messages get no didSend and
// linkChanged is not called. An owner that needs those reports calls close first.
PVCompanionLink::~PVCompanionLink() {
    PVIPCConnectionRef listener, peer;
    std::vector<State::Waiting> waiting;
    {
        std::lock_guard lock(fState->mutex);
        listener = std::move(fState->listener);
        peer = std::move(fState->peer);
        waiting.swap(fState->waiting);
    }
    if (peer)
        peer->cancel();
    for (const State::Waiting& w : waiting)
        w.connection->cancel();
    if (listener)
        listener->cancel();
}

// The phone passes the root of the watch here, not its own, and gives the result to connect.
std::string PVCompanionLink::socketPathInRoot(const std::string& root) {
    return root + "/run/" + kServiceName;
}

std::shared_ptr<PVCompanionLink> PVCompanionLink::listen(Handlers handlers, std::string* error) {
    auto state = std::make_unique<State>();
    state->handlers = std::move(handlers);
    state->queue = PVDispatchQueue::createSerial("com.veltrix.platform.companion-link");
    // The socket is bound before the link is made, so a failure returns null with nothing to undo.
    PVIPCConnectionRef listener = PVIPCConnection::createListener(kServiceName, error);
    if (!listener)
        return nullptr;
    auto link = std::make_shared<PVCompanionLink>(std::move(state));
    // State owns the listener, so its handler holds the link weakly, as the connections do.
    std::weak_ptr<PVCompanionLink> weak = link;
    listener->setTargetQueue(link->fState->queue);
    listener->setEventHandler([weak](const PVIPCEvent& event) {
        if (auto self = weak.lock())
            LinkAccess::listenerEvent(*self, event);
    });
    link->fState->listener = listener;
    // Resumed last, so the first connection finds the link complete, with its queue and handlers
    // in place.
    listener->resume();
    return link;
}

// Returns at once, before any connection exists, and does not report a missing socket: the owner
// learns of success through linkChanged(true), and failed attempts are repeated by lost.
std::shared_ptr<PVCompanionLink> PVCompanionLink::connect(const std::string& socketPath, Handlers handlers) {
    auto state = std::make_unique<State>();
    state->phone = true;
    state->socketPath = socketPath;
    state->handlers = std::move(handlers);
    state->queue = PVDispatchQueue::createSerial("com.veltrix.platform.companion-link");
    auto link = std::make_shared<PVCompanionLink>(std::move(state));
    std::weak_ptr<PVCompanionLink> weak = link;
    // The first attempt goes through the queue like the later ones, so adopt runs on it in every
    // case. It also starts only once a shared pointer owns the link, which weak_from_this in adopt
    // needs.
    link->fState->queue->async([weak] {
        if (auto self = weak.lock())
            LinkAccess::attempt(*self);
    });
    return link;
}

PVCompanionLink::PeerInfo PVCompanionLink::peerInfo() const {
    std::lock_guard lock(fState->mutex);
    return fState->peerInfo;
}

PVCompanionLinkFrame PVCompanionLink::localHello() {
    PVCompanionLinkFrame hello;
    // A text that is too long is dropped, not cut: the peer's decoder would refuse it as a bad
    // device field and close the link. At 257 chars it becomes empty and the encoder leaves its
    // key out.
    auto cap = [](std::string text) {
        return text.size() > kPVCompanionLinkMaxNameLength ? std::string() : text;
    };
    hello.model = cap(PVDevice::hardwareModel());
    // Each lookup may yield nothing; the field then stays empty, which is allowed in a hello.
    if (auto version = PVDevice::copySystemVersion())
        if (auto product = version->valueForKeyAs<PVString>("ProductVersion"))
            hello.osVersion = cap(product->str());
    if (auto unique = PVCast<PVString>(PVDevice::copyAnswer("UniqueDeviceID")))
        hello.uniqueID = cap(unique->str());
    if (PVRegistryEntryRef platform = PVRegistry::platformEntry())
        if (auto serial =
                PVCast<PVString>(PVRegistry::searchProperty(platform, PVRegistry::kSerialNumberKey, false)))
            hello.serialNumber = cap(serial->str());
    return hello;
}

bool PVCompanionLink::isPhone() const {
    return fState->phone;
}

// A snapshot that may be out of date as soon as it is returned; send makes its own check under the
// lock, so callers must still handle its failure.
bool PVCompanionLink::isLinked() const {
    std::lock_guard lock(fState->mutex);
    return fState->linked;
}

// True means the message was handed to the connection, not that it arrived; the outcome comes
// later through didSend on the link's queue. When this returns false the caller has its answer in
// error.
bool PVCompanionLink::send(const std::string& service, const std::string& identifier,
                           const PVDictionaryRef& message, int32_t priority, PVError* error) {
    PVCompanionLinkFrame frame;
    frame.kind = PVCompanionLinkFrame::Kind::Message;
    frame.service = service;
    frame.identifier = identifier;
    frame.priority = priority;
    frame.message = message;
    PVCompanionLinkFrame check;
    // The frame is put through the same decoder the receiver uses, so a service name of 300 chars,
    // for example, fails here for this one message instead of making the other end close the whole
    // link.
    if (!PVCompanionLinkDecodeFrame(PVCompanionLinkEncodeFrame(frame), check, nullptr)) {
        PVErrorSet(error, kPVCompanionErrorInvalidMessage, kPVCompanionErrorDomain, "not a message frame");
        return false;
    }
    PVIPCConnectionRef peer;
    {
        std::lock_guard lock(fState->mutex);
        if (!fState->linked || !fState->peer) {
            PVErrorSet(error, kPVCompanionErrorNotLinked, kPVCompanionErrorDomain, "the link is down");
            return false;
        }
        peer = fState->peer;
        // Recorded before the send, because the acknowledgement may be handled on the queue before
        // send returns here, and acknowledged ignores identifiers it does not find.
        fState->pending.insert(identifier);
    }
    PVError sendError;
    if (!peer->send(PVIPCMessage::create(PVCompanionLinkEncodeFrame(frame)), &sendError)) {
        std::lock_guard lock(fState->mutex);
        // No acknowledgement will come for a message that did not go out, so its entry must not
        // stay for lost to report.
        fState->pending.erase(identifier);
        // A connection that has ended means the link is down even if lost has not run yet; other
        // send errors are put down to the message.
        const bool over = sendError.code == kPVIPCErrorConnectionOver;
        PVErrorSet(error, over ? kPVCompanionErrorNotLinked : kPVCompanionErrorInvalidMessage,
                   kPVCompanionErrorDomain, sendError.description);
        return false;
    }
    return true;
}

void PVCompanionLink::close() {
    PVIPCConnectionRef listener;
    {
        std::lock_guard lock(fState->mutex);
        // Set before lost is queued, so that lost sees it, skips the retry and clears the waiting
        // connections too.
        fState->closed = true;
        listener = std::move(fState->listener);
        fState->listener.reset();
    }
    if (listener)
        listener->cancel();
    // A strong reference this time: lost must still run and report even when the caller drops the
    // link right after close. shared_from_this needs a link owned by a shared pointer, as listen
    // and connect return it.
    auto self = shared_from_this();
    // Queued instead of called directly, so the handlers keep to the link's queue. close may
    // therefore return before they hear of it, and it can be called from inside a handler.
    fState->queue->async([self] { LinkAccess::lost(*self, "closed"); });
}
