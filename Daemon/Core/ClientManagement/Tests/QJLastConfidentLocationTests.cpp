/*
 * Runs QJLastConfidentLocation against a virtual clock and pins down which fixes it remembers, how
 * long it hands them out and how often it announces them. Fixes enter through onNewLocations, or
 * through update where the replacement rule is tested alone, and come back through
 * getLastConfidentLocation. That lookup changes state: it discards a fix that lies in the future,
 * and a successful one resets the announcement count, so its place in a test matters. Location
 * services have to be set before a component is built, because construction decides whether it
 * starts enabled.
 */
#include "Daemon/Core/ClientManagement/QJLastConfidentLocation.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace QJLocationProvider_Type;

namespace {

// Records announcements in order. One instance serves all components built in a test, so what is
// heard adds up across calls to make().
struct Announcements : QJLastConfidentLocation::INotifier {
    std::vector<QJDaemonLocation> heard;
    void lastConfidentLocationNotification(QJDaemonLocation location) override { heard.push_back(location); }
};

class QJLastConfidentLocationTests : public pvtest::VirtualClockTest {
protected:
    // Must run before make(): a component built while services are off starts disabled and takes
    // no fixes.
    void SetUp() override { QJCommonSetLocationServicesForced(true); }
    void TearDown() override { QJCommonSetLocationServicesForced(false); }

    // The component gets a plain pointer to fAnnouncements, so it must not outlive the fixture.
    // Tests keep it in a local, which is destroyed first.
    std::unique_ptr<QJLastConfidentLocation> make() {
        return std::make_unique<QJLastConfidentLocation>(fUniverse, &fAnnouncements);
    }
    // A fix age seconds old (negative: in the future).
    QJDaemonLocation fix(double accuracy, double age = 0, double latitude = 47) const {
        QJDaemonLocation l;
        l.coordinate = {latitude, 8};
        l.rawCoordinate = {latitude, 8};
        l.horizontalAccuracy = accuracy;
        // The age is fixed against the clock at the moment of the call, so advancing the clock
        // afterwards makes the fix older.
        l.timestamp = clock.absoluteTime() - age;
        return l;
    }
    // Fills only the single location, so it has to be sent with kNotificationLocation; batch()
    // goes with kNotificationWifiLocationBatched.
    static NotificationData single(const QJDaemonLocation& l) {
        NotificationData d;
        d.location = l;
        return d;
    }
    // The order of the vector matters: the component reads from the back, so tests list the newest
    // fix last.
    static NotificationData batch(const std::vector<QJDaemonLocation>& fixes) {
        NotificationData d;
        d.batchedLocations = std::make_shared<QJBatchedLocations>(fixes);
        return d;
    }
    static double remembered(QJLastConfidentLocation& lcl) {
        QJDaemonLocation out;
        // The unary plus yields a plain value instead of a reference to the field.
        return lcl.getLastConfidentLocation(out) ? +out.horizontalAccuracy : -1;
    }

    // Members are built in declaration order, so the root exists before the universe and is
    // destroyed after it.
    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(
        QJDispatchSilo::create("LastConfidentLocationSilo"), QJServiceVendor::create());
    Announcements fAnnouncements;
};

} // namespace

TEST_F(QJLastConfidentLocationTests, Qualification) {
    pvtest::LogCapture log;
    // Both coordinates are checked, each with its own message. A null message means that no log
    // text is expected of that row, as with the rows that fail on accuracy alone. The accuracy
    // range includes both ends, 0 and 100, and null island has a small tolerance: a longitude of
    // 5e-8 still counts as zero.
    struct Case {
        const char* name;
        double accuracy, latitude, longitude, rawLatitude, rawLongitude;
        bool qualified;
        const char* message;
    } cases[] = {
        {"100 m", 100, 47, 8, 47, 8, true, nullptr},
        {"100.1 m", 100.1, 47, 8, 47, 8, false, nullptr},
        {"0 m", 0, 47, 8, 47, 8, true, nullptr},
        {"no accuracy", -1, 47, 8, 47, 8, false, nullptr},
        {"latitude 91", 10, 91, 8, 47, 8, false, "Skipping new location with invalid coordinate"},
        {"raw longitude 181", 10, 47, 8, 47, 181, false, "Skipping new location with invalid rawCoordinate"},
        {"null island", 10, 0, 5e-8, 47, 8, false, "Skipping new location with coordinate in null-island"},
        {"raw null island", 10, 47, 8, 0, 0, false,
         "Skipping new location with rawCoordinate in null-island"},
    };
    for (const Case& c : cases) {
        QJDaemonLocation l = fix(c.accuracy);
        l.coordinate = {c.latitude, c.longitude};
        l.rawCoordinate = {c.rawLatitude, c.rawLongitude};
        // Without this, a message left by an earlier row could satisfy the check for this one.
        log.clear();
        EXPECT_EQ(QJLastConfidentLocation::isQualifiedAsConfident(l), c.qualified) << c.name;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.name;
        }
    }
    // 0 m is taken but never valid for a lookup.
    auto lcl = make();
    lcl->onNewLocations(kNotificationLocation, single(fix(0)));
    QJDaemonLocation out;
    EXPECT_FALSE(lcl->getLastConfidentLocation(out));
}

