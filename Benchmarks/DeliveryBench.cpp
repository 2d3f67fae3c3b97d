// A fix from the simulation service until an app has it, across processes, as a new user sees it: the
// daemon is a process of its own (the vantaged program, in a temporary root), as apps meet it; this
// process is the feeding tool (entitled to "com.veltrix.vantaged.simulation" by a policy file keyed on this
// program), which appends one fix at a time ("appendSimulatedLocations:") on its own socket; the app is a
// third process (this program again, as the executable of an app bundle installed below the root),
// authorized Always through the prompt agent's socket and subscribed with desired accuracy -1 and distance
// filter -1. Three processes, as gpsd's feed, gpsd and its client are three. The figure is the time from the
// tool's send to the app's receive of the packet (before decoding), fixes kSpacing apart, beside the bare
// SOCK_SEQPACKET socketpair round trip measured in the same run, paced the same way and back to back. Both
// ends are raw sockets, as an app's own client library would be, so the figure is the daemon's.
//
// The daemon used to run in this process, the feed a thread beside it: not the daemon an app meets, the feed
// woke the daemon's reader onto its own core right after making the same message with the same code, and
// the CPU per fix was this whole process's (Benchmarks/README.md, "a fix where the app receives it"). It
// still runs here for the instruction counts (`--instructions`: callgrind counts what this process runs)
// and for the breakdown by stage (the daemon's own log lines, taken by a log sink in its process): the
// details run starts `--as-breakdown`, a process of this program with the daemon in it and a root of its
// own, and prints what it prints. DELIVERY_BENCH_IN_PROCESS=1 times the daemon in this process as before;
// DELIVERY_BENCH_DAEMON names the daemon's program (else the build's, beside Benchmarks/).
//
// Built as delivery_gnss_bench (DELIVERY_BENCH_GNSS), the fix comes from the GNSS daemon instead: the
// root holds the GNSS watch profile, a fake GNSS daemon runs in this process beside the daemon, and the
// figure is the time from the fake's PVTM send (one fix at a time, on the fake's own IPC connection to the
// daemon's GNSS device) to the app's receive, through the GNSS device, controller and provider and the
// location controller. The same bare round trip stands beside it.
//
// Beside them, where gpsd is installed, the same paced fixes through gpsd (GpsdPeer.h): one NMEA cycle
// at a time written to its pseudo-terminal, until its client (this program again, a raw socket reader of
// gpsd's JSON reports) has the TPV report of that place; the benchmarks' repetitions are interleaved, so
// gpsd's fixes and ours meet the same machine.
//
// The latencies' median and p99 are taken over every fix of a condition's runs (BenchmarkRecordSamples),
// ours over the bare round trip's and over gpsd's, and the CPU time per fix over gpsd's (this process,
// where the daemon's services and the feed run, against gpsd's process and the same feed's thread; the
// receiving processes are left out on both sides). The quiet run also prints a breakdown by stage: the
// moment each stage logged its line for the fix (the daemon's own log lines, taken by a log sink of this
// process, so the daemon runs unchanged), as the median over a run of fixes.
#include "Benchmarks/BenchmarkRatios.h"
#include "Benchmarks/GpsdPeer.h"
#include "Daemon/Core/DaemonCore/QJDaemonMain.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationObject.h"
#include "Platform/Alerts/PVAlertProtocol.h"
#include "Platform/Alerts/PVAlertResponders.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatchCounts.h"
#include "Platform/IPC/PVIPCWire.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogSinkCounts.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/Logging/Legacy/QJDaemonLegacyLogging.h"

#if DELIVERY_BENCH_GNSS
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Root/PVResources.h"
#include "Tools/fake-satd/FakeSatd.h"
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kAsApp = "--as-app";
constexpr const char* kAsGpsdClient = "--as-gpsd-client";
constexpr const char* kAsBreakdown = "--as-breakdown";
constexpr const char* kBundleName = "DeliveryBench";
constexpr const char* kBundleId = "com.veltrix.bench.delivery";
constexpr const char* kSimulationService = "com.veltrix.vantaged.simulation";
constexpr const char* kRegistrationService = "com.veltrix.vantaged.registration";
constexpr double kSpacing = 0.020;      // between two fixes of the feed, seconds
// Degrees of latitude from one fix to the next, ours and gpsd's: a new place every time, so nothing holds
// a fix back as a repeat, about 1.1 m, 56 m/s at kSpacing. A step of 11 m read as 550 m/s and more: the
// odometer took every other fix for an impossible speed and wrote an error line for it, work no real track
// makes.
constexpr double kStep = 0.00001;
constexpr int kFixesPerRepetition = 50; // 300 a condition: 2 rounds of 3 repetitions
constexpr int kBreakdownFixes = 100;
constexpr int kRegionFixes = 50; // for the instruction counts
constexpr int kAuthorizedAlways = 3;

#if DELIVERY_BENCH_GNSS
constexpr bool kGnss = true;

// Listens before the daemon starts, so the daemon's GNSS device finds it at once.
pvsim::FakeSatd& fakeSatd() {
    static pvsim::FakeSatd* satd = [] {
        auto* s = new pvsim::FakeSatd();
        s->start();
        return s;
    }();
    return *satd;
}

// A PVTM indication as the GNSS daemon sends it, time now, at the given place.
std::string pvtmAt(double latitude, double longitude) {
    proto::satd::Indication indication;
    indication.set_type(proto::satd::Indication_Type_PVTM);
    indication.set_mach_continuous_time_ns(PVMachContinuousTime());
    auto* fix = indication.mutable_fix();
    auto* time = fix->mutable_time();
    time->set_gps_nano_seconds(uint64_t((PVAbsoluteTimeGetCurrent() + 662342400.0 + 18.0) * 1e9));
    time->set_gps_time_uncertainty_nano_seconds(20);
    time->set_leap_seconds_from_gps_start_valid(true);
    time->set_leap_seconds_from_gps_start(18);
    time->set_clock_nano_seconds(PVMachContinuousTime());
    auto* p = fix->mutable_position();
    p->set_latitude(latitude);
    p->set_longitude(longitude);
    p->set_alt_wgs84(30);
    p->set_undulation(-32);
    p->set_vertical_uncertainty(10);
    p->set_semi_major_horizontal_uncertainty(4);
    p->set_semi_minor_horizontal_uncertainty(3);
    p->set_semi_major_azimuth_horizontal_uncertainty(0);
    p->set_source(1);
    p->set_reliability(proto::gnss::REL_kHigh);
    p->set_gnss_content_in_fix(proto::gnss::GnssContent_kSufficientFor3DFix);
    fix->set_estimation_technology(proto::gnss::EstimationTechnology_kFiltered);
    return indication.SerializeAsString();
}
#else
constexpr bool kGnss = false;
#endif

