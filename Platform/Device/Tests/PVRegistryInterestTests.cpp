// General-interest messages of registry entries: delivered on the interest's run loop to the entry's
// interests only, never after the interest is released.
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(PVRegistryInterestTests, MessagesReachTheEntrysInterestsOnTheirRunLoop) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvsim::Registry::reset();
    pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
    auto entry = PVRegistry::firstMatching("VeltrixBaseband");
    ASSERT_TRUE(entry);

    std::vector<std::pair<uint32_t, void*>> heard;
    int argument = 0;
    auto interest = PVRegistry::addGeneralInterest(entry, PVRunLoop::main(), kPVRunLoopCommonModes,
                                                   [&](uint32_t type, void* arg) {
                                                       heard.push_back({type, arg});
                                                   });
    ASSERT_TRUE(interest);
    EXPECT_FALSE(PVRegistry::addGeneralInterest(nullptr, PVRunLoop::main(), kPVRunLoopCommonModes,
                                                [](uint32_t, void*) {}));

    EXPECT_EQ(pvsim::Registry::postMessage("baseband", pvsim::Registry::kBasebandResetMessage, &argument),
              1u);
    EXPECT_EQ(pvsim::Registry::postMessage("wlan0", 1), 0u); // another entry
    EXPECT_TRUE(heard.empty());                              // only on the run loop
    pvtest::drain();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, pvsim::Registry::kBasebandResetMessage);
    EXPECT_EQ(heard[0].second, &argument);

    // Released with a message still queued: that message is not delivered.
    pvsim::Registry::postMessage("baseband", 7);
    interest.reset();
    pvtest::drain();
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(pvsim::Registry::postMessage("baseband", 7), 0u);
    PVDevice::reload();
}

} // namespace
