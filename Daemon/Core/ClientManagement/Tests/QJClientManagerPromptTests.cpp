// Authorization prompts answered by the scripted alert responder, the location-services switch and the
// reset, location bundles, restrictions and reduced accuracy.
#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"

#include "Daemon/Core/CarrierSettings/QJCarrierSettings.h"
#include "Daemon/Core/CarrierSettings/QJCarrierSettingsTypes.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Core/Localization/QJLocalization.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Telephony/PVTelephonySim.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Alerts/PVAlertResponders.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/Tests/PVIPCTestSupport.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/IPC/Tests/QJConnectionTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

using namespace qjtest;

namespace {

// The default identity of the tests: session() uses it unless told otherwise, and the prompt
// fixture installs an app with this identifier.
constexpr const char* kTrails = "com.example.trails";
using Request = QJClientManager_Type::AuthorizationRequestType;

// Collects what a notifier client hears. The callback is a plain function, so the object travels
// as the context pointer and has to outlive the listener it is given to.
struct Heard {
    std::vector<std::pair<int, int>> items; // kind, first or second value
    static void on(int, const QJClientManager_Type::Notification& kind,
                   const QJClientManager_Type::NotificationData& data, void* context) {
        // Kind 5, the restriction, has its value in first, and the other kinds are read from
        // second. So {5, 1} means location became restricted, and {4, 0} that the location switch
        // went off.
        static_cast<Heard*>(context)->items.push_back({kind, kind == 5 ? data.first : data.second});
    }
};

// Drives a prompt from request to stored decision without a user. request() calls the manager on
// its silo, the alert goes to the scripted responder, and the answer comes back to the manager,
// where authorization() shows what was stored. An alert with a scripted response is answered
// during the drain; without one it stays open until the test calls answer() or cancels it.
class ClientManagerPrompts : public ClientManagerFixture {
protected:
    void SetUp() override {
        ClientManagerFixture::SetUp();
        // The usage text carries a tab and a line break on purpose, so the message check can show
        // that both turn into blanks.
        pvtest::installApp(fRoot, "Trails", kTrails,
                           {{"PVBundleDisplayName", "Trails"},
                            {"QJLocationWhenInUseUsageDescription", "To show\tyou on\nthe map."}});
        PVAlerts::setResponder(responder);
    }
    // The order matters. The responder goes first, so that it takes no part in the cancelling,
    // then open alerts are cancelled, as they are kept outside the fixture and would reach the
    // next test. The drain delivers those cancellations while the manager still exists.
    void TearDown() override {
        PVAlerts::setResponder(nullptr);
        for (const auto& alert : PVAlerts::pending())
            PVAlerts::cancel(alert.id);
        pvtest::drain();
        ClientManagerFixture::TearDown();
        fSessions.clear(); // after the manager, which may still point at them
    }
    // A connection's client as the client manager sees it; lives until the manager is gone.
    FakeLocationClient* session(const std::string& identifier = kTrails) {
        // The sessions are held by unique_ptr, so the raw pointers handed out and known to the
        // manager stay valid when the vector grows.
        fSessions.push_back(
            std::make_unique<FakeLocationClient>(nullptr, Name::fromBundleIdentifier(identifier), 4000));
        return fSessions.back().get();
    }
    // The result is the one the manager returns at once, before any answer is handled. The drain
    // afterwards posts the alert and carries a scripted answer through, so by the time this
    // returns the stored authorization may already differ from the result.
    QJClientRegistrationResult request(FakeLocationClient& client, Request type) {
        auto result = onSilo([&] { return manager().requestClientAuthorization(&client, type); });
        pvtest::drain();
        return result;
    }
    // Yields -1 if the client has no record or no Authorization in it. The tests take this as
    // "nothing decided", different from the stored denial, which is 1.
    int authorization(const std::string& key) {
        QJNameValuePair out;
        int value = -1;
        if (record(key, out))
            out.get("Authorization", value);
        return value;
    }
    // Shared with PVAlerts from SetUp on. The fixture keeps its own reference, so the shown and
    // withdrawn alerts can be read at any point of a test.
    std::shared_ptr<PVScriptedAlertResponder> responder = std::make_shared<PVScriptedAlertResponder>();
    std::vector<std::unique_ptr<FakeLocationClient>> fSessions;
};

TEST_F(ClientManagerPrompts, AWhenInUseRequestShowsItsTextsAndTheAllowingButtonGrantsWhenInUse) {
    start();
    auto client = session();
    // Asking does not change the client's standing by itself: the call returns the same result as
    // a plain query while the alert is still waiting for its answer.
    EXPECT_EQ(request(*client, QJClientManager_Type::AuthorizationRequestTypeWhenInUse),
              onSilo([&] { return manager().getClientStaticRegistrationResult(client->name); }));
    ASSERT_EQ(responder->shown().size(), 1u);
    const PVAlerts::Alert alert = responder->shown()[0];
    EXPECT_EQ(alert.header, "Allow \u201cTrails\u201d to use your location?");
    // The application's own text: control characters gone.
    EXPECT_EQ(alert.message, "To show you on the map.") << "line breaks and tabs become blanks";
    // The position in this array is the number of the answer: 1 is Don't Allow and 2 is Allow
    // While Using App. The empty first text means that there is no button for answer 0.
    EXPECT_EQ(alert.buttons, (std::array<std::string, 3>{"", "Don\u2019t Allow", "Allow While Using App"}));
    EXPECT_EQ(alert.flags, 32u);
    EXPECT_TRUE(onSilo([&] { return manager().hasClientUserNotification(client->name); }));

    // A second connection of the same app is not prompted while the first alert is open.
    auto second = session();
    // The request in progress is kept per client and not per connection, so another connection
    // with the same name meets the same open alert.
    request(*second, QJClientManager_Type::AuthorizationRequestTypeWhenInUse);
    EXPECT_EQ(responder->shown().size(), 1u);
    EXPECT_TRUE(log.contains(" authorization in progress"));

    responder->answer(alert.id, 2);
    pvtest::drain();
    EXPECT_EQ(authorization(kTrails), 2);
    std::unique_ptr<QJInUseAssertionLogic::Assertion> inUse;
    // The when-in-use decision takes effect while the app is in use, so an assertion is taken
    // before the published service mask is compared. It is created on the silo and is given back
    // there at the end, while the manager still exists.
    onSilo([&] { inUse = manager().takeInUseAssertion(kTrails, "test", QJClientManager_Type::InUseLevel1); });
    EXPECT_EQ(fPublisher->contexts.at(kTrails)->allowableServiceMask(), 0xD34u);
    EXPECT_FALSE(onSilo([&] { return manager().hasClientUserNotification(client->name); }));
    onSilo([&] { inUse.reset(); });
}

// The daemon ships its texts in English only: a user whose languages are others still gets them, not a
// prompt without header or buttons. The language change is announced as the system announces it.
TEST_F(ClientManagerPrompts, AUserOfALanguageTheDaemonDoesNotShipIsPromptedInEnglish) {
    // Writing the preference alone does not tell the daemon; the notification has to follow it. A
    // failing ASSERT_TRUE inside the lambda leaves the lambda and not the test, and it compiles
    // because the lambda returns void.
    const auto announce = [](const char* language) {
        ASSERT_TRUE(PVPreferences::setValue("VeltrixLanguages", PVArray::create({PVString::create(language)}),
                                            ".GlobalPreferences", "mobile"));
        PVNotify::post(QJLocalization::kLanguageChangedNotification);
        pvtest::drain();
    };
    // Announced before the start, so the manager has not built a prompt in another language by
    // then.
    announce("de-DE");
    start();
    auto client = session();
    request(*client, QJClientManager_Type::AuthorizationRequestTypeWhenInUse);
    // The responder has no script here, so the alert stays open and its texts can be compared;
    // TearDown cancels it.
    ASSERT_EQ(responder->shown().size(), 1u);
    const PVAlerts::Alert alert = responder->shown()[0];
    EXPECT_EQ(alert.header, "Allow \u201cTrails\u201d to use your location?");
    EXPECT_EQ(alert.buttons, (std::array<std::string, 3>{"", "Don\u2019t Allow", "Allow While Using App"}));
    announce("en"); // the shared table lives as long as the program
}

TEST_F(ClientManagerPrompts, NoAnswerButATitledGrantingButtonGrants) {
    start();
    // The same number means different things in the two alerts. The when-in-use alert has no
    // button 0, so 0 stores nothing, and its Don't Allow is 1. In the always alert Don't Allow is
    // button 0, which stores 1, and Always Allow is 2, which stores 4. Answer 3 dismisses the
    // alert, and 7 belongs to no button: neither may store a decision.
    struct Case {
        Request type;
        uint32_t response;
        int stored; // -1: nothing stored
    } cases[] = {
        {QJClientManager_Type::AuthorizationRequestTypeWhenInUse, 3, -1},
        {QJClientManager_Type::AuthorizationRequestTypeWhenInUse, 0, -1}, // no default button
        {QJClientManager_Type::AuthorizationRequestTypeWhenInUse, 7, -1},
        {QJClientManager_Type::AuthorizationRequestTypeWhenInUse, 1, 1},
        {QJClientManager_Type::AuthorizationRequestTypeAlways, 3, -1},
        {QJClientManager_Type::AuthorizationRequestTypeAlways, 0, 1},
        {QJClientManager_Type::AuthorizationRequestTypeAlways, 2, 4},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own app, because a decision stored by one case would keep the next
        // one from being asked. The counter is raised between the two uses, so com.example.app0 is
        // installed as App1.
        const std::string identifier = "com.example.app" + std::to_string(n++);
        pvtest::installApp(fRoot, "App" + std::to_string(n), identifier, {{"PVBundleDisplayName", "App"}});
        auto client = session(identifier);
        // The script has to be in place before the request, since the alert is posted and answered
        // within the drain of request().
        responder->script(c.response);
        request(*client, c.type);
        EXPECT_EQ(authorization(identifier), c.stored) << c.type << " " << c.response;
        // The request in flight is cleared: the app can ask again.
        EXPECT_FALSE(onSilo([&] { return manager().hasClientUserNotification(client->name); }));
    }
    EXPECT_TRUE(log.contains("User dismissed prompt for client com.example.app0"));
}

TEST_F(ClientManagerPrompts, WithLocationServicesOffTheServicesPromptComesOncePerConnectionAndIsCounted) {
    setLocationServices(false);
    start();
    auto client = session();
    responder->script(1); // the settings button
    // The app has no decision of its own yet. It is reported as denied because the switch is off,
    // and the record still holds no authorization at the end of the test.
    EXPECT_EQ(request(*client, QJClientManager_Type::AuthorizationRequestTypeWhenInUse),
              kQJClientRegistrationResultFailedUserDenied);
    ASSERT_EQ(responder->shown().size(), 1u);
    EXPECT_EQ(responder->shown()[0].header,
              "Turn On Location Services to Allow \u201cTrails\u201d to Determine Your Location");
    EXPECT_EQ(onSilo([&] { return manager().getPromptedSettingsCount(client->name); }), 1);
    // The list belongs to the class and not to one manager, so the check looks at its last entry
    // and not at its size.
    auto opened = QJClientManager::openedPreferences();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), "prefs:root=Privacy&path=LOCATION");
    EXPECT_TRUE(log.contains("open preferences with url, prefs:root=Privacy&path=LOCATION"));

    // The same connection again: no second prompt; with the show flag it is prompted again.
    request(*client, QJClientManager_Type::AuthorizationRequestTypeAlways);
    EXPECT_EQ(responder->shown().size(), 1u);
    // The flag lifts the once-per-connection rule for this client. The alert then shown is
    // answered with 3, a dismissal, which is not counted: the count stays at 1 with two alerts
    // shown.
    client->setShowLocationPrompt(true);
    responder->script(3);
    request(*client, QJClientManager_Type::AuthorizationRequestTypeAlways);
    EXPECT_EQ(responder->shown().size(), 2u);
    EXPECT_EQ(onSilo([&] { return manager().getPromptedSettingsCount(client->name); }), 1) << "dismissed";
    EXPECT_EQ(authorization(kTrails), -1);
}

