/*
 * Sends one encoded message as an HTTPS POST and turns the answer into delegate calls. addRequest
 * and the setters fill plain fields without a lock, so they belong before start(), which builds
 * the request, a session and a download task under fMutex. The answer arrives as a file, is read
 * into memory and goes to completed(), which checks transport error, status and decoding in that
 * order. Failures go through fail(). The atomic fCancelled is tested ahead of delegate calls,
 * while fMutex guards the session, the task and the started flag.
 */
#include "Platform/Net/PVPBRequester.h"

#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Net/PVURLSession.h"
#include "Platform/Root/PVRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PVLogRef requesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "PBRequester");
    return log;
}

// Follows a redirection only to HTTPS.
class RedirectionPolicy : public PVURLSessionTaskDelegate {
public:
    // The handler is answered on both paths: with the new request to follow it, or through
    // refuseRedirection.
    void willPerformHTTPRedirection(PVURLSession&, PVURLSessionTask&, const PVURLResponse&,
                                    const PVURLRequest& newRequest, RedirectionHandler handler) override {
        if (newRequest.url().scheme() != "https") {
            PVLogWithFormat(requesterLog(), kPVLogTypeError,
                            "PBRequester, refusing a redirection to %{private}s",
                            newRequest.url().absoluteString().c_str());
            refuseRedirection(handler);
            return;
        }
        handler(newRequest);
    }
};

// The whole answer file (at most kMaximumResponseBytes, the session's cap).
bool readBody(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The buffer starts at the full cap and shrinks to what was read: a 300-byte answer takes
    // 1048576 bytes first, then keeps 300. A read of 0 bytes still returns true, so an empty
    // answer stays distinct from a missing one.
    out.resize(size_t(PVPBRequester::kMaximumResponseBytes));
    ssize_t n = PVReadFully(fd, out.data(), out.size());
    close(fd);
    if (n < 0)
        return false;
    out.resize(size_t(n));
    return true;
}

std::string directoryForBodies() {
    return PVRoot::path("/var/mobile/Library/Caches/com.veltrix.vantaged/pbrequester");
}

} // namespace

PVPBRequester::PVPBRequester(std::string url, std::weak_ptr<Delegate> delegate, PVDispatchQueueRef queue)
    : fURL(std::move(url)), fDelegate(std::move(delegate)), fQueue(std::move(queue)) {}

// The session is moved out under the lock and cancelled after it, so session code does not run
// while fMutex is held.
PVPBRequester::~PVPBRequester() {
    std::shared_ptr<PVURLSession> session;
    {
        std::lock_guard lock(fMutex);
        session = std::move(fSession);
    }
    if (session)
        session->invalidateAndCancel();
}

// Encodes at once, so later changes to message have no effect. A second call replaces the first.
// The upload size counts the body only, not the headers.
void PVPBRequester::addRequest(int typeCode, const PB::Base& message, ResponseFactory makeResponse) {
    fTypeCode = typeCode;
    fBody = message.encoded();
    fMakeResponse = std::move(makeResponse);
    fUpload = fBody.size();
}

// Judges the text of the path alone; links are dealt with when the log is opened. The length test
// demands a name below the root: with root "/r", "/r/" has 3 characters and is refused, while
// "/r/a" has 4 and passes.
bool PVPBRequester::isAcceptableLogPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos || path.ends_with("/..") ||
        path.find("/./") != std::string::npos)
        return false;
    const std::string root = PVRoot::directory();
    return PVRoot::contains(path) && path.size() > root.size() + 1;
}

// An empty path means logging is off. Problems here end the logging of this record only; the
// request goes on.
void PVPBRequester::appendLog(const std::string& path, const void* data, size_t length) {
    if (path.empty())
        return;
    if (!isAcceptableLogPath(path)) {
        PVLogWithFormat(requesterLog(), kPVLogTypeError, "PBRequester, log path refused, %{private}s",
                        path.c_str());
        return;
    }
    // O_NOFOLLOW refuses a link in the last part; the directories below the root must not be links
    // either (makeDirectories refuses them), so nothing is written outside the root.
    const std::string directory = path.substr(0, path.rfind('/'));
    if (!PVRoot::makeDirectories(directory, 0700))
        return;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        PVLogWithFormat(requesterLog(), kPVLogTypeError, "PBRequester, cannot open log, %{private}s",
                        path.c_str());
        return;
    }
    struct stat st {};
    // Only a regular file gets a record; a device or pipe at that path is closed again unwritten.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // One record: its length as 4 bytes (little-endian), then the bytes.
        const uint32_t n = static_cast<uint32_t>(length);
        // A length of 300 is 0x12C and gives the bytes 2C 01 00 00.
        const uint8_t header[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        PVWriteAll(fd, header, sizeof header);
        PVWriteAll(fd, data, length);
    }
    close(fd);
}

