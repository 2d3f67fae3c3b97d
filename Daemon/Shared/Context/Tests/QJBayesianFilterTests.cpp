// The Bayesian tier filter and the tiered classifier: the model file's rules (a model that fails any
// check is refused whole), priors carried, held, relaxed and biased, the cascade's decisions, combined
// and margin-scaled probabilities, and the refusals of repeated classes and short threshold lists.
#include "Daemon/Shared/Context/MCTieredBayesianClassifier.h"
#include "Daemon/Shared/Context/QJBayesianFilter.h"

#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>

namespace {

// A one-feature model whose classes all sit at 0: at query 0 each likelihood is its denominator, so the
// denominators set the posteriors (with equal priors) and their mean is the evidence.
std::string model(const std::vector<std::string>& names, const std::vector<double>& denominators) {
    // Writes the sections in the order the reader expects: header, names, a mean row and an
    // inverse covariance row for each class, the denominators, the transform. For A and B with
    // denominators 1 and 2 the text is "2,1,1", "A,B", "0", "0", "1", "1", "1,2", "1", one line
    // each.
    std::ostringstream s;
    s << names.size() << ",1,1\n";
    for (size_t i = 0; i < names.size(); ++i)
        s << (i ? "," : "") << names[i];
    s << "\n";
    for (size_t i = 0; i < names.size(); ++i)
        s << "0\n";
    for (size_t i = 0; i < names.size(); ++i)
        s << "1\n";
    // The stream writes six significant digits, enough for the short values used here; 1e-12 goes
    // out in exponent form, so the reader has to accept that too.
    for (size_t i = 0; i < denominators.size(); ++i)
        s << (i ? "," : "") << denominators[i];
    s << "\n1\n";
    return s.str();
}

// A text that parse refuses still gives a filter, built on an empty model; it then answers false
// to isUsable. The error text is dropped, so a test that wants it calls parse itself.
QJBayesianFilter filter(const std::string& text, double hold = 0, double relax = 0,
                        const double* priors = nullptr, int priorCount = 0,
                        const double* transition = nullptr, int transitionCount = 0) {
    std::string error;
    return QJBayesianFilter(QJBayesianFilterModel::parse(text, error), hold, relax, priors, priorCount,
                            transition, transitionCount);
}

// One value, to suit the one-feature models, and placed on their class means so that distance
// plays no part in the likelihoods.
const std::vector<double> kZero{0.0};

TEST(BayesianFilterModel, FilesThatFailAnyCheckAreRefusedWhole) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"a good model", model({"A", "B"}, {1, 2}), true},
        {"zero classes", "0,1,1\n", false},
        {"a negative dimension", "2,-1,1\nA,B\n", false},
        {"a fractional dimension", "2.5,1,1\nA,B\n", false},
        {"dimensions beyond the caps", "100000,100000,100000\n", false},
        {"too few names", "2,1,1\nA\n0\n0\n1\n1\n1,1\n1\n", false},
        {"a repeated name", "2,1,1\nA,A\n0\n0\n1\n1\n1,1\n1\n", false},
        {"a short mean", "2,2,1\nA,B\n0\n0,0\n1,0,0,1\n1,0,0,1\n1,1\n1,1\n", false},
        {"a short covariance", "2,1,1\nA,B\n0\n0\n1\n\n1,1\n1\n", false},
        {"a missing transform", "2,1,1\nA,B\n0\n0\n1\n1\n1,1\n", false},
        {"not a number", "2,1,1\nA,B\n0\nzero\n1\n1\n1,1\n1\n", false},
        {"not finite", "2,1,1\nA,B\n0\nnan\n1\n1\n1,1\n1\n", false},
        {"empty", "", false},
    };
    // Each text goes through parse directly and through a filter built on it, so that a refused
    // model is also seen to be harmless to classify with.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(QJBayesianFilterModel::parse(c.text, error).has_value(), c.parses) << error;
        QJBayesianFilter f = filter(c.text);
        EXPECT_EQ(f.isUsable(), c.parses);
        std::vector<double> posteriors;
        // Starts at -1 so that the 0 expected for a refused model must have been written by
        // classify.
        double evidence = -1;
        f.classify(kZero, posteriors, evidence, 1);
        if (!c.parses) {
            EXPECT_EQ(evidence, 0);
            EXPECT_TRUE(posteriors.empty());
        }
    }
}