int gOut = STDOUT_FILENO; // messages of the benchmark itself (stderr carries the daemon's log lines)

void say(const char* format, const char* detail) {
    dprintf(gOut, format, detail);
}

double now() {
    return PVAbsoluteTimeGetCurrent(); // the realtime clock: one clock for every process
}

void sleepFor(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The report of the app process to the benchmark: subscribed, or a location message received.
struct Report {
    int32_t kind = 0; // 1 subscribed, 2 location
    double received = 0;
    double latitude = 0;
};

// The next report of a reporting process; false when none came in time.
bool nextReport(int fd, Report& report, double timeout) {
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || timeout <= 0 || poll(&p, 1, int(timeout * 1000)) != 1)
        return false;
    return recv(fd, &report, sizeof report, 0) == ssize_t(sizeof report);
}

// Ends a process this one started (the app, gpsd's client) and reaps it.
void endProcess(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// The daemon's own process, when it runs in one (0 while the daemon runs in this process).
pid_t gDaemon = 0;

// The daemon's program: DELIVERY_BENCH_DAEMON, else the build's (Daemon/vantaged beside Benchmarks/).
std::string daemonProgram(const std::string& self) {
    if (const char* named = getenv("DELIVERY_BENCH_DAEMON"))
        return named;
    std::error_code error;
    const auto build = std::filesystem::path(self).parent_path().parent_path();
    const auto program = build / "Daemon" / "vantaged" / "vantaged";
    return std::filesystem::exists(program, error) ? program.string() : std::string();
}

// Starts the daemon in its own process, in this process's root (VANTAGED_ROOT), its output dropped unless
// BENCH_LOG asks for its log lines; it ends with this process's main thread, which starts it.
pid_t startDaemon(const std::string& program) {
    const bool keepLog = getenv("BENCH_LOG") != nullptr;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        if (null >= 0)
            close(null);
        return pid;
    }
    // Between fork and exec only what is safe in a copy of a process with threads.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(127);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        if (!keepLog)
            dup2(null, STDERR_FILENO);
    }
    close_range(STDERR_FILENO + 1, ~0U, 0);
    char* args[] = {const_cast<char*>("vantaged"), nullptr};
    execv(program.c_str(), args);
    _exit(127);
}

