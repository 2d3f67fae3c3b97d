#pragma once
// What the tile tests share: tiles written by Tools/tilegen from a JSON description, raw bytes written
// to a file, and a plain traversing tile of any type that records the sections it was shown.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFileWithTraversal.h"
#include "Platform/Testing/PVRunProgram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace tiletest {

// Writes the tile the description gives to path (gzip-compressed when asked).
inline void makeTile(const std::string& path, const std::string& description, bool gzip = false) {
    const std::string descriptionPath = path + ".json";
    std::ofstream(descriptionPath) << description;
    std::vector<std::string> argv = {QJ_PYTHON, QJ_TILEGEN, "make", descriptionPath, path};
    if (gzip)
        argv.push_back("--gzip");
    std::string output;
    ASSERT_TRUE(pvtest::runProgram(argv, output)) << description;
    std::remove(descriptionPath.c_str());
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A tile of any kind with fixed sizes, recording the ids of the sections it was shown.
class RecordingTile : public QJTileFileWithTraversal {
public:
    explicit RecordingTile(QJTilesManager_Type::TileType type = QJTilesManager_Type::DEM,
                           QJTileDownloadPolicy* policy = nullptr, int32_t minimumVersion = 2)
        : QJTileFileWithTraversal(type, &mutexForTests(), policy), fMinimumVersion(minimumVersion) {}
    static BasicMutex& mutexForTests() {
        static BasicMutex* mutex = new BasicMutex("RecordingTile-Mutex", true, false);
        return *mutex;
    }
    int32_t getMinimumSupportedVersion() const override { return fMinimumVersion; }
    double getTileSizeLatitude() const override { return 0.05; }
    double getTileSizeLongitude() const override { return 0.05; }
    uint32_t getGridSizeLongitude() const override { return 4096; }
    uint32_t getGridSizeLatitude() const override { return 4096; }
    void onTraversingSection(FILE* file, const QJTilesManager_Type::SectionHeader& header,
                             const void* section, const TraverseDetails& details) override {
        QJTileFileWithTraversal::onTraversingSection(file, header, section, details);
        sections.push_back(header.sectionId);
        if (onSection)
            onSection(file, header);
    }
    // The header state as a read would leave it.
    void setState(int32_t version, int32_t expirationAge, PVAbsoluteTime dataTime) {
        setHeaderState(version, 0, 0, TileId::kNoKey, uint64_t(dataTime + 978307200.0), expirationAge);
    }

    std::vector<int> sections;
    std::function<void(FILE*, const QJTilesManager_Type::SectionHeader&)> onSection;

private:
    int32_t fMinimumVersion;
};

} // namespace tiletest
