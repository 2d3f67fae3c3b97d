#pragma once
// The protocol-buffer session requester: posts one protocol-buffer request to a URL over the URL
// sessions (HTTPS, verification always on) and hands the decoded response, then its completion, or its
// failure, to a delegate on a given queue. Exactly one of didFinish or didFailWithError ends each
// started request; a response comes before didFinish.
//
// Framing: a POST whose body is the message's encoding, with "Content-Type: application/x-protobuf"
// and "X-Veltrix-Request-Type: <type code>"; the answer's body, with status 200, is the response
// message. Any other status, a body that does not decode, or a transport failure is a failure.
// Redirections are followed only to HTTPS URLs; any other is refused and the request fails with the
// redirection's status. Answers beyond kMaximumResponseBytes fail.
//
// Request and response logs (development): appended to files below the root only, created 0600 and
// never through a symbolic link; a path outside the root, or a link, writes nothing.
//
// Any thread may configure and start a requester; the delegate runs on its queue.
#include "Platform/Core/PVError.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/Net/PVURL.h"
#include "Platform/PB/PBBase.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class PVURLSession;
class PVURLSessionTask;

// Failures of the requester itself: the answer's HTTP status as the code, or kPVPBRequesterMalformed.
constexpr const char* kPVPBRequesterErrorDomain = "com.veltrix.platform.pbrequester";
enum : long { kPVPBRequesterMalformed = -1 };

class PVPBRequester : public std::enable_shared_from_this<PVPBRequester> {
public:
    static constexpr long long kMaximumResponseBytes = 1ll << 20;

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void requesterDidReceiveResponse(PVPBRequester& requester, PB::Base& response) = 0;
        virtual void requesterDidFinish(PVPBRequester& requester) = 0;
        virtual void requesterDidFailWithError(PVPBRequester& requester, const PVError& error) = 0;
    };
    using ResponseFactory = std::function<std::unique_ptr<PB::Base>()>;

    // url is parsed when the request starts: anything but an HTTPS URL fails it then.
    PVPBRequester(std::string url, std::weak_ptr<Delegate> delegate, PVDispatchQueueRef queue);
    virtual ~PVPBRequester();
    PVPBRequester(const PVPBRequester&) = delete;
    PVPBRequester& operator=(const PVPBRequester&) = delete;

    const std::string& url() const { return fURL; }
    // Seconds without progress after which the request fails with kPVURLErrorTimedOut.
    void setTimeoutInterval(double seconds) { fTimeout = seconds; }
    double timeoutInterval() const { return fTimeout; }
    // Extra headers; names or values that could form header lines of their own are dropped.
    void setHTTPRequestHeaders(std::vector<std::pair<std::string, std::string>> headers) {
        fHeaders = std::move(headers);
    }
    // The PEM file of the authorities trusted instead of the system's (empty: the system's).
    void setTrustedCertificatesFile(std::string path) { fTrustedCertificates = std::move(path); }
    void setRequestLogPath(std::string path) { fRequestLog = std::move(path); }
    void setResponseLogPath(std::string path) { fResponseLog = std::move(path); }
    // The request, its type code and how to make an empty response message to decode into.
    void addRequest(int typeCode, const PB::Base& message, ResponseFactory makeResponse);

    // Starts the request (once); the delegate hears of it on the queue.
    void start();
    // No delegate call starts after cancel() returned.
    void cancel();

    size_t uploadPayloadSize() const { return fUpload.load(); }
    size_t downloadPayloadSize() const { return fDownload.load(); }

    // Whether path is a log path the requester writes (below the root, no ".." parts).
    static bool isAcceptableLogPath(const std::string& path);

private:
    void completed(const std::string* body, long status, const std::optional<PVError>& error);
    void fail(const PVError& error);
    static void appendLog(const std::string& path, const void* data, size_t length);

    const std::string fURL;
    const std::weak_ptr<Delegate> fDelegate;
    const PVDispatchQueueRef fQueue;
    double fTimeout = 60;
    std::vector<std::pair<std::string, std::string>> fHeaders;
    std::string fTrustedCertificates;
    std::string fRequestLog;
    std::string fResponseLog;
    int fTypeCode = 0;
    std::vector<uint8_t> fBody;
    ResponseFactory fMakeResponse;
    std::atomic<size_t> fUpload{0};
    std::atomic<size_t> fDownload{0};
    std::mutex fMutex;
    std::shared_ptr<PVURLSession> fSession;
    std::shared_ptr<PVURLSessionTask> fTask;
    std::atomic<bool> fCancelled{false};
    bool fStarted = false;
};
