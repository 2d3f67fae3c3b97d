#pragma once
// A Wi-Fi tiles manager over a temporary root that side-loads arbitrary files: the first input byte
// splits the rest into the raw tile's bytes and its property list's (none when the byte is 0). After each
// run the store is emptied again. Shared by the fuzz target and the bounded random test.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabaseManager.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace wifisideload {

class UnlockedExternal : public QJIWifiTilesManagerExternal {
public:
    double getCurrentTime() override { return 800000000; }
    bool isDataProtected() override { return false; }
    bool isWifiPowerOn() override { return false; }
    bool isBroadConnection() override { return false; }
    bool areLocationServicesEnabled() override { return true; }
    bool isWatch() override { return true; }
    bool isWatchCompanion() override { return false; }
    void scheduleTileDownloadIfNecessary() override {}
    void clearServerResponseTiles() override {}
};

struct Outcome {
    bool stored = false;       // the set holds a tile afterwards
    bool fileRemains = false;  // the raw file is still on disk
};

class Harness {
public:
    Harness() {
        pvsim::KeyBag::reset();
        QJDaemonSettings::instance()->synchronize();
        QJSqliteDatabaseManager::instance().readSettings();
        fService = std::make_shared<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }), false);
        fSilo->sync([&] {
            fManager = std::make_shared<QJWifiTilesManager>(fUniverse, std::make_unique<UnlockedExternal>(), fService);
        });
        pvtest::drain();
    }
    ~Harness() {
        fSilo->sync([&] { fManager.reset(); });
        pvtest::drain();
    }

    Outcome run(const uint8_t* data, size_t size) {
        Outcome outcome;
        const size_t split = size ? size_t(data[0]) * (size - 1) / 255 : 0;
        const std::string body = size ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : std::string();
        fSilo->sync([&] {
            const std::string path = fManager->rootDirectory() + "/t00000001";
            std::ofstream(path, std::ios::binary) << body.substr(0, body.size() - split);
            if (split)
                std::ofstream(path + ".plist", std::ios::binary) << body.substr(body.size() - split);
            fManager->addWifiTileToDatabaseAndDelete(path, 800000000);
            outcome.stored = fManager->getTilesSet().fTilesMap.size() != 0;
            struct stat s {};
            outcome.fileRemains = ::lstat(path.c_str(), &s) == 0;
            fManager->removeAllTiles(true, 0);
        });
        return outcome;
    }

private:
    pvtest::TemporaryRoot fRoot;
    QJSiloRef fSilo = QJDispatchSilo::create("WifiSideLoadSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    std::shared_ptr<QJWifiAccessPointLocationService> fService;
    std::shared_ptr<QJWifiTilesManager> fManager;
};

} // namespace wifisideload
