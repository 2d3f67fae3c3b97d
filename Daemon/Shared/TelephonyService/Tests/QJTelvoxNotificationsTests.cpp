// The telephony client's framework reports through the telephony service on the simulated telephony
// framework: data status, emergency mode, SIM status with the subscriber's codes, bundles, SUPL push
// messages, sent SMS, registration display status, in-home-country state, subscriptions, the preferred
// data SIM and the dual-SIM capability reach the service's clients as dictionaries their readers take back;
// reports the checks refuse, and slot 2 on a device without the paired-cellular capability, publish nothing.
// The readers take random dictionaries without harm.
#include "Daemon/Shared/TelephonyService/QJTelephonyService.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Core/PVCore.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_telvox_notifications_tests {

using namespace QJTelephonyService_Type;

namespace {

// Collects what the client's callback receives, in order of arrival. Tests clear the items between
// steps, so that a later count covers the later step alone.
struct Heard {
    std::vector<std::pair<std::string, PVDictionaryRef>> items;
    // The matches keep their order of arrival, so index 0 is the oldest report of that name since
    // the last clear. An unknown name gives an empty list.
    std::vector<PVDictionaryRef> all(const std::string& name) const {
        std::vector<PVDictionaryRef> out;
        for (auto& item : items)
            if (item.first == name)
                out.push_back(item.second);
        return out;
    }
};

// The context is the fixture's Heard, handed over when listen() creates the client. The cast is
// unchecked, so both places must keep using the same type.
void onTelephony(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n.name(), data.fInfo});
}

// Fills in a status that differs between calls in its indicator and technology alone, so a refusal
// can be put down to one of them or to the slot. The technology is signed here because -1 stands
// for none.
PVTelephonyDataStatus dataStatus(uint32_t indicator, int32_t rat) {
    PVTelephonyDataStatus s;
    s.attached = true;
    s.indicator = indicator;
    s.radioTechnology = rat;
    s.cellularDataPossible = true;
    s.activeContexts = 1;
    s.totalActiveContexts = 2;
    return s;
}

// Each test drives the simulated framework, drains the queued work and then looks at what the
// client heard. The whole path runs through a real service vendor and a client on its own silo.
class QJTelvoxNotificationsTests : public ::testing::Test {
protected:
    // The simulator and the platform caches are set first, so that the service created later for a
    // client starts from a clean framework and a known device. The vendor has to exist before the
    // universe that is built on it.
    void SetUp() override {
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(52); // a watch with a cellular radio, one SIM slot
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("TelvoxClientSilo"), vendor);
    }
    // The client goes first and the drain lets its departure reach the service before the services
    // are retired. The second drain finishes what the retirement queued. Resetting the caches
    // without a number keeps this device model from leaking into the next test.
    void TearDown() override {
        client.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Registers the names and drains, so the answers to the queries made on registration are
    // already in heard when this returns. State that a query should find must be set in the
    // simulator before the call. A second call would replace the earlier client.
    void listen(std::initializer_list<const char*> names) {
        client = Client::create(&onTelephony, &heard, universe);
        for (const char* name : names)
            client->registerForNotification(name);
        pvtest::drain();
    }
    // Members are destroyed in reverse order, so the clock, declared first, outlives the vendor,
    // universe and client. The client, declared last, goes before the Heard that its callback
    // writes to.
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJIntersiloUniverse> universe;
    Heard heard;
    std::unique_ptr<Client> client;
};

TEST_F(QJTelvoxNotificationsTests, DataStatusReportsAreCheckedAndFollowTheSlotRule) {
    // Set before anyone listens, so the report has no client to reach; the value is found later by
    // the query that the registration makes.
    pvsim::Telephony::setDataStatus(1, dataStatus(3, 7));
    {
        // The query line is logged at debug level, so the capture asks for that level and must be
        // in place before listen() runs. A count of one shows that the registration asks a single
        // time.
        pvtest::LogCapture debug{{}, kPVLogTypeDebug};
        listen({"kDataStatusNotification"});
        EXPECT_EQ(debug.count("#yvqj,queryDataStatusInfo,DataStatus,", {.type = kPVLogTypeDebug}), 1u);
    }
    // The registration asks at once for the slot's current status.
    ASSERT_EQ(heard.all("kDataStatusNotification").size(), 1u);
    QJTelvoxUtils::DataStatus read;
    ASSERT_TRUE(
        QJTelvoxUtils::copyValuesFromDataStatusDictionary(heard.all("kDataStatusNotification")[0], read));
    EXPECT_EQ(read.slot, 1u);
    EXPECT_EQ(read.indicator, 3u);
    EXPECT_EQ(read.radioTechnology, 7u);
    EXPECT_EQ(read.totalActiveContexts, 2u);

    // The table walks the edges: indicator 12 passes and 13 does not, technologies -1 and 10 pass
    // while 1 and 6 do not. Slot 3 fails the validity check, whereas slot 2 is a valid slot that
    // this device does not serve, so each is expected to log its own line.
    struct Case {
        uint32_t slot;
        uint32_t indicator;
        int32_t rat;
        bool published;
        const char* line;
    } cases[] = {
        {1, 12, -1, true, nullptr},
        {1, 0, 10, true, nullptr},
        {1, 13, 7, false, "InvalidIndicatorStatus"},
        {1, 0, 1, false, "InvalidRAT"},
        {1, 0, 6, false, "InvalidRAT"},
        {3, 0, 7, false, "isValidParamsDataStatus,InvalidSlot"},
        {2, 0, 7, false, "onDataStatusChanged,InvalidInstance"}, // no paired-cellular capability
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << "/" << c.indicator << "/" << c.rat);
        // Clearing per case makes the count below belong to this case. The log capture is likewise
        // created inside the loop, so the InvalidRAT line of one case cannot satisfy the next.
        heard.items.clear();
        pvtest::LogCapture log;
        pvsim::Telephony::setDataStatus(c.slot, dataStatus(c.indicator, c.rat));
        // The reports are delivered through queued work. Without the drain the refused cases would
        // pass merely because nothing had arrived yet.
        pvtest::drain();
        EXPECT_EQ(heard.all("kDataStatusNotification").size(), c.published ? 1u : 0u);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

TEST_F(QJTelvoxNotificationsTests, EmergencyModeAcceptsAReportWithoutContextAndRefusesUnknownModes) {
    listen({"kEmergencyModeChangeNotification"});
    EXPECT_TRUE(heard.all("kEmergencyModeChangeNotification").empty()); // no mode known yet

    // Four reports go in and two come out. Slot 0 is accepted for this notification alone among
    // the checked reports, and modes up to 4 are accepted, so the first two pass while mode 5 and
    // slot 3 are dropped.
    pvsim::Telephony::setEmergencyMode(0, {true, 2}); // no subscription context
    pvsim::Telephony::setEmergencyMode(1, {false, 4});
    pvsim::Telephony::setEmergencyMode(1, {true, 5}); // no such mode
    pvsim::Telephony::setEmergencyMode(3, {true, 1}); // no such slot
    pvtest::drain();
    auto published = heard.all("kEmergencyModeChangeNotification");
    ASSERT_EQ(published.size(), 2u);
    // The starting values differ from those expected of the first dictionary, slot 0, enabled and
    // mode 2, so a reader that returned true without storing them would be caught.
    uint32_t slot = 9;
    bool enabled = false;
    int32_t type = -1;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromEmergencyModeDictionary(published[0], slot, enabled, type));
    EXPECT_EQ(slot, 0u);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(type, 2);
    // The second dictionary is read into the same variables, which still hold slot 0, true and 2.
    // All three must change, to slot 1, false and 4. The order of publication follows the order of
    // the reports.
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromEmergencyModeDictionary(published[1], slot, enabled, type));
    EXPECT_EQ(slot, 1u);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(type, 4);
}

