/*
 * Parses and checks URL text with libcurl and builds the request and response values around it.
 * PVURL objects come from create() or fileURL(), which return nullopt instead of a half-filled
 * value, and a request can be made only from a PVURL with an HTTP scheme. Scheme and host are
 * stored in lower case, so later comparisons are plain string comparisons. No function here
 * touches the network.
 */
#include "Platform/Net/PVURL.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <memory>

namespace {

std::string lowercased(std::string_view text) {
    std::string out(text);
    // Taken as unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

struct CurlURLDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// curl allocates the text, so it is copied and then released with curl_free. A part the URL lacks
// gives nullopt.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value)
        return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

} // namespace

std::optional<PVURL> PVURL::create(std::string_view text) {
    // curl's parser stops at a NUL; anything after it would silently vanish.
    if (text.empty() || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    for (unsigned char c : text) {
        // Refuses space, tab, line breaks and DEL; bytes from 0x80 up are left to curl's parser.
        if (c <= 0x20 || c == 0x7f)
            return std::nullopt;
    }
    std::unique_ptr<CURLU, CurlURLDeleter> url(curl_url());
    if (!url)
        return std::nullopt;
    // A string_view need not end in NUL, which curl requires.
    const std::string owned(text);
    // The flag admits schemes this curl cannot transfer; limiting schemes is left to the request.
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto full = part(url.get(), CURLUPART_URL);
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!full || !scheme || !host || host->empty())
        return std::nullopt;
    PVURL out;
    out.fText = *full;
    out.fScheme = lowercased(*scheme);
    out.fHost = lowercased(*host);
    // "[::1]" has 5 characters, so substr(1, 3) leaves "::1", the form inet_pton reads in
    // hasLoopbackHost.
    if (out.fHost.size() >= 2 && out.fHost.front() == '[' && out.fHost.back() == ']')
        out.fHost = out.fHost.substr(1, out.fHost.size() - 2);
    out.fPath = part(url.get(), CURLUPART_PATH).value_or("/");
    return out;
}

std::optional<PVURL> PVURL::fileURL(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    PVURL out;
    // The path goes in as it is, without percent-encoding, and the host stays empty.
    out.fText = "file://" + std::string(path);
    out.fScheme = "file";
    out.fPath = std::string(path);
    return out;
}

bool PVURL::hasLoopbackHost() const {
    if (fHost == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, fHost.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, fHost.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::optional<PVURLRequest> PVURLRequest::create(const PVURL& url) {
    if (url.scheme() != "http" && url.scheme() != "https")
        return std::nullopt;
    return PVURLRequest(url);
}

bool PVURLRequest::setHTTPMethod(std::string_view method) {
    // Compared exactly, so "post" is refused; a refusal leaves the earlier method in place.
    if (method != "GET" && method != "POST")
        return false;
    fMethod = std::string(method);
    return true;
}

bool PVURLRequest::setValueForHTTPHeaderField(std::string_view value, std::string_view name) {
    auto bad = [](std::string_view text, bool isName) {
        for (char c : text)
            if (c == '\r' || c == '\n' || c == '\0' || (isName && (c == ':' || c == ' ' || c == '\t')))
                return true;
        return false;
    };
    if (name.empty() || bad(name, true) || bad(value, false))
        return false;
    // Setting the same name again replaces the value at its old position. Names must match exactly
    // here, whereas valueForHeader ignores letter case.
    for (auto& [n, v] : fHeaders)
        if (n == name) {
            v = std::string(value);
            return true;
        }
    fHeaders.emplace_back(std::string(name), std::string(value));
    return true;
}

std::string PVURLRequest::description() const {
    return "<PVURLRequest: " + fURL.absoluteString() + ">";
}

PVURLResponse::PVURLResponse(PVURL url, long statusCode, Headers headers, long long expectedContentLength)
    : fURL(std::move(url)), fStatusCode(statusCode), fHeaders(std::move(headers)),
      fExpectedContentLength(expectedContentLength) {}

std::optional<std::string> PVURLResponse::valueForHeader(std::string_view name) const {
    const std::string wanted = lowercased(name);
    // The first match wins when a header occurs more than once.
    for (const auto& [key, value] : fHeaders) {
        if (lowercased(key) == wanted)
            return value;
    }
    return std::nullopt;
}

std::string PVURLResponse::description() const {
    return "<PVURLResponse: " + fURL.absoluteString() + ", status " + std::to_string(fStatusCode) + ">";
}