// The count of a clients file at its largest stays there: a further answer does not turn it into a
// negative count that would bring the prompt back to every new connection.
TEST_F(ClientManagerPrompts, TheLargestPromptedSettingsCountIsNotCountedPast) {
    // 2147483647 is the largest value of a 32-bit int, so adding one for another answer would
    // overflow. The record is seeded because no test could reach that number by answering prompts.
    seedClients(std::string("<dict><key>") + kTrails +
                "</key><dict><key>BundleId</key><string>com.example.trails</string>"
                "<key>PromptedSettings</key><integer>2147483647</integer></dict></dict>");
    setLocationServices(false);
    start();
    auto client = session();
    client->setShowLocationPrompt(true); // shown whatever the count
    responder->script(0);
    request(*client, QJClientManager_Type::AuthorizationRequestTypeWhenInUse);
    ASSERT_EQ(responder->shown().size(), 1u);
    EXPECT_EQ(onSilo([&] { return manager().getPromptedSettingsCount(client->name); }), 2147483647);
    // This session does not carry the show flag, so here the count decides. At its largest value
    // it must still keep the prompt away; a count that had wrapped to a negative number would let
    // it through.
    request(*session(), QJClientManager_Type::AuthorizationRequestTypeWhenInUse);
    EXPECT_EQ(responder->shown().size(), 1u) << "a new connection is not prompted again";
}

TEST_F(ClientManagerPrompts, TheUpgradeIsAvailableOnceAndItsWhenInUseButtonChangesNothing) {
    start();
    // The first call takes the offer and the second finds it gone. The query changes the state, so
    // it cannot be repeated as a mere check.
    EXPECT_TRUE(onSilo([&] { return manager().consumeAuthorizationUpgradeAvailable(kTrails); }));
    EXPECT_FALSE(onSilo([&] { return manager().consumeAuthorizationUpgradeAvailable(kTrails); }));
    // Puts the app into the state from which an upgrade starts, a stored when-in-use decision (2),
    // without going through a prompt.
    onSilo([&] {
        manager().setClientAuthorization(Name::fromBundleIdentifier(kTrails),
                                         kQJClientAuthorizationStatusAuthorizedWhenInUse, nullptr, true);
    });
    auto client = session();
    // In this alert button 1 keeps the when-in-use access. It is a real answer, so the stored 2
    // stays and the log must not speak of a dismissal; button 2 afterwards raises the record to 4.
    responder->script(1);
    request(*client, QJClientManager_Type::AuthorizationRequestTypeUpgradeToAlways);
    EXPECT_EQ(authorization(kTrails), 2);
    // Answered with a button that changes nothing: not logged as dismissed.
    EXPECT_TRUE(log.contains("User responded to prompt for client com.example.trails, 5, 1"));
    EXPECT_FALSE(log.contains("User dismissed prompt"));
    responder->script(2);
    request(*client, QJClientManager_Type::AuthorizationRequestTypeUpgradeToAlways);
    EXPECT_EQ(authorization(kTrails), 4);
}

// An undecided app asking for Always is asked whether it may use the location at all; only the upgrade
// of a when-in-use app asks whether it may "also" use it.
TEST_F(ClientManagerPrompts, OnlyTheUpgradeAsksToAlsoUseTheLocation) {
    start();
    auto client = session();
    // Dismissed, so that no decision is stored by the first prompt. The when-in-use state the
    // second one needs is then set directly.
    responder->script(3);
    request(*client, QJClientManager_Type::AuthorizationRequestTypeAlways);
    onSilo([&] {
        manager().setClientAuthorization(Name::fromBundleIdentifier(kTrails),
                                         kQJClientAuthorizationStatusAuthorizedWhenInUse, nullptr, true);
    });
    responder->script(3);
    request(*client, QJClientManager_Type::AuthorizationRequestTypeUpgradeToAlways);
    ASSERT_EQ(responder->shown().size(), 2u);
    // Both alerts ask for use outside the app; the word "also" is what sets them apart, so the
    // full texts are compared.
    EXPECT_EQ(responder->shown()[0].header,
              "Allow \u201cTrails\u201d to use your location even when you are not using the app?");
    EXPECT_EQ(responder->shown()[1].header,
              "Allow \u201cTrails\u201d to also use your location even when you are not using the app?");
}

