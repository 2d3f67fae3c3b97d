/*
 * Runs HTTP and HTTPS loads for URL session tasks on one detached worker thread that drives a
 * libcurl multi handle. A task's resume, its cancel and the delegate's redirection decisions reach
 * that thread as queued commands, and the worker alone touches the table of loads. Body pieces,
 * response heads, redirection questions and outcomes travel the other way, as blocks on the
 * session's delegate queue, where the task's state is checked again so that a cancelled task stays
 * silent. A redirection ends one transfer and, if followed, starts another for the same load, so
 * checks and limits apply afresh to every hop. Sessions hold their tasks weakly while tasks hold
 * their session strongly, and invalidating a session drops its delegate and cancels what remains.
 */
#include "Platform/Net/PVURLSession.h"
#include "Platform/DeviceState/PVPowerSources.h"
#include "Platform/Dispatch/PVOperationQueue.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTime.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// What the worker reaches inside a task.
struct PVURLLoaderAccess {
    static void setCurrentRequest(PVURLSessionTask& task, const PVURLRequest& request) {
        std::lock_guard lock(task.fMutex);
        task.fCurrentRequest = request;
    }
    static bool isCanceled(PVURLSessionTask& task) {
        std::lock_guard lock(task.fMutex);
        return task.fState == PVURLSessionTask::kStateCanceled;
    }
    static const std::shared_ptr<PVURLSession>& session(PVURLSessionTask& task) { return task.fSession; }
    static int64_t addBytesSent(PVURLSessionTask& task, int64_t bytes) {
        std::lock_guard lock(task.fMutex);
        task.fBytesSent += bytes;
        return task.fBytesSent;
    }
    // Runs on the delegate queue: a delegate call of a task that is still running.
    template <class Call> static void tell(const std::shared_ptr<PVURLSessionTask>& task, const Call& call) {
        // The state is read when the block runs, not when it was queued, so pieces already waiting
        // on the queue are dropped once the task is cancelled.
        if (task->state() != PVURLSessionTask::kStateRunning)
            return;
        // The delegate is null after the session was invalidated. The local shared pointer keeps
        // it alive for the length of the call.
        if (auto delegate = task->fSession->delegate())
            call(*delegate, *task->fSession);
    }
    static const std::string& directory(PVURLSessionTask& task) { return task.fDirectory; }
    static void perform(PVURLSessionTask& task, PVBlock block) { task.fSession->perform(std::move(block)); }

    // Runs on the delegate queue: the completion, unless the task was cancelled before it got here.
    static void deliver(const std::shared_ptr<PVURLSessionTask>& task, const PVURLSessionTaskOutcome& outcome) {
        // Moved out under the lock and called after it is released, so the completion may call
        // state() or cancel() on this same task without blocking on fMutex.
        PVURLSession::Finish completion;
        {
            std::lock_guard lock(task->fMutex);
            // Here cancel() and completion compete under one lock. If cancel() came first, the
            // state is no longer running, completion stays empty, and a finished download file is
            // still unlinked below.
            if (task->fState == PVURLSessionTask::kStateRunning) {
                task->fState = PVURLSessionTask::kStateCompleted;
                completion = std::move(task->fCompletion);
            }
        }
        if (completion)
            completion(*task, outcome);
        // Whatever the completion did not move away is not kept.
        if (outcome.location)
            unlink(outcome.location->c_str());
        // Called with the task's lock released. allTasks() takes the session's lock first and a
        // task's second, so taking them the other way round here could deadlock.
        task->fSession->forget(task.get());
    }
};

namespace {

constexpr int kMaximumRedirections = 16;
constexpr double kDefaultTimeout = 60.0;

PVError urlError(long code, std::string description) {
    return PVError{code, kPVURLErrorDomain, std::move(description)};
}

// Groups libcurl's results into the platform's codes; whatever has no case becomes the unknown
// error. CURLE_WRITE_ERROR is also what libcurl reports when writeBody() returns 0 on purpose, so
// finished() overrides the result with the load's own flags.
long urlErrorForCurl(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return kPVURLErrorTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
        return kPVURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return kPVURLErrorCannotConnectToHost;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return kPVURLErrorNetworkConnectionLost;
    case CURLE_URL_MALFORMAT:
        return kPVURLErrorBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return kPVURLErrorUnsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS:
        return kPVURLErrorHTTPTooManyRedirects;
    case CURLE_PEER_FAILED_VERIFICATION:
        return kPVURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return kPVURLErrorSecureConnectionFailed;
    case CURLE_FILESIZE_EXCEEDED:
        return kPVURLErrorDataLengthExceedsMaximum;
    case CURLE_WRITE_ERROR:
        return kPVURLErrorCannotWriteToFile;
    case CURLE_WEIRD_SERVER_REPLY:
        return kPVURLErrorBadServerResponse;
    default:
        return kPVURLErrorUnknown;
    }
}

bool isRedirectionStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Why a load of url may not start here, or 0.
long refusalFor(const PVURLRequest& request, const PVURLSessionConfiguration& configuration) {
    const PVURL& url = request.url();
    // The scheme is judged before the network state, so plain http to a remote host gives the
    // transport security error even when offline. Plain http passes when both the configuration
    // allows it and the host is loopback, and it then still needs a reachable network.
    if (url.scheme() == "http") {
        if (!configuration.allowsInsecureLoopback || !url.hasLoopbackHost())
            return kPVURLErrorAppTransportSecurityRequiresSecureConnection;
    } else if (url.scheme() != "https") {
        return kPVURLErrorUnsupportedURL;
    }
    const PVNetworkReachabilityFlags flags = pvsim::Reachability::flags();
    if (!PVNetworkReachabilityIsReachable(flags))
        return kPVURLErrorNotConnectedToInternet;
    // Cellular matters when it is the sole path; with another path available the request may go
    // ahead whatever its cellular setting.
    if (PVNetworkReachabilityIsCellularOnly(flags) && !request.allowsCellularAccess())
        return kPVURLErrorDataNotAllowed;
    return 0;
}

