/*
 * Logs each NMEA sentence at a level and privacy looked up from its type, then copies it to a FIFO
 * when one is open. In lg, strip removes the line ends, classify finds the type key in a table
 * loaded on first use, and the resulting class picks the log call. The copy does not depend on
 * that class: the stripped sentence and one newline go to the process's single Pipe, held in
 * processPipe. setupPipe and closePipe replace and drop that object while lg only borrows it
 * through currentPipe, so these calls must not overlap.
 */
#include "Daemon/Positioning/GPS/Components/Nmea.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Nmea {
namespace {

PVLogRef nmeaLog() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "NMEA");
    return handle;
}
PVLogRef gnssLog() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return handle;
}

#define NMEA_LOG(type, format, ...) QJ_COMMON_LOG(nmeaLog(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define NMEA_GNSS_LOG(type, format, ...)                                                                     \
    QJ_COMMON_LOG(gnssLog(), type, type == kPVLogTypeError ? 0 : 2, format __VA_OPT__(, ) __VA_ARGS__)

using Table = std::map<std::string, SentenceClass, std::less<>>;

// Read once; a line that does not parse is skipped with a log line (the shipped file has none).
const Table& table() {
    // The lambda runs on the first call only, so later edits to the file have no effect until the
    // process restarts. A missing file leaves the table empty, and every sentence then counts as
    // private at debug level.
    static const Table kTable = [] {
        Table result;
        std::ifstream in(PVResources::path("GNSS/NmeaSentenceKeys.txt"));
        if (!in)
            NMEA_GNSS_LOG(kPVLogTypeError, "#Warning,Nmea,sentence table missing");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            std::string key, privacy, level;
            fields >> key >> privacy >> level;
            SentenceClass c;
            c.isPrivate = privacy == "private";
            // An unknown level word falls through to Debug here, but the check below rejects the
            // line before that value is stored.
            c.level = level == "timed"       ? Level::Timed
                      : level == "important" ? Level::Important
                                             : Level::Debug;
            if (key.empty() || (privacy != "private" && privacy != "public") ||
                (level != "timed" && level != "important" && level != "debug")) {
                NMEA_GNSS_LOG(kPVLogTypeError, "#Warning,Nmea,bad sentence table line,%{public}s",
                              line.c_str());
                continue;
            }
            // When a key is listed twice, the later line wins.
            result[key] = c;
        }
        return result;
    }();
    return kTable;
}

// The pipe's reader tells sentences apart by newline, so a line end left inside the text would
// split one sentence in two.
std::string strip(const std::string& sentence) {
    std::string out;
    out.reserve(sentence.size());
    for (char c : sentence)
        if (c != '\r' && c != '\n')
            out.push_back(c);
    return out;
}

constexpr const char* kPrivateDirectory = "/tmp/nmea";

std::unique_ptr<Pipe>& processPipe() {
    static std::unique_ptr<Pipe> pipe;
    return pipe;
}

// Sole owner of a file descriptor: it is closed on every early return unless release hands it to
// the caller. A negative value means there is nothing to close.
class Descriptor {
public:
    explicit Descriptor(int fd) : fFd(fd) {}
    ~Descriptor() {
        if (fFd >= 0)
            ::close(fFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fFd; }
    int release() {
        int fd = fFd;
        fFd = -1;
        return fd;
    }

private:
    int fFd;
};

// The private directory, created when missing; refused unless it is our own directory (not a link).
// Its mode is brought to 0700 whatever it was created with.
int openPrivateDirectory(std::string& error) {
    // On success the caller owns the returned descriptor; on failure the result is -1 and error
    // holds the reason.
    const std::string directory = pipeDirectory();
    if (!PVRoot::makeDirectories(directory, 0700, &error))
        return -1;
    // The checks that follow use this descriptor, not the name, so they apply to the very
    // directory the FIFO is later created in, even if the name is changed meanwhile.
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        error = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
        error = "not the daemon's own directory";
        return -1;
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        error = std::strerror(errno);
        return -1;
    }
    return fd.release();
}

} // namespace

// For "$GPGGA,..." the key is "GPGGA". For "$PGLOR,1,STA,..." positions 9 to 11 hold "STA", so
// "PGLORSTA" is tried first; if the table does not list it, the key stays "PGLOR".
std::string key(std::string_view s) {
    if (s.size() <= 5)
        return {};
    std::string k(s.substr(1, 5));
    if (k != "PGLOR" || s.size() <= 11)
        return k;
    std::string sub = "PGLOR" + std::string(s.substr(9, 3));
    return table().count(sub) ? sub : k;
}

SentenceClass classify(std::string_view stripped) {
    const std::string k = key(stripped);
    auto it = table().find(k);
    return it == table().end() ? SentenceClass{} : it->second;
}

