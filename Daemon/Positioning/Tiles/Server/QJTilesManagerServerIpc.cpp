// The tiles query service's IPC side: the listener and its entitled peers, the requests, the "AppSage"
// authorization and the availability summary that follows the device's position.
#include "Daemon/Positioning/Tiles/Server/QJTilesManagerServer.h"
#include "Daemon/Positioning/Tiles/Server/QJTilesQueryRequest.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerProtocol.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <cstring>
#include <map>

namespace {
using T = QJTilesManager_Type;
using namespace QJLocationProvider_Type;
constexpr const char* kServiceIdentity = "AppSage";
// The one status that counts as authorized. The comparison is for equality, so every other value
// refuses, including the 0 that a new Ipc starts with.
constexpr int kAuthorizedAlways = 3;

// Begins a reply with its return code. handleMessage starts from the ok code and sets the same key
// again when a later check fails.
PVMutableDictionaryRef replyWith(const char* rc) {
    auto reply = PVMutableDictionary::create();
    reply->setValue(kQJTilesQueryReturnCodeKey, PVString::create(rc));
    return reply;
}

void setNumber(const PVMutableDictionaryRef& d, const char* key, double value) {
    d->setValue(key, PVNumber::createDouble(value));
}

// Bit 0 goes to age1 and bit 3 to age4. Flags of binary 0101 give true for age1 and age3 and false
// for the other two, so all four keys are present in either case.
void setFlags(const PVMutableDictionaryRef& d, uint32_t flags) {
    static const char* const kKeys[] = {"availability.age1", "availability.age2", "availability.age3",
                                        "availability.age4"};
    for (int bit = 0; bit < 4; ++bit)
        d->setValue(kKeys[bit], PVBoolean::create((flags >> bit) & 1));
}

// Stands for the last location before there is one. Its timestamp of 0 makes the age in
// checkAvailabilityStatus very large, so the first usable fix is not ignored as too close to the
// previous one.
QJDaemonLocation zeroLocation() {
    QJDaemonLocation l;
    std::memset(static_cast<void*>(&l), 0, sizeof l);
    return l;
}
} // namespace

// Everything that exists only while the IPC side is up. It is created by setupIpcConnection and
// destroyed by terminateIpcConnection, so a null fIpc means that side is down. Its members are
// used on the server's silo and have no lock. Callbacks refer to a client by its number in fPeers
// and look it up again, since the client may have gone by the time they run.
struct QJTilesManagerServer::Ipc {
    // Owns the client's connection; erasing the entry releases it. The count covers point queries
    // whose results have not come back yet.
    struct Peer {
        QJConnectionPtr connection;
        size_t pendingQueries = 0;
    };

    explicit Ipc(QJTilesManagerServer& server) : fServer(server) {}

    void setUp();
    void tearDown();
    // The connection comes by reference so that accept can take it: moved out means admitted, left
    // in place means refused.
    void accept(QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first);
    void handleMessage(uint64_t peer, const std::shared_ptr<QJConnectionMessage>& message);
    void queryAvailability(uint64_t peer, const QJTilesQueryRequest& request,
                           const PVMutableDictionaryRef& reply);
    void precache(const QJTilesQueryRequest& request, const PVMutableDictionaryRef& reply);
    void drop(uint64_t peer);
    bool send(uint64_t peer, const char* name, const PVTypeRef& body);
    void readAuthorizationStatus();

