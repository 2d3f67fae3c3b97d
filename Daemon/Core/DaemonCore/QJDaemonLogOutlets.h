#pragma once
// Where the daemon's unified log goes. Every line the log takes is kept in the log's store below the root
// (QJDaemonLogStorePath(), JSON lines, rotated at 64 MiB to "<store>.1"); in the foreground the terminal
// shows a selection of it, chosen by the environment's VANTAGED_LOG:
//   unset or empty  errors, faults and the daemon's and each service's start
//   "default"       every line of the log (default level and above)
//   "all"           every line, with debug and info lines enabled as well (the store then has them too)
// Any other value is taken as unset, with an error line naming it. Main thread, before the core runs.
#include "Platform/Log/PVLogSelection.h"

#include <memory>
#include <string>

// "<root>/var/db/diagnostics/vantaged.jsonl".
std::string QJDaemonLogStorePath();

struct QJDaemonTerminalLog {
    PVLogSelection selection;
    bool enableAllLevels = false; // "all": debug and info lines are enabled for the whole log
    bool known = true;            // false: the value was not one of the above
};
QJDaemonTerminalLog QJDaemonTerminalLogFor(const char* setting);

// Installs the store and, when foreground, the terminal with VANTAGED_LOG's selection. Returns the store's
// sink (null without a store), which the caller removes when the daemon ends; the terminal stays.
std::shared_ptr<PVLogSink> QJDaemonInstallLogOutlets(bool foreground);
