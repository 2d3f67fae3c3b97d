/*
 * Sends location queries to the server and brings their outcome to a listener on the listener's
 * silo. The base class holds the listener and posts deliveries under a liveness check; its own
 * full queries just report that they are not supported. The PXR requester builds a request from
 * cells and access points or from a position, chooses the server, gives the query a tag and
 * registers it with its delegate. Results return through the base's forwarding methods with that
 * tag. The calls for single cells expect to be inside a series block already running on the silo,
 * while the others post themselves.
 */
#include "Daemon/Positioning/Network/QJNetworkLocationRequester.h"

#include <cstdio>

#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Network/QJNetworkLocationLog.h"
#include "Daemon/Positioning/Network/QJNetworkLocationReplies.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "External/PXR/PXRMessages.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace QJNetworkLocationLog {
// Each log handle is created on the first call and shared afterwards; C++ makes the initialization
// of a local static run once even when threads race for it.
PVLogRef general() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeneralQJX");
    return log;
}
PVLogRef network() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Network");
    return log;
}
PVLogRef utility() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}
} // namespace QJNetworkLocationLog

QJDebugBytes& QJPxrTrafficCounter();
QJDebugBytes& QJPxrTrafficCounter() {
    // One counter for the whole process: the totals of several requesters add up in it, and it
    // outlives each of them.
    static QJDebugBytes counter("PXR");
    return counter;
}

namespace {
// The limit applies to each cell technology separately, so a query can carry 100 GSM and 100 LTE
// cells at once. Entries beyond a limit are logged and not sent.
constexpr size_t kMaximumCells = 100;
constexpr size_t kMaximumWifis = 1000;

// The cells as the query's log lines name them: GSM/UMTS and TD-SCDMA by MCC, MNC, LAC and CI, CDMA by
// every field.
std::string queryKey(const QJTelephonyService_Type::Cell& cell) {
    char text[64];
    // MCC 310, MNC 5, LAC 6699 and CI 50132 give "310,005,0x1a2b,0xc3d4". Even with the widest
    // 32-bit values the text needs 45 characters and its terminator, so it fits the buffer.
    snprintf(text, sizeof text, "%03d,%03d,0x%x,0x%x", cell.MCC, cell.MNC, unsigned(cell.LAC),
             unsigned(cell.CI));
    return text;
}
std::string queryKey(const QJTelephonyService_Type::CdmaCell& cell) {
    std::string out;
    // Puts the separator before each entry except the first, so the text neither starts nor ends
    // with a comma.
    auto add = [&out](const char* label, const std::string& value) {
        if (!out.empty())
            out += ", ";
        out += label;
        out += value;
    };
    add("Band Class ", std::to_string(cell.BANDCLASS));
    add("BSID ", std::to_string(cell.BSID));
    add("RAT ", std::to_string(cell.rat));
    add("CellType ", std::to_string(cell.cellType));
    add("Channel ", std::to_string(cell.CHANNEL));
    add("MCC ", std::to_string(cell.MCC));
    add("MNC ", std::to_string(cell.MNC));
    add("NID ", std::to_string(cell.NID));
    add("PN offset ", std::to_string(cell.PNOFFSET));
    add("SID ", std::to_string(cell.SID));
    add("Zone ID ", std::to_string(cell.ZONEID));
    add("Sector ID ", cell.sectorId);
    add("ltmOffset ", std::to_string(cell.ltmOffset));
    add("dayLightSaving ", std::to_string(cell.daylightSaving));
    add("derivedMccNum ", std::to_string(cell.derivedMcc.size()));
    // Only the first derived MCC is shown, next to the count above; an empty list shows -1 because
    // front() must not be called on it.
    add("derivedMCC ", std::to_string(cell.derivedMcc.empty() ? -1 : cell.derivedMcc.front()));
    return out;
}
} // namespace

// QJNetworkLocationRequester

