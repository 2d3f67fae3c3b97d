// The registry's notices, the open-application service and process assertions for a process.
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Apps/PVOpenApplicationService.h"
#include "Platform/Apps/PVProcessAssertion.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

TEST(AppRegistryNotices, ObserversOfTheNameHearTheIdentifiersUntilCancelled) {
    std::vector<size_t> counts;
    auto token = PVAppRegistry::observeNotice(PVAppRegistry::kApplicationsRegisteredNotification,
                                              [&](const PVDictionaryRef& info) {
                                                  auto ids = info->valueForKeyAs<PVArray>("bundleIDs");
                                                  counts.push_back(ids ? ids->count() : 0);
                                              });
    EXPECT_EQ(pvsim::AppRegistry::postNotice(PVAppRegistry::kApplicationsUnregisteredNotification,
                                             std::vector<std::string>{"a"}),
              0u);
    EXPECT_EQ(pvsim::AppRegistry::postNotice(PVAppRegistry::kApplicationsRegisteredNotification,
                                             std::vector<std::string>{"a", "b"}),
              1u);
    EXPECT_TRUE(PVAppRegistry::cancelNotice(token));
    EXPECT_FALSE(PVAppRegistry::cancelNotice(token));
    EXPECT_EQ(pvsim::AppRegistry::postNotice(PVAppRegistry::kApplicationsRegisteredNotification,
                                             std::vector<std::string>{"c"}),
              0u);
    EXPECT_EQ(counts, (std::vector<size_t>{2}));
}

class OpenApplication : public ::testing::Test {
protected:
    void TearDown() override { pvsim::OpenApplication::reset(); }
    std::pair<int32_t, std::string> open(const std::string& identifier) {
        std::atomic<bool> done{false};
        std::pair<int32_t, std::string> answer;
        PVOpenApplicationService::create()->openApplication(identifier, nullptr,
                                                            [&](int32_t pid, const std::string& error) {
                                                                answer = {pid, error};
                                                                done = true;
                                                            });
        pvtest::drain();
        EXPECT_TRUE(done);
        return answer;
    }
    pvtest::TemporaryRoot fRoot;
};

TEST_F(OpenApplication, RequestsAreRecordedAndAnsweredAsTheSimulationSays) {
    pvtest::installApp(fRoot, "Runner", "com.example.runner");
    EXPECT_GT(open("com.example.runner").first, 0);
    auto missing = open("com.example.missing");
    EXPECT_EQ(missing.first, 0);
    EXPECT_FALSE(missing.second.empty());
    pvsim::OpenApplication::setAnswer(0, "refused");
    EXPECT_EQ(open("com.example.runner"), (std::pair<int32_t, std::string>{0, "refused"}));
    ASSERT_EQ(pvsim::OpenApplication::journal().size(), 3u);
    EXPECT_EQ(pvsim::OpenApplication::journal()[1].bundleIdentifier, "com.example.missing");
}

TEST(ProcessAssertionForProcess, RecordsThePidAndRefusesNone) {
    pvsim::ProcessAssertions::reset();
    EXPECT_FALSE(PVProcessAssertion::createForProcess(0, 1, 2, "x"));
    auto assertion = PVProcessAssertion::createForProcess(77, 1, 2, "x");
    ASSERT_TRUE(assertion);
    EXPECT_TRUE(assertion->acquire());
    ASSERT_EQ(pvsim::ProcessAssertions::journal().size(), 1u);
    EXPECT_EQ(pvsim::ProcessAssertions::journal()[0].pid, 77);
    assertion->invalidate();
    EXPECT_EQ(pvsim::ProcessAssertions::heldCount(), 0u);
    pvsim::ProcessAssertions::reset();
}

} // namespace