// A modem that has reported no emergency mode answers the query with "no such value": expected until a
// mode is entered, so said once at info (then at debug), never as an error; any other error stays one.
TEST_F(QJTelvoxNotificationsTests, NoEmergencyModeYetIsSaidOnceBelowTheErrorLevel) {
    // The capture must include debug lines, since the repeated message drops to that level, and it
    // must start before listen(), because the first message comes from the query made on
    // registration.
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    const char* line = "#Warning,#yvqj,#yverror,#emg,35";
    listen({"kEmergencyModeChangeNotification"});
    // Ready again: the name is asked again, and the answer is the same.
    pvsim::Telephony::postServerNotification(kYVDaemonReadyNotification, nullptr);
    pvtest::drain();
    // One line comes from the registration and one from the ready notification. The next two
    // expectations split them by level, one at info and one at debug, so a repeat that stayed at
    // info would fail even though the total was right.
    EXPECT_EQ(log.count(line), 2u);
    EXPECT_EQ(log.count(line, {.type = kPVLogTypeInfo}), 1u);
    EXPECT_EQ(log.count(line, {.type = kPVLogTypeDebug}), 1u);
    // This looks for the shorter tag at error level and above, so it also catches an
    // emergency-mode error worded differently from the expected line.
    EXPECT_EQ(log.count("#emg", {.minimumType = kPVLogTypeError}), 0u);
    EXPECT_TRUE(heard.all("kEmergencyModeChangeNotification").empty());
}

TEST_F(QJTelvoxNotificationsTests, SimStatusPublishesTheSubscriberCodesAndEachSimsIdentities) {
    // Three entries, for slots 1, 0 and 1 again. The last one tells stopping from skipping: if the
    // walk merely passed over the slot 0 entry, two identities would be published instead of one.
    pvsim::Telephony::setMobileEquipment(
        {{1, "310410123456789", "356938035643809"}, {0, "x", "y"}, {1, "a", "b"}});
    listen({"kSimStatusChangeNotification", "kSubscriberMccAndMncNotification"});
    // Registration already asks for the current values. Dropping those answers leaves the counts
    // below to the status report that follows.
    heard.items.clear();

    pvtest::LogCapture log;
    // One ready report leads to two kinds of notification: the subscriber codes of the slot and
    // the identities of the SIMs. The test expects exactly one of each.
    pvsim::Telephony::setSimStatus(1, "kYVSimStatusReady");
    pvtest::drain();
    auto codes = heard.all("kSubscriberMccAndMncNotification");
    ASSERT_EQ(codes.size(), 1u);
    uint32_t slot = 0;
    int32_t mcc = 0, mnc = 0;
    // The reader hands the country and network codes out as numbers, although the framework is
    // given them as strings, as the call to setSubscriberCodes further down shows.
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromSubscriberMccAndMncDictionary(codes[0], slot, mcc, mnc));
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(mcc, 310);
    EXPECT_EQ(mnc, 410);
    // An entry of no slot ends the list: the entries after it are not published.
    auto sims = heard.all("kSimStatusChangeNotification");
    ASSERT_EQ(sims.size(), 1u);
    std::string imsi, imei;
    ASSERT_TRUE(QJTelvoxUtils::copysetIDInfofromDictionary(sims[0], slot, imsi, imei));
    EXPECT_EQ(imsi, "310410123456789");
    EXPECT_EQ(imei, "356938035643809");
    // The capture was opened before the status report, so it covers the whole handling. The next
    // expectation shows that the report was in fact logged, with its arguments replaced, so this
    // one does not pass just because the log was silent.
    EXPECT_FALSE(log.contains("310410123456789")); // identities are never logged
    EXPECT_TRUE(log.contains("#yvqj,#supl,onSimStatusChange context <private>, status <private>"));

    // Codes that are not a few digits, and slot 2 on a single-SIM device, publish nothing.
    heard.items.clear();
    // The first code has the letter O in place of a zero. It must be refused as a whole rather
    // than read as 31.
    pvsim::Telephony::setSubscriberCodes(1, "31O", "410");
    pvsim::Telephony::setSimStatus(1, "kYVSimStatusReady");
    pvsim::Telephony::setSimStatus(2, "kYVSimStatusReady");
    pvtest::drain();
    EXPECT_TRUE(heard.all("kSubscriberMccAndMncNotification").empty());
    // Refusing the codes does not hold up the identities: slot 1's SIM status is still published,
    // while slot 2's report is turned away by the slot rule and logged.
    EXPECT_EQ(heard.all("kSimStatusChangeNotification").size(), 1u); // slot 1's report only
    EXPECT_TRUE(log.contains("onSimStatusChange,InvalidInstance"));
}

