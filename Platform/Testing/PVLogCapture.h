#pragma once
// pvtest::LogCapture: records every unified-log line written while it exists, so that tests assert on
// the system's own texts. Install one at the top of a test; it removes itself when it goes out of
// scope. Lines may come from any thread; the capture guards itself.
#include "Platform/Log/PVLog.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pvtest {

// Selects records: every field that is set must match (level: the record's level is at least it).
struct LogFilter {
    std::optional<std::string> subsystem = std::nullopt;
    std::optional<std::string> category = std::nullopt;
    std::optional<PVLogType> minimumType = std::nullopt;
    std::optional<PVLogType> type = std::nullopt;

    bool matches(const PVLogRecord& record) const;
};

class LogCapture {
public:
    // Captures the records that match filter (all of them by default). When enable is given, levels
    // from it upwards are enabled globally for the capture's lifetime (the previous minimum comes back
    // afterwards), so that debug and info lines can be asserted on.
    explicit LogCapture(LogFilter filter = {}, std::optional<PVLogType> enable = std::nullopt);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<PVLogRecord> records(const LogFilter& filter = {}) const;
    // The messages, in the order they were logged.
    std::vector<std::string> lines(const LogFilter& filter = {}) const;
    // Whether (how many) messages contain text.
    bool contains(std::string_view text, const LogFilter& filter = {}) const;
    size_t count(std::string_view text, const LogFilter& filter = {}) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> fSink;
    std::optional<PVLogType> fPreviousMinimum;
};

} // namespace pvtest
