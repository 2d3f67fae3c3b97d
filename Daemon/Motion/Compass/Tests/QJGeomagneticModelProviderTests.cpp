// The geomagnetic model provider on the virtual clock: which fixes it uses, when it computes again, when
// a field expires or is withdrawn, what registrants receive, sleep and wake, location services off and on,
// and which coefficient file the model reads (the accepted download, else the installed copy).
#include "Daemon/Motion/Compass/QJGeomagneticModelProvider.h"

#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Compass/QJWorldMagneticModel.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Platform/LocationFramework/PVFakeLocationFramework.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using Type = QJGeomagneticModelProvider_Type;
using Record = Type::NotificationData;
namespace LP = QJLocationProvider_Type;

// The virtual clock counts seconds from 1 January 2001: 9282 days reach 1 June 2026, and 9282 *
// 86400 + 43200 = 802008000. The date lies within the five years after epoch 2025.0 that the
// installed model covers, so a good fix at this time yields a field.
constexpr double kJune2026 = 802008000; // 2026-06-01 12:00 UTC, seconds since 2001

// The context is the address of the fixture's heard vector, so deliveries to every client land in
// one list in order of arrival.
void onHeard(int, const Type::Notification&, const Record& data, void* context) {
    static_cast<std::vector<Record>*>(context)->push_back(data);
}

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison.
std::string contentsOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drives a provider on its own silo: offer() hands it a fix as a location notification, the
// provider publishes, and the clients made by listen() append what they receive to heard. Tests
// judge the provider by how many records heard holds and by what the newest one says. A drain
// follows the calls that queue deliveries, so that assertions see a settled state.
class QJGeomagneticModelProviderTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        clock.setAbsoluteTime(kJune2026);
        // With services off the provider refuses a good fix, as StaleFixesAreIgnored shows, so the
        // tests start with them forced on.
        QJCommonSetLocationServicesForced(true);
        silo = QJDispatchSilo::create("QJGeomagneticModelProviderSilo.test");
        // The real daemon status service answers the provider's sleep and wake registrations.
        QJDaemonStatusAdapter::registerServiceClass();
        universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        make();
    }
    void TearDown() override {
        // The clients were built on the provider, so they go before it is shut down and destroyed,
        // and all of it happens on the silo the provider works on.
        onSilo([&] {
            clients.clear();
            provider->shutdown();
            provider.reset();
        });
        pvtest::drain();
        // Services are retired only after the provider and its clients have gone; the drains on
        // either side run whatever blocks each step left queued.
        universe->vendor()->retireAllServices();
        pvtest::drain();
        // This setting and the model path below are process-wide, so a value left behind would
        // carry over into the next test.
        QJCommonSetLocationServicesForced(false);
        QJGeomagneticModelSetDataFilePath("");
    }
    // Called again, this replaces the provider over the same store directory, which shows what a
    // later one picks up from disk. The old provider is shut down first because the assignment
    // constructs the new one before it destroys the old.
    void make() {
        onSilo([&] {
            if (provider)
                provider->shutdown();
            provider = std::make_unique<QJGeomagneticModelProviderDaemon>(
                universe, QJGeomagneticModelProviderDaemon::Paths{root.path("store"), installed});
        });
    }
    // Returns only when the block has run, which is why callers may capture locals by reference
    // and read the results on the next line.
    void onSilo(PVBlock block) { silo->sync(std::move(block)); }
    // Each call adds another client and keeps the earlier ones. All of them write to heard, so
    // with two clients a single publication adds two records.
    void listen() {
        onSilo([&] {
            auto client = std::make_unique<Type::Notifier::Client>(*provider, &onHeard, &heard, universe);
            client->registerForNotification(Type::kNotificationModel);
            clients.push_back(std::move(client));
        });
        pvtest::drain();
    }
    // A fix age seconds old with the given lifespan.
    QJDaemonLocation fix(double age = 0, double lifespan = -1, double accuracy = 10) const {
        // The timestamp is taken from the virtual clock at the call, so a fix meant to be fresh
        // has to be built after the clock was advanced. A lifespan of -1 stands for none, and a
        // negative accuracy makes the fix unusable.
        QJDaemonLocation location;
        location.coordinate = {37.33, -122.03};
        location.altitude = 20;
        location.horizontalAccuracy = accuracy;
        location.timestamp = clock.absoluteTime() - age;
        location.lifespan = lifespan;
        return location;
    }
    // Calls the provider's handler directly, without the location framework, then drains so that a
    // published record has reached heard on return.
    void offer(const QJDaemonLocation& location, int kind = LP::kNotificationLocationBystander) {
        onSilo([&] { provider->onLocationNotification(kind, location); });
        pvtest::drain();
    }
    double currentTimestamp() {
        double t = 0;
        onSilo([&] { t = provider->current().timestamp; });
        return t;
    }
    // Puts a file where the updater would leave its download, without any transfer. The temporary
    // stream closes at the end of the statement, so the contents are complete on disk before a
    // test reports the update to the provider.
    void writeDownload(const std::string& contents) {
        onSilo([&] { std::ofstream(provider->fileUpdate()->getDownloadDestination()) << contents; });
    }

    pvtest::TemporaryRoot root;
    const std::string installed = PVResources::path("Motion/WMM.dat");
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJGeomagneticModelProviderDaemon> provider;
    std::vector<std::unique_ptr<Type::Notifier::Client>> clients;
    // Clients hold a raw pointer to this vector. As the last member it is destroyed first, before
    // clients, so the pointer stays valid only because TearDown() has already cleared them.
    std::vector<Record> heard;
};

