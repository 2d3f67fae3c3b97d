/*
 * Computes digests through OpenSSL's EVP calls; a single ok flag carries a failed allocation, init
 * or update forward, so callers piecing data together may check only the result of finish.
 */
#include "Platform/Security/PVDigest.h"

#include <openssl/evp.h>

struct PVSha256::Impl {
    EVP_MD_CTX* context = nullptr;
    bool ok = false;
};

PVSha256::PVSha256() : fImpl(std::make_unique<Impl>()) {
    fImpl->context = EVP_MD_CTX_new();
    fImpl->ok = fImpl->context && EVP_DigestInit_ex(fImpl->context, EVP_sha256(), nullptr) == 1;
}

PVSha256::~PVSha256() {
    if (fImpl->context)
        EVP_MD_CTX_free(fImpl->context);
}

bool PVSha256::update(const void* bytes, size_t length) {
    if (!fImpl->ok)
        return false;
    if (length == 0)
        return true;
    // Null bytes with a nonzero length fail the whole digest, not just this call: nothing sets ok
    // back to true.
    fImpl->ok = bytes && EVP_DigestUpdate(fImpl->context, bytes, length) == 1;
    return fImpl->ok;
}

bool PVSha256::finish(PVSha256Digest& out) {
    if (!fImpl->ok)
        return false;
    unsigned int length = 0;
    // Cleared before finalizing, whatever the outcome, because a finalized EVP context takes no
    // more data without a new init.
    fImpl->ok = false;
    return EVP_DigestFinal_ex(fImpl->context, out.data(), &length) == 1 && length == out.size();
}

bool PVSha256Compute(const void* bytes, size_t length, PVSha256Digest& out) {
    PVSha256 digest;
    return digest.update(bytes, length) && digest.finish(out);
}

bool PVSha1Compute(const void* bytes, size_t length, PVSha1Digest& out) {
    if (!bytes && length)
        return false;
    unsigned int written = 0;
    static const char kEmpty = 0;
    // Empty input may come with a null pointer, so kEmpty supplies a valid address.
    return EVP_Digest(length ? bytes : &kEmpty, length, out.data(), &written, EVP_sha1(), nullptr) == 1 &&
           written == out.size();
}

std::string PVDigestHex(const uint8_t* bytes, size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        // High nibble first: 0x3f gives digits[3], then digits[15], so "3f".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}
