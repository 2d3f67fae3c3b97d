/*
 * Runs a periodic file update against a local HTTP server under a virtual clock, with a fake table
 * in place of the status service and a simulated phone. A test configures the update on its silo,
 * reads the time its timer is set for, moves the clock there and compares the reported statuses,
 * the server's requests and the file. The fake also notes any reachability question asked while
 * the update's mutex is held, and TearDown checks that none was. The last test leaves the fakes
 * and puts the daemon's own table in front of the real status service.
 */
#include "Daemon/Core/FileDownload/QJFileUpdate.h"

#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/Companion/Tests/QJCompanionSimulation.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVVirtualClock.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

using pvtest::HTTPServer;

namespace {

// The daemon status service as the tests drive it, and whether it was ever asked under the update's mutex.
struct FakeStatus {
    // Wi-Fi and a watch are the defaults, so a test that sets neither can download freely.
    std::atomic<int32_t> reachability{QJFileUpdateLinks::kReachabilityWiFi};
    std::atomic<bool> watch{true};
    std::atomic<int> asked{0};
    std::atomic<bool> askedUnderMutex{false};
    // Null until make() has the finished object, so questions asked before that are not checked
    // against the mutex.
    std::atomic<QJFileUpdate*> update{nullptr};
    // Guards the plain members below it; the atomics above are used without it.
    std::mutex mutex;
    QJFileUpdateLinks::StatusCallback callback = nullptr;
    void* context = nullptr;
    // A set, so registering twice counts once and a single unregistration ends it.
    std::set<int32_t> registered;
    std::vector<std::string> askedIn; // the activity each question was asked in

    std::vector<std::string> activities() {
        std::lock_guard lock(mutex);
        return askedIn;
    }