// Whether a background session's task may load now: on external power, over a path that is not
// cellular.
bool backgroundMayLoad() {
    const PVNetworkReachabilityFlags flags = pvsim::Reachability::flags();
    return PVNetworkReachabilityIsReachable(flags) && !PVNetworkReachabilityIsCellularOnly(flags) &&
           PVPowerSources::isOnExternalPower();
}

// One task's load, owned by the worker thread.
struct Load {
    // Keeps the task alive for as long as the load exists, so the raw task pointer used as key in
    // fLoads stays valid. The task must remain declared ahead of kind and request, because their
    // initializers read through it.
    std::shared_ptr<PVURLSessionTask> task;
    PVURLSessionTask::Kind kind;
    PVURLRequest request;
    // Null between hops, while the delegate decides on a redirection, and after releaseHandle().
    CURL* easy = nullptr;
    // Open for downloads alone, from begin() until complete() or forget(). A value of -1 also
    // means there is no file at path to remove.
    int fd = -1;
    std::string path;
    // Body bytes of the current hop; proceed() sets it back to zero, so a followed redirection's
    // body does not use up the maximum.
    long long bytes = 0;
    long long maximum = 0;
    // Set by writeBody() just before it aborts the transfer, so that finished() can tell the size
    // limit from a failed file write.
    bool exceeded = false;
    bool writeFailed = false;
    int redirections = 0;
    // True from the moment the delegate is asked until its first answer. proceed() ignores an
    // answer when this is false.
    bool awaitingDecision = false;
    PVURLResponse::Headers headers;
    std::shared_ptr<const PVURLResponse> response;
    curl_slist* requestHeaders = nullptr;
    // A data task's: the collected body (with a completion); the body of a redirection held until the
    // delegate decides, and whether the delegate has the response head (without one).
    std::vector<uint8_t> body;
    std::vector<uint8_t> held;
    bool headDelivered = false;
    // The body bytes of this load were reported (a data task's, when its final head came).
    bool sentReported = false;

    explicit Load(std::shared_ptr<PVURLSessionTask> t)
        : task(std::move(t)), kind(task->kind()), request(task->originalRequest()) {}
};

