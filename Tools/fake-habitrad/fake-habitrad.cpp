// fake-habitrad: stands in for the routine daemon. It connects to the daemon's routine service
// ("com.veltrix.vantaged.routine", below the root that VANTAGED_ROOT names), asks to start updating
// locations and predicted applications, and prints what it receives as JSON lines:
//   {"event":"connected"}
//   {"event":"location","latitude":..,"longitude":..,"horizontalAccuracy":..,"timestamp":..}
//   {"event":"predictedApplications","applications":["..."]}
//   {"event":"interrupted"} / {"event":"invalidated"}
// Coordinates are the simulation's own, printed for the test that reads them. It ends after --count
// fixes (the first message may carry many: the fixes that waited for it; only N are printed), after
// --seconds, or when the daemon closes the connection.
//
//   fake-habitrad [--count N] [--seconds S]
//
// The daemon admits only a peer its entitlement policy grants "com.veltrix.vantaged.routine": a rule of
// the root's etc/vantaged/entitlements.d/ for this executable (docs/RoutineMonitor.md shows one).
//
// Exit status: 0 done (N fixes, or S seconds passed); 1 an error line "fake-habitrad: ...": no root, no
// daemon running below it, or the daemon closed the connection (before any message: it refused this
// executable, which its policy does not entitle; after one: it stopped, a kill -9 as well, the line then
// following {"event":"interrupted"}); 2 bad usage, with a line.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

class QuietLog final : public PVLogSink {
public:
    void write(const PVLogRecord&) override {}
};

double number(const PVDictionaryRef& d, const char* key) {
    double v = 0;
    auto n = d ? d->valueForKeyAs<PVNumber>(key) : nullptr;
    return n && n->getDouble(v) ? v : 0;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

constexpr const char* kService = "com.veltrix.vantaged.routine";

int usage(const std::string& problem = "") {
    if (!problem.empty())
        std::fprintf(stderr, "fake-habitrad: %s\n", problem.c_str());
    std::fprintf(stderr, "usage: fake-habitrad [--count N] [--seconds S]\n");
    return 2;
}

std::string executablePath() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, size_t(length)) : std::string("this executable");
}

} // namespace

int main(int argc, char** argv) {
    long count = -1;
    double seconds = -1;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--count") && i + 1 < argc) {
            const char* text = argv[++i];
            char* end = nullptr;
            errno = 0;
            count = std::strtol(text, &end, 10);
            if (end == text || *end != '\0' || errno == ERANGE || count <= 0)
                return usage(std::string("--count takes a whole number above 0, not '") + text + "'");
        } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            const char* text = argv[++i];
            char* end = nullptr;
            seconds = std::strtod(text, &end);
            if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0)
                return usage(std::string("--seconds takes a number above 0, not '") + text + "'");
        } else {
            return usage();
        }
    }
    if (const std::string problem = PVRoot::unreachableService(kService); !problem.empty()) {
        std::fprintf(stderr, "fake-habitrad: %s\n", problem.c_str());
        return 1;
    }
    PVLogAddSink(std::make_shared<QuietLog>());
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool closed = false;   // by the daemon
    bool answered = false; // a message came from the daemon
    long received = 0;
    auto finish = [&](bool byDaemon) {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        closed = closed || byDaemon;
        done.notify_all();
    };
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("fake-habitrad");
    QJConnection* connection = nullptr;
    queue->sync([&] {
        connection = new QJConnection(kService, queue);
        connection->setHandlerForMessage("didUpdateLocations", [&](const QJConnectionMessageRef& m) {
            answered = true;
            auto list = PVCast<PVArray>(m->getObject());
            for (size_t i = 0; list && i < list->count() && (count < 0 || received < count); ++i) {
                auto d = PVCast<PVDictionary>(list->valueAt(i));
                std::printf("{\"event\":\"location\",\"latitude\":%.7f,\"longitude\":%.7f,"
                            "\"horizontalAccuracy\":%.2f,\"timestamp\":%.3f}\n",
                            number(d, "latitude"), number(d, "longitude"), number(d, "horizontalAccuracy"),
                            number(d, "timestamp"));
                ++received;
            }
            std::fflush(stdout);
            if (count >= 0 && received >= count)
                finish(false);
        });
        connection->setHandlerForMessage("didUpdatePredictedApplications", [&](const QJConnectionMessageRef& m) {
            answered = true;
            std::string out = "{\"event\":\"predictedApplications\",\"applications\":";
            if (auto list = PVCast<PVArray>(m->getObject())) {
                out += "[";
                bool first = true;
                for (size_t i = 0; i < list->count(); ++i) {
                    auto app = PVCast<PVDictionary>(list->valueAt(i));
                    auto bundle = app ? app->valueForKeyAs<PVString>("bundleIdentifier") : nullptr;
                    if (!bundle)
                        continue;
                    out += (first ? "" : ",") + quoted(bundle->str());
                    first = false;
                }
                out += "]";
            } else {
                out += "null";
            }
            std::printf("%s}\n", out.c_str());
            std::fflush(stdout);
        });
        connection->setInterruptionHandler([&] {
            std::printf("{\"event\":\"interrupted\"}\n");
            std::fflush(stdout);
            finish(true);
        });
        connection->setDisconnectionHandler([&] {
            std::printf("{\"event\":\"invalidated\"}\n");
            std::fflush(stdout);
            finish(true);
        });
        connection->start();
        connection->sendMessage(std::make_shared<QJConnectionMessage>("startUpdatingLocation"));
        connection->sendMessage(std::make_shared<QJConnectionMessage>("startUpdatingPredictedApplications"));
        std::printf("{\"event\":\"connected\"}\n");
        std::fflush(stdout);
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (seconds >= 0)
            done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished; });
        else
            done.wait(lock, [&] { return finished; });
    }
    bool refused = false, stopped = false;
    queue->sync([&] {
        connection->clearHandlers();
        connection->deferredDelete();
        std::lock_guard<std::mutex> lock(mutex);
        refused = closed && !answered;
        stopped = closed && answered;
    });
    if (refused) {
        // The daemon says nothing to a peer it refuses; it logs "process is not entitled".
        std::fprintf(stderr,
                     "fake-habitrad: vantaged closed the connection to %s before any answer: it admits only "
                     "an executable its entitlement policy grants \"%s\" (this one is %s: a rule in %s, "
                     "docs/RoutineMonitor.md), or it stopped\n",
                     kService, kService, executablePath().c_str(),
                     PVRoot::path("/etc/vantaged/entitlements.d/").c_str());
        return 1;
    }
    if (stopped) {
        std::fprintf(stderr, "fake-habitrad: vantaged closed the connection to %s (it stopped)\n", kService);
        return 1;
    }
    return 0;
}
