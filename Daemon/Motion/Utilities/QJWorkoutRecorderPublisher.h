#pragma once
// QJWorkoutRecorderPublisher: the workout recorder's uploader to the research study's ingest server. It
// registers the device (a POST to "<host>/ingest/v2/register/<STUDY-UUID>" at once and then every
// "WorkoutRecorderPublisherRegistrationTimerInterval" seconds until an answer carries "subjectId" and
// "token"), asks for the study's configuration (a GET of "<host>/ingest/v1/config/<study-uuid>" at once and
// every "WorkoutRecorderPublisherConfigurationTimerInterval" seconds, the answer handed to the delegate),
// and uploads each published recording as one encrypted study message (PVHealthStudyMessage.h), written
// into its own directory below the daemon's cache directory (0700) and deleted once its upload completed,
// whatever the outcome; the directory starts empty at each start of the publisher (an upload does not
// outlive the process).
//
// Host, authorization, certificate and study identifier are deployment settings without built-in values;
// without any of them no publisher is made (said once per process). Credentials never reach a log: the
// subject token lives in the secure store (item "QJWorkoutRecorderPublisherSubjectToken"), the subject
// identifier in the daemon cache ("QJWorkoutRecorderPublisherSubjectUUID"). Requests never use the
// cellular radio, follow no redirection, and an answer beyond kMaxResponseBytes fails its task. Plain HTTP
// goes only to a loopback address while "WorkoutRecorderPublisherAllowLoopbackHTTP" is set (tests).
//
// Made, used and destroyed on the delegate's silo; the network's calls come back there.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVError.h"
#include "Platform/Health/PVHealthStudyMessage.h"
#include "Platform/Net/PVURL.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QJIntersiloUniverse;
class QJMotionSettings;
class QJTimer;
class PVURLSession;
class PVURLSessionTask;

class QJWorkoutRecorderPublisherDelegate {
public:
    virtual ~QJWorkoutRecorderPublisherDelegate() = default;
    // A configuration from the server (the delegate's silo).
    virtual void handleResponse(const PVDictionaryRef& configuration) = 0;
    virtual std::shared_ptr<QJIntersiloUniverse> publisherUniverse() = 0;
};

class QJWorkoutRecorderPublisher : public std::enable_shared_from_this<QJWorkoutRecorderPublisher> {
public:
    static constexpr const char* kSubjectTokenIdentifier = "QJWorkoutRecorderPublisherSubjectToken";
    static constexpr const char* kSubjectUUIDKey = "QJWorkoutRecorderPublisherSubjectUUID";
    static constexpr const char* kSessionIdentifier = "com.veltrix.vantaged.QJWorkoutRecorderPublisher";
    static constexpr size_t kMaxResponseBytes = size_t(1) << 20;

    // Null when a deployment setting is missing or the directory cannot be made. settings: null for the
    // motion settings.
    static std::shared_ptr<QJWorkoutRecorderPublisher> initWithDelegate(QJWorkoutRecorderPublisherDelegate* delegate,
                                                                        const QJMotionSettings* settings = nullptr);
    ~QJWorkoutRecorderPublisher();
    QJWorkoutRecorderPublisher(const QJWorkoutRecorderPublisher&) = delete;
    QJWorkoutRecorderPublisher& operator=(const QJWorkoutRecorderPublisher&) = delete;

    bool canPublish();
    // Wraps the files (in order) with the metadata and the dates into one study message and uploads it.
    void publishDataFiles(const std::vector<std::string>& files, const PVDictionaryRef& metadata, double startDate,
                          double endDate);
    void requestConfiguration();
    void registerDevice();
    void unregisterDevice();
    void reregisterDevice();

    std::optional<std::string> subjectToken() const;
    void setSubjectToken(const std::optional<std::string>& token);
    std::optional<std::string> subjectUUID() const;
    void setSubjectUUID(const std::optional<std::string>& uuid);
    const std::optional<PVHealthStudy::Configuration>& healthWrapConfiguration();
    void setHealthWrapConfiguration(const std::optional<PVHealthStudy::Configuration>& configuration);

    // The session's calls (the delegate's silo).
    void didReceiveResponse(uint64_t task, long status);
    void didReceiveData(uint64_t task, const std::vector<uint8_t>& data);
    // status < 0: the one its response head gave.
    void didComplete(uint64_t task, long status, const std::optional<PVError>& error);
    // "<type>::<path>" split at its one "::"; nothing for anything else.
    static std::optional<std::pair<std::string, std::string>> parseTaskDescription(const std::string& description);

    // ---- for tests ----
    const std::string& registerURL() const { return fRegisterURL; }
    const std::string& configurationURL() const { return fConfigurationURL; }
    const std::string& ingestURL() const { return fIngestURL; }
    const std::string& directory() const { return fDirectory; }
    bool hasRegistrationTimer() const { return fRegistrationTimer != nullptr; }
    size_t runningTasks() const;
    // Lets the next start say again that the settings are missing.
    static void resetMissingSettingsNoteForTesting();

    struct Passkey {};
    QJWorkoutRecorderPublisher(Passkey, QJWorkoutRecorderPublisherDelegate* delegate, const QJMotionSettings* settings);

private:
    enum class TaskType { registration, configuration, ingest };
    struct Task {
        TaskType type;
        std::string path; // the wrapped file of an upload
        std::shared_ptr<PVURLSessionTask> task;
        std::vector<uint8_t> body;
        long status = 0;
    };

    bool setUp();
    void setupConfigurationTimer();
    void sendRegisterRequest();
    void sendConfigurationRequest();
    bool taskInProgress(TaskType type) const;
    std::optional<PVURLRequest> makeRequest(const std::string& url, const char* method, bool octetBody) const;
    void startDataTask(TaskType type, const PVURLRequest& request);
    void sendIngestRequest(const std::string& path);
    std::optional<std::string> encryptData(const std::vector<std::string>& files, const PVDictionaryRef& metadata,
                                           double start, double end);
    void handleRegistration(const std::string& body);
    void handleConfiguration(const std::string& body);
    void finishIngest(const std::string& path, long status, const std::optional<PVError>& error,
                      const std::vector<uint8_t>& body);
    std::optional<Task> takeTask(uint64_t identifier);

    QJWorkoutRecorderPublisherDelegate* fDelegate;
    const QJMotionSettings* fSettings;
    std::shared_ptr<const QJMotionSettings> fHeldSettings;
    std::shared_ptr<PVURLSession> fURLSession;
    mutable std::mutex fMutex; // the tasks and their answers
    std::map<uint64_t, Task> fTasks;
    std::shared_ptr<QJTimer> fRegistrationTimer;
    std::shared_ptr<QJTimer> fConfigurationTimer;
    std::optional<std::string> fSubjectUUID;
    std::optional<std::string> fSubjectToken;
    std::string fAuthorization, fCertificate, fStudyUUID, fHost;
    std::string fRegisterURL, fIngestURL, fConfigurationURL;
    std::string fDirectory;
    std::optional<PVHealthStudy::Configuration> fHealthWrapConfiguration;
};
