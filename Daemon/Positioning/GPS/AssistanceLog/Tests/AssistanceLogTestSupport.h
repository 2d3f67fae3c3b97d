#pragma once
// For tests of the GNSS assistance log's writers: the entries of a log file read back, and a log of the
// test's own made from the two settings and put in place of the process-wide one for the test's life.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace assistancelogtest {

// Each length-prefixed entry of the file, in order.
inline std::vector<QJP::LogEntry::LogEntry> readEntries(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<QJP::LogEntry::LogEntry> entries;
    size_t at = 0;
    while (at < bytes.size()) {
        uint64_t length = 0;
        for (int shift = 0; at < bytes.size(); shift += 7) {
            const uint8_t byte = uint8_t(bytes[at++]);
            length |= uint64_t(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                break;
        }
        QJP::LogEntry::LogEntry entry;
        EXPECT_TRUE(entry.ParseFromString(bytes.substr(at, length)));
        entries.push_back(entry);
        at += length;
    }
    return entries;
}

// The settings are read when a log is made and put back at once, so no other test sees them.
class ScopedAssistanceLog {
public:
    // Logs made within the same second share their file name: give each its own name.
    explicit ScopedAssistanceLog(bool on, int level = 0, const std::string& name = "test-assistance") {
        auto settings = QJDaemonSettings::instance();
        settings->set("LogGnssAssistance", on ? 1 : 0);
        settings->set("GnssAssistanceLoggingLevel", level);
        fLog = std::make_unique<QJGnssAssistanceSerializer>(name);
        settings->remove("LogGnssAssistance");
        settings->remove("GnssAssistanceLoggingLevel");
        QJGnssAssistanceSerializer::setInstanceForTesting(fLog.get());
    }
    ~ScopedAssistanceLog() { QJGnssAssistanceSerializer::setInstanceForTesting(nullptr); }
    ScopedAssistanceLog(const ScopedAssistanceLog&) = delete;
    ScopedAssistanceLog& operator=(const ScopedAssistanceLog&) = delete;

    // What was written since the last call (none before the first write); the file is closed and the
    // next write starts another.
    std::vector<QJP::LogEntry::LogEntry> entries() {
        const std::string path = fLog->currentPath();
        if (path.empty())
            return {};
        fLog->close();
        return readEntries(path);
    }

private:
    std::unique_ptr<QJGnssAssistanceSerializer> fLog;
};

} // namespace assistancelogtest
