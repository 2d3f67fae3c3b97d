// Learning: the fingerprint data sources over the micro-location database, and the dendrogram learner
// on fingerprints whose distances are known.
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZendrogramAlgorithm.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintDataSources.h"

#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <map>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_learning_tests {

namespace ml = QJMicroLocationProto;
namespace sources = QJMicroLocationFingerprintDataSources;
using boost::uuids::uuid;
using MeasurementEntry = QJMicroLocationMeasurementTable::Entry;
using EventEntry = QJMicroLocationRecordingEventsTable::Entry;

namespace {

// Only the first byte differs, so a recording's number can be read back from data[0], as the
// k-means test does for its parity check. The tests number recordings from 1, because 0 would give
// the nil UUID.
uuid makeUUID(uint8_t n) {
    uuid u{};
    u.data[0] = n;
    return u;
}

// The address goes in as a plain integer, so two measurements count as the same access point
// exactly when these numbers are equal.
ml::Measurement wifi(uint64_t address, float rssi, double time) {
    ml::Measurement m;
    m.set_datatype(ml::WIFI_RSSI);
    m.set_timestamp(time);
    m.mutable_wifirssi()->set_macaddress(address);
    m.mutable_wifirssi()->set_rssi(rssi);
    return m;
}

// Builds the fingerprint by way of its protobuf message, so no database is needed and the distance
// between two prints follows from the RSSI values alone. All measurements carry time 0. An empty
// list is allowed and gives a fingerprint that heard nothing.
QJMicroLocationFingerprint print(std::initializer_list<std::pair<uint64_t, float>> values,
                                 uint8_t recording) {
    ml::Fingerprint message;
    for (auto [address, rssi] : values)
        *message.add_measurements() = wifi(address, rssi, 0);
    // The length of 16 has to be given: the UUID is mostly zero bytes, and a string made from a
    // bare char pointer would end at the first of them. The temporary UUID lives until the end of
    // this statement, by which time the string has copied its bytes.
    message.set_recordinguuid(std::string(reinterpret_cast<const char*>(makeUUID(recording).data), 16));
    return QJMicroLocationFingerprint(message);
}

// A data source over fingerprints already in memory. It never throws the cancellation exception,
// so a learner fed from it runs to its end. The references it hands out point into fPrints and are
// good only while the source lives, and the index is not checked.
class Prints : public sources::IInterruptibleDataSource {
public:
    explicit Prints(std::vector<QJMicroLocationFingerprint> prints) : fPrints(std::move(prints)) {}
    size_t size() const override { return fPrints.size(); }
    const QJMicroLocationFingerprint& operator[](size_t index) override { return fPrints[index]; }

private:
    std::vector<QJMicroLocationFingerprint> fPrints;
};

// The vector takes sole ownership of the source. Prints are taken by value, so a caller can pass a
// const list and still use it afterwards, or move one in.
QJMicroLocationFingerprintVector vectorOf(std::vector<QJMicroLocationFingerprint> prints) {
    return QJMicroLocationFingerprintVector(std::make_unique<Prints>(std::move(prints)));
}

class MicroLocationLearningTest : public MicroLocationDatabaseTest {
protected:
    // A recording of two access points scanned at start and start + duration.
    EventEntry record(uint8_t n, double start, double duration) {
        // The event and the measurements are tied together by the UUID made from n. The entry is
        // returned because the sources are given their recording events by the caller.
        const auto event = QJMicroLocationProtobufHelper::createRecordingEvent(ml::AppLaunch(), start);
        EventEntry entry(makeUUID(n), start, "home", event);
        EXPECT_TRUE(db().insertOrReplace({entry}));
        std::vector<MeasurementEntry> ms;
        // Two scan times by two access points make four rows. The fingerprint made of them is
        // expected to have size 2, so its size counts access points and not rows. With duration 5
        // the rows lie at start and start + 5, which is also the span held against the 3 s
        // minimum.
        for (double t : {start, start + duration})
            for (uint64_t ap : {1, 2})
                ms.emplace_back(makeUUID(n), t, uint64_t(t), wifi(ap, -50, t));
        EXPECT_TRUE(db().insertOrReplace(ms));
        return entry;
    }
};

} // namespace

