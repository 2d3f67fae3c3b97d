#include "Platform/Log/PVStringFormat.h"

#include <gtest/gtest.h>

#include <string>

// Texts across the sizes of the fixed buffers the tree formatted into (128, 256, 1024 bytes) and far past
// them come out whole, appended after what the string held.
TEST(PVStringFormat, TextOfAnyLengthIsWrittenWhole) {
    for (size_t length : {0u, 1u, 127u, 128u, 255u, 256u, 1023u, 1024u, 70000u}) {
        const std::string field(length, 'x');
        EXPECT_EQ(PVStringWithFormat("<%s,%d>", field.c_str(), 42), "<" + field + ",42>") << length;
        std::string out = "head";
        PVAppendFormat(out, "%s|%.2f", field.c_str(), 1.5);
        EXPECT_EQ(out, "head" + field + "|1.50") << length;
    }
    std::string out = "kept";
    PVAppendFormat(out, "%s", "");
    EXPECT_EQ(out, "kept");
}
