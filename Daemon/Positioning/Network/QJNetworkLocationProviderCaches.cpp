// The network location provider's cell caches: the eight managed tables, the lookups that reconcile a
// local and a server entry, the local stores, the best matches, the purges and clears, and the move of
// in-memory rows at the unlock.
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/Network/QJCellDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJManagedDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJNetworkLocationLog.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

namespace {

using namespace QJTelephonyService_Type;

// Compared with a strict less-than in lookups and stores alike: at 4999 m the server's position
// wins, at exactly 5000 m the local one stands.
constexpr double kNearEnough = 5000; // metres: a local entry this close to the server's gives way
// Three days (3 * 86400). It is applied where a family's ageRule is set, and only when a usable
// server entry exists to take over.
constexpr double kLocalEntryMaxAge =
    259200;                             // s: an older GSM/UMTS local entry gives way whatever the distance
constexpr double kDueForQuery = 3600;   // a pending entry this old is sent with the next query
// Replaces the accuracy the device measured. It is not negative, so a stored row passes usable()
// later.
constexpr double kLocalAccuracy = 5005; // m: the accuracy of a position stored from the device

std::string locationText(const QJDaemonLocation& location) {
    std::string out;
    QJDaemonLocationToString(out, location);
    return out;
}

// A negative accuracy marks a row that exists but holds no position; 0 still counts as a position.
// Lookups and stores both rely on this to tell a real position from an empty answer.
bool usable(const QJDaemonLocation& location) {
    return location.horizontalAccuracy >= 0;
}

// The CDMA lookups and stores in this file all key their rows by the record with the derived MCC.
// An access that skipped this step could miss rows the others wrote. It works on a copy because
// callers hold a const record.
CdmaCell derived(const CdmaCell& cell) {
    CdmaCell copy = cell;
    copy.applyDerivedMcc();
    return copy;
}

// A position seen on the device is kept for the cell itself, not for the channel it was seen on: the
// harvester hands over the cell as the cell monitor reported it, while the cell provider looks cells up
// reduced to their identity, as the server's answers are stored. A row keyed with the radio values would
// never be found, nor compared with the server's answer.
Cell withoutRadioValues(Cell cell) {
    cell.UARFCN = cell.PSC = cell.RSCP = cell.ECN0 = -1;
    return cell;
}
LteCell withoutRadioValues(LteCell cell) {
    cell.UARFCN = cell.PID = cell.BANDINFO = cell.RSCP = cell.ECN0 = -1;
    // The sector coordinates are cleared to 0.0 and not to -1, which would be a real coordinate.
    cell.sectorLatitude = cell.sectorLongitude = 0.0;
    return cell;
}
CdmaCell withoutRadioValues(CdmaCell cell) {
    // ZONEID is not a radio value and stays as it was; the best match widens it in a step of its
    // own.
    cell.BANDCLASS = cell.CHANNEL = cell.PNOFFSET = cell.RSCP = cell.ECN0 = -1;
    return cell;
}

} // namespace

// ---- the managed tables ----

template <class Database>
Database& QJNetworkLocationProvider::managed(std::unique_ptr<Database>& table, const char* name) {
    // The table is created by the first caller that needs it. The check has no lock of its own:
    // the lookups, stores and clears that get here already hold the provider's mutex.
    if (!table) {
        // The closure below keeps this raw pointer for as long as the table lives, so the external
        // part has to outlive the tables. The closure asks whether data is locked, hence the
        // negation of isDataAvailable().
        QJINetworkLocationProviderExternal* external = fExternal.get();
        table = std::make_unique<Database>(name, true,
                                           std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>(
                                               [external] { return !external->isDataAvailable(); }),
                                           std::string());
    }
    return *table;
}

// These accessors differ in the member they fill and the table name. The name is what separates a
// local table from its server table, so no two may share one.
QJNetworkLocationProvider::GsmDatabase& QJNetworkLocationProvider::localGsm() {
    return managed(fLocalGsm, "CellLocationLocal");
}
QJNetworkLocationProvider::GsmDatabase& QJNetworkLocationProvider::serverGsm() {
    return managed(fServerGsm, "CellLocation");
}
// TD-SCDMA uses the GSM database type because its records have the same fields. Its own names and
// members keep its rows apart from the GSM ones.
QJNetworkLocationProvider::GsmDatabase& QJNetworkLocationProvider::localScdma() {
    return managed(fLocalScdma, "ScdmaCellLocationLocal");
}
QJNetworkLocationProvider::GsmDatabase& QJNetworkLocationProvider::serverScdma() {
    return managed(fServerScdma, "ScdmaCellLocation");
}
QJNetworkLocationProvider::CdmaDatabase& QJNetworkLocationProvider::localCdma() {
    return managed(fLocalCdma, "CdmaCellLocationLocal");
}
QJNetworkLocationProvider::CdmaDatabase& QJNetworkLocationProvider::serverCdma() {
    return managed(fServerCdma, "CdmaCellLocation");
}
QJNetworkLocationProvider::LteDatabase& QJNetworkLocationProvider::localLte() {
    return managed(fLocalLte, "LteCellLocationLocal");
}
QJNetworkLocationProvider::LteDatabase& QJNetworkLocationProvider::serverLte() {
    return managed(fServerLte, "LteCellLocation");
}

