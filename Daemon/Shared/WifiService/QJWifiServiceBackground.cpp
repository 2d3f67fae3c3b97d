// QJWifiService: the background-scan cache ("Wsb", the scan buffer) at the ScanCache clients' rates, and
// the entry, exit and dummy background networks.
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Daemon/Shared/WifiService/QJWifiServiceLog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"

#include <cstdlib>

namespace {

// Rate of the standard mode and the ceiling for client rates: registerWsb accepts 1 to 3599 as a
// dynamic rate and turns anything else into this value.
constexpr int32_t kStandardRate = 3600;

// Both ends are included: channelList(1, 13) gives 13 dictionaries, channelList(1, 1) gives one,
// and a first above last gives an empty array.
PVArrayRef channelList(int32_t first, int32_t last) {
    std::vector<PVTypeRef> list;
    for (int32_t c = first; c <= last; ++c)
        list.push_back(PVDictionary::create({{"CHANNEL", PVNumber::createSInt32(c)}}));
    return PVArray::create(std::move(list));
}

} // namespace

void QJWifiService::turnOnWsb() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (!fWifiManager || !fWifiDevice) {
        WIFI_POS("@Wsb, No wifi interface available, WARNING");
        return;
    }
    // The callback is registered on each call, even when the buffer is already on; only the state
    // command below depends on fWsbState.
    WiFiManagerClientRegisterBackgroundScanCacheCallback(fWifiManager,
                                                         QJWifiServiceBackgroundScanCacheCallback(), this);
    // fWsbState is 0 for off and 2 for on. The empty channel list goes with standard mode, as it
    // does in registerWsb, which is also where rate and rollover are programmed.
    if (fWsbState != 2) {
        WiFiManagerClientSetBackgroundScanCacheState(
            fWifiManager, PVDictionary::create({{"BGSCAN_CACHE", PVBoolean::create(true)},
                                                {"SCAN_CHANNELS", PVArray::create({})}}));
    }
    fWsbState = 2;
    WIFI_POS("@WsbReg, enabled, standard");
}

void QJWifiService::turnOffWsb() {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (!fWifiManager || !fWifiDevice) {
        WIFI_POS("@Wsb, No wifi interface available, WARNING");
        return;
    }
    WiFiManagerClientSetBackgroundScanCacheState(
        fWifiManager, PVDictionary::create({{"BGSCAN_CACHE", PVBoolean::create(false)},
                                            {"BGSCAN_CACHE_WSB_ROLLOVER", PVBoolean::create(false)},
                                            {"SCAN_CHANNELS", channelList(1, 1)}}));
    // The fields go back to their starting values, so the next registerWsb compares the clients'
    // wishes with a buffer that has no dynamic rate. When there is no manager or device the method
    // has already returned and they keep their old values.
    fWsbState = 0;
    fWsbRate = kStandardRate;
    fWsbActive = false;
    fWsbRollover = false;
    WIFI_POS("@WsbReg, disabled");
}

// A new manager client (a restart, a re-attach) is told nothing of the old one's scan buffer: its state
// is forgotten with the old manager, so that the clients' buffer is turned on again in standard mode on the
// new one and their registration programs the rate and rollover from there.
void QJWifiService::forgetWsbOfOldManager() {
    // If the old rate stayed, a client at 900 would meet fWsbRate 900 on the new manager,
    // registerWsb would choose KeepDyn and nothing would be sent. Reset to 3600, the same client
    // gives UpdateDyn. fWsbActive is not touched here.
    fWsbState = 0;
    fWsbRate = kStandardRate;
    fWsbRollover = false;
}