double cpuClockSeconds(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return double(time.tv_sec) + double(time.tv_nsec) * 1e-9;
}
double processCpuSeconds() {
    return cpuClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
}
double threadCpuSeconds() {
    return cpuClockSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// One end of a service connection on a raw SOCK_SEQPACKET socket.
struct RawEnd {
    int fd = -1;
    uint64_t nextId = 1;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kPVIPCMaxPacketBytes);

    ~RawEnd() {
        if (fd >= 0)
            close(fd);
    }
    bool connect(const char* service, double timeout) {
        const std::string path = PVRoot::path(std::string("/run/") + service);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        for (const double end = now() + timeout; now() < end; sleepFor(0.02)) {
            fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
                return true;
            close(fd);
            fd = -1;
        }
        return false;
    }
    std::vector<uint8_t> packet(const std::string& name, const PVTypeRef& payload) {
        std::vector<uint8_t> body, out;
        PVIPCMessageRef message = QJConnectionMessage(name, payload).createIPCMessage();
        if (!message || !PVIPCEncodeBody(message->body(), body))
            return out;
        PVIPCHeader header;
        header.messageId = nextId++;
        header.bodyLength = uint32_t(body.size());
        out.resize(kPVIPCHeaderSize);
        PVIPCWriteHeader(header, out.data());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    bool send(const std::vector<uint8_t>& bytes) const {
        return !bytes.empty() &&
               ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    bool send(const std::string& name, const PVTypeRef& payload) { return send(packet(name, payload)); }
    // The next message packet, decoded; false when the connection is over.
    bool receive(PVIPCDecodedPacket& decoded, double& received) {
        for (;;) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            received = now();
            if (n <= 0)
                return false;
            if (PVIPCDecodePacket(buffer.data(), size_t(n), 0, decoded) && decoded.body)
                return true;
        }
    }
};

std::string nameOf(const PVIPCDecodedPacket& packet) {
    auto name = packet.body->valueForKeyAs<PVString>("kQJConnectionMessageNameKey");
    return name ? name->str() : std::string();
}

PVTypeRef payloadOf(const PVIPCDecodedPacket& packet) {
    auto data = packet.body->valueForKeyAs<PVData>("kQJConnectionMessageInfoKey");
    return data ? PVKeyedArchiveCopyRootObject(data, PVKeyedArchiveDefaultClasses()) : nullptr;
}

// ---- the app process ----

int runApp(int reportFd) {
    RawEnd app;
    if (!app.connect(kRegistrationService, 30))
        return 3;
    auto number = [](long v) { return PVNumber::createLong(v); };
    app.send("LocationManager/kQJConnectionMessageRegistration",
             PVDictionary::create({{"kQJConnectionMessageClientSDKKey", number(0x000B0000)}}));
    app.send("kQJConnectionMessageRequestAuthorization",
             PVDictionary::create({{"kQJConnectionMessageStatusKey", number(kAuthorizedAlways)}}));
    bool subscribed = false;
    PVIPCDecodedPacket packet;
    double received = 0;
    while (app.receive(packet, received)) {
        const std::string name = nameOf(packet);
        auto payload = PVCast<PVDictionary>(payloadOf(packet));
        Report report;
        report.received = received;
        if (name == "kQJConnectionMessageLocation" && payload) {
            auto records = payload->valueForKeyAs<PVData>("Locations");
            if (!records || records->length() < sizeof(QJClientLocation))
                continue;
            QJClientLocation fix;
            std::memcpy(&fix, records->bytes(), sizeof fix);
            report.kind = 2;
            report.latitude = fix.coordinate.latitude;
        } else if (name == "kQJConnectionMessageAuthorizationStatus" && payload && !subscribed) {
            auto status = payload->valueForKeyAs<PVNumber>("kQJConnectionMessageStatusKey");
            long value = 0;
            if (!status || !status->getLong(value) || value != kAuthorizedAlways)
                continue;
            subscribed = true;
            app.send("kQJConnectionMessageLocation",
                     PVDictionary::create(
                         {{"kQJConnectionMessageSubscribeKey", PVBoolean::trueValue()},
                          {"kQJConnectionMessageDesiredAccuracyKey", PVNumber::createDouble(-1)},
                          {"kQJConnectionMessageDistanceFilterKey", PVNumber::createDouble(-1)}}));
            report.kind = 1;
        } else {
            continue;
        }
        if (::send(reportFd, &report, sizeof report, MSG_NOSIGNAL) != ssize_t(sizeof report))
            return 0;
    }
    return 0;
}

// ---- gpsd's client process: the TPV reports, as the app's location messages ----

int runGpsdClient(int port, int reportFd) {
    auto report = [reportFd](int32_t kind, double received, double latitude) {
        Report r;
        r.kind = kind;
        r.received = received;
        r.latitude = latitude;
        return ::send(reportFd, &r, sizeof r, MSG_NOSIGNAL) == ssize_t(sizeof r);
    };
    return GpsdWatch(
        port, now, [&] { report(1, now(), 0); },
        [&](double received, double latitude) { report(2, received, latitude); });
}

// ---- the root ----

bool writePlist(const std::string& path, const PVTypeRef& value, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    PVDataRef data = PVPropertyListCreateData(value, kPVPropertyListXMLFormat_v1_0);
    return data && PVDataWriteToFileAtomically(path, data->bytes(), data->length(), mode);
}

std::string appExecutable() {
    return PVRoot::path(std::string("/Applications/") + kBundleName + ".app/" + kBundleName);
}

// The app bundle (a copy of this program as its executable), the daemon's settings and the policy that
// entitles this program to the simulation service.
bool prepareRoot(const std::string& self) {
    using PVDict = PVDictionary;
    const std::string bundle = PVRoot::path(std::string("/Applications/") + kBundleName + ".app");
    auto text = [](const char* s) { return PVString::create(s); };
    const std::string usage = "To measure fixes.";
    bool ok =
        writePlist(bundle + "/Info.plist",
                   PVDict::create({{"PVBundleIdentifier", text(kBundleId)},
                                   {"PVBundleExecutable", text(kBundleName)},
                                   {"PVBundleDisplayName", text(kBundleName)},
                                   {"QJLocationWhenInUseUsageDescription", text(usage.c_str())},
                                   {"QJLocationAlwaysAndWhenInUseUsageDescription", text(usage.c_str())}}),
                   0644);
    // A link where the file system allows one: a copy is the whole program with its debug information,
    // about 200 MB left in /tmp by every run that is stopped before its clean-up.
    std::error_code error;
    std::filesystem::create_hard_link(self, appExecutable(), error);
    if (error) {
        error.clear();
        std::filesystem::copy_file(self, appExecutable(), std::filesystem::copy_options::overwrite_existing,
                                   error);
    }
    ok = ok && !error && chmod(appExecutable().c_str(), 0755) == 0;
    // The GNSS road has no simulated place: its fixes come from the fake GNSS daemon alone.
    ok = ok &&
         writePlist(PVRoot::path("/var/mobile/Library/Preferences/com.veltrix.vantaged.plist"),
                    kGnss ? PVDict::create({{"LocationServicesEnabledIn8.0", PVBoolean::trueValue()}})
                          : PVDict::create({{"LocationServicesEnabledIn8.0", PVBoolean::trueValue()},
                                            {"SimulatedLocationLatitude", PVNumber::createDouble(46.0)},
                                            {"SimulatedLocationLongitude", PVNumber::createDouble(7.0)}}),
                    0644);
    PVTypeRef rule =
        PVDict::create({{"UserID", PVNumber::createLong(long(geteuid()))},
                        {"Executable", PVString::create(self)},
                        {"Entitlements", PVDict::create({{kSimulationService, PVBoolean::trueValue()}})}});
    ok = ok && writePlist(PVRoot::path("/etc/vantaged/entitlements.plist"),
                          PVDict::create({{"Rules", PVArray::create({rule})}}), 0644);
#if DELIVERY_BENCH_GNSS
    std::filesystem::copy_file(PVResources::path("Device/WatchGNSS.plist"),
                               PVRoot::path("/etc/vantaged/device.plist"),
                               std::filesystem::copy_options::overwrite_existing, error);
    ok = ok && !error;
#endif
    return ok;
}

// ---- the prompt agent: answers every alert with its allowing (last titled) button ----

void runPromptAgent() {
    const std::string path = PVAlertAgentServer::socketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = -1;
    for (int attempt = 0; attempt < 1500 && fd < 0; ++attempt) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            fd = -1;
            sleepFor(0.02);
        }
    }
    std::string buffer;
    char chunk[4096];
    for (ssize_t got; fd >= 0 && (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) {
        buffer.append(chunk, size_t(got));
        std::vector<std::string> lines;
        if (!PVAlertProtocol::takeLines(buffer, lines))
            break;
        for (const auto& line : lines) {
            auto alert = PVAlertProtocol::decodeAlert(line);
            if (!alert)
                continue;
            uint32_t button = PVAlerts::kResponseNone;
            for (int i = 2; i >= 0 && button == PVAlerts::kResponseNone; --i)
                if (!alert->buttons[size_t(i)].empty())
                    button = uint32_t(i);
            const std::string answer = PVAlertProtocol::encodeAnswer(alert->id, button) + "\n";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
}

// ---- the stage probes: the daemon's own log lines for a fix, timed where they were logged ----

struct Stage {
    const char* label;
    const char* text;       // a line containing it marks the stage
    bool debugLine = false; // a debug line: seen only with BENCH_STAGE_DEBUG (which slows what follows)
};

// In path order; the first line of each after the feed's send counts. A stage without a text is timed by
// the benchmark itself (the feed's send returned).
#if DELIVERY_BENCH_GNSS
const Stage kStages[] = {
    {"the fake has sent it", nullptr},
    {"device has the indication, on the silo", "#satd,Indication,", true},
    {"device has converted it", "@QjxGps, Fix, 1, ll"},
    {"controller has the epoch", "#tt,TimestampAdjust", true},
    {"controller's metrics have it", "#sat,Top5CNo"},
    {"location controller has it", "onGpsNotification,locationType", true},
    {"location controller filters it", "Type,QJ-unfiltered"},
    {"location controller publishes it", "Type,QJ-filtered"},
    {"map matching has it", "Type,QJ-mapmatched"},
    {"session has it", "ALTERED: toNvp"},
    {"session sends it", "Sending location to client <"},
};
#else
const Stage kStages[] = {
    {"the tool has sent it", nullptr},
    {"simulation service has the message", "Reveived daemon-side request to append simulated location"},
    {"playback read the current fix", "next location, "},
    {"timer fired, controller on its silo", "Notify location is"},
    {"simulated provider has the fix", "Sending through simulated location for simulated", true},
    {"location controller has it", "Type,QJ-unfiltered"},
    {"location controller publishes it", "Type,QJ-filtered"},
    {"session has it", "ALTERED: toNvp"},
    {"session sends it", "Sending location to client <"},
};
#endif
constexpr size_t kStageCount = sizeof kStages / sizeof kStages[0];
// The categories of the stages' debug lines that the breakdown always turns on (the filtered and
// unfiltered fix of the location controller, the session's lines; on the simulation road the playback's
// lines of each fix).
const std::pair<const char*, const char*> kStageDebugCategories[] = {
    {"com.veltrix.vantaged.Legacy", "Location_deprecated"},
    {"com.veltrix.vantaged.Core", "Client"},
#if !DELIVERY_BENCH_GNSS
    {"com.veltrix.vantaged.Core", "Simulation"},
#endif
};

// Each stage also notes the thread that logged it: where two stages in a row were logged by different
// threads, the fix was handed from one thread to another between them (at least once).
class StageProbe final : public PVLogSink {
public:
    void arm(double sent) {
        std::lock_guard<std::mutex> guard(fMutex);
        fSent = sent;
        fSeen.assign(kStageCount, -1);
        fThreads.assign(kStageCount, 0);
        fArmed = true;
    }
    // A stage the benchmark times itself, at the given moment.
    void mark(size_t stage, double at) {
        std::lock_guard<std::mutex> guard(fMutex);
        if (fArmed && stage < fSeen.size() && fSeen[stage] < 0) {
            fSeen[stage] = at - fSent;
            fThreads[stage] = gettid();
        }
    }
    std::vector<double> disarm() {
        std::lock_guard<std::mutex> guard(fMutex);
        fArmed = false;
        return fSeen;
    }
    // The threads of the last fix's stages (0 where not seen), after disarm.
    std::vector<pid_t> threads() {
        std::lock_guard<std::mutex> guard(fMutex);
        return fThreads;
    }
    void write(const PVLogRecord& record) override {
        const auto asked = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> guard(fMutex, std::try_to_lock);
        if (!guard.owns_lock()) {
            guard.lock();
            ++fContended;
            fWaited += std::chrono::steady_clock::now() - asked;
        }
        ++fWrites;
        if (fLines)
            dprintf(gOut, "  log %+9.1f us [%d] %s: %.160s\n", (record.absoluteTime - fSent) * 1e6,
                    int(gettid()), record.category.c_str(), record.message.c_str());
        if (!fArmed || record.absoluteTime < fSent)
            return;
        for (size_t i = 0; i < kStageCount; ++i)
            if (fSeen[i] < 0 && kStages[i].text &&
                record.message.find(kStages[i].text) != std::string::npos) {
                fSeen[i] = record.absoluteTime - fSent;
                fThreads[i] = gettid();
                break;
            }
    }
    bool fLines = false; // BENCH_STAGE_LINES: every line, to find the stages' texts
    // Lines written, and of those, how many found another line being written and how long they waited.
    std::string contention() {
        std::lock_guard<std::mutex> guard(fMutex);
        return std::to_string(fWrites) + " lines, " + std::to_string(fContended) + " waited, " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(fWaited).count()) + " us";
    }

private:
    std::mutex fMutex;
    double fSent = 0;
    bool fArmed = false;
    std::vector<double> fSeen;
    std::vector<pid_t> fThreads;
    size_t fWrites = 0, fContended = 0;
    std::chrono::steady_clock::duration fWaited{};
};

// ---- the path ----

class FixToApp {
public:
    FixToApp() {
        agent = std::thread(runPromptAgent);
        agent.detach();
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        reportFd = pair[0];
        // The app's end without close-on-exec, in its own descriptor.
        const int appEnd = fcntl(pair[1], F_DUPFD, 3);
        close(pair[1]);
        const std::string executable = appExecutable(), fdText = std::to_string(appEnd);
        char* args[] = {const_cast<char*>(kBundleName), const_cast<char*>(kAsApp),
                        const_cast<char*>(fdText.c_str()), nullptr};
        const int spawned = posix_spawn(&app, executable.c_str(), nullptr, nullptr, args, environ);
        close(appEnd);
        if (spawned != 0) {
            app = -1;
            return;
        }
        Report report;
        if (!nextReport(reportFd, report, 60) || report.kind != 1) {
            say("delivery_bench: the app did not subscribe%s\n", "");
            return;
        }
        if (!kGnss && !feed.connect(kSimulationService, 10))
            return;
        // The chain settles (providers started, the subscription registered) before anything is
        // measured: until then a fix may not reach the app, so it is sent again.
        // (Under callgrind everything runs many times slower, hence the patience.)
        for (const double end = now() + 120; !ready && now() < end;)
            ready = deliver(1) >= 0;
    }
    ~FixToApp() = delete; // lives until the process ends

    void stop() { endProcess(app); }

    // Waits until kSpacing after the last send.
    void pace() const { sleepFor(lastSend + kSpacing - now()); }

    // One fix through: seconds from the send to the app's receive; -1 when it did not arrive in time.
    double deliver(double timeout = 5, StageProbe* probe = nullptr) {
        latitude += kStep;
#if DELIVERY_BENCH_GNSS
        const std::string indication = pvtmAt(latitude, 7.0);
        const double sent = now();
        if (probe)
            probe->arm(sent);
        lastSend = sent;
        fakeSatd().sendIndication(indication);
        if (probe)
            probe->mark(0, now());
#else
        QJClientLocation fix;
        fix.suitability = kQJLocationSuitabilityAny;
        fix.coordinate = {latitude, 7.0};
        fix.horizontalAccuracy = 5;
        fix.altitude = 0;
        fix.verticalAccuracy = fix.speed = fix.speedAccuracy = fix.course = fix.courseAccuracy = -1;
        fix.timestamp = now();
        fix.confidence = 100;
        fix.lifespan = -1;
        fix.type = kQJLocationTypeGPS;
        fix.rawCoordinate = fix.coordinate;
        fix.rawCourse = -1;
        fix.floor = kQJLocationFloorUnknown;
        fix.integrity = 50;
        fix.referenceFrame = kQJLocationReferenceFrameWGS84;
        fix.rawReferenceFrame = kQJLocationReferenceFrameWGS84;
        const std::vector<uint8_t> bytes = feed.packet(
            "appendSimulatedLocations:",
            PVDictionary::create({{"locations", PVArray::create({QJLocationObjectCreate(fix)})}}));
        const double sent = now();
        if (probe)
            probe->arm(sent);
        lastSend = sent;
        if (!feed.send(bytes))
            return -1;
        if (probe)
            probe->mark(0, now());
#endif
        Report report;
        for (const double end = sent + timeout; nextReport(reportFd, report, end - now());)
            if (report.kind == 2 && std::fabs(report.latitude - latitude) < 1e-9)
                return report.received - sent;
        return -1;
    }
    // The daemon's and the feed's: the daemon's process and this thread, as gpsd's and its feed's, or this
    // process, where the daemon runs in it.
    double cpuSeconds() const {
        if (gDaemon <= 0)
            return processCpuSeconds();
        clockid_t clock;
        timespec time{};
        if (clock_getcpuclockid(gDaemon, &clock) != 0 || clock_gettime(clock, &time) != 0)
            return threadCpuSeconds();
        return double(time.tv_sec) + double(time.tv_nsec) * 1e-9 + threadCpuSeconds();
    }

    bool ready = false;
    double lastSend = 0;

private:
    std::thread agent;
    pid_t app = -1;
    int reportFd = -1;
    RawEnd feed;
    double latitude = 46.0;
};

// The same fixes through gpsd: one NMEA cycle written to its pseudo-terminal until its client process has
// the TPV report of that place.
class GpsdFixToClient {
public:
    GpsdFixToClient() {
        const std::string directory = PVRoot::path("/run/gpsd");
        std::filesystem::create_directories(directory);
        if (!gpsd.start(directory, why))
            return;
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            why = "no socket pair for gpsd's client";
            return;
        }
        reportFd = pair[0];
        std::error_code error;
        const std::string self = std::filesystem::canonical("/proc/self/exe", error).string();
        client = SpawnTiedToThread(
            {self, kAsGpsdClient, std::to_string(gpsd.port()), std::to_string(pair[1])}, pair[1]);
        close(pair[1]);
        Report report;
        if (client < 0 || !nextReport(reportFd, report, 15) || report.kind != 1) {
            why = "gpsd did not answer its client's watch";
            return;
        }
        // gpsd takes its device up with the first sentences and learns the cycle from the next ones:
        // a fix is sent again until one comes through, then a few more before anything is measured.
        for (const double end = now() + 20; !ready && now() < end;)
            ready = deliver(1) >= 0;
        for (int i = 0; ready && i < 10; ++i) {
            pace();
            deliver(1);
        }
        // gpsd keeps the priority it takes for itself (nice -10 when started as root), as the daemon's
        // I/O threads, which carry its fixes, keep theirs: each side as it ships.
        if (!ready)
            why = "no TPV report of gpsd's came through";
    }
    ~GpsdFixToClient() = delete; // lives until the process ends

    void stop() {
        endProcess(client);
        gpsd.stop();
    }
    void pace() const { sleepFor(lastSend + kSpacing - now()); }

    double deliver(double timeout = 5) {
        latitude += kStep;
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        const std::string cycle =
            GpsdNmeaCycle(latitude, 7.0, double(wall.tv_sec) + double(wall.tv_nsec) * 1e-9);
        const double sent = lastSend = now();
        if (!gpsd.send(cycle))
            return -1;
        Report report;
        for (const double end = sent + timeout; nextReport(reportFd, report, end - now());)
            if (report.kind == 2 && std::fabs(report.latitude - latitude) < 1e-7)
                return report.received - sent;
        return -1;
    }
    // gpsd's and its feed's, this thread (this process's other threads are the daemon's).
    double cpuSeconds() const { return gpsd.cpuSeconds() + threadCpuSeconds(); }

    bool ready = false;
    double lastSend = 0;
    std::string why; // when not ready

private:
    GpsdPeer gpsd;
    pid_t client = -1;
    int reportFd = -1;
    double latitude = 46.0;
};