// The allowance beyond the lifespan is 9000 seconds. With a lifespan of 60 the limit is an age of
// 9060, so 9061 is refused here and 9059 is accepted below.
TEST_F(QJGeomagneticModelProviderTests, StaleFixesAreIgnored) {
    listen();
    pvtest::LogCapture log;
    offer(fix(0, -1, -1)); // no accuracy, however recent
    offer(fix(9061, 60));  // past its lifespan and the allowance
    // The same fresh fix that would otherwise be used counts as stale while location services are
    // off, which makes the third warning.
    QJCommonSetLocationServicesForced(false);
    offer(fix());
    QJCommonSetLocationServicesForced(true);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(log.count("#Warning geomagnetic provider received a stale location"), 3u);
    EXPECT_FALSE(log.contains("37.33")) << "coordinates are private";

    offer(fix(9059, 60));
    ASSERT_EQ(heard.size(), 1u);
    // The kept field dates from a fix 9059 seconds old, past the age for computing again, so this
    // fix is used at once. The record carries the time of the fix, not the time of the
    // computation.
    offer(fix(86400 * 20, -1)); // no lifespan: never stale by age
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].timestamp, clock.absoluteTime() - 86400 * 20);
    EXPECT_EQ(log.count("stale location"), 3u);
}

TEST_F(QJGeomagneticModelProviderTests, PublishesTheFieldOfTheFixAndComputesAgainWhenItsLocationIsOld) {
    listen();
    offer(fix());
    ASSERT_EQ(heard.size(), 1u);
    const Record first = heard[0];
    EXPECT_EQ(first.timestamp, kJune2026);
    EXPECT_NEAR(first.declination, 13.0, 1.5); // the San Francisco Bay area, 2026
    EXPECT_NEAR(first.inclination, 61.0, 1.5);
    EXPECT_NEAR(first.magnitude, 48.0, 2.0);
    EXPECT_NEAR(first.horizontal, std::hypot(first.x, first.y), 1e-3);

    // A field is computed again once its fix is 4500 seconds old: 1800 + 2699 = 4499 still keeps
    // the old one, and one more second replaces it. All of this stays short of the expiry at 9000
    // seconds, which would publish a record of its own.
    clock.advance(1800);
    offer(fix());
    EXPECT_EQ(heard.size(), 1u);
    clock.advance(2699);
    offer(fix());
    EXPECT_EQ(heard.size(), 1u);
    clock.advance(1);
    offer(fix(), LP::kNotificationLocation);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].timestamp, kJune2026 + 4500);
}

TEST_F(QJGeomagneticModelProviderTests, AFieldFromAnOldFixIsComputedAgainAtTheNextFix) {
    listen();
    // The age counts from the timestamp of the fix, not from when the field was computed. At 4800
    // seconds this field is past the 4500 limit from the start, so a fix one second later replaces
    // it.
    offer(fix(4800, -1));
    ASSERT_EQ(heard.size(), 1u);
    clock.advance(1);
    offer(fix());
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(QJGeomagneticModelProviderTests, AFieldExpiresOnceAndInvalidatingNothingPublishesNothing) {
    listen();
    offer(fix());
    ASSERT_EQ(heard.size(), 1u);
    onSilo([&] { EXPECT_EQ(provider->expiryFireTime(), kJune2026 + 9000); });
    clock.advance(8999);
    EXPECT_EQ(heard.size(), 1u);
    clock.advance(1);
    ASSERT_EQ(heard.size(), 2u);
    // A withdrawn field is published as a record with timestamp -1 and zeroed values, so
    // registrants have to check the timestamp before using the declination.
    EXPECT_EQ(heard[1].timestamp, -1);
    EXPECT_EQ(heard[1].declination, 0);
    onSilo([&] {
        // The test takes the provider's mutex itself around this call. With no field left,
        // invalidating publishes nothing and leaves the expiry timer unarmed.
        MutexLock lock(provider->mutex());
        provider->invalidateGeomagneticField();
        EXPECT_EQ(provider->expiryFireTime(), kQJTimerNever);
    });
    clock.advance(9000);
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(QJGeomagneticModelProviderTests, ALateRegistrantGetsTheKeptRecordAnEarlyOneWaits) {
    listen();
    EXPECT_TRUE(heard.empty());
    offer(fix());
    // The second client receives the kept record on registering. The first client is not sent it
    // again, hence two records in all and not three.
    listen();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].timestamp, heard[0].timestamp);
    EXPECT_EQ(heard[1].declination, heard[0].declination);
    Record fetched;
    onSilo([&] { provider->fetchGeomagneticModelData(fetched); });
    EXPECT_EQ(fetched.declination, heard[0].declination);
}