    // A plain reference is enough because the server owns this object through fIpc.
    QJTilesManagerServer& fServer;
    // Its presence is what isIpcSetUp tests, so it decides whether the IPC side counts as set up.
    std::unique_ptr<QJConnectionServer> fListener;
    std::map<uint64_t, Peer> fPeers;
    // Numbers start at 1 and are not reused, so 0 is free to mean no peer, and a late callback for
    // a client that left cannot reach a newer one.
    uint64_t fNextPeer = 1;
    uint64_t fRegistered = 0; // the peer told of availability changes; 0 for none
    std::shared_ptr<QJServiceLocationProvider> fServiceProvider;
    std::unique_ptr<QJServiceLocationProvider_Type::Client> fAuthorizationClient;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationClient;
    // A cached copy, refreshed by readAuthorizationStatus. The checks read this value and do not
    // ask the provider each time.
    int fAuthorizationStatus = 0;
    QJDaemonLocation fLastLocation = zeroLocation();
    // Callbacks that capture this also hold a weak pointer to this token and do nothing once it no
    // longer locks.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

QJTilesManagerServer::QJTilesManagerServer(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

// Defined here, where Ipc is a complete type; the unique_ptr to it could not be destroyed in a
// file that sees only the forward declaration.
QJTilesManagerServer::~QJTilesManagerServer() = default;

bool QJTilesManagerServer::isIpcSetUp() const {
    return fIpc && fIpc->fListener;
}

void QJTilesManagerServer::setupIpcConnection() {
    // A second setup would replace fIpc and with it the live listener and its clients, so it is
    // refused. After a setup that ended without a listener the test is false and another attempt
    // can be made.
    if (isIpcSetUp()) {
        TILE_FAULT("TILE_SER: setupIpcConnection, already done");
        return;
    }
    fIpc = std::make_unique<Ipc>(*this);
    fIpc->setUp();
}

void QJTilesManagerServer::terminateIpcConnection() {
    if (!isIpcSetUp()) {
        TILE_FAULT("TILE_SER: terminateIpcConnection, already done");
        return;
    }
    fIpc->tearDown();
    fIpc.reset();
}

// Brings up the listener, then the authorization client, then the location client, and announces
// the service last. Without a queue it stops before the listener exists, and the server then does
// not count as running.
void QJTilesManagerServer::Ipc::setUp() {
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(fServer.fUniverse->silo());
    if (!silo) {
        TILE_FAULT("TILE_SER: setupIpcConnection, the service's silo has no queue");
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    // The listener gets the silo's own queue, so accepting a connection runs in the same place as
    // the rest of the state.
    fListener = std::make_unique<QJConnectionServer>(
        kQJTilesQueryServiceName, silo->queue(),
        [this, alive](QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first) {
            if (alive.lock())
                accept(connection, first);
        });
    fServiceProvider = std::make_shared<QJServiceLocationProvider>(kServiceIdentity, fServer.fUniverse);
    // The callbacks here capture nothing and get the server as a raw context pointer. tearDown
    // destroys both clients before fIpc goes away.
    fAuthorizationClient = QJServiceLocationProvider_Type::Client::create(
        *fServiceProvider, fServer.fUniverse,
        [](int, const Notification& n, const NotificationData&, void* context) {
            if (n == kNotificationServiceAuthorization)
                static_cast<QJTilesManagerServer*>(context)->onAppAvailabilityAuthorized();
        },
        &fServer);
    fAuthorizationClient->registerForNotification(kNotificationServiceAuthorization);
    std::weak_ptr<QJTilesManagerServer> weak = fServer.shared_from_this();
    // The first read of the status is queued. Until it has run the cached value is 0, and a
    // client's query is answered as not authorized. The block checks fIpc again because a shutdown
    // may run before it.
    fServer.fUniverse->silo()->async([weak] {
        if (auto server = weak.lock(); server && server->fIpc)
            server->fIpc->readAuthorizationStatus();
    });
    TILE_DEFAULT("TILE_SER: queue, %p, listener, %p", (void*)silo->queue().get(), (void*)fListener.get());
    fLocationClient = std::make_unique<QJLocationProvider_Type::Client>(
        "QJLocationController", fServer.fUniverse,
        [](int, const Notification& n, const NotificationData& data, void* context) {
            static_cast<QJTilesManagerServer*>(context)->onLocationNotification(n, data.location);
        },
        &fServer);
    fLocationClient->registerForNotification(kNotificationLocationLeech);
    // The listener already posts the service's own name; clients wait for the reconnect notification.
    TILE_DEFAULT("TILE_SER: posting, QJTILES_MANAGER_SHARED_NOTIFICATION_CLIENTS_RECONNECT");
    // Posted after the listener and both clients exist, so a client that reconnects on it finds
    // the service in place.
    PVNotify::post(kQJTilesQueryReconnectNotification);
}

void QJTilesManagerServer::Ipc::tearDown() {
    *fAlive = false;
    // Replacing the token drops its last strong reference, so the weak pointers held by older
    // callbacks stop locking. It comes first, so a handler set off by the releases below does not
    // touch state that is half gone.
    fAlive = std::make_shared<bool>(true);
    fLocationClient.reset();
    // Released before the provider it was created from.
    fAuthorizationClient.reset();
    fServiceProvider.reset();
    fRegistered = 0;
    // Releases the connections. A query still parked in fRequests keeps its handler, which finds
    // its token expired and returns without sending.
    fPeers.clear();
    fListener.reset();
}

void QJTilesManagerServer::Ipc::readAuthorizationStatus() {
    // Without a provider the cached status stays as it was.
    if (fServiceProvider)
        fAuthorizationStatus = fServiceProvider->authorizationStatus();
}

bool QJTilesManagerServer::isAuthorizedForLocationServices() const {
    // With the IPC side down the status counts as 0, so the answer is no and not a null access.
    const int status = fIpc ? fIpc->fAuthorizationStatus : 0;
    const bool authorized = status == kAuthorizedAlways;
    TILE_DEBUG("TILE_SER: g_isAppAvailabilityAuthorized, %d, isAuthorized, %d", status, int(authorized));
    return authorized;
}

// The notification is only a prompt: the status is read from the provider in a block on the silo,
// where the cached value is used. The weak pointer keeps a queued block from prolonging the
// server's life.
void QJTilesManagerServer::onAppAvailabilityAuthorized() {
    std::weak_ptr<QJTilesManagerServer> weak = shared_from_this();
    fUniverse->silo()->async([weak] {
        if (auto server = weak.lock(); server && server->fIpc) {
            server->fIpc->readAuthorizationStatus();
            TILE_DEFAULT("TILE_SER: onAppAvailabilityAuthorized, %d, authorizerd, %d",
                         server->fIpc->fAuthorizationStatus, int(server->isAuthorizedForLocationServices()));
        }
    });
}

// Admits an entitled client, gives it a number and wires its handlers before starting the
// connection. The audit token is read for the log; the decision rests on the entitlement.
void QJTilesManagerServer::Ipc::accept(QJConnectionPtr& connection,
                                       const std::shared_ptr<QJConnectionMessage>& first) {
    if (!connection)
        return;
    TILE_DEFAULT("TILE_SER: server received connection, %p", (void*)connection.get());
    PVAuditToken token{};
    connection->getAuditToken(token);
    TILE_DEFAULT("TILE_SER: handleIncomingConnection, token, 0x%08X-0x%08X, pid, %d", token.val[0],
                 token.val[7], int(connection->getPid()));
    // Only a boolean true of the policy admits a peer; a refused one is torn down by the listener.
    if (!connection->isEntitled(kQJTilesQueryServiceName)) {
        TILE_FAULT("TILE_SER: peer not entitled to the tiles query service, pid, %{public}d",
                   int(connection->getPid()));
        return;
    }
    const uint64_t id = fNextPeer++;
    // Kept because the pointer is moved into fPeers below, while the connection still has to be
    // started after that.
    QJConnection* raw = connection.get();
    std::weak_ptr<bool> alive = fAlive;
    raw->setDefaultMessageHandler([this, alive, id](const QJConnectionMessageRef& message) {
        if (alive.lock())
            handleMessage(id, message);
    });
    // One handler serves both events. If both fire for a client, the second finds no entry and
    // does nothing.
    auto dropped = [this, alive, id] {
        if (alive.lock())
            drop(id);
    };
    raw->setInterruptionHandler(dropped);
    raw->setDisconnectionHandler(dropped);
    // Stored before start, because handleMessage ignores messages from a number that is not in
    // fPeers.
    fPeers[id].connection = std::move(connection);
    raw->start();
    // The message that came along with the connection is passed on by hand, through the same path
    // as later ones.
    if (first)
        handleMessage(id, first);
}

void QJTilesManagerServer::Ipc::drop(uint64_t peer) {
    auto it = fPeers.find(peer);
    if (it == fPeers.end())
        return;
    // The connection layer hands a peer's end (interruption or disconnection) here, not to the message
    // handler: it is that connection's error event.
    TILE_DEFAULT("TILE_SER: handleIncomingMessage, event, %{public}s", "error");
    TILE_DEFAULT("TILE_SER: release, incomingConnection, %p", (void*)it->second.connection.get());
    // Clears the registration too, so a later availability change is not addressed to a client
    // that has gone.
    if (fRegistered == peer)
        fRegistered = 0;
    // Queries of this client that are still running are not cancelled; their handler finds no
    // entry and only writes its log line.
    fPeers.erase(it);
}

// Returns false for a client that has gone as well as for a failed send, so callers can pass a
// number without checking it first.
bool QJTilesManagerServer::Ipc::send(uint64_t peer, const char* name, const PVTypeRef& body) {
    auto it = fPeers.find(peer);
    return it != fPeers.end() && it->second.connection &&
           it->second.connection->sendMessage(std::make_shared<QJConnectionMessage>(name, body));
}

// Decodes one request and answers it once. The checks run in a fixed order: form, notification
// registration, authorization, then the request itself. Registration comes before the
// authorization check, so a client may register early; sendAppAvailabilityChangedNotification
// checks authorization when there is something to send.
void QJTilesManagerServer::Ipc::handleMessage(uint64_t peer,
                                              const std::shared_ptr<QJConnectionMessage>& message) {
    if (!fPeers.count(peer))
        return;
    TILE_DEFAULT("TILE_SER: handleIncomingMessage, event, %{public}s", "dictionary");
    // A message that expects a reply gets it directly; for any other the same dictionary goes out
    // as a separate reply message.
    auto answer = [&](const PVMutableDictionaryRef& reply) {
        if (message->hasReply())
            message->sendReplyWithInfo(reply);
        else
            send(peer, kQJTilesQueryMessageReply, reply);
    };
    auto payload = PVCast<PVDictionary>(message->getObject());
    if (!payload) {
        TILE_ERROR("TILE_SER: request refused, not a dictionary");
        answer(replyWith(kQJTilesQueryError));
        return;
    }
    const QJTilesQueryRequest request = QJTilesQueryRequest::decode(*payload);
    // Starts as a success; each branch that refuses the request overwrites the return code.
    auto reply = replyWith(kQJTilesQueryOk);
    const bool isRegister = request.requestType == kQJTilesQueryRequestRegister;
    const bool isUnregister = request.requestType == kQJTilesQueryRequestUnregister;
    TILE_DEFAULT(
        "TILE_SER: processing request, vantaged, %.8lf, %.8lf, requestType, %s, notificationType, %s, "
        "isRegister, %d, isUnRegister, %d",
        request.latitude, request.longitude, request.requestType.c_str(), request.notificationType.c_str(),
        int(isRegister), int(isUnregister));
    // Set before the checks, so a refused request also gets its data type back and the client can
    // tell what the reply belongs to.
    if (!request.dataType.empty())
        reply->setValue(kQJTilesQueryDataTypeKey, PVString::create(request.dataType));
    if (!request.valid) {
        TILE_FAULT("TILE_SER: request refused, %{public}s is not a finite number in range",
                   request.error.c_str());
        reply->setValue(kQJTilesQueryReturnCodeKey, PVString::create(kQJTilesQueryError));
    } else if (!request.notificationType.empty()) {
        if (request.notificationType == kQJTilesQueryNotificationAvailabilityChanged) {
            // One registration at most: the latest wins, any other request of this type clears it.
            fRegistered = isRegister ? peer : 0;
        } else {
            TILE_FAULT("TILE_SER: unknown notification, %{public}s", request.notificationType.c_str());
            reply->setValue(kQJTilesQueryReturnCodeKey, PVString::create(kQJTilesQueryError));
        }
    } else if (!fServer.isAuthorizedForLocationServices()) {
        TILE_FAULT("TILE_SER: client, %{public}s, not authorized to, requestType, %{public}s",
                   kServiceIdentity, request.requestType.c_str());
        reply->setValue(kQJTilesQueryReturnCodeKey, PVString::create(kQJTilesQueryNotAuthorized));
    } else if (request.requestType == kQJTilesQueryRequestQuery) {
        if (request.dataType == kQJTilesQueryDataTypeAvailability) {
            queryAvailability(peer, request, reply);
        } else if (request.dataType == kQJTilesQueryDataTypeApps) {
            // This data type is recognised but refused. App details reach a client through the
            // result message of an availability query.
            TILE_FAULT("TILE_SER: QJTILES_MANAGER_SHARED_DATA_TYPE_APPS - un-supported");
            reply->setValue(kQJTilesQueryReturnCodeKey, PVString::create(kQJTilesQueryError));
        }
    } else if (request.requestType == kQJTilesQueryRequestPrecache) {
        precache(request, reply);
    } else {
        TILE_FAULT("TILE_SER: invalid requestType, %s", request.requestType.c_str());
        reply->setValue(kQJTilesQueryReturnCodeKey, PVString::create(kQJTilesQueryError));
    }
    // For a query with a point this is the first of two messages: the apps follow later, when
    // fetchAppsForArea calls back.
    answer(reply);
}

// Answers in one of two ways. Without a point it reports the last accepted device location; with
// one it starts an app search and replies at once with the point it was given. In both cases the
// flags describe the device's last accepted location, not the point in the request.
void QJTilesManagerServer::Ipc::queryAvailability(uint64_t peer, const QJTilesQueryRequest& request,
                                                  const PVMutableDictionaryRef& reply) {
    TILE_DEFAULT("TILE_SER: handleIncomingMessage_QUERY_AVAILABILITY, loc, %.8lf, %.8lf, radius, %.2lf",
                 request.latitude, request.longitude, request.radius);
    // Copied once, so the reply and the later result message carry the same flags even if the
    // device moves in between.
    const uint32_t flags = fServer.fAvailabilityFlags;
    // NaN marks a coordinate the request did not give; one missing coordinate is enough to fall
    // back to the stored state.
    if (std::isnan(request.latitude) || std::isnan(request.longitude)) {
        const QJDaemonLocation last = fLastLocation;
        setNumber(reply, "hUnc", last.horizontalAccuracy);
        setNumber(reply, "timestamp", last.timestamp);
        setNumber(reply, "lat", last.coordinate.latitude);
        setNumber(reply, "lon", last.coordinate.longitude);
        reply->setValue("details", PVString::create("Query internal state."));
    } else {
        // The entry exists, since handleMessage has checked it, so the index operator does not add
        // an empty client here.
        Peer& p = fPeers[peer];
        // With 8 queries waiting the ninth is refused. The early return leaves the availability
        // keys out of that reply.
        if (p.pendingQueries >= kMaximumPendingQueriesPerConnection) {
            TILE_ERROR("TILE_SER: handleIncomingMessage_QUERY_AVAILABILITY, too many pending queries, %lu",
                       (unsigned long)p.pendingQueries);
            reply->setValue(kQJTilesQueryReturnCodeKey, PVString::create(kQJTilesQueryError));
            return;
        }
        // A request without a radius searches 40 m around the point.
        const double radius = std::isnan(request.radius) ? kAvailabilityRadius : request.radius;
        const double lat = request.latitude, lon = request.longitude;
        TILE_DEFAULT("TILE_SER: handleIncomingMessage_QUERY_AVAILABILITY, query for lat = %{private}f, lon = "
                     "%{private}f, "
                     "radius = %f.",
                     lat, lon, radius);
        // Counted before the fetch. The handler lowers it again when the query ends, whether with
        // apps, with none or with an error.
        ++p.pendingQueries;
        std::weak_ptr<bool> alive = fAlive;
        // The handler runs later on the silo, when this client or the whole IPC side may be gone,
        // so it captures the client's number and copies of the values instead of the Peer
        // reference.
        fServer.fetchAppsForArea(
            lat, lon, float(radius), true,
            [this, alive, peer, lat, lon, radius,
             flags](const std::vector<QJTilesManagerServerAppRecommendationResult>& apps,
                    const std::optional<QJTilesManagerServerError>& error) {
                if (!alive.lock())
                    return;
                // A text form of the outcome. A timeout reads "Error
                // Domain=QJTilesManagerServerErrorDomain Code=0"; a success starts like "Found 2
                // App(s)".
                std::string details;
                if (error) {
                    details = "Error Domain=" + error->domain + " Code=" + std::to_string(error->code);
                } else {
                    details = "Found " + std::to_string(apps.size()) + " App(s)";
                    // Five values per app in a fixed order, with no separator between apps but the
                    // comma: id, rating, radius, rank if installed, rank if not. A reader has to
                    // count in fives.
                    for (const auto& a : apps)
                        details += "," + std::to_string(a.adamId) + "," + std::to_string(a.ageRating) + "," +
                                   std::to_string(a.effectiveRadiusMetersIfInstalled) + "," +
                                   std::to_string(a.heroAppRankInstalled) + "," +
                                   std::to_string(a.heroAppRankUnInstalled);
                }
                auto it = fPeers.find(peer);
                if (it != fPeers.end()) {
                    // The count is unsigned, so lowering it from 0 would wrap to a huge value and
                    // block the client's further queries.
                    if (it->second.pendingQueries)
                        --it->second.pendingQueries;
                    auto result = PVMutableDictionary::create();
                    // For a query with a point this key carries the search radius, not the
                    // accuracy of a fix.
                    setNumber(result, "hUnc", radius);
                    setNumber(result, "timestamp", 0);
                    setNumber(result, "lat", lat);
                    setNumber(result, "lon", lon);
                    result->setValue("details", PVString::create(details));
                    setFlags(result, flags);
                    send(peer, kQJTilesQueryMessageAppsResult, result);
                }
                TILE_DEFAULT(
                    "TILE_SER: Got fetchAppsForArea response for lat = %{private}f, lon = %{private}f, %s.",
                    lat, lon, details.c_str());
            });
        // Echoes the point and the radius actually used, so a client that sent no radius sees 40
        // here.
        setNumber(reply, "hUnc", radius);
        setNumber(reply, "timestamp", 0);
        setNumber(reply, "lat", lat);
        setNumber(reply, "lon", lon);
        reply->setValue("details", PVString::create("Query specified lat/lon."));
    }
    setFlags(reply, flags);
    if (fLastLocation.horizontalAccuracy >= 0 && fServiceProvider) {
        QJDaemonLocation used;
        // The returned location is not read. A failure is logged and leaves the reply as it is.
        if (!fServiceProvider->retrieveLocation(&used))
            TILE_FAULT("TILE_SER: handleIncomingMessage_QUERY_AVAILABILITY, failed to blip icon for, %s",
                       kServiceIdentity);
    }
}

// Asks for the app tile of a point ahead of need. The ok code says that the request was accepted,
// not that the tile has arrived; nothing here waits for the download.
void QJTilesManagerServer::Ipc::precache(const QJTilesQueryRequest& request,
                                         const PVMutableDictionaryRef& reply) {
    // A download needs a point: without one there is no tile to ask for.
    if (std::isnan(request.latitude) || std::isnan(request.longitude)) {
        TILE_FAULT("TILE_SER: precache refused, no lat/lon");
        reply->setValue(kQJTilesQueryReturnCodeKey, PVString::create(kQJTilesQueryError));
        return;
    }
    TILE_DEFAULT("requestDownload, %2.6f, %2.6f", request.latitude, request.longitude);
    auto manager = fServer.fUniverse->vendor()->proxyForService<QJTilesManagerProtocol>("QJTilesManager");
    if (!manager)
        return;
    QJTileFileDownloadDetails details;
    details.timeout = -1;
    details.timestamp = PVAbsoluteTimeGetCurrent();
    // The same call that fetch makes for a missing tile, but with no query parked behind it.
    manager->requestTileDownloadByType(T::App, request.latitude, request.longitude, ~uint64_t(0), details);
}

// Entry point of the location client. It filters the notification and moves the work to the silo.
void QJTilesManagerServer::onLocationNotification(int notification, const QJDaemonLocation& location) {
    std::string text;
    QJDaemonLocationToString(text, location);
    TILE_DEBUG("TILE_SER: onLocationNotification, %d, loc, %{private}s", notification, text.c_str());
    if (!fIpc) {
        TILE_DEFAULT("TILE_SER: onLocationNotification, ignore, shutdown, notification, %d, loc, %{private}s",
                     notification, text.c_str());
        return;
    }
    if (notification != kNotificationLocationLeech) {
        TILE_FAULT("TILE_SER: why am i receiving this notification: %d", notification);
        return;
    }
    std::weak_ptr<QJTilesManagerServer> weak = shared_from_this();
    // The location is captured by value, because the reference belongs to the notification and may
    // not outlive this call. The IPC side is tested again inside, since a shutdown can come
    // between the two.
    fUniverse->silo()->async([weak, location] {
        if (auto server = weak.lock(); server && server->fIpc)
            server->checkAvailabilityStatus(location);
    });
}

// Turns a device location into the four availability flags and tells the registered client when
// they change. Unusable or barely changed locations are dropped first, so the manager is not
// queried for them.
void QJTilesManagerServer::checkAvailabilityStatus(const QJDaemonLocation& location) {
    if (!fIpc)
        return;
    // A copy of the last accepted location, needed for the comparison below; the member is
    // overwritten only after the new flags are known.
    const QJDaemonLocation last = fIpc->fLastLocation;
    const double accuracy = location.horizontalAccuracy, lat = location.coordinate.latitude,
                 lon = location.coordinate.longitude;
    TILE_DEBUG(
        "TILE_SER: checkAvailabilityStatus, authorized, %d, loc, %{private}.8lf, %{private}.8lf, %.1lf, "
        "last, %{private}.8lf, %{private}.8lf, %.1lf",
        int(isAuthorizedForLocationServices()), lat, lon, accuracy, double(last.coordinate.latitude),
        double(last.coordinate.longitude), double(last.horizontalAccuracy));
    if (!isAuthorizedForLocationServices()) {
        TILE_DEBUG("TILE_SER: checkAvailabilityStatus, not authorized");
        return;
    }
    if (location.type == kQJLocationTypeCell || location.type == kQJLocationTypeLAC) {
        TILE_DEBUG("TILE_SER: checkAvailabilityStatus, ignoring cell location");
        return;
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is dropped
    // too. Exactly 200 m is still accepted.
    if (!(accuracy >= 0 && accuracy <= kMaximumUsableAccuracy)) {
        TILE_DEBUG("TILE_SER: checkAvailabilityStatus, ignoring uncertain location, %.1lf", accuracy);
        return;
    }
    QJDistanceCalc distance;
    const double moved = distance.calculateDistance(location, last);
    const double age = PVAbsoluteTimeGetCurrent() - last.timestamp;
    // One reason is enough to go on. A fix that is not Wi-Fi, 12 m away, 10 s later and at 15 m
    // accuracy after one at 10 m is ignored; at 8 m accuracy it is used. An ignored fix does not
    // replace the last one, so slow movement adds up: two steps of 12 m in one direction make 24 m
    // and pass.
    if (!(location.type == kQJLocationTypeWifi || moved > 20 || age >= 30 ||
          accuracy < last.horizontalAccuracy)) {
        TILE_DEBUG(
            "TILE_SER: checkAvailabilityStatus, ignoring close location, distanceFromPreviousLocation, %.1lf",
            moved);
        return;
    }
    // Stays 0 when there is no proxy or no cell is near enough, which clears the availability
    // reported before.
    uint32_t flags = 0;
    if (auto manager = fUniverse->vendor()->proxyForService<QJTilesManagerProtocol>("QJTilesManager")) {
        QJTilesManagerAppQuery query;
        query.latitude = lat;
        query.longitude = lon;
        query.radius = float(kAvailabilityRadius);
        // Regional apps are left out here, whereas a client's query with a point includes them.
        query.includeRegionalApps = false;
        const QJTilesManagerAppAnswer answer = manager->syncgetAppAvailabilityForLocation(query);
        TILE_DEBUG("TILE_SER: checkAvailabilityStatus, availabilityList, %lu",
                   (unsigned long)answer.apps.size());
        for (const QJTilesManagerAppAvailability& a : answer.apps) {
            // The accuracy widens the reach: at 30 m accuracy, a cell centre 39 m away gives 39 -
            // 30 - 10 = -1 and counts, one at 41 m gives 1 and does not.
            const double d =
                distance.calculateDistanceBetweenCoordinates(a.latitude, a.longitude, lat, lon, 0) -
                accuracy - kAvailabilitySlack;
            // The flags of all near cells are combined: cells with 0001 and 0100 give 0101. The
            // mask keeps the four bits that setFlags reports.
            if (d <= 0)
                flags |= a.ageRating & 0xF;
            TILE_DEBUG(
                "TILE_SER: checkAvailabilityStatus, loc, %{private}.8lf, %{private}.8lf, radius, %.3f, "
                "age, %d, %d, %d, %d, distance, %.3lf",
                a.latitude, a.longitude, accuracy, int(a.ageRating & 1), int((a.ageRating >> 1) & 1),
                int((a.ageRating >> 2) & 1), int((a.ageRating >> 3) & 1), d);
        }
    }
    // Stored even when the flags are the same, so the next location is compared with this one.
    fIpc->fLastLocation = location;
    const bool changed = flags != fAvailabilityFlags;
    // Stored before the notification goes out, so a client that queries on receiving it gets the
    // new flags.
    fAvailabilityFlags = flags;
    if (changed)
        sendAppAvailabilityChangedNotification();
    TILE_DEFAULT(
        "TILE_SER: appAvailabilityUpdate, loc, %{private}.8lf, %{private}.8lf, radius, %.3f, age, %d, %d, "
        "%d, %d, hasChanged, %d",
        lat, lon, accuracy, int(flags & 1), int((flags >> 1) & 1), int((flags >> 2) & 1),
        int((flags >> 3) & 1), int(changed));
}

// Tells the one registered client that the flags changed. The message names only the type of the
// notification; the client has to query for the values.
void QJTilesManagerServer::sendAppAvailabilityChangedNotification() {
    if (!fIpc || !fIpc->fRegistered) {
        TILE_DEFAULT(
            "TILE_SER: no registrations to, QJTILES_MANAGER_SHARED_NOTIFICATION_APP_AVAILABILITY_CHANGED");
        return;
    }
    // Checked here because registering does not require authorization, and the status may have
    // changed since.
    if (!isAuthorizedForLocationServices()) {
        TILE_DEFAULT("TILE_SER: not authorized to receive, "
                     "QJTILES_MANAGER_SHARED_NOTIFICATION_APP_AVAILABILITY_CHANGED");
        return;
    }
    TILE_DEFAULT("TILE_SER: sending, QJTILES_MANAGER_SHARED_NOTIFICATION_APP_AVAILABILITY_CHANGED");
    // The result is not used: a client that cannot be reached misses this change, and its entry is
    // removed by drop when its connection ends.
    fIpc->send(fIpc->fRegistered, kQJTilesQueryMessageNotification,
               PVDictionary::create({{kQJTilesQueryNotificationTypeKey,
                                      PVString::create(kQJTilesQueryNotificationAvailabilityChanged)}}));
}
