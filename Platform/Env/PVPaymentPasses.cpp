#include "Platform/Env/PVPaymentPasses.h"

#include "Platform/Dispatch/PVDispatch.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace PVPaymentPasses {

struct UsageClient::State {
    std::mutex lock;
    PaymentUsageHandler payment;
    PassUsageHandler pass;
};

namespace {

std::mutex gLock;
std::vector<std::weak_ptr<UsageClient::State>>& clients() {
    static auto* list = new std::vector<std::weak_ptr<UsageClient::State>>();
    return *list;
}

const PVDispatchQueueRef& serviceQueue() {
    static const PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.paymentpasses.usage");
    return queue;
}

std::vector<std::shared_ptr<UsageClient::State>> livingClients() {
    std::lock_guard<std::mutex> guard(gLock);
    auto& list = clients();
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    std::vector<std::shared_ptr<UsageClient::State>> out;
    for (const auto& w : list)
        if (auto s = w.lock())
            out.push_back(std::move(s));
    return out;
}

} // namespace

std::shared_ptr<UsageClient> UsageClient::create() {
    std::shared_ptr<UsageClient> client(new UsageClient());
    client->fState = std::make_shared<State>();
    std::lock_guard<std::mutex> guard(gLock);
    clients().push_back(client->fState);
    return client;
}

UsageClient::~UsageClient() {
    std::lock_guard<std::mutex> guard(fState->lock);
    fState->payment = nullptr;
    fState->pass = nullptr;
}

void UsageClient::setPaymentUsageHandler(PaymentUsageHandler handler) {
    std::lock_guard<std::mutex> guard(fState->lock);
    fState->payment = std::move(handler);
}

void UsageClient::setPassUsageHandler(PassUsageHandler handler) {
    std::lock_guard<std::mutex> guard(fState->lock);
    fState->pass = std::move(handler);
}

void deliverPaymentReport(const std::string& passIdentifier, const std::string& transactionIdentifier,
                          PVDictionaryRef information) {
    serviceQueue()->async([passIdentifier, transactionIdentifier, information] {
        for (const auto& state : livingClients()) {
            PaymentUsageHandler handler;
            {
                std::lock_guard<std::mutex> guard(state->lock);
                handler = state->payment;
            }
            if (handler)
                handler(passIdentifier, transactionIdentifier, information);
        }
    });
}

void deliverPassReport(const std::string& passTypeIdentifier, int32_t source, PVDictionaryRef information) {
    serviceQueue()->async([passTypeIdentifier, source, information] {
        for (const auto& state : livingClients()) {
            PassUsageHandler handler;
            {
                std::lock_guard<std::mutex> guard(state->lock);
                handler = state->pass;
            }
            if (handler)
                handler(passTypeIdentifier, source, information);
        }
    });
}

void drainForTesting() {
    serviceQueue()->sync([] {});
}

} // namespace PVPaymentPasses
