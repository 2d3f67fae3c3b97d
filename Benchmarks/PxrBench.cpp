// Encoding and decoding a unified location query of 100 access points and 10 cells with our messages
// (External/PXR on Platform/PB) beside protoc's generated code for the same schema. Each figure is the
// median of repetitions, wall and CPU time, with the user-space instructions per message counted by
// the processor's counter where the kernel allows it (perf_event_paranoid 2 or lower).
#include "BenchmarkRatios.h"

#include "External/PXR/PXRLocationServer.pb.h"
#include "External/PXR/PXRMessages.h"
#include "Platform/PB/PBReader.h"
#include "Platform/PB/PBWriter.h"

#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// User-space instructions of this thread; -1 when the counter cannot be opened.
class InstructionCounter {
public:
    // Opens the counter stopped, for the calling thread (pid 0) on whichever processor it runs
    // (cpu -1) and outside a group. The structure is zeroed first because the kernel reads all of
    // it and the fields not set here must be zero. Kernel and hypervisor instructions are
    // excluded, which also lowers the privilege needed.
    InstructionCounter() {
        perf_event_attr attr;
        std::memset(&attr, 0, sizeof attr);
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_HARDWARE;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        // Called through syscall because the C library offers no wrapper. A refusal gives -1,
        // which the other methods take as having no counter.
        fFd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    ~InstructionCounter() {
        if (fFd >= 0)
            close(fFd);
    }
    // Resets before enabling, so a count starts from zero even if the object was used before.
    void start() {
        if (fFd >= 0)
            ioctl(fFd, PERF_EVENT_IOC_RESET, 0), ioctl(fFd, PERF_EVENT_IOC_ENABLE, 0);
    }
    // Stops the counter before reading it, so the read is not counted. With no read format
    // requested the kernel returns one 64-bit value; a missing counter or a short read gives -1.
    long long stop() {
        if (fFd < 0)
            return -1;
        ioctl(fFd, PERF_EVENT_IOC_DISABLE, 0);
        long long n = 0;
        return read(fFd, &n, sizeof n) == sizeof n ? n : -1;
    }

private:
    int fFd = -1;
};

// Runs the timed loop with one counter around all of it, then reports the mean per iteration:
// 5,000,000 instructions over 1000 iterations show as 5000. The loop's own few instructions are
// included. Without a counter the figure is left out, not shown as zero.
template <typename Body> void measure(benchmark::State& state, Body&& body) {
    InstructionCounter counter;
    counter.start();
    for (auto _ : state)
        body();
    const long long instructions = counter.stop();
    if (instructions >= 0)
        state.counters["instructions"] =
            benchmark::Counter(double(instructions) / double(state.iterations()));
}

// Builds the query from fixed formulas, so each call yields the same content and the four
// benchmarks work on equal messages.
PXRLocationRequest ours() {
    PXRLocationRequest request;
    for (int i = 0; i < 10; ++i) {
        PXRCellTower cell;
        cell.mcc = 310, cell.mnc = 410, cell.cellID = 100000 + i * 7919, cell.lacID = 4000 + i;
        request.cellTowers.push_back(cell);
    }
    for (int i = 0; i < 100; ++i) {
        PXRWirelessAP ap;
        char mac[32];
        // The bytes are printed without leading zeros: i = 1 gives 2:1b:1:2c:25:4e. The third byte
        // is i itself, so the 100 addresses differ.
        std::snprintf(mac, sizeof mac, "%x:%x:%x:%x:%x:%x", 2, 0x1b, i, 0x2c, (i * 37) & 0xff, 0x4e);
        ap.macID = mac;
        request.wirelessVUv.push_back(ap);
    }
    request.numberOfSurroundingCells = 0;
    request.numberOfSurroundingWifis = 0;
    return request;
}

// Fills the generated message by parsing our own encoding, so both sides hold the same content
// without a second list of assignments. If protoc's parser rejects those bytes the comparison
// would mean nothing, and the program aborts.
pxrproto::PXRLocationRequest generated() {
    pxrproto::PXRLocationRequest request;
    if (!request.ParseFromString([] {
            auto v = ours().encoded();
            return std::string(v.begin(), v.end());
        }()))
        std::abort();
    return request;
}

const std::string& encoded() {
    static const std::string bytes = [] {
        auto v = ours().encoded();
        return std::string(v.begin(), v.end());
    }();
    return bytes;
}

void BM_OursEncode(benchmark::State& state) {
    const PXRLocationRequest request = ours();
    // The writer is created outside the measured body and cleared in it, so its set-up is not
    // counted per message. BM_ProtocEncode treats its output string the same way.
    PB::Writer writer;
    measure(state, [&] {
        writer.clear();
        request.writeTo(writer);
        benchmark::DoNotOptimize(writer.data());
    });
}

void BM_ProtocEncode(benchmark::State& state) {
    const pxrproto::PXRLocationRequest request = generated();
    std::string out;
    measure(state, [&] {
        out.clear();
        request.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_OursDecode(benchmark::State& state) {
    const std::string& bytes = encoded();
    measure(state, [&] {
        // A new message for each iteration: its construction and destruction belong to the
        // measured cost, as in BM_ProtocDecode, and no fields are left over from the previous
        // decode.
        PXRLocationRequest request;
        benchmark::DoNotOptimize(request.decode(bytes.data(), bytes.size()));
    });
}

void BM_ProtocDecode(benchmark::State& state) {
    const std::string& bytes = encoded();
    measure(state, [&] {
        pxrproto::PXRLocationRequest request;
        benchmark::DoNotOptimize(request.ParseFromString(bytes));
    });
}

BENCHMARK(BM_OursEncode)->UseRealTime();
BENCHMARK(BM_ProtocEncode)->UseRealTime();
BENCHMARK(BM_OursDecode)->UseRealTime();
BENCHMARK(BM_ProtocDecode)->UseRealTime();

} // namespace

// The four paths as named regions for callgrind (Benchmarks/pxr_instructions.sh counts the
// instructions of each where the processor's counter is not available).
extern "C" {
// Kept out of line, and with C linkage, so that a profiler finds the region under this plain name.
// The caller prepares the message, so the region covers the encoding loop and its writer, and
// dividing by count gives the cost per message.
__attribute__((noinline)) void pxr_ours_encode_region(const PXRLocationRequest& request, long count) {
    PB::Writer writer;
    for (long i = 0; i < count; ++i) {
        writer.clear();
        request.writeTo(writer);
        benchmark::DoNotOptimize(writer.data());
    }
}
__attribute__((noinline)) void pxr_protoc_encode_region(const pxrproto::PXRLocationRequest& request,
                                                        long count) {
    std::string out;
    for (long i = 0; i < count; ++i) {
        out.clear();
        request.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
}
__attribute__((noinline)) void pxr_ours_decode_region(const std::string& bytes, long count) {
    for (long i = 0; i < count; ++i) {
        PXRLocationRequest request;
        benchmark::DoNotOptimize(request.decode(bytes.data(), bytes.size()));
    }
}
// The bytes are encoded before the call, so the region holds just the construction, parsing and
// destruction of the messages.
__attribute__((noinline)) void pxr_protoc_decode_region(const std::string& bytes, long count) {
    for (long i = 0; i < count; ++i) {
        pxrproto::PXRLocationRequest request;
        benchmark::DoNotOptimize(request.ParseFromString(bytes));
    }
}
}

int main(int argc, char** argv) {
    // With --instructions=N the four regions run N times each and the program ends without timing
    // anything. This comes before the benchmark library sees the arguments.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--instructions=", 15) == 0) {
            // 15 is the length of the prefix, so the number starts right after the equals sign.
            // Text that is not a number gives 0, and the regions then loop zero times.
            const long count = std::strtol(argv[i] + 15, nullptr, 10);
            const PXRLocationRequest request = ours();
            const pxrproto::PXRLocationRequest other = generated();
            pxr_ours_encode_region(request, count);
            pxr_protoc_encode_region(other, count);
            pxr_ours_decode_region(encoded(), count);
            pxr_protoc_decode_region(encoded(), count);
            return 0;
        }
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    if (BenchmarkDetailsWanted()) {
        std::printf("unified query of 10 cells and 100 access points: %zu bytes\n", encoded().size());
        // A trial start and stop tells whether the counter can be used, so the reader learns why
        // the instruction figures are missing.
        InstructionCounter probe;
        probe.start();
        if (probe.stop() < 0)
            std::printf("instructions: no processor counter here (perf_event_open refused); time only\n");
    }
    return BenchmarkMain(
        argc, argv,
        {{"encoding, ours beside protoc's generated code", "BM_OursEncode", "BM_ProtocEncode"},
         {"decoding, ours beside protoc's generated code", "BM_OursDecode", "BM_ProtocDecode"}},
        {});
}
