/*
 * Reads a recording into a single on-deck slot, one call at a time, and sends that call through
 * the proxy a client left in the outbound table. Sending is tried when a file is opened, when a
 * further item is loaded and when a client connects, so a connection can restart a replay that
 * stands still. The reader, slot and table are shared by these paths without a lock, because the
 * work belongs to one silo. The slot is emptied once its call was consumed or passed to dispatch,
 * or when the reader is closed.
 */
#include "Shared/Intersilo/Runtime/QJIntersiloReplayService.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloRuntimeLog.h"
#include "Shared/Motion/Msl/JXMsl.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"

#include <cstdio>
#include <cstdlib>

namespace {

#define QJ_REPLAY_LOG(type, format, ...)                                                                     \
    PVLOG_WITH_TYPE(QJIntersiloRecordReplayLog(), (type), format __VA_OPT__(, ) __VA_ARGS__)

// Whether the replay service implements the selector itself (its own protocols). receiveConnectionTo is
// declared there only so that a client can connect with it: it is a connection, taken like any other.
bool isOwnSelector(const QJIntersiloSelectorInfo& info) {
    // Tested before the protocol names, which could match this selector too and so class a
    // connection as an own call that never reaches the outbound table.
    if (info.sel() == "receiveConnectionTo:")
        return false;
    return info.protocolName() == QJIntersiloReplayServicePublicProtocol::protocolDescriptor().name ||
           info.protocolName() == QJIntersiloReplayServiceServiceProtocol::protocolDescriptor().name;
}

// The coded invocation for the filter: null when it holds a placeholder or a value of another kind.
std::shared_ptr<const PVType> filterArgument(const std::vector<uint8_t>& bytes, QJIntersiloValueKinds kinds) {
    // Decoded here for the filter alone: dispatchEncodedInvocation gets the raw bytes and makes
    // its own checks, so a null from here does not by itself stop the call.
    auto coded = QJIntersiloCodedInvocation::fromData(bytes.data(), bytes.size());
    if (!coded || !QJIntersiloCodedInvocationHasOnlyKinds(*coded, kinds))
        return nullptr;
    for (const auto& argument : coded->arguments) {
        if (std::holds_alternative<QJIntersiloUnencodable>(argument))
            return nullptr;
    }
    return coded->propertyList();
}

} // namespace

QJIntersiloReplayService::QJIntersiloReplayService()
    : QJIntersiloService(&QJIntersiloReplayServiceServiceProtocol::protocolDescriptor(),
                         &QJIntersiloReplayServiceClientProtocol::protocolDescriptor()) {}

QJIntersiloReplayService::~QJIntersiloReplayService() = default;

QJSiloRef QJIntersiloReplayService::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJIntersiloReplayServiceSilo");
    return sSilo;
}

void QJIntersiloReplayService::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJIntersiloReplayService::becameFatallyBlocked(
    const QJIntersiloServiceClass::FatallyBlockedList& classes, size_t index) {
    continueFatallyBlockedChain(classes, index);
}

void QJIntersiloReplayService::registerServiceClass() {
    QJIntersiloServiceClass serviceClass = QJIntersiloServiceClassOf<QJIntersiloReplayService>(kServiceName);
    // Has to be set before the move, since the registry keeps its own copy and hands it out as
    // const.
    serviceClass.replacementOnly = true;
    QJIntersiloServiceRegistry::registerClass(std::move(serviceClass));
}

void QJIntersiloReplayService::beginService() {}

void QJIntersiloReplayService::endService() {
    closeReader();
}

// Emptying the slot keeps a later connection from sending a call of a closed file. The outbound
// table stays, so clients that are still connected can receive calls from the next file.
void QJIntersiloReplayService::closeReader() {
    if (fReplayReader) {
        fReplayReader->close();
        fReplayReader.reset();
    }
    fOnDeckMessage.reset();
}

std::string QJIntersiloReplayService::getConnectionKey(const std::string& from, const std::string& to) {
    return from + "->" + to;
}

void QJIntersiloReplayService::useRecordingFileForPlayback(std::string path, uint32_t kinds) {
    useRecordingFileForPlaybackWithCoordinator(std::move(path), kinds, fCoordinator, fFilter);
}

