#pragma once
// QJStyloMotion ("QJStyloMotion", one notification): relays the 16-byte motion reports of a paired stylus,
// the vendor-defined events of the "AccessoryWake" HID device {0xFF00, 0x33}, unread beyond their first
// byte and without a time stamp. The device is built at the first spectator and kept; its callback is
// installed exactly while there are spectators. Motion thread.
#include "Platform/HID/PVHID.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <array>
#include <cstdint>
#include <memory>

class QJStyloMotion final : public QJMotionNotifier {
public:
    struct Report {
        std::array<uint8_t, 16> bytes{};
    };
    static_assert(sizeof(Report) == 16);

    static QJStyloMotion* instance();
    // hid: where the device is built (null: the HID interface).
    explicit QJStyloMotion(QJIoHidInterface* hid = nullptr);
    ~QJStyloMotion() override;

    static void onIohidEventBounce(void* context, void* refcon, const HIDServiceClientRef& sender,
                                   const HIDEventRef& event);
    void onMotion(double time, const Report& report);

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override;
    void numberOfSpectatorsChanged(int notification, size_t count) override;

private:
    QJIoHidInterface* fHid;
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};
