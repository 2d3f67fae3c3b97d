/*
 * Checks how the manager turns the votes of several clients into one asserted radiohost level, by
 * reading the calls that the simulated telephony side journals. Every test starts from a reset
 * simulation and builds its own managers; assertedStates filters the journal down to the assertion
 * calls and returns their values in order. Construction itself asserts off, so an expected list
 * begins with 0 unless the test clears the journal first.
 */
#include "Daemon/Shared/TelephonyService/QJTelephonyIratManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

namespace {

using M = QJTelephonyIratManager;

std::vector<int64_t> assertedStates() {
    std::vector<int64_t> states;
    for (const auto& call : pvsim::Telephony::journal())
        if (call.name == "assertRadiohostBaseBand:")
            states.push_back(call.value);
    return states;
}

class QJTelephonyIratManagerTests : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(52); // a known watch
    }
    void TearDown() override { QJPlatformInfo::resetCachesForTesting(); }
};

TEST_F(QJTelephonyIratManagerTests, RegistersAndAssertsOffAtConstruction) {
    M manager;
    auto journal = pvsim::Telephony::journal();
    // The size is checked with ASSERT because the lines below index into the journal.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[1].name, "registerClient:queue:");
    EXPECT_EQ(journal[1].value, 16);
    EXPECT_EQ(assertedStates(), (std::vector<int64_t>{0}));
}

TEST_F(QJTelephonyIratManagerTests, StrongestVoteIsAsserted) {
    M manager;
    pvsim::Telephony::clearJournal();
    // Traced: kGnss at kLpm sends 2; the stronger kCmas from kXoCalib sends 1; when that vote
    // drops to kOff, the kLpm of kGnss is the strongest again and 2 is sent once more.
    manager.assertRadiohost(M::kGnss, M::kLpm);
    manager.assertRadiohost(M::kXoCalib, M::kCmas);
    manager.assertRadiohost(M::kXoCalib, M::kOff);
    EXPECT_EQ(assertedStates(), (std::vector<int64_t>{2, 1, 2}));
    manager.assertRadiohost(M::kBbInit, M::kLpm); // already asserted: nothing sent
    EXPECT_EQ(assertedStates().size(), 3u);
}

TEST_F(QJTelephonyIratManagerTests, OnlineCannotBeAsserted) {
    M manager;
    manager.assertRadiohost(M::kGnss, M::kLpm);
    pvtest::LogCapture log;
    manager.assertRadiohost(M::kBbInit, M::kOnline);
    EXPECT_TRUE(log.contains("#irat,Assertion level not implemented/supported"));
    // The refused level changes neither the last asserted level nor the journal.
    EXPECT_EQ(manager.lastAssertedLevel(), M::kLpm);
    EXPECT_EQ(assertedStates(), (std::vector<int64_t>{0, 2}));
}

TEST_F(QJTelephonyIratManagerTests, NothingSentOffTheWatchOrWithoutManager) {
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator);
    {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        M manager;
        manager.assertRadiohost(M::kGnss, M::kCmas);
        manager.assertRadiohost(M::kXoCalib, M::kLpm);
        // Votes are still taken and logged on the simulator, but as nothing is sent the last
        // asserted level stays kNone.
        EXPECT_EQ(manager.lastAssertedLevel(), M::kNone);
        EXPECT_TRUE(log.contains(
            "\"#irat,assertRadiohost,existingVote\", \"client\":\"kGnss\", \"level\":\"kCmas\""));
        EXPECT_TRUE(log.contains("#irat,skip irat assertion for this platform"));
        EXPECT_TRUE(pvsim::Telephony::journal().empty());
    }
    QJPlatformInfo::resetCachesForTesting(52);
    pvsim::Telephony::setCoexAvailable(false);
    pvtest::LogCapture log;
    M manager;
    manager.assertRadiohost(M::kGnss, M::kCmas);
    EXPECT_TRUE(log.contains("#irat,QJTelephonyIratManager init failed"));
    EXPECT_TRUE(pvsim::Telephony::journal().empty());
}

TEST_F(QJTelephonyIratManagerTests, Names) {
    int32_t state = 7;
    // On failure the output keeps what it held, here 7.
    EXPECT_FALSE(M::convertToWrmState(M::kNone, state));
    EXPECT_EQ(state, 7);
    EXPECT_STREQ(M::levelName(9), "AssertLevelUnknown");
    EXPECT_STREQ(M::clientName(9), "AssertClientUnknown");
}

} // namespace
