#pragma once
// The one-time deletion of what earlier versions of the daemon left behind: the obsolete tables of two
// shared databases, two daemon-cache values and a setting, the files and the "wifi" subdirectory of the
// daemon cache's store directory named in Resources/DaemonCore/ObsoleteData.plist, and the one settings
// migration of the gesture service. It runs once per installation ("ObsoleteDataDeleted"), from the
// daemon core's obsolete-data timer on the main thread; the flag is written last, so a run that dies
// half-way is repeated by the next daemon.
//
// Only paths below the root are touched, and never through a symbolic link: a store directory that is
// a link or lies outside the root is left alone, the "wifi" subdirectory is opened without following a
// link and its entries are removed relative to it. A file that cannot be removed is logged and the
// rest goes on.
#include <string>
#include <vector>

class QJDaemonCore;

// The resource's lists.
struct QJObsoleteDataList {
    std::vector<std::string> files;
    std::string subdirectory;
    std::vector<std::string> cacheKeys;
    std::vector<std::string> settingsKeys;
};

// Reads Resources/DaemonCore/ObsoleteData.plist; false (logged) when it is missing or malformed.
bool QJLoadObsoleteDataList(QJObsoleteDataList& list);

// The settings flag that records a complete run.
constexpr const char* kQJObsoleteDataDeletedKey = "ObsoleteDataDeleted";

// What the obsolete-data timer runs (the core's default deleter). A forced request has reset the flag
// (QJDaemonCore::deleteObsoleteData), but a deletion that was still running then sets it again at its
// end, so the pass a forced request asked for deletes whatever the flag says.
void QJDeleteObsoleteData(QJDaemonCore& core, bool force);
// Logs and stops when the flag is set (unless forced), else the steps and then the flag.
void QJRunObsoleteDataDeletion(bool force = false);
// The deletion without the flag: tables, cache and settings keys, files, the "wifi" subdirectory and
// the gesture migration.
void QJDeleteObsoleteDataSteps();
