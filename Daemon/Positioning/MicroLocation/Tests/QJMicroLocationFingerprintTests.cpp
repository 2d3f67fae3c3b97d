// Fingerprints from recorded measurements and from model messages, the fingerprint vector, the
// conversions to feature vectors and back, and the four fingerprint distances.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprint.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintDistanceFunction.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintVector.h"

#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Testing/PVLogCapture.h"

#include "Daemon/Positioning/MicroLocation/Tests/QJMicroLocationTestReadings.h"

#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_fingerprint_tests {

namespace ml = QJMicroLocationProto;
namespace dist = QJMicroLocationFingerprintDistance;
using boost::uuids::uuid;
using MeasurementEntry = QJMicroLocationMeasurementTable::Entry;
using TriggerEntry = QJMicroLocationRecordingEventsTable::Entry;
using Parameters = QJMicroLocationFingerprint::Parameters;

namespace {

using mltest::wifi;
constexpr auto makeUUID = mltest::numbered;

ml::Measurement range(const std::string& peer, float meters) {
    ml::Measurement m;
    m.set_datatype(ml::WIFI_RANGE);
    m.mutable_wifirange()->set_identifier(peer);
    m.mutable_wifirange()->set_range(meters);
    return m;
}

ml::Measurement accessory(const std::string& id, float rssi, double timestamp = 0) {
    ml::Measurement m;
    m.set_datatype(ml::DOMIRA_BLUETOOTH_RSSI);
    m.set_timestamp(timestamp);
    m.mutable_domirabluetoothrssi()->set_truncateduuid(id);
    m.mutable_domirabluetoothrssi()->set_rssi(rssi);
    return m;
}

// A fingerprint holding exactly these measurements.
QJMicroLocationFingerprint fingerprint(const std::vector<ml::Measurement>& measurements,
                                       const uuid& recording = makeUUID(99)) {
    ml::Fingerprint message;
    for (const auto& m : measurements)
        *message.add_measurements() = m;
    message.set_recordinguuid(std::string(reinterpret_cast<const char*>(recording.data), 16));
    return QJMicroLocationFingerprint(message);
}

// Wi-Fi sources named by letters: 'A' is address 'A'.
QJMicroLocationFingerprint wifiPrint(std::initializer_list<std::pair<char, float>> values) {
    std::vector<ml::Measurement> ms;
    for (auto [name, rssi] : values)
        ms.push_back(wifi(uint64_t(name), rssi));
    return fingerprint(ms);
}

TriggerEntry trigger(const uuid& recording, double time) {
    ml::RecordingEvent event;
    event.set_recordingeventtype(ml::RecordingEventType(2));
    event.set_timestamp(time);
    return TriggerEntry(recording, time, "home", event);
}

float valueOf(const QJMicroLocationFingerprint& f, const ml::Measurement& key) {
    const auto* m = f.find(key);
    return m ? m->wifirssi().rssi() : NAN;
}

class VectorSource : public QJMicroLocationFingerprintDataSources::IInterruptibleDataSource {
public:
    explicit VectorSource(std::vector<QJMicroLocationFingerprint> prints,
                          std::vector<size_t>* visited = nullptr)
        : fPrints(std::move(prints)), fVisited(visited) {}
    size_t size() const override { return fPrints.size(); }
    const QJMicroLocationFingerprint& operator[](size_t index) override {
        if (fVisited)
            fVisited->push_back(index);
        return fPrints[index];
    }

private:
    std::vector<QJMicroLocationFingerprint> fPrints;
    std::vector<size_t>* fVisited;
};

} // namespace

