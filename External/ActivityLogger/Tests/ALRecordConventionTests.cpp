// The rules every generated record class shares (decoding, encoding, copy, merge, equality, hash,
// dictionary form, enumeration conversions), as one table of cases over a few representative classes.
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALCalorimetry.h"
#include "External/ActivityLogger/ALElevation.h"
#include "External/ActivityLogger/ALHeartRate.h"
#include "External/ActivityLogger/ALMotionState.h"
#include "External/ActivityLogger/ALSedentaryAlarm.h"
#include "External/ActivityLogger/ALStepCount.h"
#include "External/ActivityLogger/QJAuthSyncVectorClock.h"
#include "Platform/Core/PVString.h"
#include "Platform/PB/PBReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace al_record_convention_tests {

namespace {

using Bytes = std::vector<uint8_t>;

// The reader points into the vector's storage, so the bytes must outlive the call. The result is
// readFrom's own; after false the record keeps what was read before the failure, which some cases
// go on to inspect.
bool decode(ALRecord& record, const Bytes& bytes) {
    PB::Reader reader(bytes.data(), bytes.size());
    return record.readFrom(reader);
}

// A check reports through gtest expectations instead of a return value. A failed ASSERT_ leaves
// only the lambda it stands in, so the cases after it still run.
struct Case {
    const char* name;
    std::function<void()> check;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"an empty record encodes to no bytes; no bytes decode and change nothing",
         [] {
             QJAuthSyncVectorClock clock;
             EXPECT_TRUE(clock.data().empty());
             // The key is set first so that decoding no bytes can be seen to leave it: decoding
             // adds to a record and does not reset it.
             clock.setKey("k");
             EXPECT_TRUE(decode(clock, {}));
             EXPECT_EQ(clock.key(), "k");
         }},
        {"wire type 4 ends the record with success; what follows is not read",
         [] {
             ALQJStepCountEntry e;
             // 0x10 0x05 is tag 2 as a varint of 5, and 0x0C is tag 1 with wire type 4. Had
             // reading gone on, the last two bytes would have made the count 9.
             EXPECT_TRUE(decode(e, {0x10, 0x05, 0x0C, 0x10, 0x09}));
             EXPECT_EQ(e.count(), 5u);
         }},
        {"a truncated double sets its flag, reads 0 and fails",
         [] {
             ALQJStepCountEntry e;
             // A value other than 0 beforehand makes the later 0.0 meaningful: the failed read
             // overwrites the old timestamp. The key 0x09 asks for eight bytes and three follow.
             e.setTimestamp(3);
             EXPECT_FALSE(decode(e, {0x09, 1, 2, 3}));
             EXPECT_TRUE(e.hasTimestamp());
             EXPECT_EQ(e.timestamp(), 0.0);
         }},
        {"an unknown tag is skipped and dropped when written again",
         [] {
             ALQJStairClimbingModel m;
             // 0x10 0x07 is tag 2, which this class does not know. 0x0D is tag 1 with four
             // little-endian bytes, 0x3F800000, the float 1.0.
             EXPECT_TRUE(decode(m, {0x10, 0x07, 0x0D, 0, 0, 0x80, 0x3F}));
             EXPECT_EQ(m.machineFrequency(), 1.0f);
             EXPECT_EQ(m.data(), (Bytes{0x0D, 0, 0, 0x80, 0x3F}));
         }},
        {"a nested record given twice keeps only the second",
         [] {
             ALActivityLog log;
             // stepCountData { count 3 floorsAscended 2 } then stepCountData { count 4 }
             EXPECT_TRUE(decode(log, {0x3A, 0x04, 0x10, 0x03, 0x20, 0x02, 0x3A, 0x02, 0x10, 0x04}));
             // 0x3A is tag 7, length-delimited. Only the first record carried floorsAscended, so
             // reading 0 for it shows that the second replaced the first; mergeFrom behaves
             // differently and would keep the 2.
             ASSERT_TRUE(log.stepCountData());
             EXPECT_EQ(log.stepCountData()->count(), 4u);
             EXPECT_EQ(log.stepCountData()->floorsAscended(), 0u);
         }},
        {"a bool is true when any bit of its varint is set",
         [] {
             ALQJStepCountEntry e;
             // 0x80 0x02 is the varint 256, whose low byte is zero. Narrowing to a byte before the
             // test for zero would give false. Encoding then writes a plain 1.
             EXPECT_TRUE(decode(e, {0x40, 0x80, 0x02}));
             EXPECT_TRUE(e.regularEntry());
             EXPECT_EQ(e.data().back(), 0x01);
         }},
        {"a ten-byte varint with every continuation bit reads 0 and the next key is tag 0, skipped",
         [] {
             ALQJStepCountEntry e;
             // The ten 0xFF bytes use up the longest varint allowed. The first 0x00 is then read
             // as a key with tag 0 and wire type 0, and the second as the value to skip.
             Bytes in = {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
             EXPECT_TRUE(decode(e, in));
             EXPECT_EQ(e.count(), 0u);
         }},
        {"unknown enumeration values show as (unknown: n); an empty string gives the default",
         [] {
             EXPECT_EQ(ALJXMotionContextMotionState::confidenceAsString(7), "(unknown: 7)");
             EXPECT_EQ(ALJXMotionContextMotionState::StringAsConfidence(""), 0);
             EXPECT_EQ(ALQJSessionMarigold::StringAsOnsetReason(""), -1);
         }},
        {"an optional enum starting at -1 reads -1 unset and is not encoded",
         [] {
             ALQJSessionMarigold s;
             EXPECT_EQ(s.onsetReason(), -1);
             // These bytes are tag 1 with the varint 0, a field written although nothing set it.
             // The unset onsetReason adds nothing, so its -1 is a reading default and not stored
             // data.
             EXPECT_EQ(s.data(), (Bytes{0x08, 0x00}));
         }},
        {"hash terms: 2.5 and -2.5 alike, 0.75 exactly the multiplier, NaN and infinity 0",
         [] {
             EXPECT_EQ(ALRecordHashDouble(2.5), ALRecordHashDouble(-2.5));
             EXPECT_EQ(ALRecordHashDouble(0.75), 2654435761u);
             EXPECT_EQ(ALRecordHashDouble(std::nan("")), 0u);
             EXPECT_EQ(ALRecordHashDouble(std::numeric_limits<double>::infinity()), 0u);
             ALJXExerciseMinute m;
             m.setAvgIntensity(0.75);
             // The record's hash is the bare term of its one set field, so the unset fields
             // contribute nothing to it.
             EXPECT_EQ(m.hash(), 2654435761u);
         }},
        {"copyTo leaves an unset optional of the target alone; copy() clears it",
         [] {
             ALQJStepCountEntry source, target;
             // Only the target has a pace and only the source a count. After copyTo the target
             // therefore mixes both, which matters when a record is reused as a target.
             target.setPace(9);
             source.setCount(2);
             source.copyTo(target);
             EXPECT_TRUE(target.hasPace());
             EXPECT_EQ(target.pace(), 9);
             EXPECT_EQ(target.count(), 2u);
             EXPECT_FALSE(source.copy()->hasPace());
         }},
        {"copyTo shares nested records, copy() does not",
         [] {
             ALActivityLog source;
             source.mutableStepCountData().setCount(1);
             ALActivityLog shared;
             source.copyTo(shared);
             auto deep = source.copy();
             // This write comes after both copies were taken, so a copy can show the 2 only if it
             // holds the same nested record as the source.
             source.mutableStepCountData().setCount(2);
             EXPECT_EQ(shared.stepCountData()->count(), 2u);
             EXPECT_EQ(deep->stepCountData()->count(), 1u);
         }},
        {"mergeFrom takes set fields and merges nested records",
         [] {
             ALActivityLog a, b;
             a.mutableStepCountData().setCount(1);
             // Only a has a pace. It must survive the merge while the count goes from 1 to 7,
             // which tells a field-by-field merge from a replacement of the nested record.
             a.mutableStepCountData().setPace(3);
             b.setTimestamp(5);
             b.mutableStepCountData().setCount(7);
             a.mergeFrom(b);
             EXPECT_EQ(a.timestamp(), 5);
             EXPECT_EQ(a.stepCountData()->count(), 7u);
             EXPECT_EQ(a.stepCountData()->pace(), 3);
             EXPECT_NE(a.stepCountData(), b.stepCountData()) << "merged into, not replaced";
         }},
        {"equality: same class only, flags count, NaN equals nothing, -0.0 equals 0.0",
         [] {
             ALQJSedentaryAlarmData current;
             ALQJSedentaryAlarmDataDeprecated old;
             EXPECT_FALSE(current.isEqual(&old));
             ALQJStrideCalEntry unset, setFalse;
             // The value equals what an unset field reads, so only the presence flag differs. The
             // distance below behaves otherwise: setting it to -0.0 still equals a record that
             // never set it.
             setFalse.setRegularEntry(false);
             EXPECT_FALSE(unset.isEqual(&setFalse));
             ALQJStepCountEntry x, y;
             x.setDistance(-0.0);
             EXPECT_TRUE(x.isEqual(&y));
             x.setDistance(std::nan(""));
             y.setDistance(std::nan(""));
             EXPECT_FALSE(x.isEqual(&y));
             // Unequal records may share a hash; what must hold is that equal ones do. NaN
             // contributes 0 on both sides.
             EXPECT_EQ(x.hash(), y.hash());
         }},
        {"a nested record holding NaN makes its containers unequal, also when they share it",
         [] {
             ALActivityLog a;
             a.mutableStepCountData().setDistance(std::nan(""));
             ALActivityLog b;
             a.copyTo(b);
             // Both containers point at one nested record, so a shortcut that takes identical
             // pointers for equal would break the next two expectations, including the comparison
             // of a record with itself.
             ASSERT_EQ(a.stepCountData(), b.stepCountData());
             EXPECT_FALSE(a.isEqual(&b));
             EXPECT_FALSE(a.isEqual(&a));
         }},
        {"decode after encode is equal, nested records included",
         [] {
             ALActivityLog log;
             log.setTimestamp(800000000.25);
             ALMotionState& state = log.mutableMotionState();
             state.mutableMotion().setType(ALJXMotionContextMotionState::kTypeCyclingLeg);
             // 2^40 does not fit in 32 bits and so catches a narrowed varint; the -1 below checks
             // that a negative enumeration value survives the trip. The fractions used are exact
             // in binary, so equality is a fair test.
             state.mutableMotion().setStartTime(1ull << 40);
             state.mutableVerbenaFeatures().setFIQRX(0.5f);
             state.setRegularEntry(true);
             log.mutableSessionMarigoldData().setOnsetReason(-1);
             ALActivityLog back;
             ASSERT_TRUE(decode(back, log.data()));
             EXPECT_TRUE(back.isEqual(&log));
             EXPECT_EQ(back.hash(), log.hash());
             EXPECT_EQ(back.formattedText(), log.formattedText());
         }},
        {"the dictionary form holds present fields, enums by name, and comes back",
         [] {
             ALMotionState state;
             state.mutableMotion().setConfidence(2);
             auto d = state.dictionaryRepresentation();
             EXPECT_FALSE(d->containsKey("timestamp"));
             // regularEntry appears although nothing set it, whereas the unset timestamp is left
             // out: presence in the dictionary follows each field's own kind.
             EXPECT_TRUE(d->containsKey("regularEntry"));
             auto motion = d->valueForKeyAs<PVDictionary>("motion");
             EXPECT_EQ(motion->valueForKeyAs<PVString>("confidence")->str(), "kConfidenceHigh");
             EXPECT_FALSE(motion->containsKey("startTime"));
             auto back = ALMotionState::fromDictionary(*d);
             ASSERT_TRUE(back);
             EXPECT_TRUE(back->isEqual(&state));
             EXPECT_NE(state.description().find("kConfidenceHigh"), std::string::npos);
         }},
        {"a decoded record without its required record is reported, never written",
         [] {
             ALActivityLog log;
             // activityOverrideMsg { overrideAction 1 } without its activity
             ASSERT_TRUE(decode(log, {0x12, 0x02, 0x08, 0x01}));
             // Decoding succeeded, so a missing required record is not a decoding error. Callers
             // have to ask hasRequiredRecords or test the result of checkedData.
             EXPECT_FALSE(log.hasRequiredRecords());
             EXPECT_FALSE(log.checkedData());
             // An empty activity is enough: the requirement is that the record exists, not that it
             // has content.
             log.mutableActivityOverrideMsg().mutableActivity();
             ASSERT_TRUE(log.checkedData());
         }},
        {"unknown groups nest at most the reader's limit deep",
         [] {
             // Records themselves nest only as deep as the schema (it has no cycles); groups of an
             // unknown tag could nest without end, so the reader refuses them past its limit.
             Bytes groups;
             // Starts and ends balance, so the refusal can only come from the depth and not from a
             // group left open.
             for (int i = 0; i < 100; ++i)
                 groups.push_back(0x03); // tag 0 (no field), start group
             for (int i = 0; i < 100; ++i)
                 groups.push_back(0x04); // end group
             ALActivityLog log;
             EXPECT_FALSE(decode(log, groups));
             // Two balanced groups are skipped, then 0x09 introduces tag 1 with the eight bytes of
             // 1.0, showing that reading resumes at the right byte after the groups.
             Bytes shallow = {0x03, 0x03, 0x04, 0x04, 0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
             EXPECT_TRUE(decode(log, shallow));
             EXPECT_EQ(log.timestamp(), 1.0);
         }},
    };
    return all;
}

TEST(ALRecordConventions, Table) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// Random bytes never crash decoding, and whatever decodes with its required records set writes again.
TEST(ALRecordConventions, RandomInputIsHandled) {
    // The fixed seed repeats the same number sequence in each run, so a failing round can be found
    // again. The arithmetic wraps modulo 2^32, and the top eight bits are handed out because the
    // low bits of such a generator have short periods.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 24;
    };
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes(next() % 64);
        // About one byte in four is shaped like a key with tag 1 to 27 and wire type 0 to 5, so
        // that known fields are hit often. For example 8 * (1 + 0) + 2 is 0x0A, tag 1
        // length-delimited. The largest, 8 * 27 + 5 = 221, still fits a byte.
        for (uint8_t& b : bytes)
            b = uint8_t(next() % 4 == 0 ? 0x08 * (1 + next() % 27) + next() % 6 : next());
        ALActivityLog log;
        PB::Reader reader(bytes.data(), bytes.size());
        // Failure is an accepted outcome for random bytes, so the result is kept and not asserted.
        // The text forms are still made from whatever was read.
        const bool ok = log.readFrom(reader);
        (void)log.formattedText();
        (void)log.description();
        if (auto data = log.checkedData()) {
            ALActivityLog again;
            EXPECT_TRUE(decode(again, *data));
            // Identical bytes are demanded only after a successful first decode; after a failed
            // one it is enough that the written bytes decode.
            if (ok) {
                EXPECT_EQ(again.data(), *data);
            }
        }
    }
}

} // namespace

}  // namespace al_record_convention_tests
