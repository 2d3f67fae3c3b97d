#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Security/PVDigest.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJOrientationNotifier.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr QJDaemonStatus_Type::Notification kStatusNotifications[] = {
    QJDaemonStatus_Type::kNotificationDisplay, QJDaemonStatus_Type::kNotificationReachability,
    QJDaemonStatus_Type::kNotificationBatterySaverMode};

int systemIndex(GNSS::SatSystem::sys system) {
    switch (system) {
    case GNSS::SatSystem::kGps:
        return GNSS::GnssSessionData::kGps;
    case GNSS::SatSystem::kGlonass:
        return GNSS::GnssSessionData::kGlonass;
    case GNSS::SatSystem::kGalileo:
        return GNSS::GnssSessionData::kGalileo;
    case GNSS::SatSystem::kQzss:
        return GNSS::GnssSessionData::kQzss;
    default:
        return -1;
    }
}

// The coprocessor reports the screen orientation.
constexpr uint64_t kCoprocessorOrientationCapability = 0x40;

QJMotionNotifier* platformOrientationNotifier() {
    if ((QJPlatformInfo::motionCaps().word & kCoprocessorOrientationCapability) == 0)
        return nullptr;
    return QJOrientationNotifier::instance();
}

} // namespace

struct QJGnssMTX::OrientationLink {
    QJMotionNotifier* notifier = nullptr;
    SiloDispatcher<QJOrientationNotifier::Sample> dispatcher;
    OrientationLink(QJMotionNotifier* source, std::shared_ptr<QJSilo> silo, void* context)
        : notifier(source), dispatcher(std::move(silo), &callback, context) {}
    static void callback(const QJOrientationNotifier::Sample* sample, void* context) {
        QJCallbackProfilerSetName("QJGnssMTX::onDeviceOrientation");
        auto* self = static_cast<QJGnssMTX*>(context);
        PVTraceActivity activity("QJ: QJGnssMTX::onDeviceOrientation");
        self->fUniverse->silo()->assertInside();
        self->onDeviceOrientation(sample->orientation);
    }
};

struct QJGnssMTX::StatusLink {
    std::unique_ptr<QJDaemonStatus_Type::Client> client;
    static void callback(int, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData& data, void* context) {
        QJCallbackProfilerSetName("QJGnssMTX::HandleStatusNotification");
        auto* self = static_cast<QJGnssMTX*>(context);
        PVTraceActivity activity("QJ: QJGnssMTX::HandleStatusNotification");
        self->fUniverse->silo()->assertInside();
        self->HandleStatusNotification(n, data);
    }
};

