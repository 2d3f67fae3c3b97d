// The older coprocessor's link: its start state machine, interest messages and the history decoders.
#include "Daemon/Motion/Utilities/QJJuniper.h"

#include "Daemon/Motion/Utilities/QJMotionCoprocessorTables.h"
#include "Juniper/Math/QJMotionTypeCode.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <algorithm>
#include <utility>

namespace {

PVLogRef juniperLog() {
    return QJMotionLogHandle();
}

constexpr size_t kSegmentPayload = 200;
constexpr size_t kSegmentHeader = 12;

// An entry count read from a record, bounded by the entries the record can hold.
size_t boundedCount(size_t count, size_t maximum, const char* what) {
    if (count <= maximum)
        return count;
    PVLOG_ERROR(juniperLog(),
                "#Warning %{public}s entry count %{public}u exceeds the record's %{public}u, clamped", what,
                unsigned(count), unsigned(maximum));
    return maximum;
}

} // namespace

template <size_t N>
bool QJJuniper::reconstruct(Reconstructor<N>& r, uint8_t type, const JXByteReader& packet) {
    const uint8_t segment = packet.u8(1);
    const uint16_t size = packet.u16(2);
    if (segment == 0) {
        r.fLastSegment = -1;
        r.length = 0;
    } else if (int32_t(segment) != r.fLastSegment + 1 ||
               r.length != size_t(r.fLastSegment + 1) * kSegmentPayload) {
        // Only the next segment continues a record, and only after full segments: after a short one the
        // bytes between would belong to an older record.
        PVLOG_DEFAULT(
            juniperLog(),
            "Out of order segments,U::kType,%{public}u,fLastSegment,%{public}u,packet->fSegment,%{public}u",
            unsigned(type), unsigned(r.fLastSegment), unsigned(segment));
        return false;
    }
    const size_t offset = size_t(segment) * kSegmentPayload;
    if (size > kSegmentPayload || offset + size > N) {
        PVLOG_DEFAULT(juniperLog(), "Bad size,packet->fSize,%{public}u", unsigned(size));
        r.fLastSegment = -1;
        r.length = 0;
        return false;
    }
    packet.copy(kSegmentHeader, r.record.data() + offset, size);
    r.fLastSegment = segment;
    r.length = offset + size;
    if (r.length >= N) {
        r.fLastSegment = -1;
        return true;
    }
    PVLOG_DEBUG(juniperLog(), "Still waiting for more packets,packet->fSize,%u", unsigned(size));
    return false;
}

template bool QJJuniper::reconstruct(Reconstructor<kOldStepsSize>&, uint8_t, const JXByteReader&);
template bool QJJuniper::reconstruct(Reconstructor<kOldActivitySize>&, uint8_t, const JXByteReader&);
template bool QJJuniper::reconstruct(Reconstructor<kOldPedometerSize>&, uint8_t, const JXByteReader&);

QJJuniper* QJJuniper::instance(bool flag) {
    static constinit QJMotionFirstUse<QJJuniper> sInstance;
    return sInstance.get(
        [flag] { return QJPlatformInfo::motionCaps().juniperCoprocessor() ? new QJJuniper(flag) : nullptr; });
}

QJJuniper::QJJuniper(bool flag, const QJMotionSettings* settings)
    : QJMotionCoprocessor("QJJuniper", kNotificationCount, flag, settings) {
    const auto caps = QJPlatformInfo::motionCaps();
    if (caps.juniperCoprocessor())
        QJMotionCore::runSync([this] {
            fDevice = QJIoHidInterface::instance()->buildDevice({0xFF00, 0x0E});
            if (fDevice)
                fDevice->setCallback(&QJJuniper::onJuniperIohidEvent, this);
        });
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(juniperLog(), "juniperLogLevel,%{public}d", int(fillLinkConfiguration()));
    const uint32_t features = linkFeatures();
    setFeatures(features, flag);
    if (!flag) {
        configureMotionCoprocessor(true);
        registerForJuniperMessageNotifications();
    }
    registerDaemonInputs();
}

QJJuniper::~QJJuniper() {
    QJMotionCore::runSync([this] {
        fInterest.reset();
        fDevice.reset();
    });
}

