// The group selection: the chosen access points of every calculator of a group within one budget, split
// into entry and exit maps, with the associated and the visible access points as exit access points.
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Fence/QJWifiFenceCalculator.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {
// Reach up to which a located visible access point counts as near; once enough near ones are seen,
// those beyond it are left out of the exit map.
constexpr double kNearReach = 400;
// Applied twice to a visible access point: to its stored accuracy, and to its distance from the
// current location less that accuracy.
constexpr double kSuspectDistance = 450;
// How far the current location may lie beyond the effective distance of an exit region before a
// visible access point listed for that region becomes suspect.
constexpr double kSuspectExitDistance = 300;

using AccessPoint = QJWifiService_Type::AccessPoint;

// Bit n of the filter stands for channel n, so the 32 bits describe channels 0 to 31. The range
// test comes first because a shift by a negative count or by 32 and more is undefined. Channel 36
// is therefore refused even with a filter of 0xFFFFFFFF.
bool channelInFilter(int channel, uint32_t filter) {
    return channel >= 0 && channel < 32 && (filter & (1u << channel));
}

// The stored location of a scanned access point, or a bare record without a position; its channel is the
// scan's.
QJWifiAPLocation recordFor(const AccessPoint& ap, const QJWifiAPLocationMap& found) {
    auto it = found.find(ap.mac());
    if (it == found.end())
        return QJWifiAPLocation(ap.mac(), ap.timestamp(), ap.rssi(), ap.channel());
    QJWifiAPLocation record = it->second;
    // Signal strength and scan time are handed back as stored and just the channel is replaced,
    // since the channel filter must be tested against the channel the access point was heard on,
    // not the one it had when it was stored.
    record.setScanInfo(record.rssi(), ap.channel(), record.scanTime());
    return record;
}
} // namespace

// Puts one access point into the exit or the entry map, and returns whether it was written. A MAC
// address ends up in one map at most, with exit taking precedence. True does not mean that the
// total grew: overwriting a record already present, or moving it from entry to exit, leaves the
// count as it was.
bool QJWifiFenceCalculator::addAPToOutput(const QJWifiAPLocation& ap, bool isExit, APMap& entry, APMap& exit,
                                          uint32_t budget, APMap& locations, uint32_t channelFilter,
                                          const char* reason) {
    (void)locations;
    const Settings& s = settings();
    bool added = false;
    // The black list is tested before anything else, so it holds for entry and exit alike. Moving
    // access points are refused for exit but may still serve as entry access points.
    if (s.blackListedAp && *s.blackListedAp == ap.macAddress()) {
        QJ_FENCE_DEFAULT("#Warning FenceCal: ignore black listed AP, %{private}s",
                         ap.macAddress().toString().c_str());
    } else if (isExit && ap.isMoving()) {
        QJ_FENCE_DEFAULT("FenceCal: avoid adding moving AP as an exit AP, %{private}s",
                         ap.macAddress().toString().c_str());
    } else if (entry.size() + exit.size() < budget && ap.channel() >= 1 && ap.channel() <= kMaxChannel &&
               channelInFilter(ap.channel(), channelFilter)) {
        if (!QJWifiService_Type::is2GhzChannel(ap.channel()))
            QJ_FENCE_DEBUG("FenceCal: adding non-2GHz, reason: %{private}s, %{private}s", reason,
                           ap.macAddress().toString().c_str());
        if (isExit) {
            // Inserting here and erasing from entry below keeps the two maps disjoint, which the
            // budget test relies on when it adds their sizes. The budget is tested before this
            // point, so with both maps full even a move from entry to exit is refused.
            exit.insert_or_assign(ap.macAddress(), ap);
            entry.erase(ap.macAddress());
            added = true;
        } else if (!exit.count(ap.macAddress())) {
            entry.insert_or_assign(ap.macAddress(), ap);
            added = true;
        }
    }
    if (s.debug)
        QJ_FENCE_DEBUG(
            "FenceCal: Adding AP, reason, %s, channelFilter, 0x%08x, isExit, %d, currentCount, %zu, "
            "vuvBudget, %u , mac, %s, hAcc, %.2lf, channel, %d, location, %12.8lf, %12.8lf, added, %d",
            reason, channelFilter, isExit, entry.size() + exit.size(), budget,
            ap.macAddress().toString().c_str(), ap.horizontalAccuracy(), ap.channel(), ap.latitude(),
            ap.longitude(), added);
    return added;
}