// The bare round trip of a packet of the fix message's size, between this thread and an echo thread.
class SocketpairRoundTrip {
public:
    SocketpairRoundTrip() {
        RawEnd sizing;
        QJClientLocation fix{};
        size =
            sizing
                .packet("appendSimulatedLocations:",
                        PVDictionary::create({{"locations", PVArray::create({QJLocationObjectCreate(fix)})}}))
                .size();
        out.assign(size, 1);
        in.assign(size + 64, 0);
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        std::thread([fd = fds[1], bytes = size] {
            std::vector<char> buffer(bytes + 64);
            for (;;) {
                const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0 || send(fd, buffer.data(), size_t(n), 0) != n)
                    return;
            }
        }).detach();
    }
    void pace() const { sleepFor(lastSend + kSpacing - now()); }
    double roundTrip() {
        const double sent = lastSend = now();
        if (fds[0] < 0 || send(fds[0], out.data(), out.size(), 0) != ssize_t(out.size()) ||
            recv(fds[0], in.data(), in.size(), 0) <= 0)
            return -1;
        return now() - sent;
    }
    double cpuSeconds() const { return processCpuSeconds(); }

    double lastSend = 0;

private:
    int fds[2] = {-1, -1};
    size_t size = 0;
    std::vector<char> out, in;
};

