// The lite device-motion service: the accessory channel's payloads as tables, fragments and on-start
// records, and the configuration on a simulated sensor channel.
#include "Shared/Motion/DeviceMotion/QJDeviceMotionLiteService.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>
#include <type_traits>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies v in host byte order to any offset, aligned or not. The type of v sets the width written,
// hence the int16_t casts at the calls. There is no bounds check: at + sizeof v must fit in b.
template <class T> void put(Bytes& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// A fused packet with status, 27 bytes: three quaternion floats, three 16-bit accelerations from
// offset 12, three 16-bit rotation rates from offset 18, then the info byte and two status bytes.
// The integers are thousandths, so 100 reads back as 0.1 and -2000 as -2.
Bytes fused(float x, float y, float z, uint8_t info = 0, uint8_t sequence = 0) {
    Bytes b(27, 0);
    put(b, 0, x), put(b, 4, y), put(b, 8, z);
    put(b, 12, int16_t(100)), put(b, 18, int16_t(-2000));
    b[24] = info;
    b[25] = sequence;
    return b;
}

// One of the ten 24-byte pieces of a 240-byte on-start record. Payload bytes count on across the
// pieces: piece 0 holds 0 to 23 and piece 9 holds 216 to 239, so a joined record has byte i equal
// to i.
Bytes onStart(uint8_t sequence) {
    Bytes b(27, 0);
    for (int i = 0; i < 24; ++i)
        b[size_t(i)] = uint8_t(sequence * 24 + i);
    // This info byte marks the packet as on-start; its size is the same as that of a fused packet
    // with status.
    b[24] = 0x40;
    b[25] = sequence;
    return b;
}

// A whole raw message of 32 bytes, with type 5 in front. The tests read its fields back scaled:
// 2500 at offset 24 as 25 degrees, 400 at offset 26 as a magnetometer x of 30.
Bytes raw(uint8_t sequence) {
    Bytes b(32, 0);
    b[0] = 5;
    b[1] = sequence;
    put(b, 6, int16_t(2048)); // 1 g
    put(b, 12, int16_t(1638)), put(b, 18, int16_t(3277));
    put(b, 24, int16_t(2500));
    put(b, 26, int16_t(400));
    return b;
}

// A fragment packet: the stream length, a sequence number, a 27-byte fused packet, then the stream
// itself. The total is 29 + L bytes, so one raw message makes 61. The length is a single byte, so
// the stream must stay below 256 bytes.
Bytes fragment(uint8_t sequence, const Bytes& stream) {
    Bytes b(29, 0);
    b[0] = uint8_t(stream.size());
    b[1] = sequence;
    const Bytes f = fused(0, 0, 0, 0x10);
    std::copy(f.begin(), f.end(), b.begin() + 2);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

// A service without a HID interface, fed by hand, with one vector collecting the samples of each
// notification. The dispatchers hold pointers to these vectors, so a Listener must stay where it
// was built.
struct Listener {
    QJDeviceMotionLiteService service{nullptr, [] { return false; }};
    std::vector<QJMotionTypeDeviceMotionLite> fusedSamples, messageSamples;
    std::vector<QJDeviceMotionLiteService::AccelSample> accel;
    std::vector<QJDeviceMotionLiteService::GyroSample> gyro;
    std::vector<QJDeviceMotionLiteService::MagSample> mag;
    std::vector<Bytes> onStartRecords;
    std::vector<std::unique_ptr<QJMotionNotifier::Dispatcher>> dispatchers;

    // T must be the type that notification n delivers: addDispatcher() accepts a dispatcher of any
    // sample type, so a wrong pairing would still compile.
    template <class T> void listen(int n, std::vector<T>& into) {
        auto d = std::make_unique<CallbackDispatcher<T>>(
            [](const T* s, void* c) { static_cast<std::vector<T>*>(c)->push_back(*s); }, &into);
        service.addDispatcher(n, d.get(), 0.01);
        dispatchers.push_back(std::move(d));
    }
    Listener() {
        listen(0, fusedSamples);
        listen(1, messageSamples);
        listen(4, accel);
        listen(5, gyro);
        listen(6, mag);
        // Takes the record as bare bytes and copies all 240, since the pointer by itself says
        // nothing of the length. A later test receives the same notification as an OnStartRecord
        // to see its time stamp.
        auto d = std::make_unique<CallbackDispatcher<uint8_t>>(
            [](const uint8_t* s, void* c) {
                static_cast<std::vector<Bytes>*>(c)->push_back(
                    Bytes(s, s + QJDeviceMotionLiteService::kOnStartLength));
            },
            &onStartRecords);
        service.addDispatcher(9, d.get(), 0.01);
        dispatchers.push_back(std::move(d));
    }
    ~Listener() {
        // Must list the notifications in the order the constructor added them, because
        // dispatchers[i] is removed from numbers[i].
        const int numbers[] = {0, 1, 4, 5, 6, 9};
        for (std::size_t i = 0; i < dispatchers.size(); ++i)
            service.removeDispatcher(numbers[i], dispatchers[i].get());
    }
    // Runs on the motion core and returns when the decoding is done, so a test can check the
    // vectors straight away and the lambda may hold references to the arguments.
    void send(const Bytes& b, uint64_t t = 1000) {
        QJMotionCore::runSync([&] { service.handleDeviceMotionLiteEvent(t, b.data(), b.size()); });
    }
};

} // namespace

TEST(QJDeviceMotionLiteServiceTest, IsMadeOnceWithItsValues) {
    // Forces a second thread, so that both calls of instance() can meet while the object is being
    // made.
    auto other = std::async(std::launch::async, [] { return &QJDeviceMotionLiteService::instance(); });
    QJDeviceMotionLiteService& service = QJDeviceMotionLiteService::instance();
    EXPECT_EQ(other.get(), &service) << "concurrent first calls make one object";
    EXPECT_EQ(service.hidInterface, QJIoHidInterface::instance());
    EXPECT_EQ(service.sensorServiceConnection, nullptr);
    EXPECT_TRUE(service.incomingMessageBytes.empty());
    EXPECT_TRUE(service.onStartPacketBytes.empty());
    EXPECT_EQ(service.lastMessageSequenceNumber, 0);
    EXPECT_EQ(service.latestMagnetometerTimestamp, 0u);
    EXPECT_EQ(service.fLastOnStartDebugSeqNo, 0);
    EXPECT_EQ(service.fLastFusedSeqNo, 0);
    EXPECT_FALSE(service.usesCompass);
    EXPECT_EQ(QJDeviceMotionLiteService::kNotificationCount, 10u);
    EXPECT_EQ(QJDeviceMotionLiteService::kDataSize, 120u);
}

TEST(QJDeviceMotionLiteServiceTest, FusedSamples) {
    Listener l;
    struct Case {
        float x, y, z;
        double w;
    };
    // The packet has no w, so it is derived from x, y and z. 0.6 gives sqrt(1 - 0.36) = 0.8; two
    // times 0.8 gives a square sum of 1.28, above 1, and w becomes 0 rather than NaN; all zeros
    // give 1.
    for (const Case& c : {Case{0, 0, 0.6f, 0.8}, Case{0.8f, 0.8f, 0, 0.0}, Case{0, 0, 0, 1.0}}) {
        Bytes b = fused(c.x, c.y, c.z);
        // Cuts off the info and status bytes, to cover the 24-byte form as well.
        b.resize(24);
        l.send(b);
        ASSERT_FALSE(l.fusedSamples.empty());
        EXPECT_NEAR(l.fusedSamples.back().quaternion[0], c.w, 1e-6) << c.x;
        EXPECT_FLOAT_EQ(l.fusedSamples.back().userAcceleration[0], 0.1f);
        EXPECT_FLOAT_EQ(l.fusedSamples.back().rotationRate[0], -2.0f);
    }
    // With status: the status bytes travel along, and the debug line spells them out.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    Bytes s = fused(0, 0, 0.6f, 0x1A);
    s[25] = 0x18, s[26] = 0x01; // yaw correction and bias estimation; initialized
    l.send(s);
    EXPECT_TRUE(log.contains(
        "[QJDeviceMotionLiteService] q.x,0.0000000000,q.y,0.0000000000,q.z,0.6000000238,q.w,0.7999999821,"
        "userAccel.x,0.1000000015,userAccel.y,0.0000000000,userAccel.z,0.0000000000,rotationRate.x,"
        "-2.0000000000,rotationRate.y,0.0000000000,rotationRate.z,0.0000000000,biasEstimation,1,"
        "yawCorrection,1,gravityCorrection,0,initialized,1,accelSaturated,0,gyroSaturated,0,"
        "compassCalibration,0,gyroCalibration,0,seqNo,1,timestamp,1000"));
    EXPECT_EQ(l.fusedSamples.back().info, 0x1A);
    EXPECT_EQ(l.fusedSamples.back().statusLow, 0x18);
    EXPECT_EQ(l.fusedSamples.back().statusHigh, 0x01);
    // A 48-byte message goes to notification 1 with its raw values.
    Bytes m(48, 0);
    // In this form w is sent, at offset 12, instead of being derived. The raw 7 at offset 16 comes
    // back unscaled, while the acceleration 500 at offset 22 is still in thousandths.
    put(m, 12, 1.0f);
    put(m, 16, int16_t(7));
    put(m, 22, int16_t(500));
    l.send(m);
    ASSERT_EQ(l.messageSamples.size(), 1u);
    EXPECT_EQ(l.messageSamples[0].quaternion[0], 1.0);
    EXPECT_EQ(l.messageSamples[0].raw[0], 7.0f);
    EXPECT_FLOAT_EQ(l.messageSamples[0].userAcceleration[0], 0.5f);
}

TEST(QJDeviceMotionLiteServiceTest, FragmentsKeepOrDropTheBufferedBytes) {
    struct Case {
        uint8_t length;
        const char* line;
        size_t accelAfter;
    };
    // After the first packet 10 bytes of a second raw message wait. L = 40 keeps them: one more whole
    // message; L = 64 drops them: two whole messages of the new packet.
    for (const Case& c : {Case{40, "Not dropping 10 bytes in fragment buffer", 2},
                          Case{64, "Dropping remaining 10 bytes in fragment buffer", 3}}) {
        Listener l;
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        Bytes first = raw(1);
        const Bytes second = raw(2);
        // The stream is now 42 bytes: message 1 is decoded at once, and the first 10 bytes of
        // message 2 have to wait.
        first.insert(first.end(), second.begin(), second.begin() + 10);
        l.send(fragment(1, first));
        EXPECT_EQ(l.accel.size(), 1u);
        EXPECT_EQ(l.service.incomingMessageBytes.size(), 10u);
        EXPECT_TRUE(log.contains("Skipping, buffer size 10 < packet size 32"));
        Bytes next;
        if (c.length == 40) {
            next.assign(second.begin() + 10, second.end()); // 22 bytes completing the message
            next.push_back(2);                              // a diagsnap request
            // 22 + 1 bytes are there already, so 17 filler bytes bring the stream to 40.
            while (next.size() < 40)
                next.push_back(0x77); // unknown bytes, dropped one by one
        } else {
            // Message 2 is sent again in full. Together with message 3 that makes 64 bytes, which
            // decode to two messages only if the 10 old bytes are gone from the front.
            next = raw(2);
            const Bytes third = raw(3);
            next.insert(next.end(), third.begin(), third.end());
        }
        l.send(fragment(2, next));
        EXPECT_TRUE(log.contains(c.line)) << int(c.length);
        EXPECT_EQ(l.accel.size(), c.accelAfter) << int(c.length);
        // Empty in both cases: the filler bytes are discarded in the first, and the second ends
        // exactly on a message boundary.
        EXPECT_TRUE(l.service.incomingMessageBytes.empty());
    }
}

TEST(QJDeviceMotionLiteServiceTest, InvalidLengthsAndSizes) {
    Listener l;
    pvtest::LogCapture log;
    Bytes bad = fragment(1, raw(1));
    // The length byte still says 32, but 33 stream bytes now follow it.
    bad.push_back(0);
    l.send(bad);
    EXPECT_TRUE(log.contains("Received invalid payload length 32"));
    // 30 bytes fit none of the packet forms.
    l.send(Bytes(30, 0));
    EXPECT_TRUE(log.contains("DeviceMotionLite: unhandled size 30"));
    EXPECT_TRUE(l.accel.empty());
    EXPECT_TRUE(l.fusedSamples.empty());
}

TEST(QJDeviceMotionLiteServiceTest, RawMessagesAdvanceTheSensorTime) {
    Listener l;
    Bytes stream = raw(1);
    const Bytes again = raw(1); // d = 0: the same sensor time
    stream.insert(stream.end(), again.begin(), again.end());
    l.send(fragment(1, stream));
    ASSERT_EQ(l.accel.size(), 2u);
    // The first message goes from sequence 0 to 1, a step worth 10000. Its accelerometer sample
    // still has the time before that step and its magnetometer sample the time after it. The
    // repeated sequence number adds nothing, so both samples of the second message are at 10000.
    EXPECT_EQ(l.accel[0].sensorTime, 0u);
    EXPECT_EQ(l.accel[1].sensorTime, 10000u);
    EXPECT_EQ(l.mag[0].sensorTime, 10000u);
    EXPECT_EQ(l.mag[1].sensorTime, 10000u);
    // Each raw message carries two gyro samples, 5000 apart.
    ASSERT_EQ(l.gyro.size(), 4u);
    EXPECT_EQ(l.gyro[1].sensorTime, l.gyro[0].sensorTime + 5000);
    EXPECT_FLOAT_EQ(l.accel[0].x, 1.0f);
    EXPECT_FLOAT_EQ(l.gyro[0].temperature, 25.0f);
    // 65536 steps span 4000 units, so 1638 is about 99.98.
    EXPECT_FLOAT_EQ(l.gyro[0].x, 1638 * 4000.0f / 65536.0f);
    EXPECT_FLOAT_EQ(l.mag[0].x, 30.0f);
}

TEST(QJDeviceMotionLiteServiceTest, OnStartRecords) {
    struct Case {
        const char* name;
        std::vector<uint8_t> fragments;
        size_t records;
    };
    // A record needs pieces 0 to 9 in unbroken order. A gap or a missing piece 0 loses it even
    // though ten pieces arrive, and a new piece 0 discards what was collected and starts again.
    for (const Case& c : {Case{"0 to 9", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1},
                          Case{"3 after 1", {0, 1, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
                          Case{"without fragment 0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
                          Case{"a restart at 0", {0, 1, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1}}) {
        // A new service for each case, so that pieces left from one cannot complete a record in
        // the next.
        Listener l;
        for (uint8_t f : c.fragments)
            l.send(onStart(f));
        ASSERT_EQ(l.onStartRecords.size(), c.records) << c.name;
        if (c.records) {
            for (size_t i = 0; i < 240; ++i)
                EXPECT_EQ(l.onStartRecords[0][i], uint8_t(i)) << c.name;
        }
        // The pieces are as long as fused packets, but must not be decoded as such.
        EXPECT_TRUE(l.fusedSamples.empty()) << c.name;
    }
}

TEST(QJDeviceMotionLiteServiceTest, RandomPayloads) {
    // One service takes all the inputs, so bytes left over from one payload meet the next. The
    // fixed seed makes a failure repeatable.
    Listener l;
    std::mt19937 rng(167);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        const size_t size = size_t(i % 130);
        Bytes b(size);
        for (auto& v : b)
            v = uint8_t(byte(rng));
        // A random first byte would rarely match the length. Setting it to size - 29 on even
        // rounds lets many payloads reach the stream decoder; 61 is the smallest size with room
        // for a whole raw message.
        if (size >= 61 && i % 2 == 0)
            b[0] = uint8_t(size - 29);
        l.send(b);
        // A record is published and cleared once it reaches 240 bytes, so between packets only a
        // shorter part may remain.
        EXPECT_LT(l.service.onStartPacketBytes.size(), 240u);
        if (!l.service.incomingMessageBytes.empty()) {
            // What stays buffered can only be the start of a raw message that is not complete yet.
            EXPECT_EQ(l.service.incomingMessageBytes.front(), 5);
            EXPECT_LT(l.service.incomingMessageBytes.size(), 32u);
        }
    }
}

namespace {

// The simulated HID system is shared by all tests, so it is cleared before each one and again
// after it.
class LiteConfigurationTest : public pvtest::VirtualClockTest {
protected:
    LiteConfigurationTest() { pvsim::HID::reset(); }
    ~LiteConfigurationTest() override { pvsim::HID::reset(); }
};

} // namespace

TEST_F(LiteConfigurationTest, TheReportIntervalAndTheForcedDebugMode) {
    struct Case {
        int32_t value;
        bool usesCompass;
        bool forceDebug;
        int32_t report;
    };
    uint64_t id = 0x1610;
    // Value 1 becomes 2 only when the service uses the compass and the debug mode is forced;
    // either alone leaves it at 1. Value 2 is written as it is, 0 stays 0 even with both set, and
    // the unknown 7 becomes 0.
    for (const Case& c : {Case{1, true, true, 2}, Case{1, false, true, 1}, Case{1, true, false, 1},
                          Case{2, false, false, 2}, Case{0, true, true, 0}, Case{7, false, false, 0}}) {
        pvsim::HID::reset();
        pvsim::HID::ServiceDescription d;
        d.usagePage = 0xFF00;
        d.usage = 16;
        // A new ID for each case, so that writtenProperty() cannot return what an earlier case
        // wrote.
        d.registryID = ++id;
        d.properties = PVDictionary::create(
            {{"UsesCompass", c.usesCompass ? PVBoolean::trueValue() : PVBoolean::falseValue()}});
        pvsim::HID::addService(d);
        // Declared before the service, which gets its address, so it is destroyed after it.
        QJFakeMotionSettings settings;
        settings.put("DeviceMotionLiteForceDebug", c.forceDebug);
        auto service = std::make_unique<QJDeviceMotionLiteService>(
            QJIoHidInterface::instance(), [] { return true; }, &settings);
        service->configureDeviceMotionLite(c.value);
        // Lets the queued work of the configuration finish before its results are read.
        pvtest::drain();
        EXPECT_EQ(service->usesCompass, c.usesCompass);
        auto n = PVCast<PVNumber>(pvsim::HID::writtenProperty(d.registryID, "ReportInterval"));
        // None of the cases expects -1, so a value that was never filled in cannot pass.
        int64_t v = -1;
        ASSERT_TRUE(n && n->getSInt64(v)) << c.value;
        EXPECT_EQ(v, c.report) << c.value << c.usesCompass << c.forceDebug;
        // Destroys the service on the motion core, where its other work runs.
        QJMotionCore::runSync([&] { service.reset(); });
    }
    // Without the platform service nothing is built.
    QJDeviceMotionLiteService absent(QJIoHidInterface::instance(), [] { return false; });
    // The channel of the last case is still registered, so it is the false answer that prevents
    // the connection, not the lack of a channel.
    absent.configureDeviceMotionLite(1);
    EXPECT_EQ(absent.sensorServiceConnection, nullptr);
}

// Every notification carries the time stamp of the HID event it came in, the diagsnap and session-metrics
// requests and the on-start record too: the events come from the simulated channel as a configured
// service receives them.
TEST_F(LiteConfigurationTest, EveryNotificationCarriesItsEventsTimeStamp) {
    constexpr uint64_t kChannel = 0x1677;
    // The usage page and usage are the same as those of the events posted below.
    pvsim::HID::addService({0xFF00, 16, true, kChannel, nullptr});
    auto service =
        std::make_unique<QJDeviceMotionLiteService>(QJIoHidInterface::instance(), [] { return true; });
    std::vector<QJDeviceMotionLiteService::StreamMessage> diagsnaps, metrics;
    std::vector<QJDeviceMotionLiteService::OnStartRecord> onStarts;
    std::vector<QJDeviceMotionLiteService::AccelSample> accel;
    // Builds a dispatcher whose sample type is the element type of the vector passed in. The
    // callback captures nothing; the vector reaches it through the context pointer.
    auto record = [](auto* into) {
        using T = typename std::remove_pointer_t<decltype(into)>::value_type;
        return std::make_unique<CallbackDispatcher<T>>(
            [](const T* sample, void* context) { static_cast<std::vector<T>*>(context)->push_back(*sample); },
            into);
    };
    auto d7 = record(&diagsnaps);
    auto d8 = record(&metrics);
    auto d9 = record(&onStarts);
    auto d4 = record(&accel);
    service->addDispatcher(7, d7.get(), -1);
    service->addDispatcher(8, d8.get(), -1);
    service->addDispatcher(9, d9.get(), -1);
    service->addDispatcher(4, d4.get(), -1);
    // Connects the service to the simulated channel; the dispatchers are added first so that they
    // are in place for the first event.
    service->configureDeviceMotionLite(1);
    auto post = [&](uint64_t time, const Bytes& payload) {
        pvsim::HID::postEvent(kChannel, HIDEventCreateVendorDefinedEvent(time, 0xFF00, 16, 0, payload));
    };
    Bytes stream = raw(1);
    stream.push_back(2); // a diagsnap request
    stream.push_back(3); // session metrics
    // One event with a 34-byte stream: a raw message and two one-byte requests, which must all get
    // the same time. The value does not fit in 32 bits, so a truncated time stamp would show.
    post(5000000001, fragment(1, stream));
    // Each piece has its own time, from 5000000100 to 5000000109, which shows whose time the
    // record takes.
    for (uint8_t f = 0; f < 10; ++f)
        post(5000000100 + f, onStart(f));
    pvtest::drain();
    ASSERT_EQ(accel.size(), 1u);
    EXPECT_EQ(accel[0].timestamp, 5000000001u);
    ASSERT_EQ(diagsnaps.size(), 1u);
    EXPECT_EQ(diagsnaps[0].type, 2);
    // This time stamp is a double, which holds integers of this size exactly, so comparing for
    // equality is sound.
    EXPECT_EQ(diagsnaps[0].timestamp, 5000000001.0);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].type, 3);
    EXPECT_EQ(metrics[0].timestamp, 5000000001.0);
    ASSERT_EQ(onStarts.size(), 1u);
    // The last byte of piece 9: 9 * 24 + 23 = 239.
    EXPECT_EQ(onStarts[0].bytes[239], 239);
    EXPECT_EQ(onStarts[0].timestamp, 5000000109.0); // the fragment that completed it
    // The dispatchers and vectors are declared after the service and would be destroyed before it,
    // so they are removed by hand first.
    service->removeDispatcher(7, d7.get());
    service->removeDispatcher(8, d8.get());
    service->removeDispatcher(9, d9.get());
    service->removeDispatcher(4, d4.get());
    QJMotionCore::runSync([&] { service.reset(); });
}
