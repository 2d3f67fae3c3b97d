/*
 * Gives the client tests their fixture and their view of the client's output. makeClient ties the
 * client's three callbacks to a Recorder, and tests read it back through accessors that lock and
 * return copies, so a callback on another thread can go on appending while a test inspects what it
 * got. The fixture starts the daemon before each test and removes the timeout setting on both
 * sides of it.
 */
#pragma once
// A QJSatdClient against the in-process fake GNSS daemon, on the virtual clock, recording what the
// client reports.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/satd/QJSatdClient.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Tools/fake-satd/FakeSatd.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace satdtest {

struct Report {
    int type;
    QJSatdClientInterface::ResponseStatus status;
    int64_t elapsedMs;
};

// The mutex guards every other member. Code that reads indications directly, to see more than
// their types, has to take the lock itself.
struct Recorder {
    mutable std::mutex mutex;
    std::vector<Report> reports;
    std::vector<std::unique_ptr<proto::satd::Indication>> indications;
    int shutdowns = 0;

    std::vector<Report> taken() const {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    std::vector<int> indicationTypes() const {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> out;
        for (auto& i : indications)
            out.push_back(i->type());
        return out;
    }
    int shutdownCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return shutdowns;
    }
};

// The callbacks hold r by reference, so the Recorder must outlive the client. With the fixture's
// recorder this holds for a client local to the test body.
inline std::unique_ptr<QJSatdClient> makeClient(Recorder& r, std::function<void()> onShutdown = nullptr) {
    return std::make_unique<QJSatdClient>(
        [&r](proto::satd::Request_Type type, QJSatdClientInterface::ResponseStatus status, int64_t ms) {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.reports.push_back({type, status, ms});
        },
        [&r](std::unique_ptr<proto::satd::Indication> indication) {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.indications.push_back(std::move(indication));
        },
        [&r, onShutdown] {
            {
                // Released before onShutdown runs: a callback that used a recorder accessor would
                // otherwise lock the same mutex twice.
                std::lock_guard<std::mutex> lock(r.mutex);
                ++r.shutdowns;
            }
            if (onShutdown)
                onShutdown();
        });
}

inline proto::satd::Request request(proto::satd::Request_Type type) {
    proto::satd::Request r;
    r.set_type(type);
    return r;
}

inline std::vector<int> journalTypes(const pvsim::FakeSatd& satd) {
    std::vector<int> out;
    for (auto& e : satd.journal())
        out.push_back(e.type);
    return out;
}

class SatdClientTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    pvsim::FakeSatd satd;
    Recorder recorder;

    void SetUp() override {
        // The settings instance is shared, so a value left behind elsewhere would change the limit
        // that a client here picks up.
        QJDaemonSettings::instance()->remove("SatdResponseTimeout");
        std::string error;
        ASSERT_TRUE(satd.start(&error)) << error;
    }
    void TearDown() override {
        QJDaemonSettings::instance()->remove("SatdResponseTimeout");
        // Runs while satd and recorder still exist, so work left in the queues finishes before the
        // members it may touch are destroyed.
        pvtest::drain();
    }
};

} // namespace satdtest
