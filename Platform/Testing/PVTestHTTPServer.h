#pragma once
// pvtest::HTTPServer: a small HTTP/1.1 server on 127.0.0.1 for tests of URL loading. It binds port 0
// (read the port back), serves one connection at a time on its own thread, answers each request from the
// test's handler and closes the connection after the answer. The handler runs on the server's thread; it
// may block as long as it returns before the server is destroyed. Answers can be held back (hold and
// release) to test what happens while a load is on its way.
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pvtest {

class HTTPServer {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Request {
        std::string method;
        std::string target; // path and query, as sent
        Headers headers;
        std::string body; // as its Content-Length announced it
    };
    struct Response {
        int status = 200;
        Headers headers;
        std::string body;
        // When set, Content-Length still announces the whole body but only this many bytes of it are sent
        // before the connection is closed (a truncated answer).
        std::optional<size_t> truncateAfter = std::nullopt;
    };
    using Handler = std::function<Response(const Request&)>;

    explicit HTTPServer(Handler handler);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    int port() const { return fPort; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path) const;
    std::vector<Request> requests() const;
    // Blocks (real time) until count requests in all have arrived; false after timeoutSeconds.
    bool waitForRequests(size_t count, double timeoutSeconds = 30) const;

    // While held, each request waits once it has arrived, before its answer, until release() (which the
    // destructor calls too). A release lets every request that arrived before it go, even when the test
    // holds again at once.
    void hold();
    void release();

    // A plain answer: the status with body as text.
    static Response answer(int status, std::string body = {});
    // A redirection answer with its Location header.
    static Response redirect(int status, const std::string& location);

private:
    void run();
    void serve(int connection);

    Handler fHandler;
    int fListener = -1;
    int fStopPipe[2] = {-1, -1};
    int fPort = 0;
    mutable std::mutex fMutex;
    mutable std::condition_variable fChanged;
    std::vector<Request> fRequests;
    bool fHeld = false;
    uint64_t fReleases = 0;
    std::thread fThread;
};

} // namespace pvtest
