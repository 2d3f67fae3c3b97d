/*
 * Carries messages between open services and either a simulated paired phone or a link to another
 * daemon, depending on whether a link is installed in the one process-wide state. A send records
 * its identifier there; the later acknowledgement, failure or link result finds the record,
 * removes it and reports to the delegates open under the same service identifier. Notifying takes
 * two steps: collect the delegates under the state's lock, then post to them after releasing it.
 * That order matters because the mutex is not recursive and a poster or observer may call back in
 * here.
 */
#include "Platform/Companion/PVCompanionService.h"

#include "Platform/Companion/PVCompanionLink.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"

#include <algorithm>
#include <map>
#include <mutex>

bool PVCompanionParseOSVersion(const std::string& text, int32_t& major, int32_t& minor, int32_t& patch) {
    major = minor = patch = 0;
    int32_t parts[3] = {0, 0, 0};
    size_t part = 0, digits = 0;
    for (char c : text) {
        if (c == '.') {
            if (digits == 0 || ++part == 3)
                return false;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 6) // no version number is that long; keeps the sum in range
                return false;
            parts[part] = parts[part] * 10 + (c - '0');
        } else {
            return false;
        }
    }
    if (digits == 0)
        return false;
    major = parts[0];
    minor = parts[1];
    patch = parts[2];
    return true;
}

// PVCompanionService befriends this struct, so its static helpers can read the private delegate
// and poster. A helper that takes a State& expects the caller to hold the lock; the others take it
// themselves or run without it.
struct PVCompanionSimAccess {
    struct State {
        std::mutex lock;
        // Weak, so the registry does not keep a service open: it closes when its last owner lets
        // go, and deliveries() removes the dead entry later.
        std::vector<std::weak_ptr<PVCompanionService>> services;
        bool paired = true;
        std::string pairedID = "paired-phone";
        PVCompanionDevice pairedInfo; // model, version, unique identifier and serial number only
        bool nearby = false;
        bool otherNearby = false;
        std::vector<PVCompanionSim::SentMessage> pending;
        std::vector<PVCompanionSim::SentMessage> sent;
        // One counter serves both backends and is not touched by reset(), so an identifier from
        // before a reset or a backend change cannot match a later message.
        unsigned long nextIdentifier = 1;
        // 0 means that no refusal is armed.
        long refuseCode = 0;
        bool dropIdentifier = false;
        // Once installed, messages go over the link to another daemon instead of the simulation.
        std::shared_ptr<PVCompanionLink> link;
        std::map<std::string, std::string> linkSent; // identifier -> service, until its result
        std::function<void(bool)> linkObserver;
    };
    static State& state() {
        // Allocated once and not destroyed, so a callback still running while the process exits
        // does not meet a dead mutex.
        static State* s = new State;
        return *s;
    }

    using Call = std::function<void(PVCompanionServiceDelegate&)>;
    struct Delivery {
        std::weak_ptr<PVCompanionServiceDelegate> delegate;
        PVCompanionService::Poster poster;
    };

    // Under the lock: the delegates of the open services (all, or those of one identifier).
    static std::vector<Delivery> deliveries(State& s, const std::string* service) {
        // Entries of destroyed services are erased on the way, which is why the state is not
        // const. A service without a poster is left out, so anything that arrives before
        // setDelegate() is not kept for it.
        std::vector<Delivery> out;
        for (auto it = s.services.begin(); it != s.services.end();) {
            auto open = it->lock();
            if (!open) {
                it = s.services.erase(it);
                continue;
            }
            if ((!service || open->fIdentifier == *service) && open->fPoster)
                out.push_back({open->fDelegate, open->fPoster});
            ++it;
        }
        return out;
    }

    // Outside the lock.
    static void post(const std::vector<Delivery>& to, const Call& call) {
        for (const Delivery& d : to) {
            // The block holds the delegate weakly and resolves it when it runs. One destroyed in
            // the meantime is skipped; a live one is kept alive for the length of the call.
            d.poster([delegate = d.delegate, call] {
                if (auto target = delegate.lock())
                    call(*target);
            });
        }
    }

