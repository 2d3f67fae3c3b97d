#pragma once
// Records of the translator's tests: every byte set, so that what a conversion leaves shows.
#include <cstdint>
#include <cstring>

namespace tesseltest {

template <class T> T filled(uint8_t byte) {
    T record;
    std::memset(static_cast<void*>(&record), byte, sizeof record);
    return record;
}
template <class T> T zeroed() {
    return filled<T>(0);
}

} // namespace tesseltest
