// The benchmark programs' main (BenchmarkRatios.h): the driver that runs a program once per condition and
// round and prints its figures side by side, the run it starts, and the instruction regions.
//
// A run is this program again with --bench-report-fd=N: it measures with the repetitions of all its
// benchmarks interleaved and writes what it measured to that descriptor, one item a line (the driver's
// own format, nothing else reads it):
//   ratio <figure> <baseline> <label>
//   percentiles <figure> <baseline> <figure's>:<baseline's>,... <label>
//   time <benchmark> <wall> <cpu>            seconds per iteration, one line per repetition
//   samples <name> <seconds>...
//   error <benchmark> <message>
// Its standard output (the program's own details) goes to a file that the driver shows for the run that
// was asked for details (--bench-details), or for a run that failed.
#include "Benchmarks/BenchmarkRatios.h"
#include "Tools/busy-cores/BusyCores.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Inside Valgrind these send requests to the Callgrind tool, and in a plain run they do next to
// nothing, so the same binary serves for timing and for instruction counting.
#define VD_BENCH_COUNTERS_ZERO() CALLGRIND_ZERO_STATS
#define VD_BENCH_COUNTERS_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#else
// Without the header the regions still run and print their lines, but no counters are zeroed or
// dumped. The cast of name keeps the macro's argument used.
#define VD_BENCH_COUNTERS_ZERO() ((void)0)
#define VD_BENCH_COUNTERS_DUMP(name) ((void)(name))
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

constexpr const char* kReportFdFlag = "--bench-report-fd=";
constexpr const char* kDetailsFlag = "--bench-details";

// The sign also tells the process its role: below 0 it is the driver, a listing or an instruction
// run, and from 0 on it is a run that must report to this descriptor.
int gReportFd = -1;    // a run the driver started writes its report here
bool gDetails = false; // the run asked for the program's details

// Guards the map below, both while BenchmarkRecordSamples appends to it and while BenchmarkMain
// copies it into the report.
std::mutex gSamplesMutex;
std::map<std::string, std::vector<double>>& recordedSamples() {
    // Made at the first call and never deleted, so a thread that still records while the process
    // exits finds the map alive.
    static auto* samples = new std::map<std::string, std::vector<double>>(); // kept for the process
    return *samples;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The listing flag is matched by its prefix because it may carry a value such as =true; --help has
// to match whole.
bool isListing(const char* arg) {
    return startsWith(arg, "--benchmark_list_tests") || std::strcmp(arg, "--help") == 0;
}

// The flags of a run the driver started; true when this process is one.
bool takeRunFlag(const char* arg) {
    if (startsWith(arg, kReportFdFlag)) {
        gReportFd = std::atoi(arg + std::strlen(kReportFdFlag));
        // The descriptor arrives without close-on-exec, since it had to survive the start of this
        // run. The driver reads until the last write end is closed, so a child process that
        // inherited this one and outlived the run would keep the driver waiting.
        fcntl(gReportFd, F_SETFD, FD_CLOEXEC); // the processes this run starts keep no end of the pipe
        return true;
    }
    if (std::strcmp(arg, kDetailsFlag) == 0) {
        gDetails = true;
        return true;
    }
    return false;
}

// A pipe may accept only part of a long text, so the loop goes on from where the last write
// stopped. An interrupted write is repeated; any other error ends the loop with the rest
// unwritten.
void writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Ten significant digits, with no trailing zeros: 0.95 stays "0.95". The driver parses the text
// back into a double, so times keep about ten digits on their way through the pipe.
std::string number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Keeps every repetition's times per iteration and every error, and shows nothing: the driver does.
class RunReporter : public benchmark::BenchmarkReporter {
public:
    // Google Benchmark runs nothing when this returns false.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the library also passes in its aggregates (mean, median,
            // deviation). They are skipped so that the driver takes its medians from single
            // repetitions alone.
            if (run.run_type != Run::RT_Iteration)
                continue;
            // The function's bare name, without suffixes such as "/real_time" that the
            // registration adds, so that it equals the names given in the ratio tables. Variants
            // of one function with different arguments would share one name here.
            const std::string& name = run.run_name.function_name;
            // A repetition gives either an error line or a time line. The accumulated times are
            // seconds over all iterations, hence the division: 0.2 s over 50 iterations is written
            // as 0.004.
            if (run.error_occurred)
                fReport += "error " + name + " " + run.error_message + "\n";
            else if (run.iterations > 0)
                fReport += "time " + name + " " + number(run.real_accumulated_time / double(run.iterations)) +
                           " " + number(run.cpu_accumulated_time / double(run.iterations)) + "\n";
        }
    }
    std::string fReport;
};

