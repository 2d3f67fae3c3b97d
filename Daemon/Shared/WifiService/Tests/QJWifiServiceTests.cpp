/*
 * Drives the Wi-Fi service through the simulated manager and checks what clients hear, what the
 * sync queries answer and which scans reach the radio. A typical test arranges the simulator,
 * calls start(), registers a client, drains, and clears the Heard so that the next counts belong
 * to the next step alone. Drains run queued work, while a scan as a rule completes when the
 * virtual clock advances, 0.2 s being enough unless a test sets another scan time. A test that
 * changes a daemon setting removes it again at its end.
 */
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVLogPeerLines.h"

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_service_tests {

using namespace wifitest;
using pvsim::WiFi::FixtureAccessPoint;

// Walks one service through power off, a manager restart, a second device and power requests the
// radio ignores. The Heard is cleared between the early steps, so each count there tells what one
// step caused.
TEST_F(WifiServiceTest, PowerAndManagerRestartPublishAvailableAndPower) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    auto& c = client(heard);
    // TrackingAvailable is registered although nothing is expected for it: without a registration,
    // the empty check after the power change would prove nothing.
    for (auto n : {Type::kNotificationAvailable, Type::kNotificationPower, Type::kNotificationLinkStatus,
                   Type::kNotificationWow, Type::kNotificationTrackingAvailable})
        c.registerForNotification(n);
    pvtest::drain();
    // The kept values reach a late registrant: Power, LinkStatus and WoW.
    ASSERT_EQ(heard.of(Type::kNotificationPower).size(), 1u);
    EXPECT_TRUE(heard.of(Type::kNotificationPower)[0].power);
    ASSERT_EQ(heard.of(Type::kNotificationLinkStatus).size(), 1u);
    EXPECT_FALSE(Type::isAssociated(heard.of(Type::kNotificationLinkStatus)[0].associatedState));
    EXPECT_EQ(heard.of(Type::kNotificationWow).size(), 1u);
    EXPECT_TRUE(fService->syncgetIsWifiPowered());
    EXPECT_TRUE(fService->syncgetIsAvailable());
    EXPECT_FALSE(fService->syncgetIsSimulationEnabled());

    heard.clear();
    pvsim::WiFi::setPowered(false);
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationPower).size(), 1u);
    EXPECT_FALSE(heard.of(Type::kNotificationPower)[0].power);
    EXPECT_TRUE(heard.of(Type::kNotificationTrackingAvailable).empty())
        << "the tracking value did not change";

    heard.clear();
    pvsim::WiFi::setWowEnabled(true);
    // The device is already held, so the restart repeats LinkStatus but not Power. Two WoW
    // notifications are due, one for the switch to enabled and one for the restart, and the later
    // one must carry the enabled state.
    pvsim::WiFi::restartManager();
    pvtest::drain();
    EXPECT_TRUE(heard.of(Type::kNotificationPower).empty()) << "a restart does not publish Power again";
    EXPECT_EQ(heard.of(Type::kNotificationLinkStatus).size(), 1u);
    ASSERT_EQ(heard.of(Type::kNotificationWow).size(), 2u);
    EXPECT_TRUE(heard.of(Type::kNotificationWow)[1].isEnabled);
    EXPECT_TRUE(fService->syncgetIsAvailable());

    heard.clear();
    pvsim::WiFi::attachDevice();
    pvtest::drain();
    EXPECT_TRUE(heard.items.empty()) << "a second device is ignored while one is held";

    // setPower answers true even when the radio keeps its state; the power callback follows a change.
    pvsim::WiFi::setPowerFollowsRequests(false);
    fService->setWifiPower(true);
    pvtest::drain();
    // The query reads false although the request before it was made with true: the answer follows
    // the radio's real state, not the last request.
    EXPECT_FALSE(fService->syncgetIsWifiPowered());
    pvsim::WiFi::setPowerFollowsRequests(true);
    fService->setWifiPower(true);
    pvtest::drain();
    EXPECT_TRUE(fService->syncgetIsWifiPowered());
    // The power callback is queued by the answer the query above waited for: drain once more for it.
    for (int i = 0; i < 10 && heard.of(Type::kNotificationPower).empty(); ++i)
        pvtest::drain();
    ASSERT_FALSE(heard.of(Type::kNotificationPower).empty());
    EXPECT_TRUE(heard.of(Type::kNotificationPower).back().power);
    EXPECT_TRUE(fService->syncgetSetAutoJoin(false));
    EXPECT_FALSE(pvsim::WiFi::autoJoinEnabled());
    fService->setQuiesceWifi(true);
    pvtest::drain();
    EXPECT_TRUE(pvsim::WiFi::quiesced());
}

// Until a device is there the queries answer false and a scan request is refused, instead of being
// kept for later. The comparison with numbers() checks order as well as content: Available has to
// come before Power, and neither may come twice.
TEST_F(WifiServiceTest, ADeviceThatAttachesLaterPublishesAvailableThenPower) {
    pvsim::WiFi::setPresent(false);
    start();
    Heard heard;
    auto& c = client(heard);
    c.registerForNotification(Type::kNotificationAvailable);
    c.registerForNotification(Type::kNotificationPower);
    pvtest::drain();
    EXPECT_FALSE(fService->syncgetIsAvailable());
    EXPECT_FALSE(fService->syncgetIsWifiPowered());
    EXPECT_FALSE(fService->syncgetIsAssociated());
    EXPECT_FALSE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeNormal, false, false));
    heard.clear();
    // The radio is made present and powered before the attach is raised, so the Power that follows
    // Available already tells the new device's state.
    pvsim::WiFi::setPresent(true);
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::attachDevice();
    pvtest::drain();
    EXPECT_EQ(heard.numbers(),
              (std::vector<Type::Notification>{Type::kNotificationAvailable, Type::kNotificationPower}));
    EXPECT_TRUE(fService->syncgetIsAvailable());
}

// One planned failure is used up by the listing at the start, so the retry succeeds. The two steps
// straddle its delay: at 4.9 s the device is still missing, and at 4.9 + 0.2 = 5.1 s it is there.
TEST_F(WifiServiceTest, AFailedDeviceListingIsRetriedOnceAfterFiveSeconds) {
    pvsim::WiFi::setCopyDevicesFailures(1);
    start();
    EXPECT_FALSE(fService->syncgetIsAvailable());
    clock.advance(4.9);
    EXPECT_FALSE(fService->syncgetIsAvailable());
    clock.advance(0.2);
    EXPECT_TRUE(fService->syncgetIsAvailable());
}

