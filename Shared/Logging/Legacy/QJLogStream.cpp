// JSON records written straight into the legacy log's current file.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Logging/QJJsonLogging.h"

#include <cstdio>

namespace QJ::Log {

// The log's mutex is taken through fLock here and kept for this object's whole life, so a record
// written in several pieces is not mixed with other lines.
logfile_streambuf::logfile_streambuf(QJLog& log) : fLog(log), fLock(log.mutex()) {}

// Members are destroyed after this body, so the flush and the rotation still run under fLock.
// Rotation waits until here so that a record is not split between two files.
logfile_streambuf::~logfile_streambuf() {
    if (fLog.fFile) {
        if (fLog.fFlushImmediately)
            fflush(fLog.fFile);
        fLog.rotateIfNeeded();
    }
}

std::streamsize logfile_streambuf::xsputn(const char* bytes, std::streamsize n) {
    if (!fLog.fFile || n <= 0)
        return n;
    // A short count from fwrite makes the ostream on top set its error state, whereas the missing
    // file above counts as success.
    return std::streamsize(fwrite(bytes, 1, size_t(n), fLog.fFile));
}

logfile_streambuf::int_type logfile_streambuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    if (fLog.fFile && fputc(traits_type::to_char_type(c), fLog.fFile) == EOF)
        return traits_type::eof();
    return c;
}

int logfile_streambuf::sync() {
    if (!fLog.fFile)
        return 0;
    return fflush(fLog.fFile) == 0 ? 0 : -1;
}

void writeJsonRecord(QJJsonObjectWriter& writer, int level, const char* category, const char* function,
                     double time, const char* message) {
    writer.add(
        "_lvl", QJCommonLogLevelName(level), "_ts",
        [time](QJJsonValueWriter& slot) {
            char text[64];
            // For 700000000.0 this gives "700000000.000", exactly 13 characters, and it goes out
            // unquoted as a JSON number.
            snprintf(text, sizeof text, "%13.3lf", time);
            slot.claim() << text;
        },
        "_cat", category, "_fn", function, "_msg", message);
}

} // namespace QJ::Log
