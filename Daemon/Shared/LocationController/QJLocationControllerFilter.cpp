/*
 * Puts the location filter controller behind the QJLocationControllerFilter interface, so that a
 * holder of the interface never sees the concrete type. Each call goes straight to one method of
 * the QJLocationFilterController held inside, and results and out parameters come back as that
 * method left them. The face keeps no state of its own, so any order of calls is the caller's to
 * keep. The class is local to this file, and the factory at the end is the way to get one.
 */
#include "Daemon/Shared/LocationController/QJLocationControllerFilter.h"

#include "Daemon/Shared/LocationController/QJLocationFilterController.h"

namespace {

class FilterControllerFace final : public QJLocationControllerFilter {
public:
    explicit FilterControllerFace(const std::shared_ptr<QJIntersiloUniverse>& universe)
        : fController(universe) {}

    // This call and filterLocation pass on data.location alone, so the rest of the notification
    // data has no influence on the integrity check or the filter.
    bool updateIM(QJLocationProvider_Type::NotificationData& data) override {
        return fController.updateIM(data.location);
    }
    bool filterLocation(const QJLocationProvider_Type::NotificationData& data) override {
        return fController.filterLocation(data.location);
    }
    bool getFilteredLocation(QJDaemonLocation& out) override { return fController.getFilteredLocation(out); }
    void resetFilter() override { fController.resetFilter(); }
    bool matchLocation(QJDaemonLocation& location, QJDaemonLocationPrivate& privatePart) override {
        return fController.matchLocation(location, privatePart);
    }
    bool matchPropagatedCoordinates(QJLocationProvider_Type::NotificationData& data) override {
        return fController.matchPropagatedCoordinates(data);
    }
    void startMapMatching() override { fController.startMapMatching(); }
    void stopMapMatching() override { fController.stopMapMatching(); }
    void resetMapMatching() override { fController.resetMapMatching(); }
    void getMapMatchingMetrics(QJDaemonStats_Type::LocationMapMatching& record) override {
        fController.fillMapMatchingMetric(record);
    }
    void setGpsSignalQuality(int quality) override { fController.setGpsSignalQuality(quality); }
    void setGpsAssistantHasClients(int notification, bool hasClients) override {
        fController.setGpsAssistantHasClients(notification, hasClients);
    }
    void updateAirborneActivity(bool isAirborne) override { fController.updateAirborneActivity(isAirborne); }
    void updateVehicleSpeedWithLocation(const QJDaemonLocation& location, bool& valid,
                                        double& speed) override {
        fController.updateVehicleSpeedWithLocation(location, valid, speed);
    }
    void updateVehicleSpeedFromAccessory(double time, double speed, bool& valid, double& outSpeed) override {
        fController.updateVehicleSpeedFromAccessory(time, speed, valid, outSpeed);
    }

private:
    // Held by value, so the controller's subscriptions begin when this object is built and end
    // when it is destroyed.
    QJLocationFilterController fController;
};

} // namespace

std::unique_ptr<QJLocationControllerFilter>
QJLocationControllerMakeFilter(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<FilterControllerFace>(universe);
}
