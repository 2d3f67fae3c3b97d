/*
 * Downloads one URL at a time into a file below the daemon's root and reports the outcome through
 * a result code and a callback. startDownload checks its input, drops a download still running and
 * starts a session task; completed turns the error or HTTP status into a code, renames the
 * temporary file onto the destination, resets the state and calls the owner. fLock guards the
 * task, destination and result code. Live tokens keep a completion from acting after its download
 * was cancelled or replaced. The sessions share one delegate, which refuses redirections from
 * https to http.
 */
#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/FileDownload/QJNetworkLog.h"

#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Net/PVPBRequester.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace {

std::string describe(const std::optional<PVError>& error) {
    if (!error)
        return "(none)";
    return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \"" +
           error->description + "\"";
}

// The returned pointer refers to the caller's storage, so that string must stay alive and
// unchanged while the pointer is in use. Without a response the result is null and storage is not
// touched.
const char* describe(const std::shared_ptr<const PVURLResponse>& response, std::string& storage) {
    if (!response)
        return nullptr;
    storage = response->description();
    return storage.c_str();
}

// The file error code of a failed rename (the platform's file-writing codes).
int32_t persistErrorCode(int error) {
    switch (error) {
    case 0:
        // Zero arrives here when the session delivered no file, so no rename was tried and there
        // is no system error to translate.
        return QJFileDownload::kPersistUnknownError;
    case ENOENT:
        return 4; // no such file
    case EACCES:
    case EPERM:
        return 513; // no permission to write
    case ENOSPC:
    case EDQUOT:
        return 640; // out of space
    case EROFS:
        return 642; // read-only volume
    default:
        return QJFileDownload::kPersistUnknownError;
    }
}

