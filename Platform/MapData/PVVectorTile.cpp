/*
 * Builds, encodes, decodes and serves vector tiles, with the simulated loader, manifest and test
 * controls around them. A load takes a key's bytes from a test's override or builds them from map
 * squares: roads are clipped to the tile, junctions are found among their vertices, and the result
 * is encoded. The loader then decodes those bytes, so built and supplied tiles pass the same
 * checks, caches the tile and calls the handlers on a serial queue. Loader, manifest and test
 * controls share one state object under one lock, which the loader releases before it calls a
 * handler.
 */
#include "Platform/MapData/PVVectorTile.h"

#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

namespace {

PVLogRef vectorTileLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "MapData");
    return log;
}

// ---- byte form ----

class VectorReader {
public:
    VectorReader(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    // The subtraction cannot wrap, because fAt advances only after this test has passed. Comparing
    // this way also avoids the overflow that fAt + n could have.
    bool has(size_t n) const { return fSize - fAt >= n; }
    size_t left() const { return fSize - fAt; }
    bool u8(uint8_t& v) { return raw(&v, 1); }
    bool u16(uint16_t& v) { return raw(&v, 2); }
    bool i16(int16_t& v) { return raw(&v, 2); }
    bool u32(uint32_t& v) { return raw(&v, 4); }
    bool i32(int32_t& v) { return raw(&v, 4); }
    bool i64(int64_t& v) { return raw(&v, 8); }
    bool f32(float& v) { return raw(&v, 4); }
    bool bytes(std::string& s, size_t n) {
        if (!has(n))
            return false;
        s.assign(reinterpret_cast<const char*>(fData + fAt), n);
        fAt += n;
        return true;
    }

private:
    bool raw(void* out, size_t n) { // the host is little-endian, as the format
        if (!has(n))
            return false;
        memcpy(out, fData + fAt, n);
        fAt += n;
        return true;
    }
    const uint8_t* fData;
    size_t fSize;
    size_t fAt = 0;
};

class Writer {
public:
    template <typename T> void put(T v) {
        uint8_t b[sizeof(T)];
        memcpy(b, &v, sizeof(T));
        fOut.insert(fOut.end(), b, b + sizeof(T));
    }
    void bytes(const std::string& s) { fOut.insert(fOut.end(), s.begin(), s.end()); }
    std::vector<uint8_t> fOut;
};

constexpr char kMagic[4] = {'Q', 'J', 'V', 'T'};
// A line with no name, sections or points takes 40 bytes. The count check in decodeVectorTile
// relies on this as a lower bound, so it must follow any change to the line layout.
constexpr size_t kMinimumLineBytes = 8 + 1 + 1 + 2 + 4 * 5 + 2 + 2 + 4;

// Bounds are minimum x, minimum y, maximum x, maximum y in tile units. They are not part of the
// byte form, so both the decoder and the builder compute them here. The points (0.2, 0.5) and
// (0.6, 0.1) give {0.2, 0.1, 0.6, 0.5}.
void computeBounds(PVVectorLine& line) {
    if (line.points.empty()) {
        line.bounds = {0, 0, 0, 0};
        return;
    }
    line.bounds = {line.points[0][0], line.points[0][1], line.points[0][0], line.points[0][1]};
    for (const auto& p : line.points) {
        line.bounds[0] = std::min(line.bounds[0], p[0]);
        line.bounds[1] = std::min(line.bounds[1], p[1]);
        line.bounds[2] = std::max(line.bounds[2], p[0]);
        line.bounds[3] = std::max(line.bounds[3], p[1]);
    }
}

// Reads one line in the order writeLine writes it; footprint outlines use the same form. On false
// the line may be partly filled, and PVVectorTileDecode discards the whole tile.
bool readLine(VectorReader& r, PVVectorLine& line, std::string& error) {
    uint8_t flags = 0, reserved = 0;
    int16_t type = 0;
    uint16_t nameLength = 0, sectionCount = 0;
    uint32_t pointCount = 0;
    if (!r.i64(line.roadId) || !r.u8(flags) || !r.u8(reserved) || !r.i16(type) || !r.i32(line.travelDirection) ||
        !r.i32(line.roadClass) || !r.i32(line.formOfWay) || !r.u32(line.runStart) || !r.u32(line.runLength) ||
        !r.u16(nameLength) || !r.bytes(line.name, nameLength) || !r.u16(sectionCount)) {
        error = "line record truncated";
        return false;
    }
    if ((flags & ~1u) != 0 || reserved != 0) {
        error = "line flags unknown";
        return false;
    }
    line.railway = (flags & 1) != 0;
    line.type = type;
    // Both the fixed limit and the bytes left are tested before the resize, so a count alone
    // cannot cause a large allocation. A section takes 8 bytes: 3 of them need 24.
    if (sectionCount > kPVVectorLineMaximumSections || !r.has(size_t(sectionCount) * 8)) {
        error = "section table too large";
        return false;
    }
    line.sections.resize(sectionCount);
    for (PVVectorSection& s : line.sections)
        if (!r.u32(s.firstPoint) || !r.u32(s.pointCount)) {
            error = "section table truncated";
            return false;
        }
    if (!r.u32(pointCount) || pointCount > kPVVectorLineMaximumPoints || !r.has(size_t(pointCount) * 8)) {
        error = "point count too large";
        return false;
    }
    // Sections come before the point count in the bytes, so their ranges can be checked only now.
    // The sum is made in 64 bits: a first point of 4294967295 with a count of 2 would wrap to 1 in
    // 32 bits and pass.
    for (const PVVectorSection& s : line.sections)
        if (uint64_t(s.firstPoint) + s.pointCount > pointCount) {
            error = "section beyond the line's points";
            return false;
        }
    line.points.resize(pointCount);
    for (auto& p : line.points) {
        if (!r.f32(p[0]) || !r.f32(p[1])) {
            error = "points truncated";
            return false;
        }
        // Lines are clipped to their tile; footprints may reach a little beyond it.
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || std::fabs(p[0]) > 4 || std::fabs(p[1]) > 4) {
            error = "point out of range";
            return false;
        }
    }
    computeBounds(line);
    return true;
}

