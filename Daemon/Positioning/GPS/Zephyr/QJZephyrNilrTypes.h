#pragma once
// QJZephyrNilrTypes::SuplInit: a network-initiated SUPL request as the baseband-integrated GNSS
// controller keeps it; the PDS messenger reads it to answer the request and the SUPL machine to judge it.
// QJZephyrNilrTypes::CommEvent: the position service's communication event (indication TLV 0x1B) as the
// controller hands it to the control-plane machine. Plain values.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace QJZephyrNilrTypes {

using IPv6Address_t = std::array<uint16_t, 8>;

struct SuplPrompt {
    uint32_t validMask = 0;
    uint8_t suplPrivacy = 0;
    std::vector<uint8_t> suplHash;
    uint8_t suplMode = 0;
    uint32_t suplSessionId = 0;
    uint32_t suplSlpServerIpv4Port = 0;
    uint32_t suplSlpServerIpv4Addr = 0;
    uint32_t suplSlpServerIpv6Port = 0;
    IPv6Address_t suplSlpServerIpv6Addr{};
    std::vector<uint8_t> suplSlpServerUrl;
    uint8_t suplDcs = 0;
    uint8_t suplRequestorIdDcs = 0;
    std::vector<uint8_t> suplRequestorId;
    uint8_t suplClientNameDcs = 0;
    std::vector<uint8_t> suplClientName;
    uint8_t suplQopHorizAcc = 0;
    uint8_t suplQopVertzAcc = 0;
    uint8_t suplQopMaxLocAge = 0;
    uint8_t suplQopDelay = 0;
};

struct SuplInit {
    bool isUrlValid = false;
    bool isTriggerValid = false;
    bool isPromptValid = false;
    std::string url;
    uint32_t trigger = 0; // qmi::pds::SuplTriggerType
    SuplPrompt suplPrompt;

    // The trigger as its signed value (-1 single shot, 0 periodic, 1 area event); a request without the
    // trigger TLV is a single-shot one.
    int32_t triggerType() const { return isTriggerValid ? int32_t(trigger) : -1; }
    // The SLP address the request names; empty when it names none.
    std::string slpAddress() const { return isUrlValid ? url : std::string(); }
};

struct CommEvent {
    // 0 begin, 1 connected, 3 done; 2, 4 and others are failures.
    uint8_t type = 0;
    // 2 WCDMA control plane, 3 GSM control plane, 10 LTE control plane; other values are user planes.
    uint8_t protocol = 0;
};

} // namespace QJZephyrNilrTypes