TEST(QJMicroLocationFingerprint, AveragingKeepsOneWifiEntryPerSourceWithinTheMaximum) {
    struct Case {
        const char* what;
        std::vector<ml::Measurement> multiSet;
        size_t maximum;
        std::vector<std::pair<uint64_t, float>> expected; // address, value
    };
    const Case cases[] = {
        {"three readings of one access point", {wifi(1, -50), wifi(1, -60), wifi(1, -70)}, 100, {{1, -60}}},
        {"a maximum of 2: the threshold is -50 and every tie goes",
         {wifi(1, -40), wifi(2, -50), wifi(3, -50), wifi(4, -60)},
         2,
         {{1, -40}}},
        {"exactly the maximum stays whole", {wifi(1, -40), wifi(2, -50)}, 2, {{1, -40}, {2, -50}}},
        {"Bluetooth readings add nothing", {accessory("abcdef", -40), wifi(1, -45)}, 100, {{1, -45}}},
        // A stored row can hold a reading that is no number: it is no reading, and it must not upset
        // the ordering by strength that the trimming relies on.
        {"a reading without a number counts for nothing",
         {wifi(1, -30), wifi(2, -60), wifi(3, NAN), wifi(4, -50), wifi(5, -40), wifi(1, NAN)},
         1,
         {{1, -30}}},
        // Nor may an infinite one: +inf and -inf of one source would average to no number.
        {"an infinite reading counts for nothing",
         {wifi(1, -30), wifi(2, INFINITY), wifi(2, -INFINITY), wifi(3, -50), wifi(4, -40), wifi(5, INFINITY),
          wifi(6, -60), wifi(7, -45), wifi(8, -55), wifi(9, -35)},
         1,
         {{1, -30}}},
    };
    for (const Case& c : cases) {
        std::vector<QJMicroLocationMessage<ml::Measurement>> multiSet(c.multiSet.begin(), c.multiSet.end());
        const QJMicroLocationFingerprint f(multiSet, c.maximum, makeUUID(1));
        EXPECT_EQ(f.size(), c.expected.size()) << c.what;
        for (auto [address, value] : c.expected)
            EXPECT_FLOAT_EQ(valueOf(f, wifi(address, 0)), value) << c.what;
        EXPECT_EQ(f.recordingUUID(), makeUUID(1)) << c.what;
    }
}

TEST(QJMicroLocationFingerprint, AnAveragedEntryKeepsItsGroupsFirstTimestampButNotItsReadings) {
    std::vector<QJMicroLocationMessage<ml::Measurement>> multiSet{wifi(1, -50, 10), wifi(1, -60, 14),
                                                                  accessory("x", -70, 20)};
    const QJMicroLocationFingerprint f(multiSet, 100);
    const auto* entry = f.find(wifi(1, 0));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->timestamp(), 10);
    EXPECT_FALSE(entry->wifirssi().has_timestamp());
    EXPECT_EQ(f.startTime(), 10);
    EXPECT_EQ(f.endTime(), 20) << "every measurement counts for the time span";
    EXPECT_FALSE(f.recordingUUID().is_nil()) << "a random recording UUID";
}

TEST(QJMicroLocationFingerprint, SourcesAreTheirDataTypeAndKeyFields) {
    const auto f = fingerprint({wifi(1, -50), wifi(1, -80), range("peer", 3), accessory("abc", -60)});
    EXPECT_EQ(f.size(), 3u) << "the first reading of a source wins";
    EXPECT_FLOAT_EQ(valueOf(f, wifi(1, 0)), -50);
    EXPECT_NE(f.find(range("peer", 9)), nullptr);
    EXPECT_EQ(f.find(range("other", 3)), nullptr);
    EXPECT_EQ(f.find(accessory("abd", -60)), nullptr);
    ml::Measurement sameBytesOtherType = range(std::string("\x01\0\0\0\0\0\0\0", 8), 1);
    EXPECT_EQ(f.find(sameBytesOtherType), nullptr) << "the data type is part of the source";
}

