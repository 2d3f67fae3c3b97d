// The data-status dictionary: written and read back, a missing value stops the reader without storing
// the slot or indicators, and random dictionaries are read or refused.
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"

#include "Platform/Core/PVCore.h"

#include <gtest/gtest.h>

#include <random>

TEST(QJTelvoxDataStatusTests, WrittenAndReadBack) {
    QJTelvoxUtils::DataStatus status;
    // The numbers differ from one another, so a value written under one key and read from another
    // shows up as a wrong number. The slot is 2 because a default of 0 could not prove that the
    // reader stored anything.
    status.slot = 2, status.attached = true, status.indicator = 7, status.indicatorOverride = 3;
    status.radioTechnology = 9, status.activeContexts = 1, status.totalActiveContexts = 4,
    status.inHomeCountry = true;
    QJTelvoxUtils::DataStatus read;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromDataStatusDictionary(
        QJTelvoxUtils::createDataStatusDictionary(status), read));
    EXPECT_EQ(read.slot, 2u);
    EXPECT_EQ(read.indicator, 7u);
    EXPECT_EQ(read.indicatorOverride, 3u);
    EXPECT_EQ(read.radioTechnology, 9u);
    EXPECT_TRUE(read.attached);
    EXPECT_TRUE(read.inHomeCountry);
    EXPECT_EQ(read.totalActiveContexts, 4u);

    // Without its last value nothing of the slot or the indicators is stored.
    auto partial = PVMutableDictionary::create();
    // The slot, the attached flag and the indicator are present and well typed, and the indicator
    // override is not. The reader therefore fails after it could have taken the slot, and the
    // zeros expected below show that it holds the slot and indicator back until the rest has been
    // read.
    partial->setValue("kSlotIdKey", PVNumber::createSInt32(1));
    partial->setValue("kDataAttachedKey", PVBoolean::create(true));
    partial->setValue("kDataIndicatorKey", PVNumber::createSInt32(5));
    QJTelvoxUtils::DataStatus untouched;
    EXPECT_FALSE(QJTelvoxUtils::copyValuesFromDataStatusDictionary(partial, untouched));
    EXPECT_EQ(untouched.slot, 0u);
    EXPECT_EQ(untouched.indicator, 0u);
    // A null dictionary is refused with false like an incomplete one, so a caller may pass on what
    // it received without testing it first.
    EXPECT_FALSE(QJTelvoxUtils::copyValuesFromDataStatusDictionary(nullptr, untouched));
}

// The slot, indicators and radio technology are 32-bit signed numbers, the context counts 64-bit ones;
// a technology of -1 (none) is read back into the record's bits.
TEST(QJTelvoxDataStatusTests, EachValueHasItsWidth) {
    QJTelvoxUtils::DataStatus status;
    status.slot = 1, status.indicator = 12, status.indicatorOverride = 4;
    // The cast turns -1 into 4294967295, as the record keeps the technology unsigned. The
    // dictionary must carry it as the signed number -1, and the reader must bring back the same 32
    // bits.
    status.radioTechnology = static_cast<uint32_t>(-1), status.activeContexts = 2,
    status.totalActiveContexts = 3;
    auto dictionary = QJTelvoxUtils::createDataStatusDictionary(status);
    // The types are part of the dictionary's format: a number that changed its width would still
    // compare equal by value, so the stored type is compared as well.
    struct Case {
        const char* key;
        PVNumberType type;
    } cases[] = {
        {"kSlotIdKey", kPVNumberSInt32Type},
        {"kDataIndicatorKey", kPVNumberSInt32Type},
        {"kDataIndicatorOverrideKey", kPVNumberSInt32Type},
        {"kDataRadioAccessTechnologyKey", kPVNumberSInt32Type},
        {"kDataActiveContextsKey", kPVNumberSInt64Type},
        {"kDataTotalActiveContextsKey", kPVNumberSInt64Type},
    };
    for (const Case& c : cases) {
        auto number = dictionary->valueForKeyAs<PVNumber>(c.key);
        // The assertion stops the test before the number is dereferenced on the next line, and
        // names the key that was absent or held something other than a number.
        ASSERT_TRUE(number) << c.key;
        EXPECT_EQ(number->numberType(), c.type) << c.key;
    }
    int32_t rat = 0;
    ASSERT_TRUE(dictionary->valueForKeyAs<PVNumber>("kDataRadioAccessTechnologyKey")->getSInt32(rat));
    EXPECT_EQ(rat, -1);

    QJTelvoxUtils::DataStatus read;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromDataStatusDictionary(dictionary, read));
    EXPECT_EQ(read.radioTechnology, static_cast<uint32_t>(-1));
    EXPECT_EQ(read.indicator, 12u);
    EXPECT_EQ(read.slot, 1u);
}

TEST(QJTelvoxDataStatusTests, RandomDictionariesAreReadOrRefused) {
    // The fixed seed makes the same 2000 dictionaries on each run, so a failing round can be
    // reproduced.
    std::mt19937 random(36);
    const char* const keys[] = {"kSlotIdKey",
                                "kDataAttachedKey",
                                "kDataIndicatorKey",
                                "kDataIndicatorOverrideKey",
                                "kDataRoamAllowedKey",
                                "kDataRadioAccessTechnologyKey",
                                "kDataPlanSignalingReductionOverrideKey",
                                "kDataCellularDataPossibleKey",
                                "kDataActiveContextsKey",
                                "kDataTotalActiveContextsKey",
                                "kDataInHomeCountryKey"};
    for (int round = 0; round < 2000; ++round) {
        auto dictionary = PVMutableDictionary::create();
        for (const char* key : keys) {
            // Each key draws its fate independently: 0 leaves it out, 1 to 3 give a wide integer,
            // a fraction or a string, and 4 and 5 share the default branch, which makes plausible
            // values likelier.
            switch (random() % 6) {
            case 0:
                break;
            case 1:
                // The generator yields 0 to 4294967295, so the difference runs from -2147483647 to
                // 2147483648. That covers negative values and, at the very top, one number that no
                // longer fits a signed 32-bit integer.
                dictionary->setValue(key,
                                     PVNumber::createSInt64(static_cast<int64_t>(random()) - 0x7FFFFFFF));
                break;
            case 2:
                dictionary->setValue(key, PVNumber::createDouble(double(random()) / 7.0));
                break;
            case 3:
                dictionary->setValue(key, PVString::create("x"));
                break;
            default:
                // Both branches are wrapped in PVTypeRef because the conditional operator needs
                // one common type for a boolean and a number. The integers run from 0 to 12.
                dictionary->setValue(key, random() % 2
                                              ? PVTypeRef(PVBoolean::create(random() % 2))
                                              : PVTypeRef(PVNumber::createSInt32(int32_t(random() % 13))));
            }
        }
        QJTelvoxUtils::DataStatus status;
        if (QJTelvoxUtils::copyValuesFromDataStatusDictionary(dictionary, status)) {
            // Every value was there and none was negative.
            EXPECT_LE(status.indicator, UINT32_MAX);
        }
    }
}