const char* QJNetworkLocationRequester::requestTypeName(int32_t type) {
    // Returns string literals, so callers may keep the pointer and need not free it.
    switch (type) {
    case kRequestTypeLocation:
        return "location";
    case kRequestTypeNearby:
        return "nearby";
    default:
        return "unknown";
    }
}

// fAlive is a token for posted blocks: they hold it weakly and test whether it still exists. The
// pointer inside it is not what they use.
QJNetworkLocationRequester::QJNetworkLocationRequester(Listener listener)
    : fListener(std::move(listener)), fAlive(std::make_shared<Self*>(this)) {}

// Destroying the members releases fAlive, and from then on blocks still waiting on the silo do
// nothing.
QJNetworkLocationRequester::~QJNetworkLocationRequester() = default;

// Shortcut for callers with GSM cells only: the other technologies go in as the empty lists kept
// in members.
int QJNetworkLocationRequester::unifiedQuery(const std::vector<QJTelephonyService_Type::Cell>& cells,
                                             const std::vector<QJMacAddress>& wifis, int timeout) {
    return unifiedQuery(cells, fEmptyScdmaCells, fEmptyCdmaCells, fEmptyLteCells, wifis, timeout);
}

int QJNetworkLocationRequester::unifiedQuery(const std::vector<QJTelephonyService_Type::Cell>&,
                                             const std::vector<QJTelephonyService_Type::ScdmaCell>&,
                                             const std::vector<QJTelephonyService_Type::CdmaCell>&,
                                             const std::vector<QJTelephonyService_Type::LteCell>&,
                                             const std::vector<QJMacAddress>&, int) {
    // Reached for a requester that does not implement the query. Nothing is sent, so no callback
    // follows for the returned 0.
    QJ_LEGACY_FAULT("Unimplemented CDMA NetworkLocationRequester");
    return 0;
}

int QJNetworkLocationRequester::queryLocation(const QJDaemonLocation&, int) {
    QJ_LEGACY_FAULT("nearby data query not supported");
    // As above, no request goes out; here the result is -1.
    return -1;
}

// Runs a delivery later on the listener's silo, never within the caller. The operation name serves
// only the assertion, which demands that the listener has a silo.
void QJNetworkLocationRequester::post(PVBlock block, const char* operation) {
    PV_ASSERT_MSG(fListener.silo, operation);
    // A weak reference, so that a waiting block does not keep the token alive. The test happens as
    // the block starts and the token is not held while it runs, so the requester has to be
    // destroyed on the same silo for the test to cover the whole block.
    std::weak_ptr<Self*> alive = fAlive;
    fListener.silo->async([alive, block = std::move(block)]() mutable {
        // A delivery queued before the requester went away is dropped.
        if (alive.lock())
            block();
    });
}

// Begin call, cells and end call share one posted block, so other work on a serial silo cannot
// come between them. A reply with two LTE cells, the second without a position, gives: series
// true, lteCellLocation, lteCellLocationUnknown, series false.
void QJNetworkLocationRequester::onCellLocationSeries(int32_t type, int32_t tag, PVBlock block) {
    post(
        [this, type, tag, block = std::move(block)]() mutable {
            if (fListener.cellLocationSeries)
                fListener.cellLocationSeries(*this, true, type, tag, fListener.context);
            // Runs whether or not the listener has a series callback; only the begin and end calls
            // depend on it.
            block();
            if (fListener.cellLocationSeries)
                fListener.cellLocationSeries(*this, false, type, tag, fListener.context);
        },
        "onCellLocationSeries");
}

// Calls a listener callback if it is set, with the requester first and the listener's context
// last. It uses this and fListener, so it works only in member functions and in lambdas that
// capture this. The do-while form makes it a single statement.
#define QJ_CALL(callback, ...)                                                                               \
    do {                                                                                                     \
        if (fListener.callback)                                                                              \
            fListener.callback(*this, __VA_ARGS__, fListener.context);                                       \
    } while (0)

