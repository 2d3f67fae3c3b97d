/*
 * Serves named operations to other processes: it accepts connections, keeps them in a map and
 * turns each message into a QJInternalServiceCall for the operation of that name. handleRequest
 * checks the name, the entitlement, the form of the arguments and the bundle identifier, in that
 * order, before it runs the operation. The operation reads its arguments through typed readers,
 * which note a bad value in fArgumentsValid and return a neutral one instead. Its answer goes
 * through the reply and fail methods, which all end in send, where only the first answer gets out.
 * Requests run on the queue of one silo, so the connection map has no lock.
 */
#include "Daemon/Core/ClientManagement/QJInternalService.h"

#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/ClientManagement/QJInternalServiceOperations.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// The intersilo delegate logs as the intersilo machinery does, under "Core", not the service's "Client".
PVLogRef delegateLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

// Never invalidated, so that the proxies of the service always deliver their replies.
class QJIntersiloDelegate final : public QJIntersiloProxyDelegateProtocol {
public:
    bool valid() const override { return true; }
    // The argument is ignored: setValid(true) is a fault as well, since this delegate has no state
    // to change.
    void setValid(bool) override {
        PVLOG_FAULT(delegateLog(),
                    "{\"msg%{public}.0s\":\"This delegate cannot be invalidated\", \"event\":\"assert\", "
                    "\"condition\":\"false\"}",
                    "");
        PV_ASSERT_MSG(false, "This delegate cannot be invalidated");
    }
};

std::mutex gNeighboursLock;
// A function-local static is built on first use, so it does not depend on the order in which other
// statics are initialised.
QJInternalServiceNeighbours& neighboursStorage() {
    static QJInternalServiceNeighbours sNeighbours;
    return sNeighbours;
}
// Atomic, so that it can be set on one thread and read on another without a lock.
std::atomic<double> gReductionTimeout{5.0};

// getSilo and beginService both take the silo from here, so the listener's queue is the queue of
// the service's own silo.
std::shared_ptr<QJDispatchSilo> dispatchSilo() {
    static std::shared_ptr<QJDispatchSilo> sSilo = QJDispatchSilo::create("QJInternalServiceSilo");
    return sSilo;
}

} // namespace

// The map owns the accepted connections, keyed by the raw address that their handlers capture. An
// entry stays until the disconnection handler erases it or endService clears the map.
struct QJInternalService::Impl {
    std::unique_ptr<QJConnectionServer> listener;
    std::map<QJConnection*, QJConnectionPtr> connections;
};

QJInternalService::QJInternalService()
    : QJInternalService(&QJInternalServiceSiloProtocol::protocolDescriptor(),
                        &QJInternalServiceSiloClientProtocol::protocolDescriptor()) {}

QJInternalService::QJInternalService(const QJIntersiloProtocolDescriptor* inbound,
                                     const QJIntersiloProtocolDescriptor* outbound)
    : QJIntersiloService(inbound, outbound), fImpl(std::make_unique<Impl>()) {}

// Defaulted here, after Impl is defined, because destroying the unique_ptr needs the complete
// type.
QJInternalService::~QJInternalService() = default;

QJSiloRef QJInternalService::getSilo() {
    return dispatchSilo();
}

QJSiloRef QJInternalService::getAsyncResponseSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("MIGResponseSilo");
    return sSilo;
}

std::shared_ptr<QJIntersiloProxyDelegateProtocol> QJInternalService::getIntersiloDelegate() {
    static std::shared_ptr<QJIntersiloProxyDelegateProtocol> sDelegate =
        std::make_shared<QJIntersiloDelegate>();
    return sDelegate;
}

void QJInternalService::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJInternalService::setNeighbours(QJInternalServiceNeighbours neighbours) {
    std::lock_guard<std::mutex> lock(gNeighboursLock);
    neighboursStorage() = std::move(neighbours);
}

const QJInternalServiceNeighbours& QJInternalService::neighbours() {
    return neighboursStorage();
}

void QJInternalService::setAccuracyReductionTimeout(double seconds) {
    gReductionTimeout.store(seconds);
}
double QJInternalService::accuracyReductionTimeout() {
    return gReductionTimeout.load();
}

