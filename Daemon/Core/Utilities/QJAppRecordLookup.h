#pragma once
// The application record lookup: the application registry's record of a bundle identifier, or none
// with a fault line ("no app proxy available for ...", also to the legacy log). The application
// monitor's getApplicationProxy (Daemon/Shared/AppMonitor) answers with it; code below the monitor's
// layer calls it directly. Any thread.
#include "Platform/Apps/PVAppRegistry.h"

#include <string_view>

namespace QJAppRecordLookup {
PVAppRecordRef applicationRecord(std::string_view bundleIdentifier);
} // namespace QJAppRecordLookup
