/*
 * Joins the profile's hardware model and system version into one string; the built-in profile
 * gives "<VXSim1,1> <Veltrix OS;1.0;1A100>".
 */
#include "Platform/Device/PVAccountService.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"

namespace {
// A null dictionary, a missing value and an empty string all come out as "unknown", so the three
// version fields are never blank.
std::string text(const PVDictionaryRef& dictionary, const char* key) {
    if (!dictionary)
        return "unknown";
    auto value = dictionary->valueForKeyAs<PVString>(key);
    return value && !value->str().empty() ? value->str() : "unknown";
}
} // namespace

std::string PVAccountServiceCopyClientInfo() {
    std::string model = PVDevice::hardwareModel();
    if (model.empty())
        model = "unknown";
    const PVDictionaryRef version = PVDevice::copySystemVersion();
    return "<" + model + "> <" + text(version, "ProductName") + ";" + text(version, "ProductVersion") + ";" +
           text(version, "ProductBuildVersion") + ">";
}
