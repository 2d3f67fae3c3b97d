// The emergency session report: its reset values as the log shows them, the phone-number availability
// it accumulates, the fix source it takes from a location's type, and the names of its enumerations.
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>

using namespace Emergency;

namespace {

// Shows private values for its lifetime, so that the log can be compared with what was stored.
class ShowPrivate {
public:
    // The earlier setting is read in the initialiser, before the body changes it, so the
    // destructor can restore it and scopes can be nested.
    ShowPrivate() : fWas(PVLogShowPrivate()) { PVLogSetShowPrivate(true); }
    ~ShowPrivate() { PVLogSetShowPrivate(fWas); }

private:
    bool fWas;
};

// The largest double printed with %.8f takes 309 digits, a point and 8 decimals, 318 characters,
// so the buffer holds it without truncation.
std::string formatted(const char* format, double value) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// The capture lives only for this call, so the result holds the lines of this report and none from
// earlier logging.
std::vector<std::string> reportLines(const QJEmergencySessionReport& report) {
    pvtest::LogCapture log;
    report.logReport();
    return log.lines();
}

// The accuracy of 10 is what makes it valid; tests set it to -1 to get an invalid location of the
// same type.
QJDaemonLocation validLocation(int32_t type) {
    QJDaemonLocation location;
    location.coordinate.latitude = 37.5;
    location.coordinate.longitude = -122.25;
    location.horizontalAccuracy = 10;
    location.type = type;
    return location;
}

} // namespace

TEST(EmergencySessionReportTest, AResetReportLogsItsResetValues) {
    // Needed for the comparisons below: without it the log hides the coordinates and network codes
    // whose values are checked.
    ShowPrivate show;
    QJEmergencySessionReport report;
    const std::vector<std::string> lines = reportLines(report);
    ASSERT_EQ(lines.size(), 2u);
    // An unset coordinate is the largest double, not 0, which would be a real place. The expected
    // text is made with the same format as the log's.
    const std::string largest = formatted("%.8f", std::numeric_limits<double>::max());
    EXPECT_NE(lines[0].find("QJEmergencySessionReport part 1"), std::string::npos);
    EXPECT_NE(lines[0].find("\"lat\":" + largest + ","), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"lon\":" + largest + ","), std::string::npos);
    EXPECT_NE(lines[0].find("\"errorCode\":kUnknownError,"), std::string::npos);
    EXPECT_NE(lines[0].find("\"rat\":kRadioAccessTechnologyUnknown,"), std::string::npos);
    EXPECT_NE(lines[0].find("\"mcc\":-1,"), std::string::npos);
    EXPECT_NE(lines[1].find("QJEmergencySessionReport part 2"), std::string::npos);
    EXPECT_NE(lines[1].find("\"twinnedCapability\":kUnknown,"), std::string::npos);
    // An unknown age is 2^64 - 1, the value that -1 takes in an unsigned 64-bit field.
    EXPECT_NE(lines[1].find("\"orbitFileAge\":18446744073709551615,"), std::string::npos);
    EXPECT_NE(lines[1].find("\"phoneNumbersAvailable\":kUnknownAvailability,"), std::string::npos);

    // Filled and reset, it logs exactly as a fresh one.
    report.latitude = 1;
    report.positionValid = true;
    report.errorCode = kSuccess;
    report.rat = kRadioAccessTechnologyLTE;
    report.numValidFixesSent = 4;
    report.vesperData.isInfoValid = true;
    report.vesperData.lastReceivedWifiLocation = validLocation(kQJLocationTypeWifi);
    // Shows that the filled fields do change the log. Without this check, equal lines after reset
    // would prove nothing.
    EXPECT_NE(reportLines(report), lines);
    report.reset();
    EXPECT_EQ(reportLines(report), lines);
    // The two lines do not include the Vesper data, so its reset has to be checked on the fields
    // themselves.
    EXPECT_FALSE(report.vesperData.isInfoValid);
    EXPECT_EQ(report.vesperData.lastReceivedWifiLocation, QJDaemonLocation{});
}

