// The parameter dictionary, the kernels, and the factories that build kernels, fingerprint distances and
// linkage rules from settings, falling back to the built-in default on anything they cannot use.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprint.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettingsTypes.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_algorithms_tests {

namespace ml = QJMicroLocationProto;
namespace alg = QJMicroLocationAlgorithms;

namespace {

QJMicroLocationFingerprint wifiPrint(std::initializer_list<std::pair<uint64_t, float>> values) {
    ml::Fingerprint message;
    for (auto [address, rssi] : values) {
        ml::Measurement* m = message.add_measurements();
        m->set_datatype(ml::WIFI_RSSI);
        m->mutable_wifirssi()->set_macaddress(address);
        m->mutable_wifirssi()->set_rssi(rssi);
    }
    message.set_recordinguuid(std::string(16, '\1'));
    return QJMicroLocationFingerprint(message);
}

} // namespace

TEST(QJMicroDavezadaZictionary, ReadsAJsonObjectAndRefusesOtherTexts) {
    const QJMicroDavezadaZictionary distance(alg::kDefaultFingerprintDistanceFunction);
    std::vector<std::string> keys;
    distance.getKeys(keys);
    EXPECT_EQ(keys.size(), 3u);
    uint32_t type = 0;
    double threshold = 0, scale = 0;
    EXPECT_TRUE(distance.get("type", type));
    EXPECT_TRUE(distance.get("jaccard_threshold", threshold));
    EXPECT_TRUE(distance.get("jaccard_scale_factor", scale));
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(threshold, 0.75);
    EXPECT_EQ(scale, 20.0);
    EXPECT_EQ(distance.getDomainName(), "MicroLocationSettings");
    EXPECT_EQ(QJNameValuePair().getDomainName(), "Memory");

    // Nested objects read back as dictionaries and arrays as arrays; a missing key or a value of
    // another type reports "not present" and leaves the output as it was.
    const QJMicroDavezadaZictionary nested("{\"inner\": {\"sigma\": 1.5}, \"list\": [1, 2], \"name\": \"x\"}");
    QJNameValuePair inner;
    ASSERT_TRUE(nested.get("inner", inner));
    double sigma = 0;
    EXPECT_TRUE(inner.get("sigma", sigma));
    EXPECT_EQ(sigma, 1.5);
    PVArrayRef list;
    ASSERT_TRUE(nested.get(PVString::create("list"), list));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count(), 2u);
    {
        pvtest::LogCapture log;
        double untouched = 7;
        EXPECT_FALSE(nested.get("absent", untouched));
        EXPECT_FALSE(nested.get("name", untouched));
        EXPECT_EQ(untouched, 7);
        EXPECT_TRUE(log.contains("Unsupported type at "));
    }

    for (const char* text : {"{}", "[1, 2]", "7", "{\"type\": "}) {
        pvtest::LogCapture log;
        const QJMicroDavezadaZictionary dict(text);
        keys.clear();
        dict.getKeys(keys);
        EXPECT_TRUE(keys.empty()) << text;
        EXPECT_FALSE(dict.get("type", type)) << text;
        EXPECT_EQ(log.contains("json string is invalid"), std::string(text) != "{}") << text;
    }
}

TEST(QJMicroLocationAlgorithms, KernelsFromTheirDictionaries) {
    const auto exponential =
        alg::createKernelFunction(QJMicroDavezadaZictionary("{\"type\": 2, \"sigma\": 12.5, \"power\": 3.0}"),
                                  alg::kDefaultNullSpaceKernelFunction);
    EXPECT_DOUBLE_EQ(exponential->weight(12.5), std::exp(-1.0));
    EXPECT_DOUBLE_EQ(exponential->weight(0.0), 1.0);
    const auto uniform = alg::createKernelFunction(QJMicroDavezadaZictionary("{\"type\": 3, \"sigma\": 2}"),
                                                   alg::kDefaultNullSpaceKernelFunction);
    EXPECT_EQ(uniform->weight(2.0), 0.0);
    EXPECT_EQ(uniform->weight(std::nextafter(2.0, 0.0)), 1.0);
    EXPECT_EQ(uniform->weight({0, 0}, {1, 1}), 1.0) << "the Euclidean distance sqrt(2) is below 2";
    const auto gaussian = alg::createKernelFunction(
        QJMicroDavezadaZictionary("{\"type\": 1, \"sigma\": 1.0}"), alg::kDefaultNullSpaceKernelFunction);
    EXPECT_DOUBLE_EQ(gaussian->weight({0, 0}, {1, 1}), std::exp(-1.0));
    EXPECT_DOUBLE_EQ(gaussian->weight(std::sqrt(2.0)), std::exp(-1.0));
    const auto laplacian = alg::createKernelFunction(QJMicroDavezadaZictionary("{\"type\": 0, \"sigma\": 4}"),
                                                     alg::kDefaultNullSpaceKernelFunction);
    EXPECT_DOUBLE_EQ(laplacian->weight({0, 0}, {3, 4}), std::exp(-5.0 / 4));
}

