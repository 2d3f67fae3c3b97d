#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsNvQuery.h"

#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"

#include <string>

namespace QJQmiDmsNv {

constexpr uint32_t kTimeoutMs = 25000;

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
    if (!reply)
        return;
    std::unique_ptr<qmi::MessageBase> response;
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

} // namespace QJQmiDmsNv
