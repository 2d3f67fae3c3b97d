/*
 * Turns the raw bytes of one home-accessory advertisement into a device record, or into an outcome
 * that tells why it was refused. The reader settles whether there is data, picks the manufacturer
 * or service form by version, and tests the length before it touches a byte. One function finds
 * the first failing check of the manufacturer form, and a second turns that check and the same
 * bytes into text. No state is kept between calls, so the result depends on the arguments alone.
 */
#include "Daemon/Positioning/DomiraProvider/QJDomiraAdvertisement.h"

#include <algorithm>

namespace {

using Type = QJDomiraProvider_Type;

constexpr uint16_t kExpectedCompany = 0x004C;
constexpr uint8_t kExpectedType = 6;
constexpr uint8_t kExpectedRemainingLength = 13;
constexpr uint8_t kExpectedCompatibleVersion = 2;

// Joins two bytes, low one first, whatever the byte order of the machine: 4C 00 gives 0x004C, or
// 76. The caller must have made sure that both bytes exist.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

// Only a zero is reported this way, since the upper limits are the largest values the fields can
// hold. A zero configuration number reads "Invalid Configuration Number (out of range [1 - 255]):
// 0".
std::string outOfRange(const char* what, const char* highest, unsigned value) {
    return std::string(what) + " (out of range [" + "1" + " - " + highest + "]): " + std::to_string(value);
}

} // namespace

QJDomiraAdvertisement::Check QJDomiraAdvertisement::checkManufacturerData(const uint8_t* d) {
    if (le16(d) != kExpectedCompany)
        return kCompanyIdentifier;
    if (d[2] != kExpectedType)
        return kType;
    // Byte 3 packs two fields: 0x2D gives 0x2D & 0x1F = 13 for the length and 0x2D >> 5 = 1 for
    // the interval code.
    if ((d[3] & 0x1F) != kExpectedRemainingLength)
        return kRemainingLength;
    if ((d[3] >> 5) == 0)
        return kAdvertisingInterval;
    if (d[4] > 1)
        return kStatusFlags;
    if (le16(d + 11) == 0)
        return kCategory;
    if (le16(d + 13) == 0)
        return kGlobalStateNumber;
    if (d[15] == 0)
        return kConfigurationNumber;
    if (d[16] != kExpectedCompatibleVersion)
        return kCompatibleVersion;
    return kValid;
}

std::string QJDomiraAdvertisement::describeManufacturerCheck(Check check, const uint8_t* d) {
    switch (check) {
    case kCompanyIdentifier:
        return "Invalid Company Identifier got: " + std::to_string(le16(d)) + " expected: 76";
    case kType:
        return "Invalid Type got: " + std::to_string(d[2]) + " exptected: 6";
    case kRemainingLength:
        return "Invalid Remaining Length got: " + std::to_string(d[3] & 0x1F) + " expected: 13";
    case kAdvertisingInterval:
        return "Invalid Advertising Interval and Length: " + std::to_string(d[3]);
    case kStatusFlags:
        // The shift drops bit 0, which may have either value, and shows just the bits that must be
        // clear: a byte of 3 is reported as 1.
        return "Invalid Status Flags got: " + std::to_string(d[4] >> 1) + " expected: 0";
    case kCategory:
        return outOfRange("Invalid Accessory Category Identifier", "65535", le16(d + 11));
    case kGlobalStateNumber:
        return outOfRange("Invalid Global State Number", "65535", le16(d + 13));
    case kConfigurationNumber:
        return outOfRange("Invalid Configuration Number", "255", d[15]);
    case kCompatibleVersion:
        return "Invalid Compatible Version got " + std::to_string(d[16]) + " expected 2";
    case kValid:
        break;
    }
    return "Valid";
}

QJDomiraAdvertisement::Result QJDomiraAdvertisement::read(uint8_t version, const uint8_t* d, size_t length,
                                                          bool present, int32_t rssi, double time,
                                                          Type::DomiraType type) {
    Result result;
    if (!present) {
        result.outcome = Outcome::kNoData;
        return result;
    }
    Type::DomiraDevice device;
    device.protocolVersion = version;
    device.timestamp = time;
    device.rssi = rssi;
    if (version == Type::kOvraVersionManufacturerData) {
        if (length < kManufacturerDataLength) {
            result.outcome = Outcome::kInvalidLength;
            return result;
        }
        const Check check = checkManufacturerData(d);
        if (check != kValid) {
            result.outcome = Outcome::kInvalidField;
            result.description = describeManufacturerCheck(check, d);
            return result;
        }
        std::copy(d + 5, d + 11, device.truncatedIdentifier.begin());
        // std::min needs both sides to have one type, so the limit is a uint16_t like the result
        // of le16. An advertised 20 is stored as 16.
        device.category = std::min(le16(d + 11), kHighestCategory);
        Type::ManufacturerFields fields;
        fields.reserved = 0;
        fields.type = d[2];
        // Code 0 was refused by the check, so the stored value runs from 0 to 6: code 1 becomes 0
        // and code 7 becomes 6.
        fields.advertisingInterval = int32_t(d[3] >> 5) - 1;
        fields.statusFlag = (d[4] & 1) != 0;
        fields.globalStateNumber = le16(d + 13);
        fields.configurationNumber = d[15];
        fields.compatibleVersion = d[16];
        device.manufacturer = fields;
        device.accessoryType = type;
    } else if (version == Type::kOvraVersionServiceData) {
        if (length < kServiceDataLength) {
            result.outcome = Outcome::kInvalidLength;
            return result;
        }
        // Here the whole byte must be 0; the manufacturer form also accepts 1.
        if (d[8] != 0) {
            result.outcome = Outcome::kInvalidField;
            result.description = "Invalid Status Flags got: " + std::to_string(d[8]) + " expected: 0";
            return result;
        }
        if (le16(d + 6) == 0) {
            result.outcome = Outcome::kInvalidField;
            result.description = outOfRange("Invalid Accessory Category Identifier", "65535", 0);
            return result;
        }
        std::copy(d, d + 6, device.truncatedIdentifier.begin());
        device.category = std::min(le16(d + 6), kHighestCategory);
    } else {
        result.outcome = Outcome::kUnknownVersion;
        return result;
    }
    result.outcome = Outcome::kDevice;
    result.device = device;
    return result;
}
