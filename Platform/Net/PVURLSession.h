#pragma once
// URL sessions: download tasks that load a URL into a temporary file and hand the outcome (file,
// response, error) to a completion on the session's delegate queue, upload tasks that POST a body with
// the request's headers and hand the response (its status) or the error to their completion there, and
// a task delegate that decides about HTTP redirections, also on that queue. An upload's answer body is
// read (under the same cap) and handed to the delegate's didReceiveData in pieces, in order, before the
// completion; the body bytes a load sent reach its didSendBodyData once the load ends.
//
// The loads of the whole process run on one worker thread over a libcurl multi handle. What a load may
// do is fixed here, not by the caller: HTTPS with certificate and host verification always on; plain
// HTTP only to a loopback address, and only in a session whose configuration allows it (tests); no
// proxy; the body is capped at the configuration's maximum; redirections are never followed without
// asking the delegate (no delegate: followed, under the same scheme rules, at most 16 in a row). The
// body goes to a new file (0600, never through a link) in the directory given for the task, so that the
// owner can rename it into place; the file is removed when the completion returns. A body shorter than
// its announced length is a failure (kPVURLErrorNetworkConnectionLost), not a file.
//
// The simulated reachability (PVNetSim.h) applies: with no path every load fails with
// kPVURLErrorNotConnectedToInternet, and a request that may not use the cellular radio fails with
// kPVURLErrorDataNotAllowed while only the cellular path is up.
//
// A load counts in PVActivity from resume() until its completion is queued (or it is cancelled), so
// that a test's drain waits for it.
//
// Sessions and tasks may be used from any thread. A cancelled task never starts its completion after
// cancel() has returned, whichever thread called it; a completion already running on the delegate queue
// when another thread cancels is not interrupted.
#include "Platform/Core/PVError.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/Net/PVURL.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct PVURLSessionConfiguration {
    // 64 MiB: far above any file the daemon keeps fresh, far below what would fill the disk.
    static constexpr long long kDefaultMaximumDownloadBytes = 64ll << 20;

    static PVURLSessionConfiguration defaultConfiguration() { return {}; }

    // A body beyond this many bytes fails with kPVURLErrorDataLengthExceedsMaximum (0 or less: the default).
    long long maximumDownloadBytes = kDefaultMaximumDownloadBytes;
    // Plain HTTP to a loopback address (tests against a local server); never to any other host.
    bool allowsInsecureLoopback = false;
    // A PEM file of the certificate authorities that this session trusts instead of the system's (a
    // test authority, or a development server's); verification stays on. Empty: the system's.
    std::string trustedCertificatesFile;
};

class PVURLSession;
class PVURLSessionTask;

// The delegate of a session's tasks. Its methods run on the session's delegate queue.
class PVURLSessionTaskDelegate {
public:
    // Called with the request to follow (possibly changed) or nullopt to refuse; a handler dropped without
    // being called refuses. Any thread may call it.
    using RedirectionHandler = PVFunction<void(std::optional<PVURLRequest> request)>;

    virtual ~PVURLSessionTaskDelegate() = default;
    // A response of the task asks to go to newRequest. Refused, the task completes with that response
    // (and its body) as if it were final. The default follows.
    virtual void willPerformHTTPRedirection(PVURLSession& session, PVURLSessionTask& task,
                                            const PVURLResponse& response, const PVURLRequest& newRequest,
                                            RedirectionHandler completionHandler);
    // An upload's answer bytes, as they came (never after the task was cancelled). The default drops them.
    virtual void didReceiveData(PVURLSession& session, PVURLSessionTask& task, const std::vector<uint8_t>& data);
    // An upload's body went out: bytesSent by the load that just ended, totalBytesSent by the task so far,
    // totalBytesExpectedToSend the body's length. The default does nothing.
    virtual void didSendBodyData(PVURLSession& session, PVURLSessionTask& task, int64_t bytesSent,
                                 int64_t totalBytesSent, int64_t totalBytesExpectedToSend);
};

class PVURLSession : public std::enable_shared_from_this<PVURLSession> {
    struct Passkey {};

public:
    // location: the downloaded file (valid until the completion returns), set only without error;
    // response: the last response, when one came; error: why the load failed.
    using DownloadCompletion = PVFunction<void(const std::optional<std::string>& location,
                                               const std::shared_ptr<const PVURLResponse>& response,
                                               const std::optional<PVError>& error)>;
    // response: the final response, when one came; error: why the upload failed.
    using UploadCompletion = PVFunction<void(const std::shared_ptr<const PVURLResponse>& response,
                                             const std::optional<PVError>& error)>;

