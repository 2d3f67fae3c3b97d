// fake-habitrad: stands in for the routine daemon. It connects to the daemon's routine service
// ("com.veltrix.vantaged.routine", below the root that VANTAGED_ROOT names), asks to start updating
// locations and predicted applications, and prints what it receives as JSON lines:
//   {"event":"connected"}
//   {"event":"location","latitude":..,"longitude":..,"horizontalAccuracy":..,"timestamp":..}
//   {"event":"predictedApplications","applications":["..."]}
//   {"event":"interrupted"} / {"event":"invalidated"}
// Coordinates are the simulation's own, printed for the test that reads them. It ends after --count
// fixes, after --seconds, or when the daemon closes the connection.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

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

int usage() {
    std::fprintf(stderr, "usage: fake-habitrad [--count N] [--seconds S]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    long count = -1;
    double seconds = -1;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--count") && i + 1 < argc)
            count = std::strtol(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::strtod(argv[++i], nullptr);
        else
            return usage();
    }
    PVLogAddSink(std::make_shared<QuietLog>());
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    long received = 0;
    auto finish = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    };
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("fake-habitrad");
    QJConnection* connection = nullptr;
    queue->sync([&] {
        connection = new QJConnection("com.veltrix.vantaged.routine", queue);
        connection->setHandlerForMessage("didUpdateLocations", [&](const QJConnectionMessageRef& m) {
            auto list = PVCast<PVArray>(m->getObject());
            for (size_t i = 0; list && i < list->count(); ++i) {
                auto d = PVCast<PVDictionary>(list->valueAt(i));
                std::printf("{\"event\":\"location\",\"latitude\":%.7f,\"longitude\":%.7f,"
                            "\"horizontalAccuracy\":%.2f,\"timestamp\":%.3f}\n",
                            number(d, "latitude"), number(d, "longitude"), number(d, "horizontalAccuracy"),
                            number(d, "timestamp"));
                ++received;
            }
            std::fflush(stdout);
            if (count >= 0 && received >= count)
                finish();
        });
        connection->setHandlerForMessage("didUpdatePredictedApplications", [&](const QJConnectionMessageRef& m) {
            std::string out = "{\"event\":\"predictedApplications\",\"applications\":";
            if (auto list = PVCast<PVArray>(m->getObject())) {
                out += "[";
                for (size_t i = 0; i < list->count(); ++i)
                    if (auto s = PVCast<PVString>(list->valueAt(i)))
                        out += (i ? "," : "") + quoted(s->str());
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
            finish();
        });
        connection->setDisconnectionHandler([&] {
            std::printf("{\"event\":\"invalidated\"}\n");
            std::fflush(stdout);
            finish();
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
    queue->sync([&] {
        connection->clearHandlers();
        connection->deferredDelete();
    });
    return 0;
}
