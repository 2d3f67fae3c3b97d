#pragma once
// A client of the streaming connection manager on a test silo: what it hears, in order.
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace streamingtest {

struct StreamingClient : QJIntersiloProxyDelegateProtocol,
                         QJLocationStreamingConnectionManagerClientProtocol {
    bool valid() const override { return fValid; }
    void setValid(bool v) override { fValid = v; }
    void receivedMessageOfTypeWithPayload(std::string type, PVDictionaryRef payload) override {
        std::lock_guard<std::mutex> g(lock);
        heard.push_back("received " + type + (payload ? " payload" : " none"));
        payloads.push_back(payload);
    }
    void failedToSendMessageWithErrorIsFatal(QJLocationStreamingMessage message, PVError error,
                                             bool fatal) override {
        std::lock_guard<std::mutex> g(lock);
        heard.push_back("failed " +
                        (message.messageType.empty() ? std::string("<none>") : message.messageType) + " " +
                        std::to_string(error.code) + (fatal ? " fatal" : ""));
    }
    void successfullySentMessage(QJLocationStreamingMessage message) override {
        std::lock_guard<std::mutex> g(lock);
        heard.push_back("sent " +
                        (message.messageType.empty() ? std::string("<none>") : message.messageType));
    }
    void pairedDeviceIsNearby(bool nearby) override {
        std::lock_guard<std::mutex> g(lock);
        heard.push_back(nearby ? "nearby" : "not nearby");
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        auto out = std::move(heard);
        heard.clear();
        return out;
    }

    std::atomic<bool> fValid{true};
    std::mutex lock;
    std::vector<std::string> heard;
    std::vector<PVDictionaryRef> payloads;
};

inline PVDictionaryRef envelope(const char* type, PVTypeRef version, PVTypeRef payload) {
    PVDictionary::Map m;
    if (type)
        m.emplace(kQJLocationStreamingMessageKeyType, PVString::create(type));
    if (version)
        m.emplace(kQJLocationStreamingMessageKeyVersion, version);
    if (payload)
        m.emplace(kQJLocationStreamingMessageKeyPayload, payload);
    return PVDictionary::create(std::move(m));
}

} // namespace streamingtest
