#pragma once
// QJSignificantVisitManager: the visit service's working object (service "QJSignificantVisitManager" on
// "QJSignificantVisitManagerSilo"). Visits are detected by the routine service; the manager decides
// whether the routine monitor must watch for them (monitoring) or may only pass them on (leeching),
// remembers which client keys want visits ("significantVisitInterest") and since when each was
// authorized for them ("significantVisitAuth"), cuts every visit to what happened after a key's
// authorization date, delivers it to the connected clients and launches the interested applications.
//
// Everything runs on the manager's silo. The outside services are behind External, so tests run it with
// doubles; QJSignificantVisitManagerService is the service object in front of it.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisit.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJPersistentStore;
class QJSignificantVisitManagerClientProtocol;

class QJSignificantVisitManager {
public:
    static constexpr int32_t kServiceMask = 64;
    static constexpr double kRecentVisitLifetime = 15;
    static constexpr double kStoreInterval = 600;
    enum Interest : int32_t { kInterestNone = 0, kInterestInterested = 1, kInterestPendingDelete = 2 };
    enum Type : int32_t { kTypeMonitoring = 0, kTypeLeeching = 1 };

    class External {
    public:
        virtual ~External() = default;
        // Makes the client-manager and named-notification clients (callbacks into the manager).
        virtual void attach(QJSignificantVisitManager& manager) = 0;
        virtual void detach() = 0;
        virtual int32_t authorizationOf(const std::string& key, int32_t mask) = 0;
        // Runs work on the manager's silo once the authorization cache is populated.
        virtual void whenAuthorizationCachePopulated(std::function<void()> work) = 0;
        virtual void launchApplication(const std::string& key) = 0;
        virtual void setClientUsesVisits(const QJClientManager_Type::Name& client, bool uses) = 0;
        // The client manager records that the client's visit service stopped now; done runs on the
        // manager's silo afterwards.
        virtual void recordVisitServiceStopped(const QJClientManager_Type::Name& client,
                                               std::function<void()> done) = 0;
        virtual void startMonitoringVisits() = 0;
        virtual void stopMonitoringVisits() = 0;
        virtual void startLeechingVisits() = 0;
        virtual void stopLeechingVisits() = 0;
    };
    using ClientRef = std::shared_ptr<QJSignificantVisitManagerClientProtocol>;

    QJSignificantVisitManager(std::shared_ptr<QJIntersiloUniverse> universe,
                              std::unique_ptr<External> external);
    ~QJSignificantVisitManager();

    // beginService's work, then endService's.
    void start();
    void shutdown();

    void connectClient(const ClientRef& client, const std::string& key);
    void disconnectClient(const ClientRef& client);
    void startMonitoringSignificantVisitsForClient(const ClientRef& client, int32_t type);
    void stopMonitoringSignificantVisitsForClient(const ClientRef& client);
    void simulateVisit(const QJSignificantVisit& visit);
    void onVisit(const std::optional<QJSignificantVisit>& visit);
    void onClientManagerNotification(int32_t notification,
                                     const QJClientManager_Type::NotificationData& data);
    void onSettingsNotification();

    // The visit as a key authorized at authDate may see it: the ends after the date only; none for a
    // malformed visit, for no date, or when neither end is left.
    static std::optional<QJSignificantVisit> visitWithVisit(const QJSignificantVisit& visit,
                                                            std::optional<double> authDate);

    // ---- for tests and diagnostics ----
    bool isMonitoring() const { return fMonitoring; }
    bool isLeeching() const { return fLeeching; }
    bool isArmed() const { return fArmed; }
    size_t recentVisitCount() const { return fRecentVisits.size(); }
    std::optional<int32_t> interestOf(const std::string& key);
    std::optional<double> storedAuthorizationDate(const std::string& key);
    QJPersistentStore& interestStore() { return *fClientInterest; }
    QJPersistentStore& authDateStore() { return *fClientAuthDate; }

private:
    void arm();
    void migrateClientInterestData();
    std::optional<std::string> keyForClient(const ClientRef& client) const;
    bool getInterestValue(const std::string& key, const char* parameter, int32_t& out);
    void setInterestValue(const std::string& key, const char* parameter, int32_t value);
    bool isClientWithKeyInterested(const std::string& key);
    std::optional<double> authorizationDateForClientWithKey(const std::string& key);
    void checkForMonitoring();
    void ensureMonitoringWithType(int32_t type);
    void ensureStop();
    void removeOldVisits();
    void removeInterestForClientKey(const std::string& key);
    void actOnPendingDeleteForClientKey(const std::string& key);
    void performBlockWhenArmed(std::function<void()> block);
    void notifyClientsOfVisit(const QJSignificantVisit& visit);
    void deliverVisitToClient(const QJSignificantVisit& visit, const ClientRef& client);
    void sendVisitsToClient(const ClientRef& client);
    void flushInterest();
    void flushAuthDates();
    void flushAll();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<External> fExternal;
    std::unique_ptr<QJPersistentStore> fClientInterest;
    std::unique_ptr<QJPersistentStore> fClientAuthDate;
    std::map<ClientRef, std::string, std::owner_less<ClientRef>> fClientToKey;
    std::vector<QJSignificantVisit> fRecentVisits;
    bool fMonitoring = false;
    bool fLeeching = false;
    bool fArmed = false;
    bool fStarted = false;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
