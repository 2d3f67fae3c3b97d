// One localization of the micro-location logic from its intake to its result, against its bare work in
// the same run:
// - a client request, four Wi-Fi scans of 60 access points handed to the intake (the access-point test,
//   the conversion to measurements, the localizer's collection), the timer's end after 1200 ms of scans
//   and the localization against a model of 200 fingerprints (the default null-space localizer), up to
//   the delegate's result;
// - beside a bare loop that converts the same access points, builds the same fingerprint and computes
//   the same 200 distances (the default Jaccard blend called directly).
// The recording that a localization also makes is not stored here (the database is not open; its cost
// is the storage benchmark's), so the figure is the logic's and the localizer's own.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintDistanceFunction.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLogic.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationProtobufHelper.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ml = QJMicroLocationProto;
using AccessPoint = QJWifiService_Type::AccessPoint;

namespace {

constexpr int kFingerprints = 200;
constexpr int kAccessPoints = 60;
constexpr int kScans = 4;
constexpr int kPlaces = 8;

boost::uuids::uuid numbered(uint8_t high, int n) {
    boost::uuids::uuid u{};
    u.data[0] = high;
    u.data[14] = uint8_t(n >> 8);
    u.data[15] = uint8_t(n);
    return u;
}

double level(int place, int ap) {
    return -40.0 - double((place * 7 + ap * 13) % 50);
}

QJMicroLocationFingerprint printIn(int place, int n, std::mt19937& random) {
    std::normal_distribution<double> noise(0.0, 1.5);
    QJMicroLocationFingerprint::MeasurementList list;
    for (int ap = 0; ap < kAccessPoints; ++ap) {
        ml::Measurement m;
        m.set_datatype(ml::WIFI_RSSI);
        m.set_timestamp(1000.0 + n);
        m.mutable_wifirssi()->set_macaddress(uint64_t(0x02005e000000ull + ap));
        m.mutable_wifirssi()->set_rssi(float(level(place, ap) + noise(random)));
        list.emplace_back(m);
    }
    return QJMicroLocationFingerprint(list, 100, numbered(1, n));
}

// Four scans heard in place 3, stamped when they are handed over.
std::vector<std::vector<AccessPoint>> scans() {
    std::mt19937 random(9);
    std::normal_distribution<double> noise(0.0, 1.5);
    std::vector<std::vector<AccessPoint>> out(kScans);
    for (auto& scan : out)
        for (int ap = 0; ap < kAccessPoints; ++ap) {
            AccessPoint a;
            a.fMac = QJMacAddress(uint64_t(0x02005e000000ull + ap));
            a.fRssi = int32_t(level(3, ap) + noise(random));
            a.fChannel = 1 + ap % 11;
            scan.push_back(a);
        }
    return out;
}

struct Delegate : QJMicroLocationLogic::ILogicDelegate {
    void onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal& m) override {
        places = m.resultsByDomain.size();
    }
    void startSpectating() override {}
    void stopSpectating() override {}
    void startScanning(ScanActivity) override {}
    void stopScanning(ScanActivity) override {}
    void startRecordingTimer() override {}
    void cancelRecordingTimer() override {}
    size_t places = 0;
};

QJMicroLocationModel model() {
    std::mt19937 random(200);
    QJMicroLocationModel m(ml::Model::DENDROGRAM, ml::Model::PIVELLA);
    for (int i = 0; i < kFingerprints; ++i) {
        m.addFingerprint(printIn(i % kPlaces, i, random), numbered(2, i % kPlaces));
        m.addRecording(numbered(2, i % kPlaces), numbered(1, i));
    }
    return m;
}

struct Localization {
    Delegate delegate;
    QJMicroDavezadaZatabase database{"/nonexistent/vantaged-bench/microlocation.db"};
    QJMicroLocationLogic logic{delegate, database};
    std::vector<std::vector<AccessPoint>> heard = scans();
    Localization() {
        logic.setLocationServicesEnabled(true);
        logic.setSignificantLocationsEnabled(true);
        logic.localizer().reloadModels([] {
            std::vector<QJMicroLocationLocalizer::ModelAndIds> models;
            models.emplace_back(model());
            return models;
        });
    }
    void batch() {
        delegate.places = 0;
        logic.requestCurrentMicroLocation("com.example.client");
        logic.onWifiScanStarted();
        for (auto& scan : heard) {
            const double now = PVAbsoluteTimeGetCurrent();
            for (auto& ap : scan)
                ap.fTimestamp = now;
            logic.onWifiScanResults(scan, now);
        }
        logic.onRecordingTimerStopped();
        if (delegate.places != 1)
            std::abort();
    }
};

struct BareLoop {
    QJMicroLocationModel m = model();
    std::vector<std::vector<AccessPoint>> heard = scans();
    void batch() {
        QJMicroLocationFingerprint::MeasurementList list;
        for (const auto& scan : heard)
            for (const auto& ap : scan)
                if (auto signal = QJMicroLocationProtobufHelper::wifiRssiFromAccessPoint(ap))
                    if (auto measurement = QJMicroLocationProtobufHelper::createMeasurement(*signal))
                        list.emplace_back(*measurement);
        const QJMicroLocationFingerprint query(list, 100);
        double sum = 0;
        for (const auto& entry : m.fingerprints())
            sum += QJMicroLocationFingerprintDistance::jaccardBlendDistance(query, entry.fingerprint, 0.75,
                                                                            20.0);
        benchmark::DoNotOptimize(sum);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    char pattern[] = "/tmp/vantaged-microlocation-logic-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    setenv("VANTAGED_ROOT", root.c_str(), 1);
    QJDaemonSettings::instance()->synchronize();

    const int status =
        BenchmarkMain(argc, argv,
                      {{"one 1200 ms localization (4 scans of 60 access points) against 200 fingerprints "
                        "(target within 2x)",
                        "BM_MicroLocationLogicLocalization", "BM_MicroLocationBareLoop"}},
                      {BenchmarkBatchRegion<BareLoop>("BM_MicroLocationBareLoop", 1, 20),
                       BenchmarkBatchRegion<Localization>("BM_MicroLocationLogicLocalization", 1, 20)},
                      1);
    std::filesystem::remove_all(root);
    return status;
}