int runInstructionRegions(const std::vector<BenchmarkRegion>& regions,
                          const std::vector<BenchmarkRatio>& ratios, int runs) {
    // How many runs the script takes the median of: threads interleave differently from run to run.
    std::printf("instructions-runs %d\n", runs);
    for (const BenchmarkRegion& region : regions) {
        // The warm-up goes through the same prepare, pass and finish as the counted round, so the
        // counted pass starts from a freshly prepared state but with warm caches.
        if (region.warmUp) {
            region.prepare();
            region.pass(); // warm: threads started, caches filled, statements prepared
            region.finish();
        }
        region.prepare();
        // The counters are zeroed after prepare and dumped before finish, so the dump under the
        // region's name holds the pass alone. Moving either line would count setup or teardown as
        // work.
        VD_BENCH_COUNTERS_ZERO();
        region.pass();
        VD_BENCH_COUNTERS_DUMP(region.name);
        region.finish();
        // The operation count goes out beside the name so that a region's instructions can be
        // divided into a figure per operation.
        std::printf("instructions-region %s %ld\n", region.name, region.operations);
    }
    // Only ratios marked byInstructions are announced here; the others are meaningful in time
    // alone as far as this output goes.
    for (const BenchmarkRatio& ratio : ratios)
        if (ratio.byInstructions)
            std::printf("instructions-ratio %s %s %s\n", ratio.figure, ratio.baseline, ratio.label);
    std::fflush(stdout);
    return 0;
}

// ---- the driver ----

struct Condition {
    // Both false is the quiet condition. The two combine freely: busy and pinned together put the
    // spinning threads on the pinned cores.
    bool busy = false;
    bool pinned = false;
};

struct Measured {                                         // everything the runs of one condition measured
    // takeReport adds to wall and cpu together, so both maps have the same keys and equally long
    // vectors. The printing code relies on this when it looks a name up in wall and then reads cpu
    // without a check.
    std::map<std::string, std::vector<double>> wall, cpu; // per repetition, seconds per iteration
    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, int> errors; // "<benchmark>: <message>", how often
};

// What to divide by what, as the measuring run declares it in its report. The driver keeps the
// definitions of the first run that succeeds, since each run sends them again.
struct Definitions {
    struct Ratio {
        std::string label, figure, baseline;
    };
    struct Percentiles {
        std::string label, figure, baseline;
        // Pairs of fractions, the figure's first and the baseline's second; they may differ, as
        // when a median is set against a p99.
        std::vector<std::pair<double, double>> at;
    };
    std::vector<Ratio> ratios;
    std::vector<Percentiles> percentiles;
};

// By nearest rank, so the result is a measured value and not a mean of two: for 1, 2, 3, 4 it is
// 2, not 2.5.
double median(std::vector<double> values) {
    return BenchmarkPercentile(std::move(values), 0.5);
}

// Picks the unit by size, then the decimals so that about three digits show: 0.000123 s becomes
// "123 us", 0.0456 s "45.6 ms" and 0.00789 s "7.89 ms".
std::string formatTime(double seconds) {
    const char* unit = "s";
    double value = seconds;
    if (seconds < 1e-6) {
        value = seconds * 1e9;
        unit = "ns";
    } else if (seconds < 1e-3) {
        value = seconds * 1e6;
        unit = "us";
    } else if (seconds < 1) {
        value = seconds * 1e3;
        unit = "ms";
    }
    char text[40];
    std::snprintf(text, sizeof text,
                  value >= 100  ? "%.0f %s"
                  : value >= 10 ? "%.1f %s"
                                : "%.2f %s",
                  value, unit);
    return text;
}

// 0.5 gives "median", 0.99 "p99" and 0.999 "p99.9".
std::string percentileName(double p) {
    if (p == 0.5)
        return "median";
    char text[16];
    std::snprintf(text, sizeof text, "p%g", p * 100);
    return text;
}

