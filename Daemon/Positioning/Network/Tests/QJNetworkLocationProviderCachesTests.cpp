// The network location provider's cell caches: local against server entries, the stores of positions
// seen on the device, best matches, the tables while protected data is unavailable and their move at the
// unlock, the clears, and the cache check of a query.
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Positioning/Network/QJCellDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_network_location_provider_caches_tests {

namespace {

using namespace QJTelephonyService_Type;
using Level = QJNetworkLocationProvider::BestMatchLevel;

struct FakeExternal : QJINetworkLocationProviderExternal {
    bool available = true;
    int servicesEnabled = 1;
    int getReachability() override { return 2; }
    bool isDataAvailable() override { return available; }
    int getLocationServicesEnabled() override { return servicesEnabled; }
};

constexpr double kDay = 86400;
// About 1 km per 0.009 degree of latitude.
constexpr double kKilometre = 0.009;

QJDaemonLocation at(double latitude, double accuracy, double age = 0) {
    QJDaemonLocation l;
    l.coordinate.latitude = latitude;
    l.coordinate.longitude = 7.0;
    l.horizontalAccuracy = accuracy;
    l.timestamp = PVAbsoluteTimeGetCurrent() - age;
    l.confidence = 70;
    return l;
}

Cell gsm(int ci = 77, int uarfcn = -1, int psc = -1) {
    Cell c;
    c.MCC = 228, c.MNC = 1, c.LAC = 300, c.CI = ci, c.UARFCN = uarfcn, c.PSC = psc;
    return c;
}
LteCell lte() {
    LteCell c;
    c.MCC = 228, c.MNC = 1, c.TAC = 40, c.CI = 9000;
    return c;
}
CdmaCell cdma(int bandClass = -1) {
    CdmaCell c;
    c.MCC = 310, c.SID = 20, c.NID = 3, c.BSID = 400, c.ZONEID = 2, c.BANDCLASS = bandClass;
    return c;
}

class ProviderCachesTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(52); // a watch with GSM/UMTS, CDMA and LTE cells
        QJDaemonSettings::instance()->set("VeltrixLocationServer", "https://127.0.0.1:1/qjls/wloc");
    }
    void TearDown() override {
        if (fProvider)
            fSilo->sync([&] { fProvider.reset(); });
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        for (const char* key : {"VeltrixLocationServer", "UseEVDOTransmittedLocations"})
            QJDaemonSettings::instance()->remove(key);
    }
    void make(bool available = true) {
        auto external = std::make_unique<FakeExternal>();
        external->available = available;
        fExternal = external.get();
        fSilo->sync([&] {
            fProvider = std::make_unique<QJNetworkLocationProvider>(
                QJIntersiloUniverse::newIsolatedUniverse(fSilo), std::move(external), fWifis);
        });
    }
    // Runs f on the provider's silo, as every caller does.
    template <typename F> auto onSilo(F&& f) {
        decltype(f()) result{};
        fSilo->sync([&] { result = f(); });
        return result;
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJNetworkLocationProviderSilo");
    bool fWifisLocked = false;
    std::shared_ptr<QJWifiAccessPointLocationService> fWifis =
        std::make_shared<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>(
                [this] { return fWifisLocked; }));
    FakeExternal* fExternal = nullptr;
    std::unique_ptr<QJNetworkLocationProvider> fProvider;
};

} // namespace

