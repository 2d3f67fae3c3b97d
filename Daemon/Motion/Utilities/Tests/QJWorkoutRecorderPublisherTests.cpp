// The study uploader against a loopback server (the platform's background URL session, on external
// power), on the main silo and the virtual clock below a temporary root: the URLs' cases, the missing
// deployment settings, a registration without token retried after the period, "already in progress",
// an empty stored token, a 500 on ingest that still deletes the wrapped file, the wrapped file opening
// with the study key to the recording's files, an answer beyond the cap, and no credential in the log.
#include "Daemon/Motion/Utilities/QJWorkoutRecorderPublisher.h"

#include "Daemon/Core/SecureItem/QJSecureItemWrapper.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Security/PVSecItem.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVStudyTestKey.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <mutex>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_workout_recorder_publisher_tests {

namespace {

using pvtest::HTTPServer;

constexpr const char* kStudy = "b2789bae-2f31-4262-b4bd-e2d01660c5dc";
constexpr const char* kSubject = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kToken = "tok-SECRET-4711";
constexpr const char* kAuthorization = "AUTHORIZATION-VALUE";

class Owner : public QJWorkoutRecorderPublisherDelegate {
public:
    void handleResponse(const PVDictionaryRef& configuration) override { configurations.push_back(configuration); }
    std::shared_ptr<QJIntersiloUniverse> publisherUniverse() override { return universe; }
    std::vector<PVDictionaryRef> configurations;
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
};

std::string registration(bool withToken) {
    return std::string("{\"subjectId\":\"") + kSubject + "\"" + (withToken ? std::string(",\"token\":\"") + kToken + "\"" : "") +
           "}";
}

std::string header(const HTTPServer::Request& r, const std::string& name) {
    for (const auto& [key, value] : r.headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0)
            return value;
    return "<none>";
}

class Publisher : public ::testing::Test {
protected:
    void SetUp() override {
        QJWorkoutRecorderPublisher::resetMissingSettingsNoteForTesting();
        pvsim::PowerSources::set(1, PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(80)},
                                                          {"ExternalConnected", PVBoolean::create(true)}}));
        settings.put("WorkoutRecorderPublisherHost", http.url(""));
        settings.put("WorkoutRecorderPublisherAllowLoopbackHTTP", true);
        settings.put("WorkoutRecorderPublisherAuthorization", std::string(kAuthorization));
        settings.put("WorkoutRecorderPublisherCertificate", pvtest::studyTestKey().base64());
        settings.put("WorkoutRecorderPublisherStudyUUID", std::string(kStudy));
    }
    void TearDown() override {
        publisher.reset();
        pvtest::drain();
        pvsim::PowerSources::reset();
    }
    void make() {
        publisher = QJWorkoutRecorderPublisher::initWithDelegate(&owner, &settings);
        ASSERT_TRUE(publisher);
    }
    // Makes the publisher and lets its first requests (registration, configuration) go.
    void start() {
        make();
        clock.advance(0.02);
        pvtest::drain();
    }
    std::vector<HTTPServer::Request> requestsTo(const std::string& prefix) const {
        std::vector<HTTPServer::Request> out;
        for (const auto& r : http.requests())
            if (r.target.rfind(prefix, 0) == 0)
                out.push_back(r);
        return out;
    }
    size_t filesInDirectory() const {
        size_t n = 0;
        if (DIR* d = ::opendir(publisher->directory().c_str())) {
            while (dirent* e = ::readdir(d))
                n += e->d_name[0] != '.';
            ::closedir(d);
        }
        return n;
    }
    HTTPServer::Response answer(const HTTPServer::Request& r) {
        std::lock_guard lock(mutex);
        if (r.target.rfind("/ingest/v2/register/", 0) == 0)
            return HTTPServer::answer(201, registration(registerWithToken));
        if (r.target.rfind("/ingest/v1/config/", 0) == 0)
            return HTTPServer::answer(200, configuration);
        return HTTPServer::answer(ingestStatus, "{\"accepted\":true}");
    }

    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::mutex mutex;
    bool registerWithToken = true;
    std::string configuration = "{\"WorkoutRecorderRateLimitingSampling\":0.5}";
    int ingestStatus = 202;
    HTTPServer http{[this](const HTTPServer::Request& r) { return answer(r); }};
    QJFakeMotionSettings settings;
    Owner owner;
    std::shared_ptr<QJWorkoutRecorderPublisher> publisher;
};