// Commas separate conditions and plus signs join the parts of one, so "quiet,busy+cpus" gives two.
// "quiet" stands only alone: "quiet+busy" is refused, and so are an unknown word, an empty item
// and an empty list. On false, out may already hold the items before the bad one.
bool parseConditions(const std::string& text, std::vector<Condition>& out) {
    std::stringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        Condition condition;
        if (item != "quiet") {
            std::stringstream parts(item);
            for (std::string part; std::getline(parts, part, '+');) {
                if (part == "busy")
                    condition.busy = true;
                else if (part == "cpus")
                    condition.pinned = true;
                else
                    return false;
            }
            if (!condition.busy && !condition.pinned)
                return false;
        }
        out.push_back(condition);
    }
    return !out.empty();
}

// A list as taskset takes it ("0,1", "0-3,6"), each core one this process may run on.
bool parseCpus(const std::string& text, const cpu_set_t& allowed, cpu_set_t& out) {
    CPU_ZERO(&out);
    std::stringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        char* end = nullptr;
        const long first = std::strtol(item.c_str(), &end, 10);
        // A single core is a range of one: "0-3,6" is read as 0 to 3 and then 6 to 6.
        long last = first;
        if (end == item.c_str())
            return false;
        // strtol leaves end at the first character it did not take. If it has not moved there was
        // no number, so "-3" after a dash and "2-" are both caught by these checks or by the range
        // check below.
        if (*end == '-') {
            const char* from = end + 1;
            last = std::strtol(from, &end, 10);
            if (end == from)
                return false;
        }
        // Checked before the loop, because CPU_ISSET and CPU_SET need an index below CPU_SETSIZE.
        // Text left over after the number and a falling range such as "3-1" are refused too.
        if (*end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE)
            return false;
        for (long cpu = first; cpu <= last; ++cpu) {
            // A core outside the process's affinity mask refuses the whole list rather than being
            // dropped, so the set holds exactly the cores that were named. A core named twice
            // counts once.
            if (!CPU_ISSET(cpu, &allowed))
                return false;
            CPU_SET(cpu, &out);
        }
    }
    return CPU_COUNT(&out) > 0;
}

struct RunResult {
    // The run's exit status, 128 plus the signal's number if a signal ended it, or 127 if it could
    // not be set up or started; output then holds the reason.
    int status = 0;
    std::string report;
    std::string output;
};

