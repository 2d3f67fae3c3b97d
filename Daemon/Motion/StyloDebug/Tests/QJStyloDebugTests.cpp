// The stylus debug notifier: the report decoder by table (and bounded random reports), and over the
// simulated HID event system with an interface of the test's own: the device opens with the first
// spectator only, reports reach spectators only while they are there.
#include "Daemon/Motion/StyloDebug/QJStyloDebug.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Data = QJStyloDebug::Data;

// Lays a report out as decode reads it: id at 0, time from 5 with the low byte first, record at
// 13, payload from 15. The other header bytes stay zero because decode does not read them.
std::vector<uint8_t> report(uint8_t id, uint8_t record, uint64_t microseconds, std::vector<uint8_t> payload) {
    std::vector<uint8_t> b(15, 0);
    b[0] = id;
    for (int i = 0; i < 8; ++i)
        b[5 + i] = uint8_t(microseconds >> (8 * i));
    b[13] = record;
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Writes the low width bytes of each value, lowest first. Negative values come out in two's
// complement: -8192 at width 2 gives 0x00, 0xE0.
std::vector<uint8_t> le(std::vector<int64_t> values, int width) {
    std::vector<uint8_t> b;
    for (int64_t v : values)
        for (int k = 0; k < width; ++k)
            b.push_back(uint8_t(uint64_t(v) >> (8 * k)));
    return b;
}

// Reads the payload as three floats, which is meaningful for types 1 and 2 only; type 0 carries
// raw bytes.
std::vector<float> floats(const Data& d) {
    std::vector<float> v(3);
    std::memcpy(v.data(), d.payload, 12);
    return v;
}

TEST(StyloDebugDecode, Records) {
    Data d;
    // Three int16 values fill only 6 bytes, while decode accepts this record from 12 payload bytes
    // up, so the rest is zero-filled.
    auto pad = [](std::vector<uint8_t> b, size_t n) { return b.resize(n), b; };
    // 27 is the 15-byte header plus 12 payload bytes; the wake record below needs 15 + 8 = 23. The
    // temporary report lives until the whole call expression ends, so the pointer stays valid
    // during decode.
    ASSERT_EQ(
        QJStyloDebug::decode(report(0x85, 0x00, 2500000, pad(le({8192, -8192, 0}, 2), 12)).data(), 27, d), 1);
    EXPECT_EQ(d.type, 1);
    EXPECT_EQ(floats(d), (std::vector<float>{1.0f, -1.0f, 0.0f}));
    EXPECT_EQ(d.timestamp, 2.5);
    ASSERT_EQ(QJStyloDebug::decode(report(0x85, 0x80, 1, le({65536, -32768, 131072}, 4)).data(), 27, d), 2);
    EXPECT_EQ(floats(d), (std::vector<float>{1.0f, -0.5f, 2.0f}));
    const std::vector<uint8_t> wake = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(QJStyloDebug::decode(report(0x86, 0xC0, 0, wake).data(), 23, d), 0);
    EXPECT_EQ(std::memcmp(d.payload, wake.data(), 8), 0);

    // The sizes sit just under the limits: a header with no payload, 7 bytes where 8 are needed,
    // 11 where 12 are needed. The other cases have enough bytes but an unknown record or id.
    struct Case {
        std::vector<uint8_t> bytes;
        const char* log;
    } refused[] = {
        {std::vector<uint8_t>(15, 0x85), "Invalid 15B payload, returning"},
        {report(0x86, 0xC0, 0, {1, 2, 3, 4, 5, 6, 7}), "Unexpected RID_DUNES_ALGS record"},
        {report(0x86, 0xC1, 0, wake), "Unexpected RID_DUNES_ALGS record"},
        {report(0x85, 0x00, 0, std::vector<uint8_t>(11)), "Unexpected RID_DUNES_DATA record 0, size 11"},
        {report(0x85, 0x40, 0, std::vector<uint8_t>(12)), "Unexpected RID_DUNES_DATA record 64, size 12"},
        {report(0x87, 0x00, 0, std::vector<uint8_t>(12)), nullptr}, // ignored without a log
    };
    for (const Case& c : refused) {
        // A new capture for each case, so a line logged by an earlier case can neither satisfy
        // this one nor spoil the check for silence.
        pvtest::LogCapture log;
        EXPECT_EQ(QJStyloDebug::decode(c.bytes.data(), c.bytes.size(), d), -1);
        if (c.log)
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        else
            EXPECT_TRUE(log.lines().empty());
    }
}

// The record as its 24 bytes: type at 0, payload at 4 (wake: sensor 4, host 5, 16-bit values 6, 8, 10;
// accelerometer: floats 4, 8, 12), time at 16.
TEST(StyloDebugDecode, RecordByteLayout) {
    // Reads the record through fixed offsets rather than its members, so a moved or resized field
    // fails here even if the decoder still compiles and fills it.
    Data d;
    uint8_t raw[sizeof(Data)];
    ASSERT_EQ(
        QJStyloDebug::decode(report(0x86, 0xC0, 3000000, {7, 9, 0x34, 0x12, 0xFE, 0xFF, 1, 0}).data(), 23, d),
        0);
    std::memcpy(raw, &d, sizeof raw);
    // Joins two bytes, low one first, and narrows to int16 to bring back the sign: 0xFE, 0xFF
    // reads as -2.
    auto s16 = [&](size_t at) { return int16_t(raw[at] | raw[at + 1] << 8); };
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[4], 7);
    EXPECT_EQ(raw[5], 9);
    EXPECT_EQ(s16(6), 0x1234);
    EXPECT_EQ(s16(8), -2);
    EXPECT_EQ(s16(10), 1);
    double time = 0;
    std::memcpy(&time, raw + 16, sizeof time);
    EXPECT_EQ(time, 3.0);

    ASSERT_EQ(QJStyloDebug::decode(report(0x85, 0x80, 1, le({65536, -32768, 131072}, 4)).data(), 27, d), 2);
    std::memcpy(raw, &d, sizeof raw);
    float xyz[3];
    std::memcpy(xyz, raw + 4, sizeof xyz);
    EXPECT_EQ(raw[0], 2);
    EXPECT_EQ(xyz[0], 1.0f);
    EXPECT_EQ(xyz[1], -0.5f);
    EXPECT_EQ(xyz[2], 2.0f);
}

