// The SPU link: HID setup, the driver connection with its busy waits, the historical replay, the
// configuration record and the reports only this coprocessor sends.
#include "Daemon/Motion/Utilities/QJSPU.h"

#include "Daemon/Motion/Utilities/QJMotionCoprocessorLogging.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Utilities/QJDeviceMotionMTXAggregator.h"
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Platform/Time/PVTime.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Compass/QJCompassCalibrationLogger.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVThreadSleep.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cstring>
#include <mutex>

namespace {

PVLogRef spuLog() {
    return QJMotionLogHandle();
}

// Microseconds to wait before each repeat of a busy command, indexed by the count of consecutive
// failures. A command that uses all five waits 1.75 seconds in total.
constexpr uint32_t kBusyWaits[5] = {50000, 100000, 200000, 500000, 900000};

} // namespace

// The flag reaches the object only through the constructor, so it has an effect only in the call
// that creates the instance.
QJSPU* QJSPU::instance(bool flag) {
    static constinit QJMotionFirstUse<QJSPU> sInstance;
    return sInstance.get([flag] { return new QJSPU(flag); });
}

QJSPU::QJSPU(bool flag, const QJMotionSettings* settings)
    : QJMotionCoprocessor("QJSPU", kNotificationCount, flag, settings) {
    const auto caps = QJPlatformInfo::motionCaps();
    // Neither is made under the hub lock: the logger opens its button device on the motion thread, and
    // the aggregator registers with the keyboard and cover sources, whose callbacks take the hub lock on
    // the motion thread. Both are made before the HID setup, whose reports use them.
    fCompassCalibrationLogger = std::make_unique<QJCompassCalibrationLogger>(settings);
    fDeviceMotionAggregator = std::make_unique<QJDeviceMotionMTXAggregator>(nullptr, true, &fMutex);
    {
        MutexLock lock(fMutex);
        // Stays true when there are no settings to read. The value ends up in byte 46 of the
        // configuration record and goes out with each configuration sent after that.
        bool consumeBaseband = true;
        if (fSettings)
            fSettings->getBool("ConsumeBasebandSpeedInActivity", consumeBaseband);
        // Both are motion defaults, each read (and logged) whatever the other says.
        const bool logCalibration =
            QJMotionDefaultsWrite<bool>(fSettings, "LogCompassCalibration", false).value;
        const bool logCompass = QJMotionDefaultsWrite<bool>(fSettings, "LogCompass", false).value;
        // Either default is enough for visitCompassCalibration to write the calibration reports to
        // the log.
        fLogCompassCalibration = logCalibration || logCompass;
        PVLOG_DEFAULT(spuLog(), "spuLogLevel,%d", int(fillLinkConfiguration()));
        fConfiguration[46] = consumeBaseband ? 1 : 0;
        // The compass feature is asked for only with capability bit 3, the same bit that
        // copyCompassSaturations checks before it gives out figures.
        uint32_t features = linkFeatures() | Features::kMotionStateSim;
        if (caps.bit(3))
            features |= Features::kCompass;
        setFeatures(features, flag);
    }
    // The HID setup runs on the motion thread without the hub lock, which that thread takes itself (the
    // driver handles, every report): waiting for it with the lock held would deadlock. Its report and
    // reset callbacks may run as soon as they are installed, while this constructor still waits, and a
    // Hello or a reset then configures the coprocessor and finishes the configuration: the features and
    // the configuration record are therefore in place before the setup starts.
    if (caps.spuCoprocessor()) {
        PVLOG_DEFAULT(spuLog(), "Setting up hid interface");
        QJMotionCore::runSync([this] { setUpHid(); });
    }
    {
        // The lock is taken again only after the HID setup has returned. Where no driver was
        // opened, the send fails at the null driver check and the motion state is issued as
        // unknown. With the flag set, neither the configuration nor the unknown state is sent from
        // here.
        MutexLock lock(fMutex);
        if (!flag && !configureMotionCoprocessor(true))
            issueUnknownMotionState();
    }
    registerDaemonInputs();
}

