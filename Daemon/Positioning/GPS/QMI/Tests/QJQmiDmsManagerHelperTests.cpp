// The NV inspection: the registration order by hardware, the matchers (the capability comparator, a
// short TLV, a first mismatch), the array examiner and the record inspectors, and which items must
// carry a value; the shipped expected-value tables and tables that are refused.
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerHelper.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

using namespace QJQmiDmsManagerHelper;

// The type 0x10 is the one under which the simulated modem in the manager tests also hands over an
// item's data.
TlvRef tlvOf(std::vector<uint8_t> bytes) {
    return Tlv::create(0x10, bytes.data(), bytes.size());
}

class QJQmiDmsManagerHelperTests : public ::testing::Test {
protected:
    // The item list and the inspector map are reached through free functions and outlive a test,
    // so each test has to start from an empty registration.
    void SetUp() override { resetForTesting(); }
    // The hardware override is dropped as well, otherwise a later test would see the platform
    // chosen by the last case of this one.
    void TearDown() override {
        resetForTesting();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Runs the inspector that is registered now, so after a second registration of an item it is
    // the newer one that judges. The lookup by at() needs a registered item; tests that cannot be
    // sure of that assert on count() first.
    bool inspect(uint32_t nv, std::vector<uint8_t> bytes) {
        auto tlv = tlvOf(std::move(bytes));
        return nvInspectors().at(nv)->inspect(tlv.get());
    }
};

TEST_F(QJQmiDmsManagerHelperTests, RegistrationOrderOfHardware41) {
    // The hardware must be set before setupNvItems, because the set-up chooses the items and their
    // expected values by it.
    QJPlatformInfo::resetCachesForTesting(41);
    setupNvItems();
    // The first fourteen numbers, up to 4955, are the same for each hardware in the family test
    // below; 67300 and 4954 are the calibration items that hardware 41 adds.
    std::vector<uint32_t> expected = {1920, 4627, 5596, 7141, 6264, 1923, 1935,  1937,
                                      6786, 7142, 7143, 6755, 7144, 4955, 67300, 4954};
    // The features are asked of QJPlatformInfo instead of being fixed here, so the expectation
    // follows the platform's own answer. What stays fixed is the place: SUPL, then LPP, then
    // emergency GNSS, all between the calibration items and NV 1991.
    if (QJPlatformInfo::supportsSupl()) {
        expected.push_back(6792);
        expected.push_back(3758);
    }
    if (QJPlatformInfo::supportsLpp())
        expected.push_back(67225);
    if (QJPlatformInfo::supportsEmergencyGnssConfig())
        expected.push_back(73586);
    // After 1991 come the five short items 444 to 1349, then 71564, the four-byte row 449 to 6765
    // and the last two. NV 70192 and 70326, which later families have, are absent on hardware 41.
    for (uint32_t nv :
         {1991u, 444u, 1713u, 557u, 1624u, 1349u, 71564u, 449u, 6763u, 6764u, 6765u, 73751u, 69672u})
        expected.push_back(nv);
    // Comparing whole vectors checks order and duplicates too, which matters because the manager
    // reads the items in just this order.
    EXPECT_EQ(nvItem(), expected);
    // Values: 1935 {60}, 4955 as two ints, the short items and the four-byte row of hardware 41.
    EXPECT_TRUE(inspect(1935, {60, 0, 0, 0}));
    // Values are little-endian: the first four bytes are the int 0xA80D88F0, the next four
    // 0x0A050100.
    EXPECT_TRUE(inspect(4955, {0xF0, 0x88, 0x0D, 0xA8, 0x00, 0x01, 0x05, 0x0A}));
    // 0x0D82 is 3458; NV 557 below holds 0x0CE1, which is 3297.
    EXPECT_TRUE(inspect(444, {0x82, 0x0D}));
    EXPECT_TRUE(inspect(557, {0xE1, 0x0C}));
    EXPECT_TRUE(inspect(449, {43}));
    EXPECT_TRUE(inspect(6765, {46}));
    EXPECT_TRUE(inspect(73751, {7})); // an array: any value
}

// The walk's order on a member of each family whose short-item row differs: the items by the set-up's
// steps, with NV 67297, 67298 and 72601 before or after the short items as the row says.
TEST_F(QJQmiDmsManagerHelperTests, RegistrationOrderFollowsTheFamilyRows) {
    using P = QJPlatformInfo;
    using Items = std::vector<uint32_t>;
    // Holds only the parts of the order that differ by hardware; the common head and the feature
    // items are put together in the loop.
    struct Case {
        P::Hardware hardware;
        Items calibration; // steps 10 and 11
        Items shortItems;  // step 16
        Items late;        // steps 17 to 22
        bool unexpectedHardware;
    };
    // The short items are kept as two lists because the rows combine them differently: 95 puts
    // 67297 and 67298 before the five, 54 puts all three extras after them, 86 has the extras
    // alone, and 103 starts with the extras and leaves out 444 and 557.
    const Items five = {444, 1713, 557, 1624, 1349};
    const Items extra = {67297, 67298, 72601};
    const Items fourByte = {449, 6763, 6764, 6765};
    // Concatenates the parts in the order given, so a case reads like the registration order it
    // stands for.
    auto join = [](std::initializer_list<Items> parts) {
        Items out;
        for (const Items& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Hardware 14 has no short items and neither 70192 nor 70326; 86 is the one case whose set-up
    // is expected to log an unexpected hardware id, yet it still registers items.
    const Case cases[] = {
        {14, {4953, 4954}, {}, join({{71564}, fourByte, {73751}}), false},
        {95, {67300}, join({{67297, 67298}, five}), join({{70192, 71564}, fourByte, {73751}}), false},
        {54, {67300}, join({five, extra}), join({{70192, 71564, 70326}, fourByte, {73751, 69672}}), false},
        {86, {67300}, extra, join({{70192, 71564, 70326}, fourByte, {73751}}), true},
        {103,
         {67300},
         join({extra, {1713, 1624, 1349}}),
         join({{70192, 71564, 70326}, fourByte, {73751}}),
         false},
    };
    for (const Case& c : cases) {
        // Adds the hardware to the message of a failed check, since all the cases share the same
        // expectations.
        SCOPED_TRACE(c.hardware);
        // Registration appends to the list, so without this reset a case would find the previous
        // hardware's items in front of its own.
        resetForTesting();
        P::resetCachesForTesting(c.hardware);
        // The capture has to be open before the set-up, which is when the unexpected-hardware line
        // is logged.
        pvtest::LogCapture log;
        setupNvItems();
        Items expected = {1920, 4627, 5596, 7141, 6264, 1923, 1935, 1937, 6786, 7142, 7143, 6755, 7144, 4955};
        expected.insert(expected.end(), c.calibration.begin(), c.calibration.end());
        if (P::supportsSupl())
            expected.insert(expected.end(), {6792, 3758});
        if (P::supportsLpp())
            expected.push_back(67225);
        if (P::supportsEmergencyGnssConfig())
            expected.push_back(73586);
        // NV 1991 sits between the feature items and the short items, so it has to be pushed
        // before the short row is inserted.
        if (P::isLaterThanHardwareFamily4())
            expected.push_back(1991);
        expected.insert(expected.end(), c.shortItems.begin(), c.shortItems.end());
        expected.insert(expected.end(), c.late.begin(), c.late.end());
        EXPECT_EQ(nvItem(), expected);
        // Comparing with the flag, and not just checking for the line, also proves that the known
        // hardware does not log it.
        EXPECT_EQ(log.contains("Unexpected HW id:" + std::to_string(c.hardware)), c.unexpectedHardware);
    }
}

// The factory record is calibrated by f4 and f8: 2 or 3 on families 1 to 4, 5 elsewhere.
TEST_F(QJQmiDmsManagerHelperTests, XoFactoryCalibrationStateDependsOnTheFamily) {
    // Builds a 31-byte record with f4 at offset 12 and f8 at offset 28, zero elsewhere. Cutting it
    // to 30 bytes leaves both fields whole (f8 ends at byte 29), so that case is refused for its
    // length alone.
    auto record = [](int32_t f4, int16_t f8, size_t size = 31) {
        std::vector<uint8_t> bytes(31, 0);
        std::memcpy(&bytes[12], &f4, 4);
        std::memcpy(&bytes[28], &f8, 2);
        bytes.resize(size);
        return bytes;
    };
    struct Case {
        QJPlatformInfo::Hardware hardware;
        std::vector<uint8_t> bytes;
        bool notCalibrated;
        bool error;
    };
    // The same f8 is judged differently by hardware: 5 is uncalibrated on 20 and calibrated on 41,
    // while 3 is the reverse. The row with f4 = 0 shows that a good f8 is not enough by itself.
    const Case cases[] = {
        {20, record(1, 2), false, false},    {20, record(1, 3), false, false},
        {20, record(1, 5), true, false},     {41, record(1, 5), false, false},
        {41, record(1, 3), true, false},     {41, record(0, 5), true, false},
        {41, record(1, 5, 30), false, true},
    };
    // The inspector is called directly, without a set-up, so it is the hardware current at the
    // time of the call that decides.
    for (const Case& c : cases) {
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        auto tlv = tlvOf(c.bytes);
        inspectXoFactoryCal(4954, tlv.get());
        // A record of the wrong length logs the read error and neither the values nor the
        // calibration warning, so the three checks together tell the outcomes apart.
        EXPECT_EQ(log.contains("XO Factory Cal "), !c.error) << c.hardware;
        EXPECT_EQ(log.contains("********** DEVICE IS NOT CALIBRATED (factory)! **********"), c.notCalibrated)
            << c.hardware;
        EXPECT_EQ(log.contains("Error reading xo factory cal values"), c.error) << c.hardware;
    }
}

// NV 70326 by the configurations of the platform: 0x63 on 96, 97 and families 8 and 9, 0x03 on the other
// members of family 7, none on families 1 to 6.
TEST_F(QJQmiDmsManagerHelperTests, TheGnssConfigurationItemFollowsThePlatform) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        // An empty value means that the item must not be registered at all, not that any value is
        // accepted.
        std::optional<uint8_t> expected;
    };
    const Case cases[] = {{96, 0x63},  {97, 0x63}, {84, 0x63},         {101, 0x63},       {54, 0x03},
                          {107, 0x03}, {75, 0x03}, {52, std::nullopt}, {41, std::nullopt}};
    for (const Case& c : cases) {
        resetForTesting();
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        setupNvItems();
        // This has to be an assertion: inspect() on an item that is not registered would throw
        // from its lookup instead of giving a readable failure.
        ASSERT_EQ(nvInspectors().count(70326), c.expected ? 1u : 0u) << c.hardware;
        if (c.expected) {
            // The single expected byte is the lowest of a four-byte little-endian value, so 0x63
            // is sent as 63 00 00 00.
            EXPECT_TRUE(inspect(70326, {*c.expected, 0, 0, 0})) << c.hardware;
        }
    }
}

// Registering twice keeps one inspector but two list entries, hence {5, 5}. The value 2 shows
// which inspector is left: the array examiner would take any byte, while the newer matcher wants
// 1.
TEST_F(QJQmiDmsManagerHelperTests, SecondRegistrationReplacesAndIsLogged) {
    pvtest::LogCapture log;
    add_nv_array_examiner<unsigned char>(5, 1);
    add_nv_expected_value<unsigned char>(5, {1});
    EXPECT_TRUE(log.contains("DMSNV: NV 5 redefined inspector"));
    EXPECT_EQ(nvItem(), (std::vector<uint32_t>{5, 5}));
    EXPECT_FALSE(inspect(5, {2}));
}

TEST_F(QJQmiDmsManagerHelperTests, CapabilityComparator) {
    struct Case {
        unsigned int read;
        bool passes;
        int capability;
    };
    // The read value must hold all the bits of 0x429 but may hold others: 0xC29 adds 0x800 and
    // passes, 0x428 lacks the lowest bit and fails. Bit 0x20000 is the exception: 0x20429 has all
    // the wanted bits, yet it fails and is logged as capability 1.
    const Case cases[] = {
        {0x00000429, true, 0}, {0x00000C29, true, 0}, {0x00020429, false, 1}, {0x00000428, false, 0}};
    for (const Case& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        EXPECT_EQ(capabilityComparator(c.read, 0x00000429), c.passes) << std::hex << c.read;
        EXPECT_TRUE(log.contains("AGLO capability," + std::to_string(c.capability))) << std::hex << c.read;
    }
}

// The items are registered by hand with small types and values, so the results do not depend on a
// platform or on the shipped tables.
TEST_F(QJQmiDmsManagerHelperTests, MatchersAndArrays) {
    add_nv_expected_value<unsigned int>(1923, {5});
    add_nv_expected_value<int>(7, {1});
    add_nv_expected_value<short>(8, {1, 2, 3});
    add_nv_array_examiner<unsigned char>(4627, 1);
    add_nv_array_examiner<short>(9, 2);
    struct Case {
        uint32_t nv;
        std::vector<uint8_t> bytes;
        bool result;
        const char* line;
    };
    // NV 1923 needs four bytes, so the fifth is ignored. NV 7 has two bytes for an int and fails
    // before any comparison. NV 8 differs at its first short, yet the line goes on to list all
    // three, with FF FF read as -1. The last two rows are examiners, which pass whatever they can
    // read and log it.
    const Case cases[] = {
        {1923, {5, 0, 0, 0, 9}, true, "DMSNV: NV 1923: 1: read,5,expected,5,"},
        {7, {1, 0}, false, "DMSNV: failed to extract data"},
        {8,
         {9, 0, 2, 0, 0xFF, 0xFF},
         false,
         "DMSNV: MISMATCH: NV 8: 1: read,9,expected,1,2: read,2,expected,2,3: read,-1,expected,3,"},
        {4627, {3}, true, "DMSNV: nv,4627,value,3"},
        {9, {0xFF, 0xFF, 2, 0}, true, "DMSNV: nv,9,value,-1,2"},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        EXPECT_EQ(inspect(c.nv, c.bytes), c.result) << c.nv;
        EXPECT_TRUE(log.contains(c.line)) << c.nv;
        // A value too short to extract must not be reported as a comparison, so no line with the
        // item's number and values may follow.
        if (c.nv == 7) {
            EXPECT_FALSE(log.contains("NV 7: "));
        }
    }
    // An array examiner over too few bytes: false, nothing logged.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Two shorts need four bytes and only three are given; the first short could be read, but a
    // partial array is not logged either.
    EXPECT_FALSE(inspect(9, {1, 0, 2}));
    EXPECT_FALSE(log.contains("DMSNV: nv,9"));
}

// The field record is 43 bytes, with c4 at offset 12 and c9 at offset 36. As in the factory test,
// cutting off one byte leaves both fields whole, so the 42-byte case is about length only.
std::vector<uint8_t> xoField(int32_t c4, int16_t c9, size_t size = 43) {
    std::vector<uint8_t> bytes(43, 0);
    std::memcpy(&bytes[12], &c4, 4);
    std::memcpy(&bytes[36], &c9, 2);
    bytes.resize(size);
    return bytes;
}

TEST_F(QJQmiDmsManagerHelperTests, RecordInspectors) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool notCalibrated;
        bool error;
    };
    // Calibrated needs a nonzero c4 and a fitting c9: 3 is accepted and 4 is not, while c4 = 0
    // fails even with c9 = 2.
    const Case cases[] = {
        {"calibrated", xoField(1, 3), false, false},
        {"c9 = 4", xoField(1, 4), true, false},
        {"c4 = 0", xoField(0, 2), true, false},
        {"42 bytes", xoField(1, 3, 42), false, true},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        auto tlv = tlvOf(c.bytes);
        inspectXoFieldCal(4953, tlv.get());
        EXPECT_EQ(log.contains("XO Field Cal "), !c.error) << c.name;
        EXPECT_EQ(log.contains("********** DEVICE IS NOT CALIBRATED (field)! **********"), c.notCalibrated)
            << c.name;
        EXPECT_EQ(log.contains("Error reading xo field cal values"), c.error) << c.name;
    }
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Four FF bytes are read as the signed value -1. The item is still reported as read: its mere
    // presence draws the warning, but the result is true.
    auto marker = tlvOf({0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_TRUE(inspectSimulationMarker(6264, marker.get()));
    EXPECT_TRUE(log.contains("#Warning DMSNV: nv,6264,value,-1, should be defined only for simulation"));
    auto shortMarker = tlvOf({1, 2});
    EXPECT_FALSE(inspectSimulationMarker(6264, shortMarker.get()));
    EXPECT_TRUE(log.contains("DMSNV: nv,6264 tlv invalid"));
    // 70 bytes is the least the TCXO inspector takes, as the 69-byte record below is refused;
    // all-zero bytes give ten zeros in the log.
    auto tcxo = tlvOf(std::vector<uint8_t>(70, 0));
    EXPECT_TRUE(inspectTcxoFieldCal(67300, tcxo.get()));
    EXPECT_TRUE(log.contains("TCXO Field Cal GNSS 0 0 0 0 0 0 0 0 0 0"));
    auto tcxoShort = tlvOf(std::vector<uint8_t>(69, 0));
    EXPECT_FALSE(inspectTcxoFieldCal(67300, tcxoShort.get()));
}

TEST_F(QJQmiDmsManagerHelperTests, RequiredItemsByPlatform) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        uint32_t nv;
        bool required;
    };
    // Being registered and being required are separate: hardware 41 registers 69672 and 95
    // registers 67298, but neither must have a value there. NV 444 is required on 41 and not on
    // 20, so the answer goes by hardware as well as by item.
    const Case cases[] = {{20, 444, false},  {41, 444, true},    {41, 69672, false}, {52, 73751, false},
                          {77, 73751, true}, {95, 67298, false}, {77, 1920, false},  {77, 67300, false}};
    for (const Case& c : cases) {
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        EXPECT_EQ(isNvItemRequired(c.nv), c.required) << c.hardware << " " << c.nv;
    }
}