// Starts the command with the report's pipe and its standard output in a file; waits for it.
RunResult runCommand(const std::vector<std::string>& command) {
    RunResult result;
    int pipeFds[2];
    char outTemplate[] = "/tmp/vantaged-bench-run-XXXXXX";
    // Standard output goes to a file, not a second pipe: the driver reads only the report while
    // the run works, and a second pipe left unread would fill up and block the run.
    const int out = mkostemp(outTemplate, O_CLOEXEC);
    if (pipe2(pipeFds, O_CLOEXEC) != 0 || out < 0) {
        result.status = 127;
        result.output = std::string("cannot make the run's pipe or file: ") + std::strerror(errno) + "\n";
        return result;
    }
    // The name goes at once and the file lives on until its last descriptor is closed, so nothing
    // is left in /tmp even if the driver is killed from here on.
    unlink(outTemplate);
    // The run's end of the pipe without close-on-exec, under a number of its own (above the standard ones).
    const int reportFd = fcntl(pipeFds[1], F_DUPFD, 10);
    close(pipeFds[1]);
    std::vector<std::string> args = command;
    args.push_back(kReportFdFlag + std::to_string(reportFd));
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here until the
    // process has been started.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made on standard output has no close-on-exec, while out itself closes in the child.
    // Standard error is left alone and goes where the driver's goes.
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    pid_t pid = -1;
    // The "p" form searches PATH, which "taskset" needs. It returns the error number instead of
    // setting errno, hence strerror(spawned) below.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The driver must give up its own write end before it reads; otherwise read would never see
    // the end of the pipe and the loop below would not finish.
    close(reportFd);
    if (spawned != 0) {
        close(pipeFds[0]);
        close(out);
        result.status = 127;
        result.output = "cannot start " + command[0] + ": " + std::strerror(spawned) + "\n";
        return result;
    }
    char buffer[65536];
    for (;;) {
        // The pipe is drained before waitpid. The other order could deadlock: a report larger than
        // the pipe's buffer blocks the run in write while the driver waits for it to exit.
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.report.append(buffer, size_t(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A run ended by signal 9 gives 137, as a shell would report it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The run wrote through a copy of this descriptor, and copies share one file offset, so it now
    // stands at the end of the output.
    lseek(out, 0, SEEK_SET);
    for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;)
        result.output.append(buffer, size_t(n));
    close(out);
    return result;
}

// Adds one run's report to its condition's figures; values from later rounds are appended to those
// of earlier ones. Each line is split at white space, with kind and name first. Lines of an
// unknown kind are skipped, and so are definitions when define is false.
void takeReport(const std::string& report, Measured& measured, Definitions& definitions, bool define) {
    std::stringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        std::stringstream in(line);
        std::string kind, name;
        in >> kind >> name;
        if (kind == "time") {
            double wall = 0, cpu = 0;
            // Both numbers must parse before either is kept, so that wall and cpu stay equally
            // long.
            if (in >> wall >> cpu) {
                measured.wall[name].push_back(wall);
                measured.cpu[name].push_back(cpu);
            }
        } else if (kind == "samples") {
            auto& samples = measured.samples[name];
            for (double value; in >> value;)
                samples.push_back(value);
        } else if (kind == "error") {
            std::string message;
            // Messages and labels contain spaces, so they come last on their line and are read to
            // its end; std::ws first drops the blank before them.
            std::getline(in >> std::ws, message);
            ++measured.errors[name + ": " + message];
        } else if (kind == "ratio" && define) {
            Definitions::Ratio ratio;
            ratio.figure = name;
            in >> ratio.baseline;
            std::getline(in >> std::ws, ratio.label);
            definitions.ratios.push_back(ratio);
        } else if (kind == "percentiles" && define) {
            Definitions::Percentiles ratio;
            ratio.figure = name;
            std::string at;
            in >> ratio.baseline >> at;
            std::getline(in >> std::ws, ratio.label);
            std::stringstream pairs(at);
            for (std::string pair; std::getline(pairs, pair, ',');) {
                // For "0.5:0.99", atof stops at the colon and gives 0.5, and the second call
                // starts behind the colon and gives 0.99. A piece without a colon is skipped.
                const size_t colon = pair.find(':');
                if (colon != std::string::npos)
                    ratio.at.emplace_back(std::atof(pair.c_str()), std::atof(pair.c_str() + colon + 1));
            }
            definitions.percentiles.push_back(ratio);
        }
    }
}

class Driver {
public:
    std::string program;
    std::string cpusText = "0,1";
    cpu_set_t allowed{}, cpus{};
    std::vector<Condition> conditions;
    // Parallel to conditions: measured[i] holds what the runs of conditions[i] gave.
    // BenchmarkDriveConditions resizes it once the conditions are parsed.
    std::vector<Measured> measured;
    Definitions definitions;

    std::string name(const Condition& condition) const {
        if (condition.busy && condition.pinned)
            return "busy on cpus " + cpusText;
        if (condition.pinned)
            return "cpus " + cpusText;
        return condition.busy ? "busy" : "quiet";
    }
    // One spinning thread per core that the run may use: with the cores "0,1" that is two when
    // pinned, and otherwise the number of cores in the process's own mask.
    int spinners(const Condition& condition) const {
        return condition.pinned ? CPU_COUNT(&cpus) : CPU_COUNT(&allowed);
    }
    std::string describe(const Condition& condition) const {
        std::string text = name(condition);
        if (condition.busy)
            text += " (" + std::to_string(spinners(condition)) + " threads spinning, one per core" +
                    (condition.pinned ? ", pinned there too" : "") + ")";
        if (condition.pinned)
            text += " (taskset -c " + cpusText + ")";
        return text;
    }

    void printTable() const {
        std::vector<std::string> benchmarks;
        // Collects the names over all conditions, since a benchmark may have times in one and only
        // errors in another; its missing cells are printed as "-".
        for (const Measured& m : measured)
            for (const auto& [benchmark, times] : m.wall)
                if (std::find(benchmarks.begin(), benchmarks.end(), benchmark) == benchmarks.end())
                    benchmarks.push_back(benchmark);
        std::sort(benchmarks.begin(), benchmarks.end());
        size_t width = std::strlen("benchmark, median per iteration");
        for (const std::string& benchmark : benchmarks)
            width = std::max(width, benchmark.size());
        std::printf("%-*s", int(width), "");
        for (const Condition& condition : conditions)
            std::printf("  %-24s", name(condition).c_str());
        std::printf("\n%-*s", int(width), "benchmark, median per iteration");
        for (size_t i = 0; i < conditions.size(); ++i)
            std::printf("  %-12s%-12s", "wall", "cpu");
        std::printf("\n");
        for (const std::string& benchmark : benchmarks) {
            std::printf("%-*s", int(width), benchmark.c_str());
            for (const Measured& m : measured) {
                auto wall = m.wall.find(benchmark), cpu = m.cpu.find(benchmark);
                if (wall == m.wall.end())
                    std::printf("  %-12s%-12s", "-", "-");
                else
                    std::printf("  %-12s%-12s", formatTime(median(wall->second)).c_str(),
                                formatTime(median(cpu->second)).c_str());
            }
            std::printf("\n");
        }
    }

    void printRatios() const {
        for (const Definitions::Ratio& ratio : definitions.ratios) {
            std::string line = "ratio " + ratio.label + ": ", detail;
            // SIZE_MAX stands for "no condition had both sides"; the closing bracket with medians
            // and times is then left out.
            size_t fewest = SIZE_MAX;
            for (size_t i = 0; i < conditions.size(); ++i) {
                const Measured& m = measured[i];
                auto fw = m.wall.find(ratio.figure), bw = m.wall.find(ratio.baseline);
                if (i > 0)
                    line += "; ";
                line += name(conditions[i]) + " ";
                if (fw == m.wall.end() || bw == m.wall.end()) {
                    line += "-";
                    continue;
                }
                const double figureWall = median(fw->second), baseWall = median(bw->second);
                // at() throws on a missing name, but the wall lookups above have already found
                // both, and wall and cpu are filled together.
                const double figureCpu = median(m.cpu.at(ratio.figure)),
                             baseCpu = median(m.cpu.at(ratio.baseline));
                char text[80];
                // A baseline of zero prints the ratio as 0 rather than dividing by it.
                std::snprintf(text, sizeof text, "%.2f wall, %.2f cpu",
                              baseWall > 0 ? figureWall / baseWall : 0,
                              baseCpu > 0 ? figureCpu / baseCpu : 0);
                line += text;
                // The smallest number of repetitions on either side in any condition, so the line
                // does not claim more than its weakest median rests on.
                fewest = std::min({fewest, fw->second.size(), bw->second.size()});
                // The absolute times shown are those of the first condition that has both sides;
                // the other conditions show their ratios only.
                if (detail.empty())
                    detail = name(conditions[i]) + " wall " + formatTime(figureWall) + " / " +
                             formatTime(baseWall) + ", cpu " + formatTime(figureCpu) + " / " +
                             formatTime(baseCpu) + " per iteration of " + ratio.figure + " / " +
                             ratio.baseline;
            }
            if (fewest != SIZE_MAX)
                line += " (medians of " + std::to_string(fewest) + " repetitions; " + detail + ")";
            std::printf("%s\n", line.c_str());
        }
    }

    void printPercentiles() const {
        for (const Definitions::Percentiles& ratio : definitions.percentiles) {
            std::string line = "ratio " + ratio.label + ": ", detail, counts;
            for (size_t i = 0; i < conditions.size(); ++i) {
                const Measured& m = measured[i];
                auto f = m.samples.find(ratio.figure), b = m.samples.find(ratio.baseline);
                if (i > 0)
                    line += "; ";
                line += name(conditions[i]);
                if (f == m.samples.end() || b == m.samples.end() || f->second.empty() || b->second.empty()) {
                    line += " -";
                    continue;
                }
                std::string values;
                for (size_t k = 0; k < ratio.at.size(); ++k) {
                    const auto [fp, bp] = ratio.at[k];
                    // Each side is ranked on its own samples, so figure and baseline may have
                    // different numbers of samples.
                    const double figure = BenchmarkPercentile(f->second, fp);
                    const double baseline = BenchmarkPercentile(b->second, bp);
                    // Equal fractions give one name such as "p99", different ones both, such as
                    // "median/p99" with the figure's first.
                    const std::string label =
                        fp == bp ? percentileName(fp) : percentileName(fp) + "/" + percentileName(bp);
                    char text[80];
                    std::snprintf(text, sizeof text, "%s %s %.2f", k ? "," : "", label.c_str(),
                                  baseline > 0 ? figure / baseline : 0);
                    line += text;
                    values +=
                        (k ? ", " : "") + label + " " + formatTime(figure) + " / " + formatTime(baseline);
                }
                // How many samples waited a millisecond or more (a scheduler tick behind another thread,
                // mostly): the p99 of a few hundred is decided by two or three of them.
                auto overMs = [](const std::vector<double>& v) {
                    return std::to_string(std::count_if(v.begin(), v.end(), [](double x) { return x >= 1e-3; }));
                };
                if (f->second.size() >= 20 && b->second.size() >= 20) // latencies, not a few CPU figures
                    values += ", over 1 ms " + overMs(f->second) + " / " + overMs(b->second);
                // Every condition's own times: a ratio alone hides which side moved.
                detail += (detail.empty() ? "" : "; ") + name(conditions[i]) + " " + values;
                // Only the first condition with samples on both sides gives the counts, which are
                // printed once at the end of the line. They are set in the same pass as detail, so
                // a line with detail has counts too.
                if (counts.empty())
                    counts = std::to_string(f->second.size()) + " / " + std::to_string(b->second.size()) +
                             " samples of " + ratio.figure + " / " + ratio.baseline;
            }
            if (!detail.empty())
                line += " (" + detail + "; " + counts + ")";
            std::printf("%s\n", line.c_str());
        }
    }

    void printErrors() const {
        for (size_t i = 0; i < conditions.size(); ++i)
            for (const auto& [error, times] : measured[i].errors)
                std::printf("%s, %s: %s (%d repetitions)\n", program.c_str(), name(conditions[i]).c_str(),
                            error.c_str(), times);
    }
};

void printUsage(const char* program) {
    static bool printed = false; // a program that drives first reaches here twice
    // exchange sets the flag and returns its old value, so the first call prints and later ones
    // return. With --help the program's own call of BenchmarkDriveConditions returns -1, and
    // BenchmarkMain then calls it again.
    if (std::exchange(printed, true))
        return;
    std::printf("%s: each ratio measured quiet, with every core busy and pinned to two cores\n"
                "  --conditions=LIST  of quiet, busy, cpus, busy+cpus (default quiet,busy,cpus)\n"
                "  --cpus=LIST        the cores of cpus, as taskset -c takes them (default 0,1)\n"
                "  --rounds=N         runs of each condition, taking turns (default 2)\n"
                "  --instructions     the instruction regions, for Benchmarks/instructions.sh\n"
                "Google Benchmark's flags go to every run:\n\n",
                program);
    std::fflush(stdout);
}

} // namespace