// Recomputes what the ScanCache clients want together and sends the manager only the difference.
// The lowest valid rate wins, rollover and active are on when one client asks for them, and an
// empty client list turns the buffer off. isReg tells whether a client has just joined or left.
// Both locks are held throughout; they are recursive, so turnOffWsb may take them again.
void QJWifiService::registerWsb(bool isReg) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    // Without a manager or device nothing from this call is remembered, neither rate nor wish, so
    // the registration has to be run again once a device is there.
    if (!fWifiManager || !fWifiDevice) {
        WIFI_POS("@WsbReg, No wifi interface available, #CloneMe");
        return;
    }
    const auto clients = copyRegistrationsFor(Type::kNotificationScanCache);
    const unsigned long clientCount = clients.size();
    if (!clients.empty()) {
        // A joining client can only lower the rate, so the search starts from the current one: at
        // 600, a newcomer with 1200 leaves it at 600. When a client leaves, the rate may have to
        // rise, so the search starts from the top: with 900 and 1200 remaining, the result is 900.
        int32_t rate = isReg ? fWsbRate : kStandardRate;
        bool rollover = false;
        for (const auto& [number, info] : clients) {
            int32_t clientRate = info.rate;
            // A rate of 0, a negative one or one of 3600 and more counts as "no special rate" and
            // can never win over a valid dynamic rate.
            if (clientRate < 1 || clientRate > kStandardRate - 1) {
                WIFI_POS("@WsbReg, RateIter, def, %{public}d => %{public}d", clientRate, kStandardRate);
                clientRate = kStandardRate;
            }
            if (clientRate < rate) {
                WIFI_POS("@WsbRate, RateIter, %{public}d, %{public}d", clientRate, rate);
                rate = clientRate;
            }
            rollover = rollover || info.rollover;
        }
        WIFI_POS("@WsbRate, PostIter, rate, %{public}d, rollover, %{public}d", rate, rollover);
        const char* action;
        int32_t dynamicRate = 0;
        // Old and new rate choose the action. From 3600 to 3600 it is KeepStd, or UpdateStd if
        // rollover changed; from 900 to 3600 it is DynOff; from 3600 or 900 to 600 it is
        // UpdateDyn; from 600 to 600 it is KeepDyn. dynamicRate stays 0 unless the new rate is
        // dynamic.
        if (rate == kStandardRate && fWsbRate >= kStandardRate) {
            action = rollover == fWsbRollover ? "KeepStd" : "UpdateStd";
        } else if (rate == kStandardRate) {
            action = "DynOff";
        } else {
            action = rate == fWsbRate ? "KeepDyn" : "UpdateDyn";
            dynamicRate = rate;
        }
        // Copied into a std::string so that the comparisons below go by content; on the const char
        // pointers, == would compare addresses.
        const std::string actionText = action;
        const bool dynamic = actionText == "UpdateDyn";
        // Used for the log lines only and has to match channelList(1, 13) below.
        const int channels = dynamic ? 13 : 0;
        // The two Keep actions send nothing to the manager or the device.
        if (actionText == "DynOff" || actionText == "UpdateStd" || dynamic) {
            WiFiManagerClientSetBackgroundScanCacheState(
                fWifiManager, PVDictionary::create(
                                  {{"BGSCAN_CACHE", PVBoolean::create(true)},
                                   {"BGSCAN_CACHE_WSB_ROLLOVER", PVBoolean::create(rollover)},
                                   {"SCAN_CHANNELS", dynamic ? channelList(1, 13) : PVArray::create({})}}));
            // UpdateStd changes rollover alone, so the device's dynamic profile is left as it is.
            // For DynOff the profile is written with start time and frequency 0, because
            // dynamicRate was never set.
            if (actionText != "UpdateStd") {
                WiFiDeviceClientSetProperty(
                    fWifiDevice, "IO80211InterfaceBGDynamicProfileParams",
                    PVDictionary::create(
                        {{"IO80211InterfaceBGScanDynamicProfileStartTime",
                          PVNumber::createSInt32(dynamicRate)},
                         {"IO80211InterfaceBGScanDynamicProfileScanFreq",
                          PVNumber::createSInt32(dynamicRate)},
                         {"IO80211InterfaceBGScanDynamicProfileDuration", PVNumber::createSInt32(64800)}}));
            }
            WIFI_POS("@WsbReg, %{public}s, dynRate, %{public}d, nChannels, %{public}d, clients, %{public}lu",
                     action, dynamicRate, channels, clientCount);
        }
        WIFI_POS("@WsbRate, %{public}s, isReg, %{public}d, last, %{public}d, currRate, %{public}d, dynRate, "
                 "%{public}d, "
                 "rollover, %{public}d, nChannels, %{public}d, clients, %{public}lu",
                 action, isReg, fWsbRate, rate, dynamicRate, rollover, channels, clientCount);
        // Stored only after the log line above, which prints the old fWsbRate as "last". The next
        // call compares against these two values.
        fWsbRollover = rollover;
        fWsbRate = rate;
    }
    // Turning the scan buffer off forgets the active wish; the dummy networks it asked for must still be
    // taken down when the last client leaves, so the wish is judged as it stood before.
    bool wasActive = fWsbActive;
    if (clients.empty()) {
        // The buffer is already off, so there is nothing to undo, and the dummy networks are not
        // looked at either.
        if (fWsbState == 0)
            return;
        WIFI_POS("@WsbReg, None, %{public}d", isReg);
        turnOffWsb();
    }
    bool wish = false;
    for (const auto& [number, info] : clients)
        wish = wish || info.active;
    // The dummy networks change only when the joint wish flips in the direction of this call. The
    // first active client joining gives isReg 1, wasActive 0, wish 1: they are programmed. One of
    // two active clients leaving gives isReg 0, wasActive 1, wish 1: they stay. The last active
    // one leaving gives wish 0: they are taken down. A passive client joining changes nothing.
    if (isReg != wasActive && wish == isReg) {
        fWsbActive = wish;
        programDummyNetworks(wish);
    } else {
        WIFI_POS("@WsbActive, Same, isReg, %{public}d", isReg);
    }
    WIFI_POS("@WsbReg, isReg, %{public}d, rate, %{public}d, isActive, %{public}d, haveActive, %{public}d, "
             "haveRollover, "
             "%{public}d, clients, %{public}lu",
             isReg, fWsbRate, wish, fWsbActive, fWsbRollover, clientCount);
}

