// The motion-calibration record: reading its bookkeeping, equality, the description, the quick-switch
// rule, the older stride table's migration, the archive, and the checks of a record the paired device
// sent (kinds, bounded finite tables, the calorie profile's ranges).
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"

#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationData.h"
#include "Daemon/Motion/MotionSync/Tests/QJFakeMotionSyncOwners.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using S = QJMotionSyncStore;
using namespace QJMotionSyncKeys;

PVTypeRef num(double v) {
    return PVNumber::createDouble(v);
}

// Readers fall back to fixed defaults and do not fail, so a caller can't tell a missing version
// from one stored as -1.
TEST(QJMotionSyncRecord, AnEmptyRecordReadsItsDefaults) {
    auto empty = PVDictionary::create({});
    EXPECT_EQ(S::getCurrentVersion(*empty), -1);
    EXPECT_EQ(S::getUdid(*empty), "unset");
    EXPECT_EQ(S::getTimestamp(*empty), 0);
    EXPECT_FALSE(S::isResetRequested(*empty));
    EXPECT_TRUE(S::isInitialSync(*empty));
    // The whole text is compared, including the trailing comma. Version, identity and time stamp
    // print their defaults, while the other absent keys print "na".
    EXPECT_EQ(S::motionCalsDescription(*empty),
              "(CalibrationVersion,-1,CalibrationUDID,unset,CalibrationTimestamp,0.00,JXVerbenameterSetUserPal,na,"
              "JXVerbenameterSetUserVo2max,na,RawSpeedToKValueTable,na,StepCadenceToStrideLengthTable,na,"
              "CalibrationResetRequested,na,HasSavedInitialMotionCalsToDisk,na,)");
    // A value of another kind reads as absent.
    auto wrong = PVDictionary::create({{kVersion, PVString::create("7")}, {kUdid, num(3)}, {kTimestamp, PVString::create("x")}});
    EXPECT_EQ(S::getCurrentVersion(*wrong), -1);
    EXPECT_EQ(S::getUdid(*wrong), "unset");
    EXPECT_EQ(S::getTimestamp(*wrong), 0);
}

TEST(QJMotionSyncRecord, EqualityLooksOnlyAtTheCalibrations) {
    auto table = S::tableFromBins(testBins(1.0));
    // Each call makes a separate mutable copy, so editing one case leaves the others and the
    // reference alone. The table is shared, which is fine because cases replace it under its key
    // and do not edit it.
    auto base = [&](double pal) {
        return PVMutableDictionary::createCopy(
            *PVDictionary::create({{kPal, num(pal)}, {kVo2max, num(12)}, {kRawSpeedTable, table}}));
    };
    struct Case {
        const char* name;
        PVMutableDictionaryRef other;
        bool equal;
    };
    // Five keys change here and the records must still compare equal, otherwise a new version or
    // time stamp alone would pass for new calibrations.
    auto bookkeeping = base(0.5);
    bookkeeping->setValue(kVersion, num(9));
    bookkeeping->setValue(kUdid, PVString::create("other"));
    bookkeeping->setValue(kTimestamp, num(1234));
    bookkeeping->setValue(kResetRequested, PVBoolean::trueValue());
    bookkeeping->setValue(kHasSavedInitial, PVBoolean::trueValue());
    auto extraTable = base(0.5);
    extraTable->setValue(kCadenceTable, table);
    auto otherTable = base(0.5);
    otherTable->setValue(kRawSpeedTable, S::tableFromBins(testBins(1.1)));
    auto noVo2 = base(0.5);
    noVo2->removeValue(kVo2max);
    // The PAL cases sit on either side of the tolerance: 0.5000005 is 5e-7 away and equal, 0.501
    // is 1e-3 away and different. A calibration found in just one record counts as a difference.
    const Case cases[] = {
        {"bookkeeping and flags", bookkeeping, true}, {"PAL within 1e-6", base(0.5000005), true},
        {"PAL 0.501", base(0.501), false},           {"a table in one record only", extraTable, false},
        {"another table", otherTable, false},        {"VO2max in one record only", noVo2, false},
    };
    const auto reference = base(0.5);
    for (const Case& c : cases) {
        // Both orders are tried because a comparison that walks one record's keys alone would miss
        // what only the other one has.
        EXPECT_EQ(S::areMotionCalsEqual(*reference, *c.other), c.equal) << c.name;
        EXPECT_EQ(S::areMotionCalsEqual(*c.other, *reference), c.equal) << c.name;
    }
    // Profile values that are no numbers in both records still leave the tables to compare.
    auto textPal = [&](const PVArrayRef& raw) {
        return PVDictionary::create({{kPal, PVString::create("high")}, {kRawSpeedTable, raw}});
    };
    EXPECT_FALSE(S::areMotionCalsEqual(*textPal(table), *textPal(S::tableFromBins(testBins(1.1)))));
    EXPECT_TRUE(S::areMotionCalsEqual(*textPal(table), *textPal(table)));
}

