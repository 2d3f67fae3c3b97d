/*
 * Answers a bundle identifier's registry record, or null after logging a fault.
 */
#include "Daemon/Core/Utilities/QJAppRecordLookup.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <string>

PVAppRecordRef QJAppRecordLookup::applicationRecord(std::string_view bundleIdentifier) {
    if (auto record = PVAppRegistry::applicationWithIdentifier(bundleIdentifier))
        return record;
    // A string_view need not end in a zero byte, which %s requires.
    const std::string identifier(bundleIdentifier);
    QJ_LEGACY_FAULT("no app proxy available for %{public}s", identifier.c_str());
    return nullptr;
}
