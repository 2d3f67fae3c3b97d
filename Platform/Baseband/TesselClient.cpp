/*
 * Simulates the far end of baseband positioning: a request sent through SendProxy is journaled and
 * answered by a responder, a loaded script or a default refusal, while events and indications go
 * to the blocks clients registered. One static Impl holds the shared state, and its mutex also
 * guards the clients' tables. Blocks are copied under that mutex and queued on the client's queue,
 * so they run without it and may call back in. Handlers belong before start, since an event that
 * finds no handler is dropped.
 */
#include "Platform/Baseband/TesselClient.h"

#include "Platform/Baseband/BrxMsg.h"
#include "Platform/Baseband/PVBasebandPositioningSim.h"
#include "Platform/Baseband/PVSimScript.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace pvsim {

struct BasebandPositioning::Impl {
    mutable std::mutex mutex;
    bool up = true;
    bool creationFails = false;
    bool logServerFails = false;
    bool dropAnswers = false;
    // Looked up before the scripted answers, so a responder set in code hides a script's answer
    // for the same request GMID.
    std::map<uint32_t, Responder> responders;
    std::map<uint32_t, Answer> scripted;
    uint64_t generation = 0; // a new script or a reset cancels the timed indications still pending
    PVDispatchQueueRef timer = PVDispatchQueue::createSerial("pvsim.basebandPositioning");
    std::vector<Sent> journal;
    std::string journalFile;
    std::vector<uint32_t> released;
    uint32_t logMask = 0;
    void (*logFunction)(uint32_t, const char*) = nullptr;
    // Held weakly: whoever created a server owns it, and libraryLog skips those that are gone.
    std::vector<std::weak_ptr<LogServer>> logServers;
    // Raw pointers, valid because create adds and the destructor removes each one under the mutex,
    // before the Impl is freed.
    std::vector<tessel::Client::Impl*> clients;
    uint32_t nextContext = 1;
};

} // namespace pvsim

struct tessel::Client::Impl {
    PVDispatchQueueRef queue;
    std::string name;
    std::shared_ptr<LogServer> logServer;
    // Guarded by the simulation's mutex.
    bool started = false;
    std::map<int, EventBlock> events;
    std::map<uint32_t, DataBlock> indications;
    std::set<uint32_t> wakes;
    // Lets a queued task find out that the client has gone; create fills it in before the client
    // joins the shared list.
    std::weak_ptr<Client> self;
};

namespace pvsim {
namespace {
BasebandPositioning::Impl& state() {
    static BasebandPositioning::Impl impl;
    return impl;
}

// Runs the client's event block on its queue, if the client still exists then.
void post(tessel::Client::Impl* client, int event) {
    // The caller must hold the simulation's mutex, because the event table is read here. An event
    // without a handler is dropped, not kept for a later registration.
    auto it = client->events.find(event);
    if (it == client->events.end())
        return;
    // A copy, so replacing the handler later does not change a task already queued.
    tessel::Client::EventBlock block = it->second;
    std::weak_ptr<tessel::Client> weak = client->self;
    client->queue->async([weak, block] {
        if (weak.lock())
            block(0);
    });
}
// The task owns the frame, so the data pointer a block receives is good only until that block
// returns. The client is looked for when the task runs, not when it is queued.
void postData(const PVDispatchQueueRef& queue, std::weak_ptr<tessel::Client> weak,
              tessel::Client::DataBlock block, std::vector<uint8_t> frame) {
    queue->async([weak, block, frame = std::move(frame)] {
        if (weak.lock())
            block(frame.data(), uint32_t(frame.size()));
    });
}
} // namespace

// Restores the switches and drops responders, script and journals. Clients, their registrations,
// the log hook and the context counter stay, and up is set directly, so clients get no event for
// it.
void BasebandPositioning::reset() {
    Impl& s = *fImpl;
    std::lock_guard lock(s.mutex);
    s.up = true;
    s.creationFails = s.logServerFails = s.dropAnswers = false;
    s.responders.clear();
    s.scripted.clear();
    // Timers already set cannot be recalled here; they compare this number when they fire and give
    // up if it has moved.
    ++s.generation;
    s.journal.clear();
    s.journalFile.clear();
    s.released.clear();
}

void BasebandPositioning::setUp(bool up) {
    Impl& s = *fImpl;
    std::lock_guard lock(s.mutex);
    // Setting the current state again posts nothing, so clients see only real changes.
    if (s.up == up)
        return;
    s.up = up;
    // Clients not yet started are passed over; start posts the up event for them if the baseband
    // is up by then.
    for (tessel::Client::Impl* client : s.clients)
        if (client->started)
            post(client, up ? tessel::Client::kBasebandUp : tessel::Client::kBasebandDown);
}
bool BasebandPositioning::isUp() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->up;
}
// Posts the event without touching the up state: raising kBasebandDown here leaves isUp as it was.
void BasebandPositioning::raiseEvent(int event) {
    std::lock_guard lock(fImpl->mutex);
    for (tessel::Client::Impl* client : fImpl->clients)
        if (client->started)
            post(client, event);
}

