// The localizer over small models: empty reports, the probability threshold, one result per domain,
// reloads that keep or replace the models, and the enabled model types of the settings.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLocalizer.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationDatabaseTest.h"
#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationTestReadings.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <optional>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_localizer_tests {

namespace ml = QJMicroLocationProto;
using Label = QJMicroLocationModel::Label;
using Results = std::vector<QJMicroLocationMeasurementInternal::Result>;

namespace {

constexpr auto label = mltest::numbered;
ml::Measurement wifi(uint64_t mac, float rssi) {
    return mltest::wifi(mac, rssi, 700000000.0);
}

ml::Measurement bluetooth(float rssi) {
    ml::Measurement m;
    m.set_datatype(ml::DOMIRA_BLUETOOTH_RSSI);
    m.mutable_domirabluetoothrssi()->set_rssi(rssi);
    return m;
}

QJMicroLocationFingerprint print(float rssi) {
    ml::Fingerprint message;
    *message.add_measurements() = wifi(1, rssi);
    *message.add_measurements() = wifi(2, rssi);
    message.set_recordinguuid(std::string(16, '\7'));
    return QJMicroLocationFingerprint(message);
}

// votes[i] fingerprints in cluster first + i, all alike: with every fingerprint voting
// ("MicroLocationsMaximumNearestNeighbors" 0) cluster i gets votes[i] / total.
QJMicroLocationModel votingModel(std::initializer_list<int> votes, uint8_t first = 1,
                                 ml::Model_ModelType type = ml::Model::PIVELLA) {
    QJMicroLocationModel m(ml::Model::DENDROGRAM, type);
    uint8_t cluster = first;
    for (int count : votes) {
        for (int i = 0; i < count; ++i)
            m.addFingerprint(print(-50), label(cluster));
        m.addRecording(label(cluster), label(100));
        ++cluster;
    }
    return m;
}

QJMicroLocationModel invalidModel(ml::Model_ModelType type = ml::Model::PIVELLA) {
    return QJMicroLocationModel(ml::Model::DENDROGRAM, type); // no fingerprints
}

struct Delegate : QJMicroLocationLocalizer::ILocalizerDelegate {
    void onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal& m) override {
        reports.push_back(m);
    }
    std::vector<QJMicroLocationMeasurementInternal> reports;
};

class MicroLocationLocalizerTest : public MicroLocationDatabaseTest {
protected:
    void SetUp() override {
        MicroLocationDatabaseTest::SetUp();
        set("MicroLocationsLocalizerAlgorithm", PVNumber::createSInt32(0));      // nearest neighbours
        set("MicroLocationsMaximumNearestNeighbors", PVNumber::createSInt32(0)); // every fingerprint votes
    }
    QJMicroLocationLocalizer& localizer() {
        if (!fLocalizer)
            fLocalizer.emplace(delegate, db());
        return *fLocalizer;
    }
    void install(std::vector<QJMicroLocationModel> models) {
        localizer().reloadModels([&] {
            std::vector<QJMicroLocationLocalizer::ModelAndIds> entries;
            for (auto& m : models)
                entries.emplace_back(m);
            return entries;
        });
    }
    // One scan of the measurements, and its one report.
    QJMicroLocationMeasurementInternal scan(const std::vector<ml::Measurement>& measurements) {
        localizer().startLocalizationScan();
        localizer().addMeasurements(measurements);
        const size_t before = delegate.reports.size();
        localizer().finishLocalizationScan();
        EXPECT_EQ(delegate.reports.size(), before + 1) << "exactly one report per scan";
        return delegate.reports.empty() ? QJMicroLocationMeasurementInternal() : delegate.reports.back();
    }
    void storeModel(const QJMicroLocationModel& m, double generated) {
        ASSERT_TRUE(db().insertOrReplace(std::vector<QJMicroLocationModelTable::Entry>{
            {label(uint8_t(50 + generated)), generated, m.toProtobuf()}}));
    }

    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    Delegate delegate;
    std::optional<QJMicroLocationLocalizer> fLocalizer;
};

const std::vector<ml::Measurement> kTwoAccessPoints = {wifi(1, -50), wifi(2, -50), wifi(1, -52)};

} // namespace

