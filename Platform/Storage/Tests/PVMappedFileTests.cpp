// Whole files mapped read-only: bounded reads and the failures with their system error texts.
#include "Platform/Storage/PVMappedFile.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Goes through the path overload, so path() must give back the name that was opened.
TEST(PVMappedFileTest, MapsTheWholeFileAndBoundsEveryRead) {
    pvtest::TemporaryRoot root;
    const std::string path = root.writeFile("tile", "abcdefgh");
    PVMappedFileError error;
    auto file = PVMappedFile::map(path, error);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 8u);
    EXPECT_EQ(file->path(), path);
    EXPECT_EQ(std::memcmp(file->data(), "abcdefgh", 8), 0);
    // An empty range at the end (8, 0) is inside, but (9, 0) is not. In the last case offset plus
    // length wraps to 0, which a check of the sum would accept; contains() compares the length
    // with the 4 bytes left and refuses it.
    struct Case {
        uint64_t offset, length;
        bool inside;
    } cases[] = {
        {0, 8, true},  {8, 0, true},           {7, 1, true},           {7, 2, false},
        {9, 0, false}, {1, UINT64_MAX, false}, {UINT64_MAX, 2, false}, {4, UINT64_MAX - 3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file->bytes(c.offset, c.length) != nullptr, c.inside) << c.offset << " " << c.length;
        if (c.inside) {
            EXPECT_EQ(file->bytes(c.offset, c.length), file->data() + c.offset);
        }
    }
}

// Each case fails at a different step: the empty file at the size check, the missing one in open,
// the directory at the mode check, since opening a directory read-only succeeds.
TEST(PVMappedFileTest, AnEmptyMissingOrOddFileFailsWithTheSystemText) {
    pvtest::TemporaryRoot root;
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {root.writeFile("empty", ""), EINVAL},
        {root.path("missing"), ENOENT},
        {root.makeDirectory("dir"), EISDIR},
    };
    for (const Case& c : cases) {
        PVMappedFileError error;
        EXPECT_FALSE(PVMappedFile::map(c.path, error)) << c.path;
        EXPECT_EQ(error.code, c.code) << c.path;
        EXPECT_EQ(error.message, std::strerror(c.code)) << c.path;
    }
}