// The two single bytes are the flags and the reserved byte; readLine refuses any flag but the
// railway bit and a reserved byte other than zero.
void writeLine(Writer& w, const PVVectorLine& line) {
    w.put<int64_t>(line.roadId);
    w.put<uint8_t>(line.railway ? 1 : 0);
    w.put<uint8_t>(0);
    w.put<int16_t>(int16_t(line.type));
    w.put<int32_t>(line.travelDirection);
    w.put<int32_t>(line.roadClass);
    w.put<int32_t>(line.formOfWay);
    w.put<uint32_t>(line.runStart);
    w.put<uint32_t>(line.runLength);
    w.put<uint16_t>(uint16_t(line.name.size()));
    w.bytes(line.name);
    w.put<uint16_t>(uint16_t(line.sections.size()));
    for (const PVVectorSection& s : line.sections) {
        w.put<uint32_t>(s.firstPoint);
        w.put<uint32_t>(s.pointCount);
    }
    w.put<uint32_t>(uint32_t(line.points.size()));
    for (const auto& p : line.points) {
        w.put<float>(p[0]);
        w.put<float>(p[1]);
    }
}

// Fills the tile in file order, and later records are checked against earlier ones: points on road
// need the lines' sections, and line runs need the count of sorted points. On false the tile is
// left partly filled for the caller to clear.
bool decodeVectorTile(const uint8_t* data, size_t size, PVVectorTile& tile, std::string& error) {
    if (size > kPVVectorTileMaximumBytes) {
        error = "tile too large";
        return false;
    }
    VectorReader r(data, size);
    std::string magic;
    uint16_t version = 0, zero = 0;
    if (!r.bytes(magic, 4) || memcmp(magic.data(), kMagic, 4) != 0 || !r.u16(version) || !r.u16(zero)) {
        error = "not a vector tile";
        return false;
    }
    if (version != 1 || zero != 0) {
        error = "unknown version";
        return false;
    }
    // The key is only read here; whether it is the key that was asked for is tested in
    // PVVectorTileLoader::loadTiles.
    for (uint32_t& word : tile.key.words)
        if (!r.u32(word)) {
            error = "key truncated";
            return false;
        }
    uint32_t lines = 0, footprints = 0, junctions = 0, points = 0, sorted = 0;
    if (!r.u32(lines) || !r.u32(footprints) || !r.u32(junctions) || !r.u32(points) || !r.u32(sorted)) {
        error = "counts truncated";
        return false;
    }
    if (lines > kPVVectorTileMaximumRecords || footprints > kPVVectorTileMaximumRecords) {
        error = "too many records";
        return false;
    }
    // Every count must fit the bytes left, before anything is reserved for it.
    if (uint64_t(lines + footprints) * kMinimumLineBytes + uint64_t(junctions) * 12 + uint64_t(points) * 16 +
            uint64_t(sorted) * 4 >
        r.left()) {
        error = "counts exceed the tile";
        return false;
    }
    tile.lines.resize(lines);
    for (PVVectorLine& line : tile.lines)
        if (!readLine(r, line, error))
            return false;
    tile.footprints.resize(footprints);
    for (PVVectorFootprint& f : tile.footprints) {
        if (!readLine(r, f.outline, error))
            return false;
        if (!r.f32(f.height)) {
            error = "footprint truncated";
            return false;
        }
        if (!std::isfinite(f.height) || f.height < 0) {
            error = "footprint height out of range";
            return false;
        }
    }
    tile.junctions.resize(junctions);
    for (PVVectorJunction& j : tile.junctions) {
        uint32_t reserved = 0;
        if (!r.u32(j.pointCount) || !r.u32(j.firstPoint) || !r.u32(reserved)) {
            error = "junctions truncated";
            return false;
        }
        // A junction names a run of points on road that have not been read yet, so the run is
        // compared with their count. A first point of 4 and a count of 2 need at least 6 of them.
        if (reserved != 0 || uint64_t(j.firstPoint) + j.pointCount > points) {
            error = "junction beyond the points on road";
            return false;
        }
    }
    tile.pointsOnRoad.resize(points);
    for (PVVectorPointOnRoad& p : tile.pointsOnRoad) {
        if (!r.u32(p.junction) || !r.u32(p.line) || !r.u32(p.section) || !r.u32(p.vertex)) {
            error = "points on road truncated";
            return false;
        }
        if (p.junction >= junctions || p.line >= lines) {
            error = "point on road names no junction or line";
            return false;
        }
        const PVVectorLine& line = tile.lines[p.line];
        // The vertex counts from the start of its section. As readLine has already kept sections
        // within the line's points, firstPoint + vertex is then a valid index into them.
        if (p.section >= line.sections.size() || p.vertex >= line.sections[p.section].pointCount) {
            error = "point on road beyond its line";
            return false;
        }
    }
    tile.sortedPointsOnRoad.resize(sorted);
    for (uint32_t& s : tile.sortedPointsOnRoad) {
        if (!r.u32(s)) {
            error = "sorted points truncated";
            return false;
        }
        if (s >= points) {
            error = "sorted point names no point on road";
            return false;
        }
    }
    // Runs index the sorted list, so start plus length may reach its size but not pass it. A line
    // without junctions may have its start right at the end, with length 0.
    for (const PVVectorLine& line : tile.lines)
        if (uint64_t(line.runStart) + line.runLength > sorted) {
            error = "line run beyond the sorted points";
            return false;
        }
    if (r.left() != 0) {
        error = "bytes after the last record";
        return false;
    }
    return true;
}

