#pragma once
// The motion framework's device-motion properties: the object a device-motion dispatcher is created
// with, naming the mode (the device-motion mode bit set) that its client asks for, and a text for logs.
#include <cstdint>
#include <memory>
#include <string>

class QJDeviceMotionProperties {
public:
    static std::shared_ptr<QJDeviceMotionProperties> initWithMode(uint32_t mode);

    explicit QJDeviceMotionProperties(uint32_t mode) : fMode(mode) {}
    uint32_t mode() const { return fMode; }
    // "<QJDeviceMotionProperties mode=N>"
    std::string description() const;

private:
    uint32_t fMode;
};
