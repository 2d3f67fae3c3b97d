// The peer-ranging unlock decision: the bounds are strict, an empty burst never reaches the estimator, a
// burst the bounds empty does, filtering off keeps everything, and a decision without an estimator ends
// the process.
#include "Daemon/Shared/Bluetooth/QJPeerRangingUnlockDecision.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Records what it is asked and answers as an estimator must for an empty list (or one with nothing above
// -5 m); otherwise unlock with the mean as its estimate.
class RecordingEstimator final : public QJIUnlockEstimator {
public:
    explicit RecordingEstimator(std::vector<std::vector<double>>* calls) : fCalls(calls) {}
    QJUnlockDecisionResult estimate(const std::vector<double>& ranges, double threshold) override {
        fCalls->push_back(ranges);
        fThreshold = threshold;
        double sum = 0;
        size_t n = 0;
        for (double r : ranges)
            if (r > -5) {
                sum += r;
                ++n;
            }
        if (n == 0)
            return {};
        return {true, sum / double(n)};
    }
    double fThreshold = 0;

private:
    std::vector<std::vector<double>>* fCalls;
};

TEST(PeerRangingUnlockDecision, TheBoundsAreStrictAndAnEmptyBurstAsksNobody) {
    std::vector<std::vector<double>> calls;
    std::unique_ptr<QJIUnlockEstimator> estimator = std::make_unique<RecordingEstimator>(&calls);
    QJPeerRangingUnlockDecision decision(estimator, 4.5, -2.5, 15);
    EXPECT_EQ(estimator, nullptr) << "the decision took the estimator over";
    const struct {
        std::vector<double> ranges;
        std::vector<double> handedOn;
        QJUnlockDecisionResult result;
    } cases[] = {
        {{-2.5, 15, -2.49, 14.99, 3}, {-2.49, 14.99, 3}, {true, (-2.49 + 14.99 + 3) / 3}},
        {{-3, 15.5, 100, -2.5}, {}, {false, std::nullopt}},
    };
    for (const auto& c : cases) {
        calls.clear();
        EXPECT_EQ(decision.shouldUnlock(c.ranges), c.result);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.handedOn);
    }
    calls.clear();
    EXPECT_EQ(decision.shouldUnlock({}), (QJUnlockDecisionResult{false, std::nullopt}));
    EXPECT_TRUE(calls.empty()) << "an empty burst never reaches the estimator";
    decision.setFilterRanges(false);
    decision.shouldUnlock({-3, 20});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<double>{-3, 20}));
}

TEST(PeerRangingUnlockDecisionDeathTest, ADecisionWithoutAnEstimatorEndsTheProcess) {
    QJPeerRangingUnlockDecision decision(std::unique_ptr<QJIUnlockEstimator>(), 4.5, -2.5, 15);
    EXPECT_TRUE(decision.shouldUnlock({}) == QJUnlockDecisionResult{}) << "an empty burst needs no estimator";
    EXPECT_DEATH(decision.shouldUnlock({3}), "assertion failure in.*shouldUnlock");
}

} // namespace
