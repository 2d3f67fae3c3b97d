#pragma once
// QJBeaconRegion: the location framework's beacon region object, a proximity UUID with an optional major
// and, when there is a major, an optional minor, named by an identifier. An immutable value: copy() and
// the copy constructor give an equal region. peripheralData() makes the advertisement payload that a
// Bluetooth LE peripheral manager sends to make this device that beacon.
//
// The payload is the framework's own layout, 23 bytes:
//   0       layout version, 1
//   1       parts present: bit 0 major, bit 1 minor
//   2..17   the proximity UUID, 16 bytes in its standard (text) order
//   18..19  the major, high byte first (0 when absent)
//   20..21  the minor, high byte first (0 when absent)
//   22      the measured power at one metre, dBm, as a signed byte
// A measured power outside the signed byte's range gives no payload. Any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QJBeaconRegion {
public:
    using UUID = std::array<uint8_t, 16>;

    static constexpr size_t kPeripheralDataSize = 23;
    static constexpr uint8_t kPeripheralDataVersion = 1;
    // The measured power advertised when none is given.
    static constexpr int32_t kDefaultMeasuredPower = -59;

    // The 8-4-4-4-12 hexadecimal text form in either case, and nothing else.
    static std::optional<UUID> parseUUID(std::string_view text);
    // The upper-case text form.
    static std::string uuidText(const UUID& uuid);

    QJBeaconRegion(const UUID& proximityUUID, std::string identifier);
    QJBeaconRegion(const UUID& proximityUUID, uint16_t major, std::string identifier);
    QJBeaconRegion(const UUID& proximityUUID, uint16_t major, uint16_t minor, std::string identifier);

    const UUID& proximityUUID() const { return fUUID; }
    std::string proximityUUIDText() const { return uuidText(fUUID); }
    const std::optional<uint16_t>& major() const { return fMajor; }
    const std::optional<uint16_t>& minor() const { return fMinor; }
    const std::string& identifier() const { return fIdentifier; }

    std::shared_ptr<QJBeaconRegion> copy() const { return std::make_shared<QJBeaconRegion>(*this); }
    // "QJBeaconRegion (identifier:'<id>', uuid:<UUID>, major:<n|none>, minor:<n|none>)".
    std::string description() const;
    // The payload above for the measured power (none: the default); none for a power that does not fit.
    std::optional<std::vector<uint8_t>> peripheralData(std::optional<int32_t> measuredPower) const;

    friend bool operator==(const QJBeaconRegion&, const QJBeaconRegion&) = default;

private:
    UUID fUUID{};
    std::optional<uint16_t> fMajor;
    std::optional<uint16_t> fMinor;
    std::string fIdentifier;
};
