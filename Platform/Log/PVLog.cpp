#include "Platform/Log/PVLog.h"

#include <cstdio>

// Placeholder until the facade lands.
PVLogRef PVLogCreate(const char* subsystem, const char* category) { return new PVLog{subsystem, category}; }
bool PVLogTypeEnabled(PVLogRef, PVLogType type) { return type >= kPVLogTypeDefault; }
void PVLogWithFormat(PVLogRef log, PVLogType type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PVLogWithFormatV(log, type, format, ap);
    va_end(ap);
}
void PVLogWithFormatV(PVLogRef, PVLogType, const char* format, va_list) { fprintf(stderr, "%s\n", format); }
