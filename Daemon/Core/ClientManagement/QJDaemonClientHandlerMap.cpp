// The process-wide table of the messages a session handles itself. Which names there are, whether each
// waits for the client's registration and which entitlement the table itself checks are data
// (Resources/ClientManagement/MessageHandlers.plist); the handler each row names is a method below.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Root/PVResources.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"

#include <map>
#include <mutex>
#include <optional>

namespace {

constexpr const char* kHandlerTableResource = "ClientManagement/MessageHandlers.plist";
constexpr const char* kRoutesResource = "ClientManagement/SubscriptionRoutes.plist";
constexpr size_t kHandlerTableMaxBytes = 256 * 1024;

QJDaemonClient::HandlerMap* sHandlerMap = nullptr;

// Every handler name the table's data file may use, each with its own method; a row naming any other
// handler is skipped when the table is read.
const std::map<std::string, QJDaemonClient::HandlerMethod>& handlerMethods() {
    using C = QJDaemonClient;
    static const std::map<std::string, QJDaemonClient::HandlerMethod> methods = [] {
        std::map<std::string, QJDaemonClient::HandlerMethod> m;
        m["handleMessageWatchdog"] = &C::handleMessageWatchdog;
        m["handleMessageRegistration"] = &C::handleMessageRegistration;
        m["handleMessageAllowsLocationPrompts"] = &C::handleMessageAllowsLocationPrompts;
        m["handleMessageShowLocationPrompt"] = &C::handleMessageShowLocationPrompt;
        m["handleMessagePurpose"] = &C::handleMessagePurpose;
        m["handleMessageIsActuallyABezelwareExtension"] = &C::handleMessageIsActuallyABezelwareExtension;
        m["handleMessageProxyForRemoteClient"] = &C::handleMessageProxyForRemoteClient;
        m["handleMessageRequestAuthorization"] = &C::handleMessageRequestAuthorization;
        m["handleMessageMarkAsHavingReceivedLocation"] = &C::handleMessageMarkAsHavingReceivedLocation;
        m["handleMessageRegisterAsLocationClient"] = &C::handleMessageRegisterAsLocationClient;
        m["handleMessageMatchInfoEnabled"] = &C::handleMessageMatchInfoEnabled;
        m["handleMessagePeerRanging"] = &C::handleMessagePeerRanging;
        m["handleMessageMicroLocation"] = &C::handleMessageMicroLocation;
        m["handleMessageVehicleSpeed"] = &C::handleMessageVehicleSpeed;
        m["handleMessageVehicleHeading"] = &C::handleMessageVehicleHeading;
        m["handleMessageVehicleConnectionMostRecent"] = &C::handleMessageVehicleConnectionMostRecent;
        m["handleMessageVehicleStateMostRecentInVehicle"] = &C::handleMessageVehicleStateMostRecentInVehicle;
        m["handleMessageVehicularState"] = &C::handleMessageVehicularState;
        m["handleMessageVehicleStateIsAvailable"] = &C::handleMessageVehicleStateIsAvailable;
        m["handleMessageGyroBiasEstimation"] = &C::handleMessageGyroBiasEstimation;
        m["handleMessageGmm"] = &C::handleMessageGmm;
        m["handleMessagePressureBias"] = &C::handleMessagePressureBias;
        m["handleMessageDeviceHasOriginalCamera"] = &C::handleMessageDeviceHasOriginalCamera;
        m["handleMessageCameraVcmActuatorId"] = &C::handleMessageCameraVcmActuatorId;
        m["handleMessageCompassCalibrationData"] = &C::handleMessageCompassCalibrationData;
        QJDaemonClient::addMotionHandlerMethods(m);
        return m;
    }();
    return methods;
}

struct Row {
    std::string name;
    QJDaemonClient::HandlerMethod method = nullptr;
    bool registrationRequired = true;
    std::string entitlement;
};

// Activity, log line, the registration gate and the table's own entitlement gate, then the handler.
QJDaemonClient::MessageHandler wrap(Row row) {
    const bool isWatchdog = row.name == kQJConnectionMessageWatchdog;
    return [row = std::move(row), isWatchdog](QJDaemonClient* session, QJDaemonClient::MessageRef message) {
        std::optional<PVTraceActivity> activity;
        if (isWatchdog) {
            PVLOG_DEBUG(QJConnectionLogHandle(),
                        "{\"msg%{public}.0s\":%{public, location:escape_only}s, \"this\":\"%{public}p\", "
                        "\"registrationRequired\":%{public}hhd, \"registrationReceived\":%{public}hhd}",
                        "", row.name.c_str(), static_cast<void*>(session), row.registrationRequired,
                        session->registrationReceived());
        } else {
            activity.emplace("QJ: " + row.name);
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "{\"msg%{public}.0s\":%{public, location:escape_only}s, \"event\":%{public, "
                "location:escape_only}s, \"this\":\"%{public}p\", \"registrationRequired\":%{public}hhd, "
                "\"registrationReceived\":%{public}hhd}",
                "", row.name.c_str(), "activity", static_cast<void*>(session), row.registrationRequired,
                session->registrationReceived());
        }
        if (row.registrationRequired && !session->registrationReceived())
            return;
        if (!row.entitlement.empty() &&
            !(session->connection() && session->connection()->isEntitled(row.entitlement))) {
            PVLOG_DEFAULT(
                QJConnectionLogHandle(), "#Warning %{public}s is not entitled to %{public}s (%{public}s)",
                session->getClientName().displayName().c_str(), row.name.c_str(), row.entitlement.c_str());
            return;
        }
        (session->*row.method)(message);
    };
}

