#pragma once
// The application monitor's record lookup: the application registry's record of a bundle identifier,
// or none with a fault line ("no app proxy available for ...", also to the legacy log). The lookups of
// the application monitor (its type, bundle location and companion placeholder) start from it. Any
// thread.
#include "Platform/Apps/PVAppRegistry.h"

#include <string_view>

namespace QJAppMonitor {
PVAppRecordRef getApplicationProxy(std::string_view bundleIdentifier);
} // namespace QJAppMonitor
