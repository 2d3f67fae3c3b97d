#pragma once
// The input-source family of the fusion and calorie estimators, over an entry type T whose first field is
// its time stamp (absolute seconds):
//   QJVerbenaInputBuffer<T>         received entries in arrival order; the nearest entry to a time
//   QJVerbenaInput<T>               adds the update clock, readiness of a decision about a time, and the
//                                   active window that a consumer keeps open with refreshActive
//   QJVerbenaSourceFromNotifier<T>  fed by a notifier: spectates from construction, and registers for the
//                                   notifier's active stream only while active
// An entry matches a time when it lies less than the match tolerance from it; entries more than 1200 s
// from the last update are dropped. A notifier stream of -1 is one the instance does not have. Instances
// with particulars of their own (the calorimetry's elevation, coarse-elevation and fitness-machine
// inputs) derive and override add, update, isReady or dataLatency. Plain objects of their owner's silo;
// no locks. Every line also goes to the legacy log when that takes it; the registration lines go under
// the legacy subsystem's generic category, the rest under the calorimetry's. Both gates are tested
// before a line's arguments are formatted (the step-distance path runs through here every epoch).
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace QJVerbena {
inline const PVLogRef& log() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    return log;
}
constexpr double kRetention = 1200;
// The stream number of a notifier stream an instance does not have.
constexpr int32_t kNoNotification = -1;
// How a time stamp is read from an entry (the entry types here call it startTime).
template <class T> inline double timeOf(const T& entry) {
    return entry.startTime;
}
} // namespace QJVerbena

// The entries of a buffer, oldest first: a ring over slots that are reused (copy or move assigned), so
// a buffer that has reached its retained span adds and drops entries without allocating; a full ring
// doubles. Iterators and references stay valid until the ring changes.
template <class T> class QJVerbenaRing {
    template <bool Const> class Iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using Ring = std::conditional_t<Const, const QJVerbenaRing, QJVerbenaRing>;
        using pointer = std::conditional_t<Const, const T*, T*>;
        using reference = std::conditional_t<Const, const T&, T&>;
        Iterator() = default;
        Iterator(Ring* ring, size_t i) : fRing(ring), fIndex(i) {}
        reference operator*() const { return (*fRing)[fIndex]; }
        pointer operator->() const { return &(*fRing)[fIndex]; }
        Iterator& operator++() { return ++fIndex, *this; }
        Iterator& operator--() { return --fIndex, *this; }
        Iterator operator++(int) { return {fRing, fIndex++}; }
        Iterator operator--(int) { return {fRing, fIndex--}; }
        bool operator==(const Iterator& o) const { return fIndex == o.fIndex; }

    private:
        Ring* fRing = nullptr;
        size_t fIndex = 0;
    };

public:
    using value_type = T;
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    size_t size() const { return fSize; }
    bool empty() const { return fSize == 0; }
    T& operator[](size_t i) { return fSlots[(fHead + i) & (fSlots.size() - 1)]; }
    const T& operator[](size_t i) const { return fSlots[(fHead + i) & (fSlots.size() - 1)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[fSize - 1]; }
    const T& back() const { return (*this)[fSize - 1]; }
    template <class U> void push_back(U&& entry) { pushSlot() = std::forward<U>(entry); }
    // Appends the next slot as it is (a reused slot holds the entry it last held, a new one a default
    // entry) for the caller to assign in place.
    T& pushSlot() {
        if (fSize == fSlots.size())
            grow();
        return (*this)[fSize++];
    }
    void pop_front() {
        fHead = (fHead + 1) & (fSlots.size() - 1);
        --fSize;
    }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, fSize}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, fSize}; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

private:
    void grow() {
        std::vector<T> slots(fSlots.empty() ? 16 : 2 * fSlots.size());
        for (size_t i = 0; i < fSize; ++i)
            slots[i] = std::move((*this)[i]);
        fSlots = std::move(slots);
        fHead = 0;
    }
    std::vector<T> fSlots; // a power of two of them
    size_t fHead = 0;
    size_t fSize = 0;
};