// Calls with the same name add up to one series. The name has to be free of white space, because
// the report's line is split there. Callable from several threads.
void BenchmarkRecordSamples(const std::string& name, const std::vector<double>& samples) {
    std::lock_guard<std::mutex> guard(gSamplesMutex);
    auto& all = recordedSamples()[name];
    all.insert(all.end(), samples.begin(), samples.end());
}

// True unless this is a run of the driver's without the details flag. It depends on the flags
// having been read: before that, gReportFd is still -1 and the answer is true.
bool BenchmarkDetailsWanted() {
    return gReportFd < 0 || gDetails;
}

// Nearest rank: the smallest sample that at least the share p of all samples does not exceed. Five
// values at p 0.5 give ceil(2.5) = 3, so the third smallest, index 2. A p of 0 gives the smallest
// value, 1 the largest, and an empty vector 0. The vector is a copy, so sorting leaves the
// caller's order alone.
double BenchmarkPercentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p * double(values.size()));
    const size_t index = rank < 1 ? 0 : std::min(values.size() - 1, size_t(rank) - 1);
    return values[index];
}

// Returns -1 when this process should go on itself (a started run, a listing, --help or the
// instruction regions), else an exit status after driving every condition. A program with costly
// data calls it first in main, so that the driver never builds what only the runs need.
int BenchmarkDriveConditions(int argc, char** argv, BenchmarkPlan plan) {
    Driver driver;
    const std::string programPath = argv[0];
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    driver.program = programPath.substr(programPath.rfind('/') + 1);
    std::string conditionsText = "quiet,busy,cpus";
    int rounds = plan.rounds;
    int repetitions = plan.repetitions;
    bool repetitionsGiven = false, minTimeGiven = false;
    std::vector<std::string> passed;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // One run flag settles that this is a started run. The arguments after it are still
        // searched, because the details flag comes before the descriptor's and both must be taken.
        if (takeRunFlag(arg)) {
            for (int k = i + 1; k < argc; ++k)
                takeRunFlag(argv[k]);
            return -1;
        }
        if (startsWith(arg, "--instructions") || isListing(arg)) {
            if (std::strcmp(arg, "--help") == 0)
                printUsage(driver.program.c_str());
            return -1;
        }
        if (startsWith(arg, "--conditions="))
            conditionsText = arg + std::strlen("--conditions=");
        else if (startsWith(arg, "--cpus="))
            driver.cpusText = arg + std::strlen("--cpus=");
        else if (startsWith(arg, "--rounds="))
            rounds = std::atoi(arg + std::strlen("--rounds="));
        else {
            minTimeGiven = minTimeGiven || startsWith(arg, "--benchmark_min_time");
            if (startsWith(arg, "--benchmark_repetitions=")) {
                repetitionsGiven = true;
                // Parsed only for the header line; the argument itself is passed on to the runs as
                // it was given.
                repetitions = std::atoi(arg + std::strlen("--benchmark_repetitions="));
            }
            passed.push_back(arg);
        }
    }
    // The fallback numbers the cores from 0. hardware_concurrency may return 0, hence the least
    // value of 1.
    if (sched_getaffinity(0, sizeof driver.allowed, &driver.allowed) != 0) {
        CPU_ZERO(&driver.allowed);
        for (unsigned cpu = 0; cpu < std::max(1u, std::thread::hardware_concurrency()); ++cpu)
            CPU_SET(cpu, &driver.allowed);
    }
    // This also catches a --rounds that is no number, since atoi then gives 0. Nothing has been
    // started yet at this point.
    if (!parseConditions(conditionsText, driver.conditions) || rounds < 1 ||
        !parseCpus(driver.cpusText, driver.allowed, driver.cpus)) {
        std::fprintf(
            stderr,
            "%s: --conditions takes quiet, busy, cpus or busy+cpus, --rounds a count, --cpus cores this "
            "process may run on (as taskset -c takes them)\n",
            driver.program.c_str());
        return 2;
    }
    if (!repetitionsGiven)
        passed.push_back("--benchmark_repetitions=" + std::to_string(repetitions));
    // A repetition of 0.2 s rather than Google Benchmark's 0.5: three conditions cost the time of one.
    if (!minTimeGiven)
        passed.push_back("--benchmark_min_time=0.2");
    driver.measured.resize(driver.conditions.size());
    // The executable's real path, so that the runs start the same file even if argv[0] is a bare
    // name or a relative path. readlink adds no terminating zero, so the string is built from the
    // length; if it fails, argv[0] is used.
    const std::string self = [&] {
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        return n > 0 ? std::string(path, size_t(n)) : programPath;
    }();

    std::string header;
    for (const Condition& condition : driver.conditions)
        header += (header.empty() ? "" : ", ") + driver.describe(condition);
    // Read before the first run, so the figure shows the load the machine already had and not the
    // driver's own spinning threads. It stays 0 where the file cannot be read.
    double load = 0;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = 0;
        std::fclose(file);
    }
    std::printf("%s: %s; %d round%s of %d interleaved repetitions each, the conditions taking turns; load "
                "average %.2f on %d cores at the start\n",
                driver.program.c_str(), header.c_str(), rounds, rounds == 1 ? "" : "s", repetitions, load,
                CPU_COUNT(&driver.allowed));
    std::fflush(stdout);

    // The program's details come from the first quiet run (else the first run).
    size_t detailed = 0;
    for (size_t i = 0; i < driver.conditions.size(); ++i)
        if (!driver.conditions[i].busy && !driver.conditions[i].pinned) {
            detailed = i;
            break;
        }
    std::string details;
    bool defined = false;
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < driver.conditions.size(); ++k) {
            // Each round starts one condition later: with three conditions, round 0 runs 0, 1, 2
            // and round 1 runs 1, 2, 0. A slow drift of the machine is thus spread over the
            // conditions.
            const size_t index = (k + size_t(round)) % driver.conditions.size();
            const Condition& condition = driver.conditions[index];
            std::vector<std::string> command;
            // taskset sets the affinity and then becomes the program, which inherits it, as do the
            // threads that the program starts.
            if (condition.pinned)
                command = {"taskset", "-c", driver.cpusText};
            command.push_back(self);
            command.insert(command.end(), passed.begin(), passed.end());
            const bool detailsHere = round == 0 && index == detailed;
            if (detailsHere)
                command.push_back(kDetailsFlag);
            RunResult result;
            {
                // The inner block ties the spinning threads to this one run: they are made before
                // it starts and destroyed when it has ended, so the next condition does not
                // inherit them.
                std::unique_ptr<BusyCores> spinners;
                if (condition.busy)
                    spinners = std::make_unique<BusyCores>(driver.spinners(condition),
                                                           condition.pinned ? &driver.cpus : nullptr);
                result = runCommand(command);
            }
            // One failed run ends the whole program with that run's status and no tables, because
            // medians over the remaining runs would not be what the header announced.
            if (result.status != 0) {
                std::printf("%s: the %s run failed (exit status %d); its output:\n%s", driver.program.c_str(),
                            driver.name(condition).c_str(), result.status, result.output.c_str());
                std::fflush(stdout);
                return result.status;
            }
            // Definitions are taken from the first report only; otherwise each ratio would be
            // printed once per run.
            takeReport(result.report, driver.measured[index], driver.definitions, !defined);
            defined = true;
            if (detailsHere)
                details = result.output;
        }
    driver.printTable();
    driver.printErrors();
    driver.printRatios();
    driver.printPercentiles();
    std::printf("%s", details.c_str());
    std::fflush(stdout);
    return 0;
}

