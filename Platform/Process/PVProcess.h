#pragma once
// Facts about the running process that the daemon's entry and its privilege checks need. Any thread.
#include <sys/types.h>

namespace PVProcess {
pid_t pid();
uid_t uid();          // the real user
uid_t effectiveUid(); // the user whose rights the process has
// Whether the process runs with root's rights (effective user 0).
bool isRoot();
} // namespace PVProcess
