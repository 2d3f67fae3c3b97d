/*
 * Ties coprocessor state to the lifetime of small handle objects. The override, simulation and
 * capture-mode handles pass a value to the hub on set, and on destruction they send a closing
 * command and clear the hub's matching flag under one hold of the lock. The sensor-fusion handles
 * share counters in the hub instead: each adds or takes back its own share, and the hub is told to
 * update after each change.
 */
#include "Daemon/Motion/Utilities/QJMotionCoprocessorHandles.h"

#include "Daemon/Motion/Utilities/QJMotionCoprocessor.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

QJSidebandOverrideMotionCoprocessor::~QJSidebandOverrideMotionCoprocessor() {
    MutexLock lock(fHub->mutex());
    fHub->send({0x02, 0, 0});
    fHub->fSidebandOverrideOut = false;
}

void QJSidebandOverrideMotionCoprocessor::set(uint8_t value) {
    MutexLock lock(fHub->mutex());
    fHub->send({0x02, 1, value});
}

QJMotionStateSimMotionCoprocessor::~QJMotionStateSimMotionCoprocessor() {
    MutexLock lock(fHub->mutex());
    fHub->send({0x13, 0, 0, 0, 0, 0});
    fHub->fMotionStateSimOut = false;
}

void QJMotionStateSimMotionCoprocessor::set(uint32_t state) {
    MutexLock lock(fHub->mutex());
    // The state goes out least significant byte first: 0x01020304 is sent as 4, 3, 2, 1 after the
    // leading 1.
    fHub->send({0x13, 1, uint8_t(state), uint8_t(state >> 8), uint8_t(state >> 16), uint8_t(state >> 24)});
}

QJSidebandSensorFusionMotionCoprocessor::QJSidebandSensorFusionMotionCoprocessor(QJMotionCoprocessor* hub)
    : fHub(hub) {
    MutexLock lock(fHub->mutex());
    fHub->updateSidebandSensorFusion();
}

QJSidebandSensorFusionMotionCoprocessor::~QJSidebandSensorFusionMotionCoprocessor() {
    MutexLock lock(fHub->mutex());
    // Only the switches this handle still has on are taken back, so other users' shares in the
    // counts survive.
    if (fEnabled)
        --fHub->fSidebandEnableCount;
    if (fLowLatency)
        --fHub->fSidebandLatencyCount;
    if (fSnoop)
        --fHub->fSidebandSnoopCount;
    fHub->updateSidebandSensorFusion();
}

void QJSidebandSensorFusionMotionCoprocessor::change(bool& flag, bool on,
                                                     int32_t QJMotionCoprocessor::*count) {
    MutexLock lock(fHub->mutex());
    // A repeated setting must not count twice: setEnabled(true) called two times adds 1, and the
    // destructor later takes away that same 1.
    if (flag == on)
        return;
    flag = on;
    fHub->*count += on ? 1 : -1;
    fHub->updateSidebandSensorFusion();
}

void QJSidebandSensorFusionMotionCoprocessor::setEnabled(bool on) {
    change(fEnabled, on, &QJMotionCoprocessor::fSidebandEnableCount);
}

void QJSidebandSensorFusionMotionCoprocessor::setLowLatency(bool on) {
    change(fLowLatency, on, &QJMotionCoprocessor::fSidebandLatencyCount);
}

void QJSidebandSensorFusionMotionCoprocessor::setSnoop(bool on) {
    change(fSnoop, on, &QJMotionCoprocessor::fSidebandSnoopCount);
}

QJCaptureModeMotionCoprocessor::~QJCaptureModeMotionCoprocessor() {
    MutexLock lock(fHub->mutex());
    fHub->updateCaptureMode(4);
    fHub->fCaptureModeOut = false;
}

void QJCaptureModeMotionCoprocessor::set(uint32_t mode) {
    MutexLock lock(fHub->mutex());
    PVLOG_DEFAULT(QJMotionLogHandle(), "QJCaptureModeMotionCoprocessor set capture mode (%{public}d)",
                  int(mode));
    // Only the low byte is passed on: 0x104 becomes 4.
    fHub->updateCaptureMode(mode & 0xFF);
}
