// The translation of the network's assistance: all 16 array elements whatever the satellite count,
// the parts the daemon does not carry left out, the session triple from its own record, and the cell
// fine-time result and network type.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselTranslator.h"

#include "Daemon/Positioning/GPS/TESSEL/Tests/TesselTestRecords.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

namespace cp = gnss::Emergency::Cplane;
using QJTesselTranslator::translate;

using tesseltest::zeroed;

// The assistance records hold no session of their own, so translate takes it as a separate
// argument. Protocol 0 becomes kSessionCplane, positioning protocol 2 becomes kLpp, and the id 41
// is copied as it is.
const QBXLpSessionInfo kSession{QBXLpSessionProtocol(0), QBXLpPosProtocol(2), 41};

TEST(QJTesselTranslatorAssistanceTests, ReferenceTimeFillsAllSixteenTowAssistElements) {
    auto from = zeroed<QJQBXLpGpsReferenceTime>();
    from.instance = 1;
    from.gpsTow = 345600;
    from.gpsWeek = 2300;
    from.gpsTimeUncertainty = 7;
    // The count is well below 16 on purpose. It is copied as plain data and must not limit the
    // loop over the array, since readers of the result may look at any element.
    from.nrOfSats = 3;
    from.gpsWeekCycleNumber = 2;
    from.cellTimeAssistance.networkType = QBXClsNetworkType(2);
    std::memset(from.cellTimeAssistance.cellTimeData, 0xEE, sizeof from.cellTimeAssistance.cellTimeData);
    for (int i = 0; i < 16; ++i) {
        // The values depend on the index, so a shifted or repeated element is noticed: element 5
        // must arrive with tlmMsg 105, satId 6 and alert 1.
        from.towAssist[i].tlmMsg = uint16_t(100 + i);
        from.towAssist[i].satId = uint8_t(i + 1);
        from.towAssist[i].antiSpoof = 1;
        from.towAssist[i].alert = uint32_t(i % 2);
        from.towAssist[i].tlmReserved = 3;
    }
    cp::GpsReferenceTimeFromModem to;
    translate(&from, &kSession, &to);
    EXPECT_EQ(to.instance, 1u);
    EXPECT_EQ(to.gpsTow, 345600u);
    EXPECT_EQ(to.gpsWeek, 2300);
    EXPECT_EQ(to.gpsTimeUncertainty, 7);
    EXPECT_EQ(to.nrOfSats, 3);
    EXPECT_EQ(to.gpsWeekCycleNumber, 2);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(to.towAssist[i].tlmMsg, 100 + i) << i;
        EXPECT_EQ(to.towAssist[i].satId, i + 1) << i;
        EXPECT_EQ(to.towAssist[i].antiSpoof, 1u) << i;
        EXPECT_EQ(to.towAssist[i].alert, uint32_t(i % 2)) << i;
        EXPECT_EQ(to.towAssist[i].tlmReserved, 3) << i;
    }
    EXPECT_EQ(to.sessionInfo.sessionProtocol, cp::SessionProtocol::kSessionCplane);
    EXPECT_EQ(to.sessionInfo.posProtocol, cp::PosProtocol::kLpp);
    EXPECT_EQ(to.sessionInfo.sessionId, 41u);
}

TEST(QJTesselTranslatorAssistanceTests, ReferenceLocationCopiesTheNetworkEncoding) {
    // The values follow the member order of the record, starting with the instance and the shape
    // type. Latitude and longitude stay in the network's integer encoding: 0x7FFFFF arrives as
    // 8388607 with no scaling to degrees, and the longitude keeps its sign.
    const QJQBXLpGpsReferenceLocation from{1, 9, 1, 1200, 0x7FFFFF, -0x400000, 1, 10, 9, 45, 12, 68};
    cp::ReferenceLocationFromModem to;
    translate(&from, &kSession, &to);
    EXPECT_EQ(to.instance, 1u);
    EXPECT_EQ(to.shapeType, 9);
    EXPECT_EQ(to.hemisphere, 1);
    EXPECT_EQ(to.altitude, 1200);
    EXPECT_EQ(to.latitude, 0x7FFFFFu);
    EXPECT_EQ(to.longitude, -0x400000);
    EXPECT_EQ(to.directionOfAlt, 1);
    EXPECT_EQ(to.semiMajorUncert, 10);
    EXPECT_EQ(to.semiMinorUncert, 9);
    EXPECT_EQ(to.majorAxis, 45);
    EXPECT_EQ(to.altUncert, 12);
    EXPECT_EQ(to.confidence, 68);
    EXPECT_EQ(to.sessionInfo.sessionId, 41u);
}

