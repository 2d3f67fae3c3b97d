// The signal-environment provider over a grid file: accurate locations are looked up, a change of value
// reaches clients once, a missing file is asked for at most once per throttle interval, failed downloads
// lengthen that interval and a completed one resets it.
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProvider.h"

#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Positioning/SignalEnvironment/Tests/QJSignalEnvironmentFileSupport.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace QJSignalEnvironmentProvider_Type;

// Cells in one row of the grid: 360 degrees / 0.05 degrees per cell. Rows start at latitude -60,
// 20 to a degree, so latitude 0 is row 60 * 20 = 1200, and 1200 * kRow is the cell whose
// south-west corner is latitude 0, longitude 0.
constexpr int64_t kRow = 7200;

// The context is the fixture's heard vector. The value is appended on delivery, so a test drains
// before it reads the vector.
void onHeard(int, const Notification&, const NotificationData& data, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(data.signalEnvironment);
}

std::string gzipped(const std::string& bytes) {
    // compressBound allows for the zlib wrapper; the 32 extra bytes leave room for the longer gzip
    // header and trailer. The single deflate call below needs the whole result to fit, or it would
    // not return Z_STREAM_END.
    std::string out(compressBound(uLong(bytes.size())) + 32, '\0');
    z_stream z{};
    // 15 + 16 is the largest window, 32 KB, plus zlib's switch for a gzip wrapper in place of a
    // zlib one.
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected bytes
// fails instead of throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

QJDaemonLocation at(double latitude, double longitude, double accuracy) {
    QJDaemonLocation location;
    location.coordinate = {latitude, longitude};
    location.horizontalAccuracy = accuracy;
    return location;
}

class QJSignalEnvironmentProviderTests : public ::testing::Test {
protected:
    void SetUp() override {
        silo = QJDispatchSilo::create("QJSignalEnvironmentProviderSilo.test");
        universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        // The provider is built, used and destroyed on its silo. Its data directory is the
        // temporary root, which keeps the tests out of the daemon cache.
        onSilo([&] { provider = std::make_unique<QJSignalEnvironmentProvider>(universe, root.path()); });
    }
    void TearDown() override {
        onSilo([&] {
            // The client was built on a reference to the provider, so it goes first; the provider
            // is shut down before it is destroyed.
            client.reset();
            provider->shutdown();
            provider.reset();
        });
        pvtest::drain();
    }
    // Runs the block to its end before returning, which is why the blocks may capture locals by
    // reference.
    void onSilo(PVBlock block) { silo->sync(std::move(block)); }
    void locate(const QJDaemonLocation& location) {
        onSilo([&] { provider->onLocation(location); });
    }
    void listen() {
        onSilo([&] {
            // Attaches to this very provider instance, whereas Client::create would go through the
            // service name. The drain afterwards lets the registration take effect before a test
            // sends locations.
            client = std::make_unique<Client>(*provider, &onHeard, &heard, universe);
            client->registerForNotification(kNotificationSignalEnvironment);
        });
        pvtest::drain();
    }
    // Counts the download requests logged since the capture began. Draining first brings in
    // requests still queued on a silo.
    size_t requests(const pvtest::LogCapture& log) {
        pvtest::drain();
        size_t n = 0;
        for (const auto& record : log.records())
            n += record.message.find("QJSE,download request,url") != std::string::npos;
        return n;
    }

    // A download the file updater reports completed, with these bytes at its destination; waits, with a
    // deadline, for the unzip queue's outcome.
    void completeDownload(const pvtest::LogCapture& log, const std::string& downloaded) {
        // The archive has to be in place before the status is reported, since that report starts
        // the unzip.
        root.writeFile("qjsef.bin.gz", downloaded);
        onSilo([&] {
            ASSERT_TRUE(provider->fileUpdate()->setUpdateSource(provider->downloadUrl(),
                                                                provider->downloadPath(), 20));
            provider->onSignalEnvironmentUpdated(QJFileUpdate::kUpdateStatusFileUpdated);
        });
        // Either outcome ends the wait, so callers check the data file to learn which one it was.
        // The capture must begin before the download and hold no earlier outcome, or the wait
        // would end at once.
        ASSERT_TRUE(pvtest::waitUntil([&] {
            for (const auto& record : log.records())
                if (record.message.find("QJSE,decompressed") != std::string::npos ||
                    record.message.find("QJSE,could not decompress") != std::string::npos)
                    return true;
            return false;
        }));
    }

    // The old file answers 1 at the cell looked up, so hearing 1 at the end shows that it is still
    // the file being read, in addition to the byte comparison.
    void expectDataFileKept(const std::string& downloaded) {
        qjsetest::GridFile old;
        old.cells[1200 * kRow] = 1;
        root.writeFile("qjsef.bin", old.bytes());
        listen();
        pvtest::LogCapture log;
        completeDownload(log, downloaded);
        EXPECT_TRUE(readFile(provider->dataFilePath()) == old.bytes()); // (too long to print)
        EXPECT_FALSE(std::filesystem::exists(provider->dataFilePath() + ".partial"));
        locate(at(0.01, 0.01, 50));
        pvtest::drain();
        EXPECT_EQ(heard, std::vector<int>{1});
    }

    // Declared first and so destroyed last: the directory outlives the provider that reads from
    // it.
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJSignalEnvironmentProvider> provider;
    std::unique_ptr<Client> client;
    std::vector<int> heard;
};

TEST_F(QJSignalEnvironmentProviderTests, MovingIntoAnotherCellNotifiesOnce) {
    qjsetest::GridFile grid;
    // These two cells share one byte, the even cell in the low four bits and the odd one in the
    // high four: 0x21. Longitude 0.06 / 0.05 = 1.2 and 0.07 / 0.05 = 1.4 both fall in column 1, so
    // the third location brings no new value.
    grid.cells[1200 * kRow] = 1;     // rural around latitude 0, longitude 0
    grid.cells[1200 * kRow + 1] = 2; // urban one cell east
    root.writeFile("qjsef.bin", grid.bytes());
    listen();
    locate(at(0.01, 0.01, 50));
    locate(at(0.01, 0.06, 50));
    locate(at(0.02, 0.07, 50)); // the same cell
    pvtest::drain();
    EXPECT_EQ(heard, (std::vector<int>{1, 2}));
    onSilo([&] { EXPECT_EQ(provider->current(), SignalEnvUrban); });
}

TEST_F(QJSignalEnvironmentProviderTests, InaccurateOrInvalidLocationsAreIgnored) {
    qjsetest::GridFile grid;
    grid.cells[1200 * kRow] = 2;
    root.writeFile("qjsef.bin", grid.bytes());
    listen();
    // NaN compares false with every number, so a plain "greater than the limit" test would let it
    // through; it is tried both as accuracy and as latitude.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const QJDaemonLocation& l : {at(0.01, 0.01, 2500.001), at(0.01, 0.01, -1), at(0.01, 0.01, nan),
                                      at(91, 0.01, 10), at(0.01, 181, 10), at(nan, 0.01, 10)})
        locate(l);
    pvtest::drain();
    EXPECT_TRUE(heard.empty());
    locate(at(0.01, 0.01, 2500)); // exactly the limit is used
    pvtest::drain();
    EXPECT_EQ(heard, std::vector<int>{2});
}

