// The tier-2 classifier: which classifiers run, the plausibility rules, the confidence, ties, the
// orientation flips, the tree tables' reader, and the shipped ensemble against scikit-learn's answers on
// the generator's held-out windows.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifier.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifierFeatures.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutPredictorTier2Classifier.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTestFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_workout_predictor_tier2_classifier_tests {

namespace {

using Classifier = QJWorkoutPredictorTier2Classifier;
using Result = QJWorkoutClassifier_Type::QJWorkoutClassifierResult;
using Vector = JXVector<float, 3>;

// Tables whose ensemble scores the given classes 5 and every other 0.
std::unique_ptr<QJWorkoutTier2Trees> favouring(std::vector<int> classes) {
    // Trees take turns by class, tree t adding to class t % 6, so trees 0 to 5 are the first tree
    // of each class and value[c][0] raises class c alone. It works because the root of a default
    // tree is a leaf with score 0. The classes given must lie in 0 to 5.
    auto trees = std::make_unique<QJWorkoutTier2Trees>();
    for (int c : classes)
        trees->value[std::size_t(c)][0] = 5.0;
    return trees;
}

// The rotation about the device x axis whose gravity has the given z component.
JXOQuaternion tiltedTo(float gravityZ) {
    // At angle 0 gravity is (0, 0, -1), and turning about x by an angle makes its z component
    // -cos(angle); the arc cosine undoes that. For 0.6 the angle is acos(-0.6), about 126.9
    // degrees, and -cos of it is 0.6 again. The argument must lie in -1 to 1, or the quaternion is
    // NaN.
    const float angle = std::acos(-gravityZ);
    return JXOQuaternion{std::sin(angle / 2), 0.0f, 0.0f, std::cos(angle / 2)};
}

// Feeds a constant sample until the first window completes.
Result firstWindow(Classifier& classifier, const JXOQuaternion& attitude, Vector a = {}, Vector w = {}) {
    // The classifier must be fresh: samples it had already taken would complete the window before
    // call 512 and fail the check in the loop.
    Result result;
    for (int i = 1; i <= 512; ++i) {
        // The first sample is at 100.01, not 100.0, as i starts at 1; that is the start time the
        // callers compare with.
        QJWorkoutPredictorDMInput in{attitude, a, w, 100.0 + 0.01 * i};
        if (classifier.update(in, result)) {
            EXPECT_EQ(i, 512);
            return result;
        }
    }
    // ADD_FAILURE marks the test failed but lets this function go on to return a value; the fatal
    // ASSERT macros return without one and compile only in functions returning void.
    ADD_FAILURE() << "no window";
    return result;
}

// Sets the hardware for one test and puts the platform's answers back.
struct HardwareScope {
    // The override is global state, so it must not outlive the test case. The destructor restores
    // it also when a fatal assertion leaves the test early. Scopes don't nest: the inner one's end
    // resets to the platform's answer, not to the outer scope's value.
    explicit HardwareScope(QJPlatformInfo::Hardware hardware) {
        QJPlatformInfo::resetCachesForTesting(hardware);
    }
    ~HardwareScope() { QJPlatformInfo::resetCachesForTesting(); }
};
constexpr QJPlatformInfo::Hardware kWatchWithSwim = 67;
constexpr QJPlatformInfo::Hardware kWatchWithoutSwim = 33;

std::string validTables() {
    // After the header come 450 lines of 63 nodes, each a pair of input index and value. Index
    // 10000 marks a leaf, whose value is its score, and -1 an unused node. Tree 0 splits on input
    // 13 at 25.5 with nodes 1 and 2 as its leaves; the others are a single root leaf of 0.5. The
    // first three nodes are written out and the loop pads the other 60.
    std::string text = "# a comment\nWorkoutTier2Trees 1 450 63\n";
    for (int t = 0; t < 450; ++t) {
        text += t == 0 ? "13 25.5 10000 -0.25 10000 0.75" : "10000 0.5 -1 0 -1 0";
        for (int n = 3; n < 63; ++n)
            text += " -1 0";
        text += "\n";
    }
    return text;
}

} // namespace

