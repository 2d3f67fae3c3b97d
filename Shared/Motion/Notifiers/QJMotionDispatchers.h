#pragma once
// The dispatchers of the motion notifiers: how one client receives a kind of sample. Each is a template
// over a sample record T, a plain fixed-size record copied byte for byte.
//
//   CallbackDispatcher<T>          calls its callback at once, on the motion thread
//   SiloDispatcher<T>              copies each sample and posts it to the client's silo
//   SiloBufferDispatcher<T>        gathers `capacity` samples and posts them to the silo as one batch
//   BufferDispatcher<T>            gathers `capacity` samples and posts a copy of the batch to a queue
//   SingleSamplePollDispatcher<T>  keeps the latest sample for an owner that polls
//
// dispatchData runs on the motion thread. A silo dispatcher is created, removed from its notifier and
// destroyed on the client's silo; its destructor cancels it, so jobs already posted deliver nothing.
// A sample handed over shorter than T is copied with the rest of the record zeroed; a longer one is
// truncated to T (both logged at debug level). Batch capacities run from 1 to 65535; the factories
// refuse others (fault logged, null).
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

constexpr unsigned kQJMotionMaximumBatchCapacity = 65535;

// Logs "SIZE MISMATCH: %s=%lu vs sz=%zu notification=%d" at debug level.
void QJMotionLogSizeMismatch(const std::type_info& type, size_t expected, size_t size, int notification);
// Whether capacity lies in 1 .. kQJMotionMaximumBatchCapacity; logs a fault naming the type otherwise.
bool QJMotionBatchCapacityAllowed(const std::type_info& type, unsigned capacity);

// Copies one sample: min(size, sizeof(T)) bytes, the rest of the record zeroed.
template <class T> void QJMotionCopySample(T& out, const void* data, size_t size, int notification) {
    static_assert(std::is_trivially_copyable_v<T>, "motion samples are copied byte for byte");
    const size_t copied = size < sizeof(T) ? size : sizeof(T);
    if (copied < sizeof(T))
        std::memset(static_cast<void*>(&out), 0, sizeof(T));
    if (copied > 0 && data)
        std::memcpy(static_cast<void*>(&out), data, copied);
    if (size != sizeof(T))
        QJMotionLogSizeMismatch(typeid(T), sizeof(T), size, notification);
}