// The calls for single cells go to the listener directly, without post(). They must therefore come
// from a block given to onCellLocationSeries, which is already on the silo and between the begin
// and end calls.
void QJNetworkLocationRequester::onCellLocation(const QJTelephonyService_Type::Cell& cell,
                                                const QJDaemonLocation& location, int32_t type, int32_t tag) {
    QJ_CALL(cellLocation, cell, location, type, tag);
}
// The unknown variants carry no position, just the cell as the reply identified it.
void QJNetworkLocationRequester::onCellLocationUnknown(const QJTelephonyService_Type::Cell& cell,
                                                       int32_t type, int32_t tag) {
    QJ_CALL(cellLocationUnknown, cell, type, tag);
}
void QJNetworkLocationRequester::onCdmaCellLocation(const QJTelephonyService_Type::CdmaCell& cell,
                                                    const QJDaemonLocation& location, int32_t type,
                                                    int32_t tag) {
    QJ_CALL(cdmaCellLocation, cell, location, type, tag);
}
void QJNetworkLocationRequester::onCdmaCellLocationUnknown(const QJTelephonyService_Type::CdmaCell& cell,
                                                           int32_t type, int32_t tag) {
    QJ_CALL(cdmaCellLocationUnknown, cell, type, tag);
}
void QJNetworkLocationRequester::onLteCellLocation(const QJTelephonyService_Type::LteCell& cell,
                                                   const QJDaemonLocation& location, int32_t type,
                                                   int32_t tag) {
    QJ_CALL(lteCellLocation, cell, location, type, tag);
}
void QJNetworkLocationRequester::onLteCellLocationUnknown(const QJTelephonyService_Type::LteCell& cell,
                                                          int32_t type, int32_t tag) {
    QJ_CALL(lteCellLocationUnknown, cell, type, tag);
}
void QJNetworkLocationRequester::onScdmaCellLocation(const QJTelephonyService_Type::ScdmaCell& cell,
                                                     const QJDaemonLocation& location, int32_t type,
                                                     int32_t tag) {
    QJ_CALL(scdmaCellLocation, cell, location, type, tag);
}
void QJNetworkLocationRequester::onScdmaCellLocationUnknown(const QJTelephonyService_Type::ScdmaCell& cell,
                                                            int32_t type, int32_t tag) {
    QJ_CALL(scdmaCellLocationUnknown, cell, type, tag);
}

// Both lists are copied into the block: the caller's vectors are locals of the reply callback and
// are gone by the time the block runs.
void QJNetworkLocationRequester::onWifiLocationSeriesComplete(
    const std::vector<QJPxrWifiAccessPoint>& known, const std::vector<QJPxrWifiAccessPoint>& unknown,
    int32_t type, int32_t tag) {
    post(
        [this, known, unknown, type, tag] { QJ_CALL(wifiLocationSeriesComplete, known, unknown, type, tag); },
        "onWifiLocationSeriesComplete");
}

// Posted like the results, so on a silo that runs its blocks in order the error comes after
// whatever was posted for the query before it.
void QJNetworkLocationRequester::onLocationError(int32_t type, int32_t tag) {
    post([this, type, tag] { QJ_CALL(locationError, type, tag); }, "onLocationError");
}

void QJNetworkLocationRequester::onNearbyError(int32_t type, int32_t tag) {
    post([this, type, tag] { QJ_CALL(nearbyError, type, tag); }, "onNearbyError");
}

// The tag is the one the query method returned, by which a listener with several queries under way
// can tell which one has ended.
void QJNetworkLocationRequester::onFinished(int32_t type, int32_t tag) {
    post([this, type, tag] { QJ_CALL(finished, type, tag); }, "onFinished");
}

#undef QJ_CALL

// QJNetworkLocationRequesterPXR

namespace {

// A development path setting: used only when it names a file below the root.
std::string logPathSetting(const char* key) {
    // A refused path comes back empty, the same as no setting, and users of these settings skip an
    // empty path. A bad value thus turns the feature off without stopping the requester.
    std::string path;
    QJDaemonSettings::instance()->getExact(key, path);
    if (!path.empty() && !PVPBRequester::isAcceptableLogPath(path)) {
        PXR_LOG(kPVLogTypeError, "PxrInit, %{public}s refused: not a file below the root", key);
        return {};
    }
    return path;
}

} // namespace

