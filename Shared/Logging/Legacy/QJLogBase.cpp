// The shared part of the daemon's rotating logs, and the helpers of QJLogInternal.h.
#include "Daemon/Core/Settings/QJPreferences.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVStringFormat.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Logging/Legacy/QJLogInternal.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kDumpDiagnosticsNotification = "com.veltrix.vantaged.DumpDiagnostics";
// The platform's crash-report folder, where its diagnostic collection picks the dumps up.
constexpr const char* kCrashReportFolder = "CrashReporter";
constexpr size_t kCopyBlockSize = 1024;

std::string mobileHome() {
    PVAccount account;
    if (!PVAccounts::lookup(PVAccounts::kMobile, account))
        return PVRoot::path("/var/mobile");
    return account.homeDirectory;
}

} // namespace

// ---- helpers ----

PVLogRef QJLogInternal::systemLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "QJLog");
    return log;
}

void QJLogInternal::notice(bool error, const char* severity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = PVStringWithFormatV(format, args);
    va_end(args);
    PVLogWithFormat(systemLog(), error ? kPVLogTypeError : kPVLogTypeDefault,
                    "%{public}s,%{public}s,%{public}s", severity, "QJLog", text.c_str());
}

bool QJLogInternal::makeDirectory(const std::string& directory) {
    std::string error;
    if (PVRoot::makeDirectories(directory, 0700, &error))
        return true;
    notice(true, "ERROR", "could not create log directory %s: %s", directory.c_str(), error.c_str());
    return false;
}

