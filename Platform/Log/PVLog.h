#pragma once
// The unified-log facade: every diagnostic line of the daemon goes through here, tagged with a subsystem,
// a category and a level, and is handed to the installed sinks (stderr in the foreground, a JSON-lines
// file under the root, a capture in tests). Every function here may be called from any thread.
//
// Formats are printf formats with the platform's annotations in front of a conversion:
//   %{public}s      shown as is
//   %{private}s     shown as "<private>" unless private logging is enabled (a development setting)
//   %{public, location:escape_only}s   shown as a JSON string: quoted, with quotes, backslashes and
//                   control characters escaped (a null string gives null)
//   %{public}.0s    the usual precision rules apply (".0s" prints nothing; used to tag JSON keys)
// An annotation is a comma-separated list of words; "public" and "private" (in any letter case; private
// wins when both appear) and "location:escape_only" are understood, every other word is ignored.
// A conversion without a privacy word is public for numbers and characters and private for strings and
// pointers. "%@" takes a C string (some formats carry it from the platform's object formats); "%.*P"
// takes a byte count and a pointer and shows the bytes in hex ("location:SqliteResult" shows a 4-byte
// result code as a number). "%n" consumes its pointer and writes nothing. A null "%s" prints "(null)".
// Widths and numeric precisions are capped at 4096 so that a bad "*" argument cannot exhaust memory.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum PVLogType : uint8_t {
    kPVLogTypeDebug = 0,
    kPVLogTypeInfo = 1,
    kPVLogTypeDefault = 2,
    kPVLogTypeError = 3,
    kPVLogTypeFault = 4,
};

// A log handle; created once per (subsystem, category) pair and kept for the life of the process.
struct PVLog {
    const char* subsystem;
    const char* category;
    // Lowest level enabled for this category alone (PVLogEnableCategory); 0xFF when none was set.
    mutable std::atomic<uint8_t> categoryMinimum{0xFF};
    // Lowest level that an installed sink takes from this handle, kept current as sinks come and go
    // (error while none is installed: the stderr fallback).
    mutable std::atomic<uint8_t> sinkMinimum{kPVLogTypeError};
};
using PVLogRef = const PVLog*;

// Returns the one handle of the pair; null names count as "".
PVLogRef PVLogCreate(const char* subsystem, const char* category);

// Debug and info lines are dropped unless enabled (globally or for one category). Default, error and
// fault lines are always enabled: the global minimum is never set above default. Enabling a category
// only ever adds levels to it; PVLogEnableCategory(..., kPVLogTypeDefault) takes the extra ones back.
bool PVLogTypeEnabled(PVLogRef log, PVLogType type);
// Whether a line of this level would reach a sink: it is enabled and an installed sink takes its level
// and category (with none installed, error and fault lines, which go to stderr). Nothing is formatted
// for a line that is not taken. The logging macros below ask PVLogTypeEnabled, so that a line's
// arguments are evaluated whenever its level is enabled, whatever sinks there are (some callers compute
// as they log); the formatting is what a line nobody takes is spared.
bool PVLogTypeTaken(PVLogRef log, PVLogType type);
void PVLogSetMinimumType(PVLogType type);
PVLogType PVLogMinimumType();
void PVLogEnableCategory(const char* subsystem, const char* category, PVLogType minimum);

void PVLogWithFormat(PVLogRef log, PVLogType type, const char* format, ...);
void PVLogWithFormatV(PVLogRef log, PVLogType type, const char* format, va_list args);

// Renders a format with its annotations; the legacy log uses the same rules.
std::string PVLogFormatV(const char* format, va_list args, bool showPrivate);
std::string PVLogFormat(bool showPrivate, const char* format, ...);

// Text from outside (a peer's message name, say) as a line carries it: up to limit bytes, cut on a
// character's boundary, and then "... (cut, <n> bytes)" with its whole length, so that a peer cannot make
// one line take the log's room.
constexpr size_t kPVLogOutsideTextLimit = 256;
std::string PVLogBoundedText(std::string_view text, size_t limit = kPVLogOutsideTextLimit);

// The lines a peer causes. While a thread handles a peer's event inside a PVLogPeerScope, the default,
// error and fault lines it logs (not those a sink logs) count against one budget per sending user, for a
// peer of another user than ours, or per process, for a peer of our own user: kPVLogPeerBurst lines at
// once, then kPVLogPeerLinesPerSecond a second. A line past it is left out and counted; at most once a
// second, at the budget's next line or a scope's end, "left out <n> lines about the messages of user
// <uid> (the last from pid <pid>)" (or "... of pid <pid>") says how many. So no number of connections,
// or of processes of one user, can make the log take more than that from them.
// Work the handling starts elsewhere (queued, synced, a timer or run-loop source for soon) is the same
// peer's for kPVLogPeerCarriedHops hops (PVLogPeerCarry.h; it replaces kPVLogPeerHops); work further on,
// or for later (a timer for a second or more on), is the daemon's own.
struct PVLogPeer {
    bool byUser = false;    // one budget for every process of the user
    uint32_t uid = 0;
    int pid = 0;
    uint64_t startTime = 0; // tells a process from an earlier one of the same id
    int hops = 0;           // queue hops from the event
};
constexpr int kPVLogPeerBurst = 1024;
constexpr int kPVLogPeerLinesPerSecond = 8;
constexpr int kPVLogPeerHops = 4;
// The peer whose event the calling thread handles; null outside every scope.
const PVLogPeer* PVLogCurrentPeer();
class PVLogPeerScope {
public:
    explicit PVLogPeerScope(const PVLogPeer& peer);
    ~PVLogPeerScope();
    PVLogPeerScope(const PVLogPeerScope&) = delete;
    PVLogPeerScope& operator=(const PVLogPeerScope&) = delete;

