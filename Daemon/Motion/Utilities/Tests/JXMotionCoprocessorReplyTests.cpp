// The reply dispatch: each kind at its one length reaches its own operation, every other length and
// every value that is no kind is refused, and the bounded reader never reads past a record.
#include "Daemon/Motion/Utilities/JXMotionCoprocessorReply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace JXMotionCoprocessorReply;

// Records which operation ran: its slot number in declaration order.
class SlotVisitor final : public Visitor {
public:
    std::vector<int> slots;
// The list's fourth argument replaces the macro parameter visit, so it names the method that each
// expansion overrides. An accepted reply therefore leaves exactly one entry in slots.
#define SLOT(kType, kLength, Name, visit)                                                                    \
    void visit(const Name*) override {                                                                       \
        slots.push_back(slotOf(kType));                                                                      \
    }
    PV_COPROCESSOR_REPLY_KINDS(SLOT)
#undef SLOT
    static int slotOf(uint8_t type) {
        // Counts from 1 through the list until the type matches, so the result is a position in
        // the list and not the type value: 28 gives 5 and 176 gives 20. A type outside the list
        // gives -1.
        int slot = 0;
#define ORDER(kType, kLength, Name, visit)                                                                   \
    ++slot;                                                                                                  \
    if (type == kType)                                                                                       \
        return slot;
        PV_COPROCESSOR_REPLY_KINDS(ORDER)
#undef ORDER
        return -1;
    }
};

// The buffer is exactly length bytes, so a read past the record leaves the allocation, where a
// sanitizer can see it. At length 0 the type is dropped and a null pointer is passed.
bool dispatch(SlotVisitor& visitor, uint8_t type, size_t length) {
    std::vector<uint8_t> bytes(length, 0);
    if (length)
        bytes[0] = type;
    return visit(visitor, length ? bytes.data() : nullptr, length);
}

TEST(JXMotionCoprocessorReply, EachKindAtItsLengthOnly) {
    struct Case {
        uint8_t type;
        size_t length;
        bool accepted;
        int slot;
    };
    // Type 1 is tried one byte either side of its length 8. The slot of a refused row is a filler
    // that is not compared.
    const Case cases[] = {
        {1, 8, true, 1},     {1, 7, false, 0},   {1, 9, false, 0},   {28, 8, true, 5},   {176, 17, true, 20},
        {14, 55, true, 13},  {22, 95, true, 23}, {41, 49, true, 39}, {29, 32, true, 18}, {31, 12, true, 26},
        {10, 8, false, 0},   {11, 8, false, 0},  {30, 8, false, 0},  {42, 8, false, 0},  {0, 8, false, 0},
        {177, 17, false, 0}, {255, 8, false, 0},
    };
    for (const auto& c : cases) {
        SlotVisitor visitor;
        EXPECT_EQ(dispatch(visitor, c.type, c.length), c.accepted) << int(c.type) << "/" << c.length;
        if (c.accepted) {
            // Must be fatal: the next line indexes the first entry.
            ASSERT_EQ(visitor.slots.size(), 1u);
            EXPECT_EQ(visitor.slots[0], c.slot) << int(c.type);
        } else {
            EXPECT_TRUE(visitor.slots.empty());
        }
    }
}

TEST(JXMotionCoprocessorReply, EmptyReplyRefusedWithoutReading) {
    SlotVisitor visitor;
    EXPECT_FALSE(visit(visitor, nullptr, 0));
    const uint8_t one = 1;
    EXPECT_FALSE(visit(visitor, &one, 0));
    EXPECT_TRUE(visitor.slots.empty());
}

TEST(JXMotionCoprocessorReply, ThirtyNineKindsEveryLengthExactlyOnce) {
    int kinds = 0;
    // An int counter, since a uint8_t would wrap before 256 and the loop would not end.
    for (int type = 0; type < 256; ++type) {
        const size_t length = lengthOf(uint8_t(type));
        if (!length)
            continue;
        ++kinds;
        SlotVisitor visitor;
        // One visitor takes every length, so a single entry at the end means just one length in 1
        // to 300 was accepted.
        for (size_t l = 1; l <= 300; ++l)
            dispatch(visitor, uint8_t(type), l);
        EXPECT_EQ(visitor.slots.size(), 1u) << type;
    }
    EXPECT_EQ(kinds, 39);
}

TEST(JXByteReader, LittleEndianAndBounded) {
    // The last four bytes read as 0x3F800000, which is 1.0f.
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x80, 0x3F};
    JXByteReader reader(bytes, sizeof bytes);
    EXPECT_EQ(reader.u16(0), 0x0201);
    EXPECT_EQ(reader.u32(1), 0x05040302u);
    EXPECT_EQ(reader.u64(0), 0x0807060504030201ull);
    EXPECT_FLOAT_EQ(reader.f32(8), 1.0f);
    EXPECT_FALSE(reader.overran());
    // The two bytes that remain are not returned as a partial value. The flag stays clear until
    // this read, so its false check has to come first.
    EXPECT_EQ(reader.u32(10), 0u); // two bytes short
    EXPECT_TRUE(reader.overran());
    // Filled with 9 so that the zero must come from copy. The one byte in range, 0x3F, is not
    // delivered either.
    uint8_t out[4] = {9, 9, 9, 9};
    reader.copy(11, out, 4);
    EXPECT_EQ(out[0], 0);
    // Adding a width to this offset wraps to 0, which a bounds check by plain addition would let
    // through.
    EXPECT_EQ(reader.u8(size_t(-1)), 0);
}

} // namespace
