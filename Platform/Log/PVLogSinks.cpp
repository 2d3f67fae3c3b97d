// The unified log's stock sinks: stderr (for the daemon in the foreground) and the JSON-lines file
// under the root. Both write each record with one write(2) call, so lines of concurrent writers never
// interleave inside a line.
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogInternal.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Time/PVTime.h"

namespace {

constexpr mode_t kLogFileMode = 0640;

// Length of the valid UTF-8 sequence at s (0 when the bytes there are not one).
size_t utf8SequenceLength(const unsigned char* s, size_t left) {
    unsigned char c = s[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F; // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (left < n || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if ((s[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

class StderrSink final : public PVLogSink {
public:
    void write(const PVLogRecord& record) override { PVLogWriteAll(STDERR_FILENO, PVLogStderrLine(record)); }
};

class FileSink final : public PVLogSink {
public:
    explicit FileSink(int fd) : fFd(fd) {}
    ~FileSink() override { ::close(fFd); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void write(const PVLogRecord& record) override {
        std::string line = "{\"time\":";
        char time[64];
        snprintf(time, sizeof time, "%.6f", std::isfinite(record.absoluteTime) ? record.absoluteTime : 0.0);
        line += time;
        line += ",\"subsystem\":";
        PVLogAppendJSONString(line, record.subsystem);
        line += ",\"category\":";
        PVLogAppendJSONString(line, record.category);
        line += ",\"level\":";
        PVLogAppendJSONString(line, PVLogTypeName(record.type));
        line += ",\"message\":";
        PVLogAppendJSONString(line, record.message);
        line += "}\n";
        std::lock_guard<std::mutex> lock(fMutex);
        PVLogWriteAll(fFd, line);
    }

private:
    std::mutex fMutex;
    int fFd;
};

void logOpenFailure(const std::string& path, const char* reason) {
    PVLogWithFormat(PVLogCreate("com.veltrix.vantaged.Core", "Core"), kPVLogTypeError,
                    "{\"msg%{public}.0s\":\"could not open log file\", \"path\":%{public, "
                    "location:escape_only}s, \"error\":%{public, location:escape_only}s}",
                    "", path.c_str(), reason);
}

} // namespace

void PVLogAppendJSONString(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t size = text.size();
    for (size_t i = 0; i < size;) {
        unsigned char c = s[i];
        if (c >= 0x80) {
            size_t n = utf8SequenceLength(s + i, size - i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += char(c);
            }
        }
        ++i;
    }
    out += '"';
}

bool PVLogWriteAll(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

std::string PVLogStderrLine(const PVLogRecord& record) {
    double unixTime = record.absoluteTime + kPVAbsoluteTimeIntervalSince1970;
    if (!std::isfinite(unixTime))
        unixTime = 0;
    time_t seconds = time_t(std::floor(unixTime));
    int millis = int((unixTime - double(seconds)) * 1000.0);
    tm local{};
    localtime_r(&seconds, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(stamp + n, sizeof stamp - n, ".%03d", millis > 999 ? 999 : millis);

    std::string line = stamp;
    line += ' ';
    line += record.subsystem;
    line += " [";
    line += record.category;
    line += "] <";
    line += PVLogTypeName(record.type);
    line += ">: ";
    // One record, one line: control characters are shown escaped, so a logged value cannot start a
    // line of its own.
    for (unsigned char c : record.message) {
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c < 0x20 && c != '\t') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            line += esc;
        } else {
            line += char(c);
        }
    }
    line += '\n';
    return line;
}

std::shared_ptr<PVLogSink> PVLogCreateStderrSink() {
    return std::make_shared<StderrSink>();
}

std::shared_ptr<PVLogSink> PVLogCreateFileSink(const std::string& path) {
    // Never through a symlink, never blocking on a FIFO planted at the path; a file we create gets the
    // log mode whatever the umask, an existing one only loses bits beyond it.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    bool created = true;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kLogFileMode);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        logOpenFailure(path, strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        logOpenFailure(path, "not a regular file");
        return nullptr;
    }
    mode_t mode = created ? kLogFileMode : mode_t(st.st_mode & 07777 & kLogFileMode);
    if ((st.st_mode & 07777) != mode)
        (void)fchmod(fd, mode);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_shared<FileSink>(fd);
}
