#pragma once
// User alerts: a header, an optional message and up to three titled buttons (default, alternate,
// other), posted without a time-out and answered later on the main run loop (common modes) with the
// button's index, or kResponseNone when the alert went away without a button (dismissed or cancelled).
//
// Alerts are shown by a responder: the prompt agent's socket (PVAlertAgentServer) in the daemon, a
// scripted one in tests. While no responder is installed, or the agent is not connected, an alert stays
// pending. An answer that is not the index of a titled button counts as dismissed, so a response can
// never pick a button the alert does not have.
//
// Every function may be called from any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace PVAlerts {

constexpr uint32_t kResponseDefault = 0;
constexpr uint32_t kResponseAlternate = 1;
constexpr uint32_t kResponseOther = 2;
constexpr uint32_t kResponseNone = 3;
// The alert has no default button even when a title stands in its place.
constexpr uint32_t kFlagNoDefaultButton = 32;
// Texts longer than this are cut (headers, messages, titles).
constexpr size_t kMaxTextBytes = 2048;
// Notices pending at most: a caller that raises them faster than anyone reads them cannot grow the
// pending set, nor what a prompt agent is sent when it connects, without bound.
constexpr size_t kMaxPendingNotices = 64;

struct Alert {
    uint64_t id = 0; // given by post()
    std::string header;
    std::string message;
    std::array<std::string, 3> buttons; // empty: no such button
    uint32_t flags = 0;
    bool holdUntilSetupFinished = true;
};

// Called once, on the main run loop, with the alert's id and its response.
using ResponseHandler = std::function<void(uint64_t id, uint32_t response)>;

class Responder {
public:
    virtual ~Responder() = default;
    // Shows the alert (called outside the alerts' lock); the answer comes through respond().
    virtual void present(const Alert& alert) = 0;
    // The alert was cancelled or answered elsewhere.
    virtual void withdraw(uint64_t id) = 0;
};

// Posts the alert; 0 (nothing posted) when it has no header or no titled button.
uint64_t post(Alert alert, ResponseHandler handler);
// Posts a notice: a header and a text with no buttons and no answer to wait for. It stays pending until
// the responder withdraws it (any answer dismisses it), or until kMaxPendingNotices newer ones are
// pending (the oldest is then cancelled); 0 when it has no header.
uint64_t postNotice(std::string header, std::string message);
// Cancels a pending alert: its handler gets kResponseNone. Nothing for an unknown id.
void cancel(uint64_t id);
// A responder's answer; unknown or already answered ids are ignored.
void respond(uint64_t id, uint32_t response);
// The response as delivered: the button index when that button has a title, else kResponseNone.
uint32_t normalizedResponse(const Alert& alert, uint32_t response);
// Installs the responder (null: none); the pending alerts are presented to it.
void setResponder(std::shared_ptr<Responder> responder);
std::vector<Alert> pending();

} // namespace PVAlerts
