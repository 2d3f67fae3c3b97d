#pragma once
// The GPS assistant ("QJGpsAssistant" on "QJGpsAssistantSilo"): a small publish/subscribe service that
// carries aiding records for the satellite receivers. Map-matching records (direction of travel,
// map-matched position, tunnel/bridge, tunnel end point) are published as they come, not cached. Vehicle
// speed and gyro batches arrive in the vehicle's clock: each goes through a time-offset filter of its own
// and is published, cached and moved to the device clock, only while that offset is trustworthy. The
// first client of any notification and the last one leaving make it tell the location controller which
// map-matching records have subscribers.
//
// QJGpsAssistantAdapter is the service in front of it; both live on "QJGpsAssistantSilo". Every setter
// runs under the notifier's mutex and publishes only to a notification that has clients.
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantProtocol.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Positioning/GPS/Assistant/QJTimeOffsetFilter.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>

class QJGpsAssistant : public QJGpsAssistant_Type::Notifier {
public:
    // A batch is published only when its filtered offset is more certain than this.
    static constexpr double kMaximumOffsetUncertainty = 0.08; // s
    static bool isOffsetUsable(bool valid, double uncertainty) {
        return valid && uncertainty < kMaximumOffsetUncertainty;
    }

    explicit QJGpsAssistant(std::shared_ptr<QJIntersiloUniverse> universe);

    std::string notificationName(QJGpsAssistant_Type::Notification n) override;
    bool registerForNotificationInternal(QJGpsAssistant_Type::Notification n) override;
    bool unregisterForNotificationInternal(QJGpsAssistant_Type::Notification n) override;

    // deviceTime: s of the device's monotonic clock when the batch was taken.
    void setVehicleSpeedAssistance(double deviceTime, const QJNmeaSCD& batch);
    void setVehicleGyroAssistance(double deviceTime, const QJNmeaGCD& batch);
    void setDirectionOfTravelAssistance(const QJGpsAssistant_Type::DirectionOfTravelAssistance& record);
    void setMapMatchedPositionAssistance(const QJGpsAssistant_Type::MapMatchedPositionAssistance& record);
    void setTunnelBridgeAssistance(const QJGpsAssistant_Type::TunnelBridgeAssistance& record);
    void setTunnelEndPositionAssistance(const QJGpsAssistant_Type::TunnelEndPositionAssistance& record);

    bool hasClients(QJGpsAssistant_Type::Notification n);
    const QJTimeOffsetFilter& speedFilter() const { return fSpeedFilter; }
    const QJTimeOffsetFilter& gyroFilter() const { return fGyroFilter; }

private:
    template <class T> void publish(QJGpsAssistant_Type::Notification n, const T& record, bool cache);
    void reportSubscribers();

    QJTimeOffsetFilter fSpeedFilter;
    bool fSpeedOffsetValid = false;
    QJTimeOffsetFilter fGyroFilter;
};

class QJGpsAssistantAdapter : public QJNotifierServiceAdapter, public virtual QJGpsAssistantProtocol {
public:
    QJGpsAssistantAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJGpsAssistantAdapter".
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJGpsAssistant* adaptee() const;

    void setVehicleSpeedAssistanceVehicleSpeed(double machTime, QJNmeaSCD vehicleSpeed) override;
    void setVehicleGyroAssistanceVehicleGyro(double machTime, QJNmeaGCD vehicleGyro) override;
    void setDirectionOfTravelAssistance(QJGpsAssistant_Type::DirectionOfTravelAssistance assistance) override;
    void
    setMapMatchedPositionAssistance(QJGpsAssistant_Type::MapMatchedPositionAssistance assistance) override;
    void setTunnelBridgeAssistance(QJGpsAssistant_Type::TunnelBridgeAssistance assistance) override;
    void
    setTunnelEndPointPositionAssistance(QJGpsAssistant_Type::TunnelEndPositionAssistance assistance) override;
    void doAsyncOnGpsAssistant(QJGpsAssistantBlock block) override;
    void doAsyncOnGpsAssistantWithReply(QJGpsAssistantBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnGpsAssistant(QJGpsAssistantBlock block) override;
};