// The tag is logged but not written to the pipe. Timed sentences also carry the continuous-clock
// time, and an important sentence is logged at default type when public but only at info type when
// private.
void lg(const std::string& sentence, char tag) {
    const std::string s = strip(sentence);
    const SentenceClass c = classify(s);
    if (c.isPrivate) {
        if (c.level == Level::Timed)
            NMEA_LOG(kPVLogTypeDefault, "%.1lf,%{public}c,NMEA:%{private}s",
                     QJCommonGetMachContinuousTimeSeconds(), tag, s.c_str());
        else if (c.level == Level::Important)
            NMEA_LOG(kPVLogTypeInfo, "%{public}c,NMEA:%{private}s", tag, s.c_str());
        else
            NMEA_LOG(kPVLogTypeDebug, "%{public}c,NMEA:%{private}s", tag, s.c_str());
    } else {
        if (c.level == Level::Timed)
            NMEA_LOG(kPVLogTypeDefault, "%.1lf,%{public}c,NMEA:%{public}s",
                     QJCommonGetMachContinuousTimeSeconds(), tag, s.c_str());
        else if (c.level == Level::Important)
            NMEA_LOG(kPVLogTypeDefault, "%{public}c,NMEA:%{public}s", tag, s.c_str());
        else
            NMEA_LOG(kPVLogTypeDebug, "%{public}c,NMEA:%{public}s", tag, s.c_str());
    }
    const Pipe* pipe = currentPipe();
    // A Pipe object can exist without an open FIFO, since a failed open leaves its descriptor at
    // -1.
    if (!pipe || pipe->fd() == -1)
        return;
    // One write of at most PIPE_BUF bytes is atomic on a FIFO: the reader never sees half a sentence.
    // A full FIFO (EAGAIN) drops the sentence.
    std::string line = s + "\n";
    // The limit includes the newline: with a PIPE_BUF of 512, a sentence of 511 bytes is written
    // and one of 512 is dropped.
    if (line.size() > PIPE_BUF)
        return;
    ssize_t ignored = ::write(pipe->fd(), line.data(), line.size());
    (void)ignored;
}

void logSentence(const std::string& sentence) {
    lg(sentence, 'E');
}

std::string pipeDirectory() {
    return PVRoot::path(kPrivateDirectory);
}

// "/tmp/pty.nmea" splits into "/tmp" and "pty.nmea" and lands in the private directory as
// "pty.nmea". Directories are compared as exact text, so a bare "pty.nmea" or "/tmp/x/../pty.nmea"
// is refused. Refusing "." and ".." as file names keeps the result inside that directory.
std::optional<std::string> pipePath(std::string_view name) {
    const size_t slash = name.rfind('/');
    const std::string_view directory =
        slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
    const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (file.empty() || file == "." || file == "..")
        return std::nullopt;
    if (directory != "/tmp" && directory != kPrivateDirectory && directory != pipeDirectory())
        return std::nullopt;
    return pipeDirectory() + "/" + std::string(file);
}

Pipe::Pipe(std::string path) {
    if (path.empty()) {
        NMEA_GNSS_LOG(kPVLogTypeDefault, "invalid nmea _pipe name");
        return;
    }
    auto placed = pipePath(path);
    if (!placed) {
        NMEA_GNSS_LOG(kPVLogTypeError, "#Warning,Nmea _pipe name %{private}s is outside %{public}s; refused",
                      path.c_str(), pipeDirectory().c_str());
        return;
    }
    // Set before the open is tried, so path() is filled in even when the FIFO cannot be opened.
    fPath = *placed;
    const std::string file = fPath.substr(fPath.rfind('/') + 1);
    std::string error;
    Descriptor directory(openPrivateDirectory(error));
    int fd = -1;
    if (directory.get() >= 0) {
        // EEXIST is accepted because closing a Pipe leaves its FIFO on disk for the next open. The
        // existing entry may be of another kind or owner, which is why it is checked after
        // opening.
        if (::mkfifoat(directory.get(), file.c_str(), 0600) != 0 && errno != EEXIST) {
            error = std::strerror(errno);
        } else {
            // Read and write: the open needs no reader, and writes to a FIFO nobody drains fail with
            // EAGAIN instead of raising SIGPIPE.
            Descriptor opened(
                ::openat(directory.get(), file.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
            // The reason is copied into error before the descriptors go out of scope, as their
            // close calls could change errno.
            struct stat st {};
            if (opened.get() < 0)
                error = std::strerror(errno);
            else if (::fstat(opened.get(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid())
                error = "not a FIFO of the daemon's own";
            else if ((st.st_mode & 077) != 0 && ::fchmod(opened.get(), 0600) != 0)
                error = std::strerror(errno);
            else
                fd = opened.release();
        }
    }
    if (fd < 0) {
        NMEA_GNSS_LOG(kPVLogTypeError, "Unable to open nmea fifo name %s FD %d %s.", fPath.c_str(), fd,
                      error.c_str());
        return;
    }
    fFd = fd;
}

Pipe::~Pipe() {
    if (fFd != -1)
        ::close(fFd);
}

// The new Pipe is built before the old one is destroyed, so for a moment both are open. A name
// that is refused or fails to open still replaces the old pipe, and copying then stops. The path
// is logged first because the move leaves it unspecified.
void setupPipe(std::string path) {
    NMEA_GNSS_LOG(kPVLogTypeDefault, "Nmea _pipe open:%{private}s\n", path.c_str());
    auto pipe = std::make_unique<Pipe>(std::move(path));
    processPipe() = std::move(pipe);
}

void closePipe() {
    if (!processPipe())
        return;
    NMEA_GNSS_LOG(kPVLogTypeDefault, "Nmea _pipe close\n");
    processPipe().reset();
}

const Pipe* currentPipe() {
    return processPipe().get();
}

} // namespace Nmea
