#pragma once
// QJGnssSensorAdapter: one motion sensor streamed to a GNSS component in batches. start() registers a
// silo buffer dispatcher with the sensor's notifier, gathering round(sampleRate / reportRate) samples per
// delivery at an update interval of 1 / sampleRate; stop() (or the adapter's end) removes and destroys it,
// so batches already on their way deliver nothing. Holding a dispatcher is what "running" means.
//
// Used on its owner's silo. The notifier's registration calls hop to the motion thread synchronously.
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

template <class SensorType, int Notification> class QJGnssSensorAdapter {
public:
    using Sample = typename SensorType::Sample;
    using DataHandler = void (*)(const Sample* samples, size_t count, void* context);
    // Where the sensor's notifier comes from (the process-wide one unless a test gives its own).
    using NotifierSource = std::function<QJMotionNotifier*()>;

    explicit QJGnssSensorAdapter(NotifierSource source = [] { return SensorType::instance(); })
        : fDispatcher(nullptr, Deleter{std::make_shared<NotifierSource>(std::move(source))}) {}

    bool start(double sampleRate, double reportRate, DataHandler handler, std::shared_ptr<QJSilo> silo,
               void* context) {
        if (fDispatcher)
            SATD_LOG(
                "#Warning,GNSS_SEN,StartingSensorWhenAlreadyRunning,StoppingExisting,SampleRate,%{public}lf,"
                "ReportRate,%{public}lf,Callback,%{public}p,silo,%{public}p,context,%{public}p",
                sampleRate, reportRate, reinterpret_cast<void*>(handler), static_cast<void*>(silo.get()),
                context);
        // The batch, as sampleRate / reportRate + 0.5 truncated; a ratio past unsigned (1e300 / 1) is refused.
        const std::optional<unsigned> batch =
            PVTruncateToInteger<unsigned>(sampleRate / reportRate + 0.5);
        if (!std::isfinite(sampleRate) || !std::isfinite(reportRate) || reportRate <= 0 || sampleRate <= 0 ||
            sampleRate < reportRate || !batch) {
            SATD_LOG_FAULT("GNSS_SEN,InvalidParameters,sampleRate,%{public}lf,reportRate,%{public}lf",
                           sampleRate, reportRate);
            return false;
        }
        QJMotionNotifier* notifier = (*fDispatcher.get_deleter().source)();
        if (!notifier) {
            SATD_LOG_FAULT("GNSS_SEN,Could not get the sensor controller");
            return false;
        }
        auto dispatcher = SiloBufferDispatcher<Sample>::create(std::move(silo), handler, context, *batch);
        if (!dispatcher)
            return false;
        fDispatcher.reset(dispatcher.release());
        fBatch = *batch;
        notifier->addDispatcher(Notification, fDispatcher.get(), PVTimeInterval(1.0 / sampleRate));
        return true;
    }

    void stop() {
        if (!fDispatcher) {
            SATD_LOG_FAULT("GNSS_SEN,Tried stopping when not running");
            return;
        }
        fDispatcher.reset();
    }

    bool isRunning() const { return fDispatcher != nullptr; }
    // Samples per delivery of the running stream.
    unsigned batchSize() const { return fDispatcher ? fBatch : 0; }

private:
    struct Deleter {
        std::shared_ptr<NotifierSource> source;
        void operator()(SiloBufferDispatcher<Sample>* dispatcher) const {
            if (!dispatcher) {
                SATD_LOG_FAULT("GNSS_SEN,Invalid dispatcher passed to Deleter");
                return;
            }
            if (QJMotionNotifier* notifier = (*source)())
                notifier->removeDispatcher(Notification, dispatcher);
            else
                SATD_LOG_FAULT("GNSS_SEN,Could not get the sensor to deregister from");
            delete dispatcher;
        }
    };

    std::unique_ptr<SiloBufferDispatcher<Sample>, Deleter> fDispatcher;
    unsigned fBatch = 0;
};
