#pragma once
// Stand-in for the motion logger, a motion singleton that the daemon core makes sure of at launch until
// the motion loggers exist. Created once, on the first call, and never destroyed. Any thread.
#include <memory>
#include <mutex>

class QJIntersiloUniverse;
namespace JXMsl {
class Writer;
}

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
