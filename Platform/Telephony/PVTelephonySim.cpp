#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Telephony/PVMessageCenter.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Telephony/PVCoexManager.h"
#include "Platform/Telephony/PVTelephonyCallCenter.h"
#include "Platform/Telephony/PVTelephony.h"
#include "Platform/Telephony/PVTelephonyCellScript.h"
#include "Platform/Telephony/PVTelephonyServer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace pvsim::Telephony {
namespace {

PVLogRef simLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Telephony");
    return log;
}

struct State {
    std::recursive_mutex mutex;
    bool coexAvailable = true;
    std::vector<Call> journal;
    std::vector<std::weak_ptr<PVTelephonyCellMonitor>> monitors;
    PVArrayRef cells[2];
    bool defaultChosen = false; // the profile's script was considered (or reset() ruled it out)
    uint64_t scriptGeneration = 0;
    PVDispatchQueueRef scriptQueue;
    bool basebandInReset = false;
    bool basebandResetQueryFails = false;
};
State& state() {
    static State* s = new State;
    return *s;
}

// The UUID the daemon names a slot's subscription with (the simulated subscription contexts carry none):
// the account of the slot's emergency agent path.
std::string subscriptionUuid(uint32_t slot) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", slot);
    return text;
}

void playReport(const PVCellScriptStep& step) {
    using Kind = PVCellScriptStep::Kind;
    switch (step.kind) {
    case Kind::Cells:
        setCells(step.slot, step.cells);
        break;
    case Kind::DisplayStatus:
        setRegistrationDisplayStatus(step.slot, {step.text, step.value != 0, false, false});
        break;
    case Kind::InHomeCountry:
        setInHomeCountry(step.slot, step.value != 0);
        break;
    case Kind::Subscription: {
        PVTelephonySubscriptionContext context;
        context.slotID = step.slot;
        context.label = step.text;
        context.simPresent = true;
        addSubscription(context);
        break;
    }
    case Kind::PreferredDataSim:
        setPreferredDataSim(step.slot);
        break;
    case Kind::DualSimCapability:
        setDualSimCapability(step.value);
        break;
    case Kind::EmergencyMode:
        setEmergencyMode(step.slot, {step.flag != 0, step.value});
        break;
    case Kind::EmergencyCall:
        if (step.text == "start")
            startEmergencyCall();
        else if (step.text == "connected")
            connectEmergencyCall();
        else
            endEmergencyCall();
        break;
    case Kind::SuplInit:
        postSuplInit(step.slot, PVData::create(reinterpret_cast<const uint8_t*>(step.text.data()), step.text.size()));
        break;
    case Kind::EmergencyPath:
        if (step.text == "up")
            pvsim::NetworkPath::setUp("Cellular", "Em", subscriptionUuid(step.slot), "lo");
        else
            pvsim::NetworkPath::setDown("Cellular", "Em", subscriptionUuid(step.slot));
        break;
    }
}

void playStep(uint64_t generation, std::shared_ptr<std::vector<PVCellScriptStep>> steps, size_t index,
              bool repeats, double base);

void schedule(uint64_t generation, std::shared_ptr<std::vector<PVCellScriptStep>> steps, size_t index,
              bool repeats, double delay) {
    State& s = state();
    if (!s.scriptQueue)
        s.scriptQueue = PVDispatchQueue::createSerial("com.veltrix.platform.telephony.script");
    s.scriptQueue->after(PVDispatchTimeAfter(static_cast<int64_t>(delay * 1e9)),
                         [=] { playStep(generation, steps, index, repeats, 0); });
}

void playStep(uint64_t generation, std::shared_ptr<std::vector<PVCellScriptStep>> steps, size_t index,
              bool repeats, double) {
    {
        std::lock_guard lock(state().mutex);
        if (state().scriptGeneration != generation)
            return;
    }
    const PVCellScriptStep& step = (*steps)[index];
    playReport(step);
    size_t next = index + 1;
    if (next < steps->size()) {
        schedule(generation, steps, next, repeats, (*steps)[next].offset - step.offset);
    } else if (repeats) {
        schedule(generation, steps, 0, repeats, 60.0 + steps->front().offset);
    }
}

void chooseDefaultScript() {
    State& s = state();
    if (s.defaultChosen)
        return;
    s.defaultChosen = true;
    std::string script = "Telephony/cells.txt";
    bool repeats = true;
    if (auto telephony = PVDevice::profile()->valueForKeyAs<PVDictionary>("Telephony")) {
        if (auto name = telephony->valueForKeyAs<PVString>("CellScript"))
            script = name->str();
        if (auto r = telephony->valueForKeyAs<PVBoolean>("CellScriptRepeats"))
            repeats = r->value();
    }
    if (script.empty())
        return;
    playCellScript(script.front() == '/' ? script : PVResources::path(script), repeats);
}

// The script's text, at most 1 MiB (a larger file is refused by the parser's bound).
bool readScript(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > (1u << 20))
            break;
    }
    return true;
}

} // namespace

