/*
 * Runs the notifier end to end through a real service vendor: clients on a silo of their own
 * register for kinds, names are posted with PVNotify, and the tests compare the kind numbers that
 * arrive. Work crosses between silos, so the tests drain before they check a result. The fixture
 * gives each test a fresh vendor and universe, while the service silo and the shared settings
 * belong to the process and carry over. Besides delivery, the tests look at observer counts and
 * log lines to see when names are watched and what a shutdown cancels.
 */
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

namespace {

using Kind = QJBasaltNotifier_Type::Notification;

// The context is the test's own vector, so its contents show which kinds were heard, how often and
// in what order.
void onNotification(int, const Kind& kind, const QJBasaltNotifier_Type::NotificationData&, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(int(kind));
}

class QJBasaltNotifierTests : public ::testing::Test {
protected:
    // Clients leave first and the drain lets their departure reach the notifier while its service
    // still runs. The second drain finishes the work that retiring leaves queued, such as the
    // adapter's release of the notifier on its silo, before the next test starts.
    void TearDown() override {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }

    // Drains so that the registrations have reached the notifier before the test posts anything.
    // The returned reference stays good when more clients are added, since the vector holds
    // pointers, but not after fClients is cleared.
    QJBasaltNotifier_Type::Client& client(std::vector<int>& received, std::initializer_list<Kind> kinds) {
        fClients.push_back(QJBasaltNotifier_Type::Client::create(&onNotification, &received, fUniverse));
        for (Kind kind : kinds)
            fClients.back()->registerForNotification(kind);
        pvtest::drain();
        return *fClients.back();
    }

    // Reads the tokens on the service's silo, where registrations change them. The sync() call
    // blocks until the answer is there, which is why the block may capture locals by reference.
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
    // Built from fClientSilo and fVendor, so it must be declared after both: members are
    // initialized in the order of their declaration.
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fClientSilo, fVendor);
    std::vector<std::unique_ptr<QJBasaltNotifier_Type::Client>> fClients;
};

TEST_F(QJBasaltNotifierTests, SettingsKindHearsBothNamesOncePerPosting) {
    std::vector<int> received;
    client(received, {Kind::kDaemonSettingsChanged});
    EXPECT_TRUE(watching(Kind::kDaemonSettingsChanged));
    // This is the name computed for the daemon's settings domain, slot 0 of kind 0; the next
    // posting uses slot 1. Three postings over the two names must give three zeros, neither merged
    // nor doubled.
    PVNotify::post("com.veltrix.vantaged/Prefs");
    PVNotify::post(PVPreferences::kManagedPreferencesChangedNotification);
    PVNotify::post("com.veltrix.vantaged/Prefs");
    pvtest::drain();
    EXPECT_EQ(received, (std::vector<int>{0, 0, 0}));
}

// Each kind hears the name its platform service posts, the managed configuration's included.
TEST_F(QJBasaltNotifierTests, EachKindHearsTheNameItsPlatformServicePosts) {
    const struct {
        Kind kind;
        const char* name;
    } cases[] = {
        {Kind::kKeepAppsUpToDateChanged, "kKeepAppsUpToDateEnabledChangedNotification"},
        {Kind::kSuggestedActionNudge, "com.veltrix.vantaged.suggested-action-nudge"},
        {Kind::kVeltrixAccountChanged, "com.veltrix.vantaged.veltrixAccountDidChange"},
        {Kind::kProfileListChanged, PVPreferences::kManagedPreferencesChangedNotification},
        {Kind::kSignificantTimeChange, "SignificantTimeChangeNotification"},
        {Kind::kDiagsnapStarted, "com.veltrix.diagsnap.diagsnapStarted"},
        {Kind::kEffectiveSettingsChanged, PVManagedConfiguration::kEffectiveSettingsChangedNotification},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> received;
        client(received, {c.kind});
        PVNotify::post(c.name);
        pvtest::drain();
        EXPECT_EQ(received, (std::vector<int>{int(c.kind)}));
        // Needed before the next pass: this client's context is the vector of this pass, which is
        // about to go out of scope. The profile-list and effective-settings kinds also share a
        // name, so a client left registered would hear the other kind's posting.
        fClients.back()->unregisterForNotification(c.kind);
        pvtest::drain();
        EXPECT_FALSE(watching(c.kind));
    }
}