TEST(BayesianFilterModel, AModelFileLogsEachCheckInItsOwnWords) {
    // Each text is sound up to the part its message names. In the third the header asks for two
    // values a class, and the first mean row holds one.
    struct Case {
        const char* text;
        const char* fault;
    } cases[] = {
        {"0,1,1\n", "Zero or negative dimention input."},
        {"2,1,1\nA\n", "Number of class names don't match."},
        {"2,2,1\nA,B\n0\n0,0\n", "Dimension of Class Mean doesn't match."},
        {"2,1,1\nA,B\n0\n0\n1\n\n", "Dimension of Class InvCov doesn't match."},
        {"2,1,1\nA,B\n0\n0\n1\n1\n1\n", "Dimension of Class Denomenators doesn't match."},
        {"2,1,1\nA,B\n0\n0\n1\n1\n1,1\n", "Dimension of transformation matrix doesn't match."},
    };
    pvtest::TemporaryRoot root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const std::string path = root.writeFile("model.csv", c.text);
        // A new capture for each file, so that the first two lines belong to this load and not to
        // an earlier one.
        pvtest::LogCapture log;
        QJBayesianFilter f(path, 0, 0, nullptr, 0, nullptr, 0);
        EXPECT_FALSE(f.isUsable());
        // The file is named first (its path is private), then the failed check in its own words.
        const auto lines = log.lines();
        // Stops the test here when lines are missing, since both of the first two are indexed
        // below.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("Reading in filter file: ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], c.fault);
    }
}

TEST(BayesianFilterModel, RandomTextNeverCrashes) {
    // A fixed seed: the standard defines this generator's sequence, so a failing text comes back
    // on the next run.
    std::mt19937 random(48);
    const std::string base = model({"A", "B", "C"}, {1, 2, 3});
    for (int i = 0; i < 2000; ++i) {
        std::string text = base;
        // The bound is drawn again on each pass, which gives one to six replaced characters, with
        // few more likely than many.
        for (int k = 0; k < 1 + int(random() % 6); ++k)
            text[random() % text.size()] = "0123456789,-.\nAe"[random() % 16];
        std::string error;
        auto parsed = QJBayesianFilterModel::parse(text, error);
        // The filter gets a copy, because parsed is looked at again below.
        QJBayesianFilter f(parsed, 1, 1, nullptr, 0, nullptr, 0);
        std::vector<double> posteriors;
        double evidence = 0;
        f.classify(kZero, posteriors, evidence, 5);
        if (parsed) {
            EXPECT_LE(parsed->classCount, QJBayesianFilterModel::kMaxClasses);
        }
    }
}

TEST(BayesianFilter, PriorsFromPosteriorsAndDefaults) {
    QJBayesianFilter f = filter(model({"A", "B", "C"}, {1, 1, 1}));
    for (double p : f.priors())
        EXPECT_DOUBLE_EQ(p, 1.0 / 3);
    // Only A is likely: a posterior of 1 becomes 0.9999999999 plus a trace of the default.
    QJBayesianFilter g = filter(model({"A", "B", "C"}, {1, 0, 0}));
    std::vector<double> posteriors;
    double evidence = 0;
    g.classify(kZero, posteriors, evidence, 1);
    ASSERT_EQ(posteriors, (std::vector<double>{1, 0, 0}));
    g.updatePriors(true, 1);
    // The posterior gets the weight 0.9999999999 and the default prior 1/3 the remaining 1e-10. B
    // and C therefore keep about 3.3e-11 instead of 0; under Bayes' rule a prior of 0 could never
    // recover, whatever the later queries say.
    EXPECT_DOUBLE_EQ(g.priors()[0], 0.9999999999 + 1e-10 / 3);
    EXPECT_DOUBLE_EQ(g.priors()[1], 1e-10 / 3);
    // Without a decision to carry, the defaults come back whole, with nothing left of A's lead.
    g.updatePriors(false, 2);
    EXPECT_DOUBLE_EQ(g.priors()[1], 1.0 / 3);
}

