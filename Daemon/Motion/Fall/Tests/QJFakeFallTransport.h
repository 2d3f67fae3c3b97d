#pragma once
// A fake network for the fall study server's tests, and a study key that opens the wrapped files: it keeps what the server sent (registration requests
// with their completions, uploads with the file's bytes as they were when the upload started).
#include "Daemon/Motion/Fall/QJFallServer.h"
#include "Platform/Core/PVBase64.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qjfalltest {

// The network as the server sees it: what it sent, answered by the test.
struct FakeNetwork {
    using Answer = QJFallServer::Transport::Answer;
    struct Upload {
        PVURLRequest request;
        std::string path, description, body;
        uint64_t id;
    };
    std::vector<PVURLRequest> posts;
    std::vector<std::function<void(Answer)>> pending;
    std::vector<Upload> uploads;
    int opens = 0;
    bool refuseUploads = false;
};

class FakeTransport final : public QJFallServer::Transport {
public:
    using Answer = QJFallServer::Transport::Answer;
    explicit FakeTransport(std::shared_ptr<FakeNetwork> net) : fNet(std::move(net)) {}
    void post(const PVURLRequest& request, std::function<void(Answer)> completion) override {
        fNet->posts.push_back(request);
        fNet->pending.push_back(std::move(completion));
    }
    bool openUploadSession(const std::string&, std::weak_ptr<QJFallServer>) override {
        ++fNet->opens;
        return true;
    }
    std::optional<uint64_t> upload(const PVURLRequest& request, const std::string& path,
                                   const std::string& description, std::string* error) override {
        if (fNet->refuseUploads) {
            *error = "refused";
            return std::nullopt;
        }
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const uint64_t id = 100 + fNet->uploads.size();
        fNet->uploads.push_back({request, path, description, s.str(), id});
        return id;
    }
    void closeUploadSession() override {}

private:
    std::shared_ptr<FakeNetwork> fNet;
};

// A test key and its self-signed certificate: the study's, so that the test can open the wrapped file.
struct TestKey {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    TestKey() {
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
    ~TestKey() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    std::string base64() const {
        unsigned char* der = nullptr;
        const int n = i2d_X509(cert, &der);
        std::string out;
        PVBase64Encode(der, size_t(n), out);
        OPENSSL_free(der);
        return out;
    }
    PVDictionaryRef open(const std::string& bytes) const {
        BIO* bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
        CMS_ContentInfo* cms = d2i_CMS_bio(bio, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        PVDictionaryRef content;
        if (cms && CMS_decrypt(cms, key, cert, nullptr, out, CMS_BINARY) == 1) {
            char* data = nullptr;
            const long n = BIO_get_mem_data(out, &data);
            auto plain = PVData::create(reinterpret_cast<const uint8_t*>(data), size_t(n));
            content = PVCast<PVDictionary>(PVPropertyListCreateWithData(plain));
        }
        CMS_ContentInfo_free(cms);
        BIO_free(out);
        BIO_free(bio);
        return content;
    }
};

inline TestKey& testKey() {
    static TestKey key;
    return key;
}

} // namespace qjfalltest
