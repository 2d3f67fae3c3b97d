/*
 * Checks that QJCopyCanonicalUuidString yields upper-case text just for the hyphenated form, and
 * that QJUuidStringsEqual ignores case but calls two strings that do not parse unequal, even when
 * they are identical.
 */
#include "Daemon/Core/Utilities/QJUuidStrings.h"

#include <gtest/gtest.h>

namespace {

TEST(UuidStringsTest, CanonicalTextIsUpperCaseAndOnlyForTheHyphenatedForm) {
    struct Case {
        const char* text;
        const char* canonical; // null: does not parse
    } cases[] = {
        {"e2c56db5-dffb-48d2-b060-d0f5a71096e0", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"},
        {"E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"},
        {"E2C56DB5DFFB48D2B060D0F5A71096E0", nullptr},
        {"{E2C56DB5-DFFB-48D2-B060-D0F5A71096E0}", nullptr},
        {"E2C56DB5-DFFB-48D2-B060-D0F5A71096E", nullptr},
        {"G2C56DB5-DFFB-48D2-B060-D0F5A71096E0", nullptr},
        {"E2C56DB5-DFFB-48D2-B060_D0F5A71096E0", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto canonical = QJCopyCanonicalUuidString(c.text);
        // A mismatch ends the test here, so the dereference below runs only when a value is
        // present.
        ASSERT_EQ(c.canonical != nullptr, canonical.has_value());
        if (c.canonical)
            EXPECT_EQ(c.canonical, *canonical);
    }
}

TEST(UuidStringsTest, EqualityIgnoresCaseAndNeedsBothToParse) {
    EXPECT_TRUE(QJUuidStringsEqual("e2c56db5-dffb-48d2-b060-d0f5a71096e0", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"));
    EXPECT_FALSE(QJUuidStringsEqual("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E1"));
    // Identical text is not enough: neither side parses, so a plain string comparison would give
    // the wrong answer here.
    EXPECT_FALSE(QJUuidStringsEqual("not a uuid", "not a uuid"));
    EXPECT_FALSE(QJUuidStringsEqual("", ""));
}

} // namespace
