// The home-accessory advertisement reader: each check of the manufacturer-data form in its order with
// its description, the service-data form's two checks, what a read device holds, and random bytes read
// or refused without reading past them.
#include "Daemon/Positioning/DomiraProvider/QJDomiraAdvertisement.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_domira_advertisement_tests {

namespace {

using Type = QJDomiraProvider_Type;
using Outcome = QJDomiraAdvertisement::Outcome;
using Bytes = std::vector<uint8_t>;

// Company 0x004C, type 6, byte 3 0x2D (interval code 1, remaining length 13), status 0, identifier 1-6,
// category 5, global state 0x0201, configuration 9, compatible version 2.
Bytes validManufacturerData() {
    // Two-byte fields are stored low byte first: 0x05, 0x00 is category 5 and 0x01, 0x02 is global
    // state 0x0201. The tests overwrite this form by offset (company 0, type 2, interval and
    // length 3, status 4, identifier 5 to 10, category 11, global state 13, configuration 15,
    // compatible version 16), so a moved byte breaks their cases.
    return {0x4C, 0x00, 0x06, 0x2D, 0x00, 1, 2, 3, 4, 5, 6, 0x05, 0x00, 0x01, 0x02, 0x09, 0x02};
}

// Passes the vector's own size as the length and says that data is present. The signal strength,
// time and second accessory type are fixed, distinctive values, so a test can check that they
// reach the device unchanged.
QJDomiraAdvertisement::Result read(uint8_t version, const Bytes& bytes) {
    return QJDomiraAdvertisement::read(version, bytes.data(), bytes.size(), true, -61, 700000000.5,
                                       Type::kDomiraTypeSecond);
}

TEST(QJDomiraAdvertisement, ManufacturerChecksInOrderWithTheirDescriptions) {
    struct Case {
        const char* name;
        size_t offset;
        std::vector<uint8_t> bytes; // written at offset
        const char* description;    // nullptr: valid
    };
    // Each description shows the number as the check sees it. The swapped company bytes read as
    // 0x4C00, which is 19456, against 0x004C, which is 76. Byte 0x0C has both a wrong length (12)
    // and interval code 0, and the length is named; 0x0D has the right length, so the interval
    // check fails and prints the whole byte, 13. Status 2 is reported as 1 because the lowest bit
    // is the separate flag and only the bits above it must be zero; status 1 is therefore valid.
    const Case cases[] = {
        {"company bytes 0x00 0x4C", 0, {0x00, 0x4C}, "Invalid Company Identifier got: 19456 expected: 76"},
        {"type 7", 2, {7}, "Invalid Type got: 7 exptected: 6"},
        {"remaining length 12 comes before the interval",
         3,
         {0x0C},
         "Invalid Remaining Length got: 12 expected: 13"},
        {"interval code 0", 3, {0x0D}, "Invalid Advertising Interval and Length: 13"},
        {"status flags 2", 4, {2}, "Invalid Status Flags got: 1 expected: 0"},
        {"status flags 1", 4, {1}, nullptr},
        {"category 0", 11, {0, 0}, "Invalid Accessory Category Identifier (out of range [1 - 65535]): 0"},
        {"global state 0", 13, {0, 0}, "Invalid Global State Number (out of range [1 - 65535]): 0"},
        {"configuration 0", 15, {0}, "Invalid Configuration Number (out of range [1 - 255]): 0"},
        {"compatible version 3", 16, {3}, "Invalid Compatible Version got 3 expected 2"},
        {"two failures: the first is named",
         0,
         {0x4D, 0x00, 0x07},
         "Invalid Company Identifier got: 77 expected: 76"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a fresh valid form, so only the bytes it writes can cause the
        // refusal. Offset plus byte count must stay within the 17 bytes, since the copy below does
        // not grow the vector.
        Bytes bytes = validManufacturerData();
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + long(c.offset));
        const auto result = read(Type::kOvraVersionManufacturerData, bytes);
        if (c.description) {
            EXPECT_EQ(result.outcome, Outcome::kInvalidField);
            EXPECT_EQ(result.description, c.description);
            EXPECT_FALSE(result.device);
        } else {
            EXPECT_EQ(result.outcome, Outcome::kDevice);
        }
    }
    // This check takes only a pointer, so its caller must already know that 17 bytes are there.
    // The temporary vector lives until the end of the whole expression, long enough for the call.
    EXPECT_EQ(QJDomiraAdvertisement::checkManufacturerData(validManufacturerData().data()),
              QJDomiraAdvertisement::kValid);
    // A valid result is described without looking at the bytes, so a null pointer is accepted
    // here.
    EXPECT_EQ(QJDomiraAdvertisement::describeManufacturerCheck(QJDomiraAdvertisement::kValid, nullptr),
              "Valid");
}

TEST(QJDomiraAdvertisement, SixteenBytesAreTooShortAndSeventeenValidBytesMakeADevice) {
    Bytes bytes = validManufacturerData();
    // Dropping the last byte leaves 16, one fewer than the form needs. The length is refused
    // before any field is judged, although the bytes that remain are all valid.
    EXPECT_EQ(read(Type::kOvraVersionManufacturerData, Bytes(bytes.begin(), bytes.end() - 1)).outcome,
              Outcome::kInvalidLength);
    const auto result = read(Type::kOvraVersionManufacturerData, bytes);
    ASSERT_EQ(result.outcome, Outcome::kDevice);
    const auto& d = *result.device;
    EXPECT_EQ(d.protocolVersion, Type::kOvraVersionManufacturerData);
    EXPECT_EQ(d.truncatedIdentifier, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(d.category, 5);
    EXPECT_EQ(d.rssi, -61);
    EXPECT_EQ(d.timestamp, 700000000.5);
    // Both optionals must hold a value before the lines below dereference them, so this has to be
    // an assertion that ends the test.
    ASSERT_TRUE(d.manufacturer && d.accessoryType);
    EXPECT_EQ(*d.accessoryType, Type::kDomiraTypeSecond);
    EXPECT_EQ(d.manufacturer->reserved, 0);
    EXPECT_EQ(d.manufacturer->type, 6);
    // The stored interval is the code less one: 0x2D has code 1 in its top three bits, which gives
    // 0.
    EXPECT_EQ(d.manufacturer->advertisingInterval, 0);
    EXPECT_FALSE(d.manufacturer->statusFlag);
    EXPECT_EQ(d.manufacturer->globalStateNumber, 0x0201);
    EXPECT_EQ(d.manufacturer->configurationNumber, 9);
    EXPECT_EQ(d.manufacturer->compatibleVersion, 2);
    bytes.push_back(0xFF); // bytes past the form are not read
    EXPECT_EQ(read(Type::kOvraVersionManufacturerData, bytes).outcome, Outcome::kDevice);
}

TEST(QJDomiraAdvertisement, IntervalCodesStatusFlagAndCategoryAsStored) {
    struct Case {
        uint8_t byte3, status;
        uint16_t category;
        int32_t interval;
        bool flag;
        uint16_t stored;
    };
    // The top three bits of byte 3 hold the interval code and the low five the length, 13 in all
    // these rows: 0xED is code 7, stored as 6, 0x4D is code 2, stored as 1, and 0xCD is code 6,
    // stored as 5. Categories up to 16 are kept as they are; 17, 300 and 65535 are valid too but
    // are stored as 16.
    const Case cases[] = {
        {0x2D, 0, 1, 0, false, 1},    {0xED, 1, 16, 6, true, 16},     {0x4D, 0, 17, 1, false, 16},
        {0x2D, 0, 300, 0, false, 16}, {0xCD, 1, 0xFFFF, 5, true, 16},
    };
    for (const auto& c : cases) {
        Bytes bytes = validManufacturerData();
        bytes[3] = c.byte3;
        bytes[4] = c.status;
        bytes[11] = uint8_t(c.category & 0xFF);
        bytes[12] = uint8_t(c.category >> 8);
        const auto result = read(Type::kOvraVersionManufacturerData, bytes);
        // Ends the test on a refusal, because the lines below dereference the device. The cast
        // makes the byte print as a number and not as a character.
        ASSERT_EQ(result.outcome, Outcome::kDevice) << int(c.byte3);
        EXPECT_EQ(result.device->manufacturer->advertisingInterval, c.interval);
        EXPECT_EQ(result.device->manufacturer->statusFlag, c.flag);
        EXPECT_EQ(result.device->category, c.stored);
    }
}

TEST(QJDomiraAdvertisement, ServiceDataForm) {
    // Nine bytes: six of identifier, the category low byte first (0x2C, 0x01 is 300) and the
    // status flags. Eight bytes are too few.
    const Bytes valid = {9, 8, 7, 6, 5, 4, 0x2C, 0x01, 0x00};
    EXPECT_EQ(read(Type::kOvraVersionServiceData, Bytes(valid.begin(), valid.end() - 1)).outcome,
              Outcome::kInvalidLength);
    const auto result = read(Type::kOvraVersionServiceData, valid);
    ASSERT_EQ(result.outcome, Outcome::kDevice);
    EXPECT_EQ(result.device->protocolVersion, Type::kOvraVersionServiceData);
    EXPECT_EQ(result.device->truncatedIdentifier, (std::array<uint8_t, 6>{9, 8, 7, 6, 5, 4}));
    EXPECT_EQ(result.device->category, 16); // 300
    // This form carries neither a manufacturer part nor an accessory type, so the second type
    // passed in by the helper is left out of the device.
    EXPECT_FALSE(result.device->manufacturer);
    EXPECT_FALSE(result.device->accessoryType);

    Bytes bytes = valid;
    bytes[6] = bytes[7] = 0;
    auto refused = read(Type::kOvraVersionServiceData, bytes);
    EXPECT_EQ(refused.outcome, Outcome::kInvalidField);
    EXPECT_EQ(refused.description, "Invalid Accessory Category Identifier (out of range [1 - 65535]): 0");
    // The category is still 0 here, so both checks would fail and the description shows which one
    // ran first. Unlike the manufacturer form, this one prints the status byte unshifted: 2 stays
    // 2.
    bytes[8] = 2; // the status flags are checked first
    refused = read(Type::kOvraVersionServiceData, bytes);
    EXPECT_EQ(refused.description, "Invalid Status Flags got: 2 expected: 0");
}

TEST(QJDomiraAdvertisement, AbsentDataAndOtherVersions) {
    // Data marked absent gives its own outcome, whatever the length. Data marked present with
    // length 0 is a length failure instead.
    EXPECT_EQ(QJDomiraAdvertisement::read(2, nullptr, 0, false, 0, 0, Type::kDomiraTypeNone).outcome,
              Outcome::kNoData);
    EXPECT_EQ(QJDomiraAdvertisement::read(1, nullptr, 0, true, 0, 0, Type::kDomiraTypeNone).outcome,
              Outcome::kInvalidLength);
    // The bytes are a valid manufacturer form, so the version alone is the reason for the refusal.
    for (uint8_t version : {0, 3, 255})
        EXPECT_EQ(read(version, validManufacturerData()).outcome, Outcome::kUnknownVersion);
}

// Advertisements are outside input: random bytes of every length are read or refused, and a read device
// agrees with the bytes (ASan sees any read past them: each buffer is exactly its length).
TEST(QJDomiraAdvertisement, RandomBytesAreReadOrRefused) {
    // The seed is fixed and the standard defines this generator's sequence, so a failure comes
    // back with the same inputs on the next run.
    std::mt19937 random(112);
    for (int i = 0; i < 4000; ++i) {
        const uint8_t version = uint8_t(1 + random() % 2);
        // Lengths run from 0 to 23, on both sides of the 9 bytes and the 17 bytes that the two
        // forms need.
        std::vector<uint8_t> bytes(random() % 24);
        for (auto& b : bytes)
            b = uint8_t(random());
        // Purely random bytes would nearly always fail at the company. Here each of the 17 bytes
        // becomes valid with a chance of 7 in 8, so about one form in ten is wholly valid and the
        // others fail at checks spread over the whole order.
        if (i % 2 && bytes.size() >= 17 && version == 2) { // mostly-valid forms reach the later checks
            const Bytes valid = validManufacturerData();
            for (size_t k = 0; k < valid.size(); ++k)
                if (random() % 8)
                    bytes[k] = valid[k];
        }
        auto heap = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), heap.get());
        const auto result = QJDomiraAdvertisement::read(version, heap.get(), bytes.size(), true, 0, 0,
                                                        Type::kDomiraTypeFirst);
        // A device is present exactly when the outcome says so; callers may test either one.
        EXPECT_EQ(result.device.has_value(), result.outcome == Outcome::kDevice);
        if (result.device) {
            EXPECT_LE(result.device->category, 16);
            EXPECT_GE(result.device->category, 1);
            if (result.device->manufacturer) {
                EXPECT_GE(result.device->manufacturer->advertisingInterval, 0);
                EXPECT_LE(result.device->manufacturer->advertisingInterval, 6);
            }
        }
    }
}

} // namespace

}  // namespace qj_domira_advertisement_tests
