/*
 * Plays the part of a modem inside the process: it takes the QMI frames clients send, picks an
 * answer and hands frames and connection events back on one serial queue. A transport registers
 * each client as an endpoint, and the request path decodes a frame, chooses the answer and state
 * changes under one mutex, then queues the encoded reply. JSON scripts and NV item files are
 * parsed into local tables first and swapped in only when whole. Indications wait on timers, and a
 * generation number raised by each script load and reset makes the older ones lapse. The process
 * shares a single modem, so its settings and journal last until they are reset.
 */
#include "Platform/Baseband/PVModemSim.h"

#include "Platform/Baseband/PVModemPds.h"
#include "Platform/Baseband/PVSimScript.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTextEncoding.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

namespace pvsim {

using Endpoint = qmi::QmiTransport::Endpoint;
using MessageKey = std::pair<uint8_t, uint16_t>; // (service, message id)

// State shared by the modem's methods, its transports and the blocks on its queue. The helpers
// that take no lock themselves, such as clientsOf, followRequest and schedule, expect the caller
// to hold the mutex.
struct Modem::Impl {
    struct Timed {
        // Seconds, counted from the script's load, or from the trigger request for a triggered
        // indication.
        double at;
        uint8_t service;
        uint16_t messageId;
        std::vector<TlvRef> tlvs;
        bool stampUtc = false; // a fix stamped with the time it is played at
    };

    mutable std::recursive_mutex mutex;
    // Being serial, it hands over answers, indications and connection events one at a time in the
    // order they were queued, which is what puts an engine report after its answer.
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.platform.modem");
    // Weak, so the modem does not keep a client alive; entries whose client is gone are skipped by
    // clientsOf and erased at the next disconnect.
    std::vector<std::weak_ptr<Endpoint>> endpoints;
    // Withholds the started event from a client that connects. Unlike down, it does not stop
    // requests from being answered.
    std::map<uint8_t, bool> unavailable;
    std::map<std::pair<uint8_t, uint16_t>, Responder> responders;
    std::map<std::pair<uint8_t, uint16_t>, Answer> scripted;
    std::map<uint32_t, std::vector<uint8_t>> nvItems; // the non-volatile memory: item number, bytes
    // Indications played after each request of their trigger, and how often each trigger has come.
    std::map<MessageKey, std::vector<Timed>> triggered;
    std::map<MessageKey, uint64_t> triggerRuns;
    bool profileChosen = false; // the profile's script was loaded, or reset() turned the choice off
    // Held by a connection while the profile's script and NV items load, so that a connection of another
    // service made meanwhile waits for them instead of asking the modem before they are there.
    std::mutex profileLoading;
    // Withholds replies only: requests are still journaled, still move the engine and still start
    // their triggered indications.
    bool dropAnswers = false;
    // The error switches: every answer of a service (or of one message of it) carries the error.
    std::map<uint8_t, qmi::Error> serviceErrors;
    std::map<MessageKey, qmi::Error> messageErrors;
    std::map<uint8_t, bool> down; // the connection to the service is down
    std::vector<Request> journal;
    std::string journalPath; // where each request is also written as a line ("" for none)
    // Shared so that a queued low-power block keeps the list it was made for: after reset() swaps
    // in a new list, a late block marks its index in the old one.
    std::shared_ptr<std::vector<LowPowerEntry>> lowPower = std::make_shared<std::vector<LowPowerEntry>>();
    // The clients of the latest low-power entry and the group each was handed.
    std::vector<std::pair<std::weak_ptr<Endpoint>, std::shared_ptr<PVDispatchGroup>>> lastLowPower;
    bool timeSyncFails = false;
    std::vector<uint64_t> pulses;
    // Each scheduled indication remembers the value it was made under and is not played once the
    // value differs.
    uint64_t generation = 0;
    // A script's "engine": the position service's state follows the service-state (0x0021) and
    // auto-tracking (0x0031) requests, answers the state query (0x0020) and reports each change.
    bool engine = false;
    bool engineEnabled = true;
    bool engineTracking = false;

