#pragma once
// JXFiniteStateMachine: the small table-driven state machine that the workout, ski, elevation and sync
// components build their state logic on. The owner hands it a constant table of transitions and then
// fires events with a pointer to the event's data; the first entry for the current state and the event
// whose guard accepts is taken: the machine enters its destination, then runs its action. No timers,
// no queue, no memory beyond the current state. Not locked: used on its owner's silo only.
#include <cstdint>

class JXFiniteStateMachine {
public:
    using Guard = bool (*)(JXFiniteStateMachine* machine, const void* data);
    using Action = void (*)(JXFiniteStateMachine* machine, const void* data);
    struct Transition {
        uint8_t from;
        uint8_t event;
        uint8_t to;
        Guard guard;
        Action action;
    };
    // Machines with an id up to this one log their state changes.
    static constexpr uint8_t kLastLoggedMachineId = 7;
    // The id every owner uses: its transitions are not logged.
    static constexpr uint8_t kUnloggedMachineId = 8;

    // table: the owner's static data, never copied or freed here.
    JXFiniteStateMachine(const Transition* table, uint32_t count, uint8_t initialState = 0,
                         uint8_t machineId = kUnloggedMachineId)
        : transitions(table), transitionCount(count), currentState(initialState), machineId(machineId) {}

    // Fires one event; an event no entry takes is dropped without effect. An action may signal again:
    // the inner call sees the new state.
    void signal(uint8_t event, const void* data);

    // The legacy-log copy of a logged transition. Juniper knows no daemon log, so the daemon installs the
    // writer when it sets up its legacy log; until then (and in tools) the unified line is the only one.
    using LegacyLineWriter = void (*)(unsigned machineId, unsigned event, unsigned from, unsigned to);
    static void setLegacyLineWriter(LegacyLineWriter writer);

    static bool guardAlways(JXFiniteStateMachine*, const void*) { return true; }
    static void actionNone(JXFiniteStateMachine*, const void*) {}

    const Transition* transitions;
    uint32_t transitionCount;
    uint8_t currentState;
    uint8_t machineId;
};
