#pragma once
// The reporter of the benchmark programs: prints as usual and keeps each run's real time per iteration,
// so that a program can print each figure as a ratio against its bare baseline measured in the same run.
// Benchmarks run with repetitions also keep every repetition's real and CPU time, for ratios of medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class BenchmarkRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                fTimes[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
                fRepetitions[run.benchmark_name()].push_back(
                    {run.real_accumulated_time / double(run.iterations),
                     run.cpu_accumulated_time / double(run.iterations)});
            }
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

    // "ratio <label>: <median wall ratio> wall, <median CPU ratio> cpu (<n> repetitions; ...)": the
    // medians over the repetitions of each, when both ran.
    void printMedianRatio(const char* label, const std::string& figure, const std::string& baseline) const {
        auto f = fRepetitions.find(figure);
        auto b = fRepetitions.find(baseline);
        if (f == fRepetitions.end() || b == fRepetitions.end())
            return;
        double fWall = median(f->second, &Times::real), bWall = median(b->second, &Times::real);
        double fCpu = median(f->second, &Times::cpu), bCpu = median(b->second, &Times::cpu);
        if (bWall <= 0 || bCpu <= 0)
            return;
        std::printf("ratio %s: %.2f wall, %.2f cpu (medians of %zu and %zu repetitions: %s / %s)\n", label,
                    fWall / bWall, fCpu / bCpu, f->second.size(), b->second.size(), figure.c_str(),
                    baseline.c_str());
    }

private:
    struct Times {
        double real;
        double cpu;
    };
    static double median(std::vector<Times> times, double Times::*field) {
        std::sort(times.begin(), times.end(),
                  [field](const Times& a, const Times& b) { return a.*field < b.*field; });
        size_t n = times.size();
        return n % 2 ? times[n / 2].*field : (times[n / 2 - 1].*field + times[n / 2].*field) / 2;
    }

    std::map<std::string, double> fTimes;
    std::map<std::string, std::vector<Times>> fRepetitions;
};