    // The engine's state after a request; true when it changed.
    bool followRequest(const QMIServiceMsg& request) {
        // Without a script's "engine" the state stays put, and service-state requests are answered
        // like other messages.
        if (!engine || request.serviceType() != qmi::kServicePds)
            return false;
        TlvRef first = request.getTlv(uint8_t(0x01));
        if (!first || first->value().empty())
            return false;
        // Any nonzero first byte counts as on.
        const bool on = first->value()[0] != 0;
        const bool enabled = engineEnabled, tracking = engineTracking;
        if (request.getMessageId() == pds::kSetServiceState) {
            engineEnabled = on;
            // Switching the service off ends tracking, and switching it on again does not bring
            // tracking back: from enabled and tracking, off then on gives enabled and not
            // tracking.
            engineTracking = engineTracking && on;
        } else if (request.getMessageId() == pds::kSetAutoTrackingState) {
            // A tracking request has no effect while the service is off, so it also causes no
            // report.
            engineTracking = on && engineEnabled;
        }
        // Repeating a request leaves both flags as they were and returns false, so clients get no
        // second report of the same state.
        return enabled != engineEnabled || tracking != engineTracking;
    }
    std::vector<TlvRef> engineState() const {
        return pds::serviceState(engineEnabled, engineTracking ? 2 : 0);
    }

    // The pointers returned are strong, so a client captured by a queued block lives until that
    // block has run.
    std::vector<std::shared_ptr<Endpoint>> clientsOf(uint8_t service) {
        std::vector<std::shared_ptr<Endpoint>> out;
        for (auto& weak : endpoints)
            if (auto ep = weak.lock(); ep && ep->service() == service)
                out.push_back(ep);
        return out;
    }

    // The recipients are fixed at the time of the call: a client that connects before the queue
    // reaches the frame does not get it. Each block holds its own copy of the frame.
    void deliver(uint8_t service, std::vector<uint8_t> frame) {
        std::lock_guard lock(mutex);
        for (auto& ep : clientsOf(service))
            queue->async([ep, frame] { ep->receive(frame); });
    }

    // Plays t at its time unless another script was loaded (or the modem reset) meanwhile, or, for a
    // triggered indication, its trigger came again.
    void schedule(const Timed& t, std::optional<MessageKey> trigger, uint64_t run) {
        // Read under the caller's lock. A script load must raise the generation before it
        // schedules, or its own indications would lapse.
        const uint64_t current = generation;
        queue->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(t.at)), [this, current, trigger, run, t] {
            {
                std::lock_guard lock(mutex);
                // For example, if a trigger comes as run 1 and again as run 2 before the first
                // delay is over, the run 1 indication finds 2 in triggerRuns and stays silent, and
                // only run 2 plays. Untimely runs are told apart by number because timers are not
                // cancelled.
                if (generation != current || (trigger && triggerRuns[*trigger] != run))
                    return;
            }
            if (t.stampUtc) {
                // The clock is read when the fix is played, not when the script is loaded. The
                // constant moves its epoch to 1970, and the product below turns seconds into whole
                // milliseconds, so 1.5 s becomes 1500.
                const double now = PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970;
                modem().indicate(t.service, t.messageId,
                                 pds::withUtc(t.tlvs, uint64_t(std::llround(now * 1000))));
            } else {
                modem().indicate(t.service, t.messageId, t.tlvs);
            }
        });
    }
};

namespace {

PVLogRef modemLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Baseband");
    return log;
}

using script::fail;
using script::readInt;

constexpr uint16_t kDmsReadNv = 0x5557;
constexpr uint16_t kDmsReadExtendedNv = 0x5558;

// The bytes of a held item a DMS read asks for (its item number in TLV 0x01), or none.
const std::vector<uint8_t>* nvItemRead(const Modem::Impl& impl, const QMIServiceMsg& request) {
    if (request.serviceType() != qmi::kServiceDms ||
        (request.getMessageId() != kDmsReadNv && request.getMessageId() != kDmsReadExtendedNv))
        return nullptr;
    TlvRef item = request.getTlv(uint8_t(0x01));
    // The item number must fill exactly four bytes; another length counts as no NV read, and the
    // request falls through to the scripted answers.
    if (!item || item->getValueLength() != 4)
        return nullptr;
    uint32_t nv = 0;
    std::memcpy(&nv, item->getValue(), 4);
    auto it = impl.nvItems.find(nv);
    // The pointer leads into nvItems, which a load or reset replaces, so it may be used only while
    // the caller holds the mutex.
    return it == impl.nvItems.end() ? nullptr : &it->second;
}

