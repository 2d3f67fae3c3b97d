#pragma once
// The service object of a stand-in notifier: makes the notifier on the service's first start, shuts it
// down when the service is retired and releases it on the service's silo, where its mutex is bound.
// Names::kSiloName names that silo. Base is the adapter base (QJNotifierServiceAdapter by default).
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <utility>

template <class Notifier, class Names> class QJStandInNotifierAdapter : public QJNotifierServiceAdapter {
public:
    using QJNotifierServiceAdapter::QJNotifierServiceAdapter;
    ~QJStandInNotifierAdapter() override {
        if (fNotifier)
            getSilo()->async([notifier = std::move(fNotifier)] {});
    }

    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create(Names::kSiloName);
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }

    void beginService() override {
        if (!fNotifier)
            fNotifier = std::make_shared<Notifier>(universe());
        setAdaptedNotifier(fNotifier.get());
        PV_ASSERT(nullptr != notifier());
    }
    void endService() override {
        if (fNotifier)
            fNotifier->shutdown();
    }
    Notifier* adaptee() const { return fNotifier.get(); }

private:
    std::shared_ptr<Notifier> fNotifier;
};
