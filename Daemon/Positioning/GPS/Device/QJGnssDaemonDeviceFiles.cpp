// QJGnssDaemonDevice: assistance files, time transfer, oscillator calibration, clock-input status, the
// emergency report callbacks and the assistance-usage accounting.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceFileCheck.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"
#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Root/PVRoot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ps = proto::satd;

namespace {

// Used when no host is configured. It is a bare host name, since defaultSource puts the scheme in
// front and the path behind.
constexpr const char* kDefaultAssistanceHost = "gnssassist.veltrix.com";

// sourcePath is the path part of a URL and starts with a slash because it is joined directly to
// the host. destinationFile is a bare name, joined directly to the cache directory.
struct FileNames {
    const char* sourcePath;
    const char* destinationFile;
};
// Index 1 is for hardware group B and index 0 for the rest. The RTI and simulator tables use the
// same index, so their entries must keep this order.
constexpr FileNames kAssistanceFile[2] = {{"/lto/7day/v5/latest/lto2.dat", "lto2.dat"},
                                          {"/xof/GPS_GLO_QZS_GAL_SBA.xof", "GPS_GLO_QZS_GAL_SBA.xof"}};
constexpr FileNames kRtiFile[2] = {{"/lto/rtistatus4.dat", "rti.dat"}, {"/xof/current.rti", "current.rti"}};
// Destination names alone: the simulator's file is given no source URL, so there is no path to
// keep beside them.
constexpr const char* kSimulatorFile[2] = {"sim_lto2.dat", "sim_GPS_GLO_QZS_GAL_SBA.xof"};

// A setting counts only when present and not empty.
std::string stringSetting(const char* key) {
    // Starts empty, and the result of getExact is not looked at. A missing setting and an empty
    // one therefore look the same to the callers, which both lead to the default.
    std::string value;
    QJDaemonSettings::instance()->getExact(key, value);
    return value;
}

// The setting replaces the host and nothing else; the scheme and path stay fixed. It must
// therefore hold no scheme and no trailing slash, or the joined URL would contain them twice.
std::string defaultSource(const char* path) {
    std::string host = stringSetting("GpsAssistanceServerHost");
    if (host.empty())
        host = kDefaultAssistanceHost;
    return "https://" + host + path;
}

std::string cacheDirectory() {
    return QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
}

// A destination from the settings is a path below the root: a platform path is placed there, and one
// that climbs out (through "..") is refused for the default.
std::string destination(const char* key, const char* defaultFile) {
    std::string setting = stringSetting(key);
    if (!setting.empty()) {
        // A setting already below the root is used unchanged. Putting it through PVRoot::path as
        // well would place the root in front of it a second time.
        const std::string full = PVRoot::contains(setting) ? setting : PVRoot::path(setting);
        // Two tests catch "..", one in the middle of the path and one at its end. "/a/../b" fails
        // the first. "/a/.." has 5 characters and its last "/.." at 2, which equals 5 - 3, so it
        // fails the second. "/a/..b" passes both, since "..b" is an ordinary name.
        if (PVRoot::contains(full) && full.find("/../") == std::string::npos &&
            full.rfind("/..") != full.size() - 3)
            return full;
        SATD_LOG_ERROR("#satd,%{public}s,outside the root,ignored", key);
    }
    // Reached both without a setting and after a refused one. The name is appended with no
    // separator, so the directory has to end in a slash.
    return cacheDirectory() + defaultFile;
}

} // namespace

// ---- assistance files ----

std::string QJGnssDaemonDevice::getDefaultAssistanceFileUrl() const {
    // Ignores the source URL setting but still honours the host setting, through defaultSource.
    // getAssistanceFileInfo falls back to this when no full URL is configured.
    return defaultSource(kAssistanceFile[fIsHardwareGnssGroupB ? 1 : 0].sourcePath);
}

std::string QJGnssDaemonDevice::getDefaultRtiFileUrl() const {
    return defaultSource(kRtiFile[fIsHardwareGnssGroupB ? 1 : 0].sourcePath);
}

