// The assistance file downloader on the virtual clock: when the next download is due and when the owner
// is handed the file, from the file on disk, and the updater's statuses.
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceFileDownloader.h"

#include "Daemon/Core/FileDownload/QJFileDownload.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceFileCheck.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJRtiInjector.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/Tests/AssistanceFileRules.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace {

// Builds a downloader over a temporary root, with stubbed updater links and a file whose
// modification time the test picks, then checks the paths handed to the owner's callback, the
// updater's deadline and the log lines. The fixture makes, calls and destroys the downloader on
// one silo through a blocking helper, so the test thread can read the results as soon as the
// helper returns. The tests either look at what setup decided or feed a status straight to the
// handler. Only the loopback test lets a transfer run, by advancing the clock by zero and waiting
// in real time.
constexpr double kDay = 86400.0;

class FakeStatusClient : public QJFileUpdateStatusClient {
public:
    void registerForNotification(int32_t) override {}
    void unregisterForNotification(int32_t) override {}
};

// Links for tests that want no transfer: reachability reads as unavailable and the device is not a
// watch. The loopback test replaces just the reachability link.
QJFileUpdateLinks quietLinks() {
    QJFileUpdateLinks links;
    links.syncgetReachability = [](const std::shared_ptr<QJIntersiloUniverse>&) {
        return int32_t(QJFileUpdateLinks::kReachabilityUnavailable);
    };
    // The status callback and its context are dropped here, so this client can report nothing; a
    // test that wants a status calls onFileUpdated itself.
    links.makeStatusClient = [](QJFileUpdateLinks::StatusCallback, void*,
                                const std::shared_ptr<QJIntersiloUniverse>&) {
        return std::unique_ptr<QJFileUpdateStatusClient>(new FakeStatusClient());
    };
    links.isWatch = [] { return false; };
    return links;
}

class QJGnssAssistanceFileDownloaderTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override { QJDaemonCache::instance()->setStoreInterval(0); }
    void TearDown() override {
        // The downloader goes first, on the silo it was made on. Its callback points at this
        // fixture, so the queues are drained before the members are destroyed.
        onSilo([this] { downloader.reset(); });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        // The key is built from the current source, so a test that changes source still clears the
        // entry for its own URL.
        QJDaemonCache::instance()->clear(("FileUpdate." + source).c_str(), -1);
    }
    // Callers capture locals by reference and read them on the next line, so this must not return
    // before f has run.
    template <class F> void onSilo(F&& f) { silo->sync(std::forward<F>(f)); }

    // Builds the downloader with a 3-day interval and a half-day WiFi interval. The file on disk
    // must be in place before the call, because setup judges it at once. With the default empty
    // check any non-empty content passes, so the other tests can use a few letters as a file.
    void make(bool withCallback = true, QJFileUpdateLinks links = quietLinks(),
              QJGnssAssistanceFileDownloader::FileCheck check = {}) {
        onSilo([&] {
            auto file = std::make_shared<QJXtra>(source, destination);
            QJGnssAssistanceFileDownloader::FileUpdatedCallbackType callback;
            if (withCallback)
                callback = [this](std::shared_ptr<QJGnssAssistanceFile> f) {
                    // The path is stored before the count goes up, so a thread that sees the new
                    // count knows the path is already in the vector.
                    handed.push_back(f->destination());
                    ++handedCount;
                };
            downloader = std::make_unique<QJGnssAssistanceFileDownloader>(
                std::make_shared<QJIntersiloUniverse>(silo, vendor), file, 3 * kDay, 0.5 * kDay, callback,
                std::move(links), std::move(check));
        });
    }
    // Writes the destination with its modification time at absolute time `when`.
    void writeFile(const std::string& contents, double when) {
        root.writeFile("var/mobile/Library/Caches/xtra.bin", contents);
        // File times count from 1970 and the clock's absolute time does not, hence the offset. The
        // fraction is kept as nanoseconds so that deadlines derived from the file time match to
        // within a millisecond.
        const double unix = when + kPVAbsoluteTimeIntervalSince1970;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = time_t(unix);
        times[0].tv_nsec = times[1].tv_nsec = long((unix - double(time_t(unix))) * 1e9);
        ASSERT_EQ(::utimensat(AT_FDCWD, destination.c_str(), times, 0), 0);
    }
    double deadline() {
        double d = 0;
        onSilo([&] { d = downloader->updater().deadline(); });
        return d;
    }

    // Declaration order matters: destination is computed from root, and downloader comes last so
    // that it is destroyed before the silo, the vendor and the vector its callback fills.
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("QJGnssAssistanceFileDownloaderTests");
    std::string source = "https://assistance.invalid/xtra-downloader-test.bin";
    std::string destination = root.path("var/mobile/Library/Caches/xtra.bin");
    std::vector<std::string> handed;
    // Atomic because the loopback test polls it from the test thread while the callback runs on
    // the silo.
    std::atomic<int> handedCount{0};
    std::unique_ptr<QJGnssAssistanceFileDownloader> downloader;
};

} // namespace

