// The message runtime's primitives: varints at the edges, fixed values, skipping, marks, the writer's
// sub-message lengths and the text formatter.
#include "Platform/PB/PBReader.h"
#include "Platform/PB/PBTextFormatter.h"
#include "Platform/PB/PBWriter.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

std::vector<uint8_t> bytesOf(const PB::Writer& w) {
    return std::vector<uint8_t>(w.data(), w.data() + w.length());
}

// A message of one optional sub-message field 1 (itself) and a uint32 field 2, to nest.
struct Node final : PB::Base {
    std::unique_ptr<Node> child;
    uint32_t value = 0;
    bool hasValue = false;
    bool readFrom(PB::Reader& r) override {
        while (r.hasMoreData()) {
            uint64_t key = r.readVarint();
            // An end-group key or a failed key read leaves the loop; the return after it tells the
            // two apart through hasError().
            if ((key & 7) == 4 || r.hasError())
                break;
            if ((key >> 3) == 1) {
                // A second field 1 replaces the child read before it; the two are not merged.
                child = std::make_unique<Node>();
                if (!r.readSubmessage(*child))
                    return false;
            } else if ((key >> 3) == 2) {
                hasValue = true;
                value = r.readUInt32();
            } else if (!r.skip(uint32_t(key >> 3), uint32_t(key & 7), 0)) {
                return false;
            }
        }
        return !r.hasError();
    }
    void writeTo(PB::Writer& w) const override {
        if (child)
            w.writeSubmessage(*child, 1);
        // Presence is kept apart from the value, so a value of 0 that was set is still written.
        if (hasValue)
            w.writeVarInt(value, 2);
    }
    void formatText(PB::TextFormatter& t, const char* name) const override {
        t.beginObject(name);
        if (child)
            child->formatText(t, "child");
        if (hasValue)
            t.format("value", value);
        t.endObject();
    }
};

} // namespace

TEST(PBReaderTests, Varints) {
    struct Case {
        std::vector<uint8_t> in;
        uint64_t value;
        size_t consumed;
        bool error;
    };
    // Each byte gives seven bits, lowest first: 0x96 0x01 is 22 + (1 << 7) = 150. A varint still
    // unfinished after ten bytes reads as 0 with those ten consumed and no error, whereas running
    // out of input is an error.
    std::vector<Case> cases = {
        {{0x00}, 0, 1, false},
        {{0x96, 0x01}, 150, 2, false},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX, 10, false},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 0, 10, false}, // over ten: 0
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0, 10, false},
        {{0x80, 0x80}, 0, 2, true}, // cut short
        {{}, 0, 0, true},
    };
    for (const Case& c : cases) {
        // With and without ten bytes of slack behind, so both the fast and the checked path run.
        for (size_t pad : {size_t(0), size_t(12)}) {
            std::vector<uint8_t> in = c.in;
            in.resize(in.size() + pad, 0x7f);
            // For the error cases the padding stays outside the reader's length. A read past the
            // end would then meet 0x7f, which ends a varint, and return a value other than 0
            // instead of failing.
            PB::Reader r(in.data(), c.in.size() + (pad && !c.error ? pad : 0));
            EXPECT_EQ(r.readVarint(), c.value);
            if (!c.error) {
                EXPECT_EQ(r.position(), c.consumed);
            }
            EXPECT_EQ(r.hasError(), c.error);
        }
    }
    // -2 sign-extended to 64 bits: the first byte carries the low seven bits 0x7e, and the tenth
    // carries bit 63 alone.
    uint8_t neg[] = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    PB::Reader r(neg, sizeof neg);
    EXPECT_EQ(r.readInt32(), -2);
    // 0x77 is 119; an odd zigzag number n stands for -(n + 1) / 2, here -60.
    uint8_t zig[] = {0x77};
    PB::Reader z(zig, 1);
    EXPECT_EQ(z.readSInt32(), -60);
}