// Remembered: 30 m at t. Each row offers one fix and says whether it replaced it.
TEST_F(QJLastConfidentLocationTests, ThePreviousFixIsPreferredWithin65MetresAnd10Seconds) {
    // Both limits are exclusive. A remembered fix is protected only below 65 m and for less than
    // 10 s: at 9.9 s a 65 m fix is refused, at 10 s even 80 m gets in, and a remembered 65 m fix
    // gives way after 1 s. Inside the window a single fix of 40 m replaces 30 m although it is
    // worse, while a batched one is refused even at 20 m. An older fix loses however accurate it
    // is.
    struct Case {
        const char* name;
        double rememberedAccuracy, accuracy, after;
        bool fromBatch, stored;
    } cases[] = {
        {"80 m 5 s later", 30, 80, 5, false, false},
        {"40 m 5 s later", 30, 40, 5, false, true},
        {"80 m 10 s later", 30, 80, 10, false, true},
        {"65 m 9.9 s later", 30, 65, 9.9, false, false},
        {"batch 20 m 5 s later", 30, 20, 5, true, false},
        {"batch 20 m 10 s later", 30, 20, 10, true, true},
        {"older than the remembered one", 30, 5, -1, false, false},
        {"80 m 1 s after a 70 m fix", 70, 80, 1, false, true},
        {"batch 1 s after a 65 m fix", 65, 90, 1, true, true},
    };
    for (const Case& c : cases) {
        auto lcl = make();
        // Starting 100 s back keeps t + 10 in the past and well under the 1800 s limit, so the
        // lookup in remembered() does not drop the fix for its age.
        const double t = clock.absoluteTime() - 100;
        QJDaemonLocation first = fix(c.rememberedAccuracy);
        first.timestamp = t;
        ASSERT_TRUE(lcl->update(first, false)) << c.name;
        QJDaemonLocation next = fix(c.accuracy);
        next.timestamp = t + c.after;
        EXPECT_EQ(lcl->update(next, c.fromBatch), c.stored) << c.name;
        EXPECT_EQ(remembered(*lcl), c.stored ? c.accuracy : c.rememberedAccuracy) << c.name;
    }
}

TEST_F(QJLastConfidentLocationTests, BatchesAreWalkedFromTheNewestEntry) {
    // The 50 m entry wins although 10 m and 20 m are in the same batch: being newest and within
    // 100 m is enough.
    auto lcl = make();
    // The last entry is accepted: the earlier ones are not looked at.
    lcl->onNewLocations(kNotificationWifiLocationBatched, batch({fix(10, 20), fix(20, 10), fix(50, 5)}));
    EXPECT_EQ(remembered(*lcl), 50);
    // The newest is not confident: the walk goes on to the one before.
    auto second = make();
    // 500 m is over the 100 m limit, so the 30 m entry is taken and the walk stops short of the 10
    // m one.
    second->onNewLocations(kNotificationWifiLocationBatched, batch({fix(10, 20), fix(30, 10), fix(500, 5)}));
    EXPECT_EQ(remembered(*second), 30);
}