TEST_F(QJSignalEnvironmentProviderTests, MissingFileIsRequestedAtMostOncePerInterval) {
    listen();
    pvtest::LogCapture log;
    // The two locations lie in different cells, so the cached cell cannot answer the second one:
    // it is the throttle that holds back another request.
    locate(at(10, 10, 50));
    locate(at(20, 20, 50));
    EXPECT_EQ(requests(log), 1u);
    EXPECT_TRUE(heard.empty()); // 0 stays 0
    onSilo([&] {
        EXPECT_EQ(provider->fileUpdate()->getDownloadSource(),
                  "https://signalenv.veltrix.com/1/v1/qjsef.bin.gz");
        EXPECT_EQ(provider->fileUpdate()->getDownloadDestination(), root.path() + "/qjsef.bin.gz");
        // By the 21 s rule, a multiplier of 4 means 84 s between requests and 15 means 315 s.
        for (int i = 0; i < 3; ++i)
            provider->onSignalEnvironmentUpdated(QJFileUpdate::kUpdateStatusFailed);
        EXPECT_EQ(provider->retryMultiplier(), 4);
        provider->onSignalEnvironmentUpdated(QJFileUpdate::kUpdateStatusFailed);
        provider->onSignalEnvironmentUpdated(QJFileUpdate::kUpdateStatusFailed);
        EXPECT_EQ(provider->retryMultiplier(), 15);
        // The test writes no archive, yet the multiplier returns to 1: the updater's report resets
        // it, whatever the unzip yields.
        provider->onSignalEnvironmentUpdated(QJFileUpdate::kUpdateStatusFileUpdated);
        EXPECT_EQ(provider->retryMultiplier(), 1);
    });
}

TEST_F(QJSignalEnvironmentProviderTests, ACompletedDownloadBecomesTheDataFile) {
    qjsetest::GridFile grid;
    grid.cells[1200 * kRow] = 2;
    listen();
    pvtest::LogCapture log;
    // No location is looked up before this. A file once found missing is looked for again only
    // after its folder changes, and at most once a second, so an earlier look-up could leave the
    // later one answering 0.
    completeDownload(log, gzipped(grid.bytes()));
    EXPECT_TRUE(readFile(provider->dataFilePath()) == grid.bytes());
    EXPECT_FALSE(std::filesystem::exists(provider->dataFilePath() + ".partial"));
    locate(at(0.01, 0.01, 50));
    pvtest::drain();
    EXPECT_EQ(heard, std::vector<int>{2});
}

