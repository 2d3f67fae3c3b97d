#pragma once
// A service that answers the location controller's protocol with nothing (no fix, no technologies) and
// ignores every call, for tests that need a "QJLocationController" behind the vendor. A test derives from
// it, names its silo (getSilo, performSyncOnSilo) and overrides what it wants to see or answer.
#include "Daemon/Shared/LocationController/QJLocationControllerProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <optional>
#include <string>
#include <vector>

class QJLocationControllerTestService : public QJIntersiloService, public QJLocationControllerProtocol {
public:
    // The base class gets both sides of the conversation: the protocol this service answers, and
    // the notifier client protocol through which its clients are called back.
    QJLocationControllerTestService()
        : QJIntersiloService(&QJLocationControllerProtocol::protocolDescriptor(),
                             &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

    std::vector<int32_t> syncgetActiveTechs() override { return {}; }
    void setGpsAssistantHasClientsForNotification(bool, int32_t) override {}
    // The caller's record comes back as it was given, so figures the caller had filled in survive
    // the call.
    QJDaemonStats_Type::LocationMapMatching syncgetMetric(QJDaemonStats_Type::LocationMapMatching record) override {
        return record;
    }
    void updateNotificationWithRegistrationInfoForClient(
        int32_t, QJNotifierDataRef, std::shared_ptr<QJNotifierServiceClientProtocol>) override {}
    void registerForNotificationWithDistanceFilter(std::shared_ptr<QJNotifierServiceClientProtocol>, int32_t,
                                                   double) override {}
    void start() override {}
    void shutdown() override {}
    void setSimulationEnabled(bool) override {}
    void sendSimulatedLocation(QJDaemonLocation) override {}
    void sendSimulatedLocationUnavailable() override {}
    std::optional<QJLocationProvider_Type::NotificationData> syncgetNotification(int32_t) override {
        return std::nullopt;
    }
    std::optional<QJDaemonLocation> syncgetLocation() override { return std::nullopt; }
    std::optional<QJDaemonLocationPrivate> syncgetLocationPrivate() override { return std::nullopt; }
    // True fits the empty answers above: a caller that asks for the location and for its absence
    // gets no contradiction.
    bool syncgetLocationUnavailable() override { return true; }
    std::string syncgetName() override { return "QJLocationControllerTestService"; }
    void registerForNotification(std::shared_ptr<QJNotifierServiceClientProtocol>, int32_t,
                                 QJNotifierDataRef) override {}
    void registerForNotificationWithReply(std::shared_ptr<QJNotifierServiceClientProtocol>, int32_t,
                                          QJNotifierDataRef, QJReply<void()> reply) override {
        // The reply runs before the call returns, so a caller waiting for the registration to be
        // confirmed goes on although nothing was registered. An empty reply is skipped, as calling
        // it would fail.
        if (reply)
            reply();
    }
    void unregisterForNotification(std::shared_ptr<QJNotifierServiceClientProtocol>, int32_t) override {}
    void forget(std::shared_ptr<QJNotifierServiceClientProtocol>) override {}
};