TEST_F(QJGnssAssistanceFileDownloaderTests, AFreshFileIsHandedOverAndRefreshedAfterTheInterval) {
    const double now = clock.absoluteTime();
    writeFile("xtra", now - kDay);
    make();
    ASSERT_TRUE(downloader->isConfigured());
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], destination);
    // The file is one day old, so its own time is two days from now; the owner's callback adds 5
    // seconds.
    EXPECT_NEAR(deadline(), now - kDay + 3 * kDay + 5.0, 1e-3);
    // The updater keeps its own periods.
    onSilo([&] {
        EXPECT_EQ(downloader->updater().updateRate(), 3 * kDay);
        EXPECT_EQ(downloader->updater().wifiUpdateRate(), 0.5 * kDay);
        EXPECT_EQ(downloader->updater().downloadTimeout(), 60.0);
    });
}

TEST_F(QJGnssAssistanceFileDownloaderTests, WhenTheNextDownloadIsDue) {
    // The clock is not advanced in this test, so one reading serves for both the file times and
    // the expected deadlines.
    const double now = clock.absoluteTime();
    // An expired file is still handed over, and its refresh waits 5 seconds; with nothing usable
    // to hand over the download is due at once. A file dated ahead of the clock counts as expired,
    // since its age says nothing about its freshness.
    struct Case {
        const char* what;
        const char* contents; // null: no file
        double age;
        bool force;
        size_t handed;
        double deadline;
        const char* line;
    } cases[] = {
        {"4 days old", "xtra", 4 * kDay, false, 1, now + 5.0, "GNSS_FILE: file not yet created, or expired"},
        {"dated in the future", "xtra", -4 * kDay, false, 1, now + 5.0,
         "GNSS_FILE: file not yet created, or expired"},
        {"no file", nullptr, 0, false, 0, now, "GNSS_FILE: file not yet created"},
        {"an empty file", "", 0, false, 0, now, "sizeBytes,0,download anew"},
        {"forced", "xtra", kDay, true, 0, now, "GNSS_FILE: force file download"},
    };
    for (const auto& c : cases) {
        handed.clear();
        ::unlink(destination.c_str());
        if (c.contents)
            writeFile(c.contents, now - c.age);
        // Opened before make, because setup itself writes the expected lines.
        pvtest::LogCapture capture({.category = "Gnss"}, kPVLogTypeDebug);
        make();
        if (c.force) {
            // Setup has already handed over the one-day-old file; clearing leaves only what the
            // forced setup hands over, which is nothing.
            handed.clear();
            onSilo([&] { downloader->setupDownload(true); });
        }
        EXPECT_EQ(handed.size(), c.handed) << c.what;
        EXPECT_NEAR(deadline(), c.deadline, 1e-3) << c.what;
        EXPECT_TRUE(capture.contains(c.line)) << c.what;
        // Destroyed here because the assignment in make would otherwise build the next downloader
        // while this one still lives.
        onSilo([&] { downloader.reset(); });
    }
    // Without an owner's callback the deadline is the file's own.
    writeFile("xtra", now - kDay);
    make(false);
    EXPECT_NEAR(deadline(), now + 2 * kDay, 1e-3);
}