// Skips tables that were not used yet instead of creating them. The tables have three different
// types, so the callable has to be generic.
template <class F> void QJNetworkLocationProvider::forEachExistingTable(F&& f) {
    if (fServerGsm)
        f(*fServerGsm);
    if (fLocalGsm)
        f(*fLocalGsm);
    if (fServerScdma)
        f(*fServerScdma);
    if (fLocalScdma)
        f(*fLocalScdma);
    if (fServerCdma)
        f(*fServerCdma);
    if (fLocalCdma)
        f(*fLocalCdma);
    if (fServerLte)
        f(*fServerLte);
    if (fLocalLte)
        f(*fLocalLte);
}

std::optional<QJDaemonLocation> QJNetworkLocationProvider::serverLocation(const Cell& cell) {
    MutexLock lock(mutex());
    Cell key = cell;
    // Server rows are looked up without channel and scrambling code, so a cell seen on one channel
    // still finds the row stored for the cell.
    key.UARFCN = key.PSC = -1;
    QJDaemonLocation location;
    // A row with a negative accuracy is returned too. A value here means that the server's table
    // has a row, not that a position is known.
    return serverGsm().database().getCellLocation(key, location) ? std::optional(location) : std::nullopt;
}
std::optional<QJDaemonLocation> QJNetworkLocationProvider::serverLocation(const LteCell& cell) {
    MutexLock lock(mutex());
    // The LTE cell is used as given, so the caller has to pass it without radio values if the row
    // was stored without them.
    QJDaemonLocation location;
    return serverLte().database().getCellLocation(cell, location) ? std::optional(location) : std::nullopt;
}
std::optional<QJDaemonLocation> QJNetworkLocationProvider::serverLocation(const CdmaCell& cell) {
    MutexLock lock(mutex());
    QJDaemonLocation location;
    return serverCdma().database().getCellLocation(derived(cell), location) ? std::optional(location)
                                                                            : std::nullopt;
}

std::optional<QJNetworkLocationProvider::StoredAccessPoint>
QJNetworkLocationProvider::storedAccessPoint(const QJMacAddress& address) {
    MutexLock lock(mutex());
    // The service looks up sets of addresses, so a set of one is passed and the answer is searched
    // for that address. An address it does not return gives nullopt.
    auto found = fWifis->findPxrLocationsOfMacAddresses({address}, PVAbsoluteTimeGetCurrent());
    auto it = found.find(address);
    if (it == found.end())
        return std::nullopt;
    StoredAccessPoint stored;
    const QJWifiAPLocation& ap = it->second;
    stored.accessPoint.address = address;
    stored.accessPoint.location.coordinate.latitude = ap.latitude();
    stored.accessPoint.location.coordinate.longitude = ap.longitude();
    stored.accessPoint.location.altitude = ap.altitude();
    stored.accessPoint.location.horizontalAccuracy = ap.horizontalAccuracy();
    stored.accessPoint.location.verticalAccuracy = ap.verticalAccuracy();
    // The timestamp is the time of the query that brought the access point, which tells how old
    // the stored answer is.
    stored.accessPoint.location.timestamp = ap.queryTime();
    stored.accessPoint.score = ap.rawScore();
    stored.accessPoint.channel = ap.channel();
    stored.accessPoint.reach = ap.reach();
    stored.accessPoint.infoMask = ap.infoMask();
    for (int32_t key : fWifis->fenceKeysOf(address))
        stored.fenceKeys.insert(key);
    return stored;
}

// ---- lookups ----

