#include "Daemon/Motion/Utilities/QJWorkoutRecorderFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace QJWorkoutRecorderFiles {

std::string newUUIDString() {
    std::random_device device;
    uint8_t b[16];
    for (size_t i = 0; i < sizeof b; i += 4) {
        const uint32_t r = device();
        std::memcpy(b + i, &r, 4);
    }
    b[6] = uint8_t((b[6] & 0x0f) | 0x40);
    b[8] = uint8_t((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

namespace {

bool fail(std::string* error, const char* why) {
    if (error)
        *error = why;
    return false;
}

// Empties the directory open as fd (closed here), depth first, never through a link.
bool emptyDirectory(int fd, int depth, std::string* error) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int saved = errno;
        ::close(fd);
        return fail(error, std::strerror(saved));
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (depth > 64 || child < 0 || !emptyDirectory(child, depth + 1, error) ||
                ::unlinkat(::dirfd(dir), name, AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(::dirfd(dir), name, 0) != 0) {
            ok = false;
        }
    }
    ::closedir(dir);
    if (!ok && error && error->empty())
        *error = "could not remove every entry";
    return ok;
}

} // namespace

bool removeTree(const std::string& path, std::string* error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? true : fail(error, std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return fail(error, "the path is a symbolic link");
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) == 0)
            return true;
        return fail(error, std::strerror(errno));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(error, std::strerror(errno));
    if (!emptyDirectory(fd, 0, error))
        return false;
    if (::rmdir(path.c_str()) != 0)
        return fail(error, std::strerror(errno));
    return true;
}

} // namespace QJWorkoutRecorderFiles