// ---- building from the fixture ----

using Local = std::array<double, 2>;

// The part of segment a-b inside the unit square (Liang-Barsky); false when none.
bool clipSegment(Local a, Local b, Local& outA, Local& outB) {
    // t0 and t1 bound the part of a + t * d still inside; each of the four sides can only narrow
    // it. From (-0.5, 0.5) to (0.5, 0.5) the west side gives t = -0.5 / -1 = 0.5, so t0 becomes
    // 0.5, the east side gives 1.5 and leaves t1 at 1, and the result runs from (0, 0.5) to (0.5,
    // 0.5).
    double t0 = 0, t1 = 1;
    const double d[2] = {b[0] - a[0], b[1] - a[1]};
    for (int axis = 0; axis < 2; ++axis) {
        const double p[2] = {-d[axis], d[axis]};
        const double q[2] = {a[axis], 1 - a[axis]};
        for (int k = 0; k < 2; ++k) {
            // The segment is parallel to this side: it is either wholly outside or not limited by
            // it, and dividing would be by zero.
            if (p[k] == 0) {
                if (q[k] < 0)
                    return false;
                continue;
            }
            const double t = q[k] / p[k];
            // A negative p means the segment is entering across this side, a positive one that it
            // is leaving.
            if (p[k] < 0)
                t0 = std::max(t0, t);
            else
                t1 = std::min(t1, t);
        }
    }
    if (t0 > t1)
        return false;
    auto at = [&](double t) {
        Local p{a[0] + t * d[0], a[1] + t * d[1]};
        for (double& c : p) // a point on an edge lies exactly on it, as its neighbour's piece starts there
            if (std::fabs(c) < 1e-9)
                c = 0;
            else if (std::fabs(c - 1) < 1e-9)
                c = 1;
        return p;
    };
    // An end that was not cut is returned unchanged, not recomputed. PVVectorTileBuild compares
    // ends for exact equality to tell whether a road carries on or has left the tile.
    outA = t0 == 0 ? a : at(t0);
    outB = t1 == 1 ? b : at(t1);
    return true;
}

// A tile's place in the Web Mercator square, whose sides are scaled to 1, with x growing east and
// y growing north.
struct TileFrame {
    double west, south, side;
    Local local(const std::array<double, 2>& latLon) const {
        const double x = latLon[1] / 360.0 + 0.5;
        // At the equator the tangent is 1 and its logarithm 0, so y is 0.5; y reaches 1 at about
        // 85.05 degrees north.
        const double y = 0.5 + std::log(std::tan(M_PI / 4 + latLon[0] * M_PI / 360)) / (2 * M_PI);
        return {(x - west) / side, (y - south) / side};
    }
};

