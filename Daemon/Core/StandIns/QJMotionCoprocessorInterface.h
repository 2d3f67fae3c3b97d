#pragma once
// Stand-ins for three motion singletons that the daemon core makes sure of at launch, until the motion
// services exist: the motion coprocessor interface and the motion logger (the compass is
// Daemon/Motion/Compass). Each is created once, on the first call, and never destroyed. Any thread.
#include <memory>
#include <mutex>

class QJIntersiloUniverse;
namespace JXMsl {
class Writer;
}

class QJMotionCoprocessorInterface {
public:
    // Created on the first call with the given flag; later flags are ignored.
    static QJMotionCoprocessorInterface& instance(bool flag);
    bool creationFlag() const { return fFlag; }

private:
    explicit QJMotionCoprocessorInterface(bool flag) : fFlag(flag) {}
    bool fFlag;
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