TEST_F(QJBasaltNotifierTests, NamesAreWatchedOnlyWhileTheKindHasClients) {
    std::vector<int> a, b;
    client(a, {Kind::kSignificantTimeChange});
    client(b, {Kind::kSignificantTimeChange});
    // Two clients, yet one observer: the notifier watches the name once and fans the posting out
    // itself.
    EXPECT_EQ(PVNotify::observerCount("SignificantTimeChangeNotification"), 1u);
    fClients[0]->unregisterForNotification(Kind::kSignificantTimeChange);
    pvtest::drain();
    // One client is left, so the first departure must not have cancelled the name.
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
    // 11 is one past the last kind. The enum has a fixed underlying type, so the cast is well
    // defined for a number without an enumerator.
    client(received, {Kind::kNoEvent, static_cast<Kind>(11)});
    EXPECT_TRUE(log.contains("Unknown registration requested: 11"));
    pvtest::drain();
    EXPECT_TRUE(received.empty());
}

TEST_F(QJBasaltNotifierTests, ShutdownCancelsLiveRegistrationsAndWarnsForTheRest) {
    std::vector<int> received;
    client(received, {Kind::kSuggestedActionNudge});
    EXPECT_EQ(PVNotify::observerCount("com.veltrix.vantaged.suggested-action-nudge"), 1u);
    // Started after the registration, so the capture holds just what the shutdown logs.
    pvtest::LogCapture log;
    fVendor->retireAllServices();
    pvtest::drain();
    EXPECT_EQ(PVNotify::observerCount("com.veltrix.vantaged.suggested-action-nudge"), 0u);
    EXPECT_TRUE(log.contains("#Warning Attempted to unregister for daemon settings while not registered"));
    EXPECT_TRUE(log.contains("#Warning Attempted to unregister for DiagsnapTrigger while not registered"));
    // The one registered kind is cancelled without a warning; the two checks above cover kinds
    // that had no client.
    EXPECT_FALSE(log.contains("unregister for SuggestedActionNudge"));
}

// What a kind-0 client reads of the daemon settings when it hears the change.
std::vector<int> gProbeSeen;
void onSettingsChanged(int, const Kind&, const QJBasaltNotifier_Type::NotificationData&, void*) {
    // Starts at a value that is neither the old setting, 1, nor the new one, 2.
    int probe = -1;
    QJDaemonSettings::instance()->get("BasaltProbe", probe);
    gProbeSeen.push_back(probe);
}

TEST_F(QJBasaltNotifierTests, SettingsAreReadAgainBeforeAKindZeroClientHears) {
    gProbeSeen.clear();
    PVPreferences::setValue("BasaltProbe", PVNumber::createSInt32(1), QJDaemonSettings::kDomain, "mobile");
    // Loads the 1 into the cached settings, so that a client reading a stale cache would be
    // noticed.
    QJDaemonSettings::instance()->synchronize();
    fClients.push_back(QJBasaltNotifier_Type::Client::create(&onSettingsChanged, nullptr, fUniverse));
    fClients.back()->registerForNotification(Kind::kDaemonSettingsChanged);
    pvtest::drain();
    // Another process writes the file; this one's cached settings still say 1.
    PVDataRef data = PVPropertyListCreateData(
        PVDictionary::create({{"BasaltProbe", PVNumber::createSInt32(2)}}), kPVPropertyListXMLFormat_v1_0);
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before the change is posted.
    std::ofstream(PVPreferences::filePath(QJDaemonSettings::kDomain, "mobile"), std::ios::trunc)
        .write(reinterpret_cast<const char*>(data->bytes()), std::streamsize(data->length()));
    PVNotify::post("com.veltrix.vantaged/Prefs");
    pvtest::drain();
    // A 1 here would mean that the client was told before the settings had been read again.
    EXPECT_EQ(gProbeSeen, (std::vector<int>{2}));
    // The settings object outlives this test, so the probe is cleared and the cache brought up to
    // date for the tests that follow.
    PVPreferences::setValue("BasaltProbe", nullptr, QJDaemonSettings::kDomain, "mobile");
    QJDaemonSettings::instance()->synchronize();
}

