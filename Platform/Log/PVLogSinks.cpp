// The unified log's stock sinks: stderr (for the daemon in the foreground) and the JSON-lines file
// under the root. Both write whole lines with one write(2) call (stderr each line as it comes, the file a
// batch of them), so lines of concurrent writers never interleave inside a line.
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVLogCrashFlush.h"
#include "Platform/Log/PVLogFile.h"
#include "Platform/Log/PVLogSinkCounts.h"
#include "Platform/Log/PVLogInternal.h"
#include "Platform/Log/PVLogSelection.h"
#include "Platform/Log/PVTextEncoding.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <string_view>
#include <utility>

#include "Platform/Time/PVTime.h"

namespace {

constexpr mode_t kLogFileMode = 0640;

#if VANTAGED_DISPATCH_COUNTS
struct FileSinkLineCounts {
    std::atomic<uint64_t> lines{0}, contended{0}, waitedNs{0}, writeNs{0}, slowWrites{0};
};
FileSinkLineCounts gFileSinkLineCounts;
void countFileSinkLine(bool contended, std::chrono::nanoseconds waited, std::chrono::nanoseconds wrote) {
    gFileSinkLineCounts.lines.fetch_add(1, std::memory_order_relaxed);
    if (contended) {
        gFileSinkLineCounts.contended.fetch_add(1, std::memory_order_relaxed);
        gFileSinkLineCounts.waitedNs.fetch_add(uint64_t(waited.count()), std::memory_order_relaxed);
    }
    gFileSinkLineCounts.writeNs.fetch_add(uint64_t(wrote.count()), std::memory_order_relaxed);
    if (wrote > std::chrono::microseconds(20))
        gFileSinkLineCounts.slowWrites.fetch_add(1, std::memory_order_relaxed);
}
#endif

class StderrSink final : public PVLogSink {
public:
    explicit StderrSink(PVLogSelection selection) : fSelection(std::move(selection)) {}
    // Asked for every line. The answer for a handle's names never changes (the selection is fixed and
    // a handle's names are interned for good), so a thread keeps those of the last few handles it asked
    // about, under this sink's number (a later sink at the same address is another one).
    PVLogType minimumType(PVLogRef log) const override {
        struct Kept {
            uint64_t sink;
            const char* subsystem;
            const char* category;
            PVLogType minimum;
        };
        constexpr size_t kKept = 4;
        thread_local std::array<Kept, kKept> tKept{};
        thread_local size_t tNext = 0;
        if (!log)
            return fSelection.minimumType(log);
        for (const Kept& kept : tKept)
            if (kept.sink == fNumber && kept.subsystem == log->subsystem && kept.category == log->category)
                return kept.minimum;
        const PVLogType minimum = fSelection.minimumType(log);
        tKept[tNext] = Kept{fNumber, log->subsystem, log->category, minimum};
        tNext = (tNext + 1) % kKept;
        return minimum;
    }
    void write(const PVLogRecord& record) override {
        if (fSelection.takes(record))
            PVLogWriteAll(STDERR_FILENO, PVLogStderrLine(record));
    }

private:
    static uint64_t nextNumber() {
        static std::atomic<uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1; // 0: a kept entry never filled
    }

