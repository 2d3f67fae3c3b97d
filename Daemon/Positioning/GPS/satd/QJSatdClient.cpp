#include "Daemon/Positioning/GPS/satd/QJSatdClient.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/GPS/satd/SatdMessage.h"
#include "Daemon/Positioning/GPS/satd/SatdUtil.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTimerService.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace {
constexpr const char* kSatdService = "com.veltrix.satd";
// One request number for the whole process, also across clients; touched on the send queue only.
std::atomic<uint64_t> gRequestNumber{0};
// The longest timeout whose deadline (four times it for BUILD_DEVICE, in nanoseconds) stays in 64 bits.
constexpr int64_t kMaxResponseTimeoutMs = INT64_MAX / 4 / 1000000;
} // namespace

struct QJSatdClient::State : std::enable_shared_from_this<QJSatdClient::State> {
    enum WaitState : int32_t { Waiting = 0, Cancelled = 1, ResponseReceived = 2 };
    struct Queued {
        std::unique_ptr<proto::satd::Request> request;
        uint8_t transactionId;
    };

    ResponseCallback_t responseCallback;
    IndicationCallback_t indicationCallback;
    ShutdownCallback_t shutdownCallback;
    PVDispatchQueueRef receiveQueue = PVDispatchQueue::createSerial("com.veltrix.satd.receiveq");
    PVDispatchQueueRef sendQueue = PVDispatchQueue::createSerial("com.veltrix.satd.sendq");
    int64_t responseTimeoutMs = kDefaultResponseTimeoutMs;
    std::atomic<bool> connectionValid{false};

    std::mutex connectionMutex; // guards connection (replaced from the owner's thread)
    PVIPCConnectionRef connection;

    // Lock order: responseMutex before transactionIdMutex.
    mutable std::mutex responseMutex;
    bool closed = false;
    WaitState waitState = Waiting;
    proto::satd::Request_Type blockedRequestType = proto::satd::Request_Type_PROTOBUF_DEFAULT;
    gnss::Result lastResult = gnss::kUnavailable;
    std::deque<Queued> queued;
    bool inFlight = false;
    uint64_t waitGeneration = 0; // tells a wait's end from a stale one
    uint8_t waitTransactionId = 0;
    uint64_t waitStartNs = 0;
    PVTimerToken deadline = kPVTimerTokenNone;

    mutable std::mutex transactionIdMutex;
    uint8_t activeTransactionId = 0;

    std::mutex spareMutex; // guards spareIndication (handed back from the owner's queue)
    std::unique_ptr<proto::satd::Indication> spareIndication;

    uint8_t transactionId() const {
        std::lock_guard<std::mutex> lock(transactionIdMutex);
        return activeTransactionId;
    }

    bool isClosed() const {
        std::lock_guard<std::mutex> lock(responseMutex);
        return closed;
    }

    void initConnection() {
        SATD_LOG("#satdClient,initConnection");
        connectionValid.store(true);
        PVIPCConnectionRef fresh = PVIPCConnection::createForService(kSatdService);
        fresh->setTargetQueue(receiveQueue);
        std::weak_ptr<State> weak = weak_from_this();
        fresh->setEventHandler([weak](const PVIPCEvent& event) {
            if (auto self = weak.lock())
                self->handleMessageFromSatd(event);
        });
        PVIPCConnectionRef old;
        {
            std::lock_guard<std::mutex> lock(connectionMutex);
            old = std::move(connection);
            connection = fresh;
        }
        if (old)
            old->cancel(); // a connection replaced after an invalid notice is released
        fresh->resume();
        sendSatdConnectionMessage();
    }

    PVIPCConnectionRef currentConnection() {
        std::lock_guard<std::mutex> lock(connectionMutex);
        return connection;
    }

    void sendSatdConnectionMessage() {
        uint64_t now = satd::util::machContinuousTimeNs();
        auto body = PVDictionary::create({{"connection_ns", PVNumber::createUInt64(now)}});
        if (auto c = currentConnection())
            c->send(PVIPCMessage::create(body));
        SATD_LOG("#satd,sendSatdConnectionMessage,%{public}llu", (unsigned long long)now);
    }

    // On the send queue: the request joins the line, and the line moves when nothing waits.
    void enqueue(Queued item) {
        std::lock_guard<std::mutex> lock(responseMutex);
        if (closed)
            return;
        queued.push_back(std::move(item));
        pumpLocked();
    }

