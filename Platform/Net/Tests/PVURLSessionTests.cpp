/*
 * Runs the URL session against a local HTTP server and checks downloads, uploads, data tasks and
 * background waiting end to end. A test creates a task, resumes it and drains; completions and
 * delegate calls arrive on the fixture's serial queue and fill variables of the test, which are
 * read after the drain. Where timing matters, the server holds its answer or a blocker holds the
 * queue, so that a cancel falls at a known point. The simulated path, power source and load
 * journal are shared state of the process, which is why they are reset between tests.
 */
#include "Platform/Net/PVNetSim.h"
#include "Platform/Net/PVURLSession.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Dispatch/PVOperationQueue.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVTestHTTPServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <strings.h>

using pvtest::HTTPServer;

namespace {

// The text must be a valid http or https URL: the expectations report a bad one but don't stop the
// helper, which goes on to dereference both optionals.
PVURLRequest requestFor(const std::string& text) {
    auto url = PVURL::create(text);
    EXPECT_TRUE(url) << text;
    auto request = PVURLRequest::create(*url);
    EXPECT_TRUE(request) << text;
    return *request;
}

// What a completion saw.
struct Outcome {
    bool called = false;
    bool hadLocation = false;
    std::string body;
    std::string locationPath;
    long status = 0;
    long error = 0;
};

// A delegate that answers redirections as told and remembers what it was asked.
class RedirectionDelegate : public PVURLSessionTaskDelegate {
public:
    enum Answer { kFollow, kRefuse, kDrop };
    explicit RedirectionDelegate(Answer answer) : fAnswer(answer) {}
    void willPerformHTTPRedirection(PVURLSession&, PVURLSessionTask& task, const PVURLResponse& response,
                                    const PVURLRequest& newRequest, RedirectionHandler handler) override {
        asked.push_back({task.originalRequest().url().absoluteString(), newRequest.url().absoluteString(),
                         response.statusCode()});
        // With kDrop neither branch runs and the handler is destroyed uncalled when the method
        // returns, which is the case of a delegate that gives no answer.
        if (fAnswer == kFollow)
            handler(newRequest);
        else if (fAnswer == kRefuse)
            refuseRedirection(handler);
    }
    struct Asked {
        std::string original;
        std::string target;
        long status;
    };
    std::vector<Asked> asked;

private:
    Answer fAnswer;
};

class PVURLSessionTests : public ::testing::Test {
protected:
    // The drain comes first: loads and completions still under way finish against the simulated
    // state their test set up, and not against the state after the reset.
    void TearDown() override {
        pvtest::drain();
        pvsim::Reachability::reset();
        pvsim::URLLoading::reset();
    }

    // A maximum of 0 leaves the configuration's own download cap in place. Plain HTTP to loopback
    // is allowed by default here because the test server speaks nothing else; a test of the
    // refusal passes false.
    std::shared_ptr<PVURLSession> session(std::shared_ptr<PVURLSessionTaskDelegate> delegate = nullptr,
                                          long long maximum = 0, bool loopback = true) {
        PVURLSessionConfiguration configuration;
        configuration.allowsInsecureLoopback = loopback;
        if (maximum > 0)
            configuration.maximumDownloadBytes = maximum;
        return PVURLSession::create(configuration, std::move(delegate), fQueue);
    }

    // The outcome is captured by reference, so it must outlive the completion: a caller drains, or
    // cancels the task, before the variable goes out of scope.
    std::shared_ptr<PVURLSessionTask> start(const std::shared_ptr<PVURLSession>& s,
                                            const PVURLRequest& request, Outcome& outcome) {
        auto task = s->downloadTask(
            request, fDirectory, [&outcome](const auto& location, const auto& response, const auto& error) {
                outcome.called = true;
                outcome.hadLocation = location.has_value();
                if (location) {
                    outcome.locationPath = *location;
                    // The body has to be read inside the completion, since the downloaded file is
                    // removed once the completion has returned.
                    outcome.body = pvtest::readFile(*location);
                }
                outcome.status = response ? response->statusCode() : 0;
                outcome.error = error ? error->code : 0;
            });
        task->resume();
        return task;
    }

    // Drains before returning, both to have the result and because the completion writes to this
    // function's local variable.
    Outcome download(const std::shared_ptr<PVURLSession>& s, const std::string& url) {
        Outcome outcome;
        start(s, requestFor(url), outcome);
        pvtest::drain();
        return outcome;
    }

    // Files the loads left in the download directory.
    size_t leftovers() const { return pvtest::entryCount(fDirectory); }

    // Must stay declared before fDirectory, whose initializer calls it; members are initialized in
    // declaration order. The root is also destroyed after the path that points into it.
    pvtest::TemporaryRoot fRoot;
    std::string fDirectory = fRoot.makeDirectory("downloads");
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("PVURLSessionTests");
};

} // namespace