TEST_F(Publisher, TheURLsCarryTheStudyInUpperAndLowerCase) {
    make();
    EXPECT_EQ(publisher->registerURL(), http.url("/ingest/v2/register/B2789BAE-2F31-4262-B4BD-E2D01660C5DC"));
    EXPECT_EQ(publisher->configurationURL(), http.url("/ingest/v1/config/b2789bae-2f31-4262-b4bd-e2d01660c5dc"));
    EXPECT_EQ(publisher->ingestURL(), http.url("/ingest/v2/submit"));
    clock.advance(0.02);
    pvtest::drain();
    const auto reg = requestsTo("/ingest/v2/register/");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].method, "POST");
    EXPECT_EQ(header(reg[0], "Authorization"), kAuthorization);
    EXPECT_EQ(header(reg[0], "Content-Type"), "application/octet-stream");
    EXPECT_EQ(header(reg[0], "Accept"), "application/json");
    const auto config = requestsTo("/ingest/v1/config/");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0].method, "GET");
    ASSERT_EQ(owner.configurations.size(), 1u);
    EXPECT_TRUE(publisher->canPublish());
    EXPECT_FALSE(publisher->hasRegistrationTimer());
}

TEST_F(Publisher, WithoutADeploymentSettingThereIsNoPublisherAndItIsSaidOnce) {
    for (const char* key : {"WorkoutRecorderPublisherHost", "WorkoutRecorderPublisherAuthorization",
                            "WorkoutRecorderPublisherCertificate", "WorkoutRecorderPublisherStudyUUID"}) {
        SCOPED_TRACE(key);
        std::string kept;
        ASSERT_TRUE(settings.getString(key, kept));
        settings.put(key, std::string());
        EXPECT_FALSE(QJWorkoutRecorderPublisher::initWithDelegate(&owner, &settings));
        settings.put(key, kept);
    }
    settings.put("WorkoutRecorderPublisherStudyUUID", std::string("study"));
    EXPECT_FALSE(QJWorkoutRecorderPublisher::initWithDelegate(&owner, &settings));
    EXPECT_EQ(log.count("No study upload"), 1u);
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(Publisher, ARegistrationWithoutTokenIsRetriedAfterThePeriod) {
    registerWithToken = false;
    start();
    EXPECT_FALSE(publisher->canPublish());
    EXPECT_TRUE(log.contains("Got invalid response from server on registration. subjectId or token nil."));
    EXPECT_TRUE(publisher->hasRegistrationTimer());
    {
        std::lock_guard lock(mutex);
        registerWithToken = true;
    }
    clock.advance(3599);
    pvtest::drain();
    EXPECT_EQ(requestsTo("/ingest/v2/register/").size(), 1u);
    clock.advance(2);
    pvtest::drain();
    EXPECT_EQ(requestsTo("/ingest/v2/register/").size(), 2u) << "an hour later";
    EXPECT_TRUE(publisher->canPublish());
    EXPECT_FALSE(publisher->hasRegistrationTimer());
    EXPECT_EQ(publisher->subjectUUID(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    std::string cached;
    ASSERT_TRUE(QJDaemonCache::instance()->get(QJWorkoutRecorderPublisher::kSubjectUUIDKey, cached));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(Publisher, ARequestOfAKindInProgressIsNotSentAgain) {
    start();
    // A held answer keeps the next request on its way (the virtual clock stays put meanwhile).
    http.hold();
    publisher->requestConfiguration();
    ASSERT_TRUE(http.waitForRequests(3));
    publisher->requestConfiguration();
    EXPECT_TRUE(log.contains("Request for configuration already in progress."));
    EXPECT_EQ(publisher->runningTasks(), 1u);
    http.release();
    pvtest::drain();
    EXPECT_EQ(requestsTo("/ingest/v1/config/").size(), 2u);
}

// What registration leaves in the secure store: the token, invisible, readable after the first unlock
// on this device only (so a locked device that has been unlocked once can still publish).
TEST_F(Publisher, TheRegisteredTokenIsStoredInvisibleAfterFirstUnlockOnThisDevice) {
    start();
    ASSERT_TRUE(publisher->canPublish());
    auto item = QJSecureItemWrapper::initWithIdentifier(
        PVString::create(QJWorkoutRecorderPublisher::kSubjectTokenIdentifier));
    ASSERT_TRUE(item);
    auto value = PVCast<PVString>(item->objectForKey(kPVSecValueData));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->str(), kToken);
    auto accessible = PVCast<PVString>(item->objectForKey(kPVSecAttrAccessible));
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->str(), kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    auto invisible = PVCast<PVBoolean>(item->objectForKey(kPVSecAttrIsInvisible));
    ASSERT_TRUE(invisible);
    EXPECT_TRUE(invisible->value());
}

TEST_F(Publisher, AnEmptyStoredTokenIsNoToken) {
    QJDaemonCache::instance()->set(QJWorkoutRecorderPublisher::kSubjectUUIDKey, std::string(kSubject));
    auto item = QJSecureItemWrapper::initWithIdentifier(
        PVString::create(QJWorkoutRecorderPublisher::kSubjectTokenIdentifier));
    ASSERT_TRUE(item);
    item->setObjectForKey(PVString::create(""), kPVSecValueData);
    make();
    EXPECT_FALSE(publisher->subjectToken());
    EXPECT_FALSE(publisher->canPublish());
    EXPECT_TRUE(publisher->hasRegistrationTimer());
}

TEST_F(Publisher, TheWrappedFileOpensToTheRecordingAndGoesEvenAfterA500) {
    start();
    ASSERT_TRUE(publisher->canPublish());
    const std::string a = root.writeFile("var/tmp/recording_1.msl", "first file;");
    const std::string b = root.writeFile("var/tmp/recording_2.msl", "second file");
    auto metadata = PVDictionary::create({{"WorkoutActivityType", PVNumber::createSInt32(37)}});
    {
        std::lock_guard lock(mutex);
        ingestStatus = 500;
    }
    publisher->publishDataFiles({a, b}, metadata, 1000, 2000);
    pvtest::drain();
    const auto submits = requestsTo("/ingest/v2/submit");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(header(submits[0], "X-HDS-Subject-Authorization"), kToken);
    EXPECT_EQ(header(submits[0], "Authorization"), kAuthorization);
    EXPECT_EQ(header(submits[0], "Content-Type"), "application/octet-stream");
    EXPECT_EQ(submits[0].body.find("first file"), std::string::npos) << "no plaintext on the wire";
    auto content = pvtest::studyTestKey().open(submits[0].body);
    ASSERT_TRUE(content);
    auto payload = PVCast<PVData>(content->valueForKey("payload"));
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload->bytes()), payload->length()),
              "first file;second file");
    EXPECT_EQ(PVCast<PVString>(content->valueForKey("payloadType"))->str(), "workout");
    EXPECT_EQ(PVCast<PVString>(content->valueForKey("subject"))->str(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    auto pairs = PVCast<PVDictionary>(content->valueForKey("keyValuePairs"));
    ASSERT_TRUE(pairs);
    EXPECT_TRUE(pairs->valueForKey("WorkoutActivityType"));
    EXPECT_TRUE(log.contains("Error when uploading file"));
    EXPECT_EQ(filesInDirectory(), 0u) << "the wrapped file is deleted whatever the outcome";
    EXPECT_EQ(publisher->runningTasks(), 0u);
    // A wrapped file an earlier run left is gone at the next start.
    std::ofstream(publisher->directory() + "/left-over") << "x";
    publisher.reset();
    make();
    EXPECT_EQ(filesInDirectory(), 0u);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(Publisher, AnAnswerBeyondTheCapFailsItsTask) {
    configuration = "{\"a\":\"" + std::string(QJWorkoutRecorderPublisher::kMaxResponseBytes, 'x') + "\"}";
    start();
    EXPECT_TRUE(owner.configurations.empty());
    EXPECT_TRUE(log.contains("the answer is too large"));
    EXPECT_EQ(publisher->runningTasks(), 0u);
}

TEST_F(Publisher, ReregistrationDropsTheCredentialsUntilTheNextAnswer) {
    start();
    ASSERT_TRUE(publisher->canPublish());
    publisher->reregisterDevice();
    EXPECT_FALSE(publisher->canPublish());
    EXPECT_TRUE(publisher->hasRegistrationTimer());
    std::string cached;
    EXPECT_FALSE(QJDaemonCache::instance()->get(QJWorkoutRecorderPublisher::kSubjectUUIDKey, cached));
    clock.advance(0.02);
    pvtest::drain();
    EXPECT_TRUE(publisher->canPublish());
}

TEST_F(Publisher, TaskDescriptionsSplitAtTheirOneSeparator) {
    using P = QJWorkoutRecorderPublisher;
    EXPECT_EQ(P::parseTaskDescription("registration::"), std::make_pair(std::string("registration"), std::string()));
    EXPECT_EQ(P::parseTaskDescription("ingest::/a/b"), std::make_pair(std::string("ingest"), std::string("/a/b")));
    EXPECT_FALSE(P::parseTaskDescription("ingest"));
    EXPECT_FALSE(P::parseTaskDescription("a::b::c"));
}

} // namespace

}  // namespace qj_workout_recorder_publisher_tests
