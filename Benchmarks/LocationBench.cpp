// The first location end to end, timed: a simulated fix handed to the simulated provider until the
// client process has it as "kQJConnectionMessageLocation" (through the location controller, the
// streaming-aware provider, the filtered location controller, a session's payload and the connection
// layer), beside the bare request-and-reply round trip through the connection layer, measured in the same
// run. The services are the daemon's own, registered as the daemon registers them, in a temporary root.
// The ratio at the end is the figure to compare between machines (the target is within 5x).
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/ClientManagement/QJClientLocationPayload.h"
#include "Daemon/Core/ClientManagement/QJFilteredLocationController.h"
#include "Daemon/Core/DaemonCore/QJDaemonMain.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kFixService = "com.veltrix.bench.location";
constexpr const char* kRequestService = "com.veltrix.bench.request";

class Signal {
public:
    void post() {
        std::lock_guard<std::mutex> lock(fMutex);
        ++fPosted;
        fCondition.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(fMutex);
        fCondition.wait(lock, [this] { return fPosted > 0; });
        --fPosted;
    }
    bool waitFor(double seconds) {
        std::unique_lock<std::mutex> lock(fMutex);
        if (!fCondition.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [this] { return fPosted > 0; }))
            return false;
        --fPosted;
        return true;
    }

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    int fPosted = 0;
};

// The client process's end and the session's end of one connection: the session sends, the client hears.
struct Link {
    PVDispatchQueueRef sessionQueue;
    PVDispatchQueueRef clientQueue = PVDispatchQueue::createSerial("bench.location.client");
    std::unique_ptr<QJConnectionServer> server;
    QJConnectionPtr session;
    QJConnection* client = nullptr;
    Signal heard;
    Signal connected;

    Link(const char* service, PVDispatchQueueRef queue) : sessionQueue(std::move(queue)) {
        sessionQueue->sync([this, service] {
            server = std::make_unique<QJConnectionServer>(
                service, sessionQueue,
                [this](QJConnectionPtr& connection, const QJConnectionMessageRef& first) {
                    session = std::move(connection);
                    session->setDefaultMessageHandler([this](const QJConnectionMessageRef& m) {
                        if (m->hasReply())
                            m->sendReply(m->name(), m->info() ? PVCast<PVData>(m->info()) : nullptr);
                    });
                    session->start();
                    if (first && first->hasReply())
                        first->sendReply(first->name(), PVDataRef());
                    connected.post();
                });
        });
        clientQueue->sync([this, service] {
            client = new QJConnection(service, clientQueue);
            client->setHandlerForMessage("kQJConnectionMessageLocation",
                                         [this](const QJConnectionMessageRef&) { heard.post(); });
            client->start();
            client->sendMessage(std::make_shared<QJConnectionMessage>("hello", nullptr));
        });
        connected.wait();
    }
};

void onFix(int, const QJLocationProvider_Type::Notification& n,
           const QJLocationProvider_Type::NotificationData& data, void* context);

// A fix of the simulated provider until the client has it.
struct FixToClient {
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::sharedInstance();
    std::shared_ptr<QJSilo> sessionSilo = QJDispatchSilo::create("BenchLocationSessionSilo");
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(sessionSilo, vendor);
    std::unique_ptr<Link> link;
    std::unique_ptr<QJFilteredLocationController_Type::Client> filtered;
    std::shared_ptr<QJLocationProviderProtocol> simulated;
    double latitude = 46.0;