// An item's bytes from its "hex" text or its one typed list of little-endian numbers.
bool readNvBytes(const PVDictionaryRef& d, std::vector<uint8_t>& out, std::string& why) {
    struct Type {
        const char* key;
        int64_t low, high;
        size_t size;
    };
    // Key, lowest and highest value, and bytes per number.
    static constexpr Type kTypes[] = {{"u8", 0, UINT8_MAX, 1},   {"s8", INT8_MIN, INT8_MAX, 1},
                                      {"u16", 0, UINT16_MAX, 2}, {"s16", INT16_MIN, INT16_MAX, 2},
                                      {"u32", 0, UINT32_MAX, 4}, {"s32", INT32_MIN, INT32_MAX, 4}};
    // Counts the forms present, not the bytes read, so an empty list is a valid item of zero bytes
    // while two forms together are refused below.
    int given = 0;
    if (auto hex = d->valueForKey("hex")) {
        ++given;
        auto text = PVCast<PVString>(hex);
        auto bytes = text ? script::hexBytes(text->str(), qmi::kMaxTlvValueLength) : std::nullopt;
        if (!bytes)
            return why = "an item's bytes that are not hexadecimal of even length within a TLV", false;
        out = std::move(*bytes);
    }
    for (const Type& type : kTypes) {
        auto value = d->valueForKey(type.key);
        if (!value)
            continue;
        ++given;
        auto list = PVCast<PVArray>(value);
        // The limit is on encoded bytes, so a "u16" list may hold half as many numbers as a "u8"
        // list.
        if (!list || list->count() * type.size > qmi::kMaxTlvValueLength)
            return why = std::string("an item's \"") + type.key + "\" that is not a list within a TLV", false;
        for (auto& element : *list) {
            auto number = PVCast<PVNumber>(element);
            int64_t v = 0;
            // Numbers stored as floating point are refused rather than rounded. The range check
            // comes first because the loop below keeps just the low bytes and would cut a larger
            // value silently.
            if (!number || number->isFloatType() || !number->getSInt64(v) || v < type.low || v > type.high)
                return why = std::string("an item's \"") + type.key + "\" number out of its range", false;
            // Lowest byte first, whatever the host's order. A negative number goes out in two's
            // complement: -2 under "s16" gives FE FF.
            for (size_t i = 0; i < type.size; ++i)
                out.push_back(uint8_t(uint64_t(v) >> (8 * i)));
        }
    }
    if (given != 1)
        return why = "an item without exactly one of \"hex\", \"u8\", \"s8\", \"u16\", \"s16\", \"u32\", "
                     "\"s32\"",
               false;
    return true;
}

// Appends to out without clearing it, so TLVs already there stay in front.
bool readTlvs(const PVDictionaryRef& d, std::vector<TlvRef>& out, std::string& why) {
    return script::readTlvList(
        d, "type", 255, qmi::kMaxTlvValueLength,
        [&out](int64_t type, const std::vector<uint8_t>& bytes, std::string&) {
            out.push_back(Tlv::create(uint8_t(type), bytes.data(), bytes.size()));
            return true;
        },
        why);
}

// A request as a line of the journal file: "<service> 0x<message id>", then "<type>=<value>" per TLV
// in their order (type in two hexadecimal digits, value in lower-case hexadecimal).
std::string journalLine(const QMIServiceMsg& request) {
    // A request to service 6 with message 0x0021 and one TLV of type 1 holding the byte 1 reads "6
    // 0x0021 01=01". A TLV without bytes ends at its equals sign.
    static const char digits[] = "0123456789abcdef";
    char head[32];
    std::snprintf(head, sizeof head, "%u 0x%04X", unsigned(request.serviceType()),
                  unsigned(request.getMessageId()));
    std::string line = head;
    for (const auto& tlv : request.tlvs()) {
        line += ' ';
        line += digits[tlv->getType() >> 4];
        line += digits[tlv->getType() & 15];
        line += '=';
        for (uint8_t b : tlv->value()) {
            line += digits[b >> 4];
            line += digits[b & 15];
        }
    }
    return line;
}

// Holds no state but the pointer to the modem's, so separate transports see the same clients,
// scripts and journal.
class ModemTransport final : public qmi::QmiTransport {
public:
    explicit ModemTransport(Modem::Impl* impl) : fImpl(impl) {}

