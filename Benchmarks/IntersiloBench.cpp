// Intersilo calls against the bare hop they are built on, measured in the same run: an asynchronous
// proxy call beside a plain silo async() hop, and a withReply round trip (call, reply back on the
// caller's silo) beside two plain hops there and back. The ratios printed at the end are the figures to
// compare; the targets are a proxy hop within 2x of the bare one and a round trip within 3x.
#include "Benchmarks/BenchmarkLatch.h"
#include "Benchmarks/BenchmarkRatios.h"
#include "Benchmarks/IntersiloBenchProtocol.h"

#include "Shared/Intersilo/QJDispatchSilo.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int kBatch = 256;

BenchmarkLatch gLatch;

class Echo : public QJIntersiloProxyDelegateProtocol, public QJBenchEchoProtocol {
public:
    bool valid() const override { return true; }
    void setValid(bool) override {}
    void hop(int64_t) override { gLatch.countDown(); }
    void echoWithReply(int64_t value, QJReply<void(int64_t)> reply) override { reply(value); }
};

class Caller : public QJIntersiloProxyDelegateProtocol, public QJBenchEchoClientProtocol {
public:
    bool valid() const override { return true; }
    void setValid(bool) override {}
    void noop() override {}
};

struct World {
    QJSiloRef target = QJDispatchSilo::create("BenchTargetSilo");
    QJSiloRef caller = QJDispatchSilo::create("BenchCallerSilo");
    std::shared_ptr<Echo> echo = std::make_shared<Echo>();
    std::shared_ptr<Caller> delegate = std::make_shared<Caller>();
    std::shared_ptr<QJBenchEchoProtocol> proxy;
    World() {
        auto& table = QJIntersiloInterface::sharedInterface();
        table.extendSelectorInfoWithProtocol(QJBenchEchoProtocol::protocolDescriptor(),
                                             {&QJIntersiloServiceProtocol::protocolDescriptor(),
                                              &QJIntersiloClientProtocol::protocolDescriptor()});
        table.extendSelectorInfoWithProtocol(QJBenchEchoClientProtocol::protocolDescriptor(),
                                             {&QJIntersiloClientProtocol::protocolDescriptor()});
        proxy = QJIntersiloProxy::proxyForRecipientObject<QJBenchEchoProtocol, QJBenchEchoClientProtocol>(
            echo, target, "BenchEcho");
        proxy->registerDelegate(delegate, caller);
    }
};

World& world() {
    static World* sWorld = new World();
    return *sWorld;
}

// One batch of each path: kBatch calls, and back once every one has arrived.
struct BareHops {
    World& w = world();
    void batch() {
        gLatch.reset(kBatch);
        for (int i = 0; i < kBatch; ++i)
            w.target->async([] { gLatch.countDown(); });
        gLatch.wait();
    }
};

struct ProxyHops {
    World& w = world();
    void batch() {
        gLatch.reset(kBatch);
        for (int i = 0; i < kBatch; ++i)
            w.proxy->hop(i);
        gLatch.wait();
    }
};

struct BareRoundTrips {
    World& w = world();
    void batch() {
        gLatch.reset(kBatch);
        w.caller->async([this] {
            for (int i = 0; i < kBatch; ++i)
                w.target->async([this] { w.caller->async([] { gLatch.countDown(); }); });
        });
        gLatch.wait();
    }
};

struct ReplyRoundTrips {
    World& w = world();
    void batch() {
        gLatch.reset(kBatch);
        w.caller->async([this] {
            for (int i = 0; i < kBatch; ++i)
                w.proxy->echoWithReply(i, [](int64_t) { gLatch.countDown(); });
        });
        gLatch.wait();
    }
};

constexpr int kRegionBatches = 64; // for the instruction counts

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"proxy hop (target within 2x)", "BM_ProxyHop", "BM_BareHop"},
         {"withReply round trip (target within 3x)", "BM_ReplyRoundTrip", "BM_BareRoundTrip"}},
        {BenchmarkBatchRegion<BareHops>("BM_BareHop", kBatch, kRegionBatches),
         BenchmarkBatchRegion<ProxyHops>("BM_ProxyHop", kBatch, kRegionBatches),
         BenchmarkBatchRegion<BareRoundTrips>("BM_BareRoundTrip", kBatch, kRegionBatches),
         BenchmarkBatchRegion<ReplyRoundTrips>("BM_ReplyRoundTrip", kBatch, kRegionBatches)});
}