TEST_F(QJTelvoxNotificationsTests, BundleChangesPublishEveryKeyWithItsValueOrNone) {
    listen({"kBundleChangeNotification"});
    // Registration: three keys of each bundle type for slot 1, none known.
    ASSERT_EQ(heard.all("kBundleChangeNotification").size(), 6u);
    // The six reports counted above come from two bundle types with three keys each. They are
    // dropped so that only the effect of the change is counted next.
    heard.items.clear();

    auto location = PVMutableDictionary::create();
    location->setValue("SuplServer", PVString::create("supl.example.test"));
    pvtest::LogCapture log;
    // The arguments give slot 1, bundle type 1, the key and its value. Changing this one key makes
    // the service ask again for the three keys of that type, so three reports follow, two of them
    // without a value.
    pvsim::Telephony::setBundleValue(1, 1, "SUPL", location);
    pvtest::drain();
    // Each value's pairs are logged, the value itself privately.
    EXPECT_EQ(log.count("#yvqj,#cb,queryBundleInfoRsp,bundletype,1,ins,"), 3u);
    // A pair is logged for each entry of the value, and this dictionary holds one entry. The two
    // keys without a value contribute none, hence a count of one.
    EXPECT_EQ(log.count(",dict,<private>,Key,{private}<private>,Value,<private>"), 1u); // one pair
    EXPECT_FALSE(log.contains("supl.example.test"));
    auto published = heard.all("kBundleChangeNotification");
    ASSERT_EQ(published.size(), 3u); // the carrier bundle's three keys
    int valid = 0;
    for (auto& d : published) {
        // Declared anew for each dictionary, so a value or flag left from the previous one cannot
        // make this one pass.
        uint32_t slot = 0;
        int32_t type = 0;
        std::string key;
        PVDictionaryRef value;
        bool isValid = false;
        ASSERT_TRUE(QJTelvoxUtils::copyValuesFromBundleDictionary(d, slot, type, key, value, isValid));
        EXPECT_EQ(type, 1);
        // The flag must be true for the SUPL key and false for the other two. A key without a
        // value is still published, so clients can tell that it has none.
        EXPECT_EQ(isValid, key == "SUPL");
        if (isValid) {
            ++valid;
            ASSERT_TRUE(value);
            EXPECT_TRUE(value->valueForKeyAs<PVString>("SuplServer"));
        }
    }
    // Together with the comparison in the loop this shows that the SUPL key appeared once, and not
    // several times or not at all.
    EXPECT_EQ(valid, 1);

    heard.items.clear();
    pvsim::Telephony::setBundleValue(2, 2, "Location", location); // slot 2: not served here
    pvtest::drain();
    EXPECT_TRUE(heard.all("kBundleChangeNotification").empty());
}

TEST_F(QJTelvoxNotificationsTests, SuplPushAndSentSmsReachClients) {
    listen({"kSuplInitPayloadNotification", "kSmsSentNotification"});
    // The body begins with a zero byte and ends with 0xff, so treating it as a C string or as
    // signed characters on the way would change it.
    const uint8_t body[] = {0x00, 0x2a, 0x02, 0xff};
    pvsim::Telephony::postSuplInit(1, PVData::create(body, sizeof body));
    // A message without a body is dropped, and so is the next one for slot 0, because a push
    // message needs a real slot. Of the three posts just the first reaches the client.
    pvsim::Telephony::postSuplInit(1, nullptr); // no body
    pvsim::Telephony::postSuplInit(0, PVData::create(body, sizeof body));
    // The id 4000000000 is above 2147483647, the largest signed 32-bit number, so it would come
    // back wrong if it were carried as one. The two error values differ, which exposes a swap.
    pvsim::Telephony::postSmsSent(1, true, 4000000000u, 0, 7);
    pvsim::Telephony::postSmsSent(0, false, 1, 2, 3); // no subscription
    pvtest::drain();

    auto supl = heard.all("kSuplInitPayloadNotification");
    ASSERT_EQ(supl.size(), 1u);
    uint32_t slot = 0;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(QJTelvoxUtils::copySuplPayloadfromDictionary(supl[0], slot, payload));
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(payload, std::vector<uint8_t>(body, body + sizeof body));

    auto sms = heard.all("kSmsSentNotification");
    ASSERT_EQ(sms.size(), 1u);
    bool success = false;
    uint32_t id = 0;
    // Both errors start at -1, so the expected send error of 0 proves that the reader wrote it and
    // did not leave a default in place.
    int32_t sendError = -1, modemError = -1;
    ASSERT_TRUE(
        QJTelvoxUtils::copyValuesFromSmsSentDictionary(sms[0], slot, success, id, sendError, modemError));
    EXPECT_TRUE(success);
    EXPECT_EQ(id, 4000000000u);
    EXPECT_EQ(sendError, 0);
    EXPECT_EQ(modemError, 7);
}