    void connect(const std::shared_ptr<Endpoint>& endpoint) override {
        {
            // Taken before the state mutex and held through the load; keep this order, since the
            // loading takes the state mutex itself.
            std::lock_guard loading(fImpl->profileLoading);
            bool choose = false;
            {
                std::lock_guard lock(fImpl->mutex);
                // The exchange returns the old value, so just one connection loads the profile. A
                // load that fails is not tried again by later connections.
                choose = !std::exchange(fImpl->profileChosen, true);
            }
            if (choose) {
                std::string why;
                // A refused script is logged and the connection goes on, with whatever was loaded
                // before the refusal.
                if (!modem().loadProfileScript(&why))
                    PVLOG_ERROR(modemLog(), "modem script refused: %{public}s", why.c_str());
            }
        }
        std::lock_guard lock(fImpl->mutex);
        // A client that asks again is still one client: listed twice it would get everything twice.
        auto& list = fImpl->endpoints;
        if (std::none_of(list.begin(), list.end(), [&](const auto& weak) { return weak.lock() == endpoint; }))
            list.push_back(endpoint);
        // A service without an entry yet reads as false here and so counts as available. A client
        // of an unavailable service is still listed, and can get its started event later from
        // setConnectionDown.
        bool up = !fImpl->unavailable[endpoint->service()];
        if (up)
            fImpl->queue->async([endpoint] { endpoint->connectionEvent(qmi::kClientStarted); });
    }

    void disconnect(const std::shared_ptr<Endpoint>& endpoint) override {
        std::lock_guard lock(fImpl->mutex);
        auto& list = fImpl->endpoints;
        for (auto it = list.begin(); it != list.end();) {
            auto ep = it->lock();
            // Sweeps out clients that are gone along with the one leaving.
            it = (!ep || ep == endpoint) ? list.erase(it) : it + 1;
        }
        fImpl->queue->async([endpoint] { endpoint->connectionEvent(qmi::kClientStopped); });
    }

    // Everything that depends on shared state is decided in one locked block; the responder call
    // and the encoding come after it, working on local copies.
    void send(const std::shared_ptr<Endpoint>& endpoint, std::vector<uint8_t> frame) override {
        // A frame that does not decode gets no answer and leaves no trace in the journal.
        auto request = qmi::decodeFrame(frame.data(), frame.size());
        if (!request)
            return;
        Modem::Responder responder;
        Modem::Answer answer;
        std::optional<std::vector<TlvRef>> changed; // the engine's new state, reported after the answer
        bool drop;
        std::optional<qmi::Error> forced;
        {
            std::lock_guard lock(fImpl->mutex);
            // A request sent while the connection is down never reaches the modem.
            if (fImpl->down[request->serviceType()])
                return;
            const MessageKey errorKey{request->serviceType(), request->getMessageId()};
            // An error set for the one message wins over an error set for its whole service.
            if (auto e = fImpl->messageErrors.find(errorKey); e != fImpl->messageErrors.end())
                forced = e->second;
            else if (auto e = fImpl->serviceErrors.find(request->serviceType());
                     e != fImpl->serviceErrors.end())
                forced = e->second;
            fImpl->journal.push_back(
                {request->serviceType(), request->getMessageId(), request->transactionId(), frame});
            // A daemon that runs for days on the simulated modem keeps only the newest requests.
            if (fImpl->journal.size() > 2 * Modem::kJournalCapacity)
                fImpl->journal.erase(fImpl->journal.begin(),
                                     fImpl->journal.end() - std::ptrdiff_t(Modem::kJournalCapacity));
            if (!fImpl->journalPath.empty()) {
                // Opened for appending and closed again for each request, so a line is written out
                // before the request is answered.
                std::ofstream out(fImpl->journalPath, std::ios::app);
                out << journalLine(*request) << "\n";
            }
            // The order is the precedence: a responder beats the engine's state, which beats a
            // held NV item, which beats the script. An NV read for an item not held can thus still
            // get a scripted answer, and with no match the reply has no TLVs of its own.
            auto key = std::make_pair(request->serviceType(), request->getMessageId());
            if (auto it = fImpl->responders.find(key); it != fImpl->responders.end())
                responder = it->second;
            else if (fImpl->engine && key == MessageKey{qmi::kServicePds, pds::kServiceState})
                answer.tlvs = fImpl->engineState();
            else if (const auto* item = nvItemRead(*fImpl, *request))
                answer.tlvs = {Tlv::create(0x10, item->data(), item->size())};
            else if (auto s = fImpl->scripted.find(key); s != fImpl->scripted.end())
                answer = s->second;
            // A request refused by an error switch changes nothing.
            if (!forced && fImpl->followRequest(*request))
                changed = fImpl->engineState();
            drop = fImpl->dropAnswers;
            if (auto t = fImpl->triggered.find(key); t != fImpl->triggered.end()) {
                // Raising the count makes indications still waiting from this trigger's earlier
                // run lapse. This happens even when the answer is an error or is dropped.
                const uint64_t run = ++fImpl->triggerRuns[key];
                for (const auto& timed : t->second)
                    fImpl->schedule(timed, key, run);
            }
        }
        // Called after the lock is released, so a slow responder does not hold up other users of
        // the modem.
        if (responder)
            answer = responder(*request);
        // Replaces a responder's or script's result as well; the TLVs go because an error reply
        // carries the result alone. A drop asked for by the answer still holds.
        if (forced) {
            answer.error = *forced;
            answer.tlvs.clear();
        }
        // The change is reported whatever becomes of the answer, after it.
        struct ReportAfter {
            // A reference to the local above, which is declared earlier and so outlives this
            // object.
            std::optional<std::vector<TlvRef>>& state;
            // Runs at each return below, including a dropped or unencodable answer. On the normal
            // path the reply is already queued by then, and the serial queue keeps the report
            // behind it.
            ~ReportAfter() {
                if (state)
                    modem().indicate(qmi::kServicePds, pds::kServiceState, *state);
            }
        } report{changed};
        if (drop || answer.drop)
            return;
        auto reply = QMIServiceMsg::create(request->getMessageId());
        reply->addResult(answer.error);
        for (auto& tlv : answer.tlvs)
            reply->addTlv(tlv);
        // The request's transaction id is repeated so the client can match the answer to its
        // request.
        reply->setFrameFields(request->serviceType(), qmi::FrameKind::kResponse, request->transactionId());
        auto bytes = qmi::encodeFrame(*reply);
        if (!bytes)
            return;
        // The answer goes to the asking client alone, while indications go to every client of the
        // service.
        fImpl->queue->async(
            [endpoint, bytes = std::move(*bytes)]() mutable { endpoint->receive(std::move(bytes)); });
    }

private:
    Modem::Impl* fImpl;
};

} // namespace