// The cancel and still-valid pair of a silo dispatcher: one flag, shared with every job it posted.
class QJMotionDispatchValidity {
public:
    QJMotionDispatchValidity() : fCancelled(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { fCancelled->store(true, std::memory_order_release); }
    bool stillValid() const { return !fCancelled->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> fCancelled;
};

template <class T> class CallbackDispatcher final : public QJMotionNotifier::Dispatcher {
public:
    // data points at the notifier's sample (a zero-padded copy when it was shorter than T) and is valid
    // only during the call.
    using Callback = void (*)(const T* data, void* context);

    CallbackDispatcher(Callback callback, void* context) : fCallback(callback), fContext(context) {}

    void dispatchData(int notification, const void* data, size_t size) override {
        if (size >= sizeof(T) && data) [[likely]]
            fCallback(static_cast<const T*>(data), fContext);
        else
            dispatchPadded(notification, data, size);
    }

private:
    __attribute__((noinline)) void dispatchPadded(int notification, const void* data, size_t size) {
        T padded;
        QJMotionCopySample(padded, data, size, notification);
        fCallback(&padded, fContext);
    }

    Callback fCallback;
    void* fContext;
};

template <class T> class SiloDispatcher final : public QJMotionNotifier::Dispatcher {
public:
    // Called on the silo with a pointer to the copy, valid during the call.
    using Callback = void (*)(const T* sample, void* context);

    SiloDispatcher(std::shared_ptr<QJSilo> silo, Callback callback, void* context)
        : fSilo(std::move(silo)), fCallback(callback), fContext(context) {}
    ~SiloDispatcher() override { fValidity.cancel(); }

    void dispatchData(int notification, const void* data, size_t size) override {
        T copy{};
        QJMotionCopySample(copy, data, size, notification);
        fSilo->async([copy, callback = fCallback, context = fContext, validity = fValidity] {
            if (validity.stillValid())
                callback(&copy, context);
        });
    }

private:
    std::shared_ptr<QJSilo> fSilo;
    Callback fCallback;
    void* fContext;
    QJMotionDispatchValidity fValidity;
};

// What the two batch dispatchers share: a buffer of `capacity` samples filled on the motion thread and
// handed on when full; the factory refuses capacities outside 1 .. 65535.
template <class T> class QJMotionBatchDispatcher : public QJMotionNotifier::Dispatcher {
protected:
    struct Passkey {};

    template <class Derived, class... Args>
    static std::unique_ptr<Derived> make(unsigned capacity, Args&&... args) {
        if (!QJMotionBatchCapacityAllowed(typeid(T), capacity))
            return nullptr;
        return std::make_unique<Derived>(Passkey{}, capacity, std::forward<Args>(args)...);
    }
    explicit QJMotionBatchDispatcher(unsigned capacity) : fBuffer(newBuffer(capacity)), fCapacity(capacity) {}

    // Hands on a full batch of count samples; it may take the buffer, and a new one is then made.
    virtual void batchFilled(std::unique_ptr<T[]>& buffer, size_t count) = 0;

public:
    unsigned samplesPerBatch() const override { return fCapacity; }
    size_t fillCount() const { return fFill; }

    void dispatchData(int notification, const void* data, size_t size) final {
        QJMotionCopySample(fBuffer[fFill], data, size, notification);
        if (++fFill < fCapacity)
            return;
        batchFilled(fBuffer, fFill);
        if (!fBuffer)
            fBuffer = newBuffer(fCapacity);
        fFill = 0;
    }

private:
    static std::unique_ptr<T[]> newBuffer(unsigned capacity) { return std::make_unique<T[]>(capacity); }

    std::unique_ptr<T[]> fBuffer;
    size_t fFill = 0;
    unsigned fCapacity;
};

template <class T> class SiloBufferDispatcher final : public QJMotionBatchDispatcher<T> {
    using Base = QJMotionBatchDispatcher<T>;

public:
    // Called on the silo with the batch (count samples), valid during the call.
    using Callback = void (*)(const T* samples, size_t count, void* context);

    static std::unique_ptr<SiloBufferDispatcher> create(std::shared_ptr<QJSilo> silo, Callback callback,
                                                        void* context, unsigned capacity) {
        return Base::template make<SiloBufferDispatcher>(capacity, std::move(silo), callback, context);
    }
    SiloBufferDispatcher(typename Base::Passkey, unsigned capacity, std::shared_ptr<QJSilo> silo,
                         Callback callback, void* context)
        : Base(capacity), fSilo(std::move(silo)), fCallback(callback), fContext(context) {}
    // Cancels the batches already posted; the samples of a partly filled batch are dropped with it.
    ~SiloBufferDispatcher() override { fValidity.cancel(); }

private:
    // The buffer itself travels to the silo and is freed there, delivered or not.
    void batchFilled(std::unique_ptr<T[]>& buffer, size_t count) override {
        fSilo->async([buffer = std::move(buffer), count, callback = fCallback, context = fContext,
                      validity = fValidity] {
            if (validity.stillValid())
                callback(buffer.get(), count, context);
        });
    }

    std::shared_ptr<QJSilo> fSilo;
    Callback fCallback;
    void* fContext;
    QJMotionDispatchValidity fValidity;
};

template <class T> class BufferDispatcher final : public QJMotionBatchDispatcher<T> {
    using Base = QJMotionBatchDispatcher<T>;

public:
    // Called on the queue with a copy of the batch, freed after the call.
    using Handler = std::function<void(const T* samples, size_t count)>;

    static std::unique_ptr<BufferDispatcher> create(PVDispatchQueueRef queue, Handler handler,
                                                    unsigned capacity) {
        return Base::template make<BufferDispatcher>(capacity, std::move(queue), std::move(handler));
    }
    BufferDispatcher(typename Base::Passkey, unsigned capacity, PVDispatchQueueRef queue, Handler handler)
        : Base(capacity), fQueue(std::move(queue)),
          fHandler(std::make_shared<const Handler>(std::move(handler))) {}

private:
    // A copy travels to the queue; the buffer is reused.
    void batchFilled(std::unique_ptr<T[]>& buffer, size_t count) override {
        auto copy = std::make_unique<T[]>(count);
        std::memcpy(static_cast<void*>(copy.get()), buffer.get(), count * sizeof(T));
        fQueue->async([handler = fHandler, copy = std::move(copy), count] {
            if (*handler)
                (*handler)(copy.get(), count);
        });
    }

    PVDispatchQueueRef fQueue;
    std::shared_ptr<const Handler> fHandler;
};

template <class T> class SingleSamplePollDispatcher final : public QJMotionNotifier::Dispatcher {
public:
    SingleSamplePollDispatcher() : fLock("SingleSamplePollDispatcher", false, false) {
        std::memset(static_cast<void*>(&fLatest), 0, sizeof(T));
    }

    void dispatchData(int notification, const void* data, size_t size) override {
        MutexLock hold(fLock);
        QJMotionCopySample(fLatest, data, size, notification);
        fFresh = true;
    }

    // Copies the latest sample (zeros before the first) and returns whether it arrived since the last
    // poll. Any thread.
    bool poll(T& sample) {
        MutexLock hold(fLock);
        sample = fLatest;
        return std::exchange(fFresh, false);
    }

private:
    BasicMutex fLock;
    T fLatest;
    bool fFresh = false;
};