    bool isRegistered(int32_t notification) {
        std::lock_guard lock(mutex);
        return registered.count(notification) != 0;
    }
};

// Shares ownership of the fake, as the table's functions do, so the client can still unregister
// during its destruction whatever goes first.
class FakeStatusClient : public QJFileUpdateStatusClient {
public:
    explicit FakeStatusClient(std::shared_ptr<FakeStatus> status) : fStatus(std::move(status)) {}
    void registerForNotification(int32_t notification) override {
        std::lock_guard lock(fStatus->mutex);
        fStatus->registered.insert(notification);
    }
    void unregisterForNotification(int32_t notification) override {
        std::lock_guard lock(fStatus->mutex);
        fStatus->registered.erase(notification);
    }

private:
    std::shared_ptr<FakeStatus> fStatus;
};

QJFileUpdateLinks fakeLinks(const std::shared_ptr<FakeStatus>& status) {
    QJFileUpdateLinks links;
    links.syncgetReachability = [status](const std::shared_ptr<QJIntersiloUniverse>&) {
        ++status->asked;
        {
            std::lock_guard lock(status->mutex);
            // Recorded during the call, as the current activity is that of the handler asking the
            // question.
            status->askedIn.push_back(PVTraceActivity::current());
        }
        // The question runs on the asking thread, so this tells whether the update itself holds
        // its mutex at that moment. A hit is only noted here; the check comes in TearDown.
        if (QJFileUpdate* update = status->update.load(); update && update->isLockedByCurrentThread())
            status->askedUnderMutex = true;
        return status->reachability.load();
    };
    links.makeStatusClient = [status](QJFileUpdateLinks::StatusCallback callback, void* context,
                                      const std::shared_ptr<QJIntersiloUniverse>&) {
        std::lock_guard lock(status->mutex);
        // Keeps just the latest client's callback and context: an update made later with the same
        // fake takes the notifications over.
        status->callback = callback;
        status->context = context;
        return std::unique_ptr<QJFileUpdateStatusClient>(new FakeStatusClient(status));
    };
    links.isWatch = [status] { return status->watch.load(); };
    return links;
}

// The vector has no lock, so tests read it after the clock's advance or a drain has returned.
void recordStatus(QJFileUpdate*, QJFileUpdate::UpdateStatus status, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(status);
}

class QJFileUpdateTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true);
        // The cache keeps the times in memory here; its periodic write would follow the virtual clock.
        QJDaemonCache::instance()->setStoreInterval(0);
        fUpdate = make();
    }
    void TearDown() override {
        // The update goes first, on its silo, and the services it uses are retired after the drain
        // has let its last work finish.
        onSilo([this] { fUpdate.reset(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        EXPECT_FALSE(fStatus->askedUnderMutex);
        // The cache is one for the whole process: a time left under this URL would make a later
        // update believe its file was already fetched.
        QJDaemonCache::instance()->clear(("FileUpdate." + fURL).c_str(), -1);
        QJDaemonSettings::instance()->remove(QJFileDownload::kAllowLoopbackHTTPSetting);
        qjtest::CompanionSimulation::reset();
        pvsim::URLLoading::reset();
    }

    template <class F> void onSilo(F&& f) { fSilo->sync(std::forward<F>(f)); }
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();

    std::unique_ptr<QJFileUpdate> make() {
        std::unique_ptr<QJFileUpdate> update;
        onSilo([&] {
            // A vendor of its own: the companion notifier follows the simulated phone there.
            update = std::make_unique<QJFileUpdate>(std::make_shared<QJIntersiloUniverse>(fSilo, fVendor),
                                                    recordStatus, &fStatuses, fakeLinks(fStatus));
        });
        // Lets the fake check this update's mutex. An update made again also reports into the same
        // vector, so a test that wants a fresh list clears it.
        fStatus->update = update.get();
        return update;
    }
    // The usual configuration, on the silo.
    void configure(double rate, double wifiRate) {
        onSilo([&] {
            // The source comes first, since setting it schedules nothing and the rate is what
            // plans the first download.
            EXPECT_TRUE(fUpdate->setUpdateSource(fURL, fDestination, 30));
            EXPECT_TRUE(fUpdate->setUpdateRate(rate, wifiRate));
        });
    }
    // The daemon status service posts a reachability change.
    void notifyReachability(int32_t value) {
        // Stored before the notification goes out, because the update may ask as well as listen
        // and both must give the same value.
        fStatus->reachability = value;
        fSilo->async([this, value] {
            // Looked up on the silo at the time of delivery, so an update that unregistered in the
            // meantime hears nothing, as after cancelUpdate.
            if (!fStatus->isRegistered(QJFileUpdateLinks::kNotificationReachability))
                return;
            const int32_t notification = QJFileUpdateLinks::kNotificationReachability;
            fStatus->callback(0, notification, value, fStatus->context);
        });
        pvtest::drain();
    }
    double now() const { return clock.absoluteTime(); }
    // Moves the clock to the update's next firing and lets the download finish.
    void advanceToNextFiring() {
        const double next = fUpdate->nextFireTime();
        // With nothing scheduled there is no time to move to, and the test stops here instead of
        // jumping the clock to "never".
        ASSERT_NE(next, kQJTimerNever);
        // A firing time already past gives 0, which fires what is due without moving time.
        clock.advance(std::max(0.0, next - now()));
    }
    void setHandler(HTTPServer::Handler handler) {
        std::lock_guard lock(fHandlerMutex);
        fHandler = std::move(handler);
    }

    pvtest::TemporaryRoot fRoot;
    std::mutex fHandlerMutex;
    HTTPServer::Handler fHandler = [](const HTTPServer::Request&) {
        return HTTPServer::answer(200, "fresh");
    };
    // Declared after the handler and its mutex, which its function uses, and before the URL, which
    // is made from it. The handler is copied under the lock and called outside it, so one that
    // calls back into the update or takes long does not hold up setHandler.
    HTTPServer fServer{[this](const HTTPServer::Request& request) {
        HTTPServer::Handler handler;
        {
            std::lock_guard lock(fHandlerMutex);
            handler = fHandler;
        }
        return handler(request);
    }};
    std::string fURL = fServer.url("/file");
    std::string fDestination = fRoot.path("var/mobile/Library/Caches/com.veltrix.vantaged/files/file.bin");
    std::shared_ptr<QJDispatchSilo> fSilo = QJDispatchSilo::create("QJFileUpdateTestsSilo");
    std::shared_ptr<FakeStatus> fStatus = std::make_shared<FakeStatus>();
    std::vector<int> fStatuses;
    std::unique_ptr<QJFileUpdate> fUpdate;
};

// What one download reports: its start, then exactly one outcome.
const std::vector<int> kStartedAndUpdated = {QJFileUpdate::kUpdateStatusDownloadStarted,
                                             QJFileUpdate::kUpdateStatusFileUpdated};
const std::vector<int> kStartedAndFailed = {QJFileUpdate::kUpdateStatusDownloadStarted,
                                            QJFileUpdate::kUpdateStatusFailed};

} // namespace

TEST_F(QJFileUpdateTests, TheSourceSetsKeysAndPathsAndAForcedTimeoutButSchedulesNothing) {
    pvtest::LogCapture log(pvtest::LogFilter{"com.veltrix.vantaged.Utility", "Network"});
    // A timeout of 0 is not refused but replaced by 30 seconds, with a log line.
    onSilo([&] { EXPECT_TRUE(fUpdate->setUpdateSource(fURL, fDestination, 0)); });
    EXPECT_EQ(fUpdate->downloadTimeout(), 30);
    EXPECT_EQ(fUpdate->cacheKey(), "FileUpdate." + fURL);
    EXPECT_EQ(fUpdate->temporaryPath(), fDestination + ".temp");
    EXPECT_EQ(fUpdate->getDownloadSource(), fURL);
    EXPECT_EQ(fUpdate->getDownloadDestination(), fDestination);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(fDestination).parent_path()));
    EXPECT_TRUE(log.contains("download timeout must be greater than 0. Forcing to 30 seconds."));
    EXPECT_EQ(fUpdate->nextFireTime(), kQJTimerNever);
    // More than a day passes without a request: a source alone starts nothing.
    clock.advance(1e5);
    EXPECT_TRUE(fServer.requests().empty());
    EXPECT_TRUE(fStatuses.empty());
}