// Both objects are left allocated for the life of the process, because queued blocks, timers and
// transports hold plain pointers to the state.
Modem& modem() {
    static Modem::Impl* impl = new Modem::Impl;
    static Modem* m = new Modem(impl);
    return *m;
}

// Connected clients stay listed and get no event, and frames already on the queue still arrive.
// The state is otherwise that of a new modem, except that the profile's script will not be loaded
// by a later connection.
void Modem::reset() {
    std::lock_guard lock(fImpl->mutex);
    fImpl->unavailable.clear();
    fImpl->responders.clear();
    fImpl->scripted.clear();
    fImpl->nvItems.clear();
    fImpl->triggered.clear();
    fImpl->triggerRuns.clear();
    fImpl->profileChosen = true;
    fImpl->dropAnswers = false;
    fImpl->serviceErrors.clear();
    fImpl->messageErrors.clear();
    fImpl->down.clear();
    fImpl->journal.clear();
    fImpl->journalPath.clear();
    // A new list rather than a cleared one: blocks still queued index into the old list and would
    // write past the end of an emptied one.
    fImpl->lowPower = std::make_shared<std::vector<LowPowerEntry>>();
    fImpl->lastLowPower.clear();
    fImpl->timeSyncFails = false;
    fImpl->pulses.clear();
    fImpl->engine = false;
    fImpl->engineEnabled = true;
    fImpl->engineTracking = false;
    ++fImpl->generation;
}

// Affects connections made from now on; clients already listed are told nothing.
void Modem::setServiceAvailable(uint8_t service, bool available) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->unavailable[service] = !available;
}

// Sends the event alone and leaves the availability and down flags as they are.
void Modem::raiseEvent(uint8_t service, qmi::ClientEvent event) {
    std::lock_guard lock(fImpl->mutex);
    for (auto& ep : fImpl->clientsOf(service))
        fImpl->queue->async([ep, event] { ep->connectionEvent(event); });
}

// Each client gets its own group to hold while it prepares, and the entry counts as released once
// all the groups are empty. With two clients remaining starts at 2, the first group to empty makes
// it 1 and the second makes it 0, which sets the flag.
void Modem::enterLowPower(uint8_t service) {
    std::lock_guard lock(fImpl->mutex);
    auto entries = fImpl->lowPower;
    size_t index = entries->size();
    auto clients = fImpl->clientsOf(service);
    // With no clients there is nothing to wait for, so the entry starts out released.
    entries->push_back({service, clients.empty()});
    auto remaining = std::make_shared<size_t>(clients.size());
    auto* impl = fImpl;
    fImpl->lastLowPower.clear();
    for (auto& ep : clients) {
        auto group = std::make_shared<PVDispatchGroup>();
        fImpl->lastLowPower.emplace_back(ep, group);
        fImpl->queue->async([impl, ep, group, entries, index, remaining] {
            ep->lowPower(group);
            // Asked for after the client was called, so that the client has had its chance to
            // enter the group; a group not yet entered would already count as empty.
            group->notify(impl->queue, [impl, entries, index, remaining] {
                std::lock_guard lock(impl->mutex);
                if (--*remaining == 0)
                    (*entries)[index].released = true;
            });
        });
    }
}

