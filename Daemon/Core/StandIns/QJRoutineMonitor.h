#pragma once
// Stand-in for the routine monitor ("QJRoutineMonitor") until the context monitors come: it answers the
// locations of interest near a location from the routine fixture and otherwise stays quiet. The fixture
// is a property list at "<root>/var/mobile/Library/Routine/LocationsOfInterest.plist" (or set by tests):
// {"LocationsOfInterest": [{"Type": 0 home, 1 work, 2 school, 3 gym, -1 other; "Latitude", "Longitude"
// (degrees); "Uncertainty" (metres, optional); "Identifier" (UUID text, optional)}]}. No visit comes from it (the visits of the simulation
// service and "SpoofSignificantVisit" reach their clients as before), and scenario triggers are taken
// and never fired, so no client sees a settled trigger. On its own silo.
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct QJRoutineFixtureLocation {
    QJRoutineLocationOfInterest location;
    double uncertainty = 0;
    int32_t typeSource = 0;
    double confidence = 0;
};

// The fixture's locations of interest; nullopt (logged) for bytes that are not one. Entries that are not
// dictionaries with a type and finite coordinates in range are skipped.
std::optional<std::vector<QJRoutineFixtureLocation>> QJRoutineParseFixture(const void* bytes, size_t length);
constexpr size_t kQJRoutineFixtureMaxBytes = size_t(1) << 20;
constexpr size_t kQJRoutineFixtureMaxLocations = 1000;

class QJRoutineMonitor : public QJIntersiloService, public virtual QJRoutineMonitorProtocol {
public:
    QJRoutineMonitor();
    ~QJRoutineMonitor() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // Tests: the locations of interest instead of the fixture file (nullopt: the file again).
    static void setLocationsForTesting(std::optional<std::vector<QJRoutineFixtureLocation>> locations);
    static std::string fixturePath();

    void startMonitoringScenarioTriggerOfTypeForClient(int32_t type, std::string client,
                                                       std::shared_ptr<QJRoutineMonitorClientProtocol> delegate) override;
    void stopMonitoringScenarioTriggerOfTypeForClient(int32_t type, std::string client,
                                                      std::shared_ptr<QJRoutineMonitorClientProtocol> delegate) override;
    void startMonitoringVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void stopMonitoringVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void startLeechingVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void stopLeechingVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void startLeechingLowConfidenceVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    void stopLeechingLowConfidenceVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol> client) override;
    // The fixture's locations of interest within distance (metres) of location; an error text when the
    // fixture cannot be read.
    void fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
        double distance, QJRoutineLocation location,
        QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) override;
    // The fixture's locations of interest of type; nothing when there is no fixture (no routine manager)
    // or it cannot be read.
    void fetchLocationsOfInterestOfTypeWithReply(int32_t type,
                                                 QJReply<void(QJRoutineLearnedLocationsOfInterest)> reply) override;

private:
    // The test locations, else the fixture file's; nullopt when there is no file, or it is unreadable
    // (unreadable set).
    static std::optional<std::vector<QJRoutineFixtureLocation>> currentLocations(bool& unreadable);
};