TEST(PVURLTests, ParsesAbsoluteURLsOnly) {
    struct Case {
        const char* text;
        bool valid;
        const char* scheme;
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"https://Example.COM/a/b?c=d", true, "https", "example.com", false},
        {"http://127.0.0.1:8080/x", true, "http", "127.0.0.1", true},
        {"http://127.200.3.4/", true, "http", "127.200.3.4", true},
        {"http://[::1]:9/", true, "http", "::1", true},
        {"http://localhost/", true, "http", "localhost", true},
        {"http://128.0.0.1/", true, "http", "128.0.0.1", false},
        {"http://127.0.0.1.example.com/", true, "http", "127.0.0.1.example.com", false},
        {"ftp://example.com/file", true, "ftp", "example.com", false},
        {"example.com/file", false, "", "", false},
        {"", false, "", "", false},
        {"https://exa mple.com/", false, "", "", false},
        {"https://example.com/\n", false, "", "", false},
        {"https://", false, "", "", false},
    };
    for (const Case& c : cases) {
        auto url = PVURL::create(c.text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url)
            continue;
        EXPECT_EQ(url->scheme(), c.scheme) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->hasLoopbackHost(), c.loopback) << c.text;
    }
    EXPECT_FALSE(PVURL::create(std::string_view("https://a.com/\0x", 16)));
}

TEST(PVURLTests, RequestsAreForHTTPAndFileURLsForAbsolutePaths) {
    EXPECT_TRUE(PVURLRequest::create(*PVURL::create("https://example.com/")));
    EXPECT_TRUE(PVURLRequest::create(*PVURL::create("http://example.com/")));
    // An ftp URL parses, as the test above shows, and is turned down at this later step: the
    // scheme limit belongs to the request and not to the URL.
    EXPECT_FALSE(PVURLRequest::create(*PVURL::create("ftp://example.com/")));
    EXPECT_FALSE(PVURLRequest::create(*PVURL::fileURL("/tmp/x")));
    auto request = *PVURLRequest::create(*PVURL::create("https://example.com/"));
    EXPECT_EQ(request.timeoutInterval(), 60.0);
    EXPECT_TRUE(request.allowsCellularAccess());

    EXPECT_EQ(PVURL::fileURL("/var/x")->absoluteString(), "file:///var/x");
    EXPECT_TRUE(PVURL::fileURL("/var/x")->isFileURL());
    EXPECT_FALSE(PVURL::fileURL("relative/x"));
    EXPECT_FALSE(PVURL::fileURL(""));
}

TEST_F(PVURLSessionTests, AnAnswerIsDeliveredAsAFileInTheTaskDirectoryThatIsRemovedAfterTheCompletion) {
    HTTPServer server([](const HTTPServer::Request& request) {
        auto response = HTTPServer::answer(request.target == "/file" ? 200 : 404, "payload");
        response.headers.emplace_back("X-Test", "yes");
        return response;
    });
    std::shared_ptr<const PVURLResponse> seen;
    Outcome outcome;
    auto s = session();
    // Built by hand instead of through start(), to look at the task before it is resumed and to
    // keep the response object after the completion.
    auto task = s->downloadTask(requestFor(server.url("/file")), fDirectory,
                                [&](const auto& location, const auto& response, const auto& error) {
                                    outcome.called = true;
                                    outcome.hadLocation = location.has_value();
                                    outcome.locationPath = location.value_or("");
                                    outcome.body = location ? pvtest::readFile(*location) : "";
                                    outcome.error = error ? error->code : 0;
                                    seen = response;
                                });
    // A new task is suspended and loads nothing until resume() is called, so a caller can still
    // set it up.
    EXPECT_EQ(task->state(), PVURLSessionTask::kStateSuspended);
    task->resume();
    pvtest::drain();
    ASSERT_TRUE(outcome.called);
    EXPECT_EQ(outcome.error, 0);
    EXPECT_EQ(outcome.body, "payload");
    EXPECT_EQ(std::filesystem::path(outcome.locationPath).parent_path(), fDirectory);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->isHTTP());
    EXPECT_EQ(seen->statusCode(), 200);
    // The server sent "X-Test"; finding it as "x-test" shows that header lookup ignores case.
    EXPECT_EQ(seen->valueForHeader("x-test"), "yes");
    // The seven bytes of "payload".
    EXPECT_EQ(seen->expectedContentLength(), 7);
    EXPECT_EQ(task->state(), PVURLSessionTask::kStateCompleted);
    EXPECT_EQ(leftovers(), 0u);

    // An HTTP error status is still an answer: the 404 arrives as a response with its body in a
    // file, and the error stays 0. Errors are kept for loads that failed to give a complete
    // answer.
    Outcome missing = download(s, server.url("/other"));
    EXPECT_TRUE(missing.called);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error, 0);
    EXPECT_EQ(missing.body, "payload");
}