TEST(WorkoutTier2Classifier, MapsClassesToWorkoutTypes) {
    // Classes 5, 6 and 7 share type 25, which is also the result when no enabled classifier
    // decides or a plausibility rule overrules the class.
    const int expected[] = {19, 9, 12, 1, 2, 25, 25, 25};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(Classifier::workoutTypeForClass(c), expected[c]) << c;
}

TEST(WorkoutTier2Classifier, ByDefaultOnlyTheTreesDecide) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    auto trees = favouring({4});
    Classifier classifier({}, *trees);
    EXPECT_EQ(classifier.enabledClassifiers(), 16u);
    const Result r = firstWindow(classifier, JXOQuaternion{});
    EXPECT_EQ(r.workoutType, 2);
    EXPECT_DOUBLE_EQ(r.startTime, 100.01);
    EXPECT_TRUE(log.contains("GBTWorkoutClass,4"));
    EXPECT_TRUE(log.contains("Tier2WorkoutClass,4,JXWorkoutType,2,SmoothedJXWorkoutType,2,startTime,100.01"));
    EXPECT_FALSE(log.contains("CNNWorkoutClass"));
    EXPECT_FALSE(log.contains("LRWorkoutClass"));

    // With every classifier on, the other two only log; without the trees the window is undetermined.
    log.clear();
    // The new mask replaces the old one, so the trees' bit is now off. The extractor keeps its
    // samples, which is why 256 more complete the next window instead of 512.
    classifier.setEnabledClassifiers(Classifier::kClassifierCNN | Classifier::kClassifierLR);
    Result next;
    for (int i = 0; i < 256; ++i)
        classifier.update(QJWorkoutPredictorDMInput{JXOQuaternion{}, {}, {}, 200.0 + i}, next);
    EXPECT_EQ(next.workoutType, 25);
    // The start time is that of the first sample since the previous result, here sample 513 at
    // 200.0, and not that of the oldest sample still in the 512-sample raw window.
    EXPECT_DOUBLE_EQ(next.startTime, 200.0);
    EXPECT_TRUE(log.contains("CNNWorkoutClass,6"));
    EXPECT_TRUE(log.contains("LRWorkoutClass,"));
    EXPECT_FALSE(log.contains("GBTWorkoutClass"));
}

TEST(WorkoutTier2Classifier, PlausibilityRulesOverruleEllipticalAndSwimming) {
    struct Case {
        int treeClass;
        float gravityZ;
        QJPlatformInfo::Hardware hardware;
        int32_t type;
    } cases[] = {
        {1, 0.3f, kWatchWithSwim, 9},     // elliptical stands
        {1, 0.6f, kWatchWithSwim, 25},    // 90th percentile of gravity z above 0.5
        {0, 0.3f, kWatchWithSwim, 19},    // swimming on a watch that swims
        {0, 0.3f, kWatchWithoutSwim, 25}, // and on one without the capability
        {2, 0.6f, kWatchWithoutSwim, 12}, // the rules leave other classes alone
    };
    for (const Case& c : cases) {
        // Declared first in the loop body, so it is destroyed last and the hardware stays set for
        // the classifier's whole life.
        HardwareScope hardware(c.hardware);
        auto trees = favouring({c.treeClass});
        Classifier classifier({}, *trees);
        const Result r = firstWindow(classifier, tiltedTo(c.gravityZ));
        // This checks the premise of the case: with a constant attitude every percentile of
        // gravity z is that one value, so the 0.5 limit is really tested from the intended side.
        // The tolerance takes up rounding in the arc cosine, the quaternion and the filters.
        EXPECT_NEAR(classifier.features().feature(45), c.gravityZ, 1e-4) << c.treeClass;
        EXPECT_EQ(r.workoutType, c.type) << c.treeClass << " " << c.gravityZ;
    }
}

TEST(WorkoutTier2Classifier, ZeroCountWindowIsHighConfidence) {
    auto trees = favouring({3});
    Classifier classifier({}, *trees);
    const Result r = firstWindow(classifier, tiltedTo(-0.9f));
    // A fatal check, because the confidence below means something only if the count in slot 23
    // really is 0. The motion is all zero, and gravity z of -0.9 keeps the orientation rule out of
    // the way.
    ASSERT_EQ(classifier.features().feature(23), 0.0f);
    EXPECT_EQ(r.workoutType, 1);
    EXPECT_EQ(r.confidence, QJWorkoutClassifier_Type::kConfidenceHigh);
}