TileFrame frameOf(const PVTileKey& key) {
    const double n = std::ldexp(1.0, int(key.zoom()));
    TileFrame f;
    f.side = 1 / n;
    f.west = key.column() * f.side;
    // Rows count from the north while y grows northwards, hence the flip. At zoom 1, row 0 gives
    // (2 - 1 - 0) * 0.5 = 0.5, the northern half.
    f.south = (n - 1 - key.row()) * f.side;
    return f;
}

PVVectorLine lineOf(const PVMapRoadData& road) {
    PVVectorLine line;
    line.roadId = road.id;
    // The byte form holds the name's length in 16 bits, so a longer name is cut to 65535 bytes
    // here.
    line.name = road.name.value_or("").substr(0, 0xffff);
    line.railway = road.isRail;
    line.travelDirection = road.travelDirection;
    line.roadClass = road.roadClass;
    line.formOfWay = road.formOfWay;
    return line;
}

// Narrows to float only now, after clipping in doubles, and puts all the points in a single
// section. PVVectorTileBuild counts on that when it writes section 0 for each point on road.
void finish(PVVectorLine& line, std::vector<Local> points) {
    for (const Local& p : points)
        line.points.push_back({float(p[0]), float(p[1])});
    line.sections = {{0, uint32_t(line.points.size())}};
    computeBounds(line);
}

} // namespace

PVTileKey PVTileKeyMake(uint32_t column, uint32_t row, uint32_t zoom, int32_t style, uint32_t a, uint32_t b,
                        uint32_t c, uint32_t d) {
    PVTileKey key;
    // Zoom takes the low 6 bits and the column the 26 above them: zoom 15 and column 5 give 15 + 5
    // * 64 = 335.
    key.words[0] = (zoom & 0x3f) | (column << 6);
    // The row has the low 26 bits and the style the top 6; higher bits of either are dropped.
    key.words[1] = (row & 0x3ffffff) | (uint32_t(style & 0x3f) << 26);
    key.words[2] = (a & 0xff) | ((b & 0xff) << 8) | ((c & 0xff) << 16);
    key.words[3] = d;
    return key;
}

