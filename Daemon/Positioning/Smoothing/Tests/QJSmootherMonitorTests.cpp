/*
 * Runs the smoother service end to end: a real monitor on its silo, a client connection on its own
 * queue, and a policy file in a temporary root that decides entitlement. Tests send a payload in
 * one of the two message forms, drain the pending work and then inspect an Answer. The handler
 * form returns its Answer directly, while the typed form's result arrives as a separate message
 * and lands in the fixture's typed member.
 */
#include "Daemon/Positioning/Smoothing/QJSmootherMonitor.h"
#include "Daemon/Positioning/Smoothing/QJSmootherRequest.h"
#include "Daemon/Positioning/Smoothing/QJWindowedSmoother.h"
#include "Daemon/Positioning/Smoothing/Tests/QJSmootherTestTracks.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void writePolicy(const pvtest::TemporaryRoot& root, const std::string& value) {
    pvtest::writeEntitlementPolicy(root, value);
}

std::vector<QJClientLocation> trackLocations(int count) {
    std::vector<QJClientLocation> out;
    for (const egret::stGPSsa& p : smoothtest::straightTrack(count, 3.0, 9).points) {
        QJClientLocation l;
        l.coordinate = {p.latitude, p.longitude};
        l.horizontalAccuracy = p.horizontalAccuracy;
        l.altitude = p.altitude;
        l.verticalAccuracy = p.verticalAccuracy;
        l.speed = p.speed;
        l.speedAccuracy = p.speedAccuracy;
        // A fixed course lets a test recognise it in the output: the smoother copies course and
        // course accuracy from the input fix instead of computing them.
        l.course = 80.5;
        l.courseAccuracy = 5;
        l.timestamp = p.time;
        out.push_back(l);
    }
    return out;
}

// Without a type the key is left out altogether, which is the shape of the handler form.
PVTypeRef payload(const std::vector<QJClientLocation>& locations, std::optional<long> type = std::nullopt) {
    PVDictionary::Map entries{{kQJSmootherLocationsKey, QJSmootherLocationArray(locations)}};
    if (type)
        entries.emplace(kQJSmootherTypeKey, PVNumber::createLong(*type));
    return PVDictionary::create(std::move(entries));
}

// The defaults tell silence from an answer: type -1 is neither of the reply types 0 and 1, and
// code 0 means that no error code was read.
struct Answer {
    bool arrived = false;
    std::size_t count = 0;
    long type = -1;
    long code = 0;
    std::vector<QJClientLocation> locations;
};

// A missing message, or one that does not hold a dictionary, leaves arrived false. Replies keep
// their locations under the same key as requests, so the request decoder reads them as well; where
// it refuses, count stays 0 and the type and code are still picked up.
void read(const QJConnectionMessageRef& message, Answer& answer) {
    if (!message)
        return;
    auto dictionary = PVCast<PVDictionary>(message->getObjectOfClasses(QJSmootherRequestClasses()));
    if (!dictionary)
        return;
    answer.arrived = true;
    QJSmootherRequest decoded;
    if (QJSmootherDecodeRequest(dictionary, decoded) == QJSmootherDecodeResult::kOk) {
        answer.count = decoded.locations.size();
        answer.locations = decoded.locations;
    }
    if (auto type = dictionary->valueForKeyAs<PVNumber>(kQJSmootherTypeKey))
        type->getLong(answer.type);
    if (auto code = dictionary->valueForKeyAs<PVNumber>(kQJSmootherErrorCodeKey))
        code->getLong(answer.code);
}

