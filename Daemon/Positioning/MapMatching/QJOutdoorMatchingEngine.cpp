/*
 * Runs the outdoor matcher on each fix, writes a usable result back, and then hands the same crumb
 * to a second matcher that exists only where the platform supports it. That matcher's assistance
 * goes out through a sink to the PDS service. Notifications from two clients bring the path of an
 * XTRA file, which is checked, read once and parsed from memory before the second matcher takes it
 * over. Fixes, settings and files meet under fMutex, whose recursion lets an override hold it
 * around the base call.
 */
#include "Daemon/Positioning/MapMatching/QJOutdoorMatchingEngine.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVFileIO.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace {

[[noreturn]] void outdoorAssertionFailed(const char* condition, int line) {
    QJMM_FAULT("{\"msg%{public}.0s\":\"Assertion failed\", \"event\":%{public, location:escape_only}s, "
               "\"condition\":%{private, location:escape_only}s}",
               "", "assert", condition);
    PVAssertFail("Daemon/Positioning/MapMatching/QJOutdoorMatchingEngine", line, "QJOutdoorMatchingEngine", condition);
}

// The context is the plain engine pointer given to Client::create, so the client must be gone
// before the engine is.
void onGps(int client, const QJLocationProvider_Type::Notification& n, const QJLocationProvider_Type::NotificationData& d,
           void* context) {
    static_cast<QJOutdoorMatchingEngine*>(context)->onGpsNotification(client, n, d);
}

void onQmi(int client, const QJQmiClientManager_Type::Notification& n, const QJQmiPdsManager_Type::NotificationData& d,
           void* context) {
    static_cast<QJOutdoorMatchingEngine*>(context)->onQmiNotification(client, n, d);
}

// The bytes of a file named by outside input: a regular file directly in directory, reached through no
// link, of at most limit bytes. None (with the reason) otherwise.
std::optional<std::vector<uint8_t>> readAssistanceFile(const std::string& directory, const std::string& path,
                                                       size_t limit, std::string& why) {
    // Accepts exactly the directory, one slash and one name. For /a/b, the path /a/b/x passes,
    // /a/bc/x fails for want of the separator and /a/b/c/x fails on its second slash. A zero byte
    // is refused because open() would stop there and see another path than the one checked. The
    // length test comes first, which keeps the index in range.
    if (directory.empty() || path.size() <= directory.size() + 1 || path.compare(0, directory.size(), directory) != 0 ||
        path[directory.size()] != '/' || path.find('/', directory.size() + 1) != std::string::npos ||
        path.find('\0') != std::string::npos) {
        why = "not in the assistance directory";
        return std::nullopt;
    }
    const std::string name = path.substr(directory.size() + 1);
    // Neither name contains a slash, so both get past the test above.
    if (name == "." || name == "..") {
        why = "not a file name";
        return std::nullopt;
    }
    struct stat dirInfo {};
    // lstat does not follow a link in the last component, so a directory path that is itself a
    // link is refused.
    if (lstat(directory.c_str(), &dirInfo) != 0 || !S_ISDIR(dirInfo.st_mode)) {
        why = "the assistance directory is not a directory";
        return std::nullopt;
    }
    // O_NOFOLLOW makes the open fail if the name is a link. O_NONBLOCK keeps a FIFO from holding
    // up the thread until a writer appears; the type check below then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = "cannot be opened (or is a link)";
        return std::nullopt;
    }
    struct stat info {};
    // Asks the open descriptor and not the path, so type and size belong to the file that is read
    // even if the name has since been given to another.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        why = "not a regular file";
        return std::nullopt;
    }
    if (info.st_size < 0 || size_t(info.st_size) > limit) {
        close(fd);
        why = "too large";
        return std::nullopt;
    }
    // The extra byte reveals growth at the limit: a file of exactly limit bytes that gains one
    // more yields limit + 1 and is refused below. It also gives an empty file a buffer that is not
    // empty.
    std::vector<uint8_t> bytes(size_t(info.st_size) + 1);
    const ssize_t n = PVReadFully(fd, bytes.data(), bytes.size());
    close(fd);
    if (n < 0 || size_t(n) > limit) {
        why = "unreadable or grew";
        return std::nullopt;
    }
    bytes.resize(size_t(n));
    return bytes;
}

} // namespace

