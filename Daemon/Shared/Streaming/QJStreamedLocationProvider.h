#pragma once
// QJStreamedLocationProvider ("Streamed location provider"): fixes from the paired phone. When clients
// register for Location, LocationFine or LocationCoarse it asks the phone's streamer, over the
// streaming connection, for the granularity of the strongest kind wanted (3, 2, 1; 0 stops), repeats the
// request every 30 s, publishes each streamed fix as Location with originDevice 2 (remote), and
// publishes LocationUnavailable when the pair is not nearby or no fresh fix came in time (5 s after
// the start, then the remaining life of the last fix, at least 5 s).
//
// Disablement assertions force the granularity to 0 and keep clients in LocationUnavailable; emergency
// enablement assertions add the emergency key to the request. Runs on "QJStreamedLocationProviderSilo";
// its service object is QJStreamedLocationProviderAdapter.
//
// The streamed payload is the peer's input: the location must be a keyed archive of the platform
// location object holding a 140-byte record; the private and internal parts must be data and decode;
// the motion key must be a boolean. A location that does not decode is dropped with "#Stream Missing
// data"; undecodable private or internal parts are left out.
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManagerProtocol.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingMessage.h"

#include <memory>
#include <optional>

class QJTimer;
class QJIntersiloProxyDelegateProtocol;

class QJStreamedLocationProvider : public QJLocationProvider {
public:
    explicit QJStreamedLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJStreamedLocationProvider() override;

    // Makes the streaming connection's proxy with the service object as its delegate and adds it as a
    // client (the connection answers at once with the nearby status).
    void connect(const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& serviceObject);
    void shutdown() override;

    // Kinds 1 and 2 stay kinds of their own.
    bool registerForNotification(int client, Notification n) override;
    bool registerForNotification(int client, Notification n, const RegInfo& info) override;
    bool unregisterForNotification(int client, Notification n) override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;

    void takeDisablementAssertion();
    void releaseDisablementAssertion();
    int32_t disablementAssertionCount() const { return fDisablementAssertionCount; }
    void takeEmergencyEnablementAssertion();
    void releaseEmergencyEnablementAssertion();

    // From the streaming connection.
    void receivedMessage(const std::string& type, const PVDictionaryRef& payload);
    void pairedDeviceIsNearby(bool nearby);

    QJLocationStreamingGranularity granularity() const { return fGranularity; }
    double refreshFireTime() const;
    double unavailableFireTime() const;

private:
    bool hasClients(Notification n);
    void updateRequestedGranularity();
    void sendRequest();
    void receivedLocation(const PVDictionaryRef& payload);
    void publishUnavailable();

    std::shared_ptr<QJLocationStreamingConnectionManagerServiceProtocol> fStreamingConnection;
    QJLocationStreamingGranularity fGranularity = kQJLocationStreamingGranularityStop;
    std::shared_ptr<QJTimer> fRefreshTimer;
    std::shared_ptr<QJTimer> fUnavailableTimer;
    int32_t fDisablementAssertionCount = 0;
    int32_t fEmergencyEnablementAssertionCount = 0;
};

// The platform location object as it travels in a streamed fix: a keyed archive (secure decoding) of
// the object of class "QJLocation" whose field "clientLocation" is the 140-byte record. nullopt for
// anything else.
PVDataRef QJStreamedLocationArchive(const QJDaemonLocation& location);
std::optional<QJDaemonLocation> QJStreamedLocationUnarchive(const PVDataRef& archive);
