#pragma once
// The legacy-log gate of the common helpers: every diagnostic line of the daemon goes to the unified log
// and, when QJCommonLogIsEnabled lets it, the same text followed by "\n" to the legacy log through
// QJCommonLogWrite (category "Generic", the writing function's signature). Until the legacy log installs
// its hooks (QJCommonSetLegacyLogHooks), the gate answers false and writes go nowhere.
//
// Any thread. The gate reads the installed hooks without a lock (it runs before every line); the hooks
// take the legacy log's own lock where they need one.
#include "Platform/Log/PVLog.h"

#include <cstdarg>
#include <cstddef>

// The category numbers of QJCommonLogIsEnabled; every caller of the daemon passes Generic.
enum : int {
    kQJCommonLogCategoryGeneric = 55,
    kQJCommonLogCategoryDirect = 56,
    kQJCommonLogCategoryLocation = 57,
    kQJCommonLogCategorySensor = 58,
    kQJCommonLogCategoryFence = 59,
};

// Legacy levels: 0 "ERROR", 1 "WARNING", 2 "STATUS", 3 "INFO", 4 and 5 "VERBOSE".
const char* QJCommonLogLevelName(int level);
// 56 "Direct", 57 "LOCATION", 58 "SENSOR", 59 "FENCE", anything else "Generic".
const char* QJCommonLogCategoryName(int category);

bool QJCommonLogIsEnabled(int category, int level);
// mirrored: the text also went to the unified log (every caller passes 1). convert: the format holds
// unified-log annotations to rewrite into printf form first (every caller passes 1); such a format is
// cut to kQJCommonLogFormatCapacity - 1 bytes.
void QJCommonLogWrite(const char* category, int mirrored, int convert, int level, const char* signature,
                      const char* format, ...);
void QJCommonLogWriteV(const char* category, int mirrored, int convert, int level, const char* signature,
                       const char* format, va_list args);
void QJCommonLogFlush();
bool QJCommonLogShowUIEnabled();
bool QJCommonLogIsCoordinateDetailAllowed();

constexpr size_t kQJCommonLogFormatCapacity = 1628;

// Where the legacy log plugs in. Every member may be null. The table must outlive every caller (a
// static of the legacy log); installing null detaches it.
struct QJCommonLegacyLogHooks {
    // Whether a line of level would be written by the file, buffer or console output; no lock.
    bool (*isEnabled)(const char* categoryName, int level);
    // Rewrites the unified-log specifiers of a format in place (the buffer holds capacity bytes).
    void (*convertFormat)(char* format, size_t capacity);
    void (*write)(const char* category, int mirrored, int level, const char* signature, const char* format,
                  va_list args);
    void (*flush)();
    bool (*showUIEnabled)();
    bool (*coordinateDetailAllowed)();
};
void QJCommonSetLegacyLogHooks(const QJCommonLegacyLogHooks* hooks);

// The unified-log handles of the helpers: subsystem "com.veltrix.vantaged.Legacy", categories
// "Generic_deprecated" and "Direct_deprecated".
PVLogRef QJCommonLogGenericHandle();
PVLogRef QJCommonLogDirectHandle();

// The two channels of one line, for the macros below: the arguments were evaluated once, by the call,
// and each channel that takes the line formats them (legacyFormat is format followed by "\n").
template <class... Args>
void QJCommonLogLine(PVLogRef handle, PVLogType type, bool unified, int legacyLevel, bool legacy,
                     const char* signature, const char* format, const char* legacyFormat, Args... args) {
    if (unified)
        PVLogWithFormat(handle, type, format, args...);
    if (legacy)
        QJCommonLogWrite("Generic", 1, 1, legacyLevel, signature, legacyFormat, args...);
}
template <class Gate, class... Args>
void QJCommonLogLineOnChange(Gate& gate, PVLogRef handle, PVLogType type, int legacyLevel,
                             const char* signature, const char* format, const char* legacyFormat,
                             Args... args) {
    gate.log(handle, type, format, args...);
    if (QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, legacyLevel))
        QJCommonLogWrite("Generic", 1, 1, legacyLevel, signature, legacyFormat, args...);
}

// One diagnostic line to both channels: the unified log at type (when enabled) and, when the gate
// allows legacyLevel, the legacy log with "\n" appended. The arguments are evaluated once when either
// channel takes the line (some callers compute as they log), and not at all when neither does.
#define QJ_COMMON_LOG(handle, type, legacyLevel, format, ...)                                                \
    QJ_COMMON_LOG_SIGNED(__PRETTY_FUNCTION__, handle, type, legacyLevel, format __VA_OPT__(, ) __VA_ARGS__)

// The same with the legacy line's signature given instead of the writing function's own: for lines whose
// readers match them by the signature earlier daemons wrote, where the code that writes them now lives in
// a function of another name.
#define QJ_COMMON_LOG_SIGNED(signature, handle, type, legacyLevel, format, ...)                              \
    do {                                                                                                     \
        const PVLogRef qjLogHandle_ = (handle);                                                              \
        const PVLogType qjLogType_ = (type);                                                                 \
        const int qjLogLevel_ = (legacyLevel);                                                               \
        const bool qjLogUnified_ = PVLogTypeEnabled(qjLogHandle_, qjLogType_);                               \
        const bool qjLogLegacy_ = QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, qjLogLevel_);            \
        if (qjLogUnified_ || qjLogLegacy_)                                                                   \
            QJCommonLogLine(qjLogHandle_, qjLogType_, qjLogUnified_, qjLogLevel_, qjLogLegacy_, (signature), \
                            format, format "\n" __VA_OPT__(, ) __VA_ARGS__);                                 \
    } while (0)

// The same through a PVLogOnChange gate (Platform/Log/PVLogOnChange.h): the unified line is written at type
// when its text changed and at debug level while it repeats; the legacy log, which keeps every line of
// its own, gets each one. The arguments are evaluated once, as the gate's are.
#define QJ_COMMON_LOG_ON_CHANGE(gate, handle, type, legacyLevel, format, ...)                                \
    QJCommonLogLineOnChange((gate), (handle), (type), (legacyLevel), __PRETTY_FUNCTION__, format,            \
                            format "\n" __VA_OPT__(, ) __VA_ARGS__)

// The usual pairs: fault messages are legacy level 0, default, info and debug messages level 2.
#define QJ_LEGACY_FAULT(format, ...)                                                                         \
    QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_LEGACY_DEFAULT(format, ...)                                                                       \
    QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_LEGACY_INFO(format, ...)                                                                          \
    QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_LEGACY_DEBUG(format, ...)                                                                         \
    QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
