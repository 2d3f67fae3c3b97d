#pragma once
// pvsim::Modem: the simulated baseband's QMI services (PDS 6 and DMS 2) at the far end of every qmi::Client
// of the process (the library's default transport). It answers each request with, in this order of
// precedence: a responder the test set for the request's (service, message id); the answer of the loaded
// script; else success with no TLVs but the result. It keeps a journal of every request's frame, raises
// started, stopped and server-error events, enters low power (and tells when the clients' wait groups were
// released), plays timed indications on the platform clock, and can drop answers (the client then times
// out). It also sees the time-sync pulses of the baseband controller library. Nothing reaches a real
// modem. Any thread; everything the modem sends goes out on its own serial queue.
//
// Script files (JSON, resources under Resources/Baseband/ or test fixtures):
//   {"answers": [{"service": 6, "message": 32, "result": 0, "error": 0,
//                 "tlvs": [{"type": 1, "hex": "01"}], "drop": false}],
//    "indications": [{"at": 1.5, "service": 6, "message": 1, "tlvs": [{"type": 16, "hex": "2447..."}]},
//                    {"at": 1.0, "after": 42, "service": 6, "message": 1, "tlvs": [...]}]}
// "at" is seconds after the script was loaded; with "after" (a message id of the indication's service) it
// is seconds after each request of that id reaches the modem: every such request plays those indications
// anew, and the ones still pending from an earlier request of that id are dropped (an engine's reports
// follow the session that asked for them). "result" and "error" default to 0, "drop" to false. With
// "engine": true the position service keeps the state an engine has: enabled by the last service-state
// request (0x0021, at first enabled), tracking while the last auto-tracking request (0x0031) asked for it
// and the service is enabled; the state query (0x0020) is answered with it (a responder still first) and
// each change is reported as the service-state indication (0x0020) after the request's answer. A script
// that does not parse, or whose numbers are out of range (service or type above 255, message or "after"
// above 65535, odd or non-hexadecimal bytes, a value over 65535 bytes, a negative or non-finite "at"), is
// refused whole with the reason.
//
// An indication of the position service may instead name one report by kind, whose message id and TLVs
// it brings (service 6 unless given; further "tlvs" are appended): "position" {status, latitude,
// longitude, altitude, altitudeMsl, speed, speedUncertainty, heading, horizontalUncertainty, semiMajor,
// semiMinor, orientation, verticalUncertainty, confidence, mode, utcMs, leapSeconds, extraMask, source},
// "xtraRequest" {maxSize, wide}, "serviceState" {enabled, trackingState, allowedServices},
// "timeTransfer" {ready, week, msOfWeek, biasMs, uncertaintyMs, source, leapSeconds,
// leapSecondUncertainty, tick, tickUncertainty}, "timeTransferPulse" (the same with validity),
// "spoofing" {inconsistency}, "engineMonitor" {flags}, "measurement" {sequence, messages, system,
// fineClockMs, systemClockValid, systemClockMs, clockEpoch, week, msOfWeek, biasMs, biasUncertaintyMs,
// drift, driftUncertainty, satellites [{sv, cn0Tenths, svTimeMs, svTimeSubMs, svTimeUncertaintyMs,
// rangeRate, rangeRateUncertainty, flags}]} (layouts: PVModemPds.h). A field out of its range refuses the
// script. A "position" without "utcMs" carries the platform's time when it is played.
//
// The device profile (Platform/Device/PVDevice.h) may name the script the modem plays: its "Baseband"
// dictionary's "ModemScript" (a resource name such as "Baseband/pds-fixes.json" or an absolute path; ""
// or missing plays none), and its "Journal" true writes every request, as it arrives, also as a line of
// <root>/var/run/vantaged-sim/modem-requests.txt: "<service> 0x<message id>" and "<type>=<value>" per TLV
// in order (the type in two hexadecimal digits, the value in lower-case hexadecimal), e.g.
// "6 0x0081 10=01070000803f". Its "NvItems" (a resource name or an absolute path) names the items the modem's
// non-volatile memory holds: each DMS item read (0x5557, 0x5558, the item number in TLV 0x01) of an item
// held is answered with the item's bytes in TLV 0x10, after a responder and before the script; an item not
// held is answered as any other request. The file:
//   {"items": [{"item": 1923, "u32": [5]}, {"item": 69672, "s16": [-23]}, {"item": 67300, "hex": "..."}]}
// each item's bytes given as hexadecimal or as one list of little-endian numbers of a type (u8, s8, s16,
// u16, s32, u32); an item number above 2^32 - 1, an item given twice, a number out of its type's range or
// bytes past a TLV's 65535 refuse the file whole. The modem reads all three when the first client of the
// process connects; reset() turns that choice off for the rest of the process, so tests start from a
// silent modem without a file.
#include "Platform/Baseband/QMIClient.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pvsim {