    // Lines logged meanwhile are nobody's (a budget's own report, say).
    class Outside {
    public:
        Outside();
        ~Outside();
        Outside(const Outside&) = delete;
        Outside& operator=(const Outside&) = delete;

    private:
        const PVLogPeer* fSaved;
    };

private:
    PVLogPeer fPeer;
    const PVLogPeer* fPrevious;
};
// Tests: forgets every peer's budget.
void PVLogResetPeerBudgets();

// Private values are redacted unless this is on (read from a development setting under the root).
void PVLogSetShowPrivate(bool show);
bool PVLogShowPrivate();

struct PVLogRecord {
    std::string subsystem;
    std::string category;
    PVLogType type;
    std::string message;
    double absoluteTime; // seconds since 2001-01-01
};

// A destination for log records. write() runs on the logging thread, with no lock of the facade held,
// so a sink may log itself (such nested lines are dropped past a small depth); it must guard its own
// state against concurrent writers.
class PVLogSink {
public:
    virtual ~PVLogSink() = default;
    // The lowest level this sink takes from a handle: a line below it is not handed to the sink, and a
    // line that no sink takes is not formatted at all. Asked for every handle when the sink is added,
    // when a handle is created and after PVLogSinkSelectionChanged(), with the facade's lock held (so it
    // answers from the sink's own state and never logs), and again for each line. Every level by default.
    virtual PVLogType minimumType(PVLogRef log) const;
    virtual void write(const PVLogRecord& record) = 0;
    // Writes out what the sink holds back (the file sink's batch); nothing by default.
    virtual void flush();
};
// Tells the facade that an installed sink's minimumType() answers changed.
void PVLogSinkSelectionChanged();

// While no sink is installed, error and fault lines go to stderr so that nothing important is lost.
void PVLogAddSink(const std::shared_ptr<PVLogSink>& sink);
// A removed sink is flushed.
void PVLogRemoveSink(const std::shared_ptr<PVLogSink>& sink);
// Flushes every installed sink: what they hold back is in their files when it returns. The process's
// exit flushes too, and so does every error or fault line.
void PVLogFlush();
// Installs the stderr sink (used by the daemon in the foreground); a second call adds nothing.
void PVLogAddStderrSink();
// Adds a JSON-lines sink writing to path (created 0640, appended, never through a symlink); see
// PVLogCreateFileSink for rotateBytes.
bool PVLogAddFileSink(const std::string& path, uint64_t rotateBytes = 0);

// The sinks themselves, for callers that install and remove them on their own.
// stderr: one line per record: local time, subsystem, category, level, message (control characters
// escaped so that a message cannot fake further lines).
std::shared_ptr<PVLogSink> PVLogCreateStderrSink();
// JSON lines: {"time":<absolute time>,"subsystem":..,"category":..,"level":..,"message":..} per record.
// Null when the path cannot be opened as a regular file (the reason is logged as an error). With
// rotateBytes, a file that has grown past it is renamed to path + ".1" (replacing an older one) and a new
// file is begun at path, so the log keeps between one and two times rotateBytes of the latest lines.
// Lines are written in batches, each within a tenth of a second of its first line; an error or fault line
// is written at once, with the lines before it. A batch whose write is cut short (the disk full) is lost;
// the next starts on a line of its own with an error line saying how many records and bytes were lost.
std::shared_ptr<PVLogSink> PVLogCreateFileSink(const std::string& path, uint64_t rotateBytes = 0);

// "Debug", "Info", "Default", "Error", "Fault".
const char* PVLogTypeName(PVLogType type);

#define PVLOG_WITH_TYPE(log, type, ...)                                                                      \
    do {                                                                                                     \
        if (PVLogTypeEnabled((log), (type)))                                                                 \
            PVLogWithFormat((log), (type), __VA_ARGS__);                                                     \
    } while (0)
#define PVLOG_DEBUG(log, ...) PVLOG_WITH_TYPE(log, kPVLogTypeDebug, __VA_ARGS__)
#define PVLOG_INFO(log, ...) PVLOG_WITH_TYPE(log, kPVLogTypeInfo, __VA_ARGS__)
#define PVLOG_DEFAULT(log, ...) PVLOG_WITH_TYPE(log, kPVLogTypeDefault, __VA_ARGS__)
#define PVLOG_ERROR(log, ...) PVLOG_WITH_TYPE(log, kPVLogTypeError, __VA_ARGS__)
#define PVLOG_FAULT(log, ...) PVLOG_WITH_TYPE(log, kPVLogTypeFault, __VA_ARGS__)