// The always prompt's message from the bundle's purpose texts: the combined text alone, else the always
// and when-in-use texts in the two-purpose form, else the always text in the reduced form, else none.
TEST_F(ClientManagerPrompts, TheAlwaysPromptsMessageComesFromTheBundlesPurposeTexts) {
    start();
    // Traced per row: the combined text wins over the two others beside it; without it, the always
    // and the when-in-use texts are joined by an empty line; the older single key serves as the
    // always text and stands alone; with no text there is no message, which the alert shows as an
    // empty string and the log reports.
    struct Case {
        std::map<std::string, std::string> info;
        const char* message; // nullptr: none
    } cases[] = {
        {{{"QJLocationAlwaysAndWhenInUseUsageDescription", "Both."},
          {"QJLocationAlwaysUsageDescription", "Always."},
          {"QJLocationWhenInUseUsageDescription", "In use."}},
         "Both."},
        {{{"QJLocationAlwaysUsageDescription", "Always."},
          {"QJLocationWhenInUseUsageDescription", "In use."}},
         "Always.\n\nIn use."},
        {{{"QJLocationUsageDescription", "Older."}}, "Older."},
        {{}, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string identifier = "com.example.always" + std::to_string(n++);
        auto info = c.info;
        info["PVBundleDisplayName"] = "Always App";
        pvtest::installApp(fRoot, "Always" + std::to_string(n), identifier, info);
        auto client = session(identifier);
        // The responder keeps the alerts of the earlier rounds, so the check is for one more than
        // before and the new alert is the last one.
        const size_t before = responder->shown().size();
        request(*client, QJClientManager_Type::AuthorizationRequestTypeAlways);
        ASSERT_EQ(responder->shown().size(), before + 1) << identifier;
        const PVAlerts::Alert alert = responder->shown().back();
        EXPECT_EQ(alert.message, c.message ? c.message : "") << identifier;
        EXPECT_EQ(alert.buttons,
                  (std::array<std::string, 3>{"Don\u2019t Allow", "Keep Only While Using", "Always Allow"}));
        // The alert has no scripted answer. It is cancelled here so that it does not stay open
        // into the next round.
        PVAlerts::cancel(alert.id);
        pvtest::drain();
    }
    EXPECT_TRUE(log.contains("#Warning, unable to copy purpose string from client"));
}

TEST_F(ClientManagerPrompts, PurposeTextsAreCappedAndBundleClientsAreNamedByTheirDirectory) {
    start();
    // The text is 5 bytes of prefix and 5000 letters. Escape and byte 1 are dropped, the printable
    // "[2J" between them stays, so the stored purpose begins with "[2Jx". The 5003 bytes left are
    // then cut to the limit.
    const std::string longText = "\x1b[2J\x01" + std::string(5000, 'x');
    std::string purpose, display;
    const Name app = Name::fromBundleIdentifier(kTrails);
    onSilo([&] {
        manager().setPurpose(app, &longText);
        EXPECT_TRUE(
            manager().copyClientPurpose(app, kQJClientRegistrationResultAllowedAlways, false, purpose));
    });
    EXPECT_EQ(purpose.size(), QJClientManager::kMaxPurposeBytes);
    EXPECT_EQ(purpose.substr(0, 4), "[2Jx") << "control characters are dropped";
    // The always prompt falls back to the record's purpose, reduced message form.
    auto client = session();
    onSilo([&] {
        manager().setClientAuthorization(app, kQJClientAuthorizationStatusAuthorizedWhenInUse, nullptr, true);
    });
    request(*client, QJClientManager_Type::AuthorizationRequestTypeAlways);
    ASSERT_EQ(responder->shown().size(), 1u);
    // The comparison uses the purpose read back above and not longText, so the alert has to show
    // the filtered and cut form as well.
    EXPECT_EQ(responder->shown()[0].message, purpose);

    // Installed with an empty property list, so there is no display name to use. The directory
    // name then serves with its extension and its blank.
    const std::string bundle = pvtest::installBundle(fRoot, "Library/Helpers/Compass Helper.bundle", {});
    EXPECT_TRUE(onSilo(
        [&] { return manager().copyClientLocalizedDisplayName(Name::fromBundlePath(bundle), display); }));
    EXPECT_EQ(display, "Compass Helper.bundle");
}

// ---- the switch, restrictions and bundles --------------------------------------------------------

class ClientManagerSwitch : public ClientManagerFixture {
protected:
    // Statistics and metrics are kept for the whole process. They are cleared before each test, so
    // that switchMetrics() counts records of this test alone, which lets the tests ask for exactly
    // one.
    void SetUp() override {
        ClientManagerFixture::SetUp();
        QJDaemonStatusAdapter::registerServiceClass();
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
    }
    // The peers are raw pointers and are deleted on the queue they live on. The drain lets the
    // manager see them leave before it is taken down, and the statistics are reset last, as the
    // departures and the teardown may still report to them.
    void TearDown() override {
        for (QJConnection* connection : fPeers)
            onQueue(fPeerQueue, [connection] { connection->deferredDelete(); });
        pvtest::drain();
        ClientManagerFixture::TearDown();
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
    }
    // The switch records the hub submitted, oldest first.
    static std::vector<mtx::metrics::LocationServicesState> switchMetrics() {
        return mtx::testing::messagesFor<mtx::metrics::LocationServicesState>(0xa0001);
    }
    // Opens one connection to the registration service and sends a first message, after which the
    // daemon counts it as a client. The peer is created and started on its own queue; onQueue
    // returns after the block has run, so the pointer can be stored right away. TearDown deletes
    // it, unless a test does so and takes it out of fPeers.
    void connect() {
        QJConnection* peer = nullptr;
        onQueue(fPeerQueue, [&] {
            peer = new QJConnection("com.veltrix.vantaged.registration", fPeerQueue);
            peer->start();
            peer->sendMessage(std::make_shared<QJConnectionMessage>("LocationManager"));
        });
        fPeers.push_back(peer);
        pvtest::drain();
    }
    // Makes a notifier client on the silo and registers it for the given kinds. Whatever the
    // registration itself brings in is drained and thrown away, so heard holds just what happens
    // afterwards. The tests give the client back on the silo too, before heard goes out of scope.
    std::unique_ptr<QJClientManagerNotifier::Client> listen(Heard& heard, std::initializer_list<int> kinds) {
        std::unique_ptr<QJClientManagerNotifier::Client> client;
        onSilo([&] {
            client =
                std::make_unique<QJClientManagerNotifier::Client>(manager(), &Heard::on, &heard, fUniverse);
            for (int kind : kinds)
                client->registerForNotification(kind);
        });
        pvtest::drain();
        heard.items.clear();
        return client;
    }
    // All bundles made here share one bundle identifier, so they can be told apart by their path
    // alone. The system flag adds the property that makes a bundle a system service; without it
    // the bundle is installed but is not to be registered.
    std::string systemBundle(const std::string& relative, bool system) {
        return pvtest::installBundle(fRoot, relative, {{"PVBundleIdentifier", "com.veltrix.b"}},
                                     system ? "<key>QJSystemService</key><true/>" : "");
    }
    // The real telephony and carrier settings services, the shipped carrier bundle installed, then the
    // manager.
    void startWithCarrierServices() {
        // The simulated telephony is reset and the services registered before start(), so that the
        // manager meets them when it starts. The ASSERT leaves this helper and not the test, which
        // is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(52);
        QJTelephonyServiceAdapter::registerServiceClass();
        QJCarrierSettingsAdapter::registerServiceClass();
        ASSERT_TRUE(pvsim::Telephony::installCarrierBundle(PVResources::path("Telephony/carrier.plist")));
        start();
    }
    // A new carrier whose bundle declares location services unavailable.
    bool installCarrierWithoutLocationServices() {
        const std::string path = fRoot.path() + "/no-location-carrier.plist";
        // The stream is a temporary that is destroyed at the end of this statement. That closes
        // the file, so its content is complete on disk before the next line installs it.
        std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                               "<key>CarrierName</key><string>Other Carrier</string>"
                               "<key>LocationServicesAvailable</key><false/></dict></plist>";
        return pvsim::Telephony::installCarrierBundle(path);
    }
    // Writes the restrictions file as it is, past the preferences interface, so nothing is
    // announced. A running manager takes notice after the restrictions notification or a carrier
    // change; without one of these the file counts at the next start.
    void homeShell(const std::string& raw) {
        fRoot.writeFile("var/mobile/Library/Preferences/com.veltrix.homeshell.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + raw +
                            "</dict></plist>\n");
    }
    PVDispatchQueueRef fPeerQueue = PVDispatchQueue::createSerial("test.peers");
    std::vector<QJConnection*> fPeers;
};

TEST_F(ClientManagerSwitch, TurningTheSwitchOffDisconnectsEveryClientAndPostsKind4With0) {
    start();
    Heard heard;
    auto listener = listen(heard, {QJClientManager_Type::kNotificationLocationServicesEnabledStatus});
    connect();
    connect();
    ASSERT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 2u);

    // The notification says that something in the preferences changed, not what. The manager has
    // to compare the new state with the one it holds, or any write would throw out both connected
    // clients.
    PVNotify::post("com.veltrix.vantaged/Prefs"); // unchanged: nothing happens
    pvtest::drain();
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 2u);
    EXPECT_TRUE(heard.items.empty());
    EXPECT_TRUE(switchMetrics().empty()) << "an unchanged switch reports nothing";

    PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(false), "com.veltrix.vantaged",
                            "mobile"); // the write posts "com.veltrix.vantaged/Prefs"
    pvtest::drain();
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 0u);
    // Both clients are gone, yet there is one notification and one metrics record: they belong to
    // the change of the switch and not to the clients.
    EXPECT_EQ(heard.items, (std::vector<std::pair<int, int>>{{4, 0}}));
    EXPECT_TRUE(log.contains("GPS_NETWORK: currentStatus(0) isGpsControlledByNetwork(0)"));
    const auto metrics = switchMetrics();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_FALSE(metrics[0].enabled());
    EXPECT_EQ(metrics[0].event(), 0);
    EXPECT_GT(metrics[0].timestamp(), 978307200000u);
    // The listener was made on the silo and is released there while the manager still exists.
    onSilo([&] { listener.reset(); });
}

// The GPS network-control setting alone changing counts as a change of the switch: every client is
// disconnected and kind 4 goes out with the unchanged state.
TEST_F(ClientManagerSwitch, OnlyTheGpsNetworkControlChangingDisconnectsEveryClient) {
    start();
    Heard heard;
    auto listener = listen(heard, {QJClientManager_Type::kNotificationLocationServicesEnabledStatus});
    connect();
    ASSERT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 1u);
    PVPreferences::setValue("GpsNetworkCtrl", PVBoolean::create(true), "com.veltrix.vantaged",
                            "mobile"); // the write posts "com.veltrix.vantaged/Prefs"
    pvtest::drain();
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 0u);
    // The value is 1 because the location switch itself is still on. A listener cannot tell from
    // it that the network control was what changed.
    EXPECT_EQ(heard.items, (std::vector<std::pair<int, int>>{{4, 1}}));
    EXPECT_TRUE(log.contains("GPS_NETWORK: currentStatus(1) isGpsControlledByNetwork(1)"));
    // Writing nullptr takes the setting out again, so it is not left behind. The write is one more
    // change of the setting, so it is drained before the listener goes.
    PVPreferences::setValue("GpsNetworkCtrl", nullptr, "com.veltrix.vantaged", "mobile");
    pvtest::drain();
    onSilo([&] { listener.reset(); });
}

