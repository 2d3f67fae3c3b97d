#include "Daemon/Positioning/GPS/Device/Tests/GnssDeviceTestSupport.h"
#include "Daemon/Positioning/GPS/Device/Tests/GnssIndicationRules.h"

#include <random>

using namespace devicetest;

namespace {

TEST_F(DeviceTest, ArbitraryIndicationBytesNeverBreakTheDevice) {
    make(kGroupB);
    ASSERT_EQ(state(), QJGnssDaemonDevice::Ready);
    auto seed = pvtm({});
    auto* m = seed.mutable_meas()->mutable_meas_report()->add_measurements();
    m->mutable_id()->mutable_constel_id()->set_gps_prn(3);
    const std::string valid = seed.SerializeAsString();
    std::mt19937 rng(6202);
    size_t sent = 0;
    for (int i = 0; i < 600; ++i) {
        std::string bytes = valid;
        if (i % 3 == 0) {
            bytes.resize(rng() % 80);
            for (char& c : bytes)
                c = char(rng());
        } else {
            for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k)
                bytes[rng() % bytes.size()] = char(rng());
        }
        satd.sendIndication(bytes);
        ++sent;
        if (i % 50 == 0)
            pvtest::drain();
    }
    pvtest::drain();
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_LE(calls.locations.size(), sent);
    for (const auto& epochs : calls.locations) {
        ASSERT_LE(epochs.size(), 1u);
        for (const auto& e : epochs)
            EXPECT_TRUE(indicationrules::validEpoch(e)) << e.lat << " " << e.lon << " " << e.hunc;
    }
    EXPECT_FALSE(calls.locations.empty()); // the damage left many fixes whole
}

} // namespace
