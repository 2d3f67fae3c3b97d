#pragma once
// What the benchmark programs share: their main, which prints each figure as a ratio against its bare
// baseline measured in the same run, and the instruction regions that Benchmarks/instructions.sh counts.
//
// Timing: every benchmark runs BenchmarkMain's default of 7 repetitions, interleaved in random order
// (--benchmark_repetitions overrides both), and the console shows the aggregates only; a ratio is the
// median of the figure over the median of the baseline, for wall time and for CPU time (the process's,
// when a benchmark measures it: the work runs on other threads). A single repetition gives its own
// times.
//
// Instructions: `<bench> --instructions` runs each region once to warm up (unless it says otherwise) and
// then once more between a zeroing and a dump of callgrind's counters named after the region (all
// threads count), and prints what the script needs to divide the counts: "instructions-region <name>
// <operations>" and "instructions-ratio <figure> <baseline> <label>". Outside callgrind the counters are
// no-ops.
#include <benchmark/benchmark.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VD_BENCH_COUNTERS_ZERO() CALLGRIND_ZERO_STATS
#define VD_BENCH_COUNTERS_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#else
#define VD_BENCH_COUNTERS_ZERO() ((void)0)
#define VD_BENCH_COUNTERS_DUMP(name) ((void)(name))
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// A figure and its baseline, by benchmark function name ("BM_ProxyHop"). byInstructions false: the
// paths spend their time in the kernel, which callgrind does not see, so no instruction ratio.
struct BenchmarkRatio {
    const char* label;
    const char* figure;
    const char* baseline;
    bool byInstructions = true;
};

// What one benchmark measures, runnable outside Google Benchmark: prepare and finish are not counted.
struct BenchmarkRegion {
    const char* name; // the benchmark function it stands for
    long operations;  // per pass
    std::function<void()> pass;
    std::function<void()> prepare = [] {};
    std::function<void()> finish = [] {};
    bool warmUp = true; // false: a pass is long and makes everything afresh anyway
};

// The common shape: a Path object (made once, kept for the process) whose batch() is one measured unit
// of operationsPerBatch operations; the benchmark runs batches, the region `batches` of them in one pass.
template <class Path> Path& BenchmarkPath() {
    static Path* sPath = new Path(); // never destroyed: its silos and threads live until the process ends
    return *sPath;
}

template <class Path> void BenchmarkBatches(benchmark::State& state, long operationsPerBatch) {
    Path& path = BenchmarkPath<Path>();
    for (auto _ : state)
        path.batch();
    state.SetItemsProcessed(state.iterations() * operationsPerBatch);
}

// Registers the timed benchmark `name` over Path's batches (wall time, and the process's CPU time) and
// returns the region that counts `batches` of them.
template <class Path>
BenchmarkRegion BenchmarkBatchRegion(const char* name, long operationsPerBatch, int batches) {
    benchmark::RegisterBenchmark(
        name,
        [operationsPerBatch](benchmark::State& state) { BenchmarkBatches<Path>(state, operationsPerBatch); })
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    return {name, operationsPerBatch * batches, [batches] {
                Path& path = BenchmarkPath<Path>();
                for (int i = 0; i < batches; ++i)
                    path.batch();
            }};
}

