#include "Shared/Logging/Legacy/QJLogPaths.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr double kUnixEpochOffset = 978307200.0; // seconds from 1970-01-01 to 2001-01-01
constexpr size_t kMaxPrefixLength = 128;
constexpr int kMaxUniqueSuffix = 999;

// The parts of an absolute path without "." and empty parts; false when a ".." part appears.
bool splitParts(const std::string& path, std::vector<std::string>& parts) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return false;
        parts.push_back(std::move(part));
    }
    return true;
}

std::string joinParts(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += "/" + parts[i];
    return out;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string QJLogBaseDirectory() {
    std::string base = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

bool QJLogConfinePath(const std::string& base, const std::string& value, std::string& out,
                      std::string& reason) {
    std::vector<std::string> baseParts;
    if (base.empty() || base[0] != '/' || !splitParts(base, baseParts) || baseParts.empty()) {
        reason = "no log directory";
        return false;
    }
    if (value.empty()) {
        reason = "empty path";
        return false;
    }
    if (value.find('\0') != std::string::npos) {
        reason = "path holds a NUL byte";
        return false;
    }
    std::vector<std::string> parts;
    if (!splitParts(value[0] == '/' ? value : base + "/" + value, parts)) {
        reason = "path holds \"..\"";
        return false;
    }
    bool inside = parts.size() >= baseParts.size();
    for (size_t i = 0; inside && i < baseParts.size(); ++i)
        inside = parts[i] == baseParts[i];
    if (!inside) {
        reason = "path lies outside " + joinParts(baseParts, baseParts.size());
        return false;
    }
    const std::string full = joinParts(parts, parts.size());
    if (full.size() > kQJLogMaxPathLength) {
        reason = "path too long";
        return false;
    }
    // Parts that exist already must be real directories (the last one at least no link); the missing
    // ones will be made by the log itself.
    for (size_t count = baseParts.size() + 1; count <= parts.size(); ++count) {
        const std::string partial = joinParts(parts, count);
        struct stat st;
        if (lstat(partial.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                break;
            reason = partial + " cannot be examined (" + strerror(errno) + ")";
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            reason = partial + " is a symbolic link";
            return false;
        }
        if (count < parts.size() && !S_ISDIR(st.st_mode)) {
            reason = partial + " is not a directory";
            return false;
        }
    }
    out = full;
    return true;
}

bool QJLogIsValidPrefix(const std::string& prefix, std::string& reason) {
    if (prefix.empty())
        reason = "empty prefix";
    else if (prefix.size() > kMaxPrefixLength)
        reason = "prefix too long";
    else if (prefix.find('/') != std::string::npos || prefix.find('\0') != std::string::npos)
        reason = "prefix must be a plain file name";
    else if (prefix == "." || prefix == "..")
        reason = "prefix must be a plain file name";
    else
        return true;
    return false;
}

std::string QJLogFormatDate(PVAbsoluteTime date) {
    const time_t seconds = time_t(date + kUnixEpochOffset);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[64];
    if (strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local) == 0)
        return std::string();
    return text;
}

std::string QJLogMakeUniquePath(const std::string& directory, const std::string& prefix,
                                const std::string& extension, PVAbsoluteTime date,
                                QJLogNameSequence* sequence) {
    const std::string stamp = QJLogFormatDate(date);
    const std::string stem = directory + "/" + prefix + "_" + stamp;
    int n = sequence && sequence->stamp == stamp ? sequence->last + 1 : 0;
    std::string candidate;
    for (; n <= kMaxUniqueSuffix; ++n) {
        char suffix[8] = "";
        if (n > 0)
            snprintf(suffix, sizeof suffix, "_%03d", n);
        candidate = stem + suffix + extension;
        if (!exists(candidate) && !exists(candidate + ".bz2"))
            break;
    }
    if (sequence) {
        sequence->stamp = stamp;
        sequence->last = n;
    }
    return candidate;
}

namespace {

bool isConversionFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

// Where the conversion starting at format[start] ('%') ends (one past its conversion character), or
// npos when the text ends before it is complete. "%%" is a complete conversion.
size_t conversionEnd(const char* format, size_t start) {
    size_t p = start + 1;
    if (format[p] == '%')
        return p + 1;
    if (format[p] == '{') {
        const char* close = strchr(format + p, '}');
        if (!close)
            return std::string::npos;
        p = size_t(close - format) + 1;
    }
    while (isConversionFlag(format[p]))
        ++p;
    while (format[p] == '*' || (format[p] >= '0' && format[p] <= '9'))
        ++p;
    if (format[p] == '.') {
        ++p;
        while (format[p] == '*' || (format[p] >= '0' && format[p] <= '9'))
            ++p;
    }
    while (format[p] && strchr("hlzjtLq", format[p]))
        ++p;
    return format[p] ? p + 1 : std::string::npos;
}

} // namespace

bool QJLogRepairTruncatedFormat(char* buffer, size_t capacity) {
    if (!buffer || capacity < 2)
        return false;
    size_t length = strnlen(buffer, capacity);
    if (length + 1 < capacity || (length > 0 && length < capacity && buffer[length - 1] == '\n'))
        return false;
    // Room for the line feed.
    length = capacity - 2;
    buffer[length] = '\0';
    // A UTF-8 sequence cut at the end goes: step back over up to three continuation bytes to its lead.
    size_t lead = length;
    while (lead > 0 && length - lead < 3 && (static_cast<unsigned char>(buffer[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead > 0) {
        const auto byte = static_cast<unsigned char>(buffer[lead - 1]);
        const size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length - (lead - 1) < need)
            length = lead - 1;
    }
    buffer[length] = '\0';
    // A conversion cut in the middle goes with everything after its "%".
    for (size_t i = 0; i < length;) {
        if (buffer[i] != '%') {
            ++i;
            continue;
        }
        const size_t end = conversionEnd(buffer, i);
        if (end == std::string::npos || end > length) {
            length = i;
            break;
        }
        i = end;
    }
    buffer[length] = '\n';
    buffer[length + 1] = '\0';
    return true;
}
