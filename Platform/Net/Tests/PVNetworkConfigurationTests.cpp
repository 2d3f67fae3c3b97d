/*
 * Exercises the network preferences parser with hand-written property lists and the service lookup
 * with the simulated preferences. The local parse helper hands the text over as bytes and length,
 * so a test needs no installed file. A document that can't be used as a whole ends in a status,
 * while a bad entry inside a usable one costs just its own fields.
 */
#include "Platform/Net/PVNetworkConfiguration.h"

#include "Platform/Core/PVCore.h"

#include <gtest/gtest.h>

#include <string>

namespace {
PVNetworkConfiguration::Snapshot parse(const std::string& xml) {
    return PVNetworkConfiguration::parse(xml.data(), xml.size());
}
} // namespace

TEST(PVNetworkConfigurationTest, PiecesOfTheWrongKindCountAsMissing) {
    using PVNetworkConfiguration::Status;
    EXPECT_EQ(parse("not a plist").status, Status::kPreferencesUnavailable);
    EXPECT_EQ(parse("<plist version=\"1.0\"><array/></plist>").status, Status::kPreferencesUnavailable);
    EXPECT_EQ(parse("<plist version=\"1.0\"><dict/></plist>").status, Status::kNoCurrentSet);
    // The set lists four entries: the integer 3, "gone", "a" and "b". Each keeps its slot in
    // services, in this order, so an index below is a position in ServiceOrder even where the
    // entry names nothing.
    auto snapshot = parse(
        "<plist "
        "version=\"1.0\"><dict><key>CurrentSet</key><string>s</string><key>Sets</key><dict><key>s</key>"
        "<dict><key>ServiceOrder</key><array><integer>3</integer><string>gone</string><string>a</string>"
        "<string>b</string></array></dict></dict><key>NetworkServices</key><dict>"
        "<key>a</key><dict><key>Interface</key><string>x</string></dict>"
        "<key>b</key><dict><key>ServiceID</key><string>b</string><key>Interface</key><dict><key>Type</key>"
        "<integer>1</integer><key>Configuration</key><dict><key>k</key><integer>1</integer></dict></dict></"
        "dict>"
        "</dict></dict></plist>");
    ASSERT_EQ(snapshot.status, Status::kOk);
    ASSERT_EQ(snapshot.services.size(), 4u);
    EXPECT_FALSE(snapshot.services[0].present); // not a string
    EXPECT_FALSE(snapshot.services[1].present); // no such service
    EXPECT_TRUE(snapshot.services[2].present);
    // Service "a" exists, but its Interface is a string where a dictionary is expected, so the
    // service counts as present without an interface.
    EXPECT_FALSE(snapshot.services[2].hasInterface);
    EXPECT_FALSE(snapshot.services[2].serviceId.has_value());
    EXPECT_TRUE(snapshot.services[3].hasInterface);
    // The integer Type of "b" is dropped alone; the Configuration dictionary beside it is still
    // kept.
    EXPECT_FALSE(snapshot.services[3].interfaceType.has_value());
    ASSERT_NE(snapshot.services[3].interfaceConfiguration, nullptr);
    EXPECT_EQ(*snapshot.services[3].serviceId, "b");
}

TEST(PVNetworkConfigurationTest, InstalledPreferencesReplaceTheFixture) {
    auto fixture = PVNetworkConfiguration::copyCurrentServices("test");
    ASSERT_EQ(fixture.status, PVNetworkConfiguration::Status::kOk);
    ASSERT_EQ(fixture.services.size(), 1u);
    EXPECT_EQ(*fixture.services[0].interfaceType, PVNetworkConfiguration::kInterfaceTypeCellularData);
    // An installed but empty document is not the same as none: it stands in for the fixture and
    // fails to parse, whereas nullopt brings the fixture back.
    pvsim::setNetworkConfiguration(std::vector<uint8_t>());
    EXPECT_EQ(PVNetworkConfiguration::copyCurrentServices("test").status,
              PVNetworkConfiguration::Status::kPreferencesUnavailable);
    pvsim::setNetworkConfiguration(std::nullopt);
    EXPECT_EQ(PVNetworkConfiguration::copyCurrentServices("test").status,
              PVNetworkConfiguration::Status::kOk);
}