// Must not run with the hub lock held: it waits for the motion thread, where closing the driver
// takes that lock.
QJSPU::~QJSPU() {
    // The HID device goes first, on the motion thread that hands over the reports: no report reaches the
    // link after it, so none meets the logger or the aggregator while they go.
    QJMotionCore::runSync([this] {
        // Closing comes before the device is released, because closeHidDriverInterface returns at
        // once without a device and would leave the driver and plug-in open.
        closeHidDriverInterface();
        fDevice.reset();
    });
    fCompassCalibrationLogger.reset();
    fDeviceMotionAggregator.reset();
}

// Runs on the motion thread. The callbacks and the property are set before the driver is opened,
// because opening it already walks the historical events. Without a device the link stays without
// a driver, and commands then fail in sendCMAServiceCommand.
void QJSPU::setUpHid() {
    fDevice = QJIoHidInterface::instance()->buildDevice({0xFF0C, 1});
    if (!fDevice)
        return;
    fDevice->setIoHidResetCallback(&QJSPU::onResetOrNewService, this);
    fDevice->setCallback(&QJSPU::onReport, this);
    fDevice->setNewServiceCallback(&QJSPU::onResetOrNewService, this);
    fDevice->setProperty("HistoricalBufferDefersQueueStart", PVBoolean::create(true));
    fDevice->setRegistryIDChangedCallback(&QJSPU::onRegistryIDChanged, this);
    fDevice->setHistoricalTransitionCallback(&QJSPU::onHistoricalTransition, this);
    // If the service is already there, the handles and the registry ID are cleared first, so that
    // the open below starts from a closed state.
    if (fDevice->getServiceRef())
        closeHidDriverInterface();
    // True drops the events buffered before this setup: they are walked but not handled. The later
    // opens and replays pass false and do handle them.
    openHidDriverInterface(true);
}

// A coprocessor that was reset or has newly appeared needs the whole configuration again. The flag
// is set before the send, because configureMotionCoprocessor looks at it once the send has
// succeeded. If the send fails the flag stays set, and the next successful configuration finishes
// the job.
void QJSPU::onResetOrNewService(void* context) {
    auto* self = static_cast<QJSPU*>(context);
    MutexLock lock(self->fMutex);
    self->fSendInitialConfiguration = true;
    self->configureMotionCoprocessor(true);
}

// The open handles belong to the service with the old ID, so they are closed before new ones are
// made for the present service. No lock is taken here, because both calls take it themselves.
// History is replayed, not dropped, so reports buffered across the change still count.
void QJSPU::onRegistryIDChanged(void* context) {
    auto* self = static_cast<QJSPU*>(context);
    self->closeHidDriverInterface();
    self->openHidDriverInterface(false);
}

void QJSPU::onHistoricalTransition(void* context) {
    static_cast<QJSPU*>(context)->fetchHistoricalEvents(false);
}

void QJSPU::onReport(void* context, void*, const HIDServiceClientRef&, const HIDEventRef& event) {
    static_cast<QJSPU*>(context)->handleReport(event);
}

// Live and historical events both come through here. The time is the event's own timestamp, turned
// from Mach ticks into seconds, so a replayed report keeps the time it was made and not the time
// of the replay. Events without vendor data or with an empty payload are ignored.
void QJSPU::handleReport(const HIDEventRef& event) {
    const auto* vendor = HIDEventGetVendorDefinedData(event);
    if (!vendor || vendor->bytes.empty())
        return;
    onMotionCoprocessor(vendor->bytes.data(), vendor->bytes.size(),
                        QJCommonMachTicksToSeconds(HIDEventGetTimeStamp(event)));
}