bool PVTileKeyListContains(const PVTileKeyList& list, const PVTileKey& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// Keeps the order of list, and its duplicates. Each key searches the whole of other, so the cost
// grows with the product of the two lengths.
PVTileKeyList PVTileKeyListDifference(const PVTileKeyList& list, const PVTileKeyList& other) {
    PVTileKeyList out;
    for (const PVTileKey& key : list)
        if (!PVTileKeyListContains(other, key))
            out.push_back(key);
    return out;
}

std::string PVTileKeyListDescription(const PVTileKeyList& list) {
    std::string out = "(";
    // The string starts with one character, so a longer one means a key is already there and a
    // comma is due. Two keys read "(5/12@15, 6/12@15)", an empty list "()".
    for (const PVTileKey& key : list)
        out += (out.size() > 1 ? ", " : "") + std::to_string(key.column()) + "/" + std::to_string(key.row()) + "@" +
               std::to_string(key.zoom());
    return out + ")";
}

// The tile is emptied first, so nothing of its former content survives, and again on failure, so a
// caller never sees half a tile.
bool PVVectorTileDecode(const uint8_t* data, size_t size, PVVectorTile& tile, std::string& error) {
    tile = PVVectorTile();
    if (decodeVectorTile(data, size, tile, error))
        return true;
    tile = PVVectorTile();
    return false;
}

// Writes the five counts ahead of all records, as the decoder needs them to check the size.
// Derived bounds are left out. The order here must match decodeVectorTile.
std::vector<uint8_t> PVVectorTileEncode(const PVVectorTile& tile) {
    Writer w;
    w.bytes(std::string(kMagic, 4));
    w.put<uint16_t>(1);
    w.put<uint16_t>(0);
    for (uint32_t word : tile.key.words)
        w.put<uint32_t>(word);
    w.put<uint32_t>(uint32_t(tile.lines.size()));
    w.put<uint32_t>(uint32_t(tile.footprints.size()));
    w.put<uint32_t>(uint32_t(tile.junctions.size()));
    w.put<uint32_t>(uint32_t(tile.pointsOnRoad.size()));
    w.put<uint32_t>(uint32_t(tile.sortedPointsOnRoad.size()));
    for (const PVVectorLine& line : tile.lines)
        writeLine(w, line);
    for (const PVVectorFootprint& f : tile.footprints) {
        writeLine(w, f.outline);
        w.put<float>(f.height);
    }
    for (const PVVectorJunction& j : tile.junctions) {
        w.put<uint32_t>(j.pointCount);
        w.put<uint32_t>(j.firstPoint);
        w.put<uint32_t>(0);
    }
    for (const PVVectorPointOnRoad& p : tile.pointsOnRoad) {
        w.put<uint32_t>(p.junction);
        w.put<uint32_t>(p.line);
        w.put<uint32_t>(p.section);
        w.put<uint32_t>(p.vertex);
    }
    for (uint32_t s : tile.sortedPointsOnRoad)
        w.put<uint32_t>(s);
    // A member of a local is not moved by a plain return, so the move is written out to avoid
    // copying the bytes.
    return std::move(w.fOut);
}

// Works in three steps that depend on each other: lines and footprints first, then junctions from
// the finished lines' vertices, then the sorted order and each line's run in it.
PVVectorTile PVVectorTileBuild(const PVTileKey& key, const std::vector<PVMapRoadData>& roads,
                               const std::vector<PVMapBuildingData>& buildings) {
    PVVectorTile tile;
    tile.key = key;
    const TileFrame frame = frameOf(key);
    for (const PVMapRoadData& road : roads) {
        std::vector<Local> piece;
        // Ends the current piece. Fewer than two points make no line, which drops a road that only
        // touches the tile at a point. A road that leaves and returns yields several lines with
        // the same roadId.
        auto flush = [&] {
            if (piece.size() >= 2 && tile.lines.size() < kPVVectorTileMaximumRecords) {
                PVVectorLine line = lineOf(road);
                finish(line, piece);
                tile.lines.push_back(std::move(line));
            }
            piece.clear();
        };
        for (size_t i = 0; i + 1 < road.points.size(); ++i) {
            Local a = frame.local(road.points[i]), b = frame.local(road.points[i + 1]), ca, cb;
            if (!clipSegment(a, b, ca, cb)) {
                flush();
                continue;
            }
            // The segment does not continue from the last point kept, so the road entered the tile
            // afresh and a new piece starts at the entry point.
            if (piece.empty() || piece.back() != ca) {
                flush();
                piece.push_back(ca);
            }
            if (cb != ca)
                piece.push_back(cb);
            // The segment was cut at its far end, so the road leaves here. Points at x = -0.5, 0.5
            // and 1.5, all at y = 0.5, give one line with x = 0, 0.5 and 1, which is flushed at
            // this test.
            if (cb != b)
                flush();
        }
        flush();
    }
    for (const PVMapBuildingData& building : buildings) {
        if (building.points.empty() || tile.footprints.size() >= kPVVectorTileMaximumRecords)
            continue;
        const Local first = frame.local(building.points[0]);
        // A building belongs to the tile that holds its first point, and its outline is kept
        // whole, not clipped. The upper bounds are exclusive, so a first point on a shared edge
        // goes to the eastern or northern neighbour and is not served twice.
        if (!(first[0] >= 0 && first[0] < 1 && first[1] >= 0 && first[1] < 1))
            continue;
        PVVectorFootprint f;
        f.outline.roadId = building.id;
        f.outline.type = 0;
        std::vector<Local> points;
        for (const auto& p : building.points)
            points.push_back(frame.local(p));
        finish(f.outline, points);
        f.height = float(building.height);
        tile.footprints.push_back(std::move(f));
    }
    // Junctions: the points two or more line vertices share.
    std::map<std::pair<float, float>, std::vector<std::pair<uint32_t, uint32_t>>> at;
    for (uint32_t l = 0; l < tile.lines.size(); ++l)
        for (uint32_t v = 0; v < tile.lines[l].points.size(); ++v)
            at[{tile.lines[l].points[v][0], tile.lines[l].points[v][1]}].push_back({l, v});
    for (const auto& [point, members] : at) {
        if (members.size() < 2)
            continue;
        const uint32_t junction = uint32_t(tile.junctions.size());
        // The start of the junction's run is taken before its members are appended. Junctions with
        // 2 and 3 members, in that order, get first points 0 and 2.
        tile.junctions.push_back({uint32_t(members.size()), uint32_t(tile.pointsOnRoad.size())});
        for (const auto& [line, vertex] : members)
            tile.pointsOnRoad.push_back({junction, line, 0, vertex});
    }
    std::vector<uint32_t> order(tile.pointsOnRoad.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const auto& pa = tile.pointsOnRoad[a];
        const auto& pb = tile.pointsOnRoad[b];
        return std::tie(pa.line, pa.vertex) < std::tie(pb.line, pb.vertex);
    });
    tile.sortedPointsOnRoad = order;
    for (uint32_t l = 0; l < tile.lines.size(); ++l) {
        // Sorting has put a line's entries side by side, so its run ends at the first entry of
        // another line. With no entry, both searches return the end and the run has length 0.
        auto first = std::find_if(order.begin(), order.end(),
                                  [&](uint32_t i) { return tile.pointsOnRoad[i].line == l; });
        auto last = std::find_if(first, order.end(), [&](uint32_t i) { return tile.pointsOnRoad[i].line != l; });
        tile.lines[l].runStart = uint32_t(first - order.begin());
        tile.lines[l].runLength = uint32_t(last - first);
    }
    return tile;
}

