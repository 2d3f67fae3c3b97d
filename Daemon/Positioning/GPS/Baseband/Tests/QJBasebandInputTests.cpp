// Bounded random input for the decoders of the baseband GPS components (the fuzz program's rules): grid
// and table texts, coordinate texts and satellite reports, random and mutated from valid ones.
#include "Daemon/Positioning/GPS/Baseband/Tests/BasebandInputRules.h"

#include <gtest/gtest.h>

#include <random>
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

TEST(BasebandInputTest, RandomAndMutatedInputKeepsTheRules) {
    std::mt19937 random(4711);
    std::vector<std::string> seeds = {
        std::string(1, '\0') + validGrid(), std::string(1, '\1') + "0 1 2 3 4\n1 2 3 4 5\n",
        std::string(1, '\2') + "-122.009",
        std::string(1, '\3') + std::string("\x02\x00\x00\xa0\x41\x00\x00\x20\x42", 9)};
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
                input[0] = char(round % 4);
        }
        const char* broken =
            basebandrules::check(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ASSERT_EQ(broken, nullptr) << round << ": " << broken;
    }
}

} // namespace
