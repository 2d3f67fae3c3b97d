#pragma once
// A log sink that keeps each line with the peer it was logged for (PVLogPeerScope), to see whose budget
// the lines of work started elsewhere count against. Installed for its lifetime.
#include "Platform/Log/PVLog.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pvtest {

class LogPeerLines {
public:
    LogPeerLines() : fSink(std::make_shared<Sink>()) { PVLogAddSink(fSink); }
    ~LogPeerLines() { PVLogRemoveSink(fSink); }
    LogPeerLines(const LogPeerLines&) = delete;
    LogPeerLines& operator=(const LogPeerLines&) = delete;

    // The pid of the peer of each line beginning with prefix, in order (0: the daemon's own).
    std::vector<int> peersOf(std::string_view prefix) const {
        std::lock_guard<std::mutex> lock(fSink->mutex);
        std::vector<int> pids;
        for (const auto& [message, pid] : fSink->lines)
            if (message.rfind(prefix, 0) == 0)
                pids.push_back(pid);
        return pids;
    }

private:
    struct Sink : PVLogSink {
        std::mutex mutex;
        std::vector<std::pair<std::string, int>> lines;
        void write(const PVLogRecord& record) override {
            const PVLogPeer* peer = PVLogCurrentPeer();
            std::lock_guard<std::mutex> lock(mutex);
            lines.emplace_back(record.message, peer ? peer->pid : 0);
        }
    };
    std::shared_ptr<Sink> fSink;
};

} // namespace pvtest
