#include "Daemon/Motion/Fall/QJFallServer.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/SecureItem/QJSecureItemWrapper.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Fall/QJFallLog.h"
#include "Daemon/Motion/Fall/QJFallServerRegistration.h"
#include "Daemon/Motion/Utilities/QJStudyServerText.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Health/PVHealthStudyMessage.h"
#include "Platform/Net/PVURLSession.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Security/PVSecItem.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

struct QJFallServerDataProtection {
    std::unique_ptr<QJDataProtectionManager_Type::Client> client;
};

namespace {

constexpr const char* kAllowLoopbackSetting = "ServerAllowLoopbackHTTP";
constexpr const char* kTrustedCertificatesSetting = "ServerTrustedCertificates";

// The built-in deployment values (Resources/Fall/FallServer.plist); a setting replaces each.
PVDictionaryRef defaults() {
    static PVDictionaryRef table = [] {
        const std::string path = PVResources::path(QJFallServer::kDefaultsResource);
        PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
        auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
        if (!root)
            QJ_FALL_FAULT("could not read the study server's defaults from %{public}s", path.c_str());
        return root;
    }();
    return table;
}

std::string defaultString(const char* key) {
    auto table = defaults();
    auto value = table ? PVCast<PVString>(table->valueForKey(key)) : nullptr;
    return value ? value->str() : std::string();
}

// ---- the platform's URL sessions ----

class URLSessionTransport final : public QJFallServer::Transport {
public:
    URLSessionTransport(PVDispatchQueueRef queue, PVURLSessionConfiguration configuration)
        : fQueue(std::move(queue)), fConfiguration(std::move(configuration)) {}
    ~URLSessionTransport() override {
        closeUploadSession();
        if (fShared)
            fShared->invalidateAndCancel();
    }

    // The registration's answer is gathered per task, under the server's cap.
    // The requests carry the study's authorization and the subject's token: never on to another place.
    static void refuse(const PVURLRequest& newRequest, PVURLSessionTaskDelegate::RedirectionHandler& handler) {
        QJ_FALL_ERROR("Redirection of a study request refused: %{private}s", newRequest.url().absoluteString().c_str());
        PVURLSessionTaskDelegate::refuseRedirection(handler);
    }

    class SharedDelegate final : public PVURLSessionTaskDelegate {
    public:
        void willPerformHTTPRedirection(PVURLSession&, PVURLSessionTask&, const PVURLResponse&,
                                        const PVURLRequest& newRequest, RedirectionHandler handler) override {
            refuse(newRequest, handler);
        }
        void didReceiveData(PVURLSession&, PVURLSessionTask& task, const std::vector<uint8_t>& data) override {
            std::lock_guard lock(fMutex);
            auto& kept = fBodies[task.taskIdentifier()];
            const size_t room = QJFallServerRegistration::kMaxAnswerBytes + 1 - std::min(kept.size(), QJFallServerRegistration::kMaxAnswerBytes + 1);
            kept.insert(kept.end(), data.begin(), data.begin() + std::min(room, data.size()));
        }
        QJFallServer::Bytes take(uint64_t task) {
            std::lock_guard lock(fMutex);
            auto node = fBodies.extract(task);
            return node ? std::move(node.mapped()) : QJFallServer::Bytes{};
        }

    private:
        std::mutex fMutex;
        std::map<uint64_t, QJFallServer::Bytes> fBodies;
    };

    class UploadDelegate final : public PVURLSessionTaskDelegate {
    public:
        explicit UploadDelegate(std::weak_ptr<QJFallServer> server) : fServer(std::move(server)) {}
        void willPerformHTTPRedirection(PVURLSession&, PVURLSessionTask&, const PVURLResponse&,
                                        const PVURLRequest& newRequest, RedirectionHandler handler) override {
            refuse(newRequest, handler);
        }
        void didReceiveData(PVURLSession&, PVURLSessionTask& task, const std::vector<uint8_t>& data) override {
            if (auto server = fServer.lock())
                server->didReceiveData(task.taskIdentifier(), data.data(), data.size());
        }
        void didSendBodyData(PVURLSession&, PVURLSessionTask& task, int64_t sent, int64_t total,
                             int64_t expected) override {
            if (auto server = fServer.lock())
                server->didSendBodyData(task.taskIdentifier(), sent, total, expected);
        }

