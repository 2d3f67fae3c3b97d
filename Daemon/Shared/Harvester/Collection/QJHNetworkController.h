#pragma once
// Uploads: the eight collection endpoints (QJHEndpointSelector), one archive on its way to one of them
// (QJHUploadRequest) and the HTTP session that posts them (QJHNetworkController). Nothing is reported
// back and nothing is retried; the server's "Date" header feeds the time service. An endpoint must be an
// HTTPS URL (plain HTTP only to loopback, in sessions that allow it for tests): any other is refused and
// nothing is posted to it. Everything runs on the harvester's queue: the session's delegate calls are
// operations of "QJHNetworkControllerQueue", an operation queue over it. A task is listed from its start
// until its response head, or until its completion when none came.
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Net/PVURLSession.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJHEndpointSelector {
public:
    using Lookup = std::function<std::optional<std::string>(const std::string& key)>;
    // The setting keys, in refresh order.
    static const std::vector<std::string>& keys();

    // Defaults from Resources/Harvest/CollectionEndpoints.plist, then refresh(). settings and country:
    // the daemon setting and the country configuration's value of a key (defaults: the daemon's settings
    // and PVCountryConfiguration).
    explicit QJHEndpointSelector(Lookup settings = {}, Lookup country = {}, bool allowsInsecureLoopback = false);

    // For each key: the setting when it holds a string, else the country's value when there is one, else
    // unchanged. A text that is no acceptable URL is refused (logged) and leaves the endpoint empty.
    void refresh();
    void updateEndpointWithKey(const std::string& key);

    // Empty when refused or never set.
    std::optional<PVURL> endpoint(const std::string& key) const;
    std::optional<PVURL> appEndpoint() const { return endpoint("QJVeltrixCollectionServer_App"); }
    std::optional<PVURL> batchEndpoint() const { return endpoint("QJVeltrixCollectionServer_Tracks"); }
    std::optional<PVURL> cellWifiEndpoint() const { return endpoint("QJVeltrixCollectionServer_CellWifi"); }
    std::optional<PVURL> indoorEndpoint() const { return endpoint("QJVeltrixCollectionServer_Indoor"); }
    std::optional<PVURL> passEndpoint() const { return endpoint("QJVeltrixCollectionServer_Pass"); }
    std::optional<PVURL> poiEndpoint() const { return endpoint("QJVeltrixCollectionServer_Poi"); }
    std::optional<PVURL> pressureEndpoint() const { return endpoint("QJVeltrixCollectionServer_Pressure"); }
    std::optional<PVURL> traceEndpoint() const { return endpoint("QJVeltrixCollectionServer_Trace"); }
    // Whether text is an endpoint that may be posted to.
    bool isAcceptable(const PVURL& url) const;

    // {key: URL text ("" when empty)}; description: that dictionary as JSON with sorted keys.
    PVDictionaryRef jsonObject() const;
    std::string description() const;

private:
    Lookup fSettings, fCountry;
    bool fAllowsInsecureLoopback;
    std::map<std::string, std::optional<PVURL>> fEndpoints;
};

class QJHUploadRequest {
public:
    // The archive is shared with its collector, which keeps writing into it after the upload.
    explicit QJHUploadRequest(std::shared_ptr<QJHRequestArchive> archive);

    void setEndpoint(std::optional<PVURL> endpoint) { fEndpoint = std::move(endpoint); }
    const std::optional<PVURL>& endpoint() const { return fEndpoint; }
    void setHeaders(std::vector<std::pair<std::string, std::string>> headers) { fHeaders = std::move(headers); }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return fHeaders; }
    QJHRequestArchive& requestArchive() { return *fArchive; }

    // POST to the endpoint, time-out 60 s, the headers, and the archive's combined primary file as the
    // body; nullopt (logged) without an endpoint, with a header the HTTP layer refuses, or without a body.
    std::optional<PVURLRequest> URLRequest();
    PVDictionaryRef jsonObject() const;
    // "requestCode: %d, itemCount: %lu".
    std::string description() const;

private:
    std::shared_ptr<QJHRequestArchive> fArchive;
    std::optional<PVURL> fEndpoint;
    std::vector<std::pair<std::string, std::string>> fHeaders;
};

class PVOperationQueue;

class QJHNetworkController : public std::enable_shared_from_this<QJHNetworkController> {
public:
    static constexpr const char* kOperationQueueName = "QJHNetworkControllerQueue";
    // The time service's name of the collection server's clock.
    static constexpr const char* kTimeSource = "HarvestServer";
    static constexpr double kDateUncertainty = 15;

    // queue: the harvester's serial queue, on which submitRequest is called and every callback runs.
    static std::shared_ptr<QJHNetworkController> initWithQueue(PVDispatchQueueRef queue,
                                                               PVURLSessionConfiguration configuration = {});
    ~QJHNetworkController();

    void setEndpointSelector(std::shared_ptr<QJHEndpointSelector> selector) { fSelector = std::move(selector); }
    const std::shared_ptr<QJHEndpointSelector>& endpointSelector() const { return fSelector; }

    // Starts the upload; false (logged, nothing posted) when no request can be made of it or its
    // endpoint is not acceptable.
    bool submitRequest(QJHUploadRequest& request);
    // The uploads started and not yet answered, in start order.
    std::vector<uint64_t> activeTaskIdentifiers() const;

    // The session's delegate calls, on the queue (public for tests of an answer that no task expects).
    void didSendBodyData(uint64_t taskIdentifier, int64_t bytesSent, int64_t totalBytesSent,
                         int64_t totalBytesExpectedToSend);
    void didReceiveResponse(uint64_t taskIdentifier, const PVURLResponse& response);
    void didReceiveData(uint64_t taskIdentifier, size_t length);
    void didCompleteWithError(uint64_t taskIdentifier, const std::optional<PVError>& error);
    const std::shared_ptr<PVOperationQueue>& operationQueue() const { return fOperations; }

private:
    class SessionDelegate;
    explicit QJHNetworkController(PVDispatchQueueRef queue);

    PVDispatchQueueRef fQueue;
    std::shared_ptr<PVOperationQueue> fOperations;
    std::shared_ptr<PVURLSession> fSession;
    std::vector<std::shared_ptr<PVURLSessionTask>> fActiveTasks;
    std::shared_ptr<QJHEndpointSelector> fSelector;
    bool fAllowsInsecureLoopback = false;
};

// The absolute time (seconds since 2001-01-01) of an HTTP date "EEE, dd MMM yyyy HH:mm:ss zzz" (zone
// "GMT", "UTC" or a numeric offset); nullopt for any other text (a server answer: never trusted).
std::optional<double> QJHParseHTTPDate(std::string_view text);
