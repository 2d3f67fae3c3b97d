// The fall study upload server on the main silo and the virtual clock, over a fake network: the first-unlock
// gate, registration answers and their timer, the credentials' stores (and that the token never reaches
// the log), a batch's key-value pairs and the wrapped file that a test key decrypts to the logs in order,
// the completion that deletes the file, the response cap, clean-up and the log directory's checks.
#include "Daemon/Motion/Fall/QJFallServer.h"
#include "Daemon/Motion/Fall/Tests/QJFakeFallTransport.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/SecureItem/QJSecureItemWrapper.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBase64.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Security/PVSecItem.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace qjfalltest;
using Answer = QJFallServer::Transport::Answer;
using Bytes = QJFallServer::Bytes;

constexpr const char* kStudy = "b2789bae-2f31-4262-b4bd-e2d01660c5dc";
// Written in lower case on purpose of the checks below, which expect the stored subject in upper
// case, 0F1E2D3C and so on.
constexpr const char* kSubject = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// A distinctive text, so that finding it in a log line cannot be a chance match.
constexpr const char* kToken = "tok-SECRET-4711";

std::string header(const PVURLRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.httpHeaders())
        if (key == name)
            return value;
    return "<none>";
}

Answer answer(long status, const std::string& body) {
    Answer a;
    a.status = status;
    a.body.assign(body.begin(), body.end());
    return a;
}

// Fixture that drives one server by hand: settings go in first, then make() builds the server,
// unlock() opens its gate, the virtual clock fires its timer, and respond() plays the network's
// part. Queued work runs in pvtest::drain(), so the helpers drain before a test looks at the
// outcome.
class FallServer : public ::testing::Test {
protected:
    // Puts in a complete configuration, with the test key's certificate so that the tests can
    // decrypt what is uploaded. A test that needs another value overwrites it before it creates
    // the server. The timer interval of 600 is what the later clock.advance(600) calls refer to.
    void SetUp() override {
        fUniverse->vendor()->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
        fSettings.put("ServerHost", std::string("https://study.test:8443/"));
        fSettings.put("ServerStudyID", std::string(kStudy));
        fSettings.put("ServerAuthorization", std::string("AUTHORIZATION-VALUE"));
        fSettings.put("ServerCertificate", testKey().base64());
        fSettings.put("ServerRegistrationTimerFireInterval", int64_t(600));
    }
    // The server is let go before the drain, so work still queued at its end runs while the clock,
    // the temporary root and the settings still exist.
    void TearDown() override {
        fServer.reset();
        pvtest::drain();
    }
    // A fatal assertion leaves just this helper, not the calling test, which goes on to its next
    // line.
    void make() {
        fServer = QJFallServer::initInUniverse(fUniverse, &fSettings, std::make_unique<FakeTransport>(fNet));
        ASSERT_TRUE(fServer);
    }
    // Delivers the notification straight to the server, with true for "unlocked". By itself this
    // sends no registration: the first attempt also needs the clock to move on by a second.
    void unlock() {
        fServer->onDataProtectionManagerNotification(
            QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot, true);
        pvtest::drain();
    }
    // Answers the oldest open request. The completion is moved out and erased before it is called,
    // because it may start another request and so change the pending list while it runs.
    void respond(const Answer& a) {
        ASSERT_FALSE(fNet->pending.empty());
        auto completion = std::move(fNet->pending.front());
        fNet->pending.erase(fNet->pending.begin());
        completion(a);
        pvtest::drain();
    }
    // Brings the server to the collecting state in the order it needs: created, unlocked, one
    // second passed, and the request answered with 201 and both credentials.
    void registerDevice() {
        make();
        unlock();
        clock.advance(1);
        pvtest::drain();
        respond(answer(201, std::string("{\"subjectId\":\"") + kSubject + "\",\"token\":\"" + kToken + "\"}"));
        ASSERT_TRUE(fServer->dataCollectionEnabled());
    }
    // Reads the token through a wrapper of its own, so it tests what was stored and not what the
    // server holds in memory. A missing item and a value that is no string both give the empty
    // string.
    std::string storedToken() {
        auto item = QJSecureItemWrapper::initWithIdentifier(PVString::create(QJFallServer::kSubjectAuthIdentifier));
        auto value = item ? PVCast<PVString>(item->objectForKey(kPVSecValueData)) : nullptr;
        return value ? value->str() : std::string();
    }