// Clipping can turn one road into several lines, within a tile and across tiles; this tells
// whether two of them came from the same one. The railway flag must agree as well as the
// identifier.
bool PVVectorLineIsSameRoad(const PVVectorLine& a, const PVVectorLine& b) {
    return a.roadId == b.roadId && a.railway == b.railway;
}

// ---- loader and manifest ----

namespace {

// State shared by the loader, the manifest and the pvsim::MapData controls, read and changed under
// its lock. The initial manifest values are repeated in resetVectorTiles, so the two must be
// changed together.
struct VectorWorld {
    std::recursive_mutex lock;
    bool database = false;
    bool server = false;
    size_t minimumCapacity = 0;
    size_t decoders = 0;
    bool activeGroup = true;
    int32_t roadStyle = 2, roadZoom = 15, buildingZoom = 16;
    // Encoded tiles supplied by a test, by the key's four words. They are kept as bytes so that a
    // malformed tile can be supplied too.
    std::map<std::array<uint32_t, 4>, std::vector<uint8_t>> overrides;
    std::set<std::array<uint32_t, 4>> unavailable;
    std::vector<std::pair<PVTileKey, PVVectorTileRef>> memory; // the loader's memory cache, oldest first
    bool hold = false;
    // Loads made while hold is set. Each entry puts its answer on the loader's queue when called.
    std::vector<std::function<void()>> held;
    PVTileKeyList requests;
    size_t refused = 0;
    PVDispatchQueueRef queue;
};

VectorWorld& vworld() {
    static VectorWorld* w = new VectorWorld(); // process lifetime: loads may still answer at exit
    return *w;
}

std::array<uint32_t, 4> words(const PVTileKey& key) {
    return {key.words[0], key.words[1], key.words[2], key.words[3]};
}

// False both for a square without a file, which is normal and not logged, and for one that is
// refused, which is.
bool readFixtureSquare(const std::string& folder, int32_t lat, int32_t lon, PVMapTile& tile) {
    const std::string path = folder + "/" + PVMapTileFileName(lat, lon);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte more than the limit, so that a file over it reaches PVMapTileDecode too large and
    // is refused, instead of being cut to an acceptable length.
    std::string bytes(kPVMapMaximumTileBytes + 1, '\0');
    ssize_t n = PVReadFully(fd, bytes.data(), bytes.size());
    close(fd);
    std::string error;
    // The sign is tested first, so a failed read is never converted to a huge size.
    if (n < 0 || !PVMapTileDecode(reinterpret_cast<const uint8_t*>(bytes.data()), size_t(n), tile, error)) {
        PVLOG_DEFAULT(vectorTileLog(), "Refused map tile %{public}s: %{public}s", path.c_str(),
                      n < 0 ? "unreadable" : error.c_str());
        return false;
    }
    return true;
}

// The byte form of a key's tile: a test's, or built from the fixture squares it covers.
std::vector<uint8_t> tileBytes(const PVTileKey& key) {
    {
        VectorWorld& w = vworld();
        std::lock_guard<std::recursive_mutex> lock(w.lock);
        auto it = w.overrides.find(words(key));
        if (it != w.overrides.end())
            return it->second;
    }
    // Roads added through pvsim::MapData go in at any zoom, even where no squares are read;
    // clipping drops those outside the tile.
    std::vector<PVMapRoadData> roads = pvsim::MapData::addedRoads();
    std::vector<PVMapBuildingData> buildings;
    const TileFrame f = frameOf(key);
    if (key.zoom() >= 8) { // a fixture square is about 1 km; larger tiles are served empty
        // The inverse of the y in TileFrame::local: 0.5 gives atan(1) = pi / 4 and so latitude 0.
        auto lat = [](double y) { return (M_PI / 2 - 2 * std::atan(std::exp((0.5 - y) * 2 * M_PI))) * 180 / M_PI; };
        // A column past its zoom's width (a client's key) lies east of any square index: such a tile has
        // no squares.
        const auto latFrom = PVTruncateToInteger<int32_t>(std::floor(lat(f.south) * 100)),
                   latTo = PVTruncateToInteger<int32_t>(std::floor(lat(f.south + f.side) * 100));
        const auto lonFrom = PVTruncateToInteger<int32_t>(std::floor((f.west - 0.5) * 360 * 100)),
                   lonTo = PVTruncateToInteger<int32_t>(std::floor((f.west + f.side - 0.5) * 360 * 100));
        const bool inRange = latFrom && latTo && lonFrom && lonTo;
        const std::string folder = pvsim::MapData::tileFolderPath();
        std::set<std::pair<int64_t, std::array<double, 2>>> seen; // a road written into each square it crosses
        // The limits are dereferenced only when all four conversions succeeded; otherwise the loop
        // ends before its first pass.
        for (int64_t a = inRange ? *latFrom : 1; inRange && a <= *latTo; ++a)
            for (int64_t o = *lonFrom; o <= *lonTo; ++o) {
                PVMapTile square;
                if (!readFixtureSquare(folder, int32_t(a), int32_t(o), square))
                    continue;
                for (PVMapRoadData& road : square.roads)
                    if (!road.points.empty() && seen.insert({road.id, road.points.front()}).second)
                        roads.push_back(std::move(road));
                for (PVMapBuildingData& b : square.buildings)
                    buildings.push_back(std::move(b));
            }
    }
    return PVVectorTileEncode(PVVectorTileBuild(key, roads, buildings));
}

PVDispatchQueueRef loaderQueue(VectorWorld& w) {
    if (!w.queue)
        w.queue = PVDispatchQueue::createSerial("com.veltrix.platform.MapData.vectorTiles");
    return w.queue;
}

} // namespace

