#pragma once
// QJActivityLoggerWriter: appends records to the activity log ("activityLog.pb"), each as a 2-byte
// little-endian length and the record's bytes, once the admission chain (size, message, rate) let it
// through. The masks come from the daemon's preference domain ("MsgEnableBitMask", "MsgRateMask"), read
// once at construction; a value that is not data counts as absent.
//
// The file is 0600 and never opened through a symbolic link; it is opened at the first record and again
// whenever it was removed (the export removes it). A record goes out in one write; when the write falls
// short the file is cut back to where the record began, so a later reader never meets a length without
// its record. On the activity logger's silo; the recursive mutex also covers the size policy's query.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BasicMutex;
class QJActivityLoggerPolicy;

class QJActivityLoggerWriter {
public:
    static constexpr uint64_t kMaxFileSize = 1048320; // 256 bytes short of 1 MiB
    static constexpr const char* kPreferenceDomain = "com.veltrix.vantaged";
    static constexpr const char* kEnableMaskKey = "MsgEnableBitMask";
    static constexpr const char* kRateMaskKey = "MsgRateMask";

    explicit QJActivityLoggerWriter(std::string filePath);
    ~QJActivityLoggerWriter();
    QJActivityLoggerWriter(const QJActivityLoggerWriter&) = delete;
    QJActivityLoggerWriter& operator=(const QJActivityLoggerWriter&) = delete;

    // Creates the file when missing and opens it for appending; false (no handle) when it cannot.
    bool open();
    // Appends one record; true when written.
    bool logData(const uint8_t* bytes, size_t length);
    bool logData(const std::vector<uint8_t>& bytes) { return logData(bytes.data(), bytes.size()); }
    // The open file's size (0 with none open).
    uint64_t currentSize();

    const std::string& filePath() const { return fFilePath; }
    const std::shared_ptr<QJActivityLoggerPolicy>& policies() const { return fPolicies; }

    // The masks as the writer reads them: the stored data, or the default (every tag enabled; no rate).
    static std::vector<uint8_t> readEnableMask();
    static std::vector<uint8_t> readRateMask();

private:
    void closeLocked();

    std::string fFilePath;
    int fFd = -1;
    std::shared_ptr<QJActivityLoggerPolicy> fPolicies;
    std::unique_ptr<BasicMutex> fMutex;
};