TEST_F(QJLastConfidentLocationTests, UsableFor1800Seconds) {
    pvtest::LogCapture log;
    auto lcl = make();
    lcl->onNewLocations(kNotificationLocation, single(fix(20)));
    // The limit itself is already too old: at 1799 s the fix is returned, at exactly 1800 s it is
    // refused.
    clock.advance(1799);
    EXPECT_EQ(remembered(*lcl), 20);
    clock.advance(1);
    EXPECT_EQ(remembered(*lcl), -1);
    EXPECT_TRUE(log.contains("Last confident location too old, maxAge = 1800.0"));
}

TEST_F(QJLastConfidentLocationTests, AFixInTheFutureIsDropped) {
    pvtest::LogCapture log;
    auto lcl = make();
    lcl->onNewLocations(kNotificationLocation, single(fix(20)));
    clock.setAbsoluteTime(clock.absoluteTime() - 60); // the clock went back
    EXPECT_EQ(remembered(*lcl), -1);
    EXPECT_TRUE(log.contains("#Warning Last confident location is in future"));
    // The fix would now be 60 s old and usable again, so -1 shows that the earlier lookup erased
    // it.
    clock.setAbsoluteTime(clock.absoluteTime() + 120);
    EXPECT_EQ(remembered(*lcl), -1) << "it was forgotten, not just hidden";
}

// At most two announcements after each reset of the count: enabling resets it to 0, a lookup to 1.
TEST_F(QJLastConfidentLocationTests, AtMostTwoAnnouncements) {
    auto lcl = make();
    lcl->onNewLocations(kNotificationLocation, single(fix(20)));
    EXPECT_TRUE(fAnnouncements.heard.empty()) << "single fixes are not announced";
    // A 500 m batch is not stored, but its arrival still prompts an announcement of the remembered
    // 20 m fix. The first two of the four are heard and the rest are held back by the count.
    for (int i = 0; i < 4; ++i)
        lcl->onNewLocations(kNotificationWifiLocationBatched, batch({fix(500)}));
    EXPECT_EQ(fAnnouncements.heard.size(), 2u);
    EXPECT_EQ(+fAnnouncements.heard[0].horizontalAccuracy, 20);
    QJDaemonLocation out;
    // The lookup sets the count to 1, so of the two calls below only the first is heard, making 3.
    EXPECT_TRUE(lcl->getLastConfidentLocation(out));
    lcl->notifyConfidentLocationIfNecessary();
    lcl->notifyConfidentLocationIfNecessary();
    EXPECT_EQ(fAnnouncements.heard.size(), 3u) << "a lookup leaves one more";
    // Enabling resets the count and announces once itself. The next call is the second
    // announcement and the last one is suppressed: 3 + 2 = 5.
    lcl->enable();
    lcl->notifyConfidentLocationIfNecessary();
    lcl->notifyConfidentLocationIfNecessary();
    EXPECT_EQ(fAnnouncements.heard.size(), 5u) << "enabling starts again from none";
}

TEST_F(QJLastConfidentLocationTests, LocationServicesSwitch) {
    auto lcl = make();
    EXPECT_TRUE(lcl->isEnabled());
    lcl->onNewLocations(kNotificationLocation, single(fix(20)));
    lcl->disable();
    EXPECT_EQ(remembered(*lcl), -1) << "disabling clears";
    // While disabled, both kinds of notification and a direct request to announce have no effect.
    // Enabling would announce a stored fix, so the silence after enable() shows that none was
    // kept.
    lcl->onNewLocations(kNotificationLocation, single(fix(30)));
    lcl->onNewLocations(kNotificationWifiLocationBatched, batch({fix(30)}));
    lcl->notifyConfidentLocationIfNecessary();
    EXPECT_TRUE(fAnnouncements.heard.empty());
    lcl->enable();
    EXPECT_TRUE(fAnnouncements.heard.empty()) << "nothing was taken meanwhile";
    lcl->onNewLocations(kNotificationLocation, single(fix(30)));
    EXPECT_EQ(remembered(*lcl), 30);

    QJCommonSetLocationServicesForced(false);
    EXPECT_FALSE(make()->isEnabled()) << "services off at construction";
}

