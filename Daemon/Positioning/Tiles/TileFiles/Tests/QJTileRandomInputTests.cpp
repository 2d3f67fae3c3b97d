// Every tile reader over random changes of valid tiles and over random bytes, bounded; the fuzz
// programs run the same drivers without bounds (Tests/Fuzz).
#include "Daemon/Positioning/Tiles/TileFiles/Tests/Fuzz/QJTileFuzzReaders.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Valid tiles of every kind, as the seeds of the mutations.
std::vector<std::string> seeds() {
    // Small on purpose, so that a random change has a good chance of hitting a header, a count or
    // an index and not just plain entry data.
    static const char* const kDescriptions[] = {
        R"({"kind": "keylatlon", "cell": "gsm", "version": 381, "entries": [[1, 1, 1, 1, 1], [1, 2, 2, 2, 2],
            [1, 3, 3, 3, 3], [2, 1, 4, 4, 4], [2, 9, 5, 5, 5]], "indexEvery": 2})",
        R"({"kind": "keylatlon", "cell": "coarse", "version": 381, "entries": [[228, 1, 1, 1, 1, 1],
            [228, 1, 5, 2, 2, 2], [310, 7, 3, 3, 3, 3]], "indexEvery": 2})",
        R"({"kind": "wifi", "version": 381, "accessPoints": [[1, 2, 3, 4, 5], [7, 8, 9, 10, 11]]})",
        R"({"kind": "dem", "block": {"nrows": 3, "ncols": 3, "samples": [1, 2, 3, 4, 255, 6, 7, 8, 9],
            "xll": 0.0, "yll": 0.0, "cellsize": 0.03, "minalt": 0.0, "maxalt": 10.0, "noData": 255}})",
        R"({"kind": "avl", "minLat": 0, "maxLat": 1, "available": [[0.0, 0.05]]})",
        R"({"kind": "app", "y": 900000, "x": 1800000, "corner": [0.0, 0.0], "delta": [0.5, 0.5],
            "entries": [[10, 10, 1, 1, 1, 1, 0], [200, 300, 2, 1, 1, 1, 0], [201, 300, 3, 1, 1, 1, 0]],
            "regional": [[0, 0, 9, 1, 1, 1, 0]], "index": {"height": 4, "width": 4}})",
    };
    std::vector<std::string> out;
    for (const char* description : kDescriptions) {
        // One path serves all seeds. Each tile is read back into memory before the next one
        // overwrites the file.
        const std::string path = tilefuzz::directory() + "/seed";
        tiletest::makeTile(path, description);
        out.push_back(tiletest::readBytes(path));
    }
    return out;
}

// Takes its input by value, so the seed stays intact for later rounds. One to four changes are
// applied on top of each other, which means a later change may meet an already empty string.
std::string mutate(std::string bytes, std::mt19937& random) {
    const int changes = 1 + int(random() % 4);
    for (int i = 0; i < changes; ++i) {
        switch (random() % 4) {
        case 0: // a byte changed
            if (!bytes.empty())
                bytes[random() % bytes.size()] = char(random());
            break;
        case 1: // cut short
            // The new length is below the old one, possibly 0. The test for an empty string avoids
            // a remainder by zero.
            bytes.resize(bytes.empty() ? 0 : random() % bytes.size());
            break;
        case 2: // a 32-bit field made extreme
            if (bytes.size() >= 4) {
                // The last possible start is size - 4, so the four bytes written below always fit.
                const size_t at = random() % (bytes.size() - 3);
                // Either all ones or a number below 64: a count or offset far too large, or one
                // that is small and plausible but wrong.
                const uint32_t value = random() % 2 ? 0xFFFFFFFFu : uint32_t(random() % 64);
                // Written most significant byte first, so 5 becomes 00 00 00 05.
                for (int k = 0; k < 4; ++k)
                    bytes[at + k] = char(value >> (24 - 8 * k));
            }
            break;
        default: // bytes added
            // Inserts up to 15 copies of one byte. The + 1 allows the very end as a position and
            // keeps the remainder valid for an empty string.
            bytes.insert(random() % (bytes.size() + 1), std::string(random() % 16, char(random())));
        }
    }
    return bytes;
}

} // namespace

TEST(QJTileRandomInputTest, EveryReaderTakesChangedTilesAndRandomBytes) {
    using Reader = void (*)(const uint8_t*, size_t);
    // Each reader is given the tiles of all kinds, so it also meets well-formed data that was
    // meant for another reader.
    const Reader readers[] = {tilefuzz::traversal, tilefuzz::mappedWalk,   tilefuzz::keyLatLon,
                              tilefuzz::dem,       tilefuzz::availability, tilefuzz::app,
                              tilefuzz::wifiParse, tilefuzz::wifiTraversal};
    const std::vector<std::string> inputs = seeds();
    // A fixed start value lets a failure be repeated. The generator runs on from reader to reader,
    // so adding or reordering readers changes the inputs of those after it.
    std::mt19937 random(56);
    for (Reader reader : readers) {
        for (const std::string& seed : inputs)
            reader(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
        // Of the 150 rounds, 15 use a run of one repeated byte, 0 to 299 long, and 135 use a
        // changed seed. No result is compared here; the readers have to come back from every
        // input.
        for (int i = 0; i < 150; ++i) {
            const std::string input = i % 10 == 9 ? std::string(random() % 300, char(random()))
                                                  : mutate(inputs[random() % inputs.size()], random);
            reader(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        }
    }
}
