#pragma once
// QJFileDownload: downloads one file at a time from a URL into a local path and tells its owner, through a
// plain callback on the owner's silo, whether that worked. It is the download engine of the periodic file
// updater and of the tile managers (one downloader that may use cellular data, one that may not).
//
// The body is loaded by a URL session (Platform/Net) into a new file in the destination's directory and
// renamed over the destination only once complete, so the destination is either the old file or the
// whole new one. HTTPS only, verified; plain HTTP only to a loopback address when the setting
// "FileDownloadAllowLoopbackHTTP" is true (tests); bodies above "FileDownloadMaximumBytes" fail. The
// destination must be an absolute file path below the daemon's root.
//
// The owner calls it on its silo, where the completion runs too; cancelDownload may also come from
// another thread. At most one callback is delivered per started download, none once it was cancelled or
// replaced. Destroy it on its silo.
#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"
#include "Platform/Net/PVURLSession.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QJPowerAssertion;
class QJSilo;

class QJFileDownload {
public:
    using Callback = void (*)(QJFileDownload* download, bool success, void* context);

    static constexpr const char* kMaximumBytesSetting = "FileDownloadMaximumBytes";
    static constexpr const char* kAllowLoopbackHTTPSetting = "FileDownloadAllowLoopbackHTTP";
    // A PEM file of authorities trusted instead of the system's (a test or development server); only a
    // file below the root counts. Verification stays on.
    static constexpr const char* kTrustedCertificatesSetting = "FileDownloadTrustedCertificates";
    // The result code of a download whose file could not be put in place for an unknown reason.
    static constexpr int32_t kPersistUnknownError = 512;

    QJFileDownload(const std::shared_ptr<QJSilo>& silo, Callback callback, void* context);
    virtual ~QJFileDownload();
    QJFileDownload(const QJFileDownload&) = delete;
    QJFileDownload& operator=(const QJFileDownload&) = delete;

    // Starts loading url into destinationPath, with timeout seconds without progress allowed; a download
    // still running is dropped first (its callback never comes). False, with a fault logged, for a
    // timeout that is not positive, a malformed or non-HTTP URL, or a destination that is not an absolute
    // file path below the root.
    virtual bool startDownload(const std::string& url, const std::string& destinationPath, double timeout);
    // Stops the running download, if any; its callback never comes.
    virtual void cancelDownload();

    // Copied into each request; set it before starting. True at construction.
    void setAllowsCellularAccess(bool allows) { fAllowsCellular = allows; }
    bool allowsCellularAccess() const { return fAllowsCellular; }
    // Keep the device awake while a started transfer runs: a power assertion "QJHttpRequest" (dropped by
    // the platform after three times the transfer's timeout) held until it completes or is cancelled.
    // Read at each start; false at construction.
    void setHoldsPowerAssertion(bool holds) { fHoldsPowerAssertion = holds; }
    bool holdsPowerAssertion() const { return fHoldsPowerAssertion; }
    // 0 after a success, else the code of the last failure: a URL-loading error code, the mapped HTTP
    // status, or a file error code when the file could not be put in place.
    int32_t resultCode() const;
    bool isDownloading() const;

    // The result code of an HTTP status: 200 is 0; 401 and 407 kPVURLErrorUserAuthenticationRequired; 403
    // kPVURLErrorNoPermissionsToReadFile; 404 kPVURLErrorFileDoesNotExist; anything else -1.
    static int32_t resultCodeForStatus(long status);

private:
    void completed(const std::optional<std::string>& location,
                   const std::shared_ptr<const PVURLResponse>& response, const std::optional<PVError>& error,
                   const QJCallbackDropManager::WeakToken& token);
    // Drops the pending completion and lets the task go; fLock held.
    void resetLocked();

    QJCallbackDropManager fDropManager;
    const Callback fCallback;
    void* const fContext;
    std::atomic<bool> fAllowsCellular{true};
    std::atomic<bool> fHoldsPowerAssertion{false};
    std::shared_ptr<PVURLSession> fSession;

    mutable std::mutex fLock; // the task, the destination and the result code
    std::shared_ptr<PVURLSessionTask> fTask;
    std::optional<PVURL> fDestination;
    int32_t fResultCode = 0;
    std::unique_ptr<QJPowerAssertion> fPowerAssertion; // while a transfer runs, when asked for
};

// The delegate of every downloader's session: a redirection from "https" to "http" is refused (the task
// then ends with the response that asked for it); every other redirection is followed unchanged.
class QJFileDownloadTaskDelegate : public PVURLSessionTaskDelegate {
public:
    // The one instance, shared by all sessions.
    static const std::shared_ptr<QJFileDownloadTaskDelegate>& shared();
    static bool shouldFollowRedirection(const PVURLRequest& original, const PVURLRequest& redirected);

    void willPerformHTTPRedirection(PVURLSession& session, PVURLSessionTask& task,
                                    const PVURLResponse& response, const PVURLRequest& newRequest,
                                    RedirectionHandler completionHandler) override;
};
