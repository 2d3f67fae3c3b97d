/*
 * Turns vendor payloads from a HID device into typed motion records and hands them to the
 * notifier's clients. Configuration opens the device once, sets its report interval and attaches
 * or detaches the event callback. The payload's size alone then picks the decoder: 24, 27 and 48
 * bytes are whole messages, while 61 or more are a fragment with a fused record and a piece of a
 * byte stream. Both reassembly buffers and the last sequence numbers persist between events, so
 * payloads must be handled in arrival order and on one thread.
 */
#include "Shared/Motion/DeviceMotion/QJDeviceMotionLiteService.h"

#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

PVLogRef liteLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "DeviceMotion");
    return log;
}

constexpr const char* kServiceClass = "VeltrixEmbeddedBluetoothSensors";
constexpr size_t kFusedSize = 24;
constexpr size_t kFusedWithStatusSize = 27;
constexpr size_t kMessage48Size = 48;
// One length byte, one sequence byte and the 27-byte fused record; the stream piece starts right
// after them.
constexpr size_t kFragmentHeader = 29;
// The header plus the shortest piece accepted: 29 + 32 = 61.
constexpr size_t kFragmentMinimum = 61;
constexpr size_t kRawMessageSize = 32;

// Copies instead of casting because fields may be unaligned, as in a fragment whose record starts
// at byte 2. The value is taken in the host's byte order. Nothing is bounds-checked, so the caller
// must have settled the size first.
template <class T> T read(const uint8_t* b, size_t at) {
    T v;
    std::memcpy(&v, b + at, sizeof v);
    return v;
}

bool registryHasService() {
    return PVRegistry::firstMatching(kServiceClass) != nullptr;
}

} // namespace

QJDeviceMotionLiteService::QJDeviceMotionLiteService()
    : QJDeviceMotionLiteService(QJIoHidInterface::instance(), registryHasService) {}

// The pointers are stored as given, so the interface and the settings must stay alive as long as
// the service uses them.
QJDeviceMotionLiteService::QJDeviceMotionLiteService(QJIoHidInterface* hid, bool (*servicePresent)(),
                                                     const QJMotionSettings* settings)
    : QJMotionNotifier("DeviceMotionLite", kNotificationCount), hidInterface(hid),
      fServicePresent(servicePresent), fSettings(settings) {}

QJDeviceMotionLiteService& QJDeviceMotionLiteService::instance() {
    // Once-only: concurrent first calls make one object, published only once it is whole.
    static QJDeviceMotionLiteService* sInstance = new QJDeviceMotionLiteService();
    return *sInstance;
}

void QJDeviceMotionLiteService::configureDeviceMotionLite(QJMotionTypeDeviceMotionLiteConfigure value) {
    // Without the platform service a request is ignored, a stop included. A null predicate counts
    // as no service.
    if (!fServicePresent || !fServicePresent())
        return;
    // The lambda captures value by reference, so it relies on runSync finishing the work before it
    // returns.
    QJMotionCore::runSync([&] {
        // The device is built on the first request that gets here and reused afterwards, even
        // after a stop.
        if (!sensorServiceConnection && hidInterface) {
            sensorServiceConnection = hidInterface->buildDevice({0xFF00, 16});
            sensorServiceConnection->setCallback(onDeviceMotionLiteEvent, this);
            // A new registry ID may mean a different service behind the same connection, so the
            // compass property is read again.
            sensorServiceConnection->setRegistryIDChangedCallback(
                [](void* context) {
                    static_cast<QJDeviceMotionLiteService*>(context)->refreshUsingCompass();
                },
                this);
            // The first reading has to happen now, since the debug decision below already depends
            // on usesCompass.
            refreshUsingCompass();
        }
        if (!sensorServiceConnection)
            return;
        // Looked up on each call, from the injected settings if there are some and otherwise
        // through the overload that takes none.
        const bool forceDebug =
            (fSettings ? QJMotionDefaultsWrite<bool>(fSettings, "DeviceMotionLiteForceDebug", false)
                       : QJMotionDefaultsWrite<bool>("DeviceMotionLiteForceDebug", false))
                .value;
        // 1 and 2 pass through and other values become 0.
        int32_t report = value == 2 ? 2 : (value == 1 ? 1 : 0);
        // A start request of 1 becomes 2 here, but only with a compass in use; a stop stays 0
        // whatever the setting says.
        if (value != 0 && usesCompass && forceDebug) {
            PVLOG_DEFAULT(liteLog(), "Forcing debug mode");
            report = 2;
        }
        PVLOG_DEFAULT(liteLog(), "Setting DeviceMotionLite ReportInterval to %{public}d", report);
        sensorServiceConnection->setProperty("ReportInterval", PVNumber::createSInt32(report));
        // A stop clears the callback while the device lives on, so the sequence 1, 0, 1 must
        // install it again.
        if (value != 0)
            sensorServiceConnection->setCallback(onDeviceMotionLiteEvent, this);
        else
            sensorServiceConnection->setCallback(nullptr, nullptr);
    });
}