TEST_F(QJFileUpdateTests, TheWiFiRateIsNeverLongerThanAPositiveRate) {
    struct Case {
        double rate, wifiRate, expectedRate, expectedWifiRate;
    };
    // With 3600 and 86400 the Wi-Fi period comes down to 3600. A rate of 0 or -1 sets no ceiling,
    // so the 10 beside it stays.
    const Case cases[] = {{3600, 86400, 3600, 3600},
                          {86400, 3600, 86400, 3600},
                          {-1, -1, -1, -1},
                          {0, 10, 0, 10},
                          {-1, 10, -1, 10}};
    for (const Case& c : cases) {
        onSilo([&] { EXPECT_TRUE(fUpdate->setUpdateRate(c.rate, c.wifiRate)); });
        EXPECT_EQ(fUpdate->updateRate(), c.expectedRate) << c.rate << " " << c.wifiRate;
        EXPECT_EQ(fUpdate->wifiUpdateRate(), c.expectedWifiRate) << c.rate << " " << c.wifiRate;
    }
    // The rates alone turn the notifications on; no source has been given here.
    EXPECT_TRUE(fStatus->isRegistered(QJFileUpdateLinks::kNotificationReachability));
}

TEST_F(QJFileUpdateTests, AMissingFileIsDownloadedAtOnceAndItsTimeOutlivesTheUpdate) {
    configure(86400, 86400);
    // No file exists yet, so the download is due now and not a day from now.
    EXPECT_EQ(fUpdate->nextFireTime(), now());
    // Fires the timer that is due without letting time pass.
    clock.advance(0);
    EXPECT_EQ(fStatuses, kStartedAndUpdated);
    EXPECT_EQ(pvtest::readFile(fDestination), "fresh");
    EXPECT_FALSE(std::filesystem::exists(fDestination + ".temp"));
    double cached = 0;
    ASSERT_TRUE(QJDaemonCache::instance()->get(("FileUpdate." + fURL).c_str(), cached));
    // Compared with a tolerance; the exact value read back from the cache is the base of the next
    // checks.
    EXPECT_NEAR(cached, now(), 1.0);
    EXPECT_DOUBLE_EQ(fUpdate->nextFireTime(), cached + 86400);

    // A new update for the same URL (as after a restart) finds the time in the cache.
    onSilo([this] { fUpdate.reset(); });
    fUpdate = make();
    configure(86400, 86400);
    EXPECT_DOUBLE_EQ(fUpdate->nextFireTime(), cached + 86400);
    // Stops about a second short of the period; the single second after it brings the second
    // request.
    clock.advance(86399);
    EXPECT_EQ(fServer.requests().size(), 1u);
    clock.advance(1);
    EXPECT_EQ(fServer.requests().size(), 2u);

    // Whatever the period, a file that went missing comes back at once.
    std::filesystem::remove(fDestination);
    // A period of 1e9 seconds is over 31 years, and the cache still holds a recent time, but the
    // missing file outweighs both.
    configure(1e9, 1e9);
    EXPECT_EQ(fUpdate->nextFireTime(), now());
}

