#pragma once
// URL values of the platform's URL loading: a parsed absolute URL, a request (URL, timeout, cellular
// permission) and a response (final URL, HTTP status, headers, expected length), with the platform's
// URL-loading error codes. Plain immutable-once-made values: any thread may use them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Errors of URL loading carry this domain and one of the codes below.
constexpr const char* kPVURLErrorDomain = "com.veltrix.platform.url";

enum : long {
    kPVURLErrorUnknown = -1,
    kPVURLErrorCancelled = -999,
    kPVURLErrorBadURL = -1000,
    kPVURLErrorTimedOut = -1001,
    kPVURLErrorUnsupportedURL = -1002,
    kPVURLErrorCannotFindHost = -1003,
    kPVURLErrorCannotConnectToHost = -1004,
    kPVURLErrorNetworkConnectionLost = -1005,
    kPVURLErrorHTTPTooManyRedirects = -1007,
    kPVURLErrorNotConnectedToInternet = -1009,
    kPVURLErrorBadServerResponse = -1011,
    kPVURLErrorUserAuthenticationRequired = -1013,
    kPVURLErrorDataNotAllowed = -1020,
    kPVURLErrorAppTransportSecurityRequiresSecureConnection = -1022,
    kPVURLErrorFileDoesNotExist = -1100,
    kPVURLErrorNoPermissionsToReadFile = -1102,
    kPVURLErrorDataLengthExceedsMaximum = -1103,
    kPVURLErrorSecureConnectionFailed = -1200,
    kPVURLErrorServerCertificateUntrusted = -1202,
    kPVURLErrorCannotCreateFile = -3000,
    kPVURLErrorCannotWriteToFile = -3003,
};

// An absolute URL: a network URL with a scheme and a host, or a file URL of an absolute path.
class PVURL {
public:
    // Parses an absolute URL; nullopt for text without a scheme or a host, with spaces or control
    // characters, or otherwise malformed. Any scheme is accepted here (requests are pickier).
    static std::optional<PVURL> create(std::string_view text);
    // "file://" + the path; nullopt for an empty or relative path, or one holding a NUL.
    static std::optional<PVURL> fileURL(std::string_view path);

    // The normalized text ("https://example.com/a?b").
    const std::string& absoluteString() const { return fText; }
    // Lower case ("https", "file").
    const std::string& scheme() const { return fScheme; }
    // Without the brackets of an IPv6 literal; empty for file URLs.
    const std::string& host() const { return fHost; }
    // The file path of a file URL; the path part of a network URL.
    const std::string& path() const { return fPath; }
    bool isFileURL() const { return fScheme == "file"; }
    // "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
    bool hasLoopbackHost() const;

    bool operator==(const PVURL& other) const { return fText == other.fText; }

private:
    PVURL() = default;
    std::string fText;
    std::string fScheme;
    std::string fHost;
    std::string fPath;
};

class PVURLRequest {
public:
    // A request for an "http" or "https" URL; nullopt for any other scheme.
    static std::optional<PVURLRequest> create(const PVURL& url);

    const PVURL& url() const { return fURL; }
    // Seconds without progress after which the load fails with kPVURLErrorTimedOut (60 by default).
    double timeoutInterval() const { return fTimeout; }
    void setTimeoutInterval(double seconds) { fTimeout = seconds; }
    // Whether the load may use the cellular radio (true by default).
    bool allowsCellularAccess() const { return fAllowsCellular; }
    void setAllowsCellularAccess(bool allows) { fAllowsCellular = allows; }
    // "GET" (the default) or "POST"; any other method is refused (false).
    const std::string& httpMethod() const { return fMethod; }
    bool setHTTPMethod(std::string_view method);
    // The body a POST sends.
    const std::vector<uint8_t>& httpBody() const { return fBody; }
    void setHTTPBody(std::vector<uint8_t> body) { fBody = std::move(body); }
    // Extra request headers, in the order set; a name or value holding CR, LF or NUL, or a name holding
    // ':' or white space, is refused (false), so that no caller can add a header line of its own.
    const std::vector<std::pair<std::string, std::string>>& httpHeaders() const { return fHeaders; }
    bool setValueForHTTPHeaderField(std::string_view value, std::string_view name);

    // "<PVURLRequest: URL>" for log lines.
    std::string description() const;

private:
    explicit PVURLRequest(PVURL url) : fURL(std::move(url)) {}
    PVURL fURL;
    double fTimeout = 60.0;
    bool fAllowsCellular = true;
    std::string fMethod = "GET";
    std::vector<uint8_t> fBody;
    std::vector<std::pair<std::string, std::string>> fHeaders;
};

class PVURLResponse {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // An HTTP response (status > 0) or a response of another protocol (status 0).
    PVURLResponse(PVURL url, long statusCode, Headers headers, long long expectedContentLength);

    const PVURL& url() const { return fURL; }
    bool isHTTP() const { return fStatusCode > 0; }
    long statusCode() const { return fStatusCode; }
    const Headers& headers() const { return fHeaders; }
    // The first header of that name, compared without regard to letter case.
    std::optional<std::string> valueForHeader(std::string_view name) const;
    // The announced length of the body, or -1 when none was announced.
    long long expectedContentLength() const { return fExpectedContentLength; }

    // "<PVURLResponse: URL, status N>" for log lines.
    std::string description() const;

private:
    PVURL fURL;
    long fStatusCode;
    Headers fHeaders;
    long long fExpectedContentLength;
};