    void pumpLocked() {
        while (!inFlight && !queued.empty() && !closed) {
            Queued item = std::move(queued.front());
            queued.pop_front();
            uint8_t current = transactionId();
            if (current != item.transactionId) {
                SATD_LOG("#satdClient,Transaction ID mismatch,Dropping "
                         "type,%{public}s,currentTransactionId,%{public}d,"
                         "fActiveTransactionId,%{public}d",
                         satd::util::requestTypeName(item.request->type()).c_str(), int(item.transactionId),
                         int(current));
                continue;
            }
            satdRequestHandler(std::move(item.request));
        }
    }

    void satdRequestHandler(std::unique_ptr<proto::satd::Request> request) {
        PV_ASSERT_MSG(request != nullptr, "null requestPtr");
        blockedRequestType = request->type();
        waitStartNs = satd::util::machContinuousTimeNs();
        waitState = Waiting;
        inFlight = true;
        uint64_t generation = ++waitGeneration;
        sendSatdRequest(*request);
        waitTransactionId = transactionId();
        int64_t timeoutMs = responseTimeoutMs;
        if (blockedRequestType == proto::satd::Request_Type_BUILD_DEVICE)
            timeoutMs *= 4;
        std::weak_ptr<State> weak = weak_from_this();
        deadline = PVTimerService::schedule(PVClockKind::Monotonic, PVDispatchTimeAfter(timeoutMs * 1000000),
                                            [weak, generation] {
                                                if (auto self = weak.lock())
                                                    self->postEndOfWait(generation);
                                            });
    }

    void postEndOfWait(uint64_t generation) {
        std::weak_ptr<State> weak = weak_from_this();
        sendQueue->async([weak, generation] {
            if (auto self = weak.lock())
                self->endWait(generation);
        });
    }

    // On the send queue: the wait of that generation ends by its response, a cancellation or its deadline.
    void endWait(uint64_t generation) {
        std::lock_guard<std::mutex> lock(responseMutex);
        if (closed || !inFlight || generation != waitGeneration)
            return;
        if (deadline != kPVTimerTokenNone) {
            PVTimerService::cancel(deadline);
            deadline = kPVTimerTokenNone;
        }
        const proto::satd::Request_Type type = blockedRequestType;
        const std::string name = satd::util::requestTypeName(type);
        int64_t elapsedMs = int64_t((satd::util::machContinuousTimeNs() - waitStartNs) / 1000000);
        switch (waitState) {
        case Waiting: {
            uint8_t current = transactionId();
            if (current == waitTransactionId) {
                SATD_LOG("#satdClient,Response timeout,%{public}s", name.c_str());
                if (responseCallback)
                    responseCallback(type, FailureTimeout, elapsedMs);
            } else {
                SATD_LOG(
                    "#satdClient,Transaction ID changed while waiting for response,%{public}s,do not post "
                    "timeout eventcurrentTransactionId,%{public}d,fActiveTransactionId,%{public}d",
                    name.c_str(), int(waitTransactionId), int(current));
            }
            break;
        }
        case ResponseReceived:
            if (lastResult == gnss::kSuccess) {
                SATD_LOG_DEBUG("#satdClient,Response,Success,%{public}s", name.c_str());
                if (responseCallback)
                    responseCallback(type, Success, elapsedMs);
            } else {
                SATD_LOG("#satdClient,Response,Failure,%{public}s,%{public}s", name.c_str(),
                         gnss::resultName(lastResult));
                if (responseCallback)
                    responseCallback(type, FailureStatusCode, elapsedMs);
            }
            break;
        case Cancelled:
            SATD_LOG("#satdClient, satd restarted while waiting for response,do not post response event");
            break;
        }
        blockedRequestType = proto::satd::Request_Type_PROTOBUF_DEFAULT;
        inFlight = false;
        pumpLocked();
    }

    void sendSatdRequest(const proto::satd::Request& request) {
        size_t size = request.ByteSizeLong();
        std::vector<uint8_t> buffer(size);
        uint64_t number = gRequestNumber.load();
        SATD_LOG_DEBUG("#satdClient,Request,%{public}s,size,%{public}d,requestNumber,%{public}llu",
                       satd::util::requestTypeName(request.type()).c_str(), int(size),
                       (unsigned long long)number);
        request.SerializeWithCachedSizesToArray(buffer.data());
        auto body =
            PVDictionary::create({{"satdRequest", PVData::create(std::move(buffer))},
                                  {"requestNumber", PVNumber::createUInt64(number)},
                                  {"timeNs", PVNumber::createUInt64(satd::util::machContinuousTimeNs())}});
        if (auto c = currentConnection())
            c->send(PVIPCMessage::create(body));
        gRequestNumber.fetch_add(1);
    }

