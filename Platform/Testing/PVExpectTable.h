#pragma once
// A table of expected starting values: a record's fields against the values its table gives them, each
// row named by its field so a failure says which one.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pvtest {

struct Expected {
    template <class A>
    Expected(const char* f, A a, double e) : field(f), actual(static_cast<double>(a)), expected(e) {}
    const char* field;
    double actual;
    double expected;
};

inline void expectTable(const std::vector<Expected>& table) {
    for (const auto& row : table) {
        if (std::isinf(row.expected))
            EXPECT_EQ(row.actual, row.expected) << row.field;
        else
            EXPECT_DOUBLE_EQ(row.actual, row.expected) << row.field;
    }
}

} // namespace pvtest