    // Members are destroyed in reverse order, so the clock, the root and the log capture, declared
    // first, outlive the rest. The server gets the plain address of fSettings and must not outlive
    // it.
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    QJFakeMotionSettings fSettings;
    // Shared with the FakeTransport that the server takes over, which lets a test read the posts
    // and uploads, and answer them, after the transport has been handed away.
    std::shared_ptr<FakeNetwork> fNet = std::make_shared<FakeNetwork>();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    std::shared_ptr<QJFallServer> fServer;
};

TEST_F(FallServer, RegistrationAnswersDecideWhetherCollectionStarts) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        bool enabled;
    };
    // The 400 case uses this same good body, so there the status alone must cause the refusal. In
    // the later cases the status is 201 and the body alone must.
    const std::string good = std::string("{\"subjectId\":\"") + kSubject + "\",\"token\":\"" + kToken + "\"}";
    const Case cases[] = {
        {"created", 201, good, true},
        {"ok", 200, good, true},
        {"bad request", 400, good, false},
        {"no token", 201, std::string("{\"subjectId\":\"") + kSubject + "\"}", false},
        {"empty token", 201, std::string("{\"subjectId\":\"") + kSubject + "\",\"token\":\"\"}", false},
        {"subject not a UUID", 201, "{\"subjectId\":\"me\",\"token\":\"t\"}", false},
        {"token too long", 201,
         std::string("{\"subjectId\":\"") + kSubject + "\",\"token\":\"" + std::string(5000, 'x') + "\"}", false},
        {"not JSON", 201, "<html>", false},
    };
    // Private values shown, so that a credential logged as private would be seen too.
    PVLogSetShowPrivate(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case: credentials kept by an accepted case would let the next server
        // skip registration, and its single expected post would be missing. Being local to the
        // loop body, it goes after the server is reset at the end of the round.
        pvtest::TemporaryRoot caseRoot;
        // A new network as well, so that the counts of posts and opens start from zero in each
        // round.
        fNet = std::make_shared<FakeNetwork>();
        make();
        unlock();
        EXPECT_TRUE(fNet->posts.empty()); // the first attempt comes after a second
        clock.advance(1);
        pvtest::drain();
        ASSERT_EQ(fNet->posts.size(), 1u);
        const PVURLRequest& request = fNet->posts[0];
        EXPECT_EQ(request.url().absoluteString(), std::string("https://study.test:8443/ingest/v2/register/") + kStudy);
        EXPECT_EQ(request.httpMethod(), "POST");
        EXPECT_EQ(header(request, "Authorization"), "AUTHORIZATION-VALUE");
        EXPECT_EQ(header(request, "Content-Type"), "application/octet-stream");
        EXPECT_EQ(header(request, "Accept"), "application/json");
        respond(answer(c.status, c.body));
        EXPECT_EQ(fServer->dataCollectionEnabled(), c.enabled);
        std::string cached;
        // Both stores are checked against the outcome: a refused answer must leave neither a
        // subject in the cache nor a token in the secure item.
        const bool hasCached = QJDaemonCache::instance()->get(QJFallServer::kSubjectUUIDKey, cached);
        EXPECT_EQ(hasCached, c.enabled);
        if (c.enabled) {
            EXPECT_EQ(cached, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
            EXPECT_EQ(storedToken(), kToken);
            EXPECT_EQ(fServer->getUUID().value_or(""), cached);
            // The count follows accepted registrations: 1 after this one, and 2 in the test that
            // registers a second time through clearUUID().
            EXPECT_EQ(fNet->opens, 1);
            // Registered: the timer asks no more.
            clock.advance(600);
            pvtest::drain();
            EXPECT_EQ(fNet->posts.size(), 1u);
        } else {
            EXPECT_EQ(storedToken(), "");
            // Still registering: the next attempt after the interval, without back-off.
            clock.advance(600);
            pvtest::drain();
            // Two posts: the attempt at one second and the one 600 seconds after it. The refused
            // answer did not end the timer.
            EXPECT_EQ(fNet->posts.size(), 2u);
        }
        // The server shares the fixture's pointer and not the loop's scope, so it is released here
        // by hand, and its leftover work is drained while this round's root is still in place.
        fServer.reset();
        pvtest::drain();
    }
    PVLogSetShowPrivate(false);
    EXPECT_TRUE(log.contains("Attempting to register device..."));
    EXPECT_TRUE(log.contains("Successfully registered device, subject UUID: 0F1E2D3C"));
    // The credential never reaches a log line, private or not.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    for (const auto& line : log.lines())
        EXPECT_EQ(line.find("AUTHORIZATION-VALUE"), std::string::npos) << line;
}

