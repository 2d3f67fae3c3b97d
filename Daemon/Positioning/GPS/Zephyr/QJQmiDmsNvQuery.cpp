/*
 * Parses the property list of NV items and does the untemplated half of each NV read. loadItems
 * passes the rows through readItem and takes the list whole or not at all. For a read, send gives
 * the library a request with a handler; when the reply comes, that handler calls handleReply,
 * which brings transport failures and service results under one error check, decodes the value
 * through the callback it is given and logs the outcome. Expected and received values meet as
 * int64_t, so one comparison and one formatter serve every item type.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsNvQuery.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVResources.h"

#include <limits>
#include <string>

namespace QJQmiDmsNv {

constexpr uint32_t kTimeoutMs = 25000;
constexpr const char* kItemsResource = "GNSS/DmsNvQueries.plist";

// The limits of T as int64_t, the width in which list values are read. The upper limit is capped
// because UINT64_MAX does not fit: u8 gives 0 to 255, s8 gives -128 to 127, u64 gives 0 to
// INT64_MAX.
template <class T> std::pair<int64_t, int64_t> rangeOf() {
    return {int64_t(std::numeric_limits<T>::min()),
            int64_t(std::min<uint64_t>(std::numeric_limits<T>::max(), INT64_MAX))};
}

bool typeRange(const std::string& type, std::pair<int64_t, int64_t>& range) {
    if (type == "u8")
        range = rangeOf<uint8_t>();
    else if (type == "s8")
        range = rangeOf<int8_t>();
    else if (type == "u16")
        range = rangeOf<uint16_t>();
    else if (type == "s16")
        range = rangeOf<int16_t>();
    else if (type == "u32")
        range = rangeOf<uint32_t>();
    else if (type == "s32")
        range = rangeOf<int32_t>();
    else if (type == "u64")
        range = rangeOf<uint64_t>();
    else
        return false;
    return true;
}

// May leave item partly filled when it returns false, so the caller must discard it then.
bool readItem(const PVTypeRef& value, Item& item) {
    auto row = PVCast<PVDictionary>(value);
    auto nv = row ? row->valueForKeyAs<PVNumber>("Item") : nullptr;
    auto type = row ? row->valueForKeyAs<PVString>("Type") : nullptr;
    auto expected = row ? row->valueForKeyAs<PVArray>("Expected") : nullptr;
    int64_t id = -1;
    std::pair<int64_t, int64_t> range;
    // The order matters: type is tested before it is dereferenced, and typeRange sets range before
    // the loop below uses it. The UINT32_MAX bound keeps the later cast from wrapping a large id
    // onto another item.
    if (!nv || !nv->getSInt64(id) || id < 0 || id > int64_t(UINT32_MAX) || !type ||
        !typeRange(type->str(), range) || !expected || expected->count() == 0)
        return false;
    item.nv = uint32_t(id);
    item.type = type->str();
    for (size_t i = 0; i < expected->count(); ++i) {
        auto number = PVCast<PVNumber>(expected->valueAt(i));
        int64_t v = 0;
        // One bad value fails the whole row: with u8, 255 is kept while 256 or -1 is refused.
        if (!number || !number->getSInt64(v) || v < range.first || v > range.second)
            return false;
        item.expected.push_back(v);
    }
    return true;
}

// Every value ends with a comma, so the log formats below put no separator before the received
// part: {1,2} against {1,3} logs as expected,1,2,receieved,1,3, with the last comma kept.
std::string text(const std::vector<int64_t>& values) {
    std::string out;
    for (int64_t v : values)
        out += std::to_string(v) + ",";
    return out;
}

bool send(qmi::Client& client, uint16_t messageId, uint32_t nvId, qmi::Client::ResponseHandler handler) {
    qmi::MutableMessageBase request(messageId);
    getOrAddTlv<dms::tlv::nvIdentifier>(request, 0x01).nvId = nvId;
    QMIServiceMsgRef message = QMIServiceMsg::create(request);
    if (!message)
        return false;
    qmi::Client::send({client, message, kTimeoutMs, nullptr, std::move(handler)});
    return true;
}

void handleReply(uint32_t nvId, const QMIServiceMsgRef& reply, uint16_t messageId,
                 const std::vector<int64_t>& expected, bool compare, bool mismatchIsError,
                 const std::function<std::vector<int64_t>(const uint8_t*, size_t)>& decode) {
    // Without a reply nothing is logged, but the handler made in sendQuery still runs its
    // completion after this returns.
    if (!reply)
        return;
    std::unique_ptr<qmi::MessageBase> response;
    // A transport failure whose reply carries no result becomes a message holding just the id and
    // the error. Any other reply is parsed from its bytes, so the getError check below covers both
    // cases.
    if (reply->isError() && reply->transportError() != qmi::TransportError::kReplyCarriesResult) {
        response = std::make_unique<qmi::MessageBase>(reply->getMessageId(), reply->getNewError());
    } else {
        std::vector<uint8_t> bytes = reply->serialize();
        response = std::make_unique<qmi::ResponseBase>(bytes.data(), bytes.size());
    }
    response->validateMsgId(messageId);
    const int nv = int(nvId);
    if (response->getError() != 0) {
        QJ_QMI_DEFAULT("#Warning,#bb.e,#dms,response failed,nv,%d,error,%{private}s", nv,
                       qmi::asString(response->getError()));
        return;
    }
    auto data = response->findTlvValue(0x10);
    if (!data) {
        QJ_QMI_DEFAULT("#Warning,#bb.e,#dms,missing value,nv,%d", nv);
        return;
    }
    const std::vector<int64_t> received = decode(data->data, data->length);
    const std::string receivedText = text(received);
    if (!compare) {
        QJ_QMI_DEFAULT("#bb.e,#dms,readNv,nv,%d,receieved,%{public}s", nv, receivedText.c_str());
        return;
    }
    // Only the values received are compared; a short item is a mismatch, never a read past its end.
    bool match = received.size() >= expected.size();
    for (size_t i = 0; match && i < expected.size(); ++i)
        match = expected[i] == received[i];
    const std::string expectedText = text(expected);
    if (match) {
        QJ_QMI_DEFAULT("#bb.e,#dms,matching,nv,%d,expected,%{public}sreceieved,%{public}s", nv,
                       expectedText.c_str(), receivedText.c_str());
    } else if (mismatchIsError) {
        QJ_QMI_ERROR("#Warning,#bb.e,#dms,mismatch,nv,%d,expected,%{public}sreceieved,%{public}s", nv,
                     expectedText.c_str(), receivedText.c_str());
    } else {
        QJ_QMI_DEFAULT("#Warning,#bb.e,#dms,mismatch,nv,%d,expected,%{public}sreceieved,%{public}s", nv,
                       expectedText.c_str(), receivedText.c_str());
    }
}

bool loadItems(std::vector<Item>& items) {
    const std::string path = PVResources::path(kItemsResource);
    PVDataRef data =
        path.empty() ? nullptr : PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    auto rows = data ? PVCast<PVArray>(PVPropertyListCreateWithData(data)) : nullptr;
    std::vector<Item> read;
    for (size_t i = 0; rows && i < rows->count(); ++i) {
        Item item;
        if (!readItem(rows->valueAt(i), item)) {
            QJ_QMI_ERROR("#bb.e,#dms,NV list row %zu malformed, no item is read: %{public}s", i,
                         path.c_str());
            return false;
        }
        read.push_back(std::move(item));
    }
    // rows is null for an empty path, an unreadable file or content that is not an array, and the
    // loop above is then skipped. An empty array is no error and gives an empty list.
    if (!rows) {
        QJ_QMI_ERROR("#bb.e,#dms,NV list unreadable, no item is read: %{public}s", path.c_str());
        return false;
    }
    items = std::move(read);
    return true;
}

} // namespace QJQmiDmsNv
