/*
 * Checks the platform answers by simulating devices: a test writes a device profile into a
 * temporary root or forces a hardware code, then compares what the static methods of
 * QJPlatformInfo return and log with hand-written values. The answers, the settings and the
 * simulated key bag belong to the process and not to a test, so the fixture resets them around
 * each test and whenever the simulated device changes. Order matters: loading a profile also drops
 * a forced hardware code, so a code must be forced after the profile is in place. Predicates of
 * the hardware code are run over codes 0 to 129 and compared as whole sets, so that a missing code
 * and an extra one both fail.
 */
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using Hardware = QJPlatformInfo::Hardware;

// Serialises a dictionary to the XML property list text that the tests write as files. The string
// is built from pointer and length, because the bytes of a data object need not end in a zero.
std::string plist(const PVDictionaryRef& dictionary) {
    PVDataRef data = PVPropertyListCreateData(dictionary, kPVPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

// Codes from a compact list of single codes and {first, last} ranges.
std::set<Hardware> codes(std::initializer_list<std::pair<Hardware, Hardware>> spans) {
    // Both ends of a span belong to it: {20, 21} gives 20 and 21. Overlapping spans do no harm
    // because the result is a set, and a span whose first code is larger than its last adds
    // nothing.
    std::set<Hardware> result;
    for (auto [a, b] : spans)
        for (Hardware h = a; h <= b; ++h)
            result.insert(h);
    return result;
}
// Writes a single code as a span of one, since codes() takes pairs only: one(50) is {50, 50} and
// adds just 50.
std::pair<Hardware, Hardware> one(Hardware h) {
    return {h, h};
}

// Codes from a list written as "14-16, 19, 27" (empty: none).
std::set<Hardware> codeList(const std::string& text) {
    // For "14-16, 19" the first comma is at 5, so the first item is "14-16" and gives 14, 15 and
    // 16; the second item is " 19" and gives 19. Empty text never enters the loop and gives the
    // empty set, which is how the tables write "no code".
    std::set<Hardware> result;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(at, end - at);
        // Without a dash the position is npos, and substr(0, npos) is then the whole item, so one
        // line reads both a single code and the start of a range.
        const size_t dash = item.find('-');
        // stoul skips the space left in front of an item after a comma. It throws when an item
        // holds no digits, so a mistyped list stops the test instead of quietly losing codes.
        const Hardware first = Hardware(std::stoul(item.substr(0, dash)));
        const Hardware last = dash == std::string::npos ? first : Hardware(std::stoul(item.substr(dash + 1)));
        for (Hardware h = first; h <= last; ++h)
            result.insert(h);
        // After the last item, end is the text's size, so this moves one past it and ends the
        // loop.
        at = end + 1;
    }
    return result;
}

// googletest builds a new fixture for each test, so every test gets its own temporary root and log
// capture. What outlives a test is the state kept by the process, and SetUp, TearDown and the
// helpers below deal with that.
class QJPlatformInfoTests : public ::testing::Test {
protected:
    // The settings object, the key bag and the cached answers are shared by all the tests in the
    // process, so this runs before a test asks anything: what an earlier test left there must not
    // decide the answers of this one.
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        pvsim::KeyBag::reset();
        // No file is written here, but the reload still matters: it makes the device layer let go
        // of a profile that an earlier test had loaded from its own root.
        useProfile(nullptr);
    }
    // Runs while the fixture's members still exist. The reset without an argument also removes a
    // forced hardware code, so the next user of the class detects the device again.
    void TearDown() override {
        pvsim::KeyBag::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Null: the built-in simulated profile.
    void useProfile(const PVDictionaryRef& profile) {
        // A null profile leaves the root as it is. It therefore means the built-in profile as long
        // as the test has not written one before; a later non-null profile simply replaces the
        // file.
        if (profile)
            root.writeFile("etc/vantaged/device.plist", plist(profile));
        // Two layers remember the device, and both must forget: the device layer holds the profile
        // it has read, and QJPlatformInfo holds the answers it made from it. With either step left
        // out, the following questions could still be answered from the previous profile. The
        // second step also ends a forced hardware code, so call useHardware after this method, not
        // before.
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Forces the code and forgets the cached answers in one call, but leaves the loaded profile
    // alone. Device answers such as the device class therefore still come from the last
    // useProfile.
    void useHardware(Hardware hardware) { QJPlatformInfo::resetCachesForTesting(hardware); }
    // Collects the codes from 0 to 129 for which the predicate holds. Each round goes through
    // useHardware, so a predicate that keeps its answer is asked anew for every code; otherwise
    // the answer for code 0 would be repeated for the rest. Expected sets must stay below 130, and
    // code 129 is still forced on return.
    std::set<Hardware> trueFor(const std::function<bool()>& predicate) {
        std::set<Hardware> result;
        for (Hardware h = 0; h < 130; ++h) {
            useHardware(h);
            if (predicate())
                result.insert(h);
        }
        return result;
    }
    // Stores a value in the settings shared by the process. An answer that is already cached does
    // not notice it until the caches are reset.
    void set(const char* key, const PVTypeRef& value) { QJDaemonSettings::instance()->set(key, value); }

    // Declared before the log capture, so it is destroyed after it: members are destroyed in the
    // reverse of their declared order.
    pvtest::TemporaryRoot root;
    // Opened with an unrestricted filter and the debug type, because the tests look for lines of
    // several categories, among them Utility and WifiPosition. A test narrows the search when it
    // asks.
    pvtest::LogCapture log{pvtest::LogFilter{}, kPVLogTypeDebug};
    // Selects the Utility category, for the checks that an answer logged nothing there.
    pvtest::LogFilter utility{"com.veltrix.vantaged.Utility", "Utility"};
};

// The built-in profile, with no code forced, must be detected as the simulator. Its provider word
// 0x2106 has bits 1, 2, 8 and 13: Wi-Fi is bit 1, the fence is bit 8 and the simulated provider is
// bit 13, while bit 2 has no named constant.
TEST_F(QJPlatformInfoTests, TheSimulatorIsHardware24WithTheSimulatedProvider) {
    EXPECT_EQ(QJPlatformInfo::getHardware(), 24u);
    EXPECT_EQ(QJPlatformInfo::getProviders(), 0x2106u);
    EXPECT_TRUE(QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderLocationSimulated);
    EXPECT_EQ(QJPlatformInfo::motionCaps().word, 0u);
    EXPECT_EQ(QJPlatformInfo::motionProviders(), 0u);
    // The simulator's zero motion words are proper table entries. They must not take the path of
    // an unknown code, which logs a line for its providers and its motion providers.
    EXPECT_TRUE(log.lines(utility).empty());
    EXPECT_TRUE(QJPlatformInfo::isWatch());
    EXPECT_FALSE(QJPlatformInfo::isWatchCompanion());
    // The built-in profile gives none of the seven named release types, so the answer is -1 and
    // not 0, which would mean "Beta".
    EXPECT_EQ(QJPlatformInfo::getReleaseType(), -1);
}

// Only a true boolean makes the device a companion, and isWatch must then turn false: the two
// answers exclude each other in all three rows. A value of another type must behave like a missing
// one, so a mistyped profile stays a watch.
TEST_F(QJPlatformInfoTests, ACompanionProfilePlaysThePhoneAndIsNoWatch) {
    for (const auto& [answer, companion] : std::vector<std::pair<PVTypeRef, bool>>{
             {PVBoolean::trueValue(), true},
             {PVBoolean::falseValue(), false},
             {PVString::create("yes"), false}, // not a boolean: counts as missing
         }) {
        useProfile(PVDictionary::create({{"Answers", PVDictionary::create({{"watch-companion", answer}})}}));
        EXPECT_EQ(QJPlatformInfo::isWatchCompanion(), companion);
        EXPECT_EQ(QJPlatformInfo::isWatch(), !companion);
    }
}

TEST_F(QJPlatformInfoTests, AProfileAddsMotionCapabilityBits) {
    // The cast comes before the shift because a plain int is too narrow on the usual platforms,
    // and shifting it by 36 would be undefined.
    const uint64_t bit36 = uint64_t(1) << 36;
    // The middle row matters because -1, taken over as an unsigned word, would have all 64 bits
    // set and switch on every capability. The number must be checked for its sign before it is
    // merged into the word.
    for (const auto& [answer, word] : std::vector<std::pair<PVTypeRef, uint64_t>>{
             {PVNumber::createSInt64(int64_t(bit36)), bit36},
             {PVNumber::createSInt64(-1), 0}, // negative: ignored
             {PVString::create("36"), 0},     // not a number: ignored
         }) {
        useProfile(
            PVDictionary::create({{"Answers", PVDictionary::create({{"ExtraMotionCapabilities", answer}})}}));
        EXPECT_EQ(QJPlatformInfo::motionCaps().word, word); // the simulator's own word is 0
    }
}

// A model name that no rule knows gives code 0, and this follows that code through the tables.
// Providers, motion providers and the RF configuration each report the unknown code in the log;
// motion capabilities return 0 silently.
TEST_F(QJPlatformInfoTests, UnknownHardwareFlowsIntoEveryTableAsZero) {
    useProfile(
        PVDictionary::create({{"Answers", PVDictionary::create({{"HWModelStr", PVString::create("X1")}})}}));
    EXPECT_EQ(QJPlatformInfo::getHardware(), 0u);
    EXPECT_TRUE(log.contains("unknown hardware model"));
    EXPECT_EQ(QJPlatformInfo::getProviders(), 0u);
    EXPECT_TRUE(log.contains("unknown hardware type"));
    EXPECT_EQ(QJPlatformInfo::motionProviders(), 0u);
    EXPECT_TRUE(log.contains("Unsupported hardware,0"));
    // Clears the lines of the three questions above, since the next check is that asking for the
    // motion capabilities adds none of its own.
    log.clear();
    EXPECT_EQ(QJPlatformInfo::motionCaps().word, 0u);
    EXPECT_TRUE(log.lines(utility).empty());
    // A code without a row gets a default instead of zeros. In tenths of a decibel that is no
    // antenna gain, 3.0 dB of gpsLoss and 3.5 dB for each of the three gloLoss values.
    EXPECT_EQ(QJPlatformInfo::getGnssRfConfig(), (QJPlatformInfo::GnssRfConfig{0, 30, 35, 35, 35}));
    // Narrowed to faults, so the first entry must be the missing row itself and not an ordinary
    // line written on the way.
    auto faults = log.lines({"com.veltrix.vantaged.Utility", "Utility", std::nullopt, kPVLogTypeFault});
    // An assertion and not an expectation, because front() on an empty vector is undefined.
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults.front(), "GNSSRF: no config for 0");
    EXPECT_FALSE(QJPlatformInfo::isKnownWatchHardware());
}

// The legacy log writes a line under its lock, and under that lock asks for the answers of a new file's
// header (a rotation). A first answer that logs while it is computed must not hold the others up then.
TEST_F(QJPlatformInfoTests, AnAnswerThatLogsDoesNotHoldUpTheOthers) {
    // The unknown model makes the first getHardware write a log line while its answer is still
    // being computed, which is the moment this test needs.
    useProfile(
        PVDictionary::create({{"Answers", PVDictionary::create({{"HWModelStr", PVString::create("X1")}})}}));
    // The hooks are plain function pointers, so their lambdas cannot capture anything and the
    // state they share with the test must be static. It is set back by hand below, because statics
    // keep their values if the test is run again in the same process.
    static std::atomic<int> writes{0};
    static std::atomic<bool> headerAnswered{false};
    static std::future<std::string> header;
    writes = 0;
    headerAnswered = false;
    static const QJCommonLegacyLogHooks hooks{
        [](const char*, int) { return true; }, nullptr,
        [](const char*, int, int, const char*, const char*, va_list) {
            // Only the first line asks the question. Later lines, including those the asking
            // itself may cause, return at once, so the hook cannot start a second question or wait
            // on itself.
            if (writes++ > 0)
                return;
            // The question is asked on another thread because a lock held by the computing thread
            // would block only there. The future is kept in a static: one returned by std::async
            // waits in its destructor, so a local one would hold up the hook without limit if the
            // answer never came.
            header = std::async(std::launch::async, [] { return QJPlatformInfo::getHwModel(); });
            // The wait has a limit, so an answer that is held up becomes a false flag after ten
            // seconds. The hook then returns, the first computation can finish, and the test fails
            // instead of hanging.
            headerAnswered = header.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        },
        nullptr, nullptr, nullptr};
    // The hooks are in place for this one call and removed before any assertion can leave the
    // test, so later tests do not log through them.
    QJCommonSetLegacyLogHooks(&hooks);
    EXPECT_EQ(QJPlatformInfo::getHardware(), 0u); // logs "unknown hardware model" as it is computed
    QJCommonSetLegacyLogHooks(nullptr);
    // Invalid means that no line reached the hook, so nothing was tested; get() must not be called
    // on such a future.
    ASSERT_TRUE(header.valid());
    // Waits for the other thread to finish, so that it is not still asking when TearDown resets
    // the caches.
    header.get();
    EXPECT_TRUE(headerAnswered);
}

// Turns the detection list round: every token listed for a code is put into a profile as the
// device's type, and detection must come back to that same code. A token listed under two codes
// would fail for one of them.
TEST_F(QJPlatformInfoTests, OnlyTheListedCodesCanBeDetected) {
    std::set<Hardware> detected;
    for (Hardware h = 0; h < 130; ++h)
        for (const std::string& token : QJPlatformInfo::deviceTypesForHardware(h)) {
            // An empty token matches no device, so a profile made from it could not lead back to
            // the code.
            if (token.empty())
                continue;
            // Going through useProfile also makes sure that no code is forced, so the detection
            // really runs for this token.
            useProfile(PVDictionary::create({{"DeviceTypes", PVArray::create({PVString::create(token)})}}));
            EXPECT_EQ(QJPlatformInfo::getHardware(), h) << token;
            // Collects the uncached query's result, while the line above checks the cached one.
            // Both routes must therefore agree with the list.
            detected.insert(QJPlatformInfo::queryEmbeddedSystemHardware());
        }
    // Codes outside this set can be forced in tests but are not found through a device type. Code
    // 24, the simulator, is one of them: the tests reach it through the built-in profile.
    EXPECT_EQ(detected, codes({{20, 21},
                               {25, 28},
                               {33, 39},
                               {43, 48},
                               one(50),
                               {52, 66},
                               {68, 69},
                               {71, 81},
                               {83, 85},
                               {87, 88},
                               {90, 111},
                               one(113),
                               one(115),
                               one(117),
                               {119, 124}}));
    EXPECT_EQ(QJPlatformInfo::deviceTypesForHardware(56).size(), 2u);
    EXPECT_EQ(QJPlatformInfo::deviceTypesForHardware(50).size(), 3u);
    EXPECT_TRUE(QJPlatformInfo::deviceTypesForHardware(1).empty());
}

// Samples of each table. Code 54's provider word 0x37ffdff has every named provider except bit 23,
// kProviderCellScdma; code 70's 0x240a1c2 has Wi-Fi (bit 1) but neither cell (bit 0) nor GPS (bit
// 3). The value 31 is the five motion sensors, bits 0 to 4.
TEST_F(QJPlatformInfoTests, TablesByHardware) {
    EXPECT_EQ(QJPlatformInfo::providersForHardware(54), 0x37ffdffu);
    EXPECT_EQ(QJPlatformInfo::providersForHardware(70), 0x240a1c2u);
    EXPECT_EQ(QJPlatformInfo::motionProvidersForHardware(100), 31u);
    EXPECT_EQ(QJPlatformInfo::motionProvidersForHardware(17), 0u);
    // In this word bit 0 is clear and bit 1 is set, so code 79 has its coprocessor through
    // spuCoprocessor and not juniperCoprocessor. The handheld test further down relies on that
    // difference.
    EXPECT_EQ(QJPlatformInfo::motionCapsForHardware(79).word, 0x40018c2fee);
    EXPECT_EQ(QJPlatformInfo::motionCapsForHardware(121).word, 0x40018c2fee);
    EXPECT_TRUE(QJPlatformInfo::motionCapsForHardware(54).deviceMotionService());
    EXPECT_TRUE(QJPlatformInfo::motionCapsForHardware(112).indoorOutdoorDisambiguation());
    // Neighbouring codes with different answers: the interface number belongs to single codes and
    // cannot be worked out from a range.
    EXPECT_EQ(QJPlatformInfo::qmiInterfaceForHardware(110), 2);
    EXPECT_EQ(QJPlatformInfo::qmiInterfaceForHardware(111), 0);
    EXPECT_EQ(QJPlatformInfo::btleRssiOffsetForHardware(62), -7);
    EXPECT_EQ(QJPlatformInfo::btleRssiOffsetForHardware(100), 0);
    // The same hardware has two rows. The SKU changes the four losses, while the peak gain of -11,
    // that is -1.1 dB, is the same in both.
    EXPECT_EQ(*QJPlatformInfo::gnssRfConfigRow(85, true),
              (QJPlatformInfo::GnssRfConfig{-11, 45, 49, 49, 54}));
    EXPECT_EQ(*QJPlatformInfo::gnssRfConfigRow(85, false),
              (QJPlatformInfo::GnssRfConfig{-11, 41, 53, 59, 52}));
    // A code without a row gives an empty optional. Putting a default in its place is left to
    // getGnssRfConfig.
    EXPECT_FALSE(QJPlatformInfo::gnssRfConfigRow(100, false));
}

TEST_F(QJPlatformInfoTests, HardwarePredicatesAsATable) {
    struct Case {
        const char* name;
        std::function<bool()> predicate;
        std::set<Hardware> expected;
    };
    // The union of hardware families 1 to 9. Codes with gaps between them are intended: 59, 61 and
    // 63, for example, belong to no family.
    const std::set<Hardware> known = codes({{14, 16},
                                            {19, 21},
                                            {27, 28},
                                            {30, 31},
                                            {33, 36},
                                            {38, 39},
                                            {41, 42},
                                            {45, 48},
                                            {52, 58},
                                            one(60),
                                            one(62),
                                            one(66),
                                            one(75),
                                            one(77),
                                            {84, 86},
                                            one(93),
                                            {95, 97},
                                            {101, 103},
                                            one(107)});
    // "Later" follows the order of the families, not of the numbers: 95 is in family 6 and so is
    // missing from isLaterThanHardwareFamily6, although 77 of family 8 is in it. Rows marked "no
    // setting" depend on a daemon setting as well and are checked here without it; without one,
    // useNewGnssArchitecture holds for the usesGnssDaemonDevice codes plus 96 and 97.
    const Case cases[] = {
        {"isKnownWatchHardware", QJPlatformInfo::isKnownWatchHardware, known},
        {"isLaterThanHardwareFamily5", QJPlatformInfo::isLaterThanHardwareFamily5,
         codes({{52, 58},
                one(60),
                one(62),
                one(66),
                one(75),
                one(77),
                {84, 86},
                one(93),
                {95, 97},
                {101, 103},
                one(107)})},
        {"isLaterThanHardwareFamily6", QJPlatformInfo::isLaterThanHardwareFamily6,
         codes({{54, 55}, {57, 58}, one(75), one(77), {84, 86}, one(93), {96, 97}, {101, 103}, one(107)})},
        {"isLaterThanHardwareFamily7", QJPlatformInfo::isLaterThanHardwareFamily7,
         codes({one(77), {84, 86}, one(93), {101, 103}})},
        {"supportsSvBlacklist", QJPlatformInfo::supportsSvBlacklist,
         codes({one(77), {84, 86}, one(93), {96, 97}, {101, 103}})},
        {"isHardwareFamilies1To3", QJPlatformInfo::isHardwareFamilies1To3, codes({{14, 16}, one(19)})},
        {"supportsSpoofingReport", QJPlatformInfo::supportsSpoofingReport, known},
        {"isLaterThanHardwareFamily4Alias", QJPlatformInfo::isLaterThanHardwareFamily4Alias,
         codes({{33, 36},
                {38, 39},
                {41, 42},
                {45, 48},
                {52, 58},
                one(60),
                one(62),
                one(66),
                one(75),
                one(77),
                {84, 86},
                one(93),
                {95, 97},
                {101, 103},
                one(107)})},
        {"isHardwareFamily2OrLaterThanFamily3", QJPlatformInfo::isHardwareFamily2OrLaterThanFamily3,
         codes({one(16),
                {20, 21},
                {27, 28},
                {30, 31},
                {33, 36},
                {38, 39},
                {41, 42},
                {45, 48},
                {52, 58},
                one(60),
                one(62),
                one(66),
                one(75),
                one(77),
                {84, 86},
                one(93),
                {95, 97},
                {101, 103},
                one(107)})},
        {"supportsGnssResetSetA", QJPlatformInfo::supportsGnssResetSetA,
         codes({{54, 55}, {57, 58}, one(75), one(77), {84, 86}, one(93), {96, 97}, {101, 103}, one(107)})},
        {"supportsGnssResetSetB", QJPlatformInfo::supportsGnssResetSetB,
         codes({one(77), {84, 86}, one(93), {96, 97}, {101, 103}})},
        {"supportsGnssResetSetC", QJPlatformInfo::supportsGnssResetSetC,
         codes({one(77), {84, 86}, one(93), {96, 97}, {101, 103}})},
        {"usesGnssDaemonDevice", QJPlatformInfo::usesGnssDaemonDevice,
         codes({one(64),
                {79, 81},
                {87, 89},
                {98, 100},
                {104, 105},
                {108, 109},
                one(111),
                one(113),
                one(115),
                one(117),
                one(119),
                one(121),
                one(123)})},
        {"hasCompassHardware", QJPlatformInfo::hasCompassHardware, codes({{74, 79}, {92, 93}, {120, 123}})},
        {"isTbfHardwareB", QJPlatformInfo::isTbfHardwareB,
         codes({{52, 53}, one(56), {80, 81}, {87, 89}, {98, 100}, {104, 105}})},
        {"isHardware2To6Or10", QJPlatformInfo::isHardware2To6Or10, codes({{2, 6}, one(10)})},
        {"supportsCellLocation", QJPlatformInfo::supportsCellLocation,
         codes({one(6),     {9, 10},  {13, 16}, {19, 21}, {27, 28}, {30, 31}, {33, 36},
                {38, 39},   {41, 42}, {45, 48}, {52, 58}, one(60),  one(62),  one(64),
                one(66),    one(75),  one(77),  one(79),  {84, 89}, one(93),  {95, 103},
                {107, 109}, one(111), one(117), one(119), one(121), one(123)})},
        {"supportsOdometer (no setting)", QJPlatformInfo::supportsOdometer,
         codes({{30, 31},
                {33, 34},
                {38, 39},
                {41, 42},
                {45, 48},
                {52, 58},
                one(60),
                one(62),
                one(66),
                one(75),
                one(77),
                {84, 86},
                one(93),
                one(95),
                {101, 103},
                {107, 111}})},
        {"supportsPLOS (no setting)", QJPlatformInfo::supportsPLOS, {}},
        {"supportsOutdoorMatching (no setting)", QJPlatformInfo::supportsOutdoorMatching, {}},
        {"useNewGnssArchitecture (no setting)", QJPlatformInfo::useNewGnssArchitecture,
         codes({one(64),
                {79, 81},
                {87, 89},
                {96, 100},
                {104, 105},
                {108, 109},
                one(111),
                one(113),
                one(115),
                one(117),
                one(119),
                one(121),
                one(123)})},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows are compared by the same line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trueFor(c.predicate), c.expected);
    }
}

