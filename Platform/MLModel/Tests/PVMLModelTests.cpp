// The model runtime: a model of the project's own read from below the root and its scores checked
// against the linear formula on hand-made inputs; the names, files and texts it refuses; bounded random
// texts (the fuzz program's rules).
#include "Platform/MLModel/PVMLModel.h"

#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Two channels of 1 x 4 elements and three classes; a weights line gives channel 0 first, then
// channel 1.
const char* kTwoChannels = "vxmodel 1\n"
                           "input 2 1 4\n"
                           "output 3\n"
                           "bias 0.5 -1 0\n"
                           "weights 1 0\n"
                           "weights 0 2\n"
                           "weights -1 1\n";

TEST(PVMLModelTests, ScoresAreTheLinearFormulaOverChannelMeans) {
    std::string error;
    auto model = PVMLModel::parse(kTwoChannels, error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->inputShape(), (std::vector<size_t>{2, 1, 4}));
    PVMLMultiArray input({2, 1, 4});
    EXPECT_EQ(input.strides(), (std::vector<size_t>{4, 4, 1}));
    const double channel0[4] = {1, 2, 3, 6}, channel1[4] = {-1, 0, 0, 5}; // means 3 and 1
    for (size_t i = 0; i < 4; ++i) {
        input.at(0 * input.strides()[0] + i * input.strides()[2]) = channel0[i];
        input.at(1 * input.strides()[0] + i * input.strides()[2]) = channel1[i];
    }
    auto output = model->predict(input, error);
    ASSERT_TRUE(output) << error;
    // With means 3 and 1 the scores are 0.5 + 3 = 3.5, -1 + 2 = 1 and -3 + 1 = -2. These values
    // are exact in a double, so comparing with == is enough.
    EXPECT_EQ(output->values(), (std::vector<double>{0.5 + 3, -1 + 2 * 1, -3 + 1}));
    // This array also has 8 elements in 2 channels, so only the comparison of the whole shape can
    // refuse it.
    EXPECT_FALSE(model->predict(PVMLMultiArray({2, 4}), error)) << "another shape";
    input.at(3) = std::nan("");
    EXPECT_FALSE(model->predict(input, error)) << "an element that is not finite";
}

TEST(PVMLModelTests, AnInstalledModelAndWhatIsRefused) {
    pvtest::TemporaryRoot root;
    std::string error;
    // Asked before the file is written: the name is valid, so the refusal comes from opening the
    // file.
    EXPECT_FALSE(PVMLModel::load("Missing", error));
    EXPECT_NE(error.find("no model Missing"), std::string::npos) << error;
    root.writeFile("System/Library/MotionModels/Two.vxmodel", kTwoChannels);
    auto model = PVMLModel::load("Two", error);
    ASSERT_TRUE(model) << error;
    EXPECT_EQ(model->outputCount(), 3u);
    // Refused by the name check before a path is opened. "Two.vxmodel" fails on its dot, although
    // a file of that name exists.
    for (const char* name : {"../Two", "", "a/b", "Two.vxmodel"})
        EXPECT_FALSE(PVMLModel::load(name, error)) << name;
    // Each text breaks one rule, in this order: no lines, version, dimension 0, dimension 4097,
    // 2^21 elements, four dimensions, 257 outputs, no weights line, a bias of nan, a weight too
    // few, a weight that overflows, a weights line too many.
    const char* texts[] = {
        "",
        "vxmodel 2\ninput 1\noutput 0\nbias\n",
        "vxmodel 1\ninput 0\noutput 0\nbias\n",
        "vxmodel 1\ninput 4097\noutput 0\nbias\n",
        "vxmodel 1\ninput 1024 1024 2\noutput 0\nbias\n",
        "vxmodel 1\ninput 1 2 3 4\noutput 0\nbias\n",
        "vxmodel 1\ninput 2\noutput 257\nbias\n",
        "vxmodel 1\ninput 2\noutput 1\nbias 1\n",
        "vxmodel 1\ninput 2\noutput 1\nbias nan\nweights 1 1\n",
        "vxmodel 1\ninput 2\noutput 1\nbias 1\nweights 1\n",
        "vxmodel 1\ninput 2\noutput 1\nbias 1\nweights 1 1e999\n",
        "vxmodel 1\ninput 2\noutput 1\nbias 1\nweights 1 1\nweights 1 1\n",
    };
    for (const char* text : texts) {
        // Cleared so that a reason left by the text before can't pass for this one's.
        error.clear();
        EXPECT_FALSE(PVMLModel::parse(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    auto empty = PVMLModel::parse("vxmodel 1\ninput 2\noutput 0\nbias\n", error);
    ASSERT_TRUE(empty) << error;
    auto none = empty->predict(PVMLMultiArray({2}), error);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->count(), 0u) << "a model without classes answers an empty output";
}

TEST(PVMLModelTests, RandomTexts) {
    // The seed is fixed, so each run tries the same texts.
    std::mt19937 random(180);
    const std::string pieces[] = {"vxmodel", "1", "input", "output", "bias", "weights", "2", "0", "-1.5",
                                  "4096", "1e308", "nan", "\n", " ", "\t", "x"};
    std::string error;
    for (int i = 0; i < 5000; ++i) {
        // Odd rounds start with three valid lines, so the random pieces only have to add a bias
        // line and a weights line to be accepted.
        std::string text = i % 2 ? "vxmodel 1\ninput 2\noutput 1\n" : "";
        const int n = int(random() % 30);
        for (int k = 0; k < n; ++k)
            text += pieces[random() % std::size(pieces)] + (random() % 2 ? " " : "");
        auto model = PVMLModel::parse(text, error);
        if (!model)
            continue;
        // The elements are all zero, so the scores equal the biases and a weight of 1e308 can't
        // overflow.
        PVMLMultiArray input(model->inputShape());
        auto output = model->predict(input, error);
        ASSERT_TRUE(output) << text;
        ASSERT_EQ(output->count(), model->outputCount()) << text;
    }
}

} // namespace