TEST_F(WifiServiceTest, AssociationLinkChangesAndRoamsArePublished) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    auto& c = client(heard);
    c.registerForNotification(Type::kNotificationLinkStatus);
    c.registerForNotification(Type::kNotificationRoam);
    pvtest::drain();
    heard.clear();

    // Opened before the association, because the query's line is written while the link event is
    // handled. The expected text shows the address masked, with channel and signal readable.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    pvsim::WiFi::associate(ap("0:1a:2b:3c:4d:5e", "Home", -55, 6));
    pvtest::drain();
    // The query of the new association tells its signal too.
    EXPECT_TRUE(log.contains("WIFI: queryAssociatedNetwork, associated, 1, mac, '<private>', channel, 6, rssi, -55"));
    ASSERT_EQ(heard.of(Type::kNotificationLinkStatus).size(), 1u);
    auto link = heard.of(Type::kNotificationLinkStatus)[0];
    ASSERT_TRUE(Type::isAssociated(link.associatedState));
    EXPECT_EQ(link.associatedState->fMac, QJMacAddress::parse("0:1a:2b:3c:4d:5e"));
    EXPECT_EQ(link.associatedState->fChannel, 6);
    EXPECT_TRUE(fService->syncgetIsAssociated());
    auto associated = fService->syncgetAssociatedNetwork();
    ASSERT_TRUE(associated);
    EXPECT_EQ(associated->fSsid, "Home");
    // Equality is exact because the clock has not been advanced since the association was read.
    EXPECT_DOUBLE_EQ(associated->fTimestamp, clock.absoluteTime());
    EXPECT_EQ(associated->fAge, 0);

    // A roam publishes the target while the association itself waits for the next link event.
    pvsim::WiFi::roam(ap("0:1a:2b:3c:4d:5f", "Home", -50, 11));
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationRoam).size(), 1u);
    EXPECT_EQ(heard.of(Type::kNotificationRoam)[0].associatedState->fChannel, 11);
    // A roam to a record that is no valid access point publishes an empty association.
    pvsim::WiFi::raiseBssidChange(pvsim::WiFi::makeNetwork(ap("0:1a:2b:3c:4d:60", "Home", -50, 0)));
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationRoam).size(), 2u);
    EXPECT_FALSE(heard.of(Type::kNotificationRoam)[1].associatedState.has_value());

    // The argument comes back to the clients as linkDownIsInvoluntary.
    pvsim::WiFi::disassociate(true);
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationLinkStatus).size(), 2u);
    link = heard.of(Type::kNotificationLinkStatus)[1];
    EXPECT_FALSE(Type::isAssociated(link.associatedState));
    EXPECT_TRUE(link.linkDownIsInvoluntary);
    EXPECT_FALSE(fService->syncgetIsAssociated());
    EXPECT_FALSE(fService->syncgetAssociatedNetwork());

    // A link event without a dictionary, and a link-up the service cannot confirm: published, not fatal.
    pvsim::WiFi::raiseLinkEvent(nullptr);
    // The event claims a link-up but names no network, and the radio has just been disassociated,
    // so nothing backs the claim. Together with the null event it raises the count from two to
    // four, and the last one carries no association.
    auto unconfirmed = std::make_shared<WiFiDeviceLinkEvent>();
    unconfirmed->isLinkDown = false;
    pvsim::WiFi::raiseLinkEvent(unconfirmed);
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationLinkStatus).size(), 4u);
    EXPECT_FALSE(Type::isAssociated(heard.of(Type::kNotificationLinkStatus)[3].associatedState));
}

TEST_F(WifiServiceTest, AccessPointsFromNetworkRecords) {
    start();
    // The expected output fields count for refused records too: getAccessPoint answers false for
    // channel 166, yet fChannel holds 166 afterwards. A caller has to go by the returned value,
    // not by whether the fields look filled in.
    struct Case {
        PVDictionary::Map properties;
        bool valid;
        int channel;
        int rssi;
        double age;
    };
    auto s = [](const char* t) -> PVTypeRef { return PVString::create(t); };
    auto n = [](int v) -> PVTypeRef { return PVNumber::createSInt32(v); };
    // AGE is divided by 1000 on the way, so 2500 becomes 2.5, and -1 marks a field the record
    // lacks. Channel 165 passes while 166 and 0 do not. A record with no channel at all is
    // accepted with fChannel -1, so a missing channel and a channel of 0 are different cases.
    std::vector<Case> cases = {
        {{{"BSSID", s("1:2:3:4:5:6")}, {"CHANNEL", n(165)}, {"RSSI", n(-60)}, {"AGE", n(2500)}},
         true,
         165,
         -60,
         2.5},
        {{{"BSSID", s("1:2:3:4:5:6")}, {"CHANNEL", n(166)}}, false, 166, -1, -1},
        {{{"BSSID", s("1:2:3:4:5:6")}, {"CHANNEL", n(0)}}, false, 0, -1, -1},
        {{{"BSSID", s("1:2:3:4:5:6")}, {"RSSI", n(-70)}}, true, -1, -70, -1}, // an ePNO network
        {{{"BSSID", s("not an address")}, {"CHANNEL", n(6)}}, false, 6, -1, -1},
        {{{"SSID_STR", s("x")}, {"CHANNEL", n(6)}}, false, 6, -1, -1},
    };
    withService([&](QJWifiService& service) {
        for (size_t i = 0; i < cases.size(); ++i) {
            auto record = std::make_shared<WiFiNetwork>(PVDictionary::create(cases[i].properties), false);
            Type::AccessPoint out;
            EXPECT_EQ(service.getAccessPoint(record, out, QJWifiService::kQueryTypeNetwork), cases[i].valid)
                << i;
            EXPECT_EQ(out.fChannel, cases[i].channel) << i;
            EXPECT_EQ(out.fRssi, cases[i].rssi) << i;
            EXPECT_DOUBLE_EQ(out.fAge, cases[i].age) << i;
            // getAccessPoint does not stamp the time. The access points that a scan or an
            // association delivers carry the clock's time, so the stamp is added by those paths.
            EXPECT_EQ(out.fTimestamp, -1) << i;
        }
    });
    // The good range is -128 to 0 with both ends included, so the first bad values are -129 and 1.
    // The filter test further down relies on the same edges: its record at -128 is kept and the
    // one at 1 is dropped.
    EXPECT_FALSE(QJWifiService::isBadRssi(-128));
    EXPECT_FALSE(QJWifiService::isBadRssi(0));
    EXPECT_TRUE(QJWifiService::isBadRssi(-129));
    EXPECT_TRUE(QJWifiService::isBadRssi(1));
}

