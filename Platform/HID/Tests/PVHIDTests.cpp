// The simulated HID event system: traces (reading, refusals, play at the report interval), matching,
// event delivery and field lookup, property writes and their failure switch, the callbacks, the fast
// path and the device profile's services.
#include "Platform/Core/PVCore.h"
#include "Platform/HID/PVHID.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/HID/PVHIDTrace.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace pvsim::HID;

namespace {

// Shared by the parser and play tests, so its details matter: the gyro's page is decimal 65280
// (0xFF00), one line ends in CR LF, one has leading and repeated spaces, and accel rows have three
// or four values. The accel x values 0.01, 0.02 and 0.5 and the gyro's fifth value 256 are checked
// again when the trace plays.
constexpr const char* kTrace = "# a wrist at rest, then a tap\n"
                               "sensor accel 0xFF00 3 13\n"
                               "sensor gyro 65280 9 20\n"
                               "\n"
                               "0.00 accel 0.01 -0.02 -1.0\n"
                               "0.00 gyro 0.5 0 -0.5 0 256\r\n"
                               "0.01 accel 0.02 -0.02 -0.98 0\n"
                               "  0.02   accel  0.5 0.5 -1.5\n";

// An event-system client on the main run loop that records what reaches it.
struct Listener {
    HIDEventSystemClientRef client;
    // Registry ID of the sending service with the event, in the order of delivery; tests compare
    // this order.
    std::vector<std::pair<uint64_t, HIDEventRef>> events;
    // Registry IDs reported by the device-matching callback, in the order it was called.
    std::vector<uint64_t> added;
    int resets = 0;
    // Overwritten by each event callback, so that a test can check that the registered refcon
    // comes back unchanged.
    void* lastRefcon = nullptr;

    // The constructor hands out this and the address of resets as raw callback pointers, so a
    // Listener has to stay at its address while its client can still deliver. Events arrive on the
    // main run loop: a test has to drain it or advance the clock before it looks at the vectors.
    explicit Listener(PVArrayRef matching = nullptr) {
        client = HIDEventSystemClientCreateWithType(nullptr, 3, nullptr);
        HIDEventSystemClientScheduleWithRunLoop(client, PVRunLoop::main(), kPVRunLoopDefaultMode);
        // Target and refcon are two different pointers here, so a mix-up of the two arguments
        // would show in lastRefcon.
        HIDEventSystemClientRegisterEventCallback(
            client,
            [](void* target, void* refcon, const HIDServiceClientRef& sender, const HIDEventRef& event) {
                auto* self = static_cast<Listener*>(target);
                self->lastRefcon = refcon;
                self->events.push_back({HIDServiceClientGetRegistryID(sender), event});
            },
            this, &resets);
        HIDEventSystemClientRegisterResetCallback(
            client, [](void* target, void*) { ++static_cast<Listener*>(target)->resets; }, this, nullptr);
        HIDEventSystemClientRegisterDeviceMatchingCallback(
            client,
            [](void* target, void*, const HIDServiceClientRef& service) {
                static_cast<Listener*>(target)->added.push_back(HIDServiceClientGetRegistryID(service));
            },
            this, nullptr);
        // Without a matching array no filter is set, and such a client hears of every service the
        // tests add. With one, the client sees services that fit one of the array's dictionaries.
        if (matching)
            HIDEventSystemClientSetMatchingMultiple(client, matching);
    }
};

// Serves two purposes: as a matching dictionary for a client, and as the properties of a registry
// entry in the device-profile test.
PVDictionaryRef usagePair(int64_t page, int64_t usage) {
    return PVDictionary::create({{"PrimaryUsagePage", PVNumber::createSInt64(page)},
                                 {"PrimaryUsage", PVNumber::createSInt64(usage)}});
}

uint64_t id(const HIDServiceClientRef& service) {
    return HIDServiceClientGetRegistryID(service);
}

// Leaves the registry ID and the properties at their defaults; a test that needs the ID reads it
// back from the returned service through id().
HIDServiceClientRef add(uint32_t page, uint32_t usage) {
    ServiceDescription description;
    description.usagePage = page;
    description.usage = usage;
    return addService(description);
}

// The simulated system is reached through free functions and shared by the whole process.
// Resetting before and after each test keeps services, a playing trace and failure switches away
// from the neighbours; some tests below end with a failure switch still on and rely on this.
class HIDTest : public pvtest::VirtualClockTest {
protected:
    HIDTest() { reset(); }
    ~HIDTest() override { reset(); }
};

} // namespace

TEST(PVHIDTraceTests, ReadsSensorsAndSamplesAndWritesThemBack) {
    TraceParseResult r = parseTrace(kTrace);
    ASSERT_TRUE(r.ok()) << r.error << " line " << r.errorLine;
    ASSERT_EQ(r.trace.sensors.size(), 2u);
    // Written as decimal 65280 in the text: both notations have to give the same number.
    EXPECT_EQ(r.trace.sensors[1].usagePage, 0xFF00u);
    EXPECT_EQ(r.trace.sensors[1].usage, 9u);
    EXPECT_EQ(r.trace.sensors[1].eventType, 20u);
    ASSERT_EQ(r.trace.samples.size(), 4u);
    EXPECT_EQ(r.trace.samples[1].sensor, 1u);
    // This line of the text ends in CR LF, so the carriage return must not stick to the last
    // value, 256.
    EXPECT_EQ(r.trace.samples[1].values, (std::vector<double>{0.5, 0, -0.5, 0, 256}));
    EXPECT_DOUBLE_EQ(r.trace.samples[3].offset, 0.02);
    // Round trip: the formatted text has to parse again, and the parts compared here have to come
    // back equal.
    TraceParseResult again = parseTrace(formatTrace(r.trace));
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(again.trace.samples.size(), 4u);
    EXPECT_EQ(again.trace.samples[3].values, r.trace.samples[3].values);
    EXPECT_EQ(again.trace.sensors[0].name, "accel");
}