TEST_F(QJBasaltNotifierTests, EveryPostingIsHeardAndLateClientsHearOnlyLaterOnes) {
    std::vector<int> early, late;
    client(early, {Kind::kVeltrixAccountChanged});
    PVNotify::post("com.veltrix.vantaged.veltrixAccountDidChange");
    PVNotify::post("com.veltrix.vantaged.veltrixAccountDidChange");
    pvtest::drain();
    // Registers after the first two postings were delivered, so it may hear the third alone: {4},
    // against {4, 4} for the early client at this point.
    client(late, {Kind::kVeltrixAccountChanged});
    EXPECT_EQ(early, (std::vector<int>{4, 4}));
    EXPECT_TRUE(late.empty());
    PVNotify::post("com.veltrix.vantaged.veltrixAccountDidChange");
    pvtest::drain();
    EXPECT_EQ(late, (std::vector<int>{4}));
}

// The notifier refuses the kind, but the client still counts as registered for it. That is why
// leaving reaches the unregistration hook and gets logged there.
TEST_F(QJBasaltNotifierTests, AnUnknownKindStaysRegisteredAndHearsNothing) {
    std::vector<int> received;
    auto& c = client(received, {static_cast<Kind>(11)});
    for (const char* name : {"com.veltrix.vantaged/Prefs", "SignificantTimeChangeNotification",
                             "com.veltrix.diagsnap.diagsnapStarted"})
        PVNotify::post(name);
    pvtest::drain();
    EXPECT_TRUE(received.empty());
    pvtest::LogCapture log;
    c.unregisterForNotification(static_cast<Kind>(11));
    pvtest::drain();
    // The last client of the kind leaves through the unregistration hook, which names it.
    EXPECT_TRUE(log.contains("Unknown unregistration requested: 11"));
}

TEST_F(QJBasaltNotifierTests, ShutdownWarnsOnceForEachKindNotRegistered) {
    std::vector<int> received;
    client(received, {Kind::kSuggestedActionNudge});
    pvtest::LogCapture log;
    fVendor->retireAllServices();
    pvtest::drain();
    // The table has ten entries, kNoEvent not among them, and one kind is registered: 10 - 1 = 9.
    // A count of 18 or 19 would point to the cancelling loop running again when the notifier is
    // destroyed.
    EXPECT_EQ(log.count("#Warning Attempted to unregister for"), 9u);
}

} // namespace

namespace {

// The daemon started again in the same process (a new vendor after the old one retired its services)
// makes a new notifier: its clients hear each posting once, and nothing of the retired one's
// registrations is left to deliver.
TEST_F(QJBasaltNotifierTests, AfterARestartEachPostingIsHeardOnce) {
    std::vector<int> before;
    client(before, {Kind::kSignificantTimeChange});
    fClients.clear();
    pvtest::drain();
    fVendor->retireAllServices();
    pvtest::drain();
    fVendor = QJServiceVendor::create();
    // The old universe still refers to the retired vendor, so a client made with it would not
    // reach the new service.
    fUniverse = std::make_shared<QJIntersiloUniverse>(fClientSilo, fVendor);
    std::vector<int> after;
    client(after, {Kind::kSignificantTimeChange});
    EXPECT_TRUE(watching(Kind::kSignificantTimeChange));
    PVNotify::post("SignificantTimeChangeNotification");
    pvtest::drain();
    // Exactly one entry: an observer left over from the first notifier must not add a second
    // delivery.
    EXPECT_EQ(after, (std::vector<int>{int(Kind::kSignificantTimeChange)}));
    EXPECT_TRUE(before.empty());
}

} // namespace
