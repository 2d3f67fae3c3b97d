// The group selection and the Wi-Fi region logic: score passes within the budget, the associated and
// visible access points, suspect access points, the output lists.
#include "Daemon/Core/Fence/QJFenceMonitorWifiLogic.h"

#include "Daemon/Core/Fence/QJFenceMonitorWifi.h"
#include "Daemon/Core/Fence/Tests/QJFenceTestAccessPoints.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Positioning/Network/QJNetworkLocationReplies.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_fence_group_tests {

using QJFenceManager_Type::Fence;
using AccessPoint = QJWifiService_Type::AccessPoint;
using APMap = QJWifiFenceCalculator::APMap;

namespace {
// Every region, access point and location in these tests is placed from this one point, so their
// distances depend only on the small offsets that each test adds.
constexpr double kLat = 46.5, kLon = 6.6;

// The key ties a region to its stored access points: a store filled under key 1 serves the region
// built with key 1, and access points added under key 9 belong to none of the regions here.
Fence fenceAt(double lat, double lon, double radius, int32_t key, const std::string& name) {
    return Fence("com.example.app", name, "", lat, lon, radius, 10, key);
}

// A calculator with given scores (each one more access point than the last) and access points on channel 6.
QJWifiFenceCalculator withScores(const std::vector<double>& scores, bool exit) {
    // The fields that calculate() would fill are set by hand, so a test controls the exact score
    // curve without a store.
    QJWifiFenceCalculator c(0, -1);
    c.fFence = fenceAt(kLat, kLon, 150, 1, "f");
    c.fIsMonitorForExit = exit;
    c.fGroupWeight = exit ? 4 : 1;
    for (size_t i = 0; i < scores.size(); ++i) {
        // The addresses count up from 0x0C0000000100. Their first byte 0x0C leaves the locally
        // administered bit (0x02) clear, so they count as ordinary hardware addresses.
        c.fChosenVUv.emplace_back(QJMacAddress(0x0C0000000100ull + i), kLat, kLon, 0, 20, -1, 0, 50, 6, 0,
                                  50);
        QJWifiFenceCalculator::Score s;
        // Score i stands for the first i + 1 access points. Choosing index 5 therefore costs 6
        // access points of the budget.
        s.numOfVuv = uint32_t(i + 1);
        s.score = scores[i];
        c.fChosenVUvScores.push_back(s);
    }
    c.fExpectedVUv = c.fChosenVUv;
    return c;
}

// The signal strength is the same for each access point, so it cannot decide between them.
AccessPoint seen(const QJMacAddress& mac, int channel) {
    AccessPoint ap;
    ap.fMac = mac;
    ap.fChannel = channel;
    ap.fRssi = -60;
    return ap;
}

// The device stands at the centre of the test regions. The default accuracy of 10 m is good enough
// for judging stored access points, and a test passes a larger value to prevent that.
QJDaemonLocation here(double accuracy = 10) {
    QJDaemonLocation l;
    l.coordinate = {kLat, kLon};
    l.horizontalAccuracy = accuracy;
    l.type = kQJLocationTypeWifi;
    return l;
}

// The calculator keeps its settings in static state, so they are read again before and after each
// test. The members are built before SetUp and destroyed after TearDown, so fRoot exists during
// both synchronisations.
class WifiFenceGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJWifiFenceCalculator::rereadSettings();
    }
    void TearDown() override {
        QJDaemonSettings::instance()->synchronize();
        QJWifiFenceCalculator::rereadSettings();
    }
    // Both maps are emptied first, so a test may call this repeatedly and see only the last
    // outcome. The group is passed by reference, and the chosen score index of each calculator is
    // read from it afterwards.
    bool select(std::vector<QJWifiFenceCalculator>& group, uint32_t budget = 180,
                const std::vector<AccessPoint>& visible = {},
                std::optional<AccessPoint> associated = std::nullopt, QJDaemonLocation location = here()) {
        fEntry.clear();
        fExit.clear();
        return QJWifiFenceCalculator::calculateGroup(fStore, group, budget, visible, associated, fEntry,
                                                     fExit, location, 0.97);
    }
    pvtest::TemporaryRoot fRoot;
    QJFenceTestAccessPoints fStore;
    APMap fEntry, fExit;
};
} // namespace