// Holds one running service and at most one current client. The monitor is started and ended on
// its silo, and the connection is created, used and deleted on clientQueue, so each is touched
// only on its own queue.
class QJSmootherMonitorTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJSmootherMonitor> monitor;
    PVDispatchQueueRef clientQueue = PVDispatchQueue::createSerial("test.smoother.client");
    QJConnection* client = nullptr;
    Answer typed;

    void SetUp() override {
        // The support override and the policy are both in place before the service starts, so a
        // test needs to change them only when it wants a refusal.
        QJSmootherMonitor::setSupportedForTesting([] { return true; });
        writePolicy(root, "<key>com.veltrix.vantaged.smoother</key><true/>");
        startMonitor();
    }
    void startMonitor() {
        monitor = std::make_shared<QJSmootherMonitor>();
        QJSmootherMonitor::getSilo()->sync([this] { monitor->beginService(); });
        pvtest::drain();
    }
    void TearDown() override {
        // The client goes first, while the service still runs. The monitor is then ended and the
        // fixture's reference dropped within one block on the silo, and the override is removed
        // last.
        disconnect();
        QJSmootherMonitor::getSilo()->sync([this] {
            monitor->endService();
            monitor.reset();
        });
        pvtest::drain();
        QJSmootherMonitor::setSupportedForTesting(nullptr);
    }
    // Overwrites client without deleting the old connection, so a test that connects twice has to
    // keep the first pointer and delete it itself.
    void connect() {
        clientQueue->sync([this] {
            client = new QJConnection(kQJSmootherServiceName, clientQueue);
            client->setHandlerForMessage(kQJSmootherMessageDidSmooth,
                                         [this](const QJConnectionMessageRef& m) { read(m, typed); });
            client->start();
        });
    }
    void disconnect() {
        if (client)
            clientQueue->sync([this] { client->deferredDelete(); });
        // Clearing the pointer lets TearDown call this again after a test has already
        // disconnected.
        client = nullptr;
        pvtest::drain();
    }
    Answer request(const PVTypeRef& body) {
        Answer answer;
        clientQueue->sync([&] {
            client->sendMessage(
                std::make_shared<QJConnectionMessage>(kQJSmootherMessageSmoothWithHandler, body),
                [&answer](const QJConnectionMessageRef& reply) { read(reply, answer); });
        });
        // The reply handler writes into the local answer, so the reply has to be handled before
        // this function returns. A request that gets no reply comes back with arrived false.
        pvtest::drain();
        return answer;
    }
    // This form has no reply handler; the result reaches typed through the handler set in connect.
    // Tests reset typed between sends so that an earlier result cannot pass for a new one.
    void sendTyped(const PVTypeRef& body) {
        clientQueue->sync([&] {
            client->sendMessage(
                std::make_shared<QJConnectionMessage>(kQJSmootherMessageSmoothWithType, body));
        });
        pvtest::drain();
    }
};

TEST_F(QJSmootherMonitorTest, PeersWithoutTheEntitlementAreRefused) {
    // Only a boolean true grants access: no key at all, false, the string "true" and the integer 1
    // are each refused.
    for (const char* policy : {"", "<key>com.veltrix.vantaged.smoother</key><false/>",
                               "<key>com.veltrix.vantaged.smoother</key><string>true</string>",
                               "<key>com.veltrix.vantaged.smoother</key><integer>1</integer>"}) {
        SCOPED_TRACE(policy);
        pvtest::LogCapture log;
        writePolicy(root, policy);
        connect();
        const Answer answer = request(payload(trackLocations(20)));
        EXPECT_FALSE(answer.arrived);
        EXPECT_TRUE(log.contains("process is not entitled to use QJLocationSmoother"));
        disconnect();
    }
    // The check is made for every connection: granted now, the next connection is served.
    writePolicy(root, "<key>com.veltrix.vantaged.smoother</key><true/>");
    connect();
    EXPECT_TRUE(request(payload(trackLocations(20))).arrived);
}

TEST_F(QJSmootherMonitorTest, RequestsAnswerWithSmoothedLocationsOrTheirErrorCode) {
    connect();
    const Answer smoothed = request(payload(trackLocations(60)));
    ASSERT_TRUE(smoothed.arrived);
    EXPECT_EQ(smoothed.code, 0);
    ASSERT_EQ(smoothed.count, 60u);
    EXPECT_EQ(double(smoothed.locations[10].course), 80.5);
    // Times pass through whole GPS milliseconds on their way in and out, hence the tolerance of
    // one millisecond instead of equality.
    EXPECT_NEAR(smoothed.locations[10].timestamp, trackLocations(60)[10].timestamp, 1e-3);

    // Nine fixes are one short of the ten that smoothPoints needs.
    const Answer tooFew = request(payload(trackLocations(9)));
    ASSERT_TRUE(tooFew.arrived);
    EXPECT_EQ(tooFew.code, kQJSmootherErrorTooFewPoints);
    EXPECT_EQ(tooFew.count, 0u);

    // A location that is not a location object: smoothing fails.
    const Answer malformed = request(PVDictionary::create(
        {{kQJSmootherLocationsKey, PVArray::create({PVString::create("not a location")})}}));
    ASSERT_TRUE(malformed.arrived);
    EXPECT_EQ(malformed.code, kQJSmootherErrorFailed);

    // The connection is already open here, so this shows that support is looked up when a request
    // is handled, not just when a client connects.
    QJSmootherMonitor::setSupportedForTesting([] { return false; });
    const Answer unsupported = request(payload(trackLocations(60)));
    ASSERT_TRUE(unsupported.arrived);
    EXPECT_EQ(unsupported.code, kQJSmootherErrorUnsupportedDevice);
    EXPECT_EQ(unsupported.count, 0u);
}