// Reads the settings on each call, so a changed URL or destination takes effect the next time.
// Source and destination are chosen independently, and one can be configured while the other stays
// at its default.
QJGnssDeviceFacade::FileInfo QJGnssDaemonDevice::getAssistanceFileInfo() const {
    const FileNames& names = kAssistanceFile[fIsHardwareGnssGroupB ? 1 : 0];
    std::string source = stringSetting("GpsAssistanceFileSrcUrl");
    if (source.empty())
        source = getDefaultAssistanceFileUrl();
    std::string dest = destination("GpsAssistanceFileDstUrl", names.destinationFile);
    SATD_LOG_DEBUG("#satd,AssistanceFileSourceUrl,%s,AssistanceFileDestUrl,%s", source.c_str(), dest.c_str());
    // The strings are moved out here, so the log line above has to come before it.
    return std::make_unique<QJGnssAssistanceFileGeneric>(std::move(source), std::move(dest));
}

// Returns null outside simulator mode, so callers must test the result. The destination setting is
// the same one getAssistanceFileInfo reads, and when it is set, both name the same file.
QJGnssDeviceFacade::FileInfo QJGnssDaemonDevice::getSimulatorAssistanceFileInfo() const {
    if (!fIsSimulatorMode) {
        SATD_LOG_ERROR("#satd,#simu,invalid use of getSimulatorAssistanceFileInfo, simulator mode is off");
        return nullptr;
    }
    std::string dest = destination("GpsAssistanceFileDstUrl", kSimulatorFile[fIsHardwareGnssGroupB ? 1 : 0]);
    SATD_LOG("#satd,#simu,AssistanceFileDestUrl,%s", dest.c_str());
    // The source is left empty because the simulator's file is expected to be in place already and
    // has no URL to be fetched from.
    return std::make_unique<QJGnssAssistanceFileGeneric>(std::string(), std::move(dest));
}

// Besides returning the info, this method records the destination in fRtiFilePath. Callers in this
// class use it for that effect alone, discarding the result, when the path is still empty.
QJGnssDeviceFacade::FileInfo QJGnssDaemonDevice::getRtiFileInfo() const {
    const FileNames& names = kRtiFile[fIsHardwareGnssGroupB ? 1 : 0];
    std::string source = stringSetting("GpsAssistanceRtiSrcUrl");
    if (source.empty())
        source = getDefaultRtiFileUrl();
    std::string dest = destination("GpsAssistanceRtiDstUrl", names.destinationFile);
    SATD_LOG_DEBUG("#satd,GpsAssistanceRtiSrcUrl,%s,GpsAssistanceRtiDstUrl,%s", source.c_str(), dest.c_str());
    // Read-only for the facade, but the re-injection of stored files needs the path.
    fRtiFilePath = dest;
    return std::make_unique<QJGnssAssistanceFileGeneric>(std::move(source), std::move(dest));
}

// True means that out holds the file's bytes up to the size seen at opening. On failure out is
// either as it was passed in or empty, never a partial copy.
bool QJGnssDaemonDevice::readFileIntoString(const std::string& path, std::string& out) {
    // Never through a link; a file too large for one request is refused like one that cannot be read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SATD_LOG("#satd,readFileIntoString,failed to open %{public}s", path.c_str());
        return false;
    }
    struct stat info {};
    // The check uses the open descriptor and not the path, so it describes the very object that
    // will be read. Anything but a regular file is refused, because st_size gives no usable length
    // for a directory or a pipe.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        SATD_LOG("#satd,readFileIntoString,failed to open %{public}s", path.c_str());
        return false;
    }
    // Compared before the buffer is allocated, so an oversized file costs no memory. A file of
    // exactly the limit is accepted.
    if (uint64_t(info.st_size) > kMaximumInjectedFileBytes) {
        close(fd);
        SATD_LOG_ERROR("#satd,readFileIntoString,%{public}s,size,%lld,above the limit of one request,%zu",
                       path.c_str(), (long long)info.st_size, kMaximumInjectedFileBytes);
        return false;
    }
    // Sized once, up front. For an empty file the loop below does not run, done equals the size of
    // 0, and the method returns true with an empty string.
    out.assign(size_t(info.st_size), '\0');
    SATD_LOG_DEBUG("#satd,readFileIntoString,%s,size,%d", path.c_str(), int(info.st_size));
    size_t done = 0;
    while (done < out.size()) {
        // A single read may return less than asked. For 10000 bytes where the first call gives
        // 4096, the next one asks for 5904 bytes at offset 4096.
        const ssize_t n = read(fd, out.data() + done, out.size() - done);
        // An interrupted read has transferred nothing and is simply repeated. Without this, a
        // signal would look like a read error and the file would be rejected.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the file ended sooner than its recorded size, and a negative value means
        // an error. Both leave done short, which the check after the loop turns into a failure.
        if (n <= 0)
            break;
        done += size_t(n);
    }
    close(fd);
    // A short copy is thrown away, so that a file cut off during the read is not injected as if it
    // were whole.
    if (done != out.size()) {
        out.clear();
        return false;
    }
    return true;
}

