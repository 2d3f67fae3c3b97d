#include "Daemon/Motion/Utilities/QJWorkoutRecorderPublisher.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/SecureItem/QJSecureItemWrapper.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderFiles.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderLog.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderReplies.h"
#include "Daemon/Motion/Utilities/QJStudyServerText.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Net/PVURLSession.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Security/PVSecItem.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> gMissingSettingsSaid{false};

const char* typeName(int type) {
    static const char* names[] = {"registration", "configuration", "ingest"};
    return names[type];
}

// A file's bytes (at most limit; no link followed); nothing when it cannot be read.
std::optional<std::vector<uint8_t>> readFile(const std::string& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::vector<uint8_t>> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= limit) {
        std::vector<uint8_t> bytes(size_t(st.st_size));
        if (PVReadFully(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()))
            out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

std::string errorText(const std::optional<PVError>& error) {
    return error ? error->description : std::string("(null)");
}

// The session's delegate: answers go to the publisher while it lives; redirections are refused, since
// the requests carry the study's authorization and the subject's token.
class SessionDelegate final : public PVURLSessionTaskDelegate {
public:
    explicit SessionDelegate(std::weak_ptr<QJWorkoutRecorderPublisher> publisher) : fPublisher(std::move(publisher)) {}
    void willPerformHTTPRedirection(PVURLSession&, PVURLSessionTask&, const PVURLResponse&,
                                    const PVURLRequest&, RedirectionHandler handler) override {
        QJ_WR_ERROR("Redirection of a study request refused.");
        PVURLSessionTaskDelegate::refuseRedirection(handler);
    }
    void didReceiveResponse(PVURLSession&, PVURLSessionTask& task, const PVURLResponse& response) override {
        if (auto publisher = fPublisher.lock())
            publisher->didReceiveResponse(task.taskIdentifier(), response.statusCode());
    }
    void didReceiveData(PVURLSession&, PVURLSessionTask& task, const std::vector<uint8_t>& data) override {
        if (auto publisher = fPublisher.lock())
            publisher->didReceiveData(task.taskIdentifier(), data);
    }
    void didCompleteWithError(PVURLSession&, PVURLSessionTask& task, const std::optional<PVError>& error) override {
        if (auto publisher = fPublisher.lock())
            publisher->didComplete(task.taskIdentifier(), -1, error);
    }

private:
    std::weak_ptr<QJWorkoutRecorderPublisher> fPublisher;
};

} // namespace

void QJWorkoutRecorderPublisher::resetMissingSettingsNoteForTesting() {
    gMissingSettingsSaid = false;
}

QJWorkoutRecorderPublisher::QJWorkoutRecorderPublisher(Passkey, QJWorkoutRecorderPublisherDelegate* delegate,
                                                       const QJMotionSettings* settings)
    : fDelegate(delegate), fSettings(settings) {
    if (!fSettings) {
        fHeldSettings = QJMotionCore::getSettings();
        fSettings = fHeldSettings.get();
    }
}

std::shared_ptr<QJWorkoutRecorderPublisher>
QJWorkoutRecorderPublisher::initWithDelegate(QJWorkoutRecorderPublisherDelegate* delegate,
                                             const QJMotionSettings* settings) {
    QJ_WR_DEFAULT("Initializing QJWorkoutRecorderPublisher instance");
    auto publisher = std::make_shared<QJWorkoutRecorderPublisher>(Passkey{}, delegate, settings);
    if (!publisher->setUp())
        return nullptr;
    publisher->registerDevice();
    publisher->setupConfigurationTimer();
    return publisher;
}

QJWorkoutRecorderPublisher::~QJWorkoutRecorderPublisher() {
    if (fRegistrationTimer)
        fRegistrationTimer->invalidate();
    if (fConfigurationTimer)
        fConfigurationTimer->invalidate();
    if (fURLSession)
        fURLSession->invalidateAndCancel();
}