    void handleMessageFromSatd(const PVIPCEvent& event) {
        if (isClosed())
            return;
        switch (event.type) {
        case PVIPCEventType::Error:
            switch (event.error) {
            case PVIPCError::ConnectionInterrupted:
                SATD_LOG("#satdClient,handleMessageFromSatd,CONNECTION_INTERRUPTED,%{public}s",
                         event.description.c_str());
                handleConnectionInterrupted();
                return;
            case PVIPCError::ConnectionInvalid:
                SATD_LOG("#satdClient,handleMessageFromSatd,CONNECTION_INVALID,%{public}s",
                         event.description.c_str());
                handleConnectionInvalid();
                return;
            default:
                SATD_LOG("#satdClient,handleMessageFromSatd,DEFAULT,%{public}s", event.description.c_str());
                return;
            }
        case PVIPCEventType::Message:
            handleDictionary(event.message ? event.message->body() : nullptr);
            return;
        case PVIPCEventType::NewConnection:
            SATD_LOG_ERROR("#satdClient,handleMessageFromSatd,unexpected connection object");
            return;
        }
        SATD_LOG_ERROR("#satdClient,handleMessageFromSatd,unexpected object");
    }

    void handleDictionary(const PVDictionaryRef& body) {
        if (!body) {
            SATD_LOG_ERROR("#satdClient,handleMessageFromSatd,unexpected object");
            return;
        }
        satd::DecodedMessage decoded = satd::decodeMessage(*body, takeSpareIndication());
        switch (decoded.kind) {
        case satd::DecodedMessage::Response:
            satdResponseHandler(std::move(decoded.response));
            return;
        case satd::DecodedMessage::Indication:
            if (!isClosed() && indicationCallback)
                indicationCallback(std::move(decoded.indication));
            return;
        case satd::DecodedMessage::MalformedResponse:
            SATD_LOG_ERROR("#satdClient,Dropping malformed satdResponse");
            return;
        case satd::DecodedMessage::MalformedIndication:
            SATD_LOG_ERROR("#satdClient,Dropping malformed satdIndication");
            return;
        case satd::DecodedMessage::Neither:
            SATD_LOG("#Warning,#satdClient,message holds neither satdResponse nor satdIndication");
            return;
        }
    }

    // A message handed back once read, for the next indication to be parsed into (the reports come one
    // after another, so one is kept).
    std::unique_ptr<proto::satd::Indication> takeSpareIndication() {
        std::lock_guard<std::mutex> lock(spareMutex);
        return std::move(spareIndication);
    }
    void keepSpareIndication(std::unique_ptr<proto::satd::Indication> indication) {
        std::lock_guard<std::mutex> lock(spareMutex);
        if (!spareIndication)
            spareIndication = std::move(indication);
    }

    void satdResponseHandler(std::unique_ptr<proto::satd::Response> response) {
        PV_ASSERT_MSG(response != nullptr, "null responsePtr");
        std::lock_guard<std::mutex> lock(responseMutex);
        if (inFlight && waitState == Waiting && blockedRequestType == response->request_type()) {
            lastResult = gnss::Convert::fromProtobuf(response->result_code());
            waitState = ResponseReceived;
            postEndOfWait(waitGeneration);
            return;
        }
        // Another type than the awaited one (or nothing awaited): logged, and the wait goes on untouched.
        SATD_LOG_ERROR("#satdClient,Response mismatch,ReceivedType,%{public}s,BlockedType,%{public}s",
                       satd::util::requestTypeName(response->request_type()).c_str(),
                       satd::util::requestTypeName(inFlight ? blockedRequestType : 0).c_str());
    }

    void cancelPendingSatdRequests() {
        uint8_t id;
        {
            std::lock_guard<std::mutex> lock(transactionIdMutex);
            id = ++activeTransactionId;
        }
        std::lock_guard<std::mutex> lock(responseMutex);
        waitState = Cancelled;
        if (inFlight)
            postEndOfWait(waitGeneration);
        SATD_LOG("#satdClient,cancelPendingSatdRequests,%{public}d", int(id));
    }

    void handleConnectionInterrupted() {
        SATD_LOG("#satdClient,handleConnectionInterrupted");
        sendSatdConnectionMessage();
        if (!isClosed() && shutdownCallback)
            shutdownCallback();
    }

    void handleConnectionInvalid() {
        SATD_LOG("#satdClient,handleConnectionInvalid");
        connectionValid.store(false);
    }
};

