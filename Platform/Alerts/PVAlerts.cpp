/*
 * Keeps one process-wide table of pending alerts and routes them between their posters and the
 * installed responder. post() and postNotice() store an entry under the lock and present it once
 * the lock is released; respond() and cancel() both end in finish(), which removes the entry,
 * queues its handler on the main run loop and then has the responder withdraw it. The mutex is not
 * recursive, so responders are called outside it and may call back into these functions.
 */
#include "Platform/Alerts/PVAlerts.h"

#include "Platform/RunLoop/PVRunLoop.h"

#include <map>
#include <mutex>

namespace PVAlerts {
namespace {

struct Entry {
    Alert alert;
    ResponseHandler handler;
    bool notice = false;
};

struct State {
    std::mutex mutex;
    uint64_t nextId = 1;
    std::map<uint64_t, Entry> pending;
    size_t pendingNotices = 0;
    std::shared_ptr<Responder> responder;
};

// Allocated once and never destroyed, so a thread still running at exit does not meet a dead
// mutex.
State& state() {
    static State* s = new State;
    return *s;
}

std::string capped(std::string text) {
    if (text.size() > kMaxTextBytes)
        text.resize(kMaxTextBytes);
    return text;
}

// Takes the alert out of the pending table and hands its answer to the main run loop.
void finish(uint64_t id, uint32_t response) {
    Entry entry;
    std::shared_ptr<Responder> responder;
    {
        std::lock_guard lock(state().mutex);
        auto found = state().pending.find(id);
        if (found == state().pending.end())
            return;
        // Taking the entry out under the lock lets only the first answer through: a later one for
        // the same id finds nothing, so the handler runs at most once.
        entry = std::move(found->second);
        state().pending.erase(found);
        if (entry.notice)
            --state().pendingNotices;
        responder = state().responder;
    }
    const uint32_t delivered = normalizedResponse(entry.alert, response);
    PVRunLoop::main()->performBlock(kPVRunLoopCommonModes,
                                    [handler = std::move(entry.handler), id, delivered] {
                                        if (handler)
                                            handler(id, delivered);
                                    });
    PVRunLoop::main()->wakeUp();
    // After the answer is queued, so whoever sees the withdrawal can count on the answer.
    if (responder)
        responder->withdraw(id);
}

} // namespace

uint32_t normalizedResponse(const Alert& alert, uint32_t response) {
    // With buttons {"", "Don't Allow", "Allow"}, 1 stays 1, while 0 fails on its empty title and 3
    // on the range check; both give 3.
    if (response < alert.buttons.size() && !alert.buttons[response].empty())
        return response;
    return kResponseNone;
}

uint64_t post(Alert alert, ResponseHandler handler) {
    alert.header = capped(std::move(alert.header));
    alert.message = capped(std::move(alert.message));
    bool titled = false;
    for (auto& button : alert.buttons) {
        button = capped(std::move(button));
        titled = titled || !button.empty();
    }
    if (alert.header.empty() || !titled)
        return 0;
    std::shared_ptr<Responder> responder;
    {
        std::lock_guard lock(state().mutex);
        alert.id = state().nextId++;
        state().pending[alert.id] = Entry{alert, std::move(handler)};
        responder = state().responder;
    }
    if (responder)
        responder->present(alert);
    return alert.id;
}

uint64_t postNotice(std::string header, std::string message) {
    Alert alert;
    alert.header = capped(std::move(header));
    alert.message = capped(std::move(message));
    if (alert.header.empty())
        return 0;
    std::shared_ptr<Responder> responder;
    uint64_t oldest = 0;
    {
        std::lock_guard lock(state().mutex);
        alert.id = state().nextId++;
        state().pending[alert.id] = Entry{alert, nullptr, true};
        // The 65th pending notice passes the bound of 64. Ids only grow, so the first notice in
        // the map is the oldest; alerts with buttons are passed over. finish() takes the lock
        // itself, so it must wait until this block ends.
        if (++state().pendingNotices > kMaxPendingNotices)
            for (const auto& [id, entry] : state().pending)
                if (entry.notice) {
                    oldest = id;
                    break;
                }
        responder = state().responder;
    }
    if (oldest)
        finish(oldest, kResponseNone);
    if (responder)
        responder->present(alert);
    return alert.id;
}

void cancel(uint64_t id) {
    finish(id, kResponseNone);
}

void respond(uint64_t id, uint32_t response) {
    finish(id, response);
}

void setResponder(std::shared_ptr<Responder> responder) {
    std::vector<Alert> shown;
    {
        std::lock_guard lock(state().mutex);
        // Swapped and copied under one lock, so an alert posted meanwhile reaches the new
        // responder either from this copy or from its own post(), not twice.
        state().responder = responder;
        for (auto& [id, entry] : state().pending)
            shown.push_back(entry.alert);
    }
    if (responder)
        for (auto& alert : shown)
            responder->present(alert);
}

std::vector<Alert> pending() {
    std::lock_guard lock(state().mutex);
    std::vector<Alert> out;
    for (auto& [id, entry] : state().pending)
        out.push_back(entry.alert);
    return out;
}

} // namespace PVAlerts