// A stored copy that fails the injectors' checks (cut short by a full disk, or not such a file at all)
// is not handed over, so it reaches no engine, and is fetched again at once; a sound one is handed over
// and kept until its time.
TEST_F(QJGnssAssistanceFileDownloaderTests, ADamagedStoredFileIsNotHandedOverAndIsFetchedAgain) {
    const assistancerules::TestKeys keys;
    ASSERT_TRUE(keys.signer.ok());
    ::chmod(root.writeFile("etc/vantaged/gnss-rti-keys", keys.text()).c_str(), 0644);
    auto text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
    const std::string orbits = text(assistancerules::xtraFile(12000, 2, 0, 7));
    const std::string integrity = text(
        assistancerules::rtiFile({{101, {1, 0, 0, 0}}, assistancerules::signatureRecord()}, 0, &keys.signer));
    using Kind = QJGnssAssistanceFileKind;
    // The signed integrity file is 40 + 7 + 69 = 116 bytes, so cutting 10 leaves a size field of
    // 116 on 106 bytes and a signature without its end. The changed orbit byte, at 500, lies past
    // the header, where the checksum alone can tell.
    struct Case {
        const char* what;
        Kind kind;
        std::string contents;
        bool usable;
    } cases[] = {
        {"predicted orbits", Kind::kPredictedOrbits, orbits, true},
        {"predicted orbits cut short", Kind::kPredictedOrbits, orbits.substr(0, 11000), false},
        {"a predicted-orbit file with a byte changed", Kind::kPredictedOrbits,
         orbits.substr(0, 500) + char(orbits[500] ^ 1) + orbits.substr(501), false},
        {"random bytes for predicted orbits", Kind::kPredictedOrbits, std::string(12000, 'x'), false},
        {"a signed integrity file", Kind::kIntegrity, integrity, true},
        {"an integrity file cut short", Kind::kIntegrity, integrity.substr(0, integrity.size() - 10), false},
        {"an unsigned integrity file", Kind::kIntegrity,
         text(assistancerules::rtiFile({{101, {1, 0, 0, 0}}}, 0, nullptr)), false},
        {"random bytes for integrity", Kind::kIntegrity, std::string(300, 'x'), false},
    };
    const double now = clock.absoluteTime();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handed.clear();
        // One day old in each case, well inside the 3-day interval, so a download due at once can
        // come only from the check and not from age.
        writeFile(c.contents, now - kDay);
        pvtest::LogCapture capture({.category = "Gnss"}, kPVLogTypeDebug);
        make(true, quietLinks(),
             [kind = c.kind](const std::string& path) { return QJGnssAssistanceFileIsUsable(kind, path); });
        EXPECT_EQ(handed.size(), c.usable ? 1u : 0u);
        EXPECT_NEAR(deadline(), c.usable ? now + 2 * kDay + 5.0 : now, 1e-3);
        EXPECT_EQ(capture.contains("damaged,download anew"), !c.usable);
        // A download that leaves such a file hands nothing over either.
        handed.clear();
        // The same file is judged again on the other path, as if a download had just written it.
        onSilo([&] { downloader->onFileUpdated(QJFileUpdate::kUpdateStatusFileUpdated); });
        EXPECT_EQ(handed.size(), c.usable ? 1u : 0u);
        EXPECT_EQ(capture.contains("GNSS_FILE: downloaded file damaged, not handed over"), !c.usable);
        onSilo([&] { downloader.reset(); });
    }
}

TEST_F(QJGnssAssistanceFileDownloaderTests, StatusesOfTheUpdater) {
    make();
    pvtest::LogCapture capture({.category = "Gnss"}, kPVLogTypeDebug);
    // Nothing has been written yet, so the status claims a file that does not exist.
    onSilo([&] { downloader->onFileUpdated(QJFileUpdate::kUpdateStatusFileUpdated); });
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(capture.contains("GNSS_FILE: file not created, or 0 bytes!"));
    writeFile("", clock.absoluteTime());
    onSilo([&] { downloader->onFileUpdated(QJFileUpdate::kUpdateStatusFileUpdated); });
    EXPECT_TRUE(handed.empty());
    writeFile("predicted orbits", clock.absoluteTime());
    // Of these four statuses only the file-updated one may reach the owner; the value 9 has no
    // handler and must be logged rather than dropped.
    onSilo([&] {
        downloader->onFileUpdated(QJFileUpdate::kUpdateStatusDownloadStarted);
        downloader->onFileUpdated(QJFileUpdate::kUpdateStatusFileUpdated);
        downloader->onFileUpdated(QJFileUpdate::kUpdateStatusFailed);
        downloader->onFileUpdated(QJFileUpdate::UpdateStatus(9));
    });
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_TRUE(capture.contains("GNSS_FILE: file download started"));
    EXPECT_TRUE(capture.contains("#Warning GNSSS_FILE: file download failed"));
    EXPECT_TRUE(capture.contains("#Warning GNSS_FILE: unhandled status, 9"));
}