TEST_F(FallServer, TheGateOpensOnlyAtTheFirstUnlockAndCachedCredentialsSkipRegistration) {
    make();
    // Sent before the unlock, so the batch is dropped with a log line and not kept for later: no
    // upload is seen.
    fServer->sendData({{"Stats", Bytes{1}}}, nullptr, 10, 20);
    EXPECT_TRUE(log.contains("Data not sent, IsDataCollectionEnabled: 0"));
    EXPECT_TRUE(fNet->uploads.empty());
    // Availability and a locked report open nothing.
    fServer->onDataProtectionManagerNotification(QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability,
                                                 true);
    // The right notification with the value false: the type alone must not open the gate. Five
    // seconds then pass, well over the one second after which an opened gate would have sent a
    // request.
    fServer->onDataProtectionManagerNotification(
        QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot, false);
    clock.advance(5);
    pvtest::drain();
    EXPECT_TRUE(fNet->posts.empty());
    fServer.reset();

    // Credentials kept from an earlier registration: collecting at once, no request.
    QJDaemonCache::instance()->set(QJFallServer::kSubjectUUIDKey, std::string(kSubject));
    // Seeds the second half of the credentials the way the server finds them, under its own
    // identifier. The wrapper is dropped before the new server is made, so that the server depends
    // on the store and not on this object.
    auto item = QJSecureItemWrapper::initWithIdentifier(PVString::create(QJFallServer::kSubjectAuthIdentifier));
    item->setObjectForKey(PVString::create(kToken), kPVSecValueData);
    item.reset();
    make();
    unlock();
    // Checked before the clock moves: with stored credentials, collection starts with the unlock
    // itself and does not wait for the timer. The five seconds after it show that no attempt was
    // scheduled either.
    EXPECT_TRUE(fServer->dataCollectionEnabled());
    clock.advance(5);
    pvtest::drain();
    EXPECT_TRUE(fNet->posts.empty());
}

