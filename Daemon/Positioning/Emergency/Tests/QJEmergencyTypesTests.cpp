// The emergency services' plain parts: the names and text forms of the shared types, the SUPL address
// rules and the augmented-action configuration read from the carrier's "AugmentedEmergencyAction".
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"
#include "Daemon/Positioning/Emergency/QJEmergencyActorConfig.h"
#include "Daemon/Positioning/Emergency/QJEmergencyActorUtilities.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencySettingsUtilities.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTestFiles.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_emergency_types_tests {

using C = QJEmergencyController;
using Settings = C::LocationSettings::Emergency::Settings;
using U = QJEmergencySettingsUtilities;

namespace {

// The hardware choice sits behind static calls, so it would carry over into whatever test runs
// next. The destructor puts the default back on every way out of the block, an early return from
// an ASSERT included. Scopes do not nest: the inner one ends with the default, not with the outer
// one's hardware.
class PlatformScope {
public:
    explicit PlatformScope(QJPlatformInfo::Hardware hardware) {
        QJPlatformInfo::resetCachesForTesting(hardware);
    }
    ~PlatformScope() { QJPlatformInfo::resetCachesForTesting(); }
};

} // namespace

TEST(EmergencyTypesTest, NamesOfStatesReasonsAndModes) {
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    EXPECT_STREQ(C::toString(C::kNone), "kNone");
    EXPECT_STREQ(C::toString(C::kWifiS), "kWifiS");
    EXPECT_STREQ(C::toString(C::kQJEmergencyEnablementAssertion), "kQJEmergencyEnablementAssertion");
    EXPECT_STREQ(C::toString(C::kPresumedCellularEmergency), "kPresumedCellularEmergency");
    // The casts make values that have no enumerator. The name functions must answer with a fixed
    // text, since their result goes straight into log lines as a C string.
    EXPECT_STREQ(C::toString(static_cast<C::EmergencyState>(11)), "UnknownState");
    EXPECT_STREQ(C::toString(C::kOperatorChanged), "kOperatorChanged");
    EXPECT_STREQ(C::toString(static_cast<C::SettingsChangedReason>(7)), "UnhandledReason");
    EXPECT_TRUE(log.contains("#EmergCon Unknown settings changed reason 7"));
    EXPECT_STREQ(C::emergencyModeToString(9), "UnknownMode");

    // 1, 2, 3, 6, 7, 8 and 10 are cellular; Wi-Fi, the assertion, kNone and out-of-range values are not.
    for (int32_t state = -1; state <= 12; ++state) {
        // The loop runs one step past both ends. Besides -1 and 12, the values 0, 4, 5, 9 and 11
        // must come out false, so a plain range check such as "1 to 10" would fail here.
        const bool cellular =
            state == 1 || state == 2 || state == 3 || state == 6 || state == 7 || state == 8 || state == 10;
        EXPECT_EQ(C::isCellularEmergency(state), cellular) << state;
    }
}

// Slots count from 1 while instances count from 0, so slot 1 is instance 0 and slot 2 is instance
// 1. Slot 2 has an instance only where the hardware offers a second one; slots 0 and 3 have none.
TEST(EmergencyTypesTest, SlotsMapToInstancesAsThePlatformAllows) {
    {
        PlatformScope platform(52); // one cellular instance
        EXPECT_EQ(C::simInstanceForSlot(1), C::kEmgSim1);
        EXPECT_EQ(C::simInstanceForSlot(2), C::kEmgSimUnknown);
        EXPECT_EQ(C::simInstanceForSlot(0), C::kEmgSimUnknown);
        EXPECT_EQ(C::simInstanceForSlot(3), C::kEmgSimUnknown);
    }
    {
        PlatformScope platform(108); // a paired cellular device: a second instance
        EXPECT_EQ(C::simInstanceForSlot(2), C::kEmgSim2);
    }
    // Both scopes have ended, so this runs on the default platform. The function swaps 0 and 1,
    // and 255 gives the unknown instance instead of being taken for one of the two.
    EXPECT_EQ(C::otherSimInstance(0), C::kEmgSim2);
    EXPECT_EQ(C::otherSimInstance(1), C::kEmgSim1);
    EXPECT_EQ(C::otherSimInstance(255), C::kEmgSimUnknown);
}

