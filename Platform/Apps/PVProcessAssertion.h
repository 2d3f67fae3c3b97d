#pragma once
// Process assertions of the application facility: an assertion on an application (by bundle identifier)
// or on a running process (by process identifier) that keeps it running while held, made with the facility's
// flags, reason and a name. This platform has no application launcher: an acquired assertion is recorded
// (pvsim::ProcessAssertions, and a log line) and no application is started. Any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PVProcessAssertion {
public:
    // Null when the facility cannot make one (an empty bundle identifier, or the simulation says so).
    static std::shared_ptr<PVProcessAssertion> create(const std::string& bundleIdentifier, uint32_t flags,
                                                      int32_t reason, const std::string& name);
    // Null when pid names no process (0 or less) or the simulation says so.
    static std::shared_ptr<PVProcessAssertion> createForProcess(int32_t pid, uint32_t flags, int32_t reason,
                                                                const std::string& name);
    ~PVProcessAssertion();
    // True when the assertion is held.
    bool acquire();
    void invalidate();
    bool isValid() const { return fAcquired && !fInvalidated; }
    const std::string& bundleIdentifier() const { return fBundleIdentifier; }
    int32_t pid() const { return fPid; }

private:
    PVProcessAssertion(std::string bundleIdentifier, uint32_t flags, int32_t reason, std::string name);
    std::string fBundleIdentifier;
    uint32_t fFlags;
    int32_t fReason;
    std::string fName;
    int32_t fPid = 0;
    bool fAcquired = false;
    bool fInvalidated = false;
};

namespace pvsim::ProcessAssertions {
struct Record {
    std::string bundleIdentifier;
    uint32_t flags = 0;
    int32_t reason = 0;
    std::string name;
    bool invalidated = false;
    int32_t pid = 0; // assertions made for a process
};
// Every acquired assertion, in order, with whether it was invalidated since.
std::vector<Record> journal();
// Held (acquired, not invalidated) assertions.
size_t heldCount();
void setCreationFails(bool fails);
void setAcquisitionFails(bool fails);
void reset();
} // namespace pvsim::ProcessAssertions