// The scores at indexes 1 to 3 are all 0.6, so a selection that stopped at the first step without
// gain would stay at index 1. It has to look past them to 0.98 at index 5, the first score above
// the 0.97 that select passes. That takes 6 access points and uses the budget of 6 exactly; index
// 6 would need 7.
TEST_F(WifiFenceGroupTest, AScorePlateauIsJumped) {
    std::vector<QJWifiFenceCalculator> group{withScores({0.5, 0.6, 0.6, 0.6, 0.9, 0.98, 0.99}, false)};
    EXPECT_TRUE(select(group, 6));
    EXPECT_EQ(group[0].fChosenScoreIndex, 5);
    EXPECT_EQ(fEntry.size(), 6u);
    // With room left, topping takes the later scores too.
    EXPECT_TRUE(select(group, 180));
    // The same group goes in again, still carrying index 5 from the first call, and must reach the
    // last score with all 7 access points.
    EXPECT_EQ(group[0].fChosenScoreIndex, 6);
    EXPECT_EQ(fEntry.size(), 7u);
}

// Both directions get the same single score of 0.98, so only the direction can explain the
// different answers. The entry region still records index 0 although the call returns false, so
// the index alone does not tell whether a region can be monitored.
TEST_F(WifiFenceGroupTest, AnEntryRegionDecidedAtItsFirstScoreIsNotMonitorable) {
    std::vector<QJWifiFenceCalculator> entry{withScores({0.98}, false)};
    EXPECT_FALSE(select(entry));
    EXPECT_EQ(entry[0].fChosenScoreIndex, 0);
    std::vector<QJWifiFenceCalculator> exit{withScores({0.98}, true)};
    EXPECT_TRUE(select(exit));
}

// A weight of 0 would give exit regions no selection pass at all; it counts as 1.
TEST_F(WifiFenceGroupTest, AnExitWeightOfZeroCountsAsOne) {
    // The setting is the program's: later tests must find the default again.
    struct Restore {
        // A destructor does this because ASSERT_TRUE leaves the test early on failure. The second
        // read is needed as well, since removing the setting does not by itself change what the
        // calculator has already read.
        ~Restore() {
            QJDaemonSettings::instance()->remove("WifiFenceCalculatorGroupWeightForExit");
            QJWifiFenceCalculator::rereadSettings();
        }
    } restore;
    QJDaemonSettings::instance()->set("WifiFenceCalculatorGroupWeightForExit", 0);
    // The new value has to be read before calculate() runs, because the weight is checked on the
    // calculator right after it.
    QJWifiFenceCalculator::rereadSettings();
    fStore.around(1, kLat, kLon, 40, 100);
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(fStore, fenceAt(kLat, kLon, 150, 1, "f"), true, false));
    EXPECT_EQ(calculator.fGroupWeight, 1);
    std::vector<QJWifiFenceCalculator> group{calculator};
    EXPECT_TRUE(select(group, 10));
    EXPECT_GE(group[0].fChosenScoreIndex, 0);
    EXPECT_FALSE(fExit.empty());
}

