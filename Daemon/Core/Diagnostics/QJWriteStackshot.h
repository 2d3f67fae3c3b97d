#pragma once
// QJWriteStackshot: asks the platform's crash-report support library, loaded on first use, to write a
// stack-snapshot report of the whole system or to file a simulated crash report of this process, each
// tagged with a message. Components call it when they meet data they must sanitize (the recorder
// databases), when a history query finds an inconsistency, and when diagnostics dump their logs. The
// process goes on in every case. Any thread.
#include <cstdint>
#include <sys/types.h>

// The exception code every report carries.
constexpr uint64_t kQJStackshotExceptionCode = 0xD1510C8D;

// The library and its two entry points (C names, found with dlsym); each returns non-zero on success.
constexpr const char* kQJCrashSupportLibrary = "libvantagedcrashsupport.so";
constexpr const char* kQJWriteStackshotReportSymbol = "QJWriteStackshotReport";
constexpr const char* kQJSimulateCrashSymbol = "QJSimulateCrash";
using QJWriteStackshotReportFunction = int (*)(const char* message, uint64_t exceptionCode);
using QJSimulateCrashFunction = int (*)(pid_t pid, uint64_t exceptionCode, const char* message);

void QJWriteStackshot(const char* message, bool simulateCrash);

// Loads the library when it is not loaded yet; a failure is logged and tried again at the next call.
void LoadCrashSupportIfNecessary();

// Tests: use these entry points as if they came from the library (both null: back to not loaded).
void QJSetCrashSupportForTesting(QJWriteStackshotReportFunction writeReport,
                                 QJSimulateCrashFunction simulate);
