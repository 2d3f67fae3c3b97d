#pragma once
// Test support: while it exists, the process's motion-sensor logger is one of its own, writing below a
// fresh temporary root; items() reads the current file back through JXMsl::Reader. The process's logger
// comes back at the end. Used from the test's own thread while no producer runs at construction and
// destruction (header only; link jx_msl_logger, pv_testing and qj_motionutilities).
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Motion/Msl/JXMslReader.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <memory>
#include <vector>

namespace qjtest {

class JXMslLoggerCapture {
public:
    JXMslLoggerCapture() {
        fSettings.put("MslLogger.Enable", true);
        fPrevious = JXMsl::Logger::exchangeInstanceForTesting(JXMsl::Logger::make(&fSettings));
    }
    ~JXMslLoggerCapture() { JXMsl::Logger::exchangeInstanceForTesting(std::move(fPrevious)); }
    JXMslLoggerCapture(const JXMslLoggerCapture&) = delete;
    JXMslLoggerCapture& operator=(const JXMslLoggerCapture&) = delete;

    // The temporary root the capture runs below (tests may write a device profile there).
    const pvtest::TemporaryRoot& root() const { return fRoot; }
    bool active() const { return JXMsl::Logger::instance() != nullptr; }
    // Every item written so far, oldest first (through a copy of the current file).
    std::vector<std::unique_ptr<JXMsl::Item>> items() const {
        std::vector<std::unique_ptr<JXMsl::Item>> out;
        JXMsl::Logger* logger = JXMsl::Logger::instance();
        if (!logger)
            return out;
        auto copy = logger->copyCurrentLogToDiagnostics();
        JXMsl::Reader reader;
        if (copy && reader.open(copy->c_str()))
            while (auto item = reader.nextItem())
                out.push_back(std::move(item));
        return out;
    }

private:
    pvtest::TemporaryRoot fRoot;
    QJFakeMotionSettings fSettings;
    std::unique_ptr<JXMsl::Logger> fPrevious;
};

} // namespace qjtest