    private:
        std::weak_ptr<QJFallServer> fServer;
    };

    void post(const PVURLRequest& request, std::function<void(Answer)> completion) override {
        if (!fShared) {
            fSharedDelegate = std::make_shared<SharedDelegate>();
            fShared = PVURLSession::create(fConfiguration, fSharedDelegate, fQueue);
        }
        auto delegate = fSharedDelegate;
        auto holder = std::make_shared<uint64_t>(0);
        auto task = fShared->uploadTask(
            request, {}, [delegate, holder, completion](const std::shared_ptr<const PVURLResponse>& response,
                                                        const std::optional<PVError>& error) {
                Answer answer;
                answer.status = response ? response->statusCode() : 0;
                answer.body = delegate->take(*holder);
                answer.error = error;
                completion(std::move(answer));
            });
        if (!task) {
            Answer answer;
            answer.error = PVError{kPVURLErrorUnknown, kPVURLErrorDomain, "the registration could not be started"};
            completion(std::move(answer));
            return;
        }
        *holder = task->taskIdentifier();
        task->resume();
    }

    bool openUploadSession(const std::string&, std::weak_ptr<QJFallServer> server) override {
        // The previous session is let go, not cancelled: each of its uploads holds it until it completes,
        // and its completion still deletes its file. Only the server's end cancels them.
        fUploads.reset();
        // Background uploads never use the cellular radio.
        fUploads = PVURLSession::create(fConfiguration, std::make_shared<UploadDelegate>(server), fQueue);
        fServer = std::move(server);
        return fUploads != nullptr;
    }

    std::optional<uint64_t> upload(const PVURLRequest& request, const std::string& path,
                                   const std::string& description, std::string* error) override {
        if (!fUploads) {
            if (error)
                *error = "no upload session";
            return std::nullopt;
        }
        PVURLRequest background = request;
        background.setAllowsCellularAccess(false);
        auto holder = std::make_shared<std::weak_ptr<PVURLSessionTask>>();
        std::weak_ptr<QJFallServer> server = fServer;
        auto task = fUploads->uploadTaskFromFile(
            background, path,
            [server, holder](const std::shared_ptr<const PVURLResponse>& response,
                             const std::optional<PVError>& failure) {
                auto strong = server.lock();
                auto t = holder->lock();
                if (!strong || !t)
                    return;
                strong->didComplete(t->taskIdentifier(), t->taskDescription(),
                                    t->state() == PVURLSessionTask::kStateCompleted,
                                    response ? response->statusCode() : 0, failure);
            },
            error);
        if (!task)
            return std::nullopt;
        *holder = task;
        task->setTaskDescription(description);
        fTasks.push_back(task);
        std::erase_if(fTasks, [](const auto& t) { return t->state() == PVURLSessionTask::kStateCompleted ||
                                                         t->state() == PVURLSessionTask::kStateCanceled; });
        task->resume();
        return task->taskIdentifier();
    }

    void closeUploadSession() override {
        if (fUploads)
            fUploads->invalidateAndCancel();
        fUploads.reset();
        for (const auto& task : fTasks) // uploads of sessions let go earlier
            task->cancel();
        fTasks.clear();
    }

private:
    PVDispatchQueueRef fQueue;
    PVURLSessionConfiguration fConfiguration;
    std::shared_ptr<SharedDelegate> fSharedDelegate;
    std::shared_ptr<PVURLSession> fShared, fUploads;
    std::weak_ptr<QJFallServer> fServer;
    std::vector<std::shared_ptr<PVURLSessionTask>> fTasks; // running uploads: kept alive until they end
};

} // namespace