// The other common shape: a Path whose prepare() and finish() are not timed around a timed run() of
// `records` records, finish() setting `complete`. Registers the benchmark and returns its region.
template <class Path> BenchmarkRegion BenchmarkPreparedRegion(const char* name, long records) {
    benchmark::RegisterBenchmark(name,
                                 [records](benchmark::State& state) {
                                     Path path;
                                     for (auto _ : state) {
                                         state.PauseTiming();
                                         path.prepare();
                                         state.ResumeTiming();
                                         path.run();
                                         state.PauseTiming();
                                         path.finish();
                                         if (!path.complete)
                                             state.SkipWithError("not every record was stored");
                                         state.ResumeTiming();
                                     }
                                     state.SetItemsProcessed(state.iterations() * records);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
    static Path* path = new Path(); // the region's own, kept for the process like BenchmarkPath's
    return {name, records, [] { path->run(); }, [] { path->prepare(); }, [] { path->finish(); }, false};
}

// benchmark::Initialize with the repetitions of figures and baselines interleaved, so that both see the
// same machine load; false when an argument is not understood.
inline bool BenchmarkInitializeInterleaved(int& argc, char**& argv) {
    static std::vector<char*> args;
    args.assign(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = int(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

class BenchmarkRatioReporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double real = 0; // seconds per iteration
        double cpu = 0;
        int repetitions = 0;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations <= 0)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single)
                continue;
            // Every repetition runs the same number of iterations, so the median of the accumulated
            // times over the iterations is the median time per iteration.
            fTimes[run.run_name.function_name] = {run.real_accumulated_time / double(run.iterations),
                                                  run.cpu_accumulated_time / double(run.iterations),
                                                  int(median ? run.repetitions : 1)};
        }
    }

    // "ratio <label>: <wall> wall, <cpu> cpu (median of <n>; wall <figure> / <baseline> us per
    // iteration)", when both ran.
    void printRatio(const BenchmarkRatio& ratio) const {
        auto f = fTimes.find(ratio.figure);
        auto b = fTimes.find(ratio.baseline);
        if (f == fTimes.end() || b == fTimes.end() || b->second.real <= 0 || b->second.cpu <= 0)
            return;
        std::printf("ratio %s: %.2f wall, %.2f cpu (median of %d; wall %.1f / %.1f us, cpu %.1f / %.1f us "
                    "per iteration of %s / %s)\n",
                    ratio.label, f->second.real / b->second.real, f->second.cpu / b->second.cpu,
                    std::min(f->second.repetitions, b->second.repetitions), f->second.real * 1e6,
                    b->second.real * 1e6, f->second.cpu * 1e6, b->second.cpu * 1e6, ratio.figure,
                    ratio.baseline);
    }

    // The same for names as Google Benchmark prints them ("BM_X/repeats:7/real_time"): by function name.
    void printMedianRatio(const char* label, const std::string& figure, const std::string& baseline) const {
        const std::string f = figure.substr(0, figure.find('/')), b = baseline.substr(0, baseline.find('/'));
        printRatio({label, f.c_str(), b.c_str()});
    }

    // A benchmark's median (or single) times per iteration, by function name; null when it did not run.
    const Times* times(const std::string& function) const {
        auto found = fTimes.find(function);
        return found == fTimes.end() ? nullptr : &found->second;
    }

private:
    std::map<std::string, Times> fTimes;
};

inline int BenchmarkRunInstructionRegions(const std::vector<BenchmarkRegion>& regions,
                                          const std::vector<BenchmarkRatio>& ratios, int runs) {
    // How many runs the script takes the median of: threads interleave differently from run to run.
    std::printf("instructions-runs %d\n", runs);
    for (const BenchmarkRegion& region : regions) {
        if (region.warmUp) {
            region.prepare();
            region.pass(); // warm: threads started, caches filled, statements prepared
            region.finish();
        }
        region.prepare();
        VD_BENCH_COUNTERS_ZERO();
        region.pass();
        VD_BENCH_COUNTERS_DUMP(region.name);
        region.finish();
        std::printf("instructions-region %s %ld\n", region.name, region.operations);
    }
    for (const BenchmarkRatio& ratio : ratios)
        if (ratio.byInstructions)
            std::printf("instructions-ratio %s %s %s\n", ratio.figure, ratio.baseline, ratio.label);
    std::fflush(stdout);
    return 0;
}

// The main of a benchmark program: Google Benchmark's flags, or --instructions. instructionRuns: how many
// callgrind runs instructions.sh takes the median of (1 for a program whose regions run on one thread:
// their counts do not vary).
inline int BenchmarkMain(int argc, char** argv, const std::vector<BenchmarkRatio>& ratios,
                         const std::vector<BenchmarkRegion>& regions, int instructionRuns = 5) {
    bool instructions = false;
    bool repetitionsGiven = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--instructions") == 0) {
            instructions = true;
            continue;
        }
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0)
            repetitionsGiven = true;
        args.push_back(argv[i]);
    }
    if (instructions)
        return BenchmarkRunInstructionRegions(regions, ratios, instructionRuns);
    // Repetitions of the benchmarks interleaved in random order, so that a figure and its baseline meet
    // the same spells of load (a busy neighbour, the dispatch's spin learning) rather than one each.
    char repetitions[] = "--benchmark_repetitions=7";
    char interleaved[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    if (!repetitionsGiven)
        args.insert(args.begin() + 1, {repetitions, interleaved, aggregatesOnly});
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    BenchmarkRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    std::printf("\n"); // the console leaves its last colour reset at the start of the next line
    for (const BenchmarkRatio& ratio : ratios)
        reporter.printRatio(ratio);
    benchmark::Shutdown();
    return 0;
}