FILE* QJLogInternal::openForAppend(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // The stream's position then counts the bytes already in the file (the rotation check reads it).
    lseek(fd, 0, SEEK_END);
    FILE* file = fdopen(fd, "a");
    if (!file) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

bool QJLogInternal::isRegularFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool QJLogInternal::isDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool QJLogInternal::exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool QJLogInternal::mobileIsCurrentUser() {
    PVAccount account;
    return PVAccounts::lookup(PVAccounts::kMobile, account) && account.uid == geteuid();
}

bool QJLogInternal::moveWithoutReplacing(const std::string& from, const std::string& to) {
    if (exists(to)) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

// ---- directories ----

std::string QJCommonGetCrashLogDirectory() {
    return mobileHome() + "/Library/Logs/" + kCrashReportFolder;
}

std::string QJCommonGetSystemCrashLogDirectory() {
    return PVRoot::path(std::string("/Library/Logs/") + kCrashReportFolder);
}

std::string QJCommonGetMobileCachesDirectory() {
    return mobileHome() + "/Library/Caches";
}

bool QJStringHasPrefix(const char* name, const char* prefix) {
    return name && prefix && strncmp(name, prefix, strlen(prefix)) == 0;
}

bool QJStringHasSuffix(const char* name, const char* suffix) {
    if (!name || !suffix)
        return false;
    const size_t n = strlen(name), s = strlen(suffix);
    return n >= s && strcmp(name + n - s, suffix) == 0;
}

bool QJLogIsLegacySorrelValid(int value) {
    return value >= kQJLogLegacySorrelLowerBound && value < kQJLogLegacySorrelUpperBound;
}

// ---- QJLogBase ----

struct QJLogBase::DumpObserver {
    std::mutex mutex;
    QJLogBase* log = nullptr;
    PVNotifyToken token = kPVNotifyTokenNone;
};

QJLogBase::QJLogBase(std::string extension)
    : fExtension(std::move(extension)), fDumpObserver(std::make_shared<DumpObserver>()) {
    fDumpObserver->log = this;
    std::weak_ptr<DumpObserver> weak = fDumpObserver;
    // Run on the posting thread: the internal service replies to a dump request only once the files are
    // in the crash-report directory, where the caller goes to collect them.
    fDumpObserver->token =
        PVNotify::observeImmediately(kDumpDiagnosticsNotification, [weak](PVNotifyToken) {
            std::shared_ptr<DumpObserver> observer = weak.lock();
            if (!observer)
                return;
            std::lock_guard<std::mutex> lock(observer->mutex);
            if (observer->log)
                observer->log->dumpLog();
        });
}

QJLogBase::~QJLogBase() {
    stopObservingDiagnostics();
    MutexLock lock(fMutex);
    fSettingsClient.reset();
    fSettings.reset();
}

void QJLogBase::stopObservingDiagnostics() {
    if (!fDumpObserver)
        return;
    PVNotify::cancel(fDumpObserver->token);
    // Waits for a dump that is running now.
    std::lock_guard<std::mutex> lock(fDumpObserver->mutex);
    fDumpObserver->log = nullptr;
}

void QJLogBase::setSettings(const QJSettings& settings, std::shared_ptr<QJIntersiloUniverse> universe) {
    {
        MutexLock lock(fMutex);
        fSettingsClient.reset();
        fSettings = std::make_shared<QJSettings>(settings);
        if (!universe)
            universe = QJIntersiloUniverse::newSharedVendorUniverse(QJSilo::main());
        fSettingsClient =
            QJBasaltNotifier_Type::Client::create(&QJLogBase::onSettingsNotification, this, universe);
        fSettingsClient->registerForNotification(QJBasaltNotifier_Type::kDaemonSettingsChanged);
        applySettings();
    }
    finishDumps();
}

void QJLogBase::onSettingsNotification(int, const QJBasaltNotifier_Type::Notification& notification,
                                       const QJBasaltNotifier_Type::NotificationData&, void* context) {
    auto* self = static_cast<QJLogBase*>(context);
    if (notification != QJBasaltNotifier_Type::kDaemonSettingsChanged) {
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeError, 0,
                      "received unexpected basalt notification");
        return;
    }
    {
        MutexLock lock(self->fMutex);
        if (!self->fSettings)
            return;
        self->fSettings->synchronize();
        self->applySettings();
    }
    self->finishDumps();
}

void QJLogBase::applySettings() {
    MutexLock lock(fMutex);
    if (!fSettings)
        return;
    bool dumpOnUnload = false;
    fSettings->getExact("LogDumpOnUnload", dumpOnUnload);
    if (fDumpOnUnload && !dumpOnUnload)
        dumpLog();
    fDumpOnUnload = dumpOnUnload;

    fSettings->getExact("LogFileRotationSize", fRotationSize);
    fSettings->getExact("LogFileStorageCount", fStorageCount);

    readSettings();

    bool dumpOnLoad = false;
    fSettings->getExact("LogDumpOnLoad", dumpOnLoad);
    if (!fDumpOnLoad && dumpOnLoad)
        dumpLog();
    fDumpOnLoad = dumpOnLoad;
}

bool QJLogBase::copyLastLog() {
    MutexLock lock(fMutex);
    if (fCurrentPath.empty() || !QJLogInternal::isRegularFile(fCurrentPath))
        return true;
    flushFile();
    const int in = open(fCurrentPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        if (in >= 0)
            close(in);
        QJLogInternal::notice(false, "NOTICE", "failed to open %s", fCurrentPath.c_str());
        return false;
    }
    const off_t size = st.st_size;
    QJLogInternal::makeDirectory(QJCommonGetCrashLogDirectory());
    const std::string target = makeDumpPath();
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (out < 0) {
        close(in);
        QJLogInternal::notice(false, "NOTICE", "failed to open %s", target.c_str());
        return false;
    }
    char block[kCopyBlockSize];
    off_t written = 0;
    while (true) {
        const ssize_t n = read(in, block, sizeof block);
        if (n <= 0)
            break;
        const ssize_t w = write(out, block, size_t(n));
        if (w <= 0)
            break;
        written += w;
        if (w < n)
            break;
    }
    close(in);
    fsync(out);
    close(out);
    QJCommonChownToMobileUser(target.c_str());
    return written == size;
}

std::string QJLogBase::makeTimestampedPath(const std::string& directory, const std::string& prefix,
                                           const std::string& extension, PVAbsoluteTime date) {
    return directory + "/" + prefix + "_" + QJLogFormatDate(date) + extension;
}

std::string QJLogBase::makeDumpPath() {
    MutexLock lock(fMutex);
    return QJLogMakeUniquePath(QJCommonGetCrashLogDirectory(), fPrefix, fExtension,
                               PVAbsoluteTimeGetCurrent(), &fDumpNames);
}

std::string QJLogBase::makeSystemDumpPath(const std::string& name, const std::string& extension,
                                          PVAbsoluteTime date) {
    return QJLogMakeUniquePath(QJCommonGetSystemCrashLogDirectory(), name, extension, date);
}

int32_t QJLogBase::rotationSize() {
    MutexLock lock(fMutex);
    return fRotationSize;
}

int32_t QJLogBase::storageCount() {
    MutexLock lock(fMutex);
    return fStorageCount;
}

std::string QJLogBase::directory() {
    MutexLock lock(fMutex);
    return fDirectory;
}

std::string QJLogBase::prefix() {
    MutexLock lock(fMutex);
    return fPrefix;
}

std::string QJLogBase::currentPath() {
    MutexLock lock(fMutex);
    return fCurrentPath;
}