TEST_F(MicroLocationLearningTest, BothSourcesCountOnlyTheRecordingsThatMakeAFingerprint) {
    // Recording 2 spans 1 s and sits between two usable ones, so the test also shows that a
    // skipped recording leaves no hole: recording 3 moves up to index 1.
    const std::vector<EventEntry> events{record(1, 100, 5), record(2, 200, 1), record(3, 300, 5)};
    for (uint32_t type : {0u, 1u}) {
        QJMicroLocationFingerprintVector none(sources::create(
            type, [] { return false; }, {}, db()));
        EXPECT_TRUE(none.empty()) << type;
        QJMicroLocationFingerprintVector vector(sources::create(
            type, [] { return false; }, events, db()));
        ASSERT_EQ(vector.size(), 2u) << "recording 2 spans less than 3 s; type " << type;
        EXPECT_EQ(vector[0].recordingUUID(), makeUUID(1)) << type;
        EXPECT_EQ(vector[1].recordingUUID(), makeUUID(3)) << type;
        EXPECT_EQ(vector[1].size(), 2u) << type;
    }
    // An unknown type is not fatal: it logs a fault and still yields a working source with the
    // same two fingerprints.
    pvtest::LogCapture log;
    QJMicroLocationFingerprintVector fallback(sources::create(
        2, [] { return false; }, events, db()));
    EXPECT_EQ(fallback.size(), 2u);
    EXPECT_TRUE(log.contains("Invalid type chosen", {.type = kPVLogTypeFault}));
}

TEST_F(MicroLocationLearningTest, ACancelledRunStopsEachSourceItsOwnWay) {
    const std::vector<EventEntry> events{record(1, 100, 5), record(3, 300, 5)};
    pvtest::LogCapture log;
    // The in-memory source asks the predicate while it is being made, so cancellation shows at
    // once as an empty vector and a log line. Nothing is thrown, and a caller has to look at the
    // size.
    QJMicroLocationFingerprintVector memory(sources::create(
        1, [] { return true; }, events, db()));
    EXPECT_EQ(memory.size(), 0u);
    EXPECT_EQ(log.count("Data source cancelled learning"), 1u);

    // Captured by reference below, so that the test can switch cancellation on and off after the
    // source has been made.
    bool cancel = true;
    QJMicroLocationFingerprintVector database(sources::create(
        0, [&cancel] { return cancel; }, events, db()));
    EXPECT_EQ(database.size(), 2u) << "the database source builds without asking";
    // The database source reads a fingerprint when it is indexed, and this is where it asks the
    // predicate. The size of 2 above therefore does not promise that the elements can be read.
    try {
        (void)database[0];
        FAIL() << "no cancellation";
    } catch (const sources::IInterruptibleDataSource::CancelledException& e) {
        EXPECT_STREQ(e.what(), "Data Source Cancelled at index 0");
    }
    // A cancelled access does not spoil the source: once the predicate answers false, the same
    // object delivers again.
    cancel = false;
    EXPECT_EQ(database[1].recordingUUID(), makeUUID(3));
    // No predicate: never cancelled.
    for (uint32_t type : {0u, 1u}) {
        QJMicroLocationFingerprintVector uncancelled(sources::create(type, {}, events, db()));
        ASSERT_EQ(uncancelled.size(), 2u) << type;
        EXPECT_EQ(uncancelled[0].recordingUUID(), makeUUID(1)) << type;
    }
    // Rows gone since the source was made.
    db().dropTables();
    // The predicate answers false by now, so this exception comes from the missing rows alone.
    // Callers can't tell the two causes apart by the exception's type.
    EXPECT_THROW((void)database[0], sources::IInterruptibleDataSource::CancelledException);
}

