/*
 * Lets processes that name the same clock file agree on one start time. worldClockStart() reads
 * the file or, if it is missing, offers the present time through a temporary file and a hard link,
 * which only one process can win. Zero stands for no shared start throughout.
 */
#include "Platform/Device/PVWorldClock.h"

#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pvsim {

namespace {

PVLogRef clockLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Simulation", "World");
    return log;
}

// 0 when the file is missing (errno ENOENT) or holds no number.
uint64_t readStart(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char text[32];
    const ssize_t n = PVReadFully(fd, text, sizeof text);
    ::close(fd);
    uint64_t value = 0;
    size_t length = n > 0 ? size_t(n) : 0;
    // Trailing newlines and spaces are dropped, so "1500\n" leaves four characters and gives 1500.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' '))
        --length;
    auto [end, ec] = std::from_chars(text, text + length, value);
    // The whole text must be one number. Zero is refused because it means failure to callers, and
    // EINVAL keeps bad content apart from a missing file.
    if (length == 0 || ec != std::errc() || end != text + length || value == 0) {
        errno = EINVAL;
        return 0;
    }
    return value;
}

} // namespace

uint64_t worldClockStart(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        PVLOG_ERROR(clockLog(), "world clock %{public}s refused: an absolute path is needed", path.c_str());
        return 0;
    }
    if (uint64_t start = readStart(path))
        return start;
    // Depends on errno from readStart(). Only a missing file may be created; an unreadable one is
    // left alone.
    if (errno != ENOENT) {
        PVLOG_ERROR(clockLog(), "world clock %{public}s unreadable; the feed plays from its own start",
                    path.c_str());
        return 0;
    }
    // The first to start: its now becomes the world's start, unless another was first meanwhile.
    const uint64_t now = PVMachAbsoluteTime();
    // The process ID keeps processes starting together from writing to the same temporary file.
    const std::string mine = path + "." + std::to_string(::getpid()) + ".new";
    const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        const std::string text = std::to_string(now) + "\n";
        const bool written = PVWriteAll(fd, text.data(), text.size());
        ::close(fd);
        // link() fails if the path already exists, so a later process cannot replace the start, as
        // rename() would. The name appears only once the text is complete, so readers never see
        // half a number.
        const bool linked = written && ::link(mine.c_str(), path.c_str()) == 0;
        ::unlink(mine.c_str());
        if (linked) {
            PVLOG_DEFAULT(clockLog(), "world clock %{public}s started", path.c_str());
            return now;
        }
    }
    // If another process linked first, its start is taken, so both play from the same time.
    if (uint64_t start = readStart(path))
        return start;
    PVLOG_ERROR(clockLog(),
                "world clock %{public}s cannot be written (%{public}s); the feed plays from its own "
                "start",
                path.c_str(), std::strerror(errno));
    return 0;
}

uint64_t profileWorldClockStart() {
    auto path = PVDevice::profile()->valueForKeyAs<PVString>("WorldClock");
    // An empty path counts as no clock and avoids the error logged for relative paths.
    return path && !path->str().empty() ? worldClockStart(path->str()) : 0;
}

} // namespace pvsim
