/*
 * Drives the downloader against a local HTTP server and checks the callback, the result code and
 * the destination file. The fixture makes, starts and destroys the downloader on its own silo; a
 * test starts a transfer, drains the queues and then reads the outcome. Plain HTTP gets through
 * because the loopback setting is on before the downloader is made, and tests that try out another
 * setting make the downloader anew after changing it. Holding the server's answers lets a test act
 * while a transfer is surely under way.
 */
#include "Daemon/Core/FileDownload/QJFileDownload.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Device/PVPower.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

using pvtest::HTTPServer;

namespace {

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// Written by the callback on the silo and read from the test's thread, hence the atomic counters.
struct Calls {
    std::atomic<int> count{0};
    std::atomic<int> successes{0};
    // Runs on the silo from inside the callback when set.
    std::function<void(QJFileDownload*)> then;
};

void record(QJFileDownload* download, bool success, void* context) {
    auto* calls = static_cast<Calls*>(context);
    ++calls->count;
    if (success)
        ++calls->successes;
    if (calls->then) {
        // Taken out and cleared before it runs, so it works once: a download it starts comes back
        // through this same function and would otherwise start yet another. A moved-from
        // std::function has an unspecified value, so the explicit null is needed.
        auto then = std::move(calls->then);
        calls->then = nullptr;
        then(download);
    }
}

class QJFileDownloadTests : public ::testing::Test {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
        fSilo->sync([this] { fDownload = std::make_unique<QJFileDownload>(fSilo, record, &fCalls); });
    }
    void TearDown() override {
        // Destroyed on the silo it was made on; the drain then lets queued work finish before the
        // settings and the simulated loading are reset under it.
        fSilo->sync([this] { fDownload.reset(); });
        pvtest::drain();
        QJDaemonSettings::instance()->remove(QJFileDownload::kAllowLoopbackHTTPSetting);
        QJDaemonSettings::instance()->remove(QJFileDownload::kMaximumBytesSetting);
        pvsim::URLLoading::reset();
    }

    bool start(const std::string& url, const std::string& destination, double timeout = 30) {
        bool started = false;
        fSilo->sync([&] { started = fDownload->startDownload(url, destination, timeout); });
        return started;
    }
    // Starts and waits for the outcome; the result code after it.
    int32_t run(const std::string& url) {
        EXPECT_TRUE(start(url, fDestination)) << url;
        pvtest::drain();
        int32_t code = 0;
        fSilo->sync([&] { code = fDownload->resultCode(); });
        return code;
    }
    // Counts directory entries, so 1 after a run means that just the destination is there and no
    // partial file was left beside it.
    size_t filesInDirectory() const { return pvtest::entryCount(fDirectory); }

    // The order matters: the directory is made from the root and the destination from the
    // directory, while the downloader, declared last, points at the silo and the counters.
    pvtest::TemporaryRoot fRoot;
    std::string fDirectory = fRoot.makeDirectory("var/mobile/Library/Caches/downloads");
    std::string fDestination = fDirectory + "/file.dat";
    std::shared_ptr<QJDispatchSilo> fSilo = QJDispatchSilo::create("QJFileDownloadTestsSilo");
    Calls fCalls;
    std::unique_ptr<QJFileDownload> fDownload;
};

} // namespace

TEST(QJFileDownloadStatusTests, HTTPStatusesMapToResultCodes) {
    // Only a plain 200 maps to 0. Even 201 gets the general -1, as do 302 and 500, while 401 and
    // 407 share one code.
    const std::pair<long, int32_t> cases[] = {{200, 0},     {401, -1013}, {407, -1013}, {403, -1102},
                                              {404, -1100}, {500, -1},    {302, -1},    {201, -1}};
    for (auto [status, code] : cases)
        EXPECT_EQ(QJFileDownload::resultCodeForStatus(status), code) << status;
}

