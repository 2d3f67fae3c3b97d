#pragma once
// QJFallServer: uploads the fall statistics batches that the fall notifier flushes to the research-study
// ingest server. After the first unlock since boot it loads the subject credentials (the identifier from
// the daemon cache "HCSubjectUUID", the token from the secure item "HCSubjectAuth") or registers the device
// (a POST every "ServerRegistrationTimerFireInterval" seconds until an answer with a UUID "subjectId" and a
// bounded "token" comes); then each batch is wrapped into an encrypted study message file
// ("<end>_<start>_orrerygm.dat" in "ServerLogDirectory", 0700 below the root) and uploaded from that file.
// Every upload gets one attempt: its file is deleted when the task completes.
//
// The token and the authorization are credentials: never logged, not even as private values, and kept only
// in the secure store. Only HTTPS goes out, except plain HTTP to a loopback address while
// "ServerAllowLoopbackHTTP" is set (tests). The answer bytes kept per upload are capped.
//
// Made, used and destroyed on the fall notifier's silo; the network's calls come back there.
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVType.h"
#include "Platform/Net/PVURL.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QJDispatchSilo;
class QJIntersiloUniverse;
class QJMotionSettings;
class QJTimer;
struct QJDataProtectionManager_Type;

class QJFallServer : public std::enable_shared_from_this<QJFallServer> {
public:
    using Bytes = std::vector<uint8_t>;
    static constexpr const char* kSubjectUUIDKey = "HCSubjectUUID";
    static constexpr const char* kSubjectAuthIdentifier = "HCSubjectAuth";
    static constexpr const char* kSessionIdentifier = "com.veltrix.vantaged.QJFallServer";
    static constexpr const char* kDefaultsResource = "Fall/FallServer.plist";
    // An upload's answer beyond this many bytes is not kept (it is only logged).
    static constexpr size_t kMaxResponseBytes = 16384;

    // How the server reaches the network: the platform's URL sessions, or a test's fake. Every callback
    // comes back on the server's silo.
    class Transport {
    public:
        struct Answer {
            long status = 0; // 0: no HTTP answer
            Bytes body;
            std::optional<PVError> error;
        };
        virtual ~Transport() = default;
        // The registration POST (the shared session).
        virtual void post(const PVURLRequest& request, std::function<void(Answer)> completion) = 0;
        // (Re)opens the upload session whose data, sent and completed calls reach server.
        virtual bool openUploadSession(const std::string& identifier, std::weak_ptr<QJFallServer> server) = 0;
        // Starts an upload of the file; its identifier, or nothing with the reason.
        virtual std::optional<uint64_t> upload(const PVURLRequest& request, const std::string& path,
                                               const std::string& description, std::string* error) = 0;
        virtual void closeUploadSession() = 0;
    };
    // The platform's URL sessions (loopback HTTP and a trust file as the settings allow).
    static std::unique_ptr<Transport> makeURLSessionTransport(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                              const QJMotionSettings* settings);

    // Null when the log directory cannot be made (or lies outside the root). settings: the motion settings
    // to read (null: the daemon's); transport null: the platform's.
    static std::shared_ptr<QJFallServer> initInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                        const QJMotionSettings* settings = nullptr,
                                                        std::unique_ptr<Transport> transport = nullptr);
    ~QJFallServer();
    QJFallServer(const QJFallServer&) = delete;
    QJFallServer& operator=(const QJFallServer&) = delete;

    std::optional<std::string> getUUID() const;
    // Registers again at once; its success replaces both stored credentials.
    void clearUUID();
    void sendData(const std::map<std::string, Bytes>& data, const PVDictionaryRef& metaData, double start,
                  double end);
    // Deletes the directory's regular files at least maxAge seconds old (all of them for 0 or less).
    int cleanUp(double maxAge);
    bool dataCollectionEnabled() const { return fDataCollectionEnabled; }

    // The data-protection client's callback (notification 1 opens the gate).
    void onDataProtectionManagerNotification(int32_t notification, bool deviceUnlockedSinceBoot);
    // The upload session's calls.
    void didReceiveData(uint64_t task, const uint8_t* bytes, size_t length);
    void didSendBodyData(uint64_t task, int64_t bytesSent, int64_t totalBytesSent, int64_t totalExpected);
    void didComplete(uint64_t task, const std::string& description, bool completed, long status,
                     const std::optional<PVError>& error);

    // ---- for tests ----
    QJTimer* registrationTimer() const { return fRegistrationTimer.get(); }
    const std::string& logDirectory() const { return fLogDirectory; }
    const std::string& registerURL() const { return fRegisterURL; }
    const std::string& ingestURL() const { return fIngestURL; }
    size_t pendingResponses() const;
    // The key-value pairs of a batch (sorted data keys as "idx-<key>", the metadata's plain values, "buildType").
    static PVDictionaryRef keyValuePairs(const std::vector<std::string>& sortedKeys, const PVDictionaryRef& metaData);
    static std::vector<std::string> sortedKeys(const std::map<std::string, Bytes>& data);

private:
    struct Passkey {};

public:
    QJFallServer(Passkey, std::shared_ptr<QJIntersiloUniverse> universe, const QJMotionSettings* settings,
                 std::unique_ptr<Transport> transport);

private:
    bool setUp();
    void readSettings();
    void registerDevice();
    void onRegistrationAnswer(const Transport::Answer& answer);
    void enableDataCollection();
    std::optional<std::string> encryptData(const std::map<std::string, Bytes>& data, const PVDictionaryRef& metaData,
                                           double start, double end);
    PVURLRequest baseRequest(const std::string& url) const;
    void storeCredentials();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    const QJMotionSettings* fSettings;
    std::shared_ptr<const QJMotionSettings> fHeldSettings;
    std::unique_ptr<Transport> fTransport;
    std::shared_ptr<QJTimer> fRegistrationTimer;
    std::unique_ptr<struct QJFallServerDataProtection> fDataProtection;

    std::string fLogDirectory, fHost, fRegistrationEndpoint, fSubmissionEndpoint, fStudyID, fAuthorization,
        fCertificate;
    int32_t fRegistrationTimerFireInterval = 3600;
    std::string fRegisterURL, fIngestURL, fStudyUUID;
    std::optional<std::string> fSubjectUUID, fSubjectAuth;
    bool fSessionOpen = false;

    mutable std::mutex fMutex; // the responses, as the completion reads and drops them
    std::map<uint64_t, Bytes> fResponses;

    bool fDeviceUnlockedSinceBoot = false;
    bool fDataCollectionEnabled = false;
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
