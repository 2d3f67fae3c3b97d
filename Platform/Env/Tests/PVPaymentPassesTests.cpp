// The payment-pass usage service's scripted reports: which entries of the device profile are played.
#include "Platform/Env/PVPaymentPasses.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

PVDictionaryRef script(std::vector<PVTypeRef> entries) {
    return PVDictionary::create({{"Reports", PVArray::create(std::move(entries))}});
}

PVDictionaryRef entry(PVDictionary::Map values) {
    return PVDictionary::create(std::move(values));
}

} // namespace

TEST(PaymentPassesScript, PaymentsAndPassUsesAreReadWithTheirFields) {
    auto information = entry({{"placeIdentifier", PVNumber::createUInt64(42)}});
    auto reports = PVPaymentPasses::readScriptedReports(script({
        entry({{"Kind", PVString::create("Payment")}, {"After", PVNumber::createDouble(2.5)},
               {"PassIdentifier", PVString::create("pass-1")}, {"TransactionIdentifier", PVString::create("t-1")},
               {"Information", information}}),
        entry({{"Kind", PVString::create("Pass")}, {"PassTypeIdentifier", PVString::create("pass.type")},
               {"Source", PVNumber::createSInt32(2)}}),
    }));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].payment);
    EXPECT_EQ(reports[0].after, 2.5);
    EXPECT_EQ(reports[0].identifier, "pass-1");
    EXPECT_EQ(reports[0].transaction, "t-1");
    EXPECT_EQ(reports[0].information, information);
    EXPECT_FALSE(reports[1].payment);
    EXPECT_EQ(reports[1].after, 0);
    EXPECT_EQ(reports[1].identifier, "pass.type");
    EXPECT_EQ(reports[1].source, 2);
    ASSERT_NE(reports[1].information, nullptr) << "an empty dictionary without one";
    EXPECT_EQ(reports[1].information->count(), 0u);
}

TEST(PaymentPassesScript, EntriesOfAnotherShapeAreSkippedWithTheirIndex) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        PVTypeRef entry;
    } cases[] = {
        {"not a dictionary", PVString::create("Pass")},
        {"no kind", entry({{"PassTypeIdentifier", PVString::create("x")}})},
        {"another kind", entry({{"Kind", PVString::create("Refund")}})},
        {"negative delay", entry({{"Kind", PVString::create("Pass")}, {"After", PVNumber::createDouble(-1)}})},
        {"delay not a number", entry({{"Kind", PVString::create("Pass")}, {"After", PVNumber::createDouble(nan)}})},
        {"delay over a day", entry({{"Kind", PVString::create("Pass")}, {"After", PVNumber::createDouble(86401)}})},
        {"source beyond 32 bits",
         entry({{"Kind", PVString::create("Pass")}, {"Source", PVNumber::createSInt64(int64_t(1) << 40)}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> refused;
        auto reports = PVPaymentPasses::readScriptedReports(
            script({c.entry, entry({{"Kind", PVString::create("Pass")}})}), &refused);
        ASSERT_EQ(reports.size(), 1u) << "the good entry after it is kept";
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].rfind("0: ", 0), 0u) << refused[0];
    }
}

TEST(PaymentPassesScript, NoScriptAndTooManyEntries) {
    EXPECT_TRUE(PVPaymentPasses::readScriptedReports(nullptr).empty());
    EXPECT_TRUE(PVPaymentPasses::readScriptedReports(entry({{"Reports", PVString::create("x")}})).empty());
    std::vector<PVTypeRef> many(PVPaymentPasses::kMaxScriptedReports + 10, entry({{"Kind", PVString::create("Pass")}}));
    EXPECT_EQ(PVPaymentPasses::readScriptedReports(script(many)).size(), PVPaymentPasses::kMaxScriptedReports);
}
