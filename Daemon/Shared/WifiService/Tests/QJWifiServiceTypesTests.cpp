#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"

#include <gtest/gtest.h>

#include <cmath>

using Type = QJWifiService_Type;

TEST(QJWifiServiceTypesTests, NamesAndChannelBands) {
    EXPECT_STREQ(Type::notificationToString(8), "BgEntry");
    EXPECT_STREQ(Type::notificationToString(9), "BgExit");
    EXPECT_STREQ(Type::notificationToString(14), "-");
    EXPECT_STREQ(Type::notificationToString(-1), "-");
    EXPECT_STREQ(Type::scanTypeToString(Type::kScanTypeChannel), "Channel");
    EXPECT_STREQ(Type::scanTypeToString(static_cast<Type::ScanType>(13)), "-");
    EXPECT_STREQ(Type::scanTypeToString(static_cast<Type::ScanType>(-3)), "-");
    EXPECT_FALSE(Type::is2GhzChannel(0));
    EXPECT_TRUE(Type::is2GhzChannel(14));
    EXPECT_FALSE(Type::is2GhzChannel(36));
}

TEST(QJWifiServiceTypesTests, ChannelListsDwellsAndDelays) {
    Type::ScanParameters p(1, 1, 14, {1, 6, 11}, 110, 0, false, Type::kScanTypeStage1);
    EXPECT_EQ(p.getChannels(), (std::vector<int32_t>{1, 6, 11, -1}));
    p.setChannels({1, 6, 11, -1});
    EXPECT_EQ(p.getChannels(), (std::vector<int32_t>{1, 6, 11, -1}));
    EXPECT_THROW(p.setChannels({}), std::logic_error);
    EXPECT_EQ(p.getChannels().size(), 4u) << "a refused list leaves the old one";

    Type::AssociationState none;
    Type::AccessPoint on6 = Type::AccessPoint::Uninitialized;
    on6.fChannel = 6;
    Type::AccessPoint on36 = on6;
    on36.fChannel = 36;
    EXPECT_EQ(p.getNumberOfDwells(none), 3u);
    EXPECT_NEAR(p.getExpectedScanDuration(none), 0.33, 1e-9);
    EXPECT_NEAR(p.getExpectedScanDelay(0.25f, none), 0.99, 1e-6);
    EXPECT_EQ(p.getNumberOfDwells(on6), 5u);
    EXPECT_NEAR(p.getExpectedScanDuration(on6), 0.55, 1e-9);
    EXPECT_NEAR(p.getExpectedScanDelay(0.25f, on6), 1.65, 1e-6);
    EXPECT_EQ(p.getNumberOfDwells(on36), 6u);
    EXPECT_EQ(p.getExpectedScanDelay(1.0f, none), 0);
    for (float bad : {0.0f, -0.1f, 1.5f, NAN})
        EXPECT_THROW(p.getExpectedScanDelay(bad, none), std::logic_error) << bad;
}

TEST(QJWifiServiceTypesTests, ParametersFromADictionaryAreReadInKeyOrder) {
    auto n = [](int v) -> PVTypeRef { return PVNumber::createSInt32(v); };
    PVDictionary::Map entries{
        {"SCAN_NUM_SCANS", n(2)},
        {"SCAN_TYPE", n(2)},
        {"SCAN_PHY_MODE", n(14)},
        {"SCAN_DWELL_TIME", n(50)},
        {"SCAN_MAXAGE", n(3)},
        {"SCAN_LOW_PRIORITY", n(1)},
        {"SCAN_CHANNELS", PVArray::create({PVDictionary::create({{"CHANNEL", n(6)}})})}};
    auto p = Type::ScanParameters::fromDictionary(Type::kScanTypeFast, PVDictionary::create(entries));
    EXPECT_EQ(p.getChannels(), (std::vector<int32_t>{6, -1}));
    EXPECT_TRUE(p.isPassive());
    EXPECT_TRUE(p.isLowPriority());
    EXPECT_EQ(p.getMaxAge(), 3);
    EXPECT_EQ(p.getScanType(), Type::kScanTypeFast);
    auto without = entries;
    without.erase("SCAN_MAXAGE");
    without.erase("SCAN_CHANNELS");
    try {
        Type::ScanParameters::fromDictionary(Type::kScanTypeFast, PVDictionary::create(without));
        ADD_FAILURE() << "refused";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Expected key in the dictionary");
    }
    auto empty = entries;
    empty["SCAN_CHANNELS"] = PVArray::create({});
    EXPECT_THROW(Type::ScanParameters::fromDictionary(Type::kScanTypeFast, PVDictionary::create(empty)),
                 std::logic_error);
    EXPECT_THROW(Type::ScanParameters::fromDictionary(Type::kScanTypeFast, nullptr), std::logic_error);
}

TEST(QJWifiServiceTypesTests, JsonForms) {
    EXPECT_EQ(Type::AccessPoint::Uninitialized.toJson(),
              "{\"mac\":\"0:0:0:0:0:0\",\"ssid\":\"\",\"rssi\":-100,\"mode\":-1,\"channel\":-1,\"age\":-1,"
              "\"timestamp\":-1}");
    Type::AccessPoint a = Type::AccessPoint::Uninitialized;
    a.fChannel = 0;
    EXPECT_EQ(Type::linkStatusToString(a), "{\"isAssociated\":false}");
    a.fChannel = 6;
    a.fAge = 0.1;
    a.fSsid = "Say \"hi\"";
    a.fIsVeltrixPersonalHotspot = true;
    EXPECT_EQ(Type::linkStatusToString(a), "{\"isAssociated\":true,\"accessPoint\":{\"mac\":\"0:0:0:0:0:0\","
                                           "\"ssid\":\"Say \\\"hi\\\"\",\"rssi\":-100,"
                                           "\"mode\":-1,\"channel\":6,\"age\":0.10000000000000001,"
                                           "\"timestamp\":-1,\"isVeltrixPersonalHotspot\":true}}");
}

TEST(QJWifiServiceTypesTests, ScanStatsCountKnownTypesOnly) {
    Type::ScanStats stats;
    stats.incrementScan(Type::kScanTypeStage1);
    stats.incrementScan(static_cast<Type::ScanType>(13));
    EXPECT_EQ(stats.numOfScan[9], 1u);
    EXPECT_EQ(stats.toString(), "scanStats, numOfScan, S1, 1, S2, 0, Fast, 0, Cached, 0, numOfScanErrors, 0, "
                                "numOfScanBusies, 0, numOfReceivedScans, 0");
}
