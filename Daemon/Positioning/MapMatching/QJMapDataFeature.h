#pragma once
// The answers of the map data sources: one QJMapDataMultiPointFeature per road line and direction of
// travel, one QJMapDataBuildingFeature per building footprint. A feature holds its tile, its record and
// its source. A road feature converts between vertex offsets (0 at the first point of the line's first
// section, n - 1 at its last), offsets (fractions of the line's length) and metres, finds the roads at
// the next junction from the tile's connectivity tables, continues its road into the neighbouring tiles
// when its end lies on the tile's edge, and turns a position on the line into a coordinate and course.
//
// Made only through create, which refuses (none) a record that cannot stand for a feature: a road line
// with fewer than two points in its first section, and a record whose index does not fit the
// identifier. Identifiers are (column << 38) | (row << 12) | record index, unique per tile and record.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJMapDataSource.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJMapDataFeatureBase {
public:
    virtual ~QJMapDataFeatureBase();

    uint64_t uniqueIdentifier() const { return fKey; }
    std::optional<std::string> name() const;
    uint32_t sectionCount() const { return fFeature->sectionCount(); }
    const PVVectorTileRef& tile() const { return fTile; }
    const PVVectorLine& feature() const { return *fFeature; }
    bool debug() const { return false; }
    virtual std::string description() const;

    // Ground metres between two tile-local points of a tile.
    float distanceBetweenTilePoints(const PVVectorTile& tile, const std::array<float, 2>& from,
                                    const std::array<float, 2>& to);

protected:
    QJMapDataFeatureBase(const PVVectorLine& feature, PVVectorTileRef tile, size_t recordIndex);
    // The name that descriptions give: the feature's own class.
    virtual const char* className() const { return "QJMapDataFeatureBase"; }
    const PVVectorLine* fFeature;
    PVVectorTileRef fTile;
    uint64_t fKey = 0;
    QJDistanceCalc fDistCalc;
};

struct QJMapDataLocationFix {
    double latitude = 0, longitude = 0;
    double course = 0; // degrees clockwise from north, [0, 360)
};

class QJMapDataMultiPointFeature : public QJMapDataFeatureBase {
public:
    using List = std::vector<QJMapDataMultiPointFeatureRef>;

    // None for a line index outside the tile, a line whose first section has fewer than two points, or an
    // index beyond the identifier's room.
    static QJMapDataMultiPointFeatureRef create(const PVVectorTileRef& tile, size_t lineIndex, float vertexOffset,
                                                bool forward, const std::shared_ptr<QJMapDataSource>& source);

    int32_t travelDirection() const { return fFeature->travelDirection; }
    int32_t roadClass() const { return fFeature->roadClass; }
    int32_t formOfWay() const { return fFeature->formOfWay; }
    bool isRailway() const { return fFeature->railway; }
    bool forward() const { return fForward; }
    double offset() const { return fOffset; }
    bool isOnRoute() const { return false; }
    float vertexCount() const { return float(fVertexCount); }
    float length() const { return fLength; }
    const std::vector<float>& vertexDistances() const { return fVertexDistances; }
    size_t lineIndex() const { return fLineIndex; }
    std::string description() const override;

    // Metres along the line between the vertex offsets a and a + b (0 <= a, a + b <= n - 1).
    double meterDistanceFromVertexOffset(float a, float b) const;
    float vertexOffsetFromOffset(double offset) const;

    // The line continued across its tile's edge at the query end (the last point when next equals
    // forward, the first otherwise). distance: metres to that end, or -1 when it lies inside the tile
    // or beyond d; status 1 when a neighbouring tile is not cached (or the zoom is unknown).
    void getCrossTileFeatures(float vertexOffset, double d, bool forward, bool next, List* outgoing, List* incoming,
                              double* distance, int32_t* status);
    // The roads at the nearest junction between the position and the query end.
    void roadsAtIntersection(double offset, double d, bool forward, bool next, List* outgoing, List* incoming,
                             double* projection, double* distance, int32_t* status);
    QJMapDataLocationFix locationFixAtProjection(double offset, bool forward) const;
    QJMapDataLocationFix interpolateProjections(const double* offsets, size_t count, double* projection) const;

private:
    QJMapDataMultiPointFeature(const PVVectorTileRef& tile, size_t lineIndex, bool forward,
                               std::shared_ptr<QJMapDataSource> source);
    void computeOffsetDistances(float vertexOffset);
    const std::vector<std::array<float, 2>>& firstSectionPoints(size_t& first, size_t& count) const;

    std::shared_ptr<QJMapDataSource> fSource;
    size_t fLineIndex = 0;
    bool fForward = true;
    double fOffset = 0;
    size_t fVertexCount = 0;
    std::vector<float> fVertexDistances;
    float fLength = 0;
};

class QJMapDataBuildingFeature : public QJMapDataFeatureBase {
public:
    static QJMapDataBuildingFeatureRef create(const PVVectorTileRef& tile, size_t footprintIndex,
                                              const std::shared_ptr<QJMapDataSourceBase>& source);
    const PVVectorFootprint& footprint() const { return *fFootprint; }

protected:
    const char* className() const override { return "QJMapDataBuildingFeature"; }

private:
    QJMapDataBuildingFeature(const PVVectorTileRef& tile, size_t footprintIndex,
                             std::shared_ptr<QJMapDataSourceBase> source);
    const PVVectorFootprint* fFootprint;
    std::shared_ptr<QJMapDataSourceBase> fSource;
};