TEST_F(QJTelvoxNotificationsTests, ReportsAfterTheClientUnregistersStillReachNoOne) {
    listen({"kDataStatusNotification"});
    // Destroying the client unregisters it, and the drain carries that to the service before the
    // report is made. Without that drain the report could overtake the unregistration.
    client.reset();
    pvtest::drain();
    pvsim::Telephony::setDataStatus(1, dataStatus(1, 7));
    pvtest::drain();
    EXPECT_TRUE(heard.all("kDataStatusNotification").empty());
}

// Follows a lost and restored connection: what happens in between is not delivered, state that can
// be queried is caught up on readiness, and an event that cannot be queried is gone.
TEST_F(QJTelvoxNotificationsTests, ServerInvalidationDropsTheClientAndReadinessAsksAgain) {
    pvsim::Telephony::setDataStatus(1, dataStatus(2, 7));
    listen({"kDataStatusNotification", "kSmsSentNotification", "kCellInfoNotification"});
    ASSERT_EQ(heard.all("kDataStatusNotification").size(), 1u);

    pvsim::Telephony::postServerNotification(kYVConnectionInvalidatedNotification, nullptr);
    pvtest::drain();
    heard.items.clear();
    // The simulator keeps this status although nobody is told of it. It is what the query after
    // readiness must find, hence the expected indicator 4 in place of the first value, 2.
    pvsim::Telephony::setDataStatus(1, dataStatus(4, 7));
    pvsim::Telephony::postSmsSent(1, true, 1, 0, 0);
    pvsim::Telephony::setCells(1, PVArray::create(std::vector<PVTypeRef>{}));
    pvtest::drain();
    EXPECT_TRUE(heard.all("kDataStatusNotification").empty());
    EXPECT_TRUE(heard.all("kSmsSentNotification").empty());
    EXPECT_TRUE(heard.all("kCellInfoNotification").empty()); // the cell monitor went with the client

    // Ready again: a new client, and every registered name with a query is asked at once.
    pvsim::Telephony::postServerNotification(kYVDaemonReadyNotification, nullptr);
    pvtest::drain();
    auto published = heard.all("kDataStatusNotification");
    ASSERT_EQ(published.size(), 1u);
    QJTelvoxUtils::DataStatus read;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromDataStatusDictionary(published[0], read));
    EXPECT_EQ(read.indicator, 4u);
    EXPECT_FALSE(heard.all("kCellInfoNotification").empty());
    // The items have not been cleared since before the first SMS was posted, so a count of one
    // also shows that the SMS sent during the outage was not delivered late. Sent SMS are events,
    // with no current value to ask for.
    pvsim::Telephony::postSmsSent(1, true, 2, 0, 0);
    pvtest::drain();
    EXPECT_EQ(heard.all("kSmsSentNotification").size(), 1u);
}