std::unique_ptr<QJFallServer::Transport>
QJFallServer::makeURLSessionTransport(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                      const QJMotionSettings* settings) {
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo());
    if (!dispatchSilo)
        return nullptr;
    PVURLSessionConfiguration configuration = PVURLSessionConfiguration::defaultConfiguration();
    bool loopback = false;
    std::string trusted;
    if (settings) {
        settings->getBool(kAllowLoopbackSetting, loopback);
        if (settings->getString(kTrustedCertificatesSetting, trusted) && !trusted.empty()) {
            const std::string full = PVRoot::path(trusted);
            if (PVRoot::contains(full) && trusted.find("..") == std::string::npos)
                configuration.trustedCertificatesFile = full;
            else
                QJ_FALL_ERROR("%{public}s refused: not a file below the root", kTrustedCertificatesSetting);
        }
    }
    configuration.allowsInsecureLoopback = loopback;
    return std::make_unique<URLSessionTransport>(dispatchSilo->queue(), configuration);
}

// ---- construction ----

QJFallServer::QJFallServer(Passkey, std::shared_ptr<QJIntersiloUniverse> universe, const QJMotionSettings* settings,
                           std::unique_ptr<Transport> transport)
    : fUniverse(std::move(universe)), fSettings(settings), fTransport(std::move(transport)),
      fDataProtection(std::make_unique<QJFallServerDataProtection>()) {
    if (!fSettings) {
        fHeldSettings = QJMotionCore::getSettings();
        fSettings = fHeldSettings.get();
    }
}

std::shared_ptr<QJFallServer> QJFallServer::initInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                           const QJMotionSettings* settings,
                                                           std::unique_ptr<Transport> transport) {
    QJ_FALL_DEFAULT("Initializing QJFallServer instance");
    auto server = std::make_shared<QJFallServer>(Passkey{}, universe, settings, std::move(transport));
    if (!server->fTransport)
        server->fTransport = makeURLSessionTransport(universe, server->fSettings);
    if (!server->fTransport || !server->setUp())
        return nullptr;
    return server;
}

void QJFallServer::readSettings() {
    int64_t interval = 3600;
    if (fSettings && fSettings->getInteger("ServerRegistrationTimerFireInterval", interval)) {
        QJ_FALL_DEFAULT("Overriding registration timer fire interval: %d", int(interval));
    }
    // A period below a second would hammer the server; above a year, never retry.
    fRegistrationTimerFireInterval = int32_t(std::clamp<int64_t>(interval, 1, 366 * 86400));
    struct Item {
        const char* key;
        std::string* field;
        std::string fallback;
        bool showValue;
    };
    const Item items[] = {
        {"ServerLogDirectory", &fLogDirectory, "/var/mobile/Library/vantaged/Server", true},
        {"ServerHost", &fHost, defaultString("ServerHost"), true},
        {"ServerRegistrationEndpoint", &fRegistrationEndpoint, "/ingest/v2/register", true},
        {"ServerSubmissionEndpoint", &fSubmissionEndpoint, "/ingest/v2/submit", true},
        {"ServerStudyID", &fStudyID, defaultString("ServerStudyID"), false},
        {"ServerAuthorization", &fAuthorization, defaultString("ServerAuthorization"), false},
        {"ServerCertificate", &fCertificate, defaultString("ServerCertificate"), false},
    };
    for (const Item& item : items) {
        *item.field = item.fallback;
        std::string value;
        if (fSettings && fSettings->getString(item.key, value) && !value.empty()) {
            *item.field = value;
            if (item.showValue)
                QJ_FALL_DEFAULT("Overriding %{public}s to: %{public}s", item.key, value.c_str());
            else
                QJ_FALL_DEFAULT("Overriding %{public}s", item.key);
        }
    }
}

