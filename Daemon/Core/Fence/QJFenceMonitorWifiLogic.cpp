/*
 * Turns the watched regions into two access-point lists, one for entry and one for exit, that
 * share a budget. Regions that are close and alike are merged and finalized first, because the
 * calculators read the centre and radius that finalizing sets. One calculator per merged region
 * then picks candidates, and the group selection weighs them against each other within the budget.
 * The selected maps are written out exit first, so entry gets a turn only if the exit walk ends
 * below the limit. No state is kept between calls: input and results pass through the arguments
 * and the download callback.
 */
#include "Daemon/Core/Fence/QJFenceMonitorWifiLogic.h"

#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Platform/Log/PVAssert.h"

#include <list>

namespace QJFenceMonitorWifiLogic {

namespace {
// Only the address and the channel come from the stored location; signal strength and mode are set
// to -1, as no scan reading stands behind this entry.
AccessPoint accessPointOf(const QJWifiAPLocation& location) {
    AccessPoint ap;
    ap.fMac = location.macAddress();
    ap.fRssi = -1;
    ap.fMode = -1;
    ap.fChannel = location.channel();
    return ap;
}
// The shift brings the first octet of the 48-bit address down, and bit 0x02 of that octet marks a
// locally administered address: 02:00:00:00:00:01 gives 0x02 and true, 04:00:00:00:00:01 gives
// 0x04 and false.
bool isLocallyAdministered(const QJMacAddress& mac) {
    return (mac.toUInt64() >> 40) & 0x02;
}
} // namespace

void calculateVUvForFences(QJIFenceAccessPoints& service,
                           const std::map<QJFenceManager_Type::Fence, bool>& fences,
                           const QJWifiService_Type::AssociationState& association,
                           const QJDaemonLocation& location, std::vector<AccessPoint>& entryVUv,
                           std::vector<AccessPoint>& exitVUv, const std::vector<AccessPoint>& visible,
                           int budget, bool& continuous,
                           const std::function<void(const QJFenceManager_Type::Fence&)>& requestDownload) {
    continuous = false;
    entryVUv.clear();
    std::list<QJFenceManager_Type::CombinedFence> combined;
    // The map holds true for entry while the combined list wants true for exit, hence the
    // negation. A region joins the first group that fits, so the map's order can decide the
    // grouping.
    for (const auto& [fence, forEntry] : fences)
        QJWifiFenceCalculator::addFenceToCombinedList(combined, fence, !forEntry);
    QJWifiFenceCalculator::finalizeCombinedFencesList(combined);
    QJ_FENCE_DEBUG("Fence: combined fences, %{public}lu, fences to, %{public}lu, fences",
                   (unsigned long)fences.size(), (unsigned long)combined.size());

    std::vector<QJWifiFenceCalculator> calculators;
    bool anyExit = false;
    for (const QJFenceManager_Type::CombinedFence& group : combined) {
        PV_ASSERT_MSG(group.hasFenceKey(), "Fence: combined, no key");
        // A filter of 0 and a set size of -1 ask for nothing special: the constructor fills both
        // in from the settings.
        QJWifiFenceCalculator calculator(0, -1);
        if (calculator.calculate(service, group, group.isExit, false)) {
            QJ_FENCE_DEFAULT(
                "Fence: Calculator for %{public}s/%{private}s returned %{public}ld desired VUv for "
                "%{private}s",
                group.bundleId.c_str(), group.identifier.c_str(), long(calculator.fChosenVUv.size()),
                group.isExit ? "exit" : "entry");
            anyExit = anyExit || group.isExit;
            calculators.push_back(std::move(calculator));
        } else {
            // A group without a usable radius gets no calculator, so it takes no part in the
            // selection below or in the download requests at the end.
            QJ_FENCE_ERROR("Fence: Failed to calculate fence %{private}s", group.description().c_str());
            for (const QJFenceManager_Type::Fence& member : group.fences)
                QJ_FENCE_DEFAULT("#Warning Fence: combined fence, %{private}s", member.description().c_str());
        }
    }

    // The associated access point is handed to the selection only if a calculated group is watched
    // for exit and its channel is positive; otherwise the optional stays empty.
    std::optional<AccessPoint> associated;
    if (association && anyExit && association->channel() > 0) {
        QJ_FENCE_DEFAULT("Fence: Using associated AP %{private}s, channel %{private}d for exit",
                         association->mac().toString().c_str(), association->channel());
        associated = *association;
    }
    QJWifiFenceCalculator::sortCalculatorGroup(location, calculators);
    QJWifiFenceCalculator::APMap entry, exit;
    // A negative budget becomes 0 here; cast directly, it would wrap to a huge unsigned limit.
    const uint32_t limit = budget > 0 ? uint32_t(budget) : 0;
    const bool isOK = QJWifiFenceCalculator::calculateGroup(service, calculators, limit, visible, associated,
                                                            entry, exit, location, 0.97);
    continuous = !isOK;
    if (!isOK)
        QJ_FENCE_DEFAULT(
            "#Warning Fence: Continuous monitoring is needed in order to supported the monitored fences");

    // Counts the exit entries looked at, not those added: a skipped locally administered address
    // uses up a place too. With a limit of 3 and one such address among the first three, two are
    // added.
    size_t walked = 0;
    for (const auto& [mac, ap] : exit) {
        if (walked >= limit)
            break;
        ++walked;
        const bool local = isLocallyAdministered(mac);
        QJ_FENCE_DEBUG(
            "Fence: WifiFenceCalculator: Adding exit AP, mac, %{private}s, hAcc, %{private}.2lf, channel, "
            "%{private}d, location, %{private}12.8lf, %{private}12.8lf, isLocallyAdministered, %{private}d",
            mac.toString().c_str(), ap.horizontalAccuracy(), ap.channel(), ap.latitude(), ap.longitude(),
            local);
        if (local) {
            QJ_FENCE_DEFAULT(
                "#Warning Fence: WifiFenceCalculator: ignoring locally administered AP, %{private}s",
                mac.toString().c_str());
            continue;
        }
        exitVUv.push_back(accessPointOf(ap));
    }
    // Entry access points follow only when the exit map ran out before the limit. Unlike the exit
    // entries, they must be on a 2 GHz channel.
    if (walked < limit) {
        for (const auto& [mac, ap] : entry) {
            if (QJWifiService_Type::is2GhzChannel(ap.channel())) {
                QJ_FENCE_DEBUG(
                    "Fence: WifiFenceCalculator: Adding entry AP, mac, %{private}s, hAcc, %{private}.2lf, "
                    "channel, %{private}d, location, %{private}12.8lf, %{private}12.8lf",
                    mac.toString().c_str(), ap.horizontalAccuracy(), ap.channel(), ap.latitude(),
                    ap.longitude());
                entryVUv.push_back(accessPointOf(ap));
            } else {
                QJ_FENCE_DEBUG(
                    "Fence: WifiFenceCalculator: Skipped non-2GHz AP, channel, %{private}d, mac, %{private}s",
                    ap.channel(), mac.toString().c_str());
            }
        }
    }
    // Going over the limit is logged but nothing is trimmed.
    if (entryVUv.size() + exitVUv.size() > limit)
        QJ_FENCE_ERROR("Fence: Fence calculator returned more VUv (%{public}zu) than maximum (%{public}d)",
                       entryVUv.size() + exitVUv.size(), budget);
    if (anyExit && visible.empty())
        QJ_FENCE_DEFAULT("#Warning Fence: no visible VUv, exitVUv, %{public}lu",
                         (unsigned long)exitVUv.size());
    // A region that ended with no chosen access points, or with no score for them, is reported for
    // a download. The callback gets the merged region as the calculator stored it, not its single
    // members, and it may be empty.
    for (const QJWifiFenceCalculator& c : calculators) {
        if (c.fChosenVUv.empty() || c.fChosenVUvScores.empty() || c.fChosenVUvScores.front().numOfVuv == 0) {
            QJ_FENCE_DEFAULT("Fence: request a download for, %{private}s, fChosenVUv, %{public}lu",
                             c.fFence.description().c_str(), (unsigned long)c.fChosenVUv.size());
            if (requestDownload)
                requestDownload(c.fFence);
        }
    }
    QJ_FENCE_DEBUG("Fence: calculateVUvForFences end");
}

} // namespace QJFenceMonitorWifiLogic