TEST_F(MicroLocationLearningTest, TheDendrogramCutsByThresholdPerNumberOfClusters) {
    set("MicroLocationsLinkageFunction", PVNumber::createLong(0)); // single linkage: merges at the gaps
    // One access point: the distance is the difference. Gaps 7.4, 7.2, 8: merges at 7.2, 7.4, 8.
    // Backwards: 8 > 6 undone (2 clusters), 7.4 > 7 undone (3), 7.2 <= 7.5 stays.
    const auto model = QJMicroDavezadaZendrogramAlgorithm().learn(
        vectorOf({print({{1, -50}}, 1), print({{1, -42.6f}}, 2), print({{1, -35.4f}}, 3),
                  print({{1, -27.4f}}, 4)}),
        ml::Model::PIVELLA, 1);
    // The threshold depends on how many clusters there are at that moment. A fixed 7 would undo
    // all three merges and leave four clusters, and a fixed 7.5 would undo only the one at 8 and
    // leave two. Three clusters, {1}, {2, 3} and {4}, come out only when the thresholds are taken
    // in turn.
    EXPECT_EQ(model.numberOfClusters(), 3u);
    EXPECT_TRUE(model.isValid());
    EXPECT_EQ(model.generationAlgorithm(), ml::Model::DENDROGRAM);
    std::map<uuid, uuid> clusterOf; // recording -> cluster
    for (const auto& [label, recordings] : model.clusterRecordings())
        for (const auto& r : recordings)
            clusterOf[r] = label;
    // All four stay because even the closest pair, 7.2 apart, is far beyond the prune distance.
    ASSERT_EQ(model.fingerprints().size(), 4u);
    EXPECT_EQ(clusterOf[makeUUID(2)], clusterOf[makeUUID(3)]);
    EXPECT_NE(clusterOf[makeUUID(1)], clusterOf[makeUUID(2)]);
    EXPECT_NE(clusterOf[makeUUID(4)], clusterOf[makeUUID(2)]);
}

TEST_F(MicroLocationLearningTest, NearDuplicatesLeaveTheirLastRepresentativeAndEveryRecording) {
    struct Case {
        const char* what;
        std::vector<QJMicroLocationFingerprint> prints;
        size_t minNumClusters;
        size_t clusters;
        size_t modelFingerprints;
    };
    // Pruning works inside a cluster, after the cut. Identical prints in one cluster shrink to one
    // fingerprint, but when two clusters are asked for they are kept apart at distance 0 and both
    // stay. The prints at -50 and -55 would merge at 5, under the first threshold of 6; asking for
    // five clusters prevents that, and the result is capped at the two prints there are.
    const Case cases[] = {
        {"one fingerprint", {print({{1, -50}}, 1)}, 1, 1, 1},
        {"two identical ones", {print({{1, -50}}, 1), print({{1, -50}}, 2)}, 1, 1, 1},
        {"more clusters asked than fingerprints", {print({{1, -50}}, 1), print({{1, -55}}, 2)}, 5, 2, 2},
        {"two identical ones in two clusters asked", {print({{1, -50}}, 1), print({{1, -50}}, 2)}, 2, 2, 2},
    };
    for (const Case& c : cases) {
        const auto model = QJMicroDavezadaZendrogramAlgorithm().learn(vectorOf(c.prints), ml::Model::DOMIRA,
                                                                      c.minNumClusters);
        EXPECT_EQ(model.numberOfClusters(), c.clusters) << c.what;
        EXPECT_EQ(model.fingerprints().size(), c.modelFingerprints) << c.what;
        EXPECT_TRUE(model.isValid()) << c.what;
        // Summed over all clusters, because pruning may drop a fingerprint but must not drop its
        // recording: two identical prints leave one fingerprint and two recordings.
        size_t recordings = 0;
        for (const auto& [label, list] : model.clusterRecordings())
            recordings += list.size();
        EXPECT_EQ(recordings, c.prints.size()) << c.what;
    }
    const auto pair = QJMicroDavezadaZendrogramAlgorithm().learn(
        vectorOf({print({{1, -50}}, 1), print({{1, -50}}, 2)}), ml::Model::DOMIRA, 1);
    EXPECT_EQ(pair.fingerprints()[0].fingerprint.recordingUUID(), makeUUID(2)) << "the later one stays";
}