// The second argument chooses the list, true for exit and false for entry, and the calls build on
// each other. Access point a goes to the exits and is then refused as an entry. Access point b is
// taken as an entry first and moves to the exits when it is offered again, which leaves no entries
// and two exits.
TEST_F(WifiFenceGroupTest, AddingToTheOutputMaps) {
    APMap locations;
    const QJWifiAPLocation a(QJMacAddress(0x0C0000000001ull), kLat, kLon, 0, 20, -1, 0, 50, 6, 0, 50);
    EXPECT_TRUE(QJWifiFenceCalculator::addAPToOutput(a, true, fEntry, fExit, 10, locations, 1u << 6, "t"));
    EXPECT_FALSE(QJWifiFenceCalculator::addAPToOutput(a, false, fEntry, fExit, 10, locations, 1u << 6, "t"));
    EXPECT_TRUE(fEntry.empty());
    const QJWifiAPLocation b(QJMacAddress(0x0C0000000002ull), kLat, kLon, 0, 20, -1, 0, 50, 6, 0, 50);
    EXPECT_TRUE(QJWifiFenceCalculator::addAPToOutput(b, false, fEntry, fExit, 10, locations, 1u << 6, "t"));
    EXPECT_TRUE(QJWifiFenceCalculator::addAPToOutput(b, true, fEntry, fExit, 10, locations, 1u << 6, "t"));
    EXPECT_TRUE(fEntry.empty());
    EXPECT_EQ(fExit.size(), 2u);
    // It differs from the accepted ones only in its address and in the 1 before the last argument,
    // and that alone has it refused.
    const QJWifiAPLocation moving(QJMacAddress(0x0C0000000003ull), kLat, kLon, 0, 20, -1, 0, 50, 6, 1, 50);
    EXPECT_FALSE(
        QJWifiFenceCalculator::addAPToOutput(moving, true, fEntry, fExit, 10, locations, 1u << 6, "t"));
    // The filter 1u << 6 has only the bit of channel 6 set, so an access point on channel 11 is
    // refused.
    const QJWifiAPLocation offFilter(QJMacAddress(0x0C0000000004ull), kLat, kLon, 0, 20, -1, 0, 50, 11, 0,
                                     50);
    EXPECT_FALSE(
        QJWifiFenceCalculator::addAPToOutput(offFilter, false, fEntry, fExit, 10, locations, 1u << 6, "t"));
    // With the limit down to 2 and two exits already listed, offering a again may return either
    // answer, but it must not report success with a third exit in the list.
    EXPECT_FALSE(QJWifiFenceCalculator::addAPToOutput(a, true, fEntry, fExit, 2, locations, 1u << 6, "t") &&
                 fExit.size() > 2);
}

TEST_F(WifiFenceGroupTest, TheAssociatedAccessPoint) {
    // Candidates on channels 1, 2, 3 and 4 fill the channel filter; the associated access point on 6 is an
    // exit access point all the same, on 36 never (no bit).
    for (int channel : {1, 2, 3, 4})
        for (int i = 0; i < 3; ++i)
            fStore.add(1, kLat + i * 1e-5, kLon, 20, 60, channel);
    // Each round starts from a fresh calculator, because the selection writes into the group it is
    // given. The associated address is never added to the store and the visible list is empty, so
    // only the association can bring it into the exits.
    for (auto [channel, expected] : {std::pair{6, true}, std::pair{36, false}}) {
        QJWifiFenceCalculator calculator(0, -1);
        ASSERT_TRUE(calculator.calculate(fStore, fenceAt(kLat, kLon, 150, 1, "f"), true, false));
        std::vector<QJWifiFenceCalculator> group{calculator};
        const QJMacAddress mac(0x0C00000000AAull);
        select(group, 180, {}, seen(mac, channel));
        EXPECT_EQ(fExit.count(mac) == 1, expected) << channel;
    }
}

// The three stored access points lie under key 9, not under the region's key 1, so they can become
// exits only by being visible. The fourth has no stored location at all and is expected among the
// exits too.
TEST_F(WifiFenceGroupTest, FewLocatedVisibleAccessPointsAllBecomeExits) {
    fStore.add(1, kLat, kLon, 20, 60, 6);
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(fStore, fenceAt(kLat, kLon, 150, 1, "f"), true, false));
    std::vector<AccessPoint> visible;
    for (int i = 0; i < 3; ++i)
        visible.push_back(seen(fStore.add(9, kLat, kLon, 20, 60, 6, 2000).macAddress(), 6));
    visible.push_back(seen(QJMacAddress(0x0C00000000BBull), 6)); // not stored
    std::vector<QJWifiFenceCalculator> group{calculator};
    select(group, 180, visible);
    for (const AccessPoint& ap : visible)
        EXPECT_EQ(fExit.count(ap.mac()), 1u) << ap.mac().toString();
}