TEST(EmergencyTypesTest, DefaultRecordAndItsTextForms) {
    C::LocationSettings settings;
    EXPECT_EQ(settings.simInstance, C::kEmgSimUnknown);
    EXPECT_TRUE(settings.enableCpiDuringEmergencyMode);
    EXPECT_EQ(settings.supl.port, 7275);
    EXPECT_EQ(settings.supl.suplFlags, 0u);
    // Both planes must start alike, with BeiDou the one constellation that is off. Going through
    // pointers checks the record's own members and copies nothing.
    for (const Settings* plane : {&settings.emergency.controlPlane, &settings.emergency.userPlane}) {
        EXPECT_EQ(plane->beidou, Settings::kDisabled);
        EXPECT_EQ(plane->glonass, Settings::kDeviceBased);
        EXPECT_EQ(plane->galileo, Settings::kDeviceBased);
        EXPECT_EQ(plane->qzss, Settings::kDeviceBased);
        EXPECT_EQ(plane->sbas, Settings::kDeviceBased);
    }

    settings.simInstance = C::kEmgSim2;
    // This flag and the next are set although neither turns up in the expected text below. Adding
    // them to the text form would therefore break the comparison.
    settings.suplSupported = true;
    settings.delayEmergencyUntilCallConnect = true;
    settings.emergency.controlPlane.sbas = Settings::kNetworkAssisted; // SBAS is never printed
    // Only the user plane gets a value here, so the text shows whether the two planes are printed
    // from their own records or from the same one.
    settings.emergency.userPlane.enableMSAssisted = 3;
    settings.emergency.action.aml.smsAddress = "112";
    settings.supl.hslpAddress = "e-slp.example.net";
    // The flags are set in hexadecimal but printed in decimal: 0x14 is 16 + 4, hence
    // "suplFlags,20" below.
    settings.supl.suplFlags = 0x14;
    const std::string plane = "enableMSAssisted,0,glonass,device-based,beidou,disabled,galileo,device-based,"
                              "qzss,device-based";
    // The control plane's text equals the one for untouched defaults, although its SBAS usage was
    // changed above.
    EXPECT_EQ(settings.emergency.controlPlane.toString(), plane);
    // The order of the fields and each comma are part of the expectation. An empty value keeps its
    // place, as in "httpsAddress,,". The user plane reuses the control plane's text with the first
    // 18 characters, "enableMSAssisted,0", cut off and replaced by the value 3, so a change to the
    // shared part needs editing in one place.
    EXPECT_EQ(settings.toString(),
              "ins,1,Location,enableCpiDuringEmergencyMode,1,enableEarlyReturnDuringEmergencyMode,0,"
              "allowOTDOADuringEmergencyMode,0,EmergencyLocation,ControlPlane," +
                  plane + ",UserPlane,enableMSAssisted,3" +
                  plane.substr(std::string("enableMSAssisted,0").size()) +
                  ",Action,#AML,smsAddress,112,sendBinarySms,0,smsDestinationPort,0,httpsAddress,,#S911,"
                  "smsAddress,,sendBinarySms,0,smsDestinationPort,0,httpsAddress,,SUPL,HslpAddress,"
                  "e-slp.example.net,HslpCARootCert,,port,7275,udpPortConfig,0,suplFlags,20,"
                  "allowNonEmergencySupl,0,allowSuplWithoutEmergencyNotification,0,allowHslpMismatch,1,"
                  "allowHslpWildCard,0,allowNonConformingEslpAddress,1");
}