// Hands out the same groups again and adds no entry, so a client can be tested against a repeated
// notice.
void Modem::repeatLastLowPower() {
    std::lock_guard lock(fImpl->mutex);
    for (auto& entry : fImpl->lastLowPower)
        if (auto ep = entry.first.lock())
            fImpl->queue->async([ep, group = entry.second] { ep->lowPower(group); });
}

std::vector<Modem::LowPowerEntry> Modem::lowPowerEntries() const {
    std::lock_guard lock(fImpl->mutex);
    return *fImpl->lowPower;
}

// An empty responder removes the one set before, and the message falls back to the other sources
// of answers.
void Modem::setResponder(uint8_t service, uint16_t messageId, Responder responder) {
    std::lock_guard lock(fImpl->mutex);
    if (responder)
        fImpl->responders[{service, messageId}] = std::move(responder);
    else
        fImpl->responders.erase({service, messageId});
}

void Modem::setDropAnswers(bool drop) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->dropAnswers = drop;
}

void Modem::setErrorAnswers(uint8_t service, qmi::Error error) {
    std::lock_guard lock(fImpl->mutex);
    // Zero means no error and removes the switch.
    if (error)
        fImpl->serviceErrors[service] = error;
    else
        fImpl->serviceErrors.erase(service);
}

void Modem::setErrorAnswer(uint8_t service, uint16_t messageId, qmi::Error error) {
    std::lock_guard lock(fImpl->mutex);
    if (error)
        fImpl->messageErrors[{service, messageId}] = error;
    else
        fImpl->messageErrors.erase({service, messageId});
}

void Modem::setConnectionDown(uint8_t service, bool down) {
    std::lock_guard lock(fImpl->mutex);
    // Events go out on a change only. A service not yet listed counts as up, so a first call with
    // false does nothing.
    if (fImpl->down[service] == down)
        return;
    fImpl->down[service] = down;
    // Keeps a client that connects while the service is down from being told it started; bringing
    // the service up again also overrides an earlier setServiceAvailable(false).
    fImpl->unavailable[service] = down;
    const qmi::ClientEvent event = down ? qmi::kClientStopped : qmi::kClientStarted;
    for (auto& ep : fImpl->clientsOf(service))
        fImpl->queue->async([ep, event] { ep->connectionEvent(event); });
}

bool Modem::connectionDown(uint8_t service) const {
    std::lock_guard lock(fImpl->mutex);
    auto it = fImpl->down.find(service);
    return it != fImpl->down.end() && it->second;
}

bool Modem::loadScript(const std::string& path, std::string* why) {
    std::string text;
    return script::readFile(path, text, why) && loadScriptText(text, why);
}