namespace {

// What differs between the families' lookups and stores: two rules and the log texts.
template <class Key> struct FamilyRules {
    // With this set, a far-off local entry still loses to the server once it is over three days
    // old. Without it, distance alone decides.
    bool ageRule;            // an old local entry gives way (GSM/UMTS, TD-SCDMA)
    bool logFoundInDatabase; // "found in DB" line (LTE, CDMA)
    void (*usingLocal)(const Key&, const QJDaemonLocation& local, const QJDaemonLocation& server,
                       double apart);
    void (*notStoring)(const Key&, const QJDaemonLocation& seen, const QJDaemonLocation& server,
                       double apart);
    // Called before the check of the location-services switch, so the line can appear although
    // nothing is stored. The distance is -1 when the server has no position.
    void (*storing)(const Key&, const QJDaemonLocation& seen, double apart);
    // A local entry without a usable server entry: whether the cell is asked for, and the line saying so.
    bool (*queryable)(const Key&);
    // The hooks are plain function pointers, so the lambdas that fill them must not capture
    // anything.
    void (*noRemote)(const Key&, bool queried);
    void (*found)(bool found, bool fromServer, const Key&, const QJDaemonLocation&);
};

// GSM and TD-SCDMA cells without a server entry are queried whatever their fields hold. That is
// also why gsmNoRemote can ignore its second argument.
bool always(const Cell&) {
    return true;
}
void gsmNoRemote(const Cell& c, bool) {
    QJ_LEGACY_DEBUG("CELL_LOC: cell, %{private}s, has local, but no remote - querying", c.toString().c_str());
}
template <class Key> void foundLine(bool found, bool fromServer, const Key& c, const QJDaemonLocation& l) {
    QJ_LEGACY_DEBUG("CELL_LOC: found, %d, server, %d, cell, %{private}s, location, %{private}s", int(found),
                    int(fromServer), c.toString().c_str(), locationText(l).c_str());
}

// Expands to four arguments, latitude and longitude of the first position and then of the second,
// to match the four placeholders in the formats. The unary plus passes a plain value in place of a
// reference to the record's field.
#define QJ_POSITIONS(a, b)                                                                                   \
    +(a).coordinate.latitude, +(a).coordinate.longitude, +(b).coordinate.latitude, +(b).coordinate.longitude

void gsmUsingLocal(const Cell& c, const QJDaemonLocation& l, const QJDaemonLocation& r, double apart) {
    QJ_LEGACY_DEBUG(
        "cell %{private}03d %{private}03d 0x%{private}x 0x%{private}x is local "
        "<%{private}+.8f,%{private}+.8f> remote <%{private}+.8f,%{private}+.8f> %.2fm apart - using "
        "local",
        c.MCC, c.MNC, c.LAC, c.CI, QJ_POSITIONS(l, r), apart);
}

// The initialisers follow the field order of FamilyRules. The first two are both bool, so swapping
// them would compile and silently change which local entries expire.
const FamilyRules<Cell> kGsmRules{
    true,
    false,
    gsmUsingLocal,
    [](const Cell& c, const QJDaemonLocation& l, const QJDaemonLocation& r, double apart) {
        QJ_LEGACY_DEBUG(
            "cell %{private}03d %{private}03d 0x%{private}x 0x%{private}x is local "
            "<%{private}+.8f,%{private}+.8f> remote <%{private}+.8f,%{private}+.8f> only %.2fm apart - "
            "not storing locally",
            c.MCC, c.MNC, c.LAC, c.CI, QJ_POSITIONS(l, r), apart);
    },
    [](const Cell& c, const QJDaemonLocation& l, double) {
        QJ_LEGACY_DEBUG("cell %{private}03d %{private}03d 0x%{private}x 0x%{private}x is local at "
                        "<%{private}+.8f,%{private}+.8f>",
                        c.MCC, c.MNC, c.LAC, c.CI, +l.coordinate.latitude, +l.coordinate.longitude);
    },
    always,
    gsmNoRemote,
    foundLine<Cell>};

// Shares the GSM texts for using the local entry and for a missing server entry, so those two log
// lines do not tell the families apart; the other three name scdma.
const FamilyRules<Cell> kScdmaRules{
    true,
    false,
    gsmUsingLocal,
    [](const Cell& c, const QJDaemonLocation& l, const QJDaemonLocation& r, double apart) {
        QJ_LEGACY_DEBUG(
            "scdma cell %{private}03d %{private}03d 0x%{private}x 0x%{private}x is local "
            "<%{private}+.8f,%{private}+.8f> remote <%{private}+.8f,%{private}+.8f> only %.2fm apart - "
            "not storing locally",
            c.MCC, c.MNC, c.LAC, c.CI, QJ_POSITIONS(l, r), apart);
    },
    [](const Cell& c, const QJDaemonLocation& l, double) {
        QJ_LEGACY_DEBUG("scdma cell %{private}03d %{private}03d 0x%{private}x 0x%{private}x is local at "
                        "<%{private}+.8f,%{private}+.8f>",
                        c.MCC, c.MNC, c.LAC, c.CI, +l.coordinate.latitude, +l.coordinate.longitude);
    },
    always,
    gsmNoRemote,
    [](bool found, bool fromServer, const Cell& c, const QJDaemonLocation& l) {
        QJ_LEGACY_DEBUG("CELL_LOC: scdma, found, %d, server, %d, cell, %{private}s, location, %{private}s",
                        int(found), int(fromServer), c.toString().c_str(), locationText(l).c_str());
    }};

// No age rule: an LTE local entry 5 km or more from the server's stays in use however old it is,
// until a purge by age or a clear removes it.
const FamilyRules<LteCell> kLteRules{
    false,
    true,
    [](const LteCell& c, const QJDaemonLocation& l, const QJDaemonLocation& r, double apart) {
        QJ_LEGACY_DEBUG("CELL_LOC: cell, [%{private}s], is local <%{private}+.8f,%{private}+.8f> remote "
                        "<%{private}+.8f,%{private}+.8f> %.2fm apart - using local",
                        c.toString().c_str(), QJ_POSITIONS(l, r), apart);
    },
    [](const LteCell& c, const QJDaemonLocation& l, const QJDaemonLocation&, double apart) {
        QJ_LEGACY_DEBUG("CELL_LOC: distance, %.1lf, not storing locally, %{private}s, location, %{private}s",
                        apart, c.toString().c_str(), locationText(l).c_str());
    },
    [](const LteCell& c, const QJDaemonLocation& l, double apart) {
        QJ_LEGACY_DEBUG(
            "CELL_LOC: distance, %.1lf, override local location, %{private}s, location, %{private}s", apart,
            c.toString().c_str(), locationText(l).c_str());
    },
    [](const LteCell&) { return true; },
    [](const LteCell& c, bool) {
        QJ_LEGACY_DEBUG("CELL_LOC: cell, %{private}s, has local, but no remote -  querying",
                        c.toString().c_str());
    },
    foundLine<LteCell>};

const FamilyRules<CdmaCell> kCdmaRules{
    false, true,
    [](const CdmaCell& c, const QJDaemonLocation& l, const QJDaemonLocation& r, double apart) {
        QJ_LEGACY_DEBUG(
            "CELL_LOC: cell %{private}03d %{private}03d 0%{private}03d %{private}03d %{private}03d is "
            "local <%{private}+.8f,%{private}+.8f> remote <%{private}+.8f,%{private}+.8f> %.2fm apart - "
            "using local",
            c.MCC, c.MNC, c.SID, c.NID, c.BSID, QJ_POSITIONS(l, r), apart);
    },
    [](const CdmaCell& c, const QJDaemonLocation& l, const QJDaemonLocation& r, double apart) {
        QJ_LEGACY_DEBUG("CELL_LOC: cell (%{private}s) is local <%{private}+.8f,%{private}+.8f> remote "
                        "<%{private}+.8f,%{private}+.8f> only %.2fm apart - not storing locally",
                        c.toString().c_str(), QJ_POSITIONS(l, r), apart);
    },
    [](const CdmaCell& c, const QJDaemonLocation& l, double) {
        QJ_LEGACY_DEBUG("CELL_LOC: cell (%{private}s) is local at <%{private}+.8f,%{private}+.8f>",
                        c.toString().c_str(), +l.coordinate.latitude, +l.coordinate.longitude);
    },
    // The server knows no cell of a given band class or channel.
    [](const CdmaCell& c) { return c.BANDCLASS < 0 && c.CHANNEL < 0; },
    [](const CdmaCell& c, bool queried) {
        // The flag is the result of the rule just above, which needs both fields negative. Band
        // class 1 with channel -1 fails it: the cell is answered from the local entry and not
        // added to the pending list.
        if (queried)
            QJ_LEGACY_DEBUG("CELL_LOC: cell, %{private}s, has local, but no remote -  pending query",
                            c.toString().c_str());
        else
            QJ_LEGACY_DEBUG("CELL_LOC: cell, %{private}s, has local, but no remote - not querying, server "
                            "doesn't server these",
                            c.toString().c_str());
    },
    foundLine<CdmaCell>};

#undef QJ_POSITIONS

} // namespace

