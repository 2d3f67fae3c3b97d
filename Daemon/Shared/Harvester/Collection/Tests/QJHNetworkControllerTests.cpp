// Uploads: the endpoints from defaults, settings and the country configuration (HTTPS only), the POST of
// an archive to a loopback server, the "Date" header reaching the time service, the task list, and the
// HTTP date parser against tables and random text.
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Dispatch/PVOperationQueue.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Platform/Root/PVRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

namespace {

struct Lookups {
    std::map<std::string, std::string> settings, country;
    QJHEndpointSelector::Lookup setting() {
        return [this](const std::string& key) -> std::optional<std::string> {
            auto it = settings.find(key);
            return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    }
    QJHEndpointSelector::Lookup countryLookup() {
        return [this](const std::string& key) -> std::optional<std::string> {
            auto it = country.find(key);
            return it == country.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    }
};

std::string text(const std::optional<PVURL>& url) {
    return url ? url->absoluteString() : std::string("<none>");
}

} // namespace

TEST(HEndpointSelector, DefaultsSettingsAndCountryValues) {
    Lookups lookups;
    QJHEndpointSelector selector(lookups.setting(), lookups.countryLookup());
    EXPECT_EQ(text(selector.cellWifiEndpoint()), "https://collect.veltrix.com/hcy/pbcwloc");
    EXPECT_EQ(text(selector.poiEndpoint()), "https://gs-collect.veltrix.com/hvr/aploc");
    EXPECT_EQ(text(selector.batchEndpoint()), "https://collect.veltrix.com/pds/pd");

    lookups.settings["QJVeltrixCollectionServer_Trace"] = "https://example.test/trc";
    selector.refresh();
    EXPECT_EQ(text(selector.traceEndpoint()), "https://example.test/trc");
    lookups.settings.clear();
    selector.refresh();
    EXPECT_EQ(text(selector.traceEndpoint()), "https://example.test/trc") << "removing the setting keeps it";
    lookups.country["QJVeltrixCollectionServer_Trace"] = "https://cn.example.test/trc";
    selector.refresh();
    EXPECT_EQ(text(selector.traceEndpoint()), "https://cn.example.test/trc");

    struct Case {
        const char* value;
        bool accepted;
    };
    const Case cases[] = {{"http://example.test/psr", false}, {"http://127.0.0.1:8/psr", false},
                          {"ftp://example.test/psr", false},  {"not a url", false},
                          {"https://a.test/psr", true}};
    for (const Case& c : cases) {
        pvtest::LogCapture capture;
        lookups.settings["QJVeltrixCollectionServer_Pressure"] = c.value;
        selector.refresh();
        EXPECT_EQ(selector.pressureEndpoint().has_value(), c.accepted) << c.value;
        EXPECT_EQ(capture.contains("endpoint refused"), !c.accepted) << c.value;
    }
    QJHEndpointSelector loopback(lookups.setting(), lookups.countryLookup(), true);
    lookups.settings["QJVeltrixCollectionServer_Pressure"] = "http://127.0.0.1:8/psr";
    loopback.refresh();
    EXPECT_TRUE(loopback.pressureEndpoint()) << "plain HTTP to loopback where the session allows it (tests)";
    EXPECT_NE(selector.description().find("QJVeltrixCollectionServer_App"), std::string::npos);
}

// Through the daemon's own settings and country configuration: a setting counts only when it holds text.
TEST(HEndpointSelector, TheDaemonSettingCountsAsTextOnlyWithTheCountrysValueBehindIt) {
    pvtest::TemporaryRoot root;
    root.writeFile("etc/vantaged/CountryConfiguration.plist",
                   "<plist version=\"1.0\"><dict><key>Countries</key><dict><key>FR</key><dict>"
                   "<key>QJVeltrixCollectionServer_Indoor</key><string>https://fr.collect.test/incs</string>"
                   "</dict></dict></dict></plist>");
    root.writeFile("etc/vantaged/device.plist", "<plist version=\"1.0\"><dict><key>Answers</key><dict>"
                                                "<key>CountryCode</key><string>FR</string></dict></dict></plist>");
    PVDevice::reload();
    const char* key = "QJVeltrixCollectionServer_Indoor";
    struct Restore {
        const char* key;
        ~Restore() {
            QJDaemonSettings::instance()->remove(key);
            PVDevice::reload();
        }
    } restore{key};
    struct Case {
        const char* what;
        std::function<void()> set;
        const char* endpoint;
    };
    const Case cases[] = {
        {"no setting", [&] { QJDaemonSettings::instance()->remove(key); }, "https://fr.collect.test/incs"},
        {"a number", [&] { QJDaemonSettings::instance()->set(key, 5.0); }, "https://fr.collect.test/incs"},
        {"text", [&] { QJDaemonSettings::instance()->set(key, std::string("https://set.test/incs")); },
         "https://set.test/incs"},
    };
    for (const Case& c : cases) {
        c.set();
        QJHEndpointSelector selector;
        EXPECT_EQ(text(selector.indoorEndpoint()), c.endpoint) << c.what;
        EXPECT_EQ(text(selector.pressureEndpoint()), "https://collect.veltrix.com/psr") << c.what;
    }
}

TEST(HParseHTTPDate, Table) {
    struct Case {
        const char* text;
        std::optional<double> absolute;
    };
    const Case cases[] = {
        {"Mon, 01 Jan 2001 00:00:00 GMT", 0.0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777.0 - 978307200.0},
        {"Mon, 01 Jan 2001 01:00:00 +0100", 0.0},
        {"Mon, 01 Jan 2001 00:00:00 UTC", 0.0},
        {"Mon, 01 Jan 2001 00:00:00 PST", std::nullopt},
        {"Mon, 31 Feb 2001 00:00:00 GMT", std::nullopt},
        {"Mon, 01 Foo 2001 00:00:00 GMT", std::nullopt},
        {"Monday, 01 Jan 2001 00:00:00 GMT", std::nullopt},
        {"", std::nullopt},
        {"Mon, 01 Jan 2001 24:00:00 GMT", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QJHParseHTTPDate(c.text), c.absolute) << c.text;
}

TEST(HParseHTTPDate, BoundedRandomInput) {
    std::mt19937 random(30111);
    const std::string good = "Sun, 06 Nov 1994 08:49:37 GMT";
    for (int i = 0; i < 5000; ++i) {
        std::string bytes = good;
        for (int k = 0; k < 2; ++k)
            bytes[random() % bytes.size()] = char(random());
        if (i % 4 == 0)
            bytes.resize(random() % (bytes.size() + 1));
        if (auto t = QJHParseHTTPDate(bytes)) {
            EXPECT_TRUE(std::isfinite(*t));
        }
    }
}

namespace {
struct UploadTest : ::testing::Test {
    pvtest::TemporaryRoot root;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("HarvesterNetworkTestQueue");
    std::shared_ptr<QJHNetworkController> controller;
    void SetUp() override {
        pvsim::TimeService::reset();
        PVURLSessionConfiguration configuration;
        configuration.allowsInsecureLoopback = true;
        controller = QJHNetworkController::initWithQueue(queue, configuration);
    }
    void TearDown() override {
        queue->sync([&] { controller.reset(); });
        pvtest::drain();
        pvsim::TimeService::reset();
    }
    std::unique_ptr<QJHRequestArchive> archiveWithRecords() {
        auto archive = QJHRequestArchive::initWithDirectory(
            PVRoot::path("/var/root/Library/Caches/vantaged/harvest/QJSubHarvesterPressure"), 106);
        archive->writeSecondaryData("abc", 3, 2);
        archive->writePrimaryData("m", 1);
        return archive;
    }
    bool submit(QJHUploadRequest& request) {
        bool submitted = false;
        queue->sync([&] { submitted = controller->submitRequest(request); });
        return submitted;
    }
    std::vector<uint64_t> active() {
        std::vector<uint64_t> out;
        queue->sync([&] { out = controller->activeTaskIdentifiers(); });
        return out;
    }
};
} // namespace

TEST_F(UploadTest, TheArchiveIsPostedAndTheServersDateReachesTheTimeService) {
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request&) {
        pvtest::HTTPServer::Response r;
        r.status = 200;
        r.headers = {{"Date", "Mon, 01 Jan 2001 00:00:10 GMT"}};
        return r;
    });
    QJHUploadRequest request(archiveWithRecords());
    request.setEndpoint(PVURL::create(server.url("/psr")));
    ASSERT_TRUE(submit(request));
    pvtest::drain();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/psr");
    std::ifstream primary(request.requestArchive().fileForPrimaryData(), std::ios::binary);
    std::ostringstream bytes;
    bytes << primary.rdbuf();
    EXPECT_EQ(requests[0].body, bytes.str()) << "the body is the combined primary file";
    EXPECT_EQ(requests[0].body.substr(requests[0].body.size() - 6), std::string("m\x12\x03" "abc", 6));
    const auto journal = pvsim::TimeService::sourceJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].source, "HarvestServer");
    EXPECT_EQ(journal[0].time, 10);
    EXPECT_EQ(journal[0].uncertainty, 15);
    EXPECT_TRUE(active().empty());
    EXPECT_EQ(request.requestArchive().count(), 0u) << "the upload took the records";
}