// An absolute path of a file (not a directory) below the daemon's root.
bool isAcceptableDestination(const std::string& path) {
    // The test for an empty path has to come first, because back() on an empty string is
    // undefined.
    if (path.empty() || path.back() == '/' || !PVRoot::contains(path))
        return false;
    // A path that does not exist yet passes, since lstat fails for it. lstat looks at a symbolic
    // link itself and not at its target, and the link itself is also what a rename would replace.
    struct stat st {};
    return !(lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

} // namespace

QJFileDownload::QJFileDownload(const std::shared_ptr<QJSilo>& silo, Callback callback, void* context)
    : fCallback(callback), fContext(context) {
    // The cast gives null for any other kind of silo, and the session needs the dispatch queue
    // that only this kind provides here.
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(silo);
    PV_ASSERT(dispatchSilo != nullptr);
    PVURLSessionConfiguration configuration = PVURLSessionConfiguration::defaultConfiguration();
    long long maximum = configuration.maximumDownloadBytes;
    bool loopback = false;
    QJDaemonSettings::instance()->getExact(kMaximumBytesSetting, maximum);
    QJDaemonSettings::instance()->getExact(kAllowLoopbackHTTPSetting, loopback);
    // A setting of zero or below does not mean unlimited: the session's default maximum stays in
    // force.
    if (maximum > 0)
        configuration.maximumDownloadBytes = maximum;
    configuration.allowsInsecureLoopback = loopback;
    std::string trusted;
    if (QJDaemonSettings::instance()->getExact(kTrustedCertificatesSetting, trusted) && !trusted.empty()) {
        // A refused path is logged and otherwise ignored, so the object is still usable, with the
        // configuration's own choice of certificates.
        if (PVPBRequester::isAcceptableLogPath(trusted))
            configuration.trustedCertificatesFile = trusted;
        else
            PVLOG_ERROR(QJNetworkLog(), "#filedownload %{public}s refused: not a file below the root",
                        kTrustedCertificatesSetting);
    }
    // The settings are read only in this constructor, so a later change affects only downloads
    // made with a new object.
    fSession =
        PVURLSession::create(configuration, QJFileDownloadTaskDelegate::shared(), dispatchSilo->queue());
}

// The completion handler holds a plain pointer to this object. Cancelling first ends the life of
// its token, so a completion that arrives later returns before it touches the object.
QJFileDownload::~QJFileDownload() {
    cancelDownload();
    fSession->invalidateAndCancel();
    fSession.reset();
}

int32_t QJFileDownload::resultCode() const {
    std::lock_guard lock(fLock);
    return fResultCode;
}

// The task is cleared before the owner's callback runs, so this is already false inside the
// callback.
bool QJFileDownload::isDownloading() const {
    std::lock_guard lock(fLock);
    return fTask != nullptr;
}

// Only 200 counts as success. Other 2xx codes such as 204 or 206 give -1, just as 500 does, and
// the downloaded body is then not moved to the destination.
int32_t QJFileDownload::resultCodeForStatus(long status) {
    switch (status) {
    case 200:
        return 0;
    case 401:
    case 407:
        return int32_t(kPVURLErrorUserAuthenticationRequired);
    case 403:
        return int32_t(kPVURLErrorNoPermissionsToReadFile);
    case 404:
        return int32_t(kPVURLErrorFileDoesNotExist);
    default:
        return -1;
    }
}

// A bad timeout or URL is refused before the lock is taken, so a running download continues. A bad
// destination is found only after the running download has been dropped. When the result is false
// the callback is not called for this request, so the caller must act on the return value.
bool QJFileDownload::startDownload(const std::string& url, const std::string& destinationPath,
                                   double timeout) {
    // Written as a negation so that NaN is refused too; a test for timeout <= 0 would let it
    // through.
    if (!(timeout > 0)) {
        PVLOG_FAULT(QJNetworkLog(),
                    "{\"msg%{public}.0s\":\"Ignoring new #filedownload request with invalid timeout\", "
                    "\"Timeout_s\":\"%{public}.09f\"}",
                    "", timeout);
        return false;
    }
    auto source = PVURL::create(url);
    if (!source) {
        PVLOG_FAULT(QJNetworkLog(),
                    "{\"msg%{public}.0s\":\"Ignoring new #filedownload request with invalid src string\", "
                    "\"URLString\":%{private, location:escape_only}s}",
                    "", url.c_str());
        return false;
    }
    auto request = PVURLRequest::create(*source);
    if (!request) {
        PVLOG_FAULT(QJNetworkLog(),
                    "{\"msg%{public}.0s\":\"Ignoring new #filedownload request with invalid src url\", "
                    "\"URL\":%{private, location:escape_only}@}",
                    "", source->absoluteString().c_str());
        return false;
    }
    request->setTimeoutInterval(timeout);
    request->setAllowsCellularAccess(fAllowsCellular);
    const std::string newRequest = request->description();

    std::lock_guard lock(fLock);
    if (fTask) {
        PVLOG_FAULT(QJNetworkLog(),
                    "{\"msg%{public}.0s\":\"Dropping uncancelled #filedownload to service new request\", "
                    "\"OriginalRequest\":%{private, location:escape_only}@, \"NewRequest\":%{private, "
                    "location:escape_only}@}",
                    "", fTask->originalRequest().description().c_str(), newRequest.c_str());
        // The replaced download ends silently: its token is dropped, so the owner gets no callback
        // for it.
        resetLocked();
    }
    // Clears the code of an earlier download. It also reads 0 while a download is running, so 0
    // means success only once the callback has reported it.
    fResultCode = 0;
    auto destination = PVURL::fileURL(destinationPath);
    if (!destination || !isAcceptableDestination(destinationPath)) {
        PVLOG_FAULT(QJNetworkLog(),
                    "{\"msg%{public}.0s\":\"Ignoring new #filedownload request with invalid dst string\", "
                    "\"NewRequest\":%{private, location:escape_only}@, \"LocalFileString\":%{private, "
                    "location:escape_only}s}",
                    "", newRequest.c_str(), destinationPath.c_str());
        return false;
    }
    fDestination = destination;
    // The temporary file goes into the destination's own directory because rename cannot move a
    // file between file systems; it would fail with EXDEV.
    const std::string directory = std::filesystem::path(destinationPath).parent_path().string();
    // The token must be taken after the reset above, which drops the callbacks of the previous
    // download; one taken earlier would already be dead.
    auto token = fDropManager.weakToken();
    fTask = fSession->downloadTask(
        *request, directory, [this, token](const auto& location, const auto& response, const auto& error) {
            // This check comes before any use of the object, which may be gone by now. completed
            // repeats it under the lock.
            if (QJCallbackDropManager::isLive(token))
                completed(location, response, error, token);
        });
    if (!fTask) {
        PVLOG_FAULT(QJNetworkLog(),
                    "{\"msg%{public}.0s\":\"Could not create task for #filedownload request\", "
                    "\"NewRequest\":%{private, location:escape_only}@, \"LocalFile\":%{private, "
                    "location:escape_only}@}",
                    "", newRequest.c_str(), destination->absoluteString().c_str());
        fDestination.reset();
        return false;
    }
    PVLOG_INFO(QJNetworkLog(),
               "{\"msg%{public}.0s\":\"Created task for #filedownload request\", \"NewRequest\":%{private, "
               "location:escape_only}@, \"LocalFile\":%{private, location:escape_only}@}",
               "", newRequest.c_str(), destination->absoluteString().c_str());
    if (fHoldsPowerAssertion) {
        // The assertion may last three times the request's timeout, so a timeout of 30 s gives 90
        // s. It normally ends earlier, when resetLocked releases it on completion or cancellation.
        fPowerAssertion = std::make_unique<QJPowerAssertion>("QJHttpRequest", this, 3 * timeout);
        fPowerAssertion->takePowerAssertion("QJHttpRequest");
    }
    // The task is started last, when destination, token and power assertion are in place. A
    // completion arriving at once on another thread still waits for fLock until this method
    // returns.
    fTask->resume();
    return true;
}

// May be called with no download running; the reset then finds no task to cancel. The result code
// keeps its value and the owner's callback is not called.
void QJFileDownload::cancelDownload() {
    std::lock_guard lock(fLock);
    if (fTask) {
        PVLOG_INFO(QJNetworkLog(),
                   "{\"msg%{public}.0s\":\"Cancelling task for #filedownload request\", "
                   "\"OriginalRequest\":%{private, location:escape_only}@}",
                   "", fTask->originalRequest().description().c_str());
    }
    resetLocked();
}

// The caller must hold fLock. The callbacks are dropped before the task is cancelled, so the
// completion caused by the cancellation finds a dead token and does nothing.
void QJFileDownload::resetLocked() {
    fDropManager.dropCallbacks();
    fDestination.reset();
    fPowerAssertion.reset();
    // Moving the pointer out leaves fTask null, so the object already counts as idle when cancel
    // is called.
    if (auto task = std::move(fTask))
        task->cancel();
}

// The first failure decides the code: a transport error wins over the HTTP status, and the rename
// is tried only if both are fine. With a 404, for example, the file already at the destination
// stays as it was.
void QJFileDownload::completed(const std::optional<std::string>& location,
                               const std::shared_ptr<const PVURLResponse>& response,
                               const std::optional<PVError>& error,
                               const QJCallbackDropManager::WeakToken& token) {
    int32_t code = 0;
    {
        // The lock covers only this block. The owner's callback below may call startDownload or
        // resultCode, which take the same lock.
        std::lock_guard lock(fLock);
        // Cancelled from another thread after the completion had passed its first check.
        if (!QJCallbackDropManager::isLive(token) || !fDestination)
            return;
        std::string responseText;
        const char* responseDescription = describe(response, responseText);
        const std::string localFile = fDestination->absoluteString();
        if (error) {
            PVLOG_DEFAULT(
                QJNetworkLog(),
                "{\"msg%{public}.0s\":\"Error on #filedownload task completion\", \"Response\":%{private, "
                "location:escape_only}@, \"LocalFile\":%{private, location:escape_only}@, "
                "\"Error\":%{private, location:escape_only}@}",
                "", responseDescription, localFile.c_str(), describe(error).c_str());
            code = int32_t(error->code);
        } else if (response && response->isHTTP()) {
            code = resultCodeForStatus(response->statusCode());
        }
        if (code == 0) {
            PVLOG_INFO(
                QJNetworkLog(),
                "{\"msg%{public}.0s\":\"#filedownload task completed successfully\", \"Response\":%{private, "
                "location:escape_only}@, \"LocalFile\":%{private, location:escape_only}@}",
                "", responseDescription, localFile.c_str());
            // The new file is in the destination's directory, so this replaces the old one in one step.
            if (!location || rename(location->c_str(), fDestination->path().c_str()) != 0) {
                // errno is saved at once, because building the strings and logging below may
                // overwrite it. Without a file it holds nothing relevant, so 0 is used.
                const int saved = location ? errno : 0;
                const std::string tempFile = location ? "file://" + *location : "";
                const std::string persistError = "Error Domain=" + std::string(kPVPOSIXErrorDomain) +
                                                 " Code=" + std::to_string(saved) + " \"" + strerror(saved) +
                                                 "\"";
                PVLOG_DEFAULT(
                    QJNetworkLog(),
                    "{\"msg%{public}.0s\":\"Error persisting file for completed #filedownload task\", "
                    "\"Response\":%{private, location:escape_only}@, \"LocalFile\":%{private, "
                    "location:escape_only}@, \"LostAndFile\":%{private, location:escape_only}@, "
                    "\"TempFile\":%{private, location:escape_only}@, \"Error\":%{private, "
                    "location:escape_only}@}",
                    "", responseDescription, localFile.c_str(), static_cast<const char*>(nullptr),
                    location ? tempFile.c_str() : static_cast<const char*>(nullptr), persistError.c_str());
                // A rename refused with EACCES, for example, is reported to the owner as 513.
                code = persistErrorCode(saved);
            }
        } else {
            PVLOG_DEFAULT(QJNetworkLog(),
                          "{\"msg%{public}.0s\":\"Protocol error on #filedownload task completion\", "
                          "\"Response\":%{private, location:escape_only}@, \"LocalFile\":%{private, "
                          "location:escape_only}@, \"ResultCode\":%{private}d}",
                          "", responseDescription, localFile.c_str(), code);
        }
        // Stored before the callback, so the owner can read the reason for a failure from inside
        // it.
        fResultCode = code;
        // Reset before the callback, so that a download the owner starts from it is not cancelled here.
        resetLocked();
    }
    // Nothing in this method uses the object after the call.
    if (fCallback)
        fCallback(this, code == 0, fContext);
}

// The static local is created on first use, once even when several threads arrive together, and
// then lives until the program ends.
const std::shared_ptr<QJFileDownloadTaskDelegate>& QJFileDownloadTaskDelegate::shared() {
    static const std::shared_ptr<QJFileDownloadTaskDelegate> delegate =
        std::make_shared<QJFileDownloadTaskDelegate>();
    return delegate;
}

// Only the step down from https to http is refused; http to https and changes of host within one
// scheme pass. The comparison uses the task's original request, so a chain that began with https
// cannot reach http through an intermediate https address.
bool QJFileDownloadTaskDelegate::shouldFollowRedirection(const PVURLRequest& original,
                                                         const PVURLRequest& redirected) {
    return !(original.url().scheme() == "https" && redirected.url().scheme() == "http");
}

void QJFileDownloadTaskDelegate::willPerformHTTPRedirection(PVURLSession&, PVURLSessionTask& task,
                                                            const PVURLResponse&,
                                                            const PVURLRequest& newRequest,
                                                            RedirectionHandler completionHandler) {
    // An empty decision tells the session not to follow the redirection. The handler is called
    // exactly once in either case.
    std::optional<PVURLRequest> decision;
    if (shouldFollowRedirection(task.originalRequest(), newRequest))
        decision.emplace(newRequest);
    completionHandler(std::move(decision));
}