// One lookup for every family: the local entry when it is usable and the server's is far from it (or
// missing), else the server's; a local entry without a server entry makes the cell due for a query. A
// usable local entry makes the local table the source, also when the server's position replaces it.
template <class Table, class Key, class Pending>
static bool reconcile(QJDistanceCalc& distance, Table& local, Table& server, Pending& pending,
                      const Key& cell, QJDaemonLocation& location, const FamilyRules<Key>& rules) {
    // Clears whatever the caller had in the record, so that a miss cannot pass off an old position
    // as a result.
    location = QJDaemonLocation{};
    bool fromServer = false;
    // The branches sit in a lambda called on the spot, so that every way out still reaches the one
    // log line below it.
    const bool found = [&] {
        QJDaemonLocation localEntry;
        // A local row with a negative accuracy is treated like a missing one, and the server's
        // table alone decides.
        if (local.getCellLocation(cell, localEntry) && usable(localEntry)) {
            if (rules.logFoundInDatabase)
                QJ_LEGACY_DEBUG(
                    "CELL_LOC: found in DB (%{private}s) loc (%{private}lf %{private}lf) acc (%lf)",
                    cell.toString().c_str(), +localEntry.coordinate.latitude,
                    +localEntry.coordinate.longitude, +localEntry.horizontalAccuracy);
            QJDaemonLocation serverEntry;
            if (server.getCellLocation(cell, serverEntry) && usable(serverEntry)) {
                const double apart = distance.calculateDistance(localEntry, serverEntry);
                // Take a local entry 7000 m from the server's. At 10 hours (36000 s) every family
                // keeps it. At 80 hours (288000 s, over 259200) GSM and TD-SCDMA drop it, while
                // LTE and CDMA still keep it.
                const bool old =
                    rules.ageRule && localEntry.timestamp < PVAbsoluteTimeGetCurrent() - kLocalEntryMaxAge;
                if (apart < kNearEnough || old) {
                    // Removing the row settles the matter for later lookups, which find no local
                    // entry and go to the server's table. This lookup still logs server 0, since
                    // fromServer stays false in this branch.
                    local.clearCellLocation(cell);
                    location = serverEntry;
                } else {
                    rules.usingLocal(cell, localEntry, serverEntry, apart);
                    location = localEntry;
                }
            } else {
                const bool queried = rules.queryable(cell);
                rules.noRemote(cell, queried);
                // The time is set back by the full waiting period, so the entry counts as due at
                // once: at 10000 s it is entered as 6400. An entry already in the list gets this
                // time too.
                if (queried)
                    pending[cell] = PVAbsoluteTimeGetCurrent() - kDueForQuery;
                location = localEntry;
            }
            return true;
        }
        // A server row with a negative accuracy returns false but leaves its fields in location,
        // so the caller has to go by the result and not by the record.
        if (server.getCellLocation(cell, location)) {
            fromServer = true;
            return usable(location);
        }
        location = QJDaemonLocation{};
        return false;
    }();
    rules.found(found, fromServer, cell, location);
    return found;
}

bool QJNetworkLocationProvider::getLocation_GSM(const Cell& cell, QJDaemonLocation& location) {
    MutexLock lock(mutex());
    return reconcile(fDistanceCalc, localGsm().database(), serverGsm().database(), fPendingGsm, cell,
                     location, kGsmRules);
}

