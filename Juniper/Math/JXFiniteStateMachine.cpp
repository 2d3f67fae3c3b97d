/*
 * Scans the owner's transition table in order for each event, so with two matching entries the
 * earlier one wins unless its guard refuses. The legacy writer is one atomic pointer shared by
 * every machine in the process.
 */
#include "Juniper/Math/JXFiniteStateMachine.h"

#include "Platform/Log/PVLog.h"

#include <atomic>

namespace {
const PVLogRef& fsmLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}
std::atomic<JXFiniteStateMachine::LegacyLineWriter> gLegacyWriter{nullptr};
} // namespace

void JXFiniteStateMachine::setLegacyLineWriter(LegacyLineWriter writer) {
    gLegacyWriter.store(writer);
}

void JXFiniteStateMachine::signal(uint8_t event, const void* data) {
    for (uint32_t i = 0; i < transitionCount; ++i) {
        const Transition& t = transitions[i];
        if (t.from != currentState || t.event != event)
            continue;
        if (t.guard && !t.guard(this, data))
            continue;
        if (machineId <= kLastLoggedMachineId && t.to != currentState) {
            PVLOG_DEBUG(fsmLog(), "[FSM] %u,event,%u,transition,from,%u,to,%u", unsigned(machineId),
                        unsigned(event), unsigned(currentState), unsigned(t.to));
            if (LegacyLineWriter writer = gLegacyWriter.load())
                writer(machineId, event, currentState, t.to);
        }
        // Stored before the action, which may signal again; the return then stops this outer scan
        // from testing later entries against the changed state.
        currentState = t.to;
        if (t.action)
            t.action(this, data);
        return;
    }
}