void BasebandPositioning::setClientCreationFails(bool fails) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->creationFails = fails;
}
void BasebandPositioning::setDropAnswers(bool drop) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->dropAnswers = drop;
}
void BasebandPositioning::setLogServerFails(bool fails) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->logServerFails = fails;
}
void BasebandPositioning::setResponder(uint32_t requestGmid, Responder responder) {
    std::lock_guard lock(fImpl->mutex);
    // An empty responder removes the entry, and the request falls back to the scripted answer or,
    // without one, to the refusal.
    if (responder)
        fImpl->responders[requestGmid] = std::move(responder);
    else
        fImpl->responders.erase(requestGmid);
}

namespace {
// Reads a GMID given as text or as a number; out is written only on success. Base 0 takes the
// radix from the prefix, so "0x10" is 16, "16" is 16 and "010" is 8.
bool readGmid(const PVDictionaryRef& d, const char* key, uint32_t& out) {
    auto value = d->valueForKey(key);
    if (auto text = PVCast<PVString>(value)) {
        const std::string& s = text->str();
        char* end = nullptr;
        const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
        // Empty text needs its own test, since strtoull would stop at its terminator and yield 0.
        // Trailing characters are refused, and a number too long for 64 bits saturates and fails
        // the range test.
        if (s.empty() || *end != '\0' || v > 0xFFFFFFFFull)
            return false;
        out = uint32_t(v);
        return true;
    }
    int64_t v = 0;
    // A missing key is refused here, before readInt is asked.
    if (!value || !script::readInt(d, key, 0, 0xFFFFFFFFll, v, true))
        return false;
    out = uint32_t(v);
    return true;
}

bool readMessage(const PVDictionaryRef& d, BrxMsg& msg, std::string& why) {
    return script::readTlvList(
        d, "tag", 0xFFFFFFFFll, BrxMsg::kMaxBytes,
        [&msg](int64_t tag, const std::vector<uint8_t>& bytes, std::string& reason) {
            // The comma expression stores the reason and then returns false, which refuses the
            // list at the first field that does not fit.
            if (msg.pack(uint32_t(tag), bytes.data(), bytes.size()) != BrxMsg::kOk)
                return reason = "a message over the size limit", false;
            return true;
        },
        why);
}
} // namespace

// True also when there is nothing to play: no profile, no "Baseband" entry, or no script name.
// False means that a named script could not be loaded.
bool BasebandPositioning::loadProfileScript(std::string* why) {
    auto profile = PVDevice::profile();
    auto baseband = profile ? profile->valueForKeyAs<PVDictionary>("Baseband") : nullptr;
    if (!baseband)
        return true;
    // Handled before the script, so the journal file stays in use even if the script is then
    // refused. If the directory cannot be made, journaling to a file is left as it was.
    if (auto journal = baseband->valueForKeyAs<PVBoolean>("PositioningJournal"); journal && journal->value()) {
        const std::string directory = PVRoot::path("var/run/vantaged-sim");
        if (PVRoot::makeDirectories(directory, 0755))
            setJournalFile(directory + "/baseband-positioning.txt");
    }
    auto name = baseband->valueForKeyAs<PVString>("PositioningScript");
    if (!name || name->str().empty())
        return true;
    const std::string text = name->str();
    // The name is known not to be empty here, so text[0] is a real character. A leading slash
    // means a path used as it stands; otherwise the resource lookup decides, and an empty result
    // is refused below.
    const std::string path = text[0] == '/' ? text : PVResources::path(text);
    if (path.empty())
        return script::fail(why, "the name " + text + " is not a resource name");
    return loadScript(path, why);
}