// A POST's body bytes of the load in progress go to the delegate, once per load.
void reportSent(Load& load) {
    // Needs a live handle, because the count is read from it; callers must come here before
    // releaseHandle().
    if (load.sentReported || !load.easy || load.request.httpMethod() != "POST" ||
        load.kind == PVURLSessionTask::kKindDownload)
        return;
    load.sentReported = true;
    curl_off_t sent = 0;
    curl_easy_getinfo(load.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    // The running total belongs to the task and survives redirections, while sent and expected
    // describe one hop. A 500-byte body posted again after a followed redirection is reported with
    // sent 500 and total 1000.
    const int64_t total = PVURLLoaderAccess::addBytesSent(*load.task, int64_t(sent));
    const int64_t expected = int64_t(load.request.httpBody().size());
    PVURLLoaderAccess::perform(*load.task, [task = load.task, sent = int64_t(sent), total, expected] {
        PVURLLoaderAccess::tell(task, [&](PVURLSessionTaskDelegate& d, PVURLSession& s) {
            d.didSendBodyData(s, *task, sent, total, expected);
        });
    });
}

// The response of the answer whose head has come, as far as it has come.
std::shared_ptr<const PVURLResponse> responseSoFar(Load& load) {
    long status = 0;
    // libcurl reports -1 when the length was not announced, and that value is passed on to the
    // response.
    curl_off_t length = -1;
    if (load.easy) {
        curl_easy_getinfo(load.easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(load.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    }
    // No status line has been received yet, so there is no response to describe.
    if (status <= 0)
        return nullptr;
    return std::make_shared<PVURLResponse>(load.request.url(), status, load.headers, (long long)length);
}

// A data task's response head goes to its delegate once, ahead of its data.
void deliverHead(Load& load, std::shared_ptr<const PVURLResponse> response) {
    // Safe to call repeatedly: writeBody() calls it with the first body bytes and complete() calls
    // it again for answers that had none. A null response leaves the flag unset, so a later call
    // can still deliver.
    if (load.headDelivered || !response)
        return;
    load.headDelivered = true;
    PVURLLoaderAccess::perform(*load.task, [task = load.task, response = std::move(response)] {
        PVURLLoaderAccess::tell(task, [&](PVURLSessionTaskDelegate& d, PVURLSession& s) {
            d.didReceiveResponse(s, *task, *response);
        });
    });
}

void deliverData(Load& load, std::vector<uint8_t> piece) {
    PVURLLoaderAccess::perform(*load.task, [task = load.task, piece = std::move(piece)] {
        PVURLLoaderAccess::tell(task, [&](PVURLSessionTaskDelegate& d, PVURLSession& s) {
            d.didReceiveData(s, *task, piece);
        });
    });
}

size_t writeBody(char* data, size_t size, size_t count, void* context) {
    Load& load = *static_cast<Load*>(context);
    const size_t length = size * count;
    // Checked before anything is stored, so the limit is never passed. With a maximum of 100 and
    // 90 bytes received, a piece of 10 is accepted and a piece of 20 is refused. Returning less
    // than length makes libcurl abort the transfer.
    if (load.bytes + (long long)length > load.maximum) {
        load.exceeded = true;
        return 0;
    }
    if (load.fd >= 0 && !PVWriteAll(load.fd, data, length)) {
        load.writeFailed = true;
        return 0;
    }
    load.bytes += (long long)length;
    if (length == 0)
        return length;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // The kinds differ in where the bytes go: a download's are already in its file, a completion's
    // are collected in memory, and the delegate kinds are forwarded piece by piece.
    switch (load.kind) {
    case PVURLSessionTask::kKindDownload:
        break;
    case PVURLSessionTask::kKindUpload:
        // An upload's answer goes to the delegate, in order, ahead of the completion.
        deliverData(load, std::vector<uint8_t>(bytes, bytes + length));
        break;
    case PVURLSessionTask::kKindDataWithCompletion:
        load.body.insert(load.body.end(), bytes, bytes + length);
        break;
    case PVURLSessionTask::kKindData:
        // Once the head is out, the answer is known not to be a redirection on hold, so later
        // pieces skip the check and go straight to the delegate.
        if (!load.headDelivered) {
            // A redirection's body waits for the delegate's decision: followed, it is no answer of the task.
            auto response = responseSoFar(load);
            if (response && isRedirectionStatus(response->statusCode())) {
                load.held.insert(load.held.end(), bytes, bytes + length);
                break;
            }
            deliverHead(load, std::move(response));
        }
        deliverData(load, std::vector<uint8_t>(bytes, bytes + length));
        break;
    }
    return length;
}

size_t collectHeader(char* data, size_t size, size_t count, void* context) {
    Load& load = *static_cast<Load*>(context);
    const size_t length = size * count;
    // The data libcurl passes is not null-terminated, so the string is built from the explicit
    // length.
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    // The blank line ends a head. For the two data kinds a status of 200 or more counts as final,
    // while an interim 100 reports nothing yet; uploads are reported from finished() instead.
    if (line.empty() && load.easy &&
        (load.kind == PVURLSessionTask::kKindData || load.kind == PVURLSessionTask::kKindDataWithCompletion)) {
        // A data task's final head: its body went out before, so the delegate hears of it first.
        long status = 0;
        curl_easy_getinfo(load.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200)
            reportSent(load);
    } else if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (an interim one, such as 100 Continue, came before).
        load.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        // Splits at the first colon and strips leading blanks from the value, so "Location:  /a:b"
        // gives "Location" and "/a:b". Repeated names stay separate entries in the order they
        // arrived.
        std::string value = line.substr(colon + 1);
        const size_t first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? "" : value.substr(first);
        load.headers.emplace_back(line.substr(0, colon), value);
    }
    // Any other value would make libcurl treat the header as a failure and abort the transfer.
    return length;
}

class Loader {
public:
    static Loader& shared() {
        // Never destroyed: the worker may still run while the process exits.
        static Loader* loader = new Loader;
        return *loader;
    }
    // Null until the first load made the worker.
    static Loader* existing() { return sExisting.load(); }

    void start(std::shared_ptr<PVURLSessionTask> task) {
        // Begun on the caller's thread, before the command is queued, so there is no gap in which
        // a resumed task counts as inactive. retire() makes the matching end() call.
        PVActivity::begin();
        post([this, task = std::move(task)]() mutable { begin(std::move(task)); }, +1);
    }
    void cancel(std::shared_ptr<PVURLSessionTask> task) {
        // The command's shared pointer keeps the task alive until it has run, so the address
        // looked up in fLoads cannot have been reused by another task. The delta is 0 because
        // start() already counted the load.
        post([this, task = std::move(task)] { forget(task.get()); }, 0);
    }
    void decide(std::shared_ptr<PVURLSessionTask> task, std::optional<PVURLRequest> request) {
        post([this, task = std::move(task), request = std::move(request)] { proceed(task.get(), request); },
             0);
    }

    std::vector<pvsim::URLLoading::Load> journal() {
        std::lock_guard lock(fMutex);
        return fJournal;
    }
    void reset() {
        std::lock_guard lock(fMutex);
        fJournal.clear();
        fForcedError = 0;
    }
    // Applies to hops started after the call, for all sessions; transfers already under way are
    // unaffected. Zero turns it off again.
    void setForcedError(long code) {
        std::lock_guard lock(fMutex);
        fForcedError = code;
    }
    // Returns false on timeout. Idle means that outcomes were handed to their delegate queues, not
    // that the completions have run. Background tasks waiting for power or network are not
    // counted, so they do not hold this up.
    bool waitUntilIdle(double timeoutSeconds) {
        std::unique_lock lock(fMutex);
        return fIdle.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                              [this] { return fActive == 0; });
    }

private:
    Loader() {
        // libcurl is initialised and the multi handle exists before the thread starts, since run()
        // uses fMulti at once. sExisting is published last, so whoever finds the loader through
        // existing() can wake it.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        fMulti = curl_multi_init();
        std::thread([this] { run(); }).detach();
        sExisting = this;
    }

    void post(PVBlock command, int activeDelta) {
        {
            std::lock_guard lock(fMutex);
            fActive += activeDelta;
            fCommands.push_back(std::move(command));
        }
        // A wakeup sent while the worker is not polling makes its next poll return at once, so a
        // command queued just after the worker emptied the queue is not left waiting for the poll
        // timeout.
        curl_multi_wakeup(fMulti);
    }

    void run() {
        for (;;) {
            std::deque<PVBlock> commands;
            {
                std::lock_guard lock(fMutex);
                // The queue is emptied under the lock but the commands run outside it, because
                // they take fMutex themselves in startHop() and retire().
                commands.swap(fCommands);
            }
            for (auto& command : commands)
                command();
            startWaiting();
            int running = 0;
            curl_multi_perform(fMulti, &running);
            int left = 0;
            // The handle and result are passed by value because finished() removes the handle from
            // the multi handle, after which libcurl's message is no longer valid.
            while (CURLMsg* message = curl_multi_info_read(fMulti, &left)) {
                if (message->msg == CURLMSG_DONE)
                    finished(message->easy_handle, message->data.result);
            }
            // Sleeps until there is socket activity, a wakeup or the timeout. With tasks waiting,
            // the shorter timeout makes startWaiting() look again about every 250 ms, so a change
            // of power is noticed without any signal.
            curl_multi_poll(fMulti, nullptr, 0, fWaiting.empty() ? 1000 : 250, nullptr);
        }
    }

    // Background tasks whose wait is over begin, in the order they were resumed.
    void startWaiting() {
        if (fWaiting.empty() || !backgroundMayLoad())
            return;
        std::vector<std::shared_ptr<PVURLSessionTask>> waiting;
        // Swapped out before the loop because begin() may push a task back onto fWaiting if the
        // conditions turn bad again in the meantime.
        waiting.swap(fWaiting);
        for (auto& task : waiting) {
            if (PVURLLoaderAccess::isCanceled(*task))
                continue;
            {
                std::lock_guard lock(fMutex);
                // begin() retired this task when it started to wait, so both the count and the
                // activity are taken again here before the next retire().
                ++fActive;
            }
            PVActivity::begin();
            begin(std::move(task));
        }
    }

public:
    // Wakes the worker (the simulated reachability changed).
    void wake() { curl_multi_wakeup(fMulti); }

private:

    void begin(std::shared_ptr<PVURLSessionTask> task) {
        PVURLSessionTask* key = task.get();
        // A cancel() may have come between resume() and this command. No load exists yet, so this
        // path must retire the count itself; the forget() command then finds nothing to do.
        if (PVURLLoaderAccess::isCanceled(*task)) {
            retire();
            return;
        }
        if (PVURLLoaderAccess::session(*task)->configuration().waitsForPowerAndInexpensiveNetwork &&
            !backgroundMayLoad()) {
            // Waits without counting as activity: nothing happens until power or path change.
            fWaiting.push_back(std::move(task));
            retire();
            return;
        }
        // libcurl keeps raw pointers to this Load for its callbacks, so it lives behind a
        // unique_ptr and must not move while a handle exists.
        auto load = std::make_unique<Load>(std::move(task));
        load->maximum = PVURLLoaderAccess::session(*load->task)->configuration().maximumDownloadBytes;
        if (load->maximum <= 0)
            load->maximum = PVURLSessionConfiguration::kDefaultMaximumDownloadBytes;
        const std::string& directory = PVURLLoaderAccess::directory(*load->task);
        Load& ref = *load;
        fLoads[key] = std::move(load);
        // Upload and data tasks are made without a directory and need no file; the rest of this
        // method concerns downloads.
        if (directory.empty()) {
            // An upload: the answer's body is counted against the cap and dropped.
            startHop(ref);
            return;
        }
        std::string pattern = directory + "/.download-XXXXXX";
        // mkostemp replaces the X characters in pattern with the name it chose, so path is
        // recorded after the call. On failure path stays unset and fd stays -1, and complete() has
        // nothing to remove.
        ref.fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (ref.fd < 0) {
            complete(ref, urlError(kPVURLErrorCannotCreateFile,
                                   std::string("cannot create the download file: ") + strerror(errno)));
            return;
        }
        ref.path = pattern;
        startHop(ref);
    }

    // Starts one transfer, for the first request and again for every followed redirection.
    // complete() destroys the load, so each failing branch returns straight after calling it.
    void startHop(Load& load) {
        long forced = 0;
        {
            std::lock_guard lock(fMutex);
            // Recorded before the forced error and the refusal checks, so the journal also lists
            // hops that never connected.
            fJournal.push_back({load.request.url().absoluteString(), load.request.allowsCellularAccess(),
                                load.request.timeoutInterval()});
            forced = fForcedError;
        }
        if (forced != 0) {
            complete(load, urlError(forced, "failure switched on by the simulation"));
            return;
        }
        const auto& configuration = PVURLLoaderAccess::session(*load.task)->configuration();
        // Checked on each hop, so an https address that redirects to plain http on a remote host
        // is refused here, as is a hop begun after the network became cellular when the request
        // forbids that.
        if (long refusal = refusalFor(load.request, configuration)) {
            complete(load, urlError(refusal, "the load was refused before connecting"));
            return;
        }
        CURL* easy = curl_easy_init();
        if (!easy) {
            complete(load, urlError(kPVURLErrorUnknown, "no transfer handle"));
            return;
        }
        load.easy = easy;
        load.headers.clear();
        load.sentReported = false;
        double timeout = load.request.timeoutInterval();
        // Written as a negated comparison so that NaN is caught along with zero and negative
        // values; infinity is caught by the second test.
        if (!(timeout > 0) || !std::isfinite(timeout))
            timeout = kDefaultTimeout;
        const bool plain = load.request.url().scheme() == "http";
        // libcurl copies string options such as this one, so the temporary string may die at the
        // end of the statement. The POST body further down is not copied.
        curl_easy_setopt(easy, CURLOPT_URL, load.request.url().absoluteString().c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
        // A redirection must come back to finished() as an ordinary answer so that the delegate
        // can decide and the new address can be checked.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "vantaged");
        // The body is passed on as it was sent, without decompression, so the bytes counted by
        // writeBody() can be compared with the announced length.
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // Lets libcurl fail at once when the announced length is already too large; writeBody()
        // covers answers that announce no length.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)load.maximum);
        // The cap of a million seconds keeps the product at 1e9 milliseconds, which fits even a
        // 32-bit long. A timeout of 2.5 gives 2500 ms for connecting and, as libcurl takes whole
        // seconds below, 3 s of idling.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(std::min(timeout, 1e6) * 1000.0));
        // The request's timeout is an idle timeout: a load fails after that long without progress.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         long(std::max(1.0, std::ceil(std::min(timeout, 1e6)))));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
        // All three pointers lead to the same Load: the two callbacks use theirs during the
        // transfer, and finished() reads the private one to find the load again from its handle.
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &load);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &load);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &load);
        if (!configuration.trustedCertificatesFile.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, configuration.trustedCertificatesFile.c_str());
        if (load.request.httpMethod() == "POST") {
            // libcurl reads the body from this memory during the transfer without copying it. The
            // request must therefore stay unchanged until the handle is released, which holds
            // because proceed() replaces it after finished() has done so.
            const auto& body = load.request.httpBody();
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                             body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
        }
        // No "Expect: 100-continue" round trip before a body.
        load.requestHeaders = curl_slist_append(load.requestHeaders, "Expect:");
        // The list has to outlive the transfer as well; releaseHandle() frees it after the handle.
        for (const auto& [name, value] : load.request.httpHeaders())
            load.requestHeaders = curl_slist_append(load.requestHeaders, (name + ": " + value).c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, load.requestHeaders);
        if (curl_multi_add_handle(fMulti, easy) != CURLM_OK)
            complete(load, urlError(kPVURLErrorUnknown, "the transfer could not be started"));
    }

    // Removal from the multi handle comes before cleanup, as libcurl requires. Both pointers are
    // cleared, so complete() may call this again after finished() already has.
    void releaseHandle(Load& load) {
        if (load.easy) {
            curl_multi_remove_handle(fMulti, load.easy);
            curl_easy_cleanup(load.easy);
            load.easy = nullptr;
        }
        if (load.requestHeaders) {
            curl_slist_free_all(load.requestHeaders);
            load.requestHeaders = nullptr;
        }
    }

    void finished(CURL* easy, CURLcode result) {
        void* context = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &context);
        Load& load = *static_cast<Load*>(context);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        char* location = nullptr;
        // With following switched off, libcurl gives the absolute address it would have gone to.
        // The string belongs to the handle, so it is turned into a PVURL before releaseHandle()
        // below.
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        std::optional<PVURL> redirection = location ? PVURL::create(location) : std::nullopt;
        if (status > 0)
            load.response =
                std::make_shared<PVURLResponse>(load.request.url(), status, load.headers, (long long)length);
        // Catches what the header callback did not report, such as uploads and transfers that
        // failed before a final head. It reads the handle, so it has to precede the release.
        reportSent(load);
        releaseHandle(load);

        if (result != CURLE_OK) {
            long code = urlErrorForCurl(result);
            // An abort by writeBody() reaches this point as a plain write error; the flags restore
            // the real cause.
            if (load.exceeded)
                code = kPVURLErrorDataLengthExceedsMaximum;
            else if (load.writeFailed)
                code = kPVURLErrorCannotWriteToFile;
            complete(load, urlError(code, curl_easy_strerror(result)));
            return;
        }
        // An announced 100 bytes with 60 received is treated as a lost connection rather than a
        // short success. An unannounced length is -1 and skips the test.
        if (length >= 0 && load.bytes < (long long)length) {
            complete(load, urlError(kPVURLErrorNetworkConnectionLost,
                                    "the body ended before its announced length"));
            return;
        }
        if (isRedirectionStatus(status) && redirection) {
            // The counter holds the redirections already followed, so 16 are allowed and the
            // seventeenth redirecting answer fails the load.
            if (load.redirections >= kMaximumRedirections) {
                complete(load, urlError(kPVURLErrorHTTPTooManyRedirects, "too many redirections"));
                return;
            }
            askDelegate(load, *redirection);
            return;
        }
        complete(load, std::nullopt);
    }

    // The delegate decides on its queue; its answer comes back through decide().
    void askDelegate(Load& load, const PVURL& target) {
        auto newRequest = PVURLRequest::create(target);
        if (!newRequest) {
            // A redirection to a scheme no request can have is not a redirection we could follow.
            complete(load, std::nullopt);
            return;
        }
        newRequest->setTimeoutInterval(load.request.timeoutInterval());
        // Carried over so that a redirection cannot lift the request's ban on cellular; startHop()
        // tests the new request against it.
        newRequest->setAllowsCellularAccess(load.request.allowsCellularAccess());
        // The followed request keeps the method, body and headers (as a 307 or 308 asks).
        newRequest->setHTTPMethod(load.request.httpMethod());
        newRequest->setHTTPBody(load.request.httpBody());
        for (const auto& [name, value] : load.request.httpHeaders())
            newRequest->setValueForHTTPHeaderField(value, name);
        // From here the load has no handle, so no libcurl timeout runs while the delegate makes up
        // its mind.
        load.awaitingDecision = true;
        // Guarantees that a decision comes back. A delegate that lets the handler go without
        // calling it refuses the redirection through the destructor; otherwise the load would wait
        // forever. Further calls after the first are ignored.
        struct Decider {
            std::shared_ptr<PVURLSessionTask> task;
            bool called = false;
            Decider(std::shared_ptr<PVURLSessionTask> t) : task(std::move(t)) {}
            // Moving empties the source's task pointer, so a moved-from Decider does nothing when
            // it is destroyed and does not send a false refusal.
            Decider(Decider&&) = default;
            ~Decider() {
                if (task && !called)
                    Loader::shared().decide(task, std::nullopt);
            }
            void operator()(std::optional<PVURLRequest> request) {
                if (called || !task)
                    return;
                called = true;
                Loader::shared().decide(task, std::move(request));
            }
        };
        PVURLLoaderAccess::perform(*load.task, [task = load.task, response = load.response, request = *newRequest] {
            // No decision is needed for a cancelled task, since the command posted by cancel()
            // removes its load.
            if (PVURLLoaderAccess::isCanceled(*task))
                return;
            auto session = PVURLLoaderAccess::session(*task);
            auto delegate = session->delegate();
            PVURLSessionTaskDelegate::RedirectionHandler handler{Decider(task)};
            if (delegate)
                delegate->willPerformHTTPRedirection(*session, *task, *response, request, std::move(handler));
            else
                handler(request);
        });
    }

    void proceed(PVURLSessionTask* key, const std::optional<PVURLRequest>& request) {
        auto it = fLoads.find(key);
        // The load may have been cancelled while the delegate was deciding, or the answer may be a
        // second one; both end here without effect.
        if (it == fLoads.end() || !it->second->awaitingDecision)
            return;
        Load& load = *it->second;
        load.awaitingDecision = false;
        if (!request) {
            // A refusal is not an error: the redirecting response, with whatever body it had,
            // becomes the task's answer.
            complete(load, std::nullopt);
            return;
        }
        ++load.redirections;
        load.request = *request;
        PVURLLoaderAccess::setCurrentRequest(*load.task, *request);
        // Everything the redirecting answer left behind is cleared. headDelivered needs no reset,
        // because a data task's redirection head is held back until it is refused.
        load.response.reset();
        load.bytes = 0;
        load.body.clear();
        load.held.clear();
        load.exceeded = load.writeFailed = false;
        // The file must be both emptied and rewound. After a 20-byte redirection body, a 10-byte
        // final body would otherwise be written at offset 20, or leave 10 old bytes at the end.
        if (load.fd >= 0 && (ftruncate(load.fd, 0) != 0 || lseek(load.fd, 0, SEEK_SET) != 0)) {
            complete(load, urlError(kPVURLErrorCannotWriteToFile, strerror(errno)));
            return;
        }
        startHop(load);
    }

    // Hands the outcome to the delegate queue and forgets the load.
    void complete(Load& load, std::optional<PVError> error) {
        // Done first so that libcurl can no longer call back into a load that is about to be
        // destroyed.
        releaseHandle(load);
        std::optional<std::string> location;
        if (load.fd >= 0) {
            if (!error) {
                // The location is reported once the bytes are known to be on storage; if the sync
                // fails, the success becomes a write error and the file is removed.
                bool durable = fsync(load.fd) == 0;
                // The file carries the platform clock's time, as every file the platform writes.
                const double now = PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970;
                timespec times[2];
                times[0].tv_sec = times[1].tv_sec = time_t(std::floor(now));
                // Taking the fraction from the floor keeps it non-negative: 12.25 gives 12 s and
                // 250000000 ns, and -0.25 gives -1 s and 750000000 ns.
                times[0].tv_nsec = times[1].tv_nsec = long((now - std::floor(now)) * 1e9);
                futimens(load.fd, times);
                if (durable)
                    location = load.path;
                else
                    error = urlError(kPVURLErrorCannotWriteToFile, strerror(errno));
            }
            close(load.fd);
            load.fd = -1;
            // Covers failed loads as well as a failed sync. When a location is handed out,
            // deliver() becomes responsible for removing the file.
            if (!location)
                unlink(load.path.c_str());
        }
        if (load.kind == PVURLSessionTask::kKindData) {
            // An answer without body bytes (or a refused redirection's) still has its head told first.
            deliverHead(load, load.response);
            if (!load.held.empty())
                deliverData(load, std::move(load.held));
        }
        // A failed load still carries the response if a head arrived, but a collected body is
        // handed over on success alone.
        PVURLSessionTaskOutcome outcome{location, load.response, error, {}};
        if (load.kind == PVURLSessionTask::kKindDataWithCompletion && !error)
            outcome.body = std::move(load.body);
        PVURLLoaderAccess::perform(*load.task, [task = load.task, outcome = std::move(outcome)] {
            PVURLLoaderAccess::deliver(task, outcome);
        });
        // The load is destroyed here and the reference is dead afterwards, so callers must return
        // without touching it. The outcome was queued first, which is why an idle loader has no
        // outcome left to hand over.
        fLoads.erase(load.task.get());
        retire();
    }

    // A cancelled task: its load stops here and nothing is delivered.
    void forget(PVURLSessionTask* key) {
        // A waiting task was already retired when it was put aside, so removing it must not lower
        // the count again.
        std::erase_if(fWaiting, [key](const auto& task) { return task.get() == key; });
        auto it = fLoads.find(key);
        if (it == fLoads.end())
            return;
        Load& load = *it->second;
        releaseHandle(load);
        if (load.fd >= 0) {
            close(load.fd);
            unlink(load.path.c_str());
        }
        // Blocks already on the delegate queue are not recalled; tell() and deliver() see the
        // cancelled state and pass nothing on.
        fLoads.erase(it);
        retire();
    }

    // Balances one count and one PVActivity::begin(). It must run exactly once for a start,
    // whether the task is cancelled, parked, completed or forgotten; a second call would report
    // idle too early.
    void retire() {
        {
            std::lock_guard lock(fMutex);
            --fActive;
        }
        fIdle.notify_all();
        PVActivity::end();
    }

    CURLM* fMulti = nullptr;
    std::map<PVURLSessionTask*, std::unique_ptr<Load>> fLoads; // the worker thread's alone
    std::vector<std::shared_ptr<PVURLSessionTask>> fWaiting;  // the worker thread's alone

    static inline std::atomic<Loader*> sExisting{nullptr};
    // Guards the count, the command queue, the journal and the forced error, which other threads
    // use along with the worker.
    std::mutex fMutex;
    std::condition_variable fIdle;
    std::deque<PVBlock> fCommands;
    int fActive = 0;
    std::vector<pvsim::URLLoading::Load> fJournal;
    long fForcedError = 0;
};

} // namespace