TEST(EmergencyTypesTest, ConstellationTextsAreExact) {
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    // The match is on the whole text: a capital letter or a trailing space is enough to miss it.
    // An unknown text means disabled, so a mistyped setting turns a constellation off instead of
    // picking some other mode.
    const struct {
        const char* text;
        Settings::ConstellationUsage usage;
    } cases[] = {{"disabled", Settings::kDisabled},
                 {"device-based", Settings::kDeviceBased},
                 {"network-assisted", Settings::kNetworkAssisted},
                 {"Network-assisted", Settings::kDisabled},
                 {"network-assisted ", Settings::kDisabled},
                 {"", Settings::kDisabled}};
    for (const auto& c : cases)
        EXPECT_EQ(Settings::constellationUsagefromString(c.text), c.usage) << c.text;
    EXPECT_TRUE(log.contains("unknown constellationUsage"));
    // The opposite direction has its own fallback: a value without an enumerator gives
    // "undefined", not "disabled", and the log line carries the number.
    EXPECT_EQ(Settings::toString(static_cast<Settings::ConstellationUsage>(5)), "undefined");
    EXPECT_TRUE(log.contains("undefined constellation usage 5"));
}

TEST(EmergencyTypesTest, IdentitiesAreBlankedPastTheirNetworkPart) {
    using Info = QJEmergencyActor::NetworkAndSimInfo;
    // With network code 26 five digits are kept, three for the country and two for the network.
    // With 260 six are kept. This subscriber number has 0 as its sixth digit, so both calls give
    // the same text and cannot tell the two lengths apart.
    EXPECT_EQ(Info::blankImsi("310260123456789", 26), "310260000000000");
    EXPECT_EQ(Info::blankImsi("310260123456789", 260), "310260000000000");
    // Here the sixth digit is 1, which shows the difference: code 26 blanks it and gives 31026
    // followed by zeros, while 260 keeps it and gives 310261 followed by zeros.
    EXPECT_EQ(Info::blankImsi("310261234567890", 26), "310260000000000");
    EXPECT_EQ(Info::blankImsi("310261234567890", 260), "310261000000000");
    // A text too short to have anything past the network part comes back as it is. It is not
    // padded to fifteen digits, and the code -1 does no harm.
    EXPECT_EQ(Info::blankImsi("3102", -1), "3102");
    EXPECT_EQ(Info::blankImsi("", 26), "");
    // The first eight digits, 35693803, stay and the other seven become zeros, so the length of
    // fifteen is kept.
    EXPECT_EQ(Info::blankImei("356938035643809"), "356938030000000");
    EXPECT_EQ(Info::blankImei("3569"), "3569");
}

// ---- SUPL home-platform address rules ----

TEST(EmergencySettingsUtilitiesTest, ConfiguredHostForms) {
    // The four forms, in the order (wildcard, nonConforming): (0,0) (1,0) (0,1) (1,1).
    const struct {
        const char* host;
        // Each flag opens up its own kind of host. "one.two" needs nonConforming, since it does
        // not begin with "e-slp". "e-slp.*.two" needs wildcard. A lone label, an empty text and a
        // host with a space are refused under all four settings.
        bool accepted[4];
    } cases[] = {
        {"e-slp.one.two", {true, true, true, true}},     {"one.two", {false, false, true, true}},
        {"e-slp", {false, false, false, false}},         {"e-slp.*.two", {false, true, false, true}},
        {"e-slp.two", {true, true, true, true}},         {"", {false, false, false, false}},
        {"e-slp.one two", {false, false, false, false}},
    };
    for (const auto& c : cases) {
        int i = 0;
        for (bool nonConforming : {false, true})
            for (bool wildcard : {false, true}) {
                // nonConforming counts 2 and wildcard counts 1, which matches the column order of
                // the table. With wildcard alone the index is 1, the first column where
                // "e-slp.*.two" is accepted.
                const int index = (nonConforming ? 2 : 0) + (wildcard ? 1 : 0);
                EXPECT_EQ(U::validHslpAddressSpecification(c.host, wildcard, nonConforming),
                          c.accepted[index])
                    << c.host << " wildcard " << wildcard << " nonConforming " << nonConforming;
                ++i;
            }
    }
}

