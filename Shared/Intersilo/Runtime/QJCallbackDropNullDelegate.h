#pragma once
// QJCallbackDropNullDelegate: the proxy delegate of a component that calls a service but serves none of
// its callbacks. It answers only valid() (false until its owner sets it): while valid, the replies of the
// component's calls run on the component's silo, afterwards none does. It implements no client protocol,
// so the service must not address calls to it. The proxy holds its delegate weakly: the component keeps
// it for as long as it uses the proxy.
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include <atomic>
#include <memory>

class QJCallbackDropNullDelegate final : public QJIntersiloProxyDelegateProtocol {
public:
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

    // One valid delegate for the process's life, for calls whose replies may come back at any time.
    static const std::shared_ptr<QJCallbackDropNullDelegate>& forProcess() {
        static const auto delegate = [] {
            auto made = std::make_shared<QJCallbackDropNullDelegate>();
            made->setValid(true);
            return made;
        }();
        return delegate;
    }

private:
    std::atomic<bool> fValid{false};
};
