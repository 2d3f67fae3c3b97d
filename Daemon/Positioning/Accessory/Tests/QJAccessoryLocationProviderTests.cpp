/*
 * Tests of the accessory location provider, run on its own silo under a virtual clock, so that
 * timers fire only when a test advances the time. A test builds the provider with make(), attaches
 * a recording client with listen(), feeds notifications with hear() and then reads what reached
 * the Heard record. hear() calls the provider's handler directly, while two tests go through a
 * controller or client manager obtained from the service vendor. Provider state is read on the
 * silo, and the helpers that cause deliveries drain pending work before they return.
 */
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProvider.h"

#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Daemon/Shared/TimeManager/QJTimeManager.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/QJProfiledNames.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace QJLocationProvider_Type;

namespace {

// kinds keeps each notification in order of arrival, fixes only the data of kNotificationLocation,
// so the two vectors do not share indexes.
struct Heard {
    std::vector<int> kinds;
    std::vector<NotificationData> fixes;
    int count(int kind) const { return int(std::count(kinds.begin(), kinds.end(), kind)); }
};

// The context is the Heard given to listen(), so that record has to outlive any delivery to its
// client.
void onHeard(int, const Notification& n, const NotificationData& data, void* context) {
    auto* heard = static_cast<Heard*>(context);
    heard->kinds.push_back(n);
    if (n == kNotificationLocation)
        heard->fixes.push_back(data);
}

class AccessoryProviderTest : public pvtest::VirtualClockTest {
protected:
    // fRoot is a member and exists before SetUp runs, so the settings are synchronized with the
    // temporary root already in place.
    void SetUp() override {
        QJCommonSetRunLoop(PVRunLoop::main());
        QJDaemonSettings::instance()->synchronize();
    }
    // The order matters: the clients were built on a reference to *fProvider and go first, then
    // the provider is shut down and released on its silo, and only then are the services retired.
    void TearDown() override {
        fClients.clear();
        pvtest::drain();
        // Tests that destroyed the provider themselves leave the pointer null, and the shutdown is
        // skipped.
        if (fProvider) {
            onSilo([&] { fProvider->shutdown(); });
            onSilo([&] { fProvider.reset(); });
        }
        fVendor->retireAllServices();
        pvtest::drain();
        // The settings object is shared by the whole process, so overrides are removed here.
        // TearDown also runs after a failed ASSERT, which a cleanup at the end of a test body
        // would miss.
        for (const char* key : {"GraniteNmeaPipeEnabled", "EnableAccessoryNMEAScreening"})
            QJDaemonSettings::instance()->clear(key, -1);
    }

    // The tests put their settings and service replacements in place before this call. The
    // returned reference is valid until fProvider is reset.
    QJAccessoryLocationProvider& make() {
        onSilo([&] { fProvider = std::make_shared<QJAccessoryLocationProvider>(fUniverse); });
        pvtest::drain();
        return *fProvider;
    }
    // Waits until the block has run, which is why blocks can capture locals by reference and the
    // caller can read the results on the next line.
    void onSilo(PVBlock block) { fSilo->sync(std::move(block)); }
    // Clients are held through unique_ptr, so a returned reference stays valid when a later
    // listen() makes the vector grow.
    QJLocationProvider_Type::Client& listen(Heard& heard) {
        onSilo([&] {
            fClients.push_back(
                std::make_unique<QJLocationProvider_Type::Client>(*fProvider, fUniverse, &onHeard, &heard));
        });
        // Unavailability comes to the clients that ask for it, as the location controller does.
        fClients.back()->registerForNotification(kNotificationLocation);
        fClients.back()->registerForNotification(kNotificationLocationUnavailable);
        pvtest::drain();
        return *fClients.back();
    }
    // Dropping the last client is what stops the provider; the pipe test relies on this to see the
    // descriptor closed.
    void stopListening() {
        fClients.clear();
        pvtest::drain();
    }
    // Stands in for the location controller. The drain lets whatever the provider republishes
    // reach the clients before the test counts it.
    void hear(Notification n, const NotificationData& data) {
        onSilo([&] { fProvider->onLocationNotification(n, data); });
        pvtest::drain();
    }
    // The continuous time of 10 matters to the screener tests: a reference counts as empty while
    // that value is negative, so a fix built here always fills its slot.
    static NotificationData fix(int32_t type, bool propagated, double lat = 46.5, double lon = 6.6) {
        NotificationData d;
        d.location.type = type;
        d.location.coordinate = {lat, lon};
        d.location.horizontalAccuracy = 8;
        d.location.timestamp = PVAbsoluteTimeGetCurrent();
        d.location.referenceFrame = kQJLocationReferenceFrameWGS84;
        d.locationPrivate.isMatcherPropagatedCoordinates = propagated;
        d.locationPrivate.machContinuousTime = 10;
        return d;
    }
    // A fire date of kPVRunLoopTimerNever means that no deadline is pending; the date is read on
    // the silo.
    bool timerArmed() {
        bool armed = false;
        onSilo([&] { armed = fProvider->unavailableTimerFireDate() != kPVRunLoopTimerNever; });
        return armed;
    }

