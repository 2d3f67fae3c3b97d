/*
 * Runs an HTTP server on a loopback port, with one thread that accepts connections and serves them
 * one after another. Each request is read, recorded, kept waiting while a hold is in force and
 * then given to the handler, whose response is sent before the connection closes. The test's
 * threads and the server thread share the request list and the hold state under fMutex; fChanged
 * wakes both tests that wait for requests and a request that waits for its release. A byte in the
 * stop pipe ends the thread.
 */
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pvtest {

namespace {

// Checked before each read, not after it, so a head can pass it by up to one buffer: at exactly
// 65536 bytes another 4096 may still be taken.
constexpr size_t kMaximumRequestHead = 64 * 1024;

const char* reasonFor(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 407:
        return "Proxy Authentication Required";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// send(2), not PVWriteAll: MSG_NOSIGNAL keeps a client that hangs up from raising SIGPIPE here.
bool sendAll(int fd, const char* data, size_t length) {
    // send may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

} // namespace

HTTPServer::HTTPServer(Handler handler) : fHandler(std::move(handler)) {
    fListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    PV_ASSERT_MSG(fListener >= 0, "pvtest::HTTPServer: no socket");
    const int one = 1;
    setsockopt(fListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so that servers running side by side do not
    // collide; getsockname below tells which one it was.
    address.sin_port = 0;
    PV_ASSERT_MSG(bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
                  "pvtest::HTTPServer: cannot bind 127.0.0.1:0");
    PV_ASSERT_MSG(listen(fListener, 16) == 0, "pvtest::HTTPServer: cannot listen");
    socklen_t length = sizeof address;
    getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
    PV_ASSERT_MSG(pipe2(fStopPipe, O_CLOEXEC) == 0, "pvtest::HTTPServer: no pipe");
    // Started last, because run uses the listener and the stop pipe as soon as it begins.
    fThread = std::thread([this] { run(); });
}

HTTPServer::~HTTPServer() {
    // The order matters: a held request has to be let go first, or the thread would never get back
    // to poll to see the stop byte. The descriptors are closed only after the join, when the
    // thread no longer uses them.
    release();
    const char stop = 's';
    (void)!write(fStopPipe[1], &stop, 1);
    fThread.join();
    close(fListener);
    close(fStopPipe[0]);
    close(fStopPipe[1]);
}

std::string HTTPServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(fPort) + path;
}

std::vector<HTTPServer::Request> HTTPServer::requests() const {
    std::lock_guard lock(fMutex);
    return fRequests;
}

// True as soon as at least count requests have been recorded, false when the time runs out first.
// Requests that arrived before the call count as well, and so do held ones.
bool HTTPServer::waitForRequests(size_t count, double timeoutSeconds) const {
    std::unique_lock lock(fMutex);
    return fChanged.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return fRequests.size() >= count; });
}

void HTTPServer::hold() {
    std::lock_guard lock(fMutex);
    fHeld = true;
}

void HTTPServer::release() {
    {
        std::lock_guard lock(fMutex);
        fHeld = false;
        // Lets a waiting request notice a release even when hold is called again before its thread
        // wakes.
        ++fReleases;
    }
    fChanged.notify_all();
}

HTTPServer::Response HTTPServer::answer(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

HTTPServer::Response HTTPServer::redirect(int status, const std::string& location) {
    Response response = answer(status, "moved");
    response.headers.emplace_back("Location", location);
    return response;
}

void HTTPServer::run() {
    for (;;) {
        pollfd fds[2] = {{fListener, POLLIN, 0}, {fStopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the listener, so that a stop wins over connections that are still
        // queued.
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            const int connection = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                // Runs to its end before the next accept; meanwhile further clients wait in the
                // listen backlog.
                serve(connection);
                close(connection);
            }
        }
    }
}

void HTTPServer::serve(int connection) {
    std::string head;
    char buffer[4096];
    // Appends what arrives to out; false when the connection ended or failed.
    auto receive = [&](std::string& out) {
        for (;;) {
            const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            out.append(buffer, size_t(n));
            return true;
        }
    };
    // The end of the head may arrive split over several reads, so the whole text is searched again
    // after each one. A client that hangs up before it gets no answer and is not recorded.
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > kMaximumRequestHead || !receive(head))
            return;
    }
    // A read may have gone past the blank line; those bytes are the start of the body and must be
    // taken before head is cut.
    std::string body = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n"));

    Request request;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos)
        return;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // lineEnd is the end of the line before, and npos after the last one. A line without a colon
    // is skipped.
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
    // The body the Content-Length announces (a test server: at most kMaximumRequestHead bytes).
    size_t announced = 0;
    // The name is compared without regard to case. A value that is not a number counts as 0, and
    // of several such headers the last one decides.
    for (const auto& [name, value] : request.headers)
        if (strcasecmp(name.c_str(), "Content-Length") == 0)
            announced = std::min<size_t>(std::strtoul(value.c_str(), nullptr, 10), kMaximumRequestHead);
    while (body.size() < announced)
        if (!receive(body))
            return;
    // Drops what the client sent beyond the announced length; without a Content-Length the body is
    // empty.
    body.resize(std::min(body.size(), announced));
    request.body = std::move(body);
    {
        std::unique_lock lock(fMutex);
        // Recorded before the wait, so a test can hold the server, see the request arrive through
        // waitForRequests and then release it.
        fRequests.push_back(request);
        fChanged.notify_all();
        const uint64_t releases = fReleases;
        // Waiting for fHeld alone could miss a release followed at once by a new hold. With the
        // count it goes on: 3 when the wait began and 4 now means that it was released.
        fChanged.wait(lock, [&] { return !fHeld || fReleases != releases; });
    }

    // Called on the server thread without fMutex, so a handler may itself call requests or hold.
    const Response response = fHandler ? fHandler(request) : answer(404);
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + reasonFor(response.status) + "\r\n";
    // Gives the full size even when less is sent: a body of 10 bytes with truncateAfter 4
    // announces 10 and delivers 4, which the client sees as a transfer cut short. An answer to
    // HEAD announces the size and sends no body.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    const size_t bodyBytes = response.truncateAfter ? std::min(*response.truncateAfter, response.body.size())
                                                    : response.body.size();
    if (request.method != "HEAD")
        out.append(response.body, 0, bodyBytes);
    sendAll(connection, out.data(), out.size());
    // Tells the client that the response is complete while this side can still receive. Closing
    // with unread data could reset the connection and lose the end of the response, so the loop
    // below reads until the client closes.
    shutdown(connection, SHUT_WR);
    // Let the client read everything before the socket goes away.
    while (recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
}

} // namespace pvtest
