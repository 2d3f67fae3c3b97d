#include "Shared/Intersilo/Runtime/QJIntersiloReceivers.h"

#include <cstddef>
#include <cstdint>

namespace {
struct Answer {
    const QJIntersiloProxyDelegateProtocol* target = nullptr;
    const std::type_info* type = nullptr;
    const std::type_info* protocol = nullptr;
    void* receiver = nullptr;
};

// A fix's way runs the turns of a score of objects and protocols on one thread, one after another, so a
// handful of answers kept in turn would miss every time. Sixteen sets of four hold them (2 KiB a thread),
// each object and protocol in the set its addresses choose; a set that is full drops its oldest answer.
constexpr size_t kSets = 16;
constexpr size_t kWays = 4;

struct KeptAnswers {
    Answer sets[kSets][kWays];
};

size_t setOf(const void* target, const std::type_info* protocol) {
    constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
    const uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(target)) ^
                         uint64_t(reinterpret_cast<uintptr_t>(protocol)) * kMix;
    return size_t((key * kMix) >> 60); // the top four bits: kSets == 16
}
static_assert(kSets == 16, "setOf takes four bits");
} // namespace

void* QJIntersiloKeptReceiver(QJIntersiloProxyDelegateProtocol& target, const std::type_info& dynamicType,
                              const std::type_info& protocol, QJIntersiloReceiverCast cast) {
    static thread_local KeptAnswers tKept;
    // Another object of the same type at the same address (a freed one's successor) has the same answer.
    const std::type_info* type = &dynamicType;
    Answer* set = tKept.sets[setOf(&target, &protocol)];
    for (size_t way = 0; way < kWays; ++way)
        if (set[way].target == &target && set[way].protocol == &protocol && set[way].type == type)
            return set[way].receiver;
    void* receiver = cast(target);
    for (size_t way = kWays - 1; way > 0; --way)
        set[way] = set[way - 1];
    set[0] = {&target, type, &protocol, receiver};
    return receiver;
}
