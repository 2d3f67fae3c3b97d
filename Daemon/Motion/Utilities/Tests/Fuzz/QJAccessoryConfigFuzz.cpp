// Arbitrary accessory configuration records (as an accessory sends them: nothing terminated, the last
// one possibly short and then zero-filled, as the dispatcher copies it) through the texts' readers and the
// motion logger's configuration handlers: no crash and no read past a record. A leading byte of each
// record chooses the accelerometer's (even) or the proximity sensor's (odd) layout.
#include "Daemon/Motion/Utilities/QJMotionLogger.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
template <class Config> size_t copy(Config& config, const uint8_t* data, size_t size) {
    const size_t take = std::min(size, sizeof config.bytes);
    std::memcpy(config.bytes, data, take);
    volatile size_t length = config.deviceConfiguration().size() + config.serialNumber().size();
    (void)length;
    return take;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t offset = 0;
    while (offset < size) {
        const bool proximity = data[offset++] & 1;
        if (proximity) {
            QJAccessoryProximity::Config config;
            offset += copy(config, data + offset, size - offset);
            volatile size_t length = config.oscl().size() + config.pdtc().size();
            (void)length;
            QJMotionLogger::onAccessoryProximityConfig(&config, nullptr);
        } else {
            QJAccessoryAccelerometer::Config config;
            offset += copy(config, data + offset, size - offset);
            volatile size_t length = config.arsc().size();
            (void)length;
            QJMotionLogger::onAccessoryAccelerometerConfig(&config, nullptr);
        }
    }
    return 0;
}