// Every trip's time goes into the samples of `name`, and the repetition's CPU time per trip (the path's
// cpuSeconds() over the whole repetition, pacing included) into those of "cpu:<name>".
template <class Path, bool kPaced>
void measure(benchmark::State& state, const char* name, double (*one)(Path&)) {
    Path& path = BenchmarkPath<Path>();
    std::vector<double> seen;
    const double cpuBefore = path.cpuSeconds();
    for (auto _ : state) {
        if (kPaced) {
            state.PauseTiming();
            path.pace();
            state.ResumeTiming();
        }
        const double t = one(path);
        if (t < 0) {
            state.SkipWithError("a trip did not complete");
            break;
        }
        state.SetIterationTime(t);
        seen.push_back(t);
    }
    if (seen.empty())
        return;
    const double cpu = path.cpuSeconds() - cpuBefore;
    BenchmarkRecordSamples(name, seen);
    BenchmarkRecordSamples(std::string("cpu:") + name, {cpu / double(seen.size())});
}

double fixTrip(FixToApp& path) {
    return path.ready ? path.deliver() : -1;
}
double bareTrip(SocketpairRoundTrip& path) {
    return path.roundTrip();
}
double gpsdTrip(GpsdFixToClient& path) {
    return path.ready ? path.deliver() : -1;
}