bool QJNetworkLocationProvider::getLocation_SCDMA(const ScdmaCell& cell, QJDaemonLocation& location) {
    MutexLock lock(mutex());
    // Views the record as its GSM base so that the same template serves both. The tables and the
    // pending list are TD-SCDMA's own, so the families do not mix.
    return reconcile(fDistanceCalc, localScdma().database(), serverScdma().database(), fPendingScdma,
                     static_cast<const Cell&>(cell), location, kScdmaRules);
}

bool QJNetworkLocationProvider::getLocation_LTE(const LteCell& cell, QJDaemonLocation& location) {
    MutexLock lock(mutex());
    return reconcile(fDistanceCalc, localLte().database(), serverLte().database(), fPendingLte, cell,
                     location, kLteRules);
}

bool QJNetworkLocationProvider::getLocation_CDMA(const CdmaCell& cell, QJDaemonLocation& location) {
    MutexLock lock(mutex());
    // The derived record is used for the tables and also becomes the key in the pending list, so
    // that the later query asks for the same cell.
    return reconcile(fDistanceCalc, localCdma().database(), serverCdma().database(), fPendingCdma,
                     derived(cell), location, kCdmaRules);
}

bool QJNetworkLocationProvider::getLocation_CELL(const QJCell& cell, QJDaemonLocation& location) {
    // An invalid cell leaves location untouched, unlike the family lookups, which reset it first.
    // No lock is taken here, because each family lookup takes its own.
    if (!cell.isValid())
        return false;
    if (cell.isGsm())
        return getLocation_GSM(cell.gsmCell(), location);
    if (cell.isCdma())
        return getLocation_CDMA(cell.cdmaCell(), location);
    if (cell.isLte())
        return getLocation_LTE(cell.lteCell(), location);
    if (cell.isScdma())
        return getLocation_SCDMA(cell.scdmaCell(), location);
    // Reached by a valid cell that belongs to none of the four families. The record is cleared so
    // that it holds no stale position.
    location = QJDaemonLocation{};
    QJ_LEGACY_FAULT("CELL_LOC: failed get location for, %{private}s", cell.toString().c_str());
    return false;
}

// ---- stores of positions seen on the device ----

template <class Table, class Key>
static bool storeLocal(QJDistanceCalc& distance, Table& local, Table& server, const Key& cell,
                       const QJDaemonLocation& location, bool servicesEnabled,
                       const FamilyRules<Key>& rules) {
    // A negative server entry is kept as read: its other fields go into the local entry below.
    QJDaemonLocation entry;
    // Decides between two cases: the server has a position to compare with, or the sighting stands
    // alone. A row without a usable position falls under the second.
    const bool known = server.getCellLocation(cell, entry) && usable(entry);
    const double apart = known ? distance.calculateDistance(location, entry) : -1;
    if (known && apart < kNearEnough) {
        // The sighting agrees with the server, so a local entry is not needed, and an earlier one
        // that said otherwise goes. This happens before the switch is checked, so it also applies
        // with location services off.
        local.clearCellLocation(cell);
        rules.notStoring(cell, location, entry, apart);
        return true;
    }
    rules.storing(cell, location, apart);
    if (!servicesEnabled) {
        QJ_LEGACY_DEBUG("#Warning Location Services disabled, not storing location entry");
        // Not storing with the switch off counts as success. The method returns false only when
        // the table itself fails to store the row.
        return true;
    }
    // Altitude, speed, course and confidence stay the server entry's, negative or not (without a row,
    // the default record's).
    entry.coordinate = location.coordinate;
    entry.referenceFrame = location.referenceFrame;
    entry.timestamp = location.timestamp;
    // Set to a fixed value whatever the device measured. It also overwrites a negative accuracy
    // taken from the server's row; left in place, that would make reconcile pass over the new
    // entry.
    entry.horizontalAccuracy = kLocalAccuracy;
    return local.setLocation(cell, entry);
}

bool QJNetworkLocationProvider::setLocation_GSM(const Cell& cell, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    // Radio values are stripped for the local and the server table alike, so the comparison and
    // the store use one key. A services state other than 1 counts as off.
    return storeLocal(fDistanceCalc, localGsm().database(), serverGsm().database(), withoutRadioValues(cell),
                      location, fExternal->getLocationServicesEnabled() == 1, kGsmRules);
}
bool QJNetworkLocationProvider::setLocation_SCDMA(const ScdmaCell& cell, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    return storeLocal(fDistanceCalc, localScdma().database(), serverScdma().database(),
                      withoutRadioValues(static_cast<const Cell&>(cell)), location,
                      fExternal->getLocationServicesEnabled() == 1, kScdmaRules);
}
bool QJNetworkLocationProvider::setLocation_CDMA(const CdmaCell& cell, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    // The MCC is derived on the full record first and the radio values are stripped afterwards,
    // which gives the key that lookups by cell identity use.
    return storeLocal(fDistanceCalc, localCdma().database(), serverCdma().database(),
                      withoutRadioValues(derived(cell)), location,
                      fExternal->getLocationServicesEnabled() == 1, kCdmaRules);
}
bool QJNetworkLocationProvider::setLocation_LTE(const LteCell& cell, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    return storeLocal(fDistanceCalc, localLte().database(), serverLte().database(), withoutRadioValues(cell),
                      location, fExternal->getLocationServicesEnabled() == 1, kLteRules);
}

