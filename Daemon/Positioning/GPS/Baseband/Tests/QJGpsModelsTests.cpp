// The geoid model on a grid written by the test (row 0 at 90 N, column 0 at 180 W) and the signal-quality
// classifier on the shipped trained distributions.
#include "Daemon/Positioning/GPS/Baseband/QJGeoidModel.h"
#include "Daemon/Positioning/GPS/Baseband/QJQmiSatInfo.h"
#include "Daemon/Positioning/GPS/Baseband/QJSignalQuality.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// A grid whose cells tell their place apart; the polar rows are those of the published table.
int cell(int r, int c) {
    if (r == 0)
        return 13;
    if (r == 18)
        return -30;
    return (r * 7 + c * 3) % 101 - 50;
}

class GeoidModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string text;
        for (int r = 0; r < 19; ++r) {
            for (int c = 0; c < 36; ++c)
                text += std::to_string(cell(r, c)) + (c == 35 ? "\n" : " ");
        }
        fRoot.writeFile("res/GPS/DMA10by10Geoid.txt", text);
        if (const char* previous = getenv("VANTAGED_RESOURCES"))
            fPrevious = previous;
        setenv("VANTAGED_RESOURCES", fRoot.path("res").c_str(), 1);
    }
    void TearDown() override {
        if (fPrevious)
            setenv("VANTAGED_RESOURCES", fPrevious->c_str(), 1);
        else
            unsetenv("VANTAGED_RESOURCES");
    }

    pvtest::TemporaryRoot fRoot;
    std::optional<std::string> fPrevious;
};

struct UndulationCase {
    double latitude, longitude;
    float expected;
};

void expectUndulations(std::initializer_list<UndulationCase> cases) {
    for (const auto& c : cases) {
        float undulation = 99;
        EXPECT_TRUE(QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(c.latitude, c.longitude,
                                                                                   undulation))
            << c.latitude << "," << c.longitude;
        EXPECT_NEAR(undulation, c.expected, 1e-4) << c.latitude << "," << c.longitude;
    }
}

TEST_F(GeoidModelTest, AnswersFromTheGridWithItsEdges) {
    expectUndulations({
        {90, 0, 13},
        {90, -123.4, 13},
        {-90, 77, -30},
        {-90, -180, -30},
        {80, -180, float(cell(1, 0))},                // a grid point
        {80, 180, float(cell(1, 0))},                 // 180 is 180 W, column 0
        {80, -540, float(cell(1, 0))},                // two turns back
        {80, 900, float(cell(1, 0))},                 // three turns down to 180 W
        {80, 175, (cell(1, 35) + cell(1, 0)) / 2.0f}, // halfway between 170 E and 180 W
        {75, -175, (cell(1, 0) + cell(1, 1) + cell(2, 0) + cell(2, 1)) / 4.0f},
        {-85, 0, (cell(17, 18) + cell(18, 18)) / 2.0f},
        {30, 179.99999999, float(cell(6, 0))}, // rounds onto 180 W
    });
}