// The instruction regions: fixes and bare round trips back to back (callgrind slows the pacing's
// meaning away).
void fixRegion() {
    FixToApp& path = BenchmarkPath<FixToApp>();
    for (int i = 0; i < kRegionFixes; ++i)
        path.deliver();
}
// Before the fix region is counted: the services that start beside the fix's way (their databases, tile
// sets, calibrations) go on working for a while after the first fix arrives, far longer under callgrind,
// and would be counted as the fixes' work. Waits until the process uses under 2% of a processor over
// 200 ms, for at most two minutes.
void settleProcess() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < giveUp) {
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (processCpuSeconds() - before < 0.004)
            return;
    }
}
void bareRegion() {
    SocketpairRoundTrip& path = BenchmarkPath<SocketpairRoundTrip>();
    for (int i = 0; i < kRegionFixes; ++i)
        path.roundTrip();
}

void BM_FixToApp(benchmark::State& state) {
    measure<FixToApp, true>(state, "BM_FixToApp", fixTrip);
}
void BM_SocketpairRoundTripPaced(benchmark::State& state) {
    measure<SocketpairRoundTrip, true>(state, "BM_SocketpairRoundTripPaced", bareTrip);
}
void BM_SocketpairRoundTrip(benchmark::State& state) {
    measure<SocketpairRoundTrip, false>(state, "BM_SocketpairRoundTrip", bareTrip);
}
void BM_GpsdFixToClient(benchmark::State& state) {
    measure<GpsdFixToClient, true>(state, "BM_GpsdFixToClient", gpsdTrip);
}