TEST_F(PVURLSessionTests, ABodyShorterThanItsLengthOrBeyondTheCapIsAFailureWithoutAFile) {
    HTTPServer server([](const HTTPServer::Request& request) {
        auto response = HTTPServer::answer(200, std::string(100, 'x'));
        if (request.target == "/short")
            response.truncateAfter = 40;
        return response;
    });
    // The server announces 100 bytes and stops after 40. The 40 bytes received are not handed over
    // as a short file; the load counts as a lost connection.
    Outcome truncated = download(session(), server.url("/short"));
    EXPECT_TRUE(truncated.called);
    EXPECT_FALSE(truncated.hadLocation);
    EXPECT_EQ(truncated.error, kPVURLErrorNetworkConnectionLost);

    // The cap is inclusive: a body of 100 bytes fails under a maximum of 99 and passes under 100.
    Outcome capped = download(session(nullptr, 99), server.url("/full"));
    EXPECT_TRUE(capped.called);
    EXPECT_FALSE(capped.hadLocation);
    EXPECT_EQ(capped.error, kPVURLErrorDataLengthExceedsMaximum);

    Outcome fits = download(session(nullptr, 100), server.url("/full"));
    EXPECT_EQ(fits.error, 0);
    EXPECT_EQ(fits.body.size(), 100u);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(PVURLSessionTests, PlainHTTPGoesOnlyToLoopbackAndOnlyWhenTheSessionAllowsIt) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "ok"); });
    Outcome refused = download(session(nullptr, 0, false), server.url("/"));
    EXPECT_EQ(refused.error, kPVURLErrorAppTransportSecurityRequiresSecureConnection);
    // The name can't resolve, since .invalid is reserved, yet the error is the transport security
    // one and not a failed lookup. The scheme is thus judged before the host is looked up.
    Outcome remote = download(session(), "http://example.invalid/");
    EXPECT_EQ(remote.error, kPVURLErrorAppTransportSecurityRequiresSecureConnection);
    EXPECT_TRUE(server.requests().empty());
    // The control case: the same server does get a request once the session allows loopback, so
    // the empty list above is due to the refusal.
    EXPECT_EQ(download(session(), server.url("/")).error, 0);
}

TEST_F(PVURLSessionTests, RedirectionsAreFollowedByDefaultAndAsTheDelegateDecides) {
    HTTPServer server([&](const HTTPServer::Request& request) {
        if (request.target == "/old")
            return HTTPServer::redirect(302, "/new");
        if (request.target == "/loop")
            return HTTPServer::redirect(301, "/loop");
        return HTTPServer::answer(200, "new");
    });
    Outcome followed;
    // The session is a temporary, gone at the end of this statement, and the load is still
    // expected to complete.
    auto task = start(session(), requestFor(server.url("/old")), followed);
    pvtest::drain();
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "new");
    // A followed redirection moves the current request and leaves the original one as the caller
    // made it.
    EXPECT_EQ(task->originalRequest().url().path(), "/old");
    EXPECT_EQ(task->currentRequest().url().path(), "/new");
    auto journal = pvsim::URLLoading::journal();
    // A redirection is a second load with its own journal entry: /old, then /new.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].url, server.url("/new"));

    auto refusing = std::make_shared<RedirectionDelegate>(RedirectionDelegate::kRefuse);
    Outcome refused = download(session(refusing), server.url("/old"));
    // Refusing is no failure: the 302 itself becomes the final answer, with its status, its body
    // and no error.
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.error, 0);
    EXPECT_EQ(refused.body, "moved");
    ASSERT_EQ(refusing->asked.size(), 1u);
    EXPECT_EQ(refusing->asked[0].original, server.url("/old"));
    EXPECT_EQ(refusing->asked[0].target, server.url("/new"));
    EXPECT_EQ(refusing->asked[0].status, 302);

    // A handler dropped without an answer refuses.
    Outcome dropped = download(session(std::make_shared<RedirectionDelegate>(RedirectionDelegate::kDrop)),
                               server.url("/old"));
    EXPECT_EQ(dropped.status, 302);

    // The target redirects to itself, so following it never reaches an answer; the limit on
    // redirections turns this into an error.
    Outcome looping = download(session(), server.url("/loop"));
    EXPECT_EQ(looping.error, kPVURLErrorHTTPTooManyRedirects);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(PVURLSessionTests, ACancelledTaskNeverCallsBackEvenWhenItsCompletionWasAlreadyQueued) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "late"); });
    // The delegate queue is held while the load finishes, so its completion is queued behind the blocker.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fQueue->async([released] { released.wait(); });
    Outcome outcome;
    auto task = start(session(), requestFor(server.url("/")), outcome);
    // Waits for the loader alone and doesn't drain, because the delegate queue is blocked until
    // release is set below.
    ASSERT_TRUE(pvsim::URLLoading::waitUntilIdle(30));
    // The cancel must come before release.set_value(): the load has finished, but its completion
    // still sits behind the blocker. The state then reads canceled, not completed, and the
    // downloaded file has to go although no completion ran to take it.
    task->cancel();
    EXPECT_EQ(task->state(), PVURLSessionTask::kStateCanceled);
    release.set_value();
    pvtest::drain();
    EXPECT_FALSE(outcome.called);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(PVURLSessionTests, CancellingAHeldLoadEndsItAtOnce) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "held"); });
    server.hold();
    Outcome outcome;
    auto task = start(session(), requestFor(server.url("/")), outcome);
    // Makes sure the request has reached the server, so the cancel hits a load in flight and not
    // one that hasn't begun.
    ASSERT_TRUE(server.waitForRequests(1));
    task->cancel();
    // The drain does not wait for the server: the cancelled load no longer counts.
    pvtest::drain();
    // The answer is let go after the cancel, and the second drain gives a late completion the
    // chance to show itself before the check.
    server.release();
    pvtest::drain();
    EXPECT_FALSE(outcome.called);
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(PVURLSessionTests, AnIdleLoadTimesOut) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "too late"); });
    server.hold();
    auto request = requestFor(server.url("/"));
    // The server is held until after the drain, so these 0.2 seconds are what ends the load; with
    // an earlier release the answer could win.
    request.setTimeoutInterval(0.2);
    Outcome outcome;
    start(session(), request, outcome);
    pvtest::drain();
    server.release();
    EXPECT_TRUE(outcome.called);
    EXPECT_EQ(outcome.error, kPVURLErrorTimedOut);
}

