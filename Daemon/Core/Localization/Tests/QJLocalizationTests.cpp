/*
 * Runs QJLocalization against bundles written into a temporary root, with the language list set
 * through the real preference calls. A language change is played in three steps: set the list,
 * post the notification, drain the queues so that the reload has finished before the next lookup.
 * Several failures all answer null, so the tests also check the captured log to tell which path
 * was taken.
 */
#include "Daemon/Core/Localization/QJLocalization.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Builds the string from the data's own length, so the bytes need no terminating zero.
std::string plist(const PVDictionaryRef& dictionary) {
    PVDataRef data = PVPropertyListCreateData(dictionary, kPVPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

// Lets a null answer show up as a readable mismatch instead of being dereferenced.
std::string text(const PVStringRef& value) {
    return value ? value->str() : std::string("<none>");
}

// Gives each test a framework bundle with an English and a French table. Both hold the same key
// with different texts, so the answer reveals which localization was loaded.
class QJLocalizationTests : public ::testing::Test {
protected:
    void SetUp() override {
        PVLogSetShowPrivate(true);
        framework = "System/Library/Frameworks/Ubiqor.framework";
        root.writeFile(framework + "/Info.plist", plist(PVDictionary::create({})));
        root.writeFile(framework + "/en.lproj/vantaged.strings",
                       plist(PVDictionary::create({{"ALLOW", PVString::create("Allow")}})));
        root.writeFile(framework + "/fr.lproj/vantaged.strings",
                       plist(PVDictionary::create({{"ALLOW", PVString::create("Autoriser")}})));
    }
    void TearDown() override {
        // Lets pending reloads finish while the temporary root and the log capture, members of the
        // fixture, still exist.
        pvtest::drain();
        // Undoes the switch made in SetUp, so that it does not carry over into later tests.
        PVLogSetShowPrivate(false);
    }
    void setLanguages(std::vector<PVTypeRef> languages) {
        // ASSERT_TRUE needs a function returning void and leaves only this helper, not the calling
        // test.
        ASSERT_TRUE(PVPreferences::setValue("VeltrixLanguages", PVArray::create(std::move(languages)),
                                            ".GlobalPreferences", "mobile"));
    }

    pvtest::TemporaryRoot root;
    // Captures from debug level up, because the "language changed - refreshing" line is logged at
    // that level.
    pvtest::LogCapture log{pvtest::LogFilter{"com.veltrix.vantaged.Legacy"}, kPVLogTypeDebug};
    std::string framework;
};

TEST_F(QJLocalizationTests, WithoutALanguageListEnglishIsUsed) {
    // No language list has been set in this test, and the constructor loads the table at once, so
    // the fault is already logged when it returns.
    QJLocalization localization(root.path(framework));
    EXPECT_TRUE(log.contains("could not get veltrix languages array, assuming english"));
    EXPECT_EQ(text(localization.copyString(PVString::create("ALLOW"))), "Allow");
    EXPECT_EQ(localization.copyString(PVString::create("MISSING")), nullptr);
    EXPECT_TRUE(log.contains("no corresponding string for MISSING"));
}

TEST_F(QJLocalizationTests, ALanguageChangeReloadsTheStrings) {
    // "de" has no directory here and is passed over; "en-GB" has no exact match either and is cut
    // to "en".
    setLanguages({PVString::create("de"), PVString::create("en-GB")});
    QJLocalization localization(root.path(framework));
    EXPECT_EQ(text(localization.copyString(PVString::create("ALLOW"))), "Allow");

    // "fr-CA" will select "fr", but setting the preference alone leaves the loaded table in place.
    setLanguages({PVString::create("fr-CA")});
    EXPECT_EQ(text(localization.copyString(PVString::create("ALLOW"))), "Allow"); // until the notification
    PVNotify::post(QJLocalization::kLanguageChangedNotification);
    // The reload runs on the object's own queue; without the drain the next lookup could still see
    // the old table.
    pvtest::drain();
    EXPECT_TRUE(log.contains("language changed - refreshing"));
    EXPECT_EQ(text(localization.copyString(PVString::create("ALLOW"))), "Autoriser");

    setLanguages({PVString::create("ja")}); // no such localization: the English one
    PVNotify::post(QJLocalization::kLanguageChangedNotification);
    pvtest::drain();
    EXPECT_EQ(text(localization.copyString(PVString::create("ALLOW"))), "Allow");

    // Without an English one either: no strings until the next change.
    std::filesystem::remove_all(root.path(framework + "/en.lproj"));
    // Removing the directory does not touch the table in memory. The reload does: only "fr" is
    // left, "ja" does not match it, and the null result replaces the English strings.
    PVNotify::post(QJLocalization::kLanguageChangedNotification);
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning no localizations for preferred languages"));
    EXPECT_EQ(localization.copyString(PVString::create("ALLOW")), nullptr);
}

TEST_F(QJLocalizationTests, PreferredLocalizationsBestFirst) {
    const std::vector<std::string> available = {"de", "en", "en-GB", "fr"};
    // "en_GB" matches "en-GB" despite the underscore, then "en" by language. "fr" matches both
    // exactly and by language, yet is listed once.
    EXPECT_EQ(QJLocalization::preferredLocalizations(available, {"en_GB", "fr"}),
              (std::vector<std::string>{"en-GB", "en", "fr"}));
    EXPECT_EQ(QJLocalization::preferredLocalizations(available, {"pt-BR"}), std::vector<std::string>{"en"})
        << "none matches: the English one";
    // With no "en" among the localizations there is nothing to fall back to, and the result is
    // empty.
    EXPECT_EQ(QJLocalization::preferredLocalizations({"de", "fr"}, {"pt-BR"}), std::vector<std::string>{});
}

TEST_F(QJLocalizationTests, ClientBundleValuesComeFromItsTableOrItsInfoDictionary) {
    QJLocalization localization(root.path(framework));
    // The app has no ".lproj" directory at first, so its table is null and values come from
    // Info.plist. The number is there to reach the branch for values that are not strings.
    root.writeFile("Applications/Maps.app/Info.plist",
                   plist(PVDictionary::create({{"UsageDescription", PVString::create("Plain text")},
                                               {"Number", PVNumber::createSInt32(4)}})));
    auto app = PVBundle::create(root.path("Applications/Maps.app"));
    // Drops what the constructor logged, so the checks below see only messages from the client
    // lookups.
    log.clear();
    EXPECT_EQ(text(localization.copyStringFromBundle(app, PVString::create("UsageDescription"))),
              "Plain text");
    EXPECT_TRUE(log.contains("#Warning issue retrieving localized strings for bundle"));
    EXPECT_EQ(localization.copyStringFromBundle(app, PVString::create("Number")), nullptr);
    EXPECT_TRUE(log.contains("key Number does not contain a string value"));
    EXPECT_EQ(localization.copyStringFromBundle(app, PVString::create("Missing")), nullptr);
    EXPECT_EQ(localization.copyStringFromBundle(nullptr, PVString::create("Missing")), nullptr);

    // The same bundle object is used again: its table is read on each call, so the new file counts
    // at once and wins over the Info.plist text.
    root.writeFile("Applications/Maps.app/en.lproj/InfoPlist.strings",
                   plist(PVDictionary::create({{"UsageDescription", PVString::create("Localized text")}})));
    EXPECT_EQ(text(localization.copyStringFromBundle(app, PVString::create("UsageDescription"))),
              "Localized text");
}

// The shared object answers the table the daemon ships, the one its prompts show. It lives as long as the
// process and hears every language change, another test's too, so the test announces its own language first.
TEST_F(QJLocalizationTests, TheSharedObjectAnswersTheShippedTable) {
    QJLocalization& shared = QJLocalization::instance();
    setLanguages({PVString::create("en")});
    PVNotify::post(QJLocalization::kLanguageChangedNotification);
    pvtest::drain();
    // The fixture's tables have no DONT_ALLOW, so this text cannot come from them. The expected
    // apostrophe is U+2019, and a plain one would not match.
    EXPECT_EQ(text(shared.copyString(PVString::create("DONT_ALLOW"))), "Don\u2019t Allow");
}

TEST_F(QJLocalizationTests, ABrokenTableGivesNoStrings) {
    // Overwrites the English table with key = value text, which is neither XML nor a binary
    // property list. The file exists and is a regular one, so loading gets as far as the parser.
    root.writeFile(framework + "/en.lproj/vantaged.strings", "\"ALLOW\" = \"Allow\";");
    QJLocalization localization(root.path(framework));
    // The expected text stops before the parser's own description, so its wording is not fixed
    // here.
    EXPECT_TRUE(log.contains("could not deserialize data from URL for en, error, "));
    EXPECT_EQ(localization.copyString(PVString::create("ALLOW")), nullptr);
}

} // namespace
