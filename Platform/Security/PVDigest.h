#pragma once
// SHA-256 (and SHA-1, for identifiers that peers derive with it) digests through OpenSSL: of one memory
// buffer, or fed in pieces (a file read in chunks). False when the digest cannot be computed. Any thread; a
// PVSha256 object belongs to one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using PVSha256Digest = std::array<uint8_t, 32>;

bool PVSha256Compute(const void* bytes, size_t length, PVSha256Digest& out);

using PVSha1Digest = std::array<uint8_t, 20>;

// SHA-1 of one buffer: only for identifiers whose form is fixed by others, never for integrity.
bool PVSha1Compute(const void* bytes, size_t length, PVSha1Digest& out);

class PVSha256 {
public:
    PVSha256();
    ~PVSha256();
    PVSha256(const PVSha256&) = delete;
    PVSha256& operator=(const PVSha256&) = delete;
    bool update(const void* bytes, size_t length);
    // Ends the digest; later calls fail.
    bool finish(PVSha256Digest& out);

private:
    struct Impl;
    std::unique_ptr<Impl> fImpl;
};

// Lower-case hexadecimal text of bytes, two digits per byte in order.
std::string PVDigestHex(const uint8_t* bytes, size_t length);