// ---- best matches ----

namespace {

using Level = QJNetworkLocationProvider::BestMatchLevel;

// One step of a best match: the identifiers it sets to -1 (cumulatively; the original record for those
// a step puts back), the level of a hit and its name in the log line.
template <class Record> struct MatchStep {
    // The steps of one match share the working record, so what one step sets to -1 stays so in the
    // next unless it is copied back from the original.
    void (*widen)(Record& working, const Record& original);
    Level level;
    const char* name;
};

// GSM/UMTS and TD-SCDMA records have the same fields.
template <class Record>
constexpr MatchStep<Record> kGsmSteps[] = {
    {[](Record&, const Record&) {}, Level::kBestMatchExact, "full match 0"},
    {[](Record& c, const Record&) { c.UARFCN = c.PSC = -1; }, Level::kBestMatchExact, "match 1"},
    {[](Record& c, const Record&) { c.CI = -1; }, Level::kBestMatchStrong, "match 2"},
    {[](Record& c, const Record&) { c.LAC = -1; }, Level::kBestMatchWeak, "match 3"},
    {[](Record& c, const Record&) { c.MNC = -1; }, Level::kBestMatchWeak, "match 4"},
};
// Ordered from narrow to wide. A cell with MNC 2, TAC 30 and CI 400 is tried in full, then without
// its radio values, then as any cell of TAC 30 (strong), then any cell of MNC 2 (weak), and last
// by country alone (weak).
constexpr MatchStep<LteCell> kLteSteps[] = {
    {[](LteCell&, const LteCell&) {}, Level::kBestMatchExact, "full match 0"},
    {[](LteCell& c, const LteCell&) { c.UARFCN = c.PID = -1; }, Level::kBestMatchExact, "match 1"},
    {[](LteCell& c, const LteCell&) { c.CI = -1; }, Level::kBestMatchStrong, "match 2"},
    {[](LteCell& c, const LteCell&) { c.TAC = -1; }, Level::kBestMatchWeak, "match 3"},
    {[](LteCell& c, const LteCell&) { c.MNC = -1; }, Level::kBestMatchWeak, "match 4"},
};
// For SID 10, NID 20, BSID 30, ZONEID 4, match 4.1 accepts any zone. Match 4.2 puts zone 4 back
// and accepts any BSID, which is why the step needs the original. The last three drop zone, NID
// and SID in turn. No step here gives the strong level, and the names in the log do not follow the
// order.
constexpr MatchStep<CdmaCell> kCdmaSteps[] = {
    {[](CdmaCell&, const CdmaCell&) {}, Level::kBestMatchExact, "match 8"},
    {[](CdmaCell& c, const CdmaCell&) { c.BANDCLASS = c.CHANNEL = -1; }, Level::kBestMatchExact, "match 5.1"},
    {[](CdmaCell& c, const CdmaCell&) { c.PNOFFSET = -1; }, Level::kBestMatchExact, "match 7"},
    {[](CdmaCell& c, const CdmaCell&) { c.ZONEID = -1; }, Level::kBestMatchExact, "match 4.1"},
    {[](CdmaCell& c, const CdmaCell& r) { c.ZONEID = r.ZONEID, c.BSID = -1; }, Level::kBestMatchWeak,
     "match 4.2"},
    {[](CdmaCell& c, const CdmaCell&) { c.ZONEID = -1; }, Level::kBestMatchWeak, "match 3"},
    {[](CdmaCell& c, const CdmaCell&) { c.NID = -1; }, Level::kBestMatchWeak, "match 2"},
    {[](CdmaCell& c, const CdmaCell&) { c.SID = -1; }, Level::kBestMatchWeak, "match 1"},
};

// The first step whose widened record the lookup finds; family null: the CDMA form of the log line.
template <class Record, size_t N, class Lookup>
Level firstMatch(Record& working, const Record& original, const MatchStep<Record> (&steps)[N],
                 Lookup&& lookup, QJDaemonLocation& location, const char* family) {
    // The first hit wins, so the order of the array is the order of preference. A wider step runs
    // only when all narrower ones have missed.
    for (const MatchStep<Record>& step : steps) {
        step.widen(working, original);
        // Each lookup resets the location before it searches, so a failed step leaves nothing that
        // could mix with a later hit. It also applies the local and server rules, so a step can
        // remove a local entry or make a cell due for a query.
        if (!lookup(working, location))
            continue;
        if (family)
            QJ_LEGACY_DEBUG("CELL_LOC: %{public}s %{public}s, %{private}s, %{private}s", family, step.name,
                            working.toString().c_str(), locationText(location).c_str());
        else
            QJ_LEGACY_DEBUG("CELL_LOC: %{public}s (%{private}s)", step.name, working.toString().c_str());
        return step.level;
    }
    return Level::kBestMatchNone;
}

} // namespace

QJNetworkLocationProvider::BestMatchLevel
QJNetworkLocationProvider::getBestMatchLocation_GSM(const Cell& cell, QJDaemonLocation& location) {
    // The working copy is widened step by step, while the cell as given is kept for the log line.
    Cell w = cell;
    const Level level = firstMatch(
        w, cell, kGsmSteps<Cell>,
        [this](const Cell& c, QJDaemonLocation& l) { return getLocation_GSM(c, l); }, location, "GSM");
    if (level == kBestMatchNone)
        QJ_LEGACY_DEBUG("CELL_LOC: GSM NO MATCH, %{private}s", cell.toString().c_str());
    return level;
}

