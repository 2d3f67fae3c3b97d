// The car-accessory manager exists only where the profile says, and a removed handler hears nothing.
#include "Platform/CarAccessory/PVGraniteManager.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class GraniteManager : public ::testing::Test {
protected:
    // The connection is shared by the whole process and would carry over into the next test. This
    // body runs before the temporary root is destroyed.
    ~GraniteManager() override { pvsim::CarAccessory::reset(); }
    pvtest::TemporaryRoot root;
};

TEST_F(GraniteManager, ClassExistsOnlyWhereTheProfileSaysAndUpdatesReachTheHandler) {
    // Without an answer in the profile even the right name gives null; further down, a wrong name
    // gives null although the answer is true.
    EXPECT_EQ(PVGraniteManager::create(PVGraniteManager::kClassName), nullptr);
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"CarAccessoryManager", PVBoolean::trueValue()}})}}));
    EXPECT_EQ(PVGraniteManager::create("SomeOtherManager"), nullptr);
    auto manager = PVGraniteManager::create(PVGraniteManager::kClassName);
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(manager->isConnected());
    std::vector<std::pair<bool, std::string>> heard;
    std::vector<PVGraniteManager::Identity> identities;
    // The handler writes to both lists by reference on the manager's queue, so they are read only
    // after a drain, and it is removed before they go out of scope.
    manager->setConnectionUpdateHandler(
        [&](bool c, const std::string& id, const PVGraniteManager::Identity& who) {
            heard.emplace_back(c, id);
            identities.push_back(who);
        });
    PVGraniteManager::Identity unit;
    unit.manufacturer = "HARMAN", unit.model = "MIB2", unit.firmware = "CLU4_MMX2_VW_1";
    pvsim::CarAccessory::setConnected(true, "dock-1", unit);
    // Has to come before the handler is removed: a delivery still waiting then would be dropped as
    // out of date, and nothing would have been heard.
    pvtest::drain();
    EXPECT_TRUE(manager->isConnected());
    EXPECT_EQ(manager->identity().model, "MIB2");
    EXPECT_FALSE(manager->identity().serialNumber);
    manager->setConnectionUpdateHandler(nullptr);
    // No handler is set, so nobody is told, but isConnected() and identity() read the shared state
    // and still follow the change.
    pvsim::CarAccessory::setConnected(false);
    pvtest::drain();
    EXPECT_FALSE(manager->isConnected());
    EXPECT_FALSE(manager->identity().manufacturer) << "nothing is connected";
    // One entry for the connection, none for the disconnection.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_pair(true, std::string("dock-1")));
    EXPECT_EQ(identities[0].manufacturer, "HARMAN");
    EXPECT_EQ(identities[0].firmware, "CLU4_MMX2_VW_1");
    EXPECT_FALSE(identities[0].name);
}

} // namespace
