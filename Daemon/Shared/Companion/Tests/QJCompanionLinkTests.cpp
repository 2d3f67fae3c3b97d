// The daemon's end of the companion link: the role follows the device profile, and the companion
// notifier's connection state follows the link. The other daemon is a bare link end in another root.
#include "Daemon/Shared/Companion/QJCompanionLink.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/Companion/Tests/QJCompanionSimulation.h"
#include "Platform/Companion/PVCompanionLink.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/IPC/Tests/PVIPCTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

// Notifications append here while the test thread polls, so both sides take the mutex, and copy
// hands out a snapshot that can be compared without holding it.
struct Seen {
    std::mutex mutex;
    std::vector<int> connected;
    std::vector<int> copy() {
        std::lock_guard lock(mutex);
        return connected;
    }
};

void onNotification(int, const QJCompanionNotifier_Type::Notification&,
                    const QJCompanionNotifier_Type::NotificationData& data, void* context) {
    // The context is the fixture's fSeen, as given to Client::create, so it must outlive the
    // client.
    auto* seen = static_cast<Seen*>(context);
    std::lock_guard lock(seen->mutex);
    seen->connected.push_back(data.connected);
}

std::string plist(const PVDictionaryRef& dictionary) {
    PVDataRef data = PVPropertyListCreateData(dictionary, kPVPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

class QJCompanionLinkTests : public ::testing::Test {
protected:
    void SetUp() override {
        // The client is created and registered on the silo its universe was built with, and sync
        // makes sure this is done before a test body starts.
        fSilo->sync([this] {
            fClient = QJCompanionNotifier_Type::Client::create(
                onNotification, &fSeen, std::make_shared<QJIntersiloUniverse>(fSilo, fVendor));
            fClient->registerForNotification(
                QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
        });
    }
    // The order matters: the link and the peer stop first so that no new connection changes arise,
    // the client is then released on its own silo, and the drain lets queued work finish before
    // the services retire. The device answers and platform caches are reset last, so the next test
    // does not see this one's profile.
    void TearDown() override {
        QJCompanionLink::stop();
        if (fPeer)
            fPeer->close();
        fSilo->sync([this] { fClient.reset(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        qjtest::CompanionSimulation::reset();
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }
    void useProfile(const pvtest::TemporaryRoot& root, PVDictionary::Map answers) {
        // The companion notifier that SetUp's client starts reads the platform's answers on its silo: let it
        // finish first, or its read may fill the caches again after the reset below.
        pvtest::drain();
        root.writeFile("etc/vantaged/device.plist",
                       plist(PVDictionary::create({{"Answers", PVDictionary::create(std::move(answers))}})));
        // The device answers are reloaded before the platform caches are cleared, so that the
        // caches refill from the new profile.
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }

    pvtest::TemporaryRoot fWatchRoot;
    pvtest::LogCapture fLog;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJCompanionLinkTestsSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    // Declared before fClient and therefore destroyed after it, which keeps the callback's context
    // valid.
    Seen fSeen;
    std::unique_ptr<QJCompanionNotifier_Type::Client> fClient;
    std::shared_ptr<PVCompanionLink> fPeer;
};

} // namespace

TEST_F(QJCompanionLinkTests, AWatchListensAndTheNotifierFollowsThePhoneComingAndGoing) {
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
    ASSERT_TRUE(QJCompanionLink::start());
    EXPECT_TRUE(fLog.contains("#Companion playing the watch, listening for the phone"));
    // Waiting for the initial 0 before the phone connects fixes the starting point. The whole
    // history is compared, so a repeated or missing notification fails the test too.
    ASSERT_TRUE(pvtest::waitUntil([&] { return fSeen.copy() == std::vector<int>{0}; }));

    pvtest::TemporaryRoot phoneRoot;
    // The peer finds the daemon's socket through the watch's root path, standing in for a phone
    // that runs in a root of its own.
    fPeer = PVCompanionLink::connect(PVCompanionLink::socketPathInRoot(fWatchRoot.path()), {});
    ASSERT_TRUE(pvtest::waitUntil([&] { return fSeen.copy() == (std::vector<int>{0, 1}); }));
    EXPECT_TRUE(PVCompanionLinkBackend::isLinked());
    EXPECT_TRUE(fLog.contains("#Companion paired device connected"));

    fPeer->close();
    EXPECT_TRUE(pvtest::waitUntil([&] { return fSeen.copy() == (std::vector<int>{0, 1, 0}); }));
    EXPECT_TRUE(fLog.contains("#Companion paired device disconnected"));
}

TEST_F(QJCompanionLinkTests, ACompanionProfilePlaysThePhoneAndLinksToTheWatchItNames) {
    std::string error;
    // The bare end has to be listening before the phone's side starts, and it does so before
    // phoneRoot exists; the profile below then names fWatchRoot as the place to find it.
    fPeer = PVCompanionLink::listen({}, &error);
    ASSERT_TRUE(fPeer) << error;
    pvtest::TemporaryRoot phoneRoot;
    useProfile(phoneRoot, {{"watch-companion", PVBoolean::trueValue()},
                           {"CompanionLinkWatchRoot", PVString::create(fWatchRoot.path())}});
    ASSERT_TRUE(QJPlatformInfo::isWatchCompanion());
    ASSERT_TRUE(QJCompanionLink::start());
    EXPECT_TRUE(fLog.contains("#Companion playing the phone, linking to " + fWatchRoot.path()));
    // The 0 is the state before linking and the 1 comes from the link to fPeer.
    ASSERT_TRUE(pvtest::waitUntil([&] { return fSeen.copy() == (std::vector<int>{0, 1}); }));
    EXPECT_TRUE(fPeer->isLinked());
}

TEST_F(QJCompanionLinkTests, APhoneWithoutAnAbsoluteWatchRootStartsNoLink) {
    // The three rounds cover a missing root, a relative path and a value that is not a string.
    for (PVTypeRef root :
         {PVTypeRef(), PVTypeRef(PVString::create("relative/root")), PVTypeRef(PVNumber::createSInt32(1))}) {
        PVDictionary::Map answers{{"watch-companion", PVBoolean::trueValue()}};
        // The null entry stands for a profile without the key, so nothing is added for it.
        if (root)
            answers["CompanionLinkWatchRoot"] = root;
        useProfile(fWatchRoot, std::move(answers));
        // Without this the message logged by an earlier round would satisfy the check below.
        fLog.clear();
        EXPECT_FALSE(QJCompanionLink::start());
        EXPECT_TRUE(fLog.contains("#Companion no watch to link to"));
        EXPECT_FALSE(PVCompanionLinkBackend::isLinked());
        // Stopping after each round keeps anything start left behind from reaching the next one.
        QJCompanionLink::stop();
    }
}
