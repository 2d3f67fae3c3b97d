/*
 * Copies a payload only when its length fits the form named by its first byte, then routes the
 * report to the visitor method for that form.
 */
#include "Shared/Motion/DeviceMotion/JXDeviceMotionReport.h"

#include <cstring>

std::size_t JXDeviceMotionReport::lengthOfForm(uint8_t form) {
    switch (form) {
    case Form1:
        return 5;
    case Compass:
        return 88;
    case Form3:
        return 52;
    default:
        return 0;
    }
}

JXDeviceMotionReport::JXDeviceMotionReport(const uint8_t* payload, std::size_t length) {
    // Null and zero length are ruled out before byte 0 is read. An unknown form has length 0 and
    // so never matches, and a match keeps the copy within 88 bytes.
    if (payload == nullptr || length == 0 || length != lengthOfForm(payload[0]))
        return;
    std::memcpy(fBytes.data(), payload, length);
    fLength = length;
    fForm = Form(payload[0]);
}

void JXDeviceMotionReport::accept(Visitor& visitor) const {
    switch (fForm) {
    case Form1:
        visitor.visitForm1(*this);
        break;
    case Compass:
        visitor.visitCompass(*this);
        break;
    case Form3:
        visitor.visitForm3(*this);
        break;
    case Invalid:
        break;
    }
}

void JXDeviceMotionVisitor::visitCompass(const JXDeviceMotionReport& report) {
    std::memcpy(fCompass.data(), report.bytes(), JXDeviceMotionReport::kMaxLength);
    fHasCompass = true;
}
