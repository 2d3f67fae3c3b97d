#pragma once
// The replay service's synchronous filter: sees each recorded message before it is sent and may consume
// it. Arguments: the coordinator, the sending and the receiving entity names, the coded invocation as a
// property-list array (null when it holds a value outside the expected kinds or an unencodable
// placeholder), the item's time. True: consumed, not sent.
#include <memory>
#include <string>

class PVType;
class QJIntersiloReplayServiceClientProtocol;

struct QJIntersiloReplayFilter {
    bool (*function)(const std::shared_ptr<QJIntersiloReplayServiceClientProtocol>& coordinator,
                     const std::string& from, const std::string& to,
                     const std::shared_ptr<const PVType>& invocation, double time) = nullptr;
};
