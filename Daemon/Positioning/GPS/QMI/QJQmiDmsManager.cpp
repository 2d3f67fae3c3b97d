/*
 * Builds a client for the QMI device-management service and, each time that client reports it has
 * started, asks for the device time and walks a list of NV items. The walk is a chain: a read is
 * sent, its answer is handed to the item's inspector, and handling that answer sends the next
 * read, so one read of a walk is under way at a time. Requests carry the walk number and item
 * position they were sent for, and these come back with the answer. Handlers enter through the
 * lifetime guard and then take fMutex, so the two locks must not be taken in the opposite order.
 */
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManager.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerHelper.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"

namespace {
// The answer's message id is compared with these same values in handleResponse, so a new request
// needs a case there as well as a constant here.
constexpr uint16_t kGetTime = 0x002F;
constexpr uint16_t kReadNv = 0x5557;
constexpr uint16_t kReadExtNv = 0x5558;
} // namespace

QJQmiDmsManager::QJQmiDmsManager(std::shared_ptr<QJIntersiloUniverse> universe) {
    fClient =
        QJQmiClientAdapter::create(std::move(universe), QJQmiClientAdapter::kServiceDms, "QMI-DMS", false);
    // Handlers capture their own reference to the lifetime object, so its mutex still exists when
    // a handler runs after the manager has been destroyed; the raw this is used only once alive
    // has been checked under that mutex.
    auto lifetime = fLifetime;
    fClient->setEventHandler(QJQmiClientAdapter::kClientStarted,
                             [this, lifetime](int) { whileAlive(lifetime, [this] { registered(); }); });
    fClient->setEventHandler(QJQmiClientAdapter::kPingTimer,
                             [this, lifetime](int) { whileAlive(lifetime, [this] { pingCallback(); }); });
    // The name providers are static functions or a lambda without captures, so unlike the handlers
    // above they need no lifetime guard.
    fClient->setResponseNameProvider(&messageName);
    fClient->setResponseTlvNameProvider(&responseTlvName);
    fClient->setIndicationNameProvider(&indicationName);
    fClient->setIndicationTlvNameProvider(
        [](uint16_t, uint8_t) { return std::string("No TLV string definition"); });
    // The item list and inspectors must be in place before start() connects the client, because
    // registered() begins the walk from the first item of that list.
    fDeviceJ = QJQmiDmsManagerHelper::setupNvItems();
}

// Clearing alive under the lifetime mutex waits for a handler already running on another thread
// and turns later ones into no-ops. The lock is released before the client goes, so a handler
// waiting for it can still get in, see alive is false and return.
QJQmiDmsManager::~QJQmiDmsManager() {
    {
        std::lock_guard lock(fLifetime->mutex);
        fLifetime->alive = false;
    }
    fClient.reset();
}

bool QJQmiDmsManager::isClientValid() {
    return fClient && fClient->isConnected();
}

// Ends the periodic time request only: the client stays connected and a walk under way carries on.
// Disconnecting is left to releaseClient().
bool QJQmiDmsManager::stop() {
    MutexLock lock(fMutex);
    fClient->stopPing();
    return true;
}

// Returns once the connection has been requested; the requests themselves begin in registered(),
// when the client reports that it has started. The result is true whether or not the connection
// succeeds.
bool QJQmiDmsManager::start() {
    MutexLock lock(fMutex);
    fClient->connect();
    return true;
}

void QJQmiDmsManager::releaseClient() {
    MutexLock lock(fMutex);
    fClient->disconnect();
}

void QJQmiDmsManager::pingCallback() {
    MutexLock lock(fMutex);
    QJ_QMI_DEBUG("QMI: DMS: ping monitor");
    if (isClientValid())
        sendDmsRequest(kGetTime);
}

void QJQmiDmsManager::registered() {
    MutexLock lock(fMutex);
    if (!isClientValid()) {
        QJ_QMI_DEBUG("#Warning, Failed to get a DMS service client.");
        return;
    }
    QJ_QMI_DEBUG("DMS service client registering URCs.");
    // A new walk: answers still coming for the reads of an earlier one are not this walk's.
    ++fWalk;
    // The position goes back to the first item before anything is sent, because sendDmsReadNV tags
    // its request with the current fWalk and fNvReadState. The time request may be answered before
    // or after the first read, since its parser looks at neither.
    fNvReadState = 0;
    sendDmsRequest(kGetTime);
    const auto& items = QJQmiDmsManagerHelper::nvItem();
    if (!items.empty())
        sendDmsReadNV(items.front());
}

