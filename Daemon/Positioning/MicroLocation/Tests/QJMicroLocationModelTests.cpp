// Models to and from their messages, their validity, and the relearning rules: previous place labels
// taken over by the closest new clusters, and small new clusters dropped.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MicroLocation/Tests/Fuzz/QJMicroLocationModelCheck.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_model_tests {

namespace ml = QJMicroLocationProto;
using boost::uuids::uuid;
using Label = QJMicroLocationModel::Label;

namespace {

// The first byte separates the kinds of identifier: 1 for new labels, 2 for previous ones, 9 for
// recordings and 0xF0 for freshly issued labels. A mixed-up identifier is then easy to spot in a
// failure.
uuid makeUUID(uint8_t high, uint8_t n) {
    uuid u{};
    u.data[0] = high;
    u.data[15] = n;
    return u;
}

// The length is explicit because the identifiers are mostly zero bytes, which would end a string
// built from the pointer alone.
std::string bytes(const uuid& u) {
    return std::string(reinterpret_cast<const char*>(u.data), 16);
}

// A fingerprint of one access point at rssi.
QJMicroLocationFingerprint print(float rssi, uint8_t recording) {
    ml::Fingerprint message;
    // Every fingerprint holds the same single access point, address 1, so the distance between two
    // of them is just the difference of their rssi values.
    ml::Measurement* m = message.add_measurements();
    m->set_datatype(ml::WIFI_RSSI);
    m->mutable_wifirssi()->set_macaddress(1);
    m->mutable_wifirssi()->set_rssi(rssi);
    message.set_recordinguuid(bytes(makeUUID(9, recording)));
    return QJMicroLocationFingerprint(message);
}

// clusters: label -> the rssi of its fingerprints, one recording each.
QJMicroLocationModel model(const std::vector<std::pair<Label, std::vector<float>>>& clusters) {
    QJMicroLocationModel result(ml::Model::DENDROGRAM, ml::Model::PIVELLA);
    // Counts on across all clusters, so each fingerprint of a model has its own recording, from 1
    // upward. One byte is enough for up to 255 fingerprints.
    uint8_t recording = 0;
    for (const auto& [label, values] : clusters)
        for (float v : values) {
            result.addFingerprint(print(v, ++recording), label);
            // Fingerprint and recording must be added together under one label, since a model
            // whose fingerprint labels and clusters differ is not valid.
            result.addRecording(label, makeUUID(9, recording));
        }
    return result;
}

class MicroLocationModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        // Fresh labels become predictable: the first one issued in a test ends in 1, the second in
        // 2. The function captures this fixture, so TearDown has to remove it before the fixture
        // is destroyed.
        QJMicroLocationModel::setIdentifierSourceForTesting([this] { return makeUUID(0xF0, ++fIssued); });
    }
    void TearDown() override {
        QJMicroLocationModel::setIdentifierSourceForTesting(nullptr);
        QJDaemonSettings::instance()->synchronize();
    }

    pvtest::TemporaryRoot root;
    uint8_t fIssued = 0;
};

const Label A = makeUUID(1, 1), B = makeUUID(1, 2), C = makeUUID(1, 3), OLD = makeUUID(2, 1),
            OLD2 = makeUUID(2, 2);

} // namespace

