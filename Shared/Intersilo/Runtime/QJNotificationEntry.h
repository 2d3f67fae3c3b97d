#pragma once
// The entry of a notifier client's callback on its owner's silo: names the callback to the profiling
// hook, checks the silo and, with debug lines of ".Core" ("Notifier") on, opens the activity
// "QJ: <qualifiedName>" for the scope's life and logs the entry with the owner's address.
#include <memory>

class PVTraceActivity;
class QJSilo;

class QJNotificationEntry {
public:
    QJNotificationEntry(const char* qualifiedName, const QJSilo& silo, const void* owner);
    ~QJNotificationEntry();
    QJNotificationEntry(const QJNotificationEntry&) = delete;
    QJNotificationEntry& operator=(const QJNotificationEntry&) = delete;

private:
    std::unique_ptr<PVTraceActivity> fActivity;
};