TEST_F(MicroLocationLocalizerTest, NothingToScoreReportsTheTimeAndNoDomains) {
    struct Case {
        const char* name;
        bool models;
        std::vector<ml::Measurement> measurements;
        const char* line;
    };
    const Case cases[] = {
        {"no models", false, kTwoAccessPoints, "Localizer has invalid model, reporting empty results."},
        {"Bluetooth only",
         true,
         {bluetooth(-40), bluetooth(-45)},
         "Localizer doesn't have any WiFi measurements to use, reporting empty results."},
        {"one access point",
         true,
         {wifi(1, -50), wifi(1, -55)},
         "Localizer doesn't have minimum number of measurements to use, reporting empty results."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fLocalizer.reset();
        if (c.models)
            install({votingModel({1})});
        EXPECT_EQ(localizer().hasModels(), c.models);
        const auto report = scan(c.measurements);
        EXPECT_EQ(report.timestamp, clock.absoluteTime());
        EXPECT_TRUE(report.resultsByDomain.empty());
        EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_TRUE(log.contains("\"action\":\"LocalizationScan\""));
    EXPECT_TRUE(log.contains("\"action\":\"LocalizationProcessing\""));
}

TEST_F(MicroLocationLocalizerTest, ProbabilitiesBelowTheThresholdAreSpreadOverTheRest) {
    struct Case {
        const char* name;
        double threshold; // < 0: the default 0.005
        std::initializer_list<int> votes;
        Results expected;
    };
    const Case cases[] = {
        {"0.9, 0.096, 0.004", -1, {225, 24, 1}, {{label(1), 0.902}, {label(2), 0.098}}},
        {"equal to the threshold stays",
         0.25,
         {2, 1, 1},
         {{label(1), 0.5}, {label(2), 0.25}, {label(3), 0.25}}},
        {"all below", 0.5, {1, 1, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.threshold >= 0)
            set("MicroLocationsMinimumMicroLocationProbabilityForLocalization",
                PVNumber::createDouble(c.threshold));
        install({votingModel(c.votes)});
        const auto report = scan(kTwoAccessPoints);
        ASSERT_EQ(report.resultsByDomain.size(), 1u);
        const Results& results = report.resultsByDomain.at("com.veltrix.pivella");
        ASSERT_EQ(results.size(), c.expected.size());
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].uuid, c.expected[i].uuid) << i;
            EXPECT_NEAR(results[i].probability, c.expected[i].probability, 1e-12) << i;
        }
    }
}

TEST_F(MicroLocationLocalizerTest, OneResultPerDomainAndInvalidModelsAreSkipped) {
    // Two models of one domain: the first one's places only. DOMIRA publishes under its own domain.
    install({votingModel({1}, 1), votingModel({1}, 9), votingModel({1}, 20, ml::Model::DOMIRA)});
    auto report = scan(kTwoAccessPoints);
    ASSERT_EQ(report.resultsByDomain.size(), 2u);
    EXPECT_EQ(report.resultsByDomain.begin()->first, "com.veltrix.domira") << "domains in order";
    EXPECT_EQ(report.resultsByDomain.at("com.veltrix.pivella"), (Results{{label(1), 1.0}}));
    EXPECT_EQ(report.resultsByDomain.at("com.veltrix.domira"), (Results{{label(20), 1.0}}));

    // Only invalid models: the current models stay.
    install({invalidModel(), invalidModel(ml::Model::DOMIRA)});
    EXPECT_TRUE(
        log.contains("#Warning Told to reload the model but it is invalid. Not changing current model"));
    EXPECT_EQ(localizer().models().size(), 3u);
    localizer().reloadModels([] { return std::vector<QJMicroLocationLocalizer::ModelAndIds>(); });
    EXPECT_EQ(localizer().models().size(), 3u) << "an empty reload counts as invalid";

    // One valid and one invalid: both installed, the invalid one skipped with its warning.
    install({invalidModel(ml::Model::PIVELLA), votingModel({1}, 30, ml::Model::DOMIRA)});
    ASSERT_EQ(localizer().models().size(), 2u);
    EXPECT_TRUE(log.contains("Reloaded a new model"));
    EXPECT_EQ(localizer().models()[1].ids.count(label(30)), 1u);
    report = scan(kTwoAccessPoints);
    EXPECT_TRUE(log.contains("because it is invalid"));
    ASSERT_EQ(report.resultsByDomain.size(), 1u);
    EXPECT_EQ(report.resultsByDomain.at("com.veltrix.domira"), (Results{{label(30), 1.0}}));

    localizer().clearModels();
    EXPECT_FALSE(localizer().hasModels());
}

TEST_F(MicroLocationLocalizerTest, TheDatabaseSuppliesTheNewestModelOfEachEnabledType) {
    storeModel(votingModel({1}, 1), 10);
    storeModel(votingModel({1}, 2), 20); // the newer PIVELLA model
    storeModel(votingModel({1}, 3, ml::Model::DOMIRA), 15);
    struct Case {
        const char* name;
        std::optional<std::vector<bool>> enabled; // none: the setting is absent
        std::vector<uint8_t> loaded;              // first cluster label of each loaded model
    };
    const Case cases[] = {
        {"absent: type 0 only", std::nullopt, {2}},
        {"all three", std::vector<bool>{true, true, true}, {2, 3}},
        {"shorter than the types: the rest disabled", std::vector<bool>{false, true}, {3}},
        {"one entry", std::vector<bool>{true}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.enabled) {
            std::vector<PVTypeRef> values;
            for (bool b : *c.enabled)
                values.push_back(PVBoolean::create(b));
            set("MicroLocationsEnabledModelTypes", PVArray::create(std::move(values)));
        }
        fLocalizer.reset();
        localizer().reloadModels();
        std::vector<uint8_t> loaded;
        for (const auto& entry : localizer().models())
            loaded.push_back(entry.model.clusterLabels().at(0).data[15]);
        EXPECT_EQ(loaded, c.loaded);
    }
    EXPECT_TRUE(log.contains("disabled in settings"));
}

}  // namespace qj_micro_location_localizer_tests