// The number passed must be the item at fNvReadState: the request is tagged with that position,
// and the answer is judged by the inspector found there, not by this argument. False means that
// nothing was sent.
bool QJQmiDmsManager::sendDmsReadNV(unsigned int nv) {
    MutexLock lock(fMutex);
    if (!isClientValid()) {
        QJ_QMI_FAULT("client is not valid");
        return false;
    }
    QMIServiceMsgRef message;
    // Numbers that fit in 16 bits use the plain read and larger ones the extended read: 4955 goes
    // out as 0x5557, while 67300 (0x106E4) goes out as 0x5558. The number takes four bytes in both
    // requests.
    if (nv < 0x10000) {
        message = QMIServiceMsg::create(kReadNv);
        QJ_QMI_DEBUG("QMI_DMS_CMD_VAL_READ_NV_ITEM %d", int(nv));
    } else {
        message = QMIServiceMsg::create(kReadExtNv);
        QJ_QMI_DEBUG("QMI_DMS_CMD_VAL_READ_EXTENDED_NV_ITEM %d", int(nv));
    }
    TlvRef tlv = Tlv::create(0x01, 4);
    tlv->putDWord(nv);
    message->addTlv(tlv);
    sendDmsMessage(message, fWalk, int64_t(fNvReadState));
    return true;
}

// Index -1 marks a request that is not an NV read. It can't equal fNvReadState, which is unsigned,
// so such an answer could never move the walk.
void QJQmiDmsManager::sendDmsRequest(uint16_t messageId) {
    MutexLock lock(fMutex);
    if (isClientValid())
        sendDmsMessage(QMIServiceMsg::create(messageId), fWalk, -1);
}

void QJQmiDmsManager::sendDmsMessage(const QMIServiceMsgRef& message, uint64_t walk, int64_t index) {
    MutexLock lock(fMutex);
    if (!isClientValid())
        return;
    auto lifetime = fLifetime;
    fClient->sendInternal(
        message,
        [this, lifetime, walk, index](const QMIServiceMsgRef& reply) {
            whileAlive(lifetime, [&] { handleResponse(reply, walk, index); });
        },
        QJQmiClientAdapter::responseTimeout());
}

void QJQmiDmsManager::handleResponse(const QMIServiceMsgRef& message, uint64_t walk, int64_t index) {
    // A reply that is null or has a transport error other than the two accepted below leaves
    // fNvReadState where it is, so no further item is read until registered() starts a new walk.
    if (!message)
        return;
    if (message->transportError() != qmi::TransportError::kNone &&
        message->transportError() != qmi::TransportError::kReplyCarriesResult) {
        QJ_QMI_DEFAULT("#Warning Not a qmi result: %u", unsigned(message->transportError()));
        return;
    }
    QJ_QMI_DEBUG("handle DMS response 0x%x ", unsigned(message->getMessageId()));
    switch (message->getMessageId()) {
    case kReadNv:
    case kReadExtNv:
        parseReadNV(*message, walk, index);
        break;
    case kGetTime:
        parseDmsGetTimeResponse(*message);
        break;
    case 0:
        QJ_QMI_DEFAULT("#Warning QMI_DMS_RESET - received");
        break;
    default:
        QJ_QMI_DEFAULT("#Warning unknown response 0x%x", unsigned(message->getMessageId()));
    }
}

// Judges one answer and sends the next read. The recursive fMutex is held throughout, so the
// position can't change between the check, the inspection and the send.
bool QJQmiDmsManager::parseReadNV(QMIServiceMsg& message, uint64_t walk, int64_t index) {
    MutexLock lock(fMutex);
    TlvRef result = message.getTlv(uint8_t(0x02));
    TlvRef data = message.getTlv(uint8_t(0x10));
    if (result)
        result->rewind();
    // Inspectors read from the cursor and measure what remains behind it, so the data must stand
    // at its start.
    if (data)
        data->rewind();
    // Only the answer to the read in flight moves the walk: with two walks sharing one index, one item's
    // data would be judged by another item's inspector.
    if (walk != fWalk || index != int64_t(fNvReadState)) {
        QJ_QMI_DEFAULT("#Warning DMSNV: answer of an earlier walk dropped,walk,%llu,index,%lld",
                       (unsigned long long)walk, (long long)index);
        return false;
    }
    const auto& items = QJQmiDmsManagerHelper::nvItem();
    bool ok = false;
    if (fNvReadState >= items.size()) {
        QJ_QMI_FAULT("Attempting to access invalid entry. fNvReadState,%{public}d,nvItem.size,%{public}lu",
                     int(fNvReadState), (unsigned long)items.size());
    } else {
        const uint32_t nv = items[fNvReadState];
        auto& registry = QJQmiDmsManagerHelper::nvInspectors();
        auto inspector = registry.find(nv);
        // An item without data is no match, and the walk goes on. Whether the item is required on
        // this hardware decides only how loudly this is logged.
        if (!data) {
            if (QJQmiDmsManagerHelper::isNvItemRequired(nv))
                QJ_QMI_ERROR("can't parse nv %{public}d", int(nv));
            else
                QJ_QMI_DEFAULT("#Warning can't parse nv %d", int(nv));
        } else if (inspector != registry.end()) {
            ok = inspector->second->inspect(data.get());
        } else {
            // Registration adds an item to the list and to the inspector map together, so this
            // branch shows that the two have drifted apart. It logs at most 20 bytes of the data.
            QJ_QMI_FAULT("DMSNV: Unexpected NV read %{public}4d :", int(nv));
            uint8_t byte = 0;
            for (int i = 0; i < 20 && data->getByte(byte); ++i)
                QJ_QMI_DEBUG(" 0x%02X", unsigned(byte));
        }
    }
    // The position advances after a mismatch or a missing value too, so one bad item doesn't keep
    // the rest from being read. Past the last item nothing more is sent and the walk is over.
    ++fNvReadState;
    if (fNvReadState < items.size())
        sendDmsReadNV(items[fNvReadState]);
    return ok;
}

