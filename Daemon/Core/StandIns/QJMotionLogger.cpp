/*
 * Owns the motion log's current writer in a singleton built on first use, with its own silo and
 * universe. The writer is swapped, tested and taken out under fLock, and the atomic pointer beside
 * it tells whether the singleton has been built.
 */
#include "Daemon/Core/StandIns/QJMotionLogger.h"

#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Msl/JXMsl.h"

#include <atomic>

namespace {
std::atomic<QJMotionLogger*> gMotionLogger{nullptr};
}

QJMotionLogger::QJMotionLogger()
    : fUniverse(std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("QJMotionLoggerSilo"),
                                                      QJServiceVendor::sharedInstance())) {}

QJMotionLogger& QJMotionLogger::instance() {
    static QJMotionLogger* sInstance = [] {
        auto* logger = new QJMotionLogger();
        // Stored here rather than in the constructor, so other threads never see a half-built
        // logger.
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
        // Taking the writer out under the lock means that of two simultaneous calls only one gets
        // to close it.
        writer = std::move(fWriter);
    }
    // Closed outside the lock: closing waits for the writer's queue.
    if (writer)
        writer->close();
}
