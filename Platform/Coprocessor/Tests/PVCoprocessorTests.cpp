// The simulated coprocessor's driver: plug-in by registry identifier, open, commands with busy answers
// and the journal, the stored history, the automatic alarm trigger, the encoder's lengths and its
// device-motion layouts.
#include "Platform/Coprocessor/PVCoprocessorSim.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace sim = pvsim::Coprocessor;

// Fixture for the simulated coprocessor's tests, run on the virtual clock of its base class, so
// durations pass only as a test advances the clock. The simulation's state is shared by the whole
// process, so it is reset on both sides of each test. A test adds the SPU service first, then
// opens a driver, then sends commands or posts reports.
class PVCoprocessorTest : public pvtest::VirtualClockTest {
protected:
    // Both resets are needed: the coprocessor's own reset leaves the HID services standing, and
    // only the HID reset removes them.
    PVCoprocessorTest() {
        pvsim::HID::reset();
        sim::reset();
    }
    ~PVCoprocessorTest() override {
        sim::reset();
        pvsim::HID::reset();
    }
    // Needs addSPU() first, since the identifier is 0 without a service and no plug-in would come
    // back. A failed open is recorded by EXPECT only, so the driver is returned in that case too.
    PVCoprocessorDriverRef openDriver() {
        auto plugIn = PVCoprocessorCreatePlugInForService(sim::spuRegistryID(), kPVCoprocessorPlugInType,
                                                          kPVCoprocessorPlugInInterface);
        auto driver = PVCoprocessorPlugInQueryInterface(plugIn, kPVCoprocessorDriverInterface);
        EXPECT_EQ(PVCoprocessorDriverOpen(driver, 0), kPVCoprocessorSuccess);
        return driver;
    }
    // Sends one command and gives back only the return code; the reply is dropped. length goes in
    // as the buffer's size and comes back as the reply's, so it is set afresh for each send.
    PVCoprocessorReturn command(const PVCoprocessorDriverRef& driver, std::vector<uint8_t> bytes) {
        uint8_t reply[256];
        size_t length = sizeof reply;
        return PVCoprocessorDriverCommand(driver, bytes.data(), bytes.size(), reply, &length);
    }
};

TEST_F(PVCoprocessorTest, PlugInOnlyForTheService) {
    // No service has been added yet, so an identifier picked at random finds nothing.
    EXPECT_FALSE(
        PVCoprocessorCreatePlugInForService(1234, kPVCoprocessorPlugInType, kPVCoprocessorPlugInInterface));
    const uint64_t id = sim::addSPU();
    EXPECT_FALSE(PVCoprocessorCreatePlugInForService(id, "other", kPVCoprocessorPlugInInterface));
    auto plugIn =
        PVCoprocessorCreatePlugInForService(id, kPVCoprocessorPlugInType, kPVCoprocessorPlugInInterface);
    ASSERT_TRUE(plugIn);
    EXPECT_FALSE(PVCoprocessorPlugInQueryInterface(plugIn, "other"));
    auto driver = PVCoprocessorPlugInQueryInterface(plugIn, kPVCoprocessorDriverInterface);
    // Getting the interface does not open the driver: a command before the open is refused with
    // its own code, not the general error.
    EXPECT_EQ(command(driver, {0x14}), kPVCoprocessorNotOpen);
    sim::setOpenFails(true);
    EXPECT_NE(PVCoprocessorDriverOpen(driver, 0), kPVCoprocessorSuccess);
}

TEST_F(PVCoprocessorTest, BusyFailAndJournal) {
    sim::addSPU();
    auto driver = openDriver();
    // The count is used up by sends, not by time: the first two of the three equal commands answer
    // busy and the third goes through.
    sim::setBusyAnswers(2);
    EXPECT_EQ(command(driver, {0x02, 1, 3}), kPVCoprocessorBusy);
    EXPECT_EQ(command(driver, {0x02, 1, 3}), kPVCoprocessorBusy);
    EXPECT_EQ(command(driver, {0x02, 1, 3}), kPVCoprocessorSuccess);
    sim::setCommandsFail(true);
    EXPECT_EQ(command(driver, {0x14}), kPVCoprocessorError);
    // Only the accepted command is in the journal, while the attempts count each send: two busy,
    // one accepted and one failed make 4.
    auto journal = sim::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].text, "0x02 sideband active=1 value=3");
    EXPECT_EQ(sim::commandAttempts(), 4u);
}

