/*
 * Moves typed messages between the companion notifier and the paired device. An outgoing message
 * passes sendMessage, which refreshes the connection state, checks it and hands the encoded
 * message to the channel. An incoming one goes from the channel to incoming, is decoded, then
 * dispatched by type to receivedMessage and on to the client's handler. Both paths and the nearby
 * observer share fConnected, which updatePaircastStatusAndNotify compares before and after each
 * refresh to report a change. No lock guards this state, so calls have to stay on the silo.
 */
#include "Daemon/Shared/Companion/QJCompanionTransport.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"

#include <openssl/evp.h>

#include <cstdio>

namespace {

PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

// Every line of the transport: a debug line of the motion area, and the legacy log's when it is on.
#define QJ_TRANSPORT_LOG(format, ...)                                                                        \
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

// The types with a receive handler, in the order they are registered; subscriptions carry no data.
struct Handled {
    uint16_t type;
    // When false, the registered handler passes null data on, even if the message carried some.
    bool data;
};
// A type absent from this table, such as 3, gets no handler here, and incoming then logs it as
// unhandled.
constexpr Handled kHandled[] = {{0, false}, {1, false}, {2, true},  {4, false},  {5, false},
                                {6, true},  {7, true},  {8, false}, {11, false}, {12, false},
                                {13, true}, {14, true}, {18, true}, {19, true},  {15, true}};

} // namespace

QJCompanionTransport::QJCompanionTransport(std::shared_ptr<QJSilo> silo) : fSilo(std::move(silo)) {}

// The channel is shared and may outlive this object, so the two callbacks that refer to it are
// removed. The send-result callback captures nothing and can stay.
QJCompanionTransport::~QJCompanionTransport() {
    if (fChannel) {
        fChannel->setReceiverFrom(nullptr);
        fChannel->setNearbyObserver(nullptr);
    }
}

std::shared_ptr<QJCompanionTransport> QJCompanionTransport::create(const std::shared_ptr<QJSilo>& silo,
                                                                   bool isPhone) {
    // The callbacks below hold only a weak reference. A strong one would form a cycle through
    // fChannel or fHandlers, and the destructor would not run.
    auto transport = std::make_shared<QJCompanionTransport>(silo);
    std::weak_ptr<QJCompanionTransport> weak = transport;
    transport->fChannel = QJPairedSyncTransport::open(
        isPhone, PVRoot::path(kStateDirectory),
        [silo](std::function<void()> block) { silo->async(std::move(block)); }, kServiceIdentifier);
    transport->fChannel->setReceiverFrom([weak](const PVDictionaryRef& message, const std::string& fromID) {
        if (auto self = weak.lock())
            self->incoming(message, fromID);
    });
    // The observer's value is ignored: the status also depends on which device is the default
    // paired one, so the device list is read again.
    transport->fChannel->setNearbyObserver([weak](bool) {
        if (auto self = weak.lock())
            self->updatePaircastStatusAndNotify();
    });
    transport->fChannel->setSendResult([](const std::string& identifier, bool success, long code) {
        QJ_TRANSPORT_LOG("Service sent data with ID:%{public}s with success %d error %{public}s",
                    identifier.c_str(), int(success), success ? "(null)" : std::to_string(code).c_str());
        // A success is the peer's acknowledgement: the message was delivered on the other side.
        if (success)
            QJ_TRANSPORT_LOG("Service data ack on otherside with ID:%{public}s", identifier.c_str());
    });
    for (const Handled& handled : kHandled) {
        const bool withData = handled.data;
        transport->fHandlers.setHandler(
            handled.type, [weak, withData](const PVCompanionTypedMessage& message) {
                if (auto self = weak.lock())
                    self->receivedMessage(message.type, withData ? message.data : nullptr, "");
            });
    }
    // Posted, not called directly: before create returns no connection handler can be set, so a
    // first change to connected would go unreported.
    silo->async([weak] {
        if (auto self = weak.lock())
            self->updatePaircastStatusAndNotify();
    });
    return transport;
}

std::string QJCompanionTransport::localDeviceIdentifier() {
    auto unique = PVCast<PVString>(PVDevice::copyAnswer("UniqueDeviceID"));
    return unique ? unique->str() : std::string();
}

// Returns an empty text when the digest fails. Null data is hashed as zero bytes, with kNothing
// giving a valid pointer to go with the length of 0.
std::string QJCompanionTransport::computeMD5(const PVDataRef& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char kNothing = 0;
    if (!EVP_Digest(data ? data->bytes() : &kNothing, data ? data->length() : 0, digest, &length, EVP_md5(),
                    nullptr))
        return std::string();
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminator fill hex; the padding keeps a leading zero, so byte 0x0a
        // gives "0a" and 16 bytes give 32 digits.
        std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
        text += hex;
    }
    return text;
}