// Everything is read into locals before the lock is taken, so a script refused at any entry leaves
// the one in play untouched. Responders, NV items and error switches are kept across a load.
bool Modem::loadScriptText(const std::string& text, std::string* why) {
    PVError error;
    auto root = PVCast<PVDictionary>(PVJSONCreateWithText(text, &error));
    if (!root)
        return fail(why, "not a JSON object");
    std::map<std::pair<uint8_t, uint16_t>, Answer> answers;
    std::vector<Impl::Timed> timed;
    std::map<MessageKey, std::vector<Impl::Timed>> triggered;
    std::string reason;
    if (auto value = root->valueForKey("answers")) {
        auto list = PVCast<PVArray>(value);
        if (!list)
            return fail(why, "\"answers\" is not a list");
        for (auto& item : *list) {
            auto d = PVCast<PVDictionary>(item);
            int64_t service = 0, message = 0, result = 0, code = 0;
            if (!d || !readInt(d, "service", 0, 255, service, true) ||
                !readInt(d, "message", 0, 0xFFFF, message, true) ||
                !readInt(d, "result", 0, 1, result, false) || !readInt(d, "error", 0, 0xFFFF, code, false))
                return fail(why, "an answer without a service and message in range");
            Answer answer;
            // A nonzero "error" wins whatever "result" says; "result" 1 alone gives 3, and neither
            // gives 0. So result 0 with error 5 answers 5.
            answer.error = qmi::Error(code ? code : (result ? qmi::Error(3) : 0));
            if (auto drop = d->valueForKeyAs<PVBoolean>("drop"))
                answer.drop = drop->value();
            if (!readTlvs(d, answer.tlvs, reason))
                return fail(why, reason);
            // A later answer for the same service and message replaces the earlier one.
            answers[{uint8_t(service), uint16_t(message)}] = std::move(answer);
        }
    }
    if (auto value = root->valueForKey("indications")) {
        auto list = PVCast<PVArray>(value);
        if (!list)
            return fail(why, "\"indications\" is not a list");
        for (auto& item : *list) {
            auto d = PVCast<PVDictionary>(item);
            // A PDS report named by kind brings its own message and TLVs (PVModemPds.h).
            std::optional<pds::Scripted> named;
            if (d && !pds::readScripted(*d, named, reason))
                return fail(why, reason);
            // A named kind supplies the service and message, which are then optional in the entry.
            // The -1 marks an indication without a trigger, a value that "after" cannot take.
            int64_t service = named ? qmi::kServicePds : 0, message = named ? named->messageId : 0,
                    after = -1;
            double at = 0;
            auto when = d ? d->valueForKeyAs<PVNumber>("at") : nullptr;
            if (!d || !when || !when->getDouble(at) || !std::isfinite(at) || at < 0 ||
                !readInt(d, "service", 0, 255, service, !named) ||
                !readInt(d, "message", 0, 0xFFFF, message, !named) ||
                !readInt(d, "after", 0, 0xFFFF, after, false))
                return fail(why, "an indication without a time, service and message in range");
            Impl::Timed t{at, uint8_t(service), uint16_t(message),
                          named ? named->tlvs : std::vector<TlvRef>{}, named && named->stampUtc};
            // The entry's own TLVs are added behind those of the named kind.
            if (!readTlvs(d, t.tlvs, reason))
                return fail(why, reason);
            // The trigger is looked for on the indication's own service: an entry for service 6
            // with "after" 33 waits for message 0x0021 sent to service 6.
            if (after >= 0)
                triggered[{uint8_t(service), uint16_t(after)}].push_back(std::move(t));
            else
                timed.push_back(std::move(t));
        }
    }
    auto engine = root->valueForKey("engine");
    if (engine && !PVCast<PVBoolean>(engine))
        return fail(why, "\"engine\" is not true or false");
    std::lock_guard lock(fImpl->mutex);
    fImpl->engine = engine && PVCast<PVBoolean>(engine)->value();
    // Each load starts the engine enabled and idle, whatever state the previous script had
    // reached.
    fImpl->engineEnabled = true;
    fImpl->engineTracking = false;
    fImpl->scripted = std::move(answers);
    fImpl->triggered = std::move(triggered);
    fImpl->triggerRuns.clear();
    // Must come before the loop: schedule captures this number, and raising it afterwards would
    // make the new indications lapse too.
    ++fImpl->generation;
    for (auto& t : timed)
        fImpl->schedule(t, std::nullopt, 0);
    return true;
}

bool Modem::loadProfileScript(std::string* why) {
    auto baseband = PVDevice::profile()->valueForKeyAs<PVDictionary>("Baseband");
    if (auto journal = baseband ? baseband->valueForKeyAs<PVBoolean>("Journal") : nullptr;
        journal && journal->value()) {
        const std::string directory = PVRoot::path("var/run/vantaged-sim");
        std::lock_guard lock(fImpl->mutex);
        // Without the directory the journal file is given up, but the load goes on.
        if (PVRoot::makeDirectories(directory, 0755))
            fImpl->journalPath = directory + "/modem-requests.txt";
        else
            PVLOG_ERROR(modemLog(), "no modem journal: cannot make %{public}s", directory.c_str());
    }
    // A resource name or an absolute path under key: "" when the profile names none.
    std::string path;
    // Sets path for the caller. Naming nothing is a success with an empty path; failure means a
    // name that does not resolve.
    auto named = [&](const char* key) {
        auto name = baseband ? baseband->valueForKeyAs<PVString>(key) : nullptr;
        path.clear();
        if (!name || name->str().empty())
            return true;
        const std::string text = name->str();
        path = text[0] == '/' ? text : PVResources::path(text);
        return !path.empty() || fail(why, "the name " + text + " is not a resource name");
    };
    std::string reason;
    // The items load before the script, so bad items stop the script from being loaded, while a
    // bad script leaves the new items in place.
    if (!named("NvItems"))
        return false;
    if (!path.empty() && !loadNvItems(path, &reason))
        return fail(why, path + ": " + reason);
    if (!named("ModemScript"))
        return false;
    if (path.empty())
        return true;
    if (!loadScript(path, &reason))
        return fail(why, path + ": " + reason);
    PVLOG_DEFAULT(modemLog(), "playing modem script %{public}s", path.c_str());
    return true;
}

