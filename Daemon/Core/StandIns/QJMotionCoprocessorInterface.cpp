/*
 * Records motion coprocessor commands in one process-wide object instead of sending them anywhere.
 * The create methods hand out small handle objects if the matching feature is on; the handles
 * write into the shared fCommands under fLock, and their destructors undo the effect. Simulation,
 * sideband override and capture mode allow one live handle each, while sensor fusion allows
 * several and counts them. The motion logger at the end is a separate singleton that owns the
 * current log writer.
 */
#include "Daemon/Core/StandIns/QJMotionCoprocessorInterface.h"

#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Msl/JXMsl.h"

#include <atomic>

namespace {
// Lets instanceExists() answer without creating the logger as a side effect.
std::atomic<QJMotionLogger*> gMotionLogger{nullptr};
}

QJMotionCoprocessorInterface& QJMotionCoprocessorInterface::instance(bool flag) {
    // Never deleted, so a handle destroyed late in process exit can still take fLock.
    static auto* sInstance = new QJMotionCoprocessorInterface(flag);
    return *sInstance;
}

void QJMotionCoprocessorInterface::setFeatures(const Features& features) {
    // Features are checked only when a handle is created; handles already given out go on working
    // after a feature is switched off.
    std::lock_guard<std::mutex> lock(fLock);
    fFeatures = features;
}

bool QJMotionCoprocessorInterface::supportsMotionStateSimulation() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fFeatures.motionStateSimulation;
}

bool QJMotionCoprocessorInterface::supportsSidebandFeatures() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fFeatures.sideband;
}

std::unique_ptr<QJMotionStateSim> QJMotionCoprocessorInterface::createMotionStateSim() {
    std::lock_guard<std::mutex> lock(fLock);
    // Null means either that the feature is off or that an earlier handle is still alive; its
    // destructor clears fSimOut and makes the next call succeed.
    if (!fFeatures.motionStateSimulation || fSimOut)
        return nullptr;
    fSimOut = true;
    return std::make_unique<QJMotionStateSim>();
}

std::unique_ptr<QJSidebandOverrideMotionCoprocessor> QJMotionCoprocessorInterface::createSidebandOverride() {
    std::lock_guard<std::mutex> lock(fLock);
    if (!fFeatures.sideband || fOverrideOut)
        return nullptr;
    fOverrideOut = true;
    return std::make_unique<QJSidebandOverrideMotionCoprocessor>();
}

std::unique_ptr<QJSidebandSensorFusionMotionCoprocessor>
QJMotionCoprocessorInterface::createSidebandSensorFusion() {
    std::lock_guard<std::mutex> lock(fLock);
    // No slot flag here, because sensor-fusion handles may coexist.
    if (!fFeatures.sensorFusion)
        return nullptr;
    return std::make_unique<QJSidebandSensorFusionMotionCoprocessor>();
}

std::unique_ptr<QJCaptureModeMotionCoprocessor> QJMotionCoprocessorInterface::createCaptureMode() {
    std::lock_guard<std::mutex> lock(fLock);
    if (!fFeatures.captureMode || fCaptureOut)
        return nullptr;
    fCaptureOut = true;
    return std::make_unique<QJCaptureModeMotionCoprocessor>();
}

QJMotionCoprocessorInterface::Commands QJMotionCoprocessorInterface::commands() const {
    std::lock_guard<std::mutex> lock(fLock);
    // A copy taken under the lock, so its fields belong to the same moment and do not follow later
    // commands.
    return fCommands;
}

void QJMotionCoprocessorInterface::resetForTesting() {
    std::lock_guard<std::mutex> lock(fLock);
    fFeatures = Features{};
    fCommands = Commands{};
    // Frees the slots without touching live handles, so destroy these first: their destructors
    // would otherwise write into the fresh state.
    fSimOut = fOverrideOut = fCaptureOut = false;
}

namespace {
QJMotionCoprocessorInterface& coprocessor() {
    // The flag counts only if no instance exists yet.
    return QJMotionCoprocessorInterface::instance(false);
}
} // namespace