// Each stage's moment after the send, as the median over kBreakdownFixes paced fixes.
void printBreakdown(FixToApp& path) {
    if (!path.ready)
        return;
    auto probe = std::make_shared<StageProbe>();
    probe->fLines = getenv("BENCH_STAGE_LINES") != nullptr;
    const bool debugLines = getenv("BENCH_STAGE_DEBUG") != nullptr;
    if (debugLines) {
        if (kGnss)
            PVLogEnableCategory("com.veltrix.vantaged.Position", "Gnss", kPVLogTypeDebug);
        PVLogEnableCategory("com.veltrix.vantaged.Core", "Core", kPVLogTypeDebug);
    }
    // The location controller's and the session's lines repeat at every fix, so they are debug lines:
    // the breakdown turns their two categories on while it runs (a few more lines formatted per fix).
    for (const auto& [subsystem, category] : kStageDebugCategories)
        PVLogEnableCategory(subsystem, category, kPVLogTypeDebug);
    PVLogAddSink(probe);
    std::vector<std::vector<double>> stages(kStageCount + 1);
    // Per stage: fixes where it and an earlier stage were seen, and of those, where a thread other than
    // the earlier stage's logged it.
    std::vector<int> compared(kStageCount, 0), changed(kStageCount, 0);
    // Marks in a system-call trace (strace -f -e trace=futex,write): what lies between them is the
    // breakdown's fixes.
    [[maybe_unused]] const ssize_t begin = write(-1, "delivery-bench-breakdown-begin", 30);
    PVDispatchHandOffCounts(true);
    PVLogFileSinkCounts(true);
    for (int i = 0; i < kBreakdownFixes; ++i) {
        path.pace();
        const double total = path.deliver(5, probe.get());
        const std::vector<double> seen = probe->disarm();
        const std::vector<pid_t> threads = probe->threads();
        if (total < 0)
            continue;
        if (getenv("BENCH_STAGE_THREADS")) {
            for (size_t s = 0; s < kStageCount; ++s) {
                char name[32] = "-";
                if (threads[s] > 0) {
                    const std::string comm = "/proc/self/task/" + std::to_string(threads[s]) + "/comm";
                    if (FILE* f = std::fopen(comm.c_str(), "r")) {
                        if (std::fgets(name, sizeof name, f))
                            name[std::strcspn(name, "\n")] = 0;
                        std::fclose(f);
                    }
                }
                std::printf("%s%s:%d", s ? " " : "  threads: ", name, int(threads[s]));
            }
            std::printf("\n");
        }
        pid_t last = 0;
        for (size_t s = 0; s < kStageCount; ++s) {
            if (seen[s] < 0)
                continue;
            stages[s].push_back(seen[s]);
            if (last != 0) {
                ++compared[s];
                changed[s] += threads[s] != last;
            }
            last = threads[s];
        }
        stages[kStageCount].push_back(total);
        if (probe->fLines)
            break;
    }
    [[maybe_unused]] const ssize_t end = write(-1, "delivery-bench-breakdown-end", 28);
    const std::string handOffs = PVDispatchHandOffCounts(true);
    const std::string fileSink = PVLogFileSinkCounts(true);
    PVLogRemoveSink(probe);
    for (const auto& [subsystem, category] : kStageDebugCategories)
        PVLogEnableCategory(subsystem, category, kPVLogTypeDefault);
    std::printf("breakdown of a fix's way (median over %zu paced fixes, microseconds after the send; "
                "with a log sink of the stages' lines installed; in brackets, the share of fixes whose "
                "stage was logged by another thread than the stage before):\n",
                stages[kStageCount].size());
    double before = 0;
    for (size_t s = 0; s <= kStageCount; ++s) {
        if (stages[s].empty() && s < kStageCount && kStages[s].debugLine && !debugLines)
            continue;
        if (stages[s].empty()) {
            std::printf("  %-42s  not seen\n", s < kStageCount ? kStages[s].label : "");
            continue;
        }
        const double at = BenchmarkPercentile(stages[s], 0.5) * 1e6;
        std::printf("  %-42s %8.1f  (+%.1f)", s < kStageCount ? kStages[s].label : "the app has the packet",
                    at, at - before);
        if (s < kStageCount && compared[s] > 0)
            std::printf("  [another thread: %d%%]", int(std::lround(100.0 * changed[s] / compared[s])));
        else if (s == kStageCount)
            std::printf("  [the app's process]");
        std::printf("\n");
        before = at;
    }
    if (!handOffs.empty())
        std::printf("the dispatch's kept turns over the breakdown's fixes:\n%s", handOffs.c_str());
    if (!fileSink.empty())
        std::printf("the daemon's log file over the breakdown's fixes: %s\n", fileSink.c_str());
    std::printf("the stage probe's lock: %s\n", probe->contention().c_str());
}