QJNetworkLocationProvider::BestMatchLevel
QJNetworkLocationProvider::getBestMatchLocation_SCDMA(const ScdmaCell& cell, QJDaemonLocation& location) {
    ScdmaCell w = cell;
    // The whole TD-SCDMA record goes through the steps and becomes its GSM base only inside
    // getLocation_SCDMA.
    const Level level = firstMatch(
        w, cell, kGsmSteps<ScdmaCell>,
        [this](const ScdmaCell& c, QJDaemonLocation& l) { return getLocation_SCDMA(c, l); }, location,
        "SCDMA");
    if (level == kBestMatchNone)
        QJ_LEGACY_DEBUG("CELL_LOC: SCDMA NO MATCH, %{private}s", cell.toString().c_str());
    return level;
}

QJNetworkLocationProvider::BestMatchLevel
QJNetworkLocationProvider::getBestMatchLocation_LTE(const LteCell& cell, QJDaemonLocation& location) {
    LteCell w = cell;
    const Level level = firstMatch(
        w, cell, kLteSteps, [this](const LteCell& c, QJDaemonLocation& l) { return getLocation_LTE(c, l); },
        location, "LTE");
    if (level == kBestMatchNone)
        QJ_LEGACY_DEBUG("#Warning CELL_LOC: LTE NO MATCH, %{private}s", cell.toString().c_str());
    return level;
}

QJNetworkLocationProvider::BestMatchLevel
QJNetworkLocationProvider::getBestMatchLocation_CDMA(const CdmaCell& cell, QJDaemonLocation& location) {
    // Derived before the steps take any identifier away. The original is copied after that, so
    // that what a step restores belongs to the same derived record.
    CdmaCell w = derived(cell);
    const CdmaCell original = w;
    const Level level = firstMatch(
        w, original, kCdmaSteps,
        [this](const CdmaCell& c, QJDaemonLocation& l) { return getLocation_CDMA(c, l); }, location, nullptr);
    if (level != kBestMatchNone)
        return level;
    // Taken here for the flag read next. The steps above lock for themselves on each lookup.
    MutexLock lock(mutex());
    if (!fIsUseEVDOTransmittedLocations) {
        QJ_LEGACY_DEBUG("CELL_LOC: avoid using transmitted locations");
    } else if (usable(cell.sectorLocation)) {
        // Last resort when no table knows the cell: the position the cell itself transmits. Its
        // coordinate is used with a fixed accuracy of 49999 m and the present time, and its own
        // accuracy serves only for the check above. The result is typed as an area and rated weak.
        location.coordinate = cell.sectorLocation.coordinate;
        location.horizontalAccuracy = 49999;
        location.timestamp = PVAbsoluteTimeGetCurrent();
        location.confidence = 60;
        location.type = kQJLocationTypeLAC;
        location.referenceFrame = kQJLocationReferenceFrameWGS84;
        QJ_LEGACY_DEBUG("CELL_LOC: match sector location, %{private}s, location, %{private}s",
                        cell.toString().c_str(), locationText(location).c_str());
        return kBestMatchWeak;
    }
    QJ_LEGACY_DEBUG("CELL_LOC: NO MATCH (%{private}s)", w.toString().c_str());
    return kBestMatchNone;
}

QJNetworkLocationProvider::BestMatchLevel
QJNetworkLocationProvider::getBestMatchLocation(const QJCell& cell, QJDaemonLocation& location) {
    // Held over all steps so that the tables cannot change between two of them. The lookups inside
    // lock the same mutex again, so it has to be recursive.
    MutexLock lock(mutex());
    location = QJDaemonLocation{};
    BestMatchLevel level = kBestMatchNone;
    // An invalid cell, or one of no known family, ends with kBestMatchNone and the default
    // location; the summary line is logged either way.
    if (cell.isValid()) {
        if (cell.isGsm())
            level = getBestMatchLocation_GSM(cell.gsmCell(), location);
        else if (cell.isCdma())
            level = getBestMatchLocation_CDMA(cell.cdmaCell(), location);
        else if (cell.isLte())
            level = getBestMatchLocation_LTE(cell.lteCell(), location);
        else if (cell.isScdma())
            level = getBestMatchLocation_SCDMA(cell.scdmaCell(), location);
    }
    QJ_LEGACY_DEFAULT("CELL_LOC: best match cell, %{private}s, bestMatch, %d", cell.toString().c_str(),
                      int(level));
    return level;
}

// ---- purges, clears and the unlock ----

