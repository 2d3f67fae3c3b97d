#pragma once
// The telephony framework's message centre: text SMS and port-addressed binary SMS on a SIM slot, each
// answered at once with accepted or refused and a tracking identifier; the sent or failed outcome comes
// later as the framework client's smsSent report (PVTelephonyClient.h) with that identifier. Nothing is
// ever sent: every accepted message is captured in the simulation's journal and appended to the SMS
// journal file below the root (pvsim::MessageCenter). The text converter packs a message into the GSM
// 7-bit default alphabet for a binary SMS. Any thread.
#include "Platform/Telephony/PVTelephonyClient.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// A text message.
class YVMessage {
public:
    void setContext(const PVTelephonySubscriptionContext& context) { fContext = context; }
    void addText(const std::string& text) { fText += text; }
    void addRecipient(const std::string& recipient) { fRecipients.push_back(recipient); }
    void setMessageType(int32_t type) { fType = type; }
    void setBypassSupportedMessageModesCheck(bool bypass) { fBypass = bypass; }

    const PVTelephonySubscriptionContext& context() const { return fContext; }
    const std::string& text() const { return fText; }
    const std::vector<std::string>& recipients() const { return fRecipients; }
    int32_t messageType() const { return fType; }
    bool bypassSupportedMessageModesCheck() const { return fBypass; }

private:
    PVTelephonySubscriptionContext fContext;
    std::string fText;
    std::vector<std::string> fRecipients;
    int32_t fType = 0;
    bool fBypass = false;
};

// A port-addressed binary message.
class YVBinarySMS {
public:
    void setContext(const PVTelephonySubscriptionContext& context) { fContext = context; }
    void setPortAddressingScheme(int32_t scheme) { fScheme = scheme; }
    void setSrcPort(uint32_t port) { fSrcPort = port; }
    void setDstPort(uint32_t port) { fDstPort = port; }
    void setDestinationAddress(const std::string& address) { fDestination = address; }
    void setSmscAddress(const std::string& address) { fSmsc = address; }
    void setPayload(std::vector<uint8_t> payload) { fPayload = std::move(payload); }

    const PVTelephonySubscriptionContext& context() const { return fContext; }
    int32_t portAddressingScheme() const { return fScheme; }
    uint32_t srcPort() const { return fSrcPort; }
    uint32_t dstPort() const { return fDstPort; }
    const std::string& destinationAddress() const { return fDestination; }
    const std::string& smscAddress() const { return fSmsc; }
    const std::vector<uint8_t>& payload() const { return fPayload; }

private:
    PVTelephonySubscriptionContext fContext;
    int32_t fScheme = 0;
    uint32_t fSrcPort = 0;
    uint32_t fDstPort = 0;
    std::string fDestination;
    std::string fSmsc;
    std::vector<uint8_t> fPayload;
};

class YVMessageCenter {
public:
    static YVMessageCenter& sharedMessageCenter();
    // 0 when the message was accepted; trackingID receives its identifier (unchanged when refused).
    int32_t sendSMS(const YVMessage& message, bool moreToFollow, uint32_t& trackingID);
    // True when the message was accepted; trackingID as above.
    bool sendBinarySMS(const YVBinarySMS& message, uint32_t& trackingID);
};

// A subscription context for a slot number (0 unknown, 1 first SIM, 2 second SIM).
PVTelephonySubscriptionContext YVSubscriptionContextForSlot(uint32_t slot);

// The telephony utility library's text converter. Conversions run in the order pushed over the source:
// 2 decodes UTF-8 into characters (a malformed sequence gives U+FFFD), 7 maps characters onto the GSM 7-bit
// default alphabet (the extension table's characters as escape 0x1B and their code; anything else '?'),
// 16 packs septets into octets, the first septet in the low bits of the first octet. Other conversion
// numbers are refused (pushConversion answers false).
class YVTextConverter {
public:
    bool pushConversion(int32_t conversion, int32_t flags, int32_t limit, int32_t options);
    // The source: length bytes (the message's characters, for a message of single-byte characters).
    void setSource(const uint8_t* bytes, size_t length);
    // Up to maxCharacters output units (octets after conversion 16, septets or characters before it).
    std::vector<uint8_t> read(size_t maxCharacters);

private:
    std::vector<int32_t> fConversions;
    std::vector<uint8_t> fSource;
};

namespace pvsim::MessageCenter {
// One message the daemon handed to the message centre.
struct Message {
    uint32_t slot = 0;
    std::string recipient;
    bool binary = false;
    uint32_t destinationPort = 0;
    std::string text;             // a text message
    std::vector<uint8_t> payload; // a binary message
    uint32_t trackingID = 0;
};
// What the message centre does with the next messages: refuse them, accept them silently (a test posts
// the outcome with pvsim::Telephony::postSmsSent), or accept them and report them sent (the default) or
// failed (send error 1, modem error 2) on the message's slot.
enum class Outcome { Refuse, Accept, AcceptAndReportSent, AcceptAndReportFailed };
void setOutcome(Outcome outcome);
// The accepted messages, oldest first (at most the newest 64).
std::vector<Message> journal();
// "<root>/var/log/telephony/sms-journal.txt": a line per accepted message.
std::string journalFilePath();
// Empty journal (the file stays), AcceptAndReportSent.
void reset();
} // namespace pvsim::MessageCenter