void reset() {
    std::lock_guard lock(state().mutex);
    State& s = state();
    s.coexAvailable = true;
    s.basebandInReset = false;
    s.basebandResetQueryFails = false;
    s.journal.clear();
    s.cells[0] = s.cells[1] = nullptr;
    s.defaultChosen = true;
    ++s.scriptGeneration;
    resetServer();
    resetClient();
    resetCalls();
    pvsim::MessageCenter::reset();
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
void record(const char* name, int64_t value, std::string text) {
    std::lock_guard lock(state().mutex);
    state().journal.push_back({name, value, std::move(text)});
}
void setBasebandInReset(bool inReset) {
    std::lock_guard lock(state().mutex);
    state().basebandInReset = inReset;
}
bool basebandInReset() {
    std::lock_guard lock(state().mutex);
    return state().basebandInReset;
}
void setBasebandResetQueryFails(bool fails) {
    std::lock_guard lock(state().mutex);
    state().basebandResetQueryFails = fails;
}
bool basebandResetQueryFails() {
    std::lock_guard lock(state().mutex);
    return state().basebandResetQueryFails;
}

void setCells(uint32_t slot, PVArrayRef cells) {
    if (slot != 1 && slot != 2)
        return;
    if (!cells)
        cells = PVArray::create({});
    std::vector<std::shared_ptr<PVTelephonyCellMonitor>> monitors;
    {
        std::lock_guard lock(state().mutex);
        State& s = state();
        s.cells[slot - 1] = cells;
        for (auto& weak : s.monitors)
            if (auto m = weak.lock())
                monitors.push_back(m);
    }
    PVLOG_DEFAULT(simLog(), "cell monitor, slot, %u, cells, %lu", slot,
                  static_cast<unsigned long>(cells->count()));
    for (auto& m : monitors)
        m->deliver(slot, cells);
    if (slot == 1)
        postServerNotification(kYVCellMonitorUpdateNotification, nullptr);
}

bool playCellScript(const std::string& path, bool repeats) {
    std::string text;
    std::string error;
    std::vector<PVCellScriptStep> steps;
    if (!readScript(path, text) || !PVTelephonyParseCellScript(text, steps, error)) {
        PVLOG_FAULT(simLog(), "cell script %{public}s not played: %{public}s", path.c_str(),
                    error.empty() ? "unreadable" : error.c_str());
        return false;
    }
    uint64_t generation;
    {
        std::lock_guard lock(state().mutex);
        generation = ++state().scriptGeneration;
    }
    if (steps.empty())
        return true;
    auto shared = std::make_shared<std::vector<PVCellScriptStep>>(std::move(steps));
    PVLOG_DEFAULT(simLog(), "playing cell script %{public}s, reports, %lu", path.c_str(),
                  static_cast<unsigned long>(shared->size()));
    schedule(generation, shared, 0, repeats, shared->front().offset);
    return true;
}

void stopCellScript() {
    std::lock_guard lock(state().mutex);
    ++state().scriptGeneration;
}

} // namespace pvsim::Telephony

PVTelephonyCellMonitor::PVTelephonyCellMonitor(PVDispatchQueueRef queue, Callback callback)
    : fQueue(std::move(queue)), fCallback(std::move(callback)), fValid(std::make_shared<bool>(true)) {}

PVTelephonyCellMonitor::~PVTelephonyCellMonitor() {
    invalidate();
}

std::shared_ptr<PVTelephonyCellMonitor> PVTelephonyCellMonitor::create(PVDispatchQueueRef queue,
                                                                       Callback callback) {
    std::shared_ptr<PVTelephonyCellMonitor> monitor(
        new PVTelephonyCellMonitor(std::move(queue), std::move(callback)));
    std::lock_guard lock(pvsim::Telephony::state().mutex);
    auto& monitors = pvsim::Telephony::state().monitors;
    monitors.erase(std::remove_if(monitors.begin(), monitors.end(), [](auto& w) { return w.expired(); }),
                   monitors.end());
    monitors.push_back(monitor);
    pvsim::Telephony::chooseDefaultScript();
    return monitor;
}

void PVTelephonyCellMonitor::invalidate() {
    *fValid = false;
}

PVArrayRef PVTelephonyCellMonitor::copyCellInfo(uint32_t slot) {
    std::lock_guard lock(pvsim::Telephony::state().mutex);
    PVArrayRef cells = (slot == 1 || slot == 2) ? pvsim::Telephony::state().cells[slot - 1] : nullptr;
    return cells ? cells : PVArray::create({});
}

void PVTelephonyCellMonitor::deliver(uint32_t slot, PVArrayRef cells) {
    if (!*fValid)
        return;
    auto valid = fValid;
    auto callback = fCallback;
    fQueue->async([valid, callback, slot, cells] {
        if (*valid)
            callback(slot, cells);
    });
}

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