TEST_F(PVCoprocessorTest, HistoryIsHandedOverOnce) {
    sim::addSPU();
    auto driver = openDriver();
    sim::storeHistoricalReport(sim::Encoder::hello());
    sim::storeHistoricalReport(sim::Encoder::timeSync(1, 2));
    std::vector<size_t> lengths;
    auto collect = [&](const HIDEventRef& event) {
        lengths.push_back(HIDEventGetVendorDefinedData(event)->bytes.size());
    };
    // The lengths tell the two reports apart and so prove the order: 8 bytes for the hello stored
    // first, 17 for the time sync stored second.
    EXPECT_EQ(PVCoprocessorDriverApplyToHistoricalEvents(driver, collect), kPVCoprocessorSuccess);
    EXPECT_EQ(lengths, (std::vector<size_t>{8, 17}));
    // The first call emptied the store, so the second adds nothing and the count stays at 2.
    PVCoprocessorDriverApplyToHistoricalEvents(driver, collect);
    EXPECT_EQ(lengths.size(), 2u);
}

TEST_F(PVCoprocessorTest, ActivityAlarmTriggersAfterItsDuration) {
    const uint64_t id = sim::addSPU();
    auto driver = openDriver();
    // Set trigger 4 for 2 s and trigger 5 for 2 s, then clear 5.
    command(driver, {0x03, 0, 0, 0, 4, 0, 0, 0, 0x80, 0x84, 0x1E, 0, 0, 0, 0, 0});
    // Byte 4 is the trigger, and the duration in microseconds starts at byte 8, lowest byte first:
    // 0x80, 0x84, 0x1E is 0x1E8480, or 2,000,000.
    command(driver, {0x03, 0, 0, 0, 5, 0, 0, 0, 0x80, 0x84, 0x1E, 0, 0, 0, 0, 0});
    // Byte 1 tells a clear (1) from a set (0). The trigger in byte 4 picks the alarm, so trigger 4
    // stays armed.
    command(driver, {0x03, 1, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    clock.advance(1.9);
    pvtest::drain();
    // At 1.9 s of 2 nothing may have arrived; the next step goes to 2.1 s, just past the due time.
    EXPECT_FALSE(HIDServiceClientCopyEvent(pvsim::HID::service(id), kHIDEventTypeVendorDefined, nullptr, 0));
    clock.advance(0.2);
    pvtest::drain();
    auto event = HIDServiceClientCopyEvent(pvsim::HID::service(id), kHIDEventTypeVendorDefined, nullptr, 0);
    ASSERT_TRUE(event);
    const auto& bytes = HIDEventGetVendorDefinedData(event)->bytes;
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 5);
    // Both alarms were due at the same moment, so the trigger shows that the one left armed is the
    // one that reported.
    EXPECT_EQ(bytes[4], 4);
}

// The reports that reach a client of the SPU service: (seconds since the listener began, report type,
// and for a step count its steps and centimetres up).
struct ReportListener {
    // steps and up are filled for step counts only and are 0 otherwise. trigger is byte 4 of
    // whatever report came, so it means something only where type is 5.
    struct Report {
        double at;
        uint8_t type;
        uint32_t steps, up;
        uint8_t trigger;
    };
    HIDEventSystemClientRef client = HIDEventSystemClientCreateWithType(nullptr, 3, nullptr);
    // Zero point of the reports' times. A test that compares times creates its listener at the
    // moment it wants to count from.
    uint64_t begin = PVMachAbsoluteTime();
    std::vector<Report> reports;

    ReportListener() {
        HIDEventSystemClientScheduleWithRunLoop(client, PVRunLoop::main(), kPVRunLoopDefaultMode);
        // The callback captures nothing and gets the listener back through the target pointer, so
        // the object must stay at its address until the destructor unregisters it.
        HIDEventSystemClientRegisterEventCallback(
            client,
            [](void* target, void*, const HIDServiceClientRef&, const HIDEventRef& event) {
                auto* self = static_cast<ReportListener*>(target);
                const auto& bytes = HIDEventGetVendorDefinedData(event)->bytes;
                uint32_t steps = 0, up = 0;
                // The last read covers bytes 16 to 19, hence the minimum of 20. memcpy reads the
                // fields without asking for alignment.
                if (bytes.size() >= 20 && bytes[0] == 4) {
                    std::memcpy(&steps, bytes.data() + 4, 4);
                    std::memcpy(&up, bytes.data() + 16, 4);
                }
                // The time is taken as the callback runs, so it is the time of delivery, not the
                // stamp the event carries. An empty report is kept as type 0, and one too short
                // for byte 4 gets trigger 0.
                self->reports.push_back({double(PVMachAbsoluteTime() - self->begin) * 1e-9,
                                         bytes.empty() ? uint8_t(0) : bytes[0], steps, up,
                                         bytes.size() > 4 ? bytes[4] : uint8_t(0)});
            },
            this, nullptr);
    }
    ~ReportListener() { HIDEventSystemClientUnregisterEventCallback(client); }
    // The step counts alone, as (seconds, steps) in order of arrival, so that a test can compare a
    // whole run at once.
    std::vector<std::pair<double, uint32_t>> steps() const {
        std::vector<std::pair<double, uint32_t>> out;
        for (const auto& r : reports)
            if (r.type == 4)
                out.push_back({r.at, r.steps});
        return out;
    }
};

// A script plays line by line at its times; a repeat line plays the loop again and again with the
// counts going on from where the loop ended.
TEST_F(PVCoprocessorTest, AScriptRepeatsItsLoopWithRisingCounts) {
    pvtest::TemporaryRoot root;
    sim::addSPU();
    ReportListener listener;
    // The repeat line stands at 3 s and goes back to 1 s, so a round lasts two seconds and adds 8
    // steps and 60 cm to the loop's own values. The time sync at 0.5 s lies before the loop and is
    // not repeated.
    const std::string script = root.writeFile("script.txt", "# a loop of two seconds after a time sync\n"
                                                            "0.5 timesync first=1 second=2\n"
                                                            "1.0 motionstate type=16 confidence=2\n"
                                                            "1.0 stepcount steps=0 up=0\n"
                                                            "2.0 stepcount steps=4 up=30\n"
                                                            "3.0 repeat from=1 steps=8 up=60 down=0\n");
    ASSERT_TRUE(sim::playScript(script));
    // Fourteen half seconds end at 7 s exactly, and each line of the script and its repeats falls
    // due on one of these steps.
    for (int i = 0; i < 14; ++i)
        clock.advance(0.5);
    pvtest::drain();
    using Steps = std::vector<std::pair<double, uint32_t>>;
    // The loop's 0 and 4 steps gain 8 a round: 0 and 4, 8 and 12, 16 and 20, then 24 as the fourth
    // round begins at 7 s.
    EXPECT_EQ(listener.steps(), (Steps{{1, 0}, {2, 4}, {3, 8}, {4, 12}, {5, 16}, {6, 20}, {7, 24}}));
    ASSERT_FALSE(listener.reports.empty());
    EXPECT_EQ(listener.reports[0].type, 176) << "the time sync, once";
    size_t syncs = 0, states = 0;
    for (const auto& r : listener.reports) {
        syncs += r.type == 176;
        states += r.type == 3;
    }
    EXPECT_EQ(syncs, 1u);
    EXPECT_EQ(states, 4u) << "the motion state at 1, 3, 5 and 7 s";
    // The last report is the loop's first step count in its third repeat: up=0 plus three times
    // 60.
    EXPECT_EQ(listener.reports.back().up, 3u * 60);
}

// A script's counts past their fields clamp to them (NaN and negatives are 0): a script is a file.
TEST_F(PVCoprocessorTest, AScriptsCountsPastTheirFieldsClamp) {
    pvtest::TemporaryRoot root;
    sim::addSPU();
    ReportListener listener;
    // 1e12 and 1e300 are beyond a 32-bit count and become UINT32_MAX; the negative values become
    // 0. Each count is clamped on its own, so one line can hold both cases.
    const std::string script = root.writeFile("script.txt", "0.5 timesync first=1 second=2\n"
                                                            "1.0 stepcount steps=1e12 up=-5\n"
                                                            "2.0 stepcount steps=-1e12 up=1e300\n");
    ASSERT_TRUE(sim::playScript(script));
    for (int i = 0; i < 6; ++i)
        clock.advance(0.5);
    pvtest::drain();
    using Steps = std::vector<std::pair<double, uint32_t>>;
    EXPECT_EQ(listener.steps(), (Steps{{1, UINT32_MAX}, {2, 0}}));
    ASSERT_FALSE(listener.reports.empty());
    EXPECT_EQ(listener.reports.back().up, UINT32_MAX);
}

// The profile's script of a world starts at the world clock: a driver opened late does not play the
// past, only the latest line of each kind that was due, then goes on at the world's times.
TEST_F(PVCoprocessorTest, TheProfileScriptOfAWorldStartsAtTheWorldClock) {
    pvtest::TemporaryRoot root;
    const std::string script = root.writeFile("world/script.txt", "0.1 timesync first=1 second=2\n"
                                                                  "1 stepcount steps=2\n"
                                                                  "2 stepcount steps=4\n"
                                                                  "3 stepcount steps=6\n"
                                                                  "4 stepcount steps=8\n");
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"WorldClock", PVString::create(root.path("world/clock"))},
                   {"Coprocessor", PVDictionary::create({{"Script", PVString::create(script)}})}}));
    // Asked for before the clock moves, so that the 2.5 s that follow count as time the world has
    // already run when the driver opens.
    const uint64_t worldStart = pvsim::profileWorldClockStart();
    ASSERT_NE(worldStart, 0u);
    clock.advance(2.5);
    // The fixture's reset turned the reading of the profile off; without this call the open would
    // not start the profile's script.
    sim::readProfileAgainForTesting();
    sim::addSPU();
    // Created right before the open with the clock standing still, so time 0 in the expected list
    // is the open, 2.5 s into the world.
    ReportListener listener;
    openDriver();
    clock.advance(2);
    pvtest::drain();
    using Steps = std::vector<std::pair<double, uint32_t>>;
    // Of the lines due by 2.5 s only the latest step count (4, from 2 s) is played, at once; the 2
    // steps of 1 s are passed over. The lines at 3 and 4 s follow 0.5 and 1.5 s after the open.
    EXPECT_EQ(listener.steps(), (Steps{{0, 4}, {0.5, 6}, {1.5, 8}}));
    ASSERT_FALSE(listener.reports.empty());
    EXPECT_EQ(listener.reports[0].type, 176) << "the time sync that was due comes first";
    PVDevice::reload();
}

