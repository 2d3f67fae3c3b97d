#pragma once
// A subscription's session that records what the subscription sends and which technologies it turns on,
// with the entitlements a test grants; the client is not authorized for motion activity. Derive and
// override what a test watches beyond that.
#include "Daemon/Core/ClientManagement/Tests/QJSubscriptionDelegateDouble.h"
#include "Platform/Core/PVDictionary.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qjtest {

class RecordingSubscriptionDelegateDouble : public SubscriptionDelegateDouble {
public:
    struct Sent {
        std::string name;
        PVDictionaryRef payload;
        bool isLocationInformation;
    };
    std::vector<Sent> sent;
    std::vector<std::pair<std::string, bool>> modified;
    std::vector<int32_t> technologies;
    std::set<std::string> entitlements;
    bool allow = true; // whether a subscription may be changed

    void sendMessage(const std::shared_ptr<QJConnectionMessage>& m, bool location) override {
        sent.push_back({m->name(), PVCast<PVDictionary>(m->getObject()), location});
    }
    bool modifySubscription(const char* name, bool subscribe) override {
        modified.push_back({name, subscribe});
        return allow;
    }
    bool isEntitled(const std::string& e) override { return entitlements.count(e) != 0; }
    void ensureTechnologyEnabled(int32_t technology) override { technologies.push_back(technology); }
    bool isAuthorizedForMotionActivity() override { return false; }
    std::vector<Sent> take() { return std::exchange(sent, {}); }
};

} // namespace qjtest
