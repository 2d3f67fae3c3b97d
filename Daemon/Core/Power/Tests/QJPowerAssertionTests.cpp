/*
 * Checks the counting, naming and dropping of QJPowerAssertion against a simulated platform. The
 * platform's own counts of assertions and transactions and the captured log lines show what the
 * object did, while a virtual clock drives hold times and time-outs without waiting. TearDown
 * resets the simulated power state once the objects local to the test body are gone.
 */
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVPower.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

namespace {

class QJPowerAssertionTests : public pvtest::VirtualClockTest {
protected:
    // The expected lines contain identifiers and reasons, so private log values are shown while a
    // test runs and hidden again after it.
    void SetUp() override { PVLogSetShowPrivate(true); }
    void TearDown() override {
        PVLogSetShowPrivate(false);
        pvsim::Power::reset();
    }
    pvtest::LogCapture log{pvtest::LogFilter{"com.veltrix.vantaged.Legacy"}, kPVLogTypeDebug};
    int owner = 0;
};

TEST_F(QJPowerAssertionTests, NestedTakesShareOneAssertion) {
    QJPowerAssertion assertion("gnss", &owner, 0);
    ASSERT_TRUE(assertion.takePowerAssertion("fix"));
    ASSERT_TRUE(assertion.takePowerAssertion("region"));
    EXPECT_EQ(assertion.count(), 2);
    EXPECT_EQ(PVPower::count(assertion.identifier() + "(fix)"), 1u);
    EXPECT_EQ(PVPower::count(), 1u);
    EXPECT_EQ(PVTransaction::count("fix"), 1u);
    EXPECT_TRUE(log.contains("Took, " + assertion.identifier() + "(fix)"));
    EXPECT_TRUE(log.contains("Took, inc ref, 2, " + assertion.identifier() + ", thisReason, region"));

    // heldFor is measured from the first take, as a nested take leaves fTakeTime alone; 2.5 s
    // prints as 2.50.
    clock.advance(2.5);
    EXPECT_FALSE(assertion.releasePowerAssertion());
    EXPECT_TRUE(log.contains("Release power assertion, dec ref, 1, " + assertion.identifier()));
    EXPECT_TRUE(assertion.releasePowerAssertion());
    EXPECT_TRUE(log.contains("Release power assertion, " + assertion.identifier() + ", heldFor, 2.50"));
    EXPECT_EQ(PVPower::count(), 0u);
    EXPECT_EQ(PVTransaction::count("fix"), 0u);

    log.clear();
    EXPECT_FALSE(assertion.releasePowerAssertion()); // beyond the takes: ignored, silently
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(QJPowerAssertionTests, EveryOwnerGetsItsOwnIdentifier) {
    int other = 0;
    QJPowerAssertion a("download", &owner, 0), b("download", &other, 0);
    EXPECT_NE(a.identifier(), b.identifier());
    // rfind limited to position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(a.identifier().rfind("com.veltrix.vantaged.download.", 0), 0u);
}

TEST_F(QJPowerAssertionTests, AFailedFirstTakeLeavesItNotHeld) {
    pvsim::Power::setCreationFails(true);
    QJPowerAssertion assertion("calibration", &owner, 30);
    EXPECT_FALSE(assertion.takePowerAssertion("run"));
    EXPECT_TRUE(log.contains("Fail, " + assertion.identifier() + "(run)"));
    EXPECT_FALSE(assertion.isHeld());
    pvsim::Power::setCreationFails(false);
    EXPECT_TRUE(assertion.takePowerAssertion("run")); // a later take may succeed
}

TEST_F(QJPowerAssertionTests, DestroyingAHeldAssertionDropsItWithoutALine) {
    {
        QJPowerAssertion assertion("alarm", &owner, 0);
        assertion.takePowerAssertion("delivery");
        assertion.takePowerAssertion("delivery");
        // Clearing after the takes leaves only what the destructor might log. The count is 2 at
        // this point, yet one destruction gives everything back.
        log.clear();
    }
    EXPECT_EQ(PVPower::count(), 0u);
    EXPECT_EQ(PVTransaction::count("delivery"), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(QJPowerAssertionTests, ThePlatformDropsItAtTheTimeOut) {
    QJPowerAssertion assertion("fence", &owner, 60);
    assertion.takePowerAssertion("fix");
    // At 60 s the simulated platform drops the assertion, but fCount is still 1, so the release
    // below takes the last-release path and returns true.
    clock.advance(60);
    EXPECT_EQ(PVPower::count(), 0u);
    EXPECT_EQ(pvsim::Power::timedOutCount(), 1u);
    EXPECT_TRUE(assertion.releasePowerAssertion()); // the count is the object's own
}

} // namespace