// The return value is the answer to rely on: true means that the request was issued. The callback
// is called in one case, a file that could not be read, and then before this method returns. After
// a successful read it is not called.
bool QJGnssDaemonDevice::injectAssistanceFile(std::string path, AssistanceFileCallback done) {
    if (done)
        SATD_LOG("#satd,#Warning,injectAssistanceFile,callback not supported");
    std::string bytes;
    if (!readFileIntoString(path, bytes)) {
        SATD_LOG("#satd,injectAssistanceFile,Could not read,%{public}s", path.c_str());
        if (done)
            done(kInjectionFailed);
        return false;
    }
    SATD_LOG_DEBUG("#satd,injectAssistanceFile,size,%zu", bytes.size());
    // The bytes are moved into the request, which avoids a second copy of a possibly large file.
    // The size must be logged before this, as it is above.
    newRequest(ps::Request_Type_INJECT_ASSISTANCE_FILE)
        .mutable_inject_assistance_file()
        ->set_predictions_file(std::move(bytes));
    issueRequest();
    return true;
}

// Works like injectAssistanceFile but with its own request type and no callback. The return value
// again says whether the request was issued.
bool QJGnssDaemonDevice::injectRtiFile(std::string path) {
    std::string bytes;
    if (!readFileIntoString(path, bytes)) {
        SATD_LOG("#satd,Could not read RTI file,%{public}s", path.c_str());
        return false;
    }
    newRequest(ps::Request_Type_INJECT_RTI_FILE).mutable_inject_rti_file()->set_rti_file(std::move(bytes));
    issueRequest();
    return true;
}

void QJGnssDaemonDevice::injectStoredAssistanceFiles() {
    // The stored copies go to the engine at every connection and start: only copies that pass the
    // injectors' checks (a damaged one would be injected each time; its downloader fetches it again).
    if (fRtiFilePath.empty())
        getRtiFileInfo();
    // Each file is checked and injected independently, so an unusable integrity file does not hold
    // back the predicted orbits. The path comes from fRtiFilePath and stays the same until
    // getRtiFileInfo runs again.
    if (QJGnssAssistanceFileIsUsable(QJGnssAssistanceFileKind::kIntegrity, fRtiFilePath))
        injectRtiFile(fRtiFilePath);
    // Unlike the integrity file's path, this one is looked up on each call and so follows a
    // changed setting at once. The null test comes before the check that reads fDestUrl.
    if (auto info = getAssistanceFileInfo();
        info && QJGnssAssistanceFileIsUsable(QJGnssAssistanceFileKind::kPredictedOrbits, info->fDestUrl))
        injectAssistanceFile(info->fDestUrl, nullptr);
}

void QJGnssDaemonDevice::injectSimulatorExtendedEphemerisAndRti() {
    SATD_LOG("#satd,#simu,injectSimulatorExtendedEphemerisAndRti");
    // The info is null when simulator mode is off, and then nothing is injected. Only the
    // ephemeris file is sent from here.
    if (auto info = getSimulatorAssistanceFileInfo())
        injectAssistanceFile(info->fDestUrl, nullptr);
}

void QJGnssDaemonDevice::handleDecodedExtendedEphemerisIndication(const ps::Indication& indication) {
    if (!indication.has_decoded_extended_ephemeris()) {
        SATD_LOG_ERROR("#satd,Indication missing decoded EE");
        return;
    }
    const auto& ee = indication.decoded_extended_ephemeris();
    // A failed integrity check is logged but does not end the method, because the outcome still
    // has to reach the session record.
    const bool valid = ee.m_is_data_integrity_valid();
    if (!valid)
        SATD_LOG_ERROR("#satd,EE integrity failure,dataTimeGpsNs,%{public}llu",
                       (unsigned long long)ee.m_time_of_gps_data_start_in_seconds_since_gps_epoch());
    // The session record gets the code 0 for valid data and 12 for data that failed the check,
    // together with the path of the file.
    if (auto info = getAssistanceFileInfo())
        QJGnssMTX::populateAssistanceFileFields(fSessionData, info->fDestUrl, valid ? 0 : 12, true);
}