TEST(WorkoutTier2Classifier, EqualProbabilitiesTreesTakeTheHigherClassRegressionTheLower) {
    float inputs[QJWorkoutTier2Trees::kInputs] = {};
    float p[QJWorkoutTier2Trees::kClasses];
    // Classes 1 and 3 both score 5 and the rest 0, so the two best probabilities are equal and the
    // answer must be 3. With the flat tables below all six tie at 1/6 and the answer is the last
    // class, 5.
    auto trees = favouring({1, 3});
    EXPECT_EQ(QJWorkoutClassifierGBT(*trees).predictClass(inputs, p), 3);
    EXPECT_FLOAT_EQ(p[1], p[3]);
    const QJWorkoutTier2Trees flat;
    EXPECT_EQ(QJWorkoutClassifierGBT(flat).predictClass(inputs, p), 5);
    EXPECT_FLOAT_EQ(p[0], 1.0f / 6.0f);

    // Feature 1 at 1 makes the logits of classes 0 and 1 negative: 2 to 5 tie at 0.
    const float tie[3] = {0.0f, 1.0f, 0.0f};
    EXPECT_EQ(QJWorkoutClassifierLR::classifyValues(tie), 2);
    // With no features only the constants of the shipped weights remain: about 1.269 for class 0,
    // 1.089 for class 1 and 0 for the others. Class 0 therefore wins outright here, not through a
    // tie.
    const float none[3] = {0.0f, 0.0f, 0.0f};
    EXPECT_EQ(QJWorkoutClassifierLR::classifyValues(none), 0);
}

TEST(WorkoutTier2Classifier, OrientationFlipsTheDeviceVectorsNotTheRotatedOnes) {
    // The quaternion turns by 0.5 rad about the axis (1, 1, 0) / sqrt(2). It has unit length, and
    // its gravity has non-zero x and y components, so a missing or extra sign change on either
    // axis shows up in the comparison.
    const float h = std::sqrt(0.5f) * std::sin(0.25f);
    const JXOQuaternion attitude{h, h, 0.0f, std::cos(0.25f)};
    const Vector a(0.1f, 0.2f, 0.3f), w(0.4f, 0.5f, 0.6f);
    const Vector g = attitude.gravity();
    // Acceleration and gravity change sign alike, but the rotation rate follows its own rule.
    // Where one axis is mirrored, as x is for {1, 1}, a vector loses the sign of x while a
    // rotation rate keeps x and flips y and z. For {0, 0} the change is a half turn about z, and
    // all three vectors flip x and y. ex is -1 exactly where the device's x axis is reversed.
    struct Case {
        int wrist, crown;
        Vector a, w, g;
        float ex;
    } cases[] = {
        {0, 1, a, w, g, 1.0f},
        {0, 0, Vector(-a[0], -a[1], a[2]), Vector(-w[0], -w[1], w[2]), Vector(-g[0], -g[1], g[2]), -1.0f},
        {1, 1, Vector(-a[0], a[1], a[2]), Vector(w[0], -w[1], -w[2]), Vector(-g[0], g[1], g[2]), -1.0f},
        {1, 0, Vector(a[0], -a[1], a[2]), Vector(-w[0], w[1], -w[2]), Vector(g[0], -g[1], g[2]), 1.0f},
    };
    const JXMatrix3f R = attitude.toRotationMatrix();
    // These two are computed once from the unflipped a and w and expected in every case: the wrist
    // and crown settings must not reach inputs 4 and 5. Input 6, the rotated x axis, does depend
    // on them, so it is computed in the loop.
    Vector Ra, Rw;
    JXMatrixVectorProduct(Ra, R, a);
    JXMatrixVectorProduct(Rw, R, w);
    for (const Case& c : cases) {
        Classifier classifier({c.wrist, c.crown}, QJWorkoutTier2Trees());
        Result r;
        // The filters pass the first two samples through unchanged.
        for (int i = 0; i < 2; ++i)
            classifier.update(QJWorkoutPredictorDMInput{attitude, a, w, 1.0 + i}, r);
        const auto& x = classifier.features();
        Vector Re;
        JXMatrixVectorProduct(Re, R, Vector(c.ex, 0.0f, 0.0f));
        // The order is that of the extractor's inputs 1 to 6. Only even samples enter the filtered
        // windows, so entry 0 is the second sample, and feeding a single one would leave nothing
        // to compare.
        const Vector expected[6] = {c.a, c.w, c.g, Ra, Rw, Re};
        for (std::size_t input = 0; input < 6; ++input)
            for (std::size_t axis = 0; axis < 3; ++axis)
                EXPECT_FLOAT_EQ(x.window(input)[0][axis], expected[input][axis])
                    << c.wrist << c.crown << " input " << input + 1 << " axis " << axis;
    }
}