void QJDeviceMotionLiteService::refreshUsingCompass() {
    // Stays false without a connection, for a property that is neither boolean nor number, and for
    // a number that cannot be read as a 64-bit integer.
    bool uses = false;
    if (sensorServiceConnection) {
        PVTypeRef value = sensorServiceConnection->copyProperty("UsesCompass");
        if (auto b = PVCast<PVBoolean>(value))
            uses = b->value();
        else if (auto n = PVCast<PVNumber>(value)) {
            int64_t v = 0;
            uses = n->getSInt64(v) && v != 0;
        }
    }
    usesCompass = uses;
    PVLOG_DEFAULT(liteLog(), "DeviceMotionLite %{public}s using compass", uses ? "is" : "is not");
}

void QJDeviceMotionLiteService::onDeviceMotionLiteEvent(void* context, void*, const HIDServiceClientRef&,
                                                        const HIDEventRef& event) {
    // The context is the service pointer that was registered together with this callback.
    auto* self = static_cast<QJDeviceMotionLiteService*>(context);
    const HIDEvent::VendorData* vendor = HIDEventGetVendorDefinedData(event);
    // The decoder reads through a bare pointer, so an absent or empty payload has to stop here.
    if (!vendor || vendor->bytes.empty()) {
        PVLOG_DEFAULT(liteLog(), "Empty payload, returning");
        return;
    }
    self->handleDeviceMotionLiteEvent(HIDEventGetTimeStamp(event), vendor->bytes.data(),
                                      vendor->bytes.size());
}

