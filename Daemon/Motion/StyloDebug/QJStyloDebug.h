#pragma once
// QJStyloDebug: the stylus algorithm's vendor-defined debug reports (HID device, usage page 0xFF00,
// usage 50) as motion notifications for the motion logger, its only client, which adds one spectator to
// all three: 0 the wake record (report 0x86, record 0xC0: its first 8 payload bytes), 1 and 2 three
// floats (report 0x85, records 0x00 and 0x80: int16 / 2^13 and int32 / 2^16). The device is made when
// the first spectator arrives and kept; reports become notifications only while a spectator is there.
//
// Motion thread: spectator changes and reports arrive there.
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class QJStyloDebug : public QJMotionNotifier {
public:
    static constexpr unsigned kNotificationCount = 3;
    static constexpr uint32_t kUsagePage = 0xFF00;
    static constexpr uint32_t kUsage = 50;

    struct Data {
        uint8_t type = 0; // the notification number
        // Type 0: 8 bytes as they came; types 1 and 2: three floats. Float-aligned: the record is type
        // at 0, payload at 4 to 15 and time at 16.
        alignas(float) uint8_t payload[12] = {};
        double timestamp = 0; // seconds
    };
    static_assert(sizeof(Data) == 24);

    // The process-wide notifier (made once, never destroyed).
    static QJStyloDebug* instance();
    // hid: the interface its device comes from (tests give their own).
    explicit QJStyloDebug(QJIoHidInterface* hid);
    ~QJStyloDebug() override;

    // One report's vendor data: the notification number (0 to 2) with out filled, or -1 with the log of
    // why not.
    static int decode(const uint8_t* bytes, size_t length, Data& out);
    static void onIohidEventBounce(void* context, void* refcon, const HIDServiceClientRef& sender,
                                   const HIDEventRef& event);

    bool hasDevice() const { return fDevice != nullptr; }

protected:
    void numberOfSpectatorsChanged(int notification, size_t count) override;

private:
    QJIoHidInterface* fHid;
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};
