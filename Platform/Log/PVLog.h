#pragma once
// The unified-log facade: every diagnostic line of the daemon goes through here, tagged with a subsystem,
// a category and a level, and is handed to the installed sinks (stderr in the foreground, a JSON-lines
// file under the root, a capture in tests).
//
// Formats are printf formats with the platform's annotations in front of a conversion:
//   %{public}s      shown as is
//   %{private}s     shown as "<private>" unless private logging is enabled (a development setting)
//   %{public, location:escape_only}s   shown with control characters escaped
//   %{public}.0s    the usual precision rules apply (".0s" prints nothing; used to tag JSON keys)
// A conversion without an annotation is public for numbers and private for strings and pointers.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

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
};
using PVLogRef = const PVLog*;

PVLogRef PVLogCreate(const char* subsystem, const char* category);

// Debug and info lines are dropped unless enabled (globally or for one category).
bool PVLogTypeEnabled(PVLogRef log, PVLogType type);
void PVLogSetMinimumType(PVLogType type);
void PVLogEnableCategory(const char* subsystem, const char* category, PVLogType minimum);

void PVLogWithFormat(PVLogRef log, PVLogType type, const char* format, ...);
void PVLogWithFormatV(PVLogRef log, PVLogType type, const char* format, va_list args);

// Renders a format with its annotations; the legacy log uses the same rules.
std::string PVLogFormatV(const char* format, va_list args, bool showPrivate);
std::string PVLogFormat(bool showPrivate, const char* format, ...);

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

class PVLogSink {
public:
    virtual ~PVLogSink() = default;
    virtual void write(const PVLogRecord& record) = 0;
};

void PVLogAddSink(const std::shared_ptr<PVLogSink>& sink);
void PVLogRemoveSink(const std::shared_ptr<PVLogSink>& sink);
// Installs the stderr sink (used by the daemon in the foreground).
void PVLogAddStderrSink();
// Adds a JSON-lines sink writing to path (created 0640).
bool PVLogAddFileSink(const std::string& path);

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