TEST_F(GeoidModelTest, RefusesWhatLiesOutsideTheGrid) {
    pvtest::LogCapture log;
    struct Case {
        double latitude, longitude;
        const char* line;
    } cases[] = {
        {90.000001, 0, "#Warning Input latitude = 90.000001000 is out of possible range"},
        {-90.5, 0, "is out of possible range"},
        {NAN, 0, "is out of possible range"},
        {10, 2000, "longitude 560.000000000 is not valid."},
        {10, NAN, "is not valid."},
    };
    for (const auto& c : cases) {
        float undulation = 99;
        EXPECT_FALSE(QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(c.latitude, c.longitude,
                                                                                    undulation));
        EXPECT_EQ(undulation, 0.0f);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    EXPECT_TRUE(QJGeoidModel::_static_check_dma_index(683));
    EXPECT_FALSE(QJGeoidModel::_static_check_dma_index(684));
    EXPECT_FALSE(QJGeoidModel::_static_check_dma_index(-1));
    EXPECT_TRUE(log.contains("Bad index into kkDefenseMappingAgencyTenByTenGeoid."));
}

TEST_F(GeoidModelTest, AMissingOrMalformedGridAnswersNothing) {
    for (const char* text : std::initializer_list<const char*>{"", "1 2 3", "13 999", nullptr}) {
        if (text) {
            std::string grid(text);
            if (grid == "13 999")
                for (int i = 2; i < 684; ++i)
                    grid += " 1";
            fRoot.writeFile("other/GPS/DMA10by10Geoid.txt", grid);
        }
        setenv("VANTAGED_RESOURCES", fRoot.path(text ? "other" : "none").c_str(), 1);
        float undulation = 99;
        EXPECT_FALSE(QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(10, 10, undulation));
        EXPECT_EQ(undulation, 0.0f);
    }
    // A grid with a value too many is refused too.
    std::string longer;
    for (int i = 0; i < 685; ++i)
        longer += "1 ";
    fRoot.writeFile("long/GPS/DMA10by10Geoid.txt", longer);
    setenv("VANTAGED_RESOURCES", fRoot.path("long").c_str(), 1);
    float undulation = 99;
    EXPECT_FALSE(QJGeoidModel::getUndulationFromDefenseMappingAgency10by10Geoid(10, 10, undulation));
}

// The grid the daemon ships (Resources/GPS/DMA10by10Geoid.txt, EGM96 at the 10-degree nodes): its nodes
// as published, and a point between nodes interpolated from the four around it.
TEST(ShippedGeoidGrid, AnswersItsNodesAndInterpolatesBetweenThem) {
    std::optional<std::string> previous;
    if (const char* given = getenv("VANTAGED_RESOURCES"))
        previous = given;
    unsetenv("VANTAGED_RESOURCES");
    expectUndulations({
        {0, 0, 17},
        {0, 80, -103},
        {50, 0, 45},
        {90, 45, 14},
        {-90, -120, -30},
        {5, 5, (23 + 22 + 17 + 9) / 4.0f}, // 10 N and 0 at 0 and 10 E
        {0, 175, (32 + 21) / 2.0f},        // between 170 E and 180 W
    });
    if (previous)
        setenv("VANTAGED_RESOURCES", previous->c_str(), 1);
}

QJQmiClientManager_Type::QJQmiSatInfo report(std::initializer_list<float> cn0s) {
    QJQmiClientManager_Type::QJQmiSatInfo r;
    for (float v : cn0s)
        r.sv[r.numSv++].cno = v;
    return r;
}

TEST(SignalQualityTest, BinsValuesAndResetsOnNoUsableValue) {
    struct Case {
        double cn0;
        int bin;
    } bins[] = {{7, 0}, {10.9, 0}, {11, 1}, {30.5, 20}, {50, 40}, {50.5, 40}, {54.9, 40}};
    for (const auto& c : bins)
        EXPECT_EQ(QJSignalQuality::binOf(c.cn0), c.bin) << c.cn0;

    for (auto none : {report({}), report({55, 60, 70}), report({5, 3, -1})}) {
        QJSignalQuality quality;
        quality.classifySamples(report({40, 42, 45}));
        ASSERT_NE(quality.fQuality, QJSignalQuality::kUnknown);
        quality.classifySamples(none);
        EXPECT_EQ(quality.fQuality, QJSignalQuality::kUnknown);
        EXPECT_TRUE(quality.fHistory.empty());
        EXPECT_EQ(quality.fSummedHistogram, std::vector<unsigned>(41, 0));
    }
    // Entries past the list are empty: a count above it reads nothing more.
    QJSignalQuality quality;
    auto shorter = report({30});
    shorter.numSv = 12;
    quality.classifySamples(shorter);
    EXPECT_EQ(quality.fSummedHistogram[20], 1u);
}

TEST(SignalQualityTest, KeepsThreeReportsAndClassifiesByDistance) {
    QJSignalQuality quality;
    for (float v : {20.f, 21.f, 22.f, 23.f})
        quality.classifySamples(report({v, v}));
    EXPECT_EQ(quality.fHistory.size(), 3u);
    EXPECT_EQ(quality.fSummedHistogram[10], 0u); // the first report is gone
    EXPECT_EQ(quality.fSummedHistogram[11], 2u);
    EXPECT_EQ(quality.fSummedHistogram[13], 2u);

    // Weak signals give the weakest class, strong ones the strongest; a fix of the class stays until reset.
    QJSignalQuality weak;
    weak.classifySamples(report({16, 17, 18, 19, 20, 21, 22, 23, 25}));
    EXPECT_EQ(weak.fQuality, QJSignalQuality::kWeakest);
    QJSignalQuality strong;
    strong.classifySamples(report({32, 34, 35, 36, 37, 38, 39, 40}));
    EXPECT_EQ(strong.fQuality, QJSignalQuality::kStrongest);
    strong.reset();
    EXPECT_EQ(strong.fQuality, QJSignalQuality::kUnknown);
}

// Trained tables chosen so that the distances to the four classes are known exactly.
class RiggedQuality : public QJSignalQuality {
public:
    std::array<std::vector<double>, 4> tables;
    const std::array<std::vector<double>, 4>& trainedCdfs() const override { return tables; }
};

TEST(SignalQualityTest, LeansToTheStrongerNeighbour) {
    // All values in bin 0 give a cdf of 100 everywhere; a table differing by e in one bin lies e^2 away.
    auto table = [](double offset) {
        std::vector<double> t(41, 100);
        t[0] = 100 - offset;
        return t;
    };
    struct Case {
        double d1, d2, d3, d4;
        int expected;
    } cases[] = {
        {0.89, 1.0, 9, 9, 1},                                           // d1 below 0.9 d2
        {0.91, 1.0, 9, 9, 2},                                           // d1 at least 0.9 d2
        {0.95, 1.0, 9, 9, 2}, {9, 1.0, 1.1, 9, 2},                      // d2 below 0.95 d3
        {9, 0.96, 1.0, 9, 3},                                           // d2 at least 0.95 d3
        {9, 9, 0.96, 1.0, 4},                                           // d3 at least 0.95 d4
        {9, 9, 0.9, 1.0, 3},  {9, 9, 9, 1.0, 4},   {1.0, 1.0, 9, 9, 2}, // a tie goes to the first, then leans
    };
    for (const auto& c : cases) {
        RiggedQuality quality;
        quality.tables = {table(std::sqrt(c.d1)), table(std::sqrt(c.d2)), table(std::sqrt(c.d3)),
                          table(std::sqrt(c.d4))};
        quality.classifySamples(report({8}));
        EXPECT_EQ(int(quality.fQuality), c.expected) << c.d1 << " " << c.d2 << " " << c.d3 << " " << c.d4;
    }
    pvtest::LogCapture log;
    RiggedQuality broken;
    broken.tables = {table(0), table(0), std::vector<double>(40, 100), table(0)};
    broken.classifySamples(report({30}));
    EXPECT_EQ(broken.fQuality, QJSignalQuality::kUnknown);
    EXPECT_TRUE(broken.fHistory.empty());
    EXPECT_TRUE(log.contains("unexpected trained cdf data size issue"));
}

TEST(SignalQualityTest, CdfNeedsSamples) {
    pvtest::LogCapture log;
    QJSignalQuality quality;
    std::vector<double> cdf;
    EXPECT_FALSE(quality.cdfCalculator({1, 2}, 0.5, cdf));
    EXPECT_FALSE(quality.cdfCalculator({}, 4, cdf));
    EXPECT_TRUE(log.contains("noSamples < 1 || hist.empty()"));
    ASSERT_TRUE(quality.cdfCalculator({1, 0, 3}, 4, cdf));
    EXPECT_EQ(cdf, (std::vector<double>{25, 25, 100}));
}

} // namespace
