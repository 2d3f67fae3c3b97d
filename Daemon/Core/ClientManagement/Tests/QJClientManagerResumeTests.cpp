// Resuming clients after a restart: the records a crash left behind, seeded before the client manager is
// made, and what the constructor and the start-up checks make of them.
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"

#include "Platform/Apps/PVProcessAssertion.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_client_manager_resume_tests {

using namespace qjtest;

namespace {

std::string appRecord(const std::string& key, const std::string& body) {
    return "<key>" + key + "</key><dict><key>BundleId</key><string>" + key + "</string>" + body + "</dict>";
}

std::string times(const char* service, double start, double stop) {
    std::string body =
        "<key>" + std::string(service) + "TimeStarted</key><real>" + std::to_string(start) + "</real>";
    if (stop >= 0)
        body += "<key>" + std::string(service) + "TimeStopped</key><real>" + std::to_string(stop) + "</real>";
    return body;
}

class ClientManagerResume : public ClientManagerFixture {
protected:
    void SetUp() override {
        ClientManagerFixture::SetUp();
        pvsim::ProcessAssertions::reset();
    }
    void TearDown() override {
        QJClientManager::setRestartQueries({});
        ClientManagerFixture::TearDown();
        pvsim::ProcessAssertions::reset();
    }
};

} // namespace

TEST_F(ClientManagerResume, ABackgroundClientGetsTheGraceAssertionAndIsResumedForTenSeconds) {
    seedClients("<dict>" + appRecord("com.example.bg", times("BackgroundLocation", 200, 100)) + "</dict>");
    start();
    EXPECT_EQ(onSilo([&] { return manager().crashGraceAssertionCount(); }), 1u);
    EXPECT_TRUE(
        log.contains("had ongoing background location, taking temporary crash-grace QJInUseAssertion"));
    EXPECT_TRUE(log.contains("Resuming client '"));
    EXPECT_EQ(recordValue("com.example.bg", "BackgroundLocationTimeStopped"), clock.absoluteTime())
        << "a written stop";
    EXPECT_FALSE(recordHas("com.example.bg", "BackgroundLocationTimeStarted"));
    const auto journal = pvsim::ProcessAssertions::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].bundleIdentifier, "com.example.bg");
    EXPECT_EQ(journal[0].name, "vantaged-resume-on-crash");
    EXPECT_EQ(journal[0].flags, 1u);
    EXPECT_EQ(journal[0].reason, 2);
    EXPECT_EQ(pvsim::ProcessAssertions::heldCount(), 1u);

    clock.advance(9.5);
    EXPECT_EQ(pvsim::ProcessAssertions::heldCount(), 1u);
    EXPECT_EQ(onSilo([&] { return manager().crashGraceAssertionCount(); }), 1u);
    clock.advance(0.6);
    EXPECT_EQ(pvsim::ProcessAssertions::heldCount(), 0u) << "the resume assertion lives 10 s";
    EXPECT_EQ(onSilo([&] { return manager().crashGraceAssertionCount(); }), 0u)
        << "the grace ends after 10 s";
}

// The grace assertion and the resume follow one rule, so equal times give neither.
TEST_F(ClientManagerResume, EqualStartAndStopIsNotRunningForTheGraceNorForTheResume) {
    seedClients("<dict>" + appRecord("com.example.equal", times("BackgroundLocation", 100, 100)) + "</dict>");
    start();
    EXPECT_EQ(onSilo([&] { return manager().crashGraceAssertionCount(); }), 0u);
    EXPECT_FALSE(log.contains("Resuming client"));
    EXPECT_TRUE(pvsim::ProcessAssertions::journal().empty());
}

TEST_F(ClientManagerResume, AResumeThatCannotBeMadeOrAcquiredIsLogged) {
    seedClients("<dict>" + appRecord("com.example.a", times("BackgroundLocation", 200, -1)) + "</dict>");
    pvsim::ProcessAssertions::setAcquisitionFails(true);
    start();
    EXPECT_TRUE(log.contains("#warning Failed to resume 'com.example.a': assertion not acquired"));
    EXPECT_TRUE(pvsim::ProcessAssertions::journal().empty());
}