// A download that does not inflate (cut short, or no gzip at all) leaves the data file in use whole.
TEST_F(QJSignalEnvironmentProviderTests, ADownloadCutShortKeepsTheDataFile) {
    // Holds 2 where the old file holds 1, so a wrongly replaced file would be heard. Half an
    // archive still starts as valid gzip, and the failure shows only when the input runs out.
    qjsetest::GridFile fresh;
    fresh.cells[1200 * kRow] = 2;
    const std::string whole = gzipped(fresh.bytes());
    expectDataFileKept(whole.substr(0, whole.size() / 2));
}

TEST_F(QJSignalEnvironmentProviderTests, ADownloadThatIsNoGzipKeepsTheDataFile) {
    // Without the gzip signature these bytes fail at the header, before any output is inflated.
    expectDataFileKept("<html>busy</html>");
}

// The locations come from the location controller's own publication of notification 5 (LocationLeech),
// asked for only while notification 0 has a client.
class QJSignalEnvironmentProviderLeechTests : public QJSignalEnvironmentProviderTests {
protected:
    using Controller = pvtest::RecordingProviderAdapter<0>;
    void SetUp() override {
        // Registered before the base SetUp creates the vendor and the provider, so that the
        // provider's location client finds this recording controller. The log is shared by all
        // tests of the process, so taking it here discards entries left by earlier ones.
        QJRegisterServiceClass<Controller>("QJLocationControllerAdapter");
        pvtest::RecordingProviderLog<0>::take();
        QJSignalEnvironmentProviderTests::SetUp();
    }
    // Sends the location the whole way from controller through provider to client; after the
    // drain, heard can be checked.
    void publish(const QJDaemonLocation& location) {
        auto controller = std::dynamic_pointer_cast<Controller>(
            universe->vendor()->getServiceWithName("QJLocationController"));
        ASSERT_TRUE(controller);
        QJLocationProvider_Type::NotificationData data;
        data.location = location;
        controller->publish(QJLocationProvider_Type::kNotificationLocationLeech, data);
        pvtest::drain();
    }
};

TEST_F(QJSignalEnvironmentProviderLeechTests, LocationsOfTheControllerReachTheClientsWhileTheyListen) {
    qjsetest::GridFile grid;
    grid.cells[1200 * kRow] = 3;
    root.writeFile("qjsef.bin", grid.bytes());
    listen();
    // "+5" is a registration for notification 5 and "-5" its removal. Taking the log empties it,
    // so each check sees only what happened since the one before.
    EXPECT_EQ(pvtest::RecordingProviderLog<0>::take(), std::vector<std::string>{"+5"});
    publish(at(0.01, 0.01, 50));
    EXPECT_EQ(heard, std::vector<int>{3});
    onSilo([&] { client.reset(); });
    pvtest::drain();
    EXPECT_EQ(pvtest::RecordingProviderLog<0>::take(), std::vector<std::string>{"-5"});
}

// The profiling hook is a plain function without a context argument, so the names go to globals;
// the mutex covers callbacks that arrive on other threads.
std::mutex gProfiledMutex;
std::vector<std::string> gProfiled;
void recordProfiledName(const char* name) {
    std::lock_guard<std::mutex> lock(gProfiledMutex);
    gProfiled.push_back(name);
}

// A location of the controller's publication enters the provider as a named callback on its silo: the
// profiling hook hears its name and, with debug lines on, it runs inside its activity.
TEST_F(QJSignalEnvironmentProviderLeechTests, ALocationCallbackNamesItselfAndRunsInItsActivity) {
    setenv("TEMPRA_ENABLE", "1", 1);
    // The argument is a function that returns the hook, not the hook itself. The hook and the
    // environment variable are process-wide, so both are undone at the end of the test.
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &recordProfiledName; });
    listen();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    publish(at(0.01, 0.01, 50));
    {
        std::lock_guard<std::mutex> lock(gProfiledMutex);
        EXPECT_NE(std::find(gProfiled.begin(), gProfiled.end(),
                            "QJSignalEnvironmentProvider::onLocationNotification"),
                  gProfiled.end());
    }
    // Name and event are matched as one piece of text, so the activity of another callback cannot
    // satisfy the check.
    EXPECT_TRUE(
        log.contains("\"QJSignalEnvironmentProvider::onLocationNotification\", \"event\":\"activity\""));
    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(nullptr);
}

} // namespace
