#pragma once
// JXDeviceMotionReport: the validated copy of one device-motion payload that the sensor processing unit
// delivers as the vendor-defined data of a fast-path HID event. Byte 0 is the form; a payload is kept
// only when its length is exactly that form's: 1 -> 5 bytes, 2 (Compass) -> 88, 3 -> 52. Anything else
// (an empty payload, another form, a wrong length) is an invalid report of form 0xFF holding no bytes;
// nothing past the given length is ever read and nothing is logged. accept() hands a valid report to
// the visitor operation of its form and an invalid one to none. Plain value, any thread.
//
// Wire layouts (little-endian, packed, f32 IEEE), read by the fast-path fusion service and compass:
//   form 2: 1 calibration level u8, 2 status u16, 4 client identifier u64, 16 magnetic field 3 x f32,
//           28 attitude x, y, z, w 4 x f32, 44 rotation rate 3 x f32 (rad/s), 56 user acceleration
//           3 x f32, 68 heading f32, 72 heading-accuracy base f32, 76 magnetic field bias 3 x f32
//   form 3: 1 status u16, 4 client identifier u64, 12 attitude 4 x f32, 28 rotation rate 3 x f32,
//           40 user acceleration 3 x f32
//   form 1: four bytes no reader interprets
#include <array>
#include <cstddef>
#include <cstdint>

class JXDeviceMotionReport {
public:
    enum Form : uint8_t {
        Form1 = 1,
        Compass = 2,
        Form3 = 3,
        Invalid = 0xFF,
    };
    static constexpr std::size_t kMaxLength = 88;

    class Visitor {
    public:
        virtual ~Visitor() = default;
        virtual void visitForm1(const JXDeviceMotionReport& report) = 0;
        virtual void visitCompass(const JXDeviceMotionReport& report) = 0;
        virtual void visitForm3(const JXDeviceMotionReport& report) = 0;
    };

    JXDeviceMotionReport(const uint8_t* payload, std::size_t length);

    // The exact length of a form's payload, 0 for a form that does not exist.
    static std::size_t lengthOfForm(uint8_t form);

    Form form() const { return fForm; }
    bool isValid() const { return fForm != Invalid; }
    const uint8_t* bytes() const { return fBytes.data(); }
    std::size_t length() const { return fLength; }

    void accept(Visitor& visitor) const;

private:
    Form fForm = Invalid;
    std::size_t fLength = 0;
    std::array<uint8_t, kMaxLength> fBytes{};
};

// The visitor the fast-path readers use: keeps the 88 bytes of the last compass report for its owner to
// read; the other forms carry nothing it needs.
class JXDeviceMotionVisitor : public JXDeviceMotionReport::Visitor {
public:
    void visitForm1(const JXDeviceMotionReport&) override {}
    void visitCompass(const JXDeviceMotionReport& report) override;
    void visitForm3(const JXDeviceMotionReport&) override {}

    bool hasCompass() const { return fHasCompass; }
    const std::array<uint8_t, JXDeviceMotionReport::kMaxLength>& compass() const { return fCompass; }

private:
    bool fHasCompass = false;
    std::array<uint8_t, JXDeviceMotionReport::kMaxLength> fCompass{};
};
