#pragma once
// The activity logger's admission policies: a chain that each serialised record passes before the writer
// appends it (size, then message, then rate). The message and rate policies classify a record by its tag,
// the field number of its one body, read from the bytes without decoding the record (readTag).
//
// Enable mask: one bit per tag, most significant bit first (tag t is bit 7 - t % 8 of byte t / 8).
// Rate mask: one 4-bit minimum interval in seconds per tag, two tags a byte, the even tag in the high half.
// Called on the activity logger's silo, under the writer's mutex.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QJActivityLoggerWriter;

class QJActivityLoggerPolicy {
public:
    virtual ~QJActivityLoggerPolicy() = default;
    virtual bool shouldILog(const uint8_t* bytes, size_t length) = 0;

    // The chain: this policy, then next's.
    const std::shared_ptr<QJActivityLoggerPolicy>& next() const { return fNext; }
    void setNext(std::shared_ptr<QJActivityLoggerPolicy> next) { fNext = std::move(next); }

protected:
    std::shared_ptr<QJActivityLoggerPolicy> fNext;
};

// Refuses a record of 65536 bytes or more (its 2-byte length prefix could not hold it) and one that would
// take the file past maxSize.
class QJActivityLoggerSizePolicy : public QJActivityLoggerPolicy {
public:
    static constexpr size_t kMaxRecordBytes = 65535;
    // writer: asked for the file's current size; it owns the chain and outlives it.
    QJActivityLoggerSizePolicy(uint64_t maxSize, QJActivityLoggerWriter& writer)
        : fMaxSize(maxSize), fWriter(writer) {}
    bool shouldILog(const uint8_t* bytes, size_t length) override;

private:
    uint64_t fMaxSize;
    QJActivityLoggerWriter& fWriter;
};

class QJActivityLoggerMsgPolicy : public QJActivityLoggerPolicy {
public:
    explicit QJActivityLoggerMsgPolicy(std::vector<uint8_t> mask) : fMask(std::move(mask)) {}
    bool shouldILog(const uint8_t* bytes, size_t length) override;

    // Tag 1 (a record with only its time stamp) always; beyond the mask never.
    bool tagEnabled(uint16_t tag) const;
    // The record's tag: 0 for empty or malformed bytes (a truncated key, an end-group key), 1 for a
    // record with only its time stamp or a body tag of 0 or beyond 8 x the mask's length (an empty mask
    // has no bound). The time stamp (field 1, a little-endian double) goes to *time when asked for.
    uint16_t readTag(const uint8_t* bytes, size_t length, double* time) const;

    const std::vector<uint8_t>& mask() const { return fMask; }

protected:
    std::vector<uint8_t> fMask;
};

// Lets a record of a tag through when at least the tag's interval has passed since the last one let
// through (compared with the record's own time stamp; a record without one counts as time 0). It does not
// look at the enable mask: the message policy before it does.
class QJActivityLoggerRatePolicy : public QJActivityLoggerMsgPolicy {
public:
    explicit QJActivityLoggerRatePolicy(std::vector<uint8_t> rateMask)
        : QJActivityLoggerMsgPolicy(std::move(rateMask)) {}
    bool shouldILog(const uint8_t* bytes, size_t length) override;
    // The rule on a tag already read and its time.
    bool shouldILogTag(uint16_t tag, double now);
    // The tag's minimum interval: its nibble, or 0 beyond the mask.
    unsigned threshold(uint16_t tag) const;
    bool hasLastAllowedTime(uint16_t tag) const { return fLastLogTime.count(tag) != 0; }

private:
    std::map<uint16_t, double> fLastLogTime;
};