// Each case breaks one rule, most of them after valid lines, so the checks also show that what was
// read before the bad line is thrown away.
TEST(PVHIDTraceTests, RefusesMalformedLinesWithTheirNumber) {
    struct Case {
        const char* text;
        size_t line;
    } cases[] = {
        {"0 accel 1\n", 1},                                                      // not declared
        {"sensor accel 0xFF00 3\n", 1},                                          // no event type
        {"sensor accel 0xFF00 3 0x10000\n", 1},                                  // event type too large
        {"sensor accel 0x1FFFFFFFF 3 13\n", 1},                                  // page too large
        {"sensor ac/cel 1 3 13\n", 1},                                           // bad name
        {"sensor a 1 3 13\nsensor a 1 4 13\n", 2},                               // twice
        {"sensor a 1 3 13\n1 a 1\n0.5 a 1\n", 3},                                // goes back
        {"sensor a 1 3 13\n-1 a 1\n", 2},                                        // negative offset
        {"sensor a 1 3 13\n86401 a 1\n", 2},                                     // too late
        {"sensor a 1 3 13\nnan a 1\n", 2},                                       // not finite
        {"sensor a 1 3 13\n0 a inf\n", 2},                                       // value not finite
        {"sensor a 1 3 13\n0 a 1x\n", 2},                                        // value not a number
        {"sensor a 1 3 13\n0 a\n", 2},                                           // no value
        {"sensor a 1 3 13\n0 a 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n", 2}, // too many values
        {"sensor a 1 3 13\n0 a payload 0102\n", 2},                              // payload, not type 1
        {"sensor v 1 3 1\n0 v payload 012\n", 2},                                // odd digit count
        {"sensor v 1 3 1\n0 v payload 01G2\n", 2},                               // not hexadecimal
        {"sensor v 1 3 1\n0 v payload -102\n", 2},                               // sign
        {"sensor v 1 3 1\n0 v payload\n", 2},                                    // no bytes
        {"sensor v 1 3 1\n0 v payload 01 02\n", 2},                              // two words
        {"sensor v 1 3 1\n0 v payload 01\n0 v 1\n", 3},                          // payloads, then values
        {"sensor v 1 3 1\n0 v 1\n0 v payload 01\n", 3},                          // values, then payloads
    };
    pvtest::TemporaryRoot root;
    for (const auto& c : cases) {
        TraceParseResult r = parseTrace(c.text);
        EXPECT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.errorLine, c.line) << c.text;
        EXPECT_TRUE(r.trace.samples.empty() && r.trace.sensors.empty()) << c.text;
        // A file read as it plays is refused whole by the same rules, at the same line.
        TraceParseResult fromFile;
        // The same file name is written again for each case. open() has to give null and leave the
        // line and reason in its result argument, equal to those of parseTrace.
        EXPECT_EQ(TraceFile::open(root.writeFile("trace.txt", c.text), fromFile), nullptr) << c.text;
        EXPECT_EQ(fromFile.errorLine, c.line) << c.text;
        EXPECT_EQ(fromFile.error, r.error) << c.text;
    }
    // One byte over the line limit. There is no newline in the text, so the limit has to hold for
    // a last line without an end as well.
    EXPECT_FALSE(parseTrace(std::string(kTraceMaxLineBytes + 1, ' ')).ok());
    const std::string bytes = "sensor v 1 3 1\n0 v payload ";
    // 2048 digits are exactly 1024 bytes, the largest payload allowed.
    EXPECT_TRUE(parseTrace(bytes + std::string(2 * kTraceMaxPayloadBytes, 'f')).ok());
    // Two digits more make 1025 bytes. The count stays even and the line, 2062 bytes, stays under
    // the 4096-byte limit, so the payload limit is what refuses it.
    EXPECT_FALSE(parseTrace(bytes + std::string(2 * kTraceMaxPayloadBytes + 2, 'f')).ok());
}

TEST(PVHIDTraceTests, RandomInputIsReadWholeOrRefused) {
    // The seed is fixed, so a failing round comes back on the next run.
    std::mt19937 random(44);
    // Made of pieces of valid lines, with separators, signs and a comment mark, so that random
    // text gets past the first character checks more often than raw bytes would.
    const std::string alphabet = "sensor accel 0x1F 3.5e-1\n#-+.\t 0123456789";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const size_t length = random() % 200;
        // Two rounds of three draw from the alphabet; rounds 0, 3, 6 and so on use arbitrary
        // bytes, NUL and non-ASCII ones among them.
        for (size_t i = 0; i < length; ++i)
            text += round % 3 ? alphabet[random() % alphabet.size()] : char(random());
        TraceParseResult r = parseTrace(text);
        if (!r.ok()) {
            EXPECT_TRUE(r.trace.samples.empty());
        }
        // For a refused text the list is empty and the loop does nothing; for an accepted one
        // every index has to point at a declared sensor.
        for (const auto& sample : r.trace.samples)
            EXPECT_LT(sample.sensor, r.trace.sensors.size());
    }
}

TEST(PVHIDTraceTests, RandomPayloadsAreReadWholeOrRefused) {
    std::mt19937 random(45);
    // All hexadecimal digits in both cases, plus four characters that are not digits, so that both
    // accepted and refused payloads turn up.
    const std::string alphabet = "0123456789abcdefABCDEFxg- ";
    for (int round = 0; round < 2000; ++round) {
        // The sensor line and the start of the sample are fixed and valid, so the outcome depends
        // on the random payload alone.
        std::string text = "sensor v 0xFF0C 4 1\n0 v payload ";
        const size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i)
            text += alphabet[random() % alphabet.size()];
        TraceParseResult r = parseTrace(text);
        if (!r.ok()) {
            EXPECT_TRUE(r.trace.samples.empty());
            continue;
        }
        // The alphabet has no newline, so an accepted text holds exactly the one sample begun
        // above. ASSERT stops the test before samples[0] is touched if that fails.
        ASSERT_EQ(r.trace.samples.size(), 1u) << text;
        EXPECT_TRUE(r.trace.samples[0].values.empty());
        // Bytes are compared, not text, because the letter case of the input digits is not part of
        // the trace.
        EXPECT_EQ(parseTrace(formatTrace(r.trace)).trace.samples[0].payload, r.trace.samples[0].payload);
    }
}