TEST_F(WifiServiceTest, ScansRunOneAtATimeInRequestOrderWithTheirOptions) {
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::setAir(
        {ap("0:0:0:0:0:1", "a", -50, 1), ap("0:0:0:0:0:2", "b", -60, 6), ap("0:0:0:0:0:3", "c", -70, 3)});
    start();
    Heard heard;
    auto& c = client(heard);
    c.registerForNotification(Type::kNotificationScan);
    pvtest::drain();
    // True means that the request was accepted, not that its scan has started: the second call
    // answers true as well, though the journal then shows a single scan.
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeStage1, false, false));
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeNormal, true, false));
    pvtest::drain();
    auto started = scans();
    ASSERT_EQ(started.size(), 1u) << "one scan at a time";
    const PVTypeRef& stage1 = started[0].argument;
    EXPECT_EQ(channelsOf(stage1), (std::vector<int>{1, 6, 11}));
    EXPECT_EQ(intOf(stage1, "SCAN_DWELL_TIME"), 110);
    EXPECT_EQ(intOf(stage1, "SCAN_PHY_MODE"), 14);
    EXPECT_EQ(intOf(stage1, "SCAN_MAXAGE"), 0);
    EXPECT_EQ(intOf(stage1, "SCAN_NUM_SCANS"), 1);
    // 1 goes with a request that is not passive. The passive-only setting and a client's own
    // parameters turn this option into 2 in later tests.
    EXPECT_EQ(intOf(stage1, "SCAN_TYPE"), 1);
    EXPECT_EQ(intOf(stage1, "SCAN_TRIM_RESULTS"), 1);
    EXPECT_EQ(intOf(stage1, "SCAN_MERGE"), 0);
    EXPECT_EQ(intOf(stage1, "SCAN_LOW_PRIORITY"), 0);

    // Completes the Stage1 scan, and the same completion hands over the queued Normal request. No
    // further call from the client is needed for that.
    clock.advance(0.2);
    ASSERT_EQ(heard.of(Type::kNotificationScan).size(), 1u);
    EXPECT_EQ(heard.of(Type::kNotificationScan)[0].scanType, Type::kScanTypeStage1);
    // The air holds channels 1, 6 and 3, but Stage1 asks for 1, 6 and 11, so "c" on channel 3 is
    // missing here. The Normal scan that follows covers it and returns all three.
    auto result = fService->syncgetScanResult();
    ASSERT_EQ(result.accessPoints.size(), 2u) << "only the requested channels";
    EXPECT_DOUBLE_EQ(result.time, clock.absoluteTime());
    EXPECT_DOUBLE_EQ(result.accessPoints[0].fTimestamp, clock.absoluteTime());

    started = scans();
    ASSERT_EQ(started.size(), 2u) << "the queued request follows the completion";
    EXPECT_EQ(channelsOf(started[1].argument).size(), 13u);
    // The low priority flag belonged to the second request alone. Reading 1 here and 0 in the
    // first scan shows that a queued request keeps its own options.
    EXPECT_EQ(intOf(started[1].argument, "SCAN_LOW_PRIORITY"), 1);
    clock.advance(0.2);
    ASSERT_EQ(heard.of(Type::kNotificationScan).size(), 2u);
    EXPECT_EQ(heard.of(Type::kNotificationScan)[1].scanType, Type::kScanTypeNormal);
    EXPECT_EQ(fService->syncgetScanResult().accessPoints.size(), 3u);

    auto stats = fService->syncgetScanStats();
    EXPECT_EQ(stats.numOfReceivedScans, 2u);
    EXPECT_EQ(stats.numOfScan[Type::kScanTypeStage1], 1u);
    // The read above emptied the counters, so a second read with no scan between them starts from
    // zero.
    EXPECT_EQ(fService->syncgetScanStats().numOfReceivedScans, 0u)
        << "each call answers the counts since the last";
}

// A request that waits behind the scan in flight is handed over from that scan's completion, on the
// daemon's own: it is still the work of the peer whose message asked for it, and so are its result lines.
TEST_F(WifiServiceTest, AQueuedScanAndItsResultAreThePeersThatAskedForIt) {
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::setAir({ap("0:0:0:0:0:1", "a", -50, 1), ap("0:0:0:0:0:2", "b", -60, 6)});
    start();
    pvtest::LogPeerLines sink;
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeStage1, false, false));
    pvtest::drain();
    {
        // The scope closes before the clock moves. When the waiting scan is handed over, this peer
        // is no longer current on the test's thread, so the 4343 seen in the result line must have
        // been kept with the request.
        PVLogPeer peer;
        peer.pid = 4343;
        peer.uid = getuid();
        peer.startTime = 1;
        PVLogPeerScope scope(peer);
        EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeNormal, false, false));
    }
    pvtest::drain();
    ASSERT_EQ(scans().size(), 1u) << "queued behind the scan in flight";
    clock.advance(0.2);
    ASSERT_EQ(scans().size(), 2u) << "handed over from the first one's completion";
    clock.advance(0.2);
    // The lines come in completion order. The first request was made outside a peer scope and
    // shows as 0, the second as 4343; a completion that passed its own peer on would give 0 twice.
    EXPECT_EQ(sink.peersOf("WifiScan, result, type, "), (std::vector<int>{0, 4343}));
}

