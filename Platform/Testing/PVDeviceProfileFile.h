#pragma once
// Writes a device profile into a temporary root and makes the platform read it (header only: the tests
// that use it link pv_device themselves).
#include "Platform/Core/PVCore.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <string>

namespace pvtest {

inline void writeDeviceProfile(const TemporaryRoot& root, const PVDictionaryRef& profile) {
    PVDataRef data = PVPropertyListCreateData(profile, kPVPropertyListXMLFormat_v1_0);
    root.writeFile("etc/vantaged/device.plist",
                   std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    PVDevice::reload();
}

// A profile whose registry holds one entry of the class, named name.
inline PVDictionaryRef registryProfile(const char* name, const char* className) {
    return PVDictionary::create(
        {{"Registry", PVArray::create({PVDictionary::create(
                          {{"Name", PVString::create(name)}, {"Class", PVString::create(className)}})})}});
}

} // namespace pvtest