TEST(BayesianFilter, PriorsAreHeldThenRelaxed) {
    const double defaults[] = {0.5, 0.5};
    QJBayesianFilter f = filter(model({"A", "B"}, {1, 1}), 10, 20, defaults, 2);
    f.setBias(0, 100, 0.5); // priors 0.75, 0.25, last update 100
    std::vector<double> posteriors;
    double evidence = 0;
    f.classify(kZero, posteriors, evidence, 125); // 25 s: the hold limit itself
    EXPECT_DOUBLE_EQ(f.priors()[0], 0.75);
    // 45 s after the bias and 20 s past the 25 s limit, with a time constant of 20 s. This holds
    // only if the classification at 125 left the update time at 100: counted from 125, the priors
    // would still be held. The expected value is about 0.368 * 0.75 + 0.632 * 0.5 = 0.592.
    f.classify(kZero, posteriors, evidence, 145); // 20 s past the limit: weight exp(-1)
    const double w = std::exp(-1.0);
    EXPECT_NEAR(f.priors()[0], w * 0.75 + (1 - w) * 0.5, 1e-12);
}

TEST(BayesianFilter, TransitionsBiasAndRefusedArguments) {
    pvtest::LogCapture log;
    const double badRows[] = {0.5, 0.2, 0.5, 0.2}; // rows sum to 0.7
    QJBayesianFilter f = filter(model({"A", "B"}, {3, 1}), 0, 0, nullptr, 0, badRows, 4);
    std::vector<double> posteriors;
    double evidence = 0;
    // Denominators 3 and 1 give posteriors 0.75 and 0.25. A matrix row belongs to the class being
    // left, so the new priors are 0.5 and 0.2 whatever the posteriors; with rows and columns
    // exchanged the sum would be 0.85 and not 0.7.
    f.classify(kZero, posteriors, evidence, 1);
    f.updatePriors(true, 1);
    EXPECT_TRUE(log.contains("Applying classTransitionMtx resulted in non-unit total prior probabilities."));
    EXPECT_NEAR(f.priors()[0] + f.priors()[1], 0.7, 1e-12); // kept as computed

    QJBayesianFilter g = filter(model({"A", "B", "C"}, {1, 1, 1}));
    // Weight 1 leaves nothing of the old priors: class 1 takes everything.
    g.setBias(1, 5, 1);
    EXPECT_EQ(g.priors(), (std::vector<double>{0, 1, 0}));
    g.setBiasForClassName("C", -1, 1); // a negative time is ignored
    EXPECT_EQ(g.priors(), (std::vector<double>{0, 1, 0}));

    // Three priors for two classes: the list is not cut to fit but set aside, and the equal
    // defaults stand.
    const double threePriors[] = {0.2, 0.3, 0.5};
    QJBayesianFilter h = filter(model({"A", "B"}, {1, 1}), 0, 0, threePriors, 3);
    EXPECT_TRUE(log.contains("Dimension of default priors doesn't match filter."));
    EXPECT_EQ(h.priors(), (std::vector<double>{0.5, 0.5}));
}

// Owns two filters and the classifier that works on them through raw pointers. The filters are
// declared first and so destroyed last.
class TieredClassifier : public ::testing::Test {
protected:
    // Tier 1 (A, B, Other), tier 2 (X, Y) unless given.
    void build(std::vector<double> first, std::vector<double> second,
               std::vector<std::string> firstNames = {"A", "B", "Other"},
               std::vector<std::string> secondNames = {"X", "Y"}) {
        tier1 = std::make_unique<QJBayesianFilter>(filter(model(firstNames, first)));
        tier2 = std::make_unique<QJBayesianFilter>(filter(model(secondNames, second)));
        // This array ends with build(), so the classifier cannot rely on it later, only on the
        // filters it points to. On a second build() the previous classifier's filters are already
        // gone at this point, and it must not be used before it is replaced below.
        QJBayesianFilter* tiers[] = {tier1.get(), tier2.get()};
        classifier = std::make_unique<MCTieredBayesianClassifier>(2, tiers);
        // One threshold for each real class; "Nothing" has none. The default names give four.
        std::vector<double> thresholds(size_t(classifier->classCount()), 0.9);
        classifier->setPosteriorThresholds(thresholds.data(), int(thresholds.size()));
    }
    std::unique_ptr<QJBayesianFilter> tier1, tier2;
    std::unique_ptr<MCTieredBayesianClassifier> classifier;
};

