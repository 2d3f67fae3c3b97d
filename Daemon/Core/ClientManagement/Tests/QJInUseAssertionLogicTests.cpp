/*
 * Checks how in-use assertions held for a client key combine into one level, and when the delegate
 * hears of a change. Assertions report to the logic as they are created, moved and destroyed, so
 * the tests steer it through object lifetimes and compare the recorder's ordered history. That
 * history also reveals needless notifications, which the final level would hide.
 */
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using L = QJClientManager_Type::ClientInUseLevel;

struct Recorder : QJInUseAssertionLogic::Delegate {
    std::vector<std::pair<std::string, L>> heard;
    void onClientInUseLevelChanged(const std::string& key, L level) override {
        heard.emplace_back(key, level);
    }
};

class QJInUseAssertionLogicTest : public ::testing::Test {
protected:
    // Declared before logic, which keeps its address, so the recorder is there first and goes
    // last.
    Recorder recorder;
    QJInUseAssertionLogic logic{&recorder};
    using Heard = std::vector<std::pair<std::string, L>>;
};

} // namespace

TEST_F(QJInUseAssertionLogicTest, TheHighestHeldLevelCounts) {
    auto low = std::make_unique<QJInUseAssertionLogic::Assertion>(&logic, "a", "r",
                                                                  QJClientManager_Type::InUseLevel1);
    auto high = std::make_unique<QJInUseAssertionLogic::Assertion>(&logic, "a", "r",
                                                                   QJClientManager_Type::InUseLevel4);
    EXPECT_EQ(logic.getAssertedInUseLevelForClient("a"), QJClientManager_Type::InUseLevel4);
    // Dropping the higher one falls back to the level still held, 4 to 1, and only the last
    // release gives 0 and removes the client's entry.
    high.reset();
    low.reset();
    EXPECT_EQ(recorder.heard, (Heard{{"a", L(1)}, {"a", L(4)}, {"a", L(1)}, {"a", L(0)}}));
    EXPECT_EQ(logic.clientCount(), 0u);
    EXPECT_EQ(logic.getAssertedInUseLevelForClient("a"), QJClientManager_Type::NotInUse);
}

TEST_F(QJInUseAssertionLogicTest, ASecondAssertionAtTheSameLevelIsSilent) {
    QJInUseAssertionLogic::Assertion one(&logic, "a", "r", QJClientManager_Type::InUseLevel2);
    { QJInUseAssertionLogic::Assertion two(&logic, "a", "r", QJClientManager_Type::InUseLevel2); }
    EXPECT_EQ(recorder.heard, (Heard{{"a", L(2)}}));
}

TEST_F(QJInUseAssertionLogicTest, MovingReleasesTheTargetsOldAssertionOnly) {
    QJInUseAssertionLogic::Assertion target(&logic, "a", "r", QJClientManager_Type::InUseLevel3);
    {
        QJInUseAssertionLogic::Assertion moved(&logic, "b", "r", QJClientManager_Type::InUseLevel4);
        // The assignment releases the hold on "a" and takes over the one on "b". The emptied
        // source then goes out of scope without releasing "b", and the move construction below is
        // equally silent.
        target = std::move(moved);
    }
    EXPECT_EQ(logic.getAssertedInUseLevelForClient("a"), QJClientManager_Type::NotInUse);
    EXPECT_EQ(logic.getAssertedInUseLevelForClient("b"), QJClientManager_Type::InUseLevel4);
    QJInUseAssertionLogic::Assertion constructed(std::move(target));
    EXPECT_EQ(constructed.clientKey(), "b");
    EXPECT_EQ(recorder.heard, (Heard{{"a", L(3)}, {"b", L(4)}, {"a", L(0)}}));
}

TEST(QJInUseAssertionLogicDeathTest, BrokenInvariantsEndTheProcess) {
    // A null delegate is accepted, so the deaths below come from the arguments: Count is no level,
    // and a key must not be empty.
    QJInUseAssertionLogic logic(nullptr);
    EXPECT_DEATH(QJInUseAssertionLogic::Assertion(&logic, "a", "r", QJClientManager_Type::Count),
                 "assertion failure");
    EXPECT_DEATH(QJInUseAssertionLogic::Assertion(&logic, "", "r", QJClientManager_Type::InUseLevel1),
                 "assertion failure");
}
