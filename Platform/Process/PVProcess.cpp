/*
 * Asks the system afresh on each call, so a user id changed while running shows at once.
 */
#include "Platform/Process/PVProcess.h"

#include <unistd.h>

namespace PVProcess {
pid_t pid() {
    return getpid();
}
uid_t uid() {
    return getuid();
}
uid_t effectiveUid() {
    return geteuid();
}
bool isRoot() {
    return geteuid() == 0;
}
} // namespace PVProcess