TEST_F(ProviderCachesTest, ALocalEntryWinsOnlyWhenFarFromTheServersAndForGsmOnlyWhileYoung) {
    make();
    struct Case {
        const char* family;
        double localAge;
        double apartKm;
        bool localWins;
    };
    for (const Case& c : {Case{"gsm", 1 * kDay, 6, true}, Case{"gsm", 4 * kDay, 6, false},
                          Case{"gsm", 1 * kDay, 4, false}, Case{"lte", 10 * kDay, 6, true},
                          Case{"lte", 1 * kDay, 4, false}, Case{"cdma", 10 * kDay, 6, true}}) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.localAge) + " " +
                     std::to_string(c.apartKm));
        const QJDaemonLocation local = at(46.0, 800, c.localAge);
        const QJDaemonLocation server = at(46.0 + c.apartKm * kKilometre, 1200);
        QJDaemonLocation found;
        bool result = false, localKept = false;
        fSilo->sync([&] {
            const std::string family = c.family;
            if (family == "gsm") {
                fProvider->localGsm().database().setLocation(gsm(), local);
                fProvider->serverGsm().database().setLocation(gsm(), server);
                result = fProvider->getLocation_GSM(gsm(), found);
                QJDaemonLocation l;
                localKept = fProvider->localGsm().database().getCellLocation(gsm(), l);
            } else if (family == "lte") {
                fProvider->localLte().database().setLocation(lte(), local);
                fProvider->serverLte().database().setLocation(lte(), server);
                result = fProvider->getLocation_LTE(lte(), found);
                QJDaemonLocation l;
                localKept = fProvider->localLte().database().getCellLocation(lte(), l);
            } else {
                fProvider->localCdma().database().setLocation(cdma(), local);
                fProvider->serverCdma().database().setLocation(cdma(), server);
                result = fProvider->getLocation_CDMA(cdma(), found);
                QJDaemonLocation l;
                localKept = fProvider->localCdma().database().getCellLocation(cdma(), l);
            }
        });
        EXPECT_TRUE(result);
        EXPECT_EQ(+found.horizontalAccuracy, c.localWins ? 800 : 1200);
        EXPECT_EQ(localKept, c.localWins); // the losing local entry is deleted
    }
}

// The lookup's closing line names its source: the local table whenever it held a usable entry, also
// when the server's position replaced it; the server table only when there was no local entry.
TEST_F(ProviderCachesTest, TheLookupNamesTheLocalTableAsSourceWhenItHeldAnEntry) {
    make();
    struct Case {
        const char* what;
        bool local;
        double apartKm;
        const char* line;
    };
    int ci = 1;
    for (const Case& c :
         {Case{"server replaces a near local entry", true, 4, "CELL_LOC: found, 1, server, 0,"},
          Case{"far local entry kept", true, 6, "CELL_LOC: found, 1, server, 0,"},
          Case{"server entry alone", false, 0, "CELL_LOC: found, 1, server, 1,"}}) {
        SCOPED_TRACE(c.what);
        const Cell cell = gsm(ci++);
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        fSilo->sync([&] {
            if (c.local)
                fProvider->localGsm().database().setLocation(cell, at(46.0, 800));
            fProvider->serverGsm().database().setLocation(cell, at(46.0 + c.apartKm * kKilometre, 1200));
            QJDaemonLocation found;
            EXPECT_TRUE(fProvider->getLocation_GSM(cell, found));
        });
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(log.count("CELL_LOC: found,"), 1u);
    }
}

