#pragma once
// Inside the internal service: one request in its frame (QJInternalServiceCall) and the table of
// operations. The operations of each family live in their own file and add themselves to the table.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/ClientManagement/QJInternalService.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/IPC/PVIPCPeer.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

class QJServiceVendor;
using QJInternalServiceResults = PVDictionary::Map;

struct QJInternalServiceOperation {
    const char* activity = nullptr;    // the activity's name after "QJ: "
    const char* entitlement = nullptr; // null: the operation needs none
    QJInternalServiceResults (*defaults)() = nullptr;
    void (*run)(class QJInternalServiceCall& call) = nullptr;
};
using QJInternalServiceOperationTable = std::map<std::string, QJInternalServiceOperation, std::less<>>;

void QJInternalServiceAddAuthorizationOperations(QJInternalServiceOperationTable& table);
void QJInternalServiceAddDaemonOperations(QJInternalServiceOperationTable& table);
// The whole table, built once.
const QJInternalServiceOperationTable& QJInternalServiceOperations();

// The arguments of a request, by name. An absent one reads as nil, NO or 0; one of another kind marks
// the request invalid (argumentsValid) and reads the same.
class QJInternalServiceArguments {
public:
    explicit QJInternalServiceArguments(PVDictionaryRef arguments) : fArguments(std::move(arguments)) {}

    std::optional<std::string> string(const char* key);
    bool flag(const char* key);
    int64_t integer(const char* key);
    // An integer of a fixed width: one outside [min, max] marks the request invalid (and reads 0) instead
    // of being cut to the width.
    int64_t integer(const char* key, int64_t min, int64_t max);
    double real(const char* key);
    float real32(const char* key);
    PVDataRef data(const char* key);
    std::array<float, 3> triple(const char* key);
    // A location record (140 bytes); nullopt when absent or of another size (invalid).
    std::optional<QJClientLocation> location(const char* key);
    // Whether the request carries the argument at all (of any kind).
    bool has(const char* key) const;
    bool argumentsValid() const { return fArgumentsValid; }

private:
    PVTypeRef argument(const char* key, PVTypeID type);

    PVDictionaryRef fArguments;
    bool fArgumentsValid = true;
};

class QJInternalServiceCall : public QJInternalServiceArguments {
public:
    QJInternalServiceCall(QJInternalService& service, QJConnection& connection,
                          std::shared_ptr<QJConnectionMessage> message,
                          const QJInternalServiceOperation& operation, PVDictionaryRef arguments);
    ~QJInternalServiceCall();
    QJInternalServiceCall(const QJInternalServiceCall&) = delete;
    QJInternalServiceCall& operator=(const QJInternalServiceCall&) = delete;

    // The caller as the connection layer captured it at accept.
    const PVIPCPeerIdentity& caller() const { return fCaller; }
    pid_t callerPid() const { return fCaller.pid; }
    QJClientManager_Type::Name callerName() const;
    std::string callerDisplayName() const;
    // Only a boolean true in the policy grants.
    bool isEntitled(const char* entitlement);

    // The effective-client rule: a named bundle needs effective_bundle; none names the caller.
    bool getEffectiveClientName(const std::optional<std::string>& bundleIdentifier,
                                const std::optional<std::string>& bundlePath,
                                QJClientManager_Type::Name& out);
    // The bundle rule of the setting operations: false when neither is given.
    static bool getBundleClientName(const std::optional<std::string>& bundleIdentifier,
                                    const std::optional<std::string>& bundlePath,
                                    QJClientManager_Type::Name& out);

    // The reply, at most once: without an error, or with an error code.
    void reply(QJInternalServiceResults results = {});
    void fail(int32_t code, QJInternalServiceResults results);
    // The operation's defaults with an error code.
    void failWithDefaults(int32_t code);
    // A change that could not be written (what names it in the fault line): failed, with the description
    // "not stored", never a success for a state that is not on disk.
    void failNotStored(const char* what);
    // The operation's defaults, failed with code and a description the caller can show (why it failed).
    void failDescribed(int32_t code, const char* description);
    bool replied() const { return fReplied; }

    QJInternalService& service() { return fService; }
    const std::shared_ptr<QJServiceVendor>& vendor() const;
    const QJInternalServiceOperation& operation() const { return fOperation; }

private:
    void send(std::optional<int32_t> code, QJInternalServiceResults results,
              const char* description = nullptr);

    QJInternalService& fService;
    QJConnection& fConnection;
    std::shared_ptr<QJConnectionMessage> fMessage;
    const QJInternalServiceOperation& fOperation;
    PVIPCPeerIdentity fCaller;
    bool fReplied = false;
};

// Result values.
PVTypeRef QJInternalServiceNumber(int64_t value);
PVTypeRef QJInternalServiceUnsigned(uint64_t value);
PVTypeRef QJInternalServiceBool(bool value);
PVTypeRef QJInternalServiceDouble(double value);
PVTypeRef QJInternalServiceLocationData(const QJClientLocation& location);