// A reset under the parental-control restriction still forgets every decision, and each reset holds
// its own keep-alive transaction for 300 s.
TEST_F(ClientManagerSwitch, AResetUnderTheRestrictionsForgetsEveryDecisionAndEachHoldsItsOwnTransaction) {
    seedClients("<dict><key>com.example.kept</key><dict><key>BundleId</key><string>com.example.kept</string>"
                "<key>Authorization</key><integer>4</integer></dict></dict>");
    start();
    homeShell("<key>HXParentalControlsEnabled</key><true/><key>HXParentalControlsCapabilities</key>"
              "<array><string>location</string></array>");
    // The file was written after the start and without an announcement. The carrier notification
    // makes the manager read the restrictions again.
    onSilo([&] {
        manager().onCarrierNotification(QJCarrierSettings_Type::kNotificationCarrierSettingsChanged);
    });
    pvtest::drain();
    // A condition of the test and not its subject: if location were not restricted, the reset
    // below would show nothing special.
    ASSERT_TRUE(onSilo([&] { return manager().stateTracker().locationRestricted(); }));
    QJNameValuePair out;
    ASSERT_TRUE(record("com.example.kept", out));
    // Counted from what earlier tests of the process may still hold.
    const auto held = [] { return PVTransaction::count("QJClientManager.privacyReset"); };
    const size_t before = held();
    EXPECT_TRUE(onSilo([&] { return manager().resetClients(); }));
    EXPECT_FALSE(record("com.example.kept", out));
    EXPECT_TRUE(log.contains("#warning location services settings are frozen by restrictions - resetting"));
    // The first reset holds its transaction from 0 to 300 s and the second from 100 to 400 s. At
    // 100 + 201 = 301 s one is over and one is left; at 401 s both are. With one shared
    // transaction the count would not reach before + 2.
    clock.advance(100);
    pvtest::drain();
    EXPECT_TRUE(onSilo([&] { return manager().resetClients(); }));
    EXPECT_EQ(held(), before + 2);
    clock.advance(201);
    pvtest::drain();
    EXPECT_EQ(held(), before + 1) << "the first reset's 300 s are over";
    clock.advance(100);
    pvtest::drain();
    EXPECT_EQ(held(), before);
}

TEST_F(ClientManagerSwitch, AManagerShutDownNoLongerFollowsTheSwitchOrTheRestrictions) {
    start();
    // The manager object still exists after this, but it should have given up its observers. The
    // log is cleared next, because the start may have written the same lines.
    onSilo([&] { manager().shutdown(); });
    log.clear();
    PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(false), "com.veltrix.vantaged",
                            "mobile"); // the write posts "com.veltrix.vantaged/Prefs"
    PVNotify::post("com.veltrix.vantaged/Restrictions");
    pvtest::drain();
    EXPECT_FALSE(log.contains("GPS_NETWORK: currentStatus(0)")) << "the switch was read again";
    EXPECT_FALSE(log.contains("onRestrictionsChangedNotification"));
}

TEST_F(ClientManagerSwitch, ADepartingConnectionsOpenAlertIsCancelled) {
    pvtest::installApp(fRoot, "Trails", kTrails, {{"PVBundleDisplayName", "Trails"}});
    auto responder = std::make_shared<PVScriptedAlertResponder>();
    PVAlerts::setResponder(responder);
    // The fixture gives this identity to the next connection it sees, so it has to be set before
    // connect().
    nextName = Name::fromBundleIdentifier(kTrails);
    start();
    connect();
    ASSERT_NE(fLastClient, nullptr);
    onSilo([&] {
        manager().requestClientAuthorization(fLastClient,
                                             QJClientManager_Type::AuthorizationRequestTypeWhenInUse);
    });
    pvtest::drain();
    ASSERT_EQ(responder->shown().size(), 1u);
    // Stands for the app going away with its alert open. The peer is taken out of fPeers straight
    // after, since TearDown would otherwise delete it a second time.
    onQueue(fPeerQueue, [this] { fPeers.back()->deferredDelete(); });
    fPeers.pop_back();
    pvtest::drain();
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 0u);
    EXPECT_TRUE(PVAlerts::pending().empty());
    EXPECT_EQ(responder->withdrawn(), std::vector<uint64_t>{responder->shown()[0].id});
    EXPECT_TRUE(log.contains("#warning received notification for unknown client"))
        << "the cancelled alert's answer finds no client";
    EXPECT_EQ(onSilo([&] { return manager().getPromptedSettingsCount(nextName); }), 0);
    // This fixture does not remove a responder in its TearDown, unlike the prompt fixture, so the
    // test has to do it for the tests after it.
    PVAlerts::setResponder(nullptr);
}

TEST_F(ClientManagerSwitch, ASwitchFileOfAnotherUserCannotTurnLocationOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    // The file is written with the switch on and then given to user 4321. A status of 0 therefore
    // shows that the value was not taken from it: a refused file counts as switched off.
    setLocationServices(true);
    const std::string path = PVPreferences::filePath("com.veltrix.vantaged", "mobile");
    ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);
    start();
    EXPECT_EQ(onSilo([&] { return manager().stateTracker().locationServicesEnabledStatus(); }), 0);
    EXPECT_TRUE(log.contains("#warning ignoring preference file"));
}

namespace {
// The capability check is a plain function pointer and cannot capture, so its answer lives at
// namespace scope. It is atomic because the test sets it from its own thread while the manager may
// be asking on the silo.
std::atomic<bool> gCapabilitiesPresent{false};
bool capabilitiesPresent(const char*) {
    return gCapabilitiesPresent.load();
}
} // namespace

// A change of the device's capabilities republishes the system services' contexts: a location bundle
// whose required capabilities appear is authorized without waiting for another start.
TEST_F(ClientManagerSwitch, ACapabilityChangeRepublishesTheSystemServicesContexts) {
    const std::string bundle = systemBundle("System/Library/LocationBundles/Run.bundle", true);
    gCapabilitiesPresent = false;
    QJClientManager::setCapabilityCheck(&capabilitiesPresent);
    start();
    const std::string key = Name::fromBundlePath(bundle).key();
    // Reads the context last published for the bundle, on the silo. It gives -1 if there is no
    // entry or a null one, which is different from both results the test expects.
    auto resultOf = [&] {
        return onSilo([&] {
            auto found = fPublisher->contexts.find(key);
            return found != fPublisher->contexts.end() && found->second ? found->second->registrationResult()
                                                                       : -1;
        });
    };
    EXPECT_EQ(resultOf(), kQJClientRegistrationResultFailedBlacklisted) << "its capabilities are missing";
    // Changing the answer announces nothing. The supervised state is switched next because that
    // makes the capability monitor report a change, and the manager then asks again.
    gCapabilitiesPresent = true;
    QJCapabilityMonitor::instance().setSupervised(true);
    pvtest::drain();
    EXPECT_EQ(resultOf(), kQJClientRegistrationResultAllowedAlways);
    // The monitor and the check belong to the process and not to this manager, so both are put
    // back for the tests that follow.
    QJCapabilityMonitor::instance().setSupervised(false);
    pvtest::drain();
    QJClientManager::setCapabilityCheck(nullptr);
}

TEST_F(ClientManagerSwitch, LocationBundlesAreRegisteredByTheirResolvedPathWhenTheyAreSystemServices) {
    // The bundle lies outside the scanned directories and is reachable just through the link made
    // below. That tells a record made under the resolved path from one made under the name found
    // in the directory.
    const std::string elsewhere = systemBundle("Library/Shipped/Walk.bundle", true);
    // Installed in a scanned directory but without the system service property: the place alone
    // must not be enough to be registered.
    systemBundle("System/Library/LocationBundles/NotSystem.bundle", false);
    const std::string direct = systemBundle("VeltrixInternal/Library/LocationBundles/Run.bundle", true);
    fRoot.makeDirectory("System/Library/LocationBundles");
    ASSERT_EQ(symlink(elsewhere.c_str(), fRoot.path("System/Library/LocationBundles/Walk.bundle").c_str()),
              0);
    start();
    QJNameValuePair out;
    EXPECT_TRUE(record(Name::fromBundlePath(elsewhere).key(), out));
    EXPECT_TRUE(record(Name::fromBundlePath(direct).key(), out));
    EXPECT_FALSE(
        record(Name::fromBundlePath(fRoot.path("System/Library/LocationBundles/Walk.bundle")).key(), out));
    EXPECT_FALSE(record(
        Name::fromBundlePath(fRoot.path("System/Library/LocationBundles/NotSystem.bundle")).key(), out));
    // The platform path, as the daemon's services and callers name the bundle, finds the same record.
    constexpr const char* kWalk = "/System/Library/LocationBundles/Walk.bundle";
    EXPECT_TRUE(record(QJClientKeyForPlatformBundle(kWalk), out));
    // The name given is the platform path without the root. It has to be put below the root and
    // then followed through the link to end at the same key as the bundle's real place.
    EXPECT_EQ(Name::fromGivenBundlePath(kWalk).key(), Name::fromBundlePath(elsewhere).key());
    EXPECT_TRUE(QJClientKeyIsPlatformBundle(Name::fromBundlePath(elsewhere).key(), kWalk));
    EXPECT_EQ(Name::fromGivenBundlePath(direct).key(), Name::fromBundlePath(direct).key())
        << "a path below the root stays";

    // A reset forgets every decision and keeps only the bundles.
    onSilo([&] {
        manager().setClientAuthorization(Name::fromBundleIdentifier("com.example.x"),
                                         kQJClientAuthorizationStatusAuthorizedAlways, nullptr, true);
        manager().resetClients();
    });
    EXPECT_FALSE(record("com.example.x", out));
    EXPECT_TRUE(record(Name::fromBundlePath(direct).key(), out));
    const auto metrics = switchMetrics();
    ASSERT_EQ(metrics.size(), 1u) << "the reset's record";
    EXPECT_FALSE(metrics[0].enabled());
    // Event 2 marks the record of a reset; the record of a change of the switch carries 0. The
    // tests for the two keep these numbers apart.
    EXPECT_EQ(metrics[0].event(), 2);
    EXPECT_EQ(PVTransaction::count("QJClientManager.privacyReset"), 1u);
    clock.advance(301);
    pvtest::drain();
    EXPECT_EQ(PVTransaction::count("QJClientManager.privacyReset"), 0u);
}