TEST_F(ProviderCachesTest, ALocalEntryWithoutAUsableServerEntryMakesTheCellDue) {
    make();
    fSilo->sync([&] {
        QJDaemonLocation negative = at(0, -1);
        fProvider->localGsm().database().setLocation(gsm(), at(46, 800));
        fProvider->serverGsm().database().setLocation(gsm(), negative);
        QJDaemonLocation found;
        EXPECT_TRUE(fProvider->getLocation_GSM(gsm(), found));
        EXPECT_EQ(+found.horizontalAccuracy, 800);
        ASSERT_EQ(fProvider->pendingGsm().size(), 1u);
        // Due now: sent "an hour ago".
        EXPECT_NEAR(fProvider->pendingGsm().begin()->second, PVAbsoluteTimeGetCurrent() - 3600, 5);
        // A record that differs only in its radio values is the same pending entry.
        fProvider->localGsm().database().setLocation(gsm(77, 10, 20), at(46, 800));
        EXPECT_TRUE(fProvider->getLocation_GSM(gsm(77, 10, 20), found));
        EXPECT_EQ(fProvider->pendingGsm().size(), 1u);

        // Only a negative server entry: not found.
        fProvider->serverGsm().database().setLocation(gsm(5), negative);
        EXPECT_FALSE(fProvider->getLocation_GSM(gsm(5), found));

        // A CDMA cell of a known band class is not asked for.
        fProvider->localCdma().database().setLocation(cdma(1), at(46, 800));
        EXPECT_TRUE(fProvider->getLocation_CDMA(cdma(1), found));
        EXPECT_TRUE(fProvider->pendingCdma().empty());
        fProvider->localCdma().database().setLocation(cdma(), at(46, 800));
        EXPECT_TRUE(fProvider->getLocation_CDMA(cdma(), found));
        EXPECT_EQ(fProvider->pendingCdma().size(), 1u);

        // An invalid cell leaves the location untouched; a valid one of no family resets it.
        QJDaemonLocation untouched = at(1, 2);
        EXPECT_FALSE(fProvider->getLocation_CELL(QJCell(), untouched));
        EXPECT_EQ(+untouched.horizontalAccuracy, 2);
    });
}

TEST_F(ProviderCachesTest, PositionsSeenOnTheDeviceAreKeptUnlessTheServerPlacesTheCellNearThem) {
    make();
    fSilo->sync([&] {
        fProvider->serverGsm().database().setLocation(gsm(), at(46.0, 1200));
        fProvider->localGsm().database().setLocation(gsm(), at(46.0, 800));
        // 4 km from the server's: the local entry goes and nothing is stored.
        EXPECT_TRUE(fProvider->setLocation_GSM(gsm(), at(46.0 + 4 * kKilometre, 30)));
        QJDaemonLocation stored;
        EXPECT_FALSE(fProvider->localGsm().database().getCellLocation(gsm(), stored));
        // 6 km: stored with the accuracy of a position seen on the device.
        EXPECT_TRUE(fProvider->setLocation_GSM(gsm(), at(46.0 + 6 * kKilometre, 30)));
        ASSERT_TRUE(fProvider->localGsm().database().getCellLocation(gsm(), stored));
        EXPECT_EQ(+stored.horizontalAccuracy, 5005);
        EXPECT_NEAR(+stored.coordinate.latitude, 46.0 + 6 * kKilometre, 1e-9);
        // Without location services nothing is stored, and that is no failure.
        fExternal->servicesEnabled = 0;
        EXPECT_TRUE(fProvider->setLocation_LTE(lte(), at(47, 30)));
        EXPECT_FALSE(fProvider->localLte().database().getCellLocation(lte(), stored));
    });
}

