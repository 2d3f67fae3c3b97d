// QJZephyrController: the satellite blacklist and the assistance files. A predicted-orbit (XTRA) file is
// only named and kept here: the engine asks for it in an event report, which injects the stored file. A
// real-time integrity (RTI) file is decoded at once into the blacklist, which is kept and sent now, after
// every connection and whenever an emergency begins or ends.
//
// Where the files are kept: always below the root's daemon cache directory. A "GpsAssistanceUrl" gives
// only the file name (its last word, a plain name), and a "GpsAssistanceRtiDstUrl" that leads outside
// the cache gives no file at all, so a setting never makes the daemon write elsewhere.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceServer.h"
#include "Daemon/Positioning/GPS/Zephyr/QJGnssAssistanceFile.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Platform/Root/PVRoot.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

constexpr const char* kRtiFileName = "xtra3int.bin";

// A setting counts only when present and not empty.
std::string stringSetting(const char* key) {
    std::string value;
    QJDaemonSettings::instance()->getExact(key, value);
    return value;
}

// A name that stays inside the directory it is appended to.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name.find('/') == std::string::npos &&
           name.find("..") == std::string::npos;
}

// The destination a setting names, as a full path below the daemon cache; empty when it leads elsewhere.
// A platform path keeps its shape below the root, as every path of the daemon does.
std::string cacheDestination(const std::string& setting, const std::string& cache) {
    const std::string full = PVRoot::contains(setting) ? setting : PVRoot::path(setting);
    for (size_t start = 0; start <= full.size();) {
        const size_t end = std::min(full.find('/', start), full.size());
        if (full.compare(start, end - start, "..") == 0)
            return std::string();
        start = end + 1;
    }
    if (cache.empty() || full.size() <= cache.size() || full.compare(0, cache.size(), cache) != 0)
        return std::string();
    return full;
}

} // namespace

// ---- the satellite blacklist ----

void QJZephyrController::handleRtiContents(const qmi::pds::RtiContents& contents) {
    fBlacklist = qmi::pds::BlackListSv(contents);
    if (injectBlacklist())
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#rti,injectBlacklist,rtiContents,success\"}", "");
    else
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#rti,injectBlacklist,rtiContents,failed\"}", "");
}

bool QJZephyrController::injectBlacklist() {
    if (fIsConformanceMode || fIsSimulatorMode) {
        QJ_QMI_DEFAULT("#rti,ignoring,%d,%d", int(fIsConformanceMode), int(fIsSimulatorMode));
        return false;
    }
    if (!fBlacklist) {
        QJ_QMI_ERROR("#rti,noRti to inject");
        return false;
    }
    if (!fIsStarted)
        unlockGps();
    bool result = false;
    if (!fIsInEmergency) {
        result = injectBlacklist(*fBlacklist);
    } else {
        // What the carrier does not let an emergency use is blacklisted whole; GPS and SBAS never are, and
        // the stored blacklist stays as the integrity data made it.
        using Settings = QJEmergencyController::LocationSettings::Emergency::Settings;
        const Settings& user = fEmergencySettings.emergency.userPlane;
        const Settings& control = fEmergencySettings.emergency.controlPlane;
        struct Adjusted {
            int constellation;
            Settings::ConstellationUsage Settings::*usage;
        };
        static constexpr Adjusted kAdjusted[] = {{qmi::pds::kGlonass, &Settings::glonass},
                                                 {qmi::pds::kGalileo, &Settings::galileo},
                                                 {qmi::pds::kQzss, &Settings::qzss},
                                                 {qmi::pds::kBeidou, &Settings::beidou}};
        qmi::pds::BlackListSv copy = *fBlacklist;
        for (const Adjusted& a : kAdjusted) {
            if (user.*a.usage != Settings::kDisabled && control.*a.usage != Settings::kDisabled)
                continue;
            auto& blacklist = copy.blacklist[a.constellation];
            auto& cleared = copy.clear[a.constellation];
            blacklist.insert(blacklist.end(), cleared.begin(), cleared.end());
            std::sort(blacklist.begin(), blacklist.end());
            cleared.clear();
        }
        result = injectBlacklist(copy);
    }
    if (!fIsStarted)
        lockGps();
    return result;
}

bool QJZephyrController::injectBlacklist(const qmi::pds::BlackListSv& blacklist) {
    if (!QJPlatformInfo::supportsSvBlacklist()) {
        QJ_QMI_DEFAULT("#rti no support");
        return false;
    }
    return execute([&blacklist](QJQmiPdsMessenger& messenger) {
        QJ_QMI_DEBUG("#rti sendSetBlackList,send");
        messenger.sendSetBlackList(blacklist, [](const qmi::MessageBase& response) {
            QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#rti sendSetBlackList\", \"response\":%{public}d}", "",
                           int(response.getError()));
        });
    });
}