void QJGnssDaemonDevice::handleDecodedRtiIndication(const ps::Indication& indication) {
    if (!indication.has_decoded_rti()) {
        SATD_LOG_ERROR("#satd,Indication missing decoded Rti");
        return;
    }
    const auto& rti = indication.decoded_rti();
    if (!rti.m_is_data_integrity_valid())
        SATD_LOG_ERROR("#satd,RTI integrity failure,dataTimeGpsNs,%{public}llu",
                       (unsigned long long)rti.m_time_of_file_generation_in_seconds_since_gps_epoch());
    // The path may not be known yet if no stored file has been injected and nobody has asked for
    // the file info. The call fills fRtiFilePath, and its return value is not needed.
    if (fRtiFilePath.empty())
        getRtiFileInfo();
    QJGnssMTX::populateAssistanceFileFields(fSessionData, fRtiFilePath, 1, false);
}

// ---- time transfer ----

void QJGnssDaemonDevice::startTimeTransfer(TimeTransferStateCallback state, TimeTransferCallback pulse) {
    // The callbacks are stored before the state is announced, so the announcement can already
    // reach the new state callback.
    setTimeTransferCallbacks(std::move(state), std::move(pulse));
    notifyClientTimeTransferState(true);
}

void QJGnssDaemonDevice::stopTimeTransfer() {
    clearTimeTransferCallbacks();
}

void QJGnssDaemonDevice::timeTransferPulse() {
    newRequest(ps::Request_Type_SET_TIME_TRANSFER_PULSE);
    issueRequest();
}

void QJGnssDaemonDevice::cleanTimeTransferPulse() {
    newRequest(ps::Request_Type_CLEAN_TIME_TRANSFER_PULSE);
    issueRequest();
}

// Turns the receiver's time and the two tick readings around the pulse into one record. Without a
// valid GPS week the time cannot be placed, and the record is returned as default-constructed.
GNSS::TimeTransferPulseTime QJGnssDaemonDevice::makeTimeTransferPulseTime(const gnss::TimeTransferData& data,
                                                                          const GNSS::TimeMark& mark) const {
    GNSS::TimeTransferPulseTime pulse;
    if (!data.isGpsWeekValid) {
        PVLogWithFormat(satd::log(), kPVLogTypeError, "{\"msg%{public}.0s\":\"#tt,InvalidGpsWeek\"}", "");
        return pulse;
    }
    pulse.gpsTimeNs = data.gpsTimeNs;
    // The ticks are unsigned, so subtracting a larger value would wrap to an enormous duration.
    // handleTimeTransferData already rejects such marks, and the guard keeps this method correct
    // for any other caller.
    const double markSeconds = mark.afterMachTick > mark.beforeMachTick
                                   ? QJCommonMachTicksToSeconds(mark.afterMachTick - mark.beforeMachTick)
                                   : 0.0;
    // Adds three parts in nanoseconds: the time between the two tick readings, a fixed 1 ms, and
    // the receiver's own uncertainty. With marks 0.0002 s apart and 50 ns from the receiver, that
    // is 200000 + 1000000 + 50 = 1200050 ns.
    pulse.uncertaintyNs = float(markSeconds * 1e9 + 1e6 + double(data.gpsTimeUncertaintyNs));
    pulse.leapSecondsValid = fLeapSecondsValid;
    pulse.leapSeconds = QJCommonGetGpsUtcLeapSeconds();
    pulse.receiverClock = data.receiverClockNs;
    pulse.biasNs = 0;
    pulse.ticksBefore = mark.beforeMachTick;
    pulse.ticksAfter = mark.afterMachTick;
    // Has to stay last, because gnssTimeSource is given the pulse itself and should see its other
    // fields filled in.
    pulse.timeSource = GNSS::gnssTimeSource(fLastEpoch, pulse);
    return pulse;
}