    // Declaration order is construction order: the universe needs the silo and the vendor above
    // it, and the clients, declared last, are destroyed first.
    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("TestAccessoryLocationProviderSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<QJAccessoryLocationProvider> fProvider;
    std::vector<std::unique_ptr<QJLocationProvider_Type::Client>> fClients;
};

TEST_F(AccessoryProviderTest, FirstClientHearsUnavailableAtOnceThenPropagatedFixesWithTheirDeadline) {
    make();
    Heard heard;
    listen(heard);
    // Registration alone brings one unavailable notice, so the counts of that kind below start
    // from 1.
    EXPECT_EQ(heard.kinds, (std::vector<int>{kNotificationLocationUnavailable})) << "before any fix";

    hear(kNotificationLocationPropagated, fix(kQJLocationTypeAccessory, true));
    ASSERT_EQ(heard.count(kNotificationLocation), 1);
    EXPECT_EQ(heard.fixes.back().location.type, kQJLocationTypeAccessory);
    clock.advance(3);
    hear(kNotificationLocationPropagated, fix(kQJLocationTypeAccessory, true, 46.6));
    EXPECT_EQ(heard.count(kNotificationLocation), 2);
    // The clock now stands at 3 + 4.9 = 7.9 s, past the first fix's deadline at 5 s but short of
    // the second's at 3 + 5 = 8 s.
    clock.advance(4.9);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 1)
        << "the deadline moved to 5 s after the second";
    // At 8.1 s the second deadline has passed, which gives the second notice.
    clock.advance(0.2);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 2);
    // Thirty seconds would hold six more periods of 5 s, so a timer that repeated would show in
    // the count.
    clock.advance(30);
    EXPECT_EQ(heard.count(kNotificationLocationUnavailable), 2) << "exactly one notice per silence";
    EXPECT_FALSE(timerArmed());
}

// The unavailability timer names itself to the profiling hook when it fires, as notification callbacks do.
TEST_F(AccessoryProviderTest, TheUnavailabilityTimerNamesItselfToTheProfilingHook) {
    make();
    QJProfiledNames profiled;
    Heard heard;
    listen(heard);
    hear(kNotificationLocationPropagated, fix(kQJLocationTypeAccessory, true));
    clock.advance(5.1);
    // One notice came from the registration and one from the timer, so a count of 2 proves that
    // the timer fired before its name is looked for.
    ASSERT_EQ(heard.count(kNotificationLocationUnavailable), 2);
    EXPECT_TRUE(profiled.contains("QJAccessoryLocationProvider::onLocationUnavailableTimer"));
}

