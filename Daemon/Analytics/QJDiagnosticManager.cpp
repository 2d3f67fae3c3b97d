/*
 * Keeps a set of registered file paths and, when an entitled client asks, copies those that pass a
 * path check into a dated folder and replies with the outcome. beginService opens the listener,
 * accept checks the peer and installs its handlers, and handleMessage runs the copy and builds the
 * reply. The set is emptied when the service begins and when it ends, so files have to be
 * registered in between. The set and the connection have no lock here and rely on calls running
 * one at a time on the silo. Handlers hold a weak reference to fAlive and do nothing once it has
 * expired.
 */
#include "Daemon/Analytics/QJDiagnosticManager.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {
PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}
PVLogRef clientLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Client");
    return log;
}

// Empty pieces are skipped, so repeated and trailing slashes make no difference: "/a//b/" gives
// "a" and "b", and an empty path gives nothing. "." and ".." are kept for the caller to judge.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            out.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return out;
}

// realpath needs the whole path to exist, so a missing file counts as a failure, and out is then
// left unchanged.
bool resolved(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer))
        return false;
    out = buffer;
    return true;
}

std::string lastPathComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

QJDiagnosticManager::QJDiagnosticManager()
    : QJIntersiloService(&QJDiagnosticManagerServiceProtocol::protocolDescriptor(),
                         &QJDiagnosticManagerClientProtocol::protocolDescriptor()) {}

// Members are destroyed in reverse order of declaration, so fAlive goes first and a handler called
// while the connection or listener is torn down finds it expired. Keep it the last member.
QJDiagnosticManager::~QJDiagnosticManager() = default;

QJSiloRef QJDiagnosticManager::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJDiagnosticManagerSilo");
    return silo;
}

void QJDiagnosticManager::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJDiagnosticManager::registerServiceClass() {
    QJRegisterServiceClass<QJDiagnosticManager>("QJDiagnosticManager");
}

bool QJDiagnosticManager::isListening() const {
    return fListener && fListener->isListening();
}

void QJDiagnosticManager::beginService() {
    QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2, "#diagnosticManager beginService");
    fRegisteredFiles.clear();
    // Without a dispatch silo there is no queue to listen on: the method returns with no listener,
    // isListening stays false, and files can still be registered.
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(universe()->silo());
    if (!silo) {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeFault, 0, "#diagnosticManager the service's silo has no queue");
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    fListener = std::make_unique<QJConnectionServer>(
        kServiceName, silo->queue(),
        [this, alive](QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first) {
            if (alive.lock())
                accept(connection, first);
        });
}

void QJDiagnosticManager::endService() {
    QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2, "#diagnosticManager endService");
    *fAlive = false;
    // Handlers test whether lock() succeeds, not the value of the bool, so releasing the last
    // owner is what silences them. This precedes the teardown below, and the new token lets the
    // service begin again.
    fAlive = std::make_shared<bool>(true);
    fConnection.reset();
    fListener.reset();
    fRegisteredFiles.clear();
}

void QJDiagnosticManager::registerFileForCollection(std::string path) {
    if (path.empty()) {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeFault, 0,
                      "#diagnosticManager refusing to register a null file URL");
        return;
    }
    QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2, "Add file to #diagnosticManager: %{public}s",
                  path.c_str());
    // The set drops exact duplicates but compares plain text, so "/a/b" and "/a//b" are two
    // entries. Location and existence are checked only at copy time, so a file may be registered
    // before it is written.
    fRegisteredFiles.insert(std::move(path));
}

void QJDiagnosticManager::unregisterFileForCollection(std::string path) {
    if (path.empty()) {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeFault, 0,
                      "#diagnosticManager refusing to unregister a null file URL");
        return;
    }
    QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2, "Remove file to #diagnosticManager: %{public}s",
                  path.c_str());
    // The path must be spelled as it was registered; an unknown one changes nothing.
    fRegisteredFiles.erase(path);
}