TEST_F(PVURLSessionTests, TheSimulatedPathDecidesAndTheCellularFlagTravelsWithTheRequest) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "ok"); });
    auto s = session();
    auto noCellular = requestFor(server.url("/a"));
    noCellular.setAllowsCellularAccess(false);

    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    EXPECT_EQ(download(s, server.url("/a")).error, kPVURLErrorNotConnectedToInternet);

    pvsim::Reachability::setPath(pvsim::Reachability::Path::Cellular);
    Outcome refused;
    // The same URL is loaded next without the flag and succeeds on the same path, so the refusal
    // comes from the request and not from the session.
    start(s, noCellular, refused);
    pvtest::drain();
    EXPECT_EQ(refused.error, kPVURLErrorDataNotAllowed);
    EXPECT_EQ(download(s, server.url("/a")).error, 0);

    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    Outcome wifi;
    start(s, noCellular, wifi);
    pvtest::drain();
    EXPECT_EQ(wifi.error, 0);
    // Of four loads two reached the server: the one allowed on cellular and the one on WiFi. The
    // others were turned down before any connection.
    EXPECT_EQ(server.requests().size(), 2u);

    auto journal = pvsim::URLLoading::journal();
    // The journal also records the refused loads, in order: no path, cellular refused, cellular
    // allowed, WiFi. Entries 1 and 3 come from the request that forbids cellular.
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_FALSE(journal[1].allowsCellularAccess);
    EXPECT_TRUE(journal[2].allowsCellularAccess);
    EXPECT_FALSE(journal[3].allowsCellularAccess);

    pvsim::URLLoading::setForcedError(kPVURLErrorCannotFindHost);
    EXPECT_EQ(download(s, server.url("/a")).error, kPVURLErrorCannotFindHost);
    // Still two requests: a forced error ends the load without contacting the server.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PVURLSessionTests, AnInvalidatedSessionCancelsItsTasksAndMakesNoMore) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "held"); });
    server.hold();
    auto s = session();
    Outcome outcome;
    auto task = start(s, requestFor(server.url("/")), outcome);
    ASSERT_TRUE(server.waitForRequests(1));
    s->invalidateAndCancel();
    EXPECT_TRUE(s->isInvalidated());
    // Read before any drain: invalidating cancels the tasks within the call itself.
    EXPECT_EQ(task->state(), PVURLSessionTask::kStateCanceled);
    // Creation returns null in two cases here: the session is invalidated, or, on a fresh session,
    // the directory is empty. Neither reaches a completion, so a caller has to check the pointer.
    EXPECT_FALSE(s->downloadTask(requestFor(server.url("/")), fDirectory, nullptr));
    EXPECT_FALSE(session()->downloadTask(requestFor(server.url("/")), "", nullptr));
    server.release();
    pvtest::drain();
    EXPECT_FALSE(outcome.called);
}

TEST_F(PVURLSessionTests, AMissingDirectoryFailsTheLoad) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "ok"); });
    Outcome outcome;
    // Unlike an empty directory, which yields no task, a directory that doesn't exist is found out
    // when the load runs and is reported through the completion.
    auto task = session()->downloadTask(requestFor(server.url("/")), fDirectory + "/missing",
                                        [&](const auto& location, const auto&, const auto& error) {
                                            outcome.called = true;
                                            outcome.hadLocation = location.has_value();
                                            outcome.error = error ? error->code : 0;
                                        });
    task->resume();
    pvtest::drain();
    EXPECT_TRUE(outcome.called);
    EXPECT_FALSE(outcome.hadLocation);
    EXPECT_EQ(outcome.error, kPVURLErrorCannotCreateFile);
}

TEST_F(PVURLSessionTests, APostCarriesItsBodyAndHeadersAndHeaderLinesCannotBeSmuggledIn) {
    HTTPServer server([](const HTTPServer::Request& request) {
        return HTTPServer::answer(200, request.method + " " + request.body);
    });
    auto request = requestFor(server.url("/post"));
    EXPECT_FALSE(request.setHTTPMethod("DELETE"));
    ASSERT_TRUE(request.setHTTPMethod("POST"));
    // The zero byte in the middle checks that the body is handled by length and not as a C string.
    request.setHTTPBody({'a', '\0', 'b'});
    EXPECT_TRUE(request.setValueForHTTPHeaderField("close", "Connection"));
    // A line break in a value would end the header line and start another of the sender's
    // choosing, so the setter returns false. The two calls below do the same for a name with a
    // colon and a space and for an empty name.
    EXPECT_FALSE(request.setValueForHTTPHeaderField("x\r\nX-Injected: 1", "X-Test"));
    EXPECT_FALSE(request.setValueForHTTPHeaderField("1", "X-Bad: name"));
    EXPECT_FALSE(request.setValueForHTTPHeaderField("1", ""));
    Outcome outcome;
    start(session(), request, outcome);
    pvtest::drain();
    ASSERT_TRUE(outcome.called);
    // The length is given because the text holds a zero byte: "POST " is five characters and the
    // body three, eight in total.
    EXPECT_EQ(outcome.body, std::string("POST a\0b", 8));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    bool closeHeader = false, injected = false;
    for (const auto& [name, value] : requests[0].headers) {
        closeHeader = closeHeader || (name == "Connection" && value == "close");
        // X-Test is looked for as well: a refused value must not leave the header behind in a
        // shortened form.
        injected = injected || name == "X-Injected" || name == "X-Test";
    }
    EXPECT_TRUE(closeHeader);
    EXPECT_FALSE(injected);
}