TEST(QJMicroLocationFingerprint, AMessageWithoutAValidRecordingUUIDKeepsTheNilOneAndItsMeasurements) {
    pvtest::LogCapture log;
    ml::Fingerprint message;
    *message.add_measurements() = wifi(1, -50);
    *message.add_measurements() = wifi(2, -60);
    message.set_recordinguuid(std::string(15, 'x'));
    message.set_starttimestamp(5);
    message.set_endtimestamp(9);
    const QJMicroLocationFingerprint f(message);
    EXPECT_TRUE(f.recordingUUID().is_nil());
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f.startTime(), 5);
    EXPECT_EQ(f.endTime(), 9);
    EXPECT_TRUE(log.contains("#Warning The protobuf fingerprint does not have a valid recording uuid"));
}

TEST(QJMicroLocationFingerprint, RecordingsBecomeFingerprintsWithinTheScanWindowDurationAndSize) {
    const uuid a = makeUUID(1), b = makeUUID(2);
    // Recording a starts at 100, b at 200; each scans two access points at +0, +2 and +4 seconds.
    auto scans = [](const uuid& r, double start, std::initializer_list<double> offsets) {
        std::vector<MeasurementEntry> out;
        for (double o : offsets)
            for (uint64_t ap : {1, 2})
                out.emplace_back(r, start + o, 0, wifi(ap, -50 - float(ap), start + o));
        return out;
    };
    struct Case {
        const char* what;
        Parameters parameters;
        std::vector<uuid> expected;
        double expectedStartOfA;
    };
    Parameters window;
    window.minimumScanTimeDifference = 2;
    window.maximumScanTimeDifference = 4;
    window.minimumDuration = 0;
    Parameters longer;
    longer.minimumDuration = 5;
    Parameters threeSources;
    threeSources.minimumNumberOfMeasurements = 3;
    const Case cases[] = {
        {"the defaults", Parameters{}, {a, b}, 100},
        {"from the minimum (used) to the maximum (not used)", window, {a, b}, 102},
        {"spanning less than the minimum duration", longer, {}, 0},
        {"fewer sources than the minimum", threeSources, {}, 0},
    };
    auto measurements = scans(a, 100, {0, 2, 4});
    const auto ofB = scans(b, 200, {0, 2, 4});
    measurements.insert(measurements.end(), ofB.begin(), ofB.end());
    for (const Case& c : cases) {
        const auto prints = QJMicroLocationFingerprint::createVector(
            measurements, {trigger(a, 100), trigger(b, 200)}, c.parameters);
        ASSERT_EQ(prints.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < prints.size(); ++i)
            EXPECT_EQ(prints[i].recordingUUID(), c.expected[i]) << c.what;
        if (!prints.empty()) {
            EXPECT_EQ(prints[0].startTime(), c.expectedStartOfA) << c.what;
            EXPECT_EQ(prints[0].size(), 2u) << c.what;
        }
    }
}

TEST(QJMicroLocationFingerprint, MeasurementsWithoutTriggerAreSkippedAndBadInputsGiveNothing) {
    const uuid a = makeUUID(1), orphan = makeUUID(2), c = makeUUID(3);
    std::vector<MeasurementEntry> measurements;
    for (const uuid& r : {a, orphan, c})
        for (double t : {0.0, 5.0})
            for (uint64_t ap : {1, 2})
                measurements.emplace_back(r, 1000 + t, 0, wifi(ap, -60, 1000 + t));
    {
        pvtest::LogCapture log;
        const auto prints = QJMicroLocationFingerprint::createVector(
            measurements, {trigger(a, 1000), trigger(c, 1000)}, Parameters{});
        ASSERT_EQ(prints.size(), 2u);
        EXPECT_EQ(prints[0].recordingUUID(), a);
        EXPECT_EQ(prints[1].recordingUUID(), c);
        EXPECT_EQ(log.count("A measurement's recording UUID does not have a corresponding event entry"), 4u);
    }
    pvtest::LogCapture log;
    EXPECT_TRUE(QJMicroLocationFingerprint::createVector(measurements, {}, Parameters{}).empty());
    EXPECT_TRUE(log.contains("No Recording Events provided"));
    Parameters inverted;
    inverted.minimumScanTimeDifference = 5;
    inverted.maximumScanTimeDifference = 5;
    EXPECT_TRUE(QJMicroLocationFingerprint::createVector(measurements, {trigger(a, 1000)}, inverted).empty());
    EXPECT_TRUE(log.contains("Minimum scan time difference must be less than the maximum"));
    EXPECT_TRUE(QJMicroLocationFingerprint::createVector({}, {}, Parameters{}).empty());
    EXPECT_EQ(log.count("No Recording Events provided"), 1u)
        << "no measurements: the triggers are not examined";
}