// Serves every role of a program. --instructions runs the regions; without a report descriptor it
// drives the conditions; as a started run it measures and reports. A program may have called
// BenchmarkDriveConditions before; the driver's case then never gets here.
int BenchmarkMain(int argc, char** argv, const std::vector<BenchmarkRatio>& ratios,
                  const std::vector<BenchmarkRegion>& regions, int instructionRuns,
                  const std::vector<BenchmarkPercentileRatio>& percentiles) {
    bool instructions = false;
    bool listing = false;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        // The flags of this file are taken out of the list, since Google Benchmark would refuse
        // them as unrecognized.
        if (std::strcmp(argv[i], "--instructions") == 0)
            instructions = true;
        else if (!takeRunFlag(argv[i])) {
            listing = listing || isListing(argv[i]);
            args.push_back(argv[i]);
        }
    }
    if (instructions)
        return runInstructionRegions(regions, ratios, instructionRuns);
    if (gReportFd < 0)
        if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
            return status;
    // Repetitions of the benchmarks interleaved in random order, so that a figure and its baseline meet
    // the same spells of load (a busy neighbour, the dispatch's spin learning) rather than one each.
    static char interleaved[] = "--benchmark_enable_random_interleaving=true";
    // Put before the caller's arguments, so that the same flag given on the command line is parsed
    // later and wins. The array is static and writable because the library takes char pointers.
    args.insert(args.begin() + 1, interleaved);
    // The count is taken before the closing null pointer is added, as argc does not include it.
    // Initialize then lowers it by the flags it has consumed.
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    // Uses the library's own reporter, which prints the names to standard output; RunReporter
    // would show nothing.
    if (listing) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    RunReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::string report;
    for (const BenchmarkRatio& ratio : ratios)
        report += std::string("ratio ") + ratio.figure + " " + ratio.baseline + " " + ratio.label + "\n";
    for (const BenchmarkPercentileRatio& ratio : percentiles) {
        std::string at;
        // Gives a list such as "0.5:0.5,0.99:0.99" without blanks, since takeReport reads it as a
        // single word.
        for (const auto& [figure, baseline] : ratio.percentiles)
            at += (at.empty() ? "" : ",") + number(figure) + ":" + number(baseline);
        report += std::string("percentiles ") + ratio.figure + " " + ratio.baseline + " " + at + " " +
                  ratio.label + "\n";
    }
    report += reporter.fReport;
    {
        // Samples are sent after the benchmarks have run, so the line holds what all repetitions
        // recorded under that name.
        std::lock_guard<std::mutex> guard(gSamplesMutex);
        for (const auto& [name, samples] : recordedSamples()) {
            report += "samples " + name;
            for (double value : samples)
                report += " " + number(value);
            report += "\n";
        }
    }
    writeAll(gReportFd, report);
    // Closing the descriptor is what ends the driver's read loop; the driver then waits for this
    // process to exit.
    close(gReportFd);
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}