void QJNetworkLocationProvider::clearPxrDatabaseEntries() {
    MutexLock lock(mutex());
    // Lives to the end of the method, so it spans the clears of all the tables and lists.
    PVTransaction transaction("clearPxrDatabaseEntries");
    const auto providers = QJPlatformInfo::getProviders();
    // The accessors create a table when needed, so one that was not used yet in this process is
    // cleared as well. The provider mask keeps tables from being created for families the platform
    // does not have.
    if (providers & QJPlatformInfo::kProviderCellGsm)
        serverGsm().clearAllLocations(), localGsm().clearAllLocations();
    if (providers & QJPlatformInfo::kProviderCellScdma)
        serverScdma().clearAllLocations(), localScdma().clearAllLocations();
    if (providers & QJPlatformInfo::kProviderCellCdma)
        serverCdma().clearAllLocations(), localCdma().clearAllLocations();
    if (providers & QJPlatformInfo::kProviderCellLte)
        serverLte().clearAllLocations(), localLte().clearAllLocations();
    fWifis->clearPxrDatabase();
    // Cells and access points waiting for a query go too, for all families whatever the mask, so
    // that nothing seen before the clear is asked for after it.
    fPendingGsm.clear(), fPendingScdma.clear(), fPendingCdma.clear(), fPendingLte.clear(),
        fPendingWifis.clear();
}

// Ages one pending list: an entry goes once it was sent at least age seconds from now, either way.
template <typename Pending> static void cleanPendingListByAge(Pending& pending, double age, double now) {
    for (auto it = pending.begin(); it != pending.end();) {
        // The absolute value also catches times in the future, as after the clock was set back.
        // With age 3600 and now 10000, an entry of 6400 goes, one of 6500 stays, and one of 14000
        // goes. An entry reconcile has just made due is already 3600 s old and goes at any
        // threshold up to that.
        const double entryAge = std::fabs(now - it->second);
        QJ_LEGACY_DEBUG("NETWORK: cleaning, curEntryAge, %.1lf, ageThreshold, %.1lf", entryAge, age);
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        it = entryAge >= age ? pending.erase(it) : std::next(it);
    }
}

void QJNetworkLocationProvider::clearDatabaseEntriesByAge(double age) {
    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT("Purging entries older than %.2fs.", age);
    const auto providers = QJPlatformInfo::getProviders();
    if (providers & QJPlatformInfo::kProviderCellGsm)
        serverGsm().database().clearLocationsOlderThan(age),
            localGsm().database().clearLocationsOlderThan(age);
    if (providers & QJPlatformInfo::kProviderCellScdma)
        serverScdma().database().clearLocationsOlderThan(age),
            localScdma().database().clearLocationsOlderThan(age);
    if (providers & QJPlatformInfo::kProviderCellCdma)
        serverCdma().database().clearLocationsOlderThan(age),
            localCdma().database().clearLocationsOlderThan(age);
    if (providers & QJPlatformInfo::kProviderCellLte)
        serverLte().database().clearLocationsOlderThan(age),
            localLte().database().clearLocationsOlderThan(age);
    fWifis->clearPxrDatabaseEntriesOlderThan(age);
    // Read once, so that all five lists are measured against the same moment.
    const double now = PVAbsoluteTimeGetCurrent();
    cleanPendingListByAge(fPendingGsm, age, now), cleanPendingListByAge(fPendingScdma, age, now);
    cleanPendingListByAge(fPendingCdma, age, now), cleanPendingListByAge(fPendingLte, age, now);
    cleanPendingListByAge(fPendingWifis, age, now);
}

void QJNetworkLocationProvider::handleDataProtectionStatusChanged(int32_t availability) {
    MutexLock lock(mutex());
    // Only 1 means that the data can be read. Any other value, including one not known here,
    // counts as protected.
    fDataProtectionEnabled = availability != 1;
    QJ_LEGACY_DEFAULT("Data protection is now %{public}s", fDataProtectionEnabled ? "enabled" : "disabled");
    // Locking needs no work here; the rest of the method is for the unlock.
    if (fDataProtectionEnabled)
        return;
    fWifis->migratePxrDatabase();
    // Tables that were not created yet are left out, as they hold no rows in memory that would
    // have to move.
    forEachExistingTable([](auto& table) { table.onDataAvailable(); });
    // Comes last, after the access-point store and the cell tables have dealt with their own rows.
    removeLockCache();
}

void QJNetworkLocationProvider::removeLockCache() {
    // An unlock can happen many times while the provider lives; the files are dealt with at the
    // first one.
    if (fLockCacheRemoved)
        return;
    std::string base = QJDaemonCache::instance()->getPath();
    // Adds the separator only where it is missing: /a/b and /a/b/ both give
    // /a/b/lockCache_encryptedA.db.
    if (base.empty() || base.back() != '/')
        base += '/';
    base += "lockCache_encryptedA.db";
    // SQLite keeps its journal, shared-memory and write-ahead files beside the database under
    // these suffixes. They go together with it, so that no leftover log can be applied to a later
    // database of the same name.
    for (const char* suffix : {"", "-journal", "-shm", "-wal"})
        QJCommonDeleteFileIfExists((base + suffix).c_str());
    fLockCacheRemoved = true;
}

void QJNetworkLocationProvider::onLocationServicesStatus(int32_t state) {
    MutexLock lock(mutex());
    // Location services are on, so the caches stay. Every other state clears them, in keeping with
    // the stores, which accept positions only in state 1.
    if (state == 1)
        return;
    QJ_LEGACY_DEFAULT("#Warning Location Services disabled, clearing all local cache");
    clearPxrDatabaseEntries();
}

void QJNetworkLocationProvider::onLocationServicesReset() {
    MutexLock lock(mutex());
    QJ_LEGACY_DEFAULT("#Warning Location Services reset, clearing all local cache");
    // Clears without asking for the state of the switch. The call locks the mutex a second time,
    // which again relies on its being recursive.
    clearPxrDatabaseEntries();
}
