// The NV read reply over random bytes: the first byte picks an element type and a count, the rest is a
// frame as the modem would send it. Decoding reads min(length, count * size) bytes and no more: one value
// per started group of the element size.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDmsNvQuery.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

namespace {
template <class T> void decodeOne(const QMIServiceMsgRef& reply, uint32_t count) {
    QJQmiDmsNv::handleReply(1, reply, 0x5557, std::vector<int64_t>(count % 3, 0), true, false,
                            [count](const uint8_t* bytes, size_t length) {
                                auto values = QJQmiDmsNv::decodeValues<T>(bytes, length, count);
                                const size_t used = std::min<size_t>(length, size_t(count) * sizeof(T));
                                if (values.size() != (used + sizeof(T) - 1) / sizeof(T))
                                    pvfuzz::broken("decoded values disagree with the item data");
                                return QJQmiDmsNv::widen(values);
                            });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    QMIServiceMsgRef reply = qmi::decodeFrame(data + 1, size - 1);
    if (!reply)
        return 0;
    const uint32_t count = data[0] >> 3;
    switch (data[0] & 7) {
    case 0:
        decodeOne<signed char>(reply, count);
        break;
    case 1:
        decodeOne<unsigned char>(reply, count);
        break;
    case 2:
        decodeOne<short>(reply, count);
        break;
    case 3:
        decodeOne<unsigned short>(reply, count);
        break;
    case 4:
        decodeOne<int>(reply, count);
        break;
    case 5:
        decodeOne<unsigned int>(reply, count);
        break;
    default:
        decodeOne<unsigned long long>(reply, count);
        break;
    }
    return 0;
}