TEST(WorkoutTier2Classifier, SettingTheOrientationLogsIt) {
    pvtest::LogCapture log;
    Classifier classifier({}, QJWorkoutTier2Trees());
    classifier.setDeviceOrientation({1, 0});
    // Wrist and crown get different values, so that exchanging them would be noticed both here and
    // in the log line.
    EXPECT_EQ(classifier.orientation().wrist, 1);
    EXPECT_EQ(classifier.orientation().crown, 0);
    EXPECT_TRUE(log.contains("DeviceOrientation,1,0"));
}

// Device motion is outside input (the fused sensors): a sample with a value that is no number is dropped
// with one error line per classifier, so that it cannot stay in the extractor's axis filters; the windows
// then come out as if the sample had never come.
TEST(WorkoutTier2Classifier, DeviceMotionThatIsNoNumberIsDroppedNotKept) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    auto sample = [](int i) {
        const float t = 0.01f * float(i);
        return QJWorkoutPredictorDMInput{tiltedTo(-0.8f), Vector(0.1f, 0.0f, 0.3f * std::sin(6.0f * t)),
                                         Vector(0.0f, 0.2f * std::cos(5.0f * t), 0.0f), 100.0 + t};
    };
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so NaN and infinity come
        // in as arguments and each case uses the one it needs.
        void (*spoil)(QJWorkoutPredictorDMInput&, float, float);
    };
    const Case cases[] = {
        {"attitude", [](QJWorkoutPredictorDMInput& in, float n, float) { in.attitude.w = n; }},
        {"acceleration", [](QJWorkoutPredictorDMInput& in, float, float i) { in.userAcceleration[1] = i; }},
        {"rotation rate", [](QJWorkoutPredictorDMInput& in, float n, float) { in.rotationRate[2] = n; }},
        {"time", [](QJWorkoutPredictorDMInput& in, float n, float) { in.timestamp = n; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvtest::LogCapture log;
        Classifier clean({}, QJWorkoutTier2Trees::shipped());
        Classifier spoilt({}, QJWorkoutTier2Trees::shipped());
        Result expected, got;
        int windows = 0;
        for (int i = 1; i <= 1024; ++i) {
            // The bad samples are extra calls ahead of the good samples 300 and 301, not
            // replacements. The spoilt classifier therefore gets 1026 calls but must count 1024
            // and finish its windows at the same good samples as the clean one. Two in a row also
            // show that the error is logged once, not once per sample.
            if (i == 300 || i == 301) {
                QJWorkoutPredictorDMInput bad = sample(i);
                c.spoil(bad, nan, inf);
                EXPECT_FALSE(spoilt.update(bad, got));
            }
            const bool produced = clean.update(sample(i), expected);
            ASSERT_EQ(spoilt.update(sample(i), got), produced) << "the dropped samples are not counted";
            if (!produced)
                continue;
            ++windows;
            EXPECT_EQ(got.workoutType, expected.workoutType);
            EXPECT_EQ(got.confidence, expected.confidence);
            EXPECT_DOUBLE_EQ(got.startTime, expected.startTime);
        }
        // Results come at samples 512, 768 and 1024. The last two still cover data from after the
        // bad samples, so a NaN left in a filter would show in them.
        EXPECT_EQ(windows, 3);
        // The comparison is exact, as both extractors must have done the same float operations on
        // the same samples. A NaN feature fails it too, since NaN equals nothing.
        for (std::size_t slot = 0; slot < QJWorkoutClassifierFeatures::kFeatures; ++slot)
            ASSERT_EQ(spoilt.features().feature(slot), clean.features().feature(slot)) << "slot " << slot;
        EXPECT_EQ(log.count("Tier-2 classifier: device motion is not a number; sample dropped"), 1u);
    }
}

TEST(WorkoutTier2Trees, ReaderTakesCompleteTablesAndRefusesBrokenOnes) {
    auto trees = std::make_unique<QJWorkoutTier2Trees>();
    std::string error;
    ASSERT_TRUE(QJWorkoutTier2Trees::parse(validTables(), *trees, error)) << error;
    EXPECT_EQ(trees->index[0][0], 13);
    EXPECT_EQ(trees->value[0][2], 0.75);
    float inputs[QJWorkoutTier2Trees::kInputs] = {};
    float p[QJWorkoutTier2Trees::kClasses];
    // Tree 0 belongs to class 0. Above 25.5 it adds 0.75, which with 74 leaves of 0.5 makes 37.75
    // against 37.5 for each other class; at 25.5 exactly it adds -0.25 and class 0 drops to 36.75.
    // Hence p[0] must be larger than left[0].
    inputs[13] = 30.0f;
    QJWorkoutClassifierGBT(*trees).predictClass(inputs, p);
    inputs[13] = 25.5f; // not above the threshold: left
    float left[QJWorkoutTier2Trees::kClasses];
    QJWorkoutClassifierGBT(*trees).predictClass(inputs, left);
    EXPECT_GT(p[0], left[0]);

    const std::string valid = validTables();
    // Only the first match is replaced, so "10000 0.5 -1 0" hits tree 1, the first tree with that
    // text. A pattern that does not occur makes std::string::replace throw, so a change to
    // validTables cannot quietly turn a broken case into a valid one.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = valid;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string broken[] = {
        "",
        replaced("WorkoutTier2Trees 1", "WorkoutTier2Trees 2"),
        replaced("450 63", "449 63"),
        replaced("13 25.5", "81 25.5"),              // no such input
        replaced("13 25.5", "-1 25.5"),              // a reachable unused node
        replaced("10000 -0.25", "10000 nan"),        // a leaf that is not a number
        replaced("10000 -0.25", "10000 1e300"),      // a leaf beyond a float
        [&] {                                        // class 1's 75 leaves add up beyond a float
            std::string s = valid;
            // Counting starts at 1 because tree 0 has no such leaf. Trees 1, 7, ... 445 are class
            // 1's; each 3e37 fits a float, but 75 of them make 2.25e39, past the float limit of
            // about 3.4e38. A check of single leaves would miss this.
            for (std::size_t at = s.find("10000 0.5"), tree = 1; at != std::string::npos;
                 at = s.find("10000 0.5", at + 1), ++tree)
                if (tree % 6 == 1)
                    s.replace(at, 9, "10000 3e37");
            return s;
        }(),
        replaced("10000 0.5 -1 0", "10000 0.5 3 0"), // a split below a leaf
        replaced("10000 0.75", "10000 0.75x"),
        valid.substr(0, valid.size() / 2),
        valid + "1",
    };
    for (const std::string& text : broken) {
        // A new object for each text: its root starts as a leaf, so the last check shows that a
        // refused text wrote nothing there, even where the fault comes late in the text.
        auto out = std::make_unique<QJWorkoutTier2Trees>();
        error.clear();
        EXPECT_FALSE(QJWorkoutTier2Trees::parse(text, *out, error)) << text.substr(0, 60);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(out->index[0][0], QJWorkoutTier2Trees::kLeaf); // left as it was
    }
}