QJOutdoorMatchingEngine::QJOutdoorMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe, Options options)
    : QJMapMatchingEngineBase("QJOutdoorMatchingEngine", std::move(universe)) {
    // "plos" is the building geometry; the factory is the one place that makes geometries by name.
    fBuildingGeometry = std::static_pointer_cast<QJGeoAccess3dBuildingGeometry>(QJMapGeometry::create("plos"));
    // The base works through fGeometry and fMatcher, so they must share the objects held by the
    // typed members.
    fGeometry = fBuildingGeometry;
    fOutdoorMatcher = std::make_shared<QJOutdoorMatcher>(fBuildingGeometry, "obm");
    fMatcher = fOutdoorMatcher;
    if (!fMatcher)
        outdoorAssertionFailed("fMatcher", 41);
    if (!fOutdoorMatcher)
        outdoorAssertionFailed("fOutdoorMatcher", 42);
    if (options.assistanceDirectory) {
        fAssistanceDirectory = *options.assistanceDirectory;
    } else {
        fAssistanceDirectory = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    }
    // The path check expects a single separator after the directory, so "/a/b//" is cut to "/a/b".
    // The size test keeps a lone "/" and ends the loop on an empty string.
    while (fAssistanceDirectory.size() > 1 && fAssistanceDirectory.back() == '/')
        fAssistanceDirectory.pop_back();
    // value_or takes its argument already evaluated, so the platform is asked even when an option
    // overrides the answer.
    fPlatformSupportsPlosEstimation = options.supportsPlos.value_or(QJPlatformInfo::supportsPLOS());
    if (fPlatformSupportsPlosEstimation) {
        fPlosMatcher = std::make_shared<QJPlosMatcher>(fGeometry, "plos");
        // Without a universe, or in an isolated one, the second matcher still runs but has no sink
        // set here and hears of no XTRA files.
        if (fUniverse && !fUniverse->isIsolated()) {
            auto vendor = fUniverse->vendor();
            // The sink keeps its own copy of the proxy and so does not depend on this scope.
            if (vendor->isServiceEnabled("QJQmiPdsManager"))
                if (auto pds = vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager"))
                    fPlosMatcher->setAssistanceSink([pds](uint64_t timestamp, const QJPlosMatcher::Assistance& list) {
                        pds->sendSetPLOSAssistance(QJQmiPdsManager_Type::PlosAssistance{list}, timestamp);
                    });
            // Both clients are made after the matcher, because their handlers ignore a file while
            // fPlosMatcher is null.
            fGnssProviderClient = QJLocationProvider_Type::Client::create("QJGnssProvider", fUniverse, &onGps, this);
            fGnssProviderClient->registerForNotification(QJLocationProvider_Type::kNotificationXtraFileAvailable);
            fQmiClient = QJQmiPdsManager_Type::Client::create(&onQmi, this, fUniverse);
            fQmiClient->registerForNotification(QJQmiClientManager_Type::kNotificationXtraInjected);
        }
    }
    QJMM_DEBUG("PLOS, fPlatformSupportsPlosEstimation, %{public}d", int(fPlatformSupportsPlosEstimation));
}

QJOutdoorMatchingEngine::~QJOutdoorMatchingEngine() {
    // The clients go first, since their callbacks carry this engine's pointer and use the matcher
    // released further down. The outdoor matcher is held by two members, so it can be freed only
    // once both have let go.
    fQmiClient.reset();
    fGnssProviderClient.reset();
    fMatcher.reset();
    fOutdoorMatcher.reset();
    fPlosMatcher.reset();
    fGeometry.reset();
    fBuildingGeometry.reset();
}

void QJOutdoorMatchingEngine::reset() {
    QJMapMatchingEngineBase::reset();
    std::lock_guard<BasicMutex> lock(*fMutex);
    // The base knows only fMatcher, so the overrides here have to pass their calls on to the
    // second matcher themselves.
    if (fPlosMatcher)
        fPlosMatcher->reset();
}

void QJOutdoorMatchingEngine::disable() {
    QJMapMatchingEngineBase::disable();
    std::lock_guard<BasicMutex> lock(*fMutex);
    if (fPlosMatcher)
        fPlosMatcher->disable();
}

void QJOutdoorMatchingEngine::enable() {
    QJMapMatchingEngineBase::enable();
    std::lock_guard<BasicMutex> lock(*fMutex);
    if (fPlosMatcher)
        fPlosMatcher->enable();
}

void QJOutdoorMatchingEngine::setForceNetworkUsage(bool force) {
    // Held across both updates, so that no match() can run after the base has taken the new
    // setting and before the second matcher has.
    std::lock_guard<BasicMutex> lock(*fMutex);
    QJMM_DEBUG("OBM, ForceNetworkUsage %{public}d", int(force));
    QJMapMatchingEngineBase::setForceNetworkUsage(force);
    if (fPlosMatcher)
        fPlosMatcher->setForceNetworkUsage(force);
}

void QJOutdoorMatchingEngine::setDisallowNetworkUsage(bool disallow) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    QJMM_DEBUG("OBM, DisallowNetworkUsage %{public}d", int(disallow));
    QJMapMatchingEngineBase::setDisallowNetworkUsage(disallow);
    if (fPlosMatcher)
        fPlosMatcher->setDisallowNetworkUsage(disallow);
}