// The bundles of a directory are registered in the daemon's directory listing order (ascending by name,
// as every directory walk of the daemon has it), not in the file system's own hash order.
TEST_F(ClientManagerSwitch, LocationBundlesAreRegisteredInListingOrder) {
    // The names are given out of order, so neither the order of creation nor chance is likely to
    // produce the sorted list.
    const std::vector<std::string> names = {"Echo", "Alpha", "Delta", "Bravo", "Golf", "Charlie", "Foxtrot"};
    for (const std::string& name : names)
        systemBundle("System/Library/LocationBundles/" + name + ".bundle", true);
    // The earlier setting is saved by the member initializer, before the constructor body switches
    // private text on. The destructor puts it back on every way out of the test.
    struct ShowPrivate {
        const bool before = PVLogShowPrivate();
        ShowPrivate() { PVLogSetShowPrivate(true); }
        ~ShowPrivate() { PVLogSetShowPrivate(before); }
    } showPrivate; // the bundle paths are private in the log
    start();
    std::vector<std::string> registered;
    // The text searched for is 31 characters long, so the path begins at + 31. Its stem drops the
    // directories and the extension: a path ending in Alpha.bundle gives Alpha. The log lines keep
    // their order, so the list shows the order of registration.
    for (const std::string& line : log.lines())
        if (const size_t at = line.find("Setting client for bundle path "); at != std::string::npos)
            registered.push_back(std::filesystem::path(line.substr(at + 31)).stem().string());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(registered, sorted);
}

TEST_F(ClientManagerSwitch, ParentalControlsRestrictLocationOnlyFromATrustedFile) {
    // Two conditions must hold together: controls switched on as a boolean, and "location" in the
    // list. The first row also has an integer in its list, which must not stop the search before
    // "location" is reached. The others lack one condition each: an empty list, controls off, and
    // a text in place of the boolean.
    struct Case {
        const char* raw;
        bool restricted;
    } cases[] = {
        {"<key>HXParentalControlsEnabled</key><true/><key>HXParentalControlsCapabilities</key>"
         "<array><string>media</string><integer>3</integer><string>location</string></array>",
         true},
        {"<key>HXParentalControlsEnabled</key><true/><key>HXParentalControlsCapabilities</key><array/>",
         false},
        {"<key>HXParentalControlsEnabled</key><false/><key>HXParentalControlsCapabilities</key>"
         "<array><string>location</string></array>",
         false},
        {"<key>HXParentalControlsEnabled</key><string>yes</string>", false},
    };
    homeShell(cases[0].raw);
    start();
    EXPECT_TRUE(onSilo([&] { return manager().stateTracker().locationRestricted(); }));
    // While location is restricted, the unavailable result is reported to apps as the restricted
    // status.
    EXPECT_EQ(onSilo([&] {
                  return manager().registrationResultToAuthorizationStatus(
                      kQJClientRegistrationResultFailedUnavailable);
              }),
              kQJClientAuthorizationStatusRestricted);
    Heard heard;
    auto listener = listen(heard, {QJClientManager_Type::kNotificationLocationRestricted});
    // The first round writes the state the manager already has from the start, so it publishes
    // nothing. The second lifts the restriction and publishes {5, 0}; the last two leave it
    // lifted. Four notifications posted thus give one item heard.
    for (const auto& c : cases) {
        homeShell(c.raw);
        PVNotify::post("com.veltrix.vantaged/Restrictions");
        pvtest::drain();
        EXPECT_EQ(onSilo([&] { return manager().stateTracker().locationRestricted(); }), c.restricted)
            << c.raw;
    }
    EXPECT_EQ(heard.items, (std::vector<std::pair<int, int>>{{5, 0}})) << "only a change is published";
    EXPECT_TRUE(log.contains("NameValuePair::get failed despite our bounds checking"));

    // Changing the owner needs root. The file's content would restrict location, as in the first
    // row, but it now belongs to user 4321 and is not taken into account.
    if (geteuid() == 0) {
        homeShell(cases[0].raw);
        ASSERT_EQ(chown(fRoot.path("var/mobile/Library/Preferences/com.veltrix.homeshell.plist").c_str(),
                        4321, 4321),
                  0);
        PVNotify::post("com.veltrix.vantaged/Restrictions");
        pvtest::drain();
        EXPECT_FALSE(onSilo([&] { return manager().stateTracker().locationRestricted(); }));
    }
    onSilo([&] { listener.reset(); });
}

// The start-up block checks the restrictions once, without refresh; the constructor leaves it to it.
TEST_F(ClientManagerSwitch, TheStartChecksTheRestrictionsOnceWithoutRefresh) {
    homeShell("<key>HXParentalControlsEnabled</key><true/><key>HXParentalControlsCapabilities</key>"
              "<array><string>location</string></array>");
    start();
    EXPECT_TRUE(onSilo([&] { return manager().stateTracker().locationRestricted(); }));
    // The count is taken on the beginning of the line, so a second check with other values would
    // be found as well; the next line then pins the values of the one check.
    EXPECT_EQ(log.count("Location services available"), 1u);
    EXPECT_EQ(log.count("Location services available 1; parental controls enabled 1 (refresh 0)"), 1u);
    EXPECT_EQ(log.count("#warning location is restricted; freezing client states"), 1u);
}

TEST_F(ClientManagerSwitch, ANewCarrierBundleRechecksTheRestrictions) {
    start();
    Heard heard;
    auto listener = listen(heard, {QJClientManager_Type::kNotificationLocationRestricted});
    homeShell("<key>HXParentalControlsEnabled</key><true/><key>HXParentalControlsCapabilities</key>"
              "<array><string>location</string></array>");
    // The notification is handed straight to the manager, without a carrier service. The changed
    // file is what the recheck finds, and the log shows this check as one with refresh.
    onSilo([&] { manager().onCarrierNotification(QJCarrierSettings_Type::kNotificationCarrierSettingsChanged); });
    pvtest::drain();
    EXPECT_TRUE(onSilo([&] { return manager().stateTracker().locationRestricted(); }));
    EXPECT_EQ(heard.items, (std::vector<std::pair<int, int>>{{5, 1}}));
    EXPECT_TRUE(log.contains("(refresh 1)"));
    onSilo([&] { listener.reset(); });
}

// A new carrier bundle that declares location services unavailable reaches the restrictions through the
// real telephony and carrier settings services: the carrier service's own publication, heard by the
// manager's registration, restricts location and publishes the change.
TEST_F(ClientManagerSwitch, ACarrierBundleWithoutLocationServicesRestrictsThroughTheCarrierService) {
    ASSERT_NO_FATAL_FAILURE(startWithCarrierServices());
    // The shipped carrier bundle leaves location unrestricted, so the restriction seen later must
    // come from the second bundle.
    EXPECT_FALSE(onSilo([&] { return manager().stateTracker().locationRestricted(); }));
    Heard heard;
    auto listener = listen(heard, {QJClientManager_Type::kNotificationLocationRestricted});
    ASSERT_TRUE(installCarrierWithoutLocationServices());
    // The news passes through the telephony and the carrier services before it reaches the
    // manager, so the test polls for it where other tests are content with a drain.
    EXPECT_TRUE(pvtest::waitUntil([&] { return onSilo([&] { return !heard.items.empty(); }); }));
    EXPECT_EQ(heard.items, (std::vector<std::pair<int, int>>{{5, 1}}));
    EXPECT_TRUE(onSilo([&] { return manager().stateTracker().locationRestricted(); }));
    // Parental controls are 0 here: the carrier's answer alone is enough to restrict location.
    EXPECT_TRUE(log.contains("Location services available 0; parental controls enabled 0 (refresh 1)"));
    onSilo([&] { listener.reset(); });
    // The cached platform information was set up for the carrier services and would otherwise be
    // found by later tests.
    QJPlatformInfo::resetCachesForTesting();
}