QJGnssMTX::QJGnssMTX(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJGnssMTX(universe, universe ? platformOrientationNotifier() : nullptr) {}

QJGnssMTX::QJGnssMTX(std::shared_ptr<QJIntersiloUniverse> universe, QJMotionNotifier* orientation)
    : fUniverse(std::move(universe)) {
    // The positioning log only; the legacy log does not carry this line.
    PVLOG_WITH_TYPE(satd::log(), kPVLogTypeDebug,
                    "{\"msg%{public}.0s\":\"#gnssmtx Initializing QJGnssMTX\\n\"}", "");
    clearSessionStats();
    if (!fUniverse)
        return;
    fWifiServiceClient =
        std::make_unique<QJWifiServiceClient>(fUniverse, QJWifiServiceClient::ReceiverFunc());
    fStatus = std::make_unique<StatusLink>();
    fStatus->client = QJDaemonStatus_Type::Client::create(&StatusLink::callback, this, fUniverse);
    for (auto n : kStatusNotifications)
        fStatus->client->registerForNotification(n);
    // A spectator: the orientation notifier starts its detection for its first one, and the metrics do
    // not set its rate.
    if (orientation) {
        fOrientation = std::make_unique<OrientationLink>(orientation, fUniverse->silo(), this);
        if (!orientation->addDispatcher(0, &fOrientation->dispatcher, -1))
            fOrientation.reset();
    }
}

QJGnssMTX::~QJGnssMTX() {
    if (fStatus && fStatus->client)
        for (auto n : kStatusNotifications)
            fStatus->client->unregisterForNotification(n);
    if (fOrientation)
        fOrientation->notifier->removeDispatcher(0, &fOrientation->dispatcher);
    fOrientation.reset();
    fStatus.reset();
    fWifiServiceClient.reset();
}

void QJGnssMTX::resetWifiServiceClientForTesting() {
    fWifiServiceClient.reset();
}

void QJGnssMTX::HandleStatusNotification(int32_t notification,
                                         const QJDaemonStatus_Type::NotificationData& data) {
    switch (notification) {
    case QJDaemonStatus_Type::kNotificationReachability:
        fReachable = data.reachability.to != 0;
        break;
    case QJDaemonStatus_Type::kNotificationBatterySaverMode:
        fBatterySaver = data.flag;
        break;
    case QJDaemonStatus_Type::kNotificationDisplay:
        fDisplayOn = data.flag;
        break;
    default:
        break;
    }
}

void QJGnssMTX::onDeviceOrientation(int32_t orientation) {
    fDeviceOrientation = orientation;
}

// ---- range codes ----

int32_t QJGnssMTX::uncertaintyRange(double accuracy) {
    if (!std::isfinite(accuracy) || accuracy < 0)
        return 0;
    static constexpr struct {
        double below;
        int32_t code;
    } kSteps[] = {{5, 8},   {10, 9},  {15, 10}, {20, 11}, {30, 12}, {40, 13},
                  {50, 14}, {100, 3}, {200, 4}, {400, 5}, {1000, 6}};
    for (const auto& step : kSteps)
        if (accuracy < step.below)
            return step.code;
    return 7;
}

int32_t QJGnssMTX::cnoRange(float cno) {
    if (!std::isfinite(cno))
        return 0;
    if (cno < 0)
        return 1;
    if (cno < 16)
        return 2;
    for (int32_t code = 3; code <= 9; ++code)
        if (cno < 16.0f + 4.0f * float(code - 2))
            return code;
    return 10;
}

int32_t QJGnssMTX::satelliteCountRange(uint64_t count) {
    if (count <= 4)
        return int32_t(count);
    if (count <= 8)
        return 5;
    if (count <= 12)
        return 6;
    return 7;
}

int32_t QJGnssMTX::powerMeasurementRange(double power) {
    if (!std::isfinite(power) || power < 0)
        return 0;
    if (power < 100)
        return int32_t(power / 5.0) + 1;
    if (power < 200)
        return int32_t((power - 100.0) / 10.0) + 21;
    return 31;
}

QJDaemonStats_Type::EphemerisFileIntegrityCheckType
QJGnssMTX::toEphemerisFileIntegrityCheckType(int32_t status) {
    return status >= 0 && status <= 13 ? status : 1;
}

// ---- accumulation ----

void QJGnssMTX::updateEpochStatistics(GNSS::GnssSessionData& d) {
    ++d.fEpochCount;
    ++d.fSignalEnvironmentCounts[d.fSignalEnvironment];
    ++d.fMotionActivityCounts[d.fMotionActivity];
    ++d.fMovingStateCounts[d.fMovingState];
    ++d.fMountedStateCounts[d.fMountedState];
    ++d.fPowerStateCounts[d.fPowerState];
    ++d.fDeviceOrientationCounts[fDeviceOrientation >= 1 && fDeviceOrientation <= 6 ? fDeviceOrientation : 0];
    struct Flag {
        bool& injected;
        uint64_t& epochs;
    };
    for (Flag f :
         {Flag{d.fAccelInjected, d.fAccelAssistedEpochs}, Flag{d.fGyroInjected, d.fGyroAssistedEpochs},
          Flag{d.fPressureInjected, d.fPressureAssistedEpochs}}) {
        if (f.injected) {
            f.injected = false;
            ++f.epochs;
        }
    }
    d.fDisplayOnCount += fDisplayOn;
    d.fBatterySaverCount += fBatterySaver;
    d.fReachableCount += fReachable;
}

void QJGnssMTX::updateFixStatistics(GNSS::GnssSessionData& d, const double& latitude, const double& longitude,
                                    const double& altitude, const double& horizontalAccuracy,
                                    const double& verticalAccuracy, Satellites& satellites) {
    ++d.fYieldCount;
    d.fLatitude = latitude;
    d.fLongitude = longitude;
    d.fAltitude = altitude;
    d.fAccuracy = horizontalAccuracy;
    ++d.fHorizontalUncertaintyCounts[uncertaintyRange(horizontalAccuracy)];
    ++d.fVerticalUncertaintyCounts[uncertaintyRange(verticalAccuracy)];
    populateSatelliteUsageStatistics(d, satellites);
    updateEpochStatistics(d);
}

void QJGnssMTX::populateSatelliteUsageStatistics(GNSS::GnssSessionData& d, Satellites& satellites) {
    std::array<uint64_t, 4> used{};
    for (auto& [system, list] : satellites) {
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const GNSS::SatelliteInfoIndividual& s) { return !s.usedInFix; }),
                   list.end());
        const int index = systemIndex(system);
        if (index < 0)
            continue;
        used[size_t(index)] = list.size();
        std::vector<float>& top = d.fTopCnos[size_t(index)];
        for (const auto& s : list) {
            top.push_back(s.cn0);
            if (top.size() > 5) {
                std::sort(top.begin(), top.end(), std::greater<float>());
                top.resize(5);
            }
        }
    }
    using D = GNSS::GnssSessionData;
    SATD_LOG("#sat,NrSatUsed,GPS,%llu,GLO,%llu,QZS,%llu,GAL,%llu", (unsigned long long)used[D::kGps],
             (unsigned long long)used[D::kGlonass], (unsigned long long)used[D::kQzss],
             (unsigned long long)used[D::kGalileo]);
    for (size_t i = 0; i < 4; ++i) {
        ++d.fSatelliteCountRangeCounts[i][satelliteCountRange(used[i])];
        for (float cno : d.fTopCnos[i])
            ++d.fCnoRangeCounts[i][cnoRange(cno)];
    }
    double mean[4];
    float v[4][5] = {};
    for (size_t i = 0; i < 4; ++i) {
        const std::vector<float>& top = d.fTopCnos[i];
        double sum = 0;
        for (size_t k = 0; k < top.size(); ++k) {
            sum += top[k];
            if (k < 5)
                v[i][k] = top[k];
        }
        mean[i] = top.empty() ? 0 : sum / double(top.size());
    }
    SATD_LOG("#sat,Top5CNo,M5GPS,%.1f,GPS,%.1f,%.1f,%.1f,%.1f,%.1f,M5GLO,%.1f,GLO,%.1f,%.1f,%.1f,%.1f,%.1f,"
             "M5QZSS,%.1f,QZSS,%.1f,%.1f,%.1f,%.1f,%.1f,M5GAL,%.1f,GAL,%.1f,%.1f,%.1f,%.1f,%.1f",
             mean[D::kGps], double(v[D::kGps][0]), double(v[D::kGps][1]), double(v[D::kGps][2]),
             double(v[D::kGps][3]), double(v[D::kGps][4]), mean[D::kGlonass], double(v[D::kGlonass][0]),
             double(v[D::kGlonass][1]), double(v[D::kGlonass][2]), double(v[D::kGlonass][3]),
             double(v[D::kGlonass][4]), mean[D::kQzss], double(v[D::kQzss][0]), double(v[D::kQzss][1]),
             double(v[D::kQzss][2]), double(v[D::kQzss][3]), double(v[D::kQzss][4]), mean[D::kGalileo],
             double(v[D::kGalileo][0]), double(v[D::kGalileo][1]), double(v[D::kGalileo][2]),
             double(v[D::kGalileo][3]), double(v[D::kGalileo][4]));
    for (auto& top : d.fTopCnos)
        top.clear();
}