TEST_F(PVURLSessionTests, AnUploadFromAFileSendsItsBytesAndRefusesLinksAndLargeFiles) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(201, "created"); });
    pvtest::TemporaryRoot root;
    const std::string file = root.writeFile("batch.dat", "wrapped");
    long status = 0;
    auto task = session()->uploadTaskFromFile(requestFor(server.url("/ingest")), file,
                                              [&](const auto& response, const auto&) {
                                                  status = response ? response->statusCode() : 0;
                                              });
    ASSERT_TRUE(task);
    task->resume();
    pvtest::drain();
    EXPECT_EQ(status, 201);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, "wrapped");
    const std::string link = root.path("link.dat");
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    std::string why;
    // The link points to the very file that was just uploaded, so the refusal is about the link
    // and not about what it leads to. It happens at creation: no task is returned and the reason
    // is put into why.
    EXPECT_FALSE(session()->uploadTaskFromFile(requestFor(server.url("/")), link, {}, &why));
    EXPECT_FALSE(why.empty());
    PVURLSessionConfiguration small;
    small.allowsInsecureLoopback = true;
    // The download maximum also limits a file to upload: "wrapped" has 7 bytes and the cap is 3,
    // so no task is made.
    small.maximumDownloadBytes = 3;
    auto capped = PVURLSession::create(small, nullptr, PVDispatchQueue::main());
    EXPECT_FALSE(capped->uploadTaskFromFile(requestFor(server.url("/")), file, {}));
}

// A delegate that keeps an upload's answer and the bytes it was told were sent, in the order told.
class UploadDelegate : public PVURLSessionTaskDelegate {
public:
    void didReceiveData(PVURLSession&, PVURLSessionTask& task, const std::vector<uint8_t>& data) override {
        events.push_back("data");
        // Appended, not assigned, because an answer may arrive in several pieces.
        answer.append(data.begin(), data.end());
        description = task.taskDescription();
    }
    void didSendBodyData(PVURLSession&, PVURLSessionTask&, int64_t bytesSent, int64_t totalSent,
                         int64_t expected) override {
        events.push_back("sent");
        sent = bytesSent, total = totalSent, expectedBytes = expected;
    }
    std::vector<std::string> events;
    std::string answer, description;
    // Starts at -1 so that a call reporting 0 bytes can be told from no call at all.
    int64_t sent = -1, total = -1, expectedBytes = -1;
};

TEST_F(PVURLSessionTests, AnUploadTellsItsDelegateTheAnswerAndTheBytesSentBeforeItsCompletion) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(201, "{\"ok\":1}"); });
    auto delegate = std::make_shared<UploadDelegate>();
    auto s = session(delegate);
    auto task = s->uploadTask(requestFor(server.url("/ingest")), {'a', 'b', 'c', 'd'},
                              [&](const auto&, const auto&) { delegate->events.push_back("completed"); });
    ASSERT_TRUE(task);
    // Set while the task is still suspended, so the delegate finds it on the first call; it reads
    // the description from the task it is handed.
    task->setTaskDescription("/var/batch.dat");
    task->resume();
    pvtest::drain();
    EXPECT_EQ(delegate->answer, "{\"ok\":1}");
    EXPECT_EQ(delegate->description, "/var/batch.dat");
    EXPECT_EQ(delegate->sent, 4);
    EXPECT_EQ(delegate->total, 4);
    EXPECT_EQ(delegate->expectedBytes, 4);
    // The number of data calls depends on how the answer is split, so the test fixes just the two
    // ends: data first, then sent and completed as the last two. For an upload the sent call thus
    // follows the answer, while the data task further down reports it before the response.
    ASSERT_GE(delegate->events.size(), 3u);
    EXPECT_EQ(delegate->events.back(), "completed");
    EXPECT_EQ(delegate->events[delegate->events.size() - 2], "sent");
    EXPECT_EQ(delegate->events.front(), "data");

    // A task cancelled after its load ended, while its calls wait on the held queue, tells its delegate nothing.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    fQueue->async([released] { released.wait(); });
    auto quiet = std::make_shared<UploadDelegate>();
    auto other = session(quiet);
    auto cancelled = other->uploadTask(requestFor(server.url("/ingest")), {'x'}, [](const auto&, const auto&) {});
    cancelled->resume();
    ASSERT_TRUE(pvsim::URLLoading::waitUntilIdle(30));
    // The load is over but its delegate calls are still behind the blocker; the cancel has to drop
    // them one and all, not just the completion.
    cancelled->cancel();
    release.set_value();
    pvtest::drain();
    EXPECT_TRUE(quiet->events.empty());
}