TEST(QJFileDownloadStatusTests, OnlyARedirectionFromHTTPSToHTTPIsRefused) {
    auto request = [](const char* text) { return *PVURLRequest::create(*PVURL::create(text)); };
    struct Case {
        const char* from;
        const char* to;
        bool follows;
    };
    // The scheme decides, not the host: https to http is refused even on the same host, while
    // https to another https host is followed.
    const Case cases[] = {{"https://a.com/", "http://a.com/", false},
                          {"https://a.com/", "https://b.com/", true},
                          {"http://a.com/", "https://a.com/", true},
                          {"http://a.com/", "http://b.com/", true}};
    for (const Case& c : cases)
        EXPECT_EQ(QJFileDownloadTaskDelegate::shouldFollowRedirection(request(c.from), request(c.to)),
                  c.follows)
            << c.from << " -> " << c.to;

    // The delegate answers from the task's original request.
    auto session = PVURLSession::create(PVURLSessionConfiguration::defaultConfiguration(), nullptr,
                                        PVDispatchQueue::createSerial("QJFileDownloadDelegateTests"));
    auto task = session->downloadTask(request("https://a.com/"), "/tmp", nullptr);
    PVURLResponse response(*PVURL::create("https://a.com/"), 302, {}, -1);
    // The outer optional tells whether the delegate answered at all, the inner one whether it
    // follows: an empty inner value is a refusal. The answer is expected before the call returns,
    // as it is checked right after it.
    std::optional<std::optional<PVURLRequest>> answer;
    QJFileDownloadTaskDelegate::shared()->willPerformHTTPRedirection(
        *session, *task, response, request("http://a.com/"),
        [&answer](std::optional<PVURLRequest> r) { answer = std::move(r); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    QJFileDownloadTaskDelegate::shared()->willPerformHTTPRedirection(
        *session, *task, response, request("https://b.com/x"),
        [&answer](std::optional<PVURLRequest> r) { answer = std::move(r); });
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->url().absoluteString(), "https://b.com/x");
    EXPECT_EQ(QJFileDownloadTaskDelegate::shared(), QJFileDownloadTaskDelegate::shared());
}

TEST_F(QJFileDownloadTests, AnswersMapToSuccessOrFailureAndOnlyASuccessReplacesTheFile) {
    HTTPServer server([](const HTTPServer::Request& request) {
        // The path names the status to answer with: "/404" without its slash gives 404.
        const int status = std::stoi(request.target.substr(1));
        return HTTPServer::answer(status, "body of " + request.target);
    });
    writeFile(fDestination, "old");
    for (int status : {404, 407, 401, 403, 500}) {
        EXPECT_EQ(run(server.url("/" + std::to_string(status))), QJFileDownload::resultCodeForStatus(status));
        EXPECT_EQ(pvtest::readFile(fDestination), "old") << status;
    }
    // Five failures make exactly five callbacks; each outcome is reported once, whether good or
    // bad.
    EXPECT_EQ(fCalls.count, 5);
    EXPECT_EQ(fCalls.successes, 0);

    EXPECT_EQ(run(server.url("/200")), 0);
    EXPECT_EQ(fCalls.count, 6);
    EXPECT_EQ(fCalls.successes, 1);
    EXPECT_EQ(pvtest::readFile(fDestination), "body of /200");
    EXPECT_EQ(filesInDirectory(), 1u);
    fSilo->sync([&] { EXPECT_FALSE(fDownload->isDownloading()); });
}

TEST_F(QJFileDownloadTests, ATruncatedOrOversizedBodyFailsAndReplacesNothing) {
    HTTPServer server([](const HTTPServer::Request& request) {
        auto response = HTTPServer::answer(200, std::string(100, 'n'));
        // The answer announces 100 bytes and stops after 60, which must surface as a lost
        // connection and not as a shorter file.
        if (request.target == "/short")
            response.truncateAfter = 60;
        return response;
    });
    writeFile(fDestination, "old");
    EXPECT_EQ(run(server.url("/short")), kPVURLErrorNetworkConnectionLost);
    EXPECT_EQ(pvtest::readFile(fDestination), "old");

    // A limit of 50 bytes against a body of 100. The downloader is made again after the setting
    // changes, and both report into the same counters, so the count of 2 below covers the two of
    // them.
    QJDaemonSettings::instance()->set(QJFileDownload::kMaximumBytesSetting, 50);
    fSilo->sync([this] { fDownload = std::make_unique<QJFileDownload>(fSilo, record, &fCalls); });
    EXPECT_EQ(run(server.url("/full")), kPVURLErrorDataLengthExceedsMaximum);
    EXPECT_EQ(pvtest::readFile(fDestination), "old");
    EXPECT_EQ(fCalls.count, 2);
    EXPECT_EQ(fCalls.successes, 0);
    EXPECT_EQ(filesInDirectory(), 1u);
}

TEST_F(QJFileDownloadTests, BadRequestsAreRefusedBeforeAnythingIsLoaded) {
    pvtest::LogCapture log(pvtest::LogFilter{"com.veltrix.vantaged.Utility", "Network"});
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "x"); });
    const std::string good = server.url("/x");
    struct Case {
        std::string url;
        std::string destination;
        double timeout;
        const char* message;
    };
    // Each row spoils one argument and keeps the others good. The destinations fail for being
    // relative, for lying outside the root, for climbing out of it through "..", or for naming a
    // directory where a file is needed.
    const Case cases[] = {
        {good, fDestination, 0, "invalid timeout"},
        {good, fDestination, -3, "invalid timeout"},
        {"not a url", fDestination, 30, "invalid src string"},
        {"ftp://127.0.0.1/x", fDestination, 30, "invalid src url"},
        {good, "relative/file", 30, "invalid dst string"},
        {good, "/etc/vantaged-outside-root", 30, "invalid dst string"},
        {good, fRoot.path() + "/../escape", 30, "invalid dst string"},
        {good, fDirectory, 30, "invalid dst string"},
        {good, fDirectory + "/", 30, "invalid dst string"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(start(c.url, c.destination, c.timeout)) << c.url << " " << c.destination;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
    pvtest::drain();
    // A refused start is told by its return value alone: the server sees no request and the
    // callback stays silent.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(fCalls.count, 0);
}

TEST_F(QJFileDownloadTests, ANewStartDropsTheRunningDownloadWhoseCallbackNeverComes) {
    pvtest::LogCapture log(pvtest::LogFilter{"com.veltrix.vantaged.Utility", "Network"});
    HTTPServer server(
        [](const HTTPServer::Request& request) { return HTTPServer::answer(200, "from " + request.target); });
    // Holding the answer and waiting for the request guarantee that the first transfer is really
    // running when the second start comes.
    server.hold();
    ASSERT_TRUE(start(server.url("/slow"), fDestination));
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(start(server.url("/fast"), fDestination));
    // The server answers one connection at a time: the held answer goes out (to nobody) first.
    server.release();
    pvtest::drain();
    // Two starts but one callback: the dropped download reports neither success nor failure.
    EXPECT_EQ(fCalls.count, 1);
    EXPECT_EQ(fCalls.successes, 1);
    EXPECT_EQ(pvtest::readFile(fDestination), "from /fast");
    EXPECT_TRUE(log.contains("Dropping uncancelled #filedownload to service new request"));
}

TEST_F(QJFileDownloadTests, ACompletionThatArrivesAfterTheCancelIsIgnored) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "new"); });
    writeFile(fDestination, "old");
    // On the silo: start, let the load finish (its completion queues behind this block), then cancel.
    fSilo->async([&] {
        EXPECT_TRUE(fDownload->startDownload(server.url("/"), fDestination, 30));
        // Waits for the loading itself, so what the cancel has to suppress is a finished transfer
        // and not one still under way.
        EXPECT_TRUE(pvsim::URLLoading::waitUntilIdle(30));
        fDownload->cancelDownload();
    });
    pvtest::drain();
    EXPECT_EQ(fCalls.count, 0);
    // The load had finished, yet the old contents remain: the new file is put in place by the
    // completion, not by the load. The count of 1 shows that the loaded data was not left behind
    // either.
    EXPECT_EQ(pvtest::readFile(fDestination), "old");
    EXPECT_EQ(filesInDirectory(), 1u);

    // A cancel from another thread while the answer is on its way.
    HTTPServer cancelling([&](const HTTPServer::Request&) {
        // Runs while the server handles the request, outside the silo, so cancelDownload has to
        // cope with a caller on another thread.
        fDownload->cancelDownload();
        return HTTPServer::answer(200, "new");
    });
    ASSERT_TRUE(start(cancelling.url("/"), fDestination));
    pvtest::drain();
    EXPECT_EQ(fCalls.count, 0);
    EXPECT_EQ(pvtest::readFile(fDestination), "old");
}