bool QJWorkoutRecorderPublisher::setUp() {
    auto universe = fDelegate ? fDelegate->publisherUniverse() : nullptr;
    auto silo = universe ? std::dynamic_pointer_cast<QJDispatchSilo>(universe->silo()) : nullptr;
    if (!silo)
        return false;
    fAuthorization = QJMotionDefaultsWrite<std::string>(fSettings, "WorkoutRecorderPublisherAuthorization", "").value;
    fCertificate = QJMotionDefaultsWrite<std::string>(fSettings, "WorkoutRecorderPublisherCertificate", "").value;
    const std::string study = QJMotionDefaultsWrite<std::string>(fSettings, "WorkoutRecorderPublisherStudyUUID", "").value;
    fHost = QJMotionDefaultsWrite<std::string>(fSettings, "WorkoutRecorderPublisherHost", "").value;
    const auto studyUUID = QJStudyServerText::canonicalUUID(study);
    if (fAuthorization.empty() || fCertificate.empty() || !studyUUID || fHost.empty()) {
        if (!gMissingSettingsSaid.exchange(true))
            QJ_WR_DEFAULT("No study upload: the study's host, authorization, certificate and study identifier "
                          "settings are not all set.");
        return false;
    }
    fStudyUUID = *studyUUID;
    fRegisterURL = QJStudyServerText::joinURL(fHost, {"/ingest/v2/register", fStudyUUID});
    fConfigurationURL = QJStudyServerText::joinURL(fHost, {"/ingest/v1/config", QJStudyServerText::lowercase(fStudyUUID)});
    fIngestURL = QJStudyServerText::joinURL(fHost, {"/ingest/v2/submit"});

    // Wrapped study messages and answers: below the root, the publisher's alone, no link.
    const std::string directory = QJDaemonCache::instance()->getPath() + "/QJWorkoutRecorderPublisher";
    std::string why;
    struct stat st {};
    // What an earlier run left (uploads do not outlive the process) would never go: start empty.
    if (PVRoot::contains(directory) && ::lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        QJWorkoutRecorderFiles::removeTree(directory, &why);
    why.clear();
    if (!PVRoot::contains(directory))
        why = "not below the root";
    else if (::lstat(directory.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode)
                                                   : !PVRoot::makeDirectories(directory, 0700, &why))
        why = why.empty() ? "not a directory" : why;
    if (!why.empty()) {
        QJ_WR_ERROR("Unable to create the publisher's directory, error: %{public}s", why.c_str());
        return false;
    }
    ::chmod(directory.c_str(), 0700);
    fDirectory = directory;

    // Background transfers: only on external power and a path that is not cellular. Uploads carry whole
    // recordings; answers are capped per task below.
    PVURLSessionConfiguration configuration = PVURLSessionConfiguration::backgroundSessionConfiguration(kSessionIdentifier);
    configuration.maximumDownloadBytes = (long long)(2 * PVHealthStudy::kMaxPayload);
    configuration.allowsInsecureLoopback =
        QJMotionDefaultsWrite<bool>(fSettings, "WorkoutRecorderPublisherAllowLoopbackHTTP", false).value;
    const std::string trusted =
        QJMotionDefaultsWrite<std::string>(fSettings, "WorkoutRecorderPublisherTrustedCertificates", "").value;
    if (!trusted.empty()) {
        const std::string full = PVRoot::path(trusted);
        if (PVRoot::contains(full) && trusted.find("..") == std::string::npos)
            configuration.trustedCertificatesFile = full;
        else
            QJ_WR_ERROR("WorkoutRecorderPublisherTrustedCertificates refused: not a file below the root");
    }
    fURLSession = PVURLSession::create(configuration, std::make_shared<SessionDelegate>(weak_from_this()),
                                       silo->queue());
    fSubjectUUID = subjectUUID();
    fSubjectToken = subjectToken();
    return fURLSession != nullptr;
}

// ---- credentials ----

std::optional<std::string> QJWorkoutRecorderPublisher::subjectToken() const {
    if (fSubjectToken)
        return fSubjectToken;
    auto item = QJSecureItemWrapper::initWithIdentifier(PVString::create(kSubjectTokenIdentifier));
    auto value = item ? PVCast<PVString>(item->objectForKey(kPVSecValueData)) : nullptr;
    if (!value || value->str().empty())
        return std::nullopt; // an empty stored token is no token
    return value->str();
}

void QJWorkoutRecorderPublisher::setSubjectToken(const std::optional<std::string>& token) {
    fSubjectToken = token && !token->empty() ? token : std::nullopt;
    auto item = QJSecureItemWrapper::initWithIdentifier(PVString::create(kSubjectTokenIdentifier));
    if (!item || item->isUnreadable()) {
        QJ_WR_ERROR("The subject token could not be kept in the secure store");
        return;
    }
    item->setObjectForKey(PVBoolean::trueValue(), kPVSecAttrIsInvisible);
    item->setObjectForKey(PVString::create(kPVSecAttrAccessibleAfterFirstUnlockThisDeviceOnly), kPVSecAttrAccessible);
    item->setObjectForKey(PVString::create(fSubjectToken.value_or("")), kPVSecValueData);
}

std::optional<std::string> QJWorkoutRecorderPublisher::subjectUUID() const {
    if (fSubjectUUID)
        return fSubjectUUID;
    std::string text;
    if (!QJDaemonCache::instance()->get(kSubjectUUIDKey, text))
        return std::nullopt;
    return QJStudyServerText::canonicalUUID(text);
}

void QJWorkoutRecorderPublisher::setSubjectUUID(const std::optional<std::string>& uuid) {
    fSubjectUUID = uuid;
    auto* cache = QJDaemonCache::instance();
    if (uuid)
        cache->set(kSubjectUUIDKey, *uuid);
    else
        cache->clear(kSubjectUUIDKey, -1);
    cache->store();
}

const std::optional<PVHealthStudy::Configuration>& QJWorkoutRecorderPublisher::healthWrapConfiguration() {
    if (fHealthWrapConfiguration || !subjectUUID())
        return fHealthWrapConfiguration;
    PVHealthStudy::Configuration c;
    c.subject = *subjectUUID();
    c.study = fStudyUUID;
    c.channel = QJPlatformInfo::getOsVersionString();
    c.payloadType = "workout";
    c.certificate = fCertificate;
    fHealthWrapConfiguration = std::move(c);
    return fHealthWrapConfiguration;
}

void QJWorkoutRecorderPublisher::setHealthWrapConfiguration(
    const std::optional<PVHealthStudy::Configuration>& configuration) {
    fHealthWrapConfiguration = configuration;
}

bool QJWorkoutRecorderPublisher::canPublish() {
    return subjectToken().has_value() && healthWrapConfiguration().has_value();
}

// ---- timers ----

void QJWorkoutRecorderPublisher::registerDevice() {
    if (canPublish() || fRegistrationTimer)
        return;
    auto universe = fDelegate->publisherUniverse();
    fRegistrationTimer = universe->silo()->newTimer();
    std::weak_ptr<QJWorkoutRecorderPublisher> weak = weak_from_this();
    fRegistrationTimer->setHandler([weak] {
        if (auto self = weak.lock())
            self->sendRegisterRequest();
    });
    const double interval =
        QJMotionDefaultsWrite<double>(fSettings, "WorkoutRecorderPublisherRegistrationTimerInterval", 3600.0).value;
    fRegistrationTimer->setNextFireAfterDelay(0.01, std::max(interval, 1.0));
}

void QJWorkoutRecorderPublisher::unregisterDevice() {
    fHealthWrapConfiguration.reset();
    setSubjectUUID(std::nullopt);
    setSubjectToken(std::nullopt);
}

void QJWorkoutRecorderPublisher::reregisterDevice() {
    unregisterDevice();
    registerDevice();
}

void QJWorkoutRecorderPublisher::setupConfigurationTimer() {
    auto universe = fDelegate->publisherUniverse();
    fConfigurationTimer = universe->silo()->newTimer();
    std::weak_ptr<QJWorkoutRecorderPublisher> weak = weak_from_this();
    fConfigurationTimer->setHandler([weak] {
        if (auto self = weak.lock())
            self->sendConfigurationRequest();
    });
    const double interval =
        QJMotionDefaultsWrite<double>(fSettings, "WorkoutRecorderPublisherConfigurationTimerInterval", 604800.0).value;
    fConfigurationTimer->setNextFireAfterDelay(0.01, std::max(interval, 1.0));
}

void QJWorkoutRecorderPublisher::requestConfiguration() {
    sendConfigurationRequest();
}

// ---- requests ----

size_t QJWorkoutRecorderPublisher::runningTasks() const {
    std::lock_guard lock(fMutex);
    return fTasks.size();
}

bool QJWorkoutRecorderPublisher::taskInProgress(TaskType type) const {
    for (const auto& task : fURLSession->allTasks()) {
        const auto parsed = parseTaskDescription(task->taskDescription());
        if (parsed && parsed->first == typeName(int(type)))
            return true;
    }
    return false;
}

std::optional<std::pair<std::string, std::string>>
QJWorkoutRecorderPublisher::parseTaskDescription(const std::string& description) {
    const size_t at = description.find("::");
    if (at == std::string::npos || description.find("::", at + 2) != std::string::npos)
        return std::nullopt;
    return std::make_pair(description.substr(0, at), description.substr(at + 2));
}

std::optional<PVURLRequest> QJWorkoutRecorderPublisher::makeRequest(const std::string& url, const char* method,
                                                                    bool octetBody) const {
    auto parsed = PVURL::create(url);
    std::optional<PVURLRequest> request = parsed ? PVURLRequest::create(*parsed) : std::nullopt;
    if (!request)
        return std::nullopt;
    request->setHTTPMethod(method);
    request->setAllowsCellularAccess(false);
    if (!fAuthorization.empty())
        request->setValueForHTTPHeaderField(fAuthorization, "Authorization");
    if (octetBody) {
        request->setValueForHTTPHeaderField("application/octet-stream", "Content-Type");
        request->setValueForHTTPHeaderField("application/json", "Accept");
    }
    return request;
}

void QJWorkoutRecorderPublisher::startDataTask(TaskType type, const PVURLRequest& request) {
    auto task = fURLSession->dataTask(request);
    if (!task) {
        QJ_WR_ERROR("Unable to create the %{public}s request.", typeName(int(type)));
        return;
    }
    task->setTaskDescription(std::string(typeName(int(type))) + "::");
    {
        std::lock_guard lock(fMutex);
        fTasks[task->taskIdentifier()] = Task{type, {}, task, {}, 0};
    }
    task->resume();
}

void QJWorkoutRecorderPublisher::sendRegisterRequest() {
    if (taskInProgress(TaskType::registration)) {
        QJ_WR_DEFAULT("Registration request already in progress.");
        return;
    }
    auto request = makeRequest(fRegisterURL, "POST", true);
    if (!request) {
        QJ_WR_ERROR("Unable to create the registration request: the host is not an HTTP URL.");
        return;
    }
    QJ_WR_DEFAULT("Created request for registration.");
    startDataTask(TaskType::registration, *request);
}

void QJWorkoutRecorderPublisher::sendConfigurationRequest() {
    if (taskInProgress(TaskType::configuration)) {
        QJ_WR_DEFAULT("Request for configuration already in progress.");
        return;
    }
    auto request = makeRequest(fConfigurationURL, "GET", false);
    if (!request) {
        QJ_WR_ERROR("Unable to create the configuration request: the host is not an HTTP URL.");
        return;
    }
    QJ_WR_DEFAULT("Created request for configuration.");
    startDataTask(TaskType::configuration, *request);
}

void QJWorkoutRecorderPublisher::sendIngestRequest(const std::string& path) {
    auto request = makeRequest(fIngestURL, "POST", true);
    const auto token = subjectToken();
    if (request && token)
        request->setValueForHTTPHeaderField(*token, "X-HDS-Subject-Authorization");
    std::weak_ptr<QJWorkoutRecorderPublisher> weak = weak_from_this();
    auto holder = std::make_shared<uint64_t>(0);
    std::string why = "the host is not an HTTP URL";
    auto task = request ? fURLSession->uploadTaskFromFile(
                              *request, path,
                              [weak, holder](const std::shared_ptr<const PVURLResponse>& response,
                                             const std::optional<PVError>& error) {
                                  if (auto self = weak.lock())
                                      self->didComplete(*holder, response ? response->statusCode() : 0, error);
                              },
                              &why)
                        : nullptr;
    if (!task) {
        QJ_WR_ERROR("Unable to create request for file: %{private}s, error: %{public}s", path.c_str(), why.c_str());
        finishIngest(path, 0, PVError{kPVURLErrorUnknown, kPVURLErrorDomain, why}, {});
        return;
    }
    *holder = task->taskIdentifier();
    task->setTaskDescription(std::string("ingest::") + path);
    {
        std::lock_guard lock(fMutex);
        fTasks[task->taskIdentifier()] = Task{TaskType::ingest, path, task, {}, 0};
    }
    QJ_WR_DEFAULT("Created request for file: %{private}s, task: %llu", path.c_str(),
                  (unsigned long long)task->taskIdentifier());
    task->resume();
}

// ---- answers ----

std::optional<QJWorkoutRecorderPublisher::Task> QJWorkoutRecorderPublisher::takeTask(uint64_t identifier) {
    std::lock_guard lock(fMutex);
    auto node = fTasks.extract(identifier);
    if (!node)
        return std::nullopt;
    return std::move(node.mapped());
}

void QJWorkoutRecorderPublisher::didReceiveData(uint64_t identifier, const std::vector<uint8_t>& data) {
    std::shared_ptr<PVURLSessionTask> cancelled;
    std::string path;
    {
        std::lock_guard lock(fMutex);
        auto it = fTasks.find(identifier);
        if (it == fTasks.end())
            return;
        Task& t = it->second;
        if (t.body.size() + data.size() > kMaxResponseBytes) {
            // An answer beyond the cap fails its task; its completion will not come.
            cancelled = t.task;
        } else {
            t.body.insert(t.body.end(), data.begin(), data.end());
        }
    }
    if (cancelled) {
        cancelled->cancel();
        if (auto t = takeTask(identifier)) {
            const PVError tooLarge{kPVURLErrorDataLengthExceedsMaximum, kPVURLErrorDomain, "the answer is too large"};
            if (t->type == TaskType::ingest)
                finishIngest(t->path, t->status, tooLarge, {});
            else
                QJ_WR_ERROR("Error in %{public}s task, statusCode: %ld, error: %{public}s", typeName(int(t->type)),
                            t->status, tooLarge.description.c_str());
        }
    }
}

void QJWorkoutRecorderPublisher::didReceiveResponse(uint64_t identifier, long status) {
    std::lock_guard lock(fMutex);
    if (auto it = fTasks.find(identifier); it != fTasks.end())
        it->second.status = status;
}

void QJWorkoutRecorderPublisher::handleRegistration(const std::string& body) {
    const auto reply = QJWorkoutRecorderReplies::parseRegistration(body);
    if (!reply.parsed) {
        QJ_WR_ERROR("Unable to parse response for register subject, error: %{public}s", "not a JSON object");
        return;
    }
    if (!reply.valid()) {
        QJ_WR_ERROR("Got invalid response from server on registration. subjectId or token nil.");
        return;
    }
    setSubjectUUID(reply.subjectId);
    setSubjectToken(reply.token);
    fHealthWrapConfiguration.reset();
    if (fRegistrationTimer) {
        fRegistrationTimer->invalidate();
        fRegistrationTimer.reset();
    }
    QJ_WR_DEFAULT("Successfully registered device.");
}

void QJWorkoutRecorderPublisher::handleConfiguration(const std::string& body) {
    PVDictionaryRef configuration = QJWorkoutRecorderReplies::parseConfiguration(body);
    if (!configuration) {
        QJ_WR_ERROR("Unable to parse response for configuration request, error: %{public}s", "not a JSON object");
        return;
    }
    if (fDelegate)
        fDelegate->handleResponse(configuration);
}

void QJWorkoutRecorderPublisher::didComplete(uint64_t identifier, long status, const std::optional<PVError>& error) {
    std::optional<Task> task = takeTask(identifier);
    if (!task)
        return;
    if (status < 0)
        status = task->status; // a data task's status came with its response head
    QJ_WR_DEFAULT("Request completed with task: %{public}s and error: %{public}s and id: %{public}s",
                  typeName(int(task->type)), errorText(error).c_str(), kSessionIdentifier);
    const bool ok = !error && status >= 200 && status <= 299;
    // Answer bodies may echo what the device sent: private.
    const std::string body(task->body.begin(), task->body.end());
    switch (task->type) {
    case TaskType::registration:
        if (ok)
            handleRegistration(body);
        else
            QJ_WR_ERROR("Unable to register subject, statusCode: %{public}ld, error: %{public}@, response: %{private}@",
                        status, errorText(error).c_str(), body.c_str());
        break;
    case TaskType::configuration:
        if (ok)
            handleConfiguration(body);
        else
            QJ_WR_ERROR("Unable to get configuration, statusCode: %{public}ld, error: %{public}@, response: %{private}@",
                        status, errorText(error).c_str(), body.c_str());
        break;
    case TaskType::ingest:
        finishIngest(task->path, status, error, task->body);
        break;
    }
}

void QJWorkoutRecorderPublisher::finishIngest(const std::string& path, long status, const std::optional<PVError>& error,
                                              const std::vector<uint8_t>& bytes) {
    // One attempt: the wrapped file goes whatever the outcome.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        QJ_WR_ERROR("Unable to remove file: %{private}@, error: %{public}@", path.c_str(), std::strerror(errno));
    const std::string body(bytes.begin(), bytes.end());
    if (error || status < 200 || status > 299)
        QJ_WR_ERROR("Error when uploading file, file: %{private}s, error: %{public}s, response: %{public}ld, "
                    "responseBody: %{private}s",
                    path.c_str(), errorText(error).c_str(), status, body.c_str());
    else
        QJ_WR_DEFAULT("Successfully uploaded file: %{private}s, response: %ld", path.c_str(), status);
}

// ---- publishing ----

std::optional<std::string> QJWorkoutRecorderPublisher::encryptData(const std::vector<std::string>& files,
                                                                   const PVDictionaryRef& metadata, double start,
                                                                   double end) {
    PVHealthStudy::Configuration c = *healthWrapConfiguration();
    c.startDate = start;
    c.endDate = end;
    c.keyValuePairs = metadata;
    c.payloadIdentifier = QJWorkoutRecorderFiles::newUUIDString();
    PVHealthStudy::Message message(c);
    std::string why;
    std::optional<std::string> out;
    if (!message.start(&why)) {
        QJ_WR_ERROR("Error starting message, error: %{public}@", why.c_str());
    } else {
        bool appended = true;
        for (const std::string& file : files) {
            auto bytes = readFile(file, PVHealthStudy::kMaxPayload);
            if (!bytes || !message.append(bytes->data(), bytes->size(), &why)) {
                QJ_WR_ERROR("Error appending file to message, file: %{private}@, error: %{public}@", file.c_str(),
                            bytes ? why.c_str() : "unreadable");
                appended = false;
                break;
            }
        }
        if (appended) {
            const std::string path = message.finalize(fDirectory, &why);
            if (path.empty())
                QJ_WR_ERROR("Error finalizing message, error: %{public}@", why.c_str());
            else {
                QJ_WR_DEFAULT("Successfully created message with UUID: %{private}@, URL: %{private}@",
                              c.payloadIdentifier.c_str(), path.c_str());
                out = path;
            }
        }
    }
    message.reset();
    return out;
}

void QJWorkoutRecorderPublisher::publishDataFiles(const std::vector<std::string>& files, const PVDictionaryRef& metadata,
                                                  double startDate, double endDate) {
    QJ_WR_DEFAULT("Publishing data files.");
    if (!canPublish()) {
        QJ_WR_DEFAULT("Unable to publish, publisher not active.");
        return;
    }
    auto path = encryptData(files, metadata, startDate, endDate);
    if (!path) {
        QJ_WR_ERROR("Unable to send file, unable to create message for server.");
        return;
    }
    sendIngestRequest(*path);
}