QJNetworkLocationRequesterPXR::QJNetworkLocationRequesterPXR(Listener listener,
                                                             std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNetworkLocationRequester(std::move(listener)), fUniverse(std::move(universe)) {
    // The delegate keeps a plain reference to this requester, so it must not call back once the
    // requester is gone; the destructor lets go of it early for that reason.
    fDelegate = std::make_shared<PXRDavezadaZelegate>(*this);
    auto settings = QJDaemonSettings::instance();
    std::string server;
    // Setting the server also sets the override flag, which makes currentServerURL() ignore the
    // country configuration.
    if (settings->getExact("VeltrixLocationServer", server)) {
        fServerURL = server;
        fServerOverridden = true;
    }
    // fTimeout is replaced only if the setting exists. It is the default for queries that do not
    // bring a timeout of their own.
    int timeout = fTimeout;
    if (settings->getExact("VeltrixLocationServerTimeout", timeout))
        fTimeout = timeout;
    fRequestLog = logPathSetting("VeltrixLocationServerRequestLog");
    fResponseLog = logPathSetting("VeltrixLocationServerResponseLog");
    // The authorities to trust instead of the system's: a development or test server's own.
    fTrustedCertificates = logPathSetting("VeltrixLocationServerTrustedCertificates");
    PXR_LOG(kPVLogTypeDefault,
            "PxrInit, server, %{private}s, override, %{public}d, timeout, %{public}d, log request/response, "
            "%{public}d, %{public}d",
            fServerURL.c_str(), int(fServerOverridden), fTimeout, int(!fRequestLog.empty()),
            int(!fResponseLog.empty()));
}

// The delegate is released while this object is still whole, because it refers back to it and its
// reachability() casts to this class. The reachability is read before that, and the final counter
// line is written last.
QJNetworkLocationRequesterPXR::~QJNetworkLocationRequesterPXR() {
    const int32_t reach = reachability();
    fDelegate.reset();
    QJPxrTrafficCounter().log("final", reach);
}

// An override wins, then the country configuration's entry, then the built-in address. The choice
// is made anew on each call, so a changed country entry applies from the next query on.
std::string QJNetworkLocationRequesterPXR::currentServerURL() const {
    if (fServerOverridden)
        return fServerURL;
    return PVCountryConfiguration::copyString(kCountryServerKey).value_or(fServerURL);
}

// Yields 0 without a universe, in an isolated one, or when the status service has no proxy. The
// value goes into log and counter lines only; a query is sent whatever it is.
int32_t QJNetworkLocationRequesterPXR::reachability() const {
    if (!fUniverse || fUniverse->isIsolated())
        return 0;
    auto status = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    return status ? status->syncgetReachability() : 0;
}

// Builds one request from the five lists and returns the tag that the later callbacks will carry.
// Empty lists are allowed, and a request is posted even if they are all empty.
int QJNetworkLocationRequesterPXR::unifiedQuery(
    const std::vector<QJTelephonyService_Type::Cell>& cells,
    const std::vector<QJTelephonyService_Type::ScdmaCell>& scdmaCells,
    const std::vector<QJTelephonyService_Type::CdmaCell>& cdmaCells,
    const std::vector<QJTelephonyService_Type::LteCell>& lteCells, const std::vector<QJMacAddress>& wifis,
    int timeout) {
    PXRLocationRequest request;
    if (!cells.empty() || !scdmaCells.empty() || !cdmaCells.empty() || !lteCells.empty())
        PXR_LOG(
            kPVLogTypeDefault,
            "PxrCell, query, cdma, %{public}lu, gsm, %{public}lu, scdma, %{public}lu, lte, %{public}lu, max, "
            "%{public}d",
            (unsigned long)cdmaCells.size(), (unsigned long)cells.size(), (unsigned long)scdmaCells.size(),
            (unsigned long)lteCells.size(), int(kMaximumCells));

    for (size_t i = 0; i < cdmaCells.size(); ++i) {
        const auto& cell = cdmaCells[i];
        // Skips with continue, not break, so that each dropped cell gets its own line: of 103
        // cells, those at 0 to 99 are sent and 100 to 102 are logged.
        if (i >= kMaximumCells) {
            PXR_LOG(kPVLogTypeDefault, "PxrCdma, dropping, %{public}u, key, %{private}s, #CloneMe",
                    unsigned(i), queryKey(cell).c_str());
            continue;
        }
        PXRCdmaCellTower tower;
        tower.sid = cell.SID, tower.nid = cell.NID, tower.bsid = cell.BSID, tower.zoneid = cell.ZONEID;
        tower.bandclass = cell.BANDCLASS, tower.channel = cell.CHANNEL, tower.pnoffset = cell.PNOFFSET;
        // A CDMA cell goes out once per derived MCC, alike in its other fields: {310, 311} gives
        // two towers, an empty list gives one with the cell's own MCC. The limit above counts
        // cells and not towers, so 100 such cells make 200 towers.
        if (cell.derivedMcc.empty()) {
            tower.mcc = cell.MCC;
            PXR_NET_LOG(kPVLogTypeDefault, "#Warning query: don't have derivedMcc - using %d", cell.MCC);
            PXR_NET_LOG(kPVLogTypeDefault, "query: Adding single derivedMcc %d", cell.MCC);
            request.cdmaCellTowers.push_back(tower);
        } else {
            for (int32_t mcc : cell.derivedMcc) {
                PXRCdmaCellTower copy = tower;
                copy.mcc = mcc;
                PXR_NET_LOG(kPVLogTypeDefault, "query: Adding multi derivedMcc %d", mcc);
                request.cdmaCellTowers.push_back(copy);
            }
        }
        PXR_LOG(kPVLogTypeDefault, "PxrCdma, query, %{public}d, key, %{private}s", int(i),
                queryKey(cell).c_str());
    }

    // Serves GSM and TD-SCDMA, whose cells are identified by the same four fields. Only these are
    // sent; UARFCN and PSC stay unset in the tower.
    auto addCells = [](const auto& list, auto& towers, const char* queryLine, const char* droppingLine) {
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& cell = list[i];
            if (i >= kMaximumCells) {
                PXR_LOG(kPVLogTypeDefault, "%{public}s, dropping, %{public}u, key, %{private}s, #CloneMe",
                        droppingLine, unsigned(i), queryKey(cell).c_str());
                continue;
            }
            // Takes the tower type from the target list. The decay is needed because towers is a
            // reference, and a reference type has no value_type.
            typename std::decay_t<decltype(towers)>::value_type tower;
            tower.mcc = cell.MCC, tower.mnc = cell.MNC, tower.lacID = cell.LAC, tower.cellID = cell.CI;
            towers.push_back(tower);
            PXR_LOG(kPVLogTypeDefault, "%{public}s, query, %{public}d, key, %{private}s", queryLine, int(i),
                    queryKey(cell).c_str());
        }
    };
    addCells(cells, request.cellTowers, "PxrGsm", "PxrGsm");
    addCells(scdmaCells, request.scdmaCellTowers, "PxrScdma", "PxrScdma");

    // Kept apart from addCells because LTE has a TAC in place of the LAC, and its log keys come
    // from the cell itself. UARFCN and PID are not sent.
    for (size_t i = 0; i < lteCells.size(); ++i) {
        const auto& cell = lteCells[i];
        if (i >= kMaximumCells) {
            PXR_LOG(kPVLogTypeDefault, "PxrLte, dropping, %{public}u, key, %{private}s, #CloneMe",
                    unsigned(i), cell.toString().c_str());
            continue;
        }
        PXRLteCellTower tower;
        tower.mcc = cell.MCC, tower.mnc = cell.MNC, tower.tacID = cell.TAC, tower.cellID = cell.CI;
        request.lteCellTowers.push_back(tower);
        PXR_LOG(kPVLogTypeDefault, "PxrLte, query, %{public}d, key, %{private}s", int(i),
                cell.getKey().c_str());
    }

    // A bit mask of what the platform provides. Without the matching bit the request asks for 0
    // surrounding cells or access points, yet those listed in the query are still sent.
    const auto providers = QJPlatformInfo::getProviders();
    request.numberOfSurroundingCells =
        (providers & QJPlatformInfo::kProviderLocationCell) ? fNumberOfSurroundingCells : 0;

    for (size_t i = 0; i < wifis.size(); ++i) {
        if (i >= kMaximumWifis) {
            PXR_LOG(kPVLogTypeDefault, "PxrWifi, dropping, %{private}s, %{public}u, #CloneMe",
                    wifis[i].toString().c_str(), unsigned(i));
            continue;
        }
        PXRWirelessAP ap;
        // The request carries the short form of the address; the log lines use the other one.
        ap.macID = wifis[i].toShortString();
        request.wirelessVUv.push_back(ap);
        PXR_LOG(kPVLogTypeDebug, "PxrWifi, query, %{private}s, %{public}d", wifis[i].toString().c_str(),
                int(i));
    }
    // Assigned on both branches, which the log lines below count on: they dereference this
    // optional without testing it.
    request.numberOfSurroundingWifis =
        (providers & QJPlatformInfo::kProviderLocationWifi) ? fNumberOfSurroundingWifis : 0;
    if (!wifis.empty())
        PXR_LOG(kPVLogTypeDefault,
                "PxrWifi, tx, %{public}lu, %{public}lu, surronding, %{public}d, max, %{public}d",
                (unsigned long)request.wirelessVUv.size(), (unsigned long)wifis.size(),
                *request.numberOfSurroundingWifis, int(kMaximumWifis));

    // Posted before the flow lines are written, because the tag they print does not exist earlier.
    const int tag =
        post(request, PXRLocationRequest::kRequestTypeCode, kRequestTypeLocation, timeout, "unifiedQuery");
    if (!request.wirelessVUv.empty())
        PXR_LOG(kPVLogTypeDefault,
                "@PxrFlow, request, tag, %{public}d, wifi, %{public}lu, surrounding, %{public}lu", tag,
                (unsigned long)request.wirelessVUv.size(), (unsigned long)*request.numberOfSurroundingWifis);
    if (!request.cellTowers.empty() || !request.lteCellTowers.empty() || !request.cdmaCellTowers.empty())
        PXR_LOG(kPVLogTypeDefault,
                "@PxrFlow, request, tag, %{public}d, cell, gsm, %{public}lu, lte, %{public}lu, cdma, "
                "%{public}lu, "
                "surrounding, %{public}lu",
                tag, (unsigned long)request.cellTowers.size(), (unsigned long)request.lteCellTowers.size(),
                (unsigned long)request.cdmaCellTowers.size(),
                (unsigned long)(request.numberOfSurroundingCells.value_or(0) +
                                request.numberOfSurroundingLteCells.value_or(0) +
                                request.numberOfSurroundingCdmaCells.value_or(0)));
    return tag;
}

