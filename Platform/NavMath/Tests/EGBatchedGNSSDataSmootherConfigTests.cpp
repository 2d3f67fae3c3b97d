// The smoother configuration: the option reader's line rules and the options' fallbacks.
#include "Platform/NavMath/EGBatchedGNSSDataSmootherConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {
// An empty subclass drives the line reader on its own, without the smoother's options; 256 matches
// the char[256] buffers passed to readOption.
struct Reader : ConfigLoader<256u> {};
} // namespace

// A name counts where it begins a line and a colon follows it. Whitespace and further colons
// before the value are skipped, but blanks after it stay, so the second case yields "4.5" with two
// spaces. A carriage return ends a value too, and an option with nothing after its colon is found
// and empty, not defaulted.
TEST(EGConfigLoaderTest, OptionsCountOnlyAtTheStartOfALine) {
    struct Case {
        const char* text;
        bool found;
        const char* value;
    } cases[] = {
        {"speed: 4", true, "4"},
        {"a: 1\nspeed:\t :: 4.5  \nb: 2", true, "4.5  "},
        {"a: 1\r\nspeed: 7\r\n", true, "7"},
        {"xspeed: 4", false, "dflt"},
        {"a: 1 speed: 4", false, "dflt"},
        {"speed 4", false, "dflt"}, // no colon
        {"speedy: 4\nspeed: 5", true, "5"},
        {"speed:", true, ""}, // no end of line, no value
        {"", false, "dflt"},
    };
    for (const Case& c : cases) {
        Reader reader;
        reader.setText(c.text);
        char out[256];
        EXPECT_EQ(reader.readOption(out, "speed", "dflt"), c.found) << c.text;
        EXPECT_STREQ(out, c.value) << c.text;
    }
}

// One of the 256 bytes is kept for the terminator, so 400 x's and a default of 300 d's are both
// cut to 255; the cut value still counts as found.
TEST(EGConfigLoaderTest, LongValuesAndDefaultsAreCutTo255Characters) {
    Reader reader;
    reader.setText("path: " + std::string(400, 'x') + "\n");
    char out[256];
    ASSERT_TRUE(reader.readOption(out, "path", ""));
    EXPECT_EQ(std::strlen(out), 255u);
    const std::string longDefault(300, 'd');
    EXPECT_FALSE(reader.readOption(out, "other", longDefault.c_str()));
    EXPECT_EQ(std::string(out), std::string(255, 'd'));
}

TEST(EGConfigLoaderTest, RandomTextNeverOverrunsTheValue) {
    std::mt19937 random(55);
    // The searched name's letters, a colon, line ends and blanks make matches and near misses
    // likely; sizeof less one leaves out the literal's terminating zero.
    const char alphabet[] = "ab:\n\r\t x";
    for (int round = 0; round < 500; ++round) {
        std::string text(std::size_t(random() % 700), ' ');
        for (char& c : text)
            c = alphabet[random() % (sizeof alphabet - 1)];
        Reader reader;
        reader.setText(text);
        char out[256];
        reader.readOption(out, "ab", "z");
        EXPECT_LT(std::strlen(out), 256u);
    }
}

TEST(EGBatchedGNSSDataSmootherConfigTest, LoadFallbacksAndRequiredOptions) {
    struct Case {
        const char* text;
        bool loads;
        double threshold;
        double horizontalNoise;
    } cases[] = {
        // Editing on without a threshold: fails, the threshold left at 3.0.
        {"temp_writable_path: /tmp\nenable_data_editing: true\n", false, 3.0, 0.4},
        {"temp_writable_path: /tmp\nenable_data_editing: true\ndata_editing_sigma_threshold: x\n", false, 3.0,
         0.4},
        {"temp_writable_path: /tmp\nenable_data_editing: true\ndata_editing_sigma_threshold: 4.5\n", true,
         4.5, 1.0},
        // No temporary path: fails before the numbers.
        {"horizontal_position_process_noise: 2\n", false, 5.0, 0.4},
        {"temp_writable_path: /tmp\nhorizontal_position_process_noise: 2\n", true, 5.0, 2.0},
        {"temp_writable_path: /tmp\nhorizontal_position_process_noise: 2m\n", true, 5.0, 1.0},
    };
    for (const Case& c : cases) {
        egret::BatchedGNSSDataSmootherConfig config;
        config.setText(c.text);
        EXPECT_EQ(config.load(), c.loads) << c.text;
        EXPECT_EQ(config.data_editing_sigma_threshold, c.threshold) << c.text;
        EXPECT_EQ(config.horizontal_position_process_noise, c.horizontalNoise) << c.text;
    }
    egret::BatchedGNSSDataSmootherConfig config;
    config.setText(
        "temp_writable_path: /var/tmp\nuse_truth_reference: true\nvertical_position_process_noise: 2\n");
    // A truth reference is asked for without naming its file, so load fails. Nothing is rolled
    // back: the path read earlier stays set.
    EXPECT_FALSE(config.load());
    EXPECT_STREQ(config.temp_writable_path, "/var/tmp");
    EXPECT_EQ(config.vertical_position_process_noise, 40.0); // not reached
}