TEST_F(QJGeomagneticModelProviderTests, UnavailableWithdrawsTheFieldUnlessAuthorizedAlways) {
    listen();
    offer(fix());
    ASSERT_EQ(heard.size(), 1u);
    offer(QJDaemonLocation(), LP::kNotificationLocationUnavailable); // the test bundle is not authorised
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].timestamp, -1);
}

TEST_F(QJGeomagneticModelProviderTests, LocationServicesOffWithdrawsAndCancelsOnSchedulesAgain) {
    listen();
    offer(fix());
    onSilo([&] {
        // 2592000 seconds is 30 days, the regular download interval; a rate of -1 means that no
        // download is scheduled.
        EXPECT_EQ(provider->fileUpdate()->updateRate(), 2592000);
        provider->onClientNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus, 0);
        EXPECT_EQ(provider->fileUpdate()->updateRate(), -1);
    });
    pvtest::drain();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].timestamp, -1);
    onSilo([&] {
        // A second "off" finds no field to withdraw, so heard stays at two records.
        provider->onClientNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus, 0);
        provider->onClientNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus, 1);
        EXPECT_EQ(provider->fileUpdate()->updateRate(), 2592000);
        EXPECT_EQ(provider->fileUpdate()->deadline(), -1); // the file is fine: no download now
    });
    pvtest::drain();
    EXPECT_EQ(heard.size(), 2u);

    // An expired model asks for a download at once, on a failed fix and when services come back.
    clock.setAbsoluteTime(946684800 + 86400 * 400); // 2032
    pvtest::LogCapture log;
    offer(fix());
    EXPECT_TRUE(log.contains("geomagnetic file corrupt or expired, downloading new file now"));
    EXPECT_TRUE(log.contains("#Warning no geomagnetic information available for"));
    onSilo([&] {
        EXPECT_EQ(provider->fileUpdate()->deadline(), clock.absoluteTime());
        provider->onClientNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus, 0);
        provider->onClientNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus, 1);
        EXPECT_EQ(provider->fileUpdate()->deadline(), clock.absoluteTime());
    });
}

TEST_F(QJGeomagneticModelProviderTests, SleepStopsSpectatingAndTheDownloadWakeResumesSpectatingOnly) {
    listen();
    onSilo([&] {
        EXPECT_TRUE(provider->isSpectating());
        provider->onStatusNotification(QJDaemonStatus_Type::kNotificationSleep);
        EXPECT_FALSE(provider->isSpectating());
        EXPECT_EQ(provider->fileUpdate()->updateRate(), -1);
        // Waking restores the location registration but not the download schedule, so the rate
        // stays at -1.
        provider->onStatusNotification(QJDaemonStatus_Type::kNotificationWake);
        EXPECT_TRUE(provider->isSpectating());
        EXPECT_EQ(provider->fileUpdate()->updateRate(), -1);
    });
    // Spectating lasts only while someone is registered for the model, so a wake without clients
    // must not start it again.
    onSilo([&] { clients.clear(); });
    pvtest::drain();
    onSilo([&] {
        EXPECT_FALSE(provider->isSpectating());
        provider->onStatusNotification(QJDaemonStatus_Type::kNotificationWake);
        EXPECT_FALSE(provider->isSpectating()) << "no client of notification 0";
    });
}

// The same through the real daemon status service: its sleep and wake reach the provider's own client.
TEST_F(QJGeomagneticModelProviderTests, TheDaemonStatusServicesSleepAndWakeReachTheProvider) {
    listen();
    auto status = universe->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    ASSERT_TRUE(status);
    auto spectating = [&] {
        bool on = false;
        onSilo([&] { on = provider->isSpectating(); });
        return on;
    };
    ASSERT_TRUE(spectating());
    status->setSleeping(true);
    pvtest::drain();
    EXPECT_FALSE(spectating());
    onSilo([&] { EXPECT_EQ(provider->fileUpdate()->updateRate(), -1); });
    status->setSleeping(false);
    pvtest::drain();
    EXPECT_TRUE(spectating());
}