    const PVLogSelection fSelection;
    const uint64_t fNumber = nextNumber();
};

bool matchesRule(const PVLogSelection::Rule& rule, const char* subsystem, const char* category) {
    return rule.subsystem == subsystem && (rule.category.empty() || rule.category == category);
}

int openLogFile(const std::string& path, bool& created);

// The subsystem and category of a file sink's line, escaped, appended to line: a thread writes the lines
// of a few handles over and over, so the last few pairs it met are kept with their text. Kept in plain
// arrays, which need no destruction: lines are logged while threads and the process end.
void appendEscapedNames(std::string& line, const PVLogRecord& record) {
    struct Names {
        std::array<char, 64> subsystem;
        std::array<char, 64> category;
        std::array<char, 224> text; // ,"subsystem":...,"category":...
        uint8_t subsystemSize;
        uint8_t categorySize;
        uint8_t textSize; // 0: unused
    };
    constexpr size_t kKept = 8;
    thread_local std::array<Names, kKept> tNames{};
    thread_local size_t tNext = 0;
    const std::string_view subsystem = record.subsystem;
    const std::string_view category = record.category;
    for (const Names& names : tNames)
        if (names.textSize != 0 && std::string_view(names.subsystem.data(), names.subsystemSize) == subsystem &&
            std::string_view(names.category.data(), names.categorySize) == category) {
            line.append(names.text.data(), names.textSize);
            return;
        }
    const size_t start = line.size();
    line += ",\"subsystem\":";
    PVAppendJSONString(line, subsystem, PVJSONInvalidUTF8::kReplace);
    line += ",\"category\":";
    PVAppendJSONString(line, category, PVJSONInvalidUTF8::kReplace);
    const size_t textSize = line.size() - start;
    Names& names = tNames[tNext];
    if (subsystem.size() > names.subsystem.size() || category.size() > names.category.size() ||
        textSize > names.text.size())
        return; // too long to keep: escaped again next time
    tNext = (tNext + 1) % kKept;
    std::memcpy(names.subsystem.data(), subsystem.data(), subsystem.size());
    std::memcpy(names.category.data(), category.data(), category.size());
    std::memcpy(names.text.data(), line.data() + start, textSize);
    names.subsystemSize = uint8_t(subsystem.size());
    names.categorySize = uint8_t(category.size());
    names.textSize = uint8_t(textSize);
}

// ,"level":"<name>" of a record: the few names are escaped once.
void appendLevel(std::string& line, PVLogType type) {
    struct Levels {
        std::array<std::string, kPVLogTypeFault + 1> text;
        Levels() {
            for (size_t type = 0; type < text.size(); ++type) {
                text[type] = ",\"level\":";
                PVAppendJSONString(text[type], PVLogTypeName(PVLogType(type)), PVJSONInvalidUTF8::kReplace);
            }
        }
    };
    // Never destroyed: lines are logged while the process ends.
    static const Levels* levels = new Levels;
    if (type < levels->text.size()) {
        line += levels->text[type];
        return;
    }
    line += ",\"level\":";
    PVAppendJSONString(line, PVLogTypeName(type), PVJSONInvalidUTF8::kReplace);
}

class FileSink;
// The file sinks alive, for the crash path, which may take no lock and allocate nothing.
constexpr size_t kCrashSinkSlots = 8;
std::array<std::atomic<FileSink*>, kCrashSinkSlots> gCrashSinks{};

// The store's lines reach the file a batch at a time: a write(2) of its own for each line was most of
// what a line cost the thread that logged it (a fix's few lines took more time in the file system than
// in their making). A line waits at most kFlushDelay, on the sink's own flusher thread; an error or fault
// line goes out at once with every line before it, as does a batch past kFlushBytes, a flush
// (PVLogFlush, removing the sink, the process's exit) and the sink's end. Lines stay whole and in order.
class FileSink final : public PVLogSink {
public:
    FileSink(int fd, std::string path, uint64_t rotateBytes, uint64_t size)
        : fFd(fd), fPath(std::move(path)), fRotateBytes(rotateBytes), fSize(size) {
        fFlusher = std::thread([this] { runFlusher(); });
        for (auto& slot : gCrashSinks) {
            FileSink* none = nullptr;
            if (slot.compare_exchange_strong(none, this))
                break;
        }
    }
    ~FileSink() override {
        for (auto& slot : gCrashSinks) {
            FileSink* self = this;
            if (slot.compare_exchange_strong(self, nullptr))
                break;
        }
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fStopping = true;
        }
        fWake.notify_one();
        fFlusher.join();
        std::lock_guard<std::mutex> lock(fMutex);
        writeOut();
        ::close(fFd);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void write(const PVLogRecord& record) override {
        bool wake = false;
        {
#if VANTAGED_DISPATCH_COUNTS
            const auto asked = std::chrono::steady_clock::now();
            std::unique_lock<std::mutex> lock(fMutex, std::try_to_lock);
            const bool contended = !lock.owns_lock();
            if (contended)
                lock.lock();
            const auto got = std::chrono::steady_clock::now();
#else
            std::lock_guard<std::mutex> lock(fMutex);
#endif
            const bool wasEmpty = fPending.empty();
            appendLine(fPending, record);
            if (record.type >= kPVLogTypeError || fPending.size() >= kFlushBytes) {
                writeOut();
            } else if (wasEmpty && fFlusherIdle) {
                fFlusherIdle = false;
                wake = true;
            }
#if VANTAGED_DISPATCH_COUNTS
            countFileSinkLine(contended, got - asked, std::chrono::steady_clock::now() - got);
#endif
        }
        if (wake)
            fWake.notify_one();
    }