// One message holds good and bad entries side by side. Three fingerprints go in and one comes out,
// and the cluster loses the one recording whose identifier is too short.
TEST_F(MicroLocationModelTest, MessagesWithBadIdentifiersLoseOnlyWhatIsBad) {
    pvtest::LogCapture log;
    ml::Model message;
    message.set_generationalgorithm(ml::Model::KMEANS);
    message.set_modeltype(ml::Model::DOMIRA);
    ml::Fingerprint* deprecated = message.add_fingerprints();
    deprecated->set_clusterlabel(5);
    deprecated->set_recordinguuid(bytes(makeUUID(9, 1)));
    ml::Fingerprint* shortLabel = message.add_fingerprints();
    // Fifteen bytes, one short of an identifier. The old-style number is set as well, but it does
    // not rescue the entry: a label uuid that is present and malformed makes the fingerprint go.
    shortLabel->set_clusterlabeluuid(std::string(15, '\1'));
    shortLabel->set_clusterlabel(6);
    message.add_fingerprints(); // no label at all
    // The label expected for the old-style number 5: the number fills the first eight bytes,
    // lowest byte first. The cluster below uses the same label, so fingerprint and cluster meet
    // and the rebuilt model is valid.
    Label five{};
    five.data[0] = 5;
    ml::ClusterRecordings* cluster = message.add_clusterrecordings();
    cluster->set_clusterlabeluuid(bytes(five));
    cluster->add_recordinguuids(bytes(makeUUID(9, 1)));
    cluster->add_recordinguuids(std::string(15, '\2'));

    const auto rebuilt = QJMicroLocationModel::fromProtobuf(message);
    ASSERT_EQ(rebuilt.fingerprints().size(), 1u);
    EXPECT_EQ(rebuilt.fingerprints()[0].label, five) << "5 in little-endian order, then eight zero bytes";
    EXPECT_EQ(rebuilt.clusterRecordings().at(five), (std::vector<uuid>{makeUUID(9, 1)}));
    EXPECT_TRUE(rebuilt.isValid());
    EXPECT_TRUE(log.contains("#Warning The protobuf fingerprint is using a deprecated uint64 cluster label"));
    EXPECT_TRUE(log.contains("#Warning The protobuf fingerprint does not have a valid cluster label uuid"));
    EXPECT_TRUE(log.contains("#Warning The protobuf fingerprint does not have a cluster identifer"));
    EXPECT_TRUE(log.contains("#Warning The protobuf cluster recording does not have a valid recording uuid"));

    // Writing uses the uuid field alone, so a model read with an old-style label is converted once
    // it is stored again.
    const ml::Model written = rebuilt.toProtobuf();
    ASSERT_EQ(written.fingerprints_size(), 1);
    EXPECT_EQ(written.fingerprints(0).clusterlabeluuid(), bytes(five));
    EXPECT_FALSE(written.fingerprints(0).has_clusterlabel());
    EXPECT_EQ(written.numberofclusters(), 1u);
    EXPECT_EQ(written.generationalgorithm(), ml::Model::KMEANS);
    EXPECT_EQ(written.modeltype(), ml::Model::DOMIRA);
    // A second pass through the message form must change nothing, neither the recording of the
    // fingerprint nor the clusters.
    const auto again = QJMicroLocationModel::fromProtobuf(written);
    EXPECT_EQ(again.fingerprints()[0].fingerprint.recordingUUID(), makeUUID(9, 1));
    EXPECT_EQ(again.clusterRecordings(), rebuilt.clusterRecordings());
}

// Each model breaks one rule: no fingerprints, no clusters, a fingerprint label without a cluster,
// a cluster without fingerprints, or a cluster left without usable recordings. The last line shows
// that a matching model passes.
TEST_F(MicroLocationModelTest, ValidityNeedsFingerprintsAndExactlyTheirClusters) {
    QJMicroLocationModel noClusters(ml::Model::DENDROGRAM, ml::Model::PIVELLA);
    noClusters.addFingerprint(print(-50, 1), A);
    QJMicroLocationModel missingLabel = model({{A, {-50}}});
    // Adds the fingerprint without its recording, so B occurs as a label but not in the cluster
    // map.
    missingLabel.addFingerprint(print(-60, 2), B);
    QJMicroLocationModel extraCluster = model({{A, {-50}}});
    // The reverse case: B has a recording but no fingerprint.
    extraCluster.addRecording(B, makeUUID(9, 7));
    ml::Model onlyShortRecordings;
    ml::Fingerprint* f = onlyShortRecordings.add_fingerprints();
    f->set_clusterlabeluuid(bytes(A));
    ml::ClusterRecordings* c = onlyShortRecordings.add_clusterrecordings();
    c->set_clusterlabeluuid(bytes(A));
    // The short recording is dropped when the message is read, which leaves A with a fingerprint
    // but no recording.
    c->add_recordinguuids(std::string(15, '\1'));
    const std::pair<const char*, bool> cases[] = {
        {"empty", QJMicroLocationModel(ml::Model::DENDROGRAM, ml::Model::PIVELLA).isValid()},
        {"a fingerprint without clusters", noClusters.isValid()},
        {"a label missing from the map", missingLabel.isValid()},
        {"a cluster without fingerprints", extraCluster.isValid()},
        {"recordings of 15 bytes only", QJMicroLocationModel::fromProtobuf(onlyShortRecordings).isValid()},
    };
    for (const auto& [what, valid] : cases)
        EXPECT_FALSE(valid) << what;
    EXPECT_TRUE(model({{A, {-50}}, {B, {-70}}}).isValid());
}