TEST_F(UploadTest, AnswersWithoutADateOrWithoutAnyResponseStillPurgeTheTask) {
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::answer(500, ""); });
    QJHUploadRequest request(archiveWithRecords());
    request.setEndpoint(PVURL::create(server.url("/psr")));
    ASSERT_TRUE(submit(request));
    pvtest::drain();
    EXPECT_TRUE(pvsim::TimeService::sourceJournal().empty());
    EXPECT_TRUE(active().empty());

    // No server at all: the task completes with an error and no response head, and goes.
    QJHUploadRequest unanswered(archiveWithRecords());
    unanswered.setEndpoint(PVURL::create("http://127.0.0.1:1/psr"));
    ASSERT_TRUE(submit(unanswered));
    pvtest::drain();
    EXPECT_TRUE(active().empty());
}

TEST_F(UploadTest, AResponseForAnUnknownTaskIsAFaultAndChangesNothing) {
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::answer(200, ""); });
    server.hold();
    QJHUploadRequest request(archiveWithRecords());
    request.setEndpoint(PVURL::create(server.url("/psr")));
    ASSERT_TRUE(submit(request));
    ASSERT_EQ(active().size(), 1u);
    pvtest::LogCapture capture;
    const PVURLResponse response(*PVURL::create(server.url("/psr")), 200, {}, -1);
    queue->sync([&] { controller->didReceiveResponse(987654, response); });
    EXPECT_EQ(active().size(), 1u);
    EXPECT_TRUE(capture.contains("#network received response for unknown data task"));
    server.release();
    pvtest::drain();
    EXPECT_TRUE(active().empty());
}