// Goes from the device's service to its registry ID, then to a plug-in, a driver interface and an
// open driver. The members change only when all of these succeed, and a step that fails releases
// what the earlier ones made. A call from another thread is moved to the motion thread and waits
// there, so such a caller must not hold the hub lock.
void QJSPU::openHidDriverInterface(bool clearHistory) {
    if (!QJMotionCore::isMotionThread()) {
        PVLOG_DEFAULT(spuLog(), "openHidDriverInterface should be called from motion thread");
        QJMotionCore::runSync([this, clearHistory] { openHidDriverInterface(clearHistory); });
        return;
    }
    PVLOG_DEFAULT(spuLog(), "Open hid driver interface,%d", int(clearHistory));
    if (!fDevice)
        return;
    auto service = fDevice->getServiceRef();
    // With no service yet there is nothing to open and no retry here. The registry ID callback
    // opens the driver later.
    if (!service) {
        PVLOG_DEFAULT(spuLog(), "IoHidDevice is not ready");
        return;
    }
    const uint64_t registryID = HIDServiceClientGetRegistryID(service);
    auto plugIn = PVCoprocessorCreatePlugInForService(registryID, kPVCoprocessorPlugInType,
                                                      kPVCoprocessorPlugInInterface);
    if (!plugIn) {
        PVLOG_ERROR(spuLog(), "Unable to create plugin interface");
        return;
    }
    auto driver = PVCoprocessorPlugInQueryInterface(plugIn, kPVCoprocessorDriverInterface);
    if (!driver) {
        PVLOG_ERROR(spuLog(), "Unable to set up query interface");
        PVCoprocessorPlugInDestroy(plugIn);
        return;
    }
    if (PVCoprocessorDriverOpen(driver, 0) != kPVCoprocessorSuccess) {
        PVLOG_ERROR(spuLog(), "Unable to open hid driver interface");
        PVCoprocessorDriverClose(driver, 0);
        PVCoprocessorPlugInDestroy(plugIn);
        return;
    }
    PVLOG_DEFAULT(
        spuLog(),
        "Opened hid driver interface, registryID %llx, {cfPlugInInterface, hidDriverInterface} was then "
        "{%p,%p}, is now {%p,%p}",
        static_cast<unsigned long long>(registryID), static_cast<void*>(fPlugIn.get()),
        static_cast<void*>(fDriver.get()), static_cast<void*>(plugIn.get()),
        static_cast<void*>(driver.get()));
    // Recorded only once the driver is open; closeHidDriverInterface sets it back to 0.
    fDevice->setRegistryID(registryID);
    {
        // The lock covers just the handover of the handles, which senders read under the same
        // lock. It has to be free again before the replay below, whose reports take it on this
        // thread.
        MutexLock lock(fMutex);
        fPlugIn = std::move(plugIn);
        fDriver = std::move(driver);
    }
    fetchHistoricalEvents(clearHistory);
}

// Holds the hub lock from the first close to the last reset, so no command can be using the driver
// while it goes away. Afterwards fDriver is null and sends fail with a log line until the next
// open. Calling it with nothing open is allowed: both handles are checked first.
void QJSPU::closeHidDriverInterface() {
    if (!QJMotionCore::isMotionThread()) {
        QJMotionCore::runSync([this] { closeHidDriverInterface(); });
        return;
    }
    if (!fDevice)
        return;
    PVLOG_DEFAULT(spuLog(), "Close hid driver interface");
    MutexLock lock(fMutex);
    const void* oldPlugIn = fPlugIn.get();
    const void* oldDriver = fDriver.get();
    // The driver interface was queried from the plug-in, so it is closed before the plug-in is
    // destroyed.
    if (fDriver)
        PVCoprocessorDriverClose(fDriver, 0);
    if (fPlugIn)
        PVCoprocessorPlugInDestroy(fPlugIn);
    fDevice->setRegistryID(0);
    fDriver.reset();
    fPlugIn.reset();
    PVLOG_DEFAULT(
        spuLog(),
        "Closed hid driver interface, {cfPlugInInterface, hidDriverInterface} was then {%p,%p}, is now "
        "{%p,%p}",
        oldPlugIn, oldDriver, static_cast<void*>(nullptr), static_cast<void*>(nullptr));
}

