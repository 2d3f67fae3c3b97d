// The payment-pass usage service's scripted reports: which entries of the device profile are played.
#include "Platform/Env/PVPaymentPasses.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

// Wraps the entries as the reader expects them, in an array under "Reports".
PVDictionaryRef script(std::vector<PVTypeRef> entries) {
    return PVDictionary::create({{"Reports", PVArray::create(std::move(entries))}});
}

PVDictionaryRef entry(PVDictionary::Map values) {
    return PVDictionary::create(std::move(values));
}

} // namespace

// The first entry fills in the fields of a payment; the second leaves out "After" and
// "Information" to show their defaults.
TEST(PaymentPassesScript, PaymentsAndPassUsesAreReadWithTheirFields) {
    auto information = entry({{"placeIdentifier", PVNumber::createUInt64(42)}});
    auto reports = PVPaymentPasses::readScriptedReports(script({
        entry({{"Kind", PVString::create("Payment")}, {"After", PVNumber::createDouble(2.5)},
               {"PassIdentifier", PVString::create("pass-1")}, {"TransactionIdentifier", PVString::create("t-1")},
               {"Information", information}}),
        entry({{"Kind", PVString::create("Pass")}, {"PassTypeIdentifier", PVString::create("pass.type")},
               {"Source", PVNumber::createSInt32(2)}}),
    }));
    // ASSERT rather than EXPECT, since the lines below index both reports and would read past the
    // end of a shorter vector.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].payment);
    // 2.5 has an exact binary form, so plain equality is enough.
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
    // NaN compares false with both ends of a range, so a reader that only compared would let it
    // through.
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
    // Each bad entry stands before a good one that has just its "Kind". This shows that a refusal
    // doesn't end the reading, and that "Kind" alone is enough for a pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> refused;
        auto reports = PVPaymentPasses::readScriptedReports(
            script({c.entry, entry({{"Kind", PVString::create("Pass")}})}), &refused);
        ASSERT_EQ(reports.size(), 1u) << "the good entry after it is kept";
        ASSERT_EQ(refused.size(), 1u);
        // rfind with position 0 can only match at the start, so this tests for the prefix "0: ",
        // the bad entry's index, and leaves the reason's wording free.
        EXPECT_EQ(refused[0].rfind("0: ", 0), 0u) << refused[0];
    }
}

// A null script and a "Reports" that is no array both read as empty. Ten entries more than the
// bound are cut to the bound.
TEST(PaymentPassesScript, NoScriptAndTooManyEntries) {
    EXPECT_TRUE(PVPaymentPasses::readScriptedReports(nullptr).empty());
    EXPECT_TRUE(PVPaymentPasses::readScriptedReports(entry({{"Reports", PVString::create("x")}})).empty());
    std::vector<PVTypeRef> many(PVPaymentPasses::kMaxScriptedReports + 10, entry({{"Kind", PVString::create("Pass")}}));
    EXPECT_EQ(PVPaymentPasses::readScriptedReports(script(many)).size(), PVPaymentPasses::kMaxScriptedReports);
}

// Random scripts, and their property-list bytes with a byte flipped (as the fuzz target reads them): what
// is kept is always playable.
TEST(PaymentPassesScript, RandomScriptsKeepOnlyPlayableReports) {
    // The fixed seed gives the same sequence in each run, so a failing round can be repeated.
    std::mt19937 random(117);
    const char* keys[] = {"Kind", "After", "PassIdentifier", "TransactionIdentifier", "PassTypeIdentifier",
                          "Source", "Information"};
    // The kind of value is drawn without regard to the key, so a key often gets a wrong type, and
    // "Kind" gets a usable name in about one entry of seven. Null leaves the key out.
    auto value = [&]() -> PVTypeRef {
        switch (random() % 7) {
        case 0: return PVString::create(random() % 2 ? "Pass" : "Payment");
        // Spans about -2147483.6 to 2147483.6, so most of these are refused as delays while a few
        // fall within 0 to 86400.
        case 1: return PVNumber::createDouble(double(int32_t(random())) / 1000);
        // The shift takes many of these numbers beyond 32 bits, the range that "Source" must fit.
        case 2: return PVNumber::createSInt64(int64_t(random()) << (random() % 40));
        case 3: return PVNumber::createDouble(random() % 2 ? std::numeric_limits<double>::infinity()
                                                           : std::numeric_limits<double>::quiet_NaN());
        case 4: return PVDictionary::create({{"placeIdentifier", PVNumber::createUInt64(random())}});
        case 5: return PVString::create(std::string(random() % 8, 'x'));
        default: return nullptr;
        }
    };
    // Says nothing of how many reports are kept, only that each one kept has a delay in range and
    // an information dictionary.
    auto check = [](const std::vector<PVPaymentPasses::ScriptedReport>& reports) {
        for (const auto& r : reports) {
            EXPECT_TRUE(std::isfinite(r.after) && r.after >= 0 && r.after <= 86400);
            EXPECT_NE(r.information, nullptr);
        }
    };
    for (int round = 0; round < 500; ++round) {
        std::vector<PVTypeRef> entries;
        // n is drawn once, from 0 to 5, so some rounds have an empty "Reports" array.
        for (int i = 0, n = int(random() % 6); i < n; ++i) {
            auto entry = PVMutableDictionary::create();
            for (const char* key : keys)
                if (auto v = value())
                    entry->setValue(key, v);
            entries.push_back(entry);
        }
        auto part = script(entries);
        check(PVPaymentPasses::readScriptedReports(part));
        PVDataRef bytes = PVPropertyListCreateData(part, kPVPropertyListBinaryFormat_v1_0);
        if (!bytes)
            continue; // NaN has no property-list form in every writer
        std::vector<uint8_t> raw(bytes->bytes(), bytes->bytes() + bytes->length());
        // The mask is from 1 to 255, never 0, so the chosen byte does change.
        raw[random() % raw.size()] ^= uint8_t(1 + random() % 255);
        // The changed bytes may no longer parse, or may hold something other than a dictionary.
        // The reader then gets null, which it must take as no script.
        check(PVPaymentPasses::readScriptedReports(
            PVCast<PVDictionary>(PVPropertyListCreateWithData(raw.data(), raw.size()))));
    }
}
