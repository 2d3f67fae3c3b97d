/*
 * Creates the shared properties object around the given mode and prints that mode as a decimal
 * number.
 */
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"

std::shared_ptr<QJDeviceMotionProperties> QJDeviceMotionProperties::initWithMode(uint32_t mode) {
    return std::make_shared<QJDeviceMotionProperties>(mode);
}

std::string QJDeviceMotionProperties::description() const {
    return "<QJDeviceMotionProperties mode=" + std::to_string(fMode) + ">";
}