template <class T> class QJVerbenaInputBuffer {
public:
    QJVerbenaInputBuffer(const char* name, double tolerance)
        : fName(name ? name : "VerbenaInputSrc"), fTolerance(tolerance) {}
    virtual ~QJVerbenaInputBuffer() = default;
    QJVerbenaInputBuffer(const QJVerbenaInputBuffer&) = delete;
    QJVerbenaInputBuffer& operator=(const QJVerbenaInputBuffer&) = delete;

    // The entry nearest to time within the tolerance; the newer one on equal distances.
    virtual bool findNearest(double time) const { return nearest(time) != nullptr; }
    virtual bool getNearest(double time, T& out) const {
        const T* best = nearest(time);
        out = best ? *best : T{};
        return best != nullptr;
    }
    virtual void add(const T& entry) { fBuffer.push_back(entry); }
    // add without a copy, for a buffer whose add is not overridden (the entry is left moved from).
    void addMoving(T&& entry) { fBuffer.push_back(std::move(entry)); }
    // add in place, for the same buffers: the newest slot, holding an older entry or a default one, which
    // the caller fills completely before the buffer is used again.
    T& addSlot() { return fBuffer.pushSlot(); }
    // The entry getNearest would copy, in place (null when none); valid until the buffer changes.
    const T* nearestEntry(double time) const { return nearest(time); }
    T* nearestEntry(double time) { return const_cast<T*>(nearest(time)); }

    const std::string& name() const { return fName; }
    const QJVerbenaRing<T>& entries() const { return fBuffer; }

protected:
    const T* nearest(double time) const {
        const T* best = nullptr;
        double bestDistance = DBL_MAX;
        for (auto it = fBuffer.rbegin(); it != fBuffer.rend(); ++it) {
            const double d = std::fabs(QJVerbena::timeOf(*it) - time);
            if (d < fTolerance && d < bestDistance) {
                best = &*it;
                bestDistance = d;
                if (d == 0)
                    break;
            }
        }
        return best;
    }

    std::string fName;
    double fTolerance;
    QJVerbenaRing<T> fBuffer;
};

template <class T> class QJVerbenaInput : public QJVerbenaInputBuffer<T> {
public:
    QJVerbenaInput(const char* name, bool alwaysActive, double latency, double tolerance, double window)
        : QJVerbenaInputBuffer<T>(name, tolerance), fLatency(latency), fWindow(window),
          fAlwaysActive(alwaysActive) {
        if (alwaysActive) {
            fActivationTime = 0;
            fExpiry = DBL_MAX;
            fActive = true;
        }
    }

    virtual void update(double now) {
        advanceClock(now, "");
        while (!this->fBuffer.empty() &&
               std::fabs(fNow - QJVerbena::timeOf(this->fBuffer.front())) > QJVerbena::kRetention)
            this->fBuffer.pop_front();
    }

    // Whether a decision about time can be taken now (its data is here or will not come).
    virtual bool isReady(double time) const {
        const double newest = this->fBuffer.empty() ? -DBL_MAX : QJVerbena::timeOf(this->fBuffer.back());
        if (time <= newest)
            return this->findNearest(time) || fActive || fTimeRolledBack || time <= fNow - 2;
        if (fActive)
            return !holdsBack(time);
        return fTimeRolledBack || time <= fNow - 2;
    }
    // How long the input waits for data about time before it counts as settled.
    virtual double dataLatency(double) const { return fLatency; }
    double latency() const { return fLatency; }
    double activationWindow() const { return fWindow; }
    virtual bool startActive() { return true; }
    virtual bool stopActive() { return true; }

    // Called by a consumer before it needs fresh data: active for at least the activation window after
    // the last update.
    bool refreshActive() {
        if (!fActive && startActive()) {
            fActive = true;
            fActivationTime = fNow;
            fTimeRolledBack = false;
        }
        fExpiry = std::max(fExpiry, fNow + fWindow);
        return fActive;
    }

    bool isActive() const { return fActive; }
    double activeUntil() const { return fExpiry; }
    double lastUpdateTime() const { return fNow; }

protected:
    // The clock step of update (with its roll-back line, what names the input, e.g. "elevation, ") and the
    // end of an expired or rolled-back activity, before the instance prunes.
    void advanceClock(double now, const char* what) {
        const double previous = fNow;
        fTimeRolledBack = now > 0 && now < previous;
        fNow = now;
        if (fTimeRolledBack)
            QJ_COMMON_LOG(
                QJVerbena::log(), kPVLogTypeDefault, 1,
                "#Warning Input, %{public}stime rolled back. Delta %f, Previous Time %f, Current Time %f, "
                "Always Active %d.",
                what, now - previous, previous, now, int(fAlwaysActive));
        if (fActive && !fAlwaysActive && (fExpiry < now || fTimeRolledBack) && stopActive()) {
            fExpiry = 0;
            fActive = false;
        }
    }
    // An active input holds a time after its newest entry back while it lies inside the activity period
    // and within the latency of the present.
    bool holdsBack(double time) const {
        return fActive && fActivationTime - this->fTolerance < time && time < fExpiry + this->fTolerance &&
               time > fNow - dataLatency(time);
    }

    double fActivationTime = DBL_MAX;
    bool fActive = false;
    double fExpiry = 0;
    double fLatency;
    double fNow = 0;
    double fWindow;
    bool fTimeRolledBack = false;
    bool fAlwaysActive;
};

