// The fall data of a diagnostic snapshot: a mask without the records gives only logger copies, a prefix
// matches only at the start of a name, copied loggers are stopped, and a link is never copied.
#include "Daemon/Motion/Fall/QJFallNotifierDiagsnapLogCollector.h"

#include "Daemon/Motion/Fall/QJFallLogger.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using C = QJFallNotifierDiagsnapLogCollector;

// Runs the snapshot writer inside a temporary root and reads its output back as raw bytes. Each
// test plants files in the statistics directory, calls write() with a mask and checks what read()
// returns. read() rebuilds the output name from the virtual clock's hour, so the clock must stay
// within one hour between the two calls.
class FallDiagsnap : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    QJFakeMotionSettings settings;
    // Drops the leading slash, giving a path relative to the temporary root.
    std::string fallDir() { return std::string(QJFallNotifier::kStatsDirectory).substr(1); }
    std::string read(const std::string& platformDir, const std::string& prefix) {
        const std::string name = QJFallLogger::fileName(prefix, QJFallLogger::hourNumber(clock.absoluteTime()), "");
        std::ifstream in(root.path(platformDir.substr(1) + "/" + name), std::ios::binary);
        std::stringstream s;
        // A file that is missing inserts nothing, so it reads as "" just like an empty one.
        s << in.rdbuf();
        return s.str();
    }
    void write(uint64_t mask, const std::shared_ptr<QJFallLogger>& pressure = nullptr) {
        C::writeAnomalyInfoToFile(QJFall_Types::ImpactEvent::fresh(), mask, QJFallNotifier::Config{}, true, nullptr,
                                  nullptr, nullptr, pressure, nullptr, nullptr, nullptr, "/snap", "S", &settings);
        pvtest::drain();
    }
};

TEST_F(FallDiagsnap, OnlyLoggerCopiesWithoutTheRecordBits) {
    root.writeFile(fallDir() + "/pressure.v5.1.bin", "P1");
    root.writeFile(fallDir() + "/oldpressure.v5.1.bin", "no");
    root.writeFile(fallDir() + "/orreryState.v5.1.bin", "S1");
    write(0x20);
    // Equality also rules out the records, "no" and "S1", since any of them would lengthen the
    // result.
    EXPECT_EQ(read("/snap", "S"), "P1");
}

TEST_F(FallDiagsnap, TheRecordsAndCopiesInOrderAndLoggersStopped) {
    root.writeFile(fallDir() + "/orreryState.v5.1.bin", "S1");
    const std::string outside = root.writeFile("secret", "secret");
    // The link carries the state prefix, so its name alone would not exclude it; following it
    // would add 6 bytes.
    ASSERT_EQ(::symlink(outside.c_str(), root.path(fallDir() + "/orreryState.v5.2.bin").c_str()), 0);
    auto pressure = std::make_shared<QJFallLogger>(QJFallNotifier::kStatsDirectory, "pressure", 0);
    pressure->logData({1, 2, 3});
    write(C::kWriteAll | 0x80, pressure);
    EXPECT_EQ(pressure->currentFilename(), ""); // flushed and stopped
    const std::string snap = read("/snap", "S");
    // Must hold before the indexing below: 208 bytes, with statistics starting at 32 and the state
    // copy at 203.
    ASSERT_EQ(snap.size(), 32u + 171u + 2u + 3u); // configuration, statistics, state copy, pressure copy
    EXPECT_EQ(uint8_t(snap[3]), 59);
    EXPECT_EQ(uint8_t(snap[32 + 3]), 45);
    EXPECT_EQ(snap.substr(32 + 171, 2), "S1");
    EXPECT_EQ(snap.find("secret"), std::string::npos);
}

} // namespace
