// The simulated recorder's feed: while a rate is set and no fixture answers the reads, a client of the
// simulated event system of its own, on a thread and run loop of its own, takes the accelerometer's and
// the gyroscope's events (usage page 0xFF00, usages 3 and 9) and appends them to the recording, at most
// one sample per 1 / rate seconds of each sensor. A sensor nobody samples yet (report interval 0) is
// started at the recording rate and stopped again with the recording; a sensor that others sample keeps
// their interval, so the recorder never changes what they receive.
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/HID/PVHID.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXSensorRecorder.h"
#include "Platform/MotionFramework/JXSensorRecorderFeed.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <limits>
#include <map>
#include <future>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

PVLogRef feedLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "SensorRecorder");
    return log;
}

constexpr uint32_t kUsagePage = 0xFF00;
constexpr uint32_t kAccelUsage = 3;
constexpr uint32_t kGyroUsage = 9;

struct Feed {
    std::mutex mutex;
    PVRunLoopRef loop;
    HIDEventSystemClientRef client;
    int32_t rates[2] = {0, 0};
    double lastKept[2] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    // The report intervals this feed wrote (microseconds), by service.
    std::map<uint64_t, int64_t> started;
};

Feed& feed() {
    static Feed* f = new Feed; // never destroyed: its thread outlives static destructors
    return *f;
}

int kindIndex(JXSensorRecorderKind kind) {
    return kind == JXSensorRecorderKind::Accelerometer ? 0 : 1;
}

int64_t integerProperty(const HIDServiceClientRef& service, const char* key) {
    auto value = PVCast<PVNumber>(HIDServiceClientCopyProperty(service, key));
    int64_t out = 0;
    return value && value->getSInt64(out) ? out : 0;
}

bool kindOf(const HIDServiceClientRef& service, JXSensorRecorderKind& kind) {
    if (integerProperty(service, "PrimaryUsagePage") != kUsagePage)
        return false;
    const int64_t usage = integerProperty(service, "PrimaryUsage");
    if (usage == kAccelUsage)
        kind = JXSensorRecorderKind::Accelerometer;
    else if (usage == kGyroUsage)
        kind = JXSensorRecorderKind::Gyroscope;
    else
        return false;
    return true;
}

int64_t reportInterval(const HIDServiceClientRef& service) {
    return integerProperty(service, "ReportInterval");
}

// On the feed's loop: start the sensors nobody samples at their recording rate, stop those this feed
// started once their recording ends.
void applyIntervals() {
    Feed& f = feed();
    if (!f.client)
        return;
    for (const HIDServiceClientRef& service : HIDEventSystemClientCopyServices(f.client)) {
        JXSensorRecorderKind kind;
        if (!kindOf(service, kind))
            continue;
        const uint64_t id = HIDServiceClientGetRegistryID(service);
        int32_t rate;
        {
            std::lock_guard<std::mutex> hold(f.mutex);
            rate = f.rates[kindIndex(kind)];
        }
        const int64_t current = reportInterval(service);
        auto ours = f.started.find(id);
        if (rate > 0 && current <= 0) {
            const int64_t interval = 1000000 / rate;
            if (HIDServiceClientSetProperty(service, "ReportInterval", PVNumber::createSInt64(interval)))
                f.started[id] = interval;
        } else if (rate <= 0 && ours != f.started.end()) {
            if (current == ours->second)
                HIDServiceClientSetProperty(service, "ReportInterval", PVNumber::createSInt64(0));
            f.started.erase(ours);
        }
    }
}