PVVectorTileLoader& PVVectorTileLoader::shared() {
    static PVVectorTileLoader loader;
    return loader;
}

void PVVectorTileLoader::openTileDatabase() {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().database = true;
}

void PVVectorTileLoader::closeTileDatabase() {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().database = false;
}

bool PVVectorTileLoader::tileDatabaseOpen() const {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    return vworld().database;
}

void PVVectorTileLoader::setMemoryCacheMinimumCapacity(size_t capacity) {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().minimumCapacity = capacity;
}

void PVVectorTileLoader::registerDecoder() {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    ++vworld().decoders;
}

size_t PVVectorTileLoader::decoderCount() const {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    return vworld().decoders;
}

void PVVectorTileLoader::clearAllCaches() {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().memory.clear();
}

// Returns before the tiles are ready. Per load, the tile handler runs once for each good tile in
// key order, then the error handler once with all failed keys, then the completion, even if no
// tile was good. The memory cache is filled but not consulted, so a repeated load makes its tiles
// again.
void PVVectorTileLoader::loadTiles(const PVTileKeyList& keys, PVTileLoadSource source, TileHandler tileHandler,
                                   std::function<void()> completion, ErrorHandler errorHandler) {
    VectorWorld& w = vworld();
    std::lock_guard<std::recursive_mutex> lock(w.lock);
    w.requests.insert(w.requests.end(), keys.begin(), keys.end());
    // Fixed at the time of the call, whereas the list of unavailable keys is read when the answer
    // runs and so can still change for a held load.
    const bool networkOnly = pvsim::MapData::tilesNetworkOnly();
    auto answer = [keys, source, networkOnly, tileHandler = std::move(tileHandler),
                   completion = std::move(completion), errorHandler = std::move(errorHandler)] {
        PVTileKeyList failed;
        for (const PVTileKey& key : keys) {
            bool unavailable = false;
            {
                std::lock_guard<std::recursive_mutex> lock(vworld().lock);
                unavailable = vworld().unavailable.count(words(key)) > 0;
            }
            if (unavailable || (networkOnly && source == PVTileLoadSource::kCacheOnly)) {
                failed.push_back(key);
                continue;
            }
            const std::vector<uint8_t> bytes = tileBytes(key);
            auto tile = std::make_shared<PVVectorTile>();
            std::string error;
            // The key inside the bytes must be the one asked for: an override stored under one key
            // but carrying another is refused, and counted, like a malformed tile.
            if (!PVVectorTileDecode(bytes.data(), bytes.size(), *tile, error) || !(tile->key == key)) {
                PVLOG_DEFAULT(vectorTileLog(), "Refused vector tile %{public}u/%{public}u: %{public}s", key.column(),
                              key.row(), error.empty() ? "key differs" : error.c_str());
                std::lock_guard<std::recursive_mutex> lock(vworld().lock);
                ++vworld().refused;
                failed.push_back(key);
                continue;
            }
            {
                VectorWorld& v = vworld();
                std::lock_guard<std::recursive_mutex> lock(v.lock);
                v.memory.push_back({key, tile});
                // The larger of the two settings wins, and at least one tile is kept even if both
                // are 0. Limits of 2 and 4 keep four tiles; the fifth pushes out the oldest.
                const size_t limit = std::max<size_t>({pvsim::MapData::memoryCacheCountLimit(), v.minimumCapacity, 1});
                while (v.memory.size() > limit)
                    v.memory.erase(v.memory.begin());
            }
            if (tileHandler)
                tileHandler(key, tile);
        }
        if (!failed.empty() && errorHandler)
            errorHandler(failed, PVMapError{4, "PVMapDataErrorDomain", "tile unavailable"});
        if (completion)
            completion();
    };
    if (w.hold) {
        // The entry only queues the answer, so releasing a held load does not run its handlers on
        // the releasing thread.
        w.held.push_back([answer = std::move(answer)] { loaderQueue(vworld())->async(answer); });
        return;
    }
    loaderQueue(w)->async(std::move(answer));
}