void PVPBRequester::start() {
    std::shared_ptr<PVURLSessionTask> task;
    {
        std::lock_guard lock(fMutex);
        if (fStarted || fCancelled)
            return;
        fStarted = true;
        // Logged before the URL is checked, so a request that fails for its URL still leaves a
        // record.
        appendLog(fRequestLog, fBody.data(), fBody.size());
        auto url = PVURL::create(fURL);
        // PVURL::create takes any scheme and PVURLRequest::create also takes "http", so HTTPS has
        // to be demanded here.
        auto request = url && url->scheme() == "https" ? PVURLRequest::create(*url) : std::nullopt;
        if (!request) {
            PVError error{kPVURLErrorAppTransportSecurityRequiresSecureConnection, kPVURLErrorDomain,
                          "the server URL is not an HTTPS URL"};
            auto self = shared_from_this();
            // Queued rather than called directly, because fMutex is held here and the delegate
            // belongs on its queue. The strong reference keeps the requester alive until then.
            fQueue->async([self, error] { self->fail(error); });
            return;
        }
        request->setHTTPMethod("POST");
        request->setHTTPBody(fBody);
        request->setTimeoutInterval(fTimeout);
        request->setValueForHTTPHeaderField("application/x-protobuf", "Content-Type");
        request->setValueForHTTPHeaderField(std::to_string(fTypeCode), "X-Veltrix-Request-Type");
        // Set after the two headers above, so an extra header spelled exactly "Content-Type"
        // replaces that value. A refused header is skipped and the request still goes out.
        for (const auto& [name, value] : fHeaders)
            if (!request->setValueForHTTPHeaderField(value, name))
                PVLogWithFormat(requesterLog(), kPVLogTypeError, "PBRequester, header dropped, %{public}s",
                                name.c_str());
        PVURLSessionConfiguration configuration;
        configuration.maximumDownloadBytes = kMaximumResponseBytes;
        configuration.trustedCertificatesFile = fTrustedCertificates;
        fSession = PVURLSession::create(configuration, std::make_shared<RedirectionPolicy>(), fQueue);
        const std::string directory = directoryForBodies();
        PVRoot::makeDirectories(directory, 0700);
        // Weak, so a pending answer does not keep the requester alive: its owner must hold it
        // until the end, or the answer is dropped without a delegate call.
        std::weak_ptr<PVPBRequester> weak = weak_from_this();
        task = fSession->downloadTask(*request, directory,
                                      [weak](const std::optional<std::string>& location,
                                             const std::shared_ptr<const PVURLResponse>& response,
                                             const std::optional<PVError>& error) {
                                          auto self = weak.lock();
                                          if (!self)
                                              return;
                                          std::string body;
                                          bool haveBody = false;
                                          if (location)
                                              haveBody = readBody(*location, body);
                                          // A null body means no readable file, and status 0 means
                                          // no response.
                                          self->completed(haveBody ? &body : nullptr,
                                                          response ? response->statusCode() : 0, error);
                                      });
        fTask = task;
    }
    // Resumed only once fMutex is released, so nothing that this sets off can meet the lock still
    // held.
    if (task)
        task->resume();
}

void PVPBRequester::cancel() {
    // Set before taking the lock: a start() that has not yet passed its check does nothing, and
    // one already inside finishes first, so its session is found below.
    fCancelled = true;
    std::shared_ptr<PVURLSession> session;
    {
        std::lock_guard lock(fMutex);
        session = fSession;
    }
    if (session)
        session->invalidateAndCancel();
}

void PVPBRequester::fail(const PVError& error) {
    if (fCancelled)
        return;
    if (auto delegate = fDelegate.lock())
        delegate->requesterDidFailWithError(*this, error);
}

// On the queue (the session's delegate queue).
void PVPBRequester::completed(const std::string* body, long status, const std::optional<PVError>& error) {
    if (fCancelled)
        return;
    if (error) {
        fail(*error);
        return;
    }
    // Counted and logged before the status is judged, so the body of a 404 answer appears in the
    // log too.
    if (body) {
        fDownload = body->size();
        appendLog(fResponseLog, body->data(), body->size());
    }
    if (status != 200) {
        fail(PVError{status, kPVPBRequesterErrorDomain,
                     "the server answered with status " + std::to_string(status)});
        return;
    }
    std::unique_ptr<PB::Base> response = fMakeResponse ? fMakeResponse() : nullptr;
    // A missing factory, a missing body and a failed decode all end as kPVPBRequesterMalformed. An
    // empty body is still handed to decode, which decides.
    if (!response || !body || !response->decode(body->data(), body->size())) {
        fail(PVError{kPVPBRequesterMalformed, kPVPBRequesterErrorDomain, "the answer does not decode"});
        return;
    }
    auto delegate = fDelegate.lock();
    if (!delegate)
        return;
    // The response is destroyed when this method returns, so the delegate must copy or move out
    // what it wants to keep.
    delegate->requesterDidReceiveResponse(*this, *response);
    // The delegate may have called cancel() while handling the response, so the flag is tested
    // again.
    if (!fCancelled)
        delegate->requesterDidFinish(*this);
}