TEST_F(PVURLSessionTests, AnUploadPostsItsBodyWithTheHeadersAndCompletesWithTheStatusOnly) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(202, "accepted"); });
    auto request = requestFor(server.url("/s911"));
    request.setValueForHTTPHeaderField("application/x-www-form-urlencoded", "Content-Type");
    request.setValueForHTTPHeaderField("watch/1.0", "X-Client-Info");
    std::vector<uint8_t> body{'v', '=', '3'};
    long status = 0, error = 0;
    bool called = false;
    auto task = session()->uploadTask(request, body, [&](const auto& response, const auto& failure) {
        called = true;
        status = response ? response->statusCode() : 0;
        error = failure ? failure->code : 0;
    });
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state(), PVURLSessionTask::kStateSuspended);
    task->resume();
    pvtest::drain();
    ASSERT_TRUE(called);
    EXPECT_EQ(status, 202);
    EXPECT_EQ(error, 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Nothing above sets a method: the upload task makes the request a POST by itself.
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/s911");
    EXPECT_EQ(requests[0].body, "v=3");
    // Compares names without regard to case, as HTTP does, and gives an empty string for a header
    // that wasn't sent.
    auto header = [&](const std::string& name) {
        for (const auto& [key, value] : requests[0].headers)
            if (strcasecmp(key.c_str(), name.c_str()) == 0)
                return value;
        return std::string();
    };
    EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(header("X-Client-Info"), "watch/1.0");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(PVURLSessionTests, AnUploadKeepsTheSchemeRulesAndReportsTransportErrors) {
    struct Case {
        std::string url;
        bool loopback;
        long error;
    };
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(202, ""); });
    const Case cases[] = {
        {server.url("/"), false, kPVURLErrorAppTransportSecurityRequiresSecureConnection},
        {"http://example.invalid/", true, kPVURLErrorAppTransportSecurityRequiresSecureConnection},
    };
    for (const auto& c : cases) {
        long error = 0;
        // Starts as true so that the check below passes only if the completion ran and was given
        // no response.
        bool hadResponse = true;
        auto task = session(nullptr, 0, c.loopback)
                        ->uploadTask(requestFor(c.url), {'x'}, [&](const auto& response, const auto& failure) {
                            hadResponse = response != nullptr;
                            error = failure ? failure->code : 0;
                        });
        ASSERT_TRUE(task) << c.url;
        task->resume();
        pvtest::drain();
        EXPECT_EQ(error, c.error) << c.url;
        EXPECT_FALSE(hadResponse) << c.url;
    }
    // Both URLs were refused before a connection, the loopback one included, as with downloads.
    EXPECT_TRUE(server.requests().empty());
    auto invalidated = session();
    invalidated->invalidateAndCancel();
    EXPECT_FALSE(invalidated->uploadTask(requestFor(server.url("/")), {}, [](const auto&, const auto&) {}));
}

// A data task's delegate: what it was told, in order, and whether every call ran on the queue.
class DataDelegate : public PVURLSessionTaskDelegate {
public:
    explicit DataDelegate(PVDispatchQueueRef queue) : fQueue(std::move(queue)) {}
    void didReceiveResponse(PVURLSession&, PVURLSessionTask&, const PVURLResponse& response) override {
        note("response");
        status = response.statusCode();
        header = response.valueForHeader("X-Answer").value_or("");
    }
    void didReceiveData(PVURLSession&, PVURLSessionTask&, const std::vector<uint8_t>& data) override {
        // A run of data calls is recorded as one event, so the expected order doesn't depend on
        // how the body was split. The other branch bypasses note(), so it checks the queue on its
        // own.
        if (events.empty() || events.back() != "data")
            note("data");
        else
            offQueue = offQueue || !fQueue->isCurrent();
        body.append(data.begin(), data.end());
    }
    void didSendBodyData(PVURLSession&, PVURLSessionTask&, int64_t bytesSent, int64_t, int64_t) override {
        note("sent");
        sent = bytesSent;
    }
    void didCompleteWithError(PVURLSession&, PVURLSessionTask&, const std::optional<PVError>& error) override {
        note("completed");
        errorCode = error ? error->code : 0;
    }
    std::vector<std::string> events;
    std::string body, header;
    long status = 0, errorCode = 0;
    int64_t sent = -1;
    bool offQueue = false;

private:
    void note(const char* event) {
        // Latches: one call off the queue keeps the flag set for the rest of the test.
        offQueue = offQueue || !fQueue->isCurrent();
        events.push_back(event);
    }
    PVDispatchQueueRef fQueue;
};