// Per entry type: the notifier and its two streams. Specialised beside each instance.
template <class T> struct QJVerbenaNotifierOf;

template <class T> class QJVerbenaSourceFromNotifier : public QJVerbenaInput<T> {
public:
    using Of = QJVerbenaNotifierOf<T>;
    using Type = typename Of::Type;
    // Registers (true) or unregisters the source for a notification; the real client when empty.
    using Registrar = std::function<void(int32_t notification, bool on)>;

    QJVerbenaSourceFromNotifier(const char* name, const std::shared_ptr<QJIntersiloUniverse>& universe,
                                bool alwaysActive, double latency, double tolerance, double window,
                                Registrar registrar = {})
        : QJVerbenaInput<T>(name, alwaysActive, latency, tolerance, window), fSilo(universe->silo()),
          fRegistrar(std::move(registrar)) {
        if (!fRegistrar) {
            fClient = Type::Client::create(&callback, this, universe);
            fRegistrar = [client = fClient.get()](int32_t n, bool on) {
                if (on)
                    client->registerForNotification(static_cast<typename Type::Notification>(n));
                else
                    client->unregisterForNotification(static_cast<typename Type::Notification>(n));
            };
        }
        startSpectator();
    }

    void startSpectator() {
        if (Of::kSpectator == QJVerbena::kNoNotification)
            return;
        QJ_LEGACY_DEBUG("Start spectator for src %{public}s", this->fName.c_str());
        fRegistrar(Of::kSpectator, true);
    }
    bool startActive() override {
        if (Of::kActive == QJVerbena::kNoNotification)
            return true;
        QJ_LEGACY_DEBUG("Activate src %{public}s", this->fName.c_str());
        fRegistrar(Of::kActive, true);
        return true;
    }
    bool stopActive() override {
        if (Of::kActive == QJVerbena::kNoNotification)
            return true;
        QJ_LEGACY_DEBUG("Inactivate src %{public}s", this->fName.c_str());
        fRegistrar(Of::kActive, false);
        return true;
    }
    void add(const T& entry) override {
        Of::log(entry, this->fName.c_str());
        QJVerbenaInput<T>::add(entry);
    }
    virtual void onNotification(int32_t notification, const typename Type::NotificationData& data) {
        if (notification != QJVerbena::kNoNotification &&
            (notification == Of::kActive || notification == Of::kSpectator))
            add(Of::entryOf(data));
    }

private:
    static void callback(int, const typename Type::Notification& n,
                         const typename Type::NotificationData& data, void* context) {
        auto* self = static_cast<QJVerbenaSourceFromNotifier*>(context);
        self->fSilo->assertInside();
        self->onNotification(static_cast<int32_t>(n), data);
    }

    std::shared_ptr<QJSilo> fSilo;
    std::unique_ptr<typename Type::Client> fClient;
    Registrar fRegistrar;
};
