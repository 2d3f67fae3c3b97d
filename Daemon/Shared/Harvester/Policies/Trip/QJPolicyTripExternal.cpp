/*
 * Answers the trip policy's questions by asking other services through their proxies and by
 * reading one daemon setting. The proxy is looked up on each call, and a missing service leaves
 * the caller's data as it was. The client keys are turned into JSON text before they are stored,
 * so a failed conversion keeps the earlier text.
 */
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTripExternal.h"

#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/Harvester/QJHarvesterLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVError.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

QJPolicyTripExternal::QJPolicyTripExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

bool QJPolicyTripExternal::prettyJsonArray(const std::vector<std::string>& keys, std::string& out, std::string& error) {
    std::string text = "[";
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string element;
        PVError e;
        // The JSON writer does the quoting and escaping, so a quote inside a key cannot break the
        // array.
        if (!PVJSONWrite(PVString::create(keys[i]), element, &e)) {
            error = "key " + std::to_string(i) + " is not writable";
            return false;
        }
        text += i == 0 ? "\n  " : ",\n  ";
        text += element;
    }
    // An empty list stays on one line as "[]"; otherwise the closing bracket gets its own line.
    text += keys.empty() ? "]" : "\n]";
    // Set only on success: a failure part way through leaves out untouched.
    out = std::move(text);
    return true;
}

void QJPolicyTripExternal::applyBundleId(QJTracksHarvestDataType::HarvestData& data) {
    auto manager = fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
    if (!manager)
        return;
    if (PVStringRef key = manager->syncgetNonSystemLocationClientKey())
        data.bundleId = key->str();
    PVArrayRef keys = manager->syncgetLocationClientKeys();
    if (!keys || keys->count() == 0)
        return;
    std::vector<std::string> names;
    for (size_t i = 0; i < keys->count(); ++i) {
        // Entries that are not strings are skipped, so the array can be shorter than the list
        // received.
        if (auto name = PVCast<PVString>(keys->valueAt(i)))
            names.push_back(name->str());
    }
    std::string text, error;
    if (prettyJsonArray(names, text, error))
        data.bundleIds = std::move(text);
    else
        PVLOG_DEFAULT(QJHarvesterLog(), "#warning: error serializing json data, error, %{public}s",
                      error.c_str());
}

bool QJPolicyTripExternal::getServingCells(std::vector<QJCell>& cells, bool addNeighborCells) {
    auto telephony = fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
    if (!telephony)
        return false;
    QJTelephonyCellsResult result = telephony->syncgetServingCellsAddNeighborCells(addNeighborCells);
    // A failed query leaves the caller's cells alone; the returned flag must be checked before
    // they are used.
    if (result.ok)
        cells = std::move(result.cells);
    return result.ok;
}

bool QJPolicyTripExternal::getMaxTripDuration(double& out) {
    return QJDaemonSettings::instance()->getExact("MaxTripDuration", out);
}