TEST_F(PVURLSessionTests, ADataTaskTellsItsDelegateHeadDataSentAndCompletionInOrderAsOperationsOfItsQueue) {
    HTTPServer server([](const HTTPServer::Request& request) {
        if (request.target == "/moved")
            return HTTPServer::redirect(307, "/ingest");
        auto response = HTTPServer::answer(request.method == "POST" ? 201 : 200, std::string(5000, 'b'));
        response.headers.emplace_back("X-Answer", request.method + " " + request.body);
        return response;
    });
    // The operations run on top of fQueue, so the delegate can still check for that queue while
    // the session reports both the queue and the operation queue.
    auto operations = PVOperationQueue::create("PVURLSessionTestsOperations", fQueue);
    ASSERT_TRUE(operations);
    auto delegate = std::make_shared<DataDelegate>(fQueue);
    PVURLSessionConfiguration configuration;
    configuration.allowsInsecureLoopback = true;
    auto s = PVURLSession::create(configuration, delegate, operations);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->delegateQueue(), fQueue);
    EXPECT_EQ(s->delegateOperationQueue(), operations);

    // A POST through a followed redirection: the 307 is no response of the task (but its load sent the
    // body too).
    auto request = requestFor(server.url("/moved"));
    request.setHTTPMethod("POST");
    request.setHTTPBody({'h', 'i'});
    request.setValueForHTTPHeaderField("application/x-protobuf", "Content-Type");
    auto task = s->dataTask(request);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->kind(), PVURLSessionTask::kKindData);
    task->resume();
    pvtest::drain();
    // Two sent events for one task: the load of /moved sent the body and so did the load of
    // /ingest. The 307 in between gives no response event.
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"sent", "sent", "response", "data", "completed"}));
    EXPECT_FALSE(delegate->offQueue);
    EXPECT_EQ(delegate->status, 201);
    EXPECT_EQ(delegate->header, "POST hi");
    EXPECT_EQ(delegate->body, std::string(5000, 'b'));
    // The count of the last load, the two bytes of "hi", and not a sum of 4 over both loads.
    EXPECT_EQ(delegate->sent, 2);
    EXPECT_EQ(delegate->errorCode, 0);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/ingest");
    EXPECT_EQ(server.requests()[1].body, "hi");
    bool typed = false;
    const auto posted = server.requests()[1];
    for (const auto& [name, value] : posted.headers)
        typed = typed || (strcasecmp(name.c_str(), "Content-Type") == 0 && value == "application/x-protobuf");
    EXPECT_TRUE(typed);
    EXPECT_EQ(operations->operationCount(), 0u);

    // A GET with a header: no body sent, so no sent call; a transport failure is the completion's error.
    auto quiet = std::make_shared<DataDelegate>(fQueue);
    auto other = PVURLSession::create(configuration, quiet, operations);
    auto get = requestFor(server.url("/state"));
    ASSERT_TRUE(get.setValueForHTTPHeaderField("Bearer abc", "Authorization"));
    other->dataTask(get)->resume();
    pvtest::drain();
    EXPECT_EQ(quiet->events, (std::vector<std::string>{"response", "data", "completed"}));
    // The server echoes method, space and body; the GET has no body, so the text ends in the
    // space.
    EXPECT_EQ(quiet->header, "GET ");
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[2].method, "GET");
    bool authorized = false;
    const auto got = server.requests()[2];
    for (const auto& [name, value] : got.headers)
        authorized = authorized || (strcasecmp(name.c_str(), "Authorization") == 0 && value == "Bearer abc");
    EXPECT_TRUE(authorized);

    auto failing = std::make_shared<DataDelegate>(fQueue);
    // A default configuration doesn't allow plain HTTP to loopback, so the load fails before it
    // has a response and the completion is the sole event.
    auto refused = PVURLSession::create(PVURLSessionConfiguration{}, failing, operations);
    refused->dataTask(requestFor(server.url("/state")))->resume();
    pvtest::drain();
    EXPECT_EQ(failing->events, (std::vector<std::string>{"completed"}));
    EXPECT_EQ(failing->errorCode, kPVURLErrorAppTransportSecurityRequiresSecureConnection);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(PVURLSessionTests, ARefusedRedirectionIsTheDataTasksResponseWithItsBody) {
    HTTPServer server([](const HTTPServer::Request&) {
        auto response = HTTPServer::redirect(302, "/elsewhere");
        // Replaces the stock body, so that the text checked below can only have come from this
        // redirection.
        response.body = "see elsewhere";
        return response;
    });
    class Refusing : public DataDelegate {
    public:
        using DataDelegate::DataDelegate;
        void willPerformHTTPRedirection(PVURLSession&, PVURLSessionTask&, const PVURLResponse&,
                                        const PVURLRequest&, RedirectionHandler handler) override {
            refuseRedirection(handler);
        }
    };
    auto delegate = std::make_shared<Refusing>(fQueue);
    session(delegate)->dataTask(requestFor(server.url("/old")))->resume();
    pvtest::drain();
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"response", "data", "completed"}));
    EXPECT_EQ(delegate->status, 302);
    EXPECT_EQ(delegate->body, "see elsewhere");
    // A single request shows that /elsewhere was never loaded.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PVURLSessionTests, ADataTaskWithACompletionGetsTheBodyUnderTheCapAndItsDelegateNoHeadOrData) {
    HTTPServer server([](const HTTPServer::Request& request) {
        return HTTPServer::answer(request.target == "/missing" ? 404 : 200,
                                  request.target == "/big" ? std::string(2000, 'z') : "{\"token\":\"t\"}");
    });
    auto delegate = std::make_shared<DataDelegate>(fQueue);
    // The cap of 1000 lies between the token answer and the 2000 bytes of /big, so a single
    // session serves the three cases.
    auto s = session(delegate, 1000);
    struct Case {
        const char* path;
        long status;
        long error;
        const char* body;
    };
    const Case cases[] = {
        {"/register", 200, 0, "{\"token\":\"t\"}"},
        {"/missing", 404, 0, "{\"token\":\"t\"}"},
        {"/big", 200, kPVURLErrorDataLengthExceedsMaximum, ""},
    };
    for (const Case& c : cases) {
        std::string body;
        // Starting at -1 makes a completion that never ran fail the comparison, since 0 is a valid
        // result for both.
        long status = -1, error = -1;
        auto task = s->dataTask(requestFor(server.url(c.path)), [&](const auto& data, const auto& response, const auto& e) {
            body.assign(data.begin(), data.end());
            status = response ? response->statusCode() : 0;
            error = e ? e->code : 0;
        });
        ASSERT_TRUE(task);
        EXPECT_EQ(task->kind(), PVURLSessionTask::kKindDataWithCompletion);
        task->resume();
        pvtest::drain();
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_EQ(body, c.body) << c.path;
        // The status is compared for loads that ended without an error; for /big the error and the
        // empty body are what counts.
        if (!c.error) {
            EXPECT_EQ(status, c.status) << c.path;
        }
    }
    // With a completion handler the result goes there alone: no response, data or completed event
    // reached the delegate for any of the three loads.
    EXPECT_TRUE(delegate->events.empty());
}