std::vector<Row> readRows() {
    std::vector<Row> rows;
    const std::string path = PVResources::path(kHandlerTableResource);
    PVError error;
    PVDataRef data = PVDataCreateWithContentsOfFile(path, kHandlerTableMaxBytes, &error);
    auto top = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data, nullptr, &error)) : nullptr;
    auto handlers = top ? top->valueForKeyAs<PVArray>("Handlers") : nullptr;
    if (!handlers) {
        PVLOG_FAULT(QJConnectionLogHandle(), "Message handler table %{public}s is unreadable: %{public}s",
                    path.c_str(), error.description.c_str());
        return rows;
    }
    for (const PVTypeRef& item : *handlers) {
        auto entry = PVCast<PVDictionary>(item);
        auto name = entry ? entry->valueForKeyAs<PVString>("Name") : nullptr;
        auto handler = entry ? entry->valueForKeyAs<PVString>("Handler") : nullptr;
        auto required = entry ? entry->valueForKeyAs<PVBoolean>("RegistrationRequired") : nullptr;
        auto entitlement = entry ? entry->valueForKeyAs<PVString>("Entitlement") : nullptr;
        QJDaemonClient::HandlerMethod method =
            handler ? QJDaemonClient::handlerMethodNamed(handler->str()) : nullptr;
        if (!name || !method || !required) {
            PVLOG_FAULT(QJConnectionLogHandle(), "Message handler table %{public}s: row %{public}s skipped",
                        path.c_str(), name ? name->str().c_str() : "<unnamed>");
            continue;
        }
        rows.push_back(Row{name->str(), method, required->value(), entitlement ? entitlement->str() : ""});
    }
    return rows;
}

PVDictionaryRef readTable(const char* resource, const char* what) {
    const std::string path = PVResources::path(resource);
    PVError error;
    PVDataRef data = PVDataCreateWithContentsOfFile(path, kHandlerTableMaxBytes, &error);
    auto top = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data, nullptr, &error)) : nullptr;
    if (!top)
        PVLOG_FAULT(QJConnectionLogHandle(), "%{public}s %{public}s is unreadable: %{public}s", what,
                    path.c_str(), error.description.c_str());
    return top;
}

// The routes to the subscription classes, in the order of the data file; each goes to the session's
// subscription of its class.
void addSubscriptionRoutes(QJDaemonClient::HandlerMap& map) {
    PVDictionaryRef top = readTable(kRoutesResource, "Subscription routes");
    auto classes = top ? top->valueForKeyAs<PVArray>("Subscriptions") : nullptr;
    if (!classes)
        return;
    for (const PVTypeRef& item : *classes) {
        auto entry = PVCast<PVDictionary>(item);
        auto className = entry ? entry->valueForKeyAs<PVString>("Class") : nullptr;
        auto before = entry ? entry->valueForKeyAs<PVBoolean>("BeforeRegistration") : nullptr;
        auto names = entry ? entry->valueForKeyAs<PVArray>("Names") : nullptr;
        if (!className || !before || !names) {
            PVLOG_FAULT(QJConnectionLogHandle(), "Subscription routes: class %{public}s skipped",
                        className ? className->str().c_str() : "<unnamed>");
            continue;
        }
        for (const PVTypeRef& n : *names) {
            auto name = PVCast<PVString>(n);
            if (!name)
                continue;
            map.try_emplace(name->str(), [cls = className->str(), allow = before->value()](
                                             QJDaemonClient* session, QJDaemonClient::MessageRef message) {
                session->routeToSubscription(cls, allow, message);
            });
        }
    }
}

} // namespace

QJDaemonClient::HandlerMethod QJDaemonClient::handlerMethodNamed(const std::string& handler) {
    auto it = handlerMethods().find(handler);
    return it == handlerMethods().end() ? nullptr : it->second;
}

void QJDaemonClient::populateHandlerMap() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto* map = new HandlerMap;
        map->max_load_factor(1.0f);
        // Subscription routes are entered first (they win a collision); then the direct names, the first
        // registration of a name staying.
        addSubscriptionRoutes(*map);
        for (Row& row : readRows()) {
            std::string name = row.name;
            map->try_emplace(std::move(name), wrap(std::move(row)));
        }
        sHandlerMap = map;
    });
}

const QJDaemonClient::HandlerMap& QJDaemonClient::handlerMap() {
    populateHandlerMap();
    return *sHandlerMap;
}