// Builds the 2.4 GHz channel filter for the group. It starts from the filters the calculators
// bring along and fills the free places with the channels that hold the largest share of expected
// access points. The histogram is left sorted by falling weight, so a bin's index is no longer its
// channel; read the channel from the pair.
uint32_t QJWifiFenceCalculator::calculateChannelHistogram(const std::vector<QJWifiFenceCalculator>& group,
                                                          ChannelHistogram& histogram) {
    for (int c = 0; c <= kMaxChannel; ++c)
        histogram[size_t(c)] = {c, 0.0f};
    int size = settings().defaultMaxChannelSetSize;
    uint32_t filter = 0;
    float total = 0;
    for (const QJWifiFenceCalculator& calculator : group) {
        for (const QJWifiAPLocation& ap : calculator.fExpectedVUv) {
            // A negative channel is counted in bin 0. That bin is skipped when channels are
            // picked, but it is part of the total and so lowers the other weights. Channels above
            // kMaxChannel count in neither.
            const int channel = std::max(0, ap.channel());
            if (channel <= kMaxChannel) {
                histogram[size_t(channel)].second += 1;
                total += 1;
            }
        }
        // Filters are merged while the set size stays equal or grows, so the result depends on the
        // group's order. With a default of 4, sizes 4 then 6 merge both filters and end at 6,
        // whereas 6 then 4 keeps just the filter of the first.
        if (calculator.fMaxChannelSetSize >= size) {
            filter |= calculator.fChannelFilter;
            size = calculator.fMaxChannelSetSize;
        }
    }
    // With no expected access points the weights stay 0, and the division by zero is avoided.
    if (total > 0)
        for (auto& bin : histogram)
            bin.second /= total;
    // The stable sort keeps equal weights in rising channel order, which makes the choice
    // repeatable. For ten access points, five on channel 6, three on 1 and two on 11, the weights
    // are 0.5, 0.3 and 0.2. With an empty starting filter and a size of 4, the last place goes to
    // channel 2, the first of weight 0, giving 0x846.
    std::stable_sort(histogram.begin(), histogram.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    float sum = 0;
    for (const auto& [channel, weight] : histogram) {
        if (channel == 0 || !QJWifiService_Type::is2GhzChannel(channel))
            continue;
        // A channel already in the filter passes even when the set is full; it adds no bit, just
        // its weight to the logged sum. The 2.4 GHz test above must come first, because it keeps
        // the shift within 32 bits.
        const bool add = (filter & (1u << channel)) || std::popcount(filter) < size;
        if (settings().debug)
            QJ_FENCE_DEBUG(
                "FenceCal: isAddChannel, %d, maxChannelSetSize, %d, totalVuv, %.0lf, channelHistogram, "
                "sorted, channel, %2d, weight, %.3lf",
                add, size, double(total), channel, double(weight));
        if (add) {
            filter |= 1u << channel;
            sum += weight;
        }
    }
    QJ_FENCE_DEBUG(
        "FenceCal: addedChannels, %{private}d, channelFilter, 0x%{private}08x, totalWeight, %{private}.3lf",
        std::popcount(filter), filter, double(sum));
    return filter;
}

// Orders the group with exit calculators first and nearer regions before farther ones. The order
// matters because calculateGroup hands out the budget from front to back, and it does not sort the
// group itself.
void QJWifiFenceCalculator::sortCalculatorGroup(const QJDaemonLocation& location,
                                                std::vector<QJWifiFenceCalculator>& group) {
    QJDistanceCalc calc;
    for (QJWifiFenceCalculator& c : group) {
        // Without a usable accuracy every distance becomes -1, so the comparison sees ties and the
        // stable sort keeps the incoming order among exit and among entry calculators.
        c.fDistanceFromCurrentLocation =
            location.horizontalAccuracy > 0
                ? calc.distanceFromLocation(location, c.fFence.latitude, c.fFence.longitude)
                : -1;
        QJ_FENCE_DEBUG("FenceCal: fDistanceFromCurrentLocation, %{private}.2lf, %{private}s",
                       c.fDistanceFromCurrentLocation, c.fFence.description().c_str());
    }
    std::stable_sort(group.begin(), group.end(),
                     [](const QJWifiFenceCalculator& a, const QJWifiFenceCalculator& b) {
                         if (a.fIsMonitorForExit != b.fIsMonitorForExit)
                             return a.fIsMonitorForExit;
                         return a.fDistanceFromCurrentLocation < b.fDistanceFromCurrentLocation;
                     });
}

// Expects calculators whose chosen lists and scores are already filled; it resets and moves just
// their index and step. Entry and exit are not cleared, so what they hold on the call counts
// against the budget. The associated access point is served first, then the visible ones, then the
// regions' prefixes, and whatever room is left is topped up. The result tells whether the regions
// can be monitored, not whether the budget was used up.
bool QJWifiFenceCalculator::calculateGroup(QJIFenceAccessPoints& service,
                                           std::vector<QJWifiFenceCalculator>& group, uint32_t budget,
                                           const std::vector<AccessPoint>& visible,
                                           const std::optional<AccessPoint>& associated, APMap& entry,
                                           APMap& exit, const QJDaemonLocation& location,
                                           double minScoreThresh) {
    const Settings& s = settings();
    const double thresh = s.significantScoreUpdateThresh;
    const double now = PVAbsoluteTimeGetCurrent();
    if (s.debug)
        QJ_FENCE_DEBUG("FenceCal: calculateGroup, start, group size, %zu, vuvBudget, %u, currentlySeen, %zu, "
                       "minScoreThresh, %.4lf",
                       group.size(), budget, visible.size(), minScoreThresh);
    ChannelHistogram histogram;
    uint32_t filter = calculateChannelHistogram(group, histogram);
    QJ_FENCE_DEBUG("FenceCal: channelFilter, 0x%{private}08X,countNumOfSetBits,%{private}d", filter,
                   std::popcount(filter));
    uint32_t numOfExitFences = 0;
    for (QJWifiFenceCalculator& c : group) {
        // Index -1 means nothing chosen yet. With a step of 1 the first candidate is then score 0.
        c.fNextStep = 1;
        c.fChosenScoreIndex = -1;
        numOfExitFences += c.fIsMonitorForExit ? 1 : 0;
    }
    APMap locations;

    if (associated) {
        if (now == 0)
            QJ_FENCE_DEFAULT("fencecalculator timestamp is 0");
        const QJWifiAPLocation record =
            recordFor(*associated, service.findLocationsOfAccessPoints({*associated}, location, now));
        // The channel joins the filter even without exit regions, so chosen access points on the
        // same channel can pass later on.
        if (QJWifiService_Type::is2GhzChannel(record.channel()))
            filter |= 1u << record.channel();
        // The full mask lets the associated access point in whatever channels the group picked,
        // though the limit of 31 in channelInFilter still holds. No stored position is needed.
        if (numOfExitFences > 0)
            addAPToOutput(record, true, entry, exit, budget, locations, 0xFFFFFFFFu, "associated");
    }

    {
        const QJWifiAPLocationMap found = service.findLocationsOfAccessPoints(visible, location, now);
        std::vector<QJWifiAPLocation> kept;
        for (const AccessPoint& ap : visible) {
            QJWifiAPLocation record = recordFor(ap, found);
            if (QJWifiService_Type::is2GhzChannel(record.channel()))
                kept.push_back(record);
        }
        size_t numLocated = 0, numNear = 0;
        // These counts must be complete before the next loop, because whether one access point is
        // passed by depends on how many others are located and near.
        for (const QJWifiAPLocation& r : kept)
            if (r.hasValidLocation()) {
                ++numLocated;
                numNear += r.reach() <= kNearReach ? 1 : 0;
            }
        QJDistanceCalc calc;
        for (const QJWifiAPLocation& r : kept) {
            bool passedBy = false;
            // With fewer than four located access points nothing is passed by and the filter is
            // not widened, so even those without a position may be added for exit. From four on, a
            // position is required, and once four are near the far ones are dropped.
            if (numLocated >= 4) {
                if (numOfExitFences == 0 || !r.hasValidLocation() || (numNear >= 4 && r.reach() > kNearReach))
                    passedBy = true;
                else if (!channelInFilter(r.channel(), filter) &&
                         std::popcount(filter) <= s.defaultMaxChannelSetSize + 2)
                    filter |= 1u << r.channel();
            }
            if (!passedBy && numOfExitFences > 0)
                addAPToOutput(r, true, entry, exit, budget, locations, filter, "CurrentlySeen");
            // Stored positions are judged just when the current location is itself accurate to 100
            // or better. Access points that were passed by above are checked as well.
            if (location.horizontalAccuracy >= 0 && location.horizontalAccuracy <= 100 &&
                r.hasValidLocation()) {
                // The first calculator that lists the address becomes the owner, so for
                // overlapping regions the group's order decides. Without an owner the region test
                // is skipped and the other two still apply.
                const QJWifiFenceCalculator* owner = nullptr;
                for (const QJWifiFenceCalculator& c : group) {
                    for (const QJWifiAPLocation& candidate : c.fExpectedVUv)
                        if (candidate.macAddress() == r.macAddress()) {
                            owner = &c;
                            break;
                        }
                    if (owner)
                        break;
                }
                const double dAP = calc.distanceFromLocation(location, r.latitude(), r.longitude());
                const double dFence = owner ? calc.distanceFromLocation(location, owner->fFence.latitude,
                                                                        owner->fFence.longitude)
                                            : 0;
                // An access point heard from here should be stored near here. One stored 600 away
                // with an accuracy of 100 leaves 500 and is suspect; with an accuracy of 200 it
                // leaves 400 and is not. For an exit owner with an effective distance of 150, a
                // current location 460 from the centre exceeds it by 310 and is suspect too.
                const bool suspect = (owner && owner->fIsMonitorForExit &&
                                      dFence - owner->fFence.effectiveDistance >= kSuspectExitDistance) ||
                                     r.horizontalAccuracy() >= kSuspectDistance ||
                                     dAP - r.horizontalAccuracy() >= kSuspectDistance;
                if (suspect) {
                    QJ_FENCE_DEFAULT("FenceCal: before Blacklist, apLocation, %{private}s",
                                     r.toString(now).c_str());
                    // The penalty goes to the service. The chosen lists and scores in the group
                    // were computed earlier, so this call still selects from them unchanged.
                    service.halveScore(r.macAddress());
                    const QJWifiAPLocationMap again =
                        service.findLocationsOfMacAddresses({r.macAddress()}, location, now);
                    auto it = again.find(r.macAddress());
                    if (it != again.end() && it->second.hasValidLocation())
                        locations.insert_or_assign(r.macAddress(), it->second);
                    QJ_FENCE_DEFAULT("FenceCal: Blacklist, distanceToExpectedApLocation, %{private}.1lf, "
                                     "distanceToFenceCenter, %{private}.1lf",
                                     dAP, dFence);
                    if (it != again.end())
                        QJ_FENCE_DEFAULT("FenceCal: after Blacklist, apLocation, %{private}s",
                                         it->second.toString(now).c_str());
                    if (owner)
                        QJ_FENCE_DEFAULT(
                            "FenceCal: Blacklist, fence, %{private}s, result.fChosenVUv, %{private}lu, "
                            "isExit, %{private}d",
                            owner->fFence.description().c_str(), (unsigned long)owner->fChosenVUv.size(),
                            owner->fIsMonitorForExit);
                }
            }
        }
    }

    uint32_t totalChosen = 0;
    int passes = 0;
    // Regions take turns growing their prefix, so one early in the group cannot take everything
    // before the others get a step. The loop ends because each change raises an index, or a step
    // at a fixed index, and both are bounded by the number of scores.
    for (int pass = 0;; ++pass) {
        passes = pass + 1;
        bool changed = false;
        uint32_t committed = 0;
        for (QJWifiFenceCalculator& c : group) {
            // Tested once per calculator, before its weighted steps, against both this pass's
            // running sum and the last pass's total. Several steps can therefore overshoot the
            // budget; the hard limit is the size test in addAPToOutput.
            const bool budgetLeft = committed < budget && totalChosen < budget;
            // The weight is the number of steps a calculator may take per pass, so weight 4 can
            // grow four times as fast as weight 1.
            for (int w = 0; w < c.fGroupWeight; ++w) {
                const int F = c.fChosenScoreIndex;
                const int step = c.fNextStep;
                const double current = F < 0 ? 0 : c.fChosenVUvScores[size_t(F)].score;
                const size_t nextIndex = size_t(F + step);
                const bool hasNext = F + step >= 0 && nextIndex < c.fChosenVUvScores.size();
                const double next = hasNext ? c.fChosenVUvScores[nextIndex].score : -1.0;
                if (s.debug && s.debugVerbose)
                    QJ_FENCE_DEBUG(
                        "FenceCal: fence, %s, group pass, %3d, currentWeight, %3d, %3d, score, %+.4lf, "
                        "newScore, %+.4lf, minScoreThresh, %+.4lf, totalChosenVuv, %d, vuvBudget, %d",
                        c.fFence.identifier.c_str(), pass, w, c.fGroupWeight, current, next, minScoreThresh,
                        int(totalChosen), int(budget));
                // A region stops growing once its score reaches minScoreThresh. An unchosen region
                // counts as 0 here, so a threshold of 0 or less leaves every region unchosen.
                if (current < minScoreThresh && budgetLeft && hasNext) {
                    // A step must change the score noticeably, in either direction, to be worth
                    // more access points. With scores 0.50, 0.503 and 0.51 and a threshold of
                    // 0.005, the first comparison from index 0 differs by 0.003 and widens the
                    // step to 2; the next differs by 0.010 and moves the index straight to 2.
                    if (std::fabs(next - current) > thresh) {
                        if (s.debug)
                            QJ_FENCE_DEBUG(
                                "FenceCal: fence, %s, group pass, %3d, currentWeight, %3d, %3d, "
                                "upgrading score from, %.4lf, to, %.4lf, from, %4zu, to, %4zu, VUv, "
                                "index, %2d, totalChosenVuv, %d, vuvBudget, %d",
                                c.fFence.identifier.c_str(), pass, w, c.fGroupWeight, current, next,
                                size_t(F < 0 ? 0 : c.fChosenVUvScores[size_t(F)].numOfVuv),
                                size_t(c.fChosenVUvScores[nextIndex].numOfVuv), F + step, int(totalChosen),
                                int(budget));
                        c.fChosenScoreIndex = F + step;
                        c.fNextStep = 1;
                        changed = true;
                    } else if (size_t(step) < c.fChosenVUvScores.size()) {
                        ++c.fNextStep;
                        changed = true;
                        if (s.debug)
                            QJ_FENCE_DEBUG(
                                "FenceCal: fence, %s, score too close, currentScore, %lf, newScore, %lf, "
                                "significantUpdateThresh, %lf, updating next step to, %d",
                                c.fFence.identifier.c_str(), current, next, thresh, c.fNextStep);
                    }
                }
            }
            // Each region's whole prefix is summed anew in every pass, whether or not it moved. An
            // access point shared by two regions counts twice here but takes one place in the
            // maps.
            if (c.fChosenScoreIndex >= 0)
                committed += c.fChosenVUvScores[size_t(c.fChosenScoreIndex)].numOfVuv;
        }
        totalChosen = committed;
        if (s.debug)
            QJ_FENCE_DEBUG("FenceCal: passNum, %d, commitedVUv, %d, totalChosenVuv, %d, numOfVuv, %zu", pass,
                           int(committed), int(totalChosen), group.size());
        if (!changed)
            break;
    }

    for (const QJWifiFenceCalculator& c : group) {
        if (c.fChosenScoreIndex == -1) {
            QJ_FENCE_DEFAULT("FenceCal: group result, %{private}30s, can't be monitored",
                             c.fFence.identifier.c_str());
            continue;
        }
        const Score& chosen = c.fChosenVUvScores[size_t(c.fChosenScoreIndex)];
        QJ_FENCE_DEFAULT(
            "FenceCal: group result, %{private}30s, totalChosenVuv, %{private}4d, vuvBudget, "
            "%{private}4d, index, %{private}4zu , %{private}4zu, vuv, %{private}4zu, %{private}4zu, "
            "score, %{private}.2lf, index, %{private}4d, dbgCounter, %{private}4d",
            c.fFence.identifier.c_str(), int(totalChosen), int(budget), size_t(c.fChosenScoreIndex),
            c.fChosenVUvScores.size(), size_t(chosen.numOfVuv), c.fChosenVUv.size(), chosen.score,
            c.fNextStep, passes);
    }

    for (const QJWifiFenceCalculator& c : group) {
        if (c.fChosenScoreIndex == -1) {
            QJ_FENCE_DEFAULT("#Warning FenceCal: no score for, %{private}s, fChosenVuv, %{public}4zu",
                             c.fFence.description().c_str(), c.fChosenVUv.size());
            continue;
        }
        const Score& score = c.getChosenGroupScore();
        if (s.debug && s.debugVerbose)
            QJ_FENCE_DEBUG(
                "FenceCal: chosenScore, %-16s, fChosenScoreIndex, %4d, numOfVuv, %4zu, %4zu, score, %.2lf",
                c.fFence.identifier.c_str(), c.fChosenScoreIndex, size_t(score.numOfVuv), c.fChosenVUv.size(),
                score.score);
        // The chosen list is in selection order and numOfVuv is the length of the prefix that
        // earned the score. Earlier calculators fill the maps first, so when the budget runs out
        // it is the later ones that lose access points.
        for (size_t i = 0; i < score.numOfVuv && i < c.fChosenVUv.size(); ++i)
            addAPToOutput(c.fChosenVUv[i], c.fIsMonitorForExit, entry, exit, budget, locations, filter,
                          c.fFence.identifier.c_str());
    }

    // Shared addresses and access points refused by the filter can leave room after the passes. It
    // is filled by moving each chosen region one score further per round, this time without regard
    // to minScoreThresh or to how much the score changes.
    while (entry.size() + exit.size() < budget) {
        QJ_FENCE_DEBUG("FenceCal: topping, %{public}zu, vuvBudget, %{private}u", entry.size() + exit.size(),
                       budget);
        bool advanced = false;
        for (QJWifiFenceCalculator& c : group) {
            // Regions that never got a score are not topped up, and those at their last score are
            // done.
            if (c.fChosenScoreIndex < 0 || size_t(c.fChosenScoreIndex) + 1 >= c.fChosenVUvScores.size())
                continue;
            const uint32_t from = c.fChosenVUvScores[size_t(c.fChosenScoreIndex)].numOfVuv;
            ++c.fChosenScoreIndex;
            const uint32_t to = c.fChosenVUvScores[size_t(c.fChosenScoreIndex)].numOfVuv;
            advanced = true;
            QJ_FENCE_DEBUG(
                "FenceCal: Topping, %{private}s, fChosenScoreIndex, %{private}d, total, %{private}zu",
                c.fFence.identifier.c_str(), c.fChosenScoreIndex, entry.size() + exit.size());
            QJ_FENCE_DEBUG("FenceCal: topping, from VUv, %{private}zu, to VUv, %{private}zu", size_t(from),
                           size_t(to));
            // Just the part added by this step is offered, as the earlier prefix has been already.
            // Going from a score with 5 access points to one with 9 offers indices 5 to 8. When
            // the budget fills in the middle of a round, the remaining regions still advance their
            // index although their access points are refused.
            for (size_t i = from; i < to && i < c.fChosenVUv.size(); ++i)
                addAPToOutput(c.fChosenVUv[i], c.fIsMonitorForExit, entry, exit, budget, locations, filter,
                              c.fFence.identifier.c_str());
        }
        QJ_FENCE_DEBUG("FenceCal: finised topping, %{private}zu, vuvBudget, %{private}u",
                       entry.size() + exit.size(), budget);
        // Ends the topping when every region is exhausted; otherwise a budget larger than the
        // supply would loop forever.
        if (!advanced)
            break;
    }

    bool canMonitorGroup = true, canMonitorExitGroup = true, canMonitor = true;
    for (const QJWifiFenceCalculator& c : group) {
        const bool canBeMonitored =
            !c.fChosenVUv.empty() && !c.fChosenVUvScores.empty() && c.fChosenVUvScores.front().numOfVuv > 0;
        // An exit region just needs a first score that covers access points. An entry region must
        // also have moved past score 0, and the index read here is the one after topping.
        const bool inGroup = canBeMonitored && (c.fIsMonitorForExit || c.fChosenScoreIndex > 0);
        canMonitorGroup = canMonitorGroup && inGroup;
        if (c.fIsMonitorForExit)
            canMonitorExitGroup = canMonitorExitGroup && canBeMonitored;
        // This value goes to the log and does not affect the result. The cast to 64 bits keeps the
        // comparison with the signed setting from turning a negative minimum into a huge unsigned
        // number.
        canMonitor = canMonitor && !c.fChosenVUv.empty() && !c.fChosenVUvScores.empty() &&
                     int64_t(c.fChosenVUvScores.front().numOfVuv) >= s.minVuvPerFence;
        if (s.debug && s.debugVerbose)
            QJ_FENCE_DEBUG(
                "FenceCal: fence, %s, isExit, %d, fChosenScoreIndex, %d, fChosenVUv, %zu, fChosenVUvScores, "
                "%zu, canBeMonitored, %d, canBeMonitoredInGroup, %d, numOfExitFences, %u",
                c.fFence.identifier.c_str(), c.fIsMonitorForExit, c.fChosenScoreIndex, c.fChosenVUv.size(),
                c.fChosenVUvScores.size(), canBeMonitored, inGroup, numOfExitFences);
    }
    // Usable exit regions are enough: with two good exit regions and an entry region stuck at
    // index 0, the result is still true. The count is needed because canMonitorExitGroup stays
    // true when there are no exit regions. An empty group also yields true.
    const bool isOK = canMonitorGroup || (numOfExitFences > 0 && canMonitorExitGroup);
    if (s.debug)
        QJ_FENCE_DEBUG(
            "FenceCal: calculateGroup, end, return val, isOK, %d, numOfFences, %zu, numOfExitFences, %d, "
            "combinedCanMonitor, %d, combinedCanMonitorGroup, %d, combinedCanMonitorExitGroup, %d",
            isOK, group.size(), int(numOfExitFences), canMonitor, canMonitorGroup, canMonitorExitGroup);
    if (s.debug) {
        size_t index = 0;
        for (const auto& [mac, ap] : entry)
            QJ_FENCE_DEBUG("Return entry AP, index, %2zu, %2zu, %s", index++, entry.size(),
                           ap.toString(now).c_str());
        index = 0;
        for (const auto& [mac, ap] : exit)
            QJ_FENCE_DEBUG("Return exit AP, index, %2zu, %2zu, %s", index++, exit.size(),
                           ap.toString(now).c_str());
    }
    return isOK;
}
