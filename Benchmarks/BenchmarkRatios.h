#pragma once
// What the benchmark programs share: their main, which prints each figure as a ratio against its bare
// baseline measured in the same run, quiet, with every core busy and pinned to two cores, and the
// instruction regions that Benchmarks/instructions.sh counts.
//
// Timing (BenchmarkMain.cpp): a program run as usual drives runs of itself, one per condition and round
// (2 rounds of 3 repetitions by default: 6 repetitions of every benchmark per condition), the conditions
// taking turns, so that each meets the machine's spells as the others do:
//   quiet  the program alone;
//   busy   beside one thread per core of the driving process spinning at normal priority for the run;
//   cpus   pinned to two cores (`taskset -c 0,1`, or --cpus=LIST).
// Within a run the repetitions of all benchmarks (0.2 s each at least, unless --benchmark_min_time says
// otherwise) are interleaved in random order. A ratio is the median of the figure over the median of the
// baseline, for wall time and for CPU time (the process's, when a benchmark measures it: the work runs on
// other threads), every condition on one line; a percentile ratio does the same over samples that the
// benchmarks recorded (latencies). --conditions=LIST (quiet, busy, cpus, busy+cpus), --cpus=LIST and
// --rounds=N choose otherwise; Google Benchmark's flags go to every run (--benchmark_repetitions sets the
// repetitions of each).
//
// Instructions: `<bench> --instructions` runs each region once to warm up (unless it says otherwise) and
// then once more between a zeroing and a dump of callgrind's counters named after the region (all
// threads count), and prints what the script needs to divide the counts: "instructions-region <name>
// <operations>" and "instructions-ratio <figure> <baseline> <label>". Outside callgrind the counters are
// no-ops.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// A figure and its baseline, by benchmark function name ("BM_ProxyHop"). byInstructions false: the
// paths spend their time in the kernel, which callgrind does not see, so no instruction ratio.
struct BenchmarkRatio {
    const char* label;
    const char* figure;
    const char* baseline;
    bool byInstructions = true;
};

// A ratio of two sets of samples (seconds) that the benchmarks recorded with BenchmarkRecordSamples, at
// percentiles of each: the figure's and the baseline's (0.5: the median, 0.99: the p99).
struct BenchmarkPercentileRatio {
    const char* label;
    const char* figure;
    const char* baseline;
    std::vector<std::pair<double, double>> percentiles;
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

// How many runs of the program measure each condition, and how many repetitions of every benchmark
// each run makes (Google Benchmark's --benchmark_repetitions overrides the latter).
struct BenchmarkPlan {
    int rounds = 2;
    int repetitions = 3;
};

// The driver: unless this process is one of the runs it starts (or counts instructions, or lists the
// benchmarks), runs the program under every condition and prints the figures; returns the exit status
// then, -1 when this process is to measure. A program that prepares anything before BenchmarkMain calls it
// first, so that the driver prepares nothing; BenchmarkMain calls it with the default plan otherwise.
int BenchmarkDriveConditions(int argc, char** argv, BenchmarkPlan plan = {});

// Adds samples (seconds) to the set `name`; a percentile ratio takes those of every run of a condition.
void BenchmarkRecordSamples(const std::string& name, const std::vector<double>& samples);

// Whether this run prints the program's own details (a breakdown, a note): true in one run of the
// conditions, the first quiet one, whose output the driver shows after the ratios.
bool BenchmarkDetailsWanted();

// The value at percentile p (0 to 1) of the values, nearest rank; 0 when there are none.
double BenchmarkPercentile(std::vector<double> values, double p);

// The main of a benchmark program: Google Benchmark's flags, or --instructions. instructionRuns: how many
// callgrind runs instructions.sh takes the median of (1 for a program whose regions run on one thread:
// their counts do not vary).
int BenchmarkMain(int argc, char** argv, const std::vector<BenchmarkRatio>& ratios,
                  const std::vector<BenchmarkRegion>& regions, int instructionRuns = 5,
                  const std::vector<BenchmarkPercentileRatio>& percentiles = {});
