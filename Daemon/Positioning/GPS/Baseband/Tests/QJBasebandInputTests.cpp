// Bounded random input for the decoders of the baseband GPS components (the fuzz program's rules): grid
// and table texts, coordinate texts, satellite reports and predicted-orbit headers, random and mutated
// from valid ones.
#include "Daemon/Positioning/GPS/Baseband/Tests/BasebandInputRules.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string validGrid() {
    std::string text;
    for (int i = 0; i < QJGeoidModel::kSize; ++i)
        text += std::to_string((i * 37) % 200 - 100) + (i % 36 == 35 ? "\n" : " ");
    return text;
}

TEST(BasebandInputTest, TheGridParserTakesOnlyAWholeGrid) {
    EXPECT_TRUE(QJGeoidModel::parseGrid(validGrid()));
    for (const std::string& bad :
         {std::string(), validGrid() + " 1", validGrid().substr(0, validGrid().size() - 4), "x" + validGrid(),
          "128 " + validGrid().substr(validGrid().find(' ') + 1),
          "1.5 " + validGrid().substr(validGrid().find(' ') + 1),
          "00001 " + validGrid().substr(validGrid().find(' ') + 1)})
        EXPECT_FALSE(QJGeoidModel::parseGrid(bad)) << bad.substr(0, 20);
}

TEST(BasebandInputTest, ThePredictedOrbitHeaderTimeNeedsAWholeKnownHeader) {
    // The data's week and millisecond: offsets 21 and 23 in version 2, 35 and 37 in version 3; the file's
    // own week and millisecond before them (15/17 and 29/31) carry other values, so a reader that takes
    // those is caught.
    auto header = [](uint8_t order, uint8_t version, uint16_t week, uint32_t ms, size_t size = 0) {
        const size_t data = version == 3 ? 35 : 21;
        std::string bytes(size ? size : data + 6, '\0');
        const bool big = order != 0;
        auto put = [&bytes, big](size_t at, uint32_t value, int width) {
            for (int i = 0; i < width && at + size_t(i) < bytes.size(); ++i)
                bytes[at + size_t(i)] = char(value >> (8 * (big ? width - 1 - i : i)));
        };
        if (!bytes.empty())
            bytes[0] = char(order);
        if (bytes.size() > 6)
            bytes[6] = char(version);
        put(data - 6, 1999, 2);
        put(data - 4, 7, 4);
        put(data, week, 2);
        put(data + 2, ms, 4);
        return bytes;
    };
    constexpr uint64_t week = QJParseXtra::kNsPerWeek;
    struct Case {
        std::string bytes;
        uint64_t ns;
    } cases[] = {
        {header(0, 2, 2400, 3600000), 2400 * week + 3600000ULL * 1000000ULL},
        {header(1, 2, 2400, 3600000), 2400 * week + 3600000ULL * 1000000ULL},
        {header(2, 2, 2400, 3600000), 2400 * week + 3600000ULL * 1000000ULL}, // any non-zero byte: big endian
        {header(0, 3, 2400, 3600000), 2400 * week + 3600000ULL * 1000000ULL},
        {header(1, 3, 2400, 604799999), 2400 * week + 604799999ULL * 1000000ULL},
        {header(0, 2, 2400, 604800000), 0}, // beyond the week
        // Found by the random test: week 65535 in ns wrapped around 64 bits.
        {header(0, 2, 65535, 0), 0},
        {header(0, 1, 2400, 3600000), 0}, // versions other than 2 and 3 carry no header time
        {header(0, 0, 2400, 3600000), 0},
        {header(0, 4, 2400, 3600000), 0},
        {header(0, 2, 2400, 3600000).substr(0, 26), 0},
        {header(0, 3, 2400, 3600000).substr(0, 40), 0},
        {std::string(), 0},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.bytes);
        EXPECT_EQ(QJParseXtra::getXtraHeaderGpsNs(in), c.ns) << c.bytes.size();
        EXPECT_EQ(QJParseXtra::getXtraHeaderGpsNs(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.ns)
            << c.bytes.size();
    }
}

TEST(BasebandInputTest, RandomAndMutatedInputKeepsTheRules) {
    std::mt19937 random(4711);
    std::vector<std::string> seeds = {
        std::string(1, '\0') + validGrid(), std::string(1, '\1') + "0 1 2 3 4\n1 2 3 4 5\n",
        std::string(1, '\2') + "-122.009",
        std::string(1, '\3') + std::string("\x02\x00\x00\xa0\x41\x00\x00\x20\x42", 9),
        std::string(1, '\4') + std::string("\x01\0\0\0\0\0\x02\0\0\0\0\0\0\0\0\x09\x60\0\x36\xee\x80\0", 22)};
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        if (round % 2 == 0) {
            input = seeds[size_t(round / 2) % seeds.size()];
            for (int m = 0; m < 1 + int(random() % 4) && !input.empty(); ++m)
                input[1 + random() % std::max<size_t>(1, input.size() - 1) % input.size()] = char(random());
        } else {
            input.resize(random() % 300);
            for (char& c : input)
                c = char(random() % 4 == 0 ? random() : " 0123456789-+.e\n#"[random() % 17]);
            if (!input.empty())
                input[0] = char(round % 5);
        }
        const char* broken =
            basebandrules::check(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ASSERT_EQ(broken, nullptr) << round << ": " << broken;
    }
}

} // namespace
