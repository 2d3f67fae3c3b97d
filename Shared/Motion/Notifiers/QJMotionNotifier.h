#pragma once
// The base of every motion source (accelerometer, gyroscope, pressure, device motion, compass, the
// motion coprocessor, derived detectors). A source numbers its notification kinds from 0; a client
// registers a dispatcher for one kind with the update interval it wants. Per kind the notifier keeps the
// fastest requested interval and batch interval, tells the subclass when either changes (so that it can
// reconfigure its hardware), learns back the interval at which samples really arrive, and thins each
// client's stream with a counter to come close to what that client asked for. Spectators (a negative
// interval) get every sample, after the clients, and do not influence the rate.
//
// Everything runs on the motion thread (QJMotionCore): the registration operations hop there
// synchronously, so they may be called from any thread but not from work the motion thread is waiting
// for; the delivery operations and the subclass hooks are motion-thread only. The notifier never owns a
// dispatcher: the client creates it, adds it, removes it and then destroys it.
#include "Platform/Time/PVTime.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QJDeviceMotionProperties;

class QJMotionNotifier {
public:
    // One client's delivery. Subclasses are in QJMotionDispatchers.h.
    class Dispatcher {
    public:
        virtual ~Dispatcher() = default;
        // Called on the motion thread with the notifier's data, valid only during the call.
        virtual void dispatchData(int notification, const void* data, size_t size) = 0;
        // How many samples the dispatcher gathers before it hands them on.
        virtual unsigned samplesPerBatch() const { return 1; }
        // The object the client made the dispatcher with (device-motion dispatchers: the properties
        // naming their mode), or null.
        const std::shared_ptr<const QJDeviceMotionProperties>& getProperties() const { return fProperties; }
        void setProperties(std::shared_ptr<const QJDeviceMotionProperties> properties) {
            fProperties = std::move(properties);
        }

    private:
        std::shared_ptr<const QJDeviceMotionProperties> fProperties;
    };

    // name is not copied; count kinds, all idle.
    QJMotionNotifier(const char* name, unsigned count);
    virtual ~QJMotionNotifier();

    QJMotionNotifier(const QJMotionNotifier&) = delete;
    QJMotionNotifier& operator=(const QJMotionNotifier&) = delete;

    // A positive interval registers a client, a negative one a spectator. Refused (fault logged, false)
    // for 0 or NaN, a missing dispatcher, an unknown notification, or a dispatcher already registered
    // for that notification.
    bool addDispatcher(int notification, Dispatcher* dispatcher, const PVTimeInterval& interval);
    // Unregistered dispatchers are ignored.
    void removeDispatcher(int notification, Dispatcher* dispatcher);
    void setUpdateInterval(int notification, Dispatcher* dispatcher, const PVTimeInterval& interval);

    // Motion thread only. Clients get every decimation-th sample (counting from the first after they
    // joined), then every spectator gets it.
    void notifyClients(int notification, const void* data, size_t size);
    // Motion thread only; events: every client and spectator gets every one (counters still advance).
    void notifyAllClients(int notification, const void* data, size_t size);

    // For the subclass on the motion thread; -1 (and the fault "Unknown notification %d") for a
    // number outside 0 .. count - 1.
    ssize_t numberOfClients(int notification) const;
    ssize_t numberOfSpectators(int notification) const;
    PVTimeInterval minimumUpdateInterval(int notification) const;

    const char* name() const { return fName; }
    unsigned notificationCount() const { return fCount; }

    // The decimation of a client: requested / update interval rounded half away from zero, at least 1;
    // 1 when the update interval is not positive.
    static int32_t decimationFor(PVTimeInterval requested, PVTimeInterval updateInterval);

protected:
    // The hooks, called on the motion thread in the middle of a registration change; a subclass may
    // deliver from inside them. The interval hooks return the interval now in effect (base: -1).
    virtual PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval);
    virtual PVTimeInterval minimumBatchIntervalChanged(int notification, const PVTimeInterval& interval);
    virtual void numberOfSpectatorsChanged(int notification, size_t count);
    virtual void numberOfClientsChanged(int notification, size_t from, size_t to);

private:
    struct ClientRecord {
        // What a delivery reads first, together.
        int32_t counter = 0;
        int32_t decimation = 1;
        // Removed while a delivery was walking the table; erased when that delivery ends.
        bool removed = false;
        PVTimeInterval requestedInterval = 0;
        PVTimeInterval batchInterval = 0;
    };
    struct Client {
        Dispatcher* dispatcher;
        ClientRecord record;
    };
    struct Entry {
        PVTimeInterval minimumUpdateInterval = 0;
        PVTimeInterval minimumBatchInterval = 0;
        PVTimeInterval updateInterval = 0;
        PVTimeInterval batchInterval = 0;
        // Ordered by dispatcher identity. A flat table: delivery walks it for every sample.
        std::vector<Client> clients;
        // Clients added while a delivery walks the table; merged into it when that delivery ends.
        std::vector<Client> arrivals;
        size_t clientCount = 0; // records not removed
        std::vector<Dispatcher*> spectators;
        size_t spectatorCount = 0; // entries not null
        int delivering = 0;
        bool needsPurge = false;
        // Every record in clients is live, of decimation 1 and at count 0 (refreshPlain keeps it after
        // each change of the table, before any hook runs).
        bool plain = true;
    };

    bool validNotification(int notification) const {
        if (unsigned(notification) < fCount) [[likely]]
            return true;
        logUnknownNotification(notification);
        return false;
    }
    static void logUnknownNotification(int notification);
    bool addDispatcherPrivate(int notification, Dispatcher* dispatcher, PVTimeInterval interval);
    void removeDispatcherPrivate(int notification, Dispatcher* dispatcher);
    void setUpdateIntervalPrivate(int notification, Dispatcher* dispatcher, PVTimeInterval interval);
    void updateSamplePeriods(int notification);
    void recomputeMinima(int notification);
    template <bool kEveryClient> void deliver(int notification, const void* data, size_t size);
    // (counter + 1) modulo decimation: 0 at once for the usual decimation of 1, and no division unless
    // the decimation changed under a counter that had passed it.
    static int32_t nextCounter(const ClientRecord& record) {
        if (record.decimation == 1)
            return 0;
        const int32_t next = record.counter + 1;
        if (next < record.decimation)
            return next;
        return next == record.decimation ? 0 : next % record.decimation;
    }
    static ClientRecord* findClient(Entry& entry, Dispatcher* dispatcher);
    static void insertClient(Entry& entry, Dispatcher* dispatcher, const ClientRecord& record);
    static void refreshPlain(Entry& entry);
    static bool isSpectator(const Entry& entry, Dispatcher* dispatcher);
    template <class F> static void forEachClient(Entry& entry, F&& f);
    static void purge(Entry& entry);

    const char* fName;
    unsigned fCount;
    std::unique_ptr<Entry[]> fEntries;
};