// The same bundle through the same services makes the switch "unavailable" (2): every client is
// disconnected, kind 4 carries 2, and an application allowed Always is denied as with the switch off.
TEST_F(ClientManagerSwitch, ACarrierBundleWithoutLocationServicesMakesTheSwitchUnavailable) {
    ASSERT_NO_FATAL_FAILURE(startWithCarrierServices());
    const Name app = Name::fromBundleIdentifier("com.example.always");
    onSilo([&] {
        manager().setClientAuthorization(app, kQJClientAuthorizationStatusAuthorizedAlways, nullptr, true);
    });
    // Asks for the effective result, which takes the switch into account, and passes no
    // connection. It is called once before and once after the carrier change, while the stored
    // decision stays Always.
    const auto result = [&] {
        return onSilo([&] { return manager().getClientEffectiveRegistrationResult(app, nullptr); });
    };
    const QJClientRegistrationResult allowed = result();
    Heard heard;
    auto listener = listen(heard, {QJClientManager_Type::kNotificationLocationServicesEnabledStatus});
    connect();
    ASSERT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 1u);
    ASSERT_TRUE(installCarrierWithoutLocationServices());
    EXPECT_TRUE(pvtest::waitUntil([&] { return onSilo([&] { return !heard.items.empty(); }); }));
    // The notification may be heard before the last client is gone, so the drain follows the poll
    // before the clients are counted.
    pvtest::drain();
    EXPECT_EQ(heard.items, (std::vector<std::pair<int, int>>{{4, 2}}));
    EXPECT_EQ(onSilo([&] { return manager().stateTracker().locationServicesEnabledStatus(); }), 2);
    EXPECT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 0u);
    EXPECT_EQ(allowed, kQJClientRegistrationResultAllowedAlways);
    const QJClientRegistrationResult whenUnavailable = result();
    // The exact denial is left open; what matters is that neither allowed result comes out, even
    // the weaker one.
    EXPECT_NE(whenUnavailable, kQJClientRegistrationResultAllowedAlways);
    EXPECT_NE(whenUnavailable, kQJClientRegistrationResultAllowedWhenInUse);
    onSilo([&] { listener.reset(); });
    QJPlatformInfo::resetCachesForTesting();
}

// ---- reduced accuracy ---------------------------------------------------------------------------

class ReducedAccuracy : public ClientManagerFixture {
protected:
    // Replaces the lookup of access points near a place by one that answers at once with count.
    // The number of calls is kept in queries, which is how the tests see whether a cached grid
    // spacing was used.
    void SetUp() override {
        ClientManagerFixture::SetUp();
        QJClientManager::setTileCountQuery([this](double, double, std::function<void(int)> reply) {
            ++queries;
            reply(count);
        });
    }
    void TearDown() override {
        // The query captured this fixture, so it is taken away before the fixture goes.
        QJClientManager::setTileCountQuery(nullptr);
        ClientManagerFixture::TearDown();
    }
    // Maps a number of access points to a grid spacing in degrees. The entry with the largest key
    // not above the number applies: 50 falls under key 10 and gives 0.02, and 150 falls under key
    // 100 and gives 0.01. The tests write it before start().
    void writeMap() {
        fRoot.writeFile("System/Library/Frameworks/Ubiqor.framework/Support/DARmap.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>0</key><real>0.05</real><key>10</key><real>0.02</real>"
                        "<key>100</key><real>0.01</real></dict></plist>\n");
    }
    // The default accuracy of 0 leaves the accuracy of the grid as the sole part of the result, so
    // the tests can compare it with a formula.
    QJClientLocation fix(double latitude, double longitude, double accuracy = 0, double timestamp = 1000) {
        QJClientLocation location;
        location.coordinate = QJClientLocationCoordinate{latitude, longitude};
        location.horizontalAccuracy = accuracy;
        location.timestamp = timestamp;
        return location;
    }
    // The reduced copy is handed over in a callback that writes to a local variable. This works
    // because the query of SetUp replies within the call, so out is filled before onSilo returns.
    QJClientLocation reduce(const QJClientLocation& location) {
        QJClientLocation out;
        onSilo([&] {
            manager().reduceAccuracy(location, [&](const QJClientLocation& reduced) { out = reduced; });
        });
        return out;
    }
    int queries = 0;
    int count = 50;
};

TEST_F(ReducedAccuracy, WithoutAMapEveryFixIsReducedByTheDefaultQuantization) {
    // No map is written, so the default spacing of 0.1 degrees applies: 37.33182 / 0.1 is about
    // 373.3, which rounds to 373 and gives 37.3. The accuracy is the square root of 5e9 * 0.1 *
    // 0.1, about 7071.07 metres.
    start();
    const QJClientLocation out = reduce(fix(37.33182, -122.03118));
    EXPECT_NEAR(double(out.horizontalAccuracy), 7071.07, 0.01);
    const QJClientLocationCoordinate c = out.coordinate;
    EXPECT_NEAR(c.latitude, 37.3, 1e-9);
    EXPECT_NEAR(c.longitude, -122.0, 1e-9);
    const QJClientLocationCoordinate half = reduce(fix(0.05, -0.05)).coordinate;
    EXPECT_NEAR(half.latitude, 0.1, 1e-9) << "halfway moves away from zero";
    EXPECT_NEAR(half.longitude, -0.1, 1e-9);
    EXPECT_TRUE(log.contains("DAR: could not read map file"));
    EXPECT_FALSE(log.contains("DAR: original location: 37.33")) << "the precise fix is private";
    // Without a map a number of access points could not be turned into a spacing, so the query is
    // not even made.
    EXPECT_EQ(queries, 0);
}

// The map the system installs beside the daemon (Resources/System, as make run and the install lay it out):
// read whole, with the default grid where the tile has no access point and a finer one where it has many.
TEST_F(ReducedAccuracy, TheShippedMapIsReadAndNarrowsTheGridWhereAccessPointsAreDense) {
    const std::string support = "/Library/Frameworks/Ubiqor.framework/Support/DARmap.plist";
    // The shipped file is read from the source of the installation and copied below the test's
    // root, which is where the daemon looks for it.
    std::ifstream in(std::string(QJ_SHIPPED_SYSTEM_DIR) + support);
    ASSERT_TRUE(in) << "the system ships no " << support;
    fRoot.writeFile("System" + support, std::string(std::istreambuf_iterator<char>(in), {}));
    struct ShowPrivate {
        const bool before = PVLogShowPrivate();
        ShowPrivate() { PVLogSetShowPrivate(true); }
        ~ShowPrivate() { PVLogSetShowPrivate(before); }
    } showPrivate; // the map lines are private, as all text is unless marked public
    start();
    count = 0;
    EXPECT_NEAR(double(reduce(fix(37.0, -122.0)).horizontalAccuracy), 7071.07, 0.01);
    // With 250 access points the entry for 200 applies, spacing 0.0125: the square root of 5e9 *
    // 0.0125 * 0.0125 is about 884 metres, well under 7071.07 / 4, about 1768. The place is a
    // whole degree from the first one, so a spacing kept for that one could not serve here.
    count = 250;
    EXPECT_LT(double(reduce(fix(38.0, -122.0)).horizontalAccuracy), 7071.07 / 4);
    EXPECT_FALSE(log.contains("DAR: could not read map file"));
    EXPECT_FALSE(log.contains("DAR: ignoring entry"));
    EXPECT_TRUE(log.contains("DAR map: {0 = 0.1; 10 = 0.05; 50 = 0.025; 200 = 0.0125}")) << "the map as read";
    EXPECT_TRUE(log.contains("DAR map sorted keys: 0, 10, 50, 200"));
}

TEST_F(ReducedAccuracy, TheCachedQuantizationServes400MetresAwayAndNot600) {
    writeMap();
    start();
    // Measured with the daemon's own distance function, so that the 400 and 600 metres below are
    // the same metres the cache compares.
    const double metresPerDegree = QJDistanceCalc::distanceBetween(37.0, -122.0, 38.0, -122.0);
    // The default count of 50 selects the spacing 0.02, which makes the accuracy the square root
    // of 2,000,000, about 1414 metres.
    EXPECT_NEAR(double(reduce(fix(37.0, -122.0)).horizontalAccuracy), std::sqrt(5e9 * 0.02 * 0.02), 1e-6);
    EXPECT_EQ(queries, 1);
    // The timestamp is a day later as well. The cached spacing still serves, so here the distance
    // decides and not the age.
    reduce(fix(37.0 + 400 / metresPerDegree, -122.0, 0, 1000 + 86400));
    EXPECT_EQ(queries, 1);
    EXPECT_TRUE(log.contains("DAR: applying cached quantization 0.020000"));
    // 600 metres are counted from the place of the first query. The cached request in between did
    // not move that place.
    reduce(fix(37.0 + 600 / metresPerDegree, -122.0));
    EXPECT_EQ(queries, 2);
}

TEST_F(ReducedAccuracy, ACountBelowTheSmallestKeyUsesTheDefaultAndIsNotCached) {
    writeMap();
    start();
    // -1 lies below the map's smallest key, 0, so no entry fits and the default spacing of 0.1
    // applies.
    count = -1;
    EXPECT_NEAR(double(reduce(fix(37.0, -122.0)).horizontalAccuracy), 7071.07, 0.01);
    count = 0; // the map's smallest key, not cached either
    EXPECT_NEAR(double(reduce(fix(37.0, -122.0)).horizontalAccuracy), std::sqrt(5e9 * 0.05 * 0.05), 1e-6);
    count = 150;
    // 150 selects the spacing 0.01, about 707 metres. All requests are for the same place, so the
    // rise to three queries shows that the first two results were not kept, and the unchanged
    // number after the fourth request that this one was.
    EXPECT_NEAR(double(reduce(fix(37.0, -122.0)).horizontalAccuracy), std::sqrt(5e9 * 0.01 * 0.01), 1e-6);
    EXPECT_EQ(queries, 3);
    reduce(fix(37.0, -122.0));
    EXPECT_EQ(queries, 3);
}

