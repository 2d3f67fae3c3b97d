#pragma once
// Keep-alive transactions: while one is held the process counts as busy to whatever would end it from
// outside for being idle (here nothing does; the daemon's own idle shutdown asks for linger clients
// only). Each is named after what it protects ("main.low-water-loop-protection"); a process-wide
// registry counts the open ones per name, which diagnostics and tests read. Any thread.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

class PVTransaction {
public:
    explicit PVTransaction(std::string name);
    ~PVTransaction();
    PVTransaction(PVTransaction&& other) noexcept;
    PVTransaction& operator=(PVTransaction&& other) noexcept;
    PVTransaction(const PVTransaction&) = delete;
    PVTransaction& operator=(const PVTransaction&) = delete;

    const std::string& name() const { return fName; }
    bool isHeld() const { return fHeld; }
    // Ends the transaction before destruction; later calls do nothing.
    void release();

    // Open transactions of one name, of all names, and per name (names with none are left out).
    static size_t count(const std::string& name);
    static size_t totalCount();
    static std::map<std::string, size_t> counts();

private:
    std::string fName;
    bool fHeld = false;
};

using PVTransactionRef = std::shared_ptr<PVTransaction>;

// A shared transaction for holders that release it from elsewhere (a block scheduled for later).
inline PVTransactionRef PVTransactionCreate(const std::string& name) {
    return std::make_shared<PVTransaction>(name);
}