TEST(StyloDebugDecode, RandomReportsAreHarmless) {
    // A fixed seed gives the same reports on each run, so a failure can be repeated.
    std::mt19937 random(9);
    for (int i = 0; i < 3000; ++i) {
        // Lengths 0 to 39 cover empty reports, bare or cut headers, and payloads on both sides of
        // the 8 and 12 byte minimums.
        std::vector<uint8_t> b(random() % 40);
        for (uint8_t& x : b)
            x = uint8_t(random());
        // Forces one of the two known ids; with a random first byte, nearly all reports would be
        // turned away at the id and the record branches hardly reached.
        if (!b.empty())
            b[0] = uint8_t(0x85 + random() % 2);
        Data d;
        const int type = QJStyloDebug::decode(b.data(), b.size(), d);
        EXPECT_TRUE(type >= -1 && type <= 2);
    }
}

// Keeps a copy of each delivered record, so the tests can look at them after the dispatch has
// returned.
struct Recorder final : QJMotionNotifier::Dispatcher {
    std::vector<Data> received;
    void dispatchData(int, const void* data, size_t size) override {
        // Checked before the cast, since the data arrives untyped; a failed ASSERT leaves this
        // function without reading it.
        ASSERT_EQ(size, sizeof(Data));
        received.push_back(*static_cast<const Data*>(data));
    }
};

// The spectator hook as the base calls it (the base itself refuses unknown notification numbers).
class StyloProbe final : public QJStyloDebug {
public:
    using QJStyloDebug::numberOfSpectatorsChanged;
    using QJStyloDebug::QJStyloDebug;
};

class StyloDebugTest : public pvtest::VirtualClockTest {
protected:
    // The simulation and the cached platform facts are reset first, so the interface is built on a
    // known state. The objects are made inside runSync, as the notifier belongs to the motion
    // thread.
    StyloDebugTest() {
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator);
        QJMotionCore::runSync([this] {
            fInterface = std::make_unique<QJIoHidInterface>(3);
            fStylo = std::make_unique<StyloProbe>(fInterface.get());
        });
    }
    // The notifier goes before the interface, because it holds a plain pointer to it and a device
    // obtained from it. Both are released inside runSync, not left to the members' own
    // destruction, and the simulation is reset only afterwards.
    ~StyloDebugTest() override {
        QJMotionCore::runSync([this] {
            fStylo.reset();
            fInterface.reset();
        });
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // The sender id 0x51 must equal the registryID of the service the test added, and the event
    // carries the page and usage the notifier asks for. Draining lets the report be delivered
    // before the caller checks anything.
    void post(const std::vector<uint8_t>& bytes) {
        pvsim::HID::postEvent(0x51, HIDEventCreateVendorDefinedEvent(1, 0xFF00, 50, 0, bytes));
        pvtest::drain();
    }

    std::unique_ptr<QJIoHidInterface> fInterface;
    std::unique_ptr<StyloProbe> fStylo;
};

// Follows one device through its life: a refused notification number, the first spectators, one
// delivered report, then a report after the spectators have left.
TEST_F(StyloDebugTest, SpectatorsOpenTheDeviceAndReceiveReports) {
    pvsim::HID::ServiceDescription description;
    description.usagePage = 0xFF00;
    description.usage = 50;
    description.registryID = 0x51;
    pvsim::HID::addService(description);
    Recorder recorder;
    pvtest::LogCapture log;
    // 3 is the first number out of range. The hook is called directly through the probe, and it
    // must return before it builds a device, even with a matching service present.
    QJMotionCore::runSync([this] {
        fStylo->numberOfSpectatorsChanged(3, 1);
        EXPECT_FALSE(fStylo->hasDevice());
    });
    EXPECT_TRUE(log.contains("Invalid request for data type 3"));
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(fStylo->addDispatcher(n, &recorder, -1));
    QJMotionCore::runSync([this] { EXPECT_TRUE(fStylo->hasDevice()); });
    pvtest::drain();
    std::vector<uint8_t> payload = le({8192, 0, -8192}, 2);
    payload.resize(12);
    post(report(0x85, 0x00, 1000000, payload));
    // The recorder is read inside runSync, where dispatches happen too. It listens on all three
    // numbers, yet one report must give exactly one record, since a report is notified under its
    // own type only.
    QJMotionCore::runSync([&] {
        ASSERT_EQ(recorder.received.size(), 1u);
        EXPECT_EQ(recorder.received[0].type, 1);
        EXPECT_EQ(recorder.received[0].timestamp, 1.0);
    });
    for (int n = 0; n < 3; ++n)
        fStylo->removeDispatcher(n, &recorder);
    post(report(0x85, 0x00, 2000000, payload));
    QJMotionCore::runSync([&] {
        EXPECT_EQ(recorder.received.size(), 1u); // nobody listens: nothing delivered
        EXPECT_TRUE(fStylo->hasDevice());        // the device stays open
    });
}

} // namespace
