#pragma once
// QJLocationStreamingConnectionManager ("QJLocationStreamingConnectionManager"): the one owner of the
// location-streaming channel of the paired-device messaging service. Clients add themselves (and hear
// the nearby status at once), send QJLocationStreamingMessage values to the default paired device and
// hear every accepted incoming message, every send failure and success, and every nearby change.
// Lives on "QJLocationStreamingConnectionManagerSilo"; the messaging service calls back there.
//
// Incoming envelopes are the peer's input: a type that is not text, a version that is not a whole
// number, or a payload that is not a dictionary is logged and dropped like a missing type; so is a type
// or version this end does not accept (the table by platform role).
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class PVCompanionService;
struct PVCompanionDevice;

// The accepted types of one end with their lowest and highest version.
struct QJLocationStreamingAcceptedTypes {
    struct Range {
        int64_t minimum = 0;
        int64_t maximum = 0;
    };
    // The rows of the two roles, each added when the role applies.
    QJLocationStreamingAcceptedTypes(bool watchCompanion, bool watch);
    // null when the type is not accepted.
    const Range* find(const std::string& type) const;

    std::map<std::string, Range, std::less<>> types;
};

class QJLocationStreamingConnectionManager
    : public QJIntersiloService,
      public virtual QJLocationStreamingConnectionManagerServiceProtocol {
public:
    QJLocationStreamingConnectionManager();
    ~QJLocationStreamingConnectionManager() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // A watch companion or a watch.
    static bool isSupported();
    static void registerServiceClass();
    // The messaging service's identifier of the channel.
    static constexpr const char* kServiceIdentifier = "com.veltrix.vantaged.location.stream";
    // Which roles' rows the accepted-type table takes (tests of the phone end); by default the platform's.
    static void setRolesForTesting(bool watchCompanion, bool watch);
    static void clearRolesForTesting();

    void beginService() override;
    void endService() override;

    void addClient(std::shared_ptr<QJLocationStreamingConnectionManagerClientProtocol> client) override;
    void retireClient(std::shared_ptr<QJLocationStreamingConnectionManagerClientProtocol> client) override;
    void sendMessage(QJLocationStreamingMessage message) override;

    // The messaging service's callbacks (on the silo).
    void incomingMessage(const PVDictionaryRef& envelope);
    void didSend(const std::string& identifier, bool success, const std::optional<PVError>& error);
    void updateNearbyStatusWithDevices(const std::vector<PVCompanionDevice>& devices);

    bool pairIsNearby() const { return fPairIsNearby; }
    size_t unacknowledgedCount() const { return fUnacknowledged.size(); }

private:
    class Delegate;
    template <class F> void forEachClient(F&& call);

    bool fPairIsNearby = false;
    std::shared_ptr<PVCompanionService> fService;
    std::shared_ptr<Delegate> fDelegate;
    std::map<std::string, QJLocationStreamingMessage> fUnacknowledged;
    std::vector<std::shared_ptr<QJLocationStreamingConnectionManagerClientProtocol>> fClients;
};