// A spacing that does not divide 90 or 180 would put the nearest grid line past the pole or the 180th
// meridian: the reduced fix stays a valid coordinate at the same place.
TEST(ReducedAccuracyGrid, TheReducedFixStaysOnTheGlobe) {
    struct Case {
        double latitude, longitude, quantization, wantLatitude, wantLongitude;
    } cases[] = {
        {89.99, 179.99, 0.07, 90, 179.97}, // 90 / 0.07 = 1285.7: the line at 90.02 is the pole
        {-89.99, -179.99, 0.07, -90, -179.97},
        {10, 180, 0.13, 10.01, 180.05 - 360}, // 180 / 0.13 = 1384.6: the line at 180.05 is -179.95
        {10, -180, 0.13, 10.01, -180.05 + 360},
        {37.33182, -122.03118, 0.1, 37.3, -122.0},
    };
    for (const Case& c : cases) {
        QJClientLocation location;
        location.coordinate = QJClientLocationCoordinate{c.latitude, c.longitude};
        location.horizontalAccuracy = 10;
        // The reduction itself is a static function of place and spacing, so this test needs
        // neither a manager nor a map.
        const QJClientLocationCoordinate out =
            QJClientManager::reduceLocation(location, c.quantization).coordinate;
        EXPECT_NEAR(out.latitude, c.wantLatitude, 1e-9) << c.latitude << ", " << c.longitude;
        EXPECT_NEAR(out.longitude, c.wantLongitude, 1e-9) << c.latitude << ", " << c.longitude;
        EXPECT_TRUE(std::fabs(out.latitude) <= 90 && std::fabs(out.longitude) <= 180);
    }
}

} // namespace

#include "Daemon/Core/ClientManagement/QJClientAuthorizationCache.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_client_manager_prompt_tests {

namespace {

// The delegate a caller has to register with the proxy. It reports itself as valid whatever
// setValid is told.
struct ReplyCaller : QJIntersiloProxyDelegateProtocol {
    bool valid() const override { return true; }
    void setValid(bool) override {}
};

// Reduced accuracy and the reset through the service's proxy, from a caller on its own silo.
class ClientManagerServiceReduction : public ::testing::Test {
protected:
    // The services are registered and the switch is set on before the proxy is asked for, so the
    // manager starts in that state. Replies go to the caller's silo and not to the test's thread,
    // which is why each test drains before it reads them. If an ASSERT fails in here, the test
    // body is not run.
    void SetUp() override {
        QJClientManagerAdapter::registerServiceClass();
        QJDaemonStatusAdapter::registerServiceClass();
        QJClientAuthorizationCache::registerServiceClass();
        qjtest::setLocationServices(true);
        fService = fVendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
        ASSERT_TRUE(fService);
        fService->registerDelegate(fCaller, fCallerSilo);
        pvtest::drain();
    }
    // The proxy is released before the vendor retires the services, and each step is drained, so
    // no call or reply is still under way when the members are destroyed.
    void TearDown() override {
        fService.reset();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }
    // Members are built from top to bottom and destroyed in reverse. Root and clock come first, so
    // the services live entirely within the temporary root and on virtual time.
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fCallerSilo = QJDispatchSilo::create("ReductionCallerSilo");
    std::shared_ptr<ReplyCaller> fCaller = std::make_shared<ReplyCaller>();
    std::shared_ptr<QJClientManagerProtocol> fService;
};

TEST_F(ClientManagerServiceReduction, TheServiceRepliesWithTheReducedCopyAndResetsClients) {
    QJClientLocation fix;
    fix.coordinate = QJClientLocationCoordinate{37.33182, -122.03118};
    fix.horizontalAccuracy = 0;
    QJClientLocation reduced;
    bool replied = false;
    // The reply is checked for data and then for its payload before it is copied. The variables
    // are captured by reference, which holds because the drain runs the reply before they go out
    // of scope.
    fService->reduceAccuracyWithReply(QJNotifierData::copyOf(fix), [&](QJNotifierDataRef data) {
        replied = data && data->dataAs<QJClientLocation>();
        if (replied)
            reduced = *data->dataAs<QJClientLocation>();
    });
    fService->reduceAccuracyWithReply(nullptr, nullptr); // no location and no reply block: nothing to answer
    pvtest::drain();
    ASSERT_TRUE(replied);
    EXPECT_NEAR(double(reduced.horizontalAccuracy), 7071.07, 0.01);

    const Name app = Name::fromBundleIdentifier("com.example.reset");
    // The synchronous calls come back with their effect done, so the result can be read without a
    // drain in between.
    fService->syncgetSetClientAuthorizationStatusEntity(app, kQJClientAuthorizationStatusAuthorizedAlways,
                                                        "test");
    EXPECT_EQ(fService->syncgetClientStaticRegistrationResult(app), kQJClientRegistrationResultAllowedAlways);
    fService->syncgetResetClients();
    EXPECT_EQ(fService->syncgetClientStaticRegistrationResult(app),
              kQJClientRegistrationResultFailedUnavailable);
    fClock.advance(301); // the reset's keep-alive transaction ends with the test
    pvtest::drain();
}

// A caller that hands no location (nil, or data whose payload is gone) still gets its one reply, the reduction of
// the all-zero record, instead of waiting for ever.
TEST_F(ClientManagerServiceReduction, NoLocationIsReducedAsTheZeroRecordAndReplied) {
    // The two ways of having no location: no object at all, and an object whose payload is null.
    // The second passes a plain null check on the reference.
    const struct {
        const char* name;
        QJNotifierDataRef location;
    } cases[] = {
        {"nil", nullptr},
        {"empty data", std::make_shared<QJNotifierData>(nullptr, nullptr)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted and not just flagged, so a second reply would fail the test as much as none.
        int replies = 0;
        bool carriedLocation = false;
        fService->reduceAccuracyWithReply(c.location, [&](QJNotifierDataRef data) {
            ++replies;
            carriedLocation = data && data->dataAs<QJClientLocation>();
        });
        pvtest::drain();
        EXPECT_EQ(replies, 1);
        EXPECT_TRUE(carriedLocation);
    }
}

} // namespace

namespace {

// A real client session (QJDaemonClient) on the client manager's registration socket: this process
// connects with the entitlements given and registers with the payload given.
class RealSession : public ClientManagerPrompts {
protected:
    // Order matters here. The factory is cleared and the entitlements are granted before start()
    // and before the connection, since the daemon decides with them what kind of session it makes
    // and what the session may do. A failing ASSERT leaves this function alone, so the fixtures
    // call it as the last step of their SetUp.
    void connect(const std::vector<std::string>& entitlements, PVDictionary::Map registration) {
        QJClientManager::setLocationClientFactory(nullptr); // the daemon's own sessions
        QJDaemonStatusAdapter::registerServiceClass();
        chmod(fRoot.path().c_str(), 0755);
        grantEntitlements(fRoot, entitlements);
        start();
        ASSERT_TRUE(manager().isListening());
        client = std::make_unique<TestClient>("com.veltrix.vantaged.registration");
        client->send("LocationManager/kQJConnectionMessageRegistration", std::move(registration));
        ASSERT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 1u);
    }
    // The connection is closed first, so that its session leaves a manager that is still running;
    // after that the base class clears alerts and manager.
    void TearDown() override {
        client.reset();
        ClientManagerPrompts::TearDown();
    }
    std::unique_ptr<TestClient> client;
};

// This process connects as an app (by the effective-bundle entitlement) and asks for authorization.
class SessionPrompts : public RealSession {
protected:
    // The test process is not the Trails app. With the entitlement, the identifier sent in the
    // registration is accepted as its identity.
    void SetUp() override {
        RealSession::SetUp();
        connect({"com.veltrix.vantaged.effective_bundle"},
                {{"kQJConnectionMessageBundleIdentifierKey", PVString::create(kTrails)}});
    }
    // The numbers sent and received here are not those in the store. The client asks with 4 for
    // when-in-use and is told 4 once allowed, while the record holds 2; a denial is 2 to the
    // client and 1 in the record.
    void requestAuthorization(int64_t status) {
        client->send("kQJConnectionMessageRequestAuthorization",
                     {{"kQJConnectionMessageStatusKey", PVNumber::createSInt64(status)}});
    }
    // The statuses the client was sent, in order.
    std::vector<int64_t> statuses() const {
        // Messages of other names are passed over. A status message without a readable number is
        // kept as -1, so it shows up in the list and does not vanish from it.
        std::vector<int64_t> out;
        for (const auto& message : client->messages) {
            if (message->name() != "kQJConnectionMessageAuthorizationStatus")
                continue;
            auto dictionary = PVCast<PVDictionary>(message->getObject());
            auto status =
                dictionary ? dictionary->valueForKeyAs<PVNumber>("kQJConnectionMessageStatusKey") : nullptr;
            int64_t value = -1;
            if (status)
                status->getSInt64(value);
            out.push_back(value);
        }
        return out;
    }
};

} // namespace

