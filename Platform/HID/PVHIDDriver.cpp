/*
 * Simulates a driver connection to a HID service: commands reach no hardware, and their input
 * bytes come back as the reply. Opening looks the service up by registry identifier and yields a
 * shared handle, which sending needs until it is closed. Calls are recorded with the simulation,
 * and two process-wide switches make opens or commands fail until they are cleared.
 */
#include "Platform/HID/PVHIDDriver.h"

#include "Platform/Core/PVData.h"
#include "Platform/HID/PVHID.h"
#include "Platform/HID/PVHIDSim.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

class HIDDriverInterface {
public:
    explicit HIDDriverInterface(uint64_t registryID) : fRegistryID(registryID) {}
    uint64_t fRegistryID;
    // Atomic, since one thread may close the handle while another sends; a send already past its
    // check still completes.
    std::atomic<bool> fOpen{true};
};

namespace {
std::atomic<bool> gOpenFails{false};
std::atomic<bool> gCommandsFail{false};
} // namespace

const char* HIDReturnString(int32_t code) {
    switch (code) {
    case kHIDReturnSuccess:
        return "(os/kern) successful";
    case kHIDReturnError:
        return "(hid/common) general error";
    case kHIDReturnNotOpen:
        return "(hid/common) device not open";
    case kHIDReturnNotFound:
        return "(hid/common) not found";
    default:
        return "(hid/common) unknown error";
    }
}

HIDDriverInterfaceRef HIDDriverInterfaceOpen(uint64_t registryID, uint32_t options, int32_t& result) {
    pvsim::HID::recordCall({"HIDDriverInterfaceOpen", registryID, std::to_string(options), nullptr});
    // Checked before the failure switch, so an unknown service reports not found even while opens
    // are set to fail.
    if (!pvsim::HID::service(registryID)) {
        result = kHIDReturnNotFound;
        return nullptr;
    }
    if (gOpenFails.load()) {
        result = kHIDReturnError;
        return nullptr;
    }
    result = kHIDReturnSuccess;
    return std::make_shared<HIDDriverInterface>(registryID);
}

int32_t HIDDriverInterfaceClose(const HIDDriverInterfaceRef& driver, uint32_t options) {
    if (!driver)
        return kHIDReturnNotOpen;
    pvsim::HID::recordCall(
        {"HIDDriverInterfaceClose", driver->fRegistryID, std::to_string(options), nullptr});
    // Other holders keep the object alive, but their later sends return kHIDReturnNotOpen.
    driver->fOpen = false;
    return kHIDReturnSuccess;
}

int32_t HIDDriverInterfaceSendCommand(const HIDDriverInterfaceRef& driver, uint32_t channel,
                                      const uint8_t* input, size_t inputLength, uint8_t* output,
                                      size_t* outputLength) {
    if (!driver || !driver->fOpen)
        return kHIDReturnNotOpen;
    char key[16];
    std::snprintf(key, sizeof key, "0x%x", channel);
    // A null input counts as empty, whatever length is given.
    std::vector<uint8_t> bytes(input, input + (input ? inputLength : 0));
    pvsim::HID::recordCall({"HIDDriverInterfaceSendCommand", driver->fRegistryID, key,
                            PVData::create(bytes.data(), bytes.size())});
    // The command is already recorded here, so a forced failure still shows in the record, with
    // output and its length untouched.
    if (gCommandsFail.load())
        return kHIDReturnError;
    if (output && outputLength) {
        // The length holds the capacity on entry and the bytes copied on return: 8 bytes sent with
        // room for 4 give 4.
        size_t n = std::min(*outputLength, bytes.size());
        if (n > 0 && output != input)
            std::memmove(output, bytes.data(), n);
        *outputLength = n;
    }
    return kHIDReturnSuccess;
}

uint64_t HIDDriverInterfaceGetRegistryID(const HIDDriverInterfaceRef& driver) {
    return driver ? driver->fRegistryID : 0;
}

namespace pvsim::HID {
void setDriverOpenFails(bool fails) {
    gOpenFails = fails;
}
void setDriverCommandsFail(bool fail) {
    gCommandsFail = fail;
}
// Handles already closed stay closed.
void resetDrivers() {
    gOpenFails = false;
    gCommandsFail = false;
}
} // namespace pvsim::HID