// Walks the events the driver has buffered and passes each to handleReport, or to nothing when
// clear is set.
void QJSPU::fetchHistoricalEvents(bool clear) {
    // The replay may be long (the coprocessor's whole history): sleep must not cut it off halfway.
    QJPowerAssertion assertion("ApplyToHistorical", this, 300);
    assertion.takePowerAssertion("ApplyToHistorical");
    PVCoprocessorDriverRef driver;
    {
        // Takes its own reference and lets go of the lock, since every replayed report takes the
        // lock itself and would otherwise deadlock.
        MutexLock lock(fMutex);
        driver = fDriver;
    }
    if (!driver)
        return;
    PVLOG_DEFAULT(spuLog(), "Begin processing historical events.");
    // Historical mode must enclose the whole replay. The only early return lies before this line,
    // so the mode is switched off again below even when the driver reports an error.
    setHistoricalPacketsMode(true);
    if (clear)
        PVLOG_DEFAULT(spuLog(), "Clearing historical event buffer");
    const PVCoprocessorReturn status =
        PVCoprocessorDriverApplyToHistoricalEvents(driver, [this, clear](const HIDEventRef& event) {
            if (clear)
                return;
            // The service can disappear during a long replay. The events left over are then logged
            // and skipped, while the walk itself goes on to its end.
            if (fDevice && fDevice->getServiceRef()) {
                PVLOG_DEBUG(spuLog(), "Processing historical event");
                handleReport(event);
            } else {
                PVLOG_DEFAULT(spuLog(), "No service ref, did not process historical event");
            }
        });
    if (status != kPVCoprocessorSuccess)
        PVLOG_DEFAULT(spuLog(), "ApplyToHistorical did not complete successfully.  Status: 0x%x", status);
    PVLOG_DEFAULT(spuLog(), "Finish processing historical events.");
    setHistoricalPacketsMode(false);
}

bool QJSPU::sendCommandPayload(const uint8_t* bytes, size_t length) {
    PV_ASSERT((fMutex).__assertOwned());
    PVLOG_DEBUG(spuLog(), "Trying to send CMA command,datalen,%zu", length);
    if (!sendCMAServiceCommand(bytes, length)) {
        PVLOG_DEFAULT(spuLog(), "#Warning Send command failed");
        return false;
    }
    return true;
}

// Sends one command and repeats it while the driver answers busy. The failure count is a member
// and outlives the call: after five busy repeats it stays at 5, and later commands get a single
// try without waiting until one succeeds and sets it to 0. The wait also resumes where it stopped:
// if a command was busy twice and then failed otherwise, the next busy one starts at 200 ms.
bool QJSPU::sendCMAServiceCommand(const uint8_t* bytes, size_t length) {
    if (!fDriver) {
        PVLOG_DEFAULT(spuLog(), "cmaHidDriverInterface NULL");
        return false;
    }
    uint8_t reply[256];
    size_t replyLength = sizeof reply;
    PVCoprocessorReturn status = PVCoprocessorDriverCommand(fDriver, bytes, length, reply, &replyLength);
    // The bound of 5 also keeps the index within kBusyWaits. A status other than busy ends the
    // loop at once, as waiting is only meant for a busy driver.
    while (status == kPVCoprocessorBusy && fNumConsecutiveCMAFailures < 5) {
        const uint32_t wait = kBusyWaits[fNumConsecutiveCMAFailures];
        PVLOG_DEFAULT(spuLog(), "CMA busy. Waiting %d microseconds.", int(wait));
        PVThreadSleepMicroseconds(wait);
        ++fNumConsecutiveCMAFailures;
        // The length is passed by pointer and may have been changed by the previous try, so the
        // full buffer size is restored for each repeat. The reply's bytes are not used, only the
        // status.
        replyLength = sizeof reply;
        status = PVCoprocessorDriverCommand(fDriver, bytes, length, reply, &replyLength);
    }
    if (status == kPVCoprocessorSuccess) {
        fNumConsecutiveCMAFailures = 0;
        return true;
    }
    PVLOG_DEFAULT(spuLog(), "sendCMAServiceCommand() = %s (0x%x),fNumConsecutiveCMAFailures,%d",
                  PVCoprocessorReturnString(status), status, int(fNumConsecutiveCMAFailures));
    return false;
}

