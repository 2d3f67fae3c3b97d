// The convolutional workout classifier over the model runtime, with small models of the test's own
// installed below a temporary root: no model, the class of the largest positive score, an empty output,
// a model that fails, and which window feeds which input channels.
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifier.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifierFeatures.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using F = QJWorkoutClassifierFeatures;

// A model over [9, 1, 256] whose scores are the biases plus the weights times the channel means.
std::string model(const std::vector<double>& bias, const std::vector<std::vector<double>>& weights = {}) {
    std::ostringstream text;
    text << "vxmodel 1\ninput 9 1 256\noutput " << bias.size() << "\nbias";
    for (double b : bias)
        text << " " << b;
    text << "\n";
    for (size_t k = 0; k < bias.size(); ++k) {
        text << "weights";
        for (size_t c = 0; c < 9; ++c)
            text << " " << (k < weights.size() ? weights[k][c] : 0.0);
        text << "\n";
    }
    return text.str();
}

class CNNClassifier : public ::testing::Test {
protected:
    void install(const std::string& text) { root.writeFile("System/Library/MotionModels/JXWorkoutClassifier.vxmodel", text); }
    int32_t classify() { return QJWorkoutClassifierCNN().classify(features); }

    pvtest::TemporaryRoot root;
    F features;
};

TEST_F(CNNClassifier, ScoresGiveTheFirstLargestPositiveClass) {
    pvtest::LogCapture log;
    EXPECT_EQ(classify(), 6) << "no model installed";
    EXPECT_TRUE(log.contains("loading CNN model failed."));
    struct Case {
        std::vector<double> scores;
        int32_t expected;
    };
    const Case cases[] = {
        {{-0.2, -0.1, -0.3}, 0}, // none positive
        {{0.1, 0.7, 0.7}, 1},    // the first of the largest
        {{0.1, 0.2, 0.9, 0.3}, 2},
        {{}, 6}, // an empty output
    };
    for (const Case& c : cases) {
        install(model(c.scores));
        EXPECT_EQ(classify(), c.expected);
    }
}

// A model the runtime refuses, or one that cannot take the [9, 1, 256] input, leaves the class 6 with
// the line of its failure.
TEST_F(CNNClassifier, AModelThatFailsLeavesSix) {
    struct Case {
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {"vxmodel 1\ninput 9 1 256\noutput 2\nbias 0.5\n", "loading CNN model failed."},
        {"vxmodel 1\ninput 9 1 128\noutput 1\nbias 0.5\nweights 0 0 0 0 0 0 0 0 0\n",
         "JXWorkoutClassifier error: "}, // the reason is a private argument
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        pvtest::LogCapture log;
        install(c.text);
        EXPECT_EQ(classify(), 6);
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST_F(CNNClassifier, TheChannelsTakeTheFirstThirdAndSecondWindows) {
    // Six inputs of different sizes, long enough to fill the windows.
    for (int i = 0; i < 1200; ++i) {
        const float t = float(i) * 0.01f;
        auto v = [t](float a, float b) { return F::Vector{a * std::sin(3 * t) + b, a * std::cos(2 * t) - b, b}; };
        features.update(v(1, 0.5f), v(2, -1.5f), v(3, 2.5f), v(4, 0), v(5, 0), v(6, 0));
    }
    // Class j scores the mean of channel j.
    std::vector<std::vector<double>> weights(9, std::vector<double>(9, 0.0));
    for (size_t j = 0; j < 9; ++j)
        weights[j][j] = 1;
    install(model(std::vector<double>(9, 0.0), weights));
    // The channel means as the model should see them: windows A, C, B in that order.
    const size_t order[3] = {0, 2, 1};
    double best = 0;
    int32_t expected = 0;
    for (size_t channel = 0; channel < 9; ++channel) {
        const F::Window& w = features.window(order[channel / 3]);
        ASSERT_EQ(w.size(), F::kWindow);
        double sum = 0;
        for (size_t i = 0; i < w.size(); ++i)
            sum += double(w[i][channel % 3]);
        if (sum / double(w.size()) > best) {
            best = sum / double(w.size());
            expected = int32_t(channel);
        }
    }
    ASSERT_GT(best, 0) << "some channel mean is positive";
    EXPECT_EQ(classify(), expected);
}

} // namespace
