// The applications' store records, the vendor identifier and the plug-in discovery over bundles installed
// in a temporary root.
#include "Platform/Apps/PVApplicationRecords.h"
#include "Platform/Apps/PVPlugInDiscovery.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

class ApplicationRecords : public ::testing::Test {
protected:
    ~ApplicationRecords() override {
        pvsim::ApplicationRecords::reset();
        pvsim::PlugInDiscovery::reset();
    }
    pvtest::TemporaryRoot fRoot;
};

const char* kItem = "<key>PVItemIdentifier</key><integer>284910350</integer>";

TEST_F(ApplicationRecords, StoreFieldsAndIcon) {
    pvtest::installBundle(fRoot, "Applications/Maps.app",
                          {{"PVBundleIdentifier", "com.example.maps"},
                           {"PVBundleDisplayName", "Maps"},
                           {"PVVendorName", "Example"},
                           {"PVApplicationType", "User"}},
                          kItem);
    fRoot.writeFile("Applications/Maps.app/Icon-17.png", "png!");
    auto app = PVApplicationRecords::applicationWithItemIdentifier(284910350);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleIdentifier, "com.example.maps");
    EXPECT_EQ(app->localizedName, "Maps");
    EXPECT_EQ(app->vendorName, "Example");
    EXPECT_EQ(app->applicationType, "User");
    EXPECT_EQ(app->iconData(17), (std::vector<uint8_t>{'p', 'n', 'g', '!'}));
    EXPECT_TRUE(app->iconData(18).empty());
    EXPECT_FALSE(PVApplicationRecords::applicationWithItemIdentifier(1));
    EXPECT_FALSE(PVApplicationRecords::applicationWithItemIdentifier(0));
    EXPECT_EQ(PVApplicationRecords::applicationWithBundleIdentifier("com.example.maps")->itemIdentifier,
              284910350u);
}

TEST_F(ApplicationRecords, VendorIdentifierIsAStableUuidOrNone) {
    auto first = PVApplicationRecords::deviceIdentifierForVendor();
    if (first) {
        EXPECT_EQ(first->size(), 36u);
        EXPECT_EQ(PVApplicationRecords::deviceIdentifierForVendor(), first);
    }
    pvsim::ApplicationRecords::setDeviceIdentifierForVendor(std::nullopt);
    EXPECT_FALSE(PVApplicationRecords::deviceIdentifierForVendor());
    pvsim::ApplicationRecords::setDeviceIdentifierForVendor("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(PVApplicationRecords::deviceIdentifierForVendor(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST_F(ApplicationRecords, DiscoveryDeliversElectionsAndEndsWithCancellation) {
    pvtest::installApp(fRoot, "Widgets", "com.example.widgets");
    pvtest::installPlugIn(fRoot, "Widgets", "Prediction", "com.example.prediction", "com.example.point");
    std::mutex mutex;
    std::vector<std::pair<int64_t, int32_t>> seen; // (election or -1, error code or 0)
    auto token = PVPlugInDiscovery::begin(
        "com.example.prediction", 128,
        [&](const std::vector<PVPlugIn>& found, const std::optional<PVPlugInDiscoveryError>& error) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(found.empty() ? -1 : int64_t(found[0].userElection), error ? error->code : 0);
        });
    ASSERT_NE(token, 0u);
    pvtest::drain();
    pvsim::PlugInDiscovery::setUserElection("com.example.prediction", 1);
    pvtest::drain();
    PVPlugInDiscovery::cancel(token);
    pvtest::drain();
    pvsim::PlugInDiscovery::setUserElection("com.example.prediction", 0); // after the end: not delivered
    pvtest::drain();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int32_t>>{
                        {0, 0}, {1, 0}, {-1, PVPlugInDiscovery::kCancelledErrorCode}}));
    EXPECT_EQ(PVPlugInDiscovery::begin("", 0, [](auto&, auto&) {}), 0u);
}

} // namespace