void QJIntersiloReplayService::useRecordingFileForPlaybackWithCoordinator(
    std::string path, uint32_t kinds, std::shared_ptr<QJIntersiloReplayServiceClientProtocol> coordinator,
    std::shared_ptr<const QJIntersiloReplayFilter> filter) {
    silo()->assertInside();
    // Replaces the earlier mask and keeps the base kinds whatever the caller passes: 0 gives 31,
    // and adding dates (32) gives 63.
    fExpectedKinds = kBaseKinds | kinds;
    fCoordinator = std::move(coordinator);
    fFilter = std::move(filter);
    PV_ASSERT_MSG(!fReplayReader, "Replay must not be ongoing when a new recording file is specified");

    fReplayReader = std::make_unique<JXMsl::Reader>();
    if (!fReplayReader->open(path.c_str())) {
        QJ_REPLAY_LOG(kPVLogTypeFault,
                      "{\"msg%{public}.0s\":\"Could not initialize reading from file\", "
                      "\"RecordingFilePath\":\"%{public}s\"}",
                      "", path.c_str());
        // A reader left over from the failed attempt would trip the assertion above when another
        // file is tried.
        fReplayReader.reset();
        if (fCoordinator)
            fCoordinator->replayDidBeginSuccessfully(false);
        return;
    }
    // Reported before the first load, because that load may already report the finish: for a file
    // without calls the coordinator hears the beginning, then the end.
    if (fCoordinator)
        fCoordinator->replayDidBeginSuccessfully(true);
    if (loadNextRecordedMessageOnDeck()) {
        tryToSendOnDeckMessage();
    } else {
        QJ_REPLAY_LOG(kPVLogTypeDefault,
                      "{\"msg%{public}.0s\":\"No valid messages found in recording file\", "
                      "\"RecordingFilePath\":\"%{public}s\"}",
                      "", path.c_str());
    }
}

void QJIntersiloReplayService::receiveConnectionTo(std::shared_ptr<QJIntersiloClientProtocol> client) {
    (void)client;
}

// Skips items that carry no coded call, so false means that the rest of the file holds none. The
// reader is closed before the coordinator hears of the finish.
bool QJIntersiloReplayService::loadNextRecordedMessageOnDeck() {
    PV_ASSERT_MSG(
        fReplayReader != nullptr,
        "Shouldn't ever need to call loadNextRecordedMessageOnDeck without knowing you have a reader");
    while (auto item = fReplayReader->nextItem()) {
        if (item->intersiloVellumCodingData) {
            fOnDeckMessage = std::move(item);
            return true;
        }
    }
    closeReader();
    if (fCoordinator)
        fCoordinator->replayDidFinish();
    return false;
}