// ---- serving cell ----

void QJGnssMTX::populateServingCellFields(GNSS::GnssSessionData& d) {
    if (!fUniverse || !fUniverse->vendor() || !fUniverse->vendor()->isServiceEnabled("QJTelephonyService"))
        return;
    auto telephony = fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
    if (!telephony)
        return;
    QJTelephonyCellsResult result = telephony->syncgetServingCellsAddNeighborCells(false);
    if (!result.ok)
        return;
    if (auto cell = QJGpsUtilities::findServingCell(result.cells))
        applyServingCell(d, *cell);
}

void QJGnssMTX::applyServingCell(GNSS::GnssSessionData& d, const QJCell& cell) {
    const int32_t rat = cell.getRat();
    switch (rat) {
    case 0:
    case 1:
    case 2:
    case 7:
        d.fMcc = cell.gsmCell().MCC;
        d.fMnc = cell.gsmCell().MNC;
        break;
    case 9:
        d.fMcc = cell.scdmaCell().MCC;
        d.fMnc = cell.scdmaCell().MNC;
        break;
    case 3:
    case 4:
    case 5:
        d.fSid = cell.cdmaCell().SID;
        d.fNid = cell.cdmaCell().NID;
        d.fTransBand = cell.cdmaCell().BANDCLASS;
        break;
    case 6:
        d.fMcc = cell.lteCell().MCC;
        d.fMnc = cell.lteCell().MNC;
        d.fTransBand = cell.lteCell().BANDINFO;
        break;
    default:
        break;
    }
    d.fRat = rat;
}

