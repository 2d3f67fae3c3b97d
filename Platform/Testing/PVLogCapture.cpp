/*
 * Keeps copies of log records in a sink that is registered with the log for the life of the
 * LogCapture. A record is filtered on its way in by the capture's filter and again by the filter
 * of each query, so a query can only narrow what was kept. Queries copy the matches under the
 * sink's mutex and then work on them without the lock.
 */
#include "Platform/Testing/PVLogCapture.h"

#include <mutex>
#include <utility>

namespace pvtest {

bool LogFilter::matches(const PVLogRecord& record) const {
    return (!subsystem || *subsystem == record.subsystem) && (!category || *category == record.category) &&
           (!minimumType || record.type >= *minimumType) && (!type || record.type == *type);
}

class LogCapture::Sink final : public PVLogSink {
public:
    explicit Sink(LogFilter filter) : fFilter(std::move(filter)) {}

    void write(const PVLogRecord& record) override {
        if (!fFilter.matches(record))
            return;
        std::lock_guard<std::mutex> lock(fMutex);
        fRecords.push_back(record);
    }

    std::vector<PVLogRecord> records(const LogFilter& filter) const {
        std::lock_guard<std::mutex> lock(fMutex);
        std::vector<PVLogRecord> out;
        for (const auto& r : fRecords)
            if (filter.matches(r))
                out.push_back(r);
        return out;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(fMutex);
        fRecords.clear();
    }

private:
    const LogFilter fFilter;
    mutable std::mutex fMutex;
    std::vector<PVLogRecord> fRecords;
};

LogCapture::LogCapture(LogFilter filter, std::optional<PVLogType> enable)
    : fSink(std::make_shared<Sink>(std::move(filter))) {
    if (enable) {
        // Set only when the level is changed, which tells the destructor whether there is one to
        // put back. Captures that change it must end in reverse order, or an outdated minimum is
        // restored.
        fPreviousMinimum = PVLogMinimumType();
        PVLogSetMinimumType(*enable);
    }
    PVLogAddSink(fSink);
}

LogCapture::~LogCapture() {
    PVLogRemoveSink(fSink);
    if (fPreviousMinimum)
        PVLogSetMinimumType(*fPreviousMinimum);
}

std::vector<PVLogRecord> LogCapture::records(const LogFilter& filter) const {
    return fSink->records(filter);
}

std::vector<std::string> LogCapture::lines(const LogFilter& filter) const {
    std::vector<std::string> out;
    // These are copies, so moving the messages out leaves the sink's records whole.
    for (auto& r : fSink->records(filter))
        out.push_back(std::move(r.message));
    return out;
}

bool LogCapture::contains(std::string_view text, const LogFilter& filter) const {
    return count(text, filter) > 0;
}

// Counts records, not occurrences: "a" in the message "aa" counts once, and an empty text counts
// every record the filter lets through.
size_t LogCapture::count(std::string_view text, const LogFilter& filter) const {
    size_t n = 0;
    for (const auto& r : fSink->records(filter))
        if (r.message.find(text) != std::string::npos)
            ++n;
    return n;
}

void LogCapture::clear() {
    fSink->clear();
}

} // namespace pvtest