TEST_F(FallServer, ABatchIsWrappedWithItsPairsUploadedAndItsFileDeletedAtCompletion) {
    registerDevice();
    // One value each of a number, an array and a string. The array is not an accepted value type,
    // and must be left out without stopping the batch.
    auto meta = PVDictionary::create({{"JXWorkoutType", PVNumber::createSInt32(37)},
                                      {"profile", PVArray::create({PVNumber::createSInt32(1)})},
                                      {"JXCrownUpDown", PVString::create("up")}});
    // std::map orders by key, whatever the order written here: HR, State, Stats, since 'e' comes
    // before 's' in the fifth letter of the two longer names. The payload is therefore "hr" + "ST"
    // + "sts", and the idx- entries give the positions 0, 1 and 2.
    const std::map<std::string, Bytes> data = {
        {"State", Bytes{'S', 'T'}}, {"Stats", Bytes{'s', 't', 's'}}, {"HR", Bytes{'h', 'r'}}};
    fServer->sendData(data, meta, 1000.9, 2000.7);
    ASSERT_EQ(fNet->uploads.size(), 1u);
    const auto& upload = fNet->uploads[0];
    EXPECT_EQ(upload.request.url().absoluteString(), "https://study.test:8443/ingest/v2/submit");
    EXPECT_EQ(header(upload.request, "X-HDS-Subject-Authorization"), kToken);
    EXPECT_EQ(header(upload.request, "Authorization"), "AUTHORIZATION-VALUE");
    // The end time comes first in the name and fractions are cut off, not rounded: 1000.9 and
    // 2000.7 give 2000_1000, where rounding would give 2001_1001.
    EXPECT_EQ(upload.path, fServer->logDirectory() + "/2000_1000_orrerygm.dat");
    // The upload's description carries the file's path. It is handed back to didComplete(), which
    // finds the file to delete by it.
    EXPECT_EQ(upload.description, upload.path);
    struct stat st {};
    ASSERT_EQ(::stat(upload.path.c_str(), &st), 0);
    // The file can be read and written by its owner alone, and the directory entered by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fServer->logDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Opens the uploaded body with the private half of the certificate put in the settings by
    // SetUp(), so this covers the encryption as well as the content.
    auto content = testKey().open(upload.body);
    ASSERT_TRUE(content);
    auto payload = PVCast<PVData>(content->valueForKey("payload"));
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload->bytes()), payload->length()), "hrSTsts");
    auto pairs = PVCast<PVDictionary>(content->valueForKey("keyValuePairs"));
    ASSERT_TRUE(pairs);
    // Starts at -1 so that a getSInt64() that wrote nothing could not pass for index 0, the first
    // one expected.
    int64_t v = -1;
    for (auto [key, want] : {std::pair{"idx-HR", 0}, {"idx-State", 1}, {"idx-Stats", 2}}) {
        auto n = PVCast<PVNumber>(pairs->valueForKey(key));
        ASSERT_TRUE(n) << key;
        n->getSInt64(v);
        EXPECT_EQ(v, want) << key;
    }
    EXPECT_FALSE(pairs->valueForKey("profile"));
    EXPECT_TRUE(log.contains("Invalid value type for key: profile"));
    ASSERT_TRUE(PVCast<PVNumber>(pairs->valueForKey("JXWorkoutType")));
    EXPECT_EQ(PVCast<PVString>(pairs->valueForKey("buildType"))->str(),
              QJPlatformInfo::isInternalBuild() ? "internal" : "gm");
    EXPECT_EQ(PVCast<PVString>(content->valueForKey("payloadType"))->str(), "orrerygm");
    EXPECT_EQ(PVCast<PVString>(content->valueForKey("subject"))->str(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

    // The answer is kept under its cap; the completion drops it and deletes the file, failed or not.
    const std::string big(QJFallServer::kMaxResponseBytes + 100, 'a');
    // The answer is 100 bytes longer than the cap. It still counts as one pending response, and
    // the log line containing "beyond" shows that the limit was noticed.
    fServer->didReceiveData(upload.id, reinterpret_cast<const uint8_t*>(big.data()), big.size());
    fServer->didSendBodyData(upload.id, 10, 10, 10);
    EXPECT_EQ(fServer->pendingResponses(), 1u);
    EXPECT_TRUE(log.contains("beyond"));
    // Completed with status 500: the batch is not kept for another try, so the file must go just
    // as after a success.
    fServer->didComplete(upload.id, upload.description, true, 500, std::nullopt);
    EXPECT_EQ(fServer->pendingResponses(), 0u);
    EXPECT_NE(::access(upload.path.c_str(), F_OK), 0);
    EXPECT_TRUE(log.contains("HTTP Response, statusCode: 500"));

    // A description outside the directory never deletes anything there.
    const std::string outside = root.writeFile("elsewhere.dat", "x");
    // The status is 200 and the file exists, so the path check is what keeps it from being
    // deleted.
    fServer->didComplete(7, outside, true, 200, std::nullopt);
    EXPECT_EQ(::access(outside.c_str(), F_OK), 0);

    // An upload that cannot start leaves no file behind.
    fNet->refuseUploads = true;
    // New times give a new name, 4000_3000, so this check cannot be met by the deletion of the
    // first batch's file.
    fServer->sendData(data, meta, 3000, 4000);
    EXPECT_NE(::access((fServer->logDirectory() + "/4000_3000_orrerygm.dat").c_str(), F_OK), 0);
}

TEST_F(FallServer, CleanUpRemovesStaleRegularFilesOnly) {
    make();
    const std::string dir = fServer->logDirectory();
    // Writes straight into the log directory, beside the server, and returns the full path.
    auto write = [&](const std::string& name) {
        std::ofstream(dir + "/" + name) << "x";
        return dir + "/" + name;
    };
    const std::string old = write("1_0_orrerygm.dat");
    clock.advance(200000);
    const std::string fresh = write("3_2_orrerygm.dat");
    // Files carry the platform clock's time.
    const double now = clock.absoluteTime() + 978307200.0;
    timespec times[2] = {{time_t(now), 0}, {time_t(now), 0}};
    ::utimensat(AT_FDCWD, fresh.c_str(), times, 0);
    // 200000 seconds back, which is beyond the limit of 129600 used below, while the fresh file
    // has an age of about zero.
    timespec oldTimes[2] = {{time_t(now - 200000), 0}, {time_t(now - 200000), 0}};
    ::utimensat(AT_FDCWD, old.c_str(), oldTimes, 0);
    const std::string target = root.writeFile("keep/target.dat", "keep");
    // The link points out of the log directory to a file that must survive. The link and the
    // subdirectory are there to be passed over.
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/link.dat").c_str()), 0);
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);

    // The return value is the number of files removed: with a limit of 129600 the old file goes
    // and the fresh one stays.
    EXPECT_EQ(fServer->cleanUp(129600), 1);
    EXPECT_NE(::access(old.c_str(), F_OK), 0);
    EXPECT_EQ(::access(fresh.c_str(), F_OK), 0);
    // With a limit of zero the fresh file goes too. The count of 1 shows that neither the link nor
    // the subdirectory was taken for a log file.
    EXPECT_EQ(fServer->cleanUp(0), 1);
    EXPECT_NE(::access(fresh.c_str(), F_OK), 0);
    EXPECT_EQ(::access(target.c_str(), F_OK), 0);
    EXPECT_EQ(::access((dir + "/sub").c_str(), F_OK), 0);
    EXPECT_TRUE(log.contains("Removed 1 Server files"));
}