void QJIntersiloReplayService::tryToSendOnDeckMessage() {
    // An empty slot is normal here: a client may connect before a file is opened, after its end or
    // between two turns.
    if (!fOnDeckMessage || !fOnDeckMessage->intersiloVellumCodingData)
        return;
    const JXMsl::IntersiloVellumCodingData& call = *fOnDeckMessage->intersiloVellumCodingData;
    const std::string from = call.fromName ? *call.fromName : std::string();
    const std::string to = call.toName ? *call.toName : std::string();
    const std::string key = getConnectionKey(from, to);
    std::shared_ptr<QJIntersiloProxy> proxy;
    // The entries are weak, so a client whose proxy is gone counts as not connected. The locked
    // pointer keeps the proxy alive until the send is over.
    auto it = fOutboundTable.find(key);
    if (it != fOutboundTable.end())
        proxy = it->second.lock();
    if (!proxy) {
        QJ_REPLAY_LOG(kPVLogTypeDebug,
                      "{\"msg%{public}.0s\":\"No outbound connection for on-deck message\", "
                      "\"ConnectionKey\":\"%{public}s\"}",
                      "", key.c_str());
        if (fCoordinator)
            fCoordinator->replayDidBlockAwaitingConnectionFrom(from, to);
        // The message stays on deck and no turn is queued, so only a new connection moves the
        // replay on. A connection under another key tries again as well, and the coordinator then
        // hears of the same block once more.
        return;
    }

    const std::vector<uint8_t> bytes =
        call.codedInvocation ? call.codedInvocation->bytes : std::vector<uint8_t>{};
    bool consumed = false;
    if (fFilter && fFilter->function)
        consumed = fFilter->function(fCoordinator, from, to, filterArgument(bytes, fExpectedKinds),
                                     fOnDeckMessage->cftime);
    // The result of the dispatch is not looked at: a call that could not be queued leaves the slot
    // like a sent one and does not hold back those after it.
    if (!consumed) {
        if (auto* recording = QJIntersiloRecordingProxy::of(proxy.get()))
            recording->dispatchEncodedInvocation(bytes, fExpectedKinds);
    }
    // Emptied before the next turn is queued: a client that connects in between finds nothing to
    // send, so no call goes out twice and no second run of turns starts.
    fOnDeckMessage.reset();

    // A weak reference, so a queued turn does not keep a retired service alive. Taking a new turn
    // for each message also keeps the stack flat however long the file is.
    std::weak_ptr<QJIntersiloService> weakSelf = shared_from_this();
    silo()->async([weakSelf] {
        auto self = std::static_pointer_cast<QJIntersiloReplayService>(weakSelf.lock());
        if (!self || !self->valid()) {
            QJ_REPLAY_LOG(kPVLogTypeDefault, "{\"msg%{public}.0s\":\"Replay shutdown before complete\"}", "");
            return;
        }
        // Retirement closes the reader in endService() before the service turns invalid, so a turn
        // can find a valid service without a reader.
        if (!self->fReplayReader)
            return;
        if (self->loadNextRecordedMessageOnDeck())
            self->tryToSendOnDeckMessage();
        else
            QJ_REPLAY_LOG(kPVLogTypeDefault, "{\"msg%{public}.0s\":\"EOF reached in recording file\"}", "");
    });
}

bool QJIntersiloReplayService::handleAbstractInvocation(QJIntersiloInvocation& invocation,
                                                        const QJIntersiloSelectorInfo& info,
                                                        QJIntersiloProxy& selfProxy,
                                                        QJIntersiloProxy& senderProxy) {
    if (isOwnSelector(info))
        return false;
    const int32_t index = info.returnAddressIndex();
    if (index == 0)
        return true; // not a connection: taken, never delivered
    QJIntersiloObject* address = invocation.objectArgument(index);
    // The dynamic_cast to void yields the address of the whole object, so the comparison holds
    // whichever base class the face pointer has.
    PV_ASSERT_MSG(address && address->identity() == dynamic_cast<const void*>(senderProxy.face()),
                  "Return-address-rewritten proxies should be proxies to the message sender");
    auto* sender = QJIntersiloRecordingProxy::of(&senderProxy);
    auto* self = QJIntersiloRecordingProxy::of(&selfProxy);
    // Each half carries the name of the opposite party. When C connects to S, the sender's proxy
    // is named S and this service's own half C, which gives "S->C", the key of recorded calls from
    // S to C.
    const std::string key = getConnectionKey(sender ? sender->delegateName() : std::string(),
                                             self ? self->delegateName() : std::string());
    std::shared_ptr<QJIntersiloProxy> previous;
    auto it = fOutboundTable.find(key);
    if (it != fOutboundTable.end())
        previous = it->second.lock();
    if (previous && previous.get() != &senderProxy)
        QJ_REPLAY_LOG(kPVLogTypeDebug,
                      "{\"msg%{public}.0s\":\"Superseding prior proxy for connection\", "
                      "\"ConnectionKey\":\"%{public}s\"}",
                      "", key.c_str());
    else if (!previous)
        QJ_REPLAY_LOG(kPVLogTypeDebug,
                      "{\"msg%{public}.0s\":\"Setting up new connection\", \"ConnectionKey\":\"%{public}s\"}",
                      "", key.c_str());
    fOutboundTable[key] = senderProxy.shared_from_this();
    tryToSendOnDeckMessage();
    return true;
}