TEST_F(MicroLocationLearningTest, IncomparableFingerprintsStandAtTheLargestFloatAndAreCutApart) {
    // A double beyond the float range has no defined conversion to float, so such values are
    // clamped to FLT_MAX first. 2.5 is exact in both types and passes unchanged.
    EXPECT_EQ(QJMicroLocationNarrowedDistance(DBL_MAX), FLT_MAX);
    EXPECT_EQ(QJMicroLocationNarrowedDistance(1e300), FLT_MAX);
    EXPECT_EQ(QJMicroLocationNarrowedDistance(2.5), 2.5f);
    set("MicroLocationsFingerprintDistanceFunction",
        PVDictionary::create({{"type", PVNumber::createLong(0)}}));
    // Prints 1 and 3 hear the same access point 1 dB apart and merge. Prints 2 and 4 each hear one
    // that nobody else does, so they stay alone: {1, 3}, {2} and {4}.
    const auto model = QJMicroDavezadaZendrogramAlgorithm().learn(
        vectorOf({print({{1, -50}}, 1), print({{2, -50}}, 2), print({{1, -51}}, 3), print({{3, -50}}, 4)}),
        ml::Model::PIVELLA, 1);
    EXPECT_EQ(model.numberOfClusters(), 3u) << "no shared source: never merged within the thresholds";
    EXPECT_TRUE(model.isValid());
}

TEST_F(MicroLocationLearningTest, UnusableThresholdsGiveTheDefaults) {
    set("MicroLocationsPruneDistanceThreshold", PVNumber::createDouble(6.5));
    pvtest::LogCapture log;
    const auto model = QJMicroDavezadaZendrogramAlgorithm().learn(
        vectorOf({print({{1, -50}}, 1), print({{1, -49}}, 2)}), ml::Model::PIVELLA, 1);
    // 6.5 is above the 6 that the first cut uses by default. Pruning may not reach further than
    // the cut, so the pair of settings is refused with a fault and learning goes on.
    EXPECT_TRUE(log.contains("prune threshold must be less than or equal to clusterDistance threshold",
                             {.type = kPVLogTypeFault}));
    EXPECT_EQ(model.fingerprints().size(), 1u) << "1 dB apart: near-duplicates under the default 1.5";
}

TEST_F(MicroLocationLearningTest, ThresholdsAreComparedAsTheDoublesTheSettingsHold) {
    // 7.3 and 1.1 lie just below their nearest floats, which are the merge distances of these pairs:
    // as doubles the merge lies above the threshold and is undone; narrowed to floats it would be kept.
    struct Case {
        const char* what;
        const char* key;
        PVTypeRef value;
        // With the first print at 0 the distance is exactly this value's magnitude, so no rounding
        // in a subtraction blurs the comparison.
        float rssi; // of the second fingerprint; the first one's is 0
        size_t clusters;
        size_t modelFingerprints;
    };
    // As a float, 7.3 is about 7.3000002, which is above the double 7.3, so the merge is undone
    // and two clusters remain. Likewise 1.1 becomes about 1.10000002: the prints are not
    // near-duplicates and both stay, yet they share a cluster because 1.1 is far below the default
    // cut.
    const Case cases[] = {
        {"cluster threshold", "MicroLocationsClusterDistanceThresholdVector",
         PVArray::create({PVNumber::createDouble(7.3)}), -7.3f, 2, 2},
        {"prune threshold", "MicroLocationsPruneDistanceThreshold", PVNumber::createDouble(1.1), -1.1f, 1, 2},
    };
    for (const Case& c : cases) {
        set(c.key, c.value);
        const auto model = QJMicroDavezadaZendrogramAlgorithm().learn(
            vectorOf({print({{1, 0}}, 1), print({{1, c.rssi}}, 2)}), ml::Model::PIVELLA, 1);
        EXPECT_EQ(model.numberOfClusters(), c.clusters) << c.what;
        EXPECT_EQ(model.fingerprints().size(), c.modelFingerprints) << c.what;
        EXPECT_TRUE(model.isValid()) << c.what;
        // Each case must meet the defaults for the other key; a leftover cut of 7.3 would
        // otherwise apply to the prune case too.
        QJDaemonSettings::instance()->remove(c.key);
    }
}

