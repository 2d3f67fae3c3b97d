// The detection services: results reach the delegate as dictionaries inside the feed that makes them, a
// new service starts from a fresh detector, and the dyskinesia service hears the tremor results through
// the in-process notification (and stops hearing them when it goes).
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentDetectionServices.h"

#include "Daemon/Motion/HealthAssessment/QJLocalNotificationCenter.h"
#include "Platform/Core/PVNumber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

struct Delegate : QJHealthAssessmentResultDelegate {
    std::vector<std::pair<PVDictionaryRef, int32_t>> results;
    void syncgetResultReady(const PVDictionaryRef& result, int32_t analyzer) override {
        results.emplace_back(result, analyzer);
    }
};

double get(const PVDictionaryRef& d, const char* key) {
    double v = NAN;
    auto n = d->valueForKeyAs<PVNumber>(key);
    if (n)
        n->getDouble(v);
    return v;
}

// Feeds 100 Hz tremor samples from t0 until the delegate has a result or seconds pass; the time of the
// feed that brought the first one (0 when none came).
double feedUntilResult(QJHealthAssessmentTremorDetectionService& service, Delegate& delegate, double t0,
                       double seconds) {
    for (int n = 0; n < int(seconds * 100); ++n) {
        const double t = t0 + n * 0.01;
        const float s = float(std::sin(2 * std::numbers::pi * 5 * t));
        service.feedGyroSample(s, 0, 0, t);
        const size_t before = delegate.results.size();
        service.feedAccelSample(0.05f * s, 0.02f * s, 1.0f, t);
        if (delegate.results.size() > before)
            return t;
    }
    return 0;
}

TEST(HealthAssessmentDetection, TremorResultsReachTheDelegateInsideTheFeed) {
    Delegate delegate;
    auto service = std::make_unique<QJHealthAssessmentTremorDetectionService>(&delegate);
    const double first = feedUntilResult(*service, delegate, 1000, 20);
    ASSERT_GT(first, 0);
    ASSERT_EQ(delegate.results.size(), 5u); // the first nine epochs score positions 0 to 4 at once
    const auto& [result, analyzer] = delegate.results.front();
    EXPECT_EQ(analyzer, 0);
    EXPECT_EQ(get(result, "score"), 1);
    EXPECT_NEAR(get(result, "freq"), 5.0, 0.4);
    EXPECT_GT(get(result, "displacement"), 0);
    EXPECT_GT(get(result, "time"), 1000);

    // A new service starts over: its first result needs a full start again, however the old one ended.
    service = std::make_unique<QJHealthAssessmentTremorDetectionService>(&delegate);
    delegate.results.clear();
    const double again = feedUntilResult(*service, delegate, first + 0.01, 20);
    EXPECT_GT(again - first, 11.0);
}

TEST(HealthAssessmentDetection, TheDyskinesiaServiceHearsTremorResults) {
    auto& center = QJLocalNotificationCenter::defaultCenter();
    const size_t observers = center.observerCount(kQJHealthAssessmentTremorAvailableNotification);
    Delegate delegate;
    {
        QJHealthAssessmentChoreaDetectionService service(&delegate);
        EXPECT_EQ(center.observerCount(kQJHealthAssessmentTremorAvailableNotification), observers + 1);
        // 80 s of a moving wrist, then tremor results reaching past it.
        for (int n = 0; n < 8000; ++n) {
            const double t = 2000 + n * 0.01;
            const float v = float(0.3 * std::sin(2 * std::numbers::pi * 1.3 * t) +
                                  0.2 * std::sin(2 * std::numbers::pi * 2.9 * t + 1));
            service.feedAccelSample(v, 0.5f * v, 1.0f, t);
        }
        const auto tremor = [](double time, double score, double displacement) {
            return PVDictionary::create({{"time", PVNumber::createDouble(time)},
                                         {"score", PVNumber::createSInt32(int32_t(score))},
                                         {"displacement", PVNumber::createDouble(displacement)},
                                         {"freq", PVNumber::createDouble(0)}});
        };
        center.post("SomethingElse", nullptr, tremor(2079, 1, 0.5));
        center.post(kQJHealthAssessmentTremorAvailableNotification, nullptr,
                    PVDictionary::create({{"time", PVNumber::createDouble(2079)}})); // incomplete
        // A score that is no int32 (NaN slipped past a comparison) is no result either.
        for (double score : {std::nan(""), 1e300}) {
            center.post(kQJHealthAssessmentTremorAvailableNotification, nullptr,
                        PVDictionary::create({{"time", PVNumber::createDouble(2079)},
                                              {"score", PVNumber::createDouble(score)},
                                              {"displacement", PVNumber::createDouble(0)},
                                              {"freq", PVNumber::createDouble(0)}}));
        }
        EXPECT_TRUE(delegate.results.empty());
        center.post(kQJHealthAssessmentTremorAvailableNotification, nullptr, tremor(2012.0, 1, 0.5));
        center.post(kQJHealthAssessmentTremorAvailableNotification, nullptr, tremor(2079.0, 0, 0));
        ASSERT_FALSE(delegate.results.empty());
        int matched = 0;
        for (const auto& [result, analyzer] : delegate.results) {
            EXPECT_EQ(analyzer, 1);
            for (const char* key : {"time", "score", "likelihood", "strength", "tremorScore"})
                EXPECT_FALSE(std::isnan(get(result, key))) << key;
            const double t = get(result, "time");
            if (std::fabs(t - 2012.0) < 1.5) {
                ++matched;
                EXPECT_EQ(get(result, "tremorScore"), 2) << t;      // displacement 0.5: class 2
                EXPECT_LE(float(get(result, "likelihood")), -0.2f); // capped
            }
        }
        EXPECT_GT(matched, 0);
    }
    EXPECT_EQ(center.observerCount(kQJHealthAssessmentTremorAvailableNotification), observers);
}

} // namespace