TEST(QJTesselTranslatorAssistanceTests, NavigationModelCopiesEveryEphemerisMember) {
    auto from = zeroed<QJQBXLpGpsNavigationModel>();
    from.instance = 0;
    from.nrOfSats = 1;
    // The last element is filled while the satellite count is 1, so a copy that stopped at the
    // count would leave all the expectations on it unmet.
    QBXLpGpsEphemeris& e = from.ephemeris[15]; // past the satellite count
    e.af0 = -1;
    e.omegaDot = -8;
    // The largest 16-bit value must arrive as 65535 and not as -1, while the small negative
    // numbers around it check that signed members keep their sign when they are widened.
    e.toc = 0xFFFF;
    e.cus = -15;
    e.toe = 7200;
    e.idot = -20;
    e.svHealth = 63;
    e.af2 = -2;
    e.codeOnL2 = 2;
    e.l2PFlag = 1;
    e.tgd = -9;
    e.fitFlag = 1;
    e.aodo = 31;
    e.reserved4 = 0xABCDEF01;
    cp::GpsNavigationModelFromModem to;
    translate(&from, &kSession, &to);
    const cp::GpsEphemerisFromModem& t = to.ephemeris[15];
    EXPECT_EQ(to.nrOfSats, 1);
    EXPECT_EQ(t.af0, -1);
    EXPECT_EQ(t.omegaDot, -8);
    EXPECT_EQ(t.toc, 0xFFFF);
    EXPECT_EQ(t.cus, -15);
    EXPECT_EQ(t.toe, 7200);
    EXPECT_EQ(t.idot, -20);
    EXPECT_EQ(t.svHealth, 63);
    EXPECT_EQ(t.af2, -2);
    EXPECT_EQ(t.codeOnL2, 2);
    EXPECT_EQ(t.l2PFlag, 1u);
    EXPECT_EQ(t.tgd, -9);
    EXPECT_EQ(t.fitFlag, 1u);
    EXPECT_EQ(t.aodo, 31);
    EXPECT_EQ(t.reserved4, 0xABCDEF01u);
}

TEST(QJTesselTranslatorAssistanceTests, AcquisitionCarriesOnlyTheCellTimeNetworkType) {
    pvtest::LogCapture logs;
    auto from = zeroed<QJQBXLpGpsAcquisitionAssistance>();
    from.instance = 1;
    from.gpsTow = 5000;
    from.nrOfSats = 2;
    from.confidence = 90;
    from.cellTimeAssistance.networkType = QBXClsNetworkType(2); // E-UTRAN
    std::memset(from.cellTimeAssistance.cellTimeData, 0x11, sizeof from.cellTimeAssistance.cellTimeData);
    // The final member, 254, is the code that becomes kNoInfo. The other values follow the
    // record's order, with code phase and Doppler first and the satellite id and elevation bits
    // near the end.
    from.acquisition[0] = {1023, -500, 3, 4, 5, 6, 7, 0, 359, 80, 12, 1, 2, QBXLpGpsDopplerUncertExt(254)};
    from.acquisition[1].dopplerUncerExt = QBXLpGpsDopplerUncertExt(9); // outside the table
    cp::GpsAcqAssistanceFromModem to;
    // These two presets show what translation leaves alone. The cell data was filled with 0x11
    // bytes, so a copy would replace both the 77 and the initial 0 of physicalCellId; k120 stands
    // for a value the caller already had.
    to.cellTimeAssistance.cellTimeData.earfcn = 77;
    to.acquisition[1].dopplerUncerExt = cp::k120;
    translate(&from, &kSession, &to);
    EXPECT_EQ(to.instance, 1u);
    EXPECT_EQ(to.gpsTow, 5000u);
    EXPECT_EQ(to.nrOfSats, 2);
    EXPECT_EQ(to.confidence, 90);
    EXPECT_EQ(to.cellTimeAssistance.cellTimeAssistanceType, cp::kClsEutranNetwork);
    EXPECT_EQ(to.cellTimeAssistance.cellTimeData.earfcn, 77u);
    EXPECT_EQ(to.cellTimeAssistance.cellTimeData.physicalCellId, 0u);
    const cp::GpsAcqElementFromModem& a = to.acquisition[0];
    EXPECT_EQ(a.codePhase, 1023);
    EXPECT_EQ(a.doppler0, -500);
    EXPECT_EQ(a.doppler1, 3);
    EXPECT_EQ(a.codePhaseSearchWindow, 7);
    EXPECT_EQ(a.azimuth, 359);
    EXPECT_EQ(a.elevation, 80);
    EXPECT_EQ(a.satId, 12);
    EXPECT_EQ(a.elevationLsb, 2);
    EXPECT_EQ(a.dopplerUncerExt, cp::kNoInfo);
    EXPECT_EQ(to.acquisition[1].dopplerUncerExt, cp::k120);
    // One line is expected because only element 1 holds a code outside the table. The untouched
    // elements hold 0, which is a known code and becomes k60.
    EXPECT_EQ(logs.count("Unhandled enum value,9", {.type = kPVLogTypeFault}), 1u);
    // Element 2 lies beyond the satellite count of 2, so this also shows that conversion runs over
    // the array regardless of the count.
    EXPECT_EQ(to.acquisition[2].dopplerUncerExt, cp::k60); // a zeroed element converts too
}