// The harvester hands over the serving cell as the cell monitor reported it, with the channel it was seen
// on (GSM/UMTS: UARFCN and scrambling code; CDMA: band class, channel and PN offset), while the cell
// provider looks cells up reduced to their identity, as the server's answers are stored. A position seen
// on the device is kept for the cell itself: the cell provider finds it, and a server answer near it
// replaces it.
TEST_F(ProviderCachesTest, APositionSeenOnTheDeviceIsKeptForTheCellWhateverChannelItWasSeenOn) {
    make();
    auto entry = [](const char* rat, std::initializer_list<std::pair<const char*, int32_t>> values) {
        auto d = PVMutableDictionary::create();
        d->setValue(kYVCellMonitorCellRadioAccessTechnology, PVString::create(rat));
        d->setValue(kYVCellMonitorCellType, PVString::create(kYVCellMonitorCellTypeServing));
        for (const auto& [key, value] : values)
            d->setValue(key, PVNumber::createSInt32(value));
        return QJCell(*d);
    };
    auto umts = [&](int32_t uarfcn, int32_t psc) {
        return entry(kYVCellMonitorRadioAccessTechnologyUMTS, {{kYVCellMonitorMCC, 228},
                                                               {kYVCellMonitorMNC, 1},
                                                               {kYVCellMonitorLAC, 300},
                                                               {kYVCellMonitorCellId, 77},
                                                               {kYVCellMonitorUARFCN, uarfcn},
                                                               {kYVCellMonitorPSC, psc}});
    };
    auto cdma1x = [&](int32_t bandClass, int32_t channel, int32_t pnOffset) {
        return entry(kYVCellMonitorRadioAccessTechnologyCDMA1x, {{kYVCellMonitorMCC, 310},
                                                                 {kYVCellMonitorSID, 20},
                                                                 {kYVCellMonitorNID, 3},
                                                                 {kYVCellMonitorBaseStationId, 400},
                                                                 {kYVCellMonitorZoneId, 2},
                                                                 {kYVCellMonitorBandClass, bandClass},
                                                                 {kYVCellMonitorChannelNumber, channel},
                                                                 {kYVCellMonitorPNOffset, pnOffset}});
    };
    // Each cell as it was seen first, then on another channel.
    const std::pair<QJCell, QJCell> cells[] = {{umts(10700, 33), umts(10562, 12)},
                                               {cdma1x(1, 283, 7), cdma1x(0, 384, 9)}};
    for (const auto& pair : cells) {
        // Named copies: a lambda may not capture a structured binding under every compiler here.
        const QJCell& seen = pair.first;
        const QJCell& again = pair.second;
        SCOPED_TRACE(seen.getRatFamilyName());
        ASSERT_TRUE(seen.isValid());
        ASSERT_TRUE(again.isValid());
        QJCell asked = seen; // as the cell provider asks
        asked.overrideUarfcnPsc(-1, -1, -1, -1);
        // The harvester's store of a position seen on the device.
        auto store = [&](const QJCell& cell) {
            return cell.isGsm() ? fProvider->setLocation_GSM(cell.gsmCell(), at(46.0, 30))
                                : fProvider->setLocation_CDMA(cell.cdmaCell(), at(46.0, 30));
        };
        fSilo->sync([&] {
            ASSERT_TRUE(store(seen));
            QJDaemonLocation found;
            EXPECT_EQ(fProvider->getBestMatchLocation(asked, found), Level::kBestMatchExact);
            EXPECT_EQ(+found.horizontalAccuracy, 5005);
            // The server's answer 1 km away, stored for the reduced cell, takes the local entry's place.
            const QJDaemonLocation answer = at(46.0 + kKilometre, 1200);
            if (seen.isGsm())
                fProvider->serverGsm().database().setLocation(asked.gsmCell(), answer);
            else
                fProvider->serverCdma().database().setLocation(asked.cdmaCell(), answer);
            EXPECT_EQ(fProvider->getBestMatchLocation(asked, found), Level::kBestMatchExact);
            EXPECT_EQ(+found.horizontalAccuracy, 1200);
            // Seen again on another channel near the server's position: not stored locally.
            EXPECT_TRUE(store(again));
            EXPECT_EQ(fProvider->getBestMatchLocation(asked, found), Level::kBestMatchExact);
            EXPECT_EQ(+found.horizontalAccuracy, 1200);
        });
    }
}

// A position seen on the device for a cell the server answered it does not know takes the other fields
// of that negative entry, as of any server entry it was read from.
TEST_F(ProviderCachesTest, APositionStoredBesideANegativeServerEntryKeepsThatEntrysOtherFields) {
    make();
    fSilo->sync([&] {
        QJDaemonLocation negative = at(0, -1);
        negative.altitude = 321;
        negative.verticalAccuracy = 40;
        negative.confidence = 5;
        fProvider->serverGsm().database().setLocation(gsm(), negative);
        fProvider->serverLte().database().setLocation(lte(), negative);
        ASSERT_TRUE(fProvider->setLocation_GSM(gsm(), at(46.0, 30)));
        ASSERT_TRUE(fProvider->setLocation_LTE(lte(), at(46.0, 30)));
        QJDaemonLocation stored;
        ASSERT_TRUE(fProvider->localGsm().database().getCellLocation(gsm(), stored));
        EXPECT_EQ(+stored.horizontalAccuracy, 5005);
        EXPECT_EQ(+stored.coordinate.latitude, 46.0);
        EXPECT_EQ(+stored.altitude, 321);
        EXPECT_EQ(+stored.verticalAccuracy, 40);
        EXPECT_EQ(stored.confidence, 5);
        ASSERT_TRUE(fProvider->localLte().database().getCellLocation(lte(), stored));
        EXPECT_EQ(+stored.altitude, 321);
        // Without a server row: the default record's.
        ASSERT_TRUE(fProvider->setLocation_GSM(gsm(5), at(46.0, 30)));
        ASSERT_TRUE(fProvider->localGsm().database().getCellLocation(gsm(5), stored));
        EXPECT_EQ(+stored.altitude, +QJDaemonLocation{}.altitude);
        EXPECT_EQ(stored.confidence, QJDaemonLocation{}.confidence);
    });
}