// Every hardware predicate over codes 0-129, with its codes written as the family and group lists give
// them.
TEST_F(QJPlatformInfoTests, EveryHardwarePredicateAnswersForItsCodesOnly) {
    // The lists below are joined as text to build larger ones. A join needs ", " between its
    // parts, or the last code of one and the first of the next would run together into one number.
    // A code named twice does no harm, because codeList returns a set.
    const std::string known =
        "14-16, 19-21, 27, 28, 30, 31, 33-36, 38, 39, 41, 42, 45-48, 52-58, 60, 62, 66, "
        "75, 77, 84-86, 93, 95-97, 101-103, 107";
    const std::string laterThan5 = "52-58, 60, 62, 66, 75, 77, 84-86, 93, 95-97, 101-103, 107";
    const std::string laterThan7Or96 = "77, 84-86, 93, 96, 97, 101-103";
    // The three GNSS groups share no code with each other or with the known list above, so a
    // predicate that covers both worlds has to name both.
    const std::string groupA1 = "80, 81, 87-89, 98-100, 104, 105";
    const std::string groupA2 = "113, 115, 117, 119";
    const std::string groupB = "64, 79, 108, 109, 111, 121, 123";
    const std::string groupAB = groupA1 + ", " + groupA2 + ", " + groupB;
    // Holds plain function pointers, which is enough because the predicates are static and take no
    // argument. An empty expected text means that the predicate holds for no code.
    struct Case {
        const char* name;
        bool (*predicate)();
        std::string expected;
    };
    // Names alone do not give the codes. isHardwareFamily5To8, for instance, also holds for 80,
    // 81, 87 and 88, which are in none of those families, but not for 89. isWatch holds for all
    // codes because it follows the profile's device and not the code.
    const Case cases[] = {
        {"isHardware1", QJPlatformInfo::isHardware1, "1"},
        {"isHardware96Or97", QJPlatformInfo::isHardware96Or97, "96, 97"},
        {"isHardware63Or64", QJPlatformInfo::isHardware63Or64, "63, 64"},
        {"isHardwareFamily1", QJPlatformInfo::isHardwareFamily1, "14, 15"},
        {"isHardwareFamily2", QJPlatformInfo::isHardwareFamily2, "16"},
        {"isHardwareFamily3", QJPlatformInfo::isHardwareFamily3, "19"},
        {"isHardwareFamily4", QJPlatformInfo::isHardwareFamily4, "20, 21, 27, 28, 30, 31"},
        {"isHardwareFamily5", QJPlatformInfo::isHardwareFamily5, "33-36, 38, 39, 41, 42, 45-48"},
        {"isHardwareFamily6", QJPlatformInfo::isHardwareFamily6, "52, 53, 56, 60, 62, 66, 95"},
        {"isHardwareFamily7", QJPlatformInfo::isHardwareFamily7, "54, 55, 57, 58, 75, 96, 97, 107"},
        {"isHardwareFamily8", QJPlatformInfo::isHardwareFamily8, "77, 84, 85, 86, 93"},
        {"isHardwareFamily9", QJPlatformInfo::isHardwareFamily9, "101, 102, 103"},
        {"isKnownWatchHardwareAlias", QJPlatformInfo::isKnownWatchHardwareAlias, known},
        {"supportsXoCalibration", QJPlatformInfo::supportsXoCalibration, known},
        {"isHardwareFamily5To8", QJPlatformInfo::isHardwareFamily5To8,
         "33-36, 38, 39, 41, 42, 45-48, 52-58, 60, 62, 66, 75, 77, 80, 81, 84-88, 93, 95-97, 107"},
        {"isLaterThanHardwareFamily2", QJPlatformInfo::isLaterThanHardwareFamily2,
         "19-21, 27, 28, 30, 31, 33-36, 38, 39, 41, 42, 45-48, " + laterThan5},
        {"isLaterThanHardwareFamily3", QJPlatformInfo::isLaterThanHardwareFamily3,
         "20, 21, 27, 28, 30, 31, 33-36, 38, 39, 41, 42, 45-48, " + laterThan5},
        {"isLaterThanHardwareFamily4", QJPlatformInfo::isLaterThanHardwareFamily4,
         "33-36, 38, 39, 41, 42, 45-48, " + laterThan5},
        {"isLaterThanHardwareFamily5Alias", QJPlatformInfo::isLaterThanHardwareFamily5Alias, laterThan5},
        {"isLaterThanHardwareFamily7Or96", QJPlatformInfo::isLaterThanHardwareFamily7Or96, laterThan7Or96},
        {"supportsAssistanceFileV2", QJPlatformInfo::supportsAssistanceFileV2, laterThan7Or96},
        {"supportsGnssNvConfigB", QJPlatformInfo::supportsGnssNvConfigB, laterThan7Or96},
        {"supportsGnssNvConfigC", QJPlatformInfo::supportsGnssNvConfigC, laterThan7Or96},
        {"supportsQmiNmeaConfig", QJPlatformInfo::supportsQmiNmeaConfig, laterThan7Or96},
        {"supportsQmiResetServiceData", QJPlatformInfo::supportsQmiResetServiceData, laterThan7Or96},
        {"supportsGnssNvConfigD", QJPlatformInfo::supportsGnssNvConfigD,
         "16, 20, 21, 27, 28, 30, 31, 33-36, 38, 39, 41, 42, 45-48, " + laterThan5},
        {"isHardwareGnssGroupA1", QJPlatformInfo::isHardwareGnssGroupA1, groupA1},
        {"isHardwareGnssGroupA2", QJPlatformInfo::isHardwareGnssGroupA2, groupA2},
        {"isHardwareGnssGroupA", QJPlatformInfo::isHardwareGnssGroupA, groupA1 + ", " + groupA2},
        {"isHardwareGnssGroupB", QJPlatformInfo::isHardwareGnssGroupB, groupB},
        {"isHardwareGnssGroupBAlias", QJPlatformInfo::isHardwareGnssGroupBAlias, groupB},
        {"isHardware117Or119", QJPlatformInfo::isHardware117Or119, "117, 119"},
        {"isHardware87To89", QJPlatformInfo::isHardware87To89, "87-89"},
        {"isHardware98To100", QJPlatformInfo::isHardware98To100, "98-100"},
        {"supportsGnssNilr", QJPlatformInfo::supportsGnssNilr, "87-89, 98-100, 117, 119, " + groupB},
        {"isGnssDaemonVariantHardware", QJPlatformInfo::isGnssDaemonVariantHardware,
         "87-89, 98-100, 117, 119, " + groupB},
        {"supportsGnssDaemonTiles", QJPlatformInfo::supportsGnssDaemonTiles, known + ", " + groupAB},
        {"supportsGnssSignalEnvironment", QJPlatformInfo::supportsGnssSignalEnvironment,
         laterThan5 + ", " + groupAB},
        {"supportsLocationSmoothing", QJPlatformInfo::supportsLocationSmoothing, laterThan5 + ", " + groupAB},
        {"supportsEmergencyGnssConfig", QJPlatformInfo::supportsEmergencyGnssConfig,
         "33-36, 38, 39, 41, 42, 45-48, " + laterThan5 + ", " + groupAB},
        {"supportsGnssLowDutyCycle", QJPlatformInfo::supportsGnssLowDutyCycle,
         groupA1 + ", " + groupA2 + ", 20, 21, 27, 28, 30, 31, 33-36, 38, 39, 41, 42, 45-48, " + laterThan5},
        {"supportsHeron", QJPlatformInfo::supportsHeron,
         groupAB + ", 54, 55, 57, 58, 75, 77, 84-86, 93, 96, 97, 101-103, 107"},
        {"isScheduledDwellHardwareA", QJPlatformInfo::isScheduledDwellHardwareA, "80, 81, 104, 105"},
        {"isTbfHardwareA", QJPlatformInfo::isTbfHardwareA, "80, 81, 104, 105"},
        {"supportsGnssTBF", QJPlatformInfo::supportsGnssTBF, "80, 81, 104, 105"},
        {"supportsGnssTBFForTesting", QJPlatformInfo::supportsGnssTBFForTesting,
         "52, 53, 56, 80, 81, 87-89, 98-100, 104, 105"},
        {"isScheduledDwellHardwareB", QJPlatformInfo::isScheduledDwellHardwareB,
         "52, 53, 56, 80, 81, 87-89, 98-100, 104, 105, 108, 109"},
        {"supportsGnssPedometerAssistance", QJPlatformInfo::supportsGnssPedometerAssistance,
         "52-58, 80, 81, 84-89, 96-105, 108, 109, 111-119"},
        {"getGnssReceiverVariant", QJPlatformInfo::getGnssReceiverVariant,
         "16, 19, 30, 31, 33, 34, 38, 39, 41, 42, 45-48, 52-58, 60, 62, 64, 66, 75, 77, 79-81, 84-89, 93, "
         "95-105, 107-123"},
        {"supportsAutopause", QJPlatformInfo::supportsAutopause,
         "14, 16, 19, 30, 31, 33, 34, 38, 39, 41, 42, 45-48, 52-58, 60, 62, 66, 75, 77, 84-89, 93, 95, "
         "98-103, "
         "107-111"},
        {"isLppmEnabled (no setting)", QJPlatformInfo::isLppmEnabled, ""},
        {"isGnssRfConfigEnabled (no setting)", QJPlatformInfo::isGnssRfConfigEnabled, ""},
        {"supportsLpp (no setting)", QJPlatformInfo::supportsLpp, laterThan5},
        {"supportsPairedCellularGnss (no setting)", QJPlatformInfo::supportsPairedCellularGnss,
         "108, 109, 111"},
        {"supportsGpsTimeTransfer (no device property)", QJPlatformInfo::supportsGpsTimeTransfer,
         "64, 79-81, 87-89, 98-100, 104, 105, 108, 109, 111, 113, 115, 117, 119, 121, 123"},
        {"isWatch", QJPlatformInfo::isWatch, "0-129"},
        {"supportsClientCapabilityAssessment", QJPlatformInfo::supportsClientCapabilityAssessment, "0-129"},
        {"supportsEmergencyCellularData", QJPlatformInfo::supportsEmergencyCellularData, "0-129"},
        {"isWatchCompanion", QJPlatformInfo::isWatchCompanion, ""},
        {"supportsPressureAssistance", QJPlatformInfo::supportsPressureAssistance, ""},
        {"supportsGnssNvConfigA", QJPlatformInfo::supportsGnssNvConfigA, ""},
        {"supportsGnssOdometer", QJPlatformInfo::supportsGnssOdometer, ""},
        {"supportsLocationBatching", QJPlatformInfo::supportsLocationBatching, ""},
        {"supportsGnssControllerOption", QJPlatformInfo::supportsGnssControllerOption, ""},
        {"supportsGnssControllerOptionB", QJPlatformInfo::supportsGnssControllerOptionB, ""},
        {"usesPressureCalibrationDatabase", QJPlatformInfo::usesPressureCalibrationDatabase, ""},
        {"supportsPeerRangingOptionA", QJPlatformInfo::supportsPeerRangingOptionA, ""},
        {"supportsPeerRangingOptionB", QJPlatformInfo::supportsPeerRangingOptionB, ""},
        {"supportsPeerRangingOptionC", QJPlatformInfo::supportsPeerRangingOptionC, ""},
        {"supportsPeerRangingOptionD", QJPlatformInfo::supportsPeerRangingOptionD, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trueFor(c.predicate), codeList(c.expected));
    }
}