// Asks by position instead of by cells and access points. The reply comes back as a nearby
// response, and a failure goes to the nearby error callback.
int QJNetworkLocationRequesterPXR::queryLocation(const QJDaemonLocation& location, int timeout) {
    const double latitude = location.coordinate.latitude, longitude = location.coordinate.longitude;
    // Coordinates are private: the legacy lines show them only where the unified log would.
    QJ_LEGACY_DEFAULT("query: queryLocation, location, %{private}14.8lf, %{private}14.8lf, timeout, %d",
                      latitude, longitude, timeout);
    PXRNearbyRequest request;
    // The request carries coordinates in the protocol's scaled form; replies are turned back into
    // degrees by the inverse conversion in fill.
    request.latitude = PXRCoordinateFromDegrees(latitude);
    request.longitude = PXRCoordinateFromDegrees(longitude);
    // Cell towers are not requested here, though the reply path would convert any that came along.
    request.needCellsTowers = false;
    request.numberOfSurroundingWifis = -1;
    const int tag =
        post(request, PXRNearbyRequest::kRequestTypeCode, kRequestTypeNearby, timeout, "queryLocation");
    const int32_t reach = reachability();
    QJ_LEGACY_DEFAULT(
        "query: queryLocation, tag, %d, location, %{private}14.8lf, %{private}14.8lf, timeout, %d, "
        "payload, %lu, reachability, %d",
        tag, latitude, longitude, timeout, (unsigned long)request.encoded().size(), reach);
    PXR_LOG(kPVLogTypeDefault,
            "@PxrFlow, request, tag, %{public}d, location, %{private}0.2lf, %{private}0.2lf, server, "
            "%{private}s, "
            "override, %{public}d, reach, %{public}d, watch, %{public}d",
            tag, latitude, longitude, currentServerURL().c_str(), int(fServerOverridden), reach,
            int(QJPlatformInfo::isWatch()));
    return tag;
}