TEST(EmergencySettingsUtilitiesTest, ReceivedAddressAgainstTheConfiguredHost) {
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    // Being equal is not enough for a match. "!", ".." and "*.*" equal their configured host and
    // are still refused because they do not have the form of a host, and two empty texts do not
    // match either. The plain comparison also minds case, as the "E-SLP" row shows.
    const struct {
        const char* address;
        const char* configured;
        bool wildcard;
        bool match;
    } cases[] = {
        {"e-slp.one.two", "e-slp.one.two", false, true},
        {"E-SLP.one.two", "e-slp.one.two", false, false},
        {"", "e-slp.one.two", false, false},
        {"", "", false, false},
        {"e-slp.x.two", "e-slp.*.two", true, true},
        {"!", "!", false, false},
        {"..", "..", false, false},
        {"*.*", "*.*", false, false},
        {"e slp", "e-slp", false, false},
        {"e-slp.x", "e-slp.(x", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U::validHslpAddress(c.address, c.configured, c.wildcard), c.match)
            << c.address << " vs " << c.configured;
    EXPECT_TRUE(log.contains("matched invalidSpecification"));
    // The last row's bracket is never closed. Such a pattern has to end as "no match" with a log
    // line; an exception leaving the call would fail the test.
    EXPECT_TRUE(log.contains("SUPL: regex error caught:"));
}

TEST(EmergencySettingsUtilitiesTest, OverlongTextsAreNoMatchBeforeAnyPatternRuns) {
    // The fixed parts "e-slp." and ".net" take 6 + 4 = 10 characters, so the filler is the limit
    // minus 10. With a limit of 253 that is 243 letters, and the text is exactly as long as is
    // still accepted.
    const std::string longest = "e-slp." + std::string(U::kMaxMatchedLength - 10, 'a') + ".net";
    ASSERT_EQ(longest.size(), U::kMaxMatchedLength);
    // The limit itself is inclusive, for the form check as well as for the comparison. Without
    // these two lines a limit that is one too strict would go unnoticed.
    EXPECT_TRUE(U::validHslpAddressSpecification(longest, false, false));
    EXPECT_TRUE(U::validHslpAddress(longest, longest, false));
    // Far longer than any host: refused at once, where the recursive matcher would exhaust its stack.
    const std::string huge = "e-slp." + std::string(200000, 'a') + ".net";
    EXPECT_FALSE(U::validHslpAddressSpecification(huge, true, true));
    EXPECT_FALSE(U::validHslpAddress(huge, "e-slp.*.net", true));
    // This time the configured side is the long one and the address is short, so the length check
    // has to cover both arguments.
    EXPECT_FALSE(U::stringMatch("e-slp.a.net", std::string(300, 'a'), true));
    // Found by fuzzing: an address of 254 characters, none of them a host's, matched the same configured
    // host by plain comparison: the check of the address's form took the overlong text for a valid one.
    const auto bytes = pvtest::bytesFromHex(
        "d8d8d8d8d8d8d8d8d8d8d8d80fd8d8d8d8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff191919191919ffffffffffffffff"
        "ffffffffffff012727272727d927d8d8d8d8d8d8d8d8d8d8d8d8d8d8dfd8e803d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8"
        "d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8"
        "d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d8d7d8d8d8cfd8d8d8d8d8dadadadadadadadadadadadadadadadad8"
        "d8d8d8d8d8d8d8d8d8d803e7ac26");
    // The iterator pair takes the bytes by their count, so a zero byte would not cut the text
    // short as it would with a C string.
    const std::string overlong(bytes.begin(), bytes.end());
    // The sample proves something only while it is exactly one character over the limit. If the
    // limit is ever changed, this stops the test instead of letting it pass for another reason.
    ASSERT_EQ(overlong.size(), U::kMaxMatchedLength + 1);
    EXPECT_FALSE(U::validHslpAddress(overlong, overlong, false));
    // The same boundary with ordinary letters: one more "a" turns the accepted text above into a
    // refused one, so the refusal comes from the length and not from odd bytes.
    EXPECT_FALSE(U::validHslpAddress(longest + "a", longest + "a", false));
}

TEST(EmergencySettingsUtilitiesTest, AConfiguredHostWithWildcardsIsAHostPatternAndNothingElse) {
    pvtest::LogCapture log;
    // Every row runs with wildcards on, where the configured host is read as a pattern. The
    // accepted pieces are host characters, the dot and a star after something it can repeat.
    // "a**b" matches plain "b", since the star allows no occurrence at all. A leading star,
    // brackets, groups and anchors are refused, even where a general regular-expression engine
    // would find a match.
    const struct {
        const char* address;
        const char* configured;
        bool match;
    } cases[] = {
        {"e-slp.x.two", "e-slp.*.two", true},
        {"e-slpXoneYtwo", "e-slp.one.two", true}, // a dot stands for any character
        {"e-slp.a\n.two", "e-slp.*.two", false},  // but a line end
        {"e-slp.aaab.net", "e-slp.a*b.net", true},
        {"e-slp.b.net", "e-slp.a**b.net", true},
        {"e-slp.x.two", "*e-slp.x.two", false},
        {"e-slp.x.two", "e-slp.[x].two", false},
        {"e-slp.x.two", "e-slp.(x|y).two", false},
        {"e-slp.x.two", "^e-slp.x.two$", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(U::validHslpAddress(c.address, c.configured, true), c.match)
            << c.address << " vs " << c.configured;
    // The count is exact, so it checks both sides: the last four rows each log one refusal and the
    // first five log none. It is taken before the calls below, which may add lines of their own.
    EXPECT_EQ(log.count("SUPL: regex error caught:"), 4u) << "each pattern of another form is refused";
    // Found by fuzzing: a configured host of runs of ".**" kept the regular-expression engine's
    // backtracking busy for more than 10 s; refused at once now.
    const auto bytes =
        pvtest::bytesFromHex("65feffffffffffffffff78252e6e1b2e2a2a5c6e651b2e2a2a6e651b2e2a2a5c6e74");
    const std::string host(bytes.begin(), bytes.end());
    // The same text is passed on both sides, yet it must not match: with wildcards on, being equal
    // does not make up for a pattern that is refused.
    EXPECT_FALSE(U::validHslpAddress(host, host, true));
    // Its wildcard form is matched without backtracking.
    const std::string many = "e-slp." + std::string(40, 'a') + ".net";
    std::string stars = "e-slp.";
    // The pattern becomes thirty times "a*" against forty letters "a". A backtracking matcher
    // would try a huge number of ways to share the letters among the stars before giving up.
    for (int i = 0; i < 30; ++i)
        stars += "a*";
    // The failing case is the costly one, because the missing "b" is found out only at the end.
    // The call after it shows that the same run of stars still matches when the ending fits.
    EXPECT_FALSE(U::validHslpAddress(many, stars + "b.net", true));
    EXPECT_TRUE(U::validHslpAddress(many, stars + ".net", true));
}

// ---- the augmented-action configuration ----

namespace {

// Builds nested carrier bundles in one expression. An empty list gives an empty dictionary, which
// matters below: for "Binary" a key with an empty dictionary is not the same as no key.
PVDictionaryRef dict(std::initializer_list<std::pair<const char*, PVTypeRef>> entries) {
    auto d = PVMutableDictionary::create();
    for (const auto& [key, value] : entries)
        d->setValue(key, value);
    return d;
}
PVTypeRef str(const char* s) {
    return PVString::create(s);
}

// The first argument is an empty pair, so the result comes from the operator's dictionary alone.
// The action starts from its defaults, and whatever the dictionary does not mention keeps them.
QJEmergencyActorConfig::AugmentedAction readAction(const PVDictionaryRef& operatorAction) {
    QJEmergencyActorConfig::AugmentedAction action;
    QJEmergencyActorUtilities::readAugmentedActionKeys(QJNameValuePair(), QJNameValuePair(operatorAction),
                                                       action);
    return action;
}

} // namespace

TEST(EmergencyActorConfigTest, ModesFromTheOperatorsAugmentedAction) {
    PlatformScope platform(52);
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    const auto httpsOnly = dict({{"HTTPS", dict({{"URL", str("aml.example.net")}})}});
    const auto s911 = dict({{"HTTPS", dict({{"URL", str("s911.example.net")}})}});
    const auto s911SmsOnly = dict({{"SMS", dict({{"Destination", str("911")}})}});
    // An SMS destination alone does not enable S911, which needs the HTTPS address. AML differs:
    // the paired-device test below reaches the AML mode with nothing but an SMS destination.
    const struct {
        const char* name;
        PVDictionaryRef operatorAction;
        QJEmergencyActorConfig::Mode mode;
    } cases[] = {
        {"nothing", dict({}), QJEmergencyActorConfig::kNone},
        {"AML by HTTPS alone", dict({{"AML", httpsOnly}}), QJEmergencyActorConfig::kAML},
        {"both", dict({{"AML", httpsOnly}, {"Supplemented911", s911}}), QJEmergencyActorConfig::kAML},
        {"S911", dict({{"Supplemented911", s911}}), QJEmergencyActorConfig::kS911},
        {"S911 by SMS only", dict({{"Supplemented911", s911SmsOnly}}), QJEmergencyActorConfig::kNone},
    };
    for (const auto& c : cases) {
        // A new object for each row keeps the mode of one row from showing up in the next.
        // Settings for instance 0 take effect at once, since that is the active instance from the
        // start.
        QJEmergencyActorConfig config;
        config.updateEmergencySettings(0, readAction(c.operatorAction));
        EXPECT_EQ(config.mode(), c.mode) << c.name;
    }
    // Written for the row "both": AML wins when the two are configured together, and S911 is
    // dropped with this line.
    EXPECT_TRUE(log.contains("#ActorCfg multiple modes is currently unsupported, ignoring S911 enablement"));

    const auto action = readAction(dict({{"AML", httpsOnly}}));
    // The bundle holds a bare host name and the reader puts the scheme in front of it.
    EXPECT_EQ(action.aml.httpsAddress, "https://aml.example.net");

    // A binary SMS without a port: binary, port 0.
    const auto binary = readAction(
        dict({{"AML", dict({{"SMS", dict({{"Destination", str("112")}, {"Binary", dict({})}})}})}}));
    EXPECT_EQ(binary.aml.smsAddress, "112");
    EXPECT_TRUE(binary.aml.sendBinarySms);
    EXPECT_EQ(binary.aml.smsDestinationPort, 0u);
}

// A destination port is an unsigned 32-bit number: anything else in the carrier's bundle is refused with a
// line and the port stays as it was, never wrapped into another port.
TEST(EmergencyActorConfigTest, ABinaryPortOutsideItsRangeIsRefused) {
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    // The wrong values are picked by what a cast to 32 bits would make of them. -1 would become
    // 4294967295, the largest valid port, and 4294967296 + 2948 would become 2948, the very port
    // of the first row. Neither would look wrong afterwards.
    const struct {
        const char* name;
        PVTypeRef port;
        uint32_t expected;
        bool refused;
    } cases[] = {
        {"a port", PVNumber::createSInt64(2948), 2948u, false},
        {"the largest", PVNumber::createSInt64(4294967295LL), 4294967295u, false},
        {"negative", PVNumber::createSInt64(-1), 0u, true},
        {"too large", PVNumber::createSInt64(4294967296LL + 2948), 0u, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the refusal logged for "negative" would still be there for "too large", and
        // that row would pass even if it logged nothing.
        log.clear();
        const auto action = readAction(
            dict({{"AML", dict({{"SMS", dict({{"Destination", str("112")},
                                              {"Binary", dict({{"DestinationPort", c.port}})}})}})}}));
        // Refusing the port does not undo the binary form: the message stays binary, with port 0.
        EXPECT_TRUE(action.aml.sendBinarySms);
        EXPECT_EQ(action.aml.smsDestinationPort, c.expected);
        EXPECT_EQ(log.contains("#Actor DestinationPort refused"), c.refused);
    }
}

TEST(EmergencyActorConfigTest, UserToggleAndActiveInstance) {
    PlatformScope platform(52); // no second instance
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    QJEmergencyActorConfig config;
    const auto s911 =
        readAction(dict({{"Supplemented911", dict({{"HTTPS", dict({{"URL", str("s911.example.net")}})}})}}));
    // A new configuration has S911 allowed by the user, so switching it off is already a change.
    // The return value says whether the call changed anything.
    EXPECT_TRUE(config.updateUserToggleS911(false));
    // True although the mode stays kNone: the settings are stored even while the user's toggle
    // holds S911 back.
    EXPECT_TRUE(config.updateEmergencySettings(0, s911));
    EXPECT_EQ(config.mode(), QJEmergencyActorConfig::kNone);
    EXPECT_FALSE(config.updateEmergencySettings(0, s911)); // unchanged
    // Nothing is supplied again here. The mode is worked out anew from the stored settings, which
    // is why they had to be kept while the toggle was off.
    EXPECT_TRUE(config.updateUserToggleS911(true));
    EXPECT_EQ(config.mode(), QJEmergencyActorConfig::kS911);
    EXPECT_FALSE(config.updateUserToggleS911(true));

    // Neither call is a change: 255 names no instance and 0 is already active. The mode must
    // survive both.
    EXPECT_FALSE(config.updateEmergencySim(255));
    EXPECT_FALSE(config.updateEmergencySim(0));
    EXPECT_EQ(config.mode(), QJEmergencyActorConfig::kS911);
    // This platform has one instance, so settings for instance 1 are refused with a log line, and
    // making it the active one is refused as well. The active instance stays 0.
    EXPECT_FALSE(config.updateEmergencySettings(1, s911));
    EXPECT_TRUE(log.contains("#ActorCfg ignoring emergency settings for unexpected inst 1"));
    EXPECT_FALSE(config.updateEmergencySim(1));
    EXPECT_EQ(config.activeInstance(), 0u);
}

TEST(EmergencyActorConfigTest, SecondInstanceOnAPairedDevice) {
    PlatformScope platform(108);
    QJEmergencyActorConfig config;
    const auto aml = readAction(dict({{"AML", dict({{"SMS", dict({{"Destination", str("112")}})}})}}));
    EXPECT_TRUE(config.updateEmergencySettings(1, aml));
    EXPECT_EQ(config.mode(), QJEmergencyActorConfig::kNone); // stored, not yet active
    // Changing the active instance applies what was stored for it earlier, so settings and
    // instance may arrive in either order.
    EXPECT_TRUE(config.updateEmergencySim(1));
    EXPECT_EQ(config.mode(), QJEmergencyActorConfig::kAML);
    EXPECT_EQ(config.getAmlConfig().smsAddress, "112");
}

TEST(EmergencySettingsUtilitiesTest, RandomAddressesNeverCrashOrMatchWhatTheyShouldNot) {
    // The fixed seed gives the same 3000 pairs on each run, so a failure can be repeated.
    std::mt19937 random(120);
    // Pattern characters are mixed with the letters of "e-slp", so the random texts include broken
    // groups, stray stars and pieces that look like a host.
    const std::string alphabet = "e-slp.*_()[]{}+?^$|\\ :aZ09";
    for (int i = 0; i < 3000; ++i) {
        std::string address, configured;
        // Lengths run from 0 to 39, so empty texts turn up on either side.
        const size_t a = random() % 40, c = random() % 40;
        for (size_t k = 0; k < a; ++k)
            address += alphabet[random() % alphabet.size()];
        for (size_t k = 0; k < c; ++k)
            configured += alphabet[random() % alphabet.size()];
        const bool wildcard = random() & 1;
        // The result is not looked at; the call only has to return for any input.
        U::validHslpAddressSpecification(configured, wildcard, random() & 1);
        const bool match = U::validHslpAddress(address, configured, wildcard);
        // As a pattern the configured host may match the empty text ("e*"); a plain comparison never does.
        if (!wildcard) {
            // A plain match is allowed only between equal, non-empty texts. With wildcards on, the
            // loop checks just that the call comes back.
            EXPECT_FALSE(match && (address != configured || address.empty()))
                << address << " vs " << configured;
        }
    }
}

}  // namespace qj_emergency_types_tests