void QJGnssDaemonDevice::handleTimeTransferData(const gnss::TimeTransferData& data,
                                                const GNSS::TimeMark& mark) {
    // The pulse must lie between two readings taken in order. A first reading of 0 or one not
    // below the second gives no usable interval, and the data is dropped without telling the
    // client.
    if (mark.beforeMachTick == 0 || mark.beforeMachTick >= mark.afterMachTick) {
        SATD_LOG("#satd,#tt,#Warning,invalid ttPulseMark,before,%{public}llu,after,%{public}llu",
                 (unsigned long long)mark.beforeMachTick, (unsigned long long)mark.afterMachTick);
        return;
    }
    // Data with an invalid week still goes on from here as a default record, so the client must
    // check the pulse's own validity before using it.
    const GNSS::TimeTransferPulseTime pulse = makeTimeTransferPulseTime(data, mark);
    // The second GPS value is the start of the build week in nanoseconds: weeks times 604800
    // seconds times 1e9. One week is already 604800000000000, so the product is formed in 64 bits.
    SATD_LOG_DEBUG(
        "#tt,pulseTimeValid,%d,fTimeValid,%d,LeapValid,%d,GPSNs,%llu,%llu,fBias,%lld,fSource,%d,before,"
        "%llu,after,%llu",
        int(pulse.isValid()), int(pulse.isTimeValid() && pulse.receiverClock != UINT64_MAX),
        int(pulse.leapSecondsValid), (unsigned long long)pulse.gpsTimeNs,
        (unsigned long long)(uint64_t(GNSS::buildGpsWeek()) * 604800ull * 1000000000ull),
        (long long)pulse.biasNs, pulse.timeSource, (unsigned long long)pulse.ticksBefore,
        (unsigned long long)pulse.ticksAfter);
    // The client gets the pulse first, and the request to clean it follows, once its data has been
    // used.
    notifyClient(pulse);
    cleanTimeTransferPulse();
}

// ---- oscillator calibration and clock input ----

void QJGnssDaemonDevice::setTesselController(std::shared_ptr<QJTesselController> controller,
                                             std::shared_ptr<QJTesselController::QJXccControllerProxy> xcc) {
    // Both members are set before the callback is registered below. Registration can report the
    // interface state at once, and handleLtlInfoInd then needs fTesselController to send a
    // deferred request.
    fTesselController = std::move(controller);
    fXccControllerProxy = std::move(xcc);
    // The interface's LTL state and answers come to the oscillator calibration (told at once whether the
    // interface is on).
    if (fTesselController) {
        // The controller is shared and can outlive this device. The weak token lets a late call
        // end quietly, without reaching into a destroyed object.
        std::weak_ptr<int> alive = fAlive;
        fTesselController->setLtlInfoCb([this, alive](QJTesselController::LtlStatus status,
                                                      const GnssHal::ExtensionsAlder::LtlInfo* info) {
            if (!alive.expired())
                handleLtlInfoInd(status, info);
        });
    }
}

void QJGnssDaemonDevice::attachBasebandInterface(std::shared_ptr<QJTesselController> controller) {
    std::shared_ptr<QJTesselController::QJXccControllerProxy> xcc;
    if (QJPlatformInfo::supportsCntin()) {
        // Copied and not moved, because the controller is still needed below. One object then
        // fills both roles. On platforms without support the proxy stays null, and clock requests
        // end with a warning.
        xcc = controller;
        SATD_LOG_DEBUG("#satd,#cntin,enabled,%p", static_cast<const void*>(xcc.get()));
    } else {
        SATD_LOG("#satd,#cntin,disabled");
    }
    setTesselController(std::move(controller), std::move(xcc));
}

void QJGnssDaemonDevice::handleLtlInfoRequestIndication(const ps::Indication& indication) {
    if (!indication.has_ltl_info_request()) {
        SATD_LOG_ERROR("#satd,#xocal,Indication missing in request");
        return;
    }
    if (!fTesselController) {
        SATD_LOG("#satd,#xocal,#Warning,Requested but servicing controller not instantiated");
        return;
    }
    GnssHal::ExtensionsAlder::LtlInfoType type{};
    ProtobufUtil::fromProtobuf(indication.ltl_info_request(), type);
    // With the interface on, the request goes straight through. Otherwise one request is kept, and
    // a newer one replaces it: if two types are asked for while the interface is off, just the
    // second is sent when it comes on.
    if (fLtlReady) {
        SATD_LOG_DEBUG("#satd,#xocal,req,%d", int(type));
        fTesselController->requestLtlInfo(type);
    } else if (fDeferredLtlRequest) {
        SATD_LOG_DEBUG("#satd,#xocal,req update,old,%d,new,%d", int(*fDeferredLtlRequest), int(type));
        *fDeferredLtlRequest = type;
    } else {
        SATD_LOG_DEBUG("#satd,#xocal,req deferred,%d", int(type));
        fDeferredLtlRequest = std::make_unique<GnssHal::ExtensionsAlder::LtlInfoType>(type);
    }
}

