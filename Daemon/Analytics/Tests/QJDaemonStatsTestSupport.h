#pragma once
// The hub's test helpers: a hub of the test's own over an isolated universe, the last message the journal
// holds for an identifier, and a fixture that starts every test without the process-wide hub, with an
// empty journal and a root of its own.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

namespace qjtest {

class TestHub : public QJDaemonStats {
public:
    TestHub() : QJDaemonStats(QJIntersiloUniverse::newIsolatedUniverse(QJSilo::main())) {}
};

template <class Message> Message lastMessage(mtx::MetricId identifier) {
    const auto entries = mtx::testing::journalFor(identifier);
    Message out;
    if (!entries.empty())
        out.CopyFrom(*entries.back().message);
    return out;
}

class DaemonStatsTest : public pvtest::VirtualClockTest {
protected:
    // Other suites may have made the process-wide hub: each test starts without one.
    DaemonStatsTest() {
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
    }
    ~DaemonStatsTest() override {
        QJDaemonStats::resetInstanceForTesting();
        mtx::testing::reset();
        QJPlatformInfo::resetCachesForTesting();
    }

    pvtest::TemporaryRoot root;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
};

} // namespace qjtest