TEST_F(WifiServiceTest, RequestedParametersAreScannedAndBadOnesRefused) {
    pvsim::WiFi::setPowered(true);
    start();
    // The second argument comes out as SCAN_TYPE, the list as SCAN_CHANNELS and the fifth argument
    // as SCAN_DWELL_TIME, which the checks below read back as 2, {36, 40} and 50.
    Type::ScanParameters custom(1, 2, 30, {36, 40}, 50, 0, false, Type::kScanTypeCustomScanParameters);
    EXPECT_TRUE(fService->syncgetStartScanWithParameters(custom));
    pvtest::drain();
    ASSERT_EQ(scans().size(), 1u);
    EXPECT_EQ(channelsOf(scans()[0].argument), (std::vector<int>{36, 40}));
    EXPECT_EQ(intOf(scans()[0].argument, "SCAN_TYPE"), 2);
    EXPECT_EQ(intOf(scans()[0].argument, "SCAN_DWELL_TIME"), 50);
    clock.advance(0.2);

    // Values from a client are outside input: refused with a log line, never fatal.
    EXPECT_FALSE(fService->syncgetStartScanWithParameters(Type::ScanParameters{}));
    // Names a channel and a scan type, so the dwell time of 0 is what gets it refused.
    Type::ScanParameters zeroDwell(1, 1, 14, {6}, 0, 0, false, Type::kScanTypeCustomScanParameters);
    EXPECT_FALSE(fService->syncgetStartScanWithParameters(zeroDwell));
    // This call has no way to pass parameters, so the custom type is refused here, although it is
    // accepted through syncgetStartScanWithParameters.
    EXPECT_FALSE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeCustomScanParameters,
                                                                      false, false));
    // 13 and -1 lie beyond the two ends of the accepted types. A cast can put such values into the
    // enum, so the service has to check the number itself.
    EXPECT_FALSE(
        fService->syncgetStartScanWithTypeLowPriorityPassive(static_cast<Type::ScanType>(13), false, false));
    EXPECT_FALSE(
        fService->syncgetStartScanWithTypeLowPriorityPassive(static_cast<Type::ScanType>(-1), false, false));
    pvtest::drain();
    // Still the one scan from the top of the test: none of the refused requests reached the radio.
    EXPECT_EQ(scans().size(), 1u);

    // A Channel request before any association uses the Normal options; afterwards the associated channel.
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeChannel, false, false));
    pvtest::drain();
    EXPECT_EQ(channelsOf(scans().back().argument).size(), 13u);
    // The scan has to complete before the next Channel request. Otherwise that request would wait
    // in the queue, and scans().back() would still show the thirteen channels.
    clock.advance(0.2);
    pvsim::WiFi::associate(ap("0:1a:2b:3c:4d:5e", "Home", -55, 11));
    pvtest::drain();
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeChannel, false, false));
    pvtest::drain();
    EXPECT_EQ(channelsOf(scans().back().argument), (std::vector<int>{11}));
}

TEST_F(WifiServiceTest, ResultsAreFilteredByAgeBlackListAndRssiAndPassiveOnlyIsApplied) {
    QJDaemonSettings::instance()->set("WifiMaxAge", 5.0);
    QJDaemonSettings::instance()->set("WifiBlackListedAp", "0:0:0:0:0:3");
    QJDaemonSettings::instance()->set("WifiPassiveScansOnly", true);
    pvsim::WiFi::setPowered(true);
    // Two of the six records survive. "fresh" at 5.0 is not beyond the limit of 5.0, while "stale"
    // at 5.1 is. "black" has the listed address, and the signal 1 of "bad" lies above the range
    // that "floor" at -128 just meets. "again" repeats the address of "fresh" and is dropped
    // although its signal is stronger.
    pvsim::WiFi::setAir({ap("0:0:0:0:0:1", "fresh", -50, 1, 5.0), ap("0:0:0:0:0:2", "stale", -50, 2, 5.1),
                         ap("0:0:0:0:0:3", "black", -50, 3), ap("0:0:0:0:0:4", "bad", 1, 4),
                         ap("0:0:0:0:0:5", "floor", -128, 5), ap("0:0:0:0:0:1", "again", -40, 6)});
    start();
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeNormal, false, false));
    pvtest::drain();
    ASSERT_EQ(scans().size(), 1u);
    // The request was made with passive set to false, so the 2 comes from the setting, which
    // overrides the request.
    EXPECT_EQ(intOf(scans()[0].argument, "SCAN_TYPE"), 2) << "passive scans only";
    clock.advance(0.2);
    auto result = fService->syncgetScanResult();
    ASSERT_EQ(result.accessPoints.size(), 2u);
    EXPECT_EQ(result.accessPoints[0].fSsid, "fresh") << "the first of two records with one address is kept";
    EXPECT_EQ(result.accessPoints[1].fSsid, "floor");
    // The settings object is reached through instance() and does not belong to this test, so the
    // values are taken out again.
    QJDaemonSettings::instance()->remove("WifiMaxAge");
    QJDaemonSettings::instance()->remove("WifiBlackListedAp");
    QJDaemonSettings::instance()->remove("WifiPassiveScansOnly");
}

// "WifiMaxAge" is a setting, outside input: one that is no number (a property list's "nan") is refused
// with a log line and the 5 s default holds; taken as the bound, no record is younger than it and every
// scan came back empty.
TEST_F(WifiServiceTest, AMaxAgeSettingThatIsNoNumberKeepsTheDefault) {
    QJDaemonSettings::instance()->set("WifiMaxAge", std::nan(""));
    pvsim::WiFi::setPowered(true);
    // The ages lie on either side of the 5 s default: 1.0 is kept and 6.0 is dropped. One result
    // thus shows that the bad setting neither empties the list nor switches the age filter off.
    pvsim::WiFi::setAir({ap("0:0:0:0:0:1", "fresh", -50, 1, 1.0), ap("0:0:0:0:0:2", "old", -50, 2, 6.0)});
    start();
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeNormal, false, false));
    clock.advance(0.2);
    auto result = fService->syncgetScanResult();
    ASSERT_EQ(result.accessPoints.size(), 1u);
    EXPECT_EQ(result.accessPoints[0].fSsid, "fresh");
    // A Cached request hands the age bound to the radio as SCAN_MAXAGE, where a Stage1 request
    // sends 0. The 5 below therefore shows that the default also reaches the scan options, not
    // just the filter.
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeCached, false, false));
    pvtest::drain();
    ASSERT_EQ(scans().size(), 2u);
    EXPECT_EQ(intOf(scans()[1].argument, "SCAN_MAXAGE"), 5);
    QJDaemonSettings::instance()->remove("WifiMaxAge");
}

// A scan's completion runs on the silo inside the handler's own activity (entered even with the
// notifier's debug lines off).
TEST_F(WifiServiceTest, AScanCompletionRunsInsideItsHandlersActivity) {
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::setAir({ap("0:0:0:0:0:1", "one", -50, 1)});
    start();
    // The count is static and does not start at zero for a test, so it is compared with a value
    // taken before the request.
    const unsigned long long before = PVTraceActivity::enteredCount();
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeNormal, false, false));
    pvtest::drain();
    clock.advance(0.2);
    pvtest::drain();
    ASSERT_EQ(fService->syncgetScanResult().accessPoints.size(), 1u);
    EXPECT_GT(PVTraceActivity::enteredCount(), before);
}