QJMotionStateSim::~QJMotionStateSim() {
    auto& c = coprocessor();
    std::lock_guard<std::mutex> lock(c.fLock);
    // Ends the simulation and frees the slot under one lock, so this cannot wipe out a command
    // from the next handle. simulatedState keeps its last value and means something only while
    // simulating is true.
    c.fCommands.simulating = false;
    c.fSimOut = false;
}

void QJMotionStateSim::setState(uint32_t state) {
    auto& c = coprocessor();
    std::lock_guard<std::mutex> lock(c.fLock);
    // Creating the handle does not start a simulation; the first setState() does.
    c.fCommands.simulating = true;
    c.fCommands.simulatedState = state;
}

QJSidebandOverrideMotionCoprocessor::~QJSidebandOverrideMotionCoprocessor() {
    auto& c = coprocessor();
    std::lock_guard<std::mutex> lock(c.fLock);
    c.fCommands.sidebandOverride = false;
    c.fCommands.sidebandState = 0;
    c.fOverrideOut = false;
}

void QJSidebandOverrideMotionCoprocessor::setState(uint32_t state) {
    auto& c = coprocessor();
    std::lock_guard<std::mutex> lock(c.fLock);
    c.fCommands.sidebandOverride = true;
    c.fCommands.sidebandState = state;
}

QJSidebandSensorFusionMotionCoprocessor::~QJSidebandSensorFusionMotionCoprocessor() {
    // Switches off whatever this handle still has on, so that nothing outlives it.
    setEnabled(false);
    setLowLatency(false);
    setSnoop(false);
}

// Turns one handle's on/off setting into a shared count, chosen by the member pointer. With two
// handles on, the count is 2; repeating "on" for either leaves it at 2, and switching one off
// gives 1. The field itself is read and written before the lock is taken, so calls on one handle
// must not overlap.
void QJSidebandSensorFusionMotionCoprocessor::change(bool& field, bool on,
                                                     int QJMotionCoprocessorInterface::Commands::*count) {
    if (field == on)
        return;
    field = on;
    auto& c = coprocessor();
    std::lock_guard<std::mutex> lock(c.fLock);
    c.fCommands.*count += on ? 1 : -1;
}

QJCaptureModeMotionCoprocessor::~QJCaptureModeMotionCoprocessor() {
    auto& c = coprocessor();
    std::lock_guard<std::mutex> lock(c.fLock);
    // Leaves mode 4 behind, whatever the mode was before this handle was created.
    c.fCommands.captureMode = 4;
    c.fCaptureOut = false;
}

void QJCaptureModeMotionCoprocessor::set(uint32_t mode) {
    auto& c = coprocessor();
    std::lock_guard<std::mutex> lock(c.fLock);
    // Only the low byte is kept: 0x104 is recorded as 4.
    c.fCommands.captureMode = mode & 0xFF;
}

QJMotionLogger::QJMotionLogger()
    : fUniverse(std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("QJMotionLoggerSilo"),
                                                      QJServiceVendor::sharedInstance())) {}

QJMotionLogger& QJMotionLogger::instance() {
    static QJMotionLogger* sInstance = [] {
        auto* logger = new QJMotionLogger();
        // Published after construction, so instanceExists() stays false until the logger is
        // complete.
        gMotionLogger.store(logger);
        return logger;
    }();
    return *sInstance;
}

bool QJMotionLogger::instanceExists() {
    return gMotionLogger.load() != nullptr;
}

void QJMotionLogger::setCurrentWriter(std::shared_ptr<JXMsl::Writer> writer) {
    std::lock_guard<std::mutex> guard(fLock);
    // Replacing a writer does not call close() on the old one; only releaseCurrentWriter() does.
    fWriter = std::move(writer);
}

bool QJMotionLogger::hasCurrentWriter() const {
    std::lock_guard<std::mutex> guard(fLock);
    return fWriter != nullptr;
}

void QJMotionLogger::releaseCurrentWriter() {
    std::shared_ptr<JXMsl::Writer> writer;
    {
        std::lock_guard<std::mutex> guard(fLock);
        // The move empties fWriter, so a second call closes nothing, and hasCurrentWriter() is
        // already false while the close is under way.
        writer = std::move(fWriter);
    }
    // Closed outside the lock: closing waits for the writer's queue.
    if (writer)
        writer->close();
}
