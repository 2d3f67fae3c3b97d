// The binary sensor log's write path: an hour of 100 Hz accelerometer records (360,000) through
// QJBinaryLog::write into its file, beside a bare loop that serialises the same records into a 2048-byte
// buffer and writes each full buffer to a file. Ratios are medians of several repetitions, wall and CPU
// time (target within 1.5x).
#include "Benchmarks/BenchmarkRatios.h"

#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr int kRecords = 360000;
std::string gRoot;

void fill(QJBinaryLogTypes::Accel& record, int i) {
    record.Time = 700000000.0 + i * 0.01;
    record.timestamp = 1000.0 + i * 0.01;
    record.x = float(i % 97) * 0.01f;
    record.y = float(i % 89) * -0.02f;
    record.z = 0.98f + float(i % 13) * 0.001f;
}

void BM_BareSerializeAndWrite(benchmark::State& state) {
    QJBinaryLogTypes::Accel record;
    const std::string path = gRoot + "/bare.bin";
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        uint8_t buffer[2048];
        size_t used = 0;
        for (int i = 0; i < kRecords; ++i) {
            fill(record, i);
            if (used + QJBinaryLogTypes::Accel::kSize >= sizeof buffer) {
                benchmark::DoNotOptimize(::write(fd, buffer, used));
                used = 0;
            }
            size_t written = 0;
            record.serialize(buffer + used, sizeof buffer - used, written);
            used += written;
        }
        benchmark::DoNotOptimize(::write(fd, buffer, used));
        close(fd);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_BinaryLogWrite(benchmark::State& state) {
    QJBinaryLog& log = QJBinaryLog::instance();
    QJBinaryLogTypes::Accel record;
    for (auto _ : state) {
        log.setEnabled(false); // deletes the previous run's file
        log.setEnabled(true);
        for (int i = 0; i < kRecords; ++i) {
            fill(record, i);
            log.write(record);
        }
        log.flushAndClose();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_BareSerializeAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinaryLogWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    char pattern[] = "/tmp/vantaged-binarylog-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gRoot = pattern;
    setenv("VANTAGED_ROOT", gRoot.c_str(), 1);
    std::filesystem::create_directories(gRoot + "/log");
    QJBinaryLog::instance().resetForTesting(gRoot + "/log/");
    const int status =
        BenchmarkMain(argc, argv,
                      {{"binary log writing an hour of 100 Hz accelerometer records (target within 1.5x)",
                        "BM_BinaryLogWrite", "BM_BareSerializeAndWrite"}},
                      {});
    QJBinaryLog::instance().setEnabled(false);
    std::filesystem::remove_all(gRoot);
    return status;
}