void QJDeviceMotionLiteService::handleDeviceMotionLiteEvent(uint64_t timestamp, const uint8_t* p,
                                                            size_t size) {
    PVLOG_DEBUG(liteLog(), "DeviceMotionLite,VendorData,size,%{public}ld", long(size));
    if (size == kMessage48Size) {
        QJMotionTypeDeviceMotionLite s;
        // The message carries x, y, z, w, while the array keeps w first, hence the shifted
        // indices.
        s.quaternion[1] = read<float>(p, 0), s.quaternion[2] = read<float>(p, 4);
        s.quaternion[3] = read<float>(p, 8), s.quaternion[0] = read<float>(p, 12);
        for (int i = 0; i < 3; ++i) {
            // Four int16 triples follow the quaternion: raw at 16, acceleration at 22, raw at 28
            // and rotation at 34. The raw ones are kept as numbers without scaling; the others are
            // in thousandths, so 1500 becomes 1.5.
            s.raw[i] = read<int16_t>(p, 16 + 2 * size_t(i));
            s.userAcceleration[i] = float(read<int16_t>(p, 22 + 2 * size_t(i))) / 1000.0f;
            s.raw[3 + i] = read<int16_t>(p, 28 + 2 * size_t(i));
            s.rotationRate[i] = float(read<int16_t>(p, 34 + 2 * size_t(i))) / 1000.0f;
        }
        s.timestamp = timestamp;
        notifyClients(1, &s, sizeof s);
        return;
    }
    if (size == kFusedWithStatusSize)
        return handleFusedSizedStruct(timestamp, p);
    if (size == kFusedSize)
        return handleFusedStruct(timestamp, p, false);
    // The whole-message sizes lie below this minimum, so they must be tested before it.
    if (size < kFragmentMinimum) {
        PVLOG_FAULT(liteLog(), "DeviceMotionLite: unhandled size %{public}ld", long(size));
        return;
    }
    const uint8_t length = p[0], sequence = p[1];
    PVLOG_DEBUG(
        liteLog(),
        "DeviceMotionLite debug fragment, paylaodSize=%lu, fLength=%d, fSequence=%d, fragBufferLen=%lu",
        static_cast<unsigned long>(size), int(length), int(sequence),
        static_cast<unsigned long>(incomingMessageBytes.size()));
    // The declared length must account for the whole payload: 32 needs 61 bytes and 64 needs 93.
    // This keeps the copy further down inside the payload.
    if (size != size_t(length) + kFragmentHeader) {
        PVLOG_DEFAULT(liteLog(), "Received invalid payload length %d", int(length));
        return;
    }
    if (!incomingMessageBytes.empty()) {
        // Pieces of 64 or 32 bytes start with an empty buffer, so an unfinished message from
        // before is given up. Other lengths continue it: 10 bytes left over and a piece of 40 make
        // 50.
        if (length == 64 || length == 32) {
            PVLOG_DEFAULT(liteLog(), "Dropping remaining %lu bytes in fragment buffer",
                          static_cast<unsigned long>(incomingMessageBytes.size()));
            incomingMessageBytes.clear();
        } else {
            PVLOG_DEBUG(liteLog(), "Not dropping %lu bytes in fragment buffer",
                        static_cast<unsigned long>(incomingMessageBytes.size()));
        }
    }
    // The subtraction wraps in eight bits, so 255 followed by 0 is a step of 1. A repeated number
    // gives 0 and passes silently; a larger step is logged, and the fragment is still processed.
    if (uint8_t(sequence - lastPacketSequenceNumber) >= 2)
        PVLOG_DEFAULT(liteLog(), "Jump in packet sequence number: last=%d, this=%d",
                      int(lastPacketSequenceNumber), int(sequence));
    lastPacketSequenceNumber = sequence;
    // The fused record after the two leading bytes is handled before the stream messages of the
    // same fragment.
    handleFusedSizedStruct(timestamp, p + 2);
    incomingMessageBytes.insert(incomingMessageBytes.end(), p + kFragmentHeader,
                                p + kFragmentHeader + length);
    // One piece can complete several messages, for instance two of type 5 in 64 bytes. Each pass
    // either removes at least one byte or leaves the loop, so it ends.
    while (!incomingMessageBytes.empty()) {
        const uint8_t type = incomingMessageBytes.front();
        if (type == 2 || type == 3) {
            // Only the type byte is consumed, and the byte behind it is read as the next type.
            // Clients get the type and the time, no content.
            incomingMessageBytes.pop_front();
            PVLOG_DEFAULT(liteLog(), "called event handler function, remaining bytes: %lu",
                          static_cast<unsigned long>(incomingMessageBytes.size()));
            PVLOG_DEFAULT(liteLog(), type == 2 ? "Diagsnap packet. Write out the data!"
                                               : "Session metrics packet. Push it to the right place");
            StreamMessage message;
            message.type = type;
            message.timestamp = double(timestamp);
            notifyClients(type == 2 ? 7 : 8, &message, sizeof message);
        } else if (type == 5) {
            // An incomplete message stays in the buffer with its type byte in front, so the next
            // fragment can complete it.
            if (incomingMessageBytes.size() < kRawMessageSize) {
                PVLOG_DEFAULT(liteLog(), "Skipping, buffer size %lu < packet size %lu",
                              static_cast<unsigned long>(incomingMessageBytes.size()),
                              static_cast<unsigned long>(kRawMessageSize));
                break;
            }
            // A deque is not contiguous, so the message is copied out before a plain pointer to it
            // can be passed on.
            uint8_t message[kRawMessageSize];
            std::copy_n(incomingMessageBytes.begin(), kRawMessageSize, message);
            incomingMessageBytes.erase(incomingMessageBytes.begin(),
                                       incomingMessageBytes.begin() + kRawMessageSize);
            PVLOG_DEFAULT(liteLog(), "called event handler function, remaining bytes: %lu",
                          static_cast<unsigned long>(incomingMessageBytes.size()));
            handleRawSensorV2Msg(timestamp, message);
        } else {
            PVLOG_DEFAULT(liteLog(), "Unknown msgType: %d", int(type));
            // Dropping a single byte makes the following one the next candidate for a type.
            incomingMessageBytes.pop_front();
        }
        PVLOG_DEBUG(liteLog(), "msgType=%d, fragBufferLength=%lu", int(type),
                    static_cast<unsigned long>(incomingMessageBytes.size()));
    }
}