TEST_F(QJFileUpdateTests, TheNextDownloadFollowsTheLastOneTheWiFiRateAndTheDeadline) {
    std::filesystem::create_directories(std::filesystem::path(fDestination).parent_path());
    // The file must be there for the cached time to count; without it the download would be due at
    // once.
    std::ofstream(fDestination) << "old";
    const double last = now() - 100;
    QJDaemonCache::instance()->set(("FileUpdate." + fURL).c_str(), last);

    // Reachable but not through Wi-Fi, so the longer period applies: the last download plus 86400.
    fStatus->reachability = QJFileUpdateLinks::kReachabilityAvailable;
    configure(86400, 3600);
    EXPECT_DOUBLE_EQ(fUpdate->nextFireTime(), last + 86400);

    fStatus->reachability = QJFileUpdateLinks::kReachabilityWiFi;
    onSilo([&] { fUpdate->setUpdateRate(86400, 3600); });
    // The last download was 100 seconds ago, so the Wi-Fi period of 3600 leaves 3500.
    EXPECT_DOUBLE_EQ(fUpdate->nextFireTime(), now() + 3500);

    const double deadline = now() + 60;
    onSilo([&] { fUpdate->setDownloadDeadline(deadline); });
    EXPECT_EQ(fUpdate->deadline(), deadline);
    // The deadline, 60 seconds away, comes before the 3500 and wins.
    EXPECT_DOUBLE_EQ(fUpdate->nextFireTime(), deadline);
    clock.advance(59);
    EXPECT_TRUE(fServer.requests().empty());
    clock.advance(1);
    EXPECT_EQ(fStatuses, kStartedAndUpdated);
    // The download it asked for is done, so the deadline is cleared and the next one follows the
    // Wi-Fi period again.
    EXPECT_EQ(fUpdate->deadline(), -1);
    EXPECT_NEAR(fUpdate->nextFireTime(), now() + 3600, 1.0);

    // A deadline given from another thread reaches the silo's timer too.
    const double soon = now() + 10;
    // Called straight from the test's thread. The timer belongs to the silo, so the new time has
    // to travel there before it can fire.
    fUpdate->setDownloadDeadline(soon);
    clock.advance(10);
    EXPECT_EQ(fServer.requests().size(), 2u);
}

TEST_F(QJFileUpdateTests, WithoutRatesOnlyAPendingRetryIsScheduled) {
    configure(-1, -1);
    // The file is missing, but with both rates at -1 even that schedules nothing.
    EXPECT_EQ(fUpdate->nextFireTime(), kQJTimerNever);
    const double retry = now() + 50;
    onSilo([&] {
        fUpdate->setRetryNotBefore(retry);
        fUpdate->setRetryNotBefore(retry - 30); // an earlier time does not lower it
        // The retry time takes effect at the next scheduling, which this call brings about
        // although it changes no rate.
        fUpdate->setUpdateRate(-1, -1);
    });
    EXPECT_EQ(fUpdate->retryNotBefore(), retry);
    EXPECT_EQ(fUpdate->nextFireTime(), retry);
}

