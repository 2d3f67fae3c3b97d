#pragma once
// A fake network for the fall study server's tests, and a study key that opens the wrapped files: it keeps what the server sent (registration requests
// with their completions, uploads with the file's bytes as they were when the upload started).
#include "Daemon/Motion/Fall/QJFallServer.h"
#include "Platform/Testing/PVStudyTestKey.h"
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

// The study's key, so that the test can open the wrapped file.
using TestKey = pvtest::StudyTestKey;
inline TestKey& testKey() {
    return pvtest::studyTestKey();
}

} // namespace qjfalltest
