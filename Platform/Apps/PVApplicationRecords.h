#pragma once
// What the application registry tells about an installed application beyond its bundle: its store item
// identifier ("PVItemIdentifier", a number), vendor name ("PVVendorName"), kind ("PVApplicationType") and
// icon data by variant (the file "Icon-<variant>.png" in its bundle), and the device's identifier for
// this vendor: a UUID text derived from the device's "UniqueDeviceID" answer, none without that answer
// (the simulation may set or remove it). Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PVApplicationProxy {
    std::string bundleIdentifier;
    std::string localizedName;
    std::string vendorName;
    std::string applicationType; // "System", "User", "Internal" or ""
    uint64_t itemIdentifier = 0; // 0: the application came from no store
    std::string bundlePath;

    // The bytes of the icon of a variant; empty when the bundle has none.
    std::vector<uint8_t> iconData(int variant) const;
};

namespace PVApplicationRecords {
constexpr const char* kItemIdentifierKey = "PVItemIdentifier";
constexpr const char* kVendorNameKey = "PVVendorName";

std::optional<PVApplicationProxy> applicationWithBundleIdentifier(std::string_view identifier);
// The first installed application whose store item identifier is itemIdentifier (not 0).
std::optional<PVApplicationProxy> applicationWithItemIdentifier(uint64_t itemIdentifier);
std::optional<std::string> deviceIdentifierForVendor();
} // namespace PVApplicationRecords

namespace pvsim::ApplicationRecords {
// Replaces the derived vendor identifier (none: the device gives none); reset() goes back to deriving.
void setDeviceIdentifierForVendor(const std::optional<std::string>& identifier);
void reset();
} // namespace pvsim::ApplicationRecords
