#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/QJHarvesterLog.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVOperationQueue.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Root/PVResources.h"
#include "Platform/TimeService/PVTimeService.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

namespace {

constexpr double kUnixToAbsolute = 978307200.0;

std::optional<std::string> daemonSetting(const std::string& key) {
    std::string value;
    if (QJDaemonSettings::instance()->getString(key, value))
        return value;
    return std::nullopt;
}

std::optional<std::string> countryValue(const std::string& key) {
    return PVCountryConfiguration::copyString(key);
}

const QJNameValuePair& defaults() {
    static const QJNameValuePair* table = [] {
        auto* t = new QJNameValuePair;
        if (!t->loadFromFile(PVResources::path("Harvest/CollectionEndpoints.plist").c_str()))
            PVLOG_ERROR(QJHarvesterLog(), "{\"msg\":\"collection endpoint defaults unreadable\"}");
        return t;
    }();
    return *table;
}

} // namespace

// --- QJHEndpointSelector

const std::vector<std::string>& QJHEndpointSelector::keys() {
    static const std::vector<std::string> k = {
        "QJVeltrixCollectionServer_App",     "QJVeltrixCollectionServer_Tracks", "QJVeltrixCollectionServer_CellWifi",
        "QJVeltrixCollectionServer_Indoor",  "QJVeltrixCollectionServer_Pass",   "QJVeltrixCollectionServer_Poi",
        "QJVeltrixCollectionServer_Pressure", "QJVeltrixCollectionServer_Trace"};
    return k;
}

QJHEndpointSelector::QJHEndpointSelector(Lookup settings, Lookup country, bool allowsInsecureLoopback)
    : fSettings(settings ? std::move(settings) : Lookup(daemonSetting)),
      fCountry(country ? std::move(country) : Lookup(countryValue)), fAllowsInsecureLoopback(allowsInsecureLoopback) {
    for (const std::string& key : keys()) {
        std::string text;
        std::optional<PVURL> url;
        if (defaults().get(key.c_str(), text))
            url = PVURL::create(text);
        fEndpoints[key] = url && isAcceptable(*url) ? url : std::nullopt;
    }
    refresh();
}

bool QJHEndpointSelector::isAcceptable(const PVURL& url) const {
    if (url.scheme() == "https")
        return true;
    return fAllowsInsecureLoopback && url.scheme() == "http" && url.hasLoopbackHost();
}

void QJHEndpointSelector::refresh() {
    for (const std::string& key : keys())
        updateEndpointWithKey(key);
}

void QJHEndpointSelector::updateEndpointWithKey(const std::string& key) {
    std::optional<std::string> text = fSettings(key);
    const char* from = "setting";
    if (!text) {
        text = fCountry(key);
        from = "country configuration";
    }
    if (!text)
        return;
    auto url = PVURL::create(*text);
    if (!url || !isAcceptable(*url)) {
        PVLOG_ERROR(QJHarvesterLog(),
                    "{\"msg\":\"#network endpoint refused, not an HTTPS URL\", \"key\":\"%{public}s\", "
                    "\"from\":\"%{public}s\"}",
                    key.c_str(), from);
        fEndpoints[key] = std::nullopt;
        return;
    }
    fEndpoints[key] = url;
}

std::optional<PVURL> QJHEndpointSelector::endpoint(const std::string& key) const {
    auto it = fEndpoints.find(key);
    return it == fEndpoints.end() ? std::nullopt : it->second;
}

PVDictionaryRef QJHEndpointSelector::jsonObject() const {
    PVMutableDictionaryRef out = PVMutableDictionary::create();
    for (const auto& [key, url] : fEndpoints)
        out->setValue(key, PVString::create(url ? url->absoluteString() : std::string()));
    return out;
}

std::string QJHEndpointSelector::description() const {
    std::string text;
    PVJSONWrite(jsonObject(), text);
    return text;
}

// --- QJHUploadRequest

QJHUploadRequest::QJHUploadRequest(std::shared_ptr<QJHRequestArchive> archive) : fArchive(std::move(archive)) {}

std::optional<PVURLRequest> QJHUploadRequest::URLRequest() {
    if (!fEndpoint) {
        PVLOG_ERROR(QJHarvesterLog(), "{\"msg\":\"#network no endpoint, nothing posted\"}");
        return std::nullopt;
    }
    auto request = PVURLRequest::create(*fEndpoint);
    if (!request) {
        PVLOG_ERROR(QJHarvesterLog(), "{\"msg\":\"#network endpoint is no HTTP URL, nothing posted\"}");
        return std::nullopt;
    }
    request->setHTTPMethod("POST");
    request->setTimeoutInterval(60);
    for (const auto& [name, value] : fHeaders)
        if (!request->setValueForHTTPHeaderField(value, name)) {
            PVLOG_ERROR(QJHarvesterLog(), "{\"msg\":\"#network header refused, nothing posted\"}");
            return std::nullopt;
        }
    PVDataRef body = fArchive->mappedData();
    if (!body) {
        PVLOG_ERROR(QJHarvesterLog(), "{\"msg\":\"#network archive has no primary file, nothing posted\"}");
        return std::nullopt;
    }
    request->setHTTPBody(std::vector<uint8_t>(body->bytes(), body->bytes() + body->length()));
    return request;
}

