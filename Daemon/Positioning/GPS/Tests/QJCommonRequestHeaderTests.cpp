// The stored upload request's leading bytes: the locale rule on its inputs, and the header as the
// daemon builds it from the user's languages and the device profile.
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// The header's three counted strings, after checking its version; empty when it is malformed.
std::vector<std::string> strings(const std::vector<uint8_t>& header) {
    if (header.size() < 2 || header[0] != 0 || header[1] != 1)
        return {};
    std::vector<std::string> out;
    size_t at = 2;
    while (at + 2 <= header.size()) {
        const size_t length = size_t(header[at]) << 8 | header[at + 1];
        at += 2;
        if (at + length > header.size())
            return {};
        out.emplace_back(reinterpret_cast<const char*>(header.data()) + at, length);
        at += length;
    }
    return at == header.size() ? out : std::vector<std::string>{};
}

void setLanguages(std::vector<PVTypeRef> languages) {
    ASSERT_TRUE(PVPreferences::setValue("VeltrixLanguages", PVArray::create(std::move(languages)),
                                        ".GlobalPreferences", "mobile"));
}

PVDictionaryRef profileWithVersion(const char* version, const char* build) {
    return PVDictionary::create(
        {{"SystemVersion", PVDictionary::create({{"ProductVersion", PVString::create(version)},
                                                 {"ProductBuildVersion", PVString::create(build)}})}});
}

} // namespace

TEST(QJCommonRequestHeaderTest, TheLocaleIsTheFirstLanguageWithTheLocalesCountry) {
    struct Case {
        std::optional<std::string> language;
        std::string locale;
        std::string expected;
    };
    const Case cases[] = {
        {"fr", "de_CH", "fr_CH"},         {"fr-CA", "de", "fr-CA"}, // no country code: the language alone
        {std::nullopt, "de_CH", "de_CH"}, // no preferred language: the locale's identifier
        {"", "de_CH", "de_CH"},           {"sr", "sr_Latn_RS", "sr_RS"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QJCommonPreferredLocaleIdentifier(c.language, c.locale), c.expected)
            << c.language.value_or("<none>") << " / " << c.locale;
}

TEST(QJCommonRequestHeaderTest, TheHeaderFollowsTheLanguagesAndReadsTheOsVersionOnce) {
    pvtest::TemporaryRoot root;
    pvtest::writeDeviceProfile(root, profileWithVersion("9.1", "21R5"));
    EXPECT_EQ(QJCommonOsVersionString(), "9.1.21R5");
    setLanguages({PVString::create("fr"), PVString::create("de")});

    std::vector<std::string> first = strings(QJCommonRequestHeader());
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].substr(0, 2), "fr");
    EXPECT_TRUE(first[0].size() == 2 || first[0][2] == '_') << first[0];
    EXPECT_EQ(first[0], QJCommonPreferredLocaleIdentifier());
    EXPECT_EQ(first[1], "com.veltrix.vantaged");
    EXPECT_EQ(first[2], "9.1.21R5");

    // A new language reaches the next header; a new OS version does not.
    setLanguages({PVString::create("it")});
    pvtest::writeDeviceProfile(root, profileWithVersion("10.0", "22A1"));
    EXPECT_EQ(QJCommonOsVersionString(), "10.0.22A1");
    std::vector<std::string> next = strings(QJCommonRequestHeader());
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0].substr(0, 2), "it");
    EXPECT_EQ(next[2], "9.1.21R5");
}