QJSatdClient::QJSatdClient(ResponseCallback_t responseCallback, IndicationCallback_t indicationCallback,
                           ShutdownCallback_t shutdownCallback)
    : QJSatdClientInterface(nullptr, nullptr), fState(std::make_shared<State>()) {
    fState->responseCallback = std::move(responseCallback);
    fState->indicationCallback = std::move(indicationCallback);
    fState->shutdownCallback = std::move(shutdownCallback);
    long long timeout = kDefaultResponseTimeoutMs;
    QJDaemonSettings::instance()->getExact("SatdResponseTimeout", timeout);
    if (timeout <= 0 || timeout > kMaxResponseTimeoutMs) {
        SATD_LOG_ERROR("#satdClient,Constructor,SatdResponseTimeout %lld out of range,using %lld", timeout,
                       (long long)kDefaultResponseTimeoutMs);
        timeout = kDefaultResponseTimeoutMs;
    }
    fState->responseTimeoutMs = timeout;
    SATD_LOG_DEBUG("#satdClient,Constructor,ResponseTimeoutMs,%lld", timeout);
    fState->initConnection();
}

QJSatdClient::~QJSatdClient() {
    close();
}

void QJSatdClient::close() {
    // A request handed over just before (the owner's last STOP) joins the line first and goes out when
    // nothing is awaited, instead of being dropped on its way to the line.
    if (!fState->sendQueue->isCurrent() && !fState->isClosed())
        fState->sendQueue->sync([] {});
    {
        std::lock_guard<std::mutex> lock(fState->responseMutex);
        fState->closed = true;
        fState->queued.clear();
        if (fState->deadline != kPVTimerTokenNone)
            PVTimerService::cancel(fState->deadline);
        fState->deadline = kPVTimerTokenNone;
    }
    if (auto c = fState->currentConnection())
        c->cancel();
    // A handler already running on either queue finishes before the callbacks go.
    if (!fState->receiveQueue->isCurrent())
        fState->receiveQueue->sync([] {});
    if (!fState->sendQueue->isCurrent())
        fState->sendQueue->sync([] {});
    std::lock_guard<std::mutex> lock(fState->responseMutex);
    fState->responseCallback = nullptr;
    fState->indicationCallback = nullptr;
    fState->shutdownCallback = nullptr;
}

void QJSatdClient::sendRequest(const proto::satd::Request& request) {
    if (fState->isClosed())
        return; // nor does a closed client connect again
    auto copy = std::make_unique<proto::satd::Request>(request);
    uint8_t id = fState->transactionId();
    if (!fState->connectionValid.load())
        fState->initConnection();
    std::weak_ptr<State> weak = fState;
    auto shared = std::make_shared<State::Queued>(State::Queued{std::move(copy), id});
    fState->sendQueue->async([weak, shared] {
        if (auto self = weak.lock())
            self->enqueue(std::move(*shared));
    });
}

void QJSatdClient::cancelPendingSatdRequests() {
    fState->cancelPendingSatdRequests();
}

void QJSatdClient::recycleIndication(std::unique_ptr<proto::satd::Indication> indication) {
    if (indication)
        fState->keepSpareIndication(std::move(indication));
}

int64_t QJSatdClient::responseTimeoutMs() const {
    return fState->responseTimeoutMs;
}

uint8_t QJSatdClient::activeTransactionId() const {
    return fState->transactionId();
}

namespace satd {
DecodedMessage::DecodedMessage() = default;
DecodedMessage::~DecodedMessage() = default;
DecodedMessage::DecodedMessage(DecodedMessage&&) noexcept = default;

DecodedMessage decodeMessage(const PVDictionary& body, std::unique_ptr<proto::satd::Indication> spare) {
    DecodedMessage out;
    // Only byte data under a key makes a message of it: a value of another kind is passed over.
    if (auto data = PVCast<PVData>(body.valueForKey("satdResponse"))) {
        auto response = std::make_unique<proto::satd::Response>();
        if (response->ParseFromArray(data->bytes(), int(data->length()))) {
            out.kind = DecodedMessage::Response;
            out.response = std::move(response);
        } else {
            out.kind = DecodedMessage::MalformedResponse;
        }
        return out;
    }
    if (auto data = PVCast<PVData>(body.valueForKey("satdIndication"))) {
        auto indication = spare ? std::move(spare) : std::make_unique<proto::satd::Indication>();
        if (indication->ParseFromArray(data->bytes(), int(data->length()))) {
            out.kind = DecodedMessage::Indication;
            out.indication = std::move(indication);
        } else {
            out.kind = DecodedMessage::MalformedIndication;
        }
        return out;
    }
    return out;
}
} // namespace satd