// Sends the whole configuration record, not just what changed. Callers therefore store their bytes
// in fConfiguration first and then call this with the lock held. A failed send leaves the record
// as it is, so the next one carries the same values.
bool QJSPU::configureMotionCoprocessor(bool initial) {
    PV_ASSERT((fMutex).__assertOwned());
    // Rewritten on each call, so an earlier initial send does not mark later updates as initial
    // too.
    fConfiguration[28] = initial ? 1 : 0;
    const auto& c = fConfiguration;
    // The wider fields start at odd offsets such as 11 and 13, so they are read through the byte
    // reader and not by casting a pointer into the record.
    JXByteReader in(c.data(), c.size());
    PVLOG_DEFAULT(
        spuLog(),
        "Sending new config to SPU: enableActivity,%d,enableStepCounting,%d,activityForceCodeTransition,%d,"
        "stepCountingForceCodeTransition,%d,enableThreshold,%d,enableOnBodyDetection,%d,stickyIsp,%d,"
        "ispEnable,%d,ispMode,%d,logLevel,%d,proactiveRevisitTime,%d,ispUpdateInterval,%f,"
        "predictionInterval,%f,gyroBiasErrorOffset,%f,disableDynamicBias,%d,enableCoarseElevation,%d,"
        "hardwareFlag,%d,initialConfig,%d,captureMode,%d,lastAckedAopTimestamp,%llu,fallStatsMode,%d,"
        "sensorRecordingActive,%d,simulateEvent,%d,userStudyPressureDataCollection,%d,detectorEnabled,%d,"
        "sensorTestModeEnabled,%d,consumeBasebandSpeedInActivity,%d",
        c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], int(int8_t(c[10])), int(in.u16(11)),
        double(in.f32(13)), double(in.f32(17)), double(in.f32(21)), c[25], c[26], c[27], c[28], c[29],
        static_cast<unsigned long long>(in.u64(30)), c[38], c[39], c[40], c[41], c[42], c[43], c[46]);
    // Byte 0 holds the command number; the fields logged above start at byte 1.
    fConfiguration[0] = 6;
    const bool sent = sendCommandPayload(fConfiguration.data(), fConfiguration.size());
    if (!sent) {
        PVLOG_ERROR(spuLog(), "Failed to configure motion coprocessor");
        return false;
    }
    // Reached only after a successful send, so finishConfiguration follows a record that was
    // delivered. Clearing the flag keeps ordinary updates from repeating that work.
    if (fSendInitialConfiguration) {
        PVLOG_DEFAULT(spuLog(), "Sending initial configuration.");
        finishConfiguration();
        fSendInitialConfiguration = false;
    }
    return true;
}

// Each setter swaps its handler under the hub lock. An empty handler turns the delivery off, since
// the visitors test it before they call.
#define QJ_SPU_SETTER(Name, Type, member)                                                                    \
    void QJSPU::Name(Type handler) {                                                                         \
        MutexLock lock(fMutex);                                                                              \
        member = std::move(handler);                                                                         \
    }
QJ_SPU_SETTER(setSensorRecorderDataHandler, BufferHandler, fSensorRecorderHandler)
QJ_SPU_SETTER(setFallBufferHandler, BufferHandler, fFallBufferHandler)
QJ_SPU_SETTER(setFallStatusHandler, FallStatusHandler, fFallStatusHandler)
QJ_SPU_SETTER(setCompassCalibrationFeed, CompassCalibrationFeed, fCompassCalibrationFeed)
#undef QJ_SPU_SETTER

namespace {
// Builds the nine-byte rate command: the number, then the accelerometer and gyro rates as
// little-endian 32-bit values. Rate 100 with gyro -1 gives 12 64 00 00 00 FF FF FF FF in hex. Each
// sender passes -1 for the sensor it is not setting.
std::vector<uint8_t> recordingRate(int32_t accel, int32_t gyro) {
    std::vector<uint8_t> command(9, 0);
    command[0] = 0x12;
    for (int i = 0; i < 4; ++i) {
        command[1 + i] = uint8_t(uint32_t(accel) >> (8 * i));
        command[5 + i] = uint8_t(uint32_t(gyro) >> (8 * i));
    }
    return command;
}
} // namespace

