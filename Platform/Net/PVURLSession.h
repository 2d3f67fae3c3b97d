#pragma once
// URL sessions: download tasks that load a URL into a temporary file and hand the outcome (file,
// response, error) to a completion on the session's delegate queue, upload tasks that POST a body with
// the request's headers and hand the response (its status) or the error to their completion there, data
// tasks that send the request as it is (GET, or POST with its body, with its headers), and a task
// delegate that decides about HTTP redirections, also on that queue. An upload's answer body is read
// (under the same cap) and handed to the delegate's didReceiveData in pieces, in order, before the
// completion; the body bytes a load sent reach its didSendBodyData once the load ends (a data task's
// once the load's answer head came, ahead of that head).
//
// A data task made without a completion tells its delegate everything: didReceiveResponse with the
// final response head (before its first data; a redirection that is followed is no response of the
// task), didReceiveData with the body in pieces, in order, didSendBodyData for a POST, and last
// didCompleteWithError. A data task made with a completion collects the body (under the cap) and hands
// it, the response and the error to the completion; its delegate hears only of redirections and of the
// bytes sent.
//
// The delegate queue is a serial dispatch queue, or an operation queue (PVOperationQueue.h) over one:
// then every completion and delegate call is an operation of that queue.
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
// kPVURLErrorDataNotAllowed while only the cellular path is up. The tasks of a background session
// (backgroundSessionConfiguration) do not fail then: a resumed task waits, without loading, while the
// device is on battery (no power source on external power, Platform/DeviceState/PVPowerSources.h) or
// no path other than the cellular one is up, and starts once neither holds (checked whenever the
// simulated reachability changes and at least every quarter second).
//
// A load counts in PVActivity from resume() until its completion is queued (or it is cancelled), so
// that a test's drain waits for it; a background task that waits does not count until it starts.
//
// Sessions and tasks may be used from any thread. A cancelled task never starts its completion or a
// delegate call after cancel() has returned, whichever thread called it; a completion already running
// on the delegate queue when another thread cancels is not interrupted.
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

class PVOperationQueue;

struct PVURLSessionConfiguration {
    // 64 MiB: far above any file the daemon keeps fresh, far below what would fill the disk.
    static constexpr long long kDefaultMaximumDownloadBytes = 64ll << 20;

    static PVURLSessionConfiguration defaultConfiguration() { return {}; }
    // A session whose tasks wait for external power and a path that is not cellular only (see above).
    static PVURLSessionConfiguration backgroundSessionConfiguration(std::string identifier) {
        PVURLSessionConfiguration configuration;
        configuration.identifier = std::move(identifier);
        configuration.waitsForPowerAndInexpensiveNetwork = true;
        return configuration;
    }

    // A background session's name (for log lines); empty for the others.
    std::string identifier;
    // Set by backgroundSessionConfiguration.
    bool waitsForPowerAndInexpensiveNetwork = false;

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
    // Answers handler with the refusal. (Out of line: g++ 12 at -O1 with the sanitizers takes the empty
    // request, inlined into a caller, for one with uninitialized strings.)
    static void refuseRedirection(const RedirectionHandler& handler);

    virtual ~PVURLSessionTaskDelegate() = default;
    // A response of the task asks to go to newRequest. Refused, the task completes with that response
    // (and its body) as if it were final. The default follows.
    virtual void willPerformHTTPRedirection(PVURLSession& session, PVURLSessionTask& task,
                                            const PVURLResponse& response, const PVURLRequest& newRequest,
                                            RedirectionHandler completionHandler);
    // A data task's final response head, once, before its first data (data tasks without a completion).
    // The default does nothing.
    virtual void didReceiveResponse(PVURLSession& session, PVURLSessionTask& task, const PVURLResponse& response);
    // An upload's or a data task's answer bytes, as they came (never after the task was cancelled). The
    // default drops them.
    virtual void didReceiveData(PVURLSession& session, PVURLSessionTask& task, const std::vector<uint8_t>& data);
    // An upload's body went out: bytesSent by the load that just ended, totalBytesSent by the task so far,
    // totalBytesExpectedToSend the body's length. The default does nothing.
    virtual void didSendBodyData(PVURLSession& session, PVURLSessionTask& task, int64_t bytesSent,
                                 int64_t totalBytesSent, int64_t totalBytesExpectedToSend);
    // A data task without a completion ended: error unset when its answer came whole (whatever its
    // status). Its last call. The default does nothing.
    virtual void didCompleteWithError(PVURLSession& session, PVURLSessionTask& task,
                                      const std::optional<PVError>& error);
};

