/*
 * Tests the APN selection from a property list down to the finished SUPL profile, and the search
 * for the serving cell. The helpers setup and prefs build the preferences as XML, which pvsim
 * installs as the simulated device's configuration; getAllowedWcdmaInternetApns then reads it like
 * the real one. Since a skipped service shows only in the log, the tests check the captured lines
 * as well as the returned entries. The installed configuration is shared between tests, so the
 * fixture clears it after each one.
 */
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"

#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Net/PVNetworkConfiguration.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct ServiceSpec {
    std::string type = PVNetworkConfiguration::kInterfaceTypeCellularData;
    std::string config; // the body of the "Configuration" dictionary
    bool withId = true;
};

// Builds a configuration body that passes the checks for keys, network access and setup, so the
// two masks alone decide whether the service is kept. The strings go into the XML unescaped and
// must not contain markup characters.
std::string setup(uint32_t typeMask, uint32_t techMask, const std::string& apn,
                  const std::string& password = "s3cret-pw") {
    return "<key>Version</key><integer>1</integer><key>Available</key><integer>1</integer>"
           "<key>AllowNetworkAccess</key><integer>1</integer><key>Setup</key><dict>"
           "<key>type-mask</key><integer>" +
           std::to_string(typeMask) + "</integer><key>tech-type-mask</key><integer>" +
           std::to_string(techMask) +
           "</integer><key>username</key><string>user1</string><key>password</key><string>" + password +
           "</string><key>apn</key><string>" + apn + "</string></dict>";
}

// Service i gets the id "svc" followed by i, and ServiceOrder lists the ids in the order of the
// vector, so a test can predict the order of the results. Without withId just the ServiceID field
// is left out; the record still stands under its id and is found.
std::vector<uint8_t> prefs(const std::vector<ServiceSpec>& services) {
    std::string order, records;
    for (size_t i = 0; i < services.size(); ++i) {
        const std::string id = "svc" + std::to_string(i);
        order += "<string>" + id + "</string>";
        records += "<key>" + id + "</key><dict>" +
                   (services[i].withId ? "<key>ServiceID</key><string>" + id + "</string>" : "") +
                   "<key>Interface</key><dict><key>Type</key><string>" + services[i].type +
                   "</string><key>Configuration</key><dict>" + services[i].config + "</dict></dict></dict>";
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                      "<key>CurrentSet</key><string>s</string><key>Sets</key><dict><key>s</key><dict>"
                      "<key>ServiceOrder</key><array>" +
                      order + "</array></dict></dict><key>NetworkServices</key><dict>" + records +
                      "</dict></dict></plist>";
    return std::vector<uint8_t>(xml.begin(), xml.end());
}

class ApnTest : public ::testing::Test {
protected:
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    // Without this a configuration set by one test would stay for the next, and the test of the
    // simulated device's own fixture, which sets none, would read the wrong one.
    void TearDown() override { pvsim::setNetworkConfiguration(std::nullopt); }
};

} // namespace

TEST_F(ApnTest, TheSimulatedDeviceFixtureHasOneInternetApn) {
    auto apns = QJGpsUtilities::getAllowedWcdmaInternetApns();
    ASSERT_EQ(apns.size(), 1u);
    EXPECT_EQ(apns[0].apn, "internet.sim");
    EXPECT_EQ(apns[0].typeMask, 1u);
    EXPECT_TRUE(log.contains("SUPL: numServices, 1"));
}