TEST_F(QJSmootherMonitorTest, TypedRequestsNeverFailButComeBackUnchangedAsTypeNone) {
    pvtest::LogCapture log;
    connect();
    const auto track = trackLocations(40);
    // 2 is no QJSmootherType. The service falls back to type none and returns the array as it
    // came, so the fix compared below is equal in every field.
    sendTyped(payload(track, 2));
    ASSERT_TRUE(typed.arrived);
    EXPECT_EQ(typed.type, 0);
    ASSERT_EQ(typed.count, 40u);
    EXPECT_EQ(typed.locations[5], track[5]);
    EXPECT_TRUE(log.contains("#Warning Invalid Smoother Type using QJSmootherTypeNone"));

    typed = {};
    // The type is valid but the track is too short. This form carries no error, so the failure
    // shows as type 0 with all nine fixes returned.
    sendTyped(payload(trackLocations(9), 1));
    EXPECT_EQ(typed.type, 0);
    EXPECT_EQ(typed.count, 9u);

    typed = {};
    sendTyped(payload(track, 1));
    EXPECT_EQ(typed.type, 1);
    ASSERT_EQ(typed.count, 40u);
    // Type 1 alone would not prove that smoothing ran; the fix itself must have changed.
    EXPECT_NE(typed.locations[5], track[5]);
}

// What a client sends is any double: a track whose times or heights no fix has must come back as a
// failure (or unchanged, as type 0), never as "smoothed" with nothing in it; one such time among good
// fixes costs only its own fix.
TEST_F(QJSmootherMonitorTest, ValuesNoFixHasFailTheTrackOrCostOnlyTheirOwnFix) {
    connect();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(QJClientLocation&, int)> spoil;
        long code;         // of the request
        std::size_t count; // locations in its answer
    };
    // Code 3 is kQJSmootherErrorFailed. NaN and infinite times are dropped before the engine runs,
    // which leaves an empty window that it refuses. The times near 1e300 are finite and so get
    // past that filter, and steps of 1e290 are wide enough for a double to keep them distinct at
    // that size.
    const std::vector<Case> cases = {
        {"every time not a number", [&](QJClientLocation& l, int) { l.timestamp = nan; }, 3, 0},
        {"every time infinite",
         [](QJClientLocation& l, int) { l.timestamp = std::numeric_limits<double>::infinity(); }, 3, 0},
        {"times far beyond any fix", [](QJClientLocation& l, int i) { l.timestamp = 1e300 + i * 1e290; }, 3,
         0},
        {"heights far beyond any fix",
         [](QJClientLocation& l, int) {
             // The input filter does not look at heights, so these fixes do reach the engine.
             l.altitude = 1e300;
             l.verticalAccuracy = 1e-300;
         },
         3, 0},
        {"one time not a number",
         [&](QJClientLocation& l, int i) { l.timestamp = i == 30 ? nan : +l.timestamp; }, 0, 59},
        {"one coordinate off the globe",
         [](QJClientLocation& l, int i) {
             // Only fix 30 is dropped as off the globe, which leaves 59 of 60.
             if (i == 30)
                 l.coordinate = {1e300, -1e300};
         },
         0, 59},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto track = trackLocations(60);
        for (int i = 0; i < 60; ++i)
            c.spoil(track[std::size_t(i)], i);
        const Answer answer = request(payload(track));
        ASSERT_TRUE(answer.arrived);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.count, c.count);
        typed = {};
        sendTyped(payload(track, 1));
        ASSERT_TRUE(typed.arrived);
        // The same track in the typed form: a failure comes back as type 0 with all 60 original
        // fixes, a success as type 1 with the 59 smoothed ones.
        EXPECT_EQ(typed.type, c.code == 0 ? 1 : 0);
        EXPECT_EQ(typed.count, c.code == 0 ? c.count : track.size());
    }

    // Speeds far beyond any fix leave the engine's states without finite numbers: whatever comes back
    // carries none of them.
    auto track = trackLocations(60);
    for (QJClientLocation& l : track) {
        l.speed = 1e300;
        l.speedAccuracy = 1e-300;
    }
    const Answer answer = request(payload(track));
    ASSERT_TRUE(answer.arrived);
    // Neither the code nor the count is fixed for this track. An answer without locations passes
    // too; what matters is that no value that is not finite gets out.
    for (const QJClientLocation& l : answer.locations) {
        const QJClientLocationCoordinate c = l.coordinate;
        for (double value : {c.latitude, c.longitude, double(l.altitude), double(l.horizontalAccuracy),
                             double(l.verticalAccuracy), double(l.speed), double(l.speedAccuracy)})
            EXPECT_TRUE(std::isfinite(value)) << value;
    }
}

TEST_F(QJSmootherMonitorTest, ASecondClientReplacesTheFirst) {
    connect();
    // The next connect overwrites client, and TearDown deletes only the current one, so the first
    // connection is kept here and deleted at the end of the test.
    QJConnection* first = client;
    Answer firstTyped;
    std::swap(firstTyped, typed);
    connect(); // a second connection; its messages now reach the service
    // Type 0 asks for no smoothing, yet it is still answered with a message.
    sendTyped(payload(trackLocations(20), 0));
    EXPECT_TRUE(typed.arrived);
    clientQueue->sync([&] { first->deferredDelete(); });
    pvtest::drain();
}

} // namespace