// Expects 27 readable bytes. The top two bits of byte 24 tell the contents apart: 0x45 has 01
// there and is an on-start fragment, whereas 0x85 has 10 and is a fused sample.
void QJDeviceMotionLiteService::handleFusedSizedStruct(uint64_t timestamp, const uint8_t* b) {
    const uint8_t info = b[24];
    PVLOG_DEBUG(liteLog(), "FusedWithStatus msgType,%{public}u,infoByte,%{public}u", unsigned(info & 0xC0),
                unsigned(info));
    if ((info & 0xC0) == 0x40)
        handleOnStartFragment(timestamp, b);
    else
        handleFusedStruct(timestamp, b, true);
}

void QJDeviceMotionLiteService::handleFusedStruct(uint64_t timestamp, const uint8_t* b, bool withStatus) {
    QJMotionTypeDeviceMotionLite s;
    const float x = read<float>(b, 0), y = read<float>(b, 4), z = read<float>(b, 8);
    s.quaternion[1] = x, s.quaternion[2] = y, s.quaternion[3] = z;
    // The scalar part is not sent; it follows from the unit length, so x = 0.6 with y = z = 0
    // gives w = 0.8. The clamp keeps rounding from producing the root of a negative number, and w
    // is never negative.
    s.quaternion[0] = std::sqrt(std::max(0.0, 1.0 - double(x) * x - double(y) * y - double(z) * z));
    for (int i = 0; i < 3; ++i) {
        s.userAcceleration[i] = float(read<int16_t>(b, 12 + 2 * size_t(i))) / 1000.0f;
        s.rotationRate[i] = float(read<int16_t>(b, 18 + 2 * size_t(i))) / 1000.0f;
    }
    s.timestamp = timestamp;
    // The 24-byte form has no sequence number to check, so it is published here with the compass
    // flag and status bytes at their defaults.
    if (!withStatus) {
        PVLOG_DEBUG(
            liteLog(),
            "q.x,%.10f,q.y,%.10f,q.z,%.10f,q.w,%.10f,userAccel.x,%.10f,userAccel.y,%.10f,userAccel.z,%.10f,"
            "rotationRate.x,%.10f,rotationRate.y,%.10f,rotationRate.z,%.10f,timestamp,%llu",
            s.quaternion[1], s.quaternion[2], s.quaternion[3], s.quaternion[0], s.userAcceleration[0],
            s.userAcceleration[1], s.userAcceleration[2], s.rotationRate[0], s.rotationRate[1],
            s.rotationRate[2], static_cast<unsigned long long>(timestamp));
        notifyClients(0, &s, sizeof s);
        return;
    }
    s.usesCompass = usesCompass;
    s.info = b[24], s.statusLow = b[25], s.statusHigh = b[26];
    // Bits 4 and 5 are the sequence number and the low four bits the rtc value: 0xB5 gives 3 and
    // 5.
    const uint8_t seq = (s.info >> 4) & 3, rtc = s.info & 0x0F;
    // Adding 4 keeps the difference positive across the wrap: 0 after 3 gives 1. A repeat gives 0
    // and is logged as a jump too, but the sample is published in either case.
    if ((seq + 4 - fLastFusedSeqNo) % 4 == 1)
        PVLOG_DEBUG(liteLog(),
                    "handleFusedStruct(WithStatus) "
                    "fLastFusedSeqNo,%{public}u,seqNo,%{public}u,rtc,%{public}u,byte,%{public}u",
                    unsigned(fLastFusedSeqNo), unsigned(seq), unsigned(rtc), unsigned(s.info));
    else
        PVLOG_DEFAULT(liteLog(),
                      "Jump in fused packet sequence number "
                      "last,%{public}u,this,%{public}u,rtc,%{public}u,byte,%{public}u",
                      unsigned(fLastFusedSeqNo), unsigned(seq), unsigned(rtc), unsigned(s.info));
    fLastFusedSeqNo = seq;
    // The single bits are taken apart for the log only; clients receive both bytes as they came.
    const uint8_t low = s.statusLow, high = s.statusHigh;
    PVLOG_DEBUG(
        liteLog(),
        "[QJDeviceMotionLiteService] "
        "q.x,%.10f,q.y,%.10f,q.z,%.10f,q.w,%.10f,userAccel.x,%.10f,userAccel.y,%.10f,userAccel.z,%.10f,"
        "rotationRate.x,%.10f,rotationRate.y,%.10f,rotationRate.z,%.10f,biasEstimation,%d,yawCorrection,"
        "%d,gravityCorrection,%d,initialized,%d,accelSaturated,%d,gyroSaturated,%d,compassCalibration,%d,"
        "gyroCalibration,%d,seqNo,%d,timestamp,%llu",
        s.quaternion[1], s.quaternion[2], s.quaternion[3], s.quaternion[0], s.userAcceleration[0],
        s.userAcceleration[1], s.userAcceleration[2], s.rotationRate[0], s.rotationRate[1], s.rotationRate[2],
        (low >> 4) & 1, (low >> 3) & 1, (low >> 2) & 1, high & 1, (low >> 1) & 1, low & 1, (high >> 2) & 1,
        (high >> 1) & 1, int(seq), static_cast<unsigned long long>(timestamp));
    notifyClients(0, &s, sizeof s);
}