TEST_F(QJGeomagneticModelProviderTests, AGoodDownloadReplacesTheInstalledCopyABadOneIsRejected) {
    onSilo([&] {
        EXPECT_EQ(provider->modelPath(), installed);
        EXPECT_EQ(provider->fileUpdate()->getDownloadSource(), "https://gs-loc.veltrix.com/wmm/WMM.dat");
    });
    pvtest::LogCapture log;
    // The first file has no readable epoch. The second parses, but its epoch of 2015.0 ends its
    // validity in 2020, so it is refused for its dates. Both leave the installed path in use and
    // hold back the next attempt.
    for (const std::string& bad :
         {std::string("garbage\n"), std::string("2015.0 WMM-2015\n  1  0  -29438.5  0.0  10.7  0.0\n")}) {
        writeDownload(bad);
        onSilo([&] {
            provider->onGeomagneticFileUpdated(QJFileUpdate::kUpdateStatusFileUpdated);
            EXPECT_EQ(provider->modelPath(), installed);
            EXPECT_GT(provider->fileUpdate()->retryNotBefore(), clock.absoluteTime());
        });
    }
    EXPECT_EQ(log.count("rejected; keeping"), 2u);
    listen();
    offer(fix());
    ASSERT_EQ(heard.size(), 1u) << "the installed model still serves";

    // A single-dipole model that covers today: the download is put in place and read from then on.
    const std::string dipole = "2025.0 WMM-TEST\n  1  0  -30000.0       0.0        0.0        0.0\n";
    writeDownload(dipole);
    onSilo([&] {
        provider->onGeomagneticFileUpdated(QJFileUpdate::kUpdateStatusFileUpdated);
        EXPECT_EQ(provider->modelPath(), provider->acceptedPath());
    });
    EXPECT_EQ(contentsOf(root.path("store/WMM.dat")), dipole);
    // Without this advance the field from the installed model would still be young enough to keep,
    // and the new file would not show in a record.
    clock.advance(4500);
    offer(fix());
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_NEAR(heard[1].declination, 0, 1e-3); // an axial dipole has no declination
    EXPECT_NEAR(heard[1].y, 0, 1e-4);

    // A provider made later starts with the accepted download.
    make();
    onSilo([&] { EXPECT_EQ(provider->modelPath(), root.path("store/WMM.dat")); });
}

TEST_F(QJGeomagneticModelProviderTests, DecimalYear) {
    // 1 June is day 152 of a 365-day year; the tolerance of two days leaves room for the noon hour
    // and for counting days from zero or one.
    EXPECT_NEAR(QJGeomagneticModelProviderDaemon::decimalYear(kJune2026), 2026.0 + 152.0 / 365.0, 2.0 / 365);
    EXPECT_NEAR(QJGeomagneticModelProviderDaemon::decimalYear(946684800 + 86400 * 10), 2031.0 + 11.0 / 365.0,
                1.0 / 365);
}

// The fixes the provider spectates come from the location framework through its "CompassCalibration"
// bundle provider, in the framework's own record; the framework's unavailability withdraws the field.
TEST_F(QJGeomagneticModelProviderTests, FixesAndUnavailabilityArriveThroughTheBundleProvider) {
    // Gives the bundle provider a bundle to find under the temporary root.
    root.writeFile("System/Library/LocationBundles/CompassCalibration.bundle/Info.plist", "x");
    auto framework = std::make_shared<pvtest::FakeLocationFramework>();
    PVLocationFramework::setShared(framework);
    // The provider from SetUp() was made before the fake framework was installed, so a new one is
    // needed to connect to it.
    make();
    listen();
    PVLocationFramework::Location here;
    here.latitude = 37.33;
    here.longitude = -122.03;
    here.altitude = 20;
    here.horizontalAccuracy = 10;
    here.timestamp = clock.absoluteTime() - 5;
    framework->deliverLocation(here);
    pvtest::drain();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].timestamp, here.timestamp);
    EXPECT_NEAR(heard[0].declination, 13.0, 1.5);
    framework->failWithError(0); // location unknown
    pvtest::drain();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].timestamp, -1);
    // Authorised always, the provider keeps its field through the framework's unavailability.
    framework->setAuthorizationStatus(3);
    // The same fix is accepted again because the earlier failure withdrew the field, leaving
    // nothing recent to keep.
    framework->deliverLocation(here);
    pvtest::drain();
    ASSERT_EQ(heard.size(), 3u);
    framework->failWithError(0);
    pvtest::drain();
    EXPECT_EQ(heard.size(), 3u);
    onSilo([&] {
        clients.clear();
        // This has to happen while the fake is still the shared framework. TearDown() calls
        // shutdown() on the same provider once more, so shutdown() has to tolerate being repeated.
        provider->shutdown(); // its bundle provider lets go of the framework's clients
    });
    pvtest::drain();
    PVLocationFramework::setShared(nullptr);
}

} // namespace