bool QJQmiDmsManager::parseDmsGetTimeResponse(QMIServiceMsg& message) {
    bool result = false;
    TlvRef time = message.getTlv(uint8_t(0x01));
    // Six bytes of time count at least: a shorter TLV is refused rather than read past its end.
    if (!time || time->getValueLength() < 6) {
        QJ_QMI_DEFAULT("#Warning no TLV in QMI_DMS_GET_TIME");
    } else {
        time->rewind();
        uint8_t b[6] = {};
        for (auto& byte : b)
            time->getByte(byte);
        if (PVLogTypeEnabled(QJQmiGnssLog(), kPVLogTypeDebug) ||
            QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 2)) {
            uint64_t count = 0;
            // The lowest byte comes first and one count is 1.25 ms: bytes 20 03 00 00 00 00 (hex)
            // give 0x320 = 800 counts, or 1000 ms.
            for (int i = 5; i >= 0; --i)
                count = (count << 8) | b[i];
            const uint64_t ms = uint64_t(double(count) * 1.25);
            const PVAbsoluteTime absolute = QJCommonGpsMillisecondsToPVTime(ms);
            int week = 0, tow = 0;
            QJCommonPVTimeToGpsTime(absolute, week, tow);
            QJ_QMI_DEBUG(" 0x%02x%02x%02x%02x%02x%02x : %llu absTime : %lf gps week: %d tow: %d", b[5], b[4],
                         b[3], b[2], b[1], b[0], (unsigned long long)count, absolute, week, tow);
        }
        // The source word follows the six time bytes, so it is read only from a TLV of eight bytes
        // or more. Its absence doesn't change the result.
        if (time->remaining() >= 2) {
            uint16_t source = 0;
            time->getWord(source);
            QJ_QMI_DEBUG("time_source = 0x%x", unsigned(source));
        }
        result = true;
    }
    TlvRef sys = message.getTlv(uint8_t(0x10));
    // This TLV is optional: it is only logged, and the result depends on the six-byte time alone.
    if (sys) {
        sys->rewind();
        uint64_t ms = 0;
        if (sys->getQWord(ms))
            QJ_QMI_DEBUG("sys_time_in_ms = %llu", (unsigned long long)ms);
    }
    return result;
}

std::string QJQmiDmsManager::messageName(uint16_t id) {
    switch (id) {
    case 0x0000:
        return "QMI_DMS_RESET";
    case 0x002D:
        return "QMI_DMS_GET_OPERATING_MODE";
    case 0x002E:
        return "QMI_DMS_SET_OPERATING_MODE";
    case 0x002F:
        return "QMI_DMS_GET_TIME";
    case 0x5556:
        return "QMI_DMS_CMD_VAL_WRITE_NV_ITEM";
    case 0x5557:
        return "QMI_DMS_CMD_VAL_READ_NV_ITEM";
    case 0x5558:
        return "QMI_DMS_CMD_VAL_READ_EXTENDED_NV_ITEM";
    case 0x5559:
        return "QMI_DMS_LAST";
    default:
        return "UNHANDLED RESPONSE MSG ID";
    }
}

// Type 0x02 is tested before the message id because it is the status TLV whichever message carries
// it.
std::string QJQmiDmsManager::responseTlvName(uint16_t id, uint8_t type) {
    if (type == 0x02)
        return "status response";
    if (id == 0x5558)
        return "EXTENDED_NV_ITEM_RESP";
    if (id == 0x5557)
        return "NV_ITEM_RESP";
    if (id == 0x002F) {
        switch (type) {
        case 0x01:
            return "QMI_DMS_GET_TIME_DEVICE_TIME_RESP";
        case 0x10:
            return "QMI_DMS_GET_TIME_DEVICE_TIME_IN_MS_RESP";
        case 0x11:
            return "QMI_DMS_GET_TIME_DEVICE_USER_TIME_IN_MS_RESP";
        default:
            return "UNHANDLED device time TLV TYPE";
        }
    }
    return "No TLV string definition";
}

std::string QJQmiDmsManager::indicationName(uint16_t id) {
    return id == 0x0001 ? "QMI_DMS_EVENT_REPORT_IND" : "UNHANDLED INDICATION MSG ID";
}