TEST_F(SessionPrompts, ARequestPostsTheWhenInUseAlertAndTheAllowingAnswerReachesTheClient) {
    // The registration alone brings the client a first status. The ASSERT has to come before
    // back(), which needs a non-empty list.
    ASSERT_FALSE(statuses().empty());
    EXPECT_EQ(statuses().back(), 0) << "never asked: not determined";
    requestAuthorization(4);
    ASSERT_EQ(responder->shown().size(), 1u);
    const PVAlerts::Alert alert = responder->shown()[0];
    EXPECT_EQ(alert.header, "Allow \u201cTrails\u201d to use your location?");
    EXPECT_EQ(alert.message, "To show you on the map.");
    EXPECT_TRUE(
        onSilo([&] { return manager().hasClientUserNotification(Name::fromBundleIdentifier(kTrails)); }));

    // While the alert is open the session's own request is in flight: a second request is not asked.
    requestAuthorization(4);
    EXPECT_TRUE(log.contains("is already in flight"));
    // The count is unchanged, so the second request ended in the session and brought up no further
    // alert.
    EXPECT_EQ(responder->shown().size(), 1u);

    responder->answer(alert.id, 2);
    pvtest::drain();
    EXPECT_EQ(authorization(kTrails), 2);
    EXPECT_EQ(statuses().back(), 4) << "authorized when in use";

    // Answered: nothing in flight, and an allowed app is not asked again.
    requestAuthorization(4);
    EXPECT_TRUE(
        log.contains("ignored because registration is already kQJClientRegistrationResultAllowedWhenInUse"));
    EXPECT_EQ(responder->shown().size(), 1u);
}

TEST_F(SessionPrompts, ADenialReachesTheClientAndItsReEnableRequestPostsNothingWhileServicesAreOn) {
    requestAuthorization(4);
    ASSERT_EQ(responder->shown().size(), 1u);
    // Button 1 of the when-in-use alert is Don't Allow.
    responder->answer(responder->shown()[0].id, 1); // don't allow
    pvtest::drain();
    EXPECT_EQ(authorization(kTrails), 1);
    EXPECT_EQ(statuses().back(), 2) << "denied";
    // Denied and location services on: the re-enable request (type 6) posts nothing.
    requestAuthorization(4);
    EXPECT_TRUE(log.contains("Asking client manager to consider doing a big switch prompt"));
    EXPECT_EQ(responder->shown().size(), 1u);
}

// With location services off an app's request through its session brings up the location-services
// prompt, whose settings button opens the location settings and is counted; the same connection is not
// prompted a second time.
TEST_F(SessionPrompts, WithLocationServicesOffARequestBringsUpTheServicesPromptOncePerConnection) {
    setLocationServices(false); // the switch going off disconnects the session
    pvtest::drain();
    // The session of SetUp is dropped by the switch, which takes a moment. Waiting for 0 makes
    // sure that the client counted below is the new session, whose prompt has not been used up.
    ASSERT_TRUE(
        pvtest::waitUntil([&] { return onSilo([&] { return manager().daemonClientCount(); }) == 0; }));
    client = std::make_unique<TestClient>("com.veltrix.vantaged.registration");
    client->send("LocationManager/kQJConnectionMessageRegistration",
                 {{"kQJConnectionMessageBundleIdentifierKey", PVString::create(kTrails)}});
    ASSERT_EQ(onSilo([&] { return manager().daemonClientCount(); }), 1u);

    requestAuthorization(4);
    ASSERT_EQ(responder->shown().size(), 1u);
    const PVAlerts::Alert alert = responder->shown()[0];
    EXPECT_EQ(alert.header,
              "Turn On Location Services to Allow \u201cTrails\u201d to Determine Your Location");
    // In this alert button 1 is Settings and 0 is Cancel, so the same answer 1 that denies in the
    // when-in-use alert opens the settings here.
    EXPECT_EQ(alert.buttons, (std::array<std::string, 3>{"Cancel", "Settings", ""}));
    EXPECT_EQ(alert.flags, 0u);
    responder->answer(alert.id, 1);
    pvtest::drain();
    auto opened = QJClientManager::openedPreferences();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), "prefs:root=Privacy&path=LOCATION");
    EXPECT_EQ(onSilo([&] { return manager().getPromptedSettingsCount(Name::fromBundleIdentifier(kTrails)); }),
              1);
    EXPECT_EQ(authorization(kTrails), -1) << "the answer stores no authorization";

    // Asks with another status than before. The limit belongs to the connection and not to the
    // kind of request, so no second alert comes.
    requestAuthorization(3);
    EXPECT_EQ(responder->shown().size(), 1u);
}

// The platform's own apps carry their usage texts under the platform's names ("PVLocation..."), which
// the session's registration counts: the prompt shows that text too, not an alert without its reason.
TEST_F(SessionPrompts, AShippedAppsUsageTextUnderThePlatformsNameIsThePromptsMessage) {
    // SetUp registered this process as Trails. That session is closed and waited for before the
    // process registers again under the shipped app's identifier.
    client.reset();
    ASSERT_TRUE(
        pvtest::waitUntil([&] { return onSilo([&] { return manager().daemonClientCount(); }) == 0u; }));
    client = std::make_unique<TestClient>("com.veltrix.vantaged.registration");
    client->send("LocationManager/kQJConnectionMessageRegistration",
                 {{"kQJConnectionMessageBundleIdentifierKey", PVString::create("com.veltrix.Maps")}});
    ASSERT_TRUE(
        pvtest::waitUntil([&] { return onSilo([&] { return manager().daemonClientCount(); }) == 1u; }));
    requestAuthorization(4);
    ASSERT_EQ(responder->shown().size(), 1u);
    const PVAlerts::Alert alert = responder->shown()[0];
    EXPECT_EQ(alert.header, "Allow \u201cMaps\u201d to use your location?");
    EXPECT_EQ(alert.message, "Your location is shown on the map and used for directions.");
    EXPECT_FALSE(log.contains("#Warning, unable to copy purpose string from client"));
}

// The app quits while its alert is open: its session's departure withdraws the alert on the main run
// loop, the last session lets the daemon stop lingering, and an answer that still comes stores nothing.
TEST_F(SessionPrompts, AnAppThatLeavesWithItsAlertOpenHasItWithdrawnAndALateAnswerStoresNothing) {
    // Asks the status service afresh each time it is polled and counts a missing service as not
    // lingering. It is used twice: the open session must first be seen to hold the daemon, and its
    // departure then to release it.
    auto lingering = [&] {
        auto status = fVendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        return status && status->syncgetHasLingerClients();
    };
    ASSERT_TRUE(pvtest::waitUntil(lingering));
    requestAuthorization(4);
    ASSERT_EQ(responder->shown().size(), 1u);
    const uint64_t alert = responder->shown()[0].id;
    // Closes the connection but keeps the object. The alert's number was copied before, so the
    // withdrawal can be compared with it afterwards.
    client->close();
    ASSERT_TRUE(
        pvtest::waitUntil([&] { return onSilo([&] { return manager().daemonClientCount(); }) == 0; }));
    // The client leaves the manager first and the alert is withdrawn on another thread's loop, so
    // this needs a wait of its own.
    ASSERT_TRUE(pvtest::waitUntil([&] { return !responder->withdrawn().empty(); }));
    EXPECT_EQ(responder->withdrawn(), std::vector<uint64_t>{alert});
    EXPECT_TRUE(log.contains("canceling notification for "));
    EXPECT_FALSE(
        onSilo([&] { return manager().hasClientUserNotification(Name::fromBundleIdentifier(kTrails)); }));
    EXPECT_TRUE(pvtest::waitUntil([&] { return !lingering(); }));
    // Plays the case where the user presses the button while the withdrawal is under way: button 2
    // would have granted access.
    responder->answer(alert, 2);
    pvtest::drain();
    EXPECT_EQ(authorization(kTrails), -1) << "the withdrawn alert's answer grants nothing";
}

namespace {

// A real session of an executable (no bundle) that holds the preauthorization entitlement.
class PreauthorizedSession : public RealSession {
protected:
    // The registration is empty, so no bundle is named and the session is known by its executable.
    void SetUp() override {
        RealSession::SetUp();
        connect({"com.veltrix.vantaged.preauthorized"}, {});
    }
};

} // namespace

// The session records its own identity: its own entitlement is what "Whitelisted" tells.
TEST_F(PreauthorizedSession, RegisteringAsALocationClientRecordsTheSessionAsWhitelisted) {
    // The key an executable client gets: the prefix for executables followed by the path of the
    // running test program.
    const std::string key = std::string(kQJClientKeyExecutablePrefix) + qjtest::selfExecutable();
    EXPECT_EQ(onSilo([&] { return manager().getClientStaticRegistrationResult(Name::fromKey(key)); }), 3)
        << "no connection asks: nothing is preauthorized";
    client->send("kQJConnectionMessageRegisterAsLocationClient", {});
    QJNameValuePair out;
    // The record is made by the session some time after the message is sent, so it is polled for.
    // The successful poll also fills out, from which the flag is read.
    ASSERT_TRUE(pvtest::waitUntil([&] { return record(key, out); }));
    bool whitelisted = false;
    EXPECT_TRUE(out.get("Whitelisted", whitelisted));
    EXPECT_TRUE(whitelisted);
}

}  // namespace qj_client_manager_prompt_tests
