// The logic end to end over the Wi-Fi service's simulated manager: a test notifier runs the scanners
// with the logic's strategies and the scan timer on the silo; forced recordings in two rooms are
// stored, the learner learns them, and a client request in room B reports room B.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogic.h"

#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLearner.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWifiScanStrategy.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"
#include "Shared/Intersilo/QJTimer.h"

#include <algorithm>
#include <limits>
#include <map>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_logic_scenario_tests {

using namespace wifitest;
namespace ml = QJMicroLocationProto;

namespace {

// Only the first scan of the fixture is used. A fixture that fails to parse records a failure and
// yields an empty list instead of throwing, so a caller that needs access points has to check for
// emptiness itself.
std::vector<pvsim::WiFi::FixtureAccessPoint> room(const char* name) {
    const auto parsed = pvsim::WiFi::loadScanFixture(std::string(QJ_MICROLOCATION_FIXTURES) + "/" + name);
    EXPECT_TRUE(parsed.ok()) << name;
    return parsed.ok() ? parsed.scans.at(0).accessPoints : std::vector<pvsim::WiFi::FixtureAccessPoint>();
}

// Hands each scan result to the logic, then lets the logic's strategy pace the scanner.
struct Intake : QJWifiScanner::IWifiScanningStrategy {
    Intake(QJMicroLocationLogic& l, std::shared_ptr<QJMicroLocationWifiScanStrategy> s)
        : logic(l), strategy(std::move(s)) {}
    void onScanningStarted(double now) override {
        logic.onWifiScanStarted();
        strategy->onScanningStarted(now);
    }
    std::shared_ptr<QJWifiScanner::WifiScanSettings>
    getNextScanSettings(double now, std::optional<QJWifiScanner::WifiNotificationResults> results) override {
        // Results are optional, and only a scan notification carries access points for the logic;
        // the strategy sees every call. This has to run before the return below, which moves the
        // results away.
        if (results && results->notification == QJWifiService_Type::kNotificationScan)
            logic.onWifiScanResults(results->accessPoints, results->scanTime);
        return strategy->getNextScanSettings(now, std::move(results));
    }
    QJMicroLocationLogic& logic;
    std::shared_ptr<QJMicroLocationWifiScanStrategy> strategy;
};

// The notifier's part: its two scanners (made once, as the notifier keeps them, so they know the
// radio's power before their first scan) and the scan timer on the universe's silo.
struct TestNotifier : QJMicroLocationLogic::ILogicDelegate, QJMicroLocationLearner::ILearnerDelegate {
    // Needs a built logic, because both intakes take their strategy from it. It has to run before
    // the first trigger: the scan and timer callbacks use the logic pointer, the scanners and the
    // timer without checking them.
    void attach(QJMicroLocationLogic& l, const std::shared_ptr<QJIntersiloUniverse>& universe) {
        logic = &l;
        localizing = std::make_unique<QJWifiScanner>(
            universe, std::make_shared<Intake>(l, l.getLocalizingScanStrategy()));
        recording = std::make_unique<QJWifiScanner>(
            universe, std::make_shared<Intake>(l, l.getRecordingScanStrategy()));
        timer = universe->silo()->newTimer();
        timer->setHandler([this] { logic->onRecordingTimerStopped(); });
    }
    // Must run while the logic still exists. The intakes hold a plain reference to it and the
    // timer handler calls it, so scanners and timer have to be gone before the logic is destroyed.
    void detach() {
        localizing.reset();
        recording.reset();
        timer->invalidate();
    }
    void onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal& m) override {
        results.push_back(m);
    }
    void startSpectating() override {}
    void stopSpectating() override {}
    void startScanning(ScanActivity activity) override {
        // The strategies are refreshed before the scanner starts, so that its first settings
        // belong to the scan the logic has just decided on.
        logic->updateWifiScanStrategies();
        (activity == kLocalizing ? localizing : recording)->start();
    }
    void stopScanning(ScanActivity activity) override {
        (activity == kLocalizing ? localizing : recording)->stop();
    }
    void startRecordingTimer() override {
        // The logic counts in milliseconds and the timer in seconds: 1200 becomes 1.2. The
        // duration is read at each start, since it depends on what the logic is doing at that
        // moment.
        timer->setNextFireAfterDelay(double(logic->recordingDuration()) / 1000.0);
    }
    // Cancelling moves the fire time out of reach instead of invalidating the timer, so the next
    // scan can arm the same timer again.
    void cancelRecordingTimer() override { timer->setNextFireTime(std::numeric_limits<double>::max()); }
    // Closes the loop between learner and logic: the learner reports the finished model type here,
    // and the logic is told of it without asking the learner.
    void onModelGenerated(ml::Model_ModelType type) override { logic->onModelGenerated(int32_t(type)); }

    QJMicroLocationLogic* logic = nullptr;
    std::unique_ptr<QJWifiScanner> localizing;
    std::unique_ptr<QJWifiScanner> recording;
    std::shared_ptr<QJTimer> timer;
    std::vector<QJMicroLocationMeasurementInternal> results;
};