TEST_F(ProviderCachesTest, BestMatchesWidenTheKeyStepByStep) {
    QJDaemonSettings::instance()->set("UseEVDOTransmittedLocations", true);
    make();
    fSilo->sync([&] {
        QJDaemonLocation found;
        // The area of the cell is known, not the cell.
        Cell area = gsm(-1);
        fProvider->serverGsm().database().setLocation(area, at(46, 3000));
        EXPECT_EQ(fProvider->getBestMatchLocation_GSM(gsm(77, 10, 20), found), Level::kBestMatchStrong);
        EXPECT_EQ(+found.horizontalAccuracy, 3000);
        // The cell itself, without its radio values: exact.
        fProvider->serverGsm().database().setLocation(gsm(), at(46, 900));
        EXPECT_EQ(fProvider->getBestMatchLocation_GSM(gsm(77, 10, 20), found), Level::kBestMatchExact);
        EXPECT_EQ(fProvider->getBestMatchLocation(QJCell(gsm(77, 10, 20), kRatUMTS), found),
                  Level::kBestMatchExact);
        EXPECT_EQ(fProvider->getBestMatchLocation(QJCell(), found), Level::kBestMatchNone);

        // CDMA: only a row without BSID, band class, channel and PN offset: step 5, weak.
        CdmaCell row = cdma();
        row.BSID = row.BANDCLASS = row.CHANNEL = row.PNOFFSET = -1;
        fProvider->serverCdma().database().setLocation(row, at(40, 5000));
        CdmaCell asked = cdma();
        asked.PNOFFSET = 7;
        EXPECT_EQ(fProvider->getBestMatchLocation_CDMA(asked, found), Level::kBestMatchWeak);
        EXPECT_EQ(+found.horizontalAccuracy, 5000);

        // No row at all, but a sector location and the setting: weak, from the sector.
        CdmaCell lonely = cdma();
        lonely.SID = 99;
        lonely.sectorLocation = at(41, 100);
        EXPECT_EQ(fProvider->getBestMatchLocation_CDMA(lonely, found), Level::kBestMatchWeak);
        EXPECT_EQ(+found.horizontalAccuracy, 49999);
        EXPECT_EQ(found.type, kQJLocationTypeLAC);
        EXPECT_EQ(+found.coordinate.latitude, 41);
        EXPECT_EQ(fProvider->getBestMatchLocation_LTE(lte(), found), Level::kBestMatchNone);
    });
}

// An LTE cell is looked up by MCC, MNC, TAC and CI: its server row, stored without radio values, is an
// exact match for the cell seen on any channel and physical cell id, from the first step.
TEST_F(ProviderCachesTest, AnLteCellMatchesItsServerRowWhateverItsRadioValues) {
    make();
    fSilo->sync([&] {
        LteCell row = lte();
        row.UARFCN = row.PID = -1;
        ASSERT_TRUE(fProvider->serverLte().database().setLocation(row, at(45, 800)));
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        for (int channel : {-1, 100, 6300}) {
            LteCell seen = lte();
            seen.UARFCN = channel;
            seen.PID = 7;
            QJDaemonLocation found;
            EXPECT_EQ(fProvider->getBestMatchLocation(QJCell(seen, kRatLTE), found), Level::kBestMatchExact)
                << channel;
            EXPECT_EQ(+found.horizontalAccuracy, 800);
        }
        EXPECT_TRUE(log.contains("CELL_LOC: LTE full match 0"));
        EXPECT_FALSE(log.contains("CELL_LOC: LTE match 1"));
    });
}