TEST(QJMicroLocationFingerprint, ABluetoothOnlyRecordingIsRemovedByTheDefaultMinimum) {
    const uuid a = makeUUID(1);
    std::vector<MeasurementEntry> measurements{MeasurementEntry(a, 10, 0, accessory("a", -50, 10)),
                                               MeasurementEntry(a, 20, 0, accessory("b", -50, 20))};
    EXPECT_FALSE(QJMicroLocationFingerprint::create(measurements, {trigger(a, 10)}, Parameters{}));
}

TEST(QJMicroLocationFingerprintVector, IteratesEveryIndexOnceAndRefusesOnePastTheEnd) {
    std::vector<size_t> visited;
    QJMicroLocationFingerprintVector vector(std::make_unique<VectorSource>(
        std::vector<QJMicroLocationFingerprint>{wifiPrint({{'A', -50}}), wifiPrint({{'B', -50}}),
                                                wifiPrint({{'C', -50}})},
        &visited));
    for (const auto& f : vector)
        EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(visited, (std::vector<size_t>{0, 1, 2}));
    EXPECT_DEATH(vector[3], "index out of bounds");
}

TEST(QJMicroLocationFingerprintVector, FeatureVectorsUseTheUnionOfSourcesAndTheirDefaults) {
    QJMicroLocationFingerprintVector vector(
        std::make_unique<VectorSource>(std::vector<QJMicroLocationFingerprint>{
            fingerprint({wifi(1, -50), range("p", 4)}), fingerprint({wifi(1, -60), wifi(2, -70)})}));
    QJMicroLocationMeasurementSet set;
    const auto rows = convertFingerprintToDoubleVector(vector, set);
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(rows, (std::vector<std::vector<double>>{{-50, 4, -110}, {-60, 20, -70}}));

    // Back: each row becomes a fingerprint of the Wi-Fi RSSI sources only.
    const auto back = QJMicroLocationFingerprint::convertDoubleVectorToFingerprint(rows, set, 100);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].size(), 2u);
    EXPECT_FLOAT_EQ(valueOf(back[1], wifi(2, 0)), -70);
    EXPECT_EQ(back[0].find(range("p", 0)), nullptr);
}

