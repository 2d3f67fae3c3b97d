#pragma once
// Stand-in for the binary sensor log until the motion loggers exist: start-up hands it the daemon
// settings, from which it will read its own keys, and switches recording on or off ("BinaryLogEnable"
// present and true). Any thread.
#include <atomic>
#include <memory>
#include <mutex>

class QJSettings;

class QJBinaryLog {
public:
    static QJBinaryLog& instance();

    void setSettings(std::shared_ptr<QJSettings> settings);
    std::shared_ptr<QJSettings> settings() const;
    void setEnabled(bool enabled);
    bool isEnabled() const { return fEnabled.load(); }

private:
    QJBinaryLog() = default;
    mutable std::mutex fLock;
    std::shared_ptr<QJSettings> fSettings;
    std::atomic<bool> fEnabled{false};
};