// ---- the predicted-orbit file ----

bool QJZephyrController::forceBbToRequestXtra() {
    return execute([this](QJQmiPdsMessenger& messenger) {
        QJ_QMI_DEBUG("{\"msg%{public}.0s\":\"#ee,forceBbToRequestInjection\"}", "");
        // A stopped engine is locked and takes the request only while unlocked.
        if (!fIsStarted && !fIsInEmergency)
            unlockGps();
        messenger.sendForceXTRADownload([](const qmi::MessageBase& response) {
            QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#ee,forceBbToRequestInjection\", \"response\":%{public}d}",
                           "", int(response.getError()));
        });
        if (!fIsStarted && !fIsInEmergency)
            lockGps();
    });
}

QJGnssDeviceFacade::FileInfo QJZephyrController::getAssistanceFileInfo() const {
    const std::string url = stringSetting("GpsAssistanceUrl");
    if (!url.empty()) {
        const size_t slash = url.rfind('/');
        const std::string name = slash == std::string::npos ? std::string() : url.substr(slash + 1);
        const std::string cache = cacheDirectory();
        if (!isPlainFileName(name) || cache.empty()) {
            QJ_QMI_FAULT("{\"msg%{public}.0s\":\"#ee,ParseError\", \"file\":\"%{private}s\"}", "",
                         url.c_str());
            return nullptr;
        }
        std::string destination = cache + name;
        QJ_QMI_DEBUG("%s,%s", url.c_str(), destination.c_str());
        return std::make_unique<QJXtra>(url, std::move(destination));
    }
    const char* name = QJPlatformInfo::supportsAssistanceFileV2()     ? "xtra3grej.bin"
                       : QJPlatformInfo::isLaterThanHardwareFamily6() ? "xtra3gr.bin"
                                                                      : "xtra2.bin";
    return std::make_unique<QJXtra>(QJGnssAssistanceServer() + "/xtra/" + name, cacheDirectory() + name);
}

QJGnssDeviceFacade::FileInfo QJZephyrController::getSimulatorAssistanceFileInfo() const {
    return nullptr;
}

bool QJZephyrController::injectAssistanceFile(std::string path, AssistanceFileCallback done) {
    fXtraFilePath = std::move(path);
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#ee,injectAssistance\", \"file\":\"%{private}s\"}", "",
                   fXtraFilePath.c_str());
    const bool accepted = forceBbToRequestXtra();
    if (!done)
        return false;
    if (accepted) {
        QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#ee,completedInjection\", \"file\":\"%{private}s\"}", "",
                       fXtraFilePath.c_str());
        done(kInjectionSucceeded);
        return true;
    }
    // The path stays: the engine's next request after the reconnection injects it.
    QJ_QMI_DEFAULT("{\"msg%{public}.0s\":\"#ee,retryInjection\", \"file\":\"%{private}s\"}", "",
                   fXtraFilePath.c_str());
    done(kInjectionPending);
    return false;
}

// ---- the integrity file ----

QJGnssDeviceFacade::FileInfo QJZephyrController::getRtiFileInfo() const {
    const std::string cache = cacheDirectory();
    std::string destination = cache + kRtiFileName;
    std::string source = stringSetting("GpsRtiUrl");
    if (source.empty()) {
        if (!QJPlatformInfo::supportsSvBlacklist())
            return nullptr;
        source = QJGnssAssistanceServer() + "/xtra/" + kRtiFileName;
    }
    const std::string configured = stringSetting("GpsAssistanceRtiDstUrl");
    if (!configured.empty()) {
        destination = cacheDestination(configured, cache);
        if (destination.empty()) {
            QJ_QMI_ERROR("#rti,GpsAssistanceRtiDstUrl,outside the daemon cache,%s", configured.c_str());
            return nullptr;
        }
    }
    QJ_QMI_DEBUG("GpsAssistanceRtiSrcUrl,%s,GpsAssistanceRtiDstUrl,%s", source.c_str(), destination.c_str());
    return std::make_unique<QJZephyrRtiAssistanceFile>(std::move(source), std::move(destination));
}

bool QJZephyrController::injectRtiFile(std::string path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        QJ_COMMON_LOG(QJQmiGnssLog(), kPVLogTypeInfo, 2, "#rti GnssRTI,rti file does not exist");
        return false;
    }
    // A file that passes reaches handleRtiContents before this returns; a refused one changes nothing.
    if (fRtiInjector.injectRtiDataFromFile(path, QJRtiInjector::kMaxFileSize))
        return true;
    QJ_QMI_ERROR("#rti GnssRTI,RTI inject fail");
    return false;
}
