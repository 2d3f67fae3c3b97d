/*
 * Accepts entitled IPC clients, decodes their requests and returns smoothed locations. Accepting a
 * connection installs its handlers, makes it the current one and starts it; its messages are then
 * dispatched by name to one of two request styles. One style answers with a separate message on
 * the current connection and falls back to the client's own locations, while the other answers
 * through the request's reply and reports an error code. The current connection is the state that
 * ties these steps together: callbacks from any other connection are ignored.
 */
#include "Daemon/Positioning/Smoothing/QJSmootherMonitor.h"

#include "Daemon/Core/PlatformInfo/QJPlatformAnswerOverride.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Smoothing/QJSmootherRequest.h"
#include "Daemon/Positioning/Smoothing/QJWindowedSmoother.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <utility>

namespace {

// Returns the override object, not the answer, so callers write a second pair of parentheses to
// ask the question. Being static, one override applies to the whole process.
QJPlatformAnswerOverride& deviceSupportsSmoothing() {
    static QJPlatformAnswerOverride sAnswer([] { return QJPlatformInfo::supportsLocationSmoothing(); });
    return sAnswer;
}

// __VA_OPT__ drops the comma when a call has a format but no arguments, which several calls here
// rely on.
#define QJ_SMOOTHER_LOG(type, level, format, ...)                                                            \
    QJ_COMMON_LOG(QJCommonLogGenericHandle(), (type), (level), format __VA_OPT__(, ) __VA_ARGS__)

// The type tells the client what it received: kQJSmootherTypeNone marks locations handed back
// unsmoothed.
PVTypeRef typedReply(const PVArrayRef& locations, long type) {
    return PVDictionary::create(
        {{kQJSmootherLocationsKey, locations}, {kQJSmootherTypeKey, PVNumber::createLong(type)}});
}

// The error domain and code are added only on failure, so a successful reply has the locations
// entry alone and a client can test for the presence of the code.
PVTypeRef handlerReply(const PVArrayRef& locations, int code) {
    PVDictionary::Map entries{{kQJSmootherLocationsKey, locations}};
    if (code != kQJSmootherErrorNone) {
        entries.emplace(kQJSmootherErrorDomainKey, PVString::create(kQJSmootherErrorDomain));
        entries.emplace(kQJSmootherErrorCodeKey, PVNumber::createLong(code));
    }
    return PVDictionary::create(std::move(entries));
}

// Logs the reason for a refusal but returns only a bool, because the callers treat a malformed
// request and an overlong one alike. The request should be used only after true.
bool decodeRequest(const QJConnectionMessage& message, QJSmootherRequest& request) {
    const QJSmootherDecodeResult decoded =
        QJSmootherDecodeRequest(message.getObjectOfClasses(QJSmootherRequestClasses()), request);
    if (decoded == QJSmootherDecodeResult::kOk)
        return true;
    QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "#Warning smoothLocations request refused, %{public}s",
                    decoded == QJSmootherDecodeResult::kTooLong ? "too many locations" : "malformed");
    return false;
}

// Produces one point per location, in the same order.
std::vector<egret::stGPSsa> inputPoints(const std::vector<QJClientLocation>& locations) {
    std::vector<egret::stGPSsa> points;
    points.reserve(locations.size());
    for (const QJClientLocation& location : locations)
        points.push_back(QJSmootherInputPoint(location));
    return points;
}

} // namespace

QJSmootherMonitor::QJSmootherMonitor()
    : QJIntersiloService(&QJSmootherMonitorProtocol::protocolDescriptor(),
                         &QJSmootherMonitorClientProtocol::protocolDescriptor()) {}

QJSmootherMonitor::~QJSmootherMonitor() = default;

// The static makes all instances share one silo, which also supplies the listener's queue and runs
// the deferred smoothing.
QJSiloRef QJSmootherMonitor::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJSmootherMonitorSilo");
    return sSilo;
}

void QJSmootherMonitor::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSmootherMonitor::registerServiceClass() {
    QJRegisterServiceClass<QJSmootherMonitor>("QJSmootherMonitorAdapter");
}

void QJSmootherMonitor::setSupportedForTesting(std::function<bool()> supported) {
    deviceSupportsSmoothing().set(std::move(supported));
}

void QJSmootherMonitor::beginService() {
    QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "beginService");
    // The cast is needed to reach queue(), which the listener takes; getSilo() creates a
    // QJDispatchSilo, so it succeeds.
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(getSilo());
    // The callbacks hold a weak reference to this token next to the bare this pointer. Once the
    // monitor is destroyed the lock fails and they return without touching members. The token does
    // not prolong the monitor's life.
    std::weak_ptr<bool> alive = fAlive;
    // The listener posts the service's named notification once it listens, so that waiting clients connect.
    fListener = std::make_unique<QJConnectionServer>(
        kQJSmootherServiceName, silo->queue(),
        [this, alive](QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first) {
            if (alive.lock())
                acceptConnection(connection, first);
        });
}

void QJSmootherMonitor::endService() {
    QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "endService");
    // With no current connection, a late message from the old one fails the identity check in
    // handleMessage and is dropped.
    fConnection.reset();
    fListener.reset();
}