void QJInternalService::beginService() {
    PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, beginService");
    auto queue = dispatchSilo()->queue();
    // Calls arrive on the silo's queue, so every operation runs on the silo, one at a time.
    fImpl->listener = std::make_unique<QJConnectionServer>(
        kQJInternalServiceName, queue,
        [this](QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first) {
            // Ownership moves into the map further down, which leaves the connection parameter
            // empty, so the handlers and the later steps use the raw pointer.
            QJConnection* raw = connection.get();
            if (!raw)
                return;
            // Read once and captured by value, so the handlers can log the process without asking
            // the connection.
            const pid_t pid = raw->getPid();
            // An interruption is only logged and the connection keeps its place in the map; only
            // the disconnection below removes it.
            raw->setInterruptionHandler([pid] {
                PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, Connection interrupted for process %d", pid);
            });
            raw->setDisconnectionHandler([this, raw, pid] {
                PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, Connection invalidated for process %d", pid);
                fImpl->connections.erase(raw);
            });
            raw->setDefaultMessageHandler([this, raw](const std::shared_ptr<QJConnectionMessage>& message) {
                handleRequest(*raw, message);
            });
            // Stored before the first request runs, so that a disconnection during that request
            // finds an entry to erase, and the check after it can tell whether the connection is
            // still there.
            fImpl->connections.emplace(raw, std::move(connection));
            PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, New connection by process id %d resumed", pid);
            // The message that opened the connection is handed to this block and not to the
            // default handler, so it is handled explicitly, and before the connection is started.
            handleRequest(*raw, first);
            // The connection may have gone while the first request ran.
            if (fImpl->connections.count(raw))
                raw->start();
        });
    PVLOG_DEFAULT(QJClientManagerLog(), "#Spi , Listener?, %{public}s",
                  fImpl->listener->isListening() ? kQJInternalServiceName : "(null)");
}

void QJInternalService::endService() {
    PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, endService");
    // The listener goes first, so that no new connection is added once the map has been cleared.
    // The handlers capture this service, so neither may be left behind when it ends.
    fImpl->listener.reset();
    fImpl->connections.clear();
}

void QJInternalService::handleRequest(QJConnection& connection,
                                      const std::shared_ptr<QJConnectionMessage>& message) {
    if (!message)
        return;
    const auto& table = QJInternalServiceOperations();
    auto found = table.find(message->name());
    if (found == table.end()) {
        // The budget limits the logging only: a peer that has used it up still gets its error
        // reply.
        if (connection.takePeerFaultBudget())
            PVLOG_ERROR(QJClientManagerLog(), "#Spi, unknown operation %{public}s from process %d",
                        PVLogBoundedText(message->name()).c_str(), int(connection.getPid()));
        // A call object needs an operation, and there is none here, so the error is put together
        // by hand in the form that send gives it.
        if (message->hasReply()) {
            PVDictionary::Map reply;
            // The reason, as the log line gives it: the code alone is that of every failure.
            reply["Error"] =
                PVDictionary::create({{"Domain", PVString::create(kQJInternalServiceErrorDomain)},
                                      {"Code", PVNumber::createSInt32(kQJInternalServiceErrorFailed)},
                                      {"Description", PVString::create("unknown operation")}});
            message->sendReply(message->name(), PVDictionary::create(std::move(reply)));
        }
        return;
    }
    const QJInternalServiceOperation& operation = found->second;
    std::string activity = std::string("QJ: ") + operation.activity + " (Fallback)";
    // The operation's work, and whatever it asks of other services, belongs to its activity.
    PVTraceActivity scope(activity);
    PVLOG_DEBUG(QJClientManagerLog(), "{\"msg%{public}.0s\":\"%{public}s\", \"event\":\"activity\"}", "",
                activity.c_str());

    // The arguments travel as one dictionary; anything else is refused after the entitlement check.
    PVTypeRef payload = message->getObject();
    // This is null both without a payload and for a payload of another type. Only the second is
    // refused below, so an operation can be called with no arguments at all.
    auto arguments = PVCast<PVDictionary>(payload);
    QJInternalServiceCall call(*this, connection, message, operation, arguments);
    // Comes before the arguments are judged, so a caller without the entitlement gets the same
    // answer whatever it sent. An operation whose entitlement is null skips this check.
    if (operation.entitlement && !call.isEntitled(operation.entitlement)) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, connecting process isn't entitled, they shall not pass");
        call.failWithDefaults(kQJInternalServiceErrorNotEntitled);
        return;
    }
    if (payload && !arguments) {
        PVLOG_ERROR(QJClientManagerLog(), "#Spi, %{public}s: the arguments are not a dictionary",
                    message->name().c_str());
        call.failWithDefaults(kQJInternalServiceErrorFailed);
        return;
    }
    // An identifier in the form of the client manager's own keys would name a location bundle's or an
    // executable's record: the application registry refuses such bundles, and so does the service.
    if (auto identifier = arguments ? PVCast<PVString>(arguments->valueForKey("bundleID")) : nullptr;
        identifier && !QJClientManager_Type::Name::isBundleIdentifierKey(identifier->str())) {
        PVLOG_ERROR(QJClientManagerLog(),
                    "#Spi, %{public}s: refusing bundle identifier '%{public}s', which has the form of a "
                    "location bundle's or an executable's client key",
                    message->name().c_str(), identifier->c_str());
        call.failWithDefaults(kQJInternalServiceErrorFailed);
        return;
    }
    // The operation has to answer before run returns: the call lives in this stack frame, and the
    // check below answers for an operation that has not.
    operation.run(call);
    if (!call.replied()) {
        // Every path replies; one that did not is answered as a failure rather than left waiting.
        PVLOG_FAULT(QJClientManagerLog(), "#Spi, %{public}s did not reply", message->name().c_str());
        call.failWithDefaults(kQJInternalServiceErrorFailed);
    }
}