TEST_F(TieredClassifier, ClassListLeavesOutTheCatchAll) {
    build({1, 1, 1}, {1, 1});
    // Three and two names less "Other" make 4. "Nothing" stands after them at index 4, outside the
    // count, and is also the answer when no class is chosen.
    EXPECT_EQ(classifier->classCount(), 4);
    EXPECT_EQ(classifier->classNames(), (std::vector<std::string>{"A", "B", "X", "Y", "Nothing"}));
    EXPECT_EQ(classifier->classIndex("X"), 2);
    EXPECT_EQ(classifier->classIndex("Other"), -1);
}

TEST_F(TieredClassifier, TheCatchAllHandsOnAndScalesTheSecondTier) {
    build({0.2, 0.2, 0.6}, {0.95, 0.05}); // A 0.2, B 0.2, Other 0.6; then X 0.95
    // Neither A nor B reaches 0.9 and "Other" leads, so the second tier decides for X. Its
    // posteriors are then multiplied by the 0.6 that was handed on: X 0.57 and Y 0.03, which with
    // A and B add up to 1 again.
    EXPECT_EQ(classifier->classify(kZero, 10), 2);
    const auto& p = classifier->probabilities();
    ASSERT_EQ(p.size(), 4u);
    EXPECT_NEAR(p[0], 0.2, 1e-12);
    EXPECT_NEAR(p[2], 0.6 * 0.95, 1e-12);
    EXPECT_NEAR(p[3], 0.6 * 0.05, 1e-12);
}

