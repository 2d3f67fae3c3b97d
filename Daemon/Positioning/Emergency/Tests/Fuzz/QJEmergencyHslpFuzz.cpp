// Fuzz target of the SUPL home-platform address rules, which see carrier bundles' hosts and the
// network's server addresses. The first byte chooses the flags; the rest is "<address>\0<configured>".
#include "Daemon/Positioning/Emergency/QJEmergencySettingsUtilities.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool wildcard = data[0] & 1, nonConforming = data[0] & 2;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t split = rest.find('\0');
    const std::string address = rest.substr(0, split);
    const std::string configured = split == std::string::npos ? address : rest.substr(split + 1);
    using U = QJEmergencySettingsUtilities;
    const bool form = U::validHslpAddressSpecification(configured, wildcard, nonConforming);
    const bool match = U::validHslpAddress(address, configured, wildcard);
    // The form is the configured host's alone: a valid one says nothing of the address's length.
    if (form && configured.size() > U::kMaxMatchedLength)
        pvfuzz::broken("an overlong configured host has a valid form");
    if (match && (configured.size() > U::kMaxMatchedLength || address.size() > U::kMaxMatchedLength))
        pvfuzz::broken("an overlong text matched");
    if (!wildcard && match && address != configured)
        pvfuzz::broken("a plain comparison matched a different address");
    if (!wildcard && match && address.empty())
        pvfuzz::broken("an empty address matched a plain comparison");
    const bool hostPattern =
        configured.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.*") ==
            std::string::npos &&
        (configured.empty() || configured.front() != '*');
    if (wildcard && match && !hostPattern)
        pvfuzz::broken("a configured host of another form than a host pattern matched");
    return 0;
}
