/*
 * Declares the adapter that owns the sedentary notifier from the first beginService on and answers
 * the protocol's calls through it.
 */
#pragma once
// QJSedentaryTimerNotifierAdapter: the service object of "QJSedentaryTimerNotifier" on
// "QJSedentaryTimerNotifierSilo"; supported on a watch with a motion coprocessor.
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

// A forward declaration is enough for the shared pointer below, as the code that creates the
// notifier sits in the source file.
class QJSedentaryTimerNotifier;

class QJSedentaryTimerNotifierAdapter : public QJNotifierServiceAdapter,
                                        public virtual QJSedentaryTimerNotifierProtocol {
public:
    QJSedentaryTimerNotifierAdapter();
    ~QJSedentaryTimerNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    // Null until beginService has run; the caller gets no ownership.
    QJSedentaryTimerNotifier* adaptee() const { return fNotifier.get(); }

    bool syncgetIsTimerArmed() override;
    uint32_t syncgetStartTimerForClientAndOptions(std::string client, PVDictionaryRef options) override;
    uint32_t syncgetStopTimerForClient(std::string client) override;
    PVDictionaryRef syncgetSedentaryAlarmDataSince(double since) override;

private:
    // Survives endService and is handed to the silo by the destructor.
    std::shared_ptr<QJSedentaryTimerNotifier> fNotifier;
};
