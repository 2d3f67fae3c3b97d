/*
 * Checks that a motion setting read through QJMotionDefaultsWrite gives either the stored value or
 * the caller's default, and that each construction reports the outcome in the log. The read
 * happens in the constructor, so a test first fills a settings object, then constructs one reader
 * per key, and last searches the captured lines. Three tests use a fake settings object. The
 * fourth goes through the daemon settings singleton, where the conversions between numbers,
 * booleans and text are pinned down.
 */
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Settings/QJMotionSettingsProvider.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

TEST(QJMotionDefaultsWriteTests, ReadsTypedValuesAndLogsThem) {
    QJFakeMotionSettings settings;
    settings.put("B", true);
    settings.put("I", int64_t(-5));
    // Above the int maximum of 2147483647 but within 32 unsigned bits, so a read that went through
    // int on its way to unsigned would not give this value back.
    settings.put("U", int64_t(4000000000));
    settings.put("Neg", int64_t(-1));
    settings.put("D", 1000000.0);
    settings.put("S", std::string());
    settings.put("Wrong", std::string("text"));
    // Opened before the first reader is made, because the lines are written during construction.
    pvtest::LogCapture log({}, kPVLogTypeInfo);

    QJMotionDefaultsWrite<bool> b(&settings, "B", false);
    EXPECT_TRUE(b.set && b.value);
    QJMotionDefaultsWrite<int> i(&settings, "I", 3);
    EXPECT_TRUE(i.set);
    EXPECT_EQ(i.value, -5);
    QJMotionDefaultsWrite<unsigned int> u(&settings, "U", 1);
    EXPECT_TRUE(u.set);
    EXPECT_EQ(u.value, 4000000000u);
    QJMotionDefaultsWrite<unsigned int> neg(&settings, "Neg", 9); // out of range: not set
    EXPECT_FALSE(neg.set);
    EXPECT_EQ(neg.value, 9u);
    QJMotionDefaultsWrite<double> d(&settings, "D", 0.5);
    EXPECT_EQ(d.value, 1e6);
    // The same key as the int read above. The reader's type decides the conversion, so the stored
    // integer -5 arrives as -5.0f.
    QJMotionDefaultsWrite<float> f(&settings, "I", 0.5f);
    EXPECT_EQ(f.value, -5.0f);
    // A stored empty string counts as set. The default must not take its place.
    QJMotionDefaultsWrite<std::string> s(&settings, "S", "dflt");
    EXPECT_TRUE(s.set);
    EXPECT_EQ(s.value, "");
    // Text under a key that is read as a number is refused: set stays false and the default 7 is
    // kept.
    QJMotionDefaultsWrite<long long> wrong(&settings, "Wrong", 7);
    EXPECT_FALSE(wrong.set);
    EXPECT_EQ(wrong.value, 7);
    QJMotionDefaultsWrite<std::string> missing(&settings, "Missing", "dflt");
    EXPECT_FALSE(missing.set);

    // A value found in the settings is expected at the default log type, a fallback to the default
    // value at the info type, as the line for Missing shows. The double 1000000.0 is printed as
    // 1e+06.
    EXPECT_TRUE(log.contains("motion default,B,set,1,value,1", {.type = kPVLogTypeDefault}));
    EXPECT_TRUE(log.contains("motion default,D,set,1,value,1e+06"));
    EXPECT_TRUE(log.contains("motion default,S,set,1,value,"));
    EXPECT_TRUE(log.contains("motion default,Missing,set,0,value,dflt", {.type = kPVLogTypeInfo}));
}

// Readers of the legacy log match each line by the constructor's signature, whichever helper writes it.
TEST(QJMotionDefaultsWriteTests, LegacyLinesCarryTheConstructorsSignature) {
    QJFakeMotionSettings settings;
    // The one key that is stored. Its line must show set,1 and the stored 4 instead of the default
    // 1, while the other six keys show set,0 and their defaults.
    settings.put("Set", int64_t(4));
    QJLegacyLineCapture legacy;
    // Unnamed temporaries are enough here, since the constructor writes the line and nothing reads
    // the object afterwards.
    QJMotionDefaultsWrite<bool>(&settings, "KB", false);
    QJMotionDefaultsWrite<int>(&settings, "Set", 1);
    QJMotionDefaultsWrite<unsigned int>(&settings, "KU", 1u);
    QJMotionDefaultsWrite<long long>(&settings, "KL", 1);
    QJMotionDefaultsWrite<float>(&settings, "KF", 0.5f);
    QJMotionDefaultsWrite<double>(&settings, "KD", 0.01);
    QJMotionDefaultsWrite<std::string>(&settings, "KS", "x");
    const struct {
        const char* line;
        const char* type;
        int level;
    } cases[] = {
        {"motion default,KB,set,0,value,0\n", "bool", 2},
        {"motion default,Set,set,1,value,4\n", "int", 2},
        {"motion default,KU,set,0,value,1\n", "unsigned int", 2},
        {"motion default,KL,set,0,value,1\n", "long long", 2},
        {"motion default,KF,set,0,value,0.5\n", "float", 2},
        {"motion default,KD,set,0,value,0.01\n", "double", 2},
        {"motion default,KS,set,0,value,x\n", "std::string", 2},
    };
    for (const auto& c : cases) {
        const auto signatures = legacy.signaturesOf(c.line);
        // Stops the test before signatures[0] could index an empty list, and also requires that
        // the line was written exactly once.
        ASSERT_EQ(signatures.size(), 1u) << c.line;
        // The expected text names no settings parameter although the constructor called above
        // takes one. For int it is "QJMotionDefaultsWrite<int>::QJMotionDefaultsWrite(const char
        // *, const T &) [T = int]".
        EXPECT_EQ(signatures[0], std::string("QJMotionDefaultsWrite<") + c.type +
                                     ">::QJMotionDefaultsWrite(const char *, const T &) [T = " + c.type + "]")
            << c.line;
        EXPECT_EQ(legacy.levelOf(c.line), c.level) << c.line;
    }
}