TEST_F(QJFileDownloadTests, ThePowerAssertionIsHeldWhileATransferRunsOnlyWhenAskedFor) {
    struct Case {
        bool holds;
        bool cancel; // else the answer completes it
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "holds " << c.holds << ", cancel " << c.cancel);
        // The counters live as long as the fixture and add up over the three cases, so each case
        // compares with its own starting count.
        const int before = fCalls.count;
        HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "body"); });
        server.hold();
        fSilo->sync([&] {
            // Can only fail in the first case, before anything was set: it checks that the
            // assertion is off by default.
            EXPECT_FALSE(fDownload->holdsPowerAssertion() && !c.holds);
            fDownload->setHoldsPowerAssertion(c.holds);
        });
        ASSERT_TRUE(start(server.url("/"), fDestination));
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_EQ(PVPower::count(), c.holds ? 1u : 0u);
        if (c.holds) {
            EXPECT_NE(PVPower::names().at(0).find("QJHttpRequest"), std::string::npos);
        }
        if (c.cancel)
            fSilo->sync([&] { fDownload->cancelDownload(); });
        server.release();
        pvtest::drain();
        // A cancelled transfer adds no callback and a completed one adds exactly one; the line
        // below checks that either way of ending releases the assertion.
        EXPECT_EQ(fCalls.count, before + (c.cancel ? 0 : 1));
        EXPECT_EQ(PVPower::count(), 0u);
    }
}