TEST_F(ProviderCachesTest, WhileLockedTheTablesAreInMemoryAndMoveAtTheUnlock) {
    const std::string cache = QJDaemonCache::instance()->getPath();
    std::filesystem::create_directories(cache);
    auto makeLockCache = [&] {
        for (const char* suffix : {"", "-journal", "-shm", "-wal"})
            std::ofstream(cache + "/lockCache_encryptedA.db" + suffix) << "old";
    };
    makeLockCache();
    fWifisLocked = true;
    make(false);
    fSilo->sync([&] {
        EXPECT_TRUE(fProvider->isDataProtectionEnabled());
        EXPECT_TRUE(fProvider->serverGsm().isInMemory());
        EXPECT_EQ(PVTransaction::count("CellLocation-InMemoryDatabase"), 1u);
        fProvider->serverGsm().database().setLocation(gsm(), at(46, 900));
        QJPxrWifiAccessPoint ap;
        ap.address = QJMacAddress(0x1234);
        ap.location = at(46, 30);
        fWifis->savePxrAccessPoints({ap}, {-1}, 1);
    });
    // Locked at construction: the lock cache stays until the first unlock.
    EXPECT_TRUE(std::filesystem::exists(cache + "/lockCache_encryptedA.db"));
    fWifisLocked = false;
    fExternal->available = true;
    fSilo->sync([&] {
        fProvider->handleDataProtectionStatusChanged(0); // still locked: only the flag
        EXPECT_TRUE(fProvider->serverGsm().isInMemory());
        fProvider->handleDataProtectionStatusChanged(1);
        EXPECT_FALSE(fProvider->isDataProtectionEnabled());
        EXPECT_FALSE(fProvider->serverGsm().isInMemory());
        EXPECT_EQ(PVTransaction::count("CellLocation-InMemoryDatabase"), 0u);
        EXPECT_TRUE(fProvider->serverLocation(gsm()));
        EXPECT_FALSE(fWifis->isStoreInMemory());
        EXPECT_TRUE(fProvider->storedAccessPoint(QJMacAddress(0x1234)));
    });
    for (const char* suffix : {"", "-journal", "-shm", "-wal"})
        EXPECT_FALSE(std::filesystem::exists(cache + "/lockCache_encryptedA.db" + suffix)) << suffix;
    // Removed once per provider.
    makeLockCache();
    fSilo->sync([&] { fProvider->handleDataProtectionStatusChanged(1); });
    EXPECT_TRUE(std::filesystem::exists(cache + "/lockCache_encryptedA.db"));
}

TEST_F(ProviderCachesTest, SwitchingLocationServicesOffClearsEveryCache) {
    make();
    fSilo->sync([&] {
        fProvider->serverGsm().database().setLocation(gsm(), at(46, 900));
        fProvider->localLte().database().setLocation(lte(), at(46, 900));
        QJPxrWifiAccessPoint ap;
        ap.address = QJMacAddress(0x1234);
        ap.location = at(46, 30);
        fWifis->savePxrAccessPoints({ap}, {-1}, 1);
        fProvider->onLocationServicesStatus(1); // enabling clears nothing
        EXPECT_TRUE(fProvider->serverLocation(gsm()));
        fProvider->onLocationServicesStatus(2);
        EXPECT_FALSE(fProvider->serverLocation(gsm()));
        QJDaemonLocation found;
        EXPECT_FALSE(fProvider->localLte().database().getCellLocation(lte(), found));
        EXPECT_EQ(fWifis->countPxrAccessPoints(), 0u);
    });
}