void QJDiagnosticManager::accept(QJConnectionPtr& connection,
                                 const std::shared_ptr<QJConnectionMessage>& first) {
    QJ_COMMON_LOG(coreLog(), kPVLogTypeInfo, 2, "#diagnosticManager new connection request");
    if (!connection) {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeFault, 0, "Why didn't we get a connection?");
        return;
    }
    // Only the device's policy can grant the entitlement, and only a boolean true does; a refused peer is
    // torn down by the listener.
    if (!connection->isEntitled(kEntitlement)) {
        PVLOG_FAULT(
            clientLog(),
            "{\"msg%{public}.0s\":\"#diagnosticManager missing entitlement\", \"entitlement\":%{public, "
            "location:escape_only}s, \"pid\":%{public}d}",
            "", kEntitlement, int(connection->getPid()));
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    // The move into fConnection empties the caller's pointer, so later steps use raw. The early
    // returns above leave the connection with the listener.
    QJConnection* raw = connection.get();
    raw->setDefaultMessageHandler([this, alive](const QJConnectionMessageRef& message) {
        if (alive.lock())
            handleMessage(message);
    });
    // raw is only compared here, never dereferenced. Once a newer client has replaced this
    // connection the pointers differ, so a late event from the old one cannot drop the new one.
    raw->setInterruptionHandler([this, alive, raw] {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2, "#diagnosticManager Interruption handler called");
        if (alive.lock() && fConnection.get() == raw)
            drop();
    });
    raw->setDisconnectionHandler([this, alive, raw] {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2, "#diagnosticManager Invalidation handler called");
        if (alive.lock() && fConnection.get() == raw)
            drop();
    });
    fConnection = std::move(connection); // one client at a time: the latest replaces an earlier one
    // Started only after its handlers are set, so no message or interruption can arrive before
    // there is something to receive it.
    raw->start();
    QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2, "#diagnosticManager resuming connection %{public}s",
                  raw->getName().c_str());
    // The first message came through the listener's callback and not the default handler, so it is
    // passed on by hand.
    if (first)
        handleMessage(first);
}

void QJDiagnosticManager::drop() {
    fConnection.reset();
}

void QJDiagnosticManager::handleMessage(const std::shared_ptr<QJConnectionMessage>& message) {
    if (message->name() != kCopyMessage) {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2, "#diagnosticManager unknown request %{public}s",
                      message->name().c_str());
        return;
    }
    // The copy runs even if the sender wants no reply; only the building of the answer is skipped.
    const CopyResult result = copyRegisteredFiles();
    if (!message->hasReply())
        return;
    std::vector<PVTypeRef> destinations;
    for (const auto& destination : result.destinations)
        destinations.push_back(PVString::create(destination));
    PVDictionary::Map reply{{"destinations", PVArray::create(std::move(destinations))}};
    if (!result.error.empty())
        reply["error"] = PVString::create(result.error);
    message->sendReplyWithInfo(PVDictionary::create(std::move(reply)));
}

std::string QJDiagnosticManager::crashLogDirectory() {
    // Not kept: the home directory follows the root, which tests change.
    return QJPersistentStore::getHomeDirectory("mobile") + "/Library/Logs/CrashReporter";
}

std::string QJDiagnosticManager::pathForDate(double date, const std::string& basePath) {
    const time_t seconds = time_t(date + kPVAbsoluteTimeIntervalSince1970);
    struct tm local {};
    localtime_r(&seconds, &local);
    // The name takes 19 characters and a terminator for a four-digit year, well within 32.
    // Fractions of a second are dropped, so two requests in the same second get the same folder,
    // and the second finds the first one's copies already there.
    char name[32];
    strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S", &local);
    return basePath + "/" + name;
}