class Modem {
public:
    struct Answer {
        qmi::Error error = 0; // 0: success
        std::vector<TlvRef> tlvs;
        bool drop = false; // send nothing back
    };
    using Responder = std::function<Answer(const QMIServiceMsg& request)>;

    struct Request {
        uint8_t service;
        uint16_t messageId;
        uint16_t transactionId;
        std::vector<uint8_t> frame;
    };

    struct LowPowerEntry {
        uint8_t service;
        bool released; // every client's group was left as often as entered
    };

    // Everything back to an up, silent modem: no responders, script, journal or pending indications.
    void reset();
    // Loads the script the device profile names and opens its journal file (what the first connection does
    // without reset); false, with the reason in *why, when the profile names a script that cannot be
    // loaded. True when it names none.
    bool loadProfileScript(std::string* why = nullptr);

    // Whether a service answers a start with the started event (true until set).
    void setServiceAvailable(uint8_t service, bool available);
    // Every connected client of the service gets the event (kClientStarted, kClientStopped,
    // kClientServerError, kClientLowPowerExit).
    void raiseEvent(uint8_t service, qmi::ClientEvent event);
    // Asks the service's connected clients for low power; the entry is released once each client's group
    // has emptied.
    void enterLowPower(uint8_t service);
    // Hands each client the group of the latest entry once more, as a baseband that repeats its request
    // before the first was answered; the entry stays the same.
    void repeatLastLowPower();
    std::vector<LowPowerEntry> lowPowerEntries() const;

    void setResponder(uint8_t service, uint16_t messageId, Responder responder);
    // Drops every answer while set (the clients time out).
    void setDropAnswers(bool drop);
    // While set (error not 0), every answer of the service, or of one of its messages, carries that
    // error and no TLVs, whatever the responder or the script says (the message's switch first). The
    // engine's transient refusals are 3 and 23; 0 turns the switch off.
    void setErrorAnswers(uint8_t service, qmi::Error error);
    void setErrorAnswer(uint8_t service, uint16_t messageId, qmi::Error error);
    // The connection to the service goes down (its clients get the stopped event, starts get no answer and
    // requests reach nothing, not even the journal) or comes back (the started event).
    void setConnectionDown(uint8_t service, bool down);
    bool connectionDown(uint8_t service) const;
    // Loads a script (false, with the reason in *why, when it is refused; the previous one then stays).
    bool loadScript(const std::string& path, std::string* why = nullptr);
    bool loadScriptText(const std::string& text, std::string* why = nullptr);
    // Loads the items the modem's non-volatile memory holds (false, with the reason in *why, when the file
    // is refused; the previous items then stay).
    bool loadNvItems(const std::string& path, std::string* why = nullptr);
    bool loadNvItemsText(const std::string& text, std::string* why = nullptr);

    // Sends an indication to the service's connected clients.
    void indicate(uint8_t service, uint16_t messageId, const std::vector<TlvRef>& tlvs);
    // Sends raw bytes to the service's connected clients, as a broken modem would.
    void sendRawFrame(uint8_t service, std::vector<uint8_t> frame);

    // The requests in order of arrival; past 2 * kJournalCapacity only the newest kJournalCapacity stay.
    static constexpr size_t kJournalCapacity = 4096;
    std::vector<Request> journal() const;
    void clearJournal();
    size_t connectedClients(uint8_t service) const;
    // Whether a connected client of the service asked that indications of the id wake the processor.
    bool indicationWakes(uint8_t service, uint16_t messageId) const;

    // The time-sync pulse (TelephonyBasebandAPTimeSync): recorded at the tick it is seen; fails while set.
    void setTimeSyncFails(bool fails);
    bool timeSyncFails() const;
    void recordTimeSyncPulse(uint64_t tickNs);
    std::vector<uint64_t> timeSyncPulses() const;

    struct Impl;
    explicit Modem(Impl* impl) : fImpl(impl) {}
    Impl* impl() const { return fImpl; }

private:
    Impl* fImpl;
};

// The process's modem.
Modem& modem();

} // namespace pvsim