void QJSmootherMonitor::acceptConnection(QJConnectionPtr& connection,
                                         const std::shared_ptr<QJConnectionMessage>& first) {
    QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "shouldAcceptNewConnection");
    QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "LocationServer received incoming connection");
    if (!connection) {
        QJ_SMOOTHER_LOG(kPVLogTypeFault, 0, "Why didn't we get a connection?");
        return;
    }
    // Only a boolean true grants (the connection layer's rule); a refused connection is left to the
    // listener, which tears it down.
    if (!connection->isEntitled(kQJSmootherServiceName)) {
        QJ_SMOOTHER_LOG(
            kPVLogTypeFault, 0,
            "process is not entitled to use QJLocationSmoother, pid, %{public}d, executable, %{public}s",
            int(connection->getPid()), connection->getName().c_str());
        return;
    }
    // The raw pointer is taken before ownership moves below. Inside the handlers it serves only as
    // an identity to compare with fConnection and is never dereferenced, so a callback from a
    // replaced connection changes nothing.
    QJConnection* raw = connection.get();
    std::weak_ptr<bool> alive = fAlive;
    raw->setDefaultMessageHandler([this, alive, raw](const QJConnectionMessageRef& message) {
        if (alive.lock())
            handleMessage(raw, message);
    });
    raw->setInterruptionHandler([this, alive, raw] {
        if (!alive.lock())
            return;
        QJ_SMOOTHER_LOG(kPVLogTypeFault, 0, "Connection Interrupted");
        dropConnection(raw);
    });
    raw->setDisconnectionHandler([this, alive, raw] {
        if (!alive.lock())
            return;
        QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "Connection Invalidated");
        dropConnection(raw);
    });
    // The order matters here. The handlers are already installed, so nothing arrives unhandled
    // once the connection starts, and fConnection is already set, so the identity check in
    // handleMessage accepts its messages. The assignment also releases the service's hold on the
    // previous client's connection.
    fConnection = std::move(connection);
    fConnection->start();
    // The message that came along with the connection is passed on by hand, after the same setup
    // that later messages rely on.
    if (first)
        handleMessage(raw, first);
}

// The comparison keeps the late disconnection of a replaced client from dropping the newer
// client's connection.
void QJSmootherMonitor::dropConnection(QJConnection* connection) {
    if (fConnection.get() == connection)
        fConnection.reset();
}

void QJSmootherMonitor::handleMessage(QJConnection* connection,
                                      const std::shared_ptr<QJConnectionMessage>& message) {
    if (connection != fConnection.get())
        return; // a replaced connection's late message
    if (message->name() == kQJSmootherMessageSmoothWithType)
        smoothWithType(message);
    else if (message->name() == kQJSmootherMessageSmoothWithHandler)
        smoothWithHandler(message);
    else
        QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "#Warning smoother message not handled, %{public}s",
                        message->name().c_str());
}

// Runs the smoothing before returning, unlike smoothWithHandler. Once the request is decoded,
// every path sends a reply.
void QJSmootherMonitor::smoothWithType(const std::shared_ptr<QJConnectionMessage>& message) {
    QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "smoothLocations");
    QJSmootherRequest request;
    if (!decodeRequest(*message, request))
        return; // nothing to hand back: the locations could not be read
    // These defaults are the fallback reply: the received array untouched, with type none. They
    // change together, and only after smoothing succeeds, so the type always matches the locations
    // sent.
    PVArrayRef result = request.received;
    long type = kQJSmootherTypeNone;
    // The empty branch is deliberate in effect: an unsupported device, or a client asking for no
    // smoothing, gets the fallback without the invalid-type warning.
    if (!deviceSupportsSmoothing()() || request.type == kQJSmootherTypeNone) {
    } else if (request.type != kQJSmootherTypeWindowed) {
        QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "#Warning Invalid Smoother Type using QJSmootherTypeNone");
    } else {
        const std::vector<egret::stGPSsa> points = inputPoints(request.locations);
        std::vector<QJClientLocation> smoothed;
        if (QJWindowedSmoother::smoothPoints(points, smoothed, true) == kQJSmootherErrorNone) {
            result = QJSmootherLocationArray(smoothed);
            type = request.type;
        }
    }
    auto reply = std::make_shared<QJConnectionMessage>(kQJSmootherMessageDidSmooth, typedReply(result, type));
    // The reply goes to the current connection rather than through the message. A missing
    // connection and a failed send are both only logged; the locations are not kept for another
    // try.
    if (!fConnection || !fConnection->sendMessage(reply))
        QJ_SMOOTHER_LOG(kPVLogTypeDefault, 2, "#Warning Locations not delivered %p",
                        (void*)fConnection.get());
}

void QJSmootherMonitor::smoothWithHandler(const std::shared_ptr<QJConnectionMessage>& message) {
    // The result can travel only in the reply, so a message that expects none is dropped before
    // any work is done.
    if (!message->hasReply())
        return;
    const PVArrayRef empty = PVArray::create({});
    // Support is checked before decoding, so an unsupported device reports that error even for a
    // malformed request. smoothWithType decodes first because its fallback needs the received
    // locations.
    if (!deviceSupportsSmoothing()()) {
        message->sendReplyWithInfo(handlerReply(empty, kQJSmootherErrorUnsupportedDevice));
        return;
    }
    QJSmootherRequest request;
    if (!decodeRequest(*message, request)) {
        message->sendReplyWithInfo(handlerReply(empty, kQJSmootherErrorFailed));
        return;
    }
    // The shared pointer lets the queued block own the points after this function returns, and
    // copying the block does not copy the vector.
    auto points = std::make_shared<std::vector<egret::stGPSsa>>(inputPoints(request.locations));
    // The block captures the message but not this, so it needs neither the monitor nor fConnection
    // to answer.
    getSilo()->async([message, points, empty] {
        std::vector<QJClientLocation> smoothed;
        const QJSmootherErrorCode code = QJWindowedSmoother::smoothPoints(*points, smoothed, true);
        // On failure the client gets an empty array with the code, never its original locations or
        // whatever smoothed may hold by then.
        if (code != kQJSmootherErrorNone)
            message->sendReplyWithInfo(handlerReply(empty, code));
        else
            message->sendReplyWithInfo(handlerReply(QJSmootherLocationArray(smoothed), kQJSmootherErrorNone));
    });
}
