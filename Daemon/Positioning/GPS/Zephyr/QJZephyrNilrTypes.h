#pragma once
// QJZephyrNilrTypes::SuplInit: a network-initiated SUPL request as the baseband-integrated GNSS
// controller keeps it; the PDS messenger reads it to answer the request. Plain value.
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
};

} // namespace QJZephyrNilrTypes
