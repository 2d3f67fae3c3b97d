// The learner over the micro-location database: what it stores, what it tells its delegate and what its
// analytics event holds, with recordings of rooms whose access points are heard with distinct patterns
// (from Wi-Fi scan fixtures for the two-room home).
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLearner.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Metrics/PVPlatformStatistics.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/WiFi/PVWiFiScanFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <variant>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_learner_tests {

namespace ml = QJMicroLocationProto;
using boost::uuids::uuid;
using AccessPoint = QJWifiService_Type::AccessPoint;
using Scan = std::vector<AccessPoint>;
using Analytics = QJDaemonStats_Type::MicroLocationModelLearning;

namespace {

uuid makeUUID(uint8_t n) {
    uuid u{};
    u.data[0] = n;
    u.data[15] = 0x70;
    return u;
}

// Scans of a room heard as `rssi` from access points 0x100 * room + i.
Scan syntheticScan(int room, const std::vector<int>& rssi) {
    Scan scan;
    for (size_t i = 0; i < rssi.size(); ++i) {
        AccessPoint ap;
        ap.fMac = QJMacAddress(uint64_t(0x100 * room) + i);
        ap.fRssi = rssi[i];
        ap.fChannel = 6;
        scan.push_back(ap);
    }
    return scan;
}

std::vector<Scan> fixtureScans(const char* name) {
    const auto parsed = pvsim::WiFi::loadScanFixture(std::string(QJ_MICROLOCATION_FIXTURES) + "/" + name);
    EXPECT_TRUE(parsed.ok()) << name << ": " << parsed.error << " at line " << parsed.errorLine;
    std::vector<Scan> scans;
    for (const auto& fixture : parsed.scans) {
        Scan scan;
        for (const auto& fap : fixture.accessPoints) {
            AccessPoint ap;
            ap.fMac = QJMacAddress::parse(fap.bssid);
            ap.fSsid = fap.ssid;
            ap.fRssi = fap.rssi;
            ap.fChannel = fap.channel;
            ap.fAge = fap.age;
            scan.push_back(ap);
        }
        scans.push_back(scan);
    }
    return scans;
}

struct Delegate : QJMicroLocationLearner::ILearnerDelegate {
    void onModelGenerated(ml::Model_ModelType modelType) override { generated.push_back(modelType); }
    std::vector<ml::Model_ModelType> generated;
};

template <class T> std::optional<T> value(const Analytics& event, const std::string& key) {
    const auto it = event.values.find(key);
    if (it == event.values.end() || !std::holds_alternative<T>(it->second))
        return std::nullopt;
    return std::get<T>(it->second);
}

class MicroLocationLearnerTest : public MicroLocationDatabaseTest {
protected:
    void SetUp() override {
        MicroLocationDatabaseTest::SetUp();
        QJDaemonStats::setMicroLocationLearningMetricObserver(
            [this](const Analytics& event) { events.push_back(event); });
        set("MicroLocationsSamplingRateForLearningAnalytics", PVNumber::createDouble(1.0));
        pvsim::Analytics::reset();
    }
    void TearDown() override {
        QJDaemonStats::setMicroLocationLearningMetricObserver({});
        MicroLocationDatabaseTest::TearDown();
    }

    // A learning recording: the event that starts it, an application launch, and the scans 4 s apart.
    void record(uint8_t n, const std::vector<Scan>& scans) {
        const double start = 1000.0 + 100.0 * n;
        ml::LocalizationRequest request;
        request.set_localizationrequesttype(ml::RECORDING_REQUEST);
        ml::AppLaunch launch;
        launch.set_bundleid("com.example.app");
        using Event = QJMicroLocationRecordingEventsTable::Entry;
        ASSERT_TRUE(db().insertOrReplace(std::vector<Event>{
            Event(makeUUID(n), start, "home",
                  QJMicroLocationProtobufHelper::createRecordingEvent(request, start)),
            Event(makeUUID(n), start, "home",
                  QJMicroLocationProtobufHelper::createRecordingEvent(launch, start + 0.5))}));
        std::vector<QJMicroLocationMeasurementTable::Entry> measurements;
        for (size_t s = 0; s < scans.size(); ++s) {
            const double t = start + 4.0 * double(s);
            for (AccessPoint ap : scans[s]) {
                ap.fTimestamp = t;
                const auto signal = QJMicroLocationProtobufHelper::wifiRssiFromAccessPoint(ap);
                ASSERT_TRUE(signal);
                const auto measurement = QJMicroLocationProtobufHelper::createMeasurement(*signal);
                ASSERT_TRUE(measurement);
                measurements.emplace_back(makeUUID(n), t, uint64_t(t), *measurement);
            }
        }
        ASSERT_TRUE(db().insertOrReplace(measurements));
    }
    // count recordings of a synthetic room from number first on.
    void recordRoom(int room, uint8_t first, int count) {
        for (int i = 0; i < count; ++i)
            record(uint8_t(first + i),
                   {syntheticScan(room, {-50, -60, -70}), syntheticScan(room, {-51, -61, -71})});
    }
    // Recordings of the two-room home: recording k of a room takes its fixture scans 2k and 2k + 1.
    void recordHome(uint8_t first, int fromPair, int pairs) {
        static const auto a = fixtureScans("room-a.scans");
        static const auto b = fixtureScans("room-b.scans");
        for (int k = fromPair; k < fromPair + pairs; ++k) {
            record(uint8_t(first + 2 * (k - fromPair)), {a[size_t(2 * k)], a[size_t(2 * k + 1)]});
            record(uint8_t(first + 2 * (k - fromPair) + 1), {b[size_t(2 * k)], b[size_t(2 * k + 1)]});
        }
    }
    std::optional<QJMicroLocationModel> stored(ml::Model_ModelType type = ml::Model::PIVELLA) {
        const auto entry = db().getMostRecentModelOfModelType(type);
        if (!entry)
            return std::nullopt;
        return QJMicroLocationModel::fromProtobuf(entry->model.get());
    }
    size_t storedCount() { return db().numEntriesFromTriggerTable<QJMicroLocationModelTable>(); }
    // True when the run stopped on cancel.
    bool learn(const QJMicroLocationLearner::ShouldCancelFunction& cancel = [] { return false; }) {
        QJMicroLocationLearner learner(delegate, db());
        return learner.learnFromModelType(cancel, ml::Model::PIVELLA);
    }
    // The label of the cluster that holds the recording.
    static std::optional<uuid> labelOf(const QJMicroLocationModel& model, const uuid& recording) {
        for (const auto& [label, recordings] : model.clusterRecordings())
            if (std::find(recordings.begin(), recordings.end(), recording) != recordings.end())
                return label;
        return std::nullopt;
    }

    Delegate delegate;
    std::vector<Analytics> events;
};

} // namespace

// In process over the tables: two rooms learn two places, a relearning with more recordings keeps both
// place identifiers, and a fresh scan of room A localizes to A with both localizers.
TEST_F(MicroLocationLearnerTest, TwoRoomsLearnTwoPlacesThatRelearningKeeps) {
    recordHome(1, 0, 3); // recordings 1, 3, 5 in room A, 2, 4, 6 in room B
    learn();
    ASSERT_EQ(delegate.generated, std::vector<ml::Model_ModelType>{ml::Model::PIVELLA});
    auto first = stored();
    ASSERT_TRUE(first && first->isValid());
    ASSERT_EQ(first->numberOfClusters(), 2u);
    const auto roomA = labelOf(*first, makeUUID(1));
    const auto roomB = labelOf(*first, makeUUID(2));
    ASSERT_TRUE(roomA && roomB);
    EXPECT_NE(*roomA, *roomB);
    for (uint8_t n : {3, 5})
        EXPECT_EQ(labelOf(*first, makeUUID(n)), roomA) << int(n);
    for (uint8_t n : {4, 6})
        EXPECT_EQ(labelOf(*first, makeUUID(n)), roomB) << int(n);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value<std::string>(events[0], "domain"), "com.veltrix.pivella");
    EXPECT_EQ(value<bool>(events[0], "cancelled"), false);
    EXPECT_EQ(value<bool>(events[0], "inserted"), true);
    EXPECT_EQ(value<uint64_t>(events[0], "numFingerprints"), 6u);
    EXPECT_EQ(value<uint64_t>(events[0], "numOldClusters"), 0u);
    EXPECT_FALSE(value<double>(events[0], "ageOfOldModel")) << "no model before";
    EXPECT_TRUE(value<double>(events[0], "runTime"));

    recordHome(11, 3, 3); // three more of each room
    learn();
    EXPECT_EQ(storedCount(), 2u);
    auto second = stored();
    ASSERT_TRUE(second && second->isValid());
    ASSERT_EQ(second->numberOfClusters(), 2u);
    EXPECT_EQ(labelOf(*second, makeUUID(11)), roomA);
    EXPECT_EQ(labelOf(*second, makeUUID(12)), roomB);
    EXPECT_EQ(second->clusterRecordings().at(*roomA).size(), 6u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(value<uint64_t>(events[1], "numMatchingClusters"), 2u);
    EXPECT_TRUE(value<double>(events[1], "ageOfOldModel"));

    const auto a = fixtureScans("room-a.scans");
    QJMicroLocationFingerprint::MeasurementList scan;
    for (const Scan& s : {a[12], a[13]})
        for (const AccessPoint& ap : s)
            scan.emplace_back(*QJMicroLocationProtobufHelper::createMeasurement(
                *QJMicroLocationProtobufHelper::wifiRssiFromAccessPoint(ap)));
    const QJMicroLocationFingerprint third(scan, 100);
    for (uint32_t type : {0u, 1u}) {
        const auto result = QJMicroLocationAlgorithms::createLocalizer(type)->localize(*second, third);
        ASSERT_FALSE(result.empty()) << type;
        const auto best = std::max_element(result.begin(), result.end(),
                                           [](const auto& x, const auto& y) { return x.second < y.second; });
        EXPECT_EQ(best->first, *roomA) << "localizer " << type;
    }
}

// The run's ends: cancellation before anything is learned, no passes at all, an empty second pass.
TEST_F(MicroLocationLearnerTest, ACancelledRunStoresNothingAndStillReports) {
    recordHome(1, 0, 2);
    pvtest::LogCapture log;
    EXPECT_TRUE(learn([] { return true; })) << "stopped on the predicate";
    EXPECT_EQ(storedCount(), 0u);
    EXPECT_TRUE(delegate.generated.empty());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value<bool>(events[0], "cancelled"), true);
    EXPECT_FALSE(value<bool>(events[0], "inserted"));
    EXPECT_TRUE(value<double>(events[0], "runTime"));

    // The database source's cancellation (at its first access) is the same end.
    set("MicroLocationsFingerprintDataSource", PVNumber::createLong(0));
    int calls = 0;
    // The learner's own check passes, the first access does not.
    EXPECT_TRUE(learn([&calls] { return ++calls > 1; })) << "stopped on the predicate";
    EXPECT_EQ(storedCount(), 0u);
    EXPECT_TRUE(log.contains("#Warning Learning cancelled because"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(value<bool>(events[1], "cancelled"), true);

    // Recordings gone between the source's making and its first access end the run the same way, but
    // the predicate never asked it to stop.
    log.clear();
    calls = 0;
    EXPECT_FALSE(learn([this, &calls] {
        if (++calls == 1)
            db().dropTables();
        return false;
    }));
    EXPECT_TRUE(log.contains("#Warning Learning cancelled because"));
    EXPECT_EQ(storedCount(), 0u);
    EXPECT_EQ(value<bool>(events.back(), "cancelled"), true);
}

// No passes (a negative count from the settings is none either).
TEST_F(MicroLocationLearnerTest, ZeroIterationsReadNothingAndStoreNothing) {
    recordHome(1, 0, 2);
    for (long iterations : {0L, -2L}) {
        events.clear();
        set("MicroLocationsNumberOfModelIterations", PVNumber::createLong(iterations));
        pvtest::LogCapture log;
        int calls = 0;
        learn([&calls] { return ++calls, false; });
        // The event as the statistics log it: its name and its dictionary in JSON.
        EXPECT_TRUE(log.contains("\"name\":\"com.veltrix.MicroLocation.ModelLearning\"")) << iterations;
        EXPECT_TRUE(
            log.contains("\"cancelled\":false,\"domain\":\"com.veltrix.pivella\",\"inserted\":false,"))
            << iterations;
        EXPECT_EQ(calls, 0) << "no data source was made; " << iterations;
        EXPECT_EQ(storedCount(), 0u) << iterations;
        EXPECT_TRUE(log.contains("No models were generated for model type 0")) << iterations;
        ASSERT_EQ(events.size(), 1u) << iterations;
        EXPECT_EQ(value<bool>(events[0], "cancelled"), false) << iterations;
        EXPECT_EQ(value<bool>(events[0], "valid"), false) << iterations;
        EXPECT_EQ(value<bool>(events[0], "inserted"), false) << iterations;
        EXPECT_FALSE(value<uint64_t>(events[0], "numFingerprints")) << iterations;
    }
}

TEST_F(MicroLocationLearnerTest, AnEmptySecondPassStoresTheFirstPassModel) {
    recordHome(1, 0, 2); // four recordings: the in-memory source asks four times, then the learner once
    pvtest::LogCapture log;
    int calls = 0;
    learn([this, &calls] {
        if (++calls == 5)
            db().dropTables(); // the second pass finds no recordings
        return false;
    });
    EXPECT_TRUE(log.contains("#Warning Fingerprint vector empty for model type 0 at iteration 1"));
    const auto model = stored();
    ASSERT_TRUE(model && model->isValid());
    EXPECT_EQ(model->numberOfClusters(), 2u);
    EXPECT_EQ(delegate.generated.size(), 1u);
}

// A stored model of four places of which two are gone: asked for at least four clusters the two rooms
// keep only two old labels, so the pass is learned again with at least one and keeps those two.
TEST_F(MicroLocationLearnerTest, LostOldLabelsLearnThePassAgain) {
    const std::vector<std::vector<int>> patterns{{-50, -60, -70}, {-70, -60, -50}};
    QJMicroLocationModel previous(ml::Model::DENDROGRAM, ml::Model::PIVELLA);
    std::vector<uuid> labels;
    for (int room = 1; room <= 4; ++room) {
        labels.push_back(makeUUID(uint8_t(200 + room)));
        QJMicroLocationFingerprint::MeasurementList list;
        for (const AccessPoint& ap : syntheticScan(room, {-50, -60, -70}))
            list.emplace_back(*QJMicroLocationProtobufHelper::createMeasurement(
                *QJMicroLocationProtobufHelper::wifiRssiFromAccessPoint(ap)));
        previous.addFingerprint(QJMicroLocationFingerprint(list, 100, makeUUID(uint8_t(100 + room))),
                                labels.back());
        previous.addRecording(labels.back(), makeUUID(uint8_t(100 + room)));
    }
    ASSERT_TRUE(previous.isValid());
    ASSERT_TRUE(db().insertOrReplace(
        std::vector<QJMicroLocationModelTable::Entry>{{makeUUID(99), 500.0, previous.toProtobuf()}}));
    recordRoom(1, 1, 3);
    recordRoom(2, 4, 3);
    set("MicroLocationsNumberOfModelIterations", PVNumber::createLong(1));

    learn();
    const auto model = stored();
    ASSERT_TRUE(model && model->isValid());
    EXPECT_EQ(model->numberOfClusters(), 2u);
    EXPECT_EQ(labelOf(*model, makeUUID(1)), labels[0]);
    EXPECT_EQ(labelOf(*model, makeUUID(4)), labels[1]);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(value<uint64_t>(events[0], "numOldClusters"), 4u);
    EXPECT_EQ(value<uint64_t>(events[0], "numMatchingClusters"), 2u);
}

// Seven rooms of 9, 7, 3, 2, 2, 1 and 1 recordings: the five largest clusters by position, the rest summed.
TEST_F(MicroLocationLearnerTest, AnalyticsReportTheLargestClustersAndTheRest) {
    uint8_t next = 1;
    const int sizes[] = {2, 9, 1, 3, 7, 2, 1};
    for (int room = 0; room < 7; ++room) {
        recordRoom(room + 1, next, sizes[room]);
        next = uint8_t(next + sizes[room]);
    }
    set("MicroLocationsNumberOfModelIterations", PVNumber::createLong(1));
    learn();
    ASSERT_EQ(events.size(), 1u);
    const Analytics& e = events[0];
    EXPECT_EQ(value<uint64_t>(e, "numClusters"), 7u);
    const uint64_t expected[] = {9, 7, 3, 2, 2};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(value<uint64_t>(e, "numFingerprintsInCluster" + std::to_string(i)), expected[i]) << i;
    EXPECT_FALSE(value<uint64_t>(e, "numFingerprintsInCluster5"));
    EXPECT_EQ(value<uint64_t>(e, "numFingerprintsInRemainingClusters"), 2u);
    EXPECT_EQ(value<uint64_t>(e, "numFingerprints"), 25u);
    EXPECT_EQ(value<uint64_t>(e, "maxFingerprintSize"), 3u);
    EXPECT_EQ(value<double>(e, "avgFingerprintSize"), 3.0);
    EXPECT_EQ(value<double>(e, "maxFingerprintDuration"), 4.0);
    EXPECT_EQ(value<bool>(e, "valid"), true);

    // With every cluster reported there is no remainder.
    set("MicroLocationsMaximumNumberOfClustersForLearningAnalytics", PVNumber::createLong(7));
    learn();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(value<uint64_t>(events[1], "numFingerprintsInCluster6"), 1u);
    EXPECT_FALSE(value<uint64_t>(events[1], "numFingerprintsInRemainingClusters"));

    // A negative maximum reports every cluster in the remainder.
    set("MicroLocationsMaximumNumberOfClustersForLearningAnalytics", PVNumber::createLong(-1));
    learn();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(value<uint64_t>(events[2], "numFingerprintsInCluster0"));
    EXPECT_EQ(value<uint64_t>(events[2], "numFingerprintsInRemainingClusters"), 25u);
}

// The run's event reaches the platform's analytics-event service with its name and fields.
TEST_F(MicroLocationLearnerTest, TheEventGoesToTheAnalyticsService) {
    uint8_t next = 1;
    for (int room = 0; room < 2; ++room) {
        recordRoom(room + 1, next, 3);
        next = uint8_t(next + 3);
    }
    set("MicroLocationsNumberOfModelIterations", PVNumber::createLong(1));
    learn();
    const auto sent = pvsim::Analytics::journal();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "com.veltrix.MicroLocation.ModelLearning");
    ASSERT_TRUE(sent[0].fields);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(sent[0].fields->count(), events[0].values.size());
    auto number = [&](const char* key) {
        int64_t v = -1;
        auto n = sent[0].fields->valueForKeyAs<PVNumber>(key);
        return n && n->getSInt64(v) ? v : -1;
    };
    EXPECT_EQ(number("numClusters"), 2);
    EXPECT_EQ(number("numFingerprintsInCluster0"), 3);
    EXPECT_EQ(number("numFingerprints"), 6);
    auto flag = [&](const char* key) {
        auto b = sent[0].fields->valueForKeyAs<PVBoolean>(key);
        return b && b->value();
    };
    EXPECT_TRUE(flag("valid"));
    EXPECT_TRUE(flag("inserted"));
    EXPECT_FALSE(flag("cancelled"));
    auto domain = sent[0].fields->valueForKeyAs<PVString>("domain");
    ASSERT_TRUE(domain);
    EXPECT_EQ(domain->str(), *value<std::string>(events[0], "domain"));
}

// What stops a step before a run, each with its line; only a step that reaches a run reports analytics,
// and none stores anything.
TEST_F(MicroLocationLearnerTest, StepsThatDoNotRun) {
    recordHome(1, 0, 2);
    const struct Case {
        const char* name;
        const char* key;
        PVTypeRef value;
        ml::Model_ModelType type;
        const char* line;
        bool reports;
    } cases[] = {
        {"learning disabled", "MicroLocationsEnableLearning", PVBoolean::falseValue(), ml::Model::PIVELLA,
         "#Warning Tried to run learning, but learning is disabled", false},
        {"type disabled by default", nullptr, nullptr, ml::Model::DOMIRA, "disabled in settings", false},
        {"type beyond the array", "MicroLocationsEnabledModelTypes",
         PVArray::create({PVBoolean::trueValue()}), ml::Model::NOTES, "disabled in settings", false},
        {"no recording events", "MicroLocationsRecordingEventsForModel",
         PVDictionary::create({{"PIVELLA", PVNumber::createLong(0)}}), ml::Model::PIVELLA,
         "#Warning No recording events for model type 0", true},
    };
    for (const Case& c : cases) {
        if (c.key)
            set(c.key, c.value);
        const size_t before = events.size();
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        QJMicroLocationLearner learner(delegate, db());
        learner.learnFromModelType([] { return false; }, c.type);
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(storedCount(), 0u) << c.name;
        EXPECT_EQ(events.size(), before + (c.reports ? 1 : 0)) << c.name;
        if (c.key)
            QJDaemonSettings::instance()->remove(c.key);
    }

    pvtest::LogCapture log;
    QJMicroDavezadaZatabase unreachable(root.path("no/such/folder/micro.db"));
    QJMicroLocationLearner learner(delegate, unreachable);
    learner.learnFromModelType([] { return false; }, ml::Model::PIVELLA);
    EXPECT_TRUE(log.contains("#Warning Tried to run learning, but database is not valid"));
    EXPECT_TRUE(delegate.generated.empty());
}

// The background activity runs the three steps in order: model types 0, 1 and 2.
TEST_F(MicroLocationLearnerTest, WorkStepsLearnEachModelTypeInOrder) {
    recordHome(1, 0, 2);
    set("MicroLocationsEnabledModelTypes",
        PVArray::create({PVBoolean::trueValue(), PVBoolean::trueValue(), PVBoolean::trueValue()}));
    QJMicroLocationLearner learner(delegate, db());
    ASSERT_EQ(learner.workSteps().size(), 3u);
    for (const auto& step : learner.workSteps())
        EXPECT_FALSE(step([] { return false; })) << "finished, or had nothing to learn";
    // Only the application launches of type 2 trigger PIVELLA's recordings; DOMIRA and NOTES have none.
    EXPECT_EQ(delegate.generated, std::vector<ml::Model_ModelType>{ml::Model::PIVELLA});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(value<std::string>(events[0], "domain"), "com.veltrix.pivella");
    EXPECT_EQ(value<std::string>(events[1], "domain"), "com.veltrix.domira");
    EXPECT_EQ(value<std::string>(events[2], "domain"), "com.veltrix.notes");
    EXPECT_EQ(value<bool>(events[1], "valid"), false);
}

// A rate of sampling that no draw reaches reports nothing; the run itself is the same.
TEST_F(MicroLocationLearnerTest, UnsampledRunsReportNoAnalytics) {
    recordHome(1, 0, 2);
    set("MicroLocationsSamplingRateForLearningAnalytics", PVNumber::createDouble(-1.0));
    learn();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(storedCount(), 1u);
}

}  // namespace qj_micro_location_learner_tests
