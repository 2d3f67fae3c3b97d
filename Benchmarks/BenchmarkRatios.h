#pragma once
// The reporter of the benchmark programs: prints as usual and keeps each run's real time per iteration,
// so that a program can print each figure as a ratio against its bare baseline measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                fTimes[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
            // With --benchmark_repetitions, the medians (aggregates report per-iteration times).
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                fMedianReal[run.run_name.str()] = run.real_accumulated_time;
                fMedianCpu[run.run_name.str()] = run.cpu_accumulated_time;
            }
        }
    }

    // "ratio <label>: wall <w> cpu <c> (<figure> / <baseline>, medians of <n> repetitions)", from the
    // medians when the program ran with repetitions, else from the single runs (wall only).
    void printMedianRatio(const char* label, const std::string& figure, const std::string& baseline,
                          int repetitions) const {
        auto fr = fMedianReal.find(figure), br = fMedianReal.find(baseline);
        auto fc = fMedianCpu.find(figure), bc = fMedianCpu.find(baseline);
        if (fr == fMedianReal.end() || br == fMedianReal.end() || br->second <= 0 || bc->second <= 0) {
            printRatio(label, figure, baseline);
            return;
        }
        std::printf("ratio %s: wall %.2f cpu %.2f (%s / %s, medians of %d repetitions)\n", label,
                    fr->second / br->second, fc->second / bc->second, figure.c_str(), baseline.c_str(),
                    repetitions);
    }

    // "ratio <label>: <figure / baseline> (<figure> / <baseline>)", when both ran.
    void printRatio(const char* label, const std::string& figure, const std::string& baseline) const {
        auto f = fTimes.find(figure);
        auto b = fTimes.find(baseline);
        if (f == fTimes.end() || b == fTimes.end() || b->second <= 0)
            return;
        std::printf("ratio %s: %.2f (%s / %s)\n", label, f->second / b->second, figure.c_str(),
                    baseline.c_str());
    }

private:
    std::map<std::string, double> fTimes;
    std::map<std::string, double> fMedianReal;
    std::map<std::string, double> fMedianCpu;
};
