#pragma once
// Driver plug-ins of the coprocessor's HID drivers: the daemon opens the driver of a service (found by the
// service's registry identifier) and sends it commands on a channel, input bytes in, an output buffer
// back. Nothing real is reached: the simulated driver answers every command with success and echoes the
// input into the output (as much as fits), and every open, close and command is a call in pvsim::HID's
// journal ("HIDDriverInterfaceOpen", "HIDDriverInterfaceClose", "HIDDriverInterfaceSendCommand" with the
// channel as the key in hexadecimal and the input bytes as the value). Any thread.
#include <cstddef>
#include <cstdint>
#include <memory>

class HIDDriverInterface;
using HIDDriverInterfaceRef = std::shared_ptr<HIDDriverInterface>;

constexpr int32_t kHIDReturnSuccess = 0;
constexpr int32_t kHIDReturnError = int32_t(0xE00002BC);
constexpr int32_t kHIDReturnNotOpen = int32_t(0xE00002CD);
constexpr int32_t kHIDReturnNotFound = int32_t(0xE00002F0);

// The platform's text of a return code ("(hid/common) general error", ...).
const char* HIDReturnString(int32_t code);

// The driver of the service's grand-parent, created and opened (options as the platform takes them).
// Null with result set when no such service exists or the open fails.
HIDDriverInterfaceRef HIDDriverInterfaceOpen(uint64_t registryID, uint32_t options, int32_t& result);
int32_t HIDDriverInterfaceClose(const HIDDriverInterfaceRef& driver, uint32_t options);
// outputLength: in, the buffer's size; out, what the driver wrote.
int32_t HIDDriverInterfaceSendCommand(const HIDDriverInterfaceRef& driver, uint32_t channel,
                                      const uint8_t* input, size_t inputLength, uint8_t* output,
                                      size_t* outputLength);
uint64_t HIDDriverInterfaceGetRegistryID(const HIDDriverInterfaceRef& driver);

namespace pvsim::HID {
// Failure switches of the simulated drivers (cleared by resetDrivers).
void setDriverOpenFails(bool fails);
void setDriverCommandsFail(bool fail);
void resetDrivers();
} // namespace pvsim::HID