TEST_F(QJTelvoxNotificationsTests, RegistrationDisplayStatusIsCheckedAndFollowsTheSlotRule) {
    // Of the three flags the one for forced home registration alone is true, so confusing it with
    // a neighbour would fail the reads below.
    pvsim::Telephony::setRegistrationDisplayStatus(
        1, {"kYVRegistrationStatusRegisteredRoaming", false, true, false});
    listen({"kRegistrationDisplayStatusNotification"});
    auto published = heard.all("kRegistrationDisplayStatusNotification");
    ASSERT_EQ(published.size(), 1u); // asked at once
    QJTelvoxUtils::RegDisplayStatus read;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromRegistrationDisplayStatusDictionary(published[0], read));
    EXPECT_EQ(read.slot, 1u);
    EXPECT_EQ(read.registrationStatus, "kYVRegistrationStatusRegisteredRoaming");
    EXPECT_FALSE(read.inHomeCountry);
    EXPECT_TRUE(read.forcedRegisteredHome);
    EXPECT_FALSE(read.changedDueToSimRemoval);

    // The status must match a known string exactly: the Roaming entry looks plausible but lacks
    // the Registered part, and the empty string is refused as well. Slots 0 and 2 carry an
    // accepted status, so their refusal can come from the slot alone, by two different checks.
    struct Case {
        uint32_t slot;
        const char* status;
        bool published;
        const char* line;
    } cases[] = {
        {1, "kYVRegistrationStatusSearching", true, nullptr},
        {1, "kYVRegistrationStatusEmergencyOnly", true, nullptr},
        {1, "kYVRegistrationStatusRoaming", false, "InvalidRegStatus"},
        {1, "", false, "InvalidRegStatus"},
        {0, "kYVRegistrationStatusRegisteredHome", false, "isValidParamsDisplayStatus,InvalidSlot"},
        {2, "kYVRegistrationStatusRegisteredHome", false,
         "onRegistrationDisplayStatusChanged,InvalidInstance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << "/" << c.status);
        heard.items.clear();
        pvtest::LogCapture log;
        // The flags are the opposite of those reported first, and the status varies with the case,
        // so each case brings a changed report.
        pvsim::Telephony::setRegistrationDisplayStatus(c.slot, {c.status, true, false, true});
        pvtest::drain();
        EXPECT_EQ(heard.all("kRegistrationDisplayStatusNotification").size(), c.published ? 1u : 0u);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

TEST_F(QJTelvoxNotificationsTests, InHomeCountryIsAskedOnRegistrationAndOnSubscriptionChanges) {
    listen({"kInHomeCountryNotification"});
    EXPECT_TRUE(heard.all("kInHomeCountryNotification").empty()); // not known yet

    // Changing the value does not publish by itself. The empty subscription info below is what
    // makes the service ask, and the single report expected afterwards comes from that query for
    // slot 1.
    pvsim::Telephony::setInHomeCountry(1, true);
    pvsim::Telephony::setInHomeCountry(2, false); // slot 2 is not asked on a single-SIM device
    pvsim::Telephony::setSubscriptionInfo({});    // the framework's cue to ask again
    pvtest::drain();
    auto published = heard.all("kInHomeCountryNotification");
    ASSERT_EQ(published.size(), 1u);
    QJTelvoxUtils::InHomeCountryStatus status;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromInHomeCountryStatusDictionary(published[0], status));
    EXPECT_EQ(status.slot, 1u);
    EXPECT_TRUE(status.inHomeCountry);
}

TEST_F(QJTelvoxNotificationsTests, SubscriptionsAndThePreferredDataSimPublishTheirContexts) {
    PVTelephonySubscriptionInfo info;
    // Each entry gives the slot, label and phone number, then the data, voice and SIM-present
    // flags. The slot 0 entry stands in the middle on purpose: it is dropped and the entry after
    // it must still arrive, unlike the list of SIM identities, which ends at such an entry.
    info.subscriptions = {{1, "Work", "+15550100", true, false, true},
                          {0, "Ghost", "", false, false, false}, // no slot: refused, the walk goes on
                          {2, "Travel", "+15550199", false, true, true}};
    // Just the first subscription is in use, yet two are published below, so the reports are drawn
    // from the full list and not from this one.
    info.subscriptionsInUse = {info.subscriptions[0]};
    pvsim::Telephony::setSubscriptionInfo(info);
    pvtest::LogCapture log;
    listen({"kSubscriptionChangeNotification", "kPrefDataSimChangedNotification"});
    // Subscriptions follow the validity check only: slot 2 is published too.
    auto subscriptions = heard.all("kSubscriptionChangeNotification");
    ASSERT_EQ(subscriptions.size(), 2u);
    QJTelvoxUtils::SubscriptionContext read;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromSubscriptionContextDictionary(subscriptions[0], read));
    EXPECT_EQ(read.slot, 1u);
    EXPECT_EQ(read.label, "Work");
    EXPECT_EQ(read.phoneNumber, "+15550100");
    EXPECT_TRUE(read.userDataPreferred);
    EXPECT_TRUE(read.simPresent);
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromSubscriptionContextDictionary(subscriptions[1], read));
    EXPECT_EQ(read.slot, 2u);
    EXPECT_TRUE(log.contains("isValidSubscriptionContext failed"));

    // The preferred data SIM follows the slot rule.
    heard.items.clear();
    // Both calls name a slot that has a subscription. Slot 1 is published with its full context,
    // label included, while slot 2 is refused because this device serves one slot, even though its
    // subscription was published above.
    pvsim::Telephony::setPreferredDataSim(1);
    pvsim::Telephony::setPreferredDataSim(2);
    pvtest::drain();
    auto preferred = heard.all("kPrefDataSimChangedNotification");
    ASSERT_EQ(preferred.size(), 1u);
    // The record still holds slot 2 and the label Travel from the previous read, so slot 1 and
    // Work below prove that the reader overwrote them.
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromSubscriptionContextDictionary(preferred[0], read));
    EXPECT_EQ(read.slot, 1u);
    EXPECT_EQ(read.label, "Work");
    EXPECT_TRUE(log.contains("onPrefDataSimChanged,InvalidInstance"));
    EXPECT_FALSE(log.contains("+15550100")); // phone numbers are never logged
}

// A refresh of the cell monitor reports one outcome, which holds nothing but the result; its reader takes
// the result back and refuses a dictionary without it.
TEST_F(QJTelvoxNotificationsTests, ARefreshReportsOneResultAndItsReaderTakesItBack) {
    listen({"kCellInfoNotification", "kCellMonitorRefreshResultNotification"}); // the cell monitor runs
    heard.items.clear();
    // The refresh is asked for directly on the service through the vendor. The boolean it returns
    // is the answer to the call, while the outcome travels separately as a notification and is
    // seen after the drain.
    auto service = vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->syncgetRefreshCellMonitor());
    pvtest::drain();
    auto results = heard.all("kCellMonitorRefreshResultNotification");
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]);
    // The count pins the dictionary's content: one entry and nothing beside the result.
    EXPECT_EQ(results[0]->count(), 1u);
    bool result = false;
    EXPECT_TRUE(QJTelvoxUtils::copyValuesFromCellMonitorRefreshResultDictionary(results[0], result));
    EXPECT_TRUE(result);

    struct Case {
        PVDictionaryRef dictionary;
        bool read;
        bool result;
    } cases[] = {
        {QJTelvoxUtils::createCellMonitorRefreshResultDictionary(false), true, false},
        {QJTelvoxUtils::createCellMonitorRefreshResultDictionary(true), true, true},
        {PVMutableDictionary::create(), false, false},
        {nullptr, false, false},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log;
        // Starts as the opposite of the expected result. For the false case it begins as true, so
        // a reader that reported success without storing would leave the wrong value behind.
        bool value = !c.result;
        EXPECT_EQ(QJTelvoxUtils::copyValuesFromCellMonitorRefreshResultDictionary(c.dictionary, value),
                  c.read);
        if (c.read) {
            EXPECT_EQ(value, c.result);
        } else {
            // An empty dictionary and a null one take the same path: the reader returns false and
            // says so in the log. The capture is made anew per case, so each must log its own
            // line.
            EXPECT_TRUE(log.contains(
                "copyValuesFromCellMonitorRefreshResultDictionary, couldn't get dictionary values"));
        }
    }
}

