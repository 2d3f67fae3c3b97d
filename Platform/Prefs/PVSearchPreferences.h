#pragma once
// The search interface's preference domain, read for the mobile user through PVPreferences: the string
// array of search domains the user switched off ("DOMAIN_ZKWS" is the zero-keyword suggestions), and the
// named notification (PVNotify) posted when the search preferences change. Any thread.
#include "Platform/Prefs/PVPreferences.h"

#include <string>

namespace PVSearchPreferences {
constexpr const char* kDomain = "com.veltrix.homescreen.search";
constexpr const char* kUser = "mobile";
constexpr const char* kDisabledDomainsKey = "HSSearchDisabledDomains";
constexpr const char* kZeroKeywordDomain = "DOMAIN_ZKWS";
// The preferences' own change notification of the domain.
inline std::string changedNotificationName() {
    return PVPreferences::changeNotificationName(kDomain);
}
} // namespace PVSearchPreferences