void QJInternalService::registerServiceClass() {
    QJRegisterServiceClass<QJInternalService>("QJInternalService");
}

// ---- the call ----

QJInternalServiceCall::QJInternalServiceCall(QJInternalService& service, QJConnection& connection,
                                             std::shared_ptr<QJConnectionMessage> message,
                                             const QJInternalServiceOperation& operation,
                                             PVDictionaryRef arguments)
    : QJInternalServiceArguments(std::move(arguments)), fService(service), fConnection(connection),
      fMessage(std::move(message)), fOperation(operation), fCaller(connection.peerIdentity()) {}

QJInternalServiceCall::~QJInternalServiceCall() = default;

// A missing argument gives null and leaves fArgumentsValid alone; one of the wrong kind gives null
// and clears it. The result alone does not tell the two apart.
PVTypeRef QJInternalServiceArguments::argument(const char* key, PVTypeID type) {
    PVTypeRef value = fArguments ? fArguments->valueForKey(key) : nullptr;
    if (value && PVGetTypeID(value) != type) {
        PVLOG_ERROR(QJClientManagerLog(), "#Spi, argument %{public}s is of the wrong kind (%{public}s)", key,
                    PVTypeIDName(PVGetTypeID(value)));
        fArgumentsValid = false;
        return nullptr;
    }
    return value;
}

// True for a value of any kind, so a typed read of the same key can still fail.
bool QJInternalServiceArguments::has(const char* key) const {
    return fArguments && fArguments->valueForKey(key);
}

// An empty string that was sent comes back as an empty string; nullopt means missing or of the
// wrong kind.
std::optional<std::string> QJInternalServiceArguments::string(const char* key) {
    if (auto value = PVCast<PVString>(argument(key, kPVStringTypeID)))
        return value->str();
    return std::nullopt;
}

// Looks the value up itself because argument accepts a single kind, while a flag may be a boolean
// or an integer: 0 is false, 1 and -1 are true. A missing flag is false and counts as valid.
bool QJInternalServiceArguments::flag(const char* key) {
    PVTypeRef value = fArguments ? fArguments->valueForKey(key) : nullptr;
    if (!value)
        return false;
    if (auto boolean = PVCast<PVBoolean>(value))
        return boolean->value();
    if (auto number = PVCast<PVNumber>(value)) {
        int64_t integer = 0;
        if (number->getSInt64(integer))
            return integer != 0;
    }
    PVLOG_ERROR(QJClientManagerLog(), "#Spi, argument %{public}s is not a boolean", key);
    fArgumentsValid = false;
    return false;
}

int64_t QJInternalServiceArguments::integer(const char* key) {
    auto number = PVCast<PVNumber>(argument(key, kPVNumberTypeID));
    int64_t value = 0;
    // A missing number skips this test and reads as 0 without being marked as an error.
    if (number && !number->getSInt64(value)) {
        PVLOG_ERROR(QJClientManagerLog(), "#Spi, argument %{public}s is not an integer", key);
        fArgumentsValid = false;
        return 0;
    }
    return value;
}

int64_t QJInternalServiceArguments::integer(const char* key, int64_t min, int64_t max) {
    // A missing argument arrives here as 0, so it passes a range of 0 to 10 but is an error for a
    // range of 1 to 10.
    const int64_t value = integer(key);
    if (value >= min && value <= max)
        return value;
    PVLOG_ERROR(QJClientManagerLog(),
                "#Spi, argument %{public}s (%{public}lld) is outside %{public}lld to %{public}lld", key,
                static_cast<long long>(value), static_cast<long long>(min), static_cast<long long>(max));
    fArgumentsValid = false;
    // Zero is returned even where it lies outside the range, so fArgumentsValid and not the value
    // tells that the read failed.
    return 0;
}