TEST(PBReaderTests, SkipMarksAndStrings) {
    std::vector<uint8_t> in = {0x03, 'a', 'b', 'c', 0x05, 'x'};
    PB::Reader r(in.data(), in.size());
    std::string s;
    r.read(s);
    EXPECT_EQ(s, "abc");
    r.read(s); // claims 5, only 1 left
    EXPECT_TRUE(r.hasError());
    // The failed read must leave the string as it was, not emptied or half filled.
    EXPECT_EQ(s, "abc");

    // Nine groups of seven set bits make a length of 2^63 - 1 with a single byte behind it. Both
    // placeMark() and skip() have to refuse it rather than add it to the position.
    std::vector<uint8_t> huge = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x00};
    PB::Reader h(huge.data(), huge.size());
    PB::ReaderMark mark;
    EXPECT_FALSE(h.placeMark(mark));
    PB::Reader h2(huge.data(), huge.size());
    EXPECT_FALSE(h2.skip(1, 2, 0));

    std::vector<uint8_t> fixed = {1, 2, 3};
    // Wire type 5 needs four bytes and only three are there.
    PB::Reader f(fixed.data(), fixed.size());
    EXPECT_FALSE(f.skip(1, 5, 0));
    PB::Reader f2(fixed.data(), fixed.size());
    // 7 is not a wire type, so there is no length to skip by.
    EXPECT_FALSE(f2.skip(1, 7, 0));
    // A group that never ends, and one whose end names another field.
    std::vector<uint8_t> group = {0x08, 0x01};
    PB::Reader g(group.data(), group.size());
    EXPECT_FALSE(g.skip(1, 3, 0));
    // 0x14 is field 2 with wire type 4, which cannot close a group of field 1; 0x0c below is field
    // 1 with wire type 4 and can. The end key belongs to the skipped group, hence position 3.
    std::vector<uint8_t> wrongEnd = {0x08, 0x01, 0x14};
    PB::Reader g2(wrongEnd.data(), wrongEnd.size());
    EXPECT_FALSE(g2.skip(1, 3, 0));
    std::vector<uint8_t> rightEnd = {0x08, 0x01, 0x0c};
    PB::Reader g3(rightEnd.data(), rightEnd.size());
    EXPECT_TRUE(g3.skip(1, 3, 0));
    EXPECT_EQ(g3.position(), 3u);
}

TEST(PBWriterTests, ScalarsAndLongSubmessages) {
    PB::Writer w;
    w.writeVarInt(-1, 3);
    w.writeSInt(-60, 2);
    w.write(true, 1);
    w.write(1.0f, 4);
    w.write(std::string("hi"), 5);
    // The keys are field << 3 | wire type: 0x18 is field 3 as a varint, 0x25 field 4 as four fixed
    // bytes, 0x2a field 5 with a length. The -1 fills ten bytes while the zigzag -60 fits in one,
    // and 1.0f appears in little-endian order.
    EXPECT_EQ(bytesOf(w),
              (std::vector<uint8_t>{0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x10,
                                    0x77, 0x08, 0x01, 0x25, 0x00, 0x00, 0x80, 0x3f, 0x2a, 0x02, 'h',  'i'}));
    // A chain of nodes long enough that the outer lengths need two and three bytes.
    Node root;
    Node* n = &root;
    for (int i = 0; i < 9000; ++i) {
        // 1000000 lies between 2^14 and 2^21, so the value takes three bytes and its key one.
        // Every level therefore adds at least four bytes, which takes the outermost length past
        // 16384 and into three bytes.
        n->hasValue = true, n->value = 1000000;
        n->child = std::make_unique<Node>();
        n = n->child.get();
    }
    std::vector<uint8_t> enc = root.encoded();
    Node back;
    // Deeper than the runtime's nesting limit: refused, not a stack overflow.
    EXPECT_FALSE(back.decode(enc.data(), enc.size()));
    Node shallow;
    shallow.child = std::make_unique<Node>();
    shallow.child->hasValue = true;
    shallow.child->value = 7;
    // Each pass puts two more nodes above the chain, so the node holding 7 ends 1 + 2 * 30 = 61
    // levels below the root, a depth the decoder has to accept.
    for (int i = 0; i < 30; ++i) {
        auto up = std::make_unique<Node>();
        up->child = std::make_unique<Node>();
        // The old chain moves under the new pair first; assigning shallow.child before that would
        // destroy it.
        up->child->child = std::move(shallow.child);
        shallow.child = std::move(up);
    }
    enc = shallow.encoded();
    Node again;
    ASSERT_TRUE(again.decode(enc.data(), enc.size()));
    // Equal bytes after a round trip stand in for comparing the two trees node by node.
    EXPECT_EQ(again.encoded(), enc);
}

TEST(PBTextFormatterTests, Rendering) {
    PB::TextFormatter t;
    t.beginObject("m");
    t.format("b", true);
    t.format("d", 0.1);
    // A float is shortened as a float: widened to double first, 0.1f would need many more digits
    // to read back.
    t.format("f", 0.1f);
    t.format("i", -3);
    t.format("u", 4u);
    t.format("l", 5ull);
    t.format("s", std::string("a\"\n\x01"));
    // The length is passed because the literal begins with a NUL, where a C string would end.
    t.format("data", PB::Data("\x00\xff", 2));
    t.endObject();
    EXPECT_EQ(t.text(),
              "m {\n  b: true\n  d: 0.1\n  f: 0.1\n  i: -3\n  u: 4\n  l: 5\n  s: \"a\\\"\\n\\001\"\n"
              "  data: <00ff>\n}\n");
}