// The shipped tables on two more platforms: the rows of a family member with codes of its own.
TEST_F(QJQmiDmsManagerHelperTests, TheShippedTablesGiveTheRowsOfTheHardware) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        uint32_t nv;
        std::vector<uint8_t> bytes;
    };
    // Multi-byte values are little-endian: A3 0A is 0x0AA3, or 2723, and D7 FF is -41 as a signed
    // short. NV 4955 has twelve bytes on these platforms, against eight on hardware 41.
    const Case cases[] = {
        {77, 4955, {0xF0, 0xBB, 0x0E, 0xD8, 0xD0, 0x00, 0x05, 0x45, 0x00, 0x20, 0x04, 0x00}},
        {77, 444, {0xA3, 0x0A}}, // 2723
        {77, 449, {43}},
        {77, 73751, {46}},
        {77, 72601, {1, 0, 0, 0}},
        {101, 1713, {0x8A, 0x01}}, // 394
        {101, 1349, {0x7A, 0x01}}, // 378
        {101, 73751, {49}},
        {56, 69672, {0xD7, 0xFF}}, // -41
        {56, 4955, {0xF0, 0x99, 0x0E, 0xD6, 0xD0, 0x00, 0x05, 0x45, 0x00, 0x1A, 0x84, 0xF8}},
    };
    for (const Case& c : cases) {
        resetForTesting();
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        setupNvItems();
        // Separates a missing row from a wrong value and keeps inspect() from looking up an item
        // that is not there.
        ASSERT_TRUE(nvInspectors().count(c.nv)) << c.hardware << " " << c.nv;
        EXPECT_TRUE(inspect(c.nv, c.bytes)) << c.hardware << " " << c.nv;
    }
    // Hardware 101 has no row for NV 444 and NV 557.
    resetForTesting();
    QJPlatformInfo::resetCachesForTesting(101);
    setupNvItems();
    // An item without a row is left out of the registration altogether, so the walk would not read
    // it.
    EXPECT_FALSE(nvInspectors().count(444));
    EXPECT_FALSE(nvInspectors().count(557));
}