void QJDeviceMotionLiteService::handleOnStartFragment(uint64_t timestamp, const uint8_t* b) {
    // In an on-start fragment byte 25 is the fragment number and bytes 0 to 23 are data.
    const uint8_t s = b[25];
    PVLOG_DEFAULT(
        liteLog(),
        "On-start data from remote seqNo,%{public}u,fLastOnStartDebugSeqNo,%{public}u,bufferSize,%{public}zu",
        unsigned(s), unsigned(fLastOnStartDebugSeqNo), onStartPacketBytes.size());
    // Fragment 0 starts over at any time, throwing away a record still being assembled.
    if (s == 0) {
        onStartPacketBytes.clear();
        fLastOnStartDebugSeqNo = 0;
        fAssemblingOnStart = true;
    } else if (!fAssemblingOnStart) {
        // A record begins only at its fragment 0: a later fragment with none before it is the middle of
        // a record whose start was lost.
        PVLOG_DEFAULT(liteLog(), "Jump in on-start sequence numbers last,%{public}u,this,%{public}u",
                      unsigned(fLastOnStartDebugSeqNo), unsigned(s));
        return;
    }
    // Ten fragments, 0 to 9, of 24 bytes each fill the 240-byte record.
    onStartPacketBytes.insert(onStartPacketBytes.end(), b, b + 24);
    // A gap, such as 3 after 1, or a step backwards spoils the whole record, the bytes just added
    // included. With the flag cleared, later fragments are refused until the next fragment 0.
    if (uint8_t(s - fLastOnStartDebugSeqNo) >= 2) {
        PVLOG_DEFAULT(liteLog(), "Jump in on-start sequence numbers last,%{public}u,this,%{public}u",
                      unsigned(fLastOnStartDebugSeqNo), unsigned(s));
        onStartPacketBytes.clear();
        fLastOnStartDebugSeqNo = 0;
        fAssemblingOnStart = false;
        return;
    }
    if (onStartPacketBytes.size() < kOnStartLength) {
        PVLOG_DEBUG(liteLog(), "Accumulated %{public}zu bytes for onstart packet", onStartPacketBytes.size());
        // Saved only while the record is incomplete, since finishing or dropping it resets the
        // number to 0.
        fLastOnStartDebugSeqNo = s;
        return;
    }
    OnStartRecord record;
    std::copy_n(onStartPacketBytes.begin(), kOnStartLength, record.bytes);
    record.timestamp = double(timestamp);
    notifyClients(9, &record, sizeof record);
    std::string hex;
    hex.reserve(2 * kOnStartLength);
    static const char* kDigits = "0123456789ABCDEF";
    for (uint8_t byte : record.bytes) {
        // The high half comes first, so 0x3F is logged as 3F.
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    PVLOG_DEFAULT(liteLog(), "OnStartMsg: %{public}s", hex.c_str());
    if (onStartPacketBytes.size() > kOnStartLength)
        PVLOG_DEFAULT(liteLog(), "Discarding %{public}zu bytes from onstart packet",
                      onStartPacketBytes.size() - kOnStartLength);
    // Leaves the state as it was before the first fragment, so that only a new fragment 0 begins
    // another record.
    onStartPacketBytes.clear();
    fLastOnStartDebugSeqNo = 0;
    fAssemblingOnStart = false;
}

// Expects a complete 32-byte message and publishes four samples from it: one accelerometer, two
// gyro and one magnetometer.
void QJDeviceMotionLiteService::handleRawSensorV2Msg(uint64_t timestamp, const uint8_t* b) {
    const uint8_t sequence = b[1];
    // The eight-bit step since the last message, correct across the wrap from 255 to 0. It also
    // drives the sensor clock below.
    const uint8_t d = uint8_t(sequence - lastMessageSequenceNumber);
    if (d >= 2)
        PVLOG_DEFAULT(liteLog(), "Jump in message sequence number: last=%{public}d, this=%{public}d",
                      int(lastMessageSequenceNumber), int(sequence));
    lastMessageSequenceNumber = sequence;
    AccelSample a;
    // Taken before the clock moves on, so this sample and the gyro ones carry the time reached by
    // the previous message.
    a.sensorTime = latestMagnetometerTimestamp, a.timestamp = timestamp;
    // The signed 16-bit range maps to -16 up to just under 16: a reading of 16384 becomes 8.
    a.x = float(read<int16_t>(b, 6)) * 32.0f / 65536.0f;
    a.y = float(read<int16_t>(b, 8)) * 32.0f / 65536.0f;
    a.z = float(read<int16_t>(b, 10)) * 32.0f / 65536.0f;
    notifyClients(4, &a, sizeof a);
    const float temperature = float(read<int16_t>(b, 24)) / 100.0f;
    for (int k = 0; k < 2; ++k) {
        GyroSample g;
        // The second gyro reading is placed 5000 microseconds after the first: a clock at 20000
        // gives 20000 and 25000.
        g.sensorTime = latestMagnetometerTimestamp + uint64_t(k) * 5000, g.timestamp = timestamp;
        g.temperature = temperature;
        const size_t at = 12 + 6 * size_t(k);
        // Here the range is -2000 to just under 2000, so 8192 becomes 500.
        g.x = float(read<int16_t>(b, at)) * 4000.0f / 65536.0f;
        g.y = float(read<int16_t>(b, at + 2)) * 4000.0f / 65536.0f;
        g.z = float(read<int16_t>(b, at + 4)) * 4000.0f / 65536.0f;
        notifyClients(5, &g, sizeof g);
    }
    // The clock advances 10000 per sequence step, so lost messages still take up their time: a
    // step of 3 adds 30000, and a repeated number adds nothing. The magnetometer sample below uses
    // the advanced time.
    latestMagnetometerTimestamp += uint64_t(d) * 10000;
    PVLOG_DEBUG(liteLog(), "Updating mag timestamp to %{public}llu",
                static_cast<unsigned long long>(latestMagnetometerTimestamp));
    MagSample m;
    m.sensorTime = latestMagnetometerTimestamp, m.timestamp = timestamp;
    m.x = float(read<int16_t>(b, 26)) * 0.075f;
    m.y = float(read<int16_t>(b, 28)) * 0.075f;
    m.z = float(read<int16_t>(b, 30)) * 0.075f;
    notifyClients(6, &m, sizeof m);
}