TEST_F(QJTelvoxNotificationsTests, DualSimCapabilityIsPublishedWhenKnownAndInRange) {
    listen({"kTwinnedCapabilityNotification"});
    EXPECT_TRUE(heard.all("kTwinnedCapabilityNotification").empty()); // not known yet

    pvtest::LogCapture log;
    // The report carries no value: the client asks, so each change is drained before the next.
    for (int32_t capability : {3, 5, -1}) {
        pvsim::Telephony::setDualSimCapability(capability);
        pvtest::drain();
    }
    auto published = heard.all("kTwinnedCapabilityNotification");
    ASSERT_EQ(published.size(), 1u);
    int32_t capability = -1;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromTwinnedCapabilityDictionary(published[0], capability));
    EXPECT_EQ(capability, 3);
    EXPECT_TRUE(log.contains("isTwinnedCapabilityInvalid,capability,5"));
}

// Readers of dictionaries that crossed the telephony layer: random keys and values are read or refused.
TEST(QJTelvoxDictionaryReaders, RandomDictionariesAreReadOrRefused) {
    const char* keys[] = {"kSlotIdKey",
                          "kEmergencyModeEnabledKey",
                          "kEmergencyModeKey",
                          "kImsiKey",
                          "kImeiKey",
                          "kMccKey",
                          "kMncKey",
                          "kBundleTypeKey",
                          "kCBDictionaryTypeKey",
                          "kCBDictionaryValueKey",
                          "kCBDictionaryValidKey",
                          "kSuplKey",
                          "kSmsSendSuccessKey",
                          "kSmsMessageIdKey",
                          "kSmsSendErrorKey",
                          "kSmsModemErrorKey",
                          "kInHomeCountryKey",
                          "kRegistrationStatusKey",
                          "kRegistrationInHomeCountryKey",
                          "kRegistrationIsForcedRegisteredHomeKey",
                          "kRegistrationChangedDueToSimRemovalKey",
                          "kTwinnedCapabilityKey",
                          "kCellMonitorRefreshResultKey"};
    // A fixed seed repeats the same 2000 dictionaries on each run. One dictionary holds the keys
    // of many readers at once, so each reader also meets entries that are not its own.
    std::mt19937 random(35);
    pvtest::LogCapture log;
    for (int round = 0; round < 2000; ++round) {
        auto d = PVMutableDictionary::create();
        for (const char* key : keys) {
            switch (random() % 7) {
            case 0:
                break;
            case 1:
                d->setValue(key, PVNumber::createSInt64(static_cast<int64_t>(random()) - 0x7fffffff));
                break;
            case 2:
                // Small numbers from 0 to 3 sit on the slot limits: 3 is no slot, and 0 is
                // accepted for the emergency mode alone. They also give the other integer keys
                // plausible values.
                d->setValue(key, PVNumber::createSInt32(static_cast<int32_t>(random() % 4)));
                break;
            case 3:
                d->setValue(key, PVBoolean::create(random() % 2));
                break;
            case 4:
                d->setValue(key, PVString::create(std::to_string(random())));
                break;
            case 5:
                // This is the one place that makes raw data, two bytes long, which is why a
                // payload that was read successfully must have size 2 below.
                d->setValue(key, PVData::create("\x01\x02", 2));
                break;
            case 6:
                // Not-a-number has no integer equivalent, so a reader that converts a number
                // without checking it would be exposed here.
                d->setValue(key, PVNumber::createDouble(std::nan("")));
                break;
            }
        }
        // A subscription context is a dictionary of its own, random in the same way.
        if (random() % 2) {
            auto context = PVMutableDictionary::create();
            const char* contextKeys[] = {"kSlotIdKey",       "label",     "phoneNumber", "userDataPreferred",
                                         "userDefaultVoice", "simPresent"};
            for (const char* key : contextKeys) {
                switch (random() % 4) {
                case 0:
                    break;
                case 1:
                    context->setValue(key,
                                      PVNumber::createSInt64(static_cast<int64_t>(random()) - 0x7fffffff));
                    break;
                case 2:
                    context->setValue(key, PVBoolean::create(random() % 2));
                    break;
                case 3:
                    context->setValue(key, PVString::create(std::to_string(random())));
                    break;
                }
            }
            d->setValue("kSubscriptionKey", random() % 4 ? PVTypeRef(context) : PVString::create("x"));
        }
        // These variables are shared by several readers, and a failing reader may leave its
        // partial results in them. They are therefore examined only after a reader has returned
        // true.
        uint32_t slot = 0, id = 0;
        bool b = false;
        int32_t a = 0, c = 0, e = 0;
        std::string s1, s2;
        PVDictionaryRef value;
        std::vector<uint8_t> payload;
        if (QJTelvoxUtils::copyValuesFromEmergencyModeDictionary(d, slot, b, a)) {
            EXPECT_LE(slot, 2u);
        }
        if (QJTelvoxUtils::copysetIDInfofromDictionary(d, slot, s1, s2)) {
            EXPECT_LE(slot, 2u);
        }
        // The result is ignored because nothing general can be said about the numbers. The call is
        // made to show that the reader gets through random input without crashing.
        QJTelvoxUtils::copyValuesFromSubscriberMccAndMncDictionary(d, slot, a, c);
        // The flag is tested after the call has filled it in. A bundle dictionary may be read
        // successfully without a value, so the value is required just when the flag says it is
        // valid.
        if (QJTelvoxUtils::copyValuesFromBundleDictionary(d, slot, a, s1, value, b) && b) {
            EXPECT_TRUE(value);
        }
        if (QJTelvoxUtils::copySuplPayloadfromDictionary(d, slot, payload)) {
            EXPECT_EQ(payload.size(), 2u);
        }
        QJTelvoxUtils::copyValuesFromSmsSentDictionary(d, slot, b, id, a, c);
        QJTelvoxUtils::InHomeCountryStatus inHome;
        if (QJTelvoxUtils::copyValuesFromInHomeCountryStatusDictionary(d, inHome)) {
            EXPECT_LE(inHome.slot, 2u);
        }
        QJTelvoxUtils::RegDisplayStatus display;
        if (QJTelvoxUtils::copyValuesFromRegistrationDisplayStatusDictionary(d, display)) {
            EXPECT_LE(display.slot, 2u);
        }
        QJTelvoxUtils::SubscriptionContext context;
        if (QJTelvoxUtils::copyValuesFromSubscriptionContextDictionary(d, context)) {
            EXPECT_LE(context.slot, 2u);
        }
        QJTelvoxUtils::copyValuesFromTwinnedCapabilityDictionary(d, e);
        (void)e;
        QJTelvoxUtils::copyValuesFromCellMonitorRefreshResultDictionary(d, b);
    }
    // Null input at both ends: the reader refuses a null dictionary, and the builder returns null
    // for a null body instead of an empty dictionary.
    PVDictionaryRef none;
    uint32_t slot = 0;
    std::vector<uint8_t> payload;
    EXPECT_FALSE(QJTelvoxUtils::copySuplPayloadfromDictionary(none, slot, payload));
    EXPECT_FALSE(QJTelvoxUtils::createSuplPayloadDictionary(1, nullptr));
}

} // namespace
} // namespace qj_telvox_notifications_tests