// The service must start as usual, and blackListedAP() must answer empty: text that does not parse
// as an address means that no access point is listed.
TEST_F(WifiServiceTest, AMalformedBlackListSettingIsIgnored) {
    QJDaemonSettings::instance()->set("WifiBlackListedAp", "not-a-mac");
    start();
    EXPECT_TRUE(fService->syncgetIsAvailable());
    EXPECT_FALSE(QJWifiService::blackListedAP().has_value());
    QJDaemonSettings::instance()->remove("WifiBlackListedAp");
}

TEST_F(WifiServiceTest, BusyAndErrorCompletionsAndTheCoolOff) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    auto& c = client(heard);
    c.registerForNotification(Type::kNotificationScanError);
    c.registerForNotification(Type::kNotificationScanErrorBusy);
    c.registerForNotification(Type::kNotificationScanReady);
    pvtest::drain();

    // The error stays in force until it is changed, so both Fast scans that follow end as busy.
    // These are the two in numOfScanBusies at the end.
    pvsim::WiFi::setScanCompletionError(kWiFiErrorBusy);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
    clock.advance(0.2);
    ASSERT_EQ(heard.of(Type::kNotificationScanErrorBusy).size(), 1u);
    EXPECT_EQ(heard.of(Type::kNotificationScanErrorBusy)[0].scanType, Type::kScanTypeFast);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false))
        << "busy starts no cool-off";
    clock.advance(0.2);
    pvsim::WiFi::raiseResumeScan();
    pvtest::drain();
    EXPECT_EQ(heard.of(Type::kNotificationScanReady).size(), 1u);

    pvsim::WiFi::setScanCompletionError(kWiFiErrorRefused);
    // This request is accepted because the cool-off begins with the completion, not with the
    // setting of the error. The identical request after the clock step is the first one refused.
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
    clock.advance(0.2);
    EXPECT_EQ(heard.of(Type::kNotificationScanError).size(), 1u);
    EXPECT_FALSE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false))
        << "error 6 starts the 10-second cool-off";
    // The refused scan completed within the 0.2 s step before, so 10 s from here is at least the
    // full cool-off.
    clock.advance(10);
    pvsim::WiFi::setScanCompletionError(0);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));

    // The manager refusing to start publishes ScanError and tries the next request.
    clock.advance(0.2);
    // This failure differs from those above: the start call itself is refused, so no completion
    // will follow, and the ScanError has to come from the start path.
    pvsim::WiFi::setScanStartError(5);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
    clock.advance(3.5);
    EXPECT_EQ(heard.of(Type::kNotificationScanError).size(), 2u);
    // The counters do not mirror the notifications. Two ScanErrors were heard but one is counted,
    // and busy completions have a counter of their own.
    auto stats = fService->syncgetScanStats();
    EXPECT_EQ(stats.numOfScanBusies, 2u);
    EXPECT_EQ(stats.numOfScanErrors, 1u);
}

// The service has made no request here, so the notification can only stem from the injected
// update. It is typed Cached, and its two access points become the scan result just as those of a
// requested scan would.
TEST_F(WifiServiceTest, OtherClientsScansArePublishedAsCached) {
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    client(heard).registerForNotification(Type::kNotificationScan);
    pvtest::drain();
    pvsim::WiFi::injectScanUpdate({ap("0:0:0:0:0:1", "a", -50, 1), ap("0:0:0:0:0:2", "b", -60, 6)});
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationScan).size(), 1u);
    EXPECT_EQ(heard.of(Type::kNotificationScan)[0].scanType, Type::kScanTypeCached);
    EXPECT_EQ(fService->syncgetScanResult().accessPoints.size(), 2u);
}

TEST_F(WifiServiceTest, SupportedChannelsAndTheHostedNetwork) {
    start();
    // The arguments leave out the 2.4 GHz channels and ask for the 5 GHz ones. The 2.4 GHz band
    // ends at channel 14, so a number up to 14 would mean that the first argument was ignored.
    auto fiveGhz = fService->syncgetSupportedChannelsAdd2GhzChannelsAndAdd5GhzChannels(false, true);
    ASSERT_FALSE(fiveGhz.empty());
    for (int c : fiveGhz)
        EXPECT_GT(c, 14);
    EXPECT_FALSE(fService->syncgetHostedNetwork()) << "no hosted network";
    // Set after the first query on purpose: the second query finds the network without a restart
    // or a notification, so the answer is not one kept from the start.
    pvsim::WiFi::setHostedNetworks({ap("", "Hotspot", -1, 6)});
    auto hosted = fService->syncgetHostedNetwork();
    ASSERT_TRUE(hosted);
    EXPECT_EQ(hosted->ssid, "Hotspot");
    EXPECT_EQ(hosted->channel, 6u);
}

TEST_F(WifiServiceTest, QueuedRequestsWaitForTheCompletionOrThreeSecondsAndSevenAtMostWait) {
    pvsim::WiFi::setPowered(true);
    // A scan of 10 s is much longer than the 3 s a waiting request allows, so the handover seen
    // below cannot be due to a completion.
    pvsim::WiFi::setScanTime(10);
    start();
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeStage1, false, false));
    pvtest::drain();
    ASSERT_EQ(scans().size(), 1u);
    clock.advance(1);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeStage2, false, false));
    pvtest::drain();
    EXPECT_EQ(scans().size(), 1u) << "queued without a signal while the first scan is in flight";
    // Stage1 is now 1 + 2.5 = 3.5 s old. The Fast request that comes next finds it overdue, but
    // Stage2 was there first and is the one handed over, while Fast waits in its turn.
    clock.advance(2.5);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
    pvtest::drain();
    ASSERT_EQ(scans().size(), 2u) << "more than 3 s without a completion: the next one is handed over";
    EXPECT_EQ(channelsOf(scans()[1].argument).size(), 10u) << "in request order: Stage2 first";

    // Fast already waits, so six of these eight fit below the limit of seven and two are dropped.
    // The caller cannot tell, since the dropped ones are answered true as well.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeNormal, false, false))
            << "a dropped request is still answered true";
    size_t queued = 0;
    // At 10 s a scan, Stage2 and the seven waiting requests need about 80 s, so 200 s lets the
    // whole queue run out. The 2 subtracted below are Stage1 and Stage2, which were in the journal
    // before the loop.
    clock.advance(200);
    queued = scans().size() - 2;
    EXPECT_EQ(queued, 7u) << "the Fast request and six of the eight Normal ones: seven waited at most";
}