double QJInternalServiceArguments::real(const char* key) {
    auto number = PVCast<PVNumber>(argument(key, kPVNumberTypeID));
    double value = 0;
    if (number)
        number->getDouble(value);
    return value;
}

// Narrowing rounds to what a float can hold: 16777217 comes out as 16777216.
float QJInternalServiceArguments::real32(const char* key) {
    return static_cast<float>(real(key));
}

PVDataRef QJInternalServiceArguments::data(const char* key) {
    return PVCast<PVData>(argument(key, kPVDataTypeID));
}

// A missing array gives three zeros and stays valid, while an array of two or four values is an
// error.
std::array<float, 3> QJInternalServiceArguments::triple(const char* key) {
    std::array<float, 3> out{0, 0, 0};
    auto array = PVCast<PVArray>(argument(key, kPVArrayTypeID));
    if (!array)
        return out;
    if (array->count() != 3) {
        PVLOG_ERROR(QJClientManagerLog(), "#Spi, argument %{public}s is not three numbers", key);
        fArgumentsValid = false;
        return out;
    }
    for (size_t i = 0; i < 3; ++i) {
        auto number = PVCast<PVNumber>(array->valueAt(i));
        double value = 0;
        // An element that is not a number discards those already read, so the caller gets three
        // numbers or three zeros, not a mixture.
        if (!number) {
            fArgumentsValid = false;
            return {0, 0, 0};
        }
        number->getDouble(value);
        out[i] = static_cast<float>(value);
    }
    return out;
}

// Stricter than the other readers: a missing argument is an error here too, so an operation with
// an optional location has to ask has first.
std::optional<QJClientLocation> QJInternalServiceArguments::location(const char* key) {
    PVDataRef bytes = data(key);
    // The length has to match exactly, so the copy below neither reads past the data nor leaves
    // part of the record unset.
    if (!bytes || bytes->length() != sizeof(QJClientLocation)) {
        PVLOG_ERROR(QJClientManagerLog(), "#Spi, argument %{public}s is not a location record", key);
        fArgumentsValid = false;
        return std::nullopt;
    }
    QJClientLocation location;
    // Copied rather than cast, because the bytes need not be aligned for the struct. They are the
    // record's memory as it stands, so both ends must agree on its layout.
    std::memcpy(&location, bytes->bytes(), sizeof location);
    return location;
}

// Built anew on each call from the identity taken when the call was constructed, and returned
// unresolved.
QJClientManager_Type::Name QJInternalServiceCall::callerName() const {
    return QJClientManager_Type::Name::fromPeerIdentity(fCaller);
}

std::string QJInternalServiceCall::callerDisplayName() const {
    QJClientManager_Type::Name name = callerName();
    // Resolves a local copy before asking for the display name; the names that callerName gives to
    // others are not affected.
    name.resolve();
    return name.displayName();
}

bool QJInternalServiceCall::isEntitled(const char* entitlement) {
    return fConnection.isEntitled(entitlement);
}

// Picks the client that the operation acts for: the bundle identifier if there is one, else the
// bundle path, else the caller. When both are given, the path is only logged. An empty string
// counts as not given, and out is left untouched when the result is false.
bool QJInternalServiceCall::getEffectiveClientName(const std::optional<std::string>& bundleIdentifier,
                                                   const std::optional<std::string>& bundlePath,
                                                   QJClientManager_Type::Name& out) {
    const std::string identifier = bundleIdentifier.value_or("");
    const std::string path = bundlePath.value_or("");
    if (!identifier.empty() || !path.empty()) {
        // Naming a client by identifier or path takes this entitlement on top of the operation's
        // own; a caller that names nobody acts for itself and does not need it.
        if (!isEntitled(QJInternalServiceEntitlement::kEffectiveBundle)) {
            PVLOG_FAULT(
                QJClientManagerLog(),
                "#Spi, requires entitlement '%{public}s' with bundle identifier '%{public}s' or bundle "
                "path '%{public}s'",
                QJInternalServiceEntitlement::kEffectiveBundle, identifier.c_str(), path.c_str());
            return false;
        }
    }
    if (!identifier.empty()) {
        out = QJClientManager_Type::Name::fromBundleIdentifier(identifier);
        out.resolve();
        PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, Called for bundle identifier %{public}s",
                      out.bundleIdentifier.c_str());
    } else if (!path.empty()) {
        out = QJClientManager_Type::Name::fromGivenBundlePath(path);
        PVLOG_DEFAULT(QJClientManagerLog(), "#Spi, Called for bundle path %{public}s",
                      out.bundlePath.c_str());
    } else {
        out = callerName();
    }
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "{\"msg%{public}.0s\":\"client getting effective client name\", \"bundleId\":%{public, "
                  "location:escape_only}s, \"bundlePath\":%{public, location:escape_only}s}",
                  "", identifier.c_str(), path.c_str());
    return true;
}

