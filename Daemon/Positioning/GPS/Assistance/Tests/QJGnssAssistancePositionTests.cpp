/*
 * Drives a position assistance feeder on a virtual clock and checks which positions it hands to
 * the GNSS engine, which it holds back, and with what accuracy, confidence and type. Positions
 * enter through notification helpers or by calling the feeder's rules directly. A handed-over
 * record lands in one shared vector, and log lines tell why a position was refused when that
 * vector stays unchanged. Two tests use a feeder on a universe with real services instead; its
 * calls run on the silo, and queued deliveries have to be drained before anything is checked.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistancePosition.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/AssistanceLog/Tests/AssistanceLogTestSupport.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistant.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gnss_assistance_position_tests {

namespace {

namespace LP = QJLocationProvider_Type;
constexpr double kLat = 37.33, kLon = -122.03;
// Test positions are displaced only along the meridian, so one factor converts metres to degrees
// without a cosine of the latitude: 1000 m is 1000 / 111195, about 0.009 degrees.
constexpr double kMetresPerDegree = 111195.0;

// Members initialise in declaration order and are destroyed in reverse, so the feeder stays last:
// it is built from the universe and its callback writes to the vector.
class AssistancePositionTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("AssistancePositionTestsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::vector<QJGnssPositionAssistanceData> fed;
    std::unique_ptr<QJGnssAssistancePosition> feeder = make();

    // Each new feeder shares the fixture's universe and appends to the same vector. A test that
    // replaces the feeder to get fresh state must therefore clear the vector itself if it counts
    // from zero.
    std::unique_ptr<QJGnssAssistancePosition> make() {
        return std::make_unique<QJGnssAssistancePosition>(
            universe, [this](QJGnssPositionAssistanceData d) { fed.push_back(d); },
            [](GNSS::DaemonLocation& out, const GNSS::PerEpochData& e) {
                // Starts from a default location so that fields the epoch does not supply never
                // keep values from the caller's object.
                out = GNSS::DaemonLocation();
                out.location.coordinate.latitude = e.lat;
                out.location.coordinate.longitude = e.lon;
                out.location.horizontalAccuracy = e.hunc;
                out.location.timestamp = e.time.pvTime;
                out.location.type = kQJLocationTypeGPS;
            });
    }
    // Builds a position on the base meridian, a signed number of metres north of the base point,
    // so the distance between two of them is the difference of their offsets. The time stamp is
    // taken at the call: create the position after advancing the clock if it is meant to be newer.
    static GNSS::DaemonLocation at(int32_t type, double northMetres, double hunc, int32_t confidence,
                                   double age = 0) {
        GNSS::DaemonLocation d;
        QJDaemonLocation& l = d.location;
        l.type = type;
        l.coordinate.latitude = kLat + northMetres / kMetresPerDegree;
        l.coordinate.longitude = kLon;
        l.horizontalAccuracy = hunc;
        l.confidence = confidence;
        l.referenceFrame = 1;
        l.timestamp = PVAbsoluteTimeGetCurrent() - age;
        return d;
    }
    static LP::NotificationData data(const GNSS::DaemonLocation& d) {
        LP::NotificationData n;
        n.location = d.location;
        n.locationPrivate = d.locationPrivate;
        return n;
    }
    // On this route a cell position is stored for cross-checks, and a Wi-Fi position that passes
    // them comes out as suitable for tight coupling.
    void unfiltered(const GNSS::DaemonLocation& d) {
        feeder->onLocationNotification(LP::kNotificationLocationUnfiltered, data(d));
    }
    // On this route a Wi-Fi position comes out as a normal reference, which is subject to the ten
    // kilometre rule.
    void filtered(const GNSS::DaemonLocation& d) {
        feeder->onLocationNotification(LP::kNotificationLocationLeech, data(d));
    }
    // Reports a 5 m engine position at the base point. The feeder compares later assistance with
    // it, so a test that wants no engine fix must not call this, or must stop the feeder
    // afterwards.
    void engineFix(double age = 0) {
        GNSS::PerEpochData e;
        e.lat = kLat;
        e.lon = kLon;
        e.hunc = 5;
        e.time.pvTime = PVAbsoluteTimeGetCurrent() - age;
        feeder->feedPerEpoch(e);
    }
    void emergency(bool vesper) {
        // Vesper is set before the emergency state because the registrations are decided on entry;
        // enabling it during the emergency does not make them.
        feeder->setVesperEnabled(vesper);
        feeder->setEmergencyState(1);
    }
    // Hands the record straight to the feeder, without the assistant service, registration or a
    // silo message, so the outcome can be checked as soon as it returns.
    void tepa(double age) {
        feeder->onGpsAssistantNotification(QJGpsAssistant_Type::kNotificationTunnelEndPosition,
                                           QJGpsAssistant_Type::NotificationData::of(endPoint(age)));
    }
    // A tunnel end point of the given age, as the GPS assistant publishes it.
    static QJGpsAssistant_Type::TunnelEndPositionAssistance endPoint(double age = 0) {
        QJGpsAssistant_Type::TunnelEndPositionAssistance r;
        // The end point is stamped in absolute time, the clock its age is subtracted from. The
        // tunnel record further down uses continuous machine time instead; the two must not be
        // swapped.
        r.values[0] = PVAbsoluteTimeGetCurrent() - age;
        r.values[1] = kLat;
        r.values[2] = kLon;
        r.values[3] = 20;
        r.values[4] = 30;
        r.values[5] = 10;
        r.index = 1;
        return r;
    }
    // A feeder on a universe with services (the GPS assistant's among them), made on its silo as the GNSS
    // controller makes it.
    struct Served {
        std::shared_ptr<QJServiceVendor> vendor;
        std::shared_ptr<QJGpsAssistantProtocol> assistant;
        std::unique_ptr<QJGnssAssistancePosition> feeder;
    };
    // Takes things down from the user to the provider: the feeder goes first and on its silo,
    // where it was made, then the proxy, then the services. The final drain lets messages already
    // queued run out before the test ends.
    void retire(Served& served) {
        silo->sync([&] { served.feeder.reset(); });
        served.assistant.reset();
        served.vendor->retireAllServices();
        pvtest::drain();
    }
    Served makeServed() {
        // The service class is registered before the vendor is asked for the proxy by name.
        QJGpsAssistantAdapter::registerServiceClass();
        Served served{QJServiceVendor::create(), nullptr, nullptr};
        auto shared = std::make_shared<QJIntersiloUniverse>(silo, served.vendor);
        served.assistant = served.vendor->proxyForService<QJGpsAssistantProtocol>("QJGpsAssistant");
        silo->sync([&] {
            // This feeder writes to the same vector as the fixture's own, but gets no epoch
            // converter, so tests using it give it no engine fixes.
            served.feeder = std::make_unique<QJGnssAssistancePosition>(
                shared, [this](QJGnssPositionAssistanceData d) { fed.push_back(d); });
        });
        return served;
    }
    void TearDown() override {
        // The feeder goes while the universe and the vector its callback refers to still exist.
        // The settings instance is shared between tests, so keys are removed rather than left for
        // the next one.
        feeder.reset();
        for (const char* key : {"GpsUseDefaultLocationInFarStartTest", "GpsPositionInjectionEnable"})
            QJDaemonSettings::instance()->remove(key);
    }
};

// ---- the router ----

TEST_F(AssistancePositionTests, AnUnfilteredCellPositionIsStoredButNotFed) {
    feeder->start();
    unfiltered(at(kQJLocationTypeCell, 0, 800, 70));
    EXPECT_TRUE(fed.empty());
    // Holding the position back is not the same as dropping it: the stored cell position is what
    // later Wi-Fi positions are verified against.
    EXPECT_TRUE(feeder->storedCellLocation().isValid());
    EXPECT_TRUE(log.contains("#GnssAssistancePosition Not feeding location,type,6"));
}

// The same spot is tried twice while airborne: refused in normal operation, then accepted in an
// emergency with Vesper. The cell position in between is 100 m away with 1000 m accuracy, so the
// cell check cannot be what decides the second attempt.
TEST_F(AssistancePositionTests, AirborneWifiIsIgnoredOutsideAnEmergencyOnly) {
    feeder->start();
    feeder->feedAirborneActivity(true);
    unfiltered(at(kQJLocationTypeWifi, 0, 30, 70));
    EXPECT_TRUE(fed.empty());
    EXPECT_TRUE(log.contains("Ignoring wifi location assistance in tunnel or airborne"));
    unfiltered(at(kQJLocationTypeCell, 100, 1000, 70)); // a cell position to verify against
    emergency(true);
    unfiltered(at(kQJLocationTypeWifi, 0, 30, 80));
    // The size is asserted, not just expected, so that the test ends here instead of indexing an
    // empty vector.
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_TRUE(fed[0].tightlyCoupled);
    EXPECT_EQ(fed[0].assistanceType, gnss::kSuitableForTightCoupling);
}

TEST_F(AssistancePositionTests, GpsPositionsFedBackOnlyWhenStaleOrWithoutAnEngineFix) {
    struct Case {
        double age;
        bool engineFix;
        bool fed;
    };
    // With an engine fix a GPS position 5 s old is held back and one 7 s old is fed, so the limit
    // lies between them. Without an engine fix even the 5 s old one is fed.
    for (const Case& c : {Case{5, true, false}, Case{7, true, true}, Case{5, false, true}}) {
        fed.clear();
        feeder = make();
        feeder->start();
        if (c.engineFix)
            engineFix();
        filtered(at(kQJLocationTypeGPS, 0, 10, 90, c.age));
        EXPECT_EQ(fed.size(), c.fed ? 1u : 0u) << c.age << "," << c.engineFix;
    }
    // The log runs on across all three feeders, so the count is the total of the two cases that
    // were fed.
    EXPECT_EQ(log.count("feeding a GPS location back to GPS as assistance"), 2u);
    // After stop the engine fix is forgotten.
    fed.clear();
    feeder = make();
    feeder->start();
    engineFix();
    feeder->stop();
    feeder->start();
    // These are the inputs of the first case, which was held back. It is fed now because the
    // engine fix did not survive the stop.
    filtered(at(kQJLocationTypeGPS, 0, 10, 90, 5));
    EXPECT_EQ(fed.size(), 1u);
}

// Sends two positions a set time apart and counts how many get through. Accessory positions need
// 10 s between them and Wifi2 positions 6 s; 9 s and 5 s let only the first pass.
TEST_F(AssistancePositionTests, AccessoryAndWifi2Throttles) {
    struct Case {
        int32_t type;
        double apart;
        size_t fed;
        bool cpi;
    };
    for (const Case& c : {Case{kQJLocationTypeAccessory, 9, 1, false}, Case{kQJLocationTypeAccessory, 10, 2, false},
                          Case{kQJLocationTypeWifi2, 5, 1, true}, Case{kQJLocationTypeWifi2, 6, 2, true}}) {
        fed.clear();
        feeder = make();
        feeder->start();
        auto send = [&](double north) {
            auto l = at(c.type, north, 30, 75);
            c.cpi ? unfiltered(l) : filtered(l);
        };
        send(0);
        // The second position is built after this step, so its time stamp moves along with the
        // sending time.
        clock.advance(c.apart);
        send(20000); // far enough to be new on the reference path
        EXPECT_EQ(fed.size(), c.fed) << c.type << "," << c.apart;
    }
}

TEST_F(AssistancePositionTests, AStalePositionGetsWideUncertainties) {
    feeder->start();
    // At 61 s the position counts as stale: the 50 m and 20 m given here appear in the log as
    // 500.0 and 200.0. It is still fed, only with less weight.
    auto l = at(kQJLocationTypeWifi, 0, 50, 75, 61);
    l.location.altitude = 30;
    l.location.verticalAccuracy = 20;
    filtered(l);
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_TRUE(log.contains("huncOriginal,500.0,vuncOriginal,200.0"));
}

TEST_F(AssistancePositionTests, TunnelEndPoints) {
    feeder->start();
    // An end point 11 s old has timed out, while the one of 1 s below is accepted.
    tepa(11);
    EXPECT_TRUE(log.contains("#GnssAssistancePosition,not feeding TEPA,invalid data or timedout"));
    EXPECT_TRUE(fed.empty());

    emergency(true);
    tepa(1);
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_EQ(fed[0].assistanceType, gnss::kTunnelExit);
    // Accuracy and confidence are checked against values the record does not contain. The
    // confidence of 69 sits just below the 70 from which the cell check applies.
    EXPECT_EQ(double(fed[0].location.horizontalAccuracy), 149.0);
    EXPECT_EQ(int(fed[0].location.confidence), 69);
    // The record was 1 s old, yet it is handed over with age 0.
    EXPECT_EQ(fed[0].age, 0);

    // A fresh engine fix makes the 149 m accuracy too coarse.
    clock.advance(1);
    // An engine fix 5 s old still counts as fresh, so the count stays at one although the new end
    // point itself is only 1 s old.
    engineFix(5);
    tepa(1);
    EXPECT_EQ(fed.size(), 1u);
}

// The GPS assistant service of a vendor, as the daemon runs it: its tunnel records and tunnel end points
// reach a feeder built on that vendor while the feeder runs, and no longer once it has stopped.
TEST_F(AssistancePositionTests, TheGpsAssistantsRecordsReachARunningFeeder) {
    Served made = makeServed();
    std::shared_ptr<QJGpsAssistantProtocol>& assistant = made.assistant;
    std::unique_ptr<QJGnssAssistancePosition>& served = made.feeder;
    ASSERT_NE(assistant, nullptr);
    // The first drain lets a pending registration or unregistration reach the assistant before it
    // publishes; the second lets the delivery reach the feeder.
    auto publishEndPoint = [&] {
        pvtest::drain();
        assistant->setTunnelEndPointPositionAssistance(endPoint());
        pvtest::drain();
    };
    publishEndPoint(); // not running: not registered
    EXPECT_TRUE(fed.empty());
    silo->sync([&] { served->start(); });
    pvtest::drain();
    publishEndPoint();
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_EQ(fed[0].assistanceType, gnss::kTunnelExit);

    // A tunnel record keeps Wi-Fi positions out for a while.
    QJGpsAssistant_Type::TunnelBridgeAssistance tunnel;
    // This record takes continuous machine time, and its coordinates begin at slot 2, not at slot
    // 1 as in the end point.
    tunnel.values[0] = QJCommonGetMachContinuousTimeSeconds();
    tunnel.values[2] = kLat;
    tunnel.values[3] = kLon;
    tunnel.inTunnel = true;
    assistant->setTunnelBridgeAssistance(tunnel);
    pvtest::drain();
    silo->sync([&] {
        // The position is fresh and 500 m from the tunnel record. The log line is checked as well,
        // because the unchanged count alone would not tell the tunnel rule from the ten kilometre
        // rule.
        served->onLocationNotification(LP::kNotificationLocationLeech, data(at(kQJLocationTypeWifi, 500, 40, 75)));
    });
    EXPECT_TRUE(log.contains("#GnssAssistancePosition Ignoring wifi location assistance in tunnel or airborne"));
    EXPECT_EQ(fed.size(), 1u);

    silo->sync([&] { served->stop(); });
    pvtest::drain();
    // The next end point is stamped 30 s after the one already fed, so it is a new record and not
    // a repeat; what keeps it out is the stop.
    clock.advance(30);
    publishEndPoint();
    EXPECT_EQ(fed.size(), 1u);
    retire(made);
}

// The GPS assistant's deliveries come as messages on the feeder's silo: one published before the
// feeder's stop reached the assistant is still on its way after the stop and must not be handed over to
// a stopped engine, nor count as the last position fed for the next session.
TEST_F(AssistancePositionTests, ATunnelEndPointDeliveredAfterTheStopIsNotFed) {
    Served made = makeServed();
    std::shared_ptr<QJGpsAssistantProtocol>& assistant = made.assistant;
    std::unique_ptr<QJGnssAssistancePosition>& served = made.feeder;
    ASSERT_NE(assistant, nullptr);
    silo->sync([&] { served->start(); });
    pvtest::drain();
    // The record leaves before the stop's unregistration, so the assistant publishes it to the feeder.
    silo->sync([&] {
        // Both calls sit in one silo block, so the delivery, itself a message on that silo, cannot
        // run until the stop has returned.
        assistant->setTunnelEndPointPositionAssistance(endPoint());
        served->stop();
    });
    // The queued delivery runs here and meets a stopped feeder.
    pvtest::drain();
    EXPECT_TRUE(fed.empty());
    EXPECT_TRUE(log.contains("#GnssAssistancePosition, not running, dropping a late notification,5"));
    // So is a late unfiltered Wi-Fi fix, which the next session's first fix would not be judged against.
    silo->sync([&] {
        served->onLocationNotification(LP::kNotificationLocationUnfiltered,
                                       data(at(kQJLocationTypeWifi, 0, 40, 75)));
    });
    EXPECT_TRUE(fed.empty());
    EXPECT_TRUE(log.contains("#GnssAssistancePosition, not running, dropping a late notification,10"));
    retire(made);
}

TEST_F(AssistancePositionTests, StartWithoutACachedReference) {
    feeder->start();
    EXPECT_TRUE(log.contains("#GnssAssistancePosition, cached reference location not available"));
    EXPECT_TRUE(fed.empty());
    // A reference seen while stopped is cached and handed over on the next start.
    feeder->stop();
    // A stopped feeder refuses to hand over but remembers: this position is the one the following
    // start feeds.
    filtered(at(kQJLocationTypeWifi, 0, 40, 75));
    EXPECT_TRUE(fed.empty());
    EXPECT_TRUE(log.contains("Position assistance engine not running, caching location"));
    feeder->start();
    EXPECT_EQ(fed.size(), 1u);
    EXPECT_EQ(fed[0].assistanceType, gnss::kNormalReference);
}

TEST_F(AssistancePositionTests, VesperMetricsFollowTheConfidenceHandedOver) {
    feeder->start();
    // Reasons add up as bits. A distance of 30 km raises none for the cell, whereas the 45 km used
    // below does.
    unfiltered(at(kQJLocationTypeCell, 30000, 1000, 70)); // 30 km: the cell check passes
    emergency(true);
    unfiltered(at(kQJLocationTypeWifi, 0, 30, 80));
    ASSERT_EQ(fed.size(), 1u);
    auto metrics = feeder->getVesperMTXData();
    EXPECT_TRUE(metrics.isInfoValid);
    EXPECT_TRUE(metrics.wasLastVesperInjected);
    EXPECT_TRUE(metrics.wasVesperInjected);

    // 45 km from the cell without a LAC position: the confidence becomes 69, handed over all the same.
    feeder->setEmergencyState(0);
    feeder->stop();
    feeder->start();
    unfiltered(at(kQJLocationTypeCell, 45000, 1000, 70));
    emergency(true);
    clock.advance(7);
    // Place and confidence equal those of the first round; only the cell has moved. The fall from
    // 80 to 69 therefore comes from the cell check, with no LAC position to make up for it.
    unfiltered(at(kQJLocationTypeWifi, 0, 30, 80));
    ASSERT_EQ(fed.size(), 2u);
    EXPECT_EQ(int(fed[1].location.confidence), 69);
    metrics = feeder->getVesperMTXData();
    EXPECT_FALSE(metrics.wasLastVesperInjected);
    // The 2 stands for the absent LAC position and the 64 for the excessive cell distance. With a
    // LAC position stored, the same 45 km gives 64 alone.
    EXPECT_EQ(metrics.vesperRejectReason, 2u + 64u);
}

TEST_F(AssistancePositionTests, EmergencyRegistrationsNeedVesperAtEntry) {
    emergency(false);
    EXPECT_FALSE(feeder->emergencyRegistrationsMade());
    // Too late for this emergency: the state has to return to 0 and be entered again before the
    // registrations are made.
    feeder->setVesperEnabled(true);
    EXPECT_FALSE(feeder->emergencyRegistrationsMade());
    feeder->setEmergencyState(0);
    feeder->setEmergencyState(2);
    EXPECT_TRUE(feeder->emergencyRegistrationsMade());
    feeder->setEmergencyState(0);
    EXPECT_FALSE(feeder->emergencyRegistrationsMade());
    // In an emergency without Vesper both feeds are blocked.
    feeder->setVesperEnabled(false);
    feeder->start();
    emergency(false);
    filtered(at(kQJLocationTypeWifi, 0, 40, 75));
    EXPECT_TRUE(fed.empty());
}

// ---- the selection rules ----

TEST_F(AssistancePositionTests, Novelty) {
    auto last = at(kQJLocationTypeWifi, 0, 30, 70).location;
    // Makes the candidate 3 s newer than the last position, which shows that a later time stamp
    // alone does not count as new.
    clock.advance(3);
    // Half a metre with unchanged confidence is not new. Raising the confidence from 70 to 75 or
    // moving 2 m is enough, and anything is new against an invalid last position.
    auto near = at(kQJLocationTypeWifi, 0.5, 30, 70);
    EXPECT_FALSE(feeder->isNewAssistanceLocation(near, last));
    near.location.confidence = 75;
    EXPECT_TRUE(feeder->isNewAssistanceLocation(near, last));
    EXPECT_TRUE(feeder->isNewAssistanceLocation(at(kQJLocationTypeWifi, 2, 30, 70), last));
    EXPECT_TRUE(feeder->isNewAssistanceLocation(near, QJDaemonLocation()));
}

TEST_F(AssistancePositionTests, CellCrossCheck) {
    EXPECT_EQ(feeder->crossCheckConfidence(at(kQJLocationTypeWifi, 0, 30, 75)), 69); // no cell stored
    EXPECT_TRUE(log.contains("No previous cell location stored"));
    // The feeder has not been started, but the cell position is stored all the same and can serve
    // the checks below.
    feeder->handlePositionAssistance(at(kQJLocationTypeCell, 0, 1000, 60), true);
    // The stored cell position has 1000 m accuracy: at 900 m the confidence of 75 is kept, at 1100
    // m it drops to 69, just under the limit of 70.
    for (auto [metres, confidence] : {std::pair{900.0, 75}, {1100.0, 69}})
        EXPECT_EQ(feeder->crossCheckConfidence(at(kQJLocationTypeWifi, metres, 30, 75)), confidence) << metres;
    EXPECT_EQ(feeder->crossCheckConfidence(at(kQJLocationTypeWifi, 5000, 30, 65)), 65); // below 70: unchecked
}

TEST_F(AssistancePositionTests, EmergencyVerification) {
    struct Case {
        double cellKm, lacKm;
        int32_t confidence, result;
        bool rejected;
        uint32_t reason;
    };
    // At 45 km from the cell, a LAC position within 100 km keeps a confidence of 80, while 160 km
    // lowers it to 69. A confidence of 70 becomes 65 and is rejected with 64 + 8 = 72. With both
    // at 30 km, 70 passes untouched and 64 is refused with -1.
    for (const Case& c : {Case{45, 100, 80, 80, false, 64}, Case{45, 160, 80, 69, false, 64},
                          Case{45, 100, 70, 65, true, 72}, Case{30, 30, 70, 70, false, 0},
                          Case{30, 30, 64, -1, true, 8}}) {
        // The Wi-Fi position is placed so that it lies cellKm from the cell and lacKm from the LAC position.
        feeder = make();
        // Negative offsets put cell and LAC positions south of the Wi-Fi position at the base
        // point, so each distance is simply the number in the case.
        feeder->handlePositionAssistance(at(kQJLocationTypeCell, -c.cellKm * 1000, 1000, 60), true);
        feeder->handlePositionAssistance(at(kQJLocationTypeLAC, -c.lacKm * 1000, 5000, 60), true);
        const auto wifi = at(kQJLocationTypeWifi, 0, 30, c.confidence);
        EXPECT_EQ(feeder->getVerifiedConfidenceForEmergency(wifi.location), c.result) << c.lacKm << "," << c.confidence;
        const auto metrics = feeder->getVesperMTXData();
        EXPECT_EQ(metrics.wasLastVesperRejected, c.rejected);
        EXPECT_EQ(metrics.vesperRejectReason, c.reason);
        // A rejected position is not kept as the last one received.
        EXPECT_EQ(metrics.lastReceivedVesperLocation.isValid(), !c.rejected);
    }
    feeder = make(); // neither cell nor LAC
    // With nothing to verify against, 66 is lowered to 65 and 65 itself is refused. The reason 3
    // joins the bits for an absent cell position (1) and an absent LAC position (2).
    EXPECT_EQ(feeder->getVerifiedConfidenceForEmergency(at(kQJLocationTypeWifi, 0, 30, 66).location), 65);
    EXPECT_EQ(feeder->getVerifiedConfidenceForEmergency(at(kQJLocationTypeWifi, 0, 30, 65).location), -1);
    EXPECT_EQ(feeder->getVesperMTXData().vesperRejectReason, 3u);
}

TEST_F(AssistancePositionTests, CachedVesperRaisesADoubtfulPosition) {
    feeder->setEmergencyState(1);
    // This call has a side effect the next ones rely on: the confident position becomes the cached
    // one.
    EXPECT_EQ(feeder->crossCheckWithCachedVesper(75, at(kQJLocationTypeWifi, 0, 30, 75)), 75);
    EXPECT_EQ(int(feeder->cachedVesperLocation().location.confidence), 75);
    // A doubtful position 100 m from the cached one is raised from 65 to 79. At 1000 m it gets no
    // help, and a refusal of -1 is never raised.
    EXPECT_EQ(feeder->crossCheckWithCachedVesper(65, at(kQJLocationTypeWifi, 100, 30, 65)), 79);
    EXPECT_EQ(feeder->crossCheckWithCachedVesper(65, at(kQJLocationTypeWifi, 1000, 30, 65)), 65);
    EXPECT_EQ(feeder->crossCheckWithCachedVesper(-1, at(kQJLocationTypeWifi, 0, 30, 65)), -1);
    // WiFi2 and GPS positions are not emergency positions.
    EXPECT_EQ(feeder->crossCheckConfidence(at(kQJLocationTypeWifi2, 0, 30, 90)), -1);
    EXPECT_EQ(feeder->crossCheckConfidence(at(kQJLocationTypeGPS, 0, 5, 90)), -1);
    feeder->setEmergencyState(0);
    // A negative accuracy marks the location as invalid: leaving the emergency clears the cache.
    EXPECT_LT(double(feeder->cachedVesperLocation().location.horizontalAccuracy), 0);
}

TEST_F(AssistancePositionTests, ReferenceNeedsTenKilometresOfChange) {
    feeder->start();
    filtered(at(kQJLocationTypeWifi, 0, 40, 75));
    clock.advance(10);
    filtered(at(kQJLocationTypeWifi, 8000, 40, 75));
    EXPECT_EQ(fed.size(), 1u);
    EXPECT_TRUE(log.contains("differ slightly from prev, not sending to GPS"));
    // The distance counts from the last position handed over, not the last one seen. From 0 m this
    // is 11 km and passes; from the withheld 8 km it would be only 3 km.
    filtered(at(kQJLocationTypeWifi, 11000, 40, 75));
    EXPECT_EQ(fed.size(), 2u);
    feeder->stop();
    feeder->start(); // hands over the cached reference at once
    EXPECT_EQ(fed.size(), 3u);
}

TEST_F(AssistancePositionTests, FastUsersLoseTightCoupling) {
    // Repeated samples at 14 m/s give the feeder enough history to treat the user as fast. Because
    // it is not running, they add speeds without adding to the vector.
    for (int i = 0; i < 20; ++i) {
        auto l = at(kQJLocationTypeNMEA, 0, 30, 75);
        l.location.speed = 14;
        l.location.speedAccuracy = 1;
        feeder->handlePositionAssistance(l, false); // builds the speed history (cached, not running)
    }
    EXPECT_EQ(feeder->recentSpeedCount(), 20u);
    QJGnssPositionAssistanceData r;
    r.location = at(kQJLocationTypeWifi, 0, 30, 75).location;
    r.tightlyCoupled = true;
    r.age = 0;
    feeder->feedPositionAssistance(r);
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_FALSE(fed[0].tightlyCoupled);
    // U = 1.5 x 14 = 21 m/s over T = 0.65 s.
    const double propagated = std::sqrt(30.0 * 30 + (21 * 0.65) * (21 * 0.65));
    EXPECT_NEAR(fed[0].location.horizontalAccuracy, propagated + 25 / 1.7308183826022818, 1e-6);
}

TEST_F(AssistancePositionTests, PropagationOverTheAge) {
    QJGnssPositionAssistanceData r;
    r.location = at(kQJLocationTypeWifi, 0, 30, 75).location;
    r.age = 4;
    feeder->feedPositionAssistance(r);
    ASSERT_EQ(fed.size(), 1u);
    // Without a speed history 13.4112 m/s is used, over the age of 4 s plus 0.65 s. That is about
    // 62.4 m, or 69.2 m with the initial 30 m, and roughly 83.6 m after the added term.
    const double propagated = std::sqrt(30.0 * 30 + (13.4112 * 4.65) * (13.4112 * 4.65));
    EXPECT_NEAR(propagated, 69.2, 0.05);
    EXPECT_NEAR(fed[0].location.horizontalAccuracy, propagated + 25 / 1.7308183826022818, 1e-6);
    EXPECT_EQ(fed[0].age, 4);
    // Without an altitude the record goes out at 0 with 3000 m, propagated like any other.
    EXPECT_EQ(double(fed[0].location.altitude), 0);
    EXPECT_GT(double(fed[0].location.verticalAccuracy), 3000);
}

TEST_F(AssistancePositionTests, AltitudeAssistance) {
    // An altitude of 9000 is out of range; the result is marked invalid and falls back to 0 with
    // an uncertainty of 3000.
    auto bad = feeder->computeAltitudeAssistance(kLat, kLon, 9000, 10);
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.altitude, 0);
    EXPECT_EQ(bad.uncertainty, 3000);
    EXPECT_TRUE(log.contains("#Warning #GnssAssistancePosition bad altitude"));
    auto good = feeder->computeAltitudeAssistance(kLat, kLon, 100, 3);
    EXPECT_TRUE(good.valid);
    EXPECT_NE(good.altitude, 100); // the geoid undulation is added
    EXPECT_EQ(good.uncertainty, 5);
    auto terrain = at(kQJLocationTypeGPS, 0, 5, 90, 10);
    // A terrain location changes later answers: the same input that gave 5 now gives 15. An
    // uncertainty of 5000 is limited to 3000.
    feeder->feedTerrainLocation(terrain);
    EXPECT_EQ(feeder->computeAltitudeAssistance(kLat, kLon, 100, 3).uncertainty, 15);
    EXPECT_EQ(feeder->computeAltitudeAssistance(kLat, kLon, 100, 5000).uncertainty, 3000);
}

TEST_F(AssistancePositionTests, CpiPositionsAreLoggedToTheAssistanceLog) {
    assistancelogtest::ScopedAssistanceLog assistance(true);
    feeder->start();
    unfiltered(at(kQJLocationTypeCell, 100, 1000, 70));
    unfiltered(at(kQJLocationTypeWifi, 0, 30, 75));
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_EQ(fed[0].horizontalReliability, GNSS::kMedium);
    auto entries = assistance.entries();
    // Two positions went in but only one entry is written: the cell position was stored and not
    // fed, so it leaves none.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].public_data_capture().gnss_assistance().has_position_assistance());
    // Positions stay private in the feeder's lines.
    EXPECT_FALSE(log.contains("37.33"));
}

TEST_F(AssistancePositionTests, ForcedReferenceFromTheSettings) {
    QJDaemonSettings::instance()->setDictionary(
        "GpsReferenceLocation",
        {{"Latitude", "37.5"}, {"Longitude", "-122.5"}, {"HorizontalReliability", "3"}, {"Age", "2"}});
    // The constructor reads the setting, so the feeder is rebuilt after it is written. Removing
    // the key right away does no harm, since the slot already holds the forced reference.
    feeder = make();
    QJDaemonSettings::instance()->remove("GpsReferenceLocation");
    // The dictionary gives no accuracy, and the slot then carries 3000 m.
    EXPECT_EQ(double(feeder->tightlyCoupledSlot().location.horizontalAccuracy), 3000);
    EXPECT_EQ(feeder->tightlyCoupledSlot().age, 2);
    EXPECT_TRUE(log.contains("#GnssAssistancePosition, forcing tightly-coupled assistance"));
    feeder->start();
    unfiltered(at(kQJLocationTypeCell, 100, 1000, 70));
    unfiltered(at(kQJLocationTypeWifi, 0, 30, 75));
    ASSERT_EQ(fed.size(), 1u);
    // The Wi-Fi position only triggers the feed. What goes out has the forced latitude, and age 0
    // instead of the configured 2.
    EXPECT_EQ(double(fed[0].location.coordinate.latitude), 37.5);
    EXPECT_EQ(fed[0].age, 0);
    EXPECT_EQ(fed[0].assistanceType, gnss::kSuitableForTightCoupling);
}

} // namespace

}  // namespace qj_gnss_assistance_position_tests