bool BasebandPositioning::loadScript(const std::string& path, std::string* why) {
    std::string text;
    return script::readFile(path, text, why) && loadScriptText(text, why);
}

// Parses the whole text into local lists first and takes the lock only at the end. A refusal at
// any point therefore leaves the earlier script, its answers and its pending timers in force.
bool BasebandPositioning::loadScriptText(const std::string& text, std::string* why) {
    PVError error;
    auto root = PVCast<PVDictionary>(PVJSONCreateWithText(text, &error));
    if (!root)
        return script::fail(why, "not a JSON object");
    std::map<uint32_t, Answer> answers;
    std::vector<std::pair<double, BrxMsg>> timed;
    std::string reason;
    if (auto value = root->valueForKey("answers")) {
        auto list = PVCast<PVArray>(value);
        if (!list)
            return script::fail(why, "\"answers\" is not a list");
        for (auto& item : *list) {
            auto d = PVCast<PVDictionary>(item);
            uint32_t request = 0, response = 0;
            if (!d || !readGmid(d, "request", request))
                return script::fail(why, "an answer without a request GMID in 32 bits");
            Answer answer;
            if (auto nack = d->valueForKeyAs<PVBoolean>("nack"))
                answer.nack = nack->value();
            if (auto drop = d->valueForKeyAs<PVBoolean>("drop"))
                answer.drop = drop->value();
            // A refused or dropped request needs no response, so a "response" key beside either
            // flag is not even read.
            if (!answer.nack && !answer.drop) {
                if (!readGmid(d, "response", response))
                    return script::fail(why, "an answer without a response GMID in 32 bits");
                BrxMsg msg(response);
                if (!readMessage(d, msg, reason))
                    return script::fail(why, reason);
                answer.response = std::move(msg);
            }
            // If two answers name the same request, the later one in the list wins.
            answers[request] = std::move(answer);
        }
    }
    if (auto value = root->valueForKey("indications")) {
        auto list = PVCast<PVArray>(value);
        if (!list)
            return script::fail(why, "\"indications\" is not a list");
        for (auto& item : *list) {
            auto d = PVCast<PVDictionary>(item);
            double at = 0;
            uint32_t gmid = 0;
            auto when = d ? d->valueForKeyAs<PVNumber>("at") : nullptr;
            // The tests run left to right, so d and when are used only once known to be present.
            // Negative and non-finite times are refused before they reach the conversion to
            // nanoseconds.
            if (!d || !when || !when->getDouble(at) || !std::isfinite(at) || at < 0 ||
                !readGmid(d, "gmid", gmid))
                return script::fail(why, "an indication without a time and a GMID in range");
            BrxMsg msg(gmid);
            if (!readMessage(d, msg, reason))
                return script::fail(why, reason);
            timed.emplace_back(at, std::move(msg));
        }
    }
    std::lock_guard lock(fImpl->mutex);
    fImpl->scripted = std::move(answers);
    // The new number is both stored and captured by the timers below. If it goes from 3 to 4,
    // timers of the earlier script still hold 3, see 4 when they fire and return without
    // delivering.
    const uint64_t generation = ++fImpl->generation;
    for (auto& [at, msg] : timed) {
        Impl* impl = fImpl;
        // The delay is converted from seconds: "at": 1.5 becomes 1,500,000,000 ns. The raw impl
        // pointer can be captured because the state is a static that no client owns.
        fImpl->timer->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(at)), [impl, generation, msg = msg] {
            {
                // The lock must end with this inner block: indicate takes the same mutex, which is
                // not recursive, and would deadlock if it were still held.
                std::lock_guard lock(impl->mutex);
                if (impl->generation != generation)
                    return;
            }
            basebandPositioning().indicate(msg);
        });
    }
    return true;
}

