/*
 * Answers configuration values for the country the device reports. Each lookup fetches the country
 * code, loads a property list and descends from "Countries" through the country to the key, a
 * missing step giving null. The typed queries build on copyValue and keep nothing between calls,
 * so a changed code or table shows at the next call.
 */
#include "Platform/Net/PVCountryConfiguration.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

PVDictionaryRef readTable(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // The extra byte exposes oversized files: 65536 bytes are accepted, while a longer file yields
    // 65537 and is refused.
    std::string bytes(PVCountryConfiguration::kMaximumBytes + 1, '\0');
    ssize_t n = PVReadFully(fd, bytes.data(), bytes.size());
    close(fd);
    if (n < 0 || size_t(n) > PVCountryConfiguration::kMaximumBytes)
        return nullptr;
    return PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes.data(), size_t(n)));
}

} // namespace

std::optional<std::string> PVCountryConfiguration::currentCountryCode() {
    auto country = PVCast<PVString>(PVDevice::copyAnswer("CountryCode"));
    if (!country || country->str().empty())
        return std::nullopt;
    return country->str();
}

PVTypeRef PVCountryConfiguration::copyValue(std::string_view key) {
    std::optional<std::string> country = PVCountryConfiguration::currentCountryCode();
    if (!country)
        return nullptr;
    PVDictionaryRef table = readTable(PVRoot::path("/etc/vantaged/CountryConfiguration.plist"));
    // The shipped table also replaces one that is too large or not a dictionary, but not one that
    // merely lacks the country or key.
    if (!table)
        table = readTable(PVResources::path("Net/CountryConfiguration.plist"));
    if (!table)
        return nullptr;
    auto countries = table->valueForKeyAs<PVDictionary>("Countries");
    auto values = countries ? countries->valueForKeyAs<PVDictionary>(country->c_str()) : nullptr;
    return values ? values->valueForKey(std::string(key).c_str()) : nullptr;
}

std::optional<std::string> PVCountryConfiguration::copyString(std::string_view key) {
    auto value = PVCast<PVString>(copyValue(key));
    if (!value)
        return std::nullopt;
    return value->str();
}

bool PVCountryConfiguration::supportsFeature(int feature) {
    if (feature != kFeatureTurnByTurn)
        return false;
    auto value = PVCast<PVBoolean>(copyValue("SupportsTurnByTurn"));
    // Null also covers an unknown country or table, so the feature is then supported.
    return !value || value->value();
}

void PVCountryConfiguration::postCountryCodeChanged() {
    PVNotify::post(kCountryCodeChangedNotification);
}