PVDictionaryRef QJHUploadRequest::jsonObject() const {
    return PVDictionary::create({{"archive", fArchive->jsonObject()}});
}

std::string QJHUploadRequest::description() const {
    char text[96];
    std::snprintf(text, sizeof(text), "requestCode: %d, itemCount: %lu", int(fArchive->requestCode()),
                  (unsigned long)fArchive->count());
    return text;
}

// --- QJHNetworkController

// The session's delegate: every call comes as an operation of the controller's operation queue, over
// the harvester's queue. Redirections are refused (an upload goes where its endpoint says or nowhere).
class QJHNetworkController::SessionDelegate : public PVURLSessionTaskDelegate {
public:
    explicit SessionDelegate(std::weak_ptr<QJHNetworkController> controller) : fController(std::move(controller)) {}
    void willPerformHTTPRedirection(PVURLSession&, PVURLSessionTask&, const PVURLResponse&, const PVURLRequest&,
                                    RedirectionHandler completionHandler) override {
        refuseRedirection(completionHandler);
    }
    void didSendBodyData(PVURLSession&, PVURLSessionTask& task, int64_t bytesSent, int64_t totalBytesSent,
                         int64_t totalBytesExpectedToSend) override {
        if (auto controller = fController.lock())
            controller->didSendBodyData(task.taskIdentifier(), bytesSent, totalBytesSent, totalBytesExpectedToSend);
    }
    void didReceiveResponse(PVURLSession&, PVURLSessionTask& task, const PVURLResponse& response) override {
        if (auto controller = fController.lock())
            controller->didReceiveResponse(task.taskIdentifier(), response);
    }
    void didReceiveData(PVURLSession&, PVURLSessionTask& task, const std::vector<uint8_t>& data) override {
        if (auto controller = fController.lock())
            controller->didReceiveData(task.taskIdentifier(), data.size());
    }
    void didCompleteWithError(PVURLSession&, PVURLSessionTask& task, const std::optional<PVError>& error) override {
        if (auto controller = fController.lock())
            controller->didCompleteWithError(task.taskIdentifier(), error);
    }

private:
    std::weak_ptr<QJHNetworkController> fController;
};

QJHNetworkController::QJHNetworkController(PVDispatchQueueRef queue) : fQueue(std::move(queue)) {}

std::shared_ptr<QJHNetworkController> QJHNetworkController::initWithQueue(PVDispatchQueueRef queue,
                                                                          PVURLSessionConfiguration configuration) {
    std::shared_ptr<QJHNetworkController> controller(new QJHNetworkController(queue));
    controller->fAllowsInsecureLoopback = configuration.allowsInsecureLoopback;
    // The session's calls are operations over the harvester's queue, where the controller lives.
    controller->fOperations = PVOperationQueue::create(kOperationQueueName, queue);
    controller->fSession = PVURLSession::create(
        configuration, std::make_shared<SessionDelegate>(controller), controller->fOperations);
    return controller;
}

QJHNetworkController::~QJHNetworkController() {
    if (fSession)
        fSession->invalidateAndCancel();
}

bool QJHNetworkController::submitRequest(QJHUploadRequest& request) {
    fQueue->assertCurrent();
    PVLOG_DEFAULT(QJHarvesterLog(),
                  "{\"msg\":\"#network NetworkController received request\", \"request\":\"%{public}s\"}",
                  request.description().c_str());
    const auto& endpoint = request.endpoint();
    if (endpoint && endpoint->scheme() != "https" && !(fAllowsInsecureLoopback && endpoint->scheme() == "http" &&
                                                       endpoint->hasLoopbackHost())) {
        PVLOG_ERROR(QJHarvesterLog(),
                    "{\"msg\":\"#network endpoint refused, not an HTTPS URL; nothing posted\"}");
        return false;
    }
    auto urlRequest = request.URLRequest();
    if (!urlRequest)
        return false;
    auto task = fSession ? fSession->dataTask(*urlRequest) : nullptr;
    if (!task) {
        PVLOG_ERROR(QJHarvesterLog(), "{\"msg\":\"#network no task, nothing posted\"}");
        return false;
    }
    fActiveTasks.push_back(task);
    task->resume();
    return true;
}

std::vector<uint64_t> QJHNetworkController::activeTaskIdentifiers() const {
    std::vector<uint64_t> out;
    for (const auto& task : fActiveTasks)
        out.push_back(task->taskIdentifier());
    return out;
}

