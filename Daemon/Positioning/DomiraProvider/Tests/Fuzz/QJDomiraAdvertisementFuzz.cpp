// Fuzz target of the home-accessory advertisement checks: the first byte picks the form (its low bit:
// service data or manufacturer data) and whether data is present; the rest is the advertisement. Every
// input is read or refused without reading past it; a read device agrees with the bytes it came from.
#include "Daemon/Positioning/DomiraProvider/QJDomiraAdvertisement.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t version = (data[0] & 1) ? QJDomiraProvider_Type::kOvraVersionManufacturerData
                                          : QJDomiraProvider_Type::kOvraVersionServiceData;
    const bool present = (data[0] & 2) == 0;
    // A copy of exactly the advertisement's length, so a read past it is seen.
    const size_t length = present ? size - 1 : 0;
    auto bytes = std::make_unique<uint8_t[]>(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = data[i + 1];
    using Outcome = QJDomiraAdvertisement::Outcome;
    const auto result = QJDomiraAdvertisement::read(version, bytes.get(), length, present, -50, 1.0,
                                                    QJDomiraProvider_Type::kDomiraTypeFirst);
    if (result.device.has_value() != (result.outcome == Outcome::kDevice))
        std::abort();
    if (result.outcome == Outcome::kInvalidField && result.description.empty())
        std::abort();
    if (const auto& d = result.device) {
        const bool manufacturer = version == QJDomiraProvider_Type::kOvraVersionManufacturerData;
        if (length < (manufacturer ? QJDomiraAdvertisement::kManufacturerDataLength
                                   : QJDomiraAdvertisement::kServiceDataLength))
            std::abort();
        if (d->category < 1 || d->category > QJDomiraAdvertisement::kHighestCategory)
            std::abort();
        if (manufacturer != d->manufacturer.has_value() || manufacturer != d->accessoryType.has_value())
            std::abort();
        const size_t idOffset = manufacturer ? 5 : 0;
        for (size_t i = 0; i < 6; ++i)
            if (d->truncatedIdentifier[i] != bytes[idOffset + i])
                std::abort();
        if (manufacturer &&
            (d->manufacturer->advertisingInterval < 0 || d->manufacturer->advertisingInterval > 6 ||
             QJDomiraAdvertisement::checkManufacturerData(bytes.get()) != QJDomiraAdvertisement::kValid))
            std::abort();
    }
    return 0;
}