    // Outside the lock: a delivery result, with the error of its code on failure.
    static void postResult(const std::vector<Delivery>& to, const std::string& identifier, bool success,
                           long code) {
        std::optional<PVError> error;
        if (!success)
            error = PVError{code, kPVCompanionErrorDomain, "delivery failed"};
        post(to, [identifier, success, error](PVCompanionServiceDelegate& d) {
            d.companionDidSend(identifier, success, error);
        });
    }

    static std::vector<PVCompanionDevice> devicesLocked(const State& s) {
        std::vector<PVCompanionDevice> out;
        // An installed link hides the simulated devices. Its peer is listed even while the link is
        // down, then with isNearby false.
        if (s.link) {
            PVCompanionDevice peer;
            peer.identifier = peerName(s);
            peer.isDefaultPairedDevice = true;
            peer.isNearby = s.link->isLinked();
            const PVCompanionLink::PeerInfo info = s.link->peerInfo();
            peer.modelIdentifier = info.model;
            // The return value is not needed: a version that does not parse leaves zeros, the same
            // as a peer that gave none.
            PVCompanionParseOSVersion(info.osVersion, peer.osMajorVersion, peer.osMinorVersion,
                                      peer.osPatchVersion);
            peer.uniqueIdentifier = info.uniqueID;
            peer.serialNumber = info.serialNumber;
            out.push_back(std::move(peer));
            return out;
        }
        if (s.paired) {
            PVCompanionDevice paired = s.pairedInfo;
            paired.identifier = s.pairedID;
            paired.isDefaultPairedDevice = true;
            paired.isNearby = s.nearby;
            out.push_back(std::move(paired));
        }
        if (s.otherNearby) {
            PVCompanionDevice other;
            other.identifier = "other-device";
            other.isNearby = true;
            out.push_back(std::move(other));
        }
        return out;
    }

    static void notifyDevices() {
        State& s = state();
        std::vector<Delivery> to;
        std::vector<PVCompanionDevice> devices;
        {
            // Targets and list are taken under one lock, so the delegates reached by this change
            // get the same snapshot.
            std::lock_guard<std::mutex> guard(s.lock);
            to = deliveries(s, nullptr);
            devices = devicesLocked(s);
        }
        post(to, [devices](PVCompanionServiceDelegate& d) { d.companionNearbyDevicesChanged(devices); });
    }

    static std::string peerName(const State& s) {
        // Names the far end as seen from this one: the phone side of a link talks to the watch.
        // With no link the answer is "paired-phone".
        return s.link && s.link->isPhone() ? "paired-watch" : "paired-phone";
    }

    static void linkChanged(bool linked) {
        // The new device list is posted before the observer runs. The observer is copied out and
        // called unlocked, so it may itself call isLinked() or setLinkObserver().
        notifyDevices();
        std::function<void(bool)> observer;
        {
            State& s = state();
            std::lock_guard<std::mutex> guard(s.lock);
            observer = s.linkObserver;
        }
        if (observer)
            observer(linked);
    }