void PVURLSessionTaskDelegate::willPerformHTTPRedirection(PVURLSession&, PVURLSessionTask&,
                                                          const PVURLResponse&,
                                                          const PVURLRequest& newRequest,
                                                          RedirectionHandler completionHandler) {
    // Unless overridden, a redirection is followed with the proposed request unchanged.
    completionHandler(newRequest);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void PVURLSessionTaskDelegate::refuseRedirection(const RedirectionHandler& handler) {
    // An empty request means refusal, and the redirecting response itself is then delivered as the
    // answer.
    handler(std::nullopt);
}
#pragma GCC diagnostic pop

void PVURLSessionTaskDelegate::didReceiveResponse(PVURLSession&, PVURLSessionTask&, const PVURLResponse&) {}

void PVURLSessionTaskDelegate::didReceiveData(PVURLSession&, PVURLSessionTask&, const std::vector<uint8_t>&) {}

void PVURLSessionTaskDelegate::didCompleteWithError(PVURLSession&, PVURLSessionTask&, const std::optional<PVError>&) {}

void PVURLSessionTaskDelegate::didSendBodyData(PVURLSession&, PVURLSessionTask&, int64_t, int64_t, int64_t) {}

std::shared_ptr<PVURLSession> PVURLSession::create(const PVURLSessionConfiguration& configuration,
                                                   std::shared_ptr<PVURLSessionTaskDelegate> delegate,
                                                   PVDispatchQueueRef delegateQueue) {
    if (!delegateQueue)
        return nullptr;
    return std::make_shared<PVURLSession>(Passkey{}, configuration, std::move(delegate),
                                          std::move(delegateQueue), nullptr);
}

std::shared_ptr<PVURLSession> PVURLSession::create(const PVURLSessionConfiguration& configuration,
                                                   std::shared_ptr<PVURLSessionTaskDelegate> delegate,
                                                   std::shared_ptr<PVOperationQueue> delegateQueue) {
    if (!delegateQueue)
        return nullptr;
    // The operation queue is kept along with its underlying queue, and perform() prefers it, so
    // blocks then run as operations.
    PVDispatchQueueRef queue = delegateQueue->underlyingQueue();
    return std::make_shared<PVURLSession>(Passkey{}, configuration, std::move(delegate), std::move(queue),
                                          std::move(delegateQueue));
}

PVURLSession::PVURLSession(Passkey, const PVURLSessionConfiguration& configuration,
                           std::shared_ptr<PVURLSessionTaskDelegate> delegate,
                           PVDispatchQueueRef delegateQueue, std::shared_ptr<PVOperationQueue> operationQueue)
    : fConfiguration(configuration), fQueue(std::move(delegateQueue)), fOperations(std::move(operationQueue)),
      fDelegate(std::move(delegate)) {}

PVURLSession::~PVURLSession() = default;

void PVURLSession::perform(PVBlock block) {
    if (fOperations)
        fOperations->addOperation(std::move(block));
    else
        fQueue->async(std::move(block));
}

std::shared_ptr<PVURLSessionTask> PVURLSession::downloadTask(const PVURLRequest& request,
                                                             const std::string& directory,
                                                             DownloadCompletion completion) {
    // A download needs somewhere to create its file, so no task is made without a directory.
    if (directory.empty())
        return nullptr;
    return makeTask(request, directory, PVURLSessionTask::kKindDownload,
                    Finish([completion = std::move(completion)](PVURLSessionTask&, const PVURLSessionTaskOutcome& o) {
                        // The file at the location is unlinked as soon as this completion returns,
                        // so a caller that wants it has to move it from inside the completion.
                        completion(o.location, o.response, o.error);
                    }));
}

std::shared_ptr<PVURLSessionTask> PVURLSession::uploadTask(const PVURLRequest& request, std::vector<uint8_t> body,
                                                           UploadCompletion completion) {
    // Works on a copy, so the caller's request keeps its own method and body.
    PVURLRequest upload = request;
    if (upload.httpMethod() == "GET")
        upload.setHTTPMethod("POST");
    upload.setHTTPBody(std::move(body));
    return makeTask(upload, std::string(), PVURLSessionTask::kKindUpload,
                    Finish([completion = std::move(completion)](PVURLSessionTask&, const PVURLSessionTaskOutcome& o) {
                        completion(o.response, o.error);
                    }));
}

std::shared_ptr<PVURLSessionTask> PVURLSession::dataTask(const PVURLRequest& request) {
    return makeTask(request, std::string(), PVURLSessionTask::kKindData,
                    Finish([](PVURLSessionTask& task, const PVURLSessionTaskOutcome& o) {
                        // Calls the delegate directly instead of going through tell(): deliver()
                        // has already marked the task completed, and tell() would drop a call for
                        // a task that is no longer running.
                        if (auto delegate = task.fSession->delegate())
                            delegate->didCompleteWithError(*task.fSession, task, o.error);
                    }));
}

std::shared_ptr<PVURLSessionTask> PVURLSession::dataTask(const PVURLRequest& request, DataCompletion completion) {
    return makeTask(request, std::string(), PVURLSessionTask::kKindDataWithCompletion,
                    Finish([completion = std::move(completion)](PVURLSessionTask&, const PVURLSessionTaskOutcome& o) {
                        completion(o.body, o.response, o.error);
                    }));
}

std::vector<std::shared_ptr<PVURLSessionTask>> PVURLSession::allTasks() const {
    std::vector<std::shared_ptr<PVURLSessionTask>> tasks;
    std::lock_guard lock(fMutex);
    // Tasks are held weakly, so one that its owner dropped before resuming it is skipped here and
    // pruned by a later makeTask() or forget().
    for (const auto& weak : fTasks) {
        auto task = weak.lock();
        if (task && task->state() != PVURLSessionTask::kStateCompleted && task->state() != PVURLSessionTask::kStateCanceled)
            tasks.push_back(std::move(task));
    }
    return tasks;
}

std::shared_ptr<PVURLSessionTask> PVURLSession::uploadTaskFromFile(const PVURLRequest& request,
                                                                   const std::string& path,
                                                                   UploadCompletion completion, std::string* error) {
    long long maximum = fConfiguration.maximumDownloadBytes;
    if (maximum <= 0)
        maximum = PVURLSessionConfiguration::kDefaultMaximumDownloadBytes;
    // O_NOFOLLOW refuses a path whose last component is a symbolic link. The checks below use the
    // open descriptor, so they describe the very file that is read even if the path is replaced
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maximum) {
        if (error)
            *error = fd < 0 ? std::string("cannot open the body: ") + strerror(errno)
                            : std::string("the body is not a regular file within the maximum size");
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    std::vector<uint8_t> body(size_t(st.st_size));
    size_t done = 0;
    // read() may return less than was asked for, so this continues until the size seen by fstat()
    // is reached. A 10-byte file may come as 6 and then 4; if it shrank to 6, the next read gives
    // 0 and the result is an error. Bytes appended later are left out.
    while (done < body.size()) {
        const ssize_t n = ::read(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    ::close(fd);
    if (done != body.size()) {
        if (error)
            *error = "the body could not be read whole";
        return nullptr;
    }
    return uploadTask(request, std::move(body), std::move(completion));
}

std::shared_ptr<PVURLSessionTask> PVURLSession::makeTask(const PVURLRequest& request, const std::string& directory,
                                                         int kind, Finish completion) {
    // Shared by all sessions, so identifiers are unique across them and start at 1. It is atomic
    // because each session holds just its own lock here.
    static std::atomic<uint64_t> lastIdentifier{0};
    std::lock_guard lock(fMutex);
    // Tested under the same lock that adds the task, so a task cannot slip in after
    // invalidateAndCancel() has taken the list. Callers get null from an invalidated session.
    if (fInvalidated)
        return nullptr;
    auto task =
        std::make_shared<PVURLSessionTask>(PVURLSessionTask::Passkey{}, shared_from_this(), ++lastIdentifier,
                                           request, directory, PVURLSessionTask::Kind(kind), std::move(completion));
    std::erase_if(fTasks, [](const auto& weak) { return weak.expired(); });
    fTasks.push_back(task);
    return task;
}

void PVURLSession::invalidateAndCancel() {
    std::vector<std::weak_ptr<PVURLSessionTask>> tasks;
    std::shared_ptr<PVURLSessionTaskDelegate> delegate;
    {
        std::lock_guard lock(fMutex);
        fInvalidated = true;
        // Both are swapped out so that the cancelling and the delegate's release happen outside
        // the lock; cancel() calls forget(), which takes this lock again.
        tasks.swap(fTasks);
        delegate.swap(fDelegate);
    }
    for (const auto& weak : tasks) {
        if (auto task = weak.lock())
            task->cancel();
    }
}

bool PVURLSession::isInvalidated() const {
    std::lock_guard lock(fMutex);
    return fInvalidated;
}

std::shared_ptr<PVURLSessionTaskDelegate> PVURLSession::delegate() const {
    std::lock_guard lock(fMutex);
    return fDelegate;
}

void PVURLSession::forget(const PVURLSessionTask* task) {
    std::lock_guard lock(fMutex);
    std::erase_if(fTasks, [task](const auto& weak) {
        auto strong = weak.lock();
        // Expired entries go along with the named task, which keeps the list from growing.
        return !strong || strong.get() == task;
    });
}

PVURLSessionTask::PVURLSessionTask(Passkey, std::shared_ptr<PVURLSession> session, uint64_t identifier,
                                   const PVURLRequest& request, std::string directory, Kind kind,
                                   PVURLSession::Finish completion)
    : fSession(std::move(session)), fIdentifier(identifier), fOriginalRequest(request),
      fDirectory(std::move(directory)), fKind(kind), fCurrentRequest(request), fCompletion(std::move(completion)) {}

PVURLSessionTask::~PVURLSessionTask() = default;

PVURLRequest PVURLSessionTask::currentRequest() const {
    // Returns a copy, because the worker replaces the current request when a redirection is
    // followed. The original request is left as it was.
    std::lock_guard lock(fMutex);
    return fCurrentRequest;
}

PVURLSessionTask::State PVURLSessionTask::state() const {
    // A task goes from suspended to running, and ends completed or cancelled; a suspended one can
    // also be cancelled directly. It still reads as running after the transfer has ended, until
    // deliver() gets its turn on the delegate queue.
    std::lock_guard lock(fMutex);
    return fState;
}

void PVURLSessionTask::resume() {
    {
        std::lock_guard lock(fMutex);
        // Lets a task start once at most; resuming a running, completed or cancelled task does
        // nothing. shared_from_this() below needs the task to be owned by a shared pointer, as
        // makeTask() ensures.
        if (fState != kStateSuspended)
            return;
        fState = kStateRunning;
    }
    Loader::shared().start(shared_from_this());
}

std::string PVURLSessionTask::taskDescription() const {
    std::lock_guard lock(fMutex);
    return fDescription;
}

void PVURLSessionTask::setTaskDescription(std::string description) {
    std::lock_guard lock(fMutex);
    fDescription = std::move(description);
}

void PVURLSessionTask::cancel() {
    // Holds the unused completion until the function returns, so whatever it captured is destroyed
    // with the lock released.
    PVURLSession::Finish dropped;
    bool wasRunning = false;
    {
        std::lock_guard lock(fMutex);
        if (fState == kStateCompleted || fState == kStateCanceled)
            return;
        wasRunning = fState == kStateRunning;
        fState = kStateCanceled;
        dropped = std::move(fCompletion);
    }
    // A suspended task never reached the loader, so there is nothing to stop there.
    if (wasRunning)
        Loader::shared().cancel(shared_from_this());
    fSession->forget(this);
}

namespace pvsim::URLLoading {

std::vector<Load> journal() {
    return Loader::shared().journal();
}

void reset() {
    Loader::shared().reset();
}

void setForcedError(long code) {
    Loader::shared().setForcedError(code);
}

bool waitUntilIdle(double timeoutSeconds) {
    return Loader::shared().waitUntilIdle(timeoutSeconds);
}

} // namespace pvsim::URLLoading

// The simulated reachability changed: waiting background tasks look again at once.
void PVURLLoaderReachabilityChanged() {
    // Uses existing() rather than shared(), so a change of reachability does not itself create the
    // loader and its thread.
    if (Loader* loader = Loader::existing())
        loader->wake();
}

namespace pvsim::URLLoading {

} // namespace pvsim::URLLoading