// A late registrant gets Power even with no device, because its kept value is then off. LinkStatus
// and WoW are registered as well, to show that they have nothing to hand out until a device has
// been attached.
TEST_F(WifiServiceTest, WithoutADeviceOnlyPowerIsPublished) {
    pvsim::WiFi::setPresent(false);
    start();
    Heard heard;
    auto& c = client(heard);
    for (auto n : {Type::kNotificationPower, Type::kNotificationLinkStatus, Type::kNotificationWow})
        c.registerForNotification(n);
    pvtest::drain();
    EXPECT_EQ(heard.numbers(), (std::vector<Type::Notification>{Type::kNotificationPower}));
    EXPECT_FALSE(heard.of(Type::kNotificationPower)[0].power);
    bool power = true;
    withService([&](QJWifiService& service) { EXPECT_FALSE(service.getPower(power)); });
    EXPECT_FALSE(fService->syncgetIsAssociated());
}

TEST_F(WifiServiceTest, ASecondListingFailureArmsNoFurtherRetry) {
    // One failure is for the listing at the start and one for the retry at 5 s. A third listing
    // would succeed, so the service still being unavailable 60 s later shows that none was tried.
    // The manager restart brings the next listing, and with it the device.
    pvsim::WiFi::setCopyDevicesFailures(2);
    start();
    clock.advance(5.1);
    EXPECT_FALSE(fService->syncgetIsAvailable()) << "the one retry failed too";
    clock.advance(60);
    EXPECT_FALSE(fService->syncgetIsAvailable()) << "no second retry";
    pvsim::WiFi::restartManager();
    pvtest::drain();
    EXPECT_TRUE(fService->syncgetIsAvailable());
}

TEST_F(WifiServiceTest, APowerCallbackForgetsTheAssociationUntilTheNextLinkEvent) {
    pvsim::WiFi::setPowered(true);
    start();
    pvsim::WiFi::associate(ap("0:1a:2b:3c:4d:5e", "Home", -55, 6));
    pvtest::drain();
    ASSERT_TRUE(fService->syncgetIsAssociated());
    pvsim::WiFi::setPowered(false);
    pvtest::drain();
    EXPECT_FALSE(fService->syncgetIsAssociated());
    // The same network as before, with no setPowered(true) in between: the new link event alone
    // brings the association back.
    pvsim::WiFi::associate(ap("0:1a:2b:3c:4d:5e", "Home", -55, 6));
    pvtest::drain();
    EXPECT_TRUE(fService->syncgetIsAssociated());
}

// The attach publishes what the query of the current network filled in, valid or not.
TEST_F(WifiServiceTest, AnInvalidCurrentNetworkWithAChannelCountsAsAssociatedInTheAttachLinkStatus) {
    pvsim::WiFi::setPowered(true);
    // Associated before start(), so the service meets this network in the attach and not through a
    // link event. The address does not parse, which makes the record invalid, but channel 6 is
    // still filled in. That is enough for the published state to count as associated, while
    // syncgetIsAssociated() answers false, so the two can disagree.
    pvsim::WiFi::associate(ap("not-a-mac", "Odd", -55, 6));
    start();
    Heard heard;
    client(heard).registerForNotification(Type::kNotificationLinkStatus);
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationLinkStatus).size(), 1u);
    EXPECT_TRUE(Type::isAssociated(heard.of(Type::kNotificationLinkStatus)[0].associatedState));
    EXPECT_FALSE(fService->syncgetIsAssociated());
}

// "@QjxLink" lines are read in "GeneralQJX"; every handler, wake-on-WLAN too, runs in its own activity.
TEST_F(WifiServiceTest, TheLinkLineAndTheHandlerActivitiesAreWhereTheirReadersLook) {
    // Opened before start(), because the first line looked for is written during the attach.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    pvsim::WiFi::setPowered(true);
    start();
    const pvtest::LogFilter general{.subsystem = "com.veltrix.vantaged.Position", .category = "GeneralQJX"};
    EXPECT_TRUE(log.contains("@QjxLink, associate, 0", general)) << "the attach's line";
    pvsim::WiFi::associate(ap("0:1a:2b:3c:4d:5e", "Home", -55, 6));
    pvtest::drain();
    EXPECT_TRUE(log.contains("@QjxLink, associate, 1", general)) << "the link event's line";
    // Drops the lines of the attach and the association, so that the count of exactly one below
    // belongs to the WoW change alone.
    log.clear();
    pvsim::WiFi::setWowEnabled(true);
    pvtest::drain();
    EXPECT_EQ(log.count("\"msg\":\"onWiFiManagerClientWowStateChangedCallback\"", general), 1u);
    // Two suspends in a row without a resume are what bring out the "suspended again" line. The
    // resume then closes the period and logs how long it lasted.
    pvsim::WiFi::raiseBgScanSuspendResume(true);
    pvsim::WiFi::raiseBgScanSuspendResume(true);
    pvsim::WiFi::raiseBgScanSuspendResume(false);
    pvtest::drain();
    EXPECT_TRUE(log.contains("background ePNO scan is suspended again - last time"));
    EXPECT_TRUE(log.contains("background ePNO scan is resumed - suspended for"));
}

TEST_F(WifiServiceTest, TheAssociatedAccessPointLeadsTheScanAndItsScannedCopyIsKept) {
    pvsim::WiFi::setPowered(true);
    // "Home" is in the air at -40, while the association below is made at -55. The two values tell
    // which copy ends up where: -55 leads the scan result, and -40 goes into the associated access
    // point. The result has two entries and not three, since the scanned copy is not listed a
    // second time.
    pvsim::WiFi::setAir({ap("0:1a:2b:3c:4d:5e", "Home", -40, 6), ap("0:0:0:0:0:2", "b", -60, 6)});
    start();
    pvsim::WiFi::associate(ap("0:1a:2b:3c:4d:5e", "Home", -55, 6));
    pvtest::drain();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeNormal, false, false));
    clock.advance(0.3);
    auto result = fService->syncgetScanResult();
    ASSERT_EQ(result.accessPoints.size(), 2u);
    EXPECT_EQ(result.accessPoints[0].fMac, QJMacAddress::parse("0:1a:2b:3c:4d:5e"));
    EXPECT_EQ(result.accessPoints[0].fRssi, -55) << "the association's own record leads";
    auto associated = fService->syncgetAssociatedNetwork();
    ASSERT_TRUE(associated);
    EXPECT_EQ(associated->fRssi, -40) << "the scanned signal updates the associated access point";
    EXPECT_TRUE(log.contains("WifiScan, addVuv, scan, returned, 2, unique, 2, insert, 1, keep, 1"));

    // A negative maximum age keeps records of any age.
    withService([&](QJWifiService& service) {
        std::vector<Type::AccessPoint> out;
        service.addAccessPoints(pvsim::WiFi::makeNetworks({ap("0:0:0:0:0:1", "old", -50, 1, 1e6)}), -1, out,
                                "any");
        EXPECT_EQ(out.size(), 1u);
    });
}