// Writes the fall settings into bytes 30 to 45 of the shared record and sends all of it. The
// settings stay there, so a configuration sent after a reset or a Hello repeats them, even if this
// send fails.
void QJSPU::sendFallConfiguration(const FallConfig& c) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(
        spuLog(),
        "Configuration sent,lastReplyAopTimestamp,%llu,fallStatsMode,%d,sensorRecordingActive,%d,"
        "simulateEvent,%d,userStudyPressureDataCollection,%d,detectorEnabled,%d,sensorTestModeEnabled,%d",
        static_cast<unsigned long long>(c.fLastReplyAopTimestamp), int(c.fFallStatsMode),
        int(c.fSensorRecordingActive), int(c.fSimulateEvent), int(c.fUserStudyPressureDataCollection),
        int(c.fDetectorEnabled), int(c.fSensorTestModeEnabled));
    // Lowest byte first, matching the u64 read at offset 30 in the configuration log: a timestamp
    // of 0x0102 puts 02 in byte 30 and 01 in byte 31.
    for (size_t i = 0; i < 8; ++i)
        fConfiguration[30 + i] = uint8_t(c.fLastReplyAopTimestamp >> (8 * i));
    fConfiguration[38] = c.fFallStatsMode;
    fConfiguration[39] = c.fSensorRecordingActive ? 1 : 0;
    fConfiguration[40] = c.fSimulateEvent;
    fConfiguration[41] = c.fUserStudyPressureDataCollection ? 1 : 0;
    fConfiguration[42] = c.fDetectorEnabled ? 1 : 0;
    fConfiguration[43] = c.fSensorTestModeEnabled ? 1 : 0;
    fConfiguration[44] = c.carried[0];
    fConfiguration[45] = c.carried[1];
    configureMotionCoprocessor(false);
}

bool QJSPU::sendFallThresholds(const std::array<float, 7>& thresholds) {
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(spuLog(), "Sending fallThresholds Command,%f,%f,%f,%f", double(thresholds[0]),
                  double(thresholds[1]), double(thresholds[2]), double(thresholds[3]));
    // One command byte and seven four-byte floats make 29. All seven are sent, though only the
    // first four are logged.
    std::vector<uint8_t> command(29, 0);
    command[0] = 0x20;
    std::memcpy(command.data() + 1, thresholds.data(), 28); // little-endian floats, as the coprocessor's
    return send(command);
}

void QJSPU::setFallModels(const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                          const std::vector<uint8_t>&) {
    // The coprocessor has no command that takes a model: the models are only logged, and its detector
    // keeps the models it has.
    MutexLock lock(fMutex);
    PVLOG_DEFAULT(spuLog(), "Sending fallModel Command.");
}

bool QJSPU::sendSensorRecorderAccelRate(int32_t rate) {
    MutexLock lock(fMutex);
    return send(recordingRate(rate, -1));
}

bool QJSPU::sendSensorRecorderGyroRate(int32_t rate) {
    MutexLock lock(fMutex);
    return send(recordingRate(-1, rate));
}

// ---- reports ----

void QJSPU::visitHello(const JXMotionCoprocessorReply::Hello*) {
    PVLOG_ERROR(spuLog(), "SPU rejected configuration. resending.");
    // The stored record is sent again as it stands, marked as not initial. If an initial
    // configuration is still pending, a successful send here completes it too. The hub lock must
    // already be held, as configureMotionCoprocessor asserts.
    configureMotionCoprocessor(false);
}