TEST(QJMicroLocationAlgorithms, KernelDictionariesThatCannotBeUsedGiveTheDefault) {
    const char* refused[][2] = {
        {"{\"sigma\": 1}", "No type provided in dictionary"},
        {"{\"type\": 4, \"sigma\": 1}", "Invalid algorithm chosen"},
        {"{\"type\": 1}", "No sigma provided in dictionary"},
        {"{\"type\": 2, \"sigma\": 1}", "No power provided in dictionary"},
        {"{\"type\": 1, \"sigma\": 0}", "sigma must be greater than zero"},
        {"{\"type\": 0, \"sigma\": -3}", "sigma must be greater than zero"},
        {"{\"type\": 2, \"sigma\": 1, \"power\": 0}", "power must be greater than zero"},
        // Factors 1/sigma, 1/(2 sigma^2) and 1/sigma^power past the largest double.
        {"{\"type\": 0, \"sigma\": 1e-320}", "sigma is too small for the kernel"},
        {"{\"type\": 1, \"sigma\": 1e-200}", "sigma is too small for the kernel"},
        {"{\"type\": 2, \"sigma\": 0.001, \"power\": 400}", "sigma is too small for the kernel"},
        {"not json", "No type provided in dictionary"},
    };
    for (const auto& [text, message] : refused) {
        pvtest::LogCapture log;
        const auto kernel =
            alg::createKernelFunction(QJMicroDavezadaZictionary(text), alg::kDefaultNullSpaceKernelFunction);
        EXPECT_DOUBLE_EQ(kernel->weight(12.5), std::exp(-1.0)) << text;
        EXPECT_TRUE(log.contains(message, {.type = kPVLogTypeFault})) << text;
    }
}

TEST(QJMicroLocationAlgorithms, DistancesFromTheirDictionariesAndTheDefaultInPlaceOfUnusableOnes) {
    // Shared A (difference 4) and B (difference 0), plus C only in x: J = 1/3, R = sqrt(8).
    const auto x = wifiPrint({{1, -50}, {2, -60}, {3, -70}});
    const auto y = wifiPrint({{1, -54}, {2, -60}});
    const double rms = std::sqrt(8.0);
    struct Case {
        const char* json;
        double expected;
        const char* fault; // nullptr: used as given
    };
    const Case cases[] = {
        {"{\"type\": 0, \"extra\": 1}", rms, nullptr},
        {"{\"type\": 1}", 1.0 / 3, nullptr},
        {"{\"type\": 2, \"jaccard_threshold\": 0.0, \"jaccard_scale_factor\": 10}",
         1.0 / 3 * 10 + 2.0 / 3 * rms, nullptr},
        {"{\"type\": 3, \"tanimoto_base\": 1.0}", 1.0 - 2.0 / (3 + 2 - 2), nullptr},
        // The default (type 2 at 0.75) gives the root mean square here.
        {"{}", rms, "No type provided in dictionary"},
        {"{\"type\": 4}", rms, "Invalid algorithm chosen"},
        {"{\"type\": 2, \"jaccard_scale_factor\": 10}", rms, "No jaccard_threshold provided in dictionary"},
        {"{\"type\": 2, \"jaccard_threshold\": 0.5}", rms, "No jaccard_scale_factor provided in dictionary"},
        {"{\"type\": 2, \"jaccard_threshold\": 1, \"jaccard_scale_factor\": 10}", rms,
         "jaccard_threshold must not be 1"},
        {"{\"type\": 3}", rms, "No tanimoto_base provided in dictionary"},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log;
        const auto distance = alg::createFingerprintDistanceFunction(QJMicroDavezadaZictionary(c.json));
        EXPECT_NEAR(distance(x, y), c.expected, 1e-12) << c.json;
        if (c.fault)
            EXPECT_TRUE(log.contains(c.fault, {.type = kPVLogTypeFault})) << c.json;
        else
            EXPECT_TRUE(log.lines({.minimumType = kPVLogTypeError}).empty()) << c.json;
    }
    // Above 1 the blend's weight is simply 0.
    const auto high = alg::createFingerprintDistanceFunction(
        QJMicroDavezadaZictionary("{\"type\": 2, \"jaccard_threshold\": 1.5, \"jaccard_scale_factor\": 10}"));
    EXPECT_DOUBLE_EQ(high(x, y), rms);
}

TEST(QJMicroLocationAlgorithms, TheDistanceSettingIsReadAtEachUse) {
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->synchronize();
    const auto x = wifiPrint({{1, -50}, {2, -60}, {3, -70}});
    const auto y = wifiPrint({{1, -54}, {2, -60}});
    EXPECT_DOUBLE_EQ(alg::fingerprintDistanceFunctionFromSettings()(x, y), std::sqrt(8.0));
    QJDaemonSettings::instance()->set("MicroLocationsFingerprintDistanceFunction",
                                      PVDictionary::create({{"type", PVNumber::createLong(1)}}));
    EXPECT_DOUBLE_EQ(alg::fingerprintDistanceFunctionFromSettings()(x, y), 1.0 / 3);
    QJDaemonSettings::instance()->synchronize();
}

TEST(QJMicroLocationAlgorithms, LinkageRulesByNumberWithTheAverageForUnknownOnes) {
    // Points 0, 1, 2 with d(0, 2) = 2 and d(1, 2) = 6; merging 0 and 1 (one member each).
    QJPackedDistanceMatrix matrix(3);
    matrix.set(0, 2, 2.0f);
    matrix.set(1, 2, 6.0f);
    const QJActiveCluster a{0, 1}, b{1, 1}, c{2, 1};
    EXPECT_EQ(alg::createLinkageFunction(0)(matrix, a, b, c), 2.0f);
    EXPECT_EQ(alg::createLinkageFunction(1)(matrix, a, b, c), 4.0f);
    EXPECT_EQ(alg::createLinkageFunction(2)(matrix, a, b, c), 6.0f);
    pvtest::LogCapture log;
    EXPECT_EQ(alg::createLinkageFunction(3)(matrix, a, b, c), 4.0f);
    EXPECT_TRUE(log.contains("Invalid type chosen", {.type = kPVLogTypeFault}));
}

}  // namespace qj_micro_location_algorithms_tests
