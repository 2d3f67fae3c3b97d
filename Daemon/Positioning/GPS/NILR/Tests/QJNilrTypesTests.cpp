// The shared network-initiated location types: the texts of results, protocols and methods, the 3GPP
// code conversions at their ends, and the status line of a fresh record.
#include "Daemon/Positioning/GPS/NILR/QJNilrTypes.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// For results and statuses the table crosses the last named value: 25 is still "DecodeError" while
// 26 is unknown, and status 2 is "End" while 3 is unknown. The value -1 is an unknown result, yet
// protocols and methods have a name of their own for it, "kUnknown".
TEST(QJNilrTypesTests, TextsOfValuesAndTheirUnknowns) {
    struct Case {
        const char* (*fn)(int32_t);
        int32_t value;
        const char* text;
    };
    const Case cases[] = {
        {QJNilrTypes::resultToString, 0, "None"},
        {QJNilrTypes::resultToString, 1, "Success"},
        {QJNilrTypes::resultToString, 22, "HslpAddressMismatch"},
        {QJNilrTypes::resultToString, 25, "DecodeError"},
        {QJNilrTypes::resultToString, 26, "ResultUnknown"},
        {QJNilrTypes::resultToString, -1, "ResultUnknown"},
        {QJNilrTypes::statusToString, 2, "End"},
        {QJNilrTypes::statusToString, 3, "StatusUnknown"},
        {QJNilrTypes::posProtocolToString, -1, "kUnknown"},
        {QJNilrTypes::posProtocolToString, 2, "Lpp"},
        {QJNilrTypes::posProtocolToString, 4, "ProtocolUnknown"},
        {QJNilrTypes::methodTypeToString, -1, "kUnknown"},
        {QJNilrTypes::methodTypeToString, 1, "MSB"},
        {QJNilrTypes::methodTypeToString, 3, "MethodUnknown"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.fn(c.value), c.text) << c.value;
}

TEST(QJNilrTypesTests, CodeConversionsAtTheirEnds) {
    EXPECT_DOUBLE_EQ(QJNilrTypes::horizontalUncertaintyFromCode(0), 0.0);
    EXPECT_DOUBLE_EQ(QJNilrTypes::altitudeUncertaintyFromCode(0), 0.0);
    EXPECT_NEAR(QJNilrTypes::horizontalUncertaintyFromCode(127), 1.8e6, 0.01e6);
    // The uncertainty grows as 10 * (1.1^code - 1) metres: code 20 gives 10 * (6.7275 - 1), about
    // 57.27. The altitude curve below is 45 * (1.025^code - 1), so code 10 gives about 12.6.
    EXPECT_NEAR(QJNilrTypes::horizontalUncertaintyFromCode(20), 57.27, 0.01);
    EXPECT_NEAR(QJNilrTypes::altitudeUncertaintyFromCode(10), 45.0 * (1.2800845 - 1.0), 1e-4);
    // 8388607 is 2^23 - 1, the largest magnitude that 23 bits hold, so it must land on the pole,
    // and its negative on the -180 degree meridian.
    EXPECT_NEAR(QJNilrTypes::latitudeFromCode(8388607), 90.0, 1e-9);
    EXPECT_NEAR(QJNilrTypes::longitudeFromCode(-8388607), -180.0, 1e-9);
    EXPECT_DOUBLE_EQ(QJNilrTypes::longitudeFromCode(0), 0.0);
}

TEST(QJNilrTypesTests, FreshStatusLogsZeroTtffAndStandaloneWithPrivateCoordinates) {
    pvtest::LogCapture logs;
    QJNilrTypes::SessionStatus status;
    status.log("Cplane");
    // This text is a prefix of the refLat text expected once private values are shown, so it would
    // also catch the coordinate here.
    EXPECT_FALSE(logs.contains("refLat,-1.0")); // coordinates are private
    logs.clear();
    PVLogSetShowPrivate(true);
    status.log("Cplane");
    PVLogSetShowPrivate(false);
    EXPECT_TRUE(logs.contains("#nilr,NilrDbg,Cplane,None,sessionId,0,proto,Rrlp,method,Standalone,result,None,"));
    EXPECT_TRUE(logs.contains(",start,-1.00,end,-1.00,ttff,0.0,"));
    EXPECT_TRUE(logs.contains(",refLat,-1.00000000,"));
}

} // namespace
