#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceFileCheck.h"

#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiInjector.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiKeyTable.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJXtraInjector.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Platform/Log/PVFileIO.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

// The whole file, when it is a regular file (not reached through a link) of at most maxSize bytes;
// missing tells a file that is not there (nothing stored yet) from one that cannot be used.
bool readFile(const std::string& path, size_t maxSize, std::vector<uint8_t>& out, bool& missing) {
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= maxSize;
    if (ok) {
        // One byte more than measured shows whether the file grew meanwhile.
        out.resize(size_t(st.st_size) + 1);
        const ssize_t got = PVReadFully(fd, out.data(), out.size());
        ok = got == st.st_size;
        out.resize(ok ? size_t(got) : 0);
    }
    ::close(fd);
    return ok;
}

} // namespace

bool QJGnssAssistanceFileIsUsable(QJGnssAssistanceFileKind kind, const std::string& path) {
    const bool orbits = kind == QJGnssAssistanceFileKind::kPredictedOrbits;
    std::vector<uint8_t> bytes;
    // Both injectors refuse a file as large as the bound they read with (it is not known to end there).
    const size_t maxSize =
        orbits ? size_t(QJXtraInjector::kMaxFileSize - 1) : size_t(QJRtiInjector::kMaxFileSize - 1);
    bool missing = false;
    bool usable = !path.empty() && readFile(path, maxSize, bytes, missing);
    if (usable && orbits) {
        const int result = bytes.size() < QJXtraInjector::kMinFileSize ? int(QJXtraInjector::kCheckTooSmall)
                                                                       : QJXtraInjector::checkXtraData(bytes);
        usable = result == QJXtraInjector::kCheckOk;
        if (!usable)
            GPS_LOG_ERROR("GNSS_FILE: stored predicted-orbit file %{private}s refused, size %zu, check %d",
                          path.c_str(), bytes.size(), result);
    } else if (usable) {
        qmi::pds::RtiContents contents;
        usable = QJRtiInjector::decode(bytes, QJRtiKeyTable::load(), contents);
        if (!usable)
            GPS_LOG_ERROR("GNSS_FILE: stored integrity file %{private}s refused, size %zu", path.c_str(),
                          bytes.size());
    } else if (path.empty() || missing) {
        GPS_LOG_DEBUG("GNSS_FILE: no stored file %{private}s", path.c_str());
    } else {
        GPS_LOG_ERROR("GNSS_FILE: stored file %{private}s cannot be read whole within %zu bytes",
                      path.c_str(), maxSize);
    }
    return usable;
}