void QJGnssDaemonDevice::handleLtlInfoInd(QJTesselController::LtlStatus status,
                                          const GnssHal::ExtensionsAlder::LtlInfo* info) {
    SATD_LOG("#satd,#xocal,status,%s", QJTesselController::ltlStatusToString(status));
    switch (status) {
    case QJTesselController::InterfaceOn:
        // Set before the deferred request is sent, so a further request arriving from then on goes
        // straight through and is not deferred.
        fLtlReady = true;
        SATD_LOG_DEBUG("#satd,#xocal,ind,ifOn,%d", int(fLtlReady));
        if (fDeferredLtlRequest) {
            if (fTesselController)
                fTesselController->requestLtlInfo(*fDeferredLtlRequest);
            // Cleared even if there was no controller to ask, so the next InterfaceOn does not
            // send an old request again.
            fDeferredLtlRequest.reset();
        }
        return;
    case QJTesselController::InterfaceOff:
        // A deferred request is left alone here. New ones are held back from now on until the
        // interface comes on again.
        fLtlReady = false;
        SATD_LOG_DEBUG("#satd,#xocal,ind,ifOn,%d", int(fLtlReady));
        return;
    case QJTesselController::InfoRequestFailed:
        SATD_LOG_FAULT("#satd,#xocal,reqFailed");
        return;
    case QJTesselController::InfoFromModem:
        // This is the one status that reads info, so the pointer is checked here and may be null
        // for the others.
        if (!info) {
            SATD_LOG_ERROR("#satd,#xocal,nullInfo");
            return;
        }
        if (info->success)
            SATD_LOG_INFO(
                "#satd,#xocal,ind,success,%{public}d,infoType,%{public}d,coeff,%{public}d,%{public}d,"
                "%{public}d,%{public}d,%{public}d,%{public}d",
                int(info->success), int(info->infoType), info->c5, info->c4, info->c3, info->c2, info->c1,
                info->c0);
        else
            SATD_LOG("#Warning,#satd,#xocal,ind,success,%{public}d,infoType,%{public}d,coeff,%{public}d,%{"
                     "public}d,"
                     "%{public}d,%{public}d,%{public}d,%{public}d",
                     int(info->success), int(info->infoType), info->c5, info->c4, info->c3, info->c2,
                     info->c1, info->c0);
        // Unsuccessful answers are passed on as well. The branch above decides just how they are
        // logged, and the daemon learns of the failure from the message.
        ProtobufUtil::toProtobuf(*info,
                                 newRequest(ps::Request_Type_INJECT_LTL_INFO).mutable_inject_ltl_info());
        issueRequest();
        return;
    default:
        return;
    }
}

void QJGnssDaemonDevice::handleCntinInquiryRequestIndication(const ps::Indication& indication) {
    if (!indication.has_cntin_clock_control()) {
        SATD_LOG_ERROR("#satd,#cntin,cntin_clock_control,IndicationMissed");
        return;
    }
    if (!fXccControllerProxy) {
        SATD_LOG("#satd,#cntin,#Warning,RequestedButNoXccProxy");
        return;
    }
    const bool enable = indication.cntin_clock_control().enable_cntin_clock();
    SATD_LOG_INFO("#satd,#cntin,enableClock,%{public}d", int(enable));
    if (enable) {
        std::weak_ptr<int> alive = fAlive;
        // The callback is registered before the clock is switched on, so the first status after
        // the change is not missed. It checks the weak token because the proxy may outlive this
        // device.
        registerXccStatusCallback([this, alive](QJTesselController::QJXccControllerProxy::XccStatus status) {
            if (!alive.expired())
                handleXccStatus(status);
        });
        if (fTesselController)
            fTesselController->setXccEnableInternal(QJTesselController::kXccEnableWithoutExpiry);
        SATD_LOG_DEBUG("#satd,#cntin,enableCntinClock");
    } else {
        // The value 0 switches the clock off. The status callback stays registered, so the
        // resulting status still reaches the daemon through handleXccStatus.
        if (fTesselController)
            fTesselController->setXccEnableInternal(0);
        SATD_LOG_DEBUG("#satd,#cntin,disableCntinClock");
    }
}