TEST_F(FallServer, NoServerWithoutAUsableLogDirectory) {
    // A plain file stands where the default log directory would be, so the directory cannot be
    // made and the factory returns null. Callers must test its result.
    root.writeFile("var/mobile/Library/vantaged/Server", "a file, not a directory");
    EXPECT_FALSE(QJFallServer::initInUniverse(fUniverse, &fSettings, std::make_unique<FakeTransport>(fNet)));
    // A path with ".." is refused as it stands, so an override cannot lead out of its starting
    // directory.
    fSettings.put("ServerLogDirectory", std::string("/var/../../outside"));
    EXPECT_FALSE(QJFallServer::initInUniverse(fUniverse, &fSettings, std::make_unique<FakeTransport>(fNet)));
    fSettings.put("ServerLogDirectory", std::string("/var/tmp/fall"));
    auto server = QJFallServer::initInUniverse(fUniverse, &fSettings, std::make_unique<FakeTransport>(fNet));
    ASSERT_TRUE(server);
    // The override is taken relative to the temporary root, not to the machine's real /var.
    EXPECT_EQ(server->logDirectory(), root.path("var/tmp/fall"));
    EXPECT_TRUE(log.contains("Overriding ServerLogDirectory to: /var/tmp/fall"));
    EXPECT_TRUE(log.contains("Overriding ServerStudyID"));
    // That the study was overridden is logged by the setting's name, without its value. The
    // directory's value, in contrast, is logged.
    EXPECT_FALSE(log.contains(kStudy));
}

TEST_F(FallServer, ClearUUIDRegistersAgainAndReplacesTheCredentials) {
    registerDevice();
    fServer->clearUUID();
    pvtest::drain();
    // The clock has not moved: clearUUID() registers at once, without the one-second wait of the
    // first attempt.
    ASSERT_EQ(fNet->posts.size(), 2u);
    const char* other = "11111111-2222-3333-4444-555555555555";
    respond(answer(201, std::string("{\"subjectId\":\"") + other + "\",\"token\":\"second\"}"));
    EXPECT_EQ(fServer->getUUID().value_or(""), "11111111-2222-3333-4444-555555555555");
    // Subject and token are replaced together. The new subject has digits only, so here upper case
    // makes no difference.
    EXPECT_EQ(storedToken(), "second");
    EXPECT_TRUE(fServer->dataCollectionEnabled());
    EXPECT_EQ(fNet->opens, 2);
}