TEST_F(QJFileUpdateTests, FailuresBackOffExponentiallyAndASuccessResetsTheCount) {
    setHandler([](const HTTPServer::Request&) { return HTTPServer::answer(500, "no"); });
    configure(86400, 86400);
    clock.advance(0);
    std::vector<int> expected = kStartedAndFailed;
    for (int failure = 0; failure < 6; ++failure) {
        const double failedAt = now();
        // The shortest wait grows tenfold with each failure and stops growing after the fifth: 1,
        // 10, 100, 1000, 10000 and 10000 seconds. The actual wait lies between once and twice
        // that, so the fourth failure (failure == 3) is retried after 1000 to 2000 seconds.
        const double low = std::pow(10.0, std::min(failure, 4));
        EXPECT_EQ(fStatuses, expected) << failure;
        EXPECT_EQ(fUpdate->retryCount(), failure + 1);
        const double retry = fUpdate->retryNotBefore();
        EXPECT_GE(retry, failedAt + low) << failure;
        EXPECT_LE(retry, failedAt + 2 * low) << failure;
        EXPECT_EQ(fUpdate->nextFireTime(), retry);
        // In the last round the server turns good before the clock moves, so the seventh request
        // succeeds; before that, each further round expects one more failed download.
        if (failure == 5)
            setHandler([](const HTTPServer::Request&) { return HTTPServer::answer(200, "at last"); });
        else
            expected.insert(expected.end(), kStartedAndFailed.begin(), kStartedAndFailed.end());
        advanceToNextFiring();
    }
    expected.insert(expected.end(), kStartedAndUpdated.begin(), kStartedAndUpdated.end());
    EXPECT_EQ(fStatuses, expected);
    // One success clears both the count and the retry time, so a later failure would start again
    // at the shortest wait.
    EXPECT_EQ(fUpdate->retryCount(), 0);
    EXPECT_EQ(fUpdate->retryNotBefore(), -1);
    EXPECT_EQ(pvtest::readFile(fDestination), "at last");
    EXPECT_GT(fStatus->asked, 0);
}

TEST_F(QJFileUpdateTests, WithoutReachabilityNothingIsDownloadedOrRetriedUntilItComesBack) {
    pvtest::LogCapture log(pvtest::LogFilter{"com.veltrix.vantaged.Utility", "Network"}, kPVLogTypeDebug);
    fStatus->reachability = QJFileUpdateLinks::kReachabilityUnavailable;
    configure(86400, 86400);
    clock.advance(0);
    EXPECT_TRUE(fStatuses.empty());
    EXPECT_TRUE(fServer.requests().empty());
    EXPECT_TRUE(log.contains("QJFU,data reachability is not available - not downloading"));

    notifyReachability(QJFileUpdateLinks::kReachabilityUnavailable); // not a reason to schedule
    // The missing file alone would be due now; without reachability the timer stays unset and
    // waits for a notification.
    EXPECT_EQ(fUpdate->nextFireTime(), kQJTimerNever);

    // Reachability returns, and goes again while the download fails: no retry is planned.
    setHandler([this](const HTTPServer::Request&) {
        // Changed without a notification, so the update can learn of the loss only by asking after
        // the failure.
        fStatus->reachability = QJFileUpdateLinks::kReachabilityUnavailable;
        return HTTPServer::answer(500, "no");
    });
    notifyReachability(QJFileUpdateLinks::kReachabilityAvailable);
    clock.advance(0);
    EXPECT_EQ(fStatuses, kStartedAndFailed);
    EXPECT_EQ(fUpdate->nextFireTime(), kQJTimerNever);
    // A failure without reachability is not counted, and no retry time stands in the way when the
    // network returns.
    EXPECT_EQ(fUpdate->retryCount(), 0);
    EXPECT_TRUE(log.contains("QJFU,data reachability is not available - not retrying"));

    setHandler([](const HTTPServer::Request&) { return HTTPServer::answer(200, "back"); });
    notifyReachability(QJFileUpdateLinks::kReachabilityAvailable);
    // The file is still missing, so the notification alone makes the download due at once.
    clock.advance(0);
    EXPECT_EQ(pvtest::readFile(fDestination), "back");
}