// Enabled at construction exactly when location services are on (1): off (0) and unavailable at the
// carrier (2) alike leave it disabled. A fresh component remembers nothing, so enabling it announces
// nothing, yet counts the attempt; each enabling starts the count again.
TEST_F(QJLastConfidentLocationTests, SetUp) {
    // The last row has services forced on and still expects a disabled component: the carrier's
    // setting wins over the forced switch.
    struct Case {
        const char* name;
        bool forced, carrierAvailable, enabled;
    } cases[] = {
        {"on (1)", true, true, true},
        {"off (0)", false, true, false},
        {"unavailable (2)", true, false, false},
    };
    for (const Case& c : cases) {
        QJCommonSetLocationServicesForced(c.forced);
        PVPreferences::setValue("LocationServicesAvailable", PVBoolean::create(c.carrierAvailable),
                                "com.veltrix.carrier", "mobile");
        EXPECT_EQ(make()->isEnabled(), c.enabled) << c.name;
    }
    // The last row left the carrier value at false, which would make the component built below
    // start disabled.
    PVPreferences::setValue("LocationServicesAvailable", nullptr, "com.veltrix.carrier", "mobile");
    QJCommonSetLocationServicesForced(true);

    auto lcl = make();
    EXPECT_EQ(lcl->notificationCount(), 0u);
    lcl->enable();
    EXPECT_TRUE(fAnnouncements.heard.empty()) << "nothing to announce yet";
    EXPECT_EQ(lcl->notificationCount(), 1u);
    lcl->onNewLocations(kNotificationLocation, single(fix(20)));
    // Each call sets the count to 0 and then announces the 20 m fix, bringing it to 1. Three calls
    // therefore give three announcements and still end at 1.
    for (int i = 0; i < 3; ++i)
        lcl->enable();
    EXPECT_EQ(fAnnouncements.heard.size(), 3u) << "each enabling may announce once more";
    EXPECT_EQ(lcl->notificationCount(), 1u);
}

TEST_F(QJLastConfidentLocationTests, OtherNotificationsAreLogged) {
    pvtest::LogCapture log;
    auto lcl = make();
    // The log prints enum values as numbers, here 11 and further down 1 for kActive, so
    // renumbering either enum means changing the expected text.
    lcl->onNewLocations(kNotificationActive, NotificationData{});
    EXPECT_TRUE(log.contains("Received unknown notification 11"));
    QJCachedLocationController_Type::NotificationData state;
    state.state = QJCachedLocationController_Type::kActive;
    lcl->onCachedLocationControllerNotification(
        0, QJCachedLocationController_Type::kNotificationCachedLocationControllerStateUpdate, state);
    EXPECT_TRUE(
        log.contains("Received a kNotificationCachedLocationControllerStateUpdate notification, state, 1"));
}

// A fix whose accuracy or time stamp is not a number is not between 0 and 100 m, nor within 30 minutes
// of anything: it is never remembered as confident, and never handed to a new client.
TEST_F(QJLastConfidentLocationTests, AFixWithoutNumbersIsNeverConfident) {
    // Comparisons with NaN are false, so a check that only rejects values below 0 or above 100
    // would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double accuracy, timestamp;
    } cases[] = {
        {"accuracy NaN", nan, 0},
        {"time stamp NaN", 20, nan},
        {"time stamp infinite", 20, inf},
        {"time stamp minus infinity", 20, -inf},
    };
    for (const Case& c : cases) {
        auto lcl = make();
        QJDaemonLocation l = fix(c.accuracy);
        // A timestamp of 0 in the table means "keep the current time from fix()". NaN compares
        // unequal to 0, so it is still assigned.
        if (c.timestamp != 0)
            l.timestamp = c.timestamp;
        lcl->onNewLocations(kNotificationLocation, single(l));
        // The batch also prompts an announcement, so the empty list below covers that way out as
        // well as the lookup.
        lcl->onNewLocations(kNotificationWifiLocationBatched, batch({l}));
        QJDaemonLocation out;
        EXPECT_FALSE(lcl->getLastConfidentLocation(out)) << c.name;
        EXPECT_TRUE(fAnnouncements.heard.empty()) << c.name;
        // EXPECT_TRUE does not stop the test, so clearing keeps a failure in one row from spilling
        // into the next.
        fAnnouncements.heard.clear();
        // A sound fix afterwards is taken as ever.
        lcl->onNewLocations(kNotificationLocation, single(fix(30)));
        // A bad time stamp that had been kept could block later fixes: next to plus infinity, any
        // real time looks older.
        EXPECT_EQ(remembered(*lcl), 30) << c.name;
    }
}