TEST_F(ApnTest, ServicesAreKeptOrSkippedByTheirSetup) {
    // Starts from a setup that would be kept and cuts out AllowNetworkAccess, so the missing key
    // is the sole reason for the refusal.
    std::string noAccess = setup(1, 1, "x");
    noAccess.replace(noAccess.find("<key>AllowNetworkAccess</key><integer>1</integer>"),
                     std::string("<key>AllowNetworkAccess</key><integer>1</integer>").size(), "");
    pvsim::setNetworkConfiguration(prefs({
        {PVNetworkConfiguration::kInterfaceTypeCellularData, setup(1, 0, "unknown.tech")}, // kept: tech 0
        {PVNetworkConfiguration::kInterfaceTypeCellularData, setup(1, 2, "no.umts")},      // refused
        {PVNetworkConfiguration::kInterfaceTypeCellularData, setup(2, 1, "no.internet")},  // refused
        {PVNetworkConfiguration::kInterfaceTypeCellularData, noAccess},                    // taken as 0
        {"com.veltrix.wifi", setup(1, 1, "wifi")},                                         // silently
        {PVNetworkConfiguration::kInterfaceTypeCellularData, setup(3, 1, "both.bits")},    // kept
        {PVNetworkConfiguration::kInterfaceTypeCellularData, setup(1, 1, "no.id"), false}, // no id
        {PVNetworkConfiguration::kInterfaceTypeCellularData, ""},                          // no keys
    }));
    auto apns = QJGpsUtilities::getAllowedWcdmaInternetApns();
    ASSERT_EQ(apns.size(), 2u);
    EXPECT_EQ(apns[0].apn, "unknown.tech");
    EXPECT_EQ(apns[1].apn, "both.bits");
    // These lines tell the skipped services apart, as the result shows only that they are absent.
    // The type-mask line with 3 comes from "both.bits".
    for (const char* line :
         {"SUPL: kTechCBUnknown", "SUPL: not kTechCBUMTS", "SUPL: no internet access", "not found in nvp",
          "SUPL: networkAccess false", "SUPL: nullptr serviceId", "SUPL: no keys in interfaceConfigDict!",
          "SUPL: type-mask,3[0x3],(00000000000000000000000000000011)", "SUPL: bit 0, "})
        EXPECT_TRUE(log.contains(line)) << line;
    // The password is read before the masks are tested, so this covers the refused "no.umts" and
    // "no.internet" as well as the two kept services.
    EXPECT_FALSE(log.contains("s3cret-pw"));

    QJQmiClientManager_Type::SuplApnProfiles profile;
    QJGpsUtilities::makeSuplApnProfile(profile, {"a", 1, 0});
    EXPECT_EQ(profile.pdnType, 0);
    // One profile is filled three times, which shows that each call overwrites the fields left by
    // the one before.
    QJGpsUtilities::makeSuplApnProfile(profile, {"b", 3, 0});
    EXPECT_EQ(profile.pdnType, 2);
    EXPECT_EQ(profile.apnName, "b");
    QJGpsUtilities::makeSuplApnProfile(profile, {"c", 2, 0});
    EXPECT_EQ(profile.pdnType, 1);
    EXPECT_EQ(profile.apn, 0);
}

// Every allowed entry has the Internet bit; SUPL prefers the first that names UMTS (tech bit 0) over one
// whose technology is unknown, and falls back to the first entry.
TEST_F(ApnTest, SuplTakesTheFirstUmtsApnElseTheFirst) {
    // Starts as true so that the check below proves the function clears the flag even for an empty
    // list.
    bool isFallback = true;
    EXPECT_EQ(QJGpsUtilities::preferredSuplApn({}, &isFallback), nullptr);
    EXPECT_FALSE(isFallback);
    struct Case {
        std::vector<QJGpsUtilities::ApnInfo> apns;
        const char* chosen;
        bool fallback;
    } cases[] = {
        {{{"unknown.tech", 1, 0}, {"umts", 3, 1}, {"umts.too", 1, 3}}, "umts", false},
        {{{"umts", 1, 1}, {"unknown.tech", 1, 0}}, "umts", false},
        {{{"unknown.tech", 1, 0}, {"other", 3, 0}}, "unknown.tech", true},
    };
    // No case has an empty list, so the returned pointer can be dereferenced. In the first case
    // both "umts" (1) and "umts.too" (3) have bit 0 set, and the earlier one wins.
    for (const auto& c : cases) {
        EXPECT_EQ(QJGpsUtilities::preferredSuplApn(c.apns, &isFallback)->apn, c.chosen) << c.chosen;
        EXPECT_EQ(isFallback, c.fallback) << c.chosen;
    }
}

// From the network configuration to the profile handed to the baseband.
TEST_F(ApnTest, TheProfileComesFromTheFirstUmtsServiceOfTheConfiguration) {
    pvsim::setNetworkConfiguration(prefs({
        {PVNetworkConfiguration::kInterfaceTypeCellularData, setup(1, 0, "unknown.tech")},
        {PVNetworkConfiguration::kInterfaceTypeCellularData, setup(3, 1, "umts.sim")},
    }));
    const auto apns = QJGpsUtilities::getAllowedWcdmaInternetApns();
    ASSERT_EQ(apns.size(), 2u);
    // The chosen entry lies inside apns, which therefore has to outlive its use below.
    const QJGpsUtilities::ApnInfo* chosen = QJGpsUtilities::preferredSuplApn(apns);
    ASSERT_NE(chosen, nullptr);
    QJQmiClientManager_Type::SuplApnProfiles profile;
    QJGpsUtilities::makeSuplApnProfile(profile, *chosen);
    EXPECT_EQ(profile.apnName, "umts.sim");
    EXPECT_EQ(profile.pdnType, 2);
    EXPECT_EQ(profile.apn, 0);
}

