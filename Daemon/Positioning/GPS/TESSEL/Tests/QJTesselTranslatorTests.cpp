// The translator's enumeration tables, one table of cases per enumeration and direction: the mapped
// values, what an unknown value does to the target, and the line it logs; a null argument ends the
// process before the target is written.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselTranslator.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace cp = gnss::Emergency::Cplane;
using QJTesselTranslator::translate;

// Differs from every mapped value in the tables below, so finding it after a translation means
// that the target was not written.
constexpr int32_t kUntouched = 12345; // what the caller put in the target
// The value the strict outgoing tables write for an unknown source, spelled 2147483647 in the
// tests of the whole answers.
constexpr int32_t kBig = kQBXEnumInvalid;

// Both enumerations are held as plain integers so that one table type serves every pair, including
// numbers that neither enumeration defines.
struct Case {
    int32_t from;
    int32_t expected;
    const char* logged; // the level of the expected line, or nullptr for none
};

// Runs every case of one conversion: the target starts as kUntouched.
template <class From, class To> void check(const char* name, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name) + " from " + std::to_string(c.from));
        // A new capture for each case keeps the lines of earlier cases out of the counts below.
        pvtest::LogCapture logs;
        const From from = From(c.from);
        To to = To(kUntouched);
        translate(&from, &to);
        EXPECT_EQ(int32_t(to), c.expected);
        const size_t lines = logs.count("Unhandled enum value," + std::to_string(c.from));
        // No level means that the case must stay silent about its value, even where the target is
        // left unwritten or a default is chosen.
        if (c.logged == nullptr) {
            EXPECT_EQ(lines, 0u);
        } else {
            EXPECT_EQ(lines, 1u);
            // The text is compared as a string, since comparing the pointers would compare
            // addresses. Anything other than "fault" is taken as the error level.
            const PVLogType type = std::string(c.logged) == "fault" ? kPVLogTypeFault : kPVLogTypeError;
            // Counted again without the number, so a second line of this level in the category
            // would fail the case even if it carried another value.
            EXPECT_EQ(logs.count("Unhandled enum value", {.category = "Gnss", .type = type}), 1u);
        }
    }
}

// Most tables here answer an unknown value with a fault line and leave the target as it was. The
// pos protocol and the cell-time-stamp network behave differently, and their last cases pin that
// down.
TEST(QJTesselTranslatorEnumTests, Incoming) {
    check<QBXLpSessionProtocol, cp::SessionProtocol>(
        "session protocol",
        {{0, 0, nullptr}, {3, 3, nullptr}, {7, kUntouched, "fault"}, {-1, kUntouched, "fault"}});
    // An unknown protocol is passed on by number: 7 arrives as 7 with an error line, so code
    // behind this translation can meet a value outside the enumeration.
    check<QBXLpPosProtocol, cp::PosProtocol>(
        "pos protocol", {{0, 0, nullptr}, {2, 2, nullptr}, {3, 3, nullptr}, {7, 7, "error"}});
    check<QBXLpMethodType, cp::MethodType>("method",
                                           {{0, 0, nullptr}, {2, 2, nullptr}, {3, kUntouched, "fault"}});
    // 3 is a known value that means no usable network, so it maps to the invalid network silently;
    // 4 is unknown and faults.
    check<QBXClsNetworkType, cp::ClsNetworkType>("cell-location network",
                                                 {{0, cp::kClsGeranNetwork, nullptr},
                                                  {1, cp::kClsUtranNetwork, nullptr},
                                                  {2, cp::kClsEutranNetwork, nullptr},
                                                  {3, cp::kClsInvalidNetwork, nullptr},
                                                  {4, kUntouched, "fault"}});
    // The source numbers have a gap: 0 to 3 and then 254 and 255, which both become kNoInfo. 4 is
    // the first number inside the gap and faults.
    check<QBXLpGpsDopplerUncertExt, cp::GpsDopplerUncMpsExt>("doppler extension",
                                                             {{0, cp::k60, nullptr},
                                                              {3, cp::k120, nullptr},
                                                              {254, cp::kNoInfo, nullptr},
                                                              {255, cp::kNoInfo, nullptr},
                                                              {4, kUntouched, "fault"}});
    check<QBXLpIs801LocationIndStatus, cp::Is801LocationIndStatus>(
        "is801 status", {{0, 0, nullptr}, {1, 1, nullptr}, {2, kUntouched, "fault"}});
    check<QBXLpFixType, cp::Is801FixType>("is801 fix", {{1, 1, nullptr}, {2, kUntouched, "fault"}});
    check<QBXLpDiscardedPosMsgType, cp::DiscardedPosMsgType>(
        "discarded",
        {{0, 0, nullptr}, {6, cp::DiscardedPosMsgTypeTestUpdateLocation, nullptr}, {7, kUntouched, "fault"}});
    check<QBXLpLocationRequestStatus, cp::LocationRequestStatus>(
        "request status", {{1, 1, nullptr}, {-1, kUntouched, "fault"}});
    // 2 and the enumeration's invalid marker both become the invalid network. An unknown 3 leaves
    // the target alone without any line, unlike the cell-location table above.
    check<QBXCtsNetworkType, cp::ClsNetworkType>("cell-time-stamp network",
                                                 {{0, cp::kClsEutranNetwork, nullptr},
                                                  {1, cp::kClsCdmaNetwork, nullptr},
                                                  {2, cp::kClsInvalidNetwork, nullptr},
                                                  {kBig, cp::kClsInvalidNetwork, nullptr},
                                                  {3, kUntouched, nullptr}});
}

