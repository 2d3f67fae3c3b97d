// A client request and its reply through the daemon's connection layer (QJConnection to a
// QJConnectionServer over the IPC layer, in a temporary root) beside a bare SOCK_SEQPACKET socketpair
// round trip of the same size between two threads, measured in the same run, each as a batch of round
// trips one after the other. The ratio at the end is the figure to compare between machines (the target
// is within 2x by wall time and 3x by CPU time).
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
#include <functional>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kService = "com.veltrix.bench.ipc";
constexpr size_t kPayloadBytes = 256;
// Round trips one after the other in a measured batch, on both paths.
constexpr int kRoundTripsPerBatch = 32;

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

// One request and its reply through the connection layer, per batch.
struct ConnectionRoundTrips {
    PVDispatchQueueRef serverQueue = PVDispatchQueue::createSerial("bench.clientmanager");
    PVDispatchQueueRef clientQueue = PVDispatchQueue::createSerial("bench.client");
    std::unique_ptr<QJConnectionServer> server;
    std::vector<QJConnectionPtr> owned;
    QJConnection* client = nullptr;
    Signal replied;
    QJConnectionMessageRef message = request();
    int remaining = 0; // round trips left in the batch, read and written on the client queue only
    // A client sends from its queue and hears the reply there: each reply sends the next request, so the
    // batch measures the connection's round trips and not hops between the benchmark thread and the queue.
    std::function<void(const QJConnectionMessageRef&)> onReply = [this](const QJConnectionMessageRef&) {
        if (--remaining > 0)
            client->sendMessage(message, onReply);
        else
            replied.post();
    };

    ConnectionRoundTrips() {
        serverQueue->sync([this] {
            server = std::make_unique<QJConnectionServer>(
                kService, serverQueue,
                [this](QJConnectionPtr& connection, const QJConnectionMessageRef& first) {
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
        clientQueue->sync([this] {
            client = new QJConnection(kService, clientQueue);
            client->start();
            std::vector<uint8_t> body;
            if (PVIPCEncodeBody(request()->createIPCMessage()->body(), body))
                gPacketBytes = body.size() + kPVIPCHeaderSize;
        });
    }
    void batch() {
        clientQueue->async([this] {
            remaining = kRoundTripsPerBatch;
            client->sendMessage(message, onReply);
        });
        replied.wait();
    }
};

// The bare round trip of as many bytes between two threads, per batch.
struct SocketpairRoundTrips {
    int fds[2] = {-1, -1};
    size_t size = 0;
    std::thread echo;
    std::vector<char> out, in;

    SocketpairRoundTrips() {
        BenchmarkPath<ConnectionRoundTrips>(); // measures the packet to match
        size = gPacketBytes ? gPacketBytes : kPayloadBytes;
        out.assign(size, 1);
        in.assign(size + 64, 0);
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        echo = std::thread([fd = fds[1], bytes = size] {
            std::vector<char> buffer(bytes + 64);
            for (;;) {
                ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0 || send(fd, buffer.data(), size_t(n), 0) != n)
                    return;
            }
        });
    }
    void batch() {
        if (fds[0] < 0)
            return; // no socketpair: the figure is left out rather than measured wrong
        for (int i = 0; i < kRoundTripsPerBatch; ++i) {
            send(fds[0], out.data(), out.size(), 0);
            recv(fds[0], in.data(), in.size(), 0);
        }
    }
};

constexpr int kRegionBatches = 64; // for the instruction counts

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    char rootTemplate[] = "/tmp/vantaged-ipc-bench-XXXXXX";
    const char* root = mkdtemp(rootTemplate);
    if (!root)
        return 1;
    setenv("VANTAGED_ROOT", root, 1);
    PVDispatchSetMainThread();
    const int status = BenchmarkMain(
        argc, argv,
        {{"request and reply through the connection layer (target within 2x wall, 3x cpu)",
          "BM_ConnectionRequestReply", "BM_SocketpairRoundTrip", false}},
        {BenchmarkBatchRegion<ConnectionRoundTrips>("BM_ConnectionRequestReply", kRoundTripsPerBatch,
                                                    kRegionBatches),
         BenchmarkBatchRegion<SocketpairRoundTrips>("BM_SocketpairRoundTrip", kRoundTripsPerBatch, kRegionBatches)});
    std::filesystem::remove_all(root);
    return status;
}