// A file that is missing or malformed anywhere is refused with its error line: none of the table items is
// registered, the items outside the tables still are, and nothing else goes wrong.
TEST_F(QJQmiDmsManagerHelperTests, ARefusedTableFileRegistersNoTableItem) {
    pvtest::TemporaryRoot resources;
    // The old setting is copied into a string because the pointer from getenv may not survive the
    // setenv calls below. An empty optional records that the variable was not set, which is not
    // the same as set to an empty text.
    std::optional<std::string> previous;
    if (const char* set = getenv("VANTAGED_RESOURCES"))
        previous = set;
    // It ends with the six characters of the opening dict tag, which the "not a dictionary" case
    // cuts off to put an array in its place.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
    const std::string empty = "<array/>";
    // Fills in two of the tables and leaves the other three as empty lists, so what a case passes
    // in is the only thing that can be refused.
    auto file = [&](const std::string& nv4955, const std::string& shortItems = "<array/>") {
        return head + "<key>NV4955</key>" + nv4955 + "<key>ShortItems</key>" + shortItems +
               "<key>FourByteItems</key><array/><key>NV73751</key><array/><key>NV69672</key><array/></dict></"
               "plist>";
    };
    auto rows = [](const std::string& row) { return "<array>" + row + "</array>"; };
    const std::string item = "<key>Item</key><integer>4955</integer>";
    struct Case {
        const char* what;
        std::string text; // empty: no file
        // The table that the error line must name. With no file or no dictionary that is the first
        // one, NV4955; with NV4955 present and empty it is the next, ShortItems.
        const char* table;
    };
    // Each row breaks one rule: family 10 is out of range, -1 does not fit a u8, a registration
    // may have expected values or an examined count but not both, and the Japan flag must be a
    // boolean, not the integer 1.
    const Case cases[] = {
        {"no file", "", "NV4955"},
        {"not a dictionary", head.substr(0, head.size() - 6) + "<array/></plist>", "NV4955"},
        {"a table missing", head + "<key>NV4955</key><array/></dict></plist>", "ShortItems"},
        {"a table not a list", file("<dict/>"), "NV4955"},
        {"a row without registrations",
         file(rows("<dict><key>Families</key><array><integer>5</integer></array></dict>")), "NV4955"},
        {"a family out of range",
         file(rows("<dict><key>Families</key><array><integer>10</integer></array><key>Register</key><array/"
                   "></dict>")),
         "NV4955"},
        {"an unknown type",
         file(rows("<dict><key>Register</key><array><dict>" + item +
                   "<key>Type</key><string>u64</string><key>Examine</key><integer>1</integer></dict></"
                   "array></dict>")),
         "NV4955"},
        {"a value out of its type's range",
         file(rows("<dict><key>Register</key><array><dict>" + item +
                   "<key>Type</key><string>u8</string><key>Expected</key><array><integer>-1</integer></array>"
                   "</dict></array></dict>")),
         "NV4955"},
        {"both expected values and an examined count",
         file(rows("<dict><key>Register</key><array><dict>" + item +
                   "<key>Type</key><string>u8</string><key>Expected</key><array><integer>1</integer></array>"
                   "<key>Examine</key><integer>1</integer></dict></array></dict>")),
         "NV4955"},
        {"a Japan flag that is not a boolean",
         file(empty, rows("<dict><key>JapanSku</key><integer>1</integer><key>Register</key><array/></dict>")),
         "ShortItems"},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A folder per case keeps a file written for one case from being found by another, above
        // all by the one that expects no file.
        const std::string folder = "res" + std::to_string(index++);
        if (!c.text.empty())
            resources.writeFile(folder + "/GNSS/DmsNvExpectedValues.plist", c.text);
        // The folder has to be in place before setupNvItems looks for the tables in it.
        setenv("VANTAGED_RESOURCES", resources.path(folder).c_str(), 1);
        resetForTesting();
        QJPlatformInfo::resetCachesForTesting(41);
        pvtest::LogCapture log({.minimumType = kPVLogTypeError});
        setupNvItems();
        // The capture takes errors only and the list must match exactly, so one refused file gives
        // one line and no further error.
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"DMSNV: expected-value table " + std::string(c.table) +
                                           " unreadable, its items are not read: " + resources.path(folder) +
                                           "/GNSS/DmsNvExpectedValues.plist"})
            << c.what;
        // The first test finds all of these registered on hardware 41, so their absence here comes
        // from the refused file.
        for (uint32_t nv : {4955u, 444u, 1713u, 449u, 6765u, 73751u, 69672u})
            EXPECT_FALSE(nvInspectors().count(nv)) << c.what << " " << nv;
        // NV 1923 is not taken from the tables, so it must still be registered and still judge its
        // value.
        EXPECT_TRUE(inspect(1923, {5, 0, 0, 0})) << c.what;
    }
    // An unset variable must be removed again rather than set to an empty text, so that later
    // tests find the environment as it was.
    if (previous)
        setenv("VANTAGED_RESOURCES", previous->c_str(), 1);
    else
        unsetenv("VANTAGED_RESOURCES");
}

} // namespace
