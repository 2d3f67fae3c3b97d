// fake-satd: a GNSS daemon for the demo and for trying the daemon by hand.
//
// usage: fake-satd [--trace FILE] [--measurements FILE] [--interval SECONDS] [--world-clock FILE]
//                  [--journal FILE] [--emergency-measurements] [--emergency-assistance] [--restarts-on-exit]
//   Listens as "com.veltrix.satd" under the daemon's root (VANTAGED_ROOT), answers every request, and
//   while started sends one fix of the trace per interval (1 s), looping at its end, each with the next
//   measurement report. The default trace is the resources' "GNSS/walk.jsonl", the default reports the
//   trace's ".meas.txtpb" beside it when there is one. With --world-clock (a world's clock file,
//   Platform/Device/PVWorldClock.h) the trace follows the world's time: the fix sent is the world's
//   epoch of the moment, whenever the receiver starts. With --journal, every request received is
//   appended to FILE as one line: its type name and request number (for an injected assistance or
//   integrity file also " bytes=N sha256=HEX" of the file). A network's position request
//   (START_EMERGENCY_POSITION) is answered with a position report of the trace's epoch due next; with
//   --emergency-measurements a control-plane measurement report follows it, with --emergency-assistance
//   an assistance-needed report comes first and the position report once the network's assistance
//   arrives. Ends on an EXIT request or
//   SIGINT/SIGTERM; with --restarts-on-exit an EXIT ends only its session: its connections close while the
//   service stays bound, and the next connection finds a fresh daemon, as the watch's launch service
//   relaunches the GNSS daemon on demand after the daemon ended it (make run's world). Exit status: 0 after EXIT or a signal, 2 for bad arguments or a trace that cannot be
//   read, 1 when the service cannot be bound.
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Security/PVDigest.h"
#include "Tools/fake-satd/FakeSatd.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
std::atomic<bool> gDone{false};

// For an injected assistance or integrity file: " bytes=N sha256=HEX", so that a journal shows which file
// arrived whole.
std::string injectedFile(const pvsim::FakeSatdRequest& r) {
    proto::satd::Request request;
    if ((r.type != proto::satd::Request_Type_INJECT_ASSISTANCE_FILE &&
         r.type != proto::satd::Request_Type_INJECT_RTI_FILE) ||
        !request.ParseFromString(r.bytes))
        return {};
    const std::string& file = r.type == proto::satd::Request_Type_INJECT_ASSISTANCE_FILE
                                  ? request.inject_assistance_file().predictions_file()
                                  : request.inject_rti_file().rti_file();
    PVSha256Digest digest{};
    PVSha256Compute(file.data(), file.size(), digest);
    std::string out = " bytes=" + std::to_string(file.size()) + " sha256=";
    static const char* digits = "0123456789abcdef";
    for (uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
void onSignal(int) {
    gDone = true;
}
} // namespace

int main(int argc, char** argv) {
    std::string trace = PVResources::path("GNSS/walk.jsonl");
    std::string measurements;
    double interval = 1.0;
    std::string journal;
    std::string worldClock;
    pvsim::FakeSatd::EmergencyReports emergencyReports;
    bool restartsOnExit = false;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--trace") && i + 1 < argc) {
            trace = argv[++i];
        } else if (!strcmp(argv[i], "--measurements") && i + 1 < argc) {
            measurements = argv[++i];
        } else if (!strcmp(argv[i], "--journal") && i + 1 < argc) {
            journal = argv[++i];
        } else if (!strcmp(argv[i], "--emergency-measurements")) {
            emergencyReports.measurements = true;
        } else if (!strcmp(argv[i], "--emergency-assistance")) {
            emergencyReports.assistanceNeeded = true;
        } else if (!strcmp(argv[i], "--restarts-on-exit")) {
            restartsOnExit = true;
        } else if (!strcmp(argv[i], "--world-clock") && i + 1 < argc) {
            worldClock = argv[++i];
        } else if (!strcmp(argv[i], "--interval") && i + 1 < argc) {
            char* end = nullptr;
            interval = strtod(argv[++i], &end);
            if (!end || *end || !(interval > 0)) {
                fprintf(stderr, "fake-satd: --interval needs a positive number of seconds\n");
                return 2;
            }
        } else {
            fprintf(stderr, "usage: fake-satd [--trace FILE] [--measurements FILE] [--interval SECONDS] "
                            "[--world-clock FILE] [--journal FILE] [--emergency-measurements] "
                            "[--emergency-assistance] [--restarts-on-exit]\n");
            return 2;
        }
    }
    std::vector<pvsim::FakeSatdEpoch> epochs;
    std::string error;
    if (!pvsim::readFakeSatdTrace(trace, epochs, &error)) {
        fprintf(stderr, "fake-satd: %s\n", error.c_str());
        return 2;
    }
    if (measurements.empty() && trace.size() > 6 && trace.compare(trace.size() - 6, 6, ".jsonl") == 0 &&
        access((trace.substr(0, trace.size() - 6) + ".meas.txtpb").c_str(), R_OK) == 0)
        measurements = trace.substr(0, trace.size() - 6) + ".meas.txtpb";
    std::vector<std::string> reports;
    if (!measurements.empty() && !pvsim::readFakeSatdMeasurements(measurements, reports, &error)) {
        fprintf(stderr, "fake-satd: %s\n", error.c_str());
        return 2;
    }
    pvsim::FakeSatd satd;
    satd.setTrace(std::move(epochs), interval);
    satd.setMeasurements(std::move(reports));
    satd.setEmergencyReports(emergencyReports);
    if (!worldClock.empty())
        satd.setWorldClock([worldClock] { return pvsim::worldClockStart(worldClock); });
    if (restartsOnExit)
        satd.setRestartsOnExit(true);
    else
        satd.setOnExit([] { gDone = true; });
    if (!satd.start(&error)) {
        fprintf(stderr, "fake-satd: %s\n", error.c_str());
        return 1;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    FILE* journalFile = nullptr;
    if (!journal.empty() && !(journalFile = fopen(journal.c_str(), "a"))) {
        fprintf(stderr, "fake-satd: cannot open the journal %s\n", journal.c_str());
        return 2;
    }
    size_t written = 0;
    while (!gDone) {
        usleep(100000);
        if (!journalFile)
            continue;
        auto requests = satd.journal();
        for (; written < requests.size(); ++written) {
            const auto& r = requests[written];
            const auto type = proto::satd::Request_Type(r.type);
            fprintf(journalFile, "%s %llu%s\n",
                    proto::satd::Request_Type_IsValid(r.type) ? proto::satd::Request_Type_Name(type).c_str()
                                                              : "UNKNOWN",
                    (unsigned long long)r.requestNumber, injectedFile(r).c_str());
        }
        fflush(journalFile);
    }
    if (journalFile)
        fclose(journalFile);
    return 0;
}