TEST_F(QJFileUpdateTests, AWatchMayDownloadThroughTheNearbyPhoneWithoutReachabilityOfItsOwn) {
    fStatus->reachability = QJFileUpdateLinks::kReachabilityUnavailable;
    onSilo([this] { fUpdate->setDownloadViaCompanion(true); });
    configure(86400, 86400);
    clock.advance(0);
    // Permission to use the phone is not enough: it is not nearby yet.
    EXPECT_TRUE(fServer.requests().empty());

    qjtest::CompanionSimulation::setConnected(true);
    pvtest::drain();
    EXPECT_TRUE(fUpdate->isCompanionNearby());
    // Own reachability is still 0; the phone's arrival is what made the download due.
    clock.advance(0);
    EXPECT_EQ(fStatuses, kStartedAndUpdated);

    // Elsewhere than on a watch the phone's state is not taken in.
    onSilo([this] { fUpdate.reset(); });
    // With the file gone the new update wants to download at once, so the silence below is not
    // just an unexpired period.
    std::filesystem::remove(fDestination);
    // Changed before the new update is made, so it sees another device from the start, while the
    // simulated phone stays connected.
    fStatus->watch = false;
    fStatuses.clear();
    fUpdate = make();
    onSilo([this] { fUpdate->setDownloadViaCompanion(true); });
    configure(86400, 86400);
    clock.advance(0);
    EXPECT_FALSE(fUpdate->isCompanionNearby());
    EXPECT_TRUE(fStatuses.empty());
    // Still the one request from the first half of the test.
    EXPECT_EQ(fServer.requests().size(), 1u);
}

TEST_F(QJFileUpdateTests, ACancelDuringADownloadDeliversNothingMoreAndStopsEverything) {
    setHandler([this](const HTTPServer::Request&) {
        fUpdate->cancelUpdate(); // from another thread, while the answer is on its way
        return HTTPServer::answer(200, "unwanted");
    });
    configure(86400, 86400);
    clock.advance(0);
    // The start had been reported before the cancel; the answer that arrives afterwards gives
    // neither an update nor a failure, and no file.
    EXPECT_EQ(fStatuses, std::vector<int>{QJFileUpdate::kUpdateStatusDownloadStarted});
    EXPECT_FALSE(fUpdate->isDownloading());
    EXPECT_EQ(fUpdate->updateRate(), -1);
    EXPECT_EQ(fUpdate->wifiUpdateRate(), -1);
    EXPECT_EQ(fUpdate->nextFireTime(), kQJTimerNever);
    EXPECT_FALSE(std::filesystem::exists(fDestination));
    EXPECT_FALSE(fStatus->isRegistered(QJFileUpdateLinks::kNotificationReachability));
    // The notification finds no registered client, and 1e6 seconds, over eleven periods, bring no
    // further request.
    notifyReachability(QJFileUpdateLinks::kReachabilityWiFi);
    clock.advance(1e6);
    EXPECT_EQ(fServer.requests().size(), 1u);

    // A later rate starts again, the paired phone included.
    setHandler([](const HTTPServer::Request&) { return HTTPServer::answer(200, "wanted"); });
    // The cancel dropped the rates but kept the source, so the rate alone is enough to resume.
    onSilo([this] { fUpdate->setUpdateRate(86400, 86400); });
    clock.advance(0);
    EXPECT_EQ(pvtest::readFile(fDestination), "wanted");
    qjtest::CompanionSimulation::setConnected(true);
    pvtest::drain();
    EXPECT_TRUE(fUpdate->isCompanionNearby());
}

TEST_F(QJFileUpdateTests, AFileThatCannotBeRenamedBacksOffInsteadOfDownloadingAgainAtOnce) {
    pvtest::LogCapture log(pvtest::LogFilter{"com.veltrix.vantaged.Utility", "Network"});
    // A directory with an entry inside cannot be replaced by renaming a file over it. The download
    // to the temporary path itself works, so the failure comes from the last step.
    std::filesystem::create_directories(fDestination + "/occupied");
    configure(86400, 86400);
    const double start = now();
    clock.advance(0);
    EXPECT_EQ(fStatuses, kStartedAndFailed);
    EXPECT_TRUE(log.contains("***could not rename"));
    EXPECT_EQ(fUpdate->retryCount(), 1);
    // It counts as the first failure, so the wait is between 1 and 2 seconds; the 0.9 seconds
    // below stay under the minimum.
    EXPECT_GE(fUpdate->retryNotBefore(), start + 1);
    EXPECT_LE(fUpdate->retryNotBefore(), start + 2);
    EXPECT_EQ(fUpdate->nextFireTime(), fUpdate->retryNotBefore());
    clock.advance(0.9);
    EXPECT_EQ(fServer.requests().size(), 1u);
}