TEST_F(MicroLocationLearningTest, ThresholdsThatAreNotNumbersGiveTheDefaults) {
    // A preferences file may hold <real>nan</real>: every comparison with it is false, so a prune
    // threshold passed the check and kept every pair together, a cut threshold kept every merge.
    // Prints 3 dB apart are two groups under the default prune threshold; prints at 0, -20 and -40 are
    // three clusters under the default cut (merges at 20, then 30 under average linkage). The settings
    // reader already takes a single number that is not one as absent; an array element reaches the check.
    const char* const settingLine = "Setting is not a number";
    const char* const thresholdLine =
        "prune threshold must be less than or equal to clusterDistance threshold";
    struct Case {
        const char* key;
        const char* plist;
        std::vector<float> rssi;
        size_t clusters;
        size_t modelFingerprints;
        const char* line;
    };
    // In the first case 3 dB lies above the prune distance of 1.5 and below the cut of 6, hence
    // one cluster with two fingerprints. In the others average linkage joins two neighbours at 20
    // and the third at (20 + 40) / 2 = 30, and both merges are undone. The last case shows that
    // one bad element is enough for the fault, even behind a usable 6.
    const Case cases[] = {
        {"MicroLocationsPruneDistanceThreshold", "<real>nan</real>", {0, -3}, 1, 2, settingLine},
        {"MicroLocationsClusterDistanceThresholdVector",
         "<array><real>nan</real></array>",
         {0, -20, -40},
         3,
         3,
         thresholdLine},
        {"MicroLocationsClusterDistanceThresholdVector",
         "<array><real>6</real><real>nan</real></array>",
         {0, -20, -40},
         3,
         3,
         thresholdLine},
    };
    for (const char* key :
         {"MicroLocationsLinkageFunction", "MicroLocationsFingerprintDistanceFunction",
          "MicroLocationsClusterDistanceThresholdVector", "MicroLocationsPruneDistanceThreshold"})
        QJDaemonSettings::instance()->remove(key); // the defaults but for the one key of each case
    for (const Case& c : cases) {
        const std::string text =
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">") + c.plist +
            "</plist>";
        // Parsing a property list brings the value in the way a preferences file would, with its
        // NaN intact.
        const PVTypeRef value = PVPropertyListCreateWithData(text.data(), text.size());
        ASSERT_TRUE(value) << c.plist;
        set(c.key, value);
        std::vector<QJMicroLocationFingerprint> prints;
        for (size_t i = 0; i < c.rssi.size(); ++i)
            prints.push_back(print({{1, c.rssi[i]}}, uint8_t(i + 1)));
        // Made anew for each case, so a line logged by an earlier case can't satisfy this one.
        pvtest::LogCapture log;
        const auto model =
            QJMicroDavezadaZendrogramAlgorithm().learn(vectorOf(std::move(prints)), ml::Model::PIVELLA, 1);
        EXPECT_TRUE(log.contains(c.line, {.type = kPVLogTypeFault})) << c.plist;
        EXPECT_EQ(model.numberOfClusters(), c.clusters) << c.plist;
        EXPECT_EQ(model.fingerprints().size(), c.modelFingerprints) << c.plist;
        QJDaemonSettings::instance()->remove(c.key);
    }
}