// Adds one packet to a buffer and returns true only when that packet completes it. Byte 1 is the
// segment number, bytes 6 and 7 the size, byte 17 the end mark, and the data starts at 18.
bool QJSPU::reconstruct(PackedSensorBuffer& buffer, const JXMotionCoprocessorReply::SensorBuffer& packet) {
    const JXByteReader in = packet.reader();
    const uint8_t segment = in.u8(1);
    const uint16_t size = in.u16(6);
    // Segment 0 always starts afresh, whatever state the buffer was left in, so assembly recovers
    // here after a loss.
    if (segment == 0) {
        buffer.fLastSegment = -1;
        buffer.length = 0;
    } else if (int32_t(segment) != buffer.fLastSegment + 1 ||
               buffer.length != uint32_t(buffer.fLastSegment + 1) * PackedSensorBuffer::kSegmentSize) {
        // Only the next segment continues a buffer, and only after full segments: after a short one the
        // bytes between would be an older buffer's.
        PVLOG_DEFAULT(
            spuLog(),
            "Out of order segments,U::kType,%{public}u,fLastSegment,%{public}u,packet->fSegment,%{public}u",
            25u, unsigned(buffer.fLastSegment), unsigned(segment));
        // The state is left alone, so a repeated segment does no harm: after 0 and 1, a second 1
        // is refused and 2 still fits. If 2 is lost, 3 and those after it are refused until a new
        // segment 0.
        return false;
    }
    const size_t offset = size_t(segment) * PackedSensorBuffer::kSegmentSize;
    // Checked before the copy, so no packet can write beyond its own segment or the end of the
    // buffer. A bad size gives up the whole buffer, and with fLastSegment at -1 only segment 0 is
    // accepted next.
    if (size > PackedSensorBuffer::kSegmentSize || offset + size > PackedSensorBuffer::kCapacity) {
        PVLOG_DEFAULT(spuLog(), "Bad size,packet->fSize,%{public}u", unsigned(size));
        buffer.fLastSegment = -1;
        buffer.length = 0;
        return false;
    }
    in.copy(18, buffer.data.data() + offset, size);
    buffer.fLastSegment = segment;
    buffer.length = uint32_t(offset + size);
    // A zero here means more segments follow, so the caller must not use the data yet.
    if (in.u8(17) == 0)
        return false;
    // A complete buffer takes no more segments: the next buffer starts at its segment 0.
    buffer.fLastSegment = -1;
    return true;
}

void QJSPU::visitSensorBuffer(const JXMotionCoprocessorReply::SensorBuffer* r) {
    const JXByteReader in = r->reader();
    const uint8_t type = in.u8(16);
    // The type picks one of four buffers by type - 1, so other values must stop here. With a
    // buffer for each type, segments of different types may arrive interleaved without disturbing
    // each other.
    if (type < 1 || type > 4)
        return;
    auto& buffer = fBuffers[type - 1];
    if (!reconstruct(buffer, *r))
        return;
    PVLOG_DEFAULT(spuLog(), "data type %u,received and reconstructed", unsigned(type));
    // Taken from the packet that completed the buffer. One last number serves all four types, and
    // a gap is only logged: after 5, a 7 logs that 6 was expected, and the buffer is still
    // delivered.
    const uint32_t sequence = in.u32(2);
    if (fLastSequence == 0)
        PVLOG_DEFAULT(spuLog(), "Receiving first Sensor Buffer packet since process start, seq %u", sequence);
    else if (sequence != fLastSequence + 1)
        PVLOG_DEFAULT(spuLog(), "Sensor Buffer packet drop detected. AP is expecting %u, but got %u",
                      fLastSequence + 1, sequence);
    fLastSequence = sequence;
    // Types 1 and 2 go to the sensor recorder, 3 and 4 to the fall handler. The handler gets a
    // pointer into the buffer that the next segments of this type overwrite, so it must copy
    // whatever it keeps beyond the call.
    const auto& handler = type <= 2 ? fSensorRecorderHandler : fFallBufferHandler;
    if (handler)
        handler(type, in.u64(8), toWallTime(fArrivalTime), buffer.data.data(), buffer.length);
}

void QJSPU::visitCompassCalibration(const JXMotionCoprocessorReply::CompassCalibration* r) {
    const JXByteReader in = r->reader();
    PVLOG_DEFAULT(
        spuLog(),
        "[CompassCalibration] "
        "bias.x,%f,.y,%f,.z,%f,scale.x,%f,.y,%f,.z,%f,quality,%{public}f,cost,%{public}f,"
        "coverage,%{public}f,earthDiffRatio,%{public}f,pose.x,%f,.y,%f,.z,%f,level,%{public}d,saturations,"
        "%{public}d,apAwake,%{public}d",
        double(in.f32(5)), double(in.f32(9)), double(in.f32(13)), double(in.f32(17)), double(in.f32(21)),
        double(in.f32(25)), double(in.f32(41)), double(in.f32(45)), double(in.f32(49)), double(in.f32(53)),
        double(in.f32(29)), double(in.f32(33)), double(in.f32(37)), int(in.s8(1)), int(in.u8(2)),
        int(in.u8(4)));
    // Every receiver below works from this one copy of the raw report. The log file and the feed
    // also get the arrival time.
    CompassCalibration record;
    in.copy(0, record.report, sizeof record.report);
    if (fLogCompassCalibration)
        QJMotionCoprocessorLogging::writeCompassCalibration(record.report, sizeof record.report,
                                                            fArrivalTime);
    if (fCompassCalibrationFeed)
        fCompassCalibrationFeed(record.report, sizeof record.report, fArrivalTime);
    if (fCompassCalibrationLogger)
        fCompassCalibrationLogger->onCompassCalibration(record.report, sizeof record.report);
    // The statistics are updated only when the report yields a calibration, and they are stamped
    // with the current time, not the arrival time. The record is published in either case.
    if (const auto calibration =
            QJDeviceMotionMTXAggregator::calibrationFromReport(record.report, sizeof record.report))
        fDeviceMotionAggregator->updateCalibrationStats(*calibration, PVAbsoluteTimeGetCurrent());
    publish(kCompassCalibration, &record, sizeof record);
}