// Recomputes fConnected from the device list without telling the handler. A change made by calling
// this alone is missed by the next updatePaircastStatusAndNotify, which then sees equal values
// before and after.
void QJCompanionTransport::updatePaircastStatus() {
    fConnected = false;
    for (const PVCompanionDevice& device :
         fChannel ? fChannel->devices() : std::vector<PVCompanionDevice>{}) {
        if (device.isDefaultPairedDevice && device.isNearby) {
            fConnected = true;
            fPairedDevice = device;
            QJ_TRANSPORT_LOG("Fitness: Companion model is %{public}s",
                        device.modelIdentifier.c_str());
            break;
        }
    }
}

// Going from true to false stamps fLastSeen, then calls the handler with false; a second call
// finds false on both sides and returns early. The stamp comes first so that the handler can
// already read it.
void QJCompanionTransport::updatePaircastStatusAndNotify() {
    const bool before = fConnected;
    updatePaircastStatus();
    if (before == fConnected)
        return;
    QJ_TRANSPORT_LOG("prevConnectedState,%{public}s,currConnectedState,%{public}s",
                before ? "true" : "false", fConnected ? "true" : "false");
    if (!fConnected)
        fLastSeen = PVAbsoluteTimeGetCurrent();
    if (fConnectionUpdateHandler)
        fConnectionUpdateHandler(fConnected);
}

void QJCompanionTransport::sendMessage(const PVDataRef& data, uint16_t type, int32_t priority,
                                       bool fireAndForget, bool encrypt, bool bypassConnectionCheck,
                                       double timeout) {
    // This may call the connection handler before the message goes out, so a handler that sends a
    // message re-enters here with fConnected already updated.
    updatePaircastStatusAndNotify();
    if (!fConnected && !bypassConnectionCheck) {
        QJ_TRANSPORT_LOG("No device locally connected - Ignore sending data");
        return;
    }
    PVCompanionTypedMessage message{type, data};
    auto options =
        PVDictionary::create({{kPVCompanionSendOptionTimeout, PVNumber::createDouble(timeout)},
                              {kPVCompanionSendOptionForceLocalDelivery, PVBoolean::create(true)},
                              {kPVCompanionSendOptionFireAndForget, PVBoolean::create(fireAndForget)},
                              {kPVCompanionSendOptionEncryptPayload, PVBoolean::create(encrypt)}});
    std::string identifier;
    PVError error;
    // Without a channel the send counts as failed. A failure is only logged: the caller gets no
    // result, and nothing is kept for another try.
    const bool sent = fChannel && fChannel->send(PVCompanionEncodeTypedMessage(message), priority, options,
                                                 &identifier, &error);
    QJ_TRANSPORT_LOG(
        "Sending protobuf ID:%{public}s size: %lu type: %d over PaircastService - Status %d, md5 %{public}s",
        identifier.c_str(), static_cast<unsigned long>(data ? data->length() : 0), int(type), int(sent),
        computeMD5(data).c_str());
}

void QJCompanionTransport::incoming(const PVDictionaryRef& message, const std::string& fromID) {
    PVCompanionTypedMessage typed;
    std::string why;
    if (!PVCompanionDecodeTypedMessage(message, typed, &why)) {
        QJ_TRANSPORT_LOG(
                    "Received data over PaircastService size : %ld (not a typed message: %{public}s)", 0L,
                    why.c_str());
        return;
    }
    if (!fHandlers.dispatch(typed))
        QJ_TRANSPORT_LOG("Received unhandled protobuf ID:%{public}s, size:%lu", fromID.c_str(),
                    static_cast<unsigned long>(typed.data ? typed.data->length() : 0));
}

void QJCompanionTransport::receivedMessage(uint16_t type, const PVDataRef& data,
                                           const std::string& identifier) {
    QJ_TRANSPORT_LOG("Received message ID:%{public}s, type:%d, size %lu, md5 %{public}s",
                identifier.c_str(), int(type), static_cast<unsigned long>(data ? data->length() : 0),
                computeMD5(data).c_str());
    // A message can arrive before the nearby change is noticed. Refreshing first lets the
    // connection handler hear of the device before the message handler runs; the message is passed
    // on even if the status stays disconnected.
    if (!fConnected) {
        QJ_TRANSPORT_LOG("Unexpected message received while disconnected. Updating status.");
        updatePaircastStatusAndNotify();
    }
    if (fReceivedMessageHandler)
        fReceivedMessageHandler(type, data);
}