TEST_F(PVURLSessionTests, TheTaskListHoldsTheTasksNeitherCompletedNorCancelled) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "ok"); });
    auto s = session();
    auto suspended = s->dataTask(requestFor(server.url("/a")), [](const auto&, const auto&, const auto&) {});
    auto cancelled = s->dataTask(requestFor(server.url("/b")), [](const auto&, const auto&, const auto&) {});
    // Held before the third task is resumed, so that it is still running when the list is taken.
    server.hold();
    auto running = s->dataTask(requestFor(server.url("/c")), [](const auto&, const auto&, const auto&) {});
    running->resume();
    ASSERT_TRUE(server.waitForRequests(1));
    cancelled->cancel();
    auto listed = s->allTasks();
    // The list follows the order of creation. A task that was never resumed belongs to it; a
    // cancelled one leaves it at once, without a drain.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], suspended);
    EXPECT_EQ(listed[1], running);
    server.release();
    pvtest::drain();
    listed = s->allTasks();
    // The finished task is gone, while the suspended one stays until the invalidation below
    // cancels it.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], suspended);
    s->invalidateAndCancel();
    EXPECT_TRUE(s->allTasks().empty());
}

TEST_F(PVURLSessionTests, ABackgroundSessionsTasksWaitOnBatteryOrCellularAndStartWhenBothLift) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "study"); });
    pvsim::PowerSources::reset();
    // The battery level stays at 50 in both states, so external power is the one thing that
    // changes.
    auto setCharging = [](bool charging) {
        pvsim::PowerSources::set(1, PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(50)},
                                                          {"ExternalConnected", PVBoolean::create(charging)}}));
    };
    auto configuration = PVURLSessionConfiguration::backgroundSessionConfiguration("study-upload");
    EXPECT_EQ(configuration.identifier, "study-upload");
    configuration.allowsInsecureLoopback = true;
    auto s = PVURLSession::create(configuration, nullptr, fQueue);
    int completions = 0;
    std::string body;
    auto task = s->dataTask(requestFor(server.url("/ingest")), [&](const auto& data, const auto&, const auto& e) {
        ++completions;
        EXPECT_FALSE(e);
        body.assign(data.begin(), data.end());
    });
    auto dropped = s->dataTask(requestFor(server.url("/dropped")), [&](const auto&, const auto&, const auto&) { ++completions; });

    setCharging(false);
    task->resume();
    dropped->resume();
    // A waiting task is no activity: the drain returns while it waits.
    pvtest::drain();
    ASSERT_TRUE(pvsim::URLLoading::waitUntilIdle(30));
    // Waiting is not a state of its own: a resumed task reads as running although no load has
    // begun.
    EXPECT_EQ(task->state(), PVURLSessionTask::kStateRunning);
    EXPECT_EQ(s->allTasks().size(), 2u);
    // Cancelled while it still waits; its completion would add to the same counter, so the final
    // count of 1 also shows that it never ran.
    dropped->cancel();

    setCharging(true);
    // One condition at a time: power is now connected, but the path is cellular and then none, so
    // the task has to go on waiting.
    pvsim::Reachability::setPath(pvsim::Reachability::Path::Cellular);
    pvtest::drain();
    ASSERT_TRUE(pvsim::URLLoading::waitUntilIdle(30));
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    pvtest::drain();
    ASSERT_TRUE(pvsim::URLLoading::waitUntilIdle(30));
    EXPECT_TRUE(server.requests().empty());
    // A waiting task leaves no journal entry, in contrast to a load refused in an ordinary
    // session, which is recorded.
    EXPECT_TRUE(pvsim::URLLoading::journal().empty());
    EXPECT_EQ(completions, 0);

    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    // Waits for the request first: a waiting task doesn't hold up a drain, so a drain alone could
    // return before the load has begun.
    ASSERT_TRUE(server.waitForRequests(1));
    pvtest::drain();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(body, "study");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/ingest");
    // The fixture's TearDown resets the path and the loader but not the power source, so this test
    // puts it back itself.
    pvsim::PowerSources::reset();
}