// One record of a background-scan-cache batch as an access point; true when it is sound: an address other
// than 0, a channel 1 to 256 and an age 0 to 86400 s. The records are the manager's, so anything may be
// missing or malformed.
bool QJWifiService::readBackgroundScanCacheRecord(const WiFiNetworkRef& record, double now, AccessPoint& ap) {
    // The access point is filled as far as the record allows even when the answer is false, since
    // the caller logs the address, channel and age of bad records too.
    ap = AccessPoint::Uninitialized;
    ap.fSsid.clear();
    bool addressGood = false;
    if (auto text = PVCast<PVString>(WiFiNetworkGetProperty(record, "BSSID"))) {
        try {
            ap.fMac = QJMacAddress::parse(text->str());
            addressGood = ap.fMac.toUInt64() != 0;
        } catch (const QJMacAddressParseError&) {
            addressGood = false;
        }
    }
    int32_t value = 0;
    // Only the low byte is kept and read as signed: -60 stays -60, while 200 would become -56.
    if (auto n = PVCast<PVNumber>(WiFiNetworkGetProperty(record, "RSSI")); n && n->getSInt32(value))
        ap.fRssi = static_cast<int8_t>(value & 0xff);
    if (auto n = PVCast<PVNumber>(WiFiNetworkGetProperty(record, "CHANNEL")); n && n->getSInt32(value))
        ap.fChannel = value;
    if (auto n = PVCast<PVNumber>(WiFiNetworkGetProperty(record, "AGE"))) {
        double age = 0;
        if (n->getDouble(age))
            ap.fAge = age;
    }
    if (auto n = PVCast<PVNumber>(WiFiNetworkGetProperty(record, "AP_MODE")); n && n->getSInt32(value))
        ap.fMode = value;
    // Turns the age into the time of the sighting: a record aged 30 s in a batch handled at 5000
    // was seen at 4970.
    ap.fTimestamp = now - ap.fAge;
    ap.fIsVeltrixPersonalHotspot = WiFiNetworkIsPersonalHotspot(record);
    // A NaN age fails both comparisons, so it is refused along with negative ages and those above
    // one day.
    return addressGood && ap.fChannel >= 1 && ap.fChannel <= 256 && ap.fAge >= 0 && ap.fAge <= 86400;
}

