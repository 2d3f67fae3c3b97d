// The GNSS assistance log's speed: 100,000 entries (accelerometer batches of 10 samples) through the
// assistance writer, beside a bare loop that builds the same entries and writes them length-delimited into
// a file in 16384-byte pieces. Ratios are medians of several repetitions, wall and CPU time (target within
// 1.5x).
#include "Benchmarks/BenchmarkRatios.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/Heron/QJHeronEventSerializer.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"

#include <google/protobuf/io/coded_stream.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr int kEntries = 100000;
// Set in main before the benchmarks run; clearLogs() and the bare loop's path depend on it.
std::string gRoot;

// Both benchmarks log this one message, built on the first call and kept until exit. Its samples
// are 10 ms apart on all three clocks, so the last one is at 1000.09 on the first.
const QJP::LogEntry::PublicData::AccelMeasurement& batch() {
    static const auto* measurement = [] {
        auto* m = new QJP::LogEntry::PublicData::AccelMeasurement;
        for (int i = 0; i < 10; ++i) {
            auto* sample = m->add_sample();
            sample->mutable_applicable_time()->set_mach_absolute_time_s(1000.0 + i * 0.01);
            sample->mutable_applicable_time()->set_mach_continuous_time_s(1200.0 + i * 0.01);
            sample->mutable_applicable_time()->set_pv_absolute_time_s(700000000.0 + i * 0.01);
            sample->set_x_mps2(-0.01f * float(i));
            sample->set_y_mps2(0.02f * float(i));
            sample->set_z_mps2(-9.80665f);
        }
        return m;
    }();
    return *measurement;
}

// Removes the output of the iteration before, wherever it lies below the root. The bare loop opens
// its file with O_APPEND, so without this the file would grow from one iteration to the next.
void clearLogs() {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(gRoot, error))
        if (entry.is_regular_file() && entry.path().extension() == ".bin")
            std::filesystem::remove(entry.path(), error);
}

void BM_AssistanceLogWrite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        clearLogs();
        auto settings = QJDaemonSettings::instance();
        // The setting is present only while the serializer is constructed and is removed straight
        // after. All of this happens with the clock stopped.
        settings->set("LogGnssAssistance", 1);
        auto log = std::make_unique<QJGnssAssistanceSerializer>("bench-assistance");
        settings->remove("LogGnssAssistance");
        state.ResumeTiming();
        for (int i = 0; i < kEntries; ++i)
            log->logAccelMeasurement(batch());
        // Closing is inside the timed part, as the bare loop's last write and close are.
        log->close();
        // An empty file would mean that the loop measured a log that wrote nothing, so the run is
        // reported as an error instead of a very good figure.
        if (std::filesystem::file_size(log->currentPath()) == 0)
            state.SkipWithError("nothing was written");
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_BareDelimitedWrite(benchmark::State& state) {
    const std::string path = gRoot + "/bare.bin";
    // Declared outside the loop so that its capacity is kept between iterations.
    std::string buffer;
    for (auto _ : state) {
        state.PauseTiming();
        clearLogs();
        state.ResumeTiming();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        for (int i = 0; i < kEntries; ++i) {
            QJP::LogEntry::LogEntry entry;
            QJHeronEventSerializer::populateTimeStamp(*entry.mutable_event_record_time());
            *entry.mutable_public_data_capture()->mutable_gnss_assistance()->mutable_accel() = batch();
            // ByteSizeLong also caches the sizes of the nested messages, which
            // SerializeWithCachedSizesToArray relies on below. The entry must not change between
            // the two calls.
            const size_t size = entry.ByteSizeLong();
            // Flushing comes before appending, so an entry is never split over two writes. With
            // 16200 bytes waiting and an entry of 300, the sum of 16500 is over the limit and the
            // 16200 go out first.
            if (buffer.size() + size > 16384) {
                benchmark::DoNotOptimize(::write(fd, buffer.data(), buffer.size()));
                buffer.clear();
            }
            // A 64-bit varint takes at most 10 bytes, seven bits in each. A size of 300 takes two.
            uint8_t length[10];
            const size_t lengthBytes =
                size_t(google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(size, length) - length);
            buffer.append(reinterpret_cast<const char*>(length), lengthBytes);
            const size_t at = buffer.size();
            // Grows the buffer first and serializes straight into the new space, which saves a
            // temporary string.
            buffer.resize(at + size);
            entry.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buffer.data() + at));
        }
        // Writes what the last flush left behind; the buffer must be empty again before the next
        // iteration.
        benchmark::DoNotOptimize(::write(fd, buffer.data(), buffer.size()));
        buffer.clear();
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

// Process CPU time covers all threads, so work that a contender moves off the calling thread still
// counts against it.
BENCHMARK(BM_AssistanceLogWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BareDelimitedWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    // mkdtemp overwrites the X's in place, so this has to be a writable array. The environment
    // variable is set before BenchmarkMain, so that code reading it during the run finds the
    // temporary directory.
    char pattern[] = "/tmp/vantaged-assistance-log-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gRoot = pattern;
    setenv("VANTAGED_ROOT", gRoot.c_str(), 1);
    const int status =
        BenchmarkMain(argc, argv,
                      {{"assistance writer, 100,000 accelerometer entries (target within 1.5x)",
                        "BM_AssistanceLogWrite", "BM_BareDelimitedWrite", false}},
                      {});
    std::filesystem::remove_all(gRoot);
    return status;
}