void QJOutdoorMatchingEngine::updateLocation(const QJDaemonLocation& fix, const QJDaemonLocationPrivate& privatePart) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    QJMapMatchingEngineBase::updateLocation(fix, privatePart);
    if (fPlosMatcher)
        fPlosMatcher->updateLocation(fix, privatePart);
}

bool QJOutdoorMatchingEngine::updateMotion(double time, const QJMotionActivity& activity) {
    // The base alone decides the result; the matchers below get the activity even when it is
    // false.
    const bool result = QJMapMatchingEngineBase::updateMotion(time, activity);
    std::lock_guard<BasicMutex> lock(*fMutex);
    if (fOutdoorMatcher)
        fOutdoorMatcher->updateMotion(activity);
    if (fPlosMatcher)
        fPlosMatcher->updateMotion(activity);
    return result;
}

bool QJOutdoorMatchingEngine::match(QJDaemonLocation& fix, QJDaemonLocationPrivate& privatePart) {
    std::lock_guard<BasicMutex> lock(*fMutex);
    QJMapCrumb crumb;
    const bool matched = QJMapMatchingEngineBase::match(fix, privatePart, crumb);
    // A true result is not enough, because the outdoor matcher also returns true for a fix outside
    // any building or a user who is not walking. Only a usable crumb may overwrite anything.
    if (matched && crumb.isUsable) {
        privatePart.matchQuality = crumb.isAmbiguous ? 3 : 2;
        // The snap goes into the private part, and this block changes nothing in the fix but its
        // accuracy. Without the position override, the outdoor matcher leaves these coordinates
        // equal to the crumb's own.
        privatePart.matchCoordinate.latitude = crumb.fullSnapLatitude;
        privatePart.matchCoordinate.longitude = crumb.fullSnapLongitude;
        privatePart.matchCourse = crumb.fullSnapCourse;
        privatePart.matchShifted = crumb.isShifted;
        fix.horizontalAccuracy = crumb.horizontalUncertainty;
    }
    // Runs whether or not the outdoor match succeeded, and after it, so it sees an uncertainty
    // raised there. Its outcome is only logged and does not alter the return value.
    if (fPlosMatcher) {
        if (fPlosMatcher->match(crumb))
            fPlosMatcher->sendPlosAssistance(crumb);
        else
            QJMM_DEBUG("PLOS: match returned false!");
    }
    return matched;
}