// Takes in one batch of the scan buffer: drops empty and repeated batches, replaces the stored
// results with the sound records, and tells the ScanCache clients unless too many records were
// bad. The notification carries no data; the results are read through
// getBackgroundScanCacheResult.
void QJWifiService::onWiFiManagerBackgroundScanCacheCallback(const WiFiNetworkListRef& networks) {
    const QJWifiServiceActivity activity(QJWifiServiceLog::general(), "onWiFiManagerBackgroundScanCacheCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    if (!networks || networks->empty()) {
        WIFI_POS("@WsbCb, count, 0");
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    const long count = static_cast<long>(networks->size());
    // If the last record has no readable age this stays 0, the sighting equals the current time,
    // and the batch is normally not taken for a repeat.
    double lastAge = 0;
    if (auto age = PVCast<PVNumber>(WiFiNetworkGetProperty(networks->back(), "AGE")))
        age->getDouble(lastAge);
    const double sighting = now - lastAge;
    // A batch repeats the stored one when its last record was seen no later than the time that one
    // was handled and the sizes agree. Stored at 1000 with 20 records, a batch of 20 at 1030 whose
    // last age is 40 has a sighting of 990 and is dropped; with a last age of 10 the sighting is
    // 1020 and it is taken.
    if (sighting <= fBackgroundScanCacheResultsTime &&
        static_cast<size_t>(count) == fBackgroundScanCacheResults.size()) {
        WIFI_POS("@WsbCb, duplicate, times, %{public}.1f, %{public}.1f, count, %{public}ld, #CloneMe",
                 sighting, fBackgroundScanCacheResultsTime, count);
        return;
    }
    WIFI_POS("@WsbCb, count, %{public}ld, currtime, %{public}.1f", count, now);
    // An oversized batch is only logged as a fault; it is processed like the others.
    if (count > 160)
        WIFI_POS_FAULT("@WsbCb, out of range, %{public}ld, #CloneMe", count);
    // The time of handling, not of the sightings, is kept: the next batch's duplicate test
    // compares with it.
    fBackgroundScanCacheResultsTime = now;
    fBackgroundScanCacheResults.clear();
    int bad = 0;
    int position = 0;
    for (const auto& record : *networks) {
        ++position;
        AccessPoint ap;
        const bool good = readBackgroundScanCacheRecord(record, now, ap);
        if (good) {
            fBackgroundScanCacheResults.push_back(ap);
        } else {
            WIFI_POS("@WsbCb, bad, %{public}d, channel, %{public}d, age, %{public}.0f, mac, %{private}s", 1,
                     ap.fChannel, ap.fAge, ap.fMac.toShortString().c_str());
            ++bad;
        }
        WIFI_POS(
            "@WsbCb, AP, %{public}d, mac, %{private}s, rssi, %{public}d, age, %{public}.0f, %{public}.1f",
            position, ap.fMac.toShortString().c_str(), ap.fRssi, ap.fAge, ap.fTimestamp);
    }
    // The batch counts only if fewer than a quarter of its records are bad. Of 20 records, 4 bad
    // ones pass (20 > 16) and 5 do not (20 > 20 is false); then the results are emptied and no
    // client is notified.
    if (count > 4L * bad) {
        notifyClientsWithData(Type::kNotificationScanCache, Type::NotificationData{}, false);
    } else {
        WIFI_POS("@WsbCb, discard, bad, %{public}d, count, %{public}lu", bad,
                 static_cast<unsigned long>(count));
        fBackgroundScanCacheResults.clear();
    }
}

// A list means that entry networks were found, a null list means an exit. Either way the old entry
// results are cleared and the time is set, so after an exit getBackgroundEntryScanResult gives an
// empty list with the time of that exit.
void QJWifiService::onWiFiManagerBackgroundScanCallback(const WiFiNetworkListRef& networks) {
    const QJWifiServiceActivity activity(QJWifiServiceLog::general(), "onWiFiManagerBackgroundScanCallback");
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    WIFI_INFO("Got background scan callback, networks, %p, Exit / Entry notification, gfNetworks, %ld",
              networks.get(), static_cast<long>(gfNetworks));
    fBackgroundEntryResults.clear();
    fBackgroundEntryResultsTime = PVAbsoluteTimeGetCurrent();
    if (networks) {
        addAccessPoints(networks, -1, fBackgroundEntryResults, "get");
        WIFI_INFO("%ld background scan entry results", static_cast<long>(fBackgroundEntryResults.size()));
        WIFI_INFO("issue kNotificationBackgroundEntry");
        notifyClientsWithData(Type::kNotificationBackgroundEntry, Type::NotificationData{}, false);
    } else {
        WIFI_INFO("issue kNotificationBackgroundExit");
        notifyClientsWithData(Type::kNotificationBackgroundExit, Type::NotificationData{}, false);
    }
    if (replaceMatchingNetworks(networks)) {
        // programDummyNetworks skips when the requested state equals fIsDummyScan. Clearing the
        // flag first lets the call through, so that the replaced addresses reach the manager.
        fIsDummyScan = false;
        programDummyNetworks(true);
    }
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(
            PVDictionary::create({{"ePNOEnter", PVBoolean::create(networks != nullptr)}}), "vantaged");
}

// Gives each dummy network that was reported as found a new random address, and answers whether at
// least one changed. Only fDummyNetworkAddresses is altered; the caller has to program the
// networks again.
bool QJWifiService::replaceMatchingNetworks(const WiFiNetworkListRef& networks) {
    if (!networks)
        return false;
    bool replaced = false;
    const long count = static_cast<long>(networks->size());
    int position = 0;
    for (const auto& record : *networks) {
        auto text = PVCast<PVString>(WiFiNetworkGetProperty(record, "BSSID"));
        if (!text || text->str().empty()) {
            WIFI_POS("@WsbEpno, network, invalid, %{public}d, %{public}ld", position, count);
            // One record without an address ends the whole pass; replacements already made in this
            // pass still count.
            break;
        }
        WIFI_POS("@WsbEpno, network, %{private}s, %{public}d, %{public}ld", text->str().c_str(), position,
                 count);
        for (size_t k = 0; k < fDummyNetworkAddresses.size(); ++k) {
            // This is a comparison of texts, so it relies on the manager reporting the address in
            // the form of toShortString, the same form createBackgroundNetwork hands over.
            if (text->str() != fDummyNetworkAddresses[k].toShortString())
                continue;
            const int j = std::rand();
            // The prefix alternates with the match count, so two successive matches never get the
            // same first two bytes. With count 0 and j = 1000 the parts are 15, 62, 250 % 99 = 52
            // and 1000 % 99 = 10, which gives 12:34:15:62:52:10.
            const char* prefix = (fDummyNetworkMatchCount % 2) ? "56:78" : "12:34";
            ++fDummyNetworkMatchCount;
            const std::string address = std::string(prefix) + ":" + std::to_string((j / 64) % 99) + ":" +
                                        std::to_string((j / 16) % 99) + ":" + std::to_string((j / 4) % 99) +
                                        ":" + std::to_string(j % 99);
            try {
                fDummyNetworkAddresses[k] = QJMacAddress::parse(address);
                // Reached only when the text parsed; a refused address leaves the old one in
                // place, though the match has been counted.
                replaced = true;
            } catch (const QJMacAddressParseError&) {
                continue;
            }
            WIFI_POS("@WsbEpno, Match, %{private}d, newmac, %{private}s, matches, %{public}d, WARNING",
                     static_cast<int>(k), fDummyNetworkAddresses[k].toShortString().c_str(),
                     fDummyNetworkMatchCount);
        }
        ++position;
    }
    return replaced;
}

// Switches the three placeholder entry networks on or off. Both locks must already be held. Real
// networks take precedence: while gfNetworks is not 0 the call does nothing in either direction,
// and asking for the state already in force does nothing either.
void QJWifiService::programDummyNetworks(bool turnOn) {
    PV_ASSERT(mutex().__assertOwned());
    PV_ASSERT(fInternalStateMutex.__assertOwned());
    if (gfNetworks != 0 || turnOn == fIsDummyScan) {
        WIFI_POS("@WsbEpno, Skip, networks, %{public}lu, turnOn, %{public}d, isDummyScan, %{public}d",
                 static_cast<unsigned long>(gfNetworks), turnOn, fIsDummyScan);
        return;
    }
    fIsDummyScan = turnOn;
    if (turnOn) {
        WIFI_POS("@WsbEpno, Create, %{private}s, %{private}s, %{private}s",
                 fDummyNetworkAddresses[0].toShortString().c_str(),
                 fDummyNetworkAddresses[1].toShortString().c_str(),
                 fDummyNetworkAddresses[2].toShortString().c_str());
        std::vector<AccessPoint> entry(3, AccessPoint::Uninitialized);
        // One channel for each dummy address; 1, 6 and 11 are the usual non-overlapping channels
        // of the 2.4 GHz band.
        const int32_t channels[3] = {1, 6, 11};
        for (size_t i = 0; i < 3; ++i) {
            entry[i].fMac = fDummyNetworkAddresses[i];
            entry[i].fChannel = channels[i];
        }
        setExitAndEntryScanNetworks(entry, {});
    } else {
        WIFI_POS("@WsbEpno, Clear");
        // Passing false leaves gfNetworks alone; it is 0 here anyway, as checked above.
        clearExitAndEntryScanNetworks(false);
    }
}

// Replaces both lists and hands them over in one step. The caller must hold the notifier mutex. If
// a record cannot be made in either list, nothing is handed to the manager. Two empty lists
// succeed and hand over an empty set, which is how clearing works.
void QJWifiService::setExitAndEntryScanNetworks(const std::vector<AccessPoint>& entry,
                                                const std::vector<AccessPoint>& exit) {
    PV_ASSERT(mutex().__assertOwned());
    MutexLock internal(fInternalStateMutex);
    WIFI_INFO("setExitAndEntryScanNetworks, entry, %lu, exit, %lu", static_cast<unsigned long>(entry.size()),
              static_cast<unsigned long>(exit.size()));
    fExitNetworks.reset();
    fEntryNetworks.reset();
    if (createBackgroundNetworks(entry, fEntryNetworks, true) &&
        createBackgroundNetworks(exit, fExitNetworks, false))
        setBackgroundScanNetworksInternal();
}

bool QJWifiService::createBackgroundNetworks(const std::vector<AccessPoint>& aps, WiFiNetworkListRef& out,
                                             bool entry) {
    // All or nothing: the list is built aside and assigned to out only when complete, and one
    // failed record resets out. No access points give an empty list, not a null one.
    auto list = std::make_shared<WiFiNetworkList>();
    for (const auto& ap : aps) {
        WiFiNetworkRef record;
        if (!createBackgroundNetwork(ap, record, entry)) {
            WIFI_ERROR("WifiService, create background network failed");
            out.reset();
            return false;
        }
        list->push_back(record);
    }
    out = list;
    return true;
}

bool QJWifiService::createBackgroundNetwork(const AccessPoint& ap, WiFiNetworkRef& out, bool entry) {
    PVDictionary::Map entries;
    entries["BSSID"] = PVString::create(ap.fMac.toShortString());
    // A negative channel is left out of the record altogether.
    if (ap.fChannel >= 0)
        entries["CHANNEL"] = PVNumber::createSInt32(ap.fChannel);
    entries[entry ? "ENTRY_NETWORK" : "EXIT_NETWORK"] = PVBoolean::create(true);
    out = WiFiNetworkCreate(PVDictionary::create(std::move(entries)));
    WIFI_INFO("network mac, %{private}s, channel, %d, entry, %d", ap.fMac.toShortString().c_str(),
              ap.fChannel, entry);
    return out != nullptr;
}

// Merges the entry and exit lists, either of which may be null, and passes the whole set on, so
// changing one list sends the other again with it. It takes no lock itself; its callers here hold
// both.
void QJWifiService::setBackgroundScanNetworksInternal() {
    if (!fDpcSource || !fWifiManager) {
        WIFI_WARNING(
            "#Warning avoid setBackgroundScanNetworksInternal, fWifiManager is NULL, %p, fDpcSource, %p, "
            "shutdown?",
            fWifiManager.get(), fDpcSource.get());
        return;
    }
    auto all = std::make_shared<WiFiNetworkList>();
    if (fEntryNetworks)
        all->insert(all->end(), fEntryNetworks->begin(), fEntryNetworks->end());
    if (fExitNetworks)
        all->insert(all->end(), fExitNetworks->begin(), fExitNetworks->end());
    WIFI_INFO("Setting %ld background scan networks, fWifiManager, %p, fDpcSource, %p",
              static_cast<long>(all->size()), fWifiManager.get(), fDpcSource.get());
    if (fExternal)
        fExternal->setBackgroundScanNetworks(all);
}

// The count goes straight to the device and is not stored, so a call without a device has no
// lasting effect.
void QJWifiService::setBackgroundExitScanCount(int32_t count) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    WIFI_INFO("setBackgroundExitScanCount, %d", count);
    if (fWifiDevice) {
        WiFiDeviceClientSetProperty(
            fWifiDevice, "IO80211InterfaceBGScanParams",
            PVDictionary::create({{"IO80211InterfaceBGScanLostNetTO", PVNumber::createSInt32(count)}}));
    }
}