TEST_F(QJGnssAssistanceFileDownloaderTests, AStatusIsHandledInANotifierActivity) {
    make();
    const std::string entry = "\"msg\":\"QJGnssAssistanceFileDownloader::onFileUpdated\"";
    {
        // Without a type argument the capture leaves out debug lines. The block ends it before the
        // debug capture opens.
        pvtest::LogCapture quiet({.category = "Notifier"});
        onSilo([&] { downloader->onFileUpdated(QJFileUpdate::kUpdateStatusDownloadStarted); });
        EXPECT_FALSE(quiet.contains(entry)) << "debug lines only";
    }
    pvtest::LogCapture log({.category = "Notifier"}, kPVLogTypeDebug);
    onSilo([&] { downloader->onFileUpdated(QJFileUpdate::kUpdateStatusDownloadStarted); });
    EXPECT_EQ(log.count(entry), 1u);
    EXPECT_TRUE(log.contains(entry + ", \"event\":\"activity\", \"this\":\"0x"));
}

// The updater's own download, from a server on the loopback: its completion reaches the owner with the
// new file, and a failed one does not.
TEST_F(QJGnssAssistanceFileDownloaderTests, TheUpdatersDownloadHandsTheNewFileToTheOwner) {
    // Lifts the bar on plain HTTP to the loopback for this test. The destructor removes the
    // setting even when a failed assertion returns early.
    struct LoopbackAllowed {
        LoopbackAllowed() { QJDaemonSettings::instance()->set(QJFileDownload::kAllowLoopbackHTTPSetting, true); }
        ~LoopbackAllowed() { QJDaemonSettings::instance()->remove(QJFileDownload::kAllowLoopbackHTTPSetting); }
    } loopback;
    // Declared before the server because the handler refers to it, and atomic because the test
    // changes it while the server may be answering.
    std::atomic<int> status{200};
    pvtest::HTTPServer server([&](const pvtest::HTTPServer::Request&) {
        return pvtest::HTTPServer::answer(status.load(), "predicted orbits");
    });
    // Must be set before make, which copies it into the file description.
    source = server.url("/xtra.bin");
    QJFileUpdateLinks links = quietLinks();
    links.syncgetReachability = [](const std::shared_ptr<QJIntersiloUniverse>&) {
        return int32_t(QJFileUpdateLinks::kReachabilityWiFi);
    };
    make(true, links);
    ASSERT_TRUE(downloader->isConfigured());
    EXPECT_TRUE(handed.empty()) << "no file yet";
    // With no file the deadline is already now, so advancing by zero is enough to fire it.
    clock.advance(0);
    // The transfer itself runs in real time, outside the virtual clock, so its end has to be
    // waited for.
    ASSERT_TRUE(pvtest::waitUntil([&] { return handedCount.load() == 1; }));
    EXPECT_EQ(pvtest::readFile(destination), "predicted orbits");
    onSilo([&] { EXPECT_EQ(handed, std::vector<std::string>{destination}); });

    // A forced download that the server refuses leaves the old file and calls nobody.
    status = 500;
    onSilo([&] { downloader->setupDownload(true); });
    clock.advance(0);
    // The arrival of the second request says nothing yet about its answer, so the downloader is
    // destroyed and the queues drained before the count and the file are read.
    ASSERT_TRUE(pvtest::waitUntil([&] { return server.requests().size() == 2u; }));
    onSilo([&] { downloader.reset(); });
    pvtest::drain();
    EXPECT_EQ(handedCount.load(), 1);
    EXPECT_EQ(pvtest::readFile(destination), "predicted orbits");
}