void QJJuniper::onJuniperIohidEvent(void* context, void*, const HIDServiceClientRef&,
                                    const HIDEventRef& event) {
    auto* self = static_cast<QJJuniper*>(context);
    const auto* vendor = HIDEventGetVendorDefinedData(event);
    if (!vendor || vendor->bytes.empty())
        return;
    PVLOG_DEBUG(juniperLog(), "VendorData,size,%{public}ld,usagePage,%{public}d,usage,%{public}d",
                long(vendor->bytes.size()), int(vendor->usagePage), int(vendor->usage));
    self->onMotionCoprocessor(vendor->bytes.data(), vendor->bytes.size(),
                              QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event)));
}

bool QJJuniper::configureMotionCoprocessor(bool initial) {
    PV_ASSERT((fMutex).__assertOwned());
    if (fState == -1)
        return false;
    fConfiguration[28] = initial ? 1 : 0;
    const auto& c = fConfiguration;
    const JXByteReader in(c.data(), c.size());
    PVLOG_DEFAULT(
        juniperLog(),
        "Sending new config to Juniper: enableActivity,%d,enableStepCounting,%d,activityForceCodeTransition,%d,"
        "stepCountingForceCodeTransition,%d,enableThreshold,%d,enableOnBodyDetection,%d,stickyIsp,%d,"
        "ispEnable,%d,ispMode,%d,logLevel,%d,proactiveRevisitTime,%d,ispUpdateInterval,%f,"
        "predictionInterval,%f,gyroBiasErrorOffset,%f,disableDynamicBias,%d,enableCoarseElevation,%d,"
        "hardwareFlag,%d,initialConfig,%d,captureMode,%d",
        c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], int(int8_t(c[10])), int(in.u16(11)),
        double(in.f32(13)), double(in.f32(17)), double(in.f32(21)), c[25], c[26], c[27], c[28], c[29]);
    fConfiguration[0] = 6;
    if (sendCommandPayload(fConfiguration.data(), fConfiguration.size())) {
        PVLOG_DEFAULT(juniperLog(), "Configure succeeded.");
        if (fSendInitialConfiguration) {
            PVLOG_DEFAULT(juniperLog(), "Sending initial configuration.");
            finishConfiguration();
            fSendInitialConfiguration = false;
        }
        fState = 3;
        fRetryCount = 0;
        return true;
    }
    // Expected on this link (it has no command path): at info the first time, then at debug.
    if (!std::exchange(fConfigureFailureLogged, true))
        PVLOG_INFO(juniperLog(), "#Warning Failed to configure motion coprocessor");
    else
        PVLOG_DEBUG(juniperLog(), "#Warning Failed to configure motion coprocessor");
    if (fState != 4) {
        fState = 1;
        startTick(5);
    }
    return false;
}

void QJJuniper::startTick(double delaySeconds) {
    later(delaySeconds, [this] {
        MutexLock lock(fMutex);
        if ((fState == 1 || fState == 2) && !configureMotionCoprocessor(false)) {
            if (fRetryCount++ > 7) {
                // How the retries end on every device with this link, which has no command path: the
                // coprocessor keeps its own configuration. A start as the device is built, not an error.
                PVLOG_DEFAULT(juniperLog(), "Failed to configure juniper.");
                fState = 4;
            } else {
                startTick(5);
            }
        }
    });
}

bool QJJuniper::sendCommandPayload(const uint8_t*, size_t) {
    PV_ASSERT((fMutex).__assertOwned());
    if (fState == 3) {
        PVLOG_ERROR(juniperLog(), "SendCommand failed after successful start.");
        fState = 4;
        issueUnknownMotionState();
    }
    return false;
}

void QJJuniper::startStopMotionCoprocessorUnlocked(bool start) {
    if (start && (fState == -1 || fState == 0)) {
        PVLOG_DEFAULT(juniperLog(), "Starting Juniper");
        fState = 0;
    } else if (!start && fState != -1) {
        PVLOG_DEFAULT(juniperLog(), "Stopping Juniper");
    }
}

