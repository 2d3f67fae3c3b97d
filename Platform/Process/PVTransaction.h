#pragma once
// Keep-alive transactions: while one is held the process counts as busy to whatever would end it from
// outside for being idle (here nothing does). Each is named after what it protects
// ("main.low-water-loop-protection"); a process-wide registry counts the open ones per name, which
// diagnostics and tests read. One that guards data held only in memory (records that cannot be stored
// while the device is locked) is of the unsaved-data kind: the daemon's own idle shutdown, which
// otherwise asks for linger clients only, waits while any of those is held. Any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

enum class PVTransactionKind { kBusy, kUnsavedData };

class PVTransaction {
public:
    explicit PVTransaction(std::string name, PVTransactionKind kind = PVTransactionKind::kBusy);
    ~PVTransaction();
    PVTransaction(PVTransaction&& other) noexcept;
    PVTransaction& operator=(PVTransaction&& other) noexcept;
    PVTransaction(const PVTransaction&) = delete;
    PVTransaction& operator=(const PVTransaction&) = delete;

    const std::string& name() const { return fName; }
    bool isHeld() const { return fHeld; }
    PVTransactionKind kind() const { return fKind; }
    // Ends the transaction before destruction; later calls do nothing.
    void release();

    // Open transactions of one name, of all names, and per name (names with none are left out).
    static size_t count(const std::string& name);
    static size_t totalCount();
    static std::map<std::string, size_t> counts();
    // Open transactions of the unsaved-data kind.
    static size_t unsavedDataCount();
    // Tests only: the unsaved-data holds open now (left by earlier tests of the process) stop counting.
    static void forgetUnsavedDataForTesting();

private:
    std::string fName;
    PVTransactionKind fKind = PVTransactionKind::kBusy;
    uint64_t fGeneration = 0;
    bool fHeld = false;
};

using PVTransactionRef = std::shared_ptr<PVTransaction>;

// A shared transaction for holders that release it from elsewhere (a block scheduled for later).
inline PVTransactionRef PVTransactionCreate(const std::string& name) {
    return std::make_shared<PVTransaction>(name);
}