TEST_F(UploadTest, NothingIsPostedWithoutAnAcceptableEndpoint) {
    PVURLSessionConfiguration strict;
    queue->sync([&] { controller = QJHNetworkController::initWithQueue(queue, strict); });
    struct Case {
        std::optional<PVURL> endpoint;
    };
    const Case cases[] = {{std::nullopt}, {PVURL::create("http://127.0.0.1:9/psr")}, {PVURL::create("ftp://a.test/x")}};
    for (const Case& c : cases) {
        QJHUploadRequest request(archiveWithRecords());
        request.setEndpoint(c.endpoint);
        EXPECT_FALSE(submit(request)) << text(c.endpoint);
        EXPECT_TRUE(active().empty());
    }
}

TEST_F(UploadTest, TheSessionsCallsComeInOrderAndTheHeadPurgesTheTaskBeforeItsCompletion) {
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request& r) {
        if (r.target == "/moved")
            return pvtest::HTTPServer::redirect(307, "/psr");
        return pvtest::HTTPServer::answer(200, "thanks");
    });
    EXPECT_EQ(controller->operationQueue()->name(), "QJHNetworkControllerQueue");
    EXPECT_EQ(controller->operationQueue()->underlyingQueue(), queue);
    struct Case {
        const char* path;
        std::vector<std::pair<std::string, std::string>> headers;
        size_t requests;
    };
    const Case cases[] = {
        // No headers: the body alone (the HTTP layer's own defaults aside).
        {"/psr", {}, 1},
        {"/psr", {{"X-Harvest-Code", "106"}}, 1},
        // A redirection is refused: the 307 (with its "moved" body) is the answer and nothing follows it.
        {"/moved", {}, 1},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        pvtest::LogCapture capture({}, kPVLogTypeDebug);
        QJHUploadRequest request(archiveWithRecords());
        request.setEndpoint(PVURL::create(server.url(c.path)));
        request.setHeaders(c.headers);
        ASSERT_TRUE(submit(request)) << c.path;
        pvtest::drain();
        EXPECT_TRUE(active().empty()) << c.path;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), seen + c.requests) << c.path;
        const auto posted = requests.back();
        seen = requests.size();
        EXPECT_EQ(posted.target, std::string(c.path));
        std::map<std::string, std::string> sent;
        for (const auto& [name, value] : posted.headers)
            sent[name] = value;
        EXPECT_EQ(sent.count("X-Harvest-Code"), c.headers.size()) << c.path;
        for (const auto& [name, value] : c.headers)
            EXPECT_EQ(sent[name], value) << c.path;

        // The order the session told the controller, by the controller's own lines.
        std::vector<std::string> order;
        for (const std::string& line : capture.lines()) {
            for (const char* text : {"#network task didSendBodyData", "received data task response",
                                     "#network purging completed task", "#network task did receive data",
                                     "#network task did complete with error"})
                if (line.find(text) != std::string::npos && (order.empty() || order.back() != text))
                    order.push_back(text);
        }
        const std::vector<std::string> expected = {"#network task didSendBodyData", "received data task response",
                                                   "#network purging completed task", "#network task did receive data",
                                                   "#network task did complete with error"};
        EXPECT_EQ(order, expected) << c.path;
        EXPECT_FALSE(capture.contains("unknown data task")) << c.path;
    }
}