std::optional<std::string> QJJuniper::copyAccelerometerManufacturer() {
    // As written the registry was read only without capability bit 0, which never holds where this link
    // exists, so the answer was always none. The link reads the entry where it exists and keeps a found
    // name; the on-body parameters can then pick the manufacturer's entry.
    MutexLock lock(fMutex);
    if (fManufacturerRead)
        return fManufacturer;
    auto entry = PVRegistry::firstMatching("VeltrixJuniperAccelerometer");
    if (!entry) {
        PVLOG_DEFAULT(juniperLog(), "VeltrixJuniperAccelerometer service missing.");
        return std::nullopt;
    }
    auto value = PVRegistry::searchProperty(entry, "manufacturer", false);
    if (!value) {
        PVLOG_DEFAULT(juniperLog(), "Unable to read property manufacturer.");
        return std::nullopt;
    }
    auto text = PVCast<PVString>(value);
    if (!text) {
        PVLOG_DEFAULT(juniperLog(), "Property manufacturer is not a string.");
        return std::nullopt;
    }
    fManufacturer = text->str();
    fManufacturerRead = true;
    PVLOG_DEFAULT(juniperLog(), "manufacturer,%s", fManufacturer->c_str());
    return fManufacturer;
}

void QJJuniper::registerForJuniperMessageNotifications() {
    auto entry = PVRegistry::firstMatching("VeltrixJuniperCMA");
    if (!entry) {
        PVLOG_DEFAULT(juniperLog(), "VeltrixJuniperCMA service missing.");
        return;
    }
    fInterest =
        PVRegistry::addGeneralInterest(entry, QJMotionCore::getRunLoop(), kPVRunLoopDefaultMode,
                                       [this](uint32_t type, void*) { onVeltrixJuniperMessage(type); });
    if (!fInterest)
        PVLOG_DEFAULT(juniperLog(), "Could not add interest notification. Error code: %{public}d", -1);
}

void QJJuniper::onVeltrixJuniperMessage(uint32_t messageType) {
    MutexLock lock(fMutex);
    // The interest is scheduled on the motion run loop; a message from elsewhere is our own wiring broken.
    PV_ASSERT_MSG(QJMotionCore::isMotionThread(), "onVeltrixJuniperMessage should be running on motion thread");
    switch (messageType) {
    case kPVJuniperMessageTimesync:
        PVLOG_DEFAULT(juniperLog(), "Received kVeltrixJuniperMessageTimesync");
        break;
    case kPVJuniperMessageBoot:
        PVLOG_DEFAULT(juniperLog(), "Received kVeltrixJuniperMessageBoot");
        break;
    case kPVJuniperMessageShutdown:
        PVLOG_DEFAULT(juniperLog(), "Received kVeltrixJuniperMessageShutdown");
        issueUnknownMotionState();
        break;
    case kPVJuniperMessagePanic:
        PVLOG_DEFAULT(juniperLog(), "Received kVeltrixJuniperMessagePanic");
        issueUnknownMotionState();
        break;
    default:
        break;
    }
}

// ---- reports ----

void QJJuniper::visitHello(const JXMotionCoprocessorReply::Hello*) {
    PVLOG_DEFAULT(juniperLog(), "%s", "");
    fState = 2;
    fRetryCount = 0;
    fSendInitialConfiguration = true;
    startTick(0.0001);
    issueUnknownMotionState();
}

double QJJuniper::entryTime(uint64_t entry, uint64_t packetTime) const {
    // Entries are older than their packet: the difference is signed, not an unsigned wrap.
    return fArrivalTime + double(int64_t(entry - packetTime)) / 1000000.0;
}

void QJJuniper::visitOldSteps(const JXMotionCoprocessorReply::OldSteps* r) {
    const JXByteReader packet = r->reader();
    if (reconstruct(fOldSteps, 7, packet))
        decodeOldSteps(JXByteReader(fOldSteps.record.data(), fOldSteps.record.size()), packet.u64(4));
}

void QJJuniper::visitOldPedometerData(const JXMotionCoprocessorReply::OldPedometerData* r) {
    const JXByteReader packet = r->reader();
    if (reconstruct(fOldPedometer, 19, packet))
        decodeOldPedometer(JXByteReader(fOldPedometer.record.data(), fOldPedometer.record.size()),
                           packet.u64(4));
}

void QJJuniper::visitOldActivity(const JXMotionCoprocessorReply::OldActivity* r) {
    const JXByteReader packet = r->reader();
    if (reconstruct(fOldActivity, 9, packet)) {
        decodeOldActivity(JXByteReader(fOldActivity.record.data(), fOldActivity.record.size()),
                          packet.u64(4));
    }
}