// Requests queued before an error-6 completion still run; the first success ends the cool-off.
TEST_F(WifiServiceTest, ASuccessfulQueuedScanEndsTheCoolOff) {
    pvsim::WiFi::setPowered(true);
    start();
    pvsim::WiFi::setScanCompletionError(kWiFiErrorRefused);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
    // Accepted before the first scan has failed, so it is already waiting when the cool-off
    // begins. The cool-off refuses new requests but does not empty the queue.
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
    pvtest::drain();
    // Long enough for the first scan to fail and the second to start, but too short for the second
    // to end. The error can therefore be cleared in time for the second to succeed.
    clock.advance(0.25);
    pvsim::WiFi::setScanCompletionError(0);
    EXPECT_EQ(scans().size(), 2u);
    // Refused while the queued scan is still running, which shows that the cool-off is in force.
    // After the next 0.2 s it is over, less than half a second into its 10 s, because that scan
    // succeeded.
    EXPECT_FALSE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
    clock.advance(0.2);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
}

// A manager may answer before its start call returns: the service is then idle again, not in flight.
TEST_F(WifiServiceTest, AScanAnsweredBeforeItsStartReturnsLeavesTheServiceIdle) {
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::setAir({ap("0:0:0:0:0:1", "a", -50, 1)});
    // The completion then runs inside the start call, so a service that marked the scan as in
    // flight after that call would wait for an answer it has already had. This is also why a drain
    // is enough here and the clock stays still.
    pvsim::WiFi::setScanCompletesBeforeStartReturns(true);
    start();
    Heard heard;
    client(heard).registerForNotification(Type::kNotificationScan);
    pvtest::drain();
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeNormal, false, false));
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationScan).size(), 1u);

    // Other clients' scans are heard again, and the next request starts at once.
    pvsim::WiFi::injectScanUpdate({ap("0:0:0:0:0:2", "b", -60, 6)});
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationScan).size(), 2u);
    EXPECT_EQ(heard.of(Type::kNotificationScan)[1].scanType, Type::kScanTypeCached);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
    pvtest::drain();
    // With the service still counted as busy, this request would be queued and the journal would
    // stay at one scan, since the clock has not moved past the 3 s limit.
    EXPECT_EQ(scans().size(), 2u);
    EXPECT_EQ(heard.of(Type::kNotificationScan).size(), 3u);
}

// Shut down is terminal: a listing retry armed before the shutdown attaches nothing afterwards.
TEST_F(WifiServiceTest, AListingRetryAfterShutdownAttachesNothing) {
    pvsim::WiFi::setCopyDevicesFailures(1);
    start();
    fVendor->retireAllServices();
    pvtest::drain();
    // Removes the manager and listing calls that start() itself made, so an empty journal below
    // means that the retry made none.
    pvsim::WiFi::clearJournal();
    // Passes the 5 s at which the retry armed by the failed listing falls due.
    clock.advance(5.1);
    pvtest::drain();
    EXPECT_TRUE(pvsim::WiFi::journalOf("WiFiManagerClientCreate").empty());
    EXPECT_TRUE(pvsim::WiFi::journalOf("WiFiManagerClientCopyDevices").empty());
}

// The tracking value is taken at the process's first computation without a TrackingAvailable.
TEST_F(WifiServiceTest, TheFirstTrackingComputationPublishesPowerButNotTrackingAvailable) {
    pvtest::writeDeviceProfile(
        fRoot, PVDictionary::create({{"Answers", PVDictionary::create({{"LocationProviders",
                                                                        PVNumber::createSInt64(0x8002)}})}}));
    // The platform answers are cached, so they are reset for the profile just written to count
    // before the service computes its value. The reset at the end keeps this profile's answers
    // from reaching the next test.
    QJPlatformInfo::resetCachesForTesting();
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    auto& c = client(heard);
    c.registerForNotification(Type::kNotificationTrackingAvailable);
    c.registerForNotification(Type::kNotificationPower);
    pvtest::drain();
    // The value is available and can be queried, yet the client hears Power alone. The first
    // computation has no earlier value to differ from, so it is not announced as a change.
    EXPECT_TRUE(fService->syncgetIsWifiTrackingAvailable());
    EXPECT_EQ(heard.numbers(), (std::vector<Type::Notification>{Type::kNotificationPower}));
    pvsim::WiFi::setPowered(false);
    pvtest::drain();
    EXPECT_TRUE(heard.of(Type::kNotificationTrackingAvailable).empty());
    QJPlatformInfo::resetCachesForTesting();
}


// While associated, a link event that still names the network is published without an access point when
// it is a link-down, or when it lacks the link-down flag; the involuntary flag defaults to false.
TEST_F(WifiServiceTest, ALinkDownOrAnUnflaggedLinkEventWhileAssociatedIsPublishedWithoutAnAccessPoint) {
    struct Case {
        const char* name;
        std::optional<bool> isLinkDown;
    };
    const Case cases[] = {{"link-down", true}, {"no link-down flag", std::nullopt}};
    pvsim::WiFi::setPowered(true);
    start();
    Heard heard;
    client(heard).registerForNotification(Type::kNotificationLinkStatus);
    for (const auto& c : cases) {
        // Each round begins from a confirmed association, and the LinkStatus it raises is cleared,
        // so the single one counted below comes from the hand-made event.
        const auto home = ap("0:1a:2b:3c:4d:5e", "Home", -55, 6);
        pvsim::WiFi::associate(home);
        pvtest::drain();
        ASSERT_TRUE(fService->syncgetIsAssociated()) << c.name;
        heard.clear();
        auto event = std::make_shared<WiFiDeviceLinkEvent>();
        // The event names the very network the service is associated with, so the empty access
        // point in the notification is due to the link-down flag alone. A missing flag is not
        // taken as a link-up.
        event->network = pvsim::WiFi::makeNetwork(home);
        event->isLinkDown = c.isLinkDown;
        pvsim::WiFi::raiseLinkEvent(event);
        pvtest::drain();
        auto links = heard.of(Type::kNotificationLinkStatus);
        ASSERT_EQ(links.size(), 1u) << c.name;
        EXPECT_FALSE(links[0].associatedState.has_value()) << c.name;
        EXPECT_FALSE(links[0].linkDownIsInvoluntary) << c.name;
    }
}