// A file read as it plays gives at every offset the sample the trace read whole gives: the latest of the
// usage pair's sensors, the loop's last before the first, across loops and after going round again.
TEST(PVHIDTraceTests, AFileReadAsItPlaysGivesTheSamplesOfTheWholeTrace) {
    // Chosen for its ties: sensor a has two samples at 0.20, and b and a both have one at 0.40. In
    // each tie the line further down the file has to win.
    const std::string text = "sensor a 1 3 13\n"
                             "sensor b 1 3 13\n" // the same usage pair as a
                             "sensor g 1 9 20\n"
                             "# a comment between samples\n"
                             "0.00 a 1\n0.00 g 10\n0.10 b 2\n0.20 a 3\n0.20 a 4\n0.35 g 11\n0.40 b 5\n"
                             "0.40 a 6\n0.55 g 12\n0.60 a 7\n";
    pvtest::TemporaryRoot root;
    TraceParseResult whole = parseTrace(text), opened;
    ASSERT_TRUE(whole.ok());
    auto file = TraceFile::open(root.writeFile("trace.txt", text), opened);
    ASSERT_NE(file, nullptr) << opened.error;
    EXPECT_EQ(file->sampleCount(), whole.trace.samples.size());
    EXPECT_EQ(file->sensors().size(), 3u);
    EXPECT_DOUBLE_EQ(file->lastOffset(), 0.6);
    // A plain reference to check against: it scans the whole trace and keeps the last match, so a
    // tie goes to the later line. For sensors a and b at t = 0.2 it passes 1, 2 and 3 and ends on
    // a's value 4.
    auto expected = [&](const std::vector<size_t>& sensors, double t) -> const TraceSample* {
        const TraceSample* best = nullptr;
        for (const auto& sample : whole.trace.samples)
            if (std::count(sensors.begin(), sensors.end(), sample.sensor) && sample.offset <= t)
                best = &sample;
        // With no sample at or before t, the second scan takes the last sample of these sensors in
        // the file, which is what a loop would still be holding.
        if (!best)
            for (const auto& sample : whole.trace.samples)
                if (std::count(sensors.begin(), sensors.end(), sample.sensor))
                    best = &sample;
        return best;
    };
    // Indices into the trace's sensors: a and b share a usage pair and are asked for together, g
    // on its own.
    const std::vector<size_t> pair{0, 1}, gyro{2};
    // Forward through two loops with a step that never lines up with the samples, then back to the start.
    std::vector<double> times;
    // Each loop runs from 0 to about 0.693, past the last sample at 0.60. The second loop starts
    // at 0 again, less than the time before it, which makes latest() read the file again from its
    // start.
    for (int loop = 0; loop < 2; ++loop)
        for (double t = 0; t < 0.7; t += 0.033)
            times.push_back(t);
    // Another step back, from about 0.693, this time into the middle of the trace and exactly onto
    // a tie; the 0.65 after it reads forward again to past the end.
    times.push_back(0.2);
    times.push_back(0.65);
    for (double t : times)
        for (const auto* sensors : {&pair, &gyro}) {
            // Both sensor sets are asked at the same t from one TraceFile, so serving one must not
            // use up samples that the other still needs.
            const TraceSample* got = file->latest(*sensors, t);
            const TraceSample* want = expected(*sensors, t);
            ASSERT_NE(got, nullptr) << t;
            EXPECT_EQ(got->offset, want->offset) << t;
            EXPECT_EQ(got->values, want->values) << t;
        }
    // Index 7 is past the three sensors. This gives null without marking the file as failed,
    // unlike the changed file below.
    EXPECT_EQ(file->latest({7}, 0.3), nullptr) << "no such sensor";
    EXPECT_TRUE(file->failed().empty());

    // A file changed in place under the play stops it with a reason.
    root.writeFile("changed.txt", "sensor a 1 3 13\n0 a 1\n1 a 2\n");
    auto changing = TraceFile::open(root.path("changed.txt"), opened);
    ASSERT_NE(changing, nullptr);
    {
        // Mode "r+" overwrites from the start without truncating. Old and new text are both 28
        // bytes long, so nothing of the old one is left behind.
        std::FILE* f = std::fopen(root.path("changed.txt").c_str(), "r+");
        ASSERT_NE(f, nullptr);
        // The sensor line stays valid and the first sample moves to offset 9. The line after it
        // breaks two rules: its offset goes back to 0 and its value is not a number.
        std::fputs("sensor a 1 3 13\n9 a 1\n0 a x\n", f);
        // Closing flushes the new text, so that it is in the file before latest() reads again.
        std::fclose(f);
    }
    // The result is not checked. The call moves the play to 0.5, so that the next one, at 0.1, is
    // a step back.
    changing->latest({0}, 0.5);
    changing->latest({0}, 0.1); // round again: read from the top
    // Sample 9 lies before 9.5, so the reader has to go on to the next line to know whether it is
    // the latest, and that line cannot be read.
    EXPECT_EQ(changing->latest({0}, 9.5), nullptr);
    EXPECT_FALSE(changing->failed().empty());
}

TEST(PVHIDTraceTests, TheShippedTraceIsReadWhole) {
    TraceParseResult r = loadTrace(PVResources::path("Motion/wrist-walk.txt"));
    ASSERT_TRUE(r.ok()) << r.error << " line " << r.errorLine;
    ASSERT_EQ(r.trace.sensors.size(), 2u);
    // The figures agree with two sensors sampled every 10 ms from 0 to 9.99 s: 1000 samples each.
    EXPECT_EQ(r.trace.samples.size(), 2000u);
    EXPECT_DOUBLE_EQ(r.trace.samples.back().offset, 9.99);
}