// Takes the identifier before the path, as getEffectiveClientName does, but does not resolve the
// name and does not fall back to the caller: with neither given it returns false and leaves out as
// it was.
bool QJInternalServiceCall::getBundleClientName(const std::optional<std::string>& bundleIdentifier,
                                                const std::optional<std::string>& bundlePath,
                                                QJClientManager_Type::Name& out) {
    if (bundleIdentifier && !bundleIdentifier->empty()) {
        out = QJClientManager_Type::Name::fromBundleIdentifier(*bundleIdentifier);
        return true;
    }
    if (bundlePath && !bundlePath->empty()) {
        out = QJClientManager_Type::Name::fromGivenBundlePath(*bundlePath);
        return true;
    }
    return false;
}

void QJInternalServiceCall::send(std::optional<int32_t> code, QJInternalServiceResults results,
                                 const char* description) {
    if (fReplied) {
        PVLOG_FAULT(QJClientManagerLog(), "#Spi, second reply to %{public}s dropped",
                    fMessage->name().c_str());
        return;
    }
    // Set even when the message wants no reply, so that handleRequest does not take a one-way
    // operation that has finished for one that forgot to answer.
    fReplied = true;
    if (code) {
        PVDictionary::Map error{{"Domain", PVString::create(kQJInternalServiceErrorDomain)},
                                {"Code", PVNumber::createSInt32(*code)}};
        if (description)
            error["Description"] = PVString::create(description);
        // The error travels beside the results and does not replace them, so a client can receive
        // default values and the reason for the failure in one dictionary.
        results["Error"] = PVDictionary::create(std::move(error));
    }
    if (fMessage->hasReply())
        fMessage->sendReply(fMessage->name(), PVDictionary::create(std::move(results)));
}

void QJInternalServiceCall::reply(QJInternalServiceResults results) {
    send(std::nullopt, std::move(results));
}

// Sends the results that the operation passes in, where the other fail methods take the
// operation's defaults.
void QJInternalServiceCall::fail(int32_t code, QJInternalServiceResults results) {
    send(code, std::move(results));
}

// An operation without a defaults function sends the error alone.
void QJInternalServiceCall::failWithDefaults(int32_t code) {
    send(code, fOperation.defaults ? fOperation.defaults() : QJInternalServiceResults{});
}

// The code is the one that other failures use, so the description is what tells the client that
// the value was not stored.
void QJInternalServiceCall::failNotStored(const char* what) {
    PVLOG_FAULT(QJClientManagerLog(), "#Spi, the %{public}s asked by %{public}s could not be stored", what,
                callerDisplayName().c_str());
    send(kQJInternalServiceErrorFailed,
         fOperation.defaults ? fOperation.defaults() : QJInternalServiceResults{}, "not stored");
}

void QJInternalServiceCall::failDescribed(int32_t code, const char* description) {
    send(code, fOperation.defaults ? fOperation.defaults() : QJInternalServiceResults{}, description);
}

const std::shared_ptr<QJServiceVendor>& QJInternalServiceCall::vendor() const {
    return fService.vendor();
}

const QJInternalServiceOperationTable& QJInternalServiceOperations() {
    // Filled once, on the first request, and only read afterwards, so the operation reference that
    // handleRequest holds stays valid while the operation runs.
    static const QJInternalServiceOperationTable sTable = [] {
        QJInternalServiceOperationTable table;
        QJInternalServiceAddAuthorizationOperations(table);
        QJInternalServiceAddDaemonOperations(table);
        return table;
    }();
    return sTable;
}

PVTypeRef QJInternalServiceNumber(int64_t value) {
    return PVNumber::createSInt64(value);
}
// Unsigned values have their own maker because those above 9223372036854775807 do not fit the
// signed one.
PVTypeRef QJInternalServiceUnsigned(uint64_t value) {
    return PVNumber::createUInt64(value);
}
PVTypeRef QJInternalServiceBool(bool value) {
    return PVBoolean::create(value);
}
PVTypeRef QJInternalServiceDouble(double value) {
    return PVNumber::createDouble(value);
}
// Writes the record's bytes in the form that QJInternalServiceArguments::location reads, so a
// change to the struct affects both directions.
PVTypeRef QJInternalServiceLocationData(const QJClientLocation& location) {
    return PVData::create(&location, sizeof location);
}
