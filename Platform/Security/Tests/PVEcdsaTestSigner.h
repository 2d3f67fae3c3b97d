#pragma once
// For tests: a P-256 key pair made at test time, its public point in the 64-byte form PVEcdsa.h takes,
// and raw r ‖ s signatures over SHA-256 digests. Needs OpenSSL::Crypto.
#include "Platform/Security/PVDigest.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace pvtest {

class EcdsaTestSigner {
public:
    EcdsaTestSigner() : fKey(EVP_EC_gen("P-256")) {}
    ~EcdsaTestSigner() { EVP_PKEY_free(fKey); }
    EcdsaTestSigner(const EcdsaTestSigner&) = delete;
    EcdsaTestSigner& operator=(const EcdsaTestSigner&) = delete;

    bool ok() const { return fKey != nullptr; }

    std::array<uint8_t, 64> publicPoint() const {
        std::array<uint8_t, 64> point{};
        uint8_t encoded[65] = {};
        size_t length = 0;
        if (fKey &&
            EVP_PKEY_get_octet_string_param(fKey, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded,
                                            &length) == 1 &&
            length == 65)
            for (size_t i = 0; i < 64; ++i)
                point[i] = encoded[i + 1];
        return point;
    }

    // r ‖ s over the digest; all zero when signing failed.
    std::array<uint8_t, 64> sign(const PVSha256Digest& digest) const {
        std::array<uint8_t, 64> out{};
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(fKey, nullptr);
        size_t length = 0;
        std::vector<uint8_t> der;
        if (context && EVP_PKEY_sign_init(context) == 1 &&
            EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
            EVP_PKEY_sign(context, nullptr, &length, digest.data(), digest.size()) == 1) {
            der.resize(length);
            if (EVP_PKEY_sign(context, der.data(), &length, digest.data(), digest.size()) == 1) {
                const unsigned char* p = der.data();
                ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(length));
                if (sig) {
                    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
                    ECDSA_SIG_free(sig);
                }
            }
        }
        EVP_PKEY_CTX_free(context);
        return out;
    }

    std::array<uint8_t, 64> sign(const void* bytes, size_t size) const {
        PVSha256Digest digest{};
        PVSha256Compute(bytes, size, digest);
        return sign(digest);
    }

private:
    EVP_PKEY* fKey;
};

} // namespace pvtest