    void flush() override {
        std::lock_guard<std::mutex> lock(fMutex);
        writeOut();
    }

    // From a fatal signal's handler: the batch as it stands, unless a thread holds the sink (the crashing
    // one, in the middle of a line, or another, which cannot be waited for).
    void flushForCrash() {
        if (!fMutex.try_lock())
            return;
        // write(2) alone, as a signal's handler may; after a write cut short, on a line of its own.
        if (fTorn)
            PVWriteAll(fFd, "\n", 1);
        PVWriteAll(fFd, fPending.data(), fPending.size());
        fPending.clear();
        fMutex.unlock();
    }

private:
    static constexpr size_t kFlushBytes = 16384;
    static constexpr std::chrono::milliseconds kFlushDelay{100};
    static constexpr size_t kKeptBatchBytes = 4 * kFlushBytes;

    // The record's line appended to the batch.
    static void appendLine(std::string& line, const PVLogRecord& record) {
        line.reserve(line.size() + 96 + record.subsystem.size() + record.category.size() + record.message.size());
        line += "{\"time\":";
        // Six places, as "%.6f" writes them (a finite time always fits).
        PVLogAppendFixed(line, std::isfinite(record.absoluteTime) ? record.absoluteTime : 0.0, 6, -1);
        appendEscapedNames(line, record);
        appendLevel(line, record.type);
        line += ",\"message\":";
        PVAppendJSONString(line, record.message, PVJSONInvalidUTF8::kReplace);
        line += "}\n";
    }

    // Under fMutex: the batch written, then the file rotated once it has grown past its size. A write
    // that stops short (the disk full, an I/O error) leaves the file ending inside a line: the next batch
    // begins with the end of that line and a line of its own saying what was lost, so that the records
    // after it are whole lines again.
    void writeOut() {
        if (fPending.empty())
            return;
        const size_t pending = fPending.size();
        const std::string note = fLostRecords > 0 ? lossNote() : std::string();
        if (fTorn || !note.empty())
            fPending.insert(0, (fTorn ? "\n" : "") + note);
        const size_t head = fPending.size() - pending;
        const size_t written = PVWriteCounted(fFd, fPending.data(), fPending.size());
        if (written < fPending.size()) {
            const int error = errno;
            if (written >= head) {
                fLostRecords = 0;
                fLostBytes = 0;
            }
            // Every line whose end did not reach the file is lost, the one cut short among them.
            const size_t from = std::max(written, head);
            fLostRecords += uint64_t(std::count(fPending.begin() + ptrdiff_t(from), fPending.end(), '\n'));
            fLostBytes += fPending.size() - from;
            fLostError = error;
            if (written > 0)
                fTorn = fPending[written - 1] != '\n';
        } else {
            fTorn = false;
            fLostRecords = 0;
            fLostBytes = 0;
        }
        fSize += written;
        fPending.clear();
        if (fRotateBytes > 0 && fSize >= fRotateBytes)
            rotate();
        // A rare long batch does not keep its room for the life of the sink.
        if (fPending.capacity() > kKeptBatchBytes)
            std::string().swap(fPending);
    }

    // The store's own line on what earlier batches lost.
    std::string lossNote() const {
        std::string message = "{\"msg\":\"could not write log file\", \"path\":";
        PVAppendJSONString(message, fPath, PVJSONInvalidUTF8::kReplace);
        message += ", \"lostRecords\":" + std::to_string(fLostRecords) +
                   ", \"lostBytes\":" + std::to_string(fLostBytes) + ", \"error\":";
        PVAppendJSONString(message, fLostError ? strerror(fLostError) : "nothing written",
                           PVJSONInvalidUTF8::kReplace);
        message += "}";
        std::string line;
        appendLine(line, {"com.veltrix.vantaged.Core", "Core", kPVLogTypeError, message,
                          PVAbsoluteTimeGetCurrent()});
        return line;
    }