TEST(QJMotionDefaultsWriteTests, ObsoleteSettingsAreCleared) {
    QJFakeMotionSettings settings;
    settings.put("MslEnable", true);
    settings.put("MslFile", std::string("x"));
    // A pinned key cannot be cleared, which leads to the failure line checked below.
    settings.pin("MslFile");
    pvtest::LogCapture log;
    QJObsoleteMotionDefaultsWrite(&settings, "MslEnable");
    QJObsoleteMotionDefaultsWrite(&settings, "MslFile");
    // This key was never stored, so it must leave no line at all.
    QJObsoleteMotionDefaultsWrite(&settings, "MslFlushTimeout");
    EXPECT_FALSE(settings.contains("MslEnable"));
    EXPECT_TRUE(log.contains("Legacy motion setting found 'MslEnable'. Clearing."));
    EXPECT_TRUE(log.contains("Failed to clear legacy motion setting: 'MslFile'. Stale profile?"));
    EXPECT_FALSE(log.contains("MslFlushTimeout"));
}

// Through the daemon's own settings, as the motion thread reads them: what the typed reads refuse keeps
// the default (a 64-bit integer a double cannot hold exactly included), and each construction reads again.
TEST(QJMotionDefaultsWriteTests, TheDaemonSettingsValuesAsEachTypeReadsThem) {
    // Declared first, so that it is in place before the settings are synchronized and is destroyed
    // after the other locals.
    pvtest::TemporaryRoot root;
    auto daemon = QJDaemonSettings::instance();
    daemon->synchronize();
    daemon->set("Fraction", 2.5);
    // 2^53 + 1 is the first positive integer a double cannot hold; it would round to 2^53. The
    // double and float reads must therefore refuse it, while the long long read returns it
    // unchanged.
    daemon->set("Huge", (long long)((1LL << 53) + 1));
    daemon->set("Negative", -1);
    daemon->set("Flag", true);
    daemon->set("Count", 7);
    daemon->set("Text", std::string("on"));
    const auto settings = QJMakeMotionSettings(true);
    pvtest::LogCapture log({}, kPVLogTypeInfo);

    // 2.5 has a fractional part, so the int read refuses it and does not cut it down to 2.
    QJMotionDefaultsWrite<int> fraction(settings.get(), "Fraction", 3);
    EXPECT_FALSE(fraction.set);
    EXPECT_EQ(fraction.value, 3);
    QJMotionDefaultsWrite<double> huge(settings.get(), "Huge", 0.5);
    EXPECT_FALSE(huge.set);
    EXPECT_EQ(huge.value, 0.5);
    QJMotionDefaultsWrite<float> hugeFloat(settings.get(), "Huge", 0.5f);
    EXPECT_FALSE(hugeFloat.set);
    EXPECT_EQ(hugeFloat.value, 0.5f);
    QJMotionDefaultsWrite<long long> hugeInteger(settings.get(), "Huge", 0);
    EXPECT_TRUE(hugeInteger.set);
    EXPECT_EQ(hugeInteger.value, (1LL << 53) + 1);
    QJMotionDefaultsWrite<unsigned int> negative(settings.get(), "Negative", 9u);
    EXPECT_FALSE(negative.set);
    EXPECT_EQ(negative.value, 9u);
    QJMotionDefaultsWrite<bool> count(settings.get(), "Count", false); // a number is a boolean
    EXPECT_TRUE(count.set && count.value);
    QJMotionDefaultsWrite<int> flag(settings.get(), "Flag", 5); // and a boolean a number
    EXPECT_TRUE(flag.set);
    EXPECT_EQ(flag.value, 1);
    // The text "on" is not taken as a boolean, so neither set nor value becomes true.
    QJMotionDefaultsWrite<bool> text(settings.get(), "Text", false);
    EXPECT_FALSE(text.set || text.value);
    QJMotionDefaultsWrite<std::string> number(settings.get(), "Count", "x");
    EXPECT_FALSE(number.set);
    EXPECT_EQ(number.value, "x");
    // The key that the int read refused above is accepted here: a refusal belongs to the reader's
    // type and is not remembered for the key.
    QJMotionDefaultsWrite<double> fractionDouble(settings.get(), "Fraction", 0);
    EXPECT_TRUE(fractionDouble.set);
    EXPECT_EQ(fractionDouble.value, 2.5);

    // The settings object was made before this change and still has to show it, so it must not
    // serve the 7 it returned earlier.
    daemon->set("Count", 8);
    QJMotionDefaultsWrite<int> again(settings.get(), "Count", 0);
    EXPECT_EQ(again.value, 8);

    EXPECT_TRUE(log.contains("motion default,Huge,set,0,value,0.5", {.type = kPVLogTypeInfo}));
    EXPECT_TRUE(log.contains("motion default,Fraction,set,1,value,2.5", {.type = kPVLogTypeDefault}));
    EXPECT_TRUE(log.contains("motion default,Count,set,1,value,8"));
}