void QJWifiService::programEntryScanNetworks(const std::vector<AccessPoint>& entry,
                                             const std::vector<AccessPoint>& exit) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    // The dummies must go before gfNetworks is set below, since programDummyNetworks refuses to
    // act once that count is not 0.
    if (fIsDummyScan)
        programDummyNetworks(false);
    setExitAndEntryScanNetworks(entry, exit);
    gfNetworks = static_cast<int32_t>(entry.size() + exit.size());
    // Brings the dummies back only when there are no real networks: with 2 entry and 1 exit
    // networks gfNetworks is 3 and the call skips; with two empty lists it is 0 and they are
    // programmed again.
    if (fWsbActive)
        programDummyNetworks(true);
}

// Replaces the entry list and keeps the exit one. gfNetworks is not updated, so
// programDummyNetworks still judges by the last programEntryScanNetworks or reset.
void QJWifiService::setEntryScanNetworks(const std::vector<AccessPoint>& aps) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    fEntryNetworks.reset();
    if (createBackgroundNetworks(aps, fEntryNetworks, true))
        setBackgroundScanNetworksInternal();
}

void QJWifiService::setExitScanNetworks(const std::vector<AccessPoint>& aps) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    fExitNetworks.reset();
    if (createBackgroundNetworks(aps, fExitNetworks, false))
        setBackgroundScanNetworksInternal();
}

// Hands over an empty set. With reset, gfNetworks also becomes 0, which lets programDummyNetworks
// act again.
void QJWifiService::clearExitAndEntryScanNetworks(bool reset) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    setExitAndEntryScanNetworks({}, {});
    if (reset)
        gfNetworks = 0;
}

void QJWifiService::getBackgroundEntryScanResult(std::vector<AccessPoint>& out, double& time) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    // List and time are copied under the same locks, so they belong to the same callback.
    out = fBackgroundEntryResults;
    time = fBackgroundEntryResultsTime;
}

void QJWifiService::getBackgroundScanCacheResult(std::vector<AccessPoint>& out, double& time) {
    MutexLock lock(mutex());
    MutexLock internal(fInternalStateMutex);
    // After a discarded batch the list is empty while the time is that of the discarded batch.
    out = fBackgroundScanCacheResults;
    time = fBackgroundScanCacheResultsTime;
}