void BasebandPositioning::indicate(const BrxMsg& indication) {
    indicateBytes(indication.gmid(), indication.frame());
}
// Sends the bytes as given, without parsing them, so a malformed frame can be delivered too. Each
// client that registered the GMID gets its own copy. Neither start nor the up state is looked at,
// and with no registration the frame is lost.
void BasebandPositioning::indicateBytes(uint32_t gmid, std::vector<uint8_t> frame) {
    std::lock_guard lock(fImpl->mutex);
    for (tessel::Client::Impl* client : fImpl->clients) {
        auto it = client->indications.find(gmid);
        if (it != client->indications.end())
            postData(client->queue, client->self, it->second, frame);
    }
}

std::vector<BasebandPositioning::Sent> BasebandPositioning::journal() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->journal;
}
void BasebandPositioning::clearJournal() {
    std::lock_guard lock(fImpl->mutex);
    fImpl->journal.clear();
    // The released contexts go together with the journal; a journal file on disk keeps its lines.
    fImpl->released.clear();
}
// An empty path turns the file off. Lines are appended, so a file already there grows.
void BasebandPositioning::setJournalFile(const std::string& path) {
    std::lock_guard lock(fImpl->mutex);
    fImpl->journalFile = path;
}
std::vector<uint32_t> BasebandPositioning::releasedContexts() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->released;
}
bool BasebandPositioning::indicationRegistered(uint32_t gmid) const {
    std::lock_guard lock(fImpl->mutex);
    return std::any_of(fImpl->clients.begin(), fImpl->clients.end(),
                       [gmid](const tessel::Client::Impl* c) { return c->indications.count(gmid) != 0; });
}
bool BasebandPositioning::indicationWakes(uint32_t gmid) const {
    std::lock_guard lock(fImpl->mutex);
    return std::any_of(fImpl->clients.begin(), fImpl->clients.end(),
                       [gmid](const tessel::Client::Impl* c) { return c->wakes.count(gmid) != 0; });
}
uint32_t BasebandPositioning::logMask() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->logMask;
}
size_t BasebandPositioning::clients() const {
    std::lock_guard lock(fImpl->mutex);
    return fImpl->clients.size();
}
// Copies the function and the living servers under the lock, then calls them without it, so a log
// function or writer can call back into the simulation. The shared pointers keep the servers alive
// until the loop ends.
void BasebandPositioning::libraryLog(const std::string& text) {
    void (*function)(uint32_t, const char*) = nullptr;
    std::vector<std::shared_ptr<LogServer>> servers;
    {
        std::lock_guard lock(fImpl->mutex);
        function = fImpl->logFunction;
        for (const auto& weak : fImpl->logServers)
            if (auto server = weak.lock())
                servers.push_back(server);
    }
    if (function)
        function(0, text.c_str());
    for (const auto& server : servers)
        server->log(text);
}

BasebandPositioning& basebandPositioning() {
    // The state is constructed before this instance as its argument, so at exit it is destroyed
    // after it.
    static BasebandPositioning instance(&state());
    return instance;
}

} // namespace pvsim

namespace Brx {
void LogConfig(uint32_t mask, void (*log)(uint32_t level, const char* text)) {
    auto& s = *pvsim::basebandPositioning().impl();
    std::lock_guard lock(s.mutex);
    // The mask is recorded for logMask to report; libraryLog does not filter by it.
    s.logMask = mask;
    s.logFunction = log;
}
} // namespace Brx

namespace BrxHost {
// Records the response's context as released, in call order and with repeats kept, so a double
// release shows up twice. A response without a readable context leaves no record.
void ExitTrx(const BrxMsg& response, bool) {
    uint32_t context = 0;
    if (response.extractCtx(&context) != 0)
        return;
    auto& s = *pvsim::basebandPositioning().impl();
    std::lock_guard lock(s.mutex);
    s.released.push_back(context);
}
} // namespace BrxHost

std::shared_ptr<LogServer> LogServer::create(const std::string& name) {
    auto& s = *pvsim::basebandPositioning().impl();
    std::lock_guard lock(s.mutex);
    if (s.logServerFails)
        return nullptr;
    auto server = std::make_shared<LogServer>(name);
    // Only a weak reference is kept here, so the server ends with the caller's last pointer.
    s.logServers.push_back(server);
    return server;
}
void LogServer::addWriter(std::shared_ptr<LogWriter> writer) {
    // Null writers are left out, which lets log call each entry without a test.
    if (writer)
        fWriters.push_back(std::move(writer));
}
void LogServer::log(const std::string& text) {
    for (const auto& writer : fWriters)
        writer->write(LogMessage{text});
}

