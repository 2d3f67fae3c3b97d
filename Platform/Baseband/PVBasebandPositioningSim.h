#pragma once
// pvsim::BasebandPositioning: the simulated baseband positioning interface at the far end of every
// tessel::Client of the process. It answers each request, in this order of precedence, with: the
// responder a test set for the request's GMID; the loaded script's answer for it; else the negative
// acknowledgement (BrxMsg::kNackGmid, group 1, message 15). It delivers indications to the clients that
// registered them (from tests, or timed from a script on the platform clock), raises the client events,
// journals every sent message with its TLVs (and, when a journal file is set, appends each as a line
// there), records the released transactions and which indications wake, and has failure switches:
// client creation fails, the log server cannot be made, no answer. Any thread; deliveries run on each
// client's queue.
//
// Script files (JSON, resources under Resources/Baseband/ or test fixtures):
//   {"answers": [{"request": "0x58808000", "response": "0x59008000",
//                 "tlvs": [{"tag": 1, "hex": "00000000"}], "nack": false, "drop": false}],
//    "indications": [{"at": 1.5, "gmid": "0x59808000", "tlvs": [{"tag": 1, "hex": "..."}]}]}
// A GMID is a number or a hexadecimal text ("0x..."); "at" is seconds after the script was loaded; "nack"
// answers with the negative acknowledgement, "drop" with nothing. A script that does not parse or whose
// values are out of range (a GMID or tag outside 32 bits, odd or non-hexadecimal bytes, a message over
// BrxMsg::kMaxBytes, a negative or non-finite "at") is refused whole with the reason; the previous one
// then stays.
#include "Platform/Baseband/BrxMsg.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pvsim {

class BasebandPositioning {
public:
    // A responder's answer: a response message, the negative acknowledgement, or nothing.
    struct Answer {
        std::optional<BrxMsg> response;
        bool nack = false;
        bool drop = false;
    };
    using Responder = std::function<Answer(const BrxMsg& request)>;

    struct Sent {
        uint32_t gmid;
        std::string client;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> tlvs; // tag, value
    };

    // Everything back to an up, silent interface: no responders, script, journal or switches.
    void reset();
    // Up (the default) or down: every started client hears the change.
    void setUp(bool up);
    bool isUp() const;
    // Every started client gets the event (low power: 2 and 3).
    void raiseEvent(int event);

    void setClientCreationFails(bool fails);
    void setDropAnswers(bool drop);
    void setLogServerFails(bool fails);

    void setResponder(uint32_t requestGmid, Responder responder);
    bool loadScript(const std::string& path, std::string* why = nullptr);
    bool loadScriptText(const std::string& text, std::string* why = nullptr);
    // The device profile's "Baseband" entries, read when the process makes its first client:
    // "PositioningScript" (a resource name or an absolute path) is loaded, and "PositioningJournal" true
    // journals every sent message to "<root>/var/run/vantaged-sim/baseband-positioning.txt". False with
    // the reason for a script that does not load (nothing else changes).
    bool loadProfileScript(std::string* why = nullptr);

    // Delivers an indication to the clients that registered its GMID (a frame without a transaction).
    void indicate(const BrxMsg& indication);
    // Delivers raw bytes as the frame of an indication of gmid, as a broken baseband would.
    void indicateBytes(uint32_t gmid, std::vector<uint8_t> frame);

    std::vector<Sent> journal() const;
    void clearJournal();
    // Also appends every sent message as a line "gmid=0x...;tag/size;..." to this file (empty: none). A
    // position answer (0x4C810000) ends with its estimate: ";shape=S;lat=A;lon=O" (3GPP codes) for the
    // circle, ellipse and ellipsoid with altitude, ";shape=S" for another shape. The file is the
    // simulator's, below the root, for tests: the daemon's logs keep coordinates private.
    void setJournalFile(const std::string& path);
    std::vector<uint32_t> releasedContexts() const;
    // Whether a live client registered the indication, and asked that it wake the device.
    bool indicationRegistered(uint32_t gmid) const;
    bool indicationWakes(uint32_t gmid) const;
    uint32_t logMask() const;
    size_t clients() const;
    // Writes a text through the radio-interface library's log function and every log server.
    void libraryLog(const std::string& text);

    struct Impl;
    explicit BasebandPositioning(Impl* impl) : fImpl(impl) {}
    Impl* impl() const { return fImpl; }

private:
    Impl* fImpl;
};

// The process's baseband positioning interface.
BasebandPositioning& basebandPositioning();

} // namespace pvsim