    static bool linkIncoming(const std::string& service, const PVDictionaryRef& message) {
        State& s = state();
        std::vector<Delivery> to;
        std::string from;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            to = deliveries(s, &service);
            from = peerName(s);
        }
        post(to,
             [message, from](PVCompanionServiceDelegate& d) { d.companionIncomingMessage(message, from); });
        // True means the message was posted to at least one open service, not that a delegate has
        // handled it.
        return !to.empty();
    }

    static void linkDidSend(const std::string& identifier, bool success, long code) {
        State& s = state();
        std::vector<Delivery> to;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            auto it = s.linkSent.find(identifier);
            // The identifier is unknown once its result has come or install() has cleared the
            // table, so a second result for the same message goes nowhere.
            if (it == s.linkSent.end())
                return;
            // The service name is read through the map entry, so the targets must be collected
            // before the erase.
            to = deliveries(s, &it->second);
            s.linkSent.erase(it);
        }
        postResult(to, identifier, success, code);
    }

    static PVCompanionLink::Handlers linkHandlers() {
        PVCompanionLink::Handlers handlers;
        // These are plain static functions that find the state themselves. They capture nothing,
        // so they remain valid before the link is installed and after it is replaced.
        handlers.linkChanged = &linkChanged;
        handlers.incoming = &linkIncoming;
        handlers.didSend = &linkDidSend;
        return handlers;
    }

    static void install(std::shared_ptr<PVCompanionLink> link) {
        std::shared_ptr<PVCompanionLink> old;
        {
            State& s = state();
            std::lock_guard<std::mutex> guard(s.lock);
            // Swapped under the lock but closed after it: the handlers take the same lock, so a
            // callback made during close() would deadlock if it were still held. With linkSent
            // cleared first, results the old link still reports find no entry and are dropped.
            old = std::move(s.link);
            s.link = std::move(link);
            s.linkSent.clear();
        }
        if (old)
            old->close();
        // The device list depends on the backend, so it is posted again here. After stop() the
        // link is null and the simulated devices return.
        notifyDevices();
    }

    // Settles a simulated message once: the entry is removed, so a second acknowledge() or fail()
    // for it returns false. Messages sent over a link are not in pending and cannot be settled
    // here.
    static bool finish(const std::string& identifier, bool success, long code) {
        State& s = state();
        std::vector<Delivery> to;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            auto it = std::find_if(s.pending.begin(), s.pending.end(),
                                   [&](const auto& m) { return m.identifier == identifier; });
            if (it == s.pending.end())
                return false;
            to = deliveries(s, &it->service);
            s.pending.erase(it);
        }
        postResult(to, identifier, success, code);
        return true;
    }
};

using Access = PVCompanionSimAccess;

PVCompanionService::PVCompanionService(std::string identifier) : fIdentifier(std::move(identifier)) {}
PVCompanionService::~PVCompanionService() = default;

std::shared_ptr<PVCompanionService> PVCompanionService::open(const std::string& serviceIdentifier) {
    // Only a service made here enters the registry. One built directly with the public constructor
    // could send but would receive no callbacks.
    auto service = std::make_shared<PVCompanionService>(serviceIdentifier);
    Access::State& s = Access::state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.services.push_back(service);
    return service;
}

void PVCompanionService::setDelegate(const std::weak_ptr<PVCompanionServiceDelegate>& delegate,
                                     Poster poster) {
    Access::State& s = Access::state();
    // deliveries() copies both fields under this lock, so a delivery cannot combine one delegate
    // with the poster of another.
    std::lock_guard<std::mutex> guard(s.lock);
    fDelegate = delegate;
    fPoster = std::move(poster);
}

std::vector<PVCompanionDevice> PVCompanionService::devices() const {
    Access::State& s = Access::state();
    std::lock_guard<std::mutex> guard(s.lock);
    return Access::devicesLocked(s);
}

