// Micro-location learning and localizing against their bare distance work, measured in the same run:
// - one localization (the default null-space localizer: the settings' distance and kernel, a weight
//   per model fingerprint, probabilities per cluster) of a fingerprint against a model of 500
//   fingerprints of 30 access points in 10 places, beside a bare loop of the same 500 distances
//   (the default Jaccard blend called directly, summed);
// - one dendrogram learning of those 500 fingerprints (the pairwise matrix, the clustering, the cut,
//   the pruned model), beside the bare pairwise matrix of the same distances it needs.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MachineLearning/QJClustering.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZendrogramAlgorithm.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintDistanceFunction.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintVector.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ml = QJMicroLocationProto;

namespace {

constexpr int kFingerprints = 500;
constexpr int kAccessPoints = 30;
constexpr int kPlaces = 10;

boost::uuids::uuid numbered(uint8_t high, int n) {
    boost::uuids::uuid u{};
    u.data[0] = high;
    u.data[14] = uint8_t(n >> 8);
    u.data[15] = uint8_t(n);
    return u;
}

// The level of every access point in every place: -90 to -40 dBm, drawn once.
const std::vector<std::vector<double>>& levels() {
    static const auto* table = [] {
        std::mt19937 random(30);
        std::uniform_real_distribution<double> level(-90.0, -40.0);
        auto* t = new std::vector<std::vector<double>>(kPlaces, std::vector<double>(kAccessPoints));
        for (auto& place : *t)
            for (double& l : place)
                l = level(random);
        return t;
    }();
    return *table;
}

// A fingerprint heard in place: every access point at the place's level for it, with a little noise.
QJMicroLocationFingerprint fingerprintIn(int place, int recording, std::mt19937& random) {
    std::normal_distribution<double> noise(0.0, 1.5);
    QJMicroLocationFingerprint::MeasurementList list;
    for (int ap = 0; ap < kAccessPoints; ++ap) {
        ml::Measurement m;
        m.set_datatype(ml::WIFI_RSSI);
        m.set_timestamp(1000.0 + recording);
        m.mutable_wifirssi()->set_macaddress(uint64_t(0x02005e000000ull + ap));
        m.mutable_wifirssi()->set_rssi(float(levels()[size_t(place)][size_t(ap)] + noise(random)));
        list.emplace_back(m);
    }
    return QJMicroLocationFingerprint(list, 100, numbered(1, recording));
}

std::vector<QJMicroLocationFingerprint> recordedFingerprints() {
    std::mt19937 random(500);
    std::vector<QJMicroLocationFingerprint> out;
    for (int i = 0; i < kFingerprints; ++i)
        out.push_back(fingerprintIn(i % kPlaces, i, random));
    return out;
}

class Prints : public QJMicroLocationFingerprintDataSources::IInterruptibleDataSource {
public:
    explicit Prints(const std::vector<QJMicroLocationFingerprint>& prints) : fPrints(prints) {}
    size_t size() const override { return fPrints.size(); }
    const QJMicroLocationFingerprint& operator[](size_t index) override { return fPrints[index]; }

private:
    const std::vector<QJMicroLocationFingerprint>& fPrints;
};

double defaultDistance(const QJMicroLocationFingerprint& x, const QJMicroLocationFingerprint& y) {
    // The default of "MicroLocationsFingerprintDistanceFunction": the blend at 0.75 with 20.
    return QJMicroLocationFingerprintDistance::jaccardBlendDistance(x, y, 0.75, 20.0);
}

struct Data {
    std::vector<QJMicroLocationFingerprint> prints = recordedFingerprints();
    QJMicroLocationModel model{ml::Model::DENDROGRAM, ml::Model::PIVELLA};
    QJMicroLocationFingerprint query = [] {
        std::mt19937 random(7);
        return fingerprintIn(3, kFingerprints, random);
    }();
    Data() {
        for (int i = 0; i < kFingerprints; ++i) {
            model.addFingerprint(prints[size_t(i)], numbered(2, i % kPlaces));
            model.addRecording(numbered(2, i % kPlaces), prints[size_t(i)].recordingUUID());
        }
    }
};

Data& data() {
    static Data* d = new Data();
    return *d;
}

// ---- localizing ----

struct Localization {
    std::unique_ptr<QJMicroLocationAlgorithms::ILocalizer> localizer =
        QJMicroLocationAlgorithms::createLocalizer(
            uint32_t(QJMicroLocationAlgorithms::LocalizerType::kNullSpace));
    void batch() {
        const auto result = localizer->localize(data().model, data().query);
        if (result.empty())
            std::abort();
        benchmark::DoNotOptimize(result.data());
    }
};

struct BareDistanceLoop {
    void batch() {
        double sum = 0;
        for (const auto& entry : data().model.fingerprints())
            sum += defaultDistance(data().query, entry.fingerprint);
        benchmark::DoNotOptimize(sum);
    }
};

// ---- learning ----

struct DendrogramLearning {
    QJMicroDavezadaZendrogramAlgorithm learner;
    void batch() {
        const QJMicroLocationFingerprintVector vector(std::make_unique<Prints>(data().prints));
        const QJMicroLocationModel model = learner.learn(vector, ml::Model::PIVELLA, 1);
        if (model.numberOfClusters() != size_t(kPlaces)) {
            std::fprintf(stderr, "learned %zu places, not %d\n", model.numberOfClusters(), kPlaces);
            std::abort();
        }
        benchmark::DoNotOptimize(&model);
    }
};

struct BareDistanceMatrix {
    void batch() {
        const auto& prints = data().prints;
        QJPackedDistanceMatrix matrix{int32_t(prints.size())};
        for (size_t i = 0; i < prints.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                matrix.set(int32_t(i), int32_t(j), float(defaultDistance(prints[i], prints[j])));
        benchmark::DoNotOptimize(&matrix);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    char pattern[] = "/tmp/vantaged-microlocation-learning-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    setenv("VANTAGED_ROOT", root.c_str(), 1);
    QJDaemonSettings::instance()->synchronize();
    (void)data();

    const int status =
        BenchmarkMain(argc, argv,
                      {{"one localization against 500 fingerprints of 30 access points (target within 2x)",
                        "BM_MicroLocationLocalization", "BM_BareDistanceLoop"},
                       {"dendrogram learning of 500 fingerprints", "BM_MicroLocationDendrogramLearning",
                        "BM_BareDistanceMatrix"}},
                      {BenchmarkBatchRegion<BareDistanceLoop>("BM_BareDistanceLoop", kFingerprints, 20),
                       BenchmarkBatchRegion<Localization>("BM_MicroLocationLocalization", kFingerprints, 20),
                       BenchmarkBatchRegion<BareDistanceMatrix>("BM_BareDistanceMatrix", 1, 1),
                       BenchmarkBatchRegion<DendrogramLearning>("BM_MicroLocationDendrogramLearning", 1, 1)},
                      1);
    std::filesystem::remove_all(root);
    return status;
}