TEST_F(ClientManagerResume, RegionsStayStartedOnlyWhileTheirManagerStillMonitorsThem) {
    seedClients("<dict>" + appRecord("com.example.kept", times("Fence", 100, -1)) +
                appRecord("com.example.dropped", times("Fence", 100, -1)) +
                appRecord("com.example.beacon", times("BeaconRegion", 100, 50)) + "</dict>");
    std::vector<std::string> asked;
    QJClientManager::RestartQueries queries;
    queries.hasMonitoredFences = [&](const std::string& key) {
        asked.push_back(key);
        // Asked without the client manager's lock: a manager that needs the client manager may call it.
        EXPECT_FALSE(QJClientManager::instance()->mutex().__assertOwned());
        return key == "com.example.kept";
    };
    queries.hasMonitoredBeaconRegions = [&](const std::string&) { return false; };
    QJClientManager::setRestartQueries(queries);
    start();
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_TRUE(recordHas("com.example.kept", "FenceTimeStarted"));
    EXPECT_FALSE(recordHas("com.example.kept", "FenceTimeStopped"));
    EXPECT_TRUE(recordHas("com.example.dropped", "FenceTimeStopped"));
    EXPECT_TRUE(recordHas("com.example.beacon", "BeaconRegionTimeStopped"));
    EXPECT_EQ(log.count("region time started exists"), 2u);
}

TEST_F(ClientManagerResume, RangingNeverSurvivesAndSignificantChangeFollowsItsManager) {
    seedClients("<dict>" + appRecord("com.example.range", times("Range", 100, 200)) +
                appRecord("com.example.slc", times("Significant", 100, -1)) +
                appRecord("com.example.persistent", times("Significant", 100, -1)) +
                appRecord("com.example.obsolete", "<key>AppSwitcherQuitAppTime</key><real>3</real>") +
                "</dict>");
    QJClientManager::RestartQueries queries;
    queries.isMonitoringSignificantChangePersistently = [](const std::string& key) {
        return key == "com.example.persistent";
    };
    QJClientManager::setRestartQueries(queries);
    start();
    EXPECT_FALSE(recordHas("com.example.range", "RangeTimeStarted"));
    EXPECT_EQ(recordValue("com.example.range", "RangeTimeStopped"), clock.absoluteTime());
    EXPECT_FALSE(recordHas("com.example.slc", "SignificantTimeStarted"));
    EXPECT_EQ(recordValue("com.example.slc", "SignificantTimeStopped"), clock.absoluteTime());
    EXPECT_TRUE(recordHas("com.example.persistent", "SignificantTimeStarted"));
    EXPECT_FALSE(recordHas("com.example.obsolete", "AppSwitcherQuitAppTime"));
    EXPECT_TRUE(log.contains("\"msg\":\"Removing obsolete client record key from client\", "
                             "\"ClientKey\":\"com.example.obsolete\", "
                             "\"ClientRecordKey\":\"AppSwitcherQuitAppTime\""))
        << "the start-up block removes the obsolete key and says so";
    EXPECT_EQ(log.count("Removing obsolete client record key from client"), 1u);
}

TEST_F(ClientManagerResume, TheSwitchCheckStopsBackgroundLocationWithoutWakingAnyone) {
    start();
    QJNameValuePair running;
    running.set("BundleId", "com.example.late");
    running.set("BackgroundLocationTimeStarted", 5.0);
    running.set("LocationTimeStarted", 5.0);
    onSilo([&] {
        manager().setClientRecord("com.example.late", running);
        manager().checkLocationStopped(false);
    });
    EXPECT_TRUE(recordHas("com.example.late", "BackgroundLocationTimeStopped"));
    EXPECT_TRUE(recordHas("com.example.late", "LocationTimeStopped"));
    EXPECT_TRUE(pvsim::ProcessAssertions::journal().empty());
}

}  // namespace qj_client_manager_resume_tests