// What a task's load ended with (the worker's hand-over to the delegate queue).
struct PVURLSessionTaskOutcome {
    std::optional<std::string> location;
    std::shared_ptr<const PVURLResponse> response;
    std::optional<PVError> error;
    std::vector<uint8_t> body;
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
    // body: the answer's body (empty on error); response: the final response, when one came; error: why
    // the load failed.
    using DataCompletion = PVFunction<void(const std::vector<uint8_t>& body,
                                           const std::shared_ptr<const PVURLResponse>& response,
                                           const std::optional<PVError>& error)>;

    // delegate may be null; delegateQueue receives every completion and delegate call (must not be null).
    static std::shared_ptr<PVURLSession> create(const PVURLSessionConfiguration& configuration,
                                                std::shared_ptr<PVURLSessionTaskDelegate> delegate,
                                                PVDispatchQueueRef delegateQueue);
    // The same with every call an operation of delegateQueue (must not be null).
    static std::shared_ptr<PVURLSession> create(const PVURLSessionConfiguration& configuration,
                                                std::shared_ptr<PVURLSessionTaskDelegate> delegate,
                                                std::shared_ptr<PVOperationQueue> delegateQueue);
    PVURLSession(Passkey, const PVURLSessionConfiguration& configuration,
                 std::shared_ptr<PVURLSessionTaskDelegate> delegate, PVDispatchQueueRef delegateQueue,
                 std::shared_ptr<PVOperationQueue> operationQueue);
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
    // A suspended data task whose calls go to the delegate (see above); null once the session was
    // invalidated.
    std::shared_ptr<PVURLSessionTask> dataTask(const PVURLRequest& request);
    // A suspended data task whose body (at most the session's maximum bytes, else
    // kPVURLErrorDataLengthExceedsMaximum) goes to completion; null once the session was invalidated.
    std::shared_ptr<PVURLSessionTask> dataTask(const PVURLRequest& request, DataCompletion completion);
    // The session's tasks that are neither completed nor cancelled (suspended ones while their owner
    // keeps them), in creation order.
    std::vector<std::shared_ptr<PVURLSessionTask>> allTasks() const;
    // Cancels every task and releases the delegate; later tasks are refused.
    void invalidateAndCancel();
    bool isInvalidated() const;

    const PVURLSessionConfiguration& configuration() const { return fConfiguration; }
    // The serial queue the calls run on (an operation queue's underlying queue).
    const PVDispatchQueueRef& delegateQueue() const { return fQueue; }
    // The operation queue given at creation, or null.
    const std::shared_ptr<PVOperationQueue>& delegateOperationQueue() const { return fOperations; }
    std::shared_ptr<PVURLSessionTaskDelegate> delegate() const;

private:
    friend class PVURLSessionTask;
    friend struct PVURLLoaderAccess;
    using Finish = PVFunction<void(PVURLSessionTask& task, const PVURLSessionTaskOutcome& outcome)>;
    void forget(const PVURLSessionTask* task);
    // Runs block on the delegate queue (as an operation when there is an operation queue).
    void perform(PVBlock block);
    std::shared_ptr<PVURLSessionTask> makeTask(const PVURLRequest& request, const std::string& directory,
                                               int kind, Finish finish);

    const PVURLSessionConfiguration fConfiguration;
    const PVDispatchQueueRef fQueue;
    const std::shared_ptr<PVOperationQueue> fOperations;
    mutable std::mutex fMutex;
    std::shared_ptr<PVURLSessionTaskDelegate> fDelegate;
    std::vector<std::weak_ptr<PVURLSessionTask>> fTasks;
    bool fInvalidated = false;
};

class PVURLSessionTask : public std::enable_shared_from_this<PVURLSessionTask> {
    struct Passkey {};

public:
    enum State { kStateSuspended, kStateRunning, kStateCanceled, kStateCompleted };

    // What the task does with its answer: a file (download), the status (upload), the delegate or a
    // completion with the body (data).
    enum Kind { kKindDownload, kKindUpload, kKindData, kKindDataWithCompletion };

    PVURLSessionTask(Passkey, std::shared_ptr<PVURLSession> session, uint64_t identifier,
                     const PVURLRequest& request, std::string directory, Kind kind,
                     PVURLSession::Finish finish);
    ~PVURLSessionTask();
    PVURLSessionTask(const PVURLSessionTask&) = delete;
    PVURLSessionTask& operator=(const PVURLSessionTask&) = delete;

    uint64_t taskIdentifier() const { return fIdentifier; }
    const PVURLRequest& originalRequest() const { return fOriginalRequest; }
    Kind kind() const { return fKind; }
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
    const std::string fDirectory; // empty but for a download
    const Kind fKind;
    mutable std::mutex fMutex;
    PVURLRequest fCurrentRequest;
    PVURLSession::Finish fCompletion;
    State fState = kStateSuspended;
    std::string fDescription;
    int64_t fBytesSent = 0;
};