class MicroLocationScenarioTest : public WifiServiceTest {
protected:
    void SetUp() override {
        WifiServiceTest::SetUp();
        pvsim::WiFi::setPowered(true);
        start();
        // The database comes first because the logic keeps working on it, and the notifier is
        // attached before the switches are turned on, so no callback meets a notifier without its
        // logic.
        onSilo([&] {
            db = std::make_unique<QJMicroDavezadaZatabase>(fRoot.path() + "/microlocation.db");
            logic = std::make_unique<QJMicroLocationLogic>(notifier, *db);
            notifier.attach(*logic, fUniverse);
            logic->setLocationServicesEnabled(true);
            logic->setSignificantLocationsEnabled(true);
            logic->setCurrentYKLOIType("home");
        });
        pvtest::drain();
    }
    // Takes things down in reverse order of use: scanners and timer, then the logic, then its
    // database. The base fixture goes last, because this work still needs the universe's silo.
    void TearDown() override {
        onSilo([&] {
            notifier.detach();
            logic.reset();
            db.reset();
        });
        WifiServiceTest::TearDown();
    }
    // Waits until the work has run on the silo. That is why callers can capture locals by
    // reference and read them on the next line.
    template <class F> void onSilo(F&& work) {
        fUniverse->silo()->sync([&work] { work(); });
    }
    // A forced recording in the room, run to its end; its recording UUID.
    boost::uuids::uuid forcedRecording(const std::vector<pvsim::WiFi::FixtureAccessPoint>& air) {
        pvsim::WiFi::setAir(air);
        boost::uuids::uuid uuid{};
        // The UUID is read in the same silo visit as the trigger, while the recording is sure to
        // be still running. If none started, the result is the nil UUID, which the test notices
        // because repeated nil keys collapse in its map.
        onSilo([&] {
            logic->onForceRecordNotification(clock.absoluteTime());
            uuid = logic->recorder().currentRecordingUUID().value_or(boost::uuids::uuid{});
        });
        clock.advance(10);
        onSilo([&] { EXPECT_FALSE(logic->recorder().isRecording()); });
        return uuid;
    }
    std::optional<QJMicroLocationMeasurementInternal>
    request(const std::vector<pvsim::WiFi::FixtureAccessPoint>& air) {
        pvsim::WiFi::setAir(air);
        // The count taken before the request tells a new result from one left by an earlier
        // request; without it a silent request would return the old answer.
        const size_t before = notifier.results.size();
        onSilo([&] { logic->requestCurrentMicroLocation("com.example.client"); });
        // Five seconds outlast a localization even when it is extended to the full: 1.2 s plus
        // four times 0.5 s is 3.2 s.
        clock.advance(5);
        if (notifier.results.size() == before)
            return std::nullopt;
        return notifier.results.back();
    }

    TestNotifier notifier;
    std::unique_ptr<QJMicroDavezadaZatabase> db;
    std::unique_ptr<QJMicroLocationLogic> logic;
};

} // namespace

TEST_F(MicroLocationScenarioTest, TwoRoomsAreRecordedLearnedAndRecognised) {
    const auto roomA = room("room-a.scans");
    const auto roomB = room("room-b.scans");
    ASSERT_FALSE(roomA.empty());
    std::map<boost::uuids::uuid, char> recordings;
    // The rooms alternate, so the learner has to group recordings by what was heard and not by
    // when they were made. Three rounds give three recordings per room.
    for (int i = 0; i < 3; ++i) {
        recordings[forcedRecording(roomA)] = 'A';
        recordings[forcedRecording(roomB)] = 'B';
    }
    ASSERT_EQ(recordings.size(), 6u) << "one UUID per recording";
    onSilo([&] {
        for (const auto& [uuid, name] : recordings) {
            // Six measurements with three access points per scan mean at least two scans were
            // stored under this recording's UUID.
            const auto measurements = db->selectMeasurementsFromRecordingUUIDs({uuid});
            EXPECT_GE(measurements.size(), 6u) << name << ": several scans of three 2.4 GHz access points";
            for (const auto& m : measurements)
                EXPECT_EQ(m.measurement->datatype(), ml::WIFI_RSSI);
            const auto events = db->selectRecordingEventsFromRecordingUUIDs({uuid});
            EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
                return e.eventType == ml::FORCED_RECORDING;
            })) << name;
        }
    });

    // The learner lives only for this block, so learning has to be complete when the call returns.
    // The notifier is its delegate and passes the new model on to the logic, which the next block
    // relies on.
    onSilo([&] {
        QJMicroLocationLearner learner(notifier, *db);
        learner.learnFromModelType([] { return false; }, ml::Model::PIVELLA);
    });
    std::optional<boost::uuids::uuid> placeOfB;
    onSilo([&] {
        // An ASSERT inside a lambda leaves only the lambda. A missing model therefore leaves the
        // place empty, and the check after this block is what ends the test.
        ASSERT_TRUE(logic->localizer().hasModels());
        const auto& model = logic->localizer().models().at(0).model;
        // Looks for the learned place that holds a recording made in room B. A recording the test
        // did not make would be added to the map with a zero character and so never match.
        for (const auto& [label, members] : model.clusterRecordings())
            for (const auto& recording : members)
                if (recordings[recording] == 'B')
                    placeOfB = label;
    });
    ASSERT_TRUE(placeOfB);

    const auto result = request(roomB);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->resultsByDomain.count("com.veltrix.pivella"), 1u);
    const auto& places = result->resultsByDomain.at("com.veltrix.pivella");
    ASSERT_FALSE(places.empty());
    // The best place is the one with the highest probability. The list was checked for emptiness
    // first, because the end iterator returned for an empty range must not be dereferenced.
    const auto best = std::max_element(places.begin(), places.end(), [](const auto& a, const auto& b) {
        return a.probability < b.probability;
    });
    EXPECT_EQ(best->uuid, *placeOfB);

    // Disabled: a request reports nothing.
    onSilo([&] { logic->setSignificantLocationsEnabled(false); });
    // The access points are the same ones that were recognised a moment ago, so the missing result
    // can only come from the switch.
    EXPECT_FALSE(request(roomB));
}

}  // namespace qj_micro_location_logic_scenario_tests
