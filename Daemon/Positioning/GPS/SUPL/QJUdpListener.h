#pragma once
// QJUdpListener: receives the SUPL INITs that the network pushes as UDP datagrams on the emergency packet
// data network of one SIM instance, and hands the bytes of each read (at most 10 datagrams, joined in
// order) to its read callback. QJUDPListenerHelper does the work on a queue of its own: it evaluates the
// path of the subscription's cellular emergency agent, opens a UDP listener on the configured address
// while that path is up, adopts the sessions that senders open and reads them; in conformance-test mode
// it also asks for an extra IPv6 address on the interface.
//
// What a sender can make the helper keep or pass on is bounded (docs/NetworkInitiatedLocation.md): a
// datagram over kMaxDatagramBytes is dropped, as is a read whose joined payload exceeds kMaxPayloadBytes;
// each sender and all of them together may pass at most so many datagrams per window, the excess dropped;
// at most kMaxSessions sessions are kept, the least recently active ending for a new one. Every kind of
// drop is counted and logged once per window with its running count.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Net/PVUdpListener.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QJUDPListenerHelper : public std::enable_shared_from_this<QJUDPListenerHelper> {
public:
    using Datagrams = std::vector<PVUdpSession::Datagram>;
    using ReadHandler = std::function<void(const Datagrams& datagrams)>;
    using StatusHandler = std::function<void(const PVNetError* error)>;

    static constexpr const char* kErrorDomain = "QJUDPListenerHelper";
    static constexpr size_t kMaxDatagramsPerRead = 10;
    static constexpr size_t kMaxDatagramBytes = 2048;
    // The GNSS daemon device refuses a SUPL INIT over 8 KiB anyway.
    static constexpr size_t kMaxPayloadBytes = 8192;
    static constexpr size_t kMaxSessions = 8;
    static constexpr double kRateWindowSeconds = 10.0;
    static constexpr unsigned kMaxDatagramsPerSenderPerWindow = 10;
    static constexpr unsigned kMaxDatagramsPerWindow = 30;
    // The setting of the address the listener binds (never a wildcard) and its default, loopback on the
    // simulated platform; the conformance-mode address and its prefix length.
    static constexpr const char* kListenAddressSetting = "SuplUdpListenAddress";
    static constexpr const char* kDefaultListenAddress = "127.0.0.1";
    // The setting of the port the listener binds in place of the SUPL port it was made with (1 to 65535;
    // another value keeps that port, with an error line): for a host whose port 7275 is taken.
    static constexpr const char* kListenPortSetting = "SuplUdpListenPort";
    static constexpr const char* kDeviceIPSetting = "SuplUdpPushDeviceIP";
    static constexpr const char* kDefaultDeviceIP = "fd00::1";
    static constexpr int kDeviceIPPrefixLength = 64;

    enum class Drop { Oversized, Payload, SenderRate, OverallRate, Session };
    struct DropCounts {
        uint64_t oversized = 0, payload = 0, senderRate = 0, overallRate = 0, session = 0;
    };

    static std::shared_ptr<QJUDPListenerHelper> initWith(int port, bool conformanceMode);
    ~QJUDPListenerHelper();
    QJUDPListenerHelper(const QJUDPListenerHelper&) = delete;
    QJUDPListenerHelper& operator=(const QJUDPListenerHelper&) = delete;

    // Any thread: the handlers are read on the helper's queue.
    void setReadHandler(ReadHandler handler);
    void setStatusHandler(StatusHandler handler);
    // Any thread; the work runs on the helper's queue.
    void start(const std::string& uuid);
    void stop();

    // For tests and the log: the queue the helper works on, the port bound now (0: no listener), the
    // adopted sessions and the drops so far.
    const PVDispatchQueueRef& queue() const { return fQueue; }
    int listeningPort() const;
    size_t sessionCount() const;
    DropCounts dropCounts() const;
    int port() const { return fPort; }
    bool conformanceMode() const { return fConformanceMode; }

private:
    QJUDPListenerHelper(int port, bool conformanceMode);

    struct Window {
        double start = -1;
        unsigned count = 0;
    };
    struct SessionEntry {
        std::shared_ptr<PVUdpSession> session;
        Window window;
        double lastActive = 0;
    };

    void onPath(const PVNetworkPath& path);
    void openListener(const std::string& interfaceName);
    void handleSession(std::shared_ptr<PVUdpSession> session);
    void onSessionState(PVUdpSession* session, PVUdpSession::State state);
    void onRead(PVUdpSession* session, Datagrams&& datagrams, const PVNetError* error);
    void stopOnQueue();
    void stopListener();
    void callStatusHandler(int code);
    bool startService(const PVIPConfigurationOptions& options, const std::string& interfaceName);
    void stopService();
    // Counts one drop and logs it when it is the first of its kind in the current window.
    void noteDrop(Drop kind, uint64_t count, double now);
    static double now();

    const int fPort;
    const bool fConformanceMode;
    PVDispatchQueueRef fQueue;

    mutable std::mutex fHandlerMutex;
    ReadHandler fReadHandler;
    StatusHandler fStatusHandler;

    // The rest is touched on fQueue only (counters also under fStateMutex for the readers above).
    mutable std::mutex fStateMutex;
    std::shared_ptr<PVNetworkPathEvaluator> fEvaluator;
    std::shared_ptr<PVUdpListener> fListener;
    std::map<PVUdpSession*, SessionEntry> fAllSessions;
    std::shared_ptr<PVIPConfigurationService> fService;
    Window fOverallWindow;
    DropCounts fDrops;
    std::map<Drop, double> fDropLoggedAt; // window start of the last logged drop of each kind
};

class QJUdpListener {
public:
    using ReadCallback = std::function<void(std::vector<uint8_t>&& payload)>;
    using StatusCallback = std::function<void(bool failed)>;

    QJUdpListener(QJEmergencyController::SimInstance instance, int port);
    ~QJUdpListener();
    QJUdpListener(const QJUdpListener&) = delete;
    QJUdpListener& operator=(const QJUdpListener&) = delete;

    void setReadCallback(ReadCallback callback);
    void setStatusCallback(StatusCallback callback);
    // Once: a second call is logged and changes nothing. The port must be positive (assertion).
    void start(bool conformanceMode, std::string uuid);

    const std::shared_ptr<QJUDPListenerHelper>& helper() const { return fUdpHelper; }

private:
    // Shared with the helper's blocks, which run on its queue and may outlive this object. A callback is
    // called outside the lock; ending waits until no other thread is inside one, so that a callback that
    // captured the owner never runs after the owner is gone (one that ends the listener from within
    // itself is not waited for).
    struct Callbacks {
        std::mutex mutex;
        std::condition_variable idle;
        ReadCallback read;
        StatusCallback status;
        bool ended = false;
        std::vector<std::thread::id> running; // the threads inside a callback now

        // Hands a copy of the callback member to use, outside the lock; false (use not called) once ended
        // or when there is none.
        template <class Callback, class Use> bool with(Callback Callbacks::*member, Use&& use);
        void end();
    };

    std::shared_ptr<QJUDPListenerHelper> fUdpHelper;
    std::shared_ptr<Callbacks> fCallbacks = std::make_shared<Callbacks>();
    int fPort;
    QJEmergencyController::SimInstance fInstance;
};