// A reset while protected data is unavailable reaches the file tables too: their rows, out of reach
// until the unlock, go at it instead of coming back with the move out of memory.
TEST_F(ProviderCachesTest, AResetWhileLockedEmptiesTheFileTablesAtTheUnlock) {
    QJPxrWifiAccessPoint ap;
    ap.address = QJMacAddress(0x1234);
    ap.location = at(46, 30);
    make();
    fSilo->sync([&] {
        fProvider->serverGsm().database().setLocation(gsm(), at(46, 900));
        fProvider->localLte().database().setLocation(lte(), at(46, 900));
        fWifis->savePxrAccessPoints({ap}, {-1}, 1);
        fProvider.reset();
    });
    // A restart before the first unlock: every table is in memory.
    fWifisLocked = true;
    fWifis = std::make_shared<QJWifiAccessPointLocationService>(
        std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([this] { return fWifisLocked; }));
    make(false);
    fSilo->sync([&] {
        ASSERT_TRUE(fProvider->serverGsm().isInMemory());
        ASSERT_TRUE(fWifis->isStoreInMemory());
        fProvider->onLocationServicesReset();
    });
    fWifisLocked = false;
    fExternal->available = true;
    fSilo->sync([&] {
        fProvider->handleDataProtectionStatusChanged(1);
        ASSERT_FALSE(fProvider->serverGsm().isInMemory());
        EXPECT_FALSE(fProvider->serverLocation(gsm()));
        QJDaemonLocation found;
        EXPECT_FALSE(fProvider->localLte().database().getCellLocation(lte(), found));
        EXPECT_FALSE(fWifis->isStoreInMemory());
        EXPECT_FALSE(fProvider->storedAccessPoint(QJMacAddress(0x1234)));
    });
}

TEST_F(ProviderCachesTest, AStoredServerAnswerHoldsBackQueriesForEightHours) {
    make();
    struct Case {
        double age;
        bool sent;
    };
    int ci = 1;
    for (const Case& c : {Case{28799, false}, Case{28800, true}, Case{100, false}}) {
        SCOPED_TRACE(c.age);
        const Cell cell = gsm(ci++);
        QJDaemonLocation answer = c.age == 100 ? at(0, -1, c.age) : at(46, 900, c.age); // a negative one too
        const int tag = onSilo([&] {
            fProvider->serverGsm().database().setLocation(cell, answer);
            // Asked with its radio values: the answer was stored without them.
            Cell asked = cell;
            asked.UARFCN = 10, asked.PSC = 3;
            return fProvider->queryLocations({asked}, {}, {}, {}, {}, true, false, false);
        });
        EXPECT_EQ(tag != -1, c.sent);
    }
}

TEST_F(ProviderCachesTest, DataStatusNotificationsSetTheSlotsIndicators) {
    make();
    fSilo->sync([&] {
        fProvider->onReachabilityChanged(0, 1);
        auto status = [](uint32_t slot, uint32_t indicator) {
            QJTelvoxUtils::DataStatus s;
            s.slot = slot, s.indicator = indicator;
            return QJTelvoxUtils::createDataStatusDictionary(s);
        };
        EXPECT_FALSE(fProvider->isBroadConnection());
        fProvider->onTelephonyNotification("kDataStatusNotification", status(3, 9)); // no such slot
        EXPECT_FALSE(fProvider->isBroadConnection());
        fProvider->onTelephonyNotification("kDataStatusNotification", nullptr);
        fProvider->onTelephonyNotification("kDataStatusNotification", PVMutableDictionary::create());
        fProvider->onTelephonyNotification("kCellInfoNotification", status(2, 9)); // not handled
        EXPECT_FALSE(fProvider->isBroadConnection());
        fProvider->onTelephonyNotification("kDataStatusNotification", status(2, 3));
        EXPECT_TRUE(fProvider->isBroadConnection());
    });
}

} // namespace qj_network_location_provider_caches_tests