// The platform's URL sessions against a loopback server: registration, then a batch whose upload the
// study key opens to the logs, and the file gone after the completion.
TEST_F(FallServer, OverTheLoopbackTheRegistrationAndTheUploadReachTheServer) {
    // rfind(prefix, 0) == 0 tests for a prefix, as the study's ID follows it in the path. Other
    // requests get 202, which is the upload's answer.
    pvtest::HTTPServer http([](const pvtest::HTTPServer::Request& request) {
        if (request.target.rfind("/ingest/v2/register/", 0) == 0)
            return pvtest::HTTPServer::answer(
                201, std::string("{\"subjectId\":\"") + kSubject + "\",\"token\":\"" + kToken + "\"}");
        return pvtest::HTTPServer::answer(202, "{\"accepted\":true}");
    });
    fSettings.put("ServerHost", http.url(""));
    fSettings.put("ServerAllowLoopbackHTTP", true);
    // No transport is passed, so the server uses the platform's own sessions, with real requests
    // to the loopback. The timers still follow the virtual clock.
    fServer = QJFallServer::initInUniverse(fUniverse, &fSettings);
    ASSERT_TRUE(fServer);
    unlock();
    clock.advance(1);
    pvtest::drain();
    ASSERT_TRUE(fServer->dataCollectionEnabled());
    fServer->sendData({{"Stats", Bytes{'s'}}, {"HR", Bytes{'h'}}}, nullptr, 10, 20);
    // The drain waits for network work under way, so after it the upload has been answered and its
    // completion has run.
    pvtest::drain();
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/ingest/v2/submit");
    auto content = testKey().open(requests[1].body);
    ASSERT_TRUE(content);
    auto payload = PVCast<PVData>(content->valueForKey("payload"));
    ASSERT_TRUE(payload);
    // HR sorts before Stats, so the payload is "h" followed by "s", although the batch lists them
    // the other way round.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload->bytes()), payload->length()), "hs");
    EXPECT_NE(::access((fServer->logDirectory() + "/20_10_orrerygm.dat").c_str(), F_OK), 0);
    EXPECT_EQ(fServer->pendingResponses(), 0u);
    EXPECT_TRUE(log.contains("HTTP Response, statusCode: 202"));

    // Plain HTTP to the loopback only while the setting allows it: the registration never goes out.
    pvtest::TemporaryRoot other;
    // The new root hides the credentials of the first part. With those still in reach the server
    // would collect without registering, and the check below would say nothing about plain HTTP.
    fServer.reset();
    fSettings.put("ServerAllowLoopbackHTTP", false);
    fServer = QJFallServer::initInUniverse(fUniverse, &fSettings);
    unlock();
    clock.advance(1);
    pvtest::drain();
    EXPECT_FALSE(fServer->dataCollectionEnabled());
    // Still the two requests of the first part: the refusal comes before anything is sent.
    EXPECT_EQ(http.requests().size(), 2u);
}

