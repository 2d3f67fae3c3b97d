#pragma once
// The streamed location provider ("QJStreamedLocationProvider"), a stand-in until the location
// providers exist: it counts the disablement assertions taken on it (the first one stops the use of
// locations streamed from the paired phone, the last release allows it again) and answers the count.
// Lives on "QJStreamedLocationProviderSilo".
#include "Daemon/Shared/StreamedLocationProvider/QJStreamedLocationProviderProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

class QJStreamedLocationProviderAdapter : public QJIntersiloService,
                                          public virtual QJStreamedLocationProviderProtocol {
public:
    QJStreamedLocationProviderAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void takeDisablementAssertion() override;
    void releaseDisablementAssertion() override;
    int32_t syncgetDisablementAssertionCount() override;

    // Registers the class under "QJStreamedLocationProviderAdapter".
    static void registerServiceClass();

private:
    int32_t fDisablementCount = 0;
};