TEST_F(ApnTest, MissingPreferencesGiveNothingWithTheirLine) {
    // An empty byte vector stands for preferences that cannot be read, unlike std::nullopt, which
    // clears the override.
    pvsim::setNetworkConfiguration(std::vector<uint8_t>());
    EXPECT_TRUE(QJGpsUtilities::getAllowedWcdmaInternetApns().empty());
    EXPECT_TRUE(log.contains("SUPL: network preferences unavailable"));
    // The three failures follow the order in which the reader gets on: here the list parses, but
    // the set that CurrentSet names does not exist.
    const std::string noSet =
        "<plist version=\"1.0\"><dict><key>CurrentSet</key><string>x</string></dict></plist>";
    pvsim::setNetworkConfiguration(std::vector<uint8_t>(noSet.begin(), noSet.end()));
    EXPECT_TRUE(QJGpsUtilities::getAllowedWcdmaInternetApns().empty());
    EXPECT_TRUE(log.contains("SUPL: cannot copy prefs"));
    // Now the set "x" exists but there is no NetworkServices dictionary, so the reader gets one
    // step further before it gives up.
    const std::string noServices = "<plist version=\"1.0\"><dict><key>CurrentSet</key><string>x</string>"
                                   "<key>Sets</key><dict><key>x</key><dict/></dict></dict></plist>";
    pvsim::setNetworkConfiguration(std::vector<uint8_t>(noServices.begin(), noServices.end()));
    EXPECT_TRUE(QJGpsUtilities::getAllowedWcdmaInternetApns().empty());
    EXPECT_TRUE(log.contains("SUPL: cannot copy services"));
}

TEST_F(ApnTest, MaskInspectionNamesBitsAndUnknownOnes) {
    QJGpsUtilities::inspectPdnTypeMask(0x80000001u);
    // The mask is printed as a signed number first: 0x80000001 is -2147483648 + 1. Bit 0 is within
    // the 23 known bits, and bit 31 is left over as 0x80000000.
    EXPECT_TRUE(log.contains("SUPL: pdnTypeMask, -2147483647 [0x80000001]"));
    EXPECT_TRUE(log.contains("SUPL: bit 0, "));
    EXPECT_TRUE(log.contains("SUPL: unknown bits: 0x80000000"));
    // Bit 22 is the last valid index. Its name comes from the resource table, so this also fails
    // when the table cannot be loaded.
    EXPECT_STREQ(QJGpsUtilities::pdnTypeName(22), "End");
    EXPECT_EQ(QJGpsUtilities::pdnTypeName(23), nullptr);
}

TEST(GpsServingCellTest, TheFirstValidServingCell) {
    QJTelephonyService_Type::Cell gsm;
    gsm.MCC = 310;
    gsm.MNC = 410;
    gsm.LAC = 1;
    gsm.CI = 7;
    QJCell neighbour(gsm, QJTelephonyService_Type::RadioAccessTechnology(0));
    neighbour.setCellType(QJTelephonyService_Type::kCellMonitorTypeNeighbor);
    EXPECT_FALSE(QJGpsUtilities::findServingCell({neighbour}).has_value());
    EXPECT_FALSE(QJGpsUtilities::findServingCell({QJCell()}).has_value());
    // Built from the same cell data as the neighbour but with access technology 2 instead of 0, so
    // the last check can tell which of the two was returned.
    QJCell serving(gsm, QJTelephonyService_Type::RadioAccessTechnology(2));
    serving.setCellType(QJTelephonyService_Type::kCellMonitorTypeServing);
    ASSERT_TRUE(serving.isValid());
    auto found = QJGpsUtilities::findServingCell({neighbour, serving});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(int(found->getRat()), 2);
}

// Arbitrary bytes and mangled preferences never crash the reader; what it keeps is what it was given.
TEST_F(ApnTest, RandomPreferencesAreReadSafely) {
    // The fixed seed makes each run produce the same 300 inputs, so a failure can be repeated.
    std::mt19937 random(63);
    const std::vector<uint8_t> base =
        prefs({{PVNetworkConfiguration::kInterfaceTypeCellularData, setup(3, 1, "a")}});
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes = base;
        const int edits = 1 + int(random() % 8);
        for (int e = 0; e < edits; ++e)
            bytes[random() % bytes.size()] = uint8_t(random());
        // In every third round, starting with round 0, the list is also cut to a random length
        // from 0 to one byte less than the full size.
        if (round % 3 == 0)
            bytes.resize(random() % bytes.size());
        auto snapshot = PVNetworkConfiguration::parse(bytes.data(), bytes.size());
        for (const auto& apn : QJGpsUtilities::allowedWcdmaInternetApns(snapshot))
            EXPECT_TRUE(apn.typeMask & 1u);
    }
}
