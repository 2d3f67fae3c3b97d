/*
 * Turns registry records into plain value proxies, reads icon files from a proxy's bundle path,
 * and derives a vendor identifier for the device. Both lookups go through one conversion that
 * turns away plug-ins, so an extension's identifier finds nothing here. The vendor identifier is
 * computed on each call unless an override is set; the override is the only state kept, and one
 * mutex guards it.
 */
#include "Platform/Apps/PVApplicationRecords.h"

#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Security/PVDigest.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {
// Icons are small images; a larger file is not read.
constexpr size_t kMaximumIconBytes = size_t(1) << 20;

std::mutex gMutex;
// Kept apart from the optional below because an override may itself be "none": true with an empty
// optional means the device gives no identifier, while false means it is derived.
bool gVendorOverridden = false;
std::optional<std::string> gVendorIdentifier;

std::optional<PVApplicationProxy> proxyFrom(const PVAppRecordRef& record) {
    if (!record || record->isPlugIn)
        return std::nullopt;
    PVApplicationProxy proxy;
    proxy.bundleIdentifier = record->identifier;
    proxy.localizedName = record->displayName;
    proxy.vendorName = record->infoString(PVApplicationRecords::kVendorNameKey);
    proxy.applicationType = record->infoString(PVAppRegistry::kApplicationTypeKey);
    proxy.bundlePath = record->path;
    if (record->info) {
        if (auto number = record->info->valueForKeyAs<PVNumber>(PVApplicationRecords::kItemIdentifierKey)) {
            uint64_t value = 0;
            // A number that does not fit an unsigned 64-bit value leaves the proxy's item
            // identifier at 0, the same as a missing key.
            if (number->getUInt64(value))
                proxy.itemIdentifier = value;
        }
    }
    return proxy;
}
} // namespace

std::vector<uint8_t> PVApplicationProxy::iconData(int variant) const {
    std::vector<uint8_t> bytes;
    if (bundlePath.empty())
        return bytes;
    const std::string path = bundlePath + "/Icon-" + std::to_string(variant) + ".png";
    // O_NOFOLLOW makes the open fail when the icon file itself is a symbolic link, which then
    // counts as no icon.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return bytes;
    // One byte more than the limit is asked for, so an oversized file can be told from one that
    // just fits: a count of 1048576 is kept, while 1048577 is discarded whole rather than cut
    // short.
    bytes.resize(kMaximumIconBytes + 1);
    const ssize_t n = PVReadFully(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (n < 0 || size_t(n) > kMaximumIconBytes)
        bytes.clear();
    else
        bytes.resize(size_t(n));
    return bytes;
}

std::optional<PVApplicationProxy>
PVApplicationRecords::applicationWithBundleIdentifier(std::string_view identifier) {
    return proxyFrom(PVAppRegistry::applicationWithIdentifier(identifier));
}

std::optional<PVApplicationProxy>
PVApplicationRecords::applicationWithItemIdentifier(uint64_t itemIdentifier) {
    // Proxies without a store carry 0, so searching for 0 would return the first such application.
    if (itemIdentifier == 0)
        return std::nullopt;
    for (const auto& record : PVAppRegistry::allApplications()) {
        auto proxy = proxyFrom(record);
        if (proxy && proxy->itemIdentifier == itemIdentifier)
            return proxy;
    }
    return std::nullopt;
}

std::optional<std::string> PVApplicationRecords::deviceIdentifierForVendor() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gVendorOverridden)
            return gVendorIdentifier;
    }
    auto answer = PVCast<PVString>(PVDevice::copyAnswer("UniqueDeviceID"));
    if (!answer || answer->str().empty())
        return std::nullopt;
    // A stable UUID of the device for the daemon's vendor, not the device identifier itself.
    const std::string seed = "vendor:" + answer->str();
    PVSha256Digest digest{};
    if (!PVSha256Compute(seed.data(), seed.size(), digest))
        return std::nullopt;
    // Sets the UUID version to 5 in the high four bits and keeps the low four: 0xAB becomes 0x5B.
    digest[6] = uint8_t((digest[6] & 0x0f) | 0x50);
    // Sets the top two bits to the standard UUID variant, binary 10: 0xFF becomes 0xBF and 0x00
    // becomes 0x80.
    digest[8] = uint8_t((digest[8] & 0x3f) | 0x80);
    // 32 hexadecimal digits, 4 hyphens and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                  digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
                  digest[15]);
    return std::string(text);
}

void pvsim::ApplicationRecords::setDeviceIdentifierForVendor(const std::optional<std::string>& identifier) {
    std::lock_guard<std::mutex> lock(gMutex);
    gVendorOverridden = true;
    gVendorIdentifier = identifier;
}

void pvsim::ApplicationRecords::reset() {
    std::lock_guard<std::mutex> lock(gMutex);
    gVendorOverridden = false;
    gVendorIdentifier.reset();
}
