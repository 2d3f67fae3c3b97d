#pragma once
// QJQmiDmsNvQuery<T, Request, Response>: reads one NV item of the modem over the DMS service, decodes
// its bytes as little-endian values of T, compares them with the expected values and logs the outcome,
// then calls the completion once. Reused for every pass; it keeps nothing between requests, and its
// reply handler holds copies of what it needs, so a reply that comes after the query is gone is safe.
// Runs on the client's callback queue.
//
// Decoding rules (the reply is outside input): at most count values are read; a last group shorter than
// sizeof(T) gives a value from the bytes present, high bytes zero; nothing is read past the TLV. A reply
// with fewer values than expected compares only those received and counts as a mismatch.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsMessages.h"
#include "Platform/Baseband/QMIClient.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJQmiDmsNvQueryBase {
public:
    // Sends the read; the completion runs when the reply has been handled (never when nothing was sent).
    virtual void sendQuery(qmi::Client& client, std::function<void()> completion) = 0;
    virtual ~QJQmiDmsNvQueryBase() = default;
};

namespace QJQmiDmsNv {

// The values of item data: min(length, count * sizeof(T)) bytes, grouped little-endian.
template <class T> std::vector<T> decodeValues(const uint8_t* bytes, size_t length, uint32_t count) {
    const size_t used = std::min<size_t>(length, size_t(count) * sizeof(T));
    std::vector<T> values;
    for (size_t offset = 0; offset < used; offset += sizeof(T)) {
        using U = std::make_unsigned_t<T>;
        U raw = 0;
        const size_t n = std::min(sizeof(T), used - offset);
        for (size_t i = 0; i < n; ++i)
            raw = U(raw | U(U(bytes[offset + i]) << (8 * i)));
        T value;
        std::memcpy(&value, &raw, sizeof value);
        values.push_back(value);
    }
    return values;
}

template <class T> std::vector<int64_t> widen(const std::vector<T>& values) {
    std::vector<int64_t> out;
    for (T v : values) {
        if constexpr (std::is_same_v<T, unsigned long long>) {
            int64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            out.push_back(bits);
        } else {
            out.push_back(int64_t(v));
        }
    }
    return out;
}

// "v1,v2,...," in decimal.
std::string text(const std::vector<int64_t>& values);
// The reply handling common to every instance; decode gives the received values of the item data.
void handleReply(uint32_t nvId, const QMIServiceMsgRef& reply, uint16_t messageId,
                 const std::vector<int64_t>& expected, bool compare, bool mismatchIsError,
                 const std::function<std::vector<int64_t>(const uint8_t*, size_t)>& decode);
// Sends a read of nvId with the message id; false when no message could be made.
bool send(qmi::Client& client, uint16_t messageId, uint32_t nvId, qmi::Client::ResponseHandler handler);

// One item of the controller's list: its NV identifier, the type of its values ("u8", "s8", "u16", "s16",
// "u32", "s32" or "u64") and the values expected, each within its type's range.
struct Item {
    uint32_t nv = 0;
    std::string type;
    std::vector<int64_t> expected;
};
// The list, read from Resources/GNSS/DmsNvQueries.plist. False, logged as an error, when the file is
// missing or any row is malformed; items is then left as it was.
bool loadItems(std::vector<Item>& items);

} // namespace QJQmiDmsNv

template <class T, class Request, class Response> class QJQmiDmsNvQuery final : public QJQmiDmsNvQueryBase {
public:
    QJQmiDmsNvQuery(uint32_t nvId, std::vector<T> expected, bool compare, bool mismatchIsError)
        : fNvId(nvId), fCount(uint32_t(expected.size())), fExpected(std::move(expected)), fCompare(compare),
          fMismatchIsError(mismatchIsError) {}

    void sendQuery(qmi::Client& client, std::function<void()> completion) override {
        const uint16_t id = Request().getMessageId();
        QJQmiDmsNv::send(
            client, id, fNvId,
            [nv = fNvId, id, count = fCount, expected = QJQmiDmsNv::widen(fExpected), compare = fCompare,
             error = fMismatchIsError, completion = std::move(completion)](const QMIServiceMsgRef& reply) {
                QJQmiDmsNv::handleReply(
                    nv, reply, id, expected, compare, error, [count](const uint8_t* bytes, size_t length) {
                        return QJQmiDmsNv::widen(QJQmiDmsNv::decodeValues<T>(bytes, length, count));
                    });
                if (completion)
                    completion();
            });
    }

private:
    uint32_t fNvId;
    uint32_t fCount;
    std::vector<T> fExpected;
    bool fCompare;
    bool fMismatchIsError;
};