void QJJuniper::decodeOldSteps(const JXByteReader& in, uint64_t packetTime) {
    updateMachToWallOffset();
    const size_t longCount = boundedCount(in.u16(0), kMaxLongEntries, "OldSteps long");
    const size_t shortCount = boundedCount(in.u8(2), kMaxShortEntries, "OldSteps short");
    auto add = [&](uint64_t time, uint32_t steps, uint8_t stride, bool isLong) {
        StepCountEntry e;
        e.timestamp = entryTime(time, packetTime);
        e.startTime = e.timestamp + fMachToWallOffset;
        e.count = steps;
        e.stride = stride / 100.0;
        fStepCounts.push_back(e);
        PVLOG_DEBUG(juniperLog(),
                    isLong ? "Timestamp,%f,StepCount,%d,Stride,%u,Ascended,0,Descended,0"
                           : "TimeStamp,%f,StepCount,%d,Stride,%u,Ascended,0,Descended,0",
                    e.startTime, int(steps), unsigned(stride));
    };
    for (size_t i = 0; i < longCount; ++i) {
        const size_t at = 17 + i * 13;
        add(in.u64(at), in.u32(at + 8), in.u8(at + 12), true);
    }
    uint32_t count = in.u32(4);
    const uint64_t firstShort = in.u64(8);
    for (size_t i = 0; i < shortCount; ++i) {
        const size_t at = 433 + i * 2;
        const uint8_t low = in.u8(at);
        // The first entry carries from the record's initial count like every later one from its
        // predecessor: a low byte below the initial one has wrapped.
        if (low < (count & 0xFF))
            count += 256;
        count = (count & ~0xFFu) | low;
        add(firstShort + uint64_t(i) * 10000000u, count, in.u8(at + 1), false);
    }
    PVLOG_DEFAULT(juniperLog(), "OldSteps counts Long, %d, Short, %d", int(longCount), int(shortCount));
    std::stable_sort(
        fStepCounts.begin(), fStepCounts.end(),
        [](const StepCountEntry& a, const StepCountEntry& b) { return a.timestamp < b.timestamp; });
}

void QJJuniper::decodeOldPedometer(const JXByteReader& in, uint64_t packetTime) {
    updateMachToWallOffset();
    const size_t longCount = boundedCount(in.u16(0), kMaxLongEntries, "OldPedometerData long");
    const size_t shortCount = boundedCount(in.u8(2), kMaxShortEntries, "OldPedometerData short");
    auto add = [&](uint64_t time, uint32_t steps, uint8_t stride, uint32_t up, uint32_t down, uint32_t eUp,
                   uint32_t eDown, float active) {
        StepCountEntry e;
        e.timestamp = entryTime(time, packetTime);
        e.startTime = e.timestamp + fMachToWallOffset;
        e.count = steps;
        e.stride = stride / 100.0;
        e.floorsAscended = up;
        e.floorsDescended = down;
        e.activeTime = active;
        e.elevationUp = eUp;
        e.elevationDown = eDown;
        fStepCounts.push_back(e);
        ElevationChangeEntry el;
        el.timestamp = e.timestamp;
        el.startTime = e.startTime;
        el.elevationUp = eUp;
        el.elevationDown = eDown;
        fElevations.push_back(el);
        PVLOG_DEBUG(
            juniperLog(),
            "Timestamp,%f,StepCount,%u,Stride,%f,Ascended,%d,Descended,%d,ElevationUp,%d,ElevationDown,%d,"
            "activeTime,%f",
            e.startTime, steps, e.stride, int(up), int(down), int(eUp), int(eDown), double(active));
    };
    for (size_t i = 0; i < longCount; ++i) {
        const size_t at = 37 + i * 33;
        add(in.u64(at), in.u32(at + 8), in.u8(at + 12), in.u32(at + 13), in.u32(at + 17), in.u32(at + 21),
            in.u32(at + 25), in.f32(at + 29));
    }
    uint32_t steps = in.u32(4), up = in.u32(17), down = in.u32(21), eUp = in.u32(25), eDown = in.u32(29);
    auto carry = [](uint32_t& value, uint32_t low, uint32_t modulus) {
        if (low < value % modulus)
            value += modulus;
        value = value - value % modulus + low;
    };
    const uint64_t firstShort = in.u64(8);
    for (size_t i = 0; i < shortCount; ++i) {
        const size_t at = 1093 + i * 12;
        carry(steps, in.u8(at), 256);
        carry(up, in.u8(at + 2), 256);
        carry(down, in.u8(at + 3), 256);
        carry(eUp, in.u16(at + 4), 65536);
        carry(eDown, in.u16(at + 6), 65536);
        add(firstShort + uint64_t(i) * 10000000u, steps, in.u8(at + 1), up, down, eUp, eDown, in.f32(at + 8));
    }
    PVLOG_DEFAULT(juniperLog(), "OldSteps counts Long, %d, Short, %d", int(longCount), int(shortCount));
    auto byTime = [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; };
    std::stable_sort(fStepCounts.begin(), fStepCounts.end(), byTime);
    std::stable_sort(fElevations.begin(), fElevations.end(), byTime);
}

