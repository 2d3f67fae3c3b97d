#pragma once
// Bounded random damage to encoded bytes, for the decoders' random-input tests: one to eight edits, each
// a byte replaced, a bit flipped, the bytes cut there or a byte inserted.
#include <cstdint>
#include <random>
#include <vector>

namespace pvipctest {
inline std::vector<uint8_t> damage(std::vector<uint8_t> bytes, std::mt19937& random) {
    const int edits = 1 + int(random() % 8);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
        size_t at = random() % bytes.size();
        switch (random() % 4) {
        case 0:
            bytes[at] = uint8_t(random());
            break;
        case 1:
            bytes[at] ^= uint8_t(1u << (random() % 8));
            break;
        case 2:
            bytes.resize(at);
            break;
        default:
            bytes.insert(bytes.begin() + long(at), uint8_t(random()));
            break;
        }
    }
    return bytes;
}
} // namespace pvipctest