// Results are addressed by service identifier, not by object, so when two services are open under
// the same identifier both delegates hear the result of a message either one sent.
bool PVCompanionService::sendMessage(const PVDictionaryRef& message, int32_t priority,
                                     const PVDictionaryRef& options, std::string* identifier,
                                     PVError* error) {
    Access::State& s = Access::state();
    std::vector<std::string> superseded;
    std::vector<Access::Delivery> to;
    std::shared_ptr<PVCompanionLink> link;
    std::string linkIdentifier;
    bool forgotten = false;
    std::string forgottenIdentifier;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!message) {
            PVErrorSet(error, kPVCompanionErrorInvalidMessage, kPVCompanionErrorDomain, "no message");
            return false;
        }
        if (s.link) {
            // The copied pointer keeps the link alive through a concurrent stop() and lets send()
            // run unlocked. The linkSent entry is made before sending because the result may
            // arrive on another thread before send() returns.
            link = s.link;
            linkIdentifier = "companion-" + std::to_string(s.nextIdentifier++);
            s.linkSent[linkIdentifier] = fIdentifier;
        }
    }
    if (link) {
        // Over the link a message goes out at once, so nothing is queued for a queue-one identifier to
        // replace.
        if (!link->send(fIdentifier, linkIdentifier, message, priority, error)) {
            // The caller learns of the refusal from the return value and error, so the entry is
            // withdrawn and no delivery result is expected.
            std::lock_guard<std::mutex> guard(s.lock);
            s.linkSent.erase(linkIdentifier);
            return false;
        }
        if (identifier)
            *identifier = linkIdentifier;
        return true;
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // Tested before pairing and used up by this one send. A null message was turned away
        // earlier and leaves the refusal armed.
        if (s.refuseCode) {
            PVErrorSet(error, s.refuseCode, kPVCompanionErrorDomain, "send refused");
            s.refuseCode = 0;
            return false;
        }
        if (!s.paired) {
            PVErrorSet(error, kPVCompanionErrorNotPaired, kPVCompanionErrorDomain, "no paired device");
            return false;
        }
        PVCompanionSim::SentMessage sent{fIdentifier, "", message, priority, options};
        if (s.dropIdentifier) {
            // The send counts as taken, yet *identifier is not written and nothing is queued, so
            // no result follows. It also returns before the queue-one step and replaces nothing.
            s.dropIdentifier = false;
            s.sent.push_back(sent);
            return true;
        }
        sent.identifier = "companion-" + std::to_string(s.nextIdentifier++);
        // A newer message of the same queue-one identifier replaces an older one still queued.
        PVStringRef queueOne =
            options ? options->valueForKeyAs<PVString>(kPVCompanionSendOptionQueueOneIdentifier) : nullptr;
        // Example: companion-1 is pending with queue-one text "a", and the same service sends
        // companion-2 with "a". companion-1 leaves the queue and is reported failed with code 24,
        // while companion-2 waits. The same text under another service does not match.
        if (queueOne) {
            for (auto it = s.pending.begin(); it != s.pending.end();) {
                PVStringRef other =
                    it->options
                        ? it->options->valueForKeyAs<PVString>(kPVCompanionSendOptionQueueOneIdentifier)
                        : nullptr;
                if (it->service == fIdentifier && other && other->str() == queueOne->str()) {
                    superseded.push_back(it->identifier);
                    it = s.pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        PVBooleanRef fireAndForget =
            options ? options->valueForKeyAs<PVBoolean>(kPVCompanionSendOptionFireAndForget) : nullptr;
        forgotten = fireAndForget && fireAndForget->value();
        // One target list serves both kinds of result, because the superseded messages belong to
        // this same service. An ordinary send needs no targets yet.
        if (!superseded.empty() || forgotten)
            to = Access::deliveries(s, &fIdentifier);
        // A fire-and-forget message is done once taken: nothing waits for the phone's acknowledgement.
        if (!forgotten)
            s.pending.push_back(sent);
        // This log also keeps the messages that pending loses when they are superseded, settled or
        // fire-and-forget.
        s.sent.push_back(sent);
        if (identifier)
            *identifier = sent.identifier;
        if (forgotten)
            forgottenIdentifier = sent.identifier;
    }
    // By now the caller's identifier has been stored and the lock released. The new message's
    // success is posted ahead of the failures of those it replaced.
    if (forgotten)
        Access::postResult(to, forgottenIdentifier, true, 0);
    for (const std::string& old : superseded) {
        PVError e{kPVCompanionErrorSuperseded, kPVCompanionErrorDomain, "superseded"};
        Access::post(to, [old, e](PVCompanionServiceDelegate& d) { d.companionDidSend(old, false, e); });
    }
    return true;
}

namespace PVCompanionLinkBackend {

bool listen(std::string* error) {
    // A failed listen returns before install(), so the backend in use stays in place.
    auto link = PVCompanionLink::listen(Access::linkHandlers(), error);
    if (!link)
        return false;
    Access::install(std::move(link));
    return true;
}

void connect(const std::string& socketPath) {
    // Nothing is returned about success: isLinked() or the observer tells when the link is up, and
    // until then the peer is listed as not nearby.
    Access::install(PVCompanionLink::connect(socketPath, Access::linkHandlers()));
}

void stop() {
    Access::install(nullptr);
}

bool isLinked() {
    Access::State& s = Access::state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.link && s.link->isLinked();
}

void setLinkObserver(std::function<void(bool)> observer) {
    Access::State& s = Access::state();
    std::lock_guard<std::mutex> guard(s.lock);
    // An empty function removes the observer. The current link state is not reported on
    // registration, so a caller that needs it asks isLinked().
    s.linkObserver = std::move(observer);
}

} // namespace PVCompanionLinkBackend

namespace PVCompanionSim {

// Drops the queue without results and posts no device list, unlike the setters below. An installed
// link, its observer and the identifier counter stay as they are.
void reset() {
    Access::State& s = Access::state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.paired = true;
    s.pairedID = "paired-phone";
    s.pairedInfo = PVCompanionDevice{};
    s.nearby = false;
    s.otherNearby = false;
    s.pending.clear();
    s.sent.clear();
    s.refuseCode = 0;
    s.dropIdentifier = false;
}

// The inner block ends the lock before notifyDevices() takes it again; the setters below have the
// same shape for the same reason. While a link is installed they still store their values, but the
// list posted is the link's. Messages already pending stay and can still be settled.
void setPaired(bool paired) {
    {
        Access::State& s = Access::state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.paired = paired;
    }
    Access::notifyDevices();
}

void setPairedDeviceIdentifier(const std::string& identifier) {
    {
        Access::State& s = Access::state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.pairedID = identifier;
    }
    Access::notifyDevices();
}

void setPairedDeviceInfo(const std::string& model, int32_t major, int32_t minor, int32_t patch,
                         const std::string& uniqueIdentifier) {
    {
        Access::State& s = Access::state();
        // The serial number is not among these values and keeps what setPairedDeviceSerialNumber()
        // last stored.
        std::lock_guard<std::mutex> guard(s.lock);
        s.pairedInfo.modelIdentifier = model;
        s.pairedInfo.osMajorVersion = major;
        s.pairedInfo.osMinorVersion = minor;
        s.pairedInfo.osPatchVersion = patch;
        s.pairedInfo.uniqueIdentifier = uniqueIdentifier;
    }
    Access::notifyDevices();
}

void setPairedDeviceSerialNumber(const std::string& serialNumber) {
    {
        Access::State& s = Access::state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.pairedInfo.serialNumber = serialNumber;
    }
    Access::notifyDevices();
}

void setNearby(bool nearby) {
    {
        Access::State& s = Access::state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.nearby = nearby;
    }
    Access::notifyDevices();
}

void setOtherDeviceNearby(bool nearby) {
    {
        Access::State& s = Access::state();
        std::lock_guard<std::mutex> guard(s.lock);
        s.otherNearby = nearby;
    }
    Access::notifyDevices();
}

void deliver(const std::string& service, const PVDictionaryRef& message) {
    deliverFrom(service, message, "paired-phone");
}

// Pairing and nearness are not consulted, so a message arrives even after setPaired(false). With
// no service open under the identifier it is dropped without notice.
void deliverFrom(const std::string& service, const PVDictionaryRef& message, const std::string& fromID) {
    Access::State& s = Access::state();
    std::vector<Access::Delivery> to;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        to = Access::deliveries(s, &service);
    }
    Access::post(to, [message, fromID](PVCompanionServiceDelegate& d) {
        d.companionIncomingMessage(message, fromID);
    });
}

std::vector<SentMessage> pending() {
    Access::State& s = Access::state();
    std::lock_guard<std::mutex> guard(s.lock);
    // A copy, so a caller can acknowledge or fail messages while walking the result.
    return s.pending;
}

std::vector<SentMessage> sent() {
    Access::State& s = Access::state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.sent;
}

bool acknowledge(const std::string& identifier) {
    // The 0 goes unused, since postResult() builds an error only on failure.
    return Access::finish(identifier, true, 0);
}

bool fail(const std::string& identifier, long code) {
    return Access::finish(identifier, false, code);
}

void refuseNextSend(long code) {
    Access::State& s = Access::state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Stays armed until a simulated send with a message uses it. A second call overwrites the
    // first, and 0 disarms it.
    s.refuseCode = code;
}

void dropNextIdentifier() {
    Access::State& s = Access::state();
    std::lock_guard<std::mutex> guard(s.lock);
    // A send that is refused or finds no paired device returns earlier and leaves this armed for
    // the next one.
    s.dropIdentifier = true;
}

} // namespace PVCompanionSim
