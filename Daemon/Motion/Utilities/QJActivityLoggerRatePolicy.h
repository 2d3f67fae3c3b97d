#pragma once
// The activity logger's message policies, as far as the rate policy needs them: a message policy keeps
// its table; the rate policy lets a message of a tag through when at least the tag's interval (4 bits of
// the table per tag, two tags a byte, the even tag in the high half) has passed since the last one.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

struct QJActivityLoggerMessage {
    uint16_t tag = 0;
    double time = 0; // seconds
};

class QJActivityLoggerPolicy {
public:
    virtual ~QJActivityLoggerPolicy() = default;
    virtual bool shouldILog(const QJActivityLoggerMessage& message) = 0;

protected:
    std::shared_ptr<QJActivityLoggerPolicy> fLink;
};

class QJActivityLoggerMsgPolicy : public QJActivityLoggerPolicy {
public:
    explicit QJActivityLoggerMsgPolicy(std::shared_ptr<const std::vector<uint8_t>> table)
        : fTable(std::move(table)) {}

protected:
    std::shared_ptr<const std::vector<uint8_t>> fTable;
};

class QJActivityLoggerRatePolicy : public QJActivityLoggerMsgPolicy {
public:
    explicit QJActivityLoggerRatePolicy(std::shared_ptr<const std::vector<uint8_t>> rateTable);
    bool shouldILog(const QJActivityLoggerMessage& message) override;
    bool hasLastAllowedTime(uint16_t tag) const { return fLastAllowed.count(tag) != 0; }

private:
    std::map<uint16_t, double> fLastAllowed;
};
