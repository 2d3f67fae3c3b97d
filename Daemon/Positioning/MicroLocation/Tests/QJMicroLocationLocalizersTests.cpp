// Nearest-neighbour voting and null-space probabilities over small models.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLocalizers.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_localizers_tests {

namespace ml = QJMicroLocationProto;
using Label = QJMicroLocationModel::Label;

namespace {

Label label(uint8_t n) {
    Label u{};
    u.data[15] = n;
    return u;
}

QJMicroLocationFingerprint print(float rssi, uint64_t address = 1) {
    ml::Fingerprint message;
    ml::Measurement* m = message.add_measurements();
    m->set_datatype(ml::WIFI_RSSI);
    m->mutable_wifirssi()->set_macaddress(address);
    m->mutable_wifirssi()->set_rssi(rssi);
    message.set_recordinguuid(std::string(16, '\7'));
    return QJMicroLocationFingerprint(message);
}

// (cluster, rssi) per model fingerprint; with the default distance the distance is |rssi - measured|.
QJMicroLocationModel model(std::initializer_list<std::pair<uint8_t, float>> prints) {
    QJMicroLocationModel m(ml::Model::DENDROGRAM, ml::Model::PIVELLA);
    for (auto [cluster, rssi] : prints) {
        m.addFingerprint(print(rssi), label(cluster));
        m.addRecording(label(cluster), label(100));
    }
    return m;
}

std::map<Label, double> asMap(const QJMicroLocationAlgorithms::ILocalizer::Result& result) {
    std::map<Label, double> out;
    for (const auto& [l, p] : result) {
        EXPECT_FALSE(out.count(l)) << "one pair per label";
        out[l] = p;
    }
    return out;
}

class MicroLocationLocalizersTest : public ::testing::Test {
protected:
    void SetUp() override { QJDaemonSettings::instance()->synchronize(); }
    void TearDown() override { QJDaemonSettings::instance()->synchronize(); }
    void set(const char* key, const PVTypeRef& value) { QJDaemonSettings::instance()->set(key, value); }

    pvtest::TemporaryRoot root;
};

} // namespace

TEST_F(MicroLocationLocalizersTest, NearestNeighboursVoteEqually) {
    const auto m = model({{1, -50}, {1, -52}, {2, -53}, {2, -90}});
    const QJMicroLocationNearestNeighborAlgorithm nn;
    struct Case {
        long k;
        std::map<Label, double> expected;
    };
    const Case cases[] = {
        {1, {{label(1), 1.0}}},
        {3, {{label(1), 2.0 / 3}, {label(2), 1.0 / 3}}},
        {0, {{label(1), 0.5}, {label(2), 0.5}}},
        {9, {{label(1), 0.5}, {label(2), 0.5}}},
    };
    for (const Case& c : cases) {
        set("MicroLocationsMaximumNearestNeighbors", PVNumber::createLong(c.k));
        const auto got = asMap(nn.localize(m, print(-51)));
        ASSERT_EQ(got.size(), c.expected.size()) << c.k;
        for (const auto& [l, p] : c.expected)
            EXPECT_NEAR(got.at(l), p, 1e-12) << c.k;
    }
    set("MicroLocationsMaximumNearestNeighbors", PVNumber::createLong(1));
    EXPECT_EQ(asMap(nn.localize(model({{3, -40}, {4, -60}}), print(-50))),
              (std::map<Label, double>{{label(3), 1.0}}))
        << "a tie goes to the first model fingerprint";
}

TEST_F(MicroLocationLocalizersTest, AModelFingerprintWithNothingToCompareVotesLast) {
    // The root-mean-square distance finds no shared transmitter with the first fingerprint: the largest
    // double, which sorts after every real distance whatever the model order.
    set("MicroLocationsFingerprintDistanceFunction", PVDictionary::create({{"type", PVNumber::createLong(0)}}));
    QJMicroLocationModel m(ml::Model::DENDROGRAM, ml::Model::PIVELLA);
    m.addFingerprint(print(-50, 2), label(1));
    m.addRecording(label(1), label(100));
    m.addFingerprint(print(-90), label(2));
    m.addRecording(label(2), label(101));
    const QJMicroLocationNearestNeighborAlgorithm nn;
    const std::pair<long, std::map<Label, double>> cases[] = {
        {1, {{label(2), 1.0}}},
        {2, {{label(1), 0.5}, {label(2), 0.5}}},
    };
    for (const auto& [k, expected] : cases) {
        set("MicroLocationsMaximumNearestNeighbors", PVNumber::createLong(k));
        EXPECT_EQ(asMap(nn.localize(m, print(-50))), expected) << k;
    }
}