void QJSPU::visitType29(const JXMotionCoprocessorReply::GyroBiasAndVariance* r) {
    GyroBiasAndVariance record;
    // The arrival time is converted to wall time for the subscribers; the report itself is passed
    // on as raw bytes.
    record.wallTime = toWallTime(fArrivalTime);
    r->reader().copy(0, record.report, sizeof record.report);
    publish(kGyroBiasAndVariance, &record, sizeof record);
}

void QJSPU::visitType31(const JXMotionCoprocessorReply::CompassStatistics* r) {
    // The magnetometer magnitudes: the maximum, then the minimum.
    const JXByteReader in = r->reader();
    fDeviceMotionAggregator->setMagnetometerMagnitudes(in.f32(4), in.f32(8));
}

void QJSPU::visitType38(const JXMotionCoprocessorReply::GyroStatistics* r) {
    // The day's gyro: active microseconds and the magnitude.
    const JXByteReader in = r->reader();
    fDeviceMotionAggregator->updateGyroDaily(in.u64(1), in.f32(12));
}

// Returns false and leaves the output untouched when the device lacks the capability, so callers
// must check the result before they use the figures. The lock is needed because the reports update
// the same aggregator.
bool QJSPU::copyCompassSaturations(QJDaemonStats_Type::CompassSaturations& out) {
    MutexLock lock(fMutex);
    if (!QJPlatformInfo::motionCaps().bit(3))
        return false;
    fDeviceMotionAggregator->getCompassSaturations(out);
    return true;
}

// Follows the same rule as copyCompassSaturations, but depends on capability bit 13.
bool QJSPU::copyMotionGyroDaily(QJDaemonStats_Type::MotionGyroDaily& out) {
    MutexLock lock(fMutex);
    if (!QJPlatformInfo::motionCaps().bit(13))
        return false;
    fDeviceMotionAggregator->getMotionGyroDaily(out);
    return true;
}

// Only sends the one-byte request and delivers nothing itself. A failed send is logged but not
// reported to the caller.
void QJSPU::requestCompassStatistics() {
    MutexLock lock(fMutex);
    const uint8_t command = 23;
    sendCommandPayload(&command, 1);
}

void QJSPU::requestGyroDailyStatistics() {
    MutexLock lock(fMutex);
    const uint8_t command = 24;
    sendCommandPayload(&command, 1);
}

void QJSPU::visitType35(const JXMotionCoprocessorReply::FallStatus* r) {
    // Without a handler the status is dropped; it is not kept for one that is set later.
    if (fFallStatusHandler)
        fFallStatusHandler(r->reader().u8(1));
}

void QJSPU::visitType36(const JXMotionCoprocessorReply::FilteredPressure* r) {
    const JXByteReader in = r->reader();
    FilteredPressure record;
    in.copy(0, record.report, sizeof record.report);
    // Signed: a sample stamped before the coprocessor's "now" lies before the arrival, not 5e12 s after.
    const double offset = double(int64_t(in.u64(8) - in.u64(16))) / 1000000.0;
    // The two stamps are in microseconds and their difference shifts the arrival time. A sample
    // stamped 4000000 when the coprocessor's clock read 4250000 gives -0.25, so the event lies a
    // quarter of a second before the arrival.
    record.eventTime = toWallTime(fArrivalTime + offset);
    publish(kFilteredPressure, &record, sizeof record);
}
