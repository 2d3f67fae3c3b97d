/*
 * Reads the key file into a fixed array of optional keys, which callers query by index. Opening,
 * checking the file's attributes and reading all go through one descriptor, and the text is then
 * parsed as a whole. When the file cannot be opened, fails those checks or does not parse, the
 * result is a table without keys, for which each lookup gives nullopt.
 */
#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiKeyTable.h"

#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Platform/Root/PVRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace {
constexpr off_t kMaxTableBytes = 16 * 1024;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

QJRtiKeyTable QJRtiKeyTable::load() {
    return loadFrom(PVRoot::path(kPlatformPath));
}

QJRtiKeyTable QJRtiKeyTable::loadFrom(const std::string& fullPath) {
    QJRtiKeyTable table;
    // O_NOFOLLOW makes open fail when the last path component is a link; fstat on the descriptor
    // then describes the very file that is read, even if the path is replaced meanwhile.
    const int fd = ::open(fullPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        GPS_LOG("#rti,keyTable,missing,%{private}s", fullPath.c_str());
        return table;
    }
    struct stat st {};
    const bool safe = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
                      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxTableBytes;
    std::string text;
    if (safe) {
        text.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!safe) {
        GPS_LOG_ERROR("#rti,keyTable,unsafe,%{private}s", fullPath.c_str());
        return table;
    }
    if (!table.parse(text)) {
        GPS_LOG_ERROR("#rti,keyTable,malformed,%{private}s", fullPath.c_str());
        return QJRtiKeyTable();
    }
    return table;
}

bool QJRtiKeyTable::parse(const std::string& text) {
    std::array<std::optional<Key>, kKeyCount> keys;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Without this a blank line ending in CR LF would count as malformed, as the CR is not
        // among the characters skipped below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        std::istringstream fields(line);
        int index = 0;
        std::string hex, rest;
        // A third field and a second key for the same index are refused too; index 1 uses slot 0.
        if (!(fields >> index >> hex) || (fields >> rest) || index < 1 || index > kKeyCount ||
            hex.size() != 128 || keys[size_t(index - 1)])
            return false;
        Key key{};
        for (size_t i = 0; i < 64; ++i) {
            const int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
            if (high < 0 || low < 0)
                return false;
            key[i] = uint8_t(high << 4 | low);
        }
        keys[size_t(index - 1)] = key;
    }
    // Stored only once every line has parsed, so a malformed text leaves the earlier keys in
    // place.
    fKeys = keys;
    return true;
}

std::optional<QJRtiKeyTable::Key> QJRtiKeyTable::key(int index) const {
    if (index < 1 || index > kKeyCount)
        return std::nullopt;
    return fKeys[size_t(index - 1)];
}