// Searches from the newest end, because a key loaded twice has two entries and the later one
// should win. Null when the tile was not loaded or has been pushed out; nothing is loaded here.
PVVectorTileRef PVVectorTileLoader::decodedTile(const PVTileKey& key) {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    for (auto it = vworld().memory.rbegin(); it != vworld().memory.rend(); ++it)
        if (it->first == key)
            return it->second;
    return nullptr;
}

PVResourceManifest& PVResourceManifest::shared() {
    static PVResourceManifest manifest;
    return manifest;
}

bool PVResourceManifest::hasActiveTileGroup() const {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    return vworld().activeGroup;
}

int32_t PVResourceManifest::mapMatchingTileSetStyle() const {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    return vworld().roadStyle;
}

// Zero stands for no usable zoom while there is no active tile group; the configured value is kept
// and returns with the group.
int32_t PVResourceManifest::mapMatchingZoomLevel() const {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    return vworld().activeGroup ? vworld().roadZoom : 0;
}

// Tile type 11 answers with the building zoom, 16 after a reset, and other types with the road
// zoom, 15. A scale other than 0 has no zoom level.
int32_t PVResourceManifest::maximumZoomLevel(int32_t tileType, int32_t scale) const {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    if (!vworld().activeGroup || scale != 0)
        return 0;
    return tileType == 11 ? vworld().buildingZoom : vworld().roadZoom;
}

void PVResourceManifest::openServerConnection() {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().server = true;
}

void PVResourceManifest::closeServerConnection() {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().server = false;
}

bool PVResourceManifest::serverConnectionOpen() const {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    return vworld().server;
}

namespace pvsim::MapData {

// Restores the starting state but keeps the decoder count and the queue. Held loads are not
// dropped: their answers are queued after the state is cleared, so they find no overrides or
// unavailable keys from before the reset, and their completions still come.
void resetVectorTiles() {
    std::vector<std::function<void()>> held;
    {
        VectorWorld& w = vworld();
        std::lock_guard<std::recursive_mutex> lock(w.lock);
        w.database = w.server = false;
        w.minimumCapacity = 0;
        w.activeGroup = true;
        w.roadStyle = 2;
        w.roadZoom = 15;
        w.buildingZoom = 16;
        w.overrides.clear();
        w.unavailable.clear();
        w.memory.clear();
        w.hold = false;
        held.swap(w.held);
        w.requests.clear();
        w.refused = 0;
    }
    for (auto& answer : held)
        answer();
}

void setManifest(bool activeTileGroup, int32_t roadStyle, int32_t roadZoom, int32_t buildingZoom) {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().activeGroup = activeTileGroup;
    vworld().roadStyle = roadStyle;
    vworld().roadZoom = roadZoom;
    vworld().buildingZoom = buildingZoom;
}

// Goes through the byte form, so the tile meets the decoder's checks when it is loaded, not here.
void addVectorTile(const PVVectorTile& tile) {
    addVectorTileBytes(tile.key, PVVectorTileEncode(tile));
}

// A second call for the same key replaces the bytes. Tiles already in the memory cache stay as
// they are until the key is loaded again.
void addVectorTileBytes(const PVTileKey& key, std::vector<uint8_t> bytes) {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().overrides[words(key)] = std::move(bytes);
}

void setVectorTileUnavailable(const PVTileKey& key) {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().unavailable.insert(words(key));
}

// Affects later loads only. Turning it off does not let go of loads already held; that takes
// releaseVectorTileLoads.
void holdVectorTileLoads(bool hold) {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    vworld().hold = hold;
}

// Takes the list under the lock and calls the entries after it, in the order the loads were made.
// The hold setting is unchanged, so new loads are still held if it was on.
void releaseVectorTileLoads() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard<std::recursive_mutex> lock(vworld().lock);
        held.swap(vworld().held);
    }
    for (auto& answer : held)
        answer();
}

// The keys of all loads since the last reset, in call order and with repeats, including those held
// or failed, because they are noted when the load is requested.
PVTileKeyList vectorTileLoadRequests() {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    return vworld().requests;
}

size_t refusedVectorTileCount() {
    std::lock_guard<std::recursive_mutex> lock(vworld().lock);
    return vworld().refused;
}

} // namespace pvsim::MapData
