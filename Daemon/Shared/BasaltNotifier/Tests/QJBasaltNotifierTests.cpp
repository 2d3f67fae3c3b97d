#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"

#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Kind = QJBasaltNotifier_Type::Notification;

void onNotification(int, const Kind& kind, const QJBasaltNotifier_Type::NotificationData&, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(int(kind));
}

class QJBasaltNotifierTests : public ::testing::Test {
protected:
    void TearDown() override {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }

    QJBasaltNotifier_Type::Client& client(std::vector<int>& received, std::initializer_list<Kind> kinds) {
        fClients.push_back(QJBasaltNotifier_Type::Client::create(&onNotification, &received, fUniverse));
        for (Kind kind : kinds)
            fClients.back()->registerForNotification(kind);
        pvtest::drain();
        return *fClients.back();
    }

    bool watching(Kind kind) {
        auto adapter = std::dynamic_pointer_cast<QJBasaltNotifierAdapter>(
            fVendor->getServiceWithName(QJBasaltNotifier_Type::kServiceName));
        pvtest::drain();
        bool result = false;
        QJBasaltNotifierAdapter::getSilo()->sync([&] { result = adapter->adaptee()->isWatching(kind); });
        return result;
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fClientSilo = QJDispatchSilo::create("BasaltClientSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fClientSilo, fVendor);
    std::vector<std::unique_ptr<QJBasaltNotifier_Type::Client>> fClients;
};

TEST_F(QJBasaltNotifierTests, SettingsKindHearsBothNamesOncePerPosting) {
    std::vector<int> received;
    client(received, {Kind::kDaemonSettingsChanged});
    EXPECT_TRUE(watching(Kind::kDaemonSettingsChanged));
    PVNotify::post("com.veltrix.vantaged/Prefs");
    PVNotify::post(PVPreferences::kManagedPreferencesChangedNotification);
    PVNotify::post("com.veltrix.vantaged/Prefs");
    pvtest::drain();
    EXPECT_EQ(received, (std::vector<int>{0, 0, 0}));
}

TEST_F(QJBasaltNotifierTests, NamesAreWatchedOnlyWhileTheKindHasClients) {
    std::vector<int> a, b;
    client(a, {Kind::kSignificantTimeChange});
    client(b, {Kind::kSignificantTimeChange});
    EXPECT_EQ(PVNotify::observerCount("SignificantTimeChangeNotification"), 1u);
    fClients[0]->unregisterForNotification(Kind::kSignificantTimeChange);
    pvtest::drain();
    EXPECT_TRUE(watching(Kind::kSignificantTimeChange));
    fClients[1]->unregisterForNotification(Kind::kSignificantTimeChange);
    pvtest::drain();
    EXPECT_FALSE(watching(Kind::kSignificantTimeChange));
    EXPECT_EQ(PVNotify::observerCount("SignificantTimeChangeNotification"), 0u);
    PVNotify::post("SignificantTimeChangeNotification");
    pvtest::drain();
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
}

TEST_F(QJBasaltNotifierTests, KindEightIsAcceptedAndUnknownKindsAreLogged) {
    pvtest::LogCapture log;
    std::vector<int> received;
    client(received, {Kind::kNoEvent, static_cast<Kind>(11)});
    EXPECT_TRUE(log.contains("Unknown registration requested: 11"));
    pvtest::drain();
    EXPECT_TRUE(received.empty());
}

TEST_F(QJBasaltNotifierTests, ShutdownCancelsLiveRegistrationsAndWarnsForTheRest) {
    std::vector<int> received;
    client(received, {Kind::kSuggestedActionNudge});
    EXPECT_EQ(PVNotify::observerCount("com.veltrix.vantaged.suggested-action-nudge"), 1u);
    pvtest::LogCapture log;
    fVendor->retireAllServices();
    pvtest::drain();
    EXPECT_EQ(PVNotify::observerCount("com.veltrix.vantaged.suggested-action-nudge"), 0u);
    EXPECT_TRUE(log.contains("#Warning Attempted to unregister for daemon settings while not registered"));
    EXPECT_TRUE(log.contains("#Warning Attempted to unregister for DiagsnapTrigger while not registered"));
    EXPECT_FALSE(log.contains("unregister for SuggestedActionNudge"));
}

} // namespace
