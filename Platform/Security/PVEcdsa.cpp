/*
 * Checks a raw P-256 signature over a digest the caller has already computed. The public point
 * becomes an OpenSSL key and is checked against the curve, r and s are re-encoded as the DER form
 * that EVP_PKEY_verify takes, and the outcome is mapped to one result value. No state is kept
 * between calls, and smart pointers free the OpenSSL objects on the early returns.
 */
#include "Platform/Security/PVEcdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace {

// The free function is part of the type, so the owners below store no function pointer.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Null is returned for every failure; unsupported is true only when OpenSSL gives no EC context,
// so the caller can tell a missing algorithm from a bad point.
PKey publicKey(const uint8_t point[64], bool& unsupported) {
    unsupported = false;
    uint8_t encoded[65];
    encoded[0] = 0x04; // uncompressed
    for (int i = 0; i < 64; ++i)
        encoded[i + 1] = point[i];
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded) !=
            1)
        return nullptr;
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context) {
        unsupported = !context;
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    PKey owned(key);
    // fromdata takes the point as given; the public-key check proves it lies on the curve.
    PKeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return nullptr;
    return owned;
}

} // namespace

PVEcdsaResult PVEcdsaP256Verify(const uint8_t publicPoint[64], const PVSha256Digest& digest,
                                const uint8_t signature[64]) {
    if (!publicPoint || !signature)
        return PVEcdsaResult::kBadKey;
    bool unsupported = false;
    PKey key = publicKey(publicPoint, unsupported);
    if (!key)
        return unsupported ? PVEcdsaResult::kUnsupported : PVEcdsaResult::kBadKey;
    Signature sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature, 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on this path they are still ours
    // to free; BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return PVEcdsaResult::kBadSignature;
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer. The length varies: an integer with its top bit
    // set gains a zero byte, so two such 32-byte halves give 2 + 2 * (2 + 33) = 72 bytes.
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0)
        return PVEcdsaResult::kBadSignature;
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    PKeyContext context(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1)
        return PVEcdsaResult::kUnsupported;
    // The digest goes in as it is and is not hashed again. A mismatch gives 0 and an error can
    // give a negative number; both become kInvalid.
    const int verified = EVP_PKEY_verify(context.get(), der, size_t(derLength), digest.data(), digest.size());
    return verified == 1 ? PVEcdsaResult::kValid : PVEcdsaResult::kInvalid;
}

const char* PVEcdsaResultName(PVEcdsaResult result) {
    switch (result) {
    case PVEcdsaResult::kValid:
        return "valid";
    case PVEcdsaResult::kInvalid:
        return "sigVerificationFailed";
    case PVEcdsaResult::kBadKey:
        return "badPublicKey";
    case PVEcdsaResult::kBadSignature:
        return "badSignature";
    case PVEcdsaResult::kUnsupported:
        return "unsupportedSignatureAlgorithm";
    }
    return "unknown";
}
