// Intersilo calls against the bare hop they are built on, measured in the same run: an asynchronous
// proxy call beside a plain silo async() hop, and a withReply round trip (call, reply back on the
// caller's silo) beside two plain hops there and back. The ratios printed at the end are the figures to
// compare; the goal is a proxy hop within 2x of the bare one.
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

void BM_BareHop(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        gLatch.reset(kBatch);
        for (int i = 0; i < kBatch; ++i)
            w.target->async([] { gLatch.countDown(); });
        gLatch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ProxyHop(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        gLatch.reset(kBatch);
        for (int i = 0; i < kBatch; ++i)
            w.proxy->hop(i);
        gLatch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_BareRoundTrip(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        gLatch.reset(kBatch);
        w.caller->async([&w] {
            for (int i = 0; i < kBatch; ++i)
                w.target->async([&w] { w.caller->async([] { gLatch.countDown(); }); });
        });
        gLatch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ReplyRoundTrip(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        gLatch.reset(kBatch);
        w.caller->async([&w] {
            for (int i = 0; i < kBatch; ++i)
                w.proxy->echoWithReply(i, [](int64_t) { gLatch.countDown(); });
        });
        gLatch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_BareHop)->UseRealTime();
BENCHMARK(BM_ProxyHop)->UseRealTime();
BENCHMARK(BM_BareRoundTrip)->UseRealTime();
BENCHMARK(BM_ReplyRoundTrip)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    BenchmarkRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("proxy hop (goal: within 2x)", "BM_ProxyHop/real_time", "BM_BareHop/real_time");
    reporter.printRatio("withReply round trip", "BM_ReplyRoundTrip/real_time", "BM_BareRoundTrip/real_time");
    benchmark::Shutdown();
    return 0;
}
