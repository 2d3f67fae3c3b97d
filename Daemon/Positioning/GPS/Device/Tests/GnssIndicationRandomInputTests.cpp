/*
 * Feeds a ready device several hundred damaged or random indications from the fake daemon and
 * checks that whatever reaches the callbacks is still well formed. One test starts from a valid
 * measurement indication and inspects the recorded locations; the other drives the emergency kinds
 * and lets a Checker judge each callback as it comes. Both use fixed generator seeds, so a failing
 * round comes back on the next run. Both drain before the final checks and read the results under
 * the mutex that guards them.
 */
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
        // A third of the rounds are pure noise of 0 to 79 bytes. The rest overwrite one to three
        // bytes of the valid message, so damage also gets past the parser and into the handlers.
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

#include "Daemon/Positioning/GPS/Device/Tests/GnssEmergencyIndicationRules.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace gnss_indication_random_input_tests {

namespace {

TEST_F(DeviceTest, ArbitraryEmergencyIndicationsAreHandedOnWholeOrDropped) {
    make(kGroupA1);
    emergencyrules::Checker checker;
    onDevice([&](QJGnssDaemonDevice& d) { checker.install(d); });
    // Seeds: a decoded SUPL INIT and a position report, then damaged copies and random bodies.
    proto::satd::Indication init;
    init.set_sim_instance(1);
    init.set_supl_init_index(3);
    init.set_supl_init_decode_result(proto::satd::SuplInit_DecodeSuccess);
    // Calling the mutable accessor is enough to make the submessage present, though it stays
    // empty.
    init.mutable_decoded_supl_init()->mutable_slp_address();
    proto::satd::Indication position;
    position.mutable_position_report()->mutable_loc_estimate();
    const std::string seeds[] = {init.SerializeAsString(), position.SerializeAsString()};
    std::mt19937 rng(6306);
    for (int i = 0; i < 500; ++i) {
        std::string body = seeds[size_t(i) % 2];
        // Only even rounds can meet this, so noise replaces the SUPL INIT seed, while position
        // reports are damaged but never fully random.
        if (i % 4 == 0) {
            body.resize(rng() % 60);
            for (char& c : body)
                c = char(rng());
        } else if (!body.empty()) {
            for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k)
                body[rng() % body.size()] = char(rng());
        }
        // indicationFrom turns this byte into the type 10 + byte % 8: 6 gives 16 and 1 gives 11.
        std::string bytes(1, char(i % 2 == 0 ? 6 : 1)); // decoded SUPL INIT, position report
        if (i % 5 == 0)
            bytes[0] = char(rng());
        bytes += body;
        const std::string indication =
            emergencyrules::indicationFrom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (!indication.empty())
            satd.sendIndication(indication);
        if (i % 50 == 0)
            pvtest::drain();
    }
    pvtest::drain();
    std::lock_guard<std::mutex> lock(checker.mutex);
    EXPECT_EQ(checker.broken, nullptr) << checker.broken;
    EXPECT_GT(checker.delivered, 10u); // some of it was whole enough to be handed on
    EXPECT_EQ(state(), QJGnssDaemonDevice::Ready);
}

} // namespace

}  // namespace gnss_indication_random_input_tests
