#pragma once
// The rule for the logs the daemon appends to (the log store, the statistics sinks), checked before one is
// opened: as for a state file (PVStateFile.h), a name that is not a file of ours (PVLogFileIsOwn,
// PVLogFile.h: another user's, a link, or one group or others may write) is set aside as
// "<path>.untrusted" with a line and the writer begins a fresh file; unlike a state file, one that others
// may only read is kept as it is (the log store is 0640 for its readers). Any thread.
#include "Platform/Storage/PVStateFile.h"

#include <string>

// Absent, Kept, SetAside (aside: its new name) or Refused (neither usable nor set aside: not to be used).
PVStateFileCheck PVCheckLogFile(const std::string& path, std::string* aside = nullptr);