bool QJFallServer::setUp() {
    fRegistrationTimer = fUniverse->silo()->newTimer();
    readSettings();
    fRegisterURL = QJStudyServerText::joinURL(fHost, {fRegistrationEndpoint, fStudyID});
    fIngestURL = QJStudyServerText::joinURL(fHost, {fSubmissionEndpoint});
    if (auto uuid = QJFallServerRegistration::canonicalUUID(fStudyID))
        fStudyUUID = *uuid;
    else
        QJ_FALL_ERROR("The study identifier is not a UUID");

    // Health data: the directory lies below the root, is the server's alone (0700) and is no link.
    const std::string directory = PVRoot::path(fLogDirectory);
    std::string why;
    if (fLogDirectory.find("..") != std::string::npos || !PVRoot::contains(directory)) {
        why = "not below the root";
    } else {
        struct stat st {};
        if (::lstat(directory.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                why = "not a directory";
        } else if (!PVRoot::makeDirectories(directory, 0700, &why)) {
            if (why.empty())
                why = std::strerror(errno);
        }
    }
    if (!why.empty()) {
        QJ_FALL_ERROR("Unable to create log directory, error: %{public}s", why.c_str());
        return false;
    }
    fLogDirectory = directory;

    // The client is dropped by the destructor, on this silo, so no call reaches a server that is gone.
    fDataProtection->client = QJDataProtectionManager_Type::Client::create(
        [](int, const QJDataProtectionManager_Type::Notification& n,
           const QJDataProtectionManager_Type::NotificationData& d, void* context) {
            static_cast<QJFallServer*>(context)->onDataProtectionManagerNotification(int32_t(n),
                                                                                   d.deviceUnlockedSinceBoot);
        },
        this, fUniverse);
    fDataProtection->client->registerForNotification(QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot);
    return true;
}

QJFallServer::~QJFallServer() {
    QJ_FALL_DEFAULT("Tearing down QJFallServer instance");
    if (fRegistrationTimer)
        fRegistrationTimer->invalidate();
    if (fDataProtection)
        fDataProtection->client.reset();
    if (fTransport)
        fTransport->closeUploadSession();
    fTransport.reset();
}

// ---- credentials ----

namespace {

std::optional<std::string> loadToken() {
    auto item = QJSecureItemWrapper::initWithIdentifier(PVString::create(QJFallServer::kSubjectAuthIdentifier));
    if (!item)
        return std::nullopt;
    auto value = PVCast<PVString>(item->objectForKey(kPVSecValueData));
    if (!value || value->str().empty())
        return std::nullopt;
    return value->str();
}

std::optional<std::string> loadSubject() {
    std::string text;
    if (!QJDaemonCache::instance()->get(QJFallServer::kSubjectUUIDKey, text))
        return std::nullopt;
    return QJFallServerRegistration::canonicalUUID(text);
}

} // namespace

std::optional<std::string> QJFallServer::getUUID() const {
    if (fSubjectUUID)
        return fSubjectUUID;
    return loadSubject();
}

void QJFallServer::storeCredentials() {
    auto* cache = QJDaemonCache::instance();
    cache->set(kSubjectUUIDKey, *fSubjectUUID);
    cache->store();
    auto item = QJSecureItemWrapper::initWithIdentifier(PVString::create(kSubjectAuthIdentifier));
    if (!item || item->isUnreadable()) {
        QJ_FALL_ERROR("The subject token could not be kept in the secure store");
        return;
    }
    item->setObjectForKey(PVBoolean::trueValue(), kPVSecAttrIsInvisible);
    item->setObjectForKey(PVString::create(kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly), kPVSecAttrAccessible);
    item->setObjectForKey(PVString::create(*fSubjectAuth), kPVSecValueData);
}

// ---- the start-up gate ----

void QJFallServer::onDataProtectionManagerNotification(int32_t notification, bool deviceUnlockedSinceBoot) {
    if (fDeviceUnlockedSinceBoot || (fSubjectUUID && fSubjectAuth) ||
        notification != QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot ||
        fDataCollectionEnabled)
        return;
    QJ_FALL_DEFAULT("Received QJDataProtectionManager notification, deviceUnlockedSinceBoot: %d",
                    int(deviceUnlockedSinceBoot));
    if (!deviceUnlockedSinceBoot)
        return;
    fDeviceUnlockedSinceBoot = true;
    if (fDataProtection && fDataProtection->client)
        fDataProtection->client->unregisterForNotification(
            QJDataProtectionManager_Type::kNotificationDeviceUnlockedSinceFirstBoot);
    fSubjectAuth = loadToken();
    fSubjectUUID = loadSubject();
    // The token is a credential: only whether one is held reaches the log.
    QJ_FALL_DEFAULT("Cached subject credentials, _subjectUUID: %{private}s, _subjectAuth: %{public}s",
                    fSubjectUUID ? fSubjectUUID->c_str() : "(null)", fSubjectAuth ? "<held>" : "(null)");
    if (fSubjectUUID && fSubjectAuth) {
        enableDataCollection();
        return;
    }
    std::weak_ptr<int> alive = fLifetime;
    fRegistrationTimer->setHandler([this, alive] {
        if (alive.lock())
            registerDevice();
    });
    fRegistrationTimer->setNextFireAfterDelay(1, double(fRegistrationTimerFireInterval));
}

// ---- registration ----

PVURLRequest QJFallServer::baseRequest(const std::string& url) const {
    auto parsed = PVURL::create(url);
    std::optional<PVURLRequest> request;
    if (parsed)
        request = PVURLRequest::create(*parsed);
    if (!request) {
        // An unusable host setting: a request that the session refuses (no scheme it accepts).
        request = PVURLRequest::create(*PVURL::create("invalid:"));
    }
    request->setHTTPMethod("POST");
    request->setValueForHTTPHeaderField(fAuthorization, "Authorization");
    request->setValueForHTTPHeaderField("application/octet-stream", "Content-Type");
    request->setValueForHTTPHeaderField("application/json", "Accept");
    return *request;
}

void QJFallServer::registerDevice() {
    QJ_FALL_DEFAULT("Attempting to register device...");
    PVURLRequest request = baseRequest(fRegisterURL);
    request.setAllowsCellularAccess(true);
    std::weak_ptr<QJFallServer> weak = weak_from_this();
    auto silo = fUniverse->silo();
    fTransport->post(request, [weak, silo](Transport::Answer answer) {
        // The shared session's queue: back to the silo before touching the credentials.
        silo->async([weak, answer = std::move(answer)] {
            if (auto server = weak.lock())
                server->onRegistrationAnswer(answer);
        });
    });
}

void QJFallServer::onRegistrationAnswer(const Transport::Answer& answer) {
    QJ_FALL_DEFAULT("HTTP Response for Server registration, statusCode: %{public}d", int(answer.status));
    if (answer.status >= 200 && answer.status <= 299 && !answer.error) {
        const std::string_view text(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
        auto credentials = QJFallServerRegistration::parse(text);
        if (!credentials) {
            // The body may hold a token: its bytes are never logged.
            QJ_FALL_ERROR("Unable to parse response for register subject, length: %zu", answer.body.size());
            return;
        }
        fSubjectUUID = credentials->subjectId;
        fSubjectAuth = credentials->token;
        storeCredentials();
        QJ_FALL_DEFAULT("Successfully registered device, subject UUID: %{private}s", fSubjectUUID->c_str());
        enableDataCollection();
        return;
    }
    // A refused answer may still carry credentials: its length only.
    QJ_FALL_ERROR("Unable to register subject, statusCode: %{public}ld, error: %{public}s, response: %zu bytes",
                  answer.status, answer.error ? answer.error->description.c_str() : "(null)", answer.body.size());
}

void QJFallServer::clearUUID() {
    registerDevice();
}

// ---- collection ----

void QJFallServer::enableDataCollection() {
    QJ_FALL_DEFAULT("Enabling data collection");
    fSessionOpen = fTransport->openUploadSession(kSessionIdentifier, weak_from_this());
    if (fSessionOpen) {
        QJ_FALL_DEFAULT("Data collection enabled");
        fDataCollectionEnabled = true;
        fRegistrationTimer->invalidate();
    }
}

std::vector<std::string> QJFallServer::sortedKeys(const std::map<std::string, Bytes>& data) {
    std::vector<std::string> keys;
    for (const auto& entry : data)
        keys.push_back(entry.first);
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    return keys;
}

PVDictionaryRef QJFallServer::keyValuePairs(const std::vector<std::string>& keys, const PVDictionaryRef& metaData) {
    auto pairs = PVMutableDictionary::create();
    for (size_t i = 0; i < keys.size(); ++i)
        pairs->setValue("idx-" + keys[i], PVNumber::createSInt64(int64_t(i)));
    if (metaData) {
        // The platform's values have no null kind: strings, numbers (booleans among them) and data pass.
        for (const auto& key : metaData->keys()) {
            PVTypeRef value = metaData->valueForKey(key);
            if (PVCast<PVString>(value) || PVCast<PVNumber>(value) || PVCast<PVBoolean>(value) ||
                PVCast<PVData>(value))
                pairs->setValue(key, value);
            else
                QJ_FALL_ERROR("Invalid value type for key: %{public}s", key.c_str());
        }
    }
    pairs->setValue("buildType", PVString::create(QJPlatformInfo::isInternalBuild() ? "internal" : "gm"));
    return PVDictionary::createCopy(*pairs);
}

std::optional<std::string> QJFallServer::encryptData(const std::map<std::string, Bytes>& data,
                                                     const PVDictionaryRef& metaData, double start, double end) {
    const auto keys = sortedKeys(data);
    char name[64];
    std::snprintf(name, sizeof name, "%lld_%lld_orrerygm.dat", static_cast<long long>(std::trunc(end)),
                  static_cast<long long>(std::trunc(start)));
    PVHealthStudy::Configuration c;
    c.subject = fSubjectUUID.value_or("");
    c.study = fStudyUUID;
    c.channel = QJPlatformInfo::getOsVersionString();
    c.payloadType = "orrerygm";
    c.certificate = fCertificate;
    c.startDate = start;
    c.endDate = end;
    c.keyValuePairs = keyValuePairs(keys, metaData);
    c.payloadIdentifier = name;
    PVHealthStudy::Message message(std::move(c));
    std::string why;
    std::optional<std::string> out;
    if (!message.start(&why)) {
        QJ_FALL_ERROR("Error starting Server message, error: %{public}s", why.c_str());
    } else {
        bool appended = true;
        for (const auto& key : keys) {
            const Bytes& bytes = data.at(key);
            if (!message.append(bytes.data(), bytes.size(), &why)) {
                QJ_FALL_ERROR("Error appending data to Server message, error: %{public}s", why.c_str());
                appended = false;
                break;
            }
        }
        // The wrapper writes the finished file (0600, exclusive, no link) straight into the directory.
        if (appended) {
            const std::string path = message.finalize(fLogDirectory, &why);
            if (path.empty()) {
                QJ_FALL_ERROR("Error finalizing Server message, error: %{public}s", why.c_str());
            } else {
                QJ_FALL_DEFAULT("Successfully encrypted and moved out URL: %{private}s", path.c_str());
                out = path;
            }
        }
    }
    message.reset();
    return out;
}

void QJFallServer::sendData(const std::map<std::string, Bytes>& data, const PVDictionaryRef& metaData, double start,
                            double end) {
    if (!fDataCollectionEnabled) {
        QJ_FALL_DEFAULT("Data not sent, IsDataCollectionEnabled: %d", int(fDataCollectionEnabled));
        return;
    }
    QJ_FALL_DEFAULT("Attempting to send data...");
    auto path = encryptData(data, metaData, start, end);
    if (!path)
        return;
    PVURLRequest request = baseRequest(fIngestURL);
    request.setValueForHTTPHeaderField(fSubjectAuth.value_or(""), "X-HDS-Subject-Authorization");
    std::string why;
    auto task = fTransport->upload(request, *path, *path, &why);
    if (!task) {
        QJ_FALL_ERROR("Unable to create request for file: %{private}s, error: %{public}s", path->c_str(), why.c_str());
        if (::unlink(path->c_str()) != 0)
            QJ_FALL_ERROR("Unable to remove file after upload attempt, filePath: %{private}s, error: %{public}s",
                          path->c_str(), std::strerror(errno));
        return;
    }
    QJ_FALL_DEFAULT("Created request for file: %{private}s, task: %llu, ingest URL: %{public}s", path->c_str(),
                    static_cast<unsigned long long>(*task), fIngestURL.c_str());
}

// ---- the upload session's calls ----

void QJFallServer::didReceiveData(uint64_t task, const uint8_t* bytes, size_t length) {
    size_t kept = 0;
    {
        std::lock_guard lock(fMutex);
        auto& response = fResponses[task];
        const size_t room = kMaxResponseBytes - std::min(response.size(), kMaxResponseBytes);
        kept = std::min(room, length);
        response.insert(response.end(), bytes, bytes + kept);
    }
    QJ_FALL_DEFAULT("Got called back for %{public}s with task: %llu and data of length: %lu", kSessionIdentifier,
                    static_cast<unsigned long long>(task), static_cast<unsigned long>(length));
    if (kept < length)
        QJ_FALL_ERROR("Response of task %llu beyond %zu bytes dropped", static_cast<unsigned long long>(task),
                      kMaxResponseBytes);
}

void QJFallServer::didSendBodyData(uint64_t task, int64_t bytesSent, int64_t totalBytesSent, int64_t totalExpected) {
    QJ_FALL_DEFAULT("Got called back for %{public}s with task: %llu and bytesSent: %lld and totalBytesSent: %lld and "
                    "totalBytesExpectedToSend: %lld",
                    kSessionIdentifier, static_cast<unsigned long long>(task), static_cast<long long>(bytesSent),
                    static_cast<long long>(totalBytesSent), static_cast<long long>(totalExpected));
}

void QJFallServer::didComplete(uint64_t task, const std::string& description, bool completed, long status,
                               const std::optional<PVError>& error) {
    std::lock_guard lock(fMutex);
    QJ_FALL_DEFAULT("Got called back for %{public}s with task: %llu and error: %{public}s", kSessionIdentifier,
                    static_cast<unsigned long long>(task), error ? error->description.c_str() : "(null)");
    auto node = fResponses.extract(task);
    if (!completed || description.empty())
        return;
    std::string response;
    if (node)
        response.assign(node.mapped().begin(), node.mapped().end());
    QJ_FALL_DEFAULT("HTTP Response, statusCode: %{public}d, filePath: %{private}s, response: %{private}s", int(status),
                    description.c_str(), response.c_str());
    // Only a file of this directory is removed, whatever the description says.
    const auto slash = description.rfind('/');
    if (slash == std::string::npos || description.substr(0, slash) != fLogDirectory) {
        QJ_FALL_ERROR("Upload of a file outside the log directory not removed: %{private}s", description.c_str());
        return;
    }
    if (::unlink(description.c_str()) != 0)
        QJ_FALL_ERROR("Unable to remove file after upload attempt, filePath: %{private}s, error: %{public}s",
                      description.c_str(), std::strerror(errno));
}

size_t QJFallServer::pendingResponses() const {
    std::lock_guard lock(fMutex);
    return fResponses.size();
}

// ---- clean-up ----

int QJFallServer::cleanUp(double maxAge) {
    QJ_FALL_DEFAULT("Cleaning up Server files older than %f(s)", maxAge);
    int removed = 0;
    const int dirFd = ::open(fLogDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = dirFd >= 0 ? ::fdopendir(dirFd) : nullptr;
    if (!dir) {
        if (dirFd >= 0)
            ::close(dirFd);
        QJ_FALL_ERROR("Error removing data file, error: %{public}s", std::strerror(errno));
        QJ_FALL_DEFAULT("Removed %d Server files", removed);
        return removed;
    }
    // The platform clock, as the files' times are the platform's (seconds since 1970).
    const double now = PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970;
    std::vector<std::string> victims;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // Regular files only, never through a link.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const double created = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) * 1e-9;
        if (maxAge > 0 && std::fabs(created - now) < maxAge)
            continue;
        victims.push_back(name);
    }
    for (const auto& name : victims) {
        if (::unlinkat(dirFd, name.c_str(), 0) == 0)
            ++removed;
        else
            QJ_FALL_ERROR("Error removing data file, error: %{public}s", std::strerror(errno));
    }
    ::closedir(dir);
    QJ_FALL_DEFAULT("Removed %d Server files", removed);
    return removed;
}
