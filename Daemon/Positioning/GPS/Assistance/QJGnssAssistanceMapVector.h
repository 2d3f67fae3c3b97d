#pragma once
// Map-vector assistance: passes the GPS assistant's map-matching results to the GNSS engine, the
// direction of travel along the matched road and, on known watch hardware, the map-matched position;
// nothing is injected during a fitness session (docs/GnssAssistance.md).
//
// Owned by the GNSS controller where the platform has a GNSS receiver variant; every call runs on its silo.
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceState.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantRecords.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJIntersiloUniverse;
namespace QJGpsAssistant_Type {
struct NotificationData;
class Client;
} // namespace QJGpsAssistant_Type

class QJGnssAssistanceMapVector {
public:
    using QJGnssAssistanceMapVectorCallback = std::function<void(int32_t, const QJGpsAssistant_Type::NotificationData&)>;

    QJGnssAssistanceMapVector(std::shared_ptr<QJIntersiloUniverse> universe, QJGnssAssistanceMapVectorCallback callback);
    ~QJGnssAssistanceMapVector();
    QJGnssAssistanceMapVector(const QJGnssAssistanceMapVector&) = delete;
    QJGnssAssistanceMapVector& operator=(const QJGnssAssistanceMapVector&) = delete;

    void start();
    void stop();
    void fillAssistanceState(QJGnssAssistanceSentState& state, double window) const;
    void onGpsAssistantNotification(int notification, const QJGpsAssistant_Type::NotificationData& data);
    void onMotionStateObserverNotification(int notification, double startTime, int32_t sessionType);

    bool isEnabled() const { return fEnabled; }
    bool isRegistered() const { return fRegistered; }
    bool inFitnessSession() const { return fInFitnessSession; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

private:
    struct Clients;
    std::unique_ptr<Clients> fClients;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJGnssAssistanceMapVectorCallback fAssistanceMapVectorCallback;
    bool fEnabled = true;
    bool fRegistered = false;
    QJGpsAssistant_Type::DirectionOfTravelAssistance fLastDirectionOfTravel;
    bool fInFitnessSession = false;
};