TEST_F(TieredClassifier, LastTierRules) {
    // No posterior here reaches 0.9, so the last tier looks at its best two together: 0.5 + 0.3
    // passes the 0.75 mark, 0.4 + 0.3 does not. Driving with Walking adds up to 0.95 and is still
    // refused, so the sum alone does not settle it.
    struct Case {
        const char* name;
        std::vector<std::string> names;
        std::vector<double> posteriors;
        int decision; // index in the global list; 5 none
    } cases[] = {
        {"Driving 0.5 and Walking 0.45: none", {"Driving", "Walking", "Z"}, {0.5, 0.45, 0.05}, 5},
        {"best 0.5 and second 0.3 make 0.8", {"X", "Y", "Z"}, {0.5, 0.3, 0.2}, 2},
        {"0.4 and 0.3 are too little", {"X", "Y", "Z"}, {0.4, 0.3, 0.3}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first tier puts all its weight on the catch-all, so the second tier's posteriors
        // count unscaled.
        tier1 = std::make_unique<QJBayesianFilter>(filter(model({"A", "B", "Other"}, {0, 0, 1})));
        tier2 = std::make_unique<QJBayesianFilter>(filter(model(c.names, c.posteriors)));
        QJBayesianFilter* tiers[] = {tier1.get(), tier2.get()};
        MCTieredBayesianClassifier cascade(2, tiers);
        std::vector<double> thresholds(5, 0.9);
        ASSERT_TRUE(cascade.setPosteriorThresholds(thresholds.data(), 5));
        EXPECT_EQ(cascade.classify(kZero, 10), c.decision);
        if (c.decision == 5) {
            // No decision: every tier back to its default priors.
            for (double p : tier2->priors())
                EXPECT_DOUBLE_EQ(p, 1.0 / 3);
        }
    }
}

TEST_F(TieredClassifier, MarginScalingFollowsTheFirstTierEvidence) {
    struct Case {
        double evidence;
        double scale;
    } cases[] = {{1e-4, 0.75}, {1e-12, 0.5}, {1e-3, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.evidence);
        // Three equal denominators: the evidence is the denominator; A and B at 0.3 each beat nothing,
        // so the call ends in tier 1 without a class and B's probability is 1/3.
        build({c.evidence, c.evidence, c.evidence}, {1, 1});
        classifier->classify(kZero, 10);
        // The tolerance is relative because the cases run from 1e-12 to 1e-3; a fixed 1e-9 would
        // accept 0 for the smallest.
        EXPECT_NEAR(classifier->firstTierEvidence(), c.evidence, c.evidence * 1e-9);
        // B's 1/3 becomes 0.25, 1/6 and 1/3 in the three cases.
        EXPECT_NEAR(classifier->getMarginScaledProbForClass(1), c.scale / 3, 1e-9);
    }
    // Index 4 is "Nothing" and answers -1; an index beyond the list answers 0.
    EXPECT_EQ(classifier->getMarginScaledProbForClass(4), -1);
    EXPECT_EQ(classifier->getMarginScaledProbForClass(9), 0);
}

TEST_F(TieredClassifier, ResetValues) {
    build({1, 1, 1}, {1, 1});
    // Classifies first, so that reset has real results to clear and the values below are not just
    // those of a new classifier.
    classifier->classify(kZero, 1);
    classifier->reset();
    for (double p : classifier->probabilities())
        EXPECT_EQ(p, -1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(classifier->getMarginScaledProbForClass(i), -0.5);
    EXPECT_EQ(classifier->getMarginScaledProbForClass(4), -1);
}

TEST_F(TieredClassifier, BiasWeightOneGoesDownToTheClassTier) {
    build({1, 1, 1}, {1, 1});
    classifier->setClassificationBias(3, 5, 1); // Y: tier 1's catch-all, then Y in tier 2
    // The whole first tier prior has to go to the catch-all; left on A or B, it would keep the
    // cascade from reaching Y.
    EXPECT_EQ(tier1->priors(), (std::vector<double>{0, 0, 1}));
    EXPECT_EQ(tier2->priors(), (std::vector<double>{0, 1}));
}

TEST_F(TieredClassifier, RepeatedClassesAndWrongSizedThresholdListsAreLoggedAndKept) {
    // Opened before build(), because the repeated class is reported while the classifier is
    // constructed.
    pvtest::LogCapture log;
    // Tier 2 repeats A: the name is listed twice and the map holds its later index.
    build({0, 0, 1}, {0.95, 0.05}, {"A", "B", "Other"}, {"A", "Y"});
    EXPECT_TRUE(log.contains("Each filter must have distinct classes from those of the other filters."));
    EXPECT_EQ(classifier->classNames(), (std::vector<std::string>{"A", "B", "A", "Y", "Nothing"}));
    EXPECT_EQ(classifier->classIndex("A"), 2);
    // The A that wins is the second tier's, so the answer is its own index 2 and not the first
    // tier's 0.
    EXPECT_EQ(classifier->classify(kZero, 1), 2);

    // Tier 1 holds A at 0.5 over the 0.9 thresholds that build() set; tier 2 X 0.6, Y 0.4.
    struct Case {
        const char* name;
        std::vector<double> first;
        std::vector<double> thresholds;
        int decision;
    } cases[] = {
        {"longer list: stored, A passes 0.4", {0.5, 0.2, 0.3}, {0.4, 0.9, 0.9, 0.9, 0.9}, 0},
        {"shorter list: stored, A passes 0.1", {0.5, 0.2, 0.3}, {0.1}, 0},
        // X has no threshold: only the last tier's pair rule decides (0.6 + 0.4 > 0.75).
        {"shorter list: no threshold read past it", {0, 0, 1}, {0.9}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.first, {0.6, 0.4});
        // Forgets what build() logged, so the message looked for can only come from the call
        // below.
        log.clear();
        classifier->setPosteriorThresholds(c.thresholds.data(), int(c.thresholds.size()));
        EXPECT_TRUE(log.contains("Input posteriorThresholds has wrong size."));
        // In the first two cases A at 0.5 would miss the 0.9 set by build() and the answer would
        // be 4, no class. Getting 0 shows that the list was stored although its size was reported
        // as wrong.
        EXPECT_EQ(classifier->classify(kZero, 1), c.decision);
    }
}

} // namespace

namespace {

// The calculator's tiers over the shipped model files: priors, time step 5.12 s, time constant 128 s,
// tier 2's transition matrix and the seven posterior thresholds.
struct ShippedClassifier {
    // The divisor is a double on purpose: 256 / 50 in integers would be 5, and the time constant
    // 125 instead of 128.
    static constexpr double kStep = 256 / 50.0;
    const double priors1[4] = {0.08, 0.33, 0.24, 0.35};
    const double priors2[4] = {0.1, 0.1, 0.275, 0.525};
    // Four rows of four, one for each class being left, and each adds up to 1, as the filter's
    // check on the total prior needs. The last row is 1 on itself: that class passes nothing on to
    // the others.
    const double transition[16] = {0.98, 0, 0, 0.02, 0, 0.99, 0.01, 0, 0, 0.01, 0.99, 0, 0, 0, 0, 1.0};
    // In the order of the classifier's list: four classes in each tier, less the catch-all, make
    // seven. The first class passes at 0.25, the others at 0.5.
    const double thresholds[7] = {0.25, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    // Members are initialized in the order they are declared, so the prior and transition arrays
    // must stay above the filters, the filters above tiers, and tiers above the classifier.
    QJBayesianFilter tier1{
        PVResources::path("Motion/FilterTier1.csv"), kStep, 25 * kStep, priors1, 4, nullptr, 0};
    QJBayesianFilter tier2{
        PVResources::path("Motion/FilterTier2.csv"), kStep, 25 * kStep, priors2, 4, transition, 16};
    QJBayesianFilter* tiers[2] = {&tier1, &tier2};
    MCTieredBayesianClassifier classifier{2, tiers};
    ShippedClassifier() { classifier.setPosteriorThresholds(thresholds, 7); }
};

} // namespace

TEST(ShippedMotionModel, LoadsWithTheCalculatorsLabels) {
    ShippedClassifier shipped;
    ASSERT_TRUE(shipped.tier1.isUsable());
    ASSERT_TRUE(shipped.tier2.isUsable());
    ASSERT_TRUE(shipped.classifier.isUsable());
    // The order matters as much as the names: the thresholds are matched to classes by position,
    // and decisions are indexes into this list.
    EXPECT_EQ(shipped.classifier.classNames(),
              (std::vector<std::string>{"Running", "Walking", "DrivingMounted", "WalkingSlow",
                                        "VehicularInHand", "DrivingOther", "SemiStationary", "Nothing"}));
}

TEST(ShippedMotionModel, HeldOutSyntheticWindowsGetTheirLabels) {
    // Windows the generator made with another seed than the model's (Tools/motion-classifier).
    std::istringstream fixture(pvtest::readFile(std::string(QJ_CONTEXT_FIXTURES) + "/motion-windows.csv"));
    ShippedClassifier shipped;
    std::map<std::string, std::pair<int, int>> byLabel; // right, all
    std::string line;
    int all = 0, right = 0;
    while (std::getline(fixture, line)) {
        // Blank lines and lines starting with # are not windows and do not count towards the
        // total.
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string label, field;
        std::getline(fields, label, ',');
        std::vector<double> features;
        while (std::getline(fields, field, ','))
            features.push_back(std::stod(field));
        // Stops at the first damaged line rather than classify a window of the wrong length.
        ASSERT_EQ(features.size(), 30u);
        shipped.classifier.reset(); // each window on its own, without the memory of the last
        const int decision = shipped.classifier.classify(features, 100);
        // Index 7 is "Nothing" and counts as a miss; the range is tested before the name is looked
        // up.
        const bool ok = decision < 7 && shipped.classifier.classNames()[size_t(decision)] == label;
        // The first window of a label creates its entry at 0 and 0; r and n refer into the map, so
        // the increments are kept.
        auto& [r, n] = byLabel[label];
        r += ok;
        ++n;
        right += ok;
        ++all;
    }
    // Guards against a fixture that has lost or gained windows, which would change what the limit
    // of 80 means.
    ASSERT_EQ(all, 84);
    EXPECT_GE(right, 80);
    // The total alone allows four misses, which could all fall on one small class. Here each label
    // needs more than half: of 12 windows, 7 right pass and 6 do not.
    for (const auto& [label, counts] : byLabel)
        EXPECT_GT(counts.first * 2, counts.second) << label; // every class mostly right
}
