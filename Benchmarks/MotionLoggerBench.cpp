// The motion logger's road for one sensor: an hour of 100 Hz accelerometer samples (360,000) through its
// handler into both sinks (the binary sensor log and the motion-sensor log), beside a bare loop that does
// the same work by hand: serialises the same binary records into a 2048-byte buffer written out when
// full, and encodes the same items, frames them and compresses them with zlib into a file. Ratios are
// medians of several repetitions, wall and CPU time (target within 1.5x).
#include "Benchmarks/BenchmarkRatios.h"

#include "Daemon/Motion/Utilities/QJMotionLogger.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/PB/PBWriter.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslFormat.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <zlib.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSamples = 360000;
std::string gRoot;

QJAccelerometer::Sample sample(int i) {
    QJAccelerometer::Sample s;
    s.timestamp = 1000.0 + i * 0.01;
    s.acceleration = {float(i % 97) * 0.01f, float(i % 89) * -0.02f, 0.98f + float(i % 13) * 0.001f};
    return s;
}

// What the writer does per chunk, by hand: items framed (u32 size, encoding) into a buffer, each full
// buffer one zlib stream appended to the file.
class BareMsl {
public:
    explicit BareMsl(const std::string& path)
        : fFd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    // Synced at the end, as the writer syncs its file when it closes.
    ~BareMsl() {
        flush();
        ::fsync(fFd);
        close(fFd);
    }
    void add(const JXMsl::Item& item) {
        fWriter.clear();
        item.writeTo(fWriter);
        uint8_t size[4];
        JXMsl::Format::writeU32(size, uint32_t(fWriter.length()));
        fChunk.insert(fChunk.end(), size, size + 4);
        fChunk.insert(fChunk.end(), fWriter.data(), fWriter.data() + fWriter.length());
        if (fChunk.size() >= 64 * 1024)
            flush();
    }
    void flush() {
        if (fChunk.empty())
            return;
        uLongf n = compressBound(uLong(fChunk.size()));
        fOut.resize(n);
        compress2(fOut.data(), &n, fChunk.data(), uLong(fChunk.size()), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(::write(fFd, fOut.data(), n));
        fChunk.clear();
    }

private:
    int fFd;
    PB::Writer fWriter;
    std::vector<uint8_t> fChunk, fOut;
};

void BM_BareSerializeAndCompress(benchmark::State& state) {
    static int run = 0;
    for (auto _ : state) {
        const std::string base = gRoot + "/bare" + std::to_string(run++);
        const int fd = open((base + ".bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        BareMsl msl(base + ".msl");
        uint8_t buffer[2048];
        size_t used = 0;
        QJBinaryLogTypes::Accel record;
        JXMsl::Item item;
        for (int i = 0; i < kSamples; ++i) {
            const QJAccelerometer::Sample s = sample(i);
            const double now = PVAbsoluteTimeGetCurrent();
            record.Time = now;
            record.timestamp = s.timestamp;
            record.x = s.acceleration.x, record.y = s.acceleration.y, record.z = s.acceleration.z;
            if (used + QJBinaryLogTypes::Accel::kSize > sizeof buffer) {
                benchmark::DoNotOptimize(::write(fd, buffer, used));
                used = 0;
            }
            size_t written = 0;
            record.serialize(buffer + used, sizeof buffer - used, written);
            used += written;
            item.clear();
            item.cftime = now, item.has.cftime = 1;
            JXMsl::Accel* m = item.mutableAccel();
            m->timestamp = s.timestamp, m->has.timestamp = 1;
            m->x = s.acceleration.x, m->has.x = 1;
            m->y = s.acceleration.y, m->has.y = 1;
            m->z = s.acceleration.z, m->has.z = 1;
            msl.add(item);
        }
        benchmark::DoNotOptimize(::write(fd, buffer, used));
        close(fd);
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_MotionLoggerAccelerometer(benchmark::State& state) {
    QJBinaryLog& binary = QJBinaryLog::instance();
    for (auto _ : state) {
        binary.setEnabled(false); // deletes the previous run's file
        binary.setEnabled(true);
        QJFakeMotionSettings settings;
        settings.put("MslLogger.Enable", true);
        auto previous = JXMsl::Logger::exchangeInstanceForTesting(JXMsl::Logger::make(&settings));
        for (int i = 0; i < kSamples; ++i) {
            const QJAccelerometer::Sample s = sample(i);
            QJMotionLogger::onAccelerometerSample(&s, nullptr);
        }
        binary.flushAndClose();
        // The last chunk written and the file synced, as the bare loop's last compression and close.
        auto ours = JXMsl::Logger::exchangeInstanceForTesting(std::move(previous));
        if (ours)
            ours->shutdownManager();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(BM_BareSerializeAndCompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MotionLoggerAccelerometer)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    char pattern[] = "/tmp/vantaged-motionlogger-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    gRoot = pattern;
    setenv("VANTAGED_ROOT", gRoot.c_str(), 1);
    std::filesystem::create_directories(gRoot + "/log");
    QJBinaryLog::instance().resetForTesting(gRoot + "/log/");
    const int status = BenchmarkMain(
        argc, argv,
        {{"motion logger: an hour of 100 Hz accelerometer samples into both logs (target within 1.5x)",
          "BM_MotionLoggerAccelerometer", "BM_BareSerializeAndCompress"}},
        {});
    QJBinaryLog::instance().setEnabled(false);
    std::filesystem::remove_all(gRoot);
    return status;
}