TEST_F(QJFileUpdateTests, ATruncatedAnswerIsAFailureThatLeavesTheOldFile) {
    std::filesystem::create_directories(std::filesystem::path(fDestination).parent_path());
    // The file exists but the cache holds no time for it, and that too makes the download due at
    // once.
    std::ofstream(fDestination) << "old";
    setHandler([](const HTTPServer::Request&) {
        auto response = HTTPServer::answer(200, std::string(1000, 'x'));
        // Ten of the announced 1000 bytes arrive; the destination must keep its old contents.
        response.truncateAfter = 10;
        return response;
    });
    configure(86400, 86400);
    clock.advance(0);
    EXPECT_EQ(fStatuses, kStartedAndFailed);
    EXPECT_EQ(pvtest::readFile(fDestination), "old");
    EXPECT_EQ(fUpdate->retryCount(), 1);
}

TEST_F(QJFileUpdateTests, ARunningDownloadBlocksChangesUntilItsTimeoutHasPassed) {
    pvtest::LogCapture log(pvtest::LogFilter{"com.veltrix.vantaged.Utility", "Network"}, kPVLogTypeDebug);
    const double deadline = now() + 500;
    // Both start as false, so the test also fails if the handler never runs.
    std::atomic<bool> blocked{false};
    std::atomic<bool> sourceRefused{false};
    setHandler([&](const HTTPServer::Request&) {
        fUpdate->setDownloadDeadline(deadline);
        // Within the timeout the new deadline is dropped, not kept for later: the value is still
        // -1.
        blocked = fUpdate->deadline() == -1;
        sourceRefused = !fUpdate->setUpdateSource("https://example.com/other", fDestination, 30);
        // Later than the 30 s timeout: the next request cancels the download.
        PVVirtualClock::setAbsoluteTime(PVAbsoluteTimeGetCurrent() + 100);
        // The same request again, now 100 seconds into a download allowed 30: this time it cancels
        // the download and the deadline is taken.
        fUpdate->setDownloadDeadline(deadline);
        return HTTPServer::answer(200, "too late");
    });
    configure(86400, 86400);
    clock.advance(0);
    EXPECT_TRUE(blocked);
    EXPECT_TRUE(sourceRefused);
    EXPECT_TRUE(log.contains("not yet timed out. Blocking current download request"));
    EXPECT_TRUE(log.contains("has timed out, canceling"));
    // The cancelled download reports no failure, and its late answer is ignored.
    EXPECT_EQ(fStatuses, std::vector<int>{QJFileUpdate::kUpdateStatusDownloadStarted});
    EXPECT_FALSE(fUpdate->isDownloading());
    EXPECT_EQ(fUpdate->deadline(), deadline);
    // The deadline was 500 seconds from the start and the clock jumped by 100, so it still lies
    // ahead.
    EXPECT_EQ(fUpdate->nextFireTime(), deadline);
    EXPECT_EQ(fUpdate->getDownloadSource(), fURL);
}

