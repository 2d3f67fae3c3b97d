// The NV inspection: the registration order by hardware, the matchers (the capability comparator, a
// short TLV, a first mismatch), the array examiner and the record inspectors, and which items must
// carry a value.
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerHelper.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace QJQmiDmsManagerHelper;

TlvRef tlvOf(std::vector<uint8_t> bytes) {
    return Tlv::create(0x10, bytes.data(), bytes.size());
}

class QJQmiDmsManagerHelperTests : public ::testing::Test {
protected:
    void SetUp() override { resetForTesting(); }
    void TearDown() override {
        resetForTesting();
        QJPlatformInfo::resetCachesForTesting();
    }
    bool inspect(uint32_t nv, std::vector<uint8_t> bytes) {
        auto tlv = tlvOf(std::move(bytes));
        return nvInspectors().at(nv)->inspect(tlv.get());
    }
};

TEST_F(QJQmiDmsManagerHelperTests, RegistrationOrderOfHardware41) {
    QJPlatformInfo::resetCachesForTesting(41);
    setupNvItems();
    std::vector<uint32_t> expected = {1920, 4627, 5596, 7141, 6264, 1923, 1935,  1937,
                                      6786, 7142, 7143, 6755, 7144, 4955, 67300, 4954};
    if (QJPlatformInfo::supportsSupl()) {
        expected.push_back(6792);
        expected.push_back(3758);
    }
    if (QJPlatformInfo::supportsLpp())
        expected.push_back(67225);
    if (QJPlatformInfo::supportsEmergencyGnssConfig())
        expected.push_back(73586);
    for (uint32_t nv :
         {1991u, 444u, 1713u, 557u, 1624u, 1349u, 71564u, 449u, 6763u, 6764u, 6765u, 73751u, 69672u})
        expected.push_back(nv);
    EXPECT_EQ(nvItem(), expected);
    // Values: 1935 {60}, 4955 as two ints, the short items and the four-byte row of hardware 41.
    EXPECT_TRUE(inspect(1935, {60, 0, 0, 0}));
    EXPECT_TRUE(inspect(4955, {0xF0, 0x88, 0x0D, 0xA8, 0x00, 0x01, 0x05, 0x0A}));
    EXPECT_TRUE(inspect(444, {0x82, 0x0D}));
    EXPECT_TRUE(inspect(557, {0xE1, 0x0C}));
    EXPECT_TRUE(inspect(449, {43}));
    EXPECT_TRUE(inspect(6765, {46}));
    EXPECT_TRUE(inspect(73751, {7})); // an array: any value
}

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
    const Case cases[] = {
        {0x00000429, true, 0}, {0x00000C29, true, 0}, {0x00020429, false, 1}, {0x00000428, false, 0}};
    for (const Case& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        EXPECT_EQ(capabilityComparator(c.read, 0x00000429), c.passes) << std::hex << c.read;
        EXPECT_TRUE(log.contains("AGLO capability," + std::to_string(c.capability))) << std::hex << c.read;
    }
}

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
        if (c.nv == 7) {
            EXPECT_FALSE(log.contains("NV 7: "));
        }
    }
    // An array examiner over too few bytes: false, nothing logged.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    EXPECT_FALSE(inspect(9, {1, 0, 2}));
    EXPECT_FALSE(log.contains("DMSNV: nv,9"));
}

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
    auto marker = tlvOf({0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_TRUE(inspectSimulationMarker(6264, marker.get()));
    EXPECT_TRUE(log.contains("#Warning DMSNV: nv,6264,value,-1, should be defined only for simulation"));
    auto shortMarker = tlvOf({1, 2});
    EXPECT_FALSE(inspectSimulationMarker(6264, shortMarker.get()));
    EXPECT_TRUE(log.contains("DMSNV: nv,6264 tlv invalid"));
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
    const Case cases[] = {{20, 444, false},  {41, 444, true},    {41, 69672, false}, {52, 73751, false},
                          {77, 73751, true}, {95, 67298, false}, {77, 1920, false},  {77, 67300, false}};
    for (const Case& c : cases) {
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        EXPECT_EQ(isNvItemRequired(c.nv), c.required) << c.hardware << " " << c.nv;
    }
}

} // namespace