TEST_F(MicroLocationModelTest, SmallNewClustersGoByTheShareOfTheLargestOrAFixedCount) {
    // An empty previous model has no labels to hand on, so these cases show the dropping of small
    // clusters by itself.
    const QJMicroLocationModel none(ml::Model::DENDROGRAM, ml::Model::PIVELLA);
    std::vector<float> twelve(12, -50.f);
    // Largest 12: minimum 2 (2.4 truncated).
    auto ratio = model({{A, twelve}, {B, {-90}}, {C, {-30, -30}}});
    ratio.reconcileWithPreviousModel(none);
    // With a minimum of 2, B's single recording is too few and C's two are just enough. The
    // fingerprints of B go with it, leaving 12 + 2 = 14.
    EXPECT_EQ(ratio.numberOfClusters(), 2u);
    EXPECT_FALSE(ratio.clusterRecordings().count(B));
    EXPECT_EQ(ratio.fingerprints().size(), 14u);
    EXPECT_TRUE(ratio.isValid());
    // Largest 4: minimum 0.
    auto small = model({{A, {-50, -50, -50, -50}}, {B, {-90}}});
    small.reconcileWithPreviousModel(none);
    // A fifth of 4 is 0.8, which truncates to 0, so even a cluster of one stays.
    EXPECT_EQ(small.numberOfClusters(), 2u);
    // A share past every size removes every cluster smaller than it, all of them; it was a cast past size_t.
    QJDaemonSettings::instance()->set("MicroLocationsClusterSizeRatio", PVNumber::createDouble(1e300));
    auto huge = model({{A, {-50, -50}}, {B, {-90}}});
    huge.reconcileWithPreviousModel(none);
    // Even the largest cluster is smaller than the minimum computed from its own size.
    EXPECT_EQ(huge.numberOfClusters(), 0u);
    // Puts the usual share back, the one behind the 2.4 and 0.8 above.
    QJDaemonSettings::instance()->set("MicroLocationsClusterSizeRatio", PVNumber::createDouble(0.2));
    // The fixed count.
    QJDaemonSettings::instance()->set("MicroLocationsUseClusterSizeRatio", PVBoolean::create(false));
    // The fixed count of 2 works like the share's minimum: A has exactly two recordings and stays,
    // B has one and goes.
    QJDaemonSettings::instance()->set("MicroLocationsClusterSizeThreshold", PVNumber::createLong(2));
    auto fixed = model({{A, {-50, -50}}, {B, {-90}}});
    fixed.reconcileWithPreviousModel(none);
    EXPECT_EQ(fixed.clusterLabels(), (std::vector<Label>{A}));
}