// An unknown value's legacy line carries the signature of the translation that met it, not the table
// walk's that wrote it.
TEST(QJTesselTranslatorEnumTests, ALegacyLineCarriesItsTranslationsSignature) {
    // One incoming and one outgoing translation are run with different unknown values, 7 and 9, so
    // that each line can be found by its number in the same capture.
    QJLegacyLineCapture legacy;
    const QBXLpSessionProtocol in = QBXLpSessionProtocol(7);
    cp::SessionProtocol session = cp::SessionProtocol(kUntouched);
    translate(&in, &session);
    const cp::PosProtocol out = cp::PosProtocol(9);
    QBXLpPosProtocol pos = QBXLpPosProtocol(0);
    translate(&out, &pos);
    const std::vector<std::string> incoming = legacy.signaturesOf("Unhandled enum value,7");
    // Must be an ASSERT: the lines below index the first element, which does not exist if nothing
    // was logged.
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_NE(incoming[0].find("QJTesselTranslator::translate("), std::string::npos) << incoming[0];
    EXPECT_NE(incoming[0].find("QBXLpSessionProtocol"), std::string::npos) << incoming[0];
    const std::vector<std::string> outgoing = legacy.signaturesOf("Unhandled enum value,9");
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_NE(outgoing[0].find("QJTesselTranslator::translate("), std::string::npos) << outgoing[0];
    EXPECT_NE(outgoing[0].find("PosProtocol"), std::string::npos) << outgoing[0];
    // The signature must be that of the public translation; a helper with "convert" in its name
    // must not appear in it.
    EXPECT_EQ(outgoing[0].find("convert"), std::string::npos) << outgoing[0];
}