// Ends the daemon's own process (SIGTERM, then after five seconds SIGKILL) and reaps it.
void stopDaemon() {
    if (gDaemon <= 0)
        return;
    kill(gDaemon, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pid_t ended = 0;
    while ((ended = waitpid(gDaemon, nullptr, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(gDaemon, SIGKILL);
        while (waitpid(gDaemon, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    gDaemon = 0;
}

// The breakdown, from a process of this program that runs the daemon in it (its log lines are the stages).
void printBreakdownOfDaemonInProcess(const std::string& self) {
    std::fflush(stdout);
    const std::string command = "'" + self + "' " + kAsBreakdown;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        std::printf("breakdown: cannot start %s\n", command.c_str());
        return;
    }
    std::printf("breakdown from a process with the daemon in it (the stages are the daemon's own log lines):\n");
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        std::fwrite(chunk, 1, n, stdout);
    if (pclose(pipe) != 0)
        std::printf("breakdown: %s did not complete\n", command.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], kAsApp) == 0)
        return runApp(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], kAsGpsdClient) == 0)
        return runGpsdClient(std::atoi(argv[2]), std::atoi(argv[3]));
    const bool breakdownOnly = argc == 2 && std::strcmp(argv[1], kAsBreakdown) == 0;
    if (!breakdownOnly)
        if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
            return status;
    const bool instructions =
        std::any_of(argv + 1, argv + argc, [](const char* a) { return !std::strcmp(a, "--instructions"); });
    std::error_code error;
    const std::string self = std::filesystem::canonical("/proc/self/exe", error).string();
    // The timed fixes go to the daemon's own process; what must see inside the daemon runs it here.
    const std::string daemon = instructions || breakdownOnly || getenv("DELIVERY_BENCH_IN_PROCESS") || error
                                   ? std::string()
                                   : daemonProgram(self);
    const bool inProcess = daemon.empty();
#if DELIVERY_BENCH_GNSS
    // The GNSS provider serves only inside the daemon, which the platform tells by the program's name;
    // where the daemon runs in this process, this process takes its name before anything asks.
    static char daemonName[] = "vantaged";
    if (inProcess)
        program_invocation_short_name = daemonName;
#endif

    char rootTemplate[] = "/tmp/vantaged-delivery-bench-XXXXXX";
    const char* root = mkdtemp(rootTemplate);
    if (!root)
        return 1;
    chmod(root, 0755);
    umask(022);
    setenv("VANTAGED_ROOT", root, 1);
    if (error || !prepareRoot(self)) {
        std::fprintf(stderr, "delivery_bench: cannot prepare the root %s\n", root);
        std::filesystem::remove_all(root);
        return 1;
    }
    // The daemon's log lines go to stderr in the foreground: kept only when asked for.
    gOut = dup(STDOUT_FILENO);
    if (!getenv("BENCH_LOG")) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }

    if (!inProcess) {
#if DELIVERY_BENCH_GNSS
        fakeSatd(); // listens before the daemon starts
#endif
        gDaemon = startDaemon(daemon);
        if (gDaemon < 0) {
            std::fprintf(stderr, "delivery_bench: cannot start the daemon %s\n", daemon.c_str());
            std::filesystem::remove_all(root);
            return 1;
        }
    }
    std::thread benchmarks([argc, argv, root, instructions, breakdownOnly, inProcess, self, daemon]() mutable {
        if (breakdownOnly) {
            FixToApp& path = BenchmarkPath<FixToApp>();
            if (path.ready)
                printBreakdown(path);
            else
                say("delivery_bench: no fix reached the app for the breakdown%s\n", "");
            std::fflush(stdout);
            path.stop();
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
            _exit(path.ready ? 0 : 1);
        }
        // gpsd, where it is installed: the peer whose fixes are timed beside ours.
        GpsdFixToClient* gpsd = nullptr;
        std::string gpsdNote;
        if (!instructions && GpsdPeer::program().empty()) {
            gpsdNote = "gpsd is not installed (Debian's gpsd and gpsd-clients, which the project does not install)";
        } else if (!instructions) {
            gpsd = &BenchmarkPath<GpsdFixToClient>();
            if (!gpsd->ready)
                gpsdNote = gpsd->why;
        }
        const bool withGpsd = gpsd && gpsd->ready;
        std::vector<const char*> paced = {"BM_FixToApp", "BM_SocketpairRoundTripPaced"};
        if (withGpsd)
            paced.push_back("BM_GpsdFixToClient");
        for (const char* name : paced)
            benchmark::RegisterBenchmark(name, name[3] == 'F'   ? BM_FixToApp
                                               : name[3] == 'G' ? BM_GpsdFixToClient
                                                                : BM_SocketpairRoundTripPaced)
                ->UseManualTime()
                ->MeasureProcessCPUTime()
                ->Iterations(kFixesPerRepetition);
        benchmark::RegisterBenchmark("BM_SocketpairRoundTrip", BM_SocketpairRoundTrip)
            ->UseManualTime()
            ->MeasureProcessCPUTime()
            ->Iterations(2000);
        FixToApp& path = BenchmarkPath<FixToApp>();
        const std::vector<std::pair<double, double>> spread = {{0.5, 0.5}, {0.99, 0.5}, {0.99, 0.99}};
        std::vector<BenchmarkPercentileRatio> latencies = {
            {kGnss ? "GNSS fix to the app over the bare round trip paced as the fixes"
                   : "fix to the app over the bare round trip paced as the fixes (target: median within 10x, "
                     "p99 "
                     "within 25x of the bare median)",
             "BM_FixToApp", "BM_SocketpairRoundTripPaced", spread},
            {kGnss ? "GNSS fix to the app over the back-to-back bare round trip"
                   : "fix to the app over the back-to-back bare round trip",
             "BM_FixToApp", "BM_SocketpairRoundTrip", spread}};
        if (withGpsd) {
            latencies.push_back({kGnss
                                     ? "GNSS fix to the app over gpsd's fix to its client (target within 2x)"
                                     : "fix to the app over gpsd's fix to its client (target within 2x)",
                                 "BM_FixToApp",
                                 "BM_GpsdFixToClient",
                                 {{0.5, 0.5}, {0.99, 0.99}}});
            latencies.push_back(
                {!inProcess ? (kGnss ? "GNSS fix, CPU per fix: the daemon's process and the fake GNSS daemon's "
                                       "sending thread over gpsd and its feed"
                                     : "fix, CPU per fix: the daemon's process and the feed over gpsd and its feed")
                 : kGnss
                     ? "GNSS fix, CPU per fix: this process (the daemon's services and the fake GNSS daemon) "
                       "over gpsd and its feed"
                     : "fix, CPU per fix: this process (the daemon's services and the feed) over gpsd and "
                       "its feed",
                 "cpu:BM_FixToApp",
                 "cpu:BM_GpsdFixToClient",
                 {{0.5, 0.5}}});
        }
        int status = 1;
        if (!path.ready) {
            say("delivery_bench: no fix reached the app; run with BENCH_LOG=1 to see the daemon's log%s\n",
                "");
        } else {
            status =
                BenchmarkMain(argc, argv,
                              {{kGnss ? "GNSS fix to the app, paced (target within 5x)"
                                      : "fix to the app, paced (target within 10x)",
                                "BM_FixToApp", "BM_SocketpairRoundTripPaced", false},
                               {kGnss ? "GNSS fix to the app, over the back-to-back round trip"
                                      : "fix to the app, over the back-to-back round trip",
                                "BM_FixToApp", "BM_SocketpairRoundTrip", false}},
                              {{"BM_FixToApp", kRegionFixes, fixRegion, settleProcess},
                               {"BM_SocketpairRoundTrip", kRegionFixes, bareRegion}},
                              // The daemon starts slowly under callgrind: three runs give a steady median.
                              3, latencies);
            if (!instructions && BenchmarkDetailsWanted()) {
                if (inProcess)
                    std::printf("the daemon ran in this process%s\n",
                                getenv("DELIVERY_BENCH_IN_PROCESS") ? " (DELIVERY_BENCH_IN_PROCESS)"
                                                                    : " (its program was not found)");
                else
                    std::printf("the daemon ran in a process of its own: %s\n", daemon.c_str());
                if (!gpsdNote.empty())
                    std::printf("gpsd: %s; the comparison with gpsd is skipped\n", gpsdNote.c_str());
                if (inProcess) {
                    printBreakdown(path);
                } else {
                    // The breakdown's process runs a daemon of its own: this one's is stopped first.
                    std::fflush(stdout);
                    path.stop();
                    stopDaemon();
                    if (gpsd)
                        gpsd->stop();
                    gpsd = nullptr;
                    printBreakdownOfDaemonInProcess(self);
                }
            }
        }
        std::fflush(stdout);
        path.stop();
        stopDaemon();
        if (gpsd)
            gpsd->stop();
        // The daemon's services are still up and may write below the root (their logs) while it goes.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        _exit(status); // the daemon's services stay up on their silos; nothing tears them down here
    });
#if DELIVERY_BENCH_GNSS
    fakeSatd();
#endif
    if (!inProcess) {
        benchmarks.join();
        return 0;
    }
    const char* daemonArgs[] = {"vantaged", nullptr};
    QJDaemonMain(1, daemonArgs, [] { QJDaemonConfigureLegacyLogging(); }); // as Daemon/vantaged/main.cpp
    benchmarks.join();
    return 0;
}
