#pragma once
// The handles the hub hands out: each overrides or configures the coprocessor for as long as its owner
// keeps it, and undoes that when destroyed. Each keeps a pointer to the hub (which lives for the process)
// and takes the hub lock in every operation; any silo may use or destroy one.
#include <cstdint>

class QJMotionCoprocessor;

// The sideband override: command 0x02 {1, value} while it lives, {0, 0} when it goes.
class QJSidebandOverrideMotionCoprocessor {
public:
    explicit QJSidebandOverrideMotionCoprocessor(QJMotionCoprocessor* hub) : fHub(hub) {}
    ~QJSidebandOverrideMotionCoprocessor();
    void set(uint8_t value);

private:
    QJMotionCoprocessor* fHub;
};

// The coprocessor's motion-state simulation: command 0x13 {1, state}, then {0, 0}.
class QJMotionStateSimMotionCoprocessor {
public:
    explicit QJMotionStateSimMotionCoprocessor(QJMotionCoprocessor* hub) : fHub(hub) {}
    ~QJMotionStateSimMotionCoprocessor();
    void set(uint32_t state);

private:
    QJMotionCoprocessor* fHub;
};

// One user's switches of the sideband sensor fusion; the hub counts the users of each.
class QJSidebandSensorFusionMotionCoprocessor {
public:
    explicit QJSidebandSensorFusionMotionCoprocessor(QJMotionCoprocessor* hub);
    ~QJSidebandSensorFusionMotionCoprocessor();
    void setEnabled(bool on);
    void setLowLatency(bool on);
    void setSnoop(bool on);

private:
    void change(bool& flag, bool on, int32_t QJMotionCoprocessor::*count);
    QJMotionCoprocessor* fHub;
    bool fEnabled = false, fLowLatency = false, fSnoop = false;
};

// The capture mode (configuration byte 29) while it lives; mode 4 after.
class QJCaptureModeMotionCoprocessor {
public:
    explicit QJCaptureModeMotionCoprocessor(QJMotionCoprocessor* hub) : fHub(hub) {}
    ~QJCaptureModeMotionCoprocessor();
    void set(uint32_t mode);

private:
    QJMotionCoprocessor* fHub;
};