// Three answers to an unknown value occur here: the strict tables write kBig and log an error, the
// filtering ones silently keep the target, and the cell-time-stamp network and the result write a
// value without logging.
TEST(QJTesselTranslatorEnumTests, Outgoing) {
    check<cp::SessionProtocol, QBXLpSessionProtocol>(
        "session protocol", {{0, 0, nullptr}, {3, 3, nullptr}, {-1, kBig, "error"}, {9, kBig, "error"}});
    check<cp::PosProtocol, QBXLpPosProtocol>("pos protocol", {{1, 1, nullptr}, {-1, kBig, "error"}});
    check<cp::FixType, QBXLpFixType>("fix", {{0, 0, nullptr}, {1, 1, nullptr}, {-1, kBig, "error"}});
    check<cp::LcsGanssId, QBXSsLcsGanssId>(
        "lcs ganss id", {{0, 0, nullptr}, {4, 4, nullptr}, {cp::kLcsGanssIdInvalid, kBig, "error"}});
    check<cp::GnssTimeId, QBXLpGnssTimeId>(
        "gnss time id", {{0, 0, nullptr}, {3, 3, nullptr}, {4, 255, nullptr}, {5, kUntouched, nullptr}});
    // CDMA and the invalid network both go out as 3, which the incoming table reads as invalid, so
    // CDMA does not survive a round trip.
    check<cp::ClsNetworkType, QBXClsNetworkType>("cell-location network",
                                                 {{cp::kClsInvalidNetwork, 3, nullptr},
                                                  {cp::kClsGeranNetwork, 0, nullptr},
                                                  {cp::kClsUtranNetwork, 1, nullptr},
                                                  {cp::kClsEutranNetwork, 2, nullptr},
                                                  {cp::kClsCdmaNetwork, 3, nullptr},
                                                  {5, kUntouched, nullptr}});
    // -1 and 2 both give 2, so an unknown state is a mapped case here; 3 is the first value that
    // leaves the target alone.
    check<cp::ClsModemState, QBXClsModemState>(
        "modem state",
        {{-1, 2, nullptr}, {0, 0, nullptr}, {1, 1, nullptr}, {2, 2, nullptr}, {3, kUntouched, nullptr}});
    // The accepted codes are not one range: 2 is refused although 1 and 5 are accepted, and 255 is
    // accepted although 11 is not. A simple upper bound could not replace the table.
    check<cp::ShapeType, QBXLpShapeType>("shape", {{0, 0, nullptr},
                                                   {1, 1, nullptr},
                                                   {2, kUntouched, nullptr},
                                                   {5, 5, nullptr},
                                                   {10, 10, nullptr},
                                                   {255, 255, nullptr},
                                                   {11, kUntouched, nullptr}});
    check<cp::VelocityType, QBXLpVelocityType>(
        "velocity", {{3, 3, nullptr}, {4, kUntouched, nullptr}, {255, 255, nullptr}});
    check<cp::MultipathIndicator, QBXLpMultipathIndicator>("multipath",
                                                           {{4, 4, nullptr}, {5, kUntouched, nullptr}});
    check<cp::GanssId, QBXLpGanssId>("ganss id", {{5, 5, nullptr}, {6, kUntouched, nullptr}});
    // An unknown 9 overwrites the target with 0, the number of EUTRAN, instead of keeping it.
    // GERAN and UTRAN go out as 2 and would come back as the invalid network.
    check<cp::ClsNetworkType, QBXCtsNetworkType>("cell-time-stamp network",
                                                 {{cp::kClsInvalidNetwork, 2, nullptr},
                                                  {cp::kClsGeranNetwork, 2, nullptr},
                                                  {cp::kClsUtranNetwork, 2, nullptr},
                                                  {cp::kClsEutranNetwork, 0, nullptr},
                                                  {cp::kClsCdmaNetwork, 1, nullptr},
                                                  {9, 0, nullptr}});
    // Result codes pass through by number: 77 arrives as 77 and nothing is logged.
    check<cp::ErrorCodes, QBXLpResult>("result", {{0, 0, nullptr}, {-14, -14, nullptr}, {77, 77, nullptr}});
}

TEST(QJTesselTranslatorDeathTest, NullArgumentEndsTheProcessBeforeAnyWrite) {
    // The threadsafe style starts the test binary anew for each death check instead of continuing
    // in a plain fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QBXLpSessionProtocol from = QBXLpSessionProtocol(1);
    cp::SessionProtocol to = cp::SessionProtocol(kUntouched);
    // The cast gives the null pointer a type; a bare nullptr would not say which translate
    // overload is meant.
    EXPECT_DEATH(translate(&from, static_cast<cp::SessionProtocol*>(nullptr)), "Assertion failed");
    EXPECT_DEATH(translate(static_cast<const QBXLpSessionProtocol*>(nullptr), &to), "Assertion failed");
    // The process ends naming the translation, whichever overload it was.
    EXPECT_DEATH(translate(&from, static_cast<cp::SessionProtocol*>(nullptr)),
                 "QJTesselTranslator\\.cpp:[0-9]+: assertion failure in translate\n");
    EXPECT_EQ(int32_t(to), kUntouched);
}

} // namespace