TEST_F(MicroLocationLocalizersTest, NullSpaceProbabilitiesBesideTheNilLabel) {
    const QJMicroLocationNullSpaceAlgorithm ns;
    // The default kernel exp(-(d/12.5)^3): d = 12.5 gives p = 1/e.
    {
        const auto got = ns.localize(model({{1, -62.5}}), print(-50));
        const double p = std::exp(-1.0), w = p / (1 - p);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].first, Label{}) << "the nil label comes first";
        EXPECT_NEAR(got[0].second, 1 / (1 + w), 1e-12);
        EXPECT_NEAR(got[1].second, w / (1 + w), 1e-12);
    }
    // Far away: p = 0 everywhere.
    {
        const auto got = asMap(ns.localize(model({{1, -150}, {2, -160}}), print(-20)));
        EXPECT_EQ(got, (std::map<Label, double>{{Label{}, 1.0}, {label(1), 0.0}, {label(2), 0.0}}));
    }
    // Two certain clusters share the probability, with no nil entry.
    {
        const auto got = asMap(ns.localize(model({{1, -50}, {2, -50}}), print(-50)));
        EXPECT_EQ(got, (std::map<Label, double>{{label(1), 0.5}, {label(2), 0.5}}));
    }
    // p = 0.5 with the uniform kernel is not reachable; a Laplacian of sigma 1 at d = ln 2 gives 0.5.
    set("MicroLocationsNullSpaceKernelFunction",
        PVDictionary::create(
            {{"type", PVNumber::createLong(0)}, {"sigma", PVNumber::createDouble(1.0 / std::log(2.0))}}));
    set("MicroLocationsNullSpaceDistanceReductionFunction", PVNumber::createLong(0));
    {
        const auto got = asMap(ns.localize(model({{1, -51}, {1, -70}}), print(-50)));
        EXPECT_NEAR(got.at(Label{}), 0.5, 1e-6);
        EXPECT_NEAR(got.at(label(1)), 0.5, 1e-6);
    }
}

TEST_F(MicroLocationLocalizersTest, AKernelWidthTooSmallForItsFactorLeavesTheExactMatchCertain) {
    // 1/sigma is infinite: such a kernel would weigh distance 0 as not a number and drop the match.
    set("MicroLocationsNullSpaceKernelFunction",
        PVDictionary::create({{"type", PVNumber::createLong(0)}, {"sigma", PVNumber::createDouble(1e-320)}}));
    pvtest::LogCapture log;
    const auto got = asMap(QJMicroLocationNullSpaceAlgorithm().localize(model({{1, -50}, {2, -80}}), print(-50)));
    EXPECT_EQ(got, (std::map<Label, double>{{label(1), 1.0}}));
    EXPECT_TRUE(log.contains("sigma is too small for the kernel", {.type = kPVLogTypeFault}));
}

TEST_F(MicroLocationLocalizersTest, AnInvalidModelOrUnknownTypesAreRefusedWithoutEndingTheProcess) {
    pvtest::LogCapture log;
    const QJMicroLocationModel empty(ml::Model::DENDROGRAM, ml::Model::PIVELLA);
    EXPECT_TRUE(QJMicroLocationNullSpaceAlgorithm().localize(empty, print(-50)).empty());
    EXPECT_TRUE(QJMicroLocationNearestNeighborAlgorithm().localize(empty, print(-50)).empty());
    EXPECT_TRUE(log.contains("Cannot localize on invalid model!", {.type = kPVLogTypeFault}));
    EXPECT_TRUE(dynamic_cast<QJMicroLocationNullSpaceAlgorithm*>(
        QJMicroLocationAlgorithms::createLocalizer(2).get()));
    EXPECT_TRUE(dynamic_cast<QJMicroLocationNearestNeighborAlgorithm*>(
        QJMicroLocationAlgorithms::createLocalizer(0).get()));
    set("MicroLocationsNullSpaceDistanceReductionFunction", PVNumber::createLong(6));
    EXPECT_EQ(QJMicroLocationNullSpaceAlgorithm().localize(model({{1, -50}}), print(-50)).size(), 1u);
    EXPECT_EQ(log.count("Invalid algorithm chosen"), 1u);
    EXPECT_EQ(log.count("Invalid type chosen"), 1u);
}

TEST_F(MicroLocationLocalizersTest, AStoredFingerprintWithoutANumberNeitherWinsNorHidesItsCluster) {
    // A damaged model row: the first fingerprint's strength (cluster 2) is no number.
    auto damaged = [](std::initializer_list<std::pair<uint8_t, float>> prints) {
        ml::Model message = model(prints).toProtobuf();
        message.mutable_fingerprints(0)->mutable_measurements(0)->mutable_wifirssi()->set_rssi(std::nanf(""));
        return QJMicroLocationModel::fromProtobuf(message);
    };
    // Nearest neighbour: the damaged fingerprint cannot be compared and votes last.
    set("MicroLocationsMaximumNearestNeighbors", PVNumber::createLong(1));
    EXPECT_EQ(asMap(QJMicroLocationNearestNeighborAlgorithm().localize(
                  damaged({{2, -70}, {1, -51}, {2, -52}}), print(-50))),
              (std::map<Label, double>{{label(1), 1.0}}));
    // Null space over the minimum distance: cluster 2 keeps its sound fingerprint's 5 dB.
    set("MicroLocationsNullSpaceDistanceReductionFunction", PVNumber::createLong(0));
    const auto got = asMap(
        QJMicroLocationNullSpaceAlgorithm().localize(damaged({{2, -70}, {1, -60}, {2, -55}}), print(-50)));
    ASSERT_TRUE(got.count(label(2)));
    EXPECT_GT(got.at(label(2)), got.at(label(1)));
}

}  // namespace qj_micro_location_localizers_tests
