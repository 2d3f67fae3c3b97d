#include "Shared/Logging/Legacy/QJCircularLogBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// What dumpTo writes, and its result.
std::pair<std::string, int32_t> dump(QJCircularLogBuffer& buffer) {
    char* bytes = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&bytes, &length);
    const int32_t held = buffer.dumpTo(out);
    fclose(out);
    std::string text(bytes, length);
    free(bytes);
    return {text, held};
}

TEST(QJCircularLogBufferTests, KeepsTheNewestBytesOldestFirst) {
    struct Case {
        int32_t capacity;
        std::string written;
        std::string dumped;
    };
    const Case cases[] = {
        {8, "abcdefghij", "cdefghij"},    // wrapped
        {8, "abcdefgh", "abcdefgh"},      // exactly full
        {8, "abc", "abc"},                // not yet full
        {4, "0123456789abcdef!", "def!"}, // one write longer than the ring
        {1, "xyz", "z"},
    };
    for (const Case& c : cases) {
        QJCircularLogBuffer buffer(c.capacity);
        FILE* stream = buffer.open();
        ASSERT_NE(stream, nullptr);
        fputs(c.written.c_str(), stream); // not flushed: the dump flushes first
        auto [text, held] = dump(buffer);
        EXPECT_EQ(text, c.dumped) << c.written;
        EXPECT_EQ(held, int32_t(c.dumped.size()));
        // The dump empties the ring.
        EXPECT_EQ(dump(buffer), std::make_pair(std::string(), int32_t(0)));
    }
}

TEST(QJCircularLogBufferTests, StreamIsMadeOnceAndClosingFreesTheRing) {
    QJCircularLogBuffer buffer(16);
    EXPECT_EQ(buffer.capacity(), 16);
    EXPECT_EQ(dump(buffer).second, 0); // nothing allocated yet
    FILE* stream = buffer.open();
    EXPECT_EQ(buffer.open(), stream);
    fputs("held", stream);
    EXPECT_EQ(buffer.size(), 4);
    EXPECT_FALSE(buffer.close()); // the stream's own close freed the ring
    EXPECT_EQ(dump(buffer).second, 0);
}

TEST(QJCircularLogBufferTests, ClosingTheStreamThroughStdioClosesTheBuffer) {
    QJCircularLogBuffer buffer(16);
    FILE* stream = buffer.open();
    ASSERT_NE(stream, nullptr);
    fputs("gone", stream);
    // The stream's owner may close it with stdio: the buffer is closed then, and holds no stream that
    // a later open, dump or close would reach.
    fclose(stream);
    EXPECT_EQ(dump(buffer).second, 0);
    EXPECT_FALSE(buffer.close());
    FILE* again = buffer.open();
    ASSERT_NE(again, nullptr);
    fputs("new", again);
    EXPECT_EQ(dump(buffer), std::make_pair(std::string("new"), int32_t(3)));
    fputs("last", again);
    fclose(again);
    EXPECT_EQ(dump(buffer).second, 0);
}

TEST(QJCircularLogBufferTests, ZeroByteEndsAPiece) {
    QJCircularLogBuffer buffer(16);
    FILE* stream = buffer.open();
    fwrite("ab\0cd", 1, 5, stream);
    auto [text, held] = dump(buffer);
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(held, 5);
}

TEST(QJCircularLogBufferTests, AFullRingsLastByteFollowsAZeroCutPiece) {
    // A full ring's older piece runs to the ring's end, whose last byte is written on its own, as it
    // stands: a zero byte inside that piece ends its text, but not that last byte.
    struct Case {
        std::string written;
        std::string dumped;
    } cases[] = {
        {std::string("abcdef\0h", 8), "efh"},                      // ring e f 0 h, head 0
        {std::string("abcdefg\0hi", 10), std::string("g\0hi", 4)}, // ring h i g 0, head 2
    };
    for (const Case& c : cases) {
        QJCircularLogBuffer buffer(4);
        FILE* stream = buffer.open();
        ASSERT_NE(stream, nullptr);
        fwrite(c.written.data(), 1, c.written.size(), stream);
        auto [text, held] = dump(buffer);
        EXPECT_EQ(text, c.dumped) << c.written.size();
        EXPECT_EQ(held, 4);
    }
}

} // namespace
