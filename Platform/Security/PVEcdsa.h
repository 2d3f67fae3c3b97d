#pragma once
// ECDSA P-256 verification against a given public key: the key is a curve point of 64 bytes (X then Y,
// big-endian, the uncompressed point without its 0x04 prefix), the signature the raw form r ‖ s of 64
// bytes, and what is signed a SHA-256 digest (PVDigest.h). Through OpenSSL. Any thread.
//
// The device's own key signs and verifies in DER form through PVSigning.h; this is for data signed
// elsewhere, whose public keys the caller holds.
#include "Platform/Security/PVDigest.h"

#include <cstdint>

enum class PVEcdsaResult {
    kValid,
    kInvalid,      // a well-formed signature that does not verify
    kBadKey,       // the point is not on the curve
    kBadSignature, // r or s cannot form a signature (the DER encoding failed)
    kUnsupported,  // the key facility cannot verify P-256 signatures
};

PVEcdsaResult PVEcdsaP256Verify(const uint8_t publicPoint[64], const PVSha256Digest& digest,
                                const uint8_t signature[64]);
// "valid", "sigVerificationFailed", "badPublicKey", "badSignature", "unsupportedSignatureAlgorithm".
const char* PVEcdsaResultName(PVEcdsaResult result);
