#include "Platform/Storage/PVLogFileCheck.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogFile.h"

#include <cerrno>
#include <sys/stat.h>

PVStateFileCheck PVCheckLogFile(const std::string& path, std::string* aside) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? PVStateFileCheck::Absent : PVStateFileCheck::Refused;
    if (PVLogFileIsOwn(st))
        return PVStateFileCheck::Kept;
    // Not ours: the state-file rule sets it aside (and logs why).
    return PVCheckStateFile(path, aside, 022);
}
