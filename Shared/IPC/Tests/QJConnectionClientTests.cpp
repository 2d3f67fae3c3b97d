#include "Platform/Core/PVString.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/IPC/QJConnectionClient.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/IPC/Tests/QJConnectionTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <utility>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_connection_client_tests {

namespace {

using qjtest::onQueue;
constexpr const char* kService = "com.veltrix.test.clientend";

// A service that records, in order, the names of every message it gets (first messages included).
struct Service {
    PVDispatchQueueRef queue;
    std::unique_ptr<QJConnectionServer> server;
    std::vector<QJConnectionPtr> connections;
    std::vector<std::string> got;

    explicit Service(PVDispatchQueueRef q) : queue(std::move(q)) {
        onQueue(queue, [this] {
            server = std::make_unique<QJConnectionServer>(
                kService, queue, [this](QJConnectionPtr& connection, const QJConnectionMessageRef& first) {
                    got.push_back(first->name());
                    QJConnectionPtr mine = std::move(connection);
                    mine->setDefaultMessageHandler(
                        [this](const QJConnectionMessageRef& m) { got.push_back(m->name()); });
                    mine->start();
                    connections.push_back(std::move(mine));
                });
        });
    }
    ~Service() {
        onQueue(queue, [this] {
            connections.clear();
            server.reset();
        });
        pvtest::drain();
    }
};

class QJConnectionClientTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    PVDispatchQueueRef serviceQueue = PVDispatchQueue::createSerial("test.service");
    PVDispatchQueueRef clientQueue = PVDispatchQueue::createSerial("test.clientend");
    std::unique_ptr<QJConnectionClient> client;

    void TearDown() override {
        client.reset();
        pvtest::drain();
    }
    void send(const char* name, bool cache) {
        client->sendMessage(std::make_shared<QJConnectionMessage>(name), cache);
    }
};

TEST_F(QJConnectionClientTest, CachedMessagesAreResentInOrderAfterTheServiceRestarts) {
    pvtest::LogCapture log;
    auto service = std::make_unique<Service>(serviceQueue);
    client = std::make_unique<QJConnectionClient>(kService, clientQueue);
    send("kQJConnectionMessagePressureBias", true);
    send("kQJConnectionMessageHeading", true);
    send("kQJConnectionMessagePressureBias", true); // replaces the first: it now goes last
    send("kQJConnectionMessageWatchdog", false);
    client->start();
    pvtest::drain();
    EXPECT_EQ(service->got,
              (std::vector<std::string>{"kQJConnectionMessagePressureBias", "kQJConnectionMessageHeading",
                                        "kQJConnectionMessagePressureBias", "kQJConnectionMessageWatchdog"}));

    service.reset(); // the daemon goes away: the client end loses its connection
    pvtest::drain();
    EXPECT_TRUE(log.contains("Invalidating connection"));
    send("kQJConnectionMessageGesture", true); // no connection: lost, not cached
    pvtest::drain();

    log.clear();
    service = std::make_unique<Service>(serviceQueue); // posts the start notification
    pvtest::drain();
    EXPECT_TRUE(log.contains("Creating connection"));
    EXPECT_EQ(service->got,
              (std::vector<std::string>{"kQJConnectionMessageHeading", "kQJConnectionMessagePressureBias"}));
}

TEST_F(QJConnectionClientTest, AnUncachedSendOfACachedNameClearsItWithAWarning) {
    pvtest::LogCapture log;
    auto service = std::make_unique<Service>(serviceQueue);
    client = std::make_unique<QJConnectionClient>(kService, clientQueue);
    send("kQJConnectionMessagePressureBias", true);
    send("kQJConnectionMessageHeading", true);
    send("kQJConnectionMessagePressureBias", false);
    client->start();
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning Sending an un-cached message '"));
    service.reset();
    service = std::make_unique<Service>(serviceQueue);
    pvtest::drain();
    EXPECT_EQ(service->got, (std::vector<std::string>{"kQJConnectionMessageHeading"}));
}

TEST_F(QJConnectionClientTest, AClientEndThatKeptItsConnectionIgnoresTheStartNotification) {
    pvtest::LogCapture log;
    Service service(serviceQueue);
    client = std::make_unique<QJConnectionClient>(kService, clientQueue);
    send("kQJConnectionMessageHeading", true);
    client->start();
    pvtest::drain();
    PVNotify::post(kService);
    pvtest::drain();
    EXPECT_EQ(log.count("Creating connection"), 1u);
    EXPECT_EQ(service.got, (std::vector<std::string>{"kQJConnectionMessageHeading"}));
}