bool Modem::loadNvItems(const std::string& path, std::string* why) {
    std::string text;
    return script::readFile(path, text, why) && loadNvItemsText(text, why);
}

bool Modem::loadNvItemsText(const std::string& text, std::string* why) {
    PVError error;
    auto root = PVCast<PVDictionary>(PVJSONCreateWithText(text, &error));
    auto list = root ? root->valueForKeyAs<PVArray>("items") : nullptr;
    if (!list)
        return fail(why, "not a JSON object with an \"items\" list");
    std::map<uint32_t, std::vector<uint8_t>> items;
    std::string reason;
    for (auto& element : *list) {
        auto d = PVCast<PVDictionary>(element);
        int64_t nv = 0;
        if (!d || !readInt(d, "item", 0, UINT32_MAX, nv, true))
            return fail(why, "an item without an item number of 0 to 4294967295");
        std::vector<uint8_t> bytes;
        if (!readNvBytes(d, bytes, reason))
            return fail(why, reason);
        // A repeated number refuses the whole file instead of letting one entry win silently.
        if (!items.emplace(uint32_t(nv), std::move(bytes)).second)
            return fail(why, "item " + std::to_string(nv) + " given twice");
    }
    std::lock_guard lock(fImpl->mutex);
    // The new set replaces the old one entirely; items missing from the file are gone.
    fImpl->nvItems = std::move(items);
    return true;
}

// Sent with transaction id 0, as it answers no request. It is encoded once, and the frame is then
// copied to each client.
void Modem::indicate(uint8_t service, uint16_t messageId, const std::vector<TlvRef>& tlvs) {
    auto message = QMIServiceMsg::create(messageId);
    for (auto& tlv : tlvs)
        message->addTlv(tlv);
    message->setFrameFields(service, qmi::FrameKind::kIndication, 0);
    auto bytes = qmi::encodeFrame(*message);
    if (!bytes) {
        PVLOG_ERROR(modemLog(), "indication 0x%04X too large for a frame", unsigned(messageId));
        return;
    }
    fImpl->deliver(service, std::move(*bytes));
}

// The bytes reach the clients unchanged and undecoded, so malformed frames can be delivered too.
void Modem::sendRawFrame(uint8_t service, std::vector<uint8_t> frame) {
    fImpl->deliver(service, std::move(frame));
}

// A copy, oldest first, which may hold up to twice kJournalCapacity entries because of the delayed
// trimming.
std::vector<Modem::Request> Modem::journal() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->journal;
}

void Modem::clearJournal() {
    std::lock_guard lock(fImpl->mutex);
    fImpl->journal.clear();
}

size_t Modem::connectedClients(uint8_t service) const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->clientsOf(service).size();
}

// True as soon as one client says so. The clients are asked directly on the caller's thread with
// the mutex held, not through the queue, so indicationShouldWake must not wait for a thread that
// needs the modem.
bool Modem::indicationWakes(uint8_t service, uint16_t messageId) const {
    std::lock_guard lock(fImpl->mutex);
    for (auto& ep : fImpl->clientsOf(service))
        if (ep->indicationShouldWake(messageId))
            return true;
    return false;
}

// Kept for those who ask through timeSyncFails(); no answer or indication here depends on it.
void Modem::setTimeSyncFails(bool fails) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->timeSyncFails = fails;
}

bool Modem::timeSyncFails() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->timeSyncFails;
}

void Modem::recordTimeSyncPulse(uint64_t tickNs) {
    std::lock_guard lock(fImpl->mutex);
    // Kept in the order recorded, repeats included, until reset().
    fImpl->pulses.push_back(tickNs);
}

std::vector<uint64_t> Modem::timeSyncPulses() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->pulses;
}

} // namespace pvsim

namespace qmi {
// Each call makes a new transport on the one shared modem.
std::shared_ptr<QmiTransport> makeModemTransport() {
    return std::make_shared<pvsim::ModemTransport>(pvsim::modem().impl());
}
} // namespace qmi
