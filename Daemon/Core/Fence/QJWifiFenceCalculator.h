#pragma once
// The Wi-Fi region calculator: which stored access points mark one (combined) region for the background
// scan. A square grid of tiles is laid over a box around the region; access points are chosen tile by
// tile in passes whose per-tile quota grows, and after each pass a score records how well the chosen ones
// cover every tile under a normal hearing model. The group selection (calculateGroup) then takes a prefix
// of every region's choice within one budget. Also the list of combined regions: nearby compatible regions
// calculated as one.
//
// Access points are server answers: positions on the edge of the box are clamped into the grid, longitude
// differences are taken in (-180, 180] (so a region beside either meridian gets near distances and a near
// centre), and a candidate whose accuracy is not positive or whose score is -1 or less weighs 0 and sorts
// last, instead of ending the daemon. Pure functions of their inputs; one silo at a time; no lock.
#include "Daemon/Core/Fence/QJFence.h"
#include "Daemon/Core/Fence/QJIFenceAccessPoints.h"

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// u metres of uncertainty and score s: s up to 30 m, falling linearly to s/10 at 570 m, s/10 beyond; 0
// when u is not positive or s is -1 or less (server data the weighting is not defined for), -1 for
// another negative s.
float calculateWeightedScore(float uncertainty, float score);

class QJWifiFenceCalculator {
public:
    static constexpr int kMaxChannel = 165;

    struct Settings {
        bool debug = true;
        bool debugVerbose = false;
        int minNumVUv = 30;
        double stdFactorMeters = 25.0;
        double radiusFactor = 25.0;
        double maxFenceRadius = 150.0;
        int maxChosenVUv = 180;
        double maxVuvPerTileFactor = 4.5;
        double significantScoreUpdateThresh = 0.005;
        int groupWeightForExit = 4;
        int minVuvPerFence = 1;
        int defaultMaxChannelSetSize = 4;
        int defaultChannelFilter = 0;
        int vuvScoreFilter = -1;
        std::optional<QJMacAddress> blackListedAp;
    };
    // Read from the daemon settings on first use, then fixed.
    static const Settings& settings();
    // Reads them again (tests change the daemon settings between cases).
    static void rereadSettings();

    struct Tile {
        double north = 0, west = 0, south = 0, east = 0;
        double centerLatitude = 0, centerLongitude = 0;
        uint32_t count = 0;
        int maxVuvPerTile = 0;
        double distanceFromCenter = 0;
    };
    struct Score {
        uint32_t numOfVuv = 0;
        double score = -1.0, min = -1.0, max = -1.0, avg = -1.0;
    };
    using ChannelHistogram = std::array<std::pair<int, float>, kMaxChannel + 1>;
    using APMap = std::map<QJMacAddress, QJWifiAPLocation>;

    QJWifiFenceCalculator(uint32_t channelFilter, int maxChannelSetSize);
    virtual ~QJWifiFenceCalculator() = default;
    QJWifiFenceCalculator(const QJWifiFenceCalculator&) = default;
    QJWifiFenceCalculator& operator=(const QJWifiFenceCalculator&) = default;

    // False only when the adjusted radius is not positive.
    bool calculate(QJIFenceAccessPoints& service, const QJFenceManager_Type::Fence& fence,
                   bool isMonitorForExit, bool forceFetchingExpectedVuv);
    bool calculateScore(Score& score) const;
    bool addScore();
    const Score& getChosenGroupScore() const;

    static bool addFenceToCombinedList(std::list<QJFenceManager_Type::CombinedFence>& list,
                                       const QJFenceManager_Type::Fence& fence, bool isExit);
    static bool removeFenceFromCombinedList(std::list<QJFenceManager_Type::CombinedFence>& list,
                                            const std::string& bundleId, const std::string& identifier);
    static bool finalizeCombinedFencesList(std::list<QJFenceManager_Type::CombinedFence>& list);

    // The group selection.
    static bool calculateGroup(QJIFenceAccessPoints& service, std::vector<QJWifiFenceCalculator>& group,
                               uint32_t budget, const std::vector<QJWifiService_Type::AccessPoint>& visible,
                               const std::optional<QJWifiService_Type::AccessPoint>& associated, APMap& entry,
                               APMap& exit, const QJDaemonLocation& location, double minScoreThresh);
    static bool addAPToOutput(const QJWifiAPLocation& ap, bool isExit, APMap& entry, APMap& exit,
                              uint32_t budget, APMap& locations, uint32_t channelFilter, const char* reason);
    static uint32_t calculateChannelHistogram(const std::vector<QJWifiFenceCalculator>& group,
                                              ChannelHistogram& histogram);
    static void sortCalculatorGroup(const QJDaemonLocation& location,
                                    std::vector<QJWifiFenceCalculator>& group);

    // Flat distance on the ellipsoid at the first point's latitude, longitudes differenced in (-180, 180].
    static double localDistance(double latitude1, double longitude1, double latitude2, double longitude2);
    // b - a in (-180, 180].
    static double deltaLongitude(double a, double b);

    std::vector<QJWifiAPLocation> fExpectedVUv;
    QJFenceManager_Type::Fence fFence;
    std::vector<QJWifiAPLocation> fChosenVUv;
    std::vector<Score> fChosenVUvScores;
    int fChosenScoreIndex = -1;
    double fCenterLatitude = 0, fCenterLongitude = 0;
    double fNorth = 0, fWest = 0, fSouth = 0, fEast = 0;
    std::vector<Tile> fTiles;
    int fNextStep = 1;
    bool fIsMonitorForExit = false;
    int fGroupWeight = 1;
    double fDistanceFromCurrentLocation = -1.0;
    int fMaxChannelSetSize = 0;
    uint32_t fChannelFilter = 0;

private:
    int fGridSize = 1;
    double fTileWidth = 0, fTileHeight = 0;
    size_t tileIndexOf(const QJWifiAPLocation& ap) const;
    bool inBox(const QJWifiAPLocation& ap) const;
    double unwrappedLongitude(double longitude) const;
};