// The common path of both query methods: makes a requester for one message, labels it, starts it
// and registers it with the delegate. The returned tag is the value before the increment, so
// successive queries get successive tags.
int QJNetworkLocationRequesterPXR::post(const PB::Base& message, int typeCode, int32_t requestType,
                                        int timeout, const char* method) {
    const std::string url = currentServerURL();
    // The requester needs a dispatch queue for its work, so the universe must be present and its
    // silo must be a dispatch silo. There is no fallback as in reachability().
    auto silo = std::dynamic_pointer_cast<QJDispatchSilo>(fUniverse->silo());
    PV_ASSERT_MSG(silo, "the requester's silo runs on a dispatch queue");
    auto requester = std::make_shared<QJPXRRequester>(url, fDelegate, silo->queue());
    const int32_t reach = reachability();
    const int tag = fNextTag++;
    // Set before start(), because the delegate reads them back from the requester: type and tag to
    // address the listener's callbacks, the timestamp to work out the round trip.
    requester->tag = tag;
    requester->type = requestType;
    requester->timestamp = PVAbsoluteTimeGetCurrent();
    requester->setTimeoutInterval(fTimeout);
    requester->setHTTPRequestHeaders({{"Connection", "close"}});
    if (requestType == kRequestTypeLocation)
        PXR_LOG(
            kPVLogTypeDefault,
            "@PxrFlow, server, %{private}s, tag, %{public}d, override, %{public}d, reach, %{public}d, watch, "
            "%{public}d",
            url.c_str(), tag, int(fServerOverridden), reach, int(QJPlatformInfo::isWatch()));
    // Creates the empty message that a reply is decoded into, a nearby response for a nearby
    // request and a location response otherwise. requesterDidReceiveResponse tells the two apart
    // by their class, so a further request kind needs a branch in both places.
    requester->addRequest(typeCode, message, [typeCode]() -> std::unique_ptr<PB::Base> {
        if (typeCode == PXRNearbyRequest::kRequestTypeCode)
            return std::make_unique<PXRNearbyResponse>();
        return std::make_unique<PXRLocationResponse>();
    });
    if (!fRequestLog.empty())
        requester->setRequestLogPath(fRequestLog);
    if (!fResponseLog.empty())
        requester->setResponseLogPath(fResponseLog);
    if (!fTrustedCertificates.empty())
        requester->setTrustedCertificatesFile(fTrustedCertificates);
    // Replaces the default set above only when the caller gives a timeout: with fTimeout at 30, a
    // timeout of -1 leaves 30, 5 gives 5, and 0 is passed on as 0.
    if (timeout >= 0)
        requester->setTimeoutInterval(timeout);
    requester->start();
    // Without this entry outstanding() would refuse the query's callbacks and nothing would reach
    // the listener.
    fDelegate->addRequesterWithOutstandingRequest(requester);
    QJDebugBytes& counter = QJPxrTrafficCounter();
    counter.addRequests(1);
    counter.addBytesSent(int32_t(requester->uploadPayloadSize()));
    counter.log(method, reach);
    return tag;
}