// The metrics tools read the two lines by their keys: each line holds its keys once, in this order.
TEST(EmergencySessionReportTest, EachLineHoldsItsKeysInOrder) {
    // One list for each log line. The keys are matched letter for letter, subscribeMNC included,
    // so renaming or moving a key in the log fails here, as it would fail the tools that read it.
    const std::vector<std::vector<std::string>> keys = {
        {"lat", "lon", "alt", "accuracy", "verticalAccuracy", "ttff", "positionValid", "source", "methodType",
         "sessionType", "protocol", "rat", "mcc", "mnc", "sid", "nid", "requestedTimeout", "requestedAccuracy",
         "requestReportType", "transFreq", "transBW", "errorCode", "VesperEnabled", "VesperInjected",
         "VesperUsed", "sendError", "modemError", "starttime", "stoptime"},
        {"wifiAssociated", "isTwinnedDP", "isOrbitFileAvailable", "orbitFileAge", "wasNetworkReachable",
         "twinnedCapability", "nInstance", "isTwinnedVD", "isSimPresent", "subscriberMCC", "subscribeMNC",
         "satelliteReportCount", "VesperRejected", "vesperRejectReason", "numValidFixesSent",
         "numNoFixMessagesSent", "numSendSuccessForValidFix", "numSendFailForValidFixes",
         "lastHttpPostFailureCode", "phoneNumbersAvailable", "wasNILRSent", "isNWRefLocAvailable",
         "nwRefLocUncertainity", "nwRefLocDeviationFromVesper", "nwRefLocDeviationFromCellLocation",
         "nwRefLocDeviationFromFinalFix", "nwRefLocLat", "nwRefLocLon", "nwRefLocConfidence"},
    };
    const std::vector<std::string> lines = reportLines(QJEmergencySessionReport{});
    ASSERT_EQ(lines.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        size_t at = 0;
        for (const std::string& key : keys[i]) {
            // The quotes and the colon make the whole key match, so "lat" is not found inside
            // another key such as "nwRefLocLat".
            const std::string quoted = "\"" + key + "\":";
            const size_t found = lines[i].find(quoted, at);
            // An assertion, because the offset computed from found makes no sense when the key is
            // missing.
            ASSERT_NE(found, std::string::npos) << key << " after offset " << at << " in " << lines[i];
            EXPECT_EQ(lines[i].find(quoted, found + 1), std::string::npos) << key << " twice";
            // The next search begins behind this key, which is what enforces the order.
            at = found + quoted.size();
        }
        EXPECT_EQ(lines[i].find("vesperData"), std::string::npos);
    }
}

// Runs without ShowPrivate, so the log is captured as it normally appears. The values differ from
// each other, and the message names the one that leaked.
TEST(EmergencySessionReportTest, CoordinatesAndNetworkIdentitiesArePrivate) {
    QJEmergencySessionReport report;
    report.latitude = 12.3456789;
    report.longitude = -98.7654321;
    report.altitude = 123.5;
    report.mcc = 310;
    report.subscriberMCC = 311;
    report.nwRefLocLat = 45.678;
    report.vesperData.lastReceivedCellLocation = validLocation(kQJLocationTypeCell);
    pvtest::LogCapture log;
    report.logReport();
    report.logVesperData();
    // Coordinates are searched by their leading digits and without a sign, so a rounded value or
    // one printed without its minus is still found.
    for (const std::string& line : log.lines())
        for (const char* secret : {"12.345", "98.765", "123.5", "310", "311", "45.678", "37.5", "122.25"})
            EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    // Confirms that the Vesper data was logged at all; otherwise the search for hidden values
    // could pass on missing output.
    EXPECT_TRUE(log.contains("#mtx,VesperDATA"));
}

TEST(EmergencySessionReportTest, VesperDataTextListsFlagsThenLocations) {
    QJEmergencySessionReport::VesperData data;
    data.isInfoValid = true;
    data.wasLastVesperRejected = true;
    data.vesperRejectReason = 7;
    const std::string text = data.toString();
    // A prefix check that fixes the order of the flags and their form as 1 and 0, with the reject
    // reason as a plain number before the first location.
    EXPECT_EQ(text.rfind("isInfoValid,1,wasVesperInjected,0,wasLastVesperInjected,0,wasLastVesperRejected,1,"
                         "vesperRejectReason,7,lastReceivedVesperLocation,",
                         0),
              0u)
        << text;
    const size_t cell = text.find(",lastReceivedCellLocation,");
    const size_t wifi = text.find(",lastReceivedWifiLocation,");
    const size_t lac = text.find(",lastReceivedLACLocation,");
    EXPECT_NE(cell, std::string::npos);
    EXPECT_LT(cell, wifi);
    EXPECT_LT(wifi, lac);
}

// Numbers seen at different times add up: native first and companion later gives
// kNativeAndCompanion, and a later update with just one does not take the other away. An update
// with neither is the exception. It sets kUnavailable and forgets what was seen, so a native
// number after it gives kNativeNumberOnly.
TEST(EmergencySessionReportTest, PhoneNumberAvailabilityAccumulatesOverASession) {
    struct Step {
        bool native, companion;
        PhoneNumberAvailability expected;
    };
    const std::vector<std::vector<Step>> sequences = {
        {{true, false, kNativeNumberOnly}, {false, true, kNativeAndCompanion}, {false, false, kUnavailable}},
        {{false, true, kCompanionNumberOnly}, {true, false, kNativeAndCompanion}},
        {{true, true, kNativeAndCompanion},
         {true, false, kNativeAndCompanion},
         {false, true, kNativeAndCompanion}},
        {{false, false, kUnavailable}, {true, false, kNativeNumberOnly}, {true, false, kNativeNumberOnly}},
        {{false, false, kUnavailable},
         {false, true, kCompanionNumberOnly},
         {false, true, kCompanionNumberOnly}},
    };
    for (size_t i = 0; i < sequences.size(); ++i) {
        SCOPED_TRACE(i);
        // One report serves a whole sequence, because each expected value depends on the steps
        // before it.
        QJEmergencySessionReport report;
        for (const Step& step : sequences[i]) {
            report.updatePhoneNumbersAvailable(step.native, step.companion);
            EXPECT_EQ(report.phoneNumbersAvailable, step.expected);
        }
    }
}