uint32_t QJJuniper::motionTypeOfCompact(uint8_t compact) {
    return QJMotionCoprocessorTables::motionTypeOfCompactActivity(compact);
}

void QJJuniper::decodeOldActivity(const JXByteReader& in, uint64_t packetTime) {
    updateMachToWallOffset();
    const uint64_t last = in.u64(0);
    const size_t count = boundedCount(in.u16(8), kMaxActivityEntries, "OldActivity");
    std::vector<MotionState> states;
    int previous = -1;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t code = in.u8(10 + i);
        const int low7 = code & 0x7F;
        const bool repeat = low7 == previous;
        previous = low7;
        if (repeat)
            continue;
        const uint8_t compact = code & 0x0F;
        if (compact == 15) {
            PVLOG_DEFAULT(juniperLog(), "#Warning Bad JXCompactActivityType,%u", unsigned(compact));
            continue;
        }
        // Entries lie 5 s apart, the last at the record's time; like every history entry they are dated
        // from the packet that completed the record, which arrived at the arrival time.
        const uint64_t time = last - uint64_t(count - 1 - i) * 5000000u;
        MotionState s;
        s.timestamp = fArrivalTime;
        s.startTime = entryTime(time, packetTime) + fMachToWallOffset;
        s.motionType = motionTypeOfCompact(compact);
        s.confidence = (code >> 4) & 3;
        s.mounted = (code >> 6) & 1;
        s.startTimeMicroseconds = time;
        PVLOG_DEBUG(juniperLog(),
                    "MotionTypeString, %s, startTime, %f, confidence, %d, mounted, %d, vm, %f, standing, %d",
                    motionTypeToString(s.motionType).c_str(), s.startTime, int(s.confidence), int(s.mounted),
                    0.0, 0);
        states.push_back(s);
    }
    for (size_t i = 0; i + 1 < states.size(); ++i)
        publish(kOldMotionState, &states[i], sizeof states[i]);
    if (!states.empty())
        fMotionStates.push_back(states.back());
}

void QJJuniper::visitFirstStep(const JXMotionCoprocessorReply::FirstStep* r) {
    PVLOG_DEFAULT(juniperLog(), "First step was detected %llu microseconds ago.",
                  static_cast<unsigned long long>(r->reader().u64(4)));
}

void QJJuniper::visitSensorRateData(const JXMotionCoprocessorReply::SensorRateData* r) {
    const JXByteReader in = r->reader();
    PVLOG_DEFAULT(juniperLog(), "DeviceType,%d,SampleInterval,%d,ReportInterval,%d,FifoDepth,%d",
                  int(in.u8(1)), in.s32(2), in.s32(6), in.s32(10));
}

void QJJuniper::visitDropDuration(const JXMotionCoprocessorReply::DropDuration* r) {
    const float seconds = float(r->reader().u32(1)) / 1000000.0f;
    PVLOG_DEFAULT(juniperLog(), "dropDuration,%f", double(seconds));
    QJDaemonStats_Type::MotionDropDetection metric;
    metric.valid = true;
    metric.timestamp = PVAbsoluteTimeGetCurrent();
    metric.bundleId = "com.veltrix.vantaged";
    metric.dropDuration = double(seconds);
    QJDaemonStats::instance().submitMetric(metric);
}
