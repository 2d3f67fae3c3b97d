#include "Platform/Telephony/PVTelephonySim.h"

#include "Platform/Telephony/PVCoexManager.h"

#include <mutex>

namespace pvsim::Telephony {
namespace {
struct State {
    std::mutex mutex;
    bool coexAvailable = true;
    std::vector<Call> journal;
};
State& state() {
    static State* s = new State;
    return *s;
}
} // namespace

void reset() {
    std::lock_guard lock(state().mutex);
    state().coexAvailable = true;
    state().journal.clear();
}
void setCoexAvailable(bool available) {
    std::lock_guard lock(state().mutex);
    state().coexAvailable = available;
}
bool coexAvailable() {
    std::lock_guard lock(state().mutex);
    return state().coexAvailable;
}
std::vector<Call> journal() {
    std::lock_guard lock(state().mutex);
    return state().journal;
}
void clearJournal() {
    std::lock_guard lock(state().mutex);
    state().journal.clear();
}
void record(const char* name, int64_t value) {
    std::lock_guard lock(state().mutex);
    state().journal.push_back({name, value});
}

} // namespace pvsim::Telephony

std::unique_ptr<PVCoexIRATInterface> PVCoexIRATInterface::create() {
    if (!pvsim::Telephony::coexAvailable())
        return nullptr;
    pvsim::Telephony::record("createIRATInterface", 0);
    return std::unique_ptr<PVCoexIRATInterface>(new PVCoexIRATInterface);
}

PVCoexIRATInterface::~PVCoexIRATInterface() = default;

void PVCoexIRATInterface::registerClient(int32_t client, PVDispatchQueueRef) {
    fClient = client;
    pvsim::Telephony::record("registerClient:queue:", client);
}

void PVCoexIRATInterface::assertRadiohostBaseBand(int32_t state) {
    pvsim::Telephony::record("assertRadiohostBaseBand:", state);
}