void QJGnssDaemonDevice::registerXccStatusCallback(
    std::function<void(QJTesselController::QJXccControllerProxy::XccStatus)> callback) {
    // Without a proxy the callback is dropped, and no status will be reported.
    if (fXccControllerProxy)
        fXccControllerProxy->setXccStatusCb(std::move(callback));
}

void QJGnssDaemonDevice::handleXccStatus(QJTesselController::QJXccControllerProxy::XccStatus status) {
    SATD_LOG_INFO("#satd,#cntin,handleXccStatus,status,%{public}d", int(status));
    using X = QJTesselController::QJXccControllerProxy;
    // Stays in place for a status the switch does not know. The update is still sent then, with
    // this default value, so the daemon hears that something changed.
    ps::CntinStatus value = ps::CntinStatus_PROTOBUF_DEFAULT;
    switch (status) {
    case X::kXccEnabled:
        value = ps::CntinStatus_kEnabled;
        break;
    case X::kXccDisabled:
        value = ps::CntinStatus_kDisabled;
        break;
    case X::kXccEnableFailed:
        value = ps::CntinStatus_kEnableFailed;
        break;
    case X::kXccDisableFailed:
        value = ps::CntinStatus_kDisableFailed;
        break;
    case X::kXccInterfaceOn:
        value = ps::CntinStatus_kInterfaceOn;
        break;
    case X::kXccInterfaceOff:
        value = ps::CntinStatus_kInterfaceOff;
        break;
    default:
        break;
    }
    newRequest(ps::Request_Type_CNTIN_STATUS_UPDATE).mutable_cntin_status_update()->set_status(value);
    issueRequest();
}

// ---- report callbacks and assistance usage ----

void QJGnssDaemonDevice::setAssistanceNeededReportCallback(AssistanceNeededReportCallback callback) {
    // Replaces the previous callback, and an empty function unregisters. The emergency handlers
    // test each of these callbacks before use and drop the report when none is set. The four
    // setters below work the same way.
    fAssistanceNeededReportCallback = std::move(callback);
}
void QJGnssDaemonDevice::setCellFtAssistanceRequestCallback(CellFtAssistanceRequestCallback callback) {
    fCellFtAssistanceRequestCallback = std::move(callback);
}
void QJGnssDaemonDevice::setPositionReportCallback(PositionReportCallback callback) {
    fPositionReportCallback = std::move(callback);
}
void QJGnssDaemonDevice::setMeasurementReportCallback(MeasurementReportCallback callback) {
    fMeasurementReportCallback = std::move(callback);
}
void QJGnssDaemonDevice::setSummaryReportCallback(SummaryReportCallback callback) {
    fSummaryReportCallback = std::move(callback);
}

void QJGnssDaemonDevice::countAssistanceUsed(uint64_t mask) {
    // Bits 3 and 4 share these two counters, and each counter rises by one even if both bits are
    // set. Neither bit is in the table below, so they are counted here and nowhere else in this
    // method.
    if (mask & ((1ull << 3) | (1ull << 4))) {
        ++fSessionData.fAssistanceUsedCountA;
        ++fSessionData.fAssistanceUsedCountB;
    }
    // The session record's per-bit counters, in its order; -1 marks the three it keeps for other uses.
    static constexpr int kBits[16] = {9, -1, 8, 7, 6, 5, -1, 14, 10, 2, -1, 13, 18, 19, 12, 11};
    // The index is the slot in the record and the value is the bit in the mask. The mask 0x220 has
    // bits 9 and 5 set, so slots 0 and 5 rise by one. The sign is tested before the shift because
    // shifting by -1 is undefined, and 1ull keeps the shift as wide as the mask.
    for (size_t i = 0; i < 16; ++i)
        if (kBits[i] >= 0 && (mask & (1ull << kBits[i])))
            ++fSessionData.fAssistanceUsedBitCounts[i];
}
