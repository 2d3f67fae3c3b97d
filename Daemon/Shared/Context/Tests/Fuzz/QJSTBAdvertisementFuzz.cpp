// Fuzz target of the media-receiver advertisement reader: any identifier and advertisement dictionary
// (a property list of the input, or entries cut from it) is read or refused, never crashing; what is read
// carries the payload's bytes 2 to 5.
#include "Daemon/Shared/Context/QJSTBCastwaveDevice.h"
#include "Platform/Bluetooth/PVMediaReceiverScanner.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;
    std::optional<std::string> identifier;
    PVDictionaryRef advertisement;
    if (flags & 0x80) {
        // The whole rest as a property list: any type under the advertisement's keys.
        advertisement = PVCast<PVDictionary>(PVPropertyListCreateWithData(rest, restSize));
        if (flags & 0x01)
            identifier = "01234567-89ab-cdef-0123-456789abcdef";
    } else {
        const size_t idLength = std::min<size_t>(restSize, flags & 0x3f);
        if (flags & 0x40)
            identifier = std::string(reinterpret_cast<const char*>(rest), idLength);
        const uint8_t* payload = rest + idLength;
        const size_t payloadSize = restSize - idLength;
        PVDictionary::Map entries;
        entries.emplace(kPVMediaReceiverAdvertisementDataKey, PVData::create(payload, payloadSize));
        if (payloadSize >= 8) {
            int64_t rssi, channel;
            std::memcpy(&rssi, payload, 4);
            std::memcpy(&channel, payload + payloadSize - 4, 4);
            entries.emplace(kPVMediaReceiverAdvertisementRSSIKey, PVNumber::createSInt64(rssi >> 16));
            entries.emplace(kPVMediaReceiverAdvertisementChannelKey, PVNumber::createSInt64(channel));
        }
        advertisement = PVDictionary::create(std::move(entries));
    }
    QJSTBCastwaveAdvertisement::Refusal refusal = QJSTBCastwaveAdvertisement::Refusal::kNone;
    auto device = QJSTBCastwaveAdvertisement::read(1.0, identifier, advertisement, refusal);
    if (device.has_value() != (refusal == QJSTBCastwaveAdvertisement::Refusal::kNone))
        std::abort();
    if (device) {
        auto payload = advertisement->valueForKeyAs<PVData>(kPVMediaReceiverAdvertisementDataKey);
        if (!payload || payload->length() < QJSTBCastwaveAdvertisement::kMinimumPayloadBytes)
            std::abort();
        uint32_t ipv4 = 0;
        std::memcpy(&ipv4, payload->bytes() + 2, 4); // the build machines are little-endian
        if (device->ipv4() != ipv4)
            std::abort();
    }
    return 0;
}
