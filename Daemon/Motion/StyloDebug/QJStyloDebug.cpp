/*
 * Turns vendor-defined HID reports into fixed-size records for motion spectators. A spectator
 * change creates the device when needed and installs or clears its callback; a report then passes
 * through the static bounce to decode, whose non-negative result is both the record's type and the
 * notification number. The callback holds a plain pointer to the notifier, so the destructor
 * clears it before releasing the device.
 */
#include "Daemon/Motion/StyloDebug/QJStyloDebug.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <cstring>

namespace {

PVLogRef accessoryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Accessory");
    return log;
}

#define STYLO_ERROR(format, ...)                                                                             \
    QJ_COMMON_LOG(accessoryLog(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)

constexpr uint8_t kDunesData = 0x85;
constexpr uint8_t kDunesAlgs = 0x86;
// Payload offset. Before it, decode reads the report id at 0, the time at 5 to 12 and the record
// number at 13.
constexpr size_t kHeader = 15;

// Little-endian, built byte by byte from the top, so neither the host's byte order nor the
// pointer's alignment matters.
uint64_t u64At(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
// The unsigned step keeps the bit pattern: 0xFE, 0xFF becomes 0xFFFE and then -2.
int16_t i16At(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | p[1] << 8));
}
int32_t i32At(const uint8_t* p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
void putFloats(QJStyloDebug::Data& out, const float v[3]) {
    std::memcpy(out.payload, v, 12);
}

} // namespace

QJStyloDebug* QJStyloDebug::instance() {
    static QJStyloDebug* sInstance = new QJStyloDebug(QJIoHidInterface::instance());
    return sInstance;
}

QJStyloDebug::QJStyloDebug(QJIoHidInterface* hid)
    : QJMotionNotifier("QJStyloDebug", kNotificationCount), fHid(hid) {}

QJStyloDebug::~QJStyloDebug() {
    if (fDevice)
        fDevice->setCallback(nullptr, nullptr);
    fDevice.reset();
}

void QJStyloDebug::numberOfSpectatorsChanged(int notification, size_t count) {
    if (notification < 0 || unsigned(notification) >= kNotificationCount) {
        STYLO_ERROR("Invalid request for data type %{public}d", notification);
        return;
    }
    // Built at most once; if no device came back, the next spectator change tries again.
    if (!fDevice && fHid)
        fDevice = fHid->buildDevice({kUsagePage, kUsage});
    if (!fDevice)
        return;
    if (count > 0)
        fDevice->setCallback(&QJStyloDebug::onIohidEventBounce, this);
    else
        fDevice->setCallback(nullptr, nullptr);
}

int QJStyloDebug::decode(const uint8_t* bytes, size_t length, Data& out) {
    if (!bytes || length <= kHeader) {
        STYLO_ERROR("Invalid %{public}dB payload, returning", int(length));
        return -1;
    }
    // Clears what an earlier decode left, so a type 0 record has zeros in its last four payload
    // bytes.
    out = Data();
    // Microseconds to seconds: 2500000 becomes 2.5.
    out.timestamp = double(u64At(bytes + 5)) * 0.000001;
    const uint8_t record = bytes[13];
    const uint8_t* payload = bytes + kHeader;
    const size_t size = length - kHeader;
    if (bytes[0] == kDunesAlgs) {
        if (record == 0xC0 && size >= 8) {
            out.type = 0;
            std::memcpy(out.payload, payload, 8);
            return 0;
        }
        STYLO_ERROR("Unexpected RID_DUNES_ALGS record %.*P", int(size), payload);
        return -1;
    }
    if (bytes[0] == kDunesData) {
        const bool wide = record == 0x80;
        if ((record == 0x00 || wide) && size >= 12) {
            // Three fixed-point values: int16 with 13 fraction bits, or int32 with 16.
            float v[3];
            // 8192 as int16 gives 1.0; -32768 as int32 gives -0.5.
            for (int i = 0; i < 3; ++i)
                v[i] = wide ? float(i32At(payload + 4 * i)) * 0.000015258789f
                            : float(i16At(payload + 2 * i)) * 0.00012207031f;
            out.type = wide ? 2 : 1;
            putFloats(out, v);
            return out.type;
        }
        STYLO_ERROR("Unexpected RID_DUNES_DATA record %{public}u, size %{public}d", unsigned(record),
                    int(size));
    }
    // Other report ids arrive here without a log line.
    return -1;
}

void QJStyloDebug::onIohidEventBounce(void* context, void*, const HIDServiceClientRef&,
                                      const HIDEventRef& event) {
    if (HIDEventGetType(event) != kHIDEventTypeVendorDefined)
        return;
    const HIDEvent::VendorData* vendor = HIDEventGetVendorDefinedData(event);
    Data data;
    // Missing vendor data also goes through decode, which logs it as a 0-byte payload and returns
    // -1.
    const int type =
        vendor ? decode(vendor->bytes.data(), vendor->bytes.size(), data) : decode(nullptr, 0, data);
    if (type >= 0)
        static_cast<QJStyloDebug*>(context)->notifyClients(type, &data, sizeof data);
}
