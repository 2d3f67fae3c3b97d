// fake-satd: a GNSS daemon for the demo and for trying the daemon by hand.
//
// usage: fake-satd [--trace FILE] [--measurements FILE] [--interval SECONDS]
//   Listens as "com.veltrix.satd" under the daemon's root (VANTAGED_ROOT), answers every request, and
//   while started sends one fix of the trace per interval (1 s), looping at its end, each with the next
//   measurement report. The default trace is the resources' "GNSS/walk.jsonl", the default reports the
//   trace's ".meas.txtpb" beside it when there is one. Ends on an EXIT request or SIGINT/SIGTERM.
//   Exit status: 0 after EXIT or a signal, 2 for bad arguments or a trace that cannot be read, 1 when
//   the service cannot be bound.
#include "Platform/Root/PVResources.h"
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
void onSignal(int) {
    gDone = true;
}
} // namespace

int main(int argc, char** argv) {
    std::string trace = PVResources::path("GNSS/walk.jsonl");
    std::string measurements;
    double interval = 1.0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--trace") && i + 1 < argc) {
            trace = argv[++i];
        } else if (!strcmp(argv[i], "--measurements") && i + 1 < argc) {
            measurements = argv[++i];
        } else if (!strcmp(argv[i], "--interval") && i + 1 < argc) {
            char* end = nullptr;
            interval = strtod(argv[++i], &end);
            if (!end || *end || !(interval > 0)) {
                fprintf(stderr, "fake-satd: --interval needs a positive number of seconds\n");
                return 2;
            }
        } else {
            fprintf(stderr, "usage: fake-satd [--trace FILE] [--measurements FILE] [--interval SECONDS]\n");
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
    satd.setOnExit([] { gDone = true; });
    if (!satd.start(&error)) {
        fprintf(stderr, "fake-satd: %s\n", error.c_str());
        return 1;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    while (!gDone)
        usleep(100000);
    return 0;
}
