// The activity log's record classes: 100,000 step-count containers (1000 distinct ones, as the step-count
// notifier builds them, encoded 100 times over) encoded through the generated classes' writeTo into one
// reused writer, beside a bare PB::Writer loop of the same fields from plain values, writing the same
// bytes. Building a container (one allocation for its payload) is left out of both: the figure is the
// encoding. BM_BuildAndEncode shows building and encoding together. Ratios are medians of several
// repetitions, wall and CPU time (target within 1.5x).
#include "Benchmarks/BenchmarkRatios.h"

#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALStepCount.h"
#include "Platform/PB/PBWriter.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int kContainers = 100000;
constexpr int kDistinct = 1000;

struct Step {
    double start;
    uint32_t count;
    double distance;
    uint32_t up, down;
    double pace;
};

Step step(int i) {
    return {800000000.0 + i * 2.56, uint32_t(i * 3 + 1), i * 2.1, uint32_t(i % 7), uint32_t(i % 5), 0.45 + (i % 9) * 0.01};
}

ALActivityLog container(const Step& s) {
    ALActivityLog log;
    log.setTimestamp(s.start);
    ALQJStepCountEntry& e = log.mutableStepCountData();
    e.setCount(s.count);
    e.setDistance(s.distance);
    e.setFloorsAscended(s.up);
    e.setFloorsDescended(s.down);
    e.setPace(s.pace);
    return log;
}

const std::vector<ALActivityLog>& containers() {
    static const auto* all = [] {
        auto* v = new std::vector<ALActivityLog>;
        for (int i = 0; i < kDistinct; ++i)
            v->push_back(container(step(i)));
        return v;
    }();
    return *all;
}

const std::vector<Step>& steps() {
    static const auto* all = [] {
        auto* v = new std::vector<Step>;
        for (int i = 0; i < kDistinct; ++i)
            v->push_back(step(i));
        return v;
    }();
    return *all;
}

size_t generated(PB::Writer& out) {
    const std::vector<ALActivityLog>& logs = containers();
    size_t total = 0;
    for (int i = 0; i < kContainers; ++i) {
        out.clear();
        logs[size_t(i % kDistinct)].writeTo(out);
        total += out.length();
    }
    return total;
}

size_t buildAndEncode(PB::Writer& out) {
    size_t total = 0;
    for (int i = 0; i < kContainers; ++i) {
        out.clear();
        container(step(i % kDistinct)).writeTo(out);
        total += out.length();
    }
    return total;
}

// One container's bytes written field by field.
void bareOne(PB::Writer& out, PB::Writer& inner, const Step& s) {
    inner.clear();
    inner.writeVarInt(static_cast<unsigned int>(s.count), 2);
    inner.write(s.distance, 3);
    inner.writeVarInt(static_cast<unsigned int>(s.up), 4);
    inner.writeVarInt(static_cast<unsigned int>(s.down), 5);
    inner.write(s.pace, 6);
    inner.write(false, 8);
    out.clear();
    out.write(s.start, 1);
    out.varint((7 << 3) | 2);
    out.varint(inner.length());
    out.appendBytes(inner.data(), inner.length());
}

size_t bare(PB::Writer& out, PB::Writer& inner) {
    const std::vector<Step>& all = steps();
    size_t total = 0;
    for (int i = 0; i < kContainers; ++i) {
        bareOne(out, inner, all[size_t(i % kDistinct)]);
        total += out.length();
    }
    return total;
}

void BM_GeneratedStepCountContainers(benchmark::State& state) {
    PB::Writer out;
    for (auto _ : state)
        benchmark::DoNotOptimize(generated(out));
    state.SetItemsProcessed(state.iterations() * kContainers);
}

void BM_BareStepCountWriter(benchmark::State& state) {
    PB::Writer out, inner;
    for (auto _ : state)
        benchmark::DoNotOptimize(bare(out, inner));
    state.SetItemsProcessed(state.iterations() * kContainers);
}

void BM_BuildAndEncode(benchmark::State& state) {
    PB::Writer out;
    for (auto _ : state)
        benchmark::DoNotOptimize(buildAndEncode(out));
    state.SetItemsProcessed(state.iterations() * kContainers);
}

BENCHMARK(BM_BuildAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GeneratedStepCountContainers)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BareStepCountWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The two loops must write the same bytes, or the ratio compares different work.
bool sameBytes() {
    PB::Writer a, b, inner;
    for (int i : {0, 1, kDistinct - 1}) {
        const Step s = step(i);
        a.clear();
        container(s).writeTo(a);
        bareOne(b, inner, s);
        if (a.length() != b.length() || std::memcmp(a.data(), b.data(), a.length()) != 0)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) {
        const bool same = sameBytes();
        std::printf("%s\n", same ? "same bytes" : "the loops write different bytes");
        return same ? 0 : 1;
    }
    containers(), steps(); // made before the timing
    return BenchmarkMain(
        argc, argv,
        {{"step-count containers, 100,000 through the generated classes (target within 1.5x)",
          "BM_GeneratedStepCountContainers", "BM_BareStepCountWriter"}},
        {{"BM_GeneratedStepCountContainers", kContainers, [] {
              PB::Writer out;
              benchmark::DoNotOptimize(generated(out));
          }},
         {"BM_BareStepCountWriter", kContainers, [] {
              PB::Writer out, inner;
              benchmark::DoNotOptimize(bare(out, inner));
          }}},
        1);
}