void QJHNetworkController::didReceiveResponse(uint64_t taskIdentifier, const PVURLResponse& response) {
    fQueue->assertCurrent();
    if (auto date = response.valueForHeader("Date")) {
        if (auto time = QJHParseHTTPDate(*date))
            PVTimeServiceSetTimeOfSource(kTimeSource, *time, kDateUncertainty);
    }
    PVLOG_DEFAULT(
        QJHarvesterLog(),
        "{\"msg\":\"received data task response\", \"taskIdentifier\":%{public}llu, \"status\":%{public}ld}",
        (unsigned long long)taskIdentifier, response.statusCode());
    auto it = std::find_if(fActiveTasks.begin(), fActiveTasks.end(),
                           [&](const auto& task) { return task->taskIdentifier() == taskIdentifier; });
    if (it == fActiveTasks.end()) {
        PVLOG_FAULT(QJHarvesterLog(),
                    "{\"msg\":\"#network received response for unknown data task\", \"task\":%{public}llu}",
                    (unsigned long long)taskIdentifier);
        return;
    }
    PVLOG_DEFAULT(QJHarvesterLog(), "{\"msg\":\"#network data task completed\"}");
    PVLOG_DEFAULT(QJHarvesterLog(), "{\"msg\":\"#network purging completed task\"}");
    fActiveTasks.erase(it);
}

void QJHNetworkController::didSendBodyData(uint64_t taskIdentifier, int64_t bytesSent, int64_t totalBytesSent,
                                           int64_t totalBytesExpectedToSend) {
    fQueue->assertCurrent();
    PVLOG_DEBUG(QJHarvesterLog(),
                "{\"msg\":\"#network task didSendBodyData\", \"task\":%{public}llu, \"sent\":%{public}lld, "
                "\"total\":%{public}lld, \"expected\":%{public}lld}",
                (unsigned long long)taskIdentifier, (long long)bytesSent, (long long)totalBytesSent,
                (long long)totalBytesExpectedToSend);
}

void QJHNetworkController::didReceiveData(uint64_t taskIdentifier, size_t length) {
    fQueue->assertCurrent();
    PVLOG_DEBUG(QJHarvesterLog(),
                "{\"msg\":\"#network task did receive data\", \"task\":%{public}llu, \"bytes\":%{public}zu}",
                (unsigned long long)taskIdentifier, length);
}

void QJHNetworkController::didCompleteWithError(uint64_t taskIdentifier, const std::optional<PVError>& error) {
    fQueue->assertCurrent();
    PVLOG_DEFAULT(QJHarvesterLog(),
                  "{\"msg\":\"#network task did complete with error\", \"task\":%{public}llu, "
                  "\"error\":\"%{public}s\"}",
                  (unsigned long long)taskIdentifier, error ? error->description.c_str() : "");
    // A task that ends without a response head is done as well: it must not stay listed for good.
    auto it = std::find_if(fActiveTasks.begin(), fActiveTasks.end(),
                           [&](const auto& task) { return task->taskIdentifier() == taskIdentifier; });
    if (it != fActiveTasks.end())
        fActiveTasks.erase(it);
}

// --- dates

std::optional<double> QJHParseHTTPDate(std::string_view text) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": a fixed shape, parsed by hand (no locale, no library state).
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() < 29 || text.size() > 64)
        return std::nullopt;
    auto digits = [&](size_t at, size_t n, int& out) {
        out = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = text[at + i];
            if (c < '0' || c > '9')
                return false;
            out = out * 10 + (c - '0');
        }
        return true;
    };
    bool dayKnown = false;
    for (const char* d : kDays)
        dayKnown = dayKnown || text.substr(0, 3) == d;
    if (!dayKnown || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text[25] != ' ')
        return std::nullopt;
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, month = -1;
    if (!digits(5, 2, day) || !digits(12, 4, year) || !digits(17, 2, hour) || !digits(20, 2, minute) ||
        !digits(23, 2, second))
        return std::nullopt;
    for (int m = 0; m < 12; ++m)
        if (text.substr(8, 3) == kMonths[m])
            month = m;
    if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970 || year > 9999)
        return std::nullopt;
    const std::string_view zone = text.substr(26);
    int offsetSeconds = 0;
    if (zone == "GMT" || zone == "UTC") {
        offsetSeconds = 0;
    } else if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        int hh = 0, mm = 0;
        if (!digits(27, 2, hh) || !digits(29, 2, mm) || hh > 23 || mm > 59)
            return std::nullopt;
        offsetSeconds = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const time_t unix = timegm(&tm);
    if (tm.tm_mday != day) // 31 Feb and the like
        return std::nullopt;
    return double(unix) - offsetSeconds - kUnixToAbsolute;
}