TEST(PVHIDEventTests, FieldsAreFoundInTheEventOrItsChildren) {
    auto parent =
        std::make_shared<HIDEvent>(kHIDEventTypeAccelerometer, 42, std::vector<double>{1.5, -2.75, 3});
    // The children are appended to the parent while it is still held by its own shared pointer;
    // the lookups below start from the parent alone.
    parent->appendChild(HIDEventCreateVendorDefinedEvent(7, 0xFF15, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
    parent->appendChild(HIDEventCreate(kHIDEventTypeGyro, 43, {0, 0, 0, 0, 0x30105}));
    HIDEventRef event = parent;
    EXPECT_EQ(HIDEventGetType(event), kHIDEventTypeAccelerometer);
    EXPECT_EQ(HIDEventGetTimeStamp(event), 42u);
    // A field is (type << 16) | index: 0x000D0001 is type 13, the accelerometer, index 1.
    EXPECT_EQ(HIDEventGetFloatValue(event, 0x000D0001), -2.75);
    // The fraction is cut off towards zero: -2.75 gives -2, not -3.
    EXPECT_EQ(HIDEventGetIntegerValue(event, 0x000D0001), -2);
    EXPECT_EQ(HIDEventGetFloatValue(event, 0x000D0007), 0);         // past the values
    EXPECT_EQ(HIDEventGetIntegerValue(event, 0x00140004), 0x30105); // a child's field
    EXPECT_EQ(HIDEventGetFloatValue(event, 0x00150000), 0);         // nobody's
    // The event itself is an accelerometer event, so the vendor data has to be found in its first
    // child.
    const HIDEvent::VendorData* vendor = HIDEventGetVendorDefinedData(event);
    ASSERT_NE(vendor, nullptr);
    EXPECT_EQ(vendor->usagePage, 0xFF15u);
    EXPECT_EQ(vendor->bytes.size(), 8u);
    // A null event is accepted and reads as the null type.
    EXPECT_EQ(HIDEventGetType(nullptr), kHIDEventTypeNULL);
    // 1e300 does not fit in 64 bits. The result is held at the largest value; a plain C++ cast
    // would be undefined here.
    EXPECT_EQ(HIDEventGetIntegerValue(HIDEventCreate(13, 0, {1e300}), 0x000D0000), INT64_MAX);
}

TEST_F(HIDTest, EventsReachMatchingClientsOnTheirRunLoopInOrder) {
    // Both clients exist before any service does, so the services have to reach them through the
    // matching callback.
    Listener all;
    Listener accelOnly(PVArray::create({usagePair(0xFF00, 3)}));
    auto accel = add(0xFF00, 3);
    auto gyro = add(0xFF00, 9);
    pvtest::drain();
    EXPECT_EQ(all.added, (std::vector<uint64_t>{id(accel), id(gyro)}));
    EXPECT_EQ(accelOnly.added, (std::vector<uint64_t>{id(accel)}));
    EXPECT_EQ(HIDEventSystemClientCopyServices(accelOnly.client).size(), 1u);

    // One batch of two for the accelerometer, then a single event for the gyro. The client without
    // a filter has to get stamps 1, 2 and 3, the filtered one 1 and 2.
    postEvents(id(accel), {HIDEventCreate(13, 1, {1}), HIDEventCreate(13, 2, {2})});
    postEvent(id(gyro), HIDEventCreate(20, 3, {3}));
    EXPECT_TRUE(all.events.empty()); // only on the loop
    pvtest::drain();
    ASSERT_EQ(all.events.size(), 3u);
    EXPECT_EQ(HIDEventGetTimeStamp(all.events[1].second), 2u);
    EXPECT_EQ(all.events[2].first, id(gyro));
    EXPECT_EQ(all.lastRefcon, &all.resets);
    EXPECT_EQ(accelOnly.events.size(), 2u);
    // The service keeps its current event for each type: the batch's last one, stamp 2.
    EXPECT_EQ(HIDEventGetTimeStamp(HIDServiceClientCopyEvent(accel, 13, nullptr, 0)), 2u);
    // The type 20 event was posted to the gyro, so the accelerometer has none of that type.
    EXPECT_EQ(HIDServiceClientCopyEvent(accel, 20, nullptr, 0), nullptr);

    // Drops the event callback alone: the reset callback of the same client is still expected to
    // fire below.
    HIDEventSystemClientUnregisterEventCallback(all.client);
    postEvent(id(gyro), HIDEventCreate(20, 4, {4}));
    removeService(id(accel));
    // Posted after the service was removed, so the filtered client, whose event callback is still
    // registered, must stay at two events.
    postEvent(id(accel), HIDEventCreate(13, 5, {5}));
    raiseReset();
    pvtest::drain();
    EXPECT_EQ(all.events.size(), 3u);
    EXPECT_EQ(accelOnly.events.size(), 2u);
    EXPECT_EQ(all.resets, 1);
    EXPECT_EQ(accelOnly.resets, 1);
    EXPECT_TRUE(HIDEventSystemClientCopyServices(accelOnly.client).empty());
}

// A batch keeps its order without its null entries, and the newest event of each type in it becomes
// that type's current one, however the types interleave.
TEST_F(HIDTest, ABatchDropsItsNullEntriesAndLeavesEachTypesNewestCurrent) {
    Listener all;
    auto accel = add(0xFF00, 3);
    pvtest::drain();
    // Seven entries with one null among them, types 13 and 20 mixed; the stamps 1 to 6 show any
    // entry lost or moved.
    postEvents(id(accel),
               {HIDEventCreate(13, 1, {1}), nullptr, HIDEventCreate(20, 2, {2}), HIDEventCreate(13, 3, {3}),
                HIDEventCreate(13, 4, {4}), HIDEventCreate(20, 5, {5}), HIDEventCreate(13, 6, {6})});
    postEvents(id(accel), {nullptr, nullptr}); // nothing left to deliver
    pvtest::drain();
    std::vector<uint64_t> stamps;
    for (const auto& [registryID, event] : all.events)
        stamps.push_back(HIDEventGetTimeStamp(event));
    EXPECT_EQ(stamps, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(HIDEventGetTimeStamp(HIDServiceClientCopyEvent(accel, 13, nullptr, 0)), 6u);
    // Type 20's newest is stamp 5, although the batch ends with an event of type 13.
    EXPECT_EQ(HIDEventGetTimeStamp(HIDServiceClientCopyEvent(accel, 20, nullptr, 0)), 5u);
}
TEST_F(HIDTest, PropertyWritesAreKeptUnlessRefused) {
    ServiceDescription description;
    description.usagePage = 0xFF00;
    description.usage = 3;
    // An ID given in the description is used as it stands, so the calls below can name the service
    // as 0x77.
    description.registryID = 0x77;
    description.properties = PVDictionary::create({{"Vendor", PVString::create("VX")}});
    auto accel = addService(description);
    EXPECT_EQ(id(accel), 0x77u);
    EXPECT_EQ(HIDServiceClientGetRegistryID(accel), 0x77u);
    EXPECT_TRUE(PVEqual(HIDServiceClientCopyProperty(accel, "Vendor"), PVString::create("VX")));
    // The description does not set this property; the service answers true for it all the same.
    EXPECT_TRUE(PVEqual(HIDServiceClientCopyProperty(accel, "Built-In"), PVBoolean::trueValue()));
    EXPECT_TRUE(HIDServiceClientSetProperty(accel, "BatchInterval", PVNumber::createSInt32(10000)));
    EXPECT_TRUE(PVEqual(writtenProperty(0x77, "BatchInterval"), PVNumber::createSInt32(10000)));
    setPropertyWritesRefused(true);
    // The refused write reports false, and the value written before it, 10000, stays readable.
    EXPECT_FALSE(HIDServiceClientSetProperty(accel, "BatchInterval", PVNumber::createSInt32(20000)));
    EXPECT_TRUE(PVEqual(HIDServiceClientCopyProperty(accel, "BatchInterval"), PVNumber::createSInt32(10000)));
    // Two entries: the journal records the refused call as well as the one that was kept.
    EXPECT_EQ(journalOf("HIDServiceClientSetProperty").size(), 2u);
    // Turned off first, so that the failure below comes from the missing service and not from the
    // switch.
    setPropertyWritesRefused(false);
    removeService(0x77);
    EXPECT_FALSE(HIDServiceClientSetProperty(accel, "BatchInterval", PVNumber::createSInt32(30000)));
    // Left on at the end of the test; the fixture's reset has to clear it before another test
    // creates a client.
    setClientCreateFails(true);
    EXPECT_EQ(HIDEventSystemClientCreateWithType(nullptr, 3, nullptr), nullptr);
}

TEST_F(HIDTest, FastPathGivesTheLatestEventOnlyWhileOpen) {
    auto dm = add(0xFF0C, 0x15);
    // Posted before any channel is open; the channel opened below still has to give this event,
    // stamp 9.
    postEvent(id(dm), HIDEventCreate(1, 9, {}));
    // These three calls use the service reference itself, which is not a channel: reads give null
    // and the write gives false.
    EXPECT_EQ(HIDServiceClientFastPathCopyEvent(dm, nullptr, 0), nullptr);
    EXPECT_EQ(HIDServiceClientFastPathCopyProperty(dm, "client"), nullptr);
    EXPECT_FALSE(HIDServiceClientFastPathSetProperty(dm, "ReportInterval", PVNumber::createSInt32(1)));
    auto channel = HIDServiceClientFastPathInit(dm, PVDictionary::create({}));
    ASSERT_TRUE(channel);
    EXPECT_FALSE(HIDServiceClientFastPathInit(channel, PVDictionary::create({}))); // a channel opens none
    EXPECT_EQ(HIDServiceClientFastPathCopyEvent(dm, nullptr, 0), nullptr); // the service is no channel
    EXPECT_EQ(HIDEventGetTimeStamp(HIDServiceClientFastPathCopyEvent(channel, nullptr, 0)), 9u);
    // PVCast gives null for another type, so the check below covers both a missing property and
    // one that is not data.
    auto client = PVCast<PVData>(HIDServiceClientFastPathCopyProperty(channel, "client"));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->length(), 4u);
    EXPECT_TRUE(HIDServiceClientFastPathSetProperty(channel, "ReportInterval", PVNumber::createSInt32(1)));
    // After this the closed channel gives no event and the service lists no client.
    HIDServiceClientFastPathInvalidate(channel);
    EXPECT_EQ(HIDServiceClientFastPathCopyEvent(channel, nullptr, 0), nullptr);
    EXPECT_TRUE(fastPathClients(dm).empty());
    // With the switch on, a service that opened a channel a moment ago refuses to open another.
    setFastPathFails(true);
    EXPECT_FALSE(HIDServiceClientFastPathInit(dm, PVDictionary::create({})));
}

// The coprocessor opens a channel for each client that asks: two clients of one service each hold their
// own, with their own client identifier, and closing one leaves the other open.
TEST_F(HIDTest, EachClientHoldsItsOwnFastPathChannel) {
    auto dm = add(0xFF0C, 4);
    postEvent(id(dm), HIDEventCreate(1, 9, {}));
    auto first = HIDServiceClientFastPathInit(dm, PVDictionary::create({}));
    auto second = HIDServiceClientFastPathInit(dm, PVDictionary::create({}));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Gives 0 when the property is missing or not four bytes long, so the comparisons with 0 below
    // also catch those cases. memcpy reads the number without asking for alignment.
    auto clientOf = [](const HIDServiceClientRef& channel) {
        auto data = PVCast<PVData>(HIDServiceClientFastPathCopyProperty(channel, "client"));
        uint32_t v = 0;
        if (data && data->length() == 4)
            std::memcpy(&v, data->bytes(), 4);
        return v;
    };
    const uint32_t a = clientOf(first), b = clientOf(second);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    // Listed in the order the channels were opened.
    EXPECT_EQ(fastPathClients(dm), (std::vector<uint32_t>{a, b}));
    // A property belongs to the channel it was written through: the second channel must not see
    // it.
    EXPECT_TRUE(HIDServiceClientFastPathSetProperty(first, "interval", PVNumber::createSInt32(5)));
    EXPECT_EQ(HIDServiceClientFastPathCopyProperty(second, "interval"), nullptr);
    HIDServiceClientFastPathInvalidate(first);
    EXPECT_EQ(HIDServiceClientFastPathCopyEvent(first, nullptr, 0), nullptr);
    EXPECT_EQ(HIDEventGetTimeStamp(HIDServiceClientFastPathCopyEvent(second, nullptr, 0)), 9u);
    EXPECT_EQ(fastPathClients(dm), (std::vector<uint32_t>{b}));
}

TEST_F(HIDTest, TracePlaysAtTheReportIntervalAndBatches) {
    Listener listener;
    auto accel = add(0xFF00, 3);
    auto gyro = add(0xFF00, 9);
    // Played before a service has a report interval, so a full second can pass without an event.
    playTrace(parseTrace(kTrace).trace);
    clock.advance(1);
    EXPECT_TRUE(listener.events.empty()); // no report interval asked yet
    // Report and batch intervals are in microseconds: 10000 is 10 ms, which the stamps below
    // confirm as 10000000 ns apart.
    ASSERT_TRUE(HIDServiceClientSetProperty(accel, "ReportInterval", PVNumber::createSInt32(10000)));
    // Three periods of 10 ms and 0.1 ms more, so that the third sample is due without landing on
    // the exact edge.
    clock.advance(0.0301);
    ASSERT_EQ(listener.events.size(), 3u);
    for (const auto& [sender, event] : listener.events) {
        EXPECT_EQ(sender, id(accel));
        EXPECT_EQ(HIDEventGetType(event), kHIDEventTypeAccelerometer);
    }
    // The trace has looped many times by now, so the test accepts the x value of any accel row and
    // does not count on a certain one.
    for (const auto& [sender, event] : listener.events) {
        const double x = HIDEventGetFloatValue(event, 0x000D0000);
        EXPECT_TRUE(x == 0.01 || x == 0.02 || x == 0.5) << x; // one of the trace's rows
    }
    EXPECT_EQ(HIDEventGetTimeStamp(listener.events[2].second) -
                  HIDEventGetTimeStamp(listener.events[1].second),
              10000000u);

    listener.events.clear();
    // 50 ms of batching at 10 ms a sample means five events in one delivery.
    ASSERT_TRUE(HIDServiceClientSetProperty(accel, "BatchInterval", PVNumber::createSInt32(50000)));
    // The clock goes from 1.0301 s to 1.0751 s: the samples at 1.04, 1.05, 1.06 and 1.07 s are
    // gathered and held back. The next step passes 1.08 s and releases all five.
    clock.advance(0.045);
    EXPECT_TRUE(listener.events.empty()); // four of five gathered
    clock.advance(0.0101);
    EXPECT_EQ(listener.events.size(), 5u);

    listener.events.clear();
    // Interval 0 stops the accelerometer, so both events counted below have to come from the gyro.
    ASSERT_TRUE(HIDServiceClientSetProperty(accel, "ReportInterval", PVNumber::createSInt32(0)));
    ASSERT_TRUE(HIDServiceClientSetProperty(gyro, "ReportInterval", PVNumber::createSInt32(500000)));
    // Two half-second periods fit into 1.01 s.
    clock.advance(1.01);
    ASSERT_EQ(listener.events.size(), 2u);
    EXPECT_EQ(listener.events[0].first, id(gyro));
    // The trace has a single gyro row, so every gyro event carries its fifth value, 256.
    EXPECT_EQ(HIDEventGetIntegerValue(listener.events[0].second, 0x00140004), 256);
    stopTrace();
    clock.advance(1);
    EXPECT_EQ(listener.events.size(), 2u);
}

// An accelerometer and a gyroscope at 100 Hz, each sample's value its index, half a period off the grid.
static std::string accelAndGyroTrace(int samples) {
    std::string text = "sensor accel 0xFF00 3 13\nsensor gyro 0xFF00 9 20\n";
    // Sample i lies at i * 10 + 5 ms, so the tick at (i + 1) * 10 ms finds i as its latest. The
    // half period keeps rounding on the grid from picking a neighbour. Both sensors share each
    // offset, with accel written first.
    for (int i = 0; i < samples; ++i)
        for (const char* name : {"accel", "gyro"})
            text += std::to_string(i * 0.01 + 0.005) + " " + name + " " + std::to_string(i) + "\n";
    return text;
}

// On a busy machine the play's ticks come late: the services keep their rate and play the trace's own
// samples, each stamped with its sample time, the late ones delivered together; the accelerometer and the
// gyro read one trace on one clock. A stall delivers its latest second.
TEST_F(HIDTest, ALateTickDeliversTheMissedSamplesWithTheirOwnTimes) {
    const std::string text = accelAndGyroTrace(400);
    Listener listener;
    auto accel = add(0xFF00, 3);
    auto gyro = add(0xFF00, 9);
    // A mode below a millisecond (the orientation service's) plays at the fastest rate; a service the
    // trace holds no samples of does not play.
    auto orientation = add(0x20, 0x8A);
    // Each tick comes 35 ms late, more than three sample periods, so a single tick has several
    // samples to make up for.
    setTickLateness(0.035);
    playTrace(parseTrace(text).trace);
    // Taken right after the play starts: the stamps below are measured from here as offset 0 of
    // the trace.
    const uint64_t start = clock.monotonicNs();
    for (const auto& service : {accel, gyro})
        ASSERT_TRUE(HIDServiceClientSetProperty(service, "ReportInterval", PVNumber::createSInt32(10000)));
    ASSERT_TRUE(HIDServiceClientSetProperty(orientation, "ReportInterval", PVNumber::createSInt32(1)));
    clock.advance(2.0001);
    // The events of the services come mixed, so they are sorted by sender first. Adding field 0 of
    // both types gives the value of either sensor, because the field an event lacks reads as 0.
    std::map<uint64_t, std::vector<std::pair<uint64_t, double>>> bySender;
    for (const auto& [sender, event] : listener.events)
        bySender[sender].push_back(
            {HIDEventGetTimeStamp(event),
             HIDEventGetFloatValue(event, 0x000D0000) + HIDEventGetFloatValue(event, 0x00140000)});
    EXPECT_EQ(bySender.count(id(orientation)), 0u);
    for (const auto& service : {accel, gyro}) {
        // Every 10 ms up to 2 s less the lateness, each the trace's next sample.
        const auto& got = bySender[id(service)];
        // In 2 s less 35 ms of lateness, 1.965 s, there are 196 full periods; one more is accepted
        // for a tick on the edge.
        ASSERT_GE(got.size(), 196u) << id(service);
        EXPECT_LE(got.size(), 197u) << id(service);
        // The first event is stamped 10 ms with value 0, the second 20 ms with value 1. A late
        // delivery must not shift the stamp or skip to a newer sample.
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, start + (i + 1) * 10000000u) << i;
            EXPECT_EQ(got[i].second, double(i)) << i;
        }
    }

    // A stall of 3 s: the latest second's samples come, on the grid.
    setTickLateness(3);
    clock.advance(0.05); // the tick already due
    listener.events.clear();
    clock.advance(3.0);
    std::vector<uint64_t> times;
    for (const auto& [sender, event] : listener.events)
        if (sender == id(accel))
            times.push_back(HIDEventGetTimeStamp(event) - start);
    // One second at 10 ms. Samples missed earlier in the stall are dropped instead of piling up.
    ASSERT_EQ(times.size(), 100u);
    // The stamps run from 4.02 s to 5.01 s after the start. The trace's own samples end at 3.995
    // s, so this also shows that stamps keep counting when the trace loops.
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(times[i], (402 + i) * 10000000u) << i;
    setTickLateness(0);
}