TEST(EmergencySessionReportTest, PositionSourceFromTheLocationType) {
    struct Case {
        int32_t type;
        bool valid;
        // The starting value 0x40 tells two results apart: 0 means that the source was actively
        // cleared, 0x40 that the type was not handled and the field was left alone.
        int32_t expected; // the source before is 0x40
        bool warns;
    };
    // The type alone decides the source: an invalid GPSCoarse location still sets kSourceGnss.
    // Validity matters just for the warning, which an NMEA location gives when valid and omits
    // when invalid, while the source becomes 0 either way. Type 12 is still cleared with a
    // warning, but 13 and 200 change nothing and stay silent.
    const Case cases[] = {
        {kQJLocationTypeGPS, true, kSourceGnss, false},
        {kQJLocationTypeAccessory, true, kSourceGnss, false},
        {kQJLocationTypeGPSCoarse, false, kSourceGnss, false},
        {kQJLocationTypeWifi, true, kSourceWifi, false},
        {kQJLocationTypePipelined, true, kSourceWifi, false},
        {kQJLocationTypeWifi2, true, kSourceWifi, false},
        {kQJLocationTypeCell, true, kSourceCell, false},
        {kQJLocationTypeLAC, true, kSourceCell, false},
        {kQJLocationTypeMCC, true, kSourceCell, false},
        {kQJLocationTypeNMEA, true, 0, true},
        {kQJLocationTypeNMEA, false, 0, false},
        {kQJLocationTypeUnknown, true, 0, true},
        {kQJLocationTypeWifiLegacy, true, 0, true},
        {12, true, 0, true},
        {13, true, 0x40, false},
        {200, true, 0x40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " valid " << c.valid);
        QJEmergencySessionReport report;
        report.source = 0x40;
        QJDaemonLocation location = validLocation(c.type);
        if (!c.valid)
            location.horizontalAccuracy = -1;
        // A new capture for each case, so a warning from an earlier type cannot satisfy this one.
        pvtest::LogCapture log;
        report.setPositionSource(location);
        EXPECT_EQ(report.source, c.expected);
        EXPECT_EQ(log.contains("#Warning Valid location with unknown or obsolete type"), c.warns);
    }
}

// Checks each name function at its limits: the last known value has its name, while the value
// after it and -1 give the unhandled text. Adding an enumerator at the end therefore means raising
// lastKnown here.
TEST(EmergencySessionReportTest, NamesOfKnownAndFirstUnhandledValues) {
    struct Case {
        // A std::function lets the static member and the free functions share one table.
        std::function<std::string(int32_t)> name;
        int32_t lastKnown;
        const char* lastKnownName;
        const char* unhandled;
    };
    const Case cases[] = {
        {QJEmergencySessionReport::positionMethodToString, 10, "kNoPosition", "UnhandledMethod"},
        {QJEmergencySessionTypeName, 5, "kEED", "UnhandledSession"},
        {QJEmergencyProtocolName, 8, "kHTTPS", "UnhandledProtocol"},
        {QJEmergencyRatName, 10, "kRadioAccessTechnologyUnknown", "UnhandledRAT"},
        {QJEmergencyReportTypeName, 3, "kAreaEvent", "UnhandledReport"},
        {QJEmergencySessionResultName, 31, "kOutsideCoverageArea", "UnhandledError"},
        {QJEmergencyVesperUsageName, 2, "kVesperUsageUnused", "UnhandledVesperUsage"},
        {QJEmergencyTwinnedCapabilityName, 4, "kUnknown", "UnhandledTwinnedCapability"},
        {QJEmergencyPhoneNumberAvailabilityName, 4, "kNativeAndCompanion",
         "UnhandledPhoneNumberAvailability"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unhandled);
        EXPECT_EQ(c.name(c.lastKnown), c.lastKnownName);
        EXPECT_EQ(c.name(c.lastKnown + 1), c.unhandled);
        EXPECT_EQ(c.name(-1), c.unhandled);
    }
    // Zero is a known value with a name of its own, so the unhandled range below starts at -1. The
    // two checks after it take values from the middle, where a shifted list of names would show.
    EXPECT_EQ(QJEmergencySessionReport::positionMethodToString(0), "kUnknownMethod");
    EXPECT_EQ(QJEmergencySessionResultName(16), "kConnGenericFail");
    EXPECT_EQ(QJEmergencyRatName(6), "kRadioAccessTechnologyLTE");
}
