/*
 * Decides whether activity collection is on and, while it is, hands the log file to diagnostic
 * submission from a repeating timer. The constructor calls startExportTimerIfNeeded(), which reads
 * the settings, fixes the intervals and arms the timer. Each firing runs exportCheck(), which
 * compares the stored export time with the clock and, when an export is due, has the submission
 * function call writeExport() with a descriptor to fill. The export time in the daemon cache links
 * one firing to the next, so the order of copying, removing the file and storing the time matters.
 */
#include "Daemon/Motion/Utilities/QJActivityDbExportAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Prefs/PVFitnessLifestylePreferences.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QJActivityDbExportAdapter::QJActivityDbExportAdapter(std::string name, QJSiloRef silo, std::string path,
                                                     std::shared_ptr<const QJMotionSettings> settings)
    : fName(std::move(name)), fSilo(std::move(silo)), fPath(std::move(path)),
      fSettings(settings ? std::move(settings) : QJMotionCore::getSettings()) {
    startExportTimerIfNeeded();
}

// The timer's handler holds a raw this, so the timer must be invalidated before the members are
// destroyed.
QJActivityDbExportAdapter::~QJActivityDbExportAdapter() {
    stopExportTimer();
}

int QJActivityDbExportAdapter::readIntValueForMotionPreferenceKey(const QJMotionSettings& settings,
                                                                  const char* key) {
    int64_t value = 0;
    if (settings.getInteger(key, value))
        return int(value);
    std::string text;
    if (settings.getString(key, text)) {
        // strtol reports overflow through errno and leaves it alone on success, so a stale value
        // from an earlier call would make a good number read as 0.
        errno = 0;
        char* end = nullptr;
        const long parsed = std::strtol(text.c_str(), &end, 10);
        // A leading number is enough: "300" and "300 s" both give 300, while "abc", empty text or
        // a value outside 32 bits gives 0.
        return end != text.c_str() && errno == 0 && parsed >= INT32_MIN && parsed <= INT32_MAX ? int(parsed) : 0;
    }
    // Reached only when the key is neither an integer nor text; a key present with another type
    // gives 0 without this log line.
    if (!settings.contains(key))
        PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger %{public}s is not set", key);
    return 0;
}

bool QJActivityDbExportAdapter::checkExportEnabled(const QJMotionSettings& settings) {
    if (!QJPlatformInfo::isInternalBuild())
        return false;
    if (const std::optional<bool> managed = PVFitnessLifestylePreferences::managedDataCollectionEnabled()) {
        PVLOG_DEFAULT(QJMotionLogHandle(),
                      "QJActivityLogger managed should enable data collection setting is %{public}d.",
                      int(*managed));
        return *managed;
    }
    bool result = false;
    // An explicit user value of false wins even over positive intervals, which are not read in
    // that case.
    if (const std::optional<bool> user = PVFitnessLifestylePreferences::dataCollectionEnabled()) {
        result = *user;
    } else {
        PVLOG_DEFAULT(QJMotionLogHandle(),
                      "#Warning QJActivityLogger Failed to get data collections enabled setting. It may "
                      "not have been set yet.");
        const int interval = readIntValueForMotionPreferenceKey(settings, kExportIntervalKey);
        const int timerInterval = readIntValueForMotionPreferenceKey(settings, kExportTimerIntervalKey);
        // Both must be positive: 864000 with an unset timer interval, which reads as 0, leaves
        // collection off.
        result = interval > 0 && timerInterval > 0;
        if (!result)
            PVLOG_DEFAULT(QJMotionLogHandle(),
                          "QJActivityLogger exporting is disabled MotionMetricsExportInterval, %d, "
                          "MotionMetricsExportTimerInterval, %d",
                          interval, timerInterval);
    }
    PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger should enable data collection is %{public}d.",
                  int(result));
    return result;
}

// Can be called with no timer running; the destructor and both the disabling and the starting path
// rely on that.
void QJActivityDbExportAdapter::stopExportTimer() {
    if (fTimer)
        fTimer->invalidate();
    fTimer.reset();
    // The drop was the stopped timer's; a later start decides it again from the intervals it reads.
    fClearAtFirstFiring = false;
}

void QJActivityDbExportAdapter::startExportTimerIfNeeded() {
    if (!checkExportEnabled(*fSettings)) {
        PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger exporting %{public}s is disabled ",
                      fName.c_str());
        stopExportTimer();
        fEnabled = false;
        return;
    }
    if (fEnabled) {
        PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger exporting %{public}s is already enabled ",
                      fName.c_str());
        return;
    }
    // Must come before the interval checks below, because it resets fClearAtFirstFiring, which
    // they may set again.
    stopExportTimer();
    const std::string key = lastExportKey();
    int interval = readIntValueForMotionPreferenceKey(*fSettings, kExportIntervalKey);
    int timerInterval = readIntValueForMotionPreferenceKey(*fSettings, kExportTimerIntervalKey);
    QJDaemonCache* cache = QJDaemonCache::instance();
    // Non-positive intervals get this far when the managed or user switch enabled collection,
    // since that path never looks at them. Each one is then replaced by the 10-day default.
    if (interval <= 0) {
        if (cache)
            cache->clear(key.c_str(), -1);
        fClearAtFirstFiring = true;
        interval = kDefaultInterval;
    }
    if (timerInterval <= 0) {
        if (cache)
            cache->clear(key.c_str(), -1);
        fClearAtFirstFiring = true;
        timerInterval = kDefaultInterval;
    } else if (timerInterval < kMinimumTimerInterval) {
        timerInterval = kMinimumTimerInterval;
    }
    fEnabled = true;
    PVLOG_DEFAULT(QJMotionLogHandle(),
                  "QJActivityLogger exporting %{public}s: MotionMetricsExportTimerInterval = %d, "
                  "MotionMetricsExportInterval = %d",
                  fName.c_str(), timerInterval, interval);
    fTimer = fSilo->newTimer();
    // The key and both intervals are captured by value, so a later settings change reaches the
    // checks only after the timer has been stopped and started again.
    fTimer->setHandler([this, key, interval, timerInterval] { exportCheck(key, interval, timerInterval); });
    PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger exporting timer enabled ");
    fTimer->setNextFireTime(0, kFiringInterval); // the first check at once
}