TEST_F(QJFileDownloadTests, AnHTTPRedirectionToLoopbackIsFollowedAndTheCellularFlagIsCarried) {
    HTTPServer server([](const HTTPServer::Request& request) {
        if (request.target == "/old")
            return HTTPServer::redirect(307, "/new");
        return HTTPServer::answer(200, "moved here");
    });
    fSilo->sync([&] {
        EXPECT_TRUE(fDownload->allowsCellularAccess());
        fDownload->setAllowsCellularAccess(false);
    });
    EXPECT_EQ(run(server.url("/old")), 0);
    EXPECT_EQ(pvtest::readFile(fDestination), "moved here");
    auto journal = pvsim::URLLoading::journal();
    // One entry for the first request and one for the redirected one. The flag must be off in
    // both, or the redirection would bring cellular access back.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_FALSE(journal[0].allowsCellularAccess);
    EXPECT_FALSE(journal[1].allowsCellularAccess);
    // The 30 seconds are the default timeout of start(), carried through to the request.
    EXPECT_EQ(journal[0].timeoutInterval, 30);
}

TEST_F(QJFileDownloadTests, ADownloadStartedFromTheCallbackIsNotCancelledByTheFinishedOne) {
    HTTPServer server(
        [](const HTTPServer::Request& request) { return HTTPServer::answer(200, request.target); });
    // The second start happens inside the first one's completion. If the downloader tidied up its
    // finished transfer after calling back, it would take the new one down with it. The drain in
    // run() waits for both, so the count is already 2 when it is read.
    fCalls.then = [&](QJFileDownload* download) {
        EXPECT_TRUE(download->startDownload(server.url("/second"), fDestination, 30));
    };
    EXPECT_EQ(run(server.url("/first")), 0);
    EXPECT_EQ(fCalls.count, 2);
    EXPECT_EQ(pvtest::readFile(fDestination), "/second");
}

TEST_F(QJFileDownloadTests, AFileThatCannotBePutInPlaceIsAFailure) {
    // When the answer goes out, a directory has taken the destination's place.
    HTTPServer server([&](const HTTPServer::Request&) {
        // Made while the request is being answered, after startDownload accepted the destination;
        // an existing directory would have been refused there, as the bad requests above show. It
        // has an entry inside, so a file cannot simply be renamed over it.
        std::filesystem::create_directories(fDestination + "/inside");
        return HTTPServer::answer(200, "new");
    });
    EXPECT_EQ(run(server.url("/")), QJFileDownload::kPersistUnknownError);
    EXPECT_EQ(fCalls.count, 1);
    EXPECT_EQ(fCalls.successes, 0);
    EXPECT_TRUE(std::filesystem::is_directory(fDestination));
    // The single entry is the directory that took the destination's place; the downloaded file
    // itself is gone.
    EXPECT_EQ(filesInDirectory(), 1u);
}

TEST_F(QJFileDownloadTests, PlainHTTPIsRefusedWithoutTheTestSetting) {
    HTTPServer server([](const HTTPServer::Request&) { return HTTPServer::answer(200, "x"); });
    QJDaemonSettings::instance()->remove(QJFileDownload::kAllowLoopbackHTTPSetting);
    fSilo->sync([this] { fDownload = std::make_unique<QJFileDownload>(fSilo, record, &fCalls); });
    // The start itself succeeds, as run() expects; the refusal arrives later as the outcome's
    // result code, and no request ever reaches the server.
    EXPECT_EQ(run(server.url("/")), kPVURLErrorAppTransportSecurityRequiresSecureConnection);
    EXPECT_TRUE(server.requests().empty());
}

// The authorities to trust instead of the system's count only as a file below the root.
TEST_F(QJFileDownloadTests, TrustedCertificatesOutsideTheRootAreRefused) {
    pvtest::LogCapture log;
    for (const std::string& path :
         {std::string("/etc/ssl/certs/ca-certificates.crt"), fRoot.path("../x.pem")}) {
        QJDaemonSettings::instance()->set(QJFileDownload::kTrustedCertificatesSetting, path);
        fSilo->sync([this] { fDownload = std::make_unique<QJFileDownload>(fSilo, record, &fCalls); });
        EXPECT_TRUE(log.contains("#filedownload FileDownloadTrustedCertificates refused")) << path;
        // Cleared so that the second path has to produce a refusal of its own.
        log.clear();
    }
    // The test does not write this file: lying below the root is enough to escape the refusal.
    QJDaemonSettings::instance()->set(QJFileDownload::kTrustedCertificatesSetting, fRoot.path("etc/ca.pem"));
    fSilo->sync([this] { fDownload = std::make_unique<QJFileDownload>(fSilo, record, &fCalls); });
    EXPECT_FALSE(log.contains("refused"));
    // Removed here because TearDown does not reset this setting.
    QJDaemonSettings::instance()->remove(QJFileDownload::kTrustedCertificatesSetting);
}
