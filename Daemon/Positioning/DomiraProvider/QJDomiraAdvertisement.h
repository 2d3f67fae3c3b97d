#pragma once
// Reading one home-accessory advertisement into a QJDomiraProvider_Type::DomiraDevice. The bytes are
// outside input (any accessory nearby); the reader follows these rules and reads nothing else:
// - Manufacturer-data form (version 2): at least 17 bytes, else refused for length. Checked in order,
//   stopping at the first failure: company identifier (bytes 0-1, little-endian) 0x004C; type (byte 2) 6;
//   remaining length (bits 0-4 of byte 3) 13; advertising-interval code (bits 5-7 of byte 3) not 0;
//   status flags (byte 4) 0 or 1; category (bytes 11-12) not 0; global state number (bytes 13-14) not 0;
//   configuration number (byte 15) not 0; compatible version (byte 16) 2. Bytes past 17 are not read.
// - Service-data form (version 1): at least 9 bytes, else refused for length; status flags (byte 8) 0,
//   then category (bytes 6-7) not 0. Bytes past 9 are not read.
// - Absent data is refused; any other version is ignored without a word.
// A device's category is min(advertised, 16); its rssi, time and accessory type are the caller's.
#include "Daemon/Shared/Bluetooth/QJDomiraProvider_Type.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class QJDomiraAdvertisement {
public:
    static constexpr size_t kManufacturerDataLength = 17;
    static constexpr size_t kServiceDataLength = 9;
    static constexpr uint16_t kHighestCategory = 16;

    // The manufacturer form's checks; the value is the check's place in the order, kValid when all pass.
    enum Check : int {
        kCompanyIdentifier = 0,
        kType = 1,
        kRemainingLength = 2,
        kAdvertisingInterval = 3,
        kStatusFlags = 4,
        kCategory = 5,
        kGlobalStateNumber = 6,
        kConfigurationNumber = 7,
        kCompatibleVersion = 8,
        kValid = 9,
    };

    enum class Outcome {
        kDevice,         // read
        kNoData,         // no data at all
        kInvalidLength,  // too short for its form
        kInvalidField,   // a field check failed: description says which
        kUnknownVersion, // neither form: ignored
    };

    struct Result {
        Outcome outcome = Outcome::kUnknownVersion;
        std::optional<QJDomiraProvider_Type::DomiraDevice> device; // with kDevice only
        std::string description; // with kInvalidField: the failed check, its value and limits
    };

    // data may be null only when length is 0 and present is false.
    static Result read(uint8_t version, const uint8_t* data, size_t length, bool present, int32_t rssi,
                       double time, QJDomiraProvider_Type::DomiraType type);

    // The manufacturer form's first failing check on at least kManufacturerDataLength bytes, and its text.
    static Check checkManufacturerData(const uint8_t* data);
    static std::string describeManufacturerCheck(Check check, const uint8_t* data);
};
