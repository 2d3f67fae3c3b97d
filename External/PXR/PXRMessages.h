#pragma once
// The location-server messages: requests for cell and access-point positions and for the access points
// around a position, and the server's answers. Written and read with our own code on Platform/PB
// because the reader must keep the server protocol's leniencies (an end-group key ends a message,
// unknown fields are skipped, an over-long varint reads as 0, a known field is read as its own type
// whatever its key's wire type) while every length is checked against the bytes that are there
// (docs/LocationServer.md).
#include "Platform/PB/PBBase.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A position as the server gives it; coordinates in degrees times 10^8, a negative accuracy marks a
// cell or access point that the server cannot place.
struct PXRLocation final : PB::Base {
    int64_t latitude = 0;
    int64_t longitude = 0;
    int32_t accuracy = 0;
    std::optional<int32_t> locationType;
    std::optional<int32_t> altitude;
    std::optional<int32_t> verticalAccuracy;
    std::optional<int32_t> confidence;
    std::optional<uint32_t> score;
    std::optional<int32_t> reach;
    std::optional<uint32_t> infoMask;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool operator==(const PXRLocation&) const = default;
};

// A Wi-Fi access point; macID is the address with each octet's leading zero dropped.
struct PXRWirelessAP final : PB::Base {
    std::optional<std::string> macID; // required: writing without it is a broken invariant
    std::optional<PXRLocation> location;
    std::optional<uint32_t> channel;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool operator==(const PXRWirelessAP&) const = default;
};

// A GSM or UMTS cell; PXRScdmaCellTower has the same fields for TD-SCDMA.
struct PXRCellTower : PB::Base {
    int32_t mcc = 0;
    int32_t mnc = 0;
    int32_t cellID = 0;
    int32_t lacID = 0;
    std::optional<PXRLocation> location;
    std::optional<int32_t> arfcn;
    std::optional<int32_t> psc;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    // A GSM or UMTS cell is never equal to a TD-SCDMA cell with the same fields: the class is part of
    // the value.
    bool operator==(const PXRCellTower& other) const;
};

struct PXRScdmaCellTower final : PXRCellTower {
    bool operator==(const PXRScdmaCellTower&) const = default;
};

struct PXRLteCellTower final : PB::Base {
    std::optional<int32_t> mcc;
    std::optional<int32_t> mnc;
    std::optional<int32_t> cellID;
    std::optional<int32_t> tacID;
    std::optional<PXRLocation> location;
    std::optional<int32_t> uarfcn;
    std::optional<int32_t> pid;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool operator==(const PXRLteCellTower&) const = default;
};

struct PXRCdmaCellTower final : PB::Base {
    std::optional<int32_t> mcc;
    std::optional<int32_t> sid;
    std::optional<int32_t> nid;
    std::optional<int32_t> bsid;
    std::optional<PXRLocation> location;
    std::optional<int32_t> zoneid;
    std::optional<int32_t> bandclass;
    std::optional<int32_t> channel;
    std::optional<int32_t> pnoffset;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool operator==(const PXRCdmaCellTower&) const = default;
};

struct PXRCdmaEvdoTower final : PB::Base {
    std::optional<std::string> sectorid;
    std::optional<int32_t> bandclass;
    std::optional<int32_t> channel;
    std::optional<int32_t> pnoffset;
    std::optional<PXRLocation> location;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool operator==(const PXRCdmaEvdoTower&) const = default;
};

// Request type code 1, answered by PXRLocationResponse.
struct PXRLocationRequest final : PB::Base {
    static constexpr int kRequestTypeCode = 1;

    std::vector<PXRCellTower> cellTowers;
    std::vector<PXRWirelessAP> wirelessVUv;
    std::optional<int32_t> numberOfSurroundingCells;
    std::optional<int32_t> numberOfSurroundingWifis;
    std::optional<std::string> appBundleId;
    std::vector<PXRCdmaCellTower> cdmaCellTowers;
    std::vector<PXRCdmaEvdoTower> cdmaEvdoTowers;
    std::optional<int32_t> numberOfSurroundingCdmaCells;
    std::optional<int32_t> numberOfSurroundingCdmaEvdoCells;
    std::vector<PXRLteCellTower> lteCellTowers;
    std::optional<int32_t> numberOfSurroundingLteCells;
    std::vector<PXRScdmaCellTower> scdmaCellTowers;
    std::optional<int32_t> numberOfSurroundingScdmaCells;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool operator==(const PXRLocationRequest&) const = default;
};

struct PXRLocationResponse final : PB::Base {
    std::vector<PXRCellTower> cellTowers;
    std::vector<PXRWirelessAP> wirelessVUv;
    std::vector<PXRCdmaCellTower> cdmaCellTowers;
    std::vector<PXRLteCellTower> lteCellTowers;
    std::vector<PXRScdmaCellTower> scdmaCellTowers;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool operator==(const PXRLocationResponse&) const = default;
};

// Request type code 3, answered by PXRNearbyResponse.
struct PXRNearbyRequest final : PB::Base {
    static constexpr int kRequestTypeCode = 3;

    int64_t latitude = 0;
    int64_t longitude = 0;
    std::optional<bool> needCellsTowers;
    std::optional<int32_t> numberOfSurroundingWifis;
    std::optional<int32_t> technology;
    std::optional<int32_t> wifiGranularity;
    std::optional<int32_t> radius;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool operator==(const PXRNearbyRequest&) const = default;
};

// Field 22 is cdmaEvdoTowers here but lteCellTowers in PXRLocationResponse.
struct PXRNearbyResponse final : PB::Base {
    std::vector<PXRCellTower> cellTowers;
    std::vector<PXRWirelessAP> wirelessVUv;
    std::vector<PXRCdmaCellTower> cdmaCellTowers;
    std::vector<PXRCdmaEvdoTower> cdmaEvdoTowers;
    std::vector<PXRLteCellTower> lteCellTowers;
    std::vector<PXRScdmaCellTower> scdmaCellTowers;

    bool readFrom(PB::Reader& reader) override;
    void writeTo(PB::Writer& writer) const override;
    void formatText(PB::TextFormatter& formatter, const char* name) const override;
    bool operator==(const PXRNearbyResponse&) const = default;
};

// Degrees to the wire's 10^8 form, truncated toward zero, and back.
int64_t PXRCoordinateFromDegrees(double degrees);
double PXRDegreesFromCoordinate(int64_t coordinate);
