#pragma once
// QJPressureQualityController: grades how far the barometer's elevation input can be trusted during a
// workout (0 no workout, 1 workout started, 2 and 3 the two graded conditions). The elevation controller
// feeds it once per watch elevation update and reads `fResult` (and `fLatchedValue`) right after.
//
// A table-driven machine (machine identifier 8, so its transitions are not logged) over the last five
// accepted values: event 1 on every input (a workout starts or ends), event 0 when the history holds a value.
// Every transition empties the history, so each state is judged only on values that came after it was
// entered. Bit 12 of the flags, once seen, stays latched until the workout ends.
//
// Plain object of its owner's silo; no locks.
#include "Juniper/Math/JXFiniteStateMachine.h"
#include "Juniper/Math/JXQueue.h"

#include <cstdint>

class QJPressureQualityController : private JXFiniteStateMachine {
public:
    enum Tag { EInWorkout, ETransition };

    QJPressureQualityController();

    // count: the entry's step change; mode: the workout mode (0 none); flags: the entry's flags word;
    // value: the entry's pressure value (-1 none).
    void update(int32_t count, int32_t mode, uint16_t flags, float value);

    uint8_t currentState() const { return JXFiniteStateMachine::currentState; }

    // Read directly by the elevation controller.
    uint8_t fResult = 0;
    float fLatchedValue = -1;

private:
    static const Transition kTransitions[10];
    static QJPressureQualityController& self(JXFiniteStateMachine* machine) {
        return *static_cast<QJPressureQualityController*>(machine);
    }
    // The table's guards and actions over the controller's own predicates and steps.
    template <bool (*Predicate)(const QJPressureQualityController&)>
    static bool when(JXFiniteStateMachine* machine, const void*) {
        return Predicate(self(machine));
    }
    static void enterWorkout(JXFiniteStateMachine* machine, const void*) {
        self(machine).setResult(EInWorkout);
    }
    static void enterGrade(JXFiniteStateMachine* machine, const void*) {
        self(machine).setResult(ETransition);
    }
    static void leaveWorkout(JXFiniteStateMachine* machine, const void*) { self(machine).reset(); }
    void setResult(Tag tag);
    void reset();
    // How many of the newest k history values satisfy p.
    template <class P> int countNewest(size_t k, P p) const;

    static bool isInWorkout(const QJPressureQualityController& c);
    static bool isNotInWorkout(const QJPressureQualityController& c);
    static bool isPressureQuiet(const QJPressureQualityController& c);
    static bool isPressureHigh(const QJPressureQualityController& c);
    static bool isPressureBelowHigh(const QJPressureQualityController& c);
    static bool isPressureModerate(const QJPressureQualityController& c);
    static bool hasSeenWater(const QJPressureQualityController& c);

    JXQueue<float, 5> fAmplitudes{5};
    float fLastValue = -1;
    int32_t fWorkoutSessionType = 0;
    bool fWaterSeen = false;
};