// The dendrogram learner treats an empty input as a caller's error and ends the process, so
// callers must check for emptiness first. The k-means learner answers the same input with an
// invalid model instead. EXPECT_DEATH runs the statement in a child process and matches the text
// against its error output.
TEST(MicroLocationDendrogramDeathTest, NoFingerprintsIsOurOwnBrokenInvariant) {
    EXPECT_DEATH((void)QJMicroDavezadaZendrogramAlgorithm().learn(vectorOf({}), ml::Model::PIVELLA, 1),
                 "fingerprintVector must be non-empty");
}

TEST_F(MicroLocationLearningTest, KMeansFindsWellSeparatedPairsWithOrWithoutCentres) {
    // Two pairs of identical fingerprints, far apart.
    auto prints = [] {
        // A lambda, because learning uses up a vector that owns its source; each run needs a fresh
        // one.
        return vectorOf({print({{1, -40}, {2, -90}}, 1), print({{1, -90}, {2, -40}}, 2),
                         print({{1, -40}, {2, -90}}, 3), print({{1, -90}, {2, -40}}, 4)});
    };
    for (bool centres : {false, true}) {
        set("MicroLocationsUseKMeansClusterCenters", PVBoolean::create(centres));
        // Neither minimum changes the outcome: with 7, more than the four prints, the two natural
        // groups still come out as two clusters.
        for (size_t minimum : {1u, 7u}) {
            const auto model =
                QJMicroLocationAlgorithms::createLearner(1)->learn(prints(), ml::Model::PIVELLA, minimum);
            EXPECT_EQ(model.generationAlgorithm(), ml::Model::KMEANS);
            ASSERT_EQ(model.numberOfClusters(), 2u) << centres << " " << minimum;
            EXPECT_TRUE(model.isValid()) << centres;
            // With centres the model holds one fingerprint per cluster, without them each print
            // that was learned. The recordings are complete in both cases.
            EXPECT_EQ(model.fingerprints().size(), centres ? 2u : 4u);
            for (const auto& [label, recordings] : model.clusterRecordings()) {
                ASSERT_EQ(recordings.size(), 2u);
                // Recordings 1 and 3 are odd, 2 and 4 even, so equal parity within a cluster of
                // two proves the pairing without relying on the order of clusters or recordings.
                EXPECT_EQ(recordings[0].data[0] % 2, recordings[1].data[0] % 2) << "the pairs 1, 3 and 2, 4";
            }
        }
    }
}

TEST_F(MicroLocationLearningTest, KMeansWithNothingToClusterGivesNoModel) {
    // The mean shift has no point to start from: no fingerprints, or fingerprints that heard nothing.
    struct Case {
        const char* what;
        std::vector<QJMicroLocationFingerprint> prints;
    };
    // The second case has a non-empty vector, so a check on the number of fingerprints alone would
    // not catch it.
    const std::vector<Case> cases = {
        {"no fingerprints", {}},
        {"fingerprints without measurements", {print({}, 1), print({}, 2)}},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Position", .category = "Microlocation"});
        const auto model =
            QJMicroLocationAlgorithms::createLearner(1)->learn(vectorOf(c.prints), ml::Model::DOMIRA, 1);
        EXPECT_TRUE(log.contains("error in mean shift algorithm", {.type = kPVLogTypeError})) << c.what;
        // Failure is reported by an error line and an empty, invalid model, not by an exception,
        // so the caller has to ask isValid() before using the result.
        EXPECT_FALSE(model.isValid()) << c.what;
        EXPECT_TRUE(model.fingerprints().empty()) << c.what;
        EXPECT_TRUE(model.clusterRecordings().empty()) << c.what;
    }
}

}  // namespace qj_micro_location_learning_tests