void onEvent(void*, void*, const HIDServiceClientRef& sender, const HIDEventRef& event) {
    JXSensorRecorderKind kind;
    if (!sender || !event || !kindOf(sender, kind))
        return;
    const HIDEventType type = HIDEventGetType(event);
    if (type != (kind == JXSensorRecorderKind::Accelerometer ? kHIDEventTypeAccelerometer : kHIDEventTypeGyro))
        return;
    // Machine time of the event, to absolute time.
    const double age = (double(PVMachAbsoluteTime()) - double(HIDEventGetTimeStamp(event))) / 1e9;
    JXSensorRecorderSample sample;
    sample.startTime = PVAbsoluteTimeGetCurrent() - age;
    sample.x = HIDEventGetFloatValue(event, HIDEventFieldBase(type) | 0);
    sample.y = HIDEventGetFloatValue(event, HIDEventFieldBase(type) | 1);
    sample.z = HIDEventGetFloatValue(event, HIDEventFieldBase(type) | 2);
    Feed& f = feed();
    {
        std::lock_guard<std::mutex> hold(f.mutex);
        const int i = kindIndex(kind);
        const int32_t rate = f.rates[i];
        // A little short of the period, so that events at exactly the rate all count.
        const double since = sample.startTime - f.lastKept[i];
        if (rate <= 0 || (since >= 0 && since < 0.999 / double(rate)))
            return; // (a clock set back starts the thinning again)
        f.lastKept[i] = sample.startTime;
    }
    pvsim::SensorRecorder::record(kind, sample);
}

void onService(void*, void*, const HIDServiceClientRef&) {
    applyIntervals();
}

void start() {
    Feed& f = feed();
    std::promise<void> ready;
    std::thread([&f, &ready] {
        pthread_setname_np(pthread_self(), "pv.sensorrecorder");
        auto loop = PVRunLoop::current();
        auto keepAlive = PVRunLoopSource::create(0, [] {});
        loop->addSource(keepAlive, kPVRunLoopCommonModes);
        HIDEventSystemClientRef client = HIDEventSystemClientCreateWithType(nullptr, 0, nullptr);
        if (client) {
            std::vector<PVTypeRef> matching;
            for (uint32_t usage : {kAccelUsage, kGyroUsage})
                matching.push_back(PVDictionary::create({{"PrimaryUsagePage", PVNumber::createSInt64(kUsagePage)},
                                                         {"PrimaryUsage", PVNumber::createSInt64(usage)}}));
            HIDEventSystemClientSetMatchingMultiple(client, PVArray::create(std::move(matching)));
            HIDEventSystemClientRegisterEventCallback(client, &onEvent, nullptr, nullptr);
            HIDEventSystemClientRegisterDeviceMatchingCallback(client, &onService, nullptr, nullptr);
            HIDEventSystemClientScheduleWithRunLoop(client, loop, kPVRunLoopDefaultMode);
        } else {
            PVLOG_ERROR(feedLog(), "Sensor recording: no event system, nothing is recorded");
        }
        f.loop = loop;
        f.client = client;
        // Said from inside the loop, so that the starter goes on only once the loop runs: a drain does
        // not wait for a loop that nobody runs yet.
        loop->performBlock(kPVRunLoopDefaultMode, [&ready] { ready.set_value(); });
        loop->run();
    }).detach();
    ready.get_future().wait();
}

} // namespace

namespace pvsim::SensorRecorder {

void feedRatesChanged(int32_t accelRate, int32_t gyroRate) {
    static std::mutex starting; // one start, and the rates in call order
    std::lock_guard<std::mutex> serial(starting);
    Feed& f = feed();
    {
        std::lock_guard<std::mutex> hold(f.mutex);
        f.rates[0] = accelRate;
        f.rates[1] = gyroRate;
        for (int i = 0; i < 2; ++i)
            if (f.rates[i] <= 0)
                f.lastKept[i] = -std::numeric_limits<double>::infinity();
    }
    if (!f.loop) {
        if (accelRate <= 0 && gyroRate <= 0)
            return;
        start();
    }
    f.loop->performBlock(kPVRunLoopDefaultMode, [] { applyIntervals(); });
    f.loop->wakeUp();
}

} // namespace pvsim::SensorRecorder