// Once the coprocessor's motion states tell the watch's motion, the still alarm (trigger 0) fires after the
// watch has been still for its duration since it was armed, starting again when it moves, and the moving
// alarm (trigger 1) waits for the watch to move (it fired at once before, ending every calibration run).
TEST_F(PVCoprocessorTest, TheStillAndMovingAlarmsFollowTheReportedMotion) {
    sim::addSPU();
    ReportListener listener;
    auto driver = openDriver();
    auto motion = [](uint32_t type) {
        sim::Encoder::MotionState m;
        m.motionType = type;
        sim::postReport(sim::Encoder::motionState(m));
    };
    auto fired = [&listener] {
        std::vector<std::pair<double, uint8_t>> out;
        for (const auto& r : listener.reports)
            if (r.type == 5)
                out.push_back({r.at, r.trigger});
        return out;
    };
    // Builds the set command with the duration lowest byte first: 10 s is 10,000,000 us, 0x989680,
    // sent as 0x80, 0x96, 0x98, 0. The largest argument, 255 s, still fits the 32 bits.
    auto arm = [&](uint8_t trigger, uint8_t seconds) {
        const uint32_t us = seconds * 1000000u;
        command(driver, {0x03, 0, 0, 0, trigger, 0, 0, 0, uint8_t(us), uint8_t(us >> 8), uint8_t(us >> 16),
                         uint8_t(us >> 24), 0, 0, 0, 0});
    };
    // Posted before the alarms are armed, because they follow the motion only once a motion state
    // has been reported.
    motion(2); // static
    arm(0, 10);
    // A duration of 0 does not make this alarm fire at once: the watch is still, so it waits for
    // the walk at 6 s.
    arm(1, 0);
    clock.advance(6);
    motion(16); // walking: the moving alarm fires, the still one waits
    clock.advance(10);
    // The watch is still again from 16 s, and the still alarm's ten seconds start over here.
    motion(2);
    // Now at 25.5 s, half a second short. Had the six still seconds before the walk been counted,
    // the alarm would have fired by now.
    clock.advance(9.5);
    using Fired = std::vector<std::pair<double, uint8_t>>;
    EXPECT_EQ(fired(), (Fired{{6, 1}}));
    clock.advance(1);
    EXPECT_EQ(fired(), (Fired{{6, 1}, {26, 0}})) << "ten seconds still after the walk";
    // A clear drops a still alarm that waits.
    arm(0, 2);
    // The clear names trigger 0 in byte 4. The 5 s that follow are well past the 2 s just armed,
    // so an alarm left waiting would show as a third entry.
    command(driver, {0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    clock.advance(5);
    EXPECT_EQ(fired().size(), 2u);
}

TEST_F(PVCoprocessorTest, EncoderLengthsFollowTheDeclaration) {
    EXPECT_EQ(sim::Encoder::motionState({}).size(), 93u);
    EXPECT_EQ(sim::Encoder::stepCount({}).size(), 61u);
    // The payload is over the 200 bytes a segment holds, yet the report keeps its one declared
    // length of 218.
    EXPECT_EQ(sim::Encoder::sensorBuffer(0, 1, std::vector<uint8_t>(300, 1), 0, 1, true).size(), 218u);
    // 10 is missing from the declared kinds, which go from 9 to 12, so there is no length to build
    // a report from.
    EXPECT_TRUE(sim::Encoder::blank(10).empty());
    EXPECT_EQ(sim::Encoder::lengthOf(176), 17u);
}

TEST_F(PVCoprocessorTest, DeviceMotionReportsAndTheirServices) {
    sim::Encoder::DeviceMotion m;
    // The values are chosen to show the layout: status needs two bytes, and the client's eight
    // bytes all differ, so a single byte tells where the field lies and which end comes first.
    m.status = 0x108, m.client = 0x1122334455667788ull, m.level = 3;
    m.quaternion[2] = 0.6f, m.quaternion[3] = 0.8f;
    m.rotationRate[2] = -0.5f, m.field[0] = 31, m.fieldBias[2] = 3, m.heading = 290, m.headingAccuracy = 12;
    // Copies the four bytes out, so any offset will do. The offset must leave four bytes in the
    // report, which the size assertions below make sure of.
    auto floatAt = [](const sim::Bytes& b, size_t at) {
        float v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    const sim::Bytes six = sim::Encoder::deviceMotion6(m), nine = sim::Encoder::deviceMotion9(m);
    ASSERT_EQ(six.size(), 52u);
    ASSERT_EQ(nine.size(), 88u);
    // (report, offset, value): form 3 then form 2, as the device-motion reader takes them.
    const struct {
        const sim::Bytes* report;
        size_t at;
        float value;
    } fields[] = {{&six, 20, 0.6f},  {&six, 24, 0.8f},  {&six, 36, -0.5f},  {&nine, 16, 31},
                  {&nine, 36, 0.6f}, {&nine, 40, 0.8f}, {&nine, 52, -0.5f}, {&nine, 68, 290},
                  {&nine, 72, 12},   {&nine, 84, 3}};
    // The floats are compared exactly, because the encoder is to store them unchanged. The offsets
    // are mostly those of a vector's last parts: z at 20 and w at 24 put the quaternion of form 3
    // at byte 12, and the same pair at 36 and 40 puts that of form 2 at byte 28.
    for (const auto& f : fields)
        EXPECT_EQ(floatAt(*f.report, f.at), f.value) << f.at;
    EXPECT_EQ(six[0], 3);
    // Status 0x108 is stored lowest byte first, directly after the form byte here and after the
    // level in form 2.
    EXPECT_EQ(six[1], 0x08);
    // The client's lowest byte is at 4 in form 3, and its highest, 0x11, is at 11 in form 2: eight
    // bytes, lowest first.
    EXPECT_EQ(six[4], 0x88);
    EXPECT_EQ(nine[0], 2);
    EXPECT_EQ(nine[1], 3);
    EXPECT_EQ(nine[2], 0x08);
    EXPECT_EQ(nine[11], 0x11);
    // A report goes only to a live service of its usage pair; no channel, no fast-path client.
    EXPECT_FALSE(sim::postDeviceMotion(sim::kDeviceMotion6AxisUsage, six));
    // Only the 6-axis service is added. The 9-axis one, on which a fast-path channel would be
    // opened, stays absent, so the client identifier below is 0.
    pvsim::HID::addService({sim::kSPUUsagePage, sim::kDeviceMotion6AxisUsage, true, 0, nullptr});
    EXPECT_TRUE(sim::postDeviceMotion(sim::kDeviceMotion6AxisUsage, six));
    EXPECT_EQ(sim::fastPathClient(), 0u);
    // A script that cannot be read is reported by the return value, and nothing is played.
    EXPECT_FALSE(sim::playScript("Motion/no-such-script.txt"));
    EXPECT_FALSE(sim::playScript(""));
}

} // namespace