// A previous label goes to the new cluster with the smallest average distance, provided that
// distance is below 7. In the first case -79 is 1 from OLD2 and 28 from OLD, while -51 is 1 from
// OLD, so the labels cross over.
TEST_F(MicroLocationModelTest, NewClustersTakeTheLabelsOfTheClosestPreviousOnes) {
    const auto previous = model({{OLD, {-50, -52}}, {OLD2, {-80}}});
    struct Case {
        const char* what;
        std::vector<std::pair<Label, std::vector<float>>> clusters;
        std::vector<Label> expected; // the labels afterwards, in fingerprint order
    };
    const Case cases[] = {
        {"each to its closest", {{A, {-79}}, {B, {-51}}}, {OLD2, OLD}},
        // Both at 1 from OLD2's -80 and far from OLD: the first found takes it.
        {"a tie goes to the first new label", {{A, {-81}}, {B, {-79}}}, {OLD2, B}},
        // Average |(-58) - (-50)|, |(-58) - (-52)| = 7: at the threshold, no match.
        {"at the threshold no label is taken", {{A, {-58}}}, {A}},
    };
    for (const Case& c : cases) {
        auto current = model(c.clusters);
        // Calls the label step by itself, without the dropping of small clusters that
        // reconcileWithPreviousModel() also does.
        current.persistClusterIdentifiers(previous);
        std::vector<Label> labels;
        for (const auto& f : current.fingerprints())
            labels.push_back(f.label);
        EXPECT_EQ(labels, c.expected) << c.what;
        // Still valid afterwards, which requires that the fingerprints and the cluster map are
        // relabelled together.
        EXPECT_TRUE(current.isValid()) << c.what;
    }
}

TEST_F(MicroLocationModelTest, ANewLabelThatIsAlsoAnOldOneIsFirstReplacedByFreshOnes) {
    // The new model uses the label OLD for a cluster that is 40 away from the previous one. Kept
    // as it is, that label would claim to be the same place, so all labels are replaced before
    // matching starts.
    const auto previous = model({{OLD, {-50}}});
    // B alone would be small beside 12 recordings (minimum 2), but relabelled clusters are not tested.
    auto current = model({{OLD, std::vector<float>(12, -90.f)}, {B, {-20}}});
    current.reconcileWithPreviousModel(previous);
    // The identifier source issues these in order. B is 30 away from OLD, also far past the
    // threshold, so neither cluster takes the old label.
    const std::vector<Label> expected{makeUUID(0xF0, 1), makeUUID(0xF0, 2)};
    EXPECT_EQ(current.clusterLabels(), expected) << "far from OLD, so both keep fresh labels";
    // B has one recording against a minimum of 2 and is still there.
    EXPECT_EQ(current.numberOfClusters(), 2u);
}

// Stored model bytes are outside input: random bytes and damaged copies of a valid model either fail to
// parse or give a model that keeps the rules the fuzz program checks
// (Tests/Fuzz/QJMicroLocationModelCheck.h).
TEST_F(MicroLocationModelTest, RandomModelBytesDecodeIntoModelsThatKeepTheRules) {
    std::string valid;
    ASSERT_TRUE(QJMicroLocationSerialize(model({{A, {-50, -52}}, {B, {-80}}}).toProtobuf(), valid));
    // The fixed seed makes every run produce the same inputs, so the index in a failure message is
    // enough to find the input again.
    std::mt19937 random(112);
    size_t decoded = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string input;
        // Every third input is 0 to 95 random bytes. The other two thirds are the valid model with
        // one to six bytes overwritten, which gets past the parser far more often and so reaches
        // the decoding code.
        if (i % 3 == 0) {
            input.resize(random() % 96);
            for (char& c : input)
                c = char(random());
        } else {
            input = valid;
            for (int flips = 1 + int(random() % 6); flips > 0; --flips)
                input[random() % input.size()] = char(random());
        }
        ml::Model message;
        // Failing to parse is an accepted result; the rules apply to messages that do parse.
        if (!QJMicroLocationParse(message, input))
            continue;
        ++decoded;
        // A null result means that all rules hold; otherwise the text names the rule that was
        // broken. It is an ASSERT, so the first broken input ends the test.
        const char* broken = qjmicrolocationcheck::brokenModelRule(message);
        ASSERT_EQ(broken, nullptr) << broken << " at input " << i;
    }
    // Guards against an empty success: if nearly every input failed to parse, the loop would check
    // almost nothing and still pass.
    EXPECT_GT(decoded, 100u) << "the damaged copies mostly still parse";
}

}  // namespace qj_micro_location_model_tests