// A fix has to be of the accessory type and carry the propagated flag. Each case lacks one of the
// two, and the timer staying unarmed shows that a refused fix starts no deadline either.
TEST_F(AccessoryProviderTest, OnlyPropagatedAccessoryFixesAreRepublished) {
    make();
    Heard heard;
    listen(heard);
    struct Case {
        const char* name;
        NotificationData data;
    };
    const std::vector<Case> cases = {
        {"GNSS", fix(kQJLocationTypeGPS, true)},
        {"accessory, not propagated", fix(kQJLocationTypeAccessory, false)},
        {"Wi-Fi", fix(kQJLocationTypeWifi, true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hear(kNotificationLocationPropagated, c.data);
        EXPECT_EQ(heard.count(kNotificationLocation), 0);
        EXPECT_FALSE(timerArmed());
    }
}

// Four fixes go in and only the GNSS one is kept: the Wi-Fi fix is in the shifted frame, the cell
// fix lies at 0, 0 and the last refused one is of the accessory type.
TEST_F(AccessoryProviderTest, UnfilteredFixesAreKeptPerTypeExceptZeroShiftedAndAccessory) {
    QJDaemonSettings::instance()->set("EnableAccessoryNMEAScreening", true);
    auto& provider = make();
    NotificationData shifted = fix(kQJLocationTypeWifi, false);
    shifted.location.referenceFrame = kQJLocationReferenceFrameChinaShifted;
    hear(kNotificationLocationUnfiltered, shifted);
    hear(kNotificationLocationUnfiltered, fix(kQJLocationTypeCell, false, 0, 0));
    hear(kNotificationLocationUnfiltered, fix(kQJLocationTypeAccessory, false));
    hear(kNotificationLocationUnfiltered, fix(kQJLocationTypeGPS, false, 46.25));
    QJDaemonLocation kept;
    onSilo([&] {
        EXPECT_FALSE(provider.lastFixOfType(kQJLocationTypeWifi, kept));
        EXPECT_FALSE(provider.lastFixOfType(kQJLocationTypeCell, kept));
        EXPECT_FALSE(provider.lastFixOfType(kQJLocationTypeAccessory, kept));
        // An ASSERT inside this lambda leaves the lambda only; the test body goes on after it.
        ASSERT_TRUE(provider.lastFixOfType(kQJLocationTypeGPS, kept));
        // The unary plus makes a temporary value, so EXPECT_EQ, which takes its arguments by
        // reference, does not bind to the field itself.
        EXPECT_EQ(+kept.coordinate.latitude, 46.25);
        EXPECT_EQ(provider.screener().gnssReference().latitude, 46.25) << "the screener heard it";
        // The store refuses a shifted fix but the screener takes it; 46.5 is the default latitude
        // of fix().
        EXPECT_EQ(provider.screener().wifiReference().latitude, 46.5) << "and the shifted one too";
    });
    // Location services off resets the screener; on changes nothing.
    onSilo([&] {
        provider.onClientManagerNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
                                             1);
    });
    onSilo([&] { EXPECT_FALSE(provider.screener().gnssReference().isEmpty()); });
    onSilo([&] {
        provider.onClientManagerNotification(QJClientManager_Type::kNotificationLocationServicesEnabledStatus,
                                             0);
    });
    onSilo([&] {
        EXPECT_TRUE(provider.screener().gnssReference().isEmpty());
        EXPECT_EQ(provider.screener().gnssReference().limit, QJNmeaScreener::kGnssLimit);
    });
}

// The store is fed by the location controller itself: the provider's first client makes it register for
// the controller's unfiltered fixes, and what the controller publishes there is what the store keeps.
TEST_F(AccessoryProviderTest, TheControllersUnfilteredFixesFillTheStore) {
    // The class is registered with the Adapter suffix, while the replacement map below names the
    // service without it. Both must be in place before the first client makes the provider look
    // for its controller.
    QJRegisterServiceClass<pvtest::RecordingProviderAdapter<0>>("QJAccessoryTestLocationControllerAdapter");
    fVendor->setServiceReplacementMap({{"QJLocationController", "QJAccessoryTestLocationController"}},
                                      QJServiceVendor::kMissBehaviorSameName);
    make();
    Heard heard;
    listen(heard);
    // The test depends on the vendor handing out the instance the provider registered with. The
    // cast gives null for another class, hence the ASSERT before it is used.
    auto controller = std::dynamic_pointer_cast<pvtest::RecordingProviderAdapter<0>>(
        fVendor->getServiceWithName("QJLocationController"));
    ASSERT_TRUE(controller);
    controller->publish(kNotificationLocationUnfiltered, fix(kQJLocationTypeWifi, false, 47.25));
    controller->publish(kNotificationLocationUnfiltered, fix(kQJLocationTypeAccessory, false, 47.5));
    pvtest::drain();
    QJDaemonLocation kept;
    onSilo([&] {
        ASSERT_TRUE(fProvider->lastFixOfType(kQJLocationTypeWifi, kept));
        EXPECT_EQ(+kept.coordinate.latitude, 47.25);
        EXPECT_FALSE(fProvider->lastFixOfType(kQJLocationTypeAccessory, kept));
    });
    // The clients go while heard and the controller still exist.
    stopListening();
}

// Three stages: with the setting off no file appears, with it on a private regular file exists
// while a client listens, and with a link in its place the provider starts without the file.
TEST_F(AccessoryProviderTest, NmeaPipeIsPrivateBelowTheRootAndOnlyWhileRunning) {
    const std::string path = QJAccessoryLocationProvider::nmeaPipePath();
    {
        make();
        Heard heard;
        listen(heard);
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "off by default: no file";
        stopListening();
        // The provider is destroyed so that the next make() builds one after the setting has
        // changed.
        onSilo([&] { fProvider->shutdown(); });
        onSilo([&] { fProvider.reset(); });
    }
    QJDaemonSettings::instance()->set("GraniteNmeaPipeEnabled", true);
    make();
    Heard heard;
    listen(heard);
    int fd = -1;
    onSilo([&] { fd = fProvider->nmeaPipeDescriptor(); });
    ASSERT_GE(fd, 0);
    struct stat st {};
    // lstat does not follow links, so S_ISREG speaks of the path itself. Despite its name the pipe
    // is a regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Cutting the path at its last slash gives the directory, which must be open to the owner
    // alone.
    ASSERT_EQ(lstat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // rfind with position 0 tries only the start of the string, so a result of 0 means that the
    // path begins with the root.
    EXPECT_EQ(path.rfind(fRoot.path(), 0), 0u) << "below the root";
    stopListening();
    onSilo([&] { fd = fProvider->nmeaPipeDescriptor(); });
    // Stopping closes the descriptor but leaves the file on disk: the unlink below has to succeed.
    EXPECT_EQ(fd, -1) << "closed at stop";

    // A link in the pipe's place is never followed: the start goes on without the pipe.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The target does not exist beforehand, so an open that followed the link and created the file
    // would be visible.
    const std::string target = fRoot.path("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // A new first client starts the same provider again, this time with the link in place.
    listen(heard);
    onSilo([&] { fd = fProvider->nmeaPipeDescriptor(); });
    EXPECT_EQ(fd, -1);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was not created";
}

TEST_F(AccessoryProviderTest, ANewReferenceTimeIsAskedOfTheTimeManager) {
    pvsim::TimeService::reset();
    QJTimeManagerAdapter::registerServiceClass();
    make();
    pvtest::LogCapture log;
    // The outcome is read from the log, where a missing warning counts as success. Clearing the
    // log first keeps an earlier call's warning out of the answer.
    auto referenceTime = [&] {
        log.clear();
        onSilo([&] { fProvider->onTimeNotification(QJTimeManager_Type::kNotificationReferenceTime); });
        return !log.contains("#Warning no reference time available, not sending reference time");
    };
    pvsim::TimeService::clearReferenceTime();
    EXPECT_FALSE(referenceTime());
    pvsim::TimeService::setReferenceTime(800000000.0, 0.5, 1.0);
    EXPECT_TRUE(referenceTime()) << "the time manager answers the service's reference time";
    // The provider goes before the time manager is reset, and TearDown then finds a null pointer
    // and skips its own shutdown.
    onSilo([&] { fProvider->shutdown(); });
    onSilo([&] { fProvider.reset(); });
    fVendor->retireAllServices();
    pvtest::drain();
    QJTimeManager::resetForTesting();
    pvsim::TimeService::reset();
}

TEST_F(AccessoryProviderTest, NoAccessoryIsEverConnected) {
    make();
    onSilo([&] { EXPECT_FALSE(fProvider->isAccessoryConnected()); });
    QJAccessoryLocationProviderAdapter adapter;
    // Starts as true so that the final check fails if the reply never runs. There is no drain, so
    // the reply has to come before the fetch returns.
    bool answered = true;
    adapter.fetchIsAccessoryConnectedWithReply([&](bool connected) { answered = connected; });
    EXPECT_FALSE(answered);
}

} // namespace

// The location-services switch as the client manager itself publishes it: off clears the screener's
// fixes, on leaves them.
TEST_F(AccessoryProviderTest, TheClientManagersSwitchResetsTheScreener) {
    // The switch is stored as on before the client manager is registered, which makes the first
    // pass of the loop a write without a change.
    PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(true), "com.veltrix.vantaged",
                            "mobile");
    PVPreferences::synchronize("com.veltrix.vantaged", "mobile");
    QJClientManagerAdapter::registerServiceClass();
    // The client manager is mapped to itself, so the test runs against the real one.
    fVendor->setServiceReplacementMap({{"QJClientManager", "QJClientManager"}},
                                      QJServiceVendor::kMissBehaviorUnsupported);
    QJDaemonSettings::instance()->set("EnableAccessoryNMEAScreening", true);
    auto& provider = make();
    auto screenerHasGnss = [&] {
        bool has = false;
        onSilo([&] { has = !provider.screener().gnssReference().isEmpty(); });
        return has;
    };
    // On, off, on: the fix must survive the first pass, vanish in the second and survive the
    // third. It is fed again in each pass because the off pass leaves the reference empty.
    for (bool enabled : {true, false, true}) {
        SCOPED_TRACE(enabled);
        hear(kNotificationLocationUnfiltered, fix(kQJLocationTypeGPS, false, 46.25));
        ASSERT_TRUE(screenerHasGnss());
        PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(enabled),
                                "com.veltrix.vantaged", "mobile");
        PVPreferences::synchronize("com.veltrix.vantaged", "mobile");
        // The changed preference reaches the provider through the client manager's notification,
        // which is delivered during this drain.
        pvtest::drain();
        EXPECT_EQ(screenerHasGnss(), enabled);
    }
    PVPreferences::setValue("LocationServicesEnabledIn8.0", PVBoolean::create(true), "com.veltrix.vantaged",
                            "mobile");
    PVPreferences::synchronize("com.veltrix.vantaged", "mobile");
}
