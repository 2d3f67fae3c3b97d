#pragma once
// QJClientManagerStateTracker: the client manager's state record for state dumps (8 bytes, little-endian:
// int32 locationServicesEnabledStatus, bool locationRestricted, 3 bytes padding), with every change logged
// as a "state transition" on the Core log. Made and used on the client manager's silo under its lock; it
// has no lock of its own.
#include <cstddef>
#include <cstdint>
#include <functional>

class QJSilo;

struct _QJClientManagerStateTrackerState {
    int32_t locationServicesEnabledStatus = 0;
    bool locationRestricted = false;
    uint8_t padding[3] = {};
};
static_assert(sizeof(_QJClientManagerStateTrackerState) == 8, "the state dump format is 8 bytes");

class QJClientManagerStateTracker {
public:
    using StateBlock = std::function<void(_QJClientManagerStateTrackerState&)>;

    // Asserts it runs inside the silo; runs the initial block as the "init" transaction.
    QJClientManagerStateTracker(const QJSilo& silo, const void* identifier,
                                const StateBlock& initial = nullptr);
    ~QJClientManagerStateTracker();
    QJClientManagerStateTracker(const QJClientManagerStateTracker&) = delete;
    QJClientManagerStateTracker& operator=(const QJClientManagerStateTracker&) = delete;

    int32_t locationServicesEnabledStatus() const { return fState.locationServicesEnabledStatus; }
    void setLocationServicesEnabledStatus(int32_t status);
    bool locationRestricted() const { return fState.locationRestricted; }
    void setLocationRestricted(bool restricted);

    // One transaction: a transaction opened inside another is a broken invariant.
    void updateState(const StateBlock& block);
    // Copies the 8-byte state when size allows (true); otherwise logs "state dump failure" (false).
    bool dumpState(void* buffer, size_t size) const;
    const void* identifier() const { return fIdentifier; }

    static constexpr size_t trackerStateSize() { return sizeof(_QJClientManagerStateTrackerState); }
    static constexpr const char* trackerStateTypeName() { return "_QJClientManagerStateTrackerState"; }

private:
    void transaction(const char* property, const StateBlock& block, bool logOld);

    _QJClientManagerStateTrackerState fState;
    const void* fIdentifier;
    bool fInTransaction = false;
    uint64_t fDumpToken = 0; // the offer to the system's state dumps
};
