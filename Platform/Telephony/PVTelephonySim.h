#pragma once
// Simulation controls of the telephony platform (namespace pvsim): whether the radio coexistence manager
// exists, and the journal of the calls the daemon made to it. Nothing is ever sent to a network or a
// radio. Any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace pvsim::Telephony {

struct Call {
    std::string name; // the platform name, e.g. "assertRadiohostBaseBand"
    int64_t value = 0;
};

// Coexistence manager available, empty journal.
void reset();
void setCoexAvailable(bool available);
std::vector<Call> journal();
void clearJournal();

// For the platform layer itself.
bool coexAvailable();
void record(const char* name, int64_t value);

} // namespace pvsim::Telephony