TEST_F(QJConnectionClientTest, AHandlerSetWithoutAConnectionIsInstalledWhenOneIsMade) {
    pvtest::LogCapture log;
    client = std::make_unique<QJConnectionClient>(kService, clientQueue);
    client->start(); // nobody listens: the connection fails and is dropped
    pvtest::drain();
    EXPECT_TRUE(log.contains("Invalidating connection"));
    std::vector<std::string> got;
    QJConnectionMessageRef request;
    client->setHandlerForMessage("kQJConnectionMessagePressureBias", [&](const QJConnectionMessageRef& m) {
        got.push_back(m->name());
        request = m;
    });
    send("kQJConnectionMessageHeading", true); // lost: there is no connection
    pvtest::drain();

    Service service(serviceQueue);
    pvtest::drain();
    EXPECT_TRUE(service.got.empty());
    // The client end announces itself with a cached message so that the service learns of it.
    send("kQJConnectionMessageHeading", true);
    pvtest::drain();
    ASSERT_EQ(service.connections.size(), 1u);
    onQueue(serviceQueue, [&] {
        service.connections[0]->sendMessage(
            std::make_shared<QJConnectionMessage>("kQJConnectionMessagePressureBias"),
            [](const QJConnectionMessageRef&) {});
    });
    pvtest::drain();
    EXPECT_EQ(got, (std::vector<std::string>{"kQJConnectionMessagePressureBias"}));

    // A message that carries a reply is never cached, but still sent.
    ASSERT_TRUE(request && request->hasReply());
    client->sendMessage(request, true);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Trying to cache a reply message"));
    EXPECT_EQ(service.got.back(), "kQJConnectionMessagePressureBias");
}

TEST_F(QJConnectionClientTest, HandlersDoNothingOnceTheOwnerIsGone) {
    Service service(serviceQueue);
    client = std::make_unique<QJConnectionClient>(kService, clientQueue);
    int calls = 0;
    client->setHandlerForMessage("kQJConnectionMessagePressureBias",
                                 [&calls](const QJConnectionMessageRef&) { ++calls; });
    send("kQJConnectionMessageHeading", true);
    client->start();
    pvtest::drain();
    client.reset();
    onQueue(serviceQueue, [&] {
        if (!service.connections.empty())
            service.connections[0]->sendMessage(
                std::make_shared<QJConnectionMessage>("kQJConnectionMessagePressureBias"));
    });
    pvtest::drain();
    EXPECT_EQ(calls, 0);
}

// The notification context's first block and its start notification hold only a weak token: a client end
// gone before its queue ran them connects nothing.
TEST_F(QJConnectionClientTest, AClientEndGoneBeforeItsQueueRanMakesNoConnection) {
    pvtest::LogCapture log;
    Service service(serviceQueue);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    clientQueue->async([released] { released.wait(); }); // holds the queue until the client end is gone
    client = std::make_unique<QJConnectionClient>(kService, clientQueue);
    client.reset();
    PVNotify::post(kService);
    release.set_value();
    pvtest::drain();
    EXPECT_FALSE(log.contains("Creating connection"));
    EXPECT_TRUE(service.got.empty());
}

// Each line with the activity it was written in (lines are written on the thread that logs them).
class ActivitySink final : public PVLogSink {
public:
    void write(const PVLogRecord& record) override {
        std::lock_guard<std::mutex> hold(fMutex);
        fLines.emplace_back(record.message, PVTraceActivity::current());
    }
    // The activity of the first line holding text; nullopt when no line holds it.
    std::optional<std::string> activityOf(const std::string& text) {
        std::lock_guard<std::mutex> hold(fMutex);
        for (const auto& [line, activity] : fLines)
            if (line.find(text) != std::string::npos)
                return activity;
        return std::nullopt;
    }

private:
    std::mutex fMutex;
    std::vector<std::pair<std::string, std::string>> fLines;
};

// What the client end does for a send and for a resend of its cache is done in the activities named for
// them; the keep-alive message opens none.
TEST_F(QJConnectionClientTest, SendsAndResendsRunInTheirActivities) {
    auto sink = std::make_shared<ActivitySink>();
    PVLogAddSink(sink);
    Service service(serviceQueue);
    client = std::make_unique<QJConnectionClient>(kService, clientQueue);
    send("kQJConnectionMessageHeading", true);
    send("kQJConnectionMessageHeading", false); // warns, inside the send
    send("kQJConnectionMessageWatchdog", true);
    send("kQJConnectionMessageWatchdog", false);
    client->start();
    pvtest::drain();
    PVLogRemoveSink(sink);
    EXPECT_EQ(sink->activityOf("un-cached message 'kQJConnectionMessageHeading'"),
              "QJ: QJConnectionClient::sendMessage(cache) (Fallback)");
    EXPECT_EQ(sink->activityOf("un-cached message 'kQJConnectionMessageWatchdog'"), "");
    EXPECT_EQ(sink->activityOf("Sending cached messages to daemon"), "QJ: Sending cached messages to daemon");
}

TEST(QJConnectionClientInternal, DestroyingWithoutInvalidateIsABrokenInvariant) {
    EXPECT_DEATH(
        {
            auto queue = PVDispatchQueue::createSerial("test.internal");
            QJConnectionClientInternal internal(kService, queue);
        },
        "!fIsValid");
}

} // namespace

}  // namespace qj_connection_client_tests