// The two visible access points share position and channel and differ in stored accuracy, 500
// against 20, so the second one shows that a good entry is left alone. Comparing the whole vector
// checks both the address and that it was halved a single time.
TEST_F(WifiFenceGroupTest, ASuspectAccessPointIsHalvedOnce) {
    fStore.add(1, kLat, kLon, 20, 60, 6);
    const QJMacAddress suspect = fStore.add(9, kLat, kLon, 500, 60, 6).macAddress();
    const QJMacAddress fine = fStore.add(9, kLat, kLon, 20, 60, 6).macAddress();
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(fStore, fenceAt(kLat, kLon, 150, 1, "f"), false, false));
    std::vector<QJWifiFenceCalculator> group{calculator};
    select(group, 180, {seen(suspect, 6), seen(fine, 6)});
    EXPECT_EQ(fStore.fHalved, std::vector<QJMacAddress>{suspect});
    // The record is emptied so that the next check sees only what the second selection does, where
    // the location's accuracy is 150 instead of 10.
    fStore.fHalved.clear();
    select(group, 180, {seen(suspect, 6)}, std::nullopt, here(150)); // location not accurate enough
    EXPECT_TRUE(fStore.fHalved.empty());
}

TEST_F(WifiFenceGroupTest, ExitWinsAndLocallyAdministeredAddressesAreLeftOut) {
    fStore.around(1, kLat, kLon, 30, 100);
    fStore.around(2, kLat, kLon, 30, 100);
    // At 111200 m per degree of latitude, the second centre lies 20 m north of the first. The two
    // regions of 150 m therefore overlap almost entirely while asking for opposite directions.
    std::map<Fence, bool> fences{{fenceAt(kLat, kLon, 150, 1, "a"), true},
                                 {fenceAt(kLat + 20 / 111200.0, kLon, 150, 2, "b"), false}};
    std::vector<AccessPoint> entry, exit;
    // The first byte 02 has the locally administered bit set. The access point is visible on
    // channel 6, so without that bit it would be a candidate for the exits like other visible
    // ones.
    const QJMacAddress local = QJMacAddress::parse("02:11:22:33:44:55");
    // The flag starts with the opposite of the expected value, so the check fails if the call
    // never writes it.
    bool continuous = true;
    std::vector<Fence> downloads;
    QJFenceMonitorWifiLogic::calculateVUvForFences(fStore, fences, std::nullopt, here(), entry, exit,
                                                   {seen(local, 6)}, 180, continuous,
                                                   [&](const Fence& f) { downloads.push_back(f); });
    EXPECT_TRUE(entry.empty());
    EXPECT_FALSE(exit.empty());
    for (const AccessPoint& ap : exit)
        EXPECT_NE(ap.mac(), local);
    EXPECT_FALSE(continuous);
    EXPECT_TRUE(downloads.empty());
}

// The store stays empty, so the region has nothing to select from. It must turn continuous on and
// be handed to the download callback exactly once, recognised by its key 7.
TEST_F(WifiFenceGroupTest, ARegionWithoutAccessPointsAsksForADownload) {
    std::map<Fence, bool> fences{{fenceAt(kLat, kLon, 150, 7, "empty"), true}};
    std::vector<AccessPoint> entry, exit;
    bool continuous = false;
    std::vector<Fence> downloads;
    QJFenceMonitorWifiLogic::calculateVUvForFences(fStore, fences, std::nullopt, here(), entry, exit, {}, 180,
                                                   continuous,
                                                   [&](const Fence& f) { downloads.push_back(f); });
    EXPECT_TRUE(continuous);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].fenceKey, 7);
}

// The region has stored access points, so the empty lists come from the budget and not from
// missing data. The download callback is an empty std::function, which throws if it is called.
TEST_F(WifiFenceGroupTest, ABudgetOfZeroGivesTwoEmptyLists) {
    fStore.around(1, kLat, kLon, 30, 100);
    std::map<Fence, bool> fences{{fenceAt(kLat, kLon, 150, 1, "a"), false}};
    std::vector<AccessPoint> entry, exit;
    bool continuous = false;
    QJFenceMonitorWifiLogic::calculateVUvForFences(fStore, fences, std::nullopt, here(), entry, exit, {}, 0,
                                                   continuous, {});
    EXPECT_TRUE(entry.empty());
    EXPECT_TRUE(exit.empty());
}