    // Writes a batch kFlushDelay after its first line. While lines keep coming it looks again every
    // kFlushDelay without being woken; after a delay with nothing to write it sleeps until a line wakes it.
    void runFlusher() {
        pthread_setname_np(pthread_self(), "pv.logstore");
        std::unique_lock<std::mutex> lock(fMutex);
        bool wrote = false;
        while (!fStopping) {
            if (fPending.empty() && !wrote) {
                fFlusherIdle = true;
                fWake.wait(lock, [this] { return fStopping || !fFlusherIdle; });
                continue;
            }
            fWake.wait_for(lock, kFlushDelay, [this] { return fStopping; });
            wrote = !fPending.empty();
            writeOut();
        }
        fFlusherIdle = false;
    }

    // The full file becomes path.1 and a new one is begun. Should that fail, lines go on to the old file
    // (under its new name, or its old one) and the next try comes after as many bytes again.
    void rotate() {
        fSize = 0;
        if (::rename(fPath.c_str(), (fPath + ".1").c_str()) != 0)
            return;
        bool created = false;
        int fd = openLogFile(fPath, created);
        if (fd < 0)
            return;
        ::close(fFd);
        fFd = fd;
        fTorn = false; // the new file begins with a line of its own
    }

    std::mutex fMutex;
    std::condition_variable fWake;
    int fFd;
    const std::string fPath;
    const uint64_t fRotateBytes;
    uint64_t fSize;
    std::string fPending;      // whole lines not yet written, under fMutex
    // What failed writes left, under fMutex: the file ends inside a line; the records and bytes lost
    // since the last batch that was written whole, and the error that stopped the last write.
    bool fTorn = false;
    uint64_t fLostRecords = 0;
    uint64_t fLostBytes = 0;
    int fLostError = 0;
    bool fFlusherIdle = false; // the flusher waits for a line to wake it, under fMutex
    bool fStopping = false;    // under fMutex
    std::thread fFlusher;
};

std::array<struct sigaction, NSIG> gCrashPrevious{};

void flushOnCrash(int signo, siginfo_t* info, void*) {
    const int saved = errno;
    for (auto& slot : gCrashSinks)
        if (FileSink* sink = slot.load())
            sink->flushForCrash();
    errno = saved;
    // The signal goes on to what it did before: a fault happens again as this returns; one that was sent
    // (kill, raise) is raised again.
    sigaction(signo, &gCrashPrevious[size_t(signo)], nullptr);
    if (!info || info->si_code <= 0)
        raise(signo);
}

void logOpenFailure(const std::string& path, const char* reason) {
    PVLogWithFormat(PVLogCreate("com.veltrix.vantaged.Core", "Core"), kPVLogTypeError,
                    "{\"msg%{public}.0s\":\"could not open log file\", \"path\":%{public, "
                    "location:escape_only}s, \"error\":%{public, location:escape_only}s}",
                    "", path.c_str(), reason);
}

} // namespace

bool PVLogWriteAll(int fd, std::string_view text) {
    return PVWriteAll(fd, text.data(), text.size());
}

std::string PVLogStderrLine(const PVLogRecord& record) {
    double unixTime = record.absoluteTime + kPVAbsoluteTimeIntervalSince1970;
    if (!std::isfinite(unixTime))
        unixTime = 0;
    time_t seconds = time_t(std::floor(unixTime));
    int millis = int((unixTime - double(seconds)) * 1000.0);
    // The local date and time of the second, worked out once per second and thread: lines come many a
    // second, and the C library's local-time conversion takes a lock and walks the zone's rules.
    thread_local time_t tStampSecond = -1;
    thread_local char tStamp[64];
    thread_local size_t tStampLength = 0;
    if (seconds != tStampSecond) {
        tm local{};
        localtime_r(&seconds, &local);
        tStampLength = strftime(tStamp, sizeof tStamp, "%Y-%m-%d %H:%M:%S", &local);
        tStampSecond = seconds;
    }
    char stamp[80];
    memcpy(stamp, tStamp, tStampLength);
    millis = millis > 999 ? 999 : millis;
    if (millis >= 0) {
        // ".%03d" without printf.
        char* m = stamp + tStampLength;
        m[0] = '.';
        m[1] = char('0' + millis / 100);
        m[2] = char('0' + millis / 10 % 10);
        m[3] = char('0' + millis % 10);
        m[4] = '\0';
    } else {
        snprintf(stamp + tStampLength, sizeof stamp - tStampLength, ".%03d", millis);
    }

    std::string line;
    line.reserve(tStampLength + 16 + record.subsystem.size() + record.category.size() +
                 record.message.size());
    line += stamp;
    line += ' ';
    line += record.subsystem;
    line += " [";
    line += record.category;
    line += "] <";
    line += PVLogTypeName(record.type);
    line += ">: ";
    // One record, one line: control characters are shown escaped, so a logged value cannot start a
    // line of its own. Runs of plain characters are copied at once.
    const std::string& message = record.message;
    size_t plain = 0;
    for (size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c >= 0x20 || c == '\t')
            continue;
        line.append(message, plain, i - plain);
        plain = i + 1;
        if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            line += esc;
        }
    }
    line.append(message, plain, std::string::npos);
    line += '\n';
    return line;
}