TEST_F(QJFileUpdateTests, EachCallbackRunsInAnActivityNamedAfterItsHandler) {
    // With the notifier's debug lines on, as the activities are.
    pvtest::LogCapture log(pvtest::LogFilter{"com.veltrix.vantaged.Core", "Notifier"}, kPVLogTypeDebug);
    std::vector<std::string> updatedIn;
    onSilo([&] {
        // Replaces the fixture's update by one whose callback records the current activity instead
        // of the status.
        fUpdate = std::make_unique<QJFileUpdate>(
            std::make_shared<QJIntersiloUniverse>(fSilo, fVendor),
            [](QJFileUpdate*, QJFileUpdate::UpdateStatus, void* context) {
                static_cast<std::vector<std::string>*>(context)->push_back(PVTraceActivity::current());
            },
            &updatedIn, fakeLinks(fStatus));
    });
    // The fake still points at the update just destroyed and would ask it about its mutex at the
    // next question.
    fStatus->update = fUpdate.get();
    configure(86400, 86400);
    clock.advance(0);
    // The timer's start of the download, then the downloader's completion.
    ASSERT_EQ(updatedIn.size(), 2u);
    EXPECT_EQ(updatedIn[1], "QJ: QJFileUpdate::onDownloaded");
    EXPECT_TRUE(log.contains("{\"msg\":\"QJFileUpdate::onDownloaded\", \"event\":\"activity\""));

    // Questions asked so far are skipped, so the comparison below sees just those caused by the
    // two events.
    const size_t before = fStatus->activities().size();
    notifyReachability(QJFileUpdateLinks::kReachabilityWiFi);
    qjtest::CompanionSimulation::setConnected(true);
    pvtest::drain();
    const std::vector<std::string> asked = fStatus->activities();
    // Each handler asks exactly once and in the order of the events; a second question from either
    // would fail the match.
    EXPECT_THAT(std::vector<std::string>(asked.begin() + long(before), asked.end()),
                testing::ElementsAre("QJ: QJFileUpdate::onStatusNotification",
                                     "QJ: QJFileUpdate::onCompanionNotification"));
}

TEST(QJFileUpdateLinksTests, TheDaemonTableAsksTheDaemonStatusService) {
    QJDaemonStatusAdapter::registerServiceClass();
    // The service starts from the platform's reachability: none here.
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    auto vendor = QJServiceVendor::create();
    auto universe =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("QJFileUpdateLinksTestsSilo"), vendor);
    // Keeps a proxy of the test's own, through which it changes the reachability behind the
    // table's back.
    auto status = vendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    ASSERT_NE(status, nullptr);
    const QJFileUpdateLinks links = QJFileUpdateLinks::daemon();
    EXPECT_TRUE(links.isWatch());

    std::vector<int32_t> seen;
    auto callback = [](int, const int32_t& notification, const int32_t& reachability, void* context) {
        EXPECT_EQ(notification, QJFileUpdateLinks::kNotificationReachability);
        static_cast<std::vector<int32_t>*>(context)->push_back(reachability);
    };
    std::unique_ptr<QJFileUpdateStatusClient> client;
    universe->silo()->sync([&] {
        // The client is made, registered, unregistered and destroyed on the universe's silo, as
        // its interface demands.
        client = links.makeStatusClient(callback, &seen, universe);
        client->registerForNotification(QJFileUpdateLinks::kNotificationReachability);
    });
    pvtest::drain();
    EXPECT_EQ(links.syncgetReachability(universe), QJFileUpdateLinks::kReachabilityUnavailable);
    status->setReachability(QJFileUpdateLinks::kReachabilityWiFi);
    pvtest::drain();
    EXPECT_EQ(links.syncgetReachability(universe), QJFileUpdateLinks::kReachabilityWiFi);
    // The value taken at the service's start is kept for registrants: it comes first.
    EXPECT_EQ(seen, (std::vector<int32_t>{QJFileUpdateLinks::kReachabilityUnavailable,
                                          QJFileUpdateLinks::kReachabilityWiFi}));

    universe->silo()->sync(
        [&] { client->unregisterForNotification(QJFileUpdateLinks::kNotificationReachability); });
    pvtest::drain();
    status->setReachability(QJFileUpdateLinks::kReachabilityAvailable);
    pvtest::drain();
    // The change to another value after the unregistration adds nothing to the two seen before.
    EXPECT_EQ(seen.size(), 2u);
    // The client and then the proxy are let go before the vendor retires its services, with a
    // drain in between for work still queued.
    universe->silo()->sync([&] { client.reset(); });
    status.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    // The simulated path is shared by the process, so it is put back for the tests that follow.
    pvsim::Reachability::reset();
}