// ---- assistance-file digests ----

void QJGnssMTX::populateAssistanceFileFields(GNSS::GnssSessionData& d, const std::string& path,
                                             QJDaemonStats_Type::EphemerisFileIntegrityCheckType checkType,
                                             bool isEphemerisFile) {
    const int64_t size = QJCommonGetFileSize(path.c_str());
    if (size < 1) {
        SATD_LOG_ERROR("#gnssmtx file: %s - size less than or equal to zero", path.c_str());
        return;
    }
    if (size > kMaximumDigestedFileBytes) {
        SATD_LOG_ERROR("#gnssmtx file: %s - size %lld above the digest limit", path.c_str(), (long long)size);
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SATD_LOG_ERROR("#gnssmtx file: %s - failed to open", path.c_str());
        return;
    }
    // Hashed in chunks: the file is never held whole.
    PVSha256 digest;
    bool digestOk = true;
    uint64_t total = 0;
    std::vector<char> chunk(64 * 1024);
    while (total < uint64_t(size)) {
        const size_t want = std::min(chunk.size(), size_t(uint64_t(size) - total));
        const ssize_t n = read(fd, chunk.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        digestOk = digestOk && digest.update(chunk.data(), size_t(n));
        total += uint64_t(n);
    }
    close(fd);
    if (total != uint64_t(size)) {
        SATD_LOG_ERROR("#gnssmtx file: %s - read %lu bytes but filesize is %lu bytes", path.c_str(),
                       (unsigned long)total, (unsigned long)size);
        return;
    }
    PVSha256Digest bytes{};
    if (!digestOk || !digest.finish(bytes)) {
        SATD_LOG_ERROR("#gnssmtx failed to compute SHA256 checksum");
        return;
    }
    GNSS::FileDigest record;
    std::copy(bytes.begin(), bytes.end(), record.bytes);
    record.bytes[32] = 32;
    double modified = 0;
    const bool timeValid = QJCommonGetFileModificationTime(path.c_str(), &modified);
    const double age = PVAbsoluteTimeGetCurrent() - modified;
    const uint64_t wholeAge = std::isfinite(age) && age >= 0 ? uint64_t(age) : 0;
    std::deque<GNSS::FileDigest>& queue = isEphemerisFile ? d.fEphemerisFileDigests : d.fRtiFileDigests;
    if (isEphemerisFile) {
        if (timeValid) {
            d.fEphemerisFileTimeValid = true;
            d.fAssistanceFileTime = modified;
            d.fEphemerisFileAge = wholeAge;
        }
        d.fEphemerisIntegrityChecked = true;
        d.fEphemerisIntegrityCheckResult = checkType;
    } else if (timeValid) {
        d.fRtiFileTimeValid = true;
        d.fAssistanceFileTime = modified;
        d.fRtiFileAge = wholeAge;
    }
    queue.push_back(record);
    size_t limit = 10;
    if (QJPlatformInfo::isKnownWatchHardware())
        limit = 5;
    else if (!QJPlatformInfo::isHardwareGnssGroupA() && !QJPlatformInfo::isHardwareGnssGroupB())
        SATD_LOG_ERROR("#gnssmtx Unsupported platform"); // still bounded: the queue never grows without end
    while (queue.size() > limit)
        queue.pop_front();
}