// The group selection over the daemon's own store of access points (the access-point location service
// under its region adapter): the stored answers of an exit region and the access points seen now become
// exit access points, and a seen one stored with a 500 m accuracy has its stored score halved.
class WifiFenceGroupOverServiceTest : public qjsqlitetest::SqliteTest {
protected:
    // The base class is set up first and torn down last, so both reads of the settings happen
    // while its preparations are in place.
    void SetUp() override {
        SqliteTest::SetUp();
        QJWifiFenceCalculator::rereadSettings();
    }
    void TearDown() override {
        QJWifiFenceCalculator::rereadSettings();
        SqliteTest::TearDown();
    }
    static QJPxrWifiAccessPoint answer(uint64_t mac, double metres, double accuracy, int32_t channel) {
        QJPxrWifiAccessPoint ap;
        ap.address = QJMacAddress(mac);
        // The factor is the golden angle in radians, about 137.5 degrees, so consecutive addresses
        // spread around the centre instead of lying on a line. A 48-bit address fits a double
        // exactly, which keeps the positions repeatable.
        const double angle = double(mac) * 2.399963;
        ap.location.coordinate.latitude = kLat + metres * std::cos(angle) / 111000.0;
        ap.location.coordinate.longitude = kLon + metres * std::sin(angle) / 111000.0;
        ap.location.horizontalAccuracy = accuracy;
        ap.location.timestamp = 1000;
        // The score of 80 is the starting value for the halving that the test checks at its end.
        ap.score = 80, ap.channel = channel, ap.reach = 60, ap.infoMask = 0;
        return ap;
    }
};

TEST_F(WifiFenceGroupOverServiceTest, TheDaemonsStoreGivesExitsAndHalvesASuspect) {
    auto service = std::make_shared<QJWifiAccessPointLocationService>(
        std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }));
    std::vector<QJPxrWifiAccessPoint> answers;
    // The 30 answers lie at most about 4 to 120 m from the centre, inside the region's 150 m, with
    // odd ones on channel 6 and even ones on channel 1.
    for (uint64_t i = 1; i <= 30; ++i)
        answers.push_back(answer(0x0C0000000000ull + i, double(i) * 4, 20, i % 2 ? 6 : 1));
    const QJMacAddress suspect(0x0C00000000FFull);
    answers.push_back(answer(suspect.toUInt64(), 10, 500, 6));
    // The answers are saved under key 4, the key of the region below. A different key would leave
    // that region without access points and make it ask for a download.
    ASSERT_EQ(service->savePxrAccessPoints(answers, {4}, 1000), answers.size());
    QJFenceAccessPointsOverService store(service);

    std::vector<AccessPoint> visible;
    // Addresses and channels follow the same rule as the stored answers, so these three match
    // stored entries 1 to 3.
    for (uint64_t i = 1; i <= 3; ++i)
        visible.push_back(seen(QJMacAddress(0x0C0000000000ull + i), i % 2 ? 6 : 1));
    visible.push_back(seen(suspect, 6));
    std::map<Fence, bool> fences{{fenceAt(kLat, kLon, 150, 4, "home"), false}};
    std::vector<AccessPoint> entry, exit;
    bool continuous = true;
    std::vector<Fence> downloads;
    QJFenceMonitorWifiLogic::calculateVUvForFences(store, fences, std::nullopt, here(), entry, exit, visible,
                                                   180, continuous,
                                                   [&](const Fence& f) { downloads.push_back(f); });
    EXPECT_FALSE(continuous);
    EXPECT_TRUE(downloads.empty());
    EXPECT_TRUE(entry.empty());
    // The minimum of 4 is the three seen access points plus the suspect one.
    EXPECT_GE(exit.size(), 4u);
    for (const AccessPoint& ap : visible) {
        const bool listed = std::any_of(exit.begin(), exit.end(), [&](const AccessPoint& e) {
            return e.mac() == ap.mac() && e.channel() == ap.channel();
        });
        EXPECT_TRUE(listed) << ap.mac().toString();
    }
    // The score is read back from the service and not from the lists, which shows that the halving
    // went through the adapter into the stored data. One halving of 80 gives 40; a second would
    // give 20.
    const auto stored = service->findPxrLocationsOfMacAddresses({suspect}, 0);
    ASSERT_EQ(stored.count(suspect), 1u);
    EXPECT_EQ(stored.at(suspect).score(), 40);
}

}  // namespace qj_wifi_fence_group_tests
