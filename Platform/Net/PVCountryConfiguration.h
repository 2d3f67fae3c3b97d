#pragma once
// The per-country configuration of the simulated platform: values that depend on the country the
// device is in (the location server of a country, for one). The device's country is the profile's
// answer "CountryCode" (Platform/Device); the table is "<root>/etc/vantaged/CountryConfiguration.plist"
// when that file exists, else the shipped resource "Net/CountryConfiguration.plist":
//   { "Countries": { "<country code>": { "<key>": <value>, ... }, ... } }
// A missing or unreadable table, country or key answers nothing. Any thread; read on each call.
#include "Platform/Core/PVType.h"

#include <optional>
#include <string>
#include <string_view>

namespace PVCountryConfiguration {
// Posted (Platform/Notify) when the device's country code may have changed; observers read
// currentCountryCode() again. The simulation posts it after changing the profile's "CountryCode".
constexpr const char* kCountryCodeChangedNotification = "com.veltrix.vantaged.country-code-changed";
void postCountryCodeChanged();
// Tables larger than this are treated as unreadable.
constexpr size_t kMaximumBytes = 64 * 1024;
std::optional<std::string> copyString(std::string_view key);
// The country's value for key as the table holds it (any property-list type); null without one.
PVTypeRef copyValue(std::string_view key);
// The device's country code, when the profile gives a non-empty one.
std::optional<std::string> currentCountryCode();
// Feature 1: turn-by-turn directions, the country's boolean "SupportsTurnByTurn" (missing: supported).
// Unknown features are not supported.
constexpr int kFeatureTurnByTurn = 1;
bool supportsFeature(int feature);
} // namespace PVCountryConfiguration