TEST(WorkoutTier2Trees, BoundedRandomTextsNeverCrash) {
    std::mt19937 rng(85);
    const std::string valid = validTables();
    // The characters are mostly ones the format itself uses, so some edits still parse and
    // exercise the tree walk as well as the refusals. The index below leaves out the string's
    // terminating zero. The fixed seed makes a failure repeatable.
    const char alphabet[] = "0123456789 -.e\n#10000x";
    auto trees = std::make_unique<QJWorkoutTier2Trees>();
    for (int round = 0; round < 200; ++round) {
        std::string text = valid;
        const int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; ++e)
            text[rng() % text.size()] = alphabet[rng() % (sizeof(alphabet) - 1)];
        if (round % 5 == 0)
            text.resize(rng() % text.size());
        std::string error;
        if (QJWorkoutTier2Trees::parse(text, *trees, error)) {
            float inputs[QJWorkoutTier2Trees::kInputs] = {};
            float p[QJWorkoutTier2Trees::kClasses];
            const int32_t c = QJWorkoutClassifierGBT(*trees).predictClass(inputs, p);
            EXPECT_TRUE(c >= 0 && c < 6);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(WorkoutTier2InputSlots, SlotTextsThatAreNotTheWholeOrderAreRefused) {
    std::string slots = "slots";
    for (int i = 0; i < 81; ++i)
        slots += " " + std::to_string(i + 16);
    const std::string good = "# c\nWorkoutTier2InputSlots 1\n" + slots + "\n";
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // A slot must be a plain whole number inside the 97-value record, so 97 is one too many and
    // 1e1 is refused although it equals 10. Short and long lists are both refused, because each
    // position in the list is the number of a tree input.
    const std::string cases[] = {
        "",
        replaced("Slots 1", "Slots 2"),
        replaced(" 96\n", "\n"),       // 80 slots
        replaced(" 96\n", " 96 97\n"), // 82
        replaced(" 96\n", " 97\n"),    // past the record
        replaced(" 16 ", " -1 "),
        replaced(" 16 ", " 16.5 "),
        replaced(" 16 ", " 1e1 "),
        replaced(" 16 ", " x "),
        good + "slots 1\n",
    };
    for (const std::string& text : cases) {
        QJWorkoutTier2InputSlots out;
        std::string error;
        EXPECT_FALSE(QJWorkoutTier2InputSlots::parse(text, out, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_FALSE(out.loaded) << text;
    }
    QJWorkoutTier2InputSlots out;
    std::string error;
    ASSERT_TRUE(QJWorkoutTier2InputSlots::parse(good, out, error)) << error;
    // Each record value equals its own index, so a gathered input shows directly which slot it was
    // read from.
    float record[97], inputs[81];
    for (int i = 0; i < 97; ++i)
        record[i] = float(i);
    QJWorkoutClassifierGBT::gatherInputs(record, inputs, out);
    EXPECT_EQ(inputs[0], 16.0f);
    EXPECT_EQ(inputs[80], 96.0f);
    // Without loaded slots every input is NaN.
    QJWorkoutClassifierGBT::gatherInputs(record, inputs, QJWorkoutTier2InputSlots());
    EXPECT_TRUE(std::isnan(inputs[0]) && std::isnan(inputs[80]));
    // The shipped order is the one the ensemble was trained on.
    const QJWorkoutTier2InputSlots& shipped = QJWorkoutTier2InputSlots::shipped();
    ASSERT_TRUE(shipped.loaded);
    // Position is what counts: a tree that splits on input 13 reads the entry at position 13, slot
    // 37. Changing the order without retraining would feed the trees the wrong features, with no
    // error.
    EXPECT_EQ(shipped.slots,
              (std::array<int32_t, 81>{82, 83, 28, 29, 63, 30, 31, 64, 65, 33, 34, 35, 36, 37, 88, 87, 81,
                                       39, 40, 41, 66, 67, 73, 42, 43, 46, 68, 45, 44, 47, 48, 69, 49, 70,
                                       51, 74, 52, 53, 62, 54, 75, 55, 38, 76, 56, 57, 58, 78, 79, 60, 61,
                                       80, 86, 84, 85, 10, 13, 11, 12, 21, 22, 23, 24, 25, 26, 27, 14, 19,
                                       15, 16, 18, 17, 20, 89, 90, 91, 92, 93, 94, 95, 96}));
}

TEST(WorkoutTier2InputSlots, BoundedRandomTextsNeverCrash) {
    std::mt19937 rng(87);
    const std::string valid = pvtest::readFile(PVResources::path("Motion/WorkoutTier2InputSlots.txt"));
    ASSERT_FALSE(valid.empty());
    const char alphabet[] = "0123456789 -.e\n#x";
    float record[97], inputs[81];
    for (int i = 0; i < 97; ++i)
        record[i] = float(i);
    for (int round = 0; round < 500; ++round) {
        std::string text = valid;
        for (int e = 1 + int(rng() % 6); e > 0; --e)
            text[rng() % text.size()] = alphabet[rng() % (sizeof(alphabet) - 1)];
        if (round % 5 == 0)
            text.resize(rng() % text.size());
        QJWorkoutTier2InputSlots slots;
        std::string error;
        if (QJWorkoutTier2InputSlots::parse(text, slots, error)) {
            // An edit can turn one slot number into another valid one, so the result is compared
            // with the slots just parsed and not with the shipped order. It also shows that each
            // accepted slot stays inside the record.
            QJWorkoutClassifierGBT::gatherInputs(record, inputs, slots);
            for (int i = 0; i < 81; ++i)
                EXPECT_EQ(inputs[i], float(slots.slots[size_t(i)])) << text;
        } else {
            EXPECT_FALSE(error.empty()) << text;
        }
    }
}

TEST(WorkoutTier2Regression, WeightTextsThatAreNotTheWholeTableAreRefused) {
    const std::string weights = "weights 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n";
    const std::string good = "# c\nWorkoutTier2Regression 1\n" + weights;
    // As with the trees, a number must be finite as a float: 1e39 is valid text but too large. The
    // version line must come first, and nothing but comments and blank lines may follow the
    // weights.
    const std::string cases[] = {
        "",
        "WorkoutTier2Regression 2\n" + weights,                                                // version
        "WorkoutTier2Regression 1\nweights 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19\n", // short
        "WorkoutTier2Regression 1\nweights 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n",
        "WorkoutTier2Regression 1\nweights 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 nan\n",
        "WorkoutTier2Regression 1\nweights 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 1e39\n",
        "WorkoutTier2Regression 1\n",
        weights,
        good + "weights 0\n", // trailing line
    };
    for (const std::string& text : cases) {
        QJWorkoutTier2RegressionWeights out;
        std::string error;
        EXPECT_FALSE(QJWorkoutTier2RegressionWeights::parse(text, out, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_FALSE(out.loaded) << text;
    }
    QJWorkoutTier2RegressionWeights out;
    std::string error;
    ASSERT_TRUE(QJWorkoutTier2RegressionWeights::parse(good + "# end\n\n", out, error)) << error;
    EXPECT_TRUE(out.loaded);
    EXPECT_EQ(out.weights[0], 1.0f);
    EXPECT_EQ(out.weights[19], 20.0f);
    // Weights that are not loaded give no class.
    const float features[3] = {0, 1, 0};
    EXPECT_EQ(QJWorkoutClassifierLR::classifyValues(features, QJWorkoutTier2RegressionWeights()), -1);
    // The shipped weights are the trained ones.
    const QJWorkoutTier2RegressionWeights& shipped = QJWorkoutTier2RegressionWeights::shipped();
    ASSERT_TRUE(shipped.loaded);
    // The 20 weights are four rows of five: the constants, then one row per feature, with columns
    // for classes 0 to 4; class 5 has no column and scores 0. With feature 1 at 1, class 0 gets
    // 1.269 - 11.704, about -10.43, and class 1 gets 1.089 - 4.891, about -3.80, which leaves the
    // others tied at 0.
    EXPECT_EQ(shipped.weights,
              (std::array<float, 20>{1.269194f,   1.088599f,  0, 0, 0, -0.5621620f, -5.999228f, 0, 0, 0,
                                     -11.703732f, -4.891013f, 0, 0, 0, 6.780143f,   5.273083f,  0, 0, 0}));
}

TEST(WorkoutTier2Regression, BoundedRandomTextsNeverCrash) {
    std::mt19937 rng(86);
    const std::string valid = pvtest::readFile(PVResources::path("Motion/WorkoutTier2Regression.txt"));
    ASSERT_FALSE(valid.empty());
    const char alphabet[] = "0123456789 -.e\n#x";
    const float features[3] = {0.5f, -1, 2};
    for (int round = 0; round < 500; ++round) {
        std::string text = valid;
        for (int e = 1 + int(rng() % 6); e > 0; --e)
            text[rng() % text.size()] = alphabet[rng() % (sizeof(alphabet) - 1)];
        if (round % 5 == 0)
            text.resize(rng() % text.size());
        QJWorkoutTier2RegressionWeights w;
        std::string error;
        if (QJWorkoutTier2RegressionWeights::parse(text, w, error)) {
            // Accepted weights may be huge, and multiplied by a feature of 2 they can pass the
            // float range. The class must be one of the six even then.
            const int32_t c = QJWorkoutClassifierLR::classifyValues(features, w);
            EXPECT_TRUE(c >= 0 && c < 6) << text;
        } else {
            EXPECT_FALSE(error.empty()) << text;
        }
    }
}

TEST(WorkoutTier2Trees, ShippedEnsembleAnswersAsScikitLearnOnHeldOutWindows) {
    const QJWorkoutTier2Trees& trees = QJWorkoutTier2Trees::shipped();
    const QJWorkoutClassifierGBT gbt(trees);
    std::istringstream fixture(pvtest::readFile(VD_TIER2_FIXTURE));
    std::string line;
    int rows = 0;
    int classes[6] = {};
    while (std::getline(fixture, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        float inputs[QJWorkoutTier2Trees::kInputs];
        double expected[6];
        int expectedClass = -1;
        // A row holds 81 inputs, six probabilities and the class. The stream's failure state
        // persists, so the single check after the last read catches a short or malformed row
        // anywhere.
        for (float& v : inputs) {
            double d;
            fields >> d;
            v = float(d);
        }
        for (double& p : expected)
            fields >> p;
        fields >> expectedClass;
        ASSERT_TRUE(bool(fields)) << "row " << rows;
        float p[6];
        EXPECT_EQ(gbt.predictClass(inputs, p), expectedClass) << "row " << rows;
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(p[k], expected[k], 1e-6) << "row " << rows << " class " << k;
        ++classes[expectedClass];
        ++rows;
    }
    // Without a minimum, an empty or cut-off fixture would pass, as the loop would have compared
    // nothing.
    EXPECT_GE(rows, 50);
    for (int k = 0; k < 6; ++k)
        EXPECT_GT(classes[k], 0) << "the held-out windows cover every class: " << k;
}

TEST(WorkoutTier2Trees, TreeWalksAndLargeScores) {
    auto trees = std::make_unique<QJWorkoutTier2Trees>();
    // Tree 0 splits on input 13 at 25.5: left leaf -0.25, right leaf 0.75.
    trees->index[0][0] = 13;
    trees->value[0][0] = 25.5;
    trees->index[0][1] = trees->index[0][2] = QJWorkoutTier2Trees::kLeaf;
    trees->value[0][1] = -0.25;
    trees->value[0][2] = 0.75;
    // Tree 1 is one leaf at its root.
    trees->value[1][0] = 1.5;
    const QJWorkoutClassifierGBT gbt(*trees);
    float inputs[QJWorkoutTier2Trees::kInputs] = {};
    inputs[13] = 25.5f;
    EXPECT_EQ(gbt.evaluateTree(inputs, 0), -0.25f);
    // NaN is not at or below the threshold, so the walk goes right, as for a large value. Inputs
    // gathered without loaded slots are all NaN and would take this path at every split.
    inputs[13] = NAN;
    EXPECT_EQ(gbt.evaluateTree(inputs, 0), 0.75f);
    EXPECT_EQ(gbt.evaluateTree(nullptr, 1), 1.5f) << "a root leaf reads no input";

    // 75 leaves of 2.25 give class 2 a score of 168.75, beyond a float's exponential.
    for (std::size_t t = 2; t < QJWorkoutTier2Trees::kTrees; t += QJWorkoutTier2Trees::kClasses)
        trees->value[t][0] = 2.25;
    // Class 2 owns trees 2, 8, ... 446. A float's exponential overflows above about 88.7, so
    // exponentiating 168.75 directly would give infinity over infinity, which is NaN; the finite
    // checks below guard against that. Input 13 is still NaN here, so tree 0 adds 0.75 to class 0,
    // far too little to matter.
    float p[QJWorkoutTier2Trees::kClasses];
    EXPECT_EQ(QJWorkoutClassifierGBT(*trees).predictClass(inputs, p), 2);
    EXPECT_FLOAT_EQ(p[2], 1.0f);
    for (float v : p)
        EXPECT_TRUE(std::isfinite(v));
}

}  // namespace qj_workout_predictor_tier2_classifier_tests
