// A client request and its reply through the daemon's connection layer (QJConnection to a
// QJConnectionServer over the IPC layer, in a temporary root) beside a bare SOCK_SEQPACKET socketpair
// round trip of the same size between two threads, measured in the same run. The ratio at the end is the
// figure to compare between machines (the target is within 3x).
#include "Benchmarks/BenchmarkRatios.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/IPC/PVIPCWire.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionServer.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kService = "com.veltrix.bench.ipc";
constexpr size_t kPayloadBytes = 256;

// The size our request packet has on the wire, so that the bare round trip moves as many bytes.
size_t gPacketBytes = 0;

class Signal {
public:
    void post() {
        std::lock_guard<std::mutex> lock(fMutex);
        fPosted = true;
        fCondition.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(fMutex);
        fCondition.wait(lock, [this] { return fPosted; });
        fPosted = false;
    }

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    bool fPosted = false;
};

QJConnectionMessageRef request() {
    static const PVTypeRef payload = PVDictionary::create(
        {{"kQJConnectionMessageInfoKey", PVData::create(std::vector<uint8_t>(kPayloadBytes, 7))}});
    return std::make_shared<QJConnectionMessage>("kQJConnectionMessageStepCountQuery", payload);
}

void BM_SocketpairRoundTrip(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const size_t size = gPacketBytes ? gPacketBytes : kPayloadBytes;
    std::thread echo([fd = fds[1], size] {
        std::vector<char> buffer(size + 64);
        for (;;) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0 || send(fd, buffer.data(), size_t(n), 0) != n)
                return;
        }
    });
    std::vector<char> out(size, 1), in(size + 64);
    for (auto _ : state) {
        send(fds[0], out.data(), out.size(), 0);
        recv(fds[0], in.data(), in.size(), 0);
    }
    shutdown(fds[0], SHUT_RDWR);
    close(fds[0]);
    echo.join();
    close(fds[1]);
}

void BM_ConnectionRequestReply(benchmark::State& state) {
    auto serverQueue = PVDispatchQueue::createSerial("bench.clientmanager");
    auto clientQueue = PVDispatchQueue::createSerial("bench.client");
    std::unique_ptr<QJConnectionServer> server;
    std::vector<QJConnectionPtr> owned;
    serverQueue->sync([&] {
        server = std::make_unique<QJConnectionServer>(
            kService, serverQueue,
            [&owned](QJConnectionPtr& connection, const QJConnectionMessageRef& first) {
                QJConnectionPtr mine = std::move(connection);
                auto answer = [](const QJConnectionMessageRef& m) {
                    m->sendReply(m->name(), m->info() ? PVCast<PVData>(m->info()) : nullptr);
                };
                answer(first);
                mine->setDefaultMessageHandler(answer);
                mine->start();
                owned.push_back(std::move(mine));
            });
    });
    QJConnection* client = nullptr;
    Signal replied;
    clientQueue->sync([&] {
        client = new QJConnection(kService, clientQueue);
        client->start();
        std::vector<uint8_t> body;
        if (PVIPCEncodeBody(request()->createIPCMessage()->body(), body))
            gPacketBytes = body.size() + kPVIPCHeaderSize;
    });
    auto message = request();
    auto onReply = [&replied](const QJConnectionMessageRef&) { replied.post(); };
    for (auto _ : state) {
        clientQueue->async([&] { client->sendMessage(message, onReply); });
        replied.wait();
    }
    clientQueue->sync([&] { client->deferredDelete(); });
    serverQueue->sync([&] {
        owned.clear();
        server.reset();
    });
}

} // namespace

BENCHMARK(BM_ConnectionRequestReply)->UseRealTime();
BENCHMARK(BM_SocketpairRoundTrip)->UseRealTime();

int main(int argc, char** argv) {
    char rootTemplate[] = "/tmp/vantaged-ipc-bench-XXXXXX";
    const char* root = mkdtemp(rootTemplate);
    if (!root)
        return 1;
    setenv("VANTAGED_ROOT", root, 1);
    PVDispatchSetMainThread();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    BenchmarkRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("request and reply through the connection layer (target within 3x)",
                        "BM_ConnectionRequestReply/real_time", "BM_SocketpairRoundTrip/real_time");
    benchmark::Shutdown();
    std::filesystem::remove_all(root);
    return 0;
}