namespace tessel {

Client::Client(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}

// Builds a client and adds it to the shared list; the first one made also loads the profile's
// script.
std::shared_ptr<Client> Client::create(PVDispatchQueueRef queue, const std::string& name,
                                       std::shared_ptr<LogServer> logServer) {
    auto& s = *pvsim::basebandPositioning().impl();
    // A unique_lock, because it has to be released before the function ends: loading the profile
    // script takes this mutex again.
    std::unique_lock lock(s.mutex);
    if (s.creationFails || !queue)
        return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->queue = std::move(queue);
    impl->name = name;
    impl->logServer = std::move(logServer);
    auto client = std::make_shared<Client>(std::move(impl));
    client->fImpl->self = client;
    s.clients.push_back(client->fImpl.get());
    lock.unlock();
    // The device profile's script plays from the process's first client on.
    static std::once_flag profileRead;
    // Runs once per process, and a script that fails is logged and not tried again. Timed
    // indications count from this point, so one that falls due before a client has registered its
    // GMID reaches nobody.
    std::call_once(profileRead, [] {
        std::string why;
        if (!pvsim::basebandPositioning().loadProfileScript(&why))
            PVLOG_ERROR(PVLogCreate("com.veltrix.platform", "Baseband"),
                        "baseband positioning script not played: %{public}s", why.c_str());
    });
    return client;
}

Client::~Client() {
    auto& s = *pvsim::basebandPositioning().impl();
    std::lock_guard lock(s.mutex);
    // Done under the mutex and before fImpl is destroyed, so no loop over the clients can meet a
    // dead pointer. Tasks already queued find the weak reference expired.
    s.clients.erase(std::remove(s.clients.begin(), s.clients.end(), fImpl.get()), s.clients.end());
}

// A second call does nothing. While the baseband is down only the flag is set, and the up event
// comes from setUp later.
void Client::start() {
    auto& s = *pvsim::basebandPositioning().impl();
    std::lock_guard lock(s.mutex);
    if (fImpl->started)
        return;
    fImpl->started = true;
    if (s.up)
        pvsim::post(fImpl.get(), kBasebandUp);
}
void Client::regEventHandlerInternal(Event event, EventBlock block) {
    auto& s = *pvsim::basebandPositioning().impl();
    std::lock_guard lock(s.mutex);
    // One handler per event: a new block replaces the earlier one, though tasks already queued
    // still run the block they copied.
    fImpl->events[int(event)] = std::move(block);
}
void Client::regIndicationInternal(uint32_t gmid, DataBlock block) {
    auto& s = *pvsim::basebandPositioning().impl();
    std::lock_guard lock(s.mutex);
    fImpl->indications[gmid] = std::move(block);
}
// Only records the choice for indicationWakes; delivery does not depend on it.
void Client::setIndShouldWake(uint32_t gmid, bool wake) {
    auto& s = *pvsim::basebandPositioning().impl();
    std::lock_guard lock(s.mutex);
    if (wake)
        fImpl->wakes.insert(gmid);
    else
        fImpl->wakes.erase(gmid);
}

namespace {

// The location a position answer (message 45, gmid 0x4C810000) carries, for the simulator's own journal:
// ";shape=S;lat=A;lon=O" of its estimate (tag 8: the shape code, then the shapes in turn, each beginning
// with its point: latitude code as uint32, longitude code as int32), the point for the circle (1), the
// ellipse (3) and the ellipsoid with altitude (9); ";shape=S" for any other shape; "" for other messages.
std::string locationOf(const pvsim::BasebandPositioning::Sent& sent) {
    constexpr uint32_t kPositionAnswer = 0x4C810000, kEstimateTag = 8;
    if (sent.gmid != kPositionAnswer)
        return {};
    for (const auto& [tag, value] : sent.tlvs) {
        // A value under 4 bytes cannot hold the shape code, so the search goes on to the next
        // field.
        if (tag != kEstimateTag || value.size() < 4)
            continue;
        auto word = [&value = value](size_t at) { // clang before 16 captures no structured binding
            uint32_t w;
            std::memcpy(&w, value.data() + at, sizeof w);
            return w;
        };
        const auto shape = int32_t(word(0));
        std::string out = ";shape=" + std::to_string(shape);
        // Zero stands for a shape without a printed point. The others count from the start of the
        // value: 4 is just past the shape code, and 16 and 28 each lie 12 bytes further on.
        size_t point = 0;
        if (shape == 1)
            point = 4;
        else if (shape == 3)
            point = 16;
        else if (shape == 9)
            point = 28;
        // The point takes 8 bytes, so an ellipse needs at least 24. A 20-byte value with shape 3
        // gives just ";shape=3" instead of reading past its end.
        if (point && value.size() >= point + 8)
            out += ";lat=" + std::to_string(word(point)) + ";lon=" + std::to_string(int32_t(word(point + 4)));
        return out;
    }
    return {};
}

} // namespace

// The message is held by reference and must outlive the call to callback; the client is shared and
// kept alive by the proxy.
SendProxy::SendProxy(std::shared_ptr<Client> client, BrxMsg& msg) : fClient(std::move(client)), fMsg(msg) {}

// Journals the request, chooses an answer and queues the response frame. With no client, or when
// the answer is dropped, the block never runs, so a caller cannot count on it for cleanup.
void SendProxy::callback(Client::DataBlock block) {
    if (!fClient)
        return;
    auto& s = *pvsim::basebandPositioning().impl();
    pvsim::BasebandPositioning::Sent sent{fMsg.gmid(), fClient->impl().name, {}};
    // A field's offset points at its value, past the header, so the copy holds the value bytes
    // alone.
    for (const BrxMsg::Tlv& tlv : fMsg.tlvs())
        sent.tlvs.emplace_back(tlv.tag,
                               std::vector<uint8_t>(fMsg.bytes().begin() + long(tlv.offset),
                                                    fMsg.bytes().begin() + long(tlv.offset + tlv.length)));
    pvsim::BasebandPositioning::Responder responder;
    std::string journalFile;
    {
        std::lock_guard lock(s.mutex);
        // Recorded before an answer is chosen, so requests that are later dropped or refused are
        // in the journal as well.
        s.journal.push_back(sent);
        journalFile = s.journalFile;
        auto it = s.responders.find(fMsg.gmid());
        if (it != s.responders.end())
            responder = it->second;
        else if (auto scripted = s.scripted.find(fMsg.gmid()); scripted != s.scripted.end())
            responder = [answer = scripted->second](const BrxMsg&) { return answer; };
    }
    // Appends one line per request, each field as tag/size. A position answer with one 12-byte
    // estimate might read "gmid=0x4c810000;8/12;shape=1;lat=5;lon=-3".
    if (!journalFile.empty()) {
        std::ofstream out(journalFile, std::ios::app);
        char head[32];
        std::snprintf(head, sizeof head, "gmid=0x%08x", fMsg.gmid());
        out << head;
        for (const auto& [tag, value] : sent.tlvs)
            out << ';' << tag << '/' << value.size();
        out << locationOf(sent) << '\n';
    }
    pvsim::BasebandPositioning::Answer answer;
    // Called without the lock, so a responder can use the simulation itself, for example to raise
    // an indication before its own response.
    if (responder)
        answer = responder(fMsg);
    else
        answer.nack = true;
    std::lock_guard lock(s.mutex);
    // Dropping outranks a refusal, so an answer with both flags set stays silent. An answer with
    // no flag and no response is silent too. The global switch is read only now, after the
    // responder ran, so a change it made counts.
    if (answer.drop || s.dropAnswers || (!answer.nack && !answer.response))
        return;
    const BrxMsg response = answer.nack ? BrxMsg(BrxMsg::kNackGmid) : *answer.response;
    const uint32_t context = s.nextContext++;
    // Steps over the value that means no context, so that a later response does not go out looking
    // as if it had none.
    if (s.nextContext == BrxMsg::kNoContext)
        ++s.nextContext;
    pvsim::postData(fClient->impl().queue, fClient->impl().self, std::move(block), response.frame(context));
}

} // namespace tessel
