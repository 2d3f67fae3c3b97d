#pragma once
// Stand-in for the binary sensor log until the motion loggers exist: start-up hands it the daemon
// settings, from which it will read its own keys, and switches recording on or off ("BinaryLogEnable"
// present and true). While recording, write() takes records (each begins with the current absolute
// time); the stand-in keeps only the count and the last record of each type, which is what tests and
// diagnostics read, until the real log writes them to its file. Any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QJSettings;

// The records of the sensor notifiers, packed as the log stores them.
namespace QJBinaryLogTypes {
struct __attribute__((packed)) Magnetometer {
    static constexpr const char* kName = "Magnetometer";
    double absoluteTime = 0;
    double timestamp = 0;
    float x = 0, y = 0, z = 0;
};
struct __attribute__((packed)) Pressure {
    static constexpr const char* kName = "Pressure";
    double absoluteTime = 0;
    double timestamp = 0;
    float pressure = 0, temperature = 0;
};
struct __attribute__((packed)) PressureFiltered {
    static constexpr const char* kName = "PressureFiltered";
    double absoluteTime = 0;
    double timestamp = 0;
    float pressure = 0, temperature = 0;
};
} // namespace QJBinaryLogTypes

class QJBinaryLog {
public:
    static QJBinaryLog& instance();

    void setSettings(std::shared_ptr<QJSettings> settings);
    std::shared_ptr<QJSettings> settings() const;
    void setEnabled(bool enabled);
    bool isEnabled() const { return fEnabled.load(); }

    // Nothing while recording is off.
    template <class Record> void write(const Record& record) {
        writeBytes(Record::kName, &record, sizeof record);
    }
    size_t recordCount(const std::string& type) const;
    // The last record of the type, or false when none was written.
    template <class Record> bool lastRecord(Record& out) const {
        std::lock_guard<std::mutex> guard(fLock);
        auto found = fRecords.find(Record::kName);
        if (found == fRecords.end() || found->second.last.size() != sizeof out)
            return false;
        std::memcpy(&out, found->second.last.data(), sizeof out);
        return true;
    }
    // Forgets the records (tests).
    void clearRecords();

private:
    QJBinaryLog() = default;
    void writeBytes(const char* type, const void* record, size_t size);

    struct Kept {
        size_t count = 0;
        std::vector<uint8_t> last;
    };
    mutable std::mutex fLock;
    std::shared_ptr<QJSettings> fSettings;
    std::map<std::string, Kept, std::less<>> fRecords;
    std::atomic<bool> fEnabled{false};
};