PVLogType PVLogSelection::minimumType(PVLogRef log) const {
    PVLogType lowest = minimum;
    for (const Rule& rule : rules)
        if (rule.minimum < lowest && matchesRule(rule, log->subsystem, log->category))
            lowest = rule.minimum;
    return lowest;
}

bool PVLogSelection::takes(const PVLogRecord& record) const {
    if (record.type >= minimum)
        return true;
    for (const Rule& rule : rules)
        if (record.type >= rule.minimum &&
            matchesRule(rule, record.subsystem.c_str(), record.category.c_str()) &&
            record.message.compare(0, rule.messagePrefix.size(), rule.messagePrefix) == 0)
            return true;
    return false;
}

std::shared_ptr<PVLogSink> PVLogCreateStderrSink() {
    return PVLogCreateStderrSink(PVLogSelection{});
}

std::shared_ptr<PVLogSink> PVLogCreateStderrSink(PVLogSelection selection) {
    return std::make_shared<StderrSink>(std::move(selection));
}

namespace {

// Never through a symlink, never blocking on a FIFO planted at the path; a file we create gets the log
// mode whatever the umask, an existing one only loses bits beyond it. -1 with errno, or with ENOTSUP for
// something other than a regular file.
int openLogFile(const std::string& path, bool& created) {
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    created = true;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, kLogFileMode);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ENOTSUP;
        return -1;
    }
    if (!PVLogFileIsOwn(st)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    mode_t mode = created ? kLogFileMode : mode_t(st.st_mode & 07777 & kLogFileMode);
    if ((st.st_mode & 07777) != mode)
        (void)fchmod(fd, mode);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

bool PVLogFileIsOwn(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 && (st.st_mode & 022) == 0;
}

std::shared_ptr<PVLogSink> PVLogCreateFileSink(const std::string& path, uint64_t rotateBytes) {
    bool created = false;
    int fd = openLogFile(path, created);
    if (fd < 0) {
        logOpenFailure(path, errno == ENOTSUP ? "not a regular file"
                             : errno == EPERM
                                 ? "not a file of ours (another user's, linked or writable by others)"
                                 : strerror(errno));
        return nullptr;
    }
    struct stat st {};
    const uint64_t size = fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    // The last batch of an installed file is written when the process exits.
    static const bool flushesAtExit = std::atexit([] { PVLogFlush(); }) == 0;
    (void)flushesAtExit;
    return std::make_shared<FileSink>(fd, path, rotateBytes, size);
}

void PVLogInstallCrashFlush() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = &flushOnCrash;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
            sigaction(signo, &action, &gCrashPrevious[size_t(signo)]);
    });
}

std::string PVLogFileSinkCounts(bool reset) {
#if VANTAGED_DISPATCH_COUNTS
    FileSinkLineCounts& c = gFileSinkLineCounts;
    const uint64_t lines = c.lines.load(), contended = c.contended.load(), waited = c.waitedNs.load(),
                   wrote = c.writeNs.load(), slow = c.slowWrites.load();
    if (reset)
        c.lines = c.contended = c.waitedNs = c.writeNs = c.slowWrites = 0;
    return std::to_string(lines) + " lines, " + std::to_string(contended) + " found the file busy (waited " +
           std::to_string(waited / 1000) + " us in all), write(2) " + std::to_string(wrote / 1000) +
           " us in all, " + std::to_string(slow) + " writes over 20 us";
#else
    (void)reset;
    return {};
#endif
}