    // delegate may be null; delegateQueue receives every completion and delegate call (must not be null).
    static std::shared_ptr<PVURLSession> create(const PVURLSessionConfiguration& configuration,
                                                std::shared_ptr<PVURLSessionTaskDelegate> delegate,
                                                PVDispatchQueueRef delegateQueue);
    PVURLSession(Passkey, const PVURLSessionConfiguration& configuration,
                 std::shared_ptr<PVURLSessionTaskDelegate> delegate, PVDispatchQueueRef delegateQueue);
    ~PVURLSession();
    PVURLSession(const PVURLSession&) = delete;
    PVURLSession& operator=(const PVURLSession&) = delete;

    // A suspended task that will write its body into directory (which must exist); null once the session
    // was invalidated or for an empty directory.
    std::shared_ptr<PVURLSessionTask> downloadTask(const PVURLRequest& request, const std::string& directory,
                                                   DownloadCompletion completion);
    // A suspended task that sends body with the request's method (POST when it was GET) and headers;
    // null once the session was invalidated.
    std::shared_ptr<PVURLSessionTask> uploadTask(const PVURLRequest& request, std::vector<uint8_t> body,
                                                 UploadCompletion completion);
    // The same with the body read from a file: a regular file (no link followed) of at most the session's
    // maximum bytes; null, with the reason in error, when it cannot be read or is larger, or once the
    // session was invalidated.
    std::shared_ptr<PVURLSessionTask> uploadTaskFromFile(const PVURLRequest& request, const std::string& path,
                                                         UploadCompletion completion, std::string* error = nullptr);
    // Cancels every task and releases the delegate; later tasks are refused.
    void invalidateAndCancel();
    bool isInvalidated() const;

    const PVURLSessionConfiguration& configuration() const { return fConfiguration; }
    const PVDispatchQueueRef& delegateQueue() const { return fQueue; }
    std::shared_ptr<PVURLSessionTaskDelegate> delegate() const;

private:
    friend class PVURLSessionTask;
    friend struct PVURLLoaderAccess;
    void forget(const PVURLSessionTask* task);
    std::shared_ptr<PVURLSessionTask> makeTask(const PVURLRequest& request, const std::string& directory,
                                               DownloadCompletion completion);

    const PVURLSessionConfiguration fConfiguration;
    const PVDispatchQueueRef fQueue;
    mutable std::mutex fMutex;
    std::shared_ptr<PVURLSessionTaskDelegate> fDelegate;
    std::vector<std::weak_ptr<PVURLSessionTask>> fTasks;
    bool fInvalidated = false;
};

class PVURLSessionTask : public std::enable_shared_from_this<PVURLSessionTask> {
    struct Passkey {};

public:
    enum State { kStateSuspended, kStateRunning, kStateCanceled, kStateCompleted };

    PVURLSessionTask(Passkey, std::shared_ptr<PVURLSession> session, uint64_t identifier,
                     const PVURLRequest& request, std::string directory,
                     PVURLSession::DownloadCompletion completion);
    ~PVURLSessionTask();
    PVURLSessionTask(const PVURLSessionTask&) = delete;
    PVURLSessionTask& operator=(const PVURLSessionTask&) = delete;

    uint64_t taskIdentifier() const { return fIdentifier; }
    const PVURLRequest& originalRequest() const { return fOriginalRequest; }
    // The request of the load in progress (the last followed redirection).
    PVURLRequest currentRequest() const;
    State state() const;
    // Starts the load; only the first call of a suspended task does anything.
    void resume();
    // Stops the load; its completion never starts afterwards. Does nothing once completed.
    void cancel();
    // The owner's note about the task (a file's path, say); empty until set.
    std::string taskDescription() const;
    void setTaskDescription(std::string description);

    struct Load;

private:
    friend class PVURLSession;
    friend struct PVURLLoaderAccess;

    const std::shared_ptr<PVURLSession> fSession;
    const uint64_t fIdentifier;
    const PVURLRequest fOriginalRequest;
    const std::string fDirectory; // empty for an upload: the answer body is dropped
    mutable std::mutex fMutex;
    PVURLRequest fCurrentRequest;
    PVURLSession::DownloadCompletion fCompletion;
    State fState = kStateSuspended;
    std::string fDescription;
    int64_t fBytesSent = 0;
};
