#pragma once
// pvtest::StudyTestKey: an RSA test key with its self-signed certificate, standing for a study server's,
// so that a test can give the certificate to the study-message wrapping and open what it wrapped. Header
// only; a test using it links OpenSSL::Crypto.
#include "Platform/Core/PVBase64.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pvtest {

struct StudyTestKey {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    StudyTestKey() {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("study"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
    }
    ~StudyTestKey() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    StudyTestKey(const StudyTestKey&) = delete;
    StudyTestKey& operator=(const StudyTestKey&) = delete;

    // The certificate as the settings give it: base64 of its DER form.
    std::string base64() const {
        unsigned char* der = nullptr;
        const int n = i2d_X509(cert, &der);
        std::string out;
        PVBase64Encode(der, size_t(n), out);
        OPENSSL_free(der);
        return out;
    }
    // The plain content of an enveloped message; empty when it does not open.
    std::vector<uint8_t> decryptBytes(const std::string& bytes) const {
        BIO* bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
        CMS_ContentInfo* cms = d2i_CMS_bio(bio, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        std::vector<uint8_t> plain;
        if (cms && CMS_decrypt(cms, key, cert, nullptr, out, CMS_BINARY) == 1) {
            char* p = nullptr;
            const long n = BIO_get_mem_data(out, &p);
            plain.assign(p, p + n);
        }
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        BIO_free(bio);
        return plain;
    }
    std::vector<uint8_t> decrypt(const std::string& file) const {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return decryptBytes(s.str());
    }
    // The property list inside an enveloped message; null when it does not open.
    PVDictionaryRef open(const std::string& bytes) const {
        const std::vector<uint8_t> plain = decryptBytes(bytes);
        if (plain.empty())
            return nullptr;
        return PVCast<PVDictionary>(PVPropertyListCreateWithData(PVData::create(plain.data(), plain.size())));
    }
};

// One per process: making an RSA key takes a while.
inline StudyTestKey& studyTestKey() {
    static StudyTestKey* key = new StudyTestKey;
    return *key;
}

} // namespace pvtest