// An accelerometer and a gyroscope whose rates were set at different times (a client's, then another's)
// sample the same instants, as one IMU's do: each instant's pair has one time stamp and plays in the
// trace's order, the accelerometer's sample first.
TEST_F(HIDTest, ServicesOfOneRateShareTheTracesSampleInstants) {
    const std::string text = accelAndGyroTrace(100);
    Listener listener;
    auto accel = add(0xFF00, 3);
    auto gyro = add(0xFF00, 9);
    playTrace(parseTrace(text).trace);
    const uint64_t start = clock.monotonicNs();
    ASSERT_TRUE(HIDServiceClientSetProperty(gyro, "ReportInterval", PVNumber::createSInt32(20000)));
    // An odd time on purpose: the next rate is set at 53.7 ms, off the 10 ms grid, and the one
    // after it at 86.8 ms.
    clock.advance(0.0537);
    ASSERT_TRUE(HIDServiceClientSetProperty(accel, "ReportInterval", PVNumber::createSInt32(10000)));
    clock.advance(0.0331);
    ASSERT_TRUE(HIDServiceClientSetProperty(gyro, "ReportInterval", PVNumber::createSInt32(10000)));
    clock.advance(0.5);
    std::map<uint64_t, std::vector<uint64_t>> sendersAt; // time -> senders in delivery order
    size_t gyroSamples = 0;
    for (const auto& [sender, event] : listener.events) {
        const uint64_t at = HIDEventGetTimeStamp(event);
        // Whenever a rate was set, the stamps lie on whole 10 ms steps from the start of the
        // trace, not from the moment of the write.
        EXPECT_EQ((at - start) % 10000000u, 0u) << (at - start);
        sendersAt[at].push_back(sender);
        gyroSamples += sender == id(gyro);
    }
    // On the grid the gyro samples at 20, 40, 60 and 80 ms, then every 10 ms from 90 to 580 ms, 54
    // in all; the bound leaves a little room.
    EXPECT_GE(gyroSamples, 50u);
    size_t pairs = 0;
    // Instants with one sender are passed over: while the rates differ, one service samples
    // without the other, as the gyro does at 20 and 40 ms.
    for (const auto& [at, senders] : sendersAt)
        if (senders.size() == 2) {
            ++pairs;
            EXPECT_EQ(senders, (std::vector<uint64_t>{id(accel), id(gyro)})) << (at - start);
        }
    EXPECT_GE(pairs, 45u);
}

