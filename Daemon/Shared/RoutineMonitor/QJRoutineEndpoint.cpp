#include "Daemon/Shared/RoutineMonitor/QJRoutineEndpoint.h"

#include "Daemon/Shared/RoutineMonitor/QJRoutineLocationFeed.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/IPC/QJConnectionServer.h"

#include <cmath>

namespace {

PVLogRef endpointLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Routine");
    return log;
}

std::optional<double> finite(const PVDictionaryRef& d, const char* key) {
    double v = 0;
    auto n = d->valueForKeyAs<PVNumber>(key);
    if (!n || !n->getDouble(v) || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// The routine daemon's end of the current connection.
class ConnectionPeer : public QJRoutineLocationFeed::Peer {
public:
    explicit ConnectionPeer(QJConnectionPtr connection) : fConnection(std::move(connection)) {}
    ~ConnectionPeer() override { invalidate(); }
    void didUpdateLocations(const std::vector<QJDaemonLocation>& locations) override {
        if (!fConnection)
            return;
        PVMutableArrayRef array = PVMutableArray::create();
        for (const QJDaemonLocation& l : locations)
            array->append(QJRoutineEncodeLocation(l));
        fConnection->sendMessage(std::make_shared<QJConnectionMessage>("didUpdateLocations", array));
    }
    void didUpdatePredictedApplications(const QJRoutinePredictedApplications& applications) override {
        if (!fConnection)
            return;
        PVTypeRef payload;
        if (applications)
            payload = QJRoutineEncodePredictedApplications(*applications);
        fConnection->sendMessage(std::make_shared<QJConnectionMessage>("didUpdatePredictedApplications", payload));
    }
    void invalidate() override {
        if (fConnection)
            fConnection->clearHandlers();
        fConnection.reset();
    }
    QJConnection* raw() const { return fConnection.get(); }

private:
    QJConnectionPtr fConnection;
};

} // namespace

std::optional<QJRoutineLocation> QJRoutineDecodeQueryLocation(const PVTypeRef& payload) {
    auto d = PVCast<PVDictionary>(payload);
    if (!d)
        return std::nullopt;
    const auto latitude = finite(d, "latitude");
    const auto longitude = finite(d, "longitude");
    if (!latitude || !longitude || std::fabs(*latitude) > 90 || std::fabs(*longitude) > 180)
        return std::nullopt;
    QJRoutineLocation l;
    l.latitude = *latitude;
    l.longitude = *longitude;
    l.horizontalAccuracy = finite(d, "horizontalAccuracy").value_or(-1);
    l.timestamp = finite(d, "timestamp").value_or(0);
    return l;
}

PVTypeRef QJRoutineEncodeLocation(const QJDaemonLocation& l) {
    return PVDictionary::create({{"latitude", PVNumber::createDouble(l.coordinate.latitude)},
                                 {"longitude", PVNumber::createDouble(l.coordinate.longitude)},
                                 {"horizontalAccuracy", PVNumber::createDouble(l.horizontalAccuracy)},
                                 {"altitude", PVNumber::createDouble(l.altitude)},
                                 {"verticalAccuracy", PVNumber::createDouble(l.verticalAccuracy)},
                                 {"speed", PVNumber::createDouble(l.speed)},
                                 {"course", PVNumber::createDouble(l.course)},
                                 {"timestamp", PVNumber::createDouble(l.timestamp)},
                                 {"type", PVNumber::createLong(l.type)},
                                 {"floor", PVNumber::createLong(l.floor)}});
}

PVTypeRef QJRoutineEncodePredictedApplications(const QJPredictedApplications& applications) {
    PVMutableArrayRef array = PVMutableArray::create();
    for (const QJPredictedApplication& a : applications) {
        PVMutableDictionaryRef d = PVMutableDictionary::create();
        d->setValue("title", PVString::create(a.title));
        d->setValue("developer", PVString::create(a.developer));
        d->setValue("storeItemIdentifier", PVNumber::createSInt64(int64_t(a.storeItemIdentifier)));
        d->setValue("bundleIdentifier", PVString::create(a.bundleIdentifier));
        d->setValue("icon", PVData::create(a.icon));
        d->setValue("installationState", PVNumber::createLong(a.installationState));
        if (a.location)
            d->setValue("location",
                        PVDictionary::create({{"latitude", PVNumber::createDouble(a.location->latitude)},
                                              {"longitude", PVNumber::createDouble(a.location->longitude)},
                                              {"horizontalAccuracy",
                                               PVNumber::createDouble(a.location->horizontalAccuracy)},
                                              {"timestamp", PVNumber::createDouble(a.location->timestamp)}}));
        d->setValue("distance", PVNumber::createDouble(a.distance));
        d->setValue("startDate", PVNumber::createDouble(a.startDate));
        if (a.endDate)
            d->setValue("endDate", PVNumber::createDouble(*a.endDate));
        d->setValue("confidence", PVNumber::createDouble(a.confidence));
        array->append(d);
    }
    return array;
}

struct QJRoutineEndpoint::State {
    QJRoutineLocationFeed* feed = nullptr;
    PredictedApplicationsQuery query;
    std::weak_ptr<ConnectionPeer> current;
    uint64_t currentNumber = 0;
    bool alive = true;

    void handle(const std::shared_ptr<QJConnectionMessage>& message, QJConnection* from) {
        auto peer = current.lock();
        // Only the stored connection is served: a replaced one is already invalidated.
        if (!alive || !peer || peer->raw() != from)
            return;
        const std::string& name = message->name();
        if (name == "startUpdatingLocation")
            feed->startUpdatingLocation();
        else if (name == "stopUpdatingLocation")
            feed->stopUpdatingLocation();
        else if (name == "startUpdatingPredictedApplications")
            feed->startUpdatingPredictedApplications();
        else if (name == "stopUpdatingPredictedApplications")
            feed->stopUpdatingPredictedApplications();
        else if (name == "fetchPredictedApplicationsAtLocation")
            fetch(message);
        else
            PVLOG_DEFAULT(endpointLog(), "#warning routine service: unknown message %{public}s", name.c_str());
    }

    void fetch(const std::shared_ptr<QJConnectionMessage>& message) {
        const auto location = QJRoutineDecodeQueryLocation(message->getObject());
        if (!location) {
            PVLOG_DEFAULT(endpointLog(), "#warning routine service: predicted applications without a location");
            if (message->hasReply())
                message->sendReply("fetchPredictedApplicationsAtLocation", PVArray::create({}));
            return;
        }
        PVLOG_DEFAULT(endpointLog(), "fetch predicted applications at location %{private}.6f,%{private}.6f",
                      location->latitude, location->longitude);
        if (!message->hasReply())
            return;
        auto answer = [message](QJPredictedApplications applications) {
            message->sendReply("fetchPredictedApplicationsAtLocation",
                               QJRoutineEncodePredictedApplications(applications));
        };
        if (query)
            query(*location, std::move(answer));
        else
            answer({});
    }

    void accept(QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first,
                const std::shared_ptr<State>& self) {
        PVLOG_DEFAULT(endpointLog(), "LocationServer received incoming connection");
        if (!connection) {
            PVLOG_FAULT(endpointLog(), "Why didn't we get a connection");
            return;
        }
        if (!connection->isEntitled(kQJRoutineEntitlement)) {
            PVLOG_FAULT(endpointLog(),
                        "{\"msg%{public}.0s\":\"process is not entitled to use QJLocationManagerRoutine\", "
                        "\"pid\":%{public}d, \"executable\":%{private, location:escape_only}s}",
                        "", int(connection->getPid()), connection->getName().c_str());
            return;
        }
        QJConnection* raw = connection.get();
        std::weak_ptr<State> weak = self;
        raw->setDefaultMessageHandler([weak, raw](const QJConnectionMessageRef& message) {
            if (auto s = weak.lock())
                s->handle(message, raw);
        });
        auto ended = [weak, raw](bool interrupted) {
            auto s = weak.lock();
            auto peer = s ? s->current.lock() : nullptr;
            if (s && s->alive && peer && peer->raw() == raw)
                s->feed->connectionEnded(s->currentNumber, interrupted);
        };
        raw->setInterruptionHandler([ended] { ended(true); });
        raw->setDisconnectionHandler([ended] { ended(false); });
        auto peer = std::make_shared<ConnectionPeer>(std::move(connection));
        current = peer;
        currentNumber = feed->accept(peer);
        raw->start();
        if (first)
            handle(first, raw);
    }
};

QJRoutineEndpoint::QJRoutineEndpoint(QJRoutineLocationFeed& feed, PVDispatchQueueRef queue,
                                     PredictedApplicationsQuery query)
    : fState(std::make_shared<State>()) {
    fState->feed = &feed;
    fState->query = std::move(query);
    std::weak_ptr<State> weak = fState;
    fServer = std::make_unique<QJConnectionServer>(
        kQJRoutineServiceName, std::move(queue),
        [weak](QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first) {
            if (auto s = weak.lock())
                s->accept(connection, first, s);
        });
}

QJRoutineEndpoint::~QJRoutineEndpoint() {
    fState->alive = false;
    fServer.reset();
}

bool QJRoutineEndpoint::isListening() const {
    return fServer && fServer->isListening();
}