namespace qj_telvox_notifications_tests {

// The checks' edges: the emergency mode alone takes slot 0 (no context); every other check wants slot 1
// or 2; the data status's indicators and radio technologies, the registration strings and the capability
// have their own sets.
TEST(QJTelvoxChecks, EachCheckKeepsItsEdges) {
    using namespace QJTelvoxUtils;
    // The record says slot 1 in each case, while the check takes the slot as a separate argument.
    // The case with slot 0 is refused despite the record, so it is the argument that counts.
    auto data = [](uint32_t indicator, int32_t rat) {
        DataStatus s;
        s.slot = 1;
        s.indicator = indicator;
        s.radioTechnology = static_cast<uint32_t>(rat);
        return s;
    };
    // The results are computed while the table is built. The loop below then compares them and
    // prints the name of a case that differs, going on to the rest.
    struct Case {
        const char* name;
        bool accepted;
        bool got;
    } cases[] = {
        {"emergency, no context", true, isValidParamsEmergencyMode(0, true, 0)},
        {"emergency, slot 2, mode 4", true, isValidParamsEmergencyMode(2, false, 4)},
        {"emergency, slot 3", false, isValidParamsEmergencyMode(3, false, 0)},
        {"emergency, mode 5", false, isValidParamsEmergencyMode(1, false, 5)},
        {"emergency, mode -1", false, isValidParamsEmergencyMode(1, false, -1)},
        {"cell info, slot 0", false, isCellInfoValid(0)},
        {"cell info, slot 2", true, isCellInfoValid(2)},
        {"in home country, slot 0", false, isValidParamsInHomeCountryStatus(0)},
        {"subscription, slot 3", false, isValidSubscriptionContext(3)},
        {"data, rat -1", true, isValidParamsDataStatus(1, data(0, -1))},
        {"data, rat 10", true, isValidParamsDataStatus(1, data(12, 10))},
        {"data, rat 1", false, isValidParamsDataStatus(1, data(0, 1))},
        {"data, rat 6", false, isValidParamsDataStatus(1, data(0, 6))},
        {"data, indicator 13", false, isValidParamsDataStatus(1, data(13, 0))},
        {"data, slot 0", false, isValidParamsDataStatus(0, data(0, 0))},
        {"display, searching", true, isValidParamsDisplayStatus(1, "kYVRegistrationStatusSearching")},
        {"display, other", false, isValidParamsDisplayStatus(1, "kYVRegistrationStatusLost")},
        {"display, slot 0", false, isValidParamsDisplayStatus(0, "kYVRegistrationStatusUnknown")},
        {"supl, no body", false, isSuplInfoValid(1, nullptr)},
        {"supl, slot 0", false, isSuplInfoValid(0, PVData::create(std::vector<uint8_t>{1}))},
        {"twinned 4", true, isTwinnedCapabilityInfoValid(4)},
        {"twinned 5", false, isTwinnedCapabilityInfoValid(5)},
        {"twinned -1", false, isTwinnedCapabilityInfoValid(-1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.accepted) << c.name;
    EXPECT_EQ(createSuplPayloadDictionary(1, nullptr), nullptr);
}

TEST(QJTelvoxReaders, WhatAReaderHandsOutBeforeItFails) {
    using namespace QJTelvoxUtils;
    // A cell-info dictionary without its validity flag: false, the slot already handed out.
    auto noFlag = PVMutableDictionary::create();
    // The slot is the sole entry. The reader stores it before it looks for the flag, so after a
    // false return the slot may have changed, and callers must go by the return value.
    noFlag->setValue(kSlotIdKey, PVNumber::createSInt32(2));
    uint32_t slot = 0;
    QJCellVector cells;
    bool empty = false;
    EXPECT_FALSE(copyValuesFromCellInfoDictionary(noFlag, slot, cells, empty));
    EXPECT_EQ(slot, 2u);

    // The sent SMS's message id crosses as a 64-bit number and comes back as 32 bits.
    auto sms = createSmsSentDictionary(1, true, 0xFFFFFFF0u, -3, 7);
    int64_t wide = 0;
    ASSERT_TRUE(sms->valueForKeyAs<PVNumber>("kSmsMessageIdKey")->getSInt64(wide));
    EXPECT_EQ(wide, 0xFFFFFFF0ll);
    bool success = false;
    uint32_t id = 0;
    int32_t sendError = 0, modemError = 0;
    ASSERT_TRUE(copyValuesFromSmsSentDictionary(sms, slot, success, id, sendError, modemError));
    EXPECT_EQ(id, 0xFFFFFFF0u);
    EXPECT_EQ(sendError, -3);

    // A display status stops at its first missing value, keeping what it read.
    RegDisplayStatus shown;
    shown.slot = 2;
    shown.registrationStatus = "kYVRegistrationStatusRegisteredHome";
    shown.inHomeCountry = true;
    auto display = PVMutableDictionary::create();
    // The built dictionary is kept in a named variable because the loop walks through a
    // dereferenced reference. A temporary there could be released before the first entry is
    // visited.
    PVDictionaryRef built = createRegistrationDisplayStatusDictionary(shown);
    for (const auto& [key, value] : *built)
        if (key != "kRegistrationIsForcedRegisteredHomeKey")
            display->setValue(key, value);
    RegDisplayStatus read;
    EXPECT_FALSE(copyValuesFromRegistrationDisplayStatusDictionary(display, read));
    EXPECT_EQ(read.slot, 2u);
    EXPECT_EQ(read.registrationStatus, "kYVRegistrationStatusRegisteredHome");
    EXPECT_TRUE(read.inHomeCountry);

    // A set-ID entry without IMSI carries an empty string.
    std::string imsi = "x", imei;
    ASSERT_TRUE(copysetIDInfofromDictionary(createSetIDInfoDictionary(1, "", "35"), slot, imsi, imei));
    EXPECT_EQ(imsi, "");
    EXPECT_EQ(imei, "35");
}

// On a device with the paired-cellular capability both slots count: a registration asks each slot, and
// slot 2's reports are published as slot 1's are.
TEST_F(QJTelvoxNotificationsTests, WithThePairedCellularCapabilityBothSlotsArePublished) {
    // Replaces the single-slot device chosen in SetUp. This has to happen before listen(), because
    // the slots to ask are settled by the device's capability when the names are registered.
    QJPlatformInfo::resetCachesForTesting(108); // paired cellular, two SIM slots
    ASSERT_TRUE(QJPlatformInfo::supportsPairedCellularGnss());
    pvsim::Telephony::setDataStatus(1, dataStatus(3, 7));
    pvsim::Telephony::setDataStatus(2, dataStatus(5, 7));
    // Given for slot 2 alone, as is the home-country state below. Slot 1 has no answer to either
    // query, so those two names are expected to yield slot 2 and nothing else.
    pvsim::Telephony::setRegistrationDisplayStatus(
        2, {"kYVRegistrationStatusRegisteredHome", true, false, false});
    pvsim::Telephony::setInHomeCountry(2, true);
    pvsim::Telephony::setSubscriberCodes(2, "208", "01");
    listen({"kDataStatusNotification", "kRegistrationDisplayStatusNotification", "kInHomeCountryNotification",
            "kSubscriberMccAndMncNotification", "kCellInfoNotification", "kBundleChangeNotification"});
    // Reads the slot out of each report of a name and sorts the list, so the expectations do not
    // depend on which slot answered first. Each reader passed in returns 0 for a dictionary it
    // cannot read, which then fails the comparison.
    auto slots = [&](const char* name, auto read) {
        std::vector<uint32_t> out;
        for (auto& d : heard.all(name))
            out.push_back(read(d));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto dataSlot = [](const PVDictionaryRef& d) {
        QJTelvoxUtils::DataStatus r;
        return QJTelvoxUtils::copyValuesFromDataStatusDictionary(d, r) ? r.slot : 0u;
    };
    EXPECT_EQ(slots("kDataStatusNotification", dataSlot), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(slots("kRegistrationDisplayStatusNotification",
                    [](const PVDictionaryRef& d) {
                        QJTelvoxUtils::RegDisplayStatus r;
                        return QJTelvoxUtils::copyValuesFromRegistrationDisplayStatusDictionary(d, r) ? r.slot
                                                                                                      : 0u;
                    }),
              (std::vector<uint32_t>{2}));
    EXPECT_EQ(slots("kInHomeCountryNotification",
                    [](const PVDictionaryRef& d) {
                        QJTelvoxUtils::InHomeCountryStatus r;
                        return QJTelvoxUtils::copyValuesFromInHomeCountryStatusDictionary(d, r) ? r.slot : 0u;
                    }),
              (std::vector<uint32_t>{2}));
    EXPECT_EQ(slots("kSubscriberMccAndMncNotification",
                    [](const PVDictionaryRef& d) {
                        uint32_t slot = 0;
                        int32_t mcc = 0, mnc = 0;
                        return QJTelvoxUtils::copyValuesFromSubscriberMccAndMncDictionary(d, slot, mcc, mnc)
                                   ? slot
                                   : 0u;
                    }),
              (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(heard.all("kBundleChangeNotification").size(), 12u); // 3 keys, 2 bundle types, 2 slots

    heard.items.clear();
    pvtest::LogCapture debug{{}, kPVLogTypeDebug};
    // A change on slot 2 must be reported for that slot alone. If the service asked both slots
    // again, slot 1 would turn up in the list expected below.
    pvsim::Telephony::setDataStatus(2, dataStatus(1, 7));
    // An empty list of cells is still a report: it is logged once at debug level and published
    // once, though it names no cell.
    pvsim::Telephony::setCells(2, PVArray::create(std::vector<PVTypeRef>{}));
    pvtest::drain();
    EXPECT_EQ(debug.count("#yvqj,#ci,onCellInfoChanged,cellInfo,", {.type = kPVLogTypeDebug}), 1u);
    EXPECT_EQ(slots("kDataStatusNotification", dataSlot), (std::vector<uint32_t>{2}));
    EXPECT_EQ(heard.all("kCellInfoNotification").size(), 1u);
}

} // namespace qj_telvox_notifications_tests
