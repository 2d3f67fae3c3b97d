#include "Shared/Intersilo/Runtime/QJIntersiloReceivers.h"

#include <cstddef>

namespace {
struct Answer {
    const QJIntersiloProxyDelegateProtocol* target = nullptr;
    const std::type_info* type = nullptr;
    const std::type_info* protocol = nullptr;
    void* receiver = nullptr;
};

constexpr size_t kKeptAnswers = 8;

struct KeptAnswers {
    Answer answers[kKeptAnswers];
    size_t next = 0; // the oldest, replaced next
};
} // namespace

void* QJIntersiloKeptReceiver(QJIntersiloProxyDelegateProtocol& target, const std::type_info& dynamicType,
                              const std::type_info& protocol, QJIntersiloReceiverCast cast) {
    static thread_local KeptAnswers tKept;
    // Another object of the same type at the same address (a freed one's successor) has the same answer.
    const std::type_info* type = &dynamicType;
    for (const Answer& answer : tKept.answers)
        if (answer.target == &target && answer.protocol == &protocol && answer.type == type)
            return answer.receiver;
    void* receiver = cast(target);
    tKept.answers[tKept.next] = {&target, type, &protocol, receiver};
    tKept.next = (tKept.next + 1) % kKeptAnswers;
    return receiver;
}
