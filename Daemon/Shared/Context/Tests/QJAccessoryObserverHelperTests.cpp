/*
 * Runs the accessory block list over a table of accessories and checks both its answer and what it
 * logs. A parameterized test hands each row's six texts to isBlackListedAccessory while a log
 * capture is open: a blocked row must leave its rejection line, an accepted row no line. A
 * separate test checks the prefix comparison by itself, with empty and absent texts among its
 * inputs.
 */
#include "Daemon/Shared/Context/QJAccessoryObserverHelper.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Text = QJAccessoryObserverHelper::Text;

struct Accessory {
    const char* what;
    // An absent text is std::nullopt. The table fills these six by position, so swapping two of
    // them here would still compile and quietly test other inputs.
    Text manufacturer, name, model, serial, firmware, revision;
    bool blocked;
    const char* line; // the rejection line, when blocked
};

class QJAccessoryObserverHelperTable : public ::testing::TestWithParam<Accessory> {};

TEST_P(QJAccessoryObserverHelperTable, DecidesAndLogsTheRule) {
    const Accessory& a = GetParam();
    pvtest::LogCapture capture({.category = "GpsAccessory"}, kPVLogTypeDebug);
    EXPECT_EQ(QJAccessoryObserverHelper::isBlackListedAccessory(a.manufacturer, a.name, a.model, a.serial,
                                                                a.firmware, a.revision),
              a.blocked)
        << a.what;
    if (a.blocked) {
        // Compares the whole list of captured lines, so a second line fails the row as much as a
        // wrong one.
        EXPECT_EQ(capture.lines(), std::vector<std::string>{a.line}) << a.what;
    } else {
        EXPECT_TRUE(capture.lines().empty()) << a.what;
    }
}

// The expected line names the rule and not the accessory: SEAT with firmware X35.1.2 and SKODA
// with 0351 both expect "Volkswagen AG, 2.0.0". Some rows repeat a blocked one with a text left
// out, which shows what decides: the rule 2 row no longer blocks without its serial, nor the
// Bentley row without its revision.
const Accessory kAccessories[] = {
    {"rule 1, lower case with spaces", "  harman\t", "car", " mib2 ", std::nullopt, "clu4_mmx2_vw_1234", std::nullopt,
     true, "Rejecting blacklisted accessory: HARMAN"},
    {"rule 1, other firmware", "HARMAN", "car", "MIB2", std::nullopt, "CLU4_MMX3_VW", std::nullopt, false, ""},
    {"rule 2", "VOLKSWAGEN AG", std::nullopt, "MIB STD", "ep.2015.1", "1.0.0", std::nullopt, true,
     "Rejecting blacklisted accessory: Volkswagen AG, 1.0.0"},
    {"rule 2 without a serial falls through rule 3 too", "VOLKSWAGEN AG", std::nullopt, "MIB STD", std::nullopt,
     "1.0.0", std::nullopt, false, ""},
    {"rule 2's firmware compares exactly", "VOLKSWAGEN AG", std::nullopt, "MIB STD", "EP.2015.1", "1.0.0a",
     std::nullopt, false, ""},
    {"rule 2 fails, rule 3 blocks", "VOLKSWAGEN AG", std::nullopt, "MIB STD", "EP.2015.1", "2.0.0", std::nullopt,
     true, "Rejecting blacklisted accessory: Volkswagen AG, 2.0.0"},
    {"SEAT S.A. with X35", "SEAT S.A.", std::nullopt, "MIB STD", std::nullopt, "X35.1.2", std::nullopt, true,
     "Rejecting blacklisted accessory: Volkswagen AG, 2.0.0"},
    {"SKODA with 035", "skoda auto A.S.", std::nullopt, "mib std", std::nullopt, "0351", std::nullopt, true,
     "Rejecting blacklisted accessory: Volkswagen AG, 2.0.0"},
    {"rule 3 without a model", "SEAT S.A.", std::nullopt, std::nullopt, std::nullopt, "X35", std::nullopt, false, ""},
    {"Bentley with a revision", "AISIN", "BeNtLeY", "MIB2", std::nullopt, "CLU5_77", "1.0.0", true,
     "Rejecting blacklisted accessory: BENTLEY"},
    {"Bentley without a revision", "AISIN", "BeNtLeY", "MIB2", std::nullopt, "CLU5_77", std::nullopt, false, ""},
    {"Bentley from HARMAN, another revision", "HARMAN", "BENTLEY", "MIB2", std::nullopt, "CLU5_77", "2.0.0", false,
     ""},
    {"nothing given", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, ""},
};

INSTANTIATE_TEST_SUITE_P(BlockList, QJAccessoryObserverHelperTable, ::testing::ValuesIn(kAccessories));

TEST(QJAccessoryObserverHelper, PrefixComparesIgnoringCaseAndNeverMatchesEmpty) {
    EXPECT_TRUE(QJAccessoryObserverHelper::isStringPrefixedBy("CLU5_x", "clu5_"));
    // By the usual meaning an empty prefix matches everything; here it is refused, even against an
    // empty text.
    EXPECT_FALSE(QJAccessoryObserverHelper::isStringPrefixedBy("CLU5_x", ""));
    EXPECT_FALSE(QJAccessoryObserverHelper::isStringPrefixedBy("", ""));
    // The text ends before the prefix does; agreeing as far as it goes is not a match.
    EXPECT_FALSE(QJAccessoryObserverHelper::isStringPrefixedBy("CL", "CLU"));
    EXPECT_FALSE(QJAccessoryObserverHelper::isStringPrefixedBy(std::nullopt, "a"));
    EXPECT_FALSE(QJAccessoryObserverHelper::isStringPrefixedBy("a", std::nullopt));
    EXPECT_FALSE(QJAccessoryObserverHelper::isStringPrefixedBy("xCLU5_", "CLU5_"));
}

} // namespace