// The working object is made once: a service begun again adapts it with what it holds.
TEST_F(WifiServiceTest, ASecondBeginAdaptsTheSameWorkingObject) {
    start();
    QJWifiService* first = nullptr;
    withService([&](QJWifiService& s) { first = &s; });
    auto lists = [](int n) {
        std::vector<Type::AccessPoint> out(n, Type::AccessPoint::Uninitialized);
        return out;
    };
    // The lists hold 2 and 3 entries, so the working object has 5 programmed networks. The entries
    // are uninitialized because their number is all that is read back.
    fService->programEntryScanNetworksAndExitScanNetworks(lists(2), lists(3));
    pvtest::drain();
    // A second service object, begun by a vendor of its own.
    auto vendor = QJServiceVendor::create();
    auto other = vendor->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    ASSERT_NE(other, nullptr);
    QJWifiService* second = nullptr;
    int32_t count = -1;
    // The count is read here, on the silo, where the working object may be used. Outside, the two
    // pointers are just compared, and the 5 shows that the second service found the state the
    // first one left.
    other->syncgetDoSync([&](QJWifiService& s) {
        second = &s;
        count = s.programmedNetworkCount();
    });
    other.reset();
    vendor->retireAllServices();
    pvtest::drain();
    EXPECT_EQ(first, second);
    EXPECT_EQ(count, 5);
}

// A restart that finds the device the service lacked (a failed listing, no device yet) announces it as a
// device attachment would: Available, then the device's power, which the kept Power value carried as off.
TEST_F(WifiServiceTest, ARestartThatFindsTheFirstDevicePublishesAvailableAndItsPower) {
    // The listing at the start and its retry after 5 s both fail, so the service stays without a
    // device although the radio is present and powered. That is the state the restart has to
    // repair.
    pvsim::WiFi::setCopyDevicesFailures(2);
    pvsim::WiFi::setPowered(true);
    start();
    clock.advance(5.1);
    Heard heard;
    auto& c = client(heard);
    c.registerForNotification(Type::kNotificationAvailable);
    c.registerForNotification(Type::kNotificationPower);
    pvtest::drain();
    ASSERT_EQ(heard.of(Type::kNotificationPower).size(), 1u);
    EXPECT_FALSE(heard.of(Type::kNotificationPower)[0].power) << "no device: off";
    heard.clear();
    // Made while the service holds no device, so the association has to be read by the attach that
    // the restart brings.
    pvsim::WiFi::associate(ap("0:1a:2b:3c:4d:5e", "Home", -55, 6));
    pvsim::WiFi::restartManager();
    pvtest::drain();
    EXPECT_TRUE(fService->syncgetIsWifiPowered());
    EXPECT_TRUE(fService->syncgetIsAssociated()) << "the association the attach read is kept";
    EXPECT_EQ(heard.numbers(),
              (std::vector<Type::Notification>{Type::kNotificationAvailable, Type::kNotificationPower}));
    ASSERT_EQ(heard.of(Type::kNotificationPower).size(), 1u);
    EXPECT_TRUE(heard.of(Type::kNotificationPower)[0].power);
}

// A manager restart releases the device a scan was started on: the old manager is unscheduled, so that
// scan's completion can never come. Its clients hear it failed, and the requests that waited behind it go
// to the new device, instead of waiting for the next request from someone more than 3 s later.
TEST_F(WifiServiceTest, AScanLostWithTheOldDeviceAtARestartFailsAndTheQueuedRequestsGoToTheNewOne) {
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::setAir({ap("0:0:0:0:0:1", "a", -50, 1)});
    pvsim::WiFi::associate(ap("0:1a:2b:3c:4d:5e", "Home", -55, 6));
    // The clock does not move between the first request and the restart, so a scan of 1 s is
    // certain to be in flight when its device goes away.
    pvsim::WiFi::setScanTime(1);
    start();
    Heard heard;
    auto& c = client(heard);
    c.registerForNotification(Type::kNotificationScan);
    c.registerForNotification(Type::kNotificationScanError);
    pvtest::drain();
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeStage1, false, false));
    pvtest::drain();
    ASSERT_EQ(scans().size(), 1u);
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeStage2, false, false));
    pvtest::drain();
    ASSERT_EQ(scans().size(), 1u) << "queued behind the scan in flight";

    pvsim::WiFi::restartManager();
    pvtest::drain();
    EXPECT_EQ(heard.of(Type::kNotificationScanError).size(), 1u) << "the lost scan failed";
    // No client asks for anything during these 30 s, so the second scan in the journal was started
    // by the restart and not by a later request. The time also covers its completion.
    clock.advance(30);
    pvtest::drain();
    ASSERT_EQ(scans().size(), 2u) << "the queued request went to the new device";
    EXPECT_EQ(channelsOf(scans()[1].argument).size(), 10u);
    ASSERT_EQ(heard.of(Type::kNotificationScan).size(), 1u);
    EXPECT_EQ(heard.of(Type::kNotificationScan)[0].scanType, Type::kScanTypeStage2);
    // The one record in the air is on channel 1, which belongs to the lost Stage1 scan and not to
    // the ten channels of Stage2. The associated access point is added to a result even when the
    // scan itself did not find it.
    EXPECT_EQ(fService->syncgetScanResult().accessPoints.size(), 1u) << "the associated access point";

    // The service is idle again: the next request is handed over at once.
    EXPECT_TRUE(fService->syncgetStartScanWithTypeLowPriorityPassive(Type::kScanTypeFast, false, false));
    pvtest::drain();
    EXPECT_EQ(scans().size(), 3u);
}

}  // namespace qj_wifi_service_tests