TEST(QJMicroLocationFingerprintDistance, TheFourDistancesOnTheirReferenceCases) {
    const auto xy0a = wifiPrint({{'A', -50}, {'B', -60}});
    const auto xy0b = wifiPrint({{'A', -54}, {'C', -70}});
    const auto abc = wifiPrint({{'A', -50}, {'B', -60}, {'C', -70}});
    const auto bcd = wifiPrint({{'B', -62}, {'C', -70}, {'D', -40}});
    const auto disjoint = wifiPrint({{'Z', -50}});
    const auto empty = fingerprint({});
    const auto noNumber = wifiPrint({{'A', std::nanf("")}, {'B', -60}});
    const auto huge = wifiPrint({{'A', 1e30f}});
    // 1 shared source of a union of 8, difference 6: R = 6, J = 0.875, w = 0.5.
    const auto one = wifiPrint({{'A', -50}, {'B', -50}, {'C', -50}, {'D', -50}});
    const auto other = wifiPrint({{'A', -56}, {'E', -50}, {'F', -50}, {'G', -50}, {'H', -50}});
    const auto blend = [](const auto& x, const auto& y) {
        return dist::jaccardBlendDistance(x, y, 0.75, 20.0);
    };
    struct Case {
        const char* what;
        double value;
        double expected;
    };
    const double rmsAbcBcd = std::sqrt((4.0 + 0.0) / 2.0);
    const Case cases[] = {
        {"rms over the shared source", dist::rmsDifferenceDistance(xy0a, xy0b), 4.0},
        {"rms without a shared source", dist::rmsDifferenceDistance(xy0a, disjoint), DBL_MAX},
        {"rms of two empty fingerprints", dist::rmsDifferenceDistance(empty, empty), DBL_MAX},
        {"jaccard: 2 of 4 shared", dist::jaccardDistance(abc, bcd), 0.5},
        {"jaccard of two empty fingerprints", dist::jaccardDistance(empty, empty), DBL_MAX},
        {"blend below the threshold is the rms", blend(abc, bcd), rmsAbcBcd},
        {"blend without a shared source is the scale factor", blend(xy0a, disjoint), 20.0},
        {"blend at J = 0.875 is 10 + R/2", blend(one, other), 10.0 + 6.0 / 2},
        {"blend of two empty fingerprints", blend(empty, empty), DBL_MAX},
        {"tanimoto of equal fingerprints", dist::tanimotoDistance(abc, abc, 1.1), 0.0},
        {"tanimoto of two empty fingerprints", dist::tanimotoDistance(empty, empty, 1.1), 1.0},
        // A stored strength that is no number: no distance that would not order.
        {"rms with a strength that is no number", dist::rmsDifferenceDistance(noNumber, abc), DBL_MAX},
        {"blend with a strength that is no number", blend(abc, noNumber), DBL_MAX},
        {"tanimoto with a strength that is no number", dist::tanimotoDistance(noNumber, abc, 1.1), DBL_MAX},
        {"tanimoto of infinite terms", dist::tanimotoDistance(huge, huge, 1.1), DBL_MAX},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(c.value, c.expected) << c.what;
}

TEST(QJMicroLocationFingerprintDistance, TanimotoCountsARangeAsBaseToTheZeroAndAllAreSymmetric) {
    const auto x = fingerprint({wifi(1, -2), range("p", 7)});
    const auto y = fingerprint({wifi(1, -2), range("p", 300)});
    EXPECT_DOUBLE_EQ(dist::tanimotoDistance(x, y, 2.0), 0.0) << "the range value is ignored";
    const auto z = fingerprint({range("p", 1)});
    // Sxx = 0.25^2 + 1, Syy = 1, Sxy = 1.
    EXPECT_DOUBLE_EQ(dist::tanimotoDistance(x, z, 2.0), 1.0 - 1.0 / (1.0625 + 1.0 - 1.0));

    const auto a = wifiPrint({{'A', -50}, {'B', -61}, {'C', -70}, {'Q', -90}});
    const auto b = wifiPrint({{'B', -62}, {'C', -75}, {'D', -40}});
    using Fn = std::function<double(const QJMicroLocationFingerprint&, const QJMicroLocationFingerprint&)>;
    const std::pair<const char*, Fn> functions[] = {
        {"rms", dist::rmsDifferenceDistance},
        {"jaccard", dist::jaccardDistance},
        {"blend", [](const auto& p, const auto& q) { return dist::jaccardBlendDistance(p, q, 0.2, 20.0); }},
        {"tanimoto", [](const auto& p, const auto& q) { return dist::tanimotoDistance(p, q, 1.05); }},
    };
    for (const auto& [name, fn] : functions)
        EXPECT_NEAR(fn(a, b), fn(b, a), 1e-12) << name;
}

}  // namespace qj_micro_location_fingerprint_tests
