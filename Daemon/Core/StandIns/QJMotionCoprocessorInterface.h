#pragma once
// Stand-ins for two motion singletons that the daemon core makes sure of at launch, until the motion
// services exist: the motion coprocessor interface and the motion logger (the compass is
// Daemon/Motion/Compass). Each is created once, on the first call, and never destroyed. Any thread.
#include <cstdint>
#include <memory>
#include <mutex>

class QJIntersiloUniverse;
namespace JXMsl {
class Writer;
}

class QJMotionStateSim;
class QJSidebandOverrideMotionCoprocessor;
class QJSidebandSensorFusionMotionCoprocessor;
class QJCaptureModeMotionCoprocessor;

class QJMotionCoprocessorInterface {
public:
    // Created on the first call with the given flag; later flags are ignored.
    static QJMotionCoprocessorInterface& instance(bool flag);
    bool creationFlag() const { return fFlag; }

    // The coprocessor's features: none until the motion coprocessor exists (the simulation sets them).
    struct Features {
        bool motionStateSimulation = false;
        bool sideband = false;
        bool sensorFusion = false;
        bool captureMode = false;
    };
    void setFeatures(const Features& features);
    bool supportsMotionStateSimulation() const;
    bool supportsSidebandFeatures() const;
    // Each feature object is handed out once at a time (null while one is out, or without the feature);
    // destroying it ends its effect and gives it back.
    std::unique_ptr<QJMotionStateSim> createMotionStateSim();
    std::unique_ptr<QJSidebandOverrideMotionCoprocessor> createSidebandOverride();
    std::unique_ptr<QJSidebandSensorFusionMotionCoprocessor> createSidebandSensorFusion();
    std::unique_ptr<QJCaptureModeMotionCoprocessor> createCaptureMode();

    // What the coprocessor has been told, as it would configure itself.
    struct Commands {
        bool simulating = false;
        uint32_t simulatedState = 0;
        bool sidebandOverride = false;
        uint32_t sidebandState = 0;
        int fusionEnabledUsers = 0;
        int lowLatencyUsers = 0;
        int snoopUsers = 0;
        uint32_t captureMode = 4;
    };
    Commands commands() const;
    // Features off, every object given back, commands reset (tests).
    void resetForTesting();

private:
    friend class QJMotionStateSim;
    friend class QJSidebandOverrideMotionCoprocessor;
    friend class QJSidebandSensorFusionMotionCoprocessor;
    friend class QJCaptureModeMotionCoprocessor;
    explicit QJMotionCoprocessorInterface(bool flag) : fFlag(flag) {}
    bool fFlag;
    mutable std::mutex fLock;
    Features fFeatures;
    Commands fCommands;
    bool fSimOut = false, fOverrideOut = false, fCaptureOut = false;
};

// The coprocessor's motion-state simulation: on while the handle lives.
class QJMotionStateSim {
public:
    ~QJMotionStateSim();
    void setState(uint32_t state);
};

// The sideband override: the state set is forced while the object lives.
class QJSidebandOverrideMotionCoprocessor {
public:
    ~QJSidebandOverrideMotionCoprocessor();
    void setState(uint32_t state);
};

// The sideband sensor fusion switches of one user.
class QJSidebandSensorFusionMotionCoprocessor {
public:
    ~QJSidebandSensorFusionMotionCoprocessor();
    void setEnabled(bool on) {
        change(fEnabled, on, &QJMotionCoprocessorInterface::Commands::fusionEnabledUsers);
    }
    void setLowLatency(bool on) {
        change(fLowLatency, on, &QJMotionCoprocessorInterface::Commands::lowLatencyUsers);
    }
    void setSnoop(bool on) { change(fSnoop, on, &QJMotionCoprocessorInterface::Commands::snoopUsers); }

private:
    void change(bool& field, bool on, int QJMotionCoprocessorInterface::Commands::*count);
    bool fEnabled = false, fLowLatency = false, fSnoop = false;
};

// The capture mode: set while the object lives, mode 4 after.
class QJCaptureModeMotionCoprocessor {
public:
    ~QJCaptureModeMotionCoprocessor();
    void set(uint32_t mode);
};

// The motion logger: holds the motion-sensor log's current writer, if any.
class QJMotionLogger {
public:
    // Created once on a shared-vendor universe of its own silo.
    static QJMotionLogger& instance();
    static bool instanceExists();

    void setCurrentWriter(std::shared_ptr<JXMsl::Writer> writer);
    bool hasCurrentWriter() const;
    // Under the logger's lock, drops (and so closes) the current writer. Called by the teardown.
    void releaseCurrentWriter();

    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

private:
    QJMotionLogger();
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    mutable std::mutex fLock;
    std::shared_ptr<JXMsl::Writer> fWriter;
};