// The answers that read a device-property answer or the device class, each under the profile it needs.
TEST_F(QJPlatformInfoTests, DeviceAnswersDecideTheirPredicates) {
    const pvtest::LogFilter wifiPosition{"com.veltrix.vantaged.Position", "WifiPosition"};
    // Showing private values is a switch of the whole process, so its old state is kept and put
    // back at the end of the test.
    const bool showedPrivate = PVLogShowPrivate(); // the camping line names the model as a private value
    PVLogSetShowPrivate(true);
    // One row is one question: the answer put into the profile, the hardware code to force, and
    // the predicate with its expected result and log line.
    struct Case {
        const char* name;
        const char* key;
        PVTypeRef answer; // null: the profile has no such answer
        Hardware hardware;
        bool (*predicate)();
        bool expected;
        const char* line; // a line it logs (null: none asked for)
    };
    const PVTypeRef yes = PVBoolean::trueValue(), no = PVBoolean::falseValue();
    const PVTypeRef tablet = PVString::create("Tablet"), phone = PVString::create("Phone"),
                    watch = PVString::create("Watch");
    // Rows come in groups that change one thing at a time. Code 19 camps as a tablet but not as a
    // phone, and code 20 not even as a tablet, so both class and code must fit. For the barometer,
    // false, a missing answer and a number all give false, but the last two are also logged as
    // unexpected.
    const Case cases[] = {
        {"scan buffer", "WLANBkgScanCache", PVNumber::createSInt32(1), 24,
         QJPlatformInfo::supportsWifiScanBuffer, true, nullptr},
        {"scan buffer 0", "WLANBkgScanCache", PVNumber::createSInt32(0), 24,
         QJPlatformInfo::supportsWifiScanBuffer, false, "@WsbReg"},
        {"no scan buffer answer", "WLANBkgScanCache", nullptr, 24, QJPlatformInfo::supportsWifiScanBuffer,
         false, "@WsbReg"},
        {"tiles while locked", "RegionalBehaviorNoPasscodeLocationTiles", yes, 24,
         QJPlatformInfo::isDisableTilesWhileLocked, true, "isDisableTilesWhileLocked = 1"},
        {"tiles while locked, not a boolean", "RegionalBehaviorNoPasscodeLocationTiles",
         PVNumber::createSInt32(1), 24, QJPlatformInfo::isDisableTilesWhileLocked, false,
         "isDisableTilesWhileLocked = 0"},
        {"time transfer property", "gps-time-transfer", yes, 54, QJPlatformInfo::supportsGpsTimeTransfer,
         true, nullptr},
        {"barometer", "CobaltCapability", yes, 24, QJPlatformInfo::supportsBarometer, true, nullptr},
        {"no barometer", "CobaltCapability", no, 24, QJPlatformInfo::supportsBarometer, false, nullptr},
        {"barometer answer missing", "CobaltCapability", nullptr, 24, QJPlatformInfo::supportsBarometer,
         false, "unexpected device-property answer for CobaltCapability"},
        {"barometer answer a number", "CobaltCapability", PVNumber::createSInt32(1), 24,
         QJPlatformInfo::supportsBarometer, false, "unexpected device-property answer for CobaltCapability"},
        {"camp on a tablet", "DeviceClass", tablet, 19, QJPlatformInfo::supportsCampOnly, true,
         "CAMP: device id [19] [VX-TEST], camping support [1]"},
        {"camp on a tablet of another code", "DeviceClass", tablet, 20, QJPlatformInfo::supportsCampOnly,
         false, "CAMP: device id [20] [VX-TEST], camping support [0]"},
        {"camp on a phone", "DeviceClass", phone, 19, QJPlatformInfo::supportsCampOnly, false, nullptr},
        {"motion assistance on a tablet", "DeviceClass", tablet, 80,
         QJPlatformInfo::supportsGnssMotionAssistance, false, nullptr},
        {"motion assistance on a watch", "DeviceClass", watch, 80,
         QJPlatformInfo::supportsGnssMotionAssistance, true, nullptr},
        {"GNSS daemon phone", "DeviceClass", phone, 80, QJPlatformInfo::isGnssDaemonPhone, true, nullptr},
        {"GNSS daemon phone, group B", "DeviceClass", phone, 64, QJPlatformInfo::isGnssDaemonPhone, false,
         nullptr},
        {"GNSS daemon watch", "DeviceClass", watch, 80, QJPlatformInfo::isGnssDaemonPhone, false, nullptr},
        {"SUPL on a tablet", "DeviceClass", tablet, 54, QJPlatformInfo::supportsSupl, false, nullptr},
        {"SUPL on a watch", "DeviceClass", watch, 54, QJPlatformInfo::supportsSupl, true, nullptr},
        {"handheld, coprocessor bit 0", "DeviceClass", phone, 33,
         QJPlatformInfo::isHandheldWithMotionCoprocessor, true, nullptr},
        {"handheld, coprocessor bit 1", "DeviceClass", tablet, 79,
         QJPlatformInfo::isHandheldWithMotionCoprocessor, true, nullptr},
        {"watch with a coprocessor", "DeviceClass", watch, 33,
         QJPlatformInfo::isHandheldWithMotionCoprocessor, false, nullptr},
        {"handheld without one", "DeviceClass", phone, 24, QJPlatformInfo::isHandheldWithMotionCoprocessor,
         false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing answer is an "Answers" dictionary without the key, so the predicate finds the
        // dictionary but not the value.
        auto answers = c.answer ? PVDictionary::create({{c.key, c.answer}}) : PVDictionary::create({});
        useProfile(
            PVDictionary::create({{"Answers", answers}, {"HardwareModel", PVString::create("VX-TEST")}}));
        // Must follow useProfile, which ends any forced code; the other way round, the row would
        // run on the detected hardware.
        useHardware(c.hardware);
        // Drops the lines of earlier rows and of loading the profile, so a line found below was
        // written by this predicate.
        log.clear();
        EXPECT_EQ(c.predicate(), c.expected);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
    }
    // The scan-buffer line is the Wi-Fi positioning log's.
    useProfile(PVDictionary::create({{"Answers", PVDictionary::create({})}}));
    // The table's last rows do not ask for this line, but earlier ones logged it. Without
    // clearing, an old line could satisfy the check.
    log.clear();
    EXPECT_FALSE(QJPlatformInfo::supportsWifiScanBuffer());
    EXPECT_TRUE(log.contains("@WsbReg", wifiPosition));
    PVLogSetShowPrivate(showedPrivate);
}

// Code 4 has a message of its own, while other codes without a cell provider, such as 5, share the
// general one with the code at its end. Both must still answer false.
TEST_F(QJPlatformInfoTests, CellLocationOnHardware4LogsTheFault) {
    useHardware(4);
    EXPECT_FALSE(QJPlatformInfo::supportsCellLocation());
    EXPECT_TRUE(log.contains("CELL_LOC: Q7K no longer supported"));
    useHardware(5);
    EXPECT_FALSE(QJPlatformInfo::supportsCellLocation());
    EXPECT_TRUE(log.contains("CELL_LOC:no cell location provider for this HW,5"));
}

// Settings differ in how far they reach. GpsForcePlosSupport decides either way, so false also
// logs a warning, whereas false for GpsForceSuplSupportIgnoringHw leaves the hardware's own
// answer: no on 20 and yes on 33.
TEST_F(QJPlatformInfoTests, SettingOverridesAndTheirWarnings) {
    struct Case {
        const char* key;
        PVTypeRef value;
        Hardware hardware;
        std::function<bool()> predicate;
        bool expected;
        const char* warning; // null: none
    };
    const PVTypeRef yes = PVBoolean::trueValue(), no = PVBoolean::falseValue();
    // GpsEnableLPPM does not override the hardware: true still gives no on 53 and gives yes on 54.
    // UseNewGnssArchitecture changes the answer in both directions, off for 96 and on for 54, but
    // logs no warning.
    const Case cases[] = {
        {"GpsForcePlosSupport", yes, 0, QJPlatformInfo::supportsPLOS, true,
         "#Warning PLOS: ignoring hw. forceSupport,1"},
        {"GpsForcePlosSupport", no, 54, QJPlatformInfo::supportsPLOS, false,
         "#Warning PLOS: ignoring hw. forceSupport,0"},
        {"GpsForceSupportOutdoorMatching", PVNumber::createSInt32(1), 0,
         QJPlatformInfo::supportsOutdoorMatching, true, "#Warning OBM, ignoring hw. forceSupport,1"},
        {"GpsEnableLPPM", yes, 53, QJPlatformInfo::isLppmEnabled, false, nullptr},
        {"GpsEnableLPPM", yes, 54, QJPlatformInfo::isLppmEnabled, true, nullptr},
        {"GpsEnableGnssRfConfig", yes, 33, QJPlatformInfo::isGnssRfConfigEnabled, true, nullptr},
        {"GpsForceSuplSupportIgnoringHw", no, 20, QJPlatformInfo::supportsSupl, false, nullptr},
        {"GpsForceSuplSupportIgnoringHw", no, 33, QJPlatformInfo::supportsSupl, true, nullptr},
        {"GpsForceSuplSupportIgnoringHw", yes, 20, QJPlatformInfo::supportsSupl, true,
         "#Warning SUPL: ignoring hw. forceSuplSupport,1"},
        {"GpsForceLppSupport", yes, 33, QJPlatformInfo::supportsLpp, true,
         "#Warning LPP: ignoring hw. forceLppSupport,1"},
        {"UseMerlinForMarten", yes, 16, QJPlatformInfo::supportsOdometer, true,
         "#Warning BATCH: UseMerlinForMarten = 1, bEnable = 1"},
        {"UseMerlinForMarten", no, 30, QJPlatformInfo::supportsOdometer, true, nullptr},
        {"UseNewGnssArchitecture", yes, 54, QJPlatformInfo::useNewGnssArchitecture, true, nullptr},
        {"UseNewGnssArchitecture", no, 96, QJPlatformInfo::useNewGnssArchitecture, false, nullptr},
        {"ForceSupportBarometer", yes, 24, QJPlatformInfo::supportsBarometer, true,
         "#Warning ForceSupportBarometer,1"},
        {"ForceMultiUser", yes, 24, QJPlatformInfo::supportsMultiUser, true, "#Warning force multi user"},
        {"GpsSupportsTwinned", yes, 54, QJPlatformInfo::supportsPairedCellularGnss, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " on " + std::to_string(c.hardware));
        set(c.key, c.value);
        // Forgets the cached answers too, so a predicate that keeps its result, such as the
        // multi-user one, reads the setting just stored.
        useHardware(c.hardware);
        log.clear();
        EXPECT_EQ(c.predicate(), c.expected);
        if (c.warning) {
            EXPECT_TRUE(log.contains(c.warning)) << c.warning;
        } else {
            // A setting that is read without overriding the hardware must stay quiet, so the row
            // fails on any override warning and not just on its own.
            EXPECT_FALSE(log.contains("#Warning"));
        }
        // Each row must start without the key of the row before it.
        QJDaemonSettings::instance()->clear(c.key, -1);
    }
}

// This answer is kept, so the first setting wins until the caches are reset. Turning the setting
// to true between the two questions must change nothing.
TEST_F(QJPlatformInfoTests, TheBeaconAnswerIsKeptOnceGiven) {
    useHardware(16);
    set("BeaconFenceBestEffortAlways", PVBoolean::falseValue());
    EXPECT_FALSE(QJPlatformInfo::supportsBeaconBestEffortAlwaysEnabled());
    EXPECT_TRUE(log.contains("#Warning Overriding BeaconFenceBestEffortAlways,0"));
    set("BeaconFenceBestEffortAlways", PVBoolean::trueValue());
    EXPECT_FALSE(QJPlatformInfo::supportsBeaconBestEffortAlwaysEnabled());
    // Cleared before the next device, so that code 18 answers from its hardware alone.
    QJDaemonSettings::instance()->clear("BeaconFenceBestEffortAlways", -1);
    useHardware(18);
    EXPECT_TRUE(QJPlatformInfo::supportsBeaconBestEffortAlwaysEnabled());
    EXPECT_TRUE(log.contains("zoneBestEffortAlwaysEnabled,1"));
}

TEST_F(QJPlatformInfoTests, CachedAnswersIgnoreLaterSettingChanges) {
    // This first question fills the cache; without it, the check after the setting is stored would
    // prove nothing.
    EXPECT_FALSE(QJPlatformInfo::supportsMultiUser());
    set("ForceMultiUser", PVBoolean::trueValue());
    EXPECT_FALSE(QJPlatformInfo::supportsMultiUser());
    // Resetting is what lets the stored setting through: the same question now gives true.
    QJPlatformInfo::resetCachesForTesting();
    EXPECT_TRUE(QJPlatformInfo::supportsMultiUser());
    QJDaemonSettings::instance()->clear("ForceMultiUser", -1);

    QJPlatformInfo::resetCachesForTesting();
    // With the setting gone, the device mode decides. It is changed after the reset and before the
    // question, because the first question fixes the answer again.
    pvsim::KeyBag::setDeviceMode(1);
    EXPECT_TRUE(QJPlatformInfo::supportsMultiUser());
    QJPlatformInfo::resetCachesForTesting();
    // A failed read of the mode counts as not multi-user and is logged; it must not be taken for
    // mode 1 from the step before.
    pvsim::KeyBag::setDeviceModeError(5);
    EXPECT_FALSE(QJPlatformInfo::supportsMultiUser());
    EXPECT_TRUE(log.contains("could not read the device mode"));
}

// The setting is in tenths of a decibel, so -17 is -1.7 dB. The four losses must still be those of
// code 54's row: 53, 57, 60 and 58.
TEST_F(QJPlatformInfoTests, ThePeakGainSettingReplacesOnlyThePeakGain) {
    useHardware(54);
    set("GnssPeakAntennaGain", PVNumber::createSInt32(-17));
    EXPECT_EQ(QJPlatformInfo::getGnssRfConfig(), (QJPlatformInfo::GnssRfConfig{-17, 53, 57, 60, 58}));
    EXPECT_TRUE(log.contains("#Warning GNSSRF: overriding peak antenna gain, -17 tenth-dB"));
    EXPECT_TRUE(log.contains(
        "GNSSRF: peakAntennaGain,-17,gpsLoss,53,gloLoss_0,57,gloLoss_minus7,60,gloLoss_plus6,58"));
}

TEST_F(QJPlatformInfoTests, TheJapanSkuComesFromTheWlanEntryOrItsParents) {
    // Builds one registry node. The parent is given by name and left out when null, which makes
    // the node a root.
    auto entry = [](const char* name, const char* cls, const char* parent, PVDictionary::Map properties) {
        PVDictionary::Map map{{"Name", PVString::create(name)},
                              {"Class", PVString::create(cls)},
                              {"Properties", PVDictionary::create(std::move(properties))}};
        if (parent)
            map["Parent"] = PVString::create(parent);
        return PVTypeRef(PVDictionary::create(std::move(map)));
    };
    // The property sits on the board and not on wlan0, so the answer is found only by climbing
    // from the network entry to its parent. The SKU text starts after six zero bytes, and the
    // length 10 is passed because the data contains zeros that would end a C string. The device
    // type selects code 85, which has a row for each SKU.
    useProfile(PVDictionary::create(
        {{"DeviceTypes", PVString::create("VXWatch85,1")},
         {"Registry",
          PVArray::create({entry("board", "board", nullptr,
                                 {{"wifi-antenna-sku-info", PVData::create("\0\0\0\0\0\0JP\0\0", 10)}}),
                           entry("wlan0", "wlan", "board", {})})}}));
    // Checked first because the RF values below are those of code 85; with another code they would
    // fail for a reason unrelated to the SKU.
    EXPECT_EQ(QJPlatformInfo::getHardware(), 85u);
    EXPECT_TRUE(QJPlatformInfo::isDeviceJapanSKU());
    EXPECT_TRUE(log.contains("Device SKU:")); // the text itself is private
    EXPECT_EQ(QJPlatformInfo::getGnssRfConfig(), (QJPlatformInfo::GnssRfConfig{-11, 45, 49, 49, 54}));

    // Here the property is on the entry itself, but its two bytes end before the place where the
    // SKU is read.
    useProfile(PVDictionary::create(
        {{"Registry", PVArray::create({entry("wlan0", "wlan", nullptr,
                                             {{"wifi-antenna-sku-info", PVData::create("JP", 2)}})})}}));
    EXPECT_FALSE(QJPlatformInfo::isDeviceJapanSKU()); // too short to hold a SKU
    useProfile(PVDictionary::create({}));
    EXPECT_FALSE(QJPlatformInfo::isDeviceJapanSKU());
    EXPECT_TRUE(log.contains("service for class wlan NOT found."));
}

TEST_F(QJPlatformInfoTests, ManufactureDatesFromSerialNumbers) {
    // Pins the time zone, so the expected seconds do not depend on the machine. tzset makes the C
    // library take over the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // In "AB805CDEFGH" the 8 is the last digit of the year and 05 is the week. On code 100 that is
    // 2018, giving 17 * 365 + 4 * 7 = 6233 days after the start of 2001, or 538531200 seconds.
    // Week 05 adds four weeks, so a week read as 0 takes seven days away.
    struct Case {
        Hardware hardware;
        const char* serial;
        bool ok;
        double date;
        const char* logLine;
    } cases[] = {
        {100, "AB805CDEFGH", true, 538531200, nullptr},
        {2, "AB805CDEFGH", true, (double(2008 - 2001) * 365 + 4 * 7) * 86400, nullptr},
        {14, "AB305CDEFGH", true, (double(2013 - 2001) * 365 + 4 * 7) * 86400, nullptr},
        {100, "XAB805CDEFGHIJKLM", true, 538531200, nullptr},
        {1, "AB805CDEFGH", false, 0, nullptr},
        {100, "ABCB5DEFGHIJ", false, 0, "Invalid year/week code"},
        {100, "ABCDEFGHIJ", false, 0, "Invalid serial number format: "},
        // Year and week read as decimal numbers: no leading digit reads 0, a trailing non-digit ends one.
        {100, "ABX05CDEFGH", true, (double(2010 - 2001) * 365 + 4 * 7) * 86400, nullptr},
        {100, "AB8X5CDEFGH", true, (double(2018 - 2001) * 365 - 7) * 86400, nullptr},
        {100, "AB85XCDEFGH", true, (double(2018 - 2001) * 365 + 4 * 7) * 86400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        // The hardware chooses the decade for the single year digit: 8 is 2008 on code 2 and 2018
        // on code 100.
        useHardware(c.hardware);
        log.clear();
        PVAbsoluteTime date = 0;
        EXPECT_EQ(QJPlatformInfo::getDateFromSerialNumber(c.serial, date), c.ok);
        if (c.ok) {
            // Compared exactly, since whole seconds of this size are represented without rounding
            // in a double.
            EXPECT_EQ(date, c.date);
        }
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
        // Code 1 gives no date for a serial number that other codes accept, and it does so without
        // logging, unlike a malformed number.
        if (c.hardware == 1) {
            EXPECT_TRUE(log.lines(utility).empty());
        }
    }
    // Twelve characters: year 2010 + p/2 and a week code, counted from the week of 1 January.
    useHardware(100);
    PVAbsoluteTime date = 0;
    // The year code advances in half years: p / 2 is 0 for p = 1, which leaves 2010, and the odd p
    // adds 26 weeks to week code 0.
    ASSERT_TRUE(QJPlatformInfo::getDateFromSerialNumber("ABCD1EFGHIJK", date)); // p 1, w 0: 2010, week 26
    // 1 January 2010 was a Friday (6): 26 * 7 + 1 - 6 = 177 days later, 27 June 2010.
    EXPECT_EQ(date, 1277596800.0 - 978307200.0);
    // Takes the pinned zone away again; without the second tzset the C library could go on using
    // UTC in later tests.
    unsetenv("TZ");
    tzset();
}

// The profile is incomplete on purpose: it has no product version, and its device identifier is a
// number instead of a string. Each missing part gets a fixed text of its own kind and the parts
// that are present are still used.
TEST_F(QJPlatformInfoTests, DeviceFactsFromTheProfile) {
    useProfile(PVDictionary::create({
        {"Answers", PVDictionary::create({{"ReleaseType", PVString::create("NonUI")},
                                          {"DeviceClass", PVString::create("Tablet")},
                                          {"UniqueDeviceID", PVNumber::createSInt32(3)}})},
        {"SystemVersion", PVDictionary::create({{"ProductName", PVString::create("Veltrix OS")},
                                                {"ProductBuildVersion", PVString::create("9Z1")}})},
        {"Registry",
         PVArray::create({PVDictionary::create(
             {{"Name", PVString::create("platform")},
              {"Properties", PVDictionary::create({{"serial-number", PVString::create("AB805CDEFGH")}})}})})},
    }));
    EXPECT_EQ(QJPlatformInfo::getReleaseType(), 6);
    EXPECT_TRUE(QJPlatformInfo::isNonUIBuild());
    EXPECT_TRUE(QJPlatformInfo::isTablet());
    EXPECT_FALSE(QJPlatformInfo::isPhone());
    // A value of the wrong type is treated as missing, not converted: the answer is not "3".
    EXPECT_EQ(QJPlatformInfo::getUniqueDeviceId(), "NotAvailable");
    EXPECT_EQ(QJPlatformInfo::getOsVersionString(), "Veltrix OS<version>/9Z1");
    EXPECT_EQ(QJCommonCopySystemVersionString(), "Veltrix OS ??? (9Z1)");
    std::string serial;
    ASSERT_TRUE(QJPlatformInfo::copySerialNumber(serial));
    EXPECT_EQ(serial, "AB805CDEFGH");
    // Asked before the framework's file exists, so the result must be empty text.
    EXPECT_TRUE(QJPlatformInfo::getFrameworkVersion().empty());

    root.writeFile("System/Library/Frameworks/Ubiqor.framework/Info.plist",
                   plist(PVDictionary::create({{"PVBundleVersion", PVString::create("2.1")}})));
    // Forgets the empty answer given before the file was written. The device profile has not
    // changed, so it need not be reloaded.
    QJPlatformInfo::resetCachesForTesting();
    EXPECT_EQ(QJPlatformInfo::getFrameworkVersion(), "2.1");
}

// The clock input belongs to the GNSS daemon's phones: groups A1 and A2 of the "Phone" device class.
TEST_F(QJPlatformInfoTests, ClockInputOnGroupAPhonesOnlyAndTheEllipseOnTheNewestBasebands) {
    // Group A1 followed by group A2, written out here so that the test does not take its
    // expectation from the predicates themselves.
    const std::set<Hardware> groupA =
        codes({{80, 81}, {87, 89}, {98, 100}, {104, 105}, one(113), one(115), one(117), one(119)});
    for (const char* deviceClass : {"Phone", "Watch", ""}) {
        // The device class comes from the profile and the code from trueFor. This works because
        // forcing a code resets the cached answers but does not reload or change the profile.
        useProfile(PVDictionary::create(
            {{"Answers", PVDictionary::create({{"DeviceClass", PVString::create(deviceClass)}})}}));
        const bool phone = std::string(deviceClass) == "Phone";
        // Both conditions are needed: on a phone exactly the group A codes hold, and with the
        // other classes not even those do.
        EXPECT_EQ(trueFor(&QJPlatformInfo::supportsCntin), phone ? groupA : std::set<Hardware>{})
            << deviceClass;
    }
    // These are families 8 and 9 together. The loop's last profile is still loaded, and its device
    // class plays no part in the expected set.
    EXPECT_EQ(trueFor(&QJPlatformInfo::supportsPositionUncertaintyEllipse),
              codes({one(77), {84, 86}, one(93), {101, 103}}));
}

} // namespace