// A registration again (the debug profile changed) while a batch is on its way over the platform's
// session: the batch still reaches the server and its file is deleted at its completion. The server runs
// on a silo of its own, whose queue goes on while the upload waits.
TEST_F(FallServer, ARegistrationAgainLetsTheUploadOnItsWayFinish) {
    const char* other = "11111111-2222-3333-4444-555555555555";
    // The mutex guards answerUpload and registrations, which the HTTP handler uses outside the
    // test's thread. These variables are declared before the server object, so they outlive the
    // handler that refers to them.
    std::mutex mutex;
    std::condition_variable changed;
    bool answerUpload = false;
    int registrations = 0;
    pvtest::HTTPServer http([&](const pvtest::HTTPServer::Request& request) {
        // A unique_lock, because the wait below has to release the mutex: answer() needs it to set
        // the flag, and another request may need it meanwhile.
        std::unique_lock lock(mutex);
        if (request.target.rfind("/ingest/v2/register/", 0) == 0) {
            // The first registration gets kSubject and later ones the other subject, so the test
            // can tell from getUUID() which answer is in force.
            const char* subject = ++registrations == 1 ? kSubject : other;
            return pvtest::HTTPServer::answer(201, std::string("{\"subjectId\":\"") + subject +
                                                       "\",\"token\":\"" + kToken + "\"}");
        }
        // Real time passes here, not the test's clock: the wait ends when the test answers (or ends).
        changed.wait(lock, [&] { return answerUpload; });
        return pvtest::HTTPServer::answer(202, "{\"accepted\":true}");
    });
    // The flag is set under the mutex, so the handler cannot miss the wake-up between its check
    // and its wait. Calling it twice does no harm, which matters because the teardown calls it
    // again.
    auto answer = [&] {
        std::lock_guard lock(mutex);
        answerUpload = true;
        changed.notify_all();
    };
    fSettings.put("ServerHost", http.url(""));
    fSettings.put("ServerAllowLoopbackHTTP", true);
    auto universe =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("FallServerTest"), fUniverse->vendor());
    // Runs the work on the server's silo and returns when it is done, so results written through
    // references are ready. Calls on this server go through it, since its timers and completions
    // run there and not on the test's thread.
    auto onSilo = [&](const std::function<void()>& work) { universe->silo()->sync([&] { work(); }); };
    std::shared_ptr<QJFallServer> server;
    // Runs on every way out, a failed assertion included. It is declared after the HTTP server and
    // so runs before that one's destructor: it first frees a handler still waiting, then releases
    // the fall server on its own silo.
    struct Teardown {
        std::function<void()> run;
        ~Teardown() { run(); }
    } teardown{[&] {
        answer();
        onSilo([&] { server.reset(); });
    }};
    onSilo([&] {
        server = QJFallServer::initInUniverse(universe, &fSettings);
        ASSERT_TRUE(server);
        server->onDataProtectionManagerNotification(
            QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot, true);
    });
    // Checked again here because the assertion in the lambda leaves just the lambda.
    ASSERT_TRUE(server);
    clock.advance(1);
    auto enabled = [&] {
        bool on = false;
        onSilo([&] { on = server->dataCollectionEnabled(); });
        return on;
    };
    // The timer and the answer are handled on another queue, so the state is waited for, with each
    // look at it taken on the silo.
    ASSERT_TRUE(pvtest::waitUntil(enabled));
    ASSERT_TRUE(http.waitForRequests(1));

    // The new registration is answered while the upload waits to be taken; the server answers the upload
    // only once the new subject is in place.
    http.hold();
    onSilo([&] { server->clearUUID(); });
    ASSERT_TRUE(http.waitForRequests(2));
    std::string file;
    onSilo([&] {
        server->sendData({{"Stats", Bytes{'s'}}}, nullptr, 10, 20);
        file = server->logDirectory() + "/20_10_orrerygm.dat";
    });
    // Both requests go on from here: the registration is answered at once, while the upload's
    // handler waits for the flag.
    http.release();
    // Polled, not drained: the upload the server holds back is work a drain would wait for.
    ASSERT_TRUE(pvtest::pollUntil([&] {
        std::string subject;
        onSilo([&] { subject = server->getUUID().value_or(""); });
        return subject == "11111111-2222-3333-4444-555555555555";
    }));
    // The new subject is in force and the upload is still unanswered, so its file must still be
    // there.
    EXPECT_EQ(::access(file.c_str(), F_OK), 0);
    answer();
    // Three requests in all: two registrations and the one upload, which was not sent again under
    // the new subject.
    EXPECT_TRUE(http.waitForRequests(3));
    // The completion arrives in real time on the silo, so the deletion and the log line are waited
    // for.
    EXPECT_TRUE(pvtest::waitUntil([&] { return ::access(file.c_str(), F_OK) != 0; }));
    EXPECT_TRUE(pvtest::waitUntil([&] { return log.contains("HTTP Response, statusCode: 202"); }));
}

// A redirection would carry the authorization and the token elsewhere: refused, the answer is final.
TEST_F(FallServer, ARedirectedRegistrationIsNotFollowed) {
    // The redirection's target would answer with a good registration. Following it would thus show
    // twice: collection would be enabled and a second request counted.
    pvtest::HTTPServer http([](const pvtest::HTTPServer::Request& request) {
        if (request.target == "/elsewhere")
            return pvtest::HTTPServer::answer(
                201, std::string("{\"subjectId\":\"") + kSubject + "\",\"token\":\"" + kToken + "\"}");
        // A 307 asks the client to repeat the same method and body at the new place, so a client
        // that follows it would resend the POST.
        return pvtest::HTTPServer::redirect(307, "/elsewhere");
    });
    fSettings.put("ServerHost", http.url(""));
    fSettings.put("ServerAllowLoopbackHTTP", true);
    fServer = QJFallServer::initInUniverse(fUniverse, &fSettings);
    ASSERT_TRUE(fServer);
    unlock();
    clock.advance(1);
    pvtest::drain();
    // The 307 is handled as the registration's own answer, and since it is not an accepted status,
    // the device stays unregistered.
    EXPECT_FALSE(fServer->dataCollectionEnabled());
    EXPECT_EQ(http.requests().size(), 1u);
    EXPECT_TRUE(log.contains("Redirection of a study request refused"));
    EXPECT_TRUE(log.contains("HTTP Response for Server registration, statusCode: 307"));
}

} // namespace