void QJActivityDbExportAdapter::exportCheck(const std::string& key, int interval, int timerInterval) {
    const double now = PVAbsoluteTimeGetCurrent();
    QJDaemonCache* cache = QJDaemonCache::instance();
    if (fClearAtFirstFiring) {
        // The cache of a protected file may be read only after the start cleared the time (at the first
        // unlock): the start's clearing holds for the first firing whatever came in meanwhile.
        fClearAtFirstFiring = false;
        if (cache)
            cache->clear(key.c_str(), -1);
    }
    // Stands in when no time is stored. With both intervals at 864000, last + timerInterval equals
    // now, so the first check goes on to export at once.
    double last = now - interval;
    if (cache && cache->get(key.c_str(), last) && last > now) {
        // The clock went back: the export counts from now rather than never coming.
        last = now;
        cache->set(key.c_str(), now);
    }
    // Strictly less, so an export exactly timerInterval old is due: with last 1000 and an interval
    // of 300, 1299 skips and 1300 dumps. After the clock correction above this firing skips, as
    // timerInterval is at least 300.
    const bool skipping = now < last + timerInterval;
    PVLOG_DEFAULT(QJMotionLogHandle(),
                  "QJActivityLogger exporting %{public}s is %f, currentTime is %f, next dumping time is %f, "
                  "%{public}s",
                  key.c_str(), last, now, last + timerInterval, skipping ? "Skipping" : "Dumping");
    if (skipping)
        return;
    // Without a file there is nothing to hand over: an empty submission log every firing would pile up
    // while nothing is collected.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at fPath fails the regular-file test, in
    // line with the O_NOFOLLOW in writeExport().
    if (::lstat(fPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger cannot open source file %{public}s ",
                      fPath.c_str());
        return;
    }
    PVLOG_DEFAULT(QJMotionLogHandle(),
                  "QJActivityLogger exporting %{public}s metrics for diagnostic submission", fName.c_str());
    if (!fSubmissionResolved) {
        // Looked up by name at the first export and kept.
        fSubmissionResolved = true;
        fCreateForSubmission = reinterpret_cast<PVDiagnosticLog::CreateForSubmissionFunction>(
            const_cast<void*>(PVDiagnosticLog::lookup(PVDiagnosticLog::kCreateForSubmissionSymbol)));
        // The symbol is the address of a string pointer, not of the characters, hence the extra
        // dereference and the null check before it.
        if (auto type = static_cast<const char* const*>(
                PVDiagnosticLog::lookup(PVDiagnosticLog::kMotionStateProblemTypeSymbol)))
            fProblemType = *type;
    }
    if (!fCreateForSubmission || !fProblemType) {
        PVLOG_ERROR(QJMotionLogHandle(),
                    "#Warning QJActivityLogger diagnostic log submission is unavailable");
        return;
    }
    // The lambda passes no result back, so created says nothing about the copy; that outcome shows
    // in writeExport()'s log lines and in whether the time was stored. The time handed over is the
    // one read at the start of the firing.
    const bool created = fCreateForSubmission(fProblemType, "JXActivityLog", nullptr,
                                         [this, key, now](int fd) { writeExport(fd, key, now); });
    if (created)
        PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger exported %{public}s", fName.c_str());
    else
        PVLOG_ERROR(QJMotionLogHandle(),
                    "#Warning QJActivityLogger could not create the diagnostic log of %{public}s",
                    fName.c_str());
}

// Copies, unlinks and then stores the time, returning at the first step that fails so that the
// later ones do not run.
bool QJActivityDbExportAdapter::writeExport(int fd, const std::string& key, double now) {
    const int source = ::open(fPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) {
        PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger cannot open source file %{public}s ",
                      fPath.c_str());
        return false;
    }
    char buffer[1000];
    bool copied = true;
    for (;;) {
        const ssize_t n = ::read(source, buffer, sizeof buffer);
        // A read interrupted by a signal moved no data, so it is repeated rather than counted as a
        // failed copy.
        if (n < 0 && errno == EINTR)
            continue;
        // End of file is the only way out of the loop that leaves copied true, and so the only one
        // that lets the file be removed.
        if (n == 0)
            break;
        if (n < 0 || !PVWriteAll(fd, buffer, size_t(n))) {
            copied = false;
            break;
        }
    }
    ::close(source);
    if (!copied) {
        // The file stays for the next firing.
        PVLOG_ERROR(QJMotionLogHandle(), "QJActivityLogger cannot copy %{public}s: %{public}s", fPath.c_str(),
                    std::strerror(errno));
        return false;
    }
    // When removal fails no time is stored, so the next firing finds the export still due and
    // submits the same contents again.
    if (::unlink(fPath.c_str()) != 0) {
        PVLOG_ERROR(QJMotionLogHandle(), "QJActivityLogger cannot unlink file %{public}s ", fPath.c_str());
        return false;
    }
    // Comes last because a time stored earlier would hold back the retry of a failed export for a
    // whole timerInterval. Without a cache the export still counts as done, but the next firing
    // has no stored time to go by.
    if (QJDaemonCache* cache = QJDaemonCache::instance())
        cache->set(key.c_str(), now);
    return true;
}
