/*
 * Finds two C entry points in a shared library at run time and hands each report to one of them.
 * QJWriteStackshot starts the load, copies both pointers under gMutex and calls through its
 * copies, so the lock is not held while a report is made. A failed load or a missing entry point
 * ends in the log; nothing is returned to the caller.
 */
#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Process/PVProcess.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace {

PVLogRef utilityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}

// Guarded so that a first use from two silos at once loads once.
std::mutex gMutex;
bool gLoaded = false;
QJWriteStackshotReportFunction gWriteReport = nullptr;
QJSimulateCrashFunction gSimulateCrash = nullptr;

} // namespace

void LoadCrashSupportIfNecessary() {
    std::lock_guard<std::mutex> guard(gMutex);
    if (gLoaded)
        return;
    void* library = dlopen(kQJCrashSupportLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        QJ_COMMON_LOG(utilityLog(), kPVLogTypeFault, 0,
                      "Could not load the crash-report support framework (%{public}s)",
                      reason ? reason : "no reason given");
        return;
    }
    // Set before the lookups: a library that opens but lacks an entry point counts as loaded and
    // is not opened again. The missing pointer stays null, and each report that needs it logs that
    // and returns.
    gLoaded = true;
    gWriteReport =
        reinterpret_cast<QJWriteStackshotReportFunction>(dlsym(library, kQJWriteStackshotReportSymbol));
    gSimulateCrash = reinterpret_cast<QJSimulateCrashFunction>(dlsym(library, kQJSimulateCrashSymbol));
    if (!gWriteReport)
        QJ_COMMON_LOG(utilityLog(), kPVLogTypeFault, 0, "QJWriteStackshotReport is NULL");
    if (!gSimulateCrash)
        QJ_COMMON_LOG(utilityLog(), kPVLogTypeFault, 0, "QJSimulateCrash is NULL");
}

void QJSetCrashSupportForTesting(QJWriteStackshotReportFunction writeReport,
                                 QJSimulateCrashFunction simulate) {
    std::lock_guard<std::mutex> guard(gMutex);
    // One entry point is enough to count as loaded, which keeps dlopen out and leaves the other
    // one null.
    gLoaded = writeReport || simulate;
    gWriteReport = writeReport;
    gSimulateCrash = simulate;
}

void QJWriteStackshot(const char* message, bool simulateCrash) {
    // Called before the lock below is taken, since it locks gMutex itself and one thread may not
    // lock a std::mutex twice.
    LoadCrashSupportIfNecessary();
    QJWriteStackshotReportFunction writeReport;
    QJSimulateCrashFunction simulate;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        writeReport = gWriteReport;
        simulate = gSimulateCrash;
    }
    const std::string text = message ? message : "";
    if (simulateCrash) {
        if (!simulate) {
            QJ_COMMON_LOG(utilityLog(), kPVLogTypeFault, 0, "QJSimulateCrash is NULL");
            return;
        }
        if (simulate(PVProcess::pid(), kQJStackshotExceptionCode, text.c_str()))
            QJ_COMMON_LOG(utilityLog(), kPVLogTypeDebug, 2, "Simulated a crash");
        else
            QJ_COMMON_LOG(utilityLog(), kPVLogTypeDefault, 2, "#Warning Failed to simulate a crash");
        return;
    }
    if (!writeReport) {
        QJ_COMMON_LOG(utilityLog(), kPVLogTypeFault, 0, "QJWriteStackshotReport is NULL");
        return;
    }
    if (writeReport(text.c_str(), kQJStackshotExceptionCode))
        QJ_COMMON_LOG(utilityLog(), kPVLogTypeDebug, 2, "Wrote a stackshot");
    else
        QJ_COMMON_LOG(utilityLog(), kPVLogTypeDefault, 2, "#Warning Failed to write a stackshot");
}