// A payload sample becomes a vendor-defined event of the service's usage pair with the sample's bytes,
// as a coprocessor's device-motion report does; the text form keeps the bytes.
TEST_F(HIDTest, PayloadSamplesPlayAsVendorDefinedEvents) {
    const char* text = "sensor dm 0xFF0C 4 1\n"
                       "0.0 dm payload 02000001\n"
                       "0.075 dm payload 0200FF01aB\n";
    TraceParseResult parsed = parseTrace(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error << " line " << parsed.errorLine;
    ASSERT_EQ(parsed.trace.samples.size(), 2u);
    // The text mixes upper and lower case digits: aB is the byte 0xAB.
    EXPECT_EQ(parsed.trace.samples[1].payload, (std::vector<uint8_t>{0x02, 0x00, 0xFF, 0x01, 0xAB}));
    EXPECT_EQ(parseTrace(formatTrace(parsed.trace)).trace.samples[1].payload,
              parsed.trace.samples[1].payload);

    Listener listener;
    auto dm = add(0xFF0C, 4);
    playTrace(parsed.trace);
    ASSERT_TRUE(HIDServiceClientSetProperty(dm, "ReportInterval", PVNumber::createSInt32(50000)));
    // Ticks at 50 and 100 ms. The first finds the sample at 0.0 s still current, the second the
    // one at 0.075 s, so the two payloads come in the order of the trace.
    clock.advance(0.1001);
    ASSERT_EQ(listener.events.size(), 2u);
    const std::vector<uint8_t> expected[] = {{0x02, 0x00, 0x00, 0x01}, {0x02, 0x00, 0xFF, 0x01, 0xAB}};
    for (size_t i = 0; i < 2; ++i) {
        const HIDEventRef& event = listener.events[i].second;
        EXPECT_EQ(HIDEventGetType(event), kHIDEventTypeVendorDefined);
        const HIDEvent::VendorData* vendor = HIDEventGetVendorDefinedData(event);
        ASSERT_NE(vendor, nullptr);
        // Page and usage come from the service's pair; the sample itself holds bytes alone.
        EXPECT_EQ(vendor->usagePage, 0xFF0Cu);
        EXPECT_EQ(vendor->usage, 4u);
        EXPECT_EQ(vendor->bytes, expected[i]) << i;
    }
}

// A device that reports at its own rate plays without any client write, whether it comes before or
// after the trace.
TEST_F(HIDTest, AServiceWithItsOwnReportIntervalPlays) {
    Listener listener;
    // Builds a service whose description already carries a report interval of 100000 microseconds,
    // 0.1 s, so no client has to write one.
    auto described = [](uint32_t usage) {
        ServiceDescription description;
        description.usagePage = 0xFF00;
        description.usage = usage;
        description.properties = PVDictionary::create({{"ReportInterval", PVNumber::createSInt32(100000)}});
        return addService(description);
    };
    auto accel = described(3);
    playTrace(parseTrace(kTrace).trace);
    // Added while the trace is already playing; it still has to join in at its own rate.
    auto gyro = described(9);
    // Two periods of 0.1 s fit, for the service added before the trace and for the one added after
    // it.
    clock.advance(0.2501);
    size_t fromAccel = 0, fromGyro = 0;
    for (const auto& [sender, event] : listener.events) {
        fromAccel += sender == id(accel);
        fromGyro += sender == id(gyro);
    }
    EXPECT_EQ(fromAccel, 2u);
    EXPECT_EQ(fromGyro, 2u);
}

TEST_F(HIDTest, TheProfileNamesTheServicesAndTheTrace) {
    pvtest::TemporaryRoot root;
    root.writeFile("trace.txt", kTrace);
    // One registry node of the profile: a name and its properties. A node becomes a service
    // through the usage pair in those properties.
    auto entry = [](const char* name, PVDictionaryRef properties) {
        return PVDictionary::create(
            {{"Name", PVString::create(name)}, {"Properties", std::move(properties)}});
    };
    // Two of the four entries lack a full usage pair: "platform" has none and "odd" has a usage
    // without a page. The lookup of page 0, usage 9 below shows that the missing page is not read
    // as 0.
    pvtest::writeDeviceProfile(
        root,
        PVDictionary::create(
            {{"HID", PVDictionary::create({{"SensorTrace", PVString::create(root.path("trace.txt"))}})},
             {"Registry",
              PVArray::create({
                  entry("platform", PVDictionary::create({})),
                  entry("accel", usagePair(0xFF00, 3)),
                  entry("gyro", PVDictionary::create({{"PrimaryUsagePage", PVNumber::createSInt32(0xFF00)},
                                                      {"PrimaryUsage", PVNumber::createSInt32(9)},
                                                      {"RegistryID", PVNumber::createSInt64(0x500)}})),
                  entry("odd", PVDictionary::create({{"PrimaryUsage", PVNumber::createSInt32(9)}})),
              })}}));
    loadProfile();
    auto accel = serviceForUsage(0xFF00, 3);
    ASSERT_TRUE(accel);
    ASSERT_TRUE(service(0x500));
    EXPECT_EQ(serviceForUsage(0, 9), nullptr);
    Listener listener;
    // The interval is set on the gyro alone, so the single event after one 10 ms period has to
    // carry its ID, 0x500.
    ASSERT_TRUE(HIDServiceClientSetProperty(service(0x500), "ReportInterval", PVNumber::createSInt32(10000)));
    clock.advance(0.0101);
    ASSERT_EQ(listener.events.size(), 1u);
    EXPECT_EQ(listener.events[0].first, 0x500u);

    // A world's trace starts at the world clock, however late the first client comes: two seconds
    // after the world began, a client of the accelerometer gets the sample of the trace's second 2; its
    // loop is the profile's period.
    reset();
    // The same Listener is used on after the reset, and its client is expected to receive the new
    // profile's events; the old ones are cleared so that the counts start from zero.
    listener.events.clear();
    root.writeFile("world.txt", "sensor accel 0xFF00 3 13\n0 accel 0\n1 accel 1\n2 accel 2\n3 accel 3\n");
    // The clock file holds the current absolute time as text, which marks this moment as the
    // world's start, before the two seconds pass.
    root.writeFile("clock", std::to_string(PVMachAbsoluteTime()) + "\n");
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"HID", PVDictionary::create({{"SensorTrace", PVString::create(root.path("world.txt"))},
                                                 {"SensorTracePeriod", PVNumber::createDouble(10)}})},
                   {"WorldClock", PVString::create(root.path("clock"))},
                   {"Registry", PVArray::create({entry("accel", usagePair(0xFF00, 3))})}}));
    clock.advance(2);
    loadProfile();
    ASSERT_TRUE(HIDServiceClientSetProperty(serviceForUsage(0xFF00, 3), "ReportInterval",
                                            PVNumber::createSInt32(100000)));
    // The first sample falls 2.1 s after the world began, where the trace's latest value is 2.
    // Play counted from the client's arrival would give 0.
    clock.advance(0.1001);
    ASSERT_EQ(listener.events.size(), 1u);
    EXPECT_EQ(HIDEventGetFloatValue(listener.events[0].second, 0x000D0000), 2.0);
    // The loop is the period's: at 6 s the trace still holds its last sample, at 11.2 s it went round.
    clock.advance(3.9);
    EXPECT_EQ(HIDEventGetFloatValue(listener.events.back().second, 0x000D0000), 3.0);
    // Now 11.2001 s after the start, 1.2 s into the second loop, where the latest sample is the
    // one at 1 s.
    clock.advance(5.2);
    EXPECT_EQ(HIDEventGetFloatValue(listener.events.back().second, 0x000D0000), 1.0);

    // A trace of another format is read by the reader installed for its extension.
    reset();
    // This content is no valid trace text, so events can come only if the installed reader is used
    // in place of the text parser.
    root.writeFile("trace.fake", "anything");
    pvtest::writeDeviceProfile(
        root,
        PVDictionary::create(
            {{"HID", PVDictionary::create({{"SensorTrace", PVString::create(root.path("trace.fake"))}})},
             {"Registry", PVArray::create({entry("accel", usagePair(0xFF00, 3))})}}));
    // The reader fills the trace and returns true for success. It ignores the path and leaves the
    // error string alone.
    setTraceReader(".fake", [](const std::string&, Trace& trace, std::string&) {
        trace = parseTrace(kTrace).trace;
        return true;
    });
    loadProfile();
    listener.events.clear();
    ASSERT_TRUE(HIDServiceClientSetProperty(serviceForUsage(0xFF00, 3), "ReportInterval",
                                            PVNumber::createSInt32(10000)));
    clock.advance(0.0101);
    EXPECT_EQ(listener.events.size(), 1u);
    // Null takes the reader away again, so that the extension does not keep the fake one after
    // this test.
    setTraceReader(".fake", nullptr);
    reset();
    PVDevice::reload();
}