// The major number decides first, then the minor: 3.0 passes although its minor is below 2, and
// 1.9 fails although its minor is above 2.
TEST(QJMotionSyncRecord, QuickSwitchFromWatchOperatingSystem22) {
    const struct {
        int32_t major, minor;
        bool supported;
    } cases[] = {{2, 1, false}, {1, 9, false}, {2, 2, true}, {3, 0, true}, {4, 7, true}, {0, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(S::supportsQuickSwitch(c.major, c.minor), c.supported) << c.major << "." << c.minor;
}

TEST(QJMotionSyncRecord, SanitizingMigratesTheOlderStrideTable) {
    std::vector<PVTypeRef> old;
    old.push_back(JXStrideCalibrationData{0, 1.2, 2, 0.95}.toArchiveObject());
    old.push_back(JXStrideCalibrationData{1.2, 2.4, 2, 1.05}.toArchiveObject());
    // The record brings its own raw-speed table starting at 3.0, so the check at the end can tell
    // a migrated table from one left in place.
    auto record = PVMutableDictionary::createCopy(*PVDictionary::create(
        {{kOldStrideBins, PVArray::create(old)},
         {kRawSpeedTable, S::tableFromBins(testBins(3.0))},
         {kResetRequested, PVBoolean::trueValue()},
         {kHasSavedInitial, PVBoolean::trueValue()}}));
    // Works on the record in place. Besides the older table's key, it strips the two flags, so
    // neither a reset request nor the saved mark survives in a sanitized record. Code that needs
    // them must read them first.
    S::sanitizeReceivedMotionCals(*record);
    EXPECT_FALSE(record->containsKey(kOldStrideBins));
    EXPECT_FALSE(record->containsKey(kResetRequested));
    EXPECT_FALSE(record->containsKey(kHasSavedInitial));
    auto bins = S::binsFromTable(record->valueForKey(kRawSpeedTable));
    ASSERT_TRUE(bins);
    ASSERT_FALSE(bins->empty());
    const double first = (*bins)[0].valueOut;
    EXPECT_NE(first, 3.0); // the older table replaced the one the record had
}

TEST(QJMotionSyncRecord, TheArchiveCarriesTheRecord) {
    auto record = PVMutableDictionary::createCopy(*PVDictionary::create(
        {{kVersion, PVNumber::createSInt32(4)}, {kUdid, PVString::create("watch")}, {kPal, num(1.6)},
         {kRawSpeedTable, S::tableFromBins(testBins(1.0))}}));
    auto back = S::unarchiveMotionCals(S::archiveMotionCals(*record), nullptr);
    ASSERT_TRUE(back);
    EXPECT_TRUE(PVEqual(PVDictionaryRef(record), PVDictionaryRef(back)));
    std::string why;
    // Refusals come at two levels: three bytes that are no archive at all, then a sound archive
    // whose root is an array where a record must be a dictionary. The reason pointer may be null,
    // as in the round trip above.
    EXPECT_FALSE(S::unarchiveMotionCals(PVData::create(std::vector<uint8_t>{1, 2, 3}), &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(S::unarchiveMotionCals(PVKeyedArchiveCreateData(PVArray::create({})), &why));
    // The pedometer archive decoder takes exactly an array of bins.
    auto table = S::securelyUnarchivePedometerData(JXPedometerBinsCreateArchive(testBins(1.0)));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->count(), 3u);
    // A sound archive of the wrong kind and a null reference both give null, so callers need just
    // one check.
    EXPECT_FALSE(S::securelyUnarchivePedometerData(PVKeyedArchiveCreateData(PVString::create("no"))));
    EXPECT_FALSE(S::securelyUnarchivePedometerData(nullptr));
}

TEST(QJMotionSyncRecord, AReceivedRecordIsChecked) {
    // Made anew for each case, since the loop overwrites one key and a bad value would otherwise
    // leak into the next case.
    auto good = [] {
        return PVMutableDictionary::createCopy(*PVDictionary::create(
            {{kVersion, PVNumber::createSInt32(3)}, {kUdid, PVString::create("phone")},
             {kTimestamp, num(700000000)}, {kPal, num(1.5)}, {kVo2max, num(12)},
             {kRawSpeedTable, S::tableFromBins(testBins(1.0))}}));
    };
    // One bin over the limit, each bin valid by itself, so length alone can be the ground for
    // refusal.
    std::vector<PVTypeRef> longTable(S::kMaxTableBins + 1, JXPedometerBin{1, 0, 1, 2}.toArchiveObject());
    // A null key leaves the record as built. kept tells whether a record comes back at all, not
    // whether the changed key is still in it.
    struct Case {
        const char* name;
        const char* key;
        PVTypeRef value;
        bool kept;
    };
    // Bad input meets one of two fates. A number out of range, a value that is not finite or a
    // malformed table refuses the whole record, while a version or PAL of the wrong kind loses
    // just its key. VO2max has one exception: 0 is below the range, where even 0.5 is refused, yet
    // it passes because it marks a reset.
    const Case cases[] = {
        {"as sent", nullptr, nullptr, true},
        {"the reset mark", kVo2max, num(0), true},
        {"VO2max above its range", kVo2max, num(41), false},
        {"VO2max below its range", kVo2max, num(0.5), false},
        {"PAL above its range", kPal, num(25), false},
        {"PAL not finite", kPal, num(std::numeric_limits<double>::quiet_NaN()), false},
        {"a table too long", kRawSpeedTable, PVArray::create(longTable), false},
        {"an empty table", kCadenceTable, PVArray::create({}), false},
        {"a bin not finite", kCadenceTable,
         PVArray::create({JXPedometerBin{std::numeric_limits<double>::infinity(), 0, 1, 2}.toArchiveObject()}), false},
        {"a table of something else", kRawSpeedTable, PVArray::create({PVString::create("bin")}), false},
        {"a mistyped version counts as absent", kVersion, PVString::create("3"), true},
        {"a mistyped PAL counts as absent", kPal, PVString::create("1.5"), true},
    };
    for (const Case& c : cases) {
        auto record = good();
        if (c.key)
            record->setValue(c.key, c.value);
        std::string why;
        auto out = S::validateReceivedMotionCals(*record, &why);
        EXPECT_EQ(bool(out), c.kept) << c.name << ": " << why;
        // Among the cases, the string values are the mistyped ones. The record must come back
        // without that key, so later readers see it as absent.
        if (out && c.key && PVCast<PVString>(c.value)) {
            EXPECT_FALSE(out->containsKey(c.key)) << c.name;
        }
    }
}

TEST(QJMotionSyncRecord, RandomRecordsNeverBreakTheChecks) {
    // The fixed seed makes a failure repeatable with the same build. Another compiler may draw
    // different records, because the two random arguments of testBins below have no set order of
    // evaluation.
    std::mt19937 random(7);
    const char* keys[] = {kVersion, kUdid, kTimestamp, kPal, kVo2max, kRawSpeedTable, kCadenceTable,
                          kResetRequested, kHasSavedInitial, kOldStrideBins};
    for (int round = 0; round < 500; ++round) {
        auto record = PVMutableDictionary::create();
        for (const char* key : keys) {
            // Each key independently gets nothing, a number, a string, a boolean, a table or a
            // malformed array, whatever kind it should hold. Most records therefore mix several
            // faults at once.
            switch (random() % 6) {
            case 0: break;
            // Spans about -2147483 to 2147483, so both signs and values far outside the calorie
            // ranges turn up.
            case 1: record->setValue(key, num(double(int32_t(random())) / 1000.0)); break;
            case 2: record->setValue(key, PVString::create(std::to_string(random()))); break;
            case 3: record->setValue(key, PVBoolean::create(random() % 2)); break;
            // The bin count runs from 0 to 3, so empty tables are among the draws.
            case 4: record->setValue(key, S::tableFromBins(testBins(double(random() % 100) / 10, random() % 4))); break;
            default: record->setValue(key, PVArray::create({num(1), PVString::create("x")})); break;
            }
        }
        // A refusal is a fine outcome here. What is tested is that an accepted record goes through
        // the sanitizer and the description, and that a PAL still in it is finite.
        if (auto out = S::validateReceivedMotionCals(*record, nullptr)) {
            S::sanitizeReceivedMotionCals(*out);
            (void)S::motionCalsDescription(*out);
            if (auto pal = S::getFloat(*out, kPal)) {
                EXPECT_TRUE(std::isfinite(*pal));
            }
        }
    }
}

} // namespace