bool QJDiagnosticManager::shouldCopyItem(const std::string& source, const std::string& destination) {
    QJ_COMMON_LOG(coreLog(), kPVLogTypeInfo, 2,
                  "#diagnosticManager fileManager asking if should copy from %{public}s to %{public}s",
                  source.c_str(), destination.c_str());
    const std::string cache = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    // The path must name a file below the cache directory without "." or "..", and resolving it must
    // give the same components below the resolved cache directory: any symbolic link on the way (a
    // folder or the file itself) changes them.
    const auto wanted = components(source);
    const auto base = components(cache);
    // Whole components are compared, so with a cache of "/c/v" the path "/c/v2/x" does not match.
    // The size test comes first because this form of std::equal would otherwise read past the end
    // of a shorter source.
    bool inside = !source.empty() && source[0] == '/' && wanted.size() > base.size() &&
                  std::equal(base.begin(), base.end(), wanted.begin());
    for (size_t i = base.size(); inside && i < wanted.size(); ++i)
        inside = wanted[i] != "." && wanted[i] != "..";
    std::string realCache, realSource;
    if (inside)
        inside = resolved(cache, realCache) && resolved(source, realSource);
    if (inside) {
        // For a cache "/c/v" that resolves to "/p/v", "/c/v/logs/a" must resolve to "/p/v/logs/a".
        // Links above or at the cache directory are thus accepted, while a linked "logs" leads
        // elsewhere and is refused.
        std::string expected = realCache;
        for (size_t i = base.size(); i < wanted.size(); ++i)
            expected += "/" + wanted[i];
        struct stat info {};
        inside = expected == realSource && ::lstat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (!inside)
        QJ_COMMON_LOG(coreLog(), kPVLogTypeFault, 0,
                      "Trying to move a file that is not in our cache directory: %{public}s", source.c_str());
    return inside;
}

QJDiagnosticManager::CopyResult QJDiagnosticManager::copyRegisteredFiles() {
    CopyResult result;
    const std::string base = crashLogDirectory();
    const std::string destination = pathForDate(PVAbsoluteTimeGetCurrent(), base);
    QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2,
                  "Client requested #diagnosticManager file copy to dest: %{public}s", destination.c_str());
    // The crash-report directory may not exist yet on this platform: it is made, like the dated folder,
    // 0700 below the root.
    std::string error;
    // A failure here is logged but does not end the call; the reply shows it only through the
    // copies that then fail.
    if (!PVRoot::makeDirectories(destination, 0700, &error))
        QJ_COMMON_LOG(coreLog(), kPVLogTypeDefault, 2,
                      "#diagnosticManager could not create %{public}s: %{public}s", destination.c_str(),
                      error.c_str());
    // The set iterates in sorted path order, not order of registration. Of "/c/v/a/x.log" and
    // "/c/v/b/x.log", which share a target name, the first is copied and the second reported as a
    // failure.
    for (const auto& file : fRegisteredFiles) {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeInfo, 2, "diagnosticManager trying to copy file: %{public}s",
                      file.c_str());
        const std::string target = destination + "/" + lastPathComponent(file);
        std::string failure;
        struct stat existing {};
        // Each test runs only if the one before it passed, and the copy comes last. errno is read
        // straight after the copy fails, before another call can overwrite it.
        if (!shouldCopyItem(file, target))
            failure = "not in the daemon's cache directory";
        else if (::lstat(target.c_str(), &existing) == 0)
            // A copy never replaces what is there: an earlier file of the same name stays as copied.
            failure = "a file of that name is already in the folder";
        else if (!QJCommonCopyFile(file.c_str(), target.c_str()))
            failure = std::string("copy failed: ") + std::strerror(errno);
        if (failure.empty()) {
            result.destinations.push_back(target);
            continue;
        }
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"Failed to copy diagnostic file\", \"srcURL\":%{public, "
                      "location:escape_only}s, \"dstURL\":%{public, location:escape_only}s, "
                      "\"error\":%{public, location:escape_only}s}",
                      "", file.c_str(), target.c_str(), failure.c_str());
        // One failure does not stop the rest: if the second of three files fails, the result holds
        // two destinations and this text. A later failure overwrites it.
        result.error = failure + ": " + file;
    }
    return result;
}