    FixToClient() {
        QJDaemonRegisterServiceClasses();
        link = std::make_unique<Link>(kFixService,
                                      std::dynamic_pointer_cast<QJDispatchSilo>(sessionSilo)->queue());
        if (auto controller = vendor->proxyForService<QJLocationProviderProtocol>("QJLocationController"))
            controller->setSimulationEnabled(true);
        simulated = vendor->proxyForService<QJLocationProviderProtocol>("QJSimulatedLocationProvider");
        sessionSilo->sync([this] {
            filtered = QJFilteredLocationController_Type::Client::create(&onFix, this, universe);
            QJLocationProvider_Type::RegInfo info = QJLocationProvider_Type::defaultRegInfo();
            info.desiredAccuracy = 10;
            filtered->registerWithInfo(QJLocationProvider_Type::kNotificationLocation, info);
        });
        // The chain settles (services made, simulation switched on, providers started) before anything is
        // measured: until then a fix may be dropped, so it is sent again.
        for (int attempt = 0; attempt < 200; ++attempt) {
            send();
            if (link->heard.waitFor(0.05))
                break;
        }
        while (link->heard.waitFor(0.2)) {
        }
    }
    void deliver(const QJLocationProvider_Type::NotificationData& data) {
        QJNameValuePair payload;
        if (QJClientLocationBuildPayload(data, QJClientLocationPayloadOptions{}, payload) <= 0 ||
            !link->session)
            return;
        link->session->sendMessage(std::make_shared<QJConnectionMessage>("kQJConnectionMessageLocation",
                                                                         PVTypeRef(payload.getDictionary())));
    }
    void batch() {
        send();
        link->heard.wait();
    }
    void send() {
        // A new place every time, so that no filter holds the fix back as a repeat.
        latitude += 0.001;
        QJDaemonLocation fix;
        fix.coordinate = {latitude, 7.0};
        fix.horizontalAccuracy = 5;
        fix.type = kQJLocationTypeGPS;
        fix.confidence = 100;
        fix.integrity = 50;
        fix.referenceFrame = kQJLocationReferenceFrameWGS84;
        fix.timestamp = PVAbsoluteTimeGetCurrent();
        if (simulated)
            simulated->sendSimulatedLocation(fix);
    }
};

void onFix(int, const QJLocationProvider_Type::Notification& n,
           const QJLocationProvider_Type::NotificationData& data, void* context) {
    if (n == QJLocationProvider_Type::kNotificationLocation)
        static_cast<FixToClient*>(context)->deliver(data);
}

// The bare request and its reply through the connection layer, per batch.
struct RequestReply {
    std::unique_ptr<Link> link;
    Signal replied;
    QJConnectionMessageRef message;
    std::function<void(const QJConnectionMessageRef&)> onReply = [this](const QJConnectionMessageRef&) {
        replied.post();
    };
    RequestReply() {
        link =
            std::make_unique<Link>(kRequestService, PVDispatchQueue::createSerial("bench.location.server"));
        QJNameValuePair payload;
        QJLocationProvider_Type::NotificationData data;
        data.location.coordinate = {46, 7};
        data.location.horizontalAccuracy = 5;
        QJClientLocationBuildPayload(data, QJClientLocationPayloadOptions{}, payload);
        message = std::make_shared<QJConnectionMessage>("kQJConnectionMessageStepCountQuery",
                                                        PVTypeRef(payload.getDictionary()));
    }
    void batch() {
        link->clientQueue->async([this] { link->client->sendMessage(message, onReply); });
        replied.wait();
    }
};

constexpr int kRegionRoundTrips = 512; // for the instruction counts

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    char rootTemplate[] = "/tmp/vantaged-location-bench-XXXXXX";
    const char* root = mkdtemp(rootTemplate);
    if (!root)
        return 1;
    setenv("VANTAGED_ROOT", root, 1);
    PVDispatchSetMainThread();
    QJCommonSetRunLoop(PVRunLoop::main());
    if (getenv("BENCH_LOG"))
        PVLogSetMinimumType(kPVLogTypeDefault);
    // The location controller's run-loop sources (starting and stopping providers) need the main run
    // loop running, as in the daemon; the benchmarks run beside it.
    std::thread benchmarks([argc, argv, root]() mutable {
        const int status = BenchmarkMain(
            argc, argv,
            {{"simulated fix to the client process, beside the bare request and reply (target within 5x)",
              "BM_SimulatedFixToClient", "BM_ConnectionRequestReply", false}},
            {BenchmarkBatchRegion<FixToClient>("BM_SimulatedFixToClient", 1, kRegionRoundTrips),
             BenchmarkBatchRegion<RequestReply>("BM_ConnectionRequestReply", 1, kRegionRoundTrips)});
        std::filesystem::remove_all(root);
        std::fflush(stdout);
        _exit(status); // the daemon's services stay up on their silos; nothing tears them down here
    });
    PVRunLoop::main()->run();
    benchmarks.join();
    return 0;
}