void QJOutdoorMatchingEngine::onGpsNotification(int, QJLocationProvider_Type::Notification notification,
                                                const QJLocationProvider_Type::NotificationData& data) {
    // On the engine's silo: the activity "QJ: QJOutdoorMatchingEngine::onGpsNotification" and its entry line.
    std::optional<QJNotificationEntry> entry;
    // The entry lives until the function returns, so the file handling below falls within its
    // activity. Without a silo it is left out and the notification is still handled.
    if (fUniverse && fUniverse->silo())
        entry.emplace("QJOutdoorMatchingEngine::onGpsNotification", *fUniverse->silo(), this);
    const char* name = QJLocationProvider_Type::notificationName(notification);
    QJMM_DEBUG("handling notification %{public}s", name ? name : "unknown");
    if (notification == QJLocationProvider_Type::kNotificationXtraFileAvailable && fPlosMatcher)
        xtraFileAvailable(data.xtraFileAvailable.where);
}

void QJOutdoorMatchingEngine::onQmiNotification(int, QJQmiClientManager_Type::Notification notification,
                                                const QJQmiPdsManager_Type::NotificationData& data) {
    // On the engine's silo: the activity "QJ: QJOutdoorMatchingEngine::onQmiNotification" and its entry line.
    std::optional<QJNotificationEntry> entry;
    if (fUniverse && fUniverse->silo())
        entry.emplace("QJOutdoorMatchingEngine::onQmiNotification", *fUniverse->silo(), this);
    QJMM_DEBUG("handling notification %{public}d", int(notification));
    // The text is taken as a file path and goes through the same checks as the path from the other
    // client.
    if (notification == QJQmiClientManager_Type::kNotificationXtraInjected && fPlosMatcher)
        xtraFileAvailable(data.fText);
}

bool QJOutdoorMatchingEngine::xtraFileAvailable(const std::string& path) {
    // Held while the file is read and parsed, so a match() on another thread waits for it. The
    // matcher is tested again here because the handlers look at it without the lock.
    std::lock_guard<BasicMutex> lock(*fMutex);
    if (!fPlosMatcher)
        return false;
    std::string why;
    const auto xtra = readAssistanceFile(fAssistanceDirectory, path, kMaximumXtraFileBytes, why);
    // Each refusal returns before setXtraParser(), so the matcher keeps the parser it already had.
    if (!xtra) {
        QJMM_DEFAULT("#Warning PLOS: XTRA file refused,%{private}s,%{public}s", path.c_str(), why.c_str());
        return false;
    }
    // Serves the log line below only; no file is refused for its header time.
    const uint64_t headerNs = QJParseXtra::getXtraHeaderGpsNs(xtra->data(), xtra->size());
    // The parser decodes the bytes read through the checks above, never the path again: the file may be
    // replaced between the check and a later open.
    auto parser = std::make_unique<QJParseXtra>(path);
    // The length is passed explicitly, so zero bytes in the binary data do not cut the string
    // short.
    std::istringstream in(std::string(reinterpret_cast<const char*>(xtra->data()), xtra->size()));
    parser->parse(in);
    if (!parser->populated()) {
        QJMM_DEFAULT("#Warning PLOS: XTRA file not decoded,%{private}s", path.c_str());
        return false;
    }
    QJMM_DEBUG("PLOS: XTRA file taken,header gps ns,%{public}llu,gps almanacs,%{public}zu,glonass "
               "almanacs,%{public}zu",
               (unsigned long long)headerNs, parser->gpsAlmanacs().size(), parser->glonassAlmanacs().size());
    // Ownership passes to the matcher and leaves parser null, which is why the almanac counts are
    // logged first.
    fPlosMatcher->setXtraParser(std::move(parser));
    return true;
}
