/*
 * Decides at start which end of the companion link this process plays and opens that end. start()
 * first installs the maker of sync channels and the link observer, then either connects to the
 * socket inside the watch's root or listens for the phone. stop() takes the maker out, closes the
 * link and removes the observer last. The link itself lives in the companion backend, so nothing
 * but the log handle is kept here.
 */
#include "Daemon/Shared/Companion/QJCompanionLink.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/Companion/QJCompanionSyncChannel.h"
#include "Platform/Companion/PVCompanionLink.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"

#include <string>

namespace {

PVLogRef companionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged", "Companion");
    return log;
}

constexpr const char* kWatchRootAnswer = "CompanionLinkWatchRoot";

void followLink(bool linked) {
    // The companion notifier hears the link as its transport's nearby reports.
    PVLOG_DEFAULT(companionLog(), "#Companion paired device %{public}s",
                  linked ? "connected" : "disconnected");
}

} // namespace

namespace QJCompanionLink {

// The maker and the observer are in place before the link is opened, so a link that comes up at
// once finds both.
bool start() {
    // Companion sync services by name (the tile sync's) run over the authenticated channel, each with
    // its own sequence state.
    PVCompanionSyncSetServiceMaker(
        [](const std::string& name, int, bool, PVCompanionSyncService::Poster poster,
           PVCompanionSyncDelayer delayer) -> std::shared_ptr<PVCompanionSyncService> {
            return QJCompanionSyncChannel::open(
                QJPlatformInfo::isWatchCompanion(), name,
                PVRoot::path("/var/mobile/Library/vantaged/CompanionSync/" + name), std::move(poster),
                std::move(delayer));
        });
    PVCompanionLinkBackend::setLinkObserver(&followLink);
    if (QJPlatformInfo::isWatchCompanion()) {
        auto root = PVCast<PVString>(PVDevice::copyAnswer(kWatchRootAnswer));
        // The test for an empty string must come before the look at the first character. A missing
        // answer, one that is not a string and a relative path such as watch/root all end here.
        if (!root || root->str().empty() || root->str()[0] != '/') {
            PVLOG_ERROR(companionLog(),
                        "#Companion no watch to link to: the profile answer CompanionLinkWatchRoot is not an "
                        "absolute path");
            return false;
        }
        // The socket is looked for in the other daemon's root, not in this one's.
        const std::string path = PVCompanionLink::socketPathInRoot(root->str());
        PVLOG_DEFAULT(companionLog(), "#Companion playing the phone, linking to %{public}s", path.c_str());
        PVCompanionLinkBackend::connect(path);
        return true;
    }
    std::string error;
    if (!PVCompanionLinkBackend::listen(&error)) {
        PVLOG_ERROR(companionLog(), "#Companion cannot listen for the phone: %{public}s", error.c_str());
        return false;
    }
    PVLOG_DEFAULT(companionLog(), "#Companion playing the watch, listening for the phone");
    return true;
}

void stop() {
    PVCompanionSyncSetServiceMaker({});
    PVCompanionLinkBackend::stop();
    PVCompanionLinkBackend::setLinkObserver(nullptr);
}

} // namespace QJCompanionLink