TEST(QJTesselTranslatorAssistanceTests, CellFineTimeResultAndNetworkType) {
    // Each case pairs a raw result and network type with what the daemon should see. The baseband
    // reports success as 0 and the daemon as 1, so 0 becomes 1 while both 5 and -1 become 0.
    struct Case {
        int32_t result, networkType;
        int32_t wantResult;
        cp::ClsNetworkType wantType;
    };
    const Case cases[] = {
        {0, 0, 1, cp::kClsEutranNetwork},   {5, 1, 0, cp::kClsCdmaNetwork},
        {-1, 2, 0, cp::kClsInvalidNetwork}, {0, 2147483647, 1, cp::kClsInvalidNetwork},
        {0, 7, 1, cp::kClsGeranNetwork}, // unknown: left as the caller set it, silently
    };
    for (const Case& c : cases) {
        pvtest::LogCapture logs;
        auto from = zeroed<QBXMsCellTimeStampIndCbParam>();
        from.instance = 1;
        from.result = c.result;
        // This numbering differs from the one in the assistance records: here E-UTRAN is 0 and 2
        // means invalid, whereas QBXClsNetworkType uses 2 for E-UTRAN. The two enumerations cannot
        // share a conversion.
        from.networkType = QBXCtsNetworkType(c.networkType);
        from.cellTime.eutran = {301, {}, 39150, 1023, {}};
        from.cellTime.cdma = {100, 200, 2300, {}, 15};
        cp::CellFTAssistanceFromModem to;
        // None of the known codes maps to kClsGeranNetwork, so finding it afterwards, as in the
        // case with type 7, can only mean that the member was not written.
        to.networkType = cp::kClsGeranNetwork;
        translate(from, to);
        EXPECT_EQ(to.result, c.wantResult) << c.result;
        EXPECT_EQ(to.networkType, c.wantType) << c.networkType;
        // Both parts whatever the type.
        EXPECT_EQ(to.cellTime.eutranTime.physicalCellId, 301);
        EXPECT_EQ(to.cellTime.eutranTime.earfcn, 39150u);
        EXPECT_EQ(to.cellTime.eutranTime.sfnk, 1023);
        EXPECT_EQ(to.cellTime.cdmaTime.cdmaTow.intPart, 100u);
        EXPECT_EQ(to.cellTime.cdmaTime.cdmaTow.fracPart, 200u);
        EXPECT_EQ(to.cellTime.cdmaTime.weekNum, 2300);
        EXPECT_EQ(to.cellTime.cdmaTime.absoluteRmsAcc, 15u);
        EXPECT_EQ(to.instance, 1u);
        // An unknown network type leaves no trace in the log, unlike the Doppler uncertainty code
        // above, which logs a fault. A caller can detect it only by setting the member beforehand.
        EXPECT_TRUE(logs.lines().empty());
    }
}

TEST(QJTesselTranslatorAssistanceDeathTest, NullSessionEndsTheProcessBeforeAnyWrite) {
    // In this style the child process starts the test binary afresh and runs up to the statement,
    // which avoids forking a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto from = zeroed<QJQBXLpGpsReferenceTime>();
    cp::GpsReferenceTimeFromModem to;
    EXPECT_DEATH(translate(&from, nullptr, &to), "Assertion failed");
    // The destination is checked as well as the session, so callers have to supply both. The cast
    // gives the null pointer the type of the record, which names the intended overload of
    // translate.
    EXPECT_DEATH(translate(&from, &kSession, static_cast<cp::GpsReferenceTimeFromModem*>(nullptr)),
                 "Assertion failed");
    const auto location = zeroed<QJQBXLpGpsReferenceLocation>();
    cp::ReferenceLocationFromModem locationTo;
    EXPECT_DEATH(translate(&location, nullptr, &locationTo), "Assertion failed");
}

} // namespace
