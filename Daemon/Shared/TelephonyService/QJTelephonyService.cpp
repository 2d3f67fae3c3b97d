#include "Daemon/Shared/TelephonyService/QJTelephonyService.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceLog.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVRegistryInterest.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

using namespace QJTelephonyService_Type;

namespace {

PVRunLoopRef mainRunLoop() {
    PVRunLoopRef loop = QJCommonGetRunLoop();
    return loop ? loop : PVRunLoop::main();
}

bool failed(const YVError& error, const char* message) {
    if (error.domain == 0)
        return false;
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0, "%{public}s (%{public}d, %{public}d)", message,
                  error.domain, error.error);
    return true;
}

// The platform's string-to-integer conversion: leading decimal digits, 0 when there are none.
int intValue(const PVStringRef& text) {
    return static_cast<int>(std::strtol(text->c_str(), nullptr, 10));
}

// The main thread's callbacks (server, retry timer, baseband, diagnostics) do their work on the silo and
// wait for it, named to the profiling hook and inside an activity of their own.
void enterSilo(const QJTelephonyService& service, const char* qualifiedName,
               const std::function<void()>& work) {
    QJCallbackProfilerSetName(qualifiedName);
    const auto& silo = service.universe()->silo();
    silo->assertOutside();
    std::unique_ptr<PVTraceActivity> activity;
    if (PVLogTypeEnabled(QJTelephonyServiceLog(), kPVLogTypeDebug)) {
        activity = std::make_unique<PVTraceActivity>(std::string("QJ: ") + qualifiedName);
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2,
                      "{\"msg%{public}.0s\":\"%{public}s\", \"event\":\"activity\", \"this\":\"%{public}p\"}",
                      "", qualifiedName, static_cast<const void*>(&service));
    }
    silo->sync(work);
}

// The server notifications the service registers for itself when it connects. A client registering one
// of them adds nothing at the server, and the last client letting it go must not take it from the
// service: the connection holds one registration per name.
const char* const kOwnServerNotifications[] = {kYVDaemonReadyNotification,
                                               kYVConnectionInvalidatedNotification,
                                               kYVIndicatorRadioTransmitNotification,
                                               kYVCellMonitorUpdateNotification,
                                               kYVSIMSupportSIMStatusChangeNotification,
                                               kYVCallStatusChangeNotification,
                                               kYVRegistrationCellChangedNotification,
                                               kYVRadioModuleUplinkChangedNotification};

bool isOwnServerNotification(const std::string& name) {
    for (const char* own : kOwnServerNotifications)
        if (name == own)
            return true;
    return false;
}

bool isLegacyCellHardware(int32_t hardware) {
    return hardware == 4 || hardware == 6 || hardware == 9 || hardware == 10 || hardware == 13;
}

} // namespace

QJTelephonyService::QJTelephonyService(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNotifier("QJTelephonyService", universe), fTelvoxClient(universe) {
    fTelvoxClient.setPublish(
        [this](const char* name, PVDictionaryRef info) { sendNotificationToClients(name, info); });
    registerBasebandNotifications();
    fRetryTimer = PVRunLoopTimer::create(
        std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), 0, [this](PVRunLoopTimer&) {
            enterSilo(*this, "QJTelephonyService::yvTimerCallBack", [this] { connectTelephony(); });
        });
    mainRunLoop()->addTimer(fRetryTimer, kPVRunLoopCommonModes);
    connectTelephony();
    fDiagnosticsToken = PVNotify::observe(
        "com.veltrix.vantaged.DumpDiagnostics", mainRunLoop(), kPVRunLoopCommonModes, [this](PVNotifyToken) {
            enterSilo(*this, "QJTelephonyService::onDumpDiagnostics", [this] { onDumpDiagnostics(); });
        });
    fHardwareType = static_cast<int32_t>(QJPlatformInfo::getHardware());
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "CELL_LOC: fHardwareType, %d", fHardwareType);
    fSupportsCampOnly = QJPlatformInfo::supportsCampOnly();
    fIratManager = std::make_unique<QJTelephonyIratManager>();
}

QJTelephonyService::~QJTelephonyService() {
    if (fDiagnosticsToken)
        PVNotify::cancel(fDiagnosticsToken);
    if (fRetryTimer)
        fRetryTimer->invalidate();
}

void QJTelephonyService::shutdown() {
    MutexLock lock(mutex());
    if (fRetryTimer)
        fRetryTimer->invalidate();
    fBasebandInterest.reset();
    teardownTelephony();
    fTelvoxClient.invalidate();
    QJNotifier::shutdown();
}

// The wake assertion goes with the connection: an ended service must not keep the server waking the device.
void QJTelephonyService::teardownTelephony() {
    MutexLock lock(mutex());
    onTelephonyInvalid(false);
    fServerConnection.reset();
}

std::string QJTelephonyService::notificationName(Notification n) {
    return n.name();
}

// --- publishing --------------------------------------------------------------------------------------

void QJTelephonyService::notifyClients(const char* name, PVDictionaryRef info) {
    PV_ASSERT(mutex().__assertOwned());
    notifyClientsWithData(Notification(name), NotificationData(std::move(info)), false);
}

void QJTelephonyService::notifyClientsAndCachedData(const char* name, PVDictionaryRef info) {
    PV_ASSERT(mutex().__assertOwned());
    notifyClientsWithData(Notification(name), NotificationData(std::move(info)), true);
}

void QJTelephonyService::notifyAllClients(const char* name, PVDictionaryRef info) {
    PV_ASSERT(mutex().__assertOwned());
    PV_ASSERT(std::strcmp(name, kQJTelephonyServiceResetNotification) == 0 ||
              std::strcmp(name, kQJTelephonyServiceConnectedNotification) == 0 ||
              std::strcmp(name, kQJTelephonyServiceDisconnectedNotification) == 0);
    PV_ASSERT(info == nullptr);
    notifyClients(name, nullptr);
}

void QJTelephonyService::sendNotificationToClients(const char* name, PVDictionaryRef info) {
    MutexLock lock(mutex());
    notifyClientsAndCachedData(name, std::move(info));
}

// --- registration hooks ------------------------------------------------------------------------------

bool QJTelephonyService::registerForNotificationInternal(Notification n) {
    std::string name = n.name();
    if (!fServerConnection) {
        // Registered with the server (and handed to the telephony client) when the connection comes:
        // the telephony server may start after the daemon, and its clients must not stay deaf for the run.
        fNamesAwaitingConnection.insert(name);
        return true;
    }
    registerWithServer(name);
    if (name == kInHomeCountryLegacyNotification)
        refreshInHomeCountry();
    fTelvoxClient.onRegisterForNotification(name);
    return true;
}

void QJTelephonyService::registerWithServer(const std::string& name) {
    YVServerConnectionRegisterForNotification(fServerConnection, name.c_str());
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2,
                  "QJTelephonyService,registerForNotificationInternal,%{public}s", name.c_str());
    if (name == kYVIndicatorsTemperatureChangeNotification) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "Enabling periodic TEMP readings %d", 5);
        YVError e = YVServerConnectionSetPeriodicTemperatureUpdate(fServerConnection, 5);
        if (e.domain)
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                          "Yv periodic temp update error domain: %{public}d code %{public}d", e.domain,
                          e.error);
    }
}

bool QJTelephonyService::unregisterForNotificationInternal(Notification n) {
    std::string name = n.name();
    if (!fServerConnection) {
        fNamesAwaitingConnection.erase(name);
        return true;
    }
    if (!isOwnServerNotification(name))
        YVServerConnectionUnregisterForNotification(fServerConnection, name.c_str());
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2,
                  "QJTelephonyService,unregisterForNotificationInternal,%{public}s", name.c_str());
    if (name == kYVIndicatorsTemperatureChangeNotification) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "Disabling periodic TEMP readings");
        YVError e = YVServerConnectionSetPeriodicTemperatureUpdate(fServerConnection, 0);
        if (e.domain)
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                          "Yv periodic temp update error domain: %{public}d code %{public}d", e.domain,
                          e.error);
    }
    fTelvoxClient.onUnRegisterForNotification(name);
    return true;
}

// --- connection --------------------------------------------------------------------------------------

void QJTelephonyService::connectTelephony() {
    MutexLock lock(mutex());
    if (fServerConnection || isShutdown())
        return;
    if (!setupTelephony())
        fRetryTimer->setNextFireDate(PVAbsoluteTimeGetCurrent() + 1.0);
}

bool QJTelephonyService::setupTelephony() {
    MutexLock lock(mutex());
    fServerConnection = YVServerConnectionCreate(&QJTelephonyService::yvServerConnectionCallback, this);
    if (!fServerConnection)
        return false;
    YVServerConnectionAddToRunLoop(fServerConnection, mainRunLoop(), kPVRunLoopCommonModes);
    for (const char* name : kOwnServerNotifications)
        YVServerConnectionRegisterForNotification(fServerConnection, name);
    // The names clients registered while there was no connection; the in-home-country value they may
    // wait for comes with the readiness below.
    const std::set<std::string> waiting = std::move(fNamesAwaitingConnection);
    fNamesAwaitingConnection.clear();
    for (const std::string& name : waiting) {
        registerWithServer(name);
        fTelvoxClient.onRegisterForNotification(name);
    }
    onTelephonyReady();
    if (PVLogTypeEnabled(QJTelephonyServiceLog(), kPVLogTypeDebug)) {
        auto copy = [this](YVError (*function)(const YVServerConnectionRef&, PVStringRef*)) {
            PVStringRef text;
            if (function(fServerConnection, &text).domain != 0 || !text)
                return std::string("unknown");
            return text->str();
        };
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "YV Version: %{public}s",
                      copy(&YVServerConnectionCopyFirmwareVersion).c_str());
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "BB Version: %{public}s",
                      copy(&YVServerConnectionCopyFirmwareBaselineVersion).c_str());
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "BB Thumb:   %{public}s",
                      copy(&YVServerConnectionCopyBasebandThumbprint).c_str());
    }
    return true;
}

bool QJTelephonyService::onTelephonyReady() {
    MutexLock lock(mutex());
    if (fWakeOnCellChangeWanted)
        enableWakeOnCellChange();
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "sending notification for %{public}s",
                  kQJTelephonyServiceConnectedNotification);
    notifyAllClients(kQJTelephonyServiceConnectedNotification, nullptr);
    refreshCellMonitor();
    refreshInHomeCountry();
    return true;
}

bool QJTelephonyService::onTelephonyInvalid(bool notify) {
    MutexLock lock(mutex());
    fCellTransmitStatus = -1;
    fRegistrationAssertion.reset();
    if (notify) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "sending notification for %{public}s",
                      kQJTelephonyServiceDisconnectedNotification);
        notifyAllClients(kQJTelephonyServiceDisconnectedNotification, nullptr);
    }
    return true;
}

void QJTelephonyService::refreshInHomeCountry() {
    MutexLock lock(mutex());
    fInHomeCountry = false;
    if (fServerConnection) {
        bool answer = false;
        YVError e = YVServerConnectionIsInHomeCountry(fServerConnection, &answer);
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "refreshInHomeCountry, inHC, %d", answer);
        if (e.domain == 0)
            fInHomeCountry = answer;
        else
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeError, 0,
                          "_YVServerConnectionIsInHomeCountry failed (%{public}d, %{public}d)", e.domain,
                          e.error);
    } else {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "no server connection available");
    }
    sendInHomeCountryNotification();
}

void QJTelephonyService::sendInHomeCountryNotification() {
    auto info = PVMutableDictionary::create();
    info->setValue(kInHomeCountryKey, PVBoolean::create(fInHomeCountry));
    notifyClients(kInHomeCountryLegacyNotification, info);
}

void QJTelephonyService::yvServerConnectionCallback(const YVServerConnectionRef&, PVStringRef name,
                                                    PVDictionaryRef info, void* context) {
    auto* service = static_cast<QJTelephonyService*>(context);
    std::string text = name ? name->str() : std::string();
    enterSilo(*service, "QJTelephonyService::yvServerConnectionCallback",
              [service, text, info] { service->handleServerNotification(text, info); });
}

void QJTelephonyService::handleServerNotification(const std::string& name, const PVDictionaryRef& info) {
    MutexLock lock(mutex());
    if (isShutdown())
        return;
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "YVService: received notification %{public}s",
                  name.c_str());
    if (name == kYVRegistrationCellChangedNotification || name == kYVRegistrationStatusChangedNotification) {
        auto value = info ? info->valueForKeyAs<PVBoolean>(kYVRegistrationInHomeCountry) : nullptr;
        if (value)
            fInHomeCountry = value->value();
        else
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeError, 0,
                          "couldn't get kYVRegistrationInHomeCountry, keeping current value");
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "{\"msg%{public}.0s\":\"updated kYVRegistrationInHomeCountry from\", "
                      "\"notification\":%{public, location:escape_only}s, \"fInHomeCountry\":%{public}hhd}",
                      "", name.c_str(), static_cast<char>(fInHomeCountry));
        sendInHomeCountryNotification();
    }
    if (name == kYVIndicatorRadioTransmitNotification) {
        auto value = info ? info->valueForKeyAs<PVBoolean>(kYVRadioTransmitDCHStatus) : nullptr;
        fCellTransmitStatus = value ? (value->value() ? 1 : 0) : -1;
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "YVService: cell transmit status is %d",
                      fCellTransmitStatus);
    } else if (name == kYVConnectionInvalidatedNotification) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "YVService: Radiohost server connection invalidated");
        fDaemonReady = false;
        fTelvoxClient.onYVConnectionInvalidatedNotification();
        onTelephonyInvalid(true);
    } else if (name == kYVDaemonReadyNotification) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "YVService: Radiohost server connection ready");
        fDaemonReady = true;
        fTelvoxClient.onYVDaemonReadyNotification();
        onTelephonyReady();
    } else if (name == kYVCellMonitorUpdateNotification) {
        PVArrayRef cells;
        if (createYVCellArray(cells)) {
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "@CellService, yvupdate, list, %lu",
                          static_cast<unsigned long>(cells->count()));
            auto refresh = PVMutableDictionary::create();
            refresh->setValue(kCellRefreshNotification, cells);
            notifyClients(kCellRefreshNotification, refresh);
        } else {
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                          "CellService, outcome, emptylist, YVService");
        }
    } else if (name == kYVSIMSupportSIMStatusChangeNotification) {
        auto status = info ? info->valueForKeyAs<PVString>(kYVSIMSupportSIMStatus) : nullptr;
        if (status && status->str() == kYVSIMSupportSIMStatusReady) {
            std::string imsi;
            if (!getImsi(imsi)) {
                QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                              "#Warning YVService: could not get IMSI");
                imsi.clear();
            }
            auto handset = PVMutableDictionary::create();
            handset->setValue(kHandsetImsiKey, PVString::create(imsi));
            notifyClients(kHandsetInfoNotification, handset);
        } else if (status && status->str() == kYVSIMSupportSIMStatusNotInserted) {
            std::string imei;
            if (!getImei(imei)) {
                QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                              "#Warning YVService: could not get IMEI");
                imei.clear();
            }
            auto handset = PVMutableDictionary::create();
            handset->setValue(kHandsetImeiKey, PVString::create(imei));
            notifyClients(kHandsetInfoNotification, handset);
        }
    } else if (name == kYVRadioModuleUplinkChangedNotification) {
        double frequency = 0, bandwidth = 0;
        auto f = info ? info->valueForKeyAs<PVNumber>(kYVRadioModuleUplinkFrequencyValue) : nullptr;
        bool both = false;
        if (f && f->getDouble(frequency)) {
            fUplinkFrequency = static_cast<float>(frequency);
            auto b = info->valueForKeyAs<PVNumber>(kYVRadioModuleUplinkBandwidthValue);
            if (b && b->getDouble(bandwidth)) {
                fUplinkBandwidth = static_cast<float>(bandwidth);
                both = true;
            }
        }
        if (both) {
            QJ_COMMON_LOG(
                QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                "#imd,kYVRadioModuleUplinkChangedNotification,freq(Hz),%{public}f,bw(Hz),%{public}f",
                frequency, bandwidth);
            handleUplinkFreqBwUpdate(fUplinkFrequency, fUplinkBandwidth);
        } else {
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeError, 0,
                          "#imd,#yverror,couldn't get kYVRadioModuleUplinkChangedNotification values");
        }
    }
    notifyClients(name.c_str(), info);
}

void QJTelephonyService::handleUplinkFreqBwUpdate(float frequency, float bandwidth) {
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "#imd,handleUplinkFreqBwUpdate");
    auto info = PVMutableDictionary::create();
    info->setValue(kUplinkFreqBwValid, PVBoolean::create(true));
    info->setValue(kUplinkFreqKey, PVNumber::createDouble(frequency));
    info->setValue(kUplinkBwKey, PVNumber::createDouble(bandwidth));
    notifyClients(kUplinkFreqBwNotification, info);
}

void QJTelephonyService::registerBasebandNotifications() {
    auto entry = PVRegistry::firstMatching("VeltrixBaseband");
    if (!entry) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "Could not find %{public}s service",
                      "VeltrixBaseband");
        return;
    }
    fBasebandInterest = PVRegistry::addGeneralInterest(
        entry, mainRunLoop(), kPVRunLoopCommonModes, [this](uint32_t messageType, void* argument) {
            basebandDetectCallback(this, messageType, argument);
        });
    if (!fBasebandInterest)
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2,
                      "Could not add interest notification on service: %#x", 0u);
}

void QJTelephonyService::basebandDetectCallback(void* context, uint32_t messageType, void*) {
    if (messageType != 0xE3FF8000u)
        return;
    auto* service = static_cast<QJTelephonyService*>(context);
    enterSilo(*service, "QJTelephonyService::basebandDetectCallback",
              [service] { service->onBasebandReset(); });
}

void QJTelephonyService::onBasebandReset() {
    MutexLock lock(mutex());
    notifyAllClients(kQJTelephonyServiceResetNotification, nullptr);
}

void QJTelephonyService::onDumpDiagnostics() {
    dumpLog("Ubiqor debugging");
}

bool QJTelephonyService::checkConnection() {
    if (!fDaemonReady)
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2,
                      "{\"msg%{public}.0s\":\"DaemonNotReady for YV SPI\", \"fDaemonReady\":%{public}hhd}",
                      "", static_cast<char>(fDaemonReady));
    if (!fServerConnection) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2,
                      "currently not connected to telephony service");
        return false;
    }
    return true;
}

// --- cells -------------------------------------------------------------------------------------------

bool QJTelephonyService::createYVCellArray(PVArrayRef& cells) {
    MutexLock lock(mutex());
    cells = nullptr;
    if (!checkConnection())
        return false;
    bool valid = false;
    PVArrayRef array;
    YVError e = YVServerConnectionCellMonitorCopyCellInfo(fServerConnection, &valid, &array);
    if (e.domain != 0 || !valid || !array) {
        QJ_COMMON_LOG(
            QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
            "#Warning CELL_LOC: _YVServerConnectionCellMonitorCopyCellInfo failed err(%d,%d) cellsArray(%p) "
            "valid(%d)",
            e.domain, e.error, static_cast<const void*>(array.get()), valid);
        return false;
    }
    cells = array;
    return true;
}

bool QJTelephonyService::convertYVCellsToQjCells(QJCellVector& out, const PVArray& cells, bool addNeighbors) {
    QJConvertCellMonitorArray(cells, out, addNeighbors);
    return true;
}

bool QJTelephonyService::extractServingCellsFromDictionary(QJCellVector& out, bool addNeighbors) {
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "CELL_LOC: getting current serving cell");
    out.clear();
    PVArrayRef cells;
    bool ok = createYVCellArray(cells);
    if (ok)
        convertYVCellsToQjCells(out, *cells, addNeighbors);
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                  "CELL_LOC: getting current serving cells %lu", static_cast<unsigned long>(out.size()));
    return ok;
}

bool QJTelephonyService::getServingCells(QJCellVector& out, bool addNeighbors) {
    out.clear();
    if (isLegacyCellHardware(fHardwareType)) {
        // The legacy radios answer by identity: the serving cell from the registration.
        Cell record;
        RadioAccessTechnology rat = getRadioAccessTechnologyValue();
        int identity[4] = {-1, -1, -1, -1};
        bool identified = getServingGsmCell(identity);
        std::vector<YVCellMonitorCellInfoType> umts;
        getCells(umts, true);
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "CELL_LOC: umtsCells, %lu, gsmCells, %lu", static_cast<unsigned long>(umts.size()),
                      0ul);
        if (!identified) {
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                          "#Warning CELL_LOC: failed to get serving cell");
            return false;
        }
        record.MCC = identity[0];
        record.MNC = identity[1];
        record.LAC = identity[2];
        record.CI = identity[3];
        if ((rat == kRatUMTS || rat == kRatUTRAN) && !umts.empty()) {
            record.UARFCN = umts[0].UARFCN;
            record.PSC = umts[0].PSC;
            record.RSCP = umts[0].RSCP;
            record.ECN0 = umts[0].EcN0;
        }
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "CELL_LOC: gsm cell rat, %d, %{public}s",
                      rat, radioAccessTechnologyName(rat));
        QJCell cell(record, rat);
        cell.setCellType(kCellMonitorTypeServing);
        if (!cell.isValid()) {
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                          "#Warning CELL_LOC: failed to get serving cell");
            return false;
        }
        out.push_back(cell);
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "CELL_LOC: Adding serving GSM / UMTS cell, %{private}s", cell.toString().c_str());
        // The other UMTS records are neighbours known by their channel and scrambling code only.
        for (size_t i = 1; addNeighbors && i < umts.size(); ++i) {
            Cell neighborRecord;
            neighborRecord.UARFCN = umts[i].UARFCN;
            neighborRecord.PSC = umts[i].PSC;
            QJCell neighbor(neighborRecord, rat);
            neighbor.setCellType(kCellMonitorTypeNeighbor);
            out.push_back(neighbor);
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                          "CELL_LOC: Adding UMTS neighbour cell, %{private}s", neighbor.toString().c_str());
        }
        return true;
    }
    if (!extractServingCellsFromDictionary(out, addNeighbors) || out.empty()) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "#Warning CELL_LOC: can't figure out the serving cell");
        return false;
    }
    return true;
}

bool QJTelephonyService::getServingGsmCell(int identity[4]) {
    return getServingMcc(identity[0]) && getServingMnc(identity[1]) &&
           getServingCellLacCi(identity[2], identity[3]);
}

bool QJTelephonyService::getDetectedCells(QJCellVector& out) {
    if (isLegacyCellHardware(fHardwareType))
        return false;
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "CELL_LOC: getting detected cells");
    out.clear();
    MutexLock lock(mutex());
    PVArrayRef cells;
    if (!createYVCellArray(cells))
        return false;
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                  "CELL_LOC: processing %d dictionaries (detected)", static_cast<int>(cells->count()));
    DerivedMccVector mccs;
    long index = 0;
    for (const PVTypeRef& entry : *cells) {
        auto dict = PVCast<PVDictionary>(entry);
        if (!dict) {
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                          "CELL_LOC: Invalid dictionary %{public}ld", index++);
            continue;
        }
        ++index;
        if (dict->valueForKeyAs<PVArray>(kYVCellMonitorDerivedMCC)) {
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "CELL_LOC: derivedMCC dictionary");
            QJDerivedMccFromMonitorDict(*dict, mccs);
            continue;
        }
        QJCell cell(*dict);
        if (cell.getCellType() == kCellMonitorTypeDetected)
            out.push_back(cell);
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "CELL_LOC: Adding cell, %{private}s",
                      cell.toString().c_str());
    }
    if (!mccs.empty())
        for (QJCell& cell : out)
            if (cell.isCdma()) {
                cell.setDerivedMCC(mccs);
                QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                              "CELL_LOC: Updating Cell, %{private}s", cell.toString().c_str());
            }
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "CELL_LOC: detected cells,%lu",
                  static_cast<unsigned long>(out.size()));
    return true;
}

#define COPY_CODE(method, function, message)                                                                 \
    bool QJTelephonyService::method(int& value) {                                                            \
        MutexLock lock(mutex());                                                                             \
        if (!checkConnection())                                                                              \
            return false;                                                                                    \
        PVStringRef code;                                                                                    \
        if (function(fServerConnection, &code).domain != 0) {                                                \
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0, message);                             \
            return false;                                                                                    \
        }                                                                                                    \
        if (!code)                                                                                           \
            return false;                                                                                    \
        value = intValue(code);                                                                              \
        return true;                                                                                         \
    }
COPY_CODE(getServingMcc, YVServerConnectionCopyCountryCode, "_YVServerConnectionCopyCountryCode failed")
COPY_CODE(getServingMnc, YVServerConnectionCopyNetworkCode, "_YVServerConnectionCopyNetworkCode failed")
COPY_CODE(getLastKnownServingMcc, YVServerConnectionCopyLastKnownCountryCode,
          "_YVServerConnectionCopyLastKnownCountryCode failed")
#undef COPY_CODE

bool QJTelephonyService::getLastKnownSubscriberMcc(int& mcc) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    PVStringRef code;
    if (YVServerConnectionCopyLastKnownMobileSubscriberCountryCode(fServerConnection, &code).domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionCopyMobileSubscriberLastKnownCountryCode failed");
        return false;
    }
    if (!code)
        return false;
    mcc = intValue(code);
    return true;
}

bool QJTelephonyService::getServingCellLacCi(int& lac, int& ci) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    int32_t value = 0;
    if (YVServerConnectionGetLocationAreaCode(fServerConnection, &value).domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionGetLocationAreaCode failed");
        return false;
    }
    lac = value;
    if (YVServerConnectionGetCellID(fServerConnection, &value).domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0, "_YVServerConnectionGetCellID failed");
        return false;
    }
    ci = value;
    return true;
}

bool QJTelephonyService::refreshCellMonitor() {
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "QJTelephonyService, Refresh Cell Monitor");
    fTelvoxClient.triggerCellMonitorRefresh();
    return true;
}

// --- tracking and wake on cell change ----------------------------------------------------------------

bool QJTelephonyService::enableCellTracking() {
    bool success = false;
    YVError e = YVServerConnectionStartCellTracking(fServerConnection, &success);
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "enableCellTracking, wasSuccessful, %d",
                  success);
    return !failed(e, "_YVServerConnectionStartCellTracking failed") && success;
}

bool QJTelephonyService::disableCellTracking() {
    bool success = false;
    YVError e = YVServerConnectionStopCellTracking(fServerConnection, &success);
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "disableCellTracking, wasSuccessful, %d",
                  success);
    return !failed(e, "_YVServerConnectionStopCellTracking failed") && success;
}

bool QJTelephonyService::getCellTrackingStatus(bool& on) {
    bool status = false;
    YVError e = YVServerConnectionGetCellTrackingStatus(fServerConnection, &status);
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "getCellTrackingStatus, status, %d", status);
    if (failed(e, "_YVServerConnectionGetCellTrackingStatus failed"))
        return false;
    on = status;
    return true;
}

bool QJTelephonyService::getCellTrackingLimit(unsigned& limit) {
    uint32_t value = 0;
    if (failed(YVServerConnectionGetMaxCellTrackingCount(fServerConnection, &value),
               "_YVServerConnectionGetMaxCellTrackingCount failed"))
        return false;
    limit = value;
    return true;
}

bool QJTelephonyService::getNumCellsTracked(unsigned& count) {
    uint32_t value = 0;
    YVError e = YVServerConnectionGetCellTrackingCount(fServerConnection, &value);
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "getNumCellsTracked, count, %d",
                  static_cast<int>(value));
    if (failed(e, "_YVServerConnectionGetCellTrackingCount failed"))
        return false;
    count = value;
    return true;
}

bool QJTelephonyService::getTrackedCells(QJCellVector& cells) {
    cells.clear();
    PVArrayRef array;
    bool success = false;
    YVError e = YVServerConnectionCopyCellsTracking(fServerConnection, &array, &success);
    if (failed(e, "_YVServerConnectionCopyCellsTracking failed"))
        return false;
    if (!success) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "#Warning Getting tracked cells failed(%d, %d)", e.domain, e.error);
        return false;
    }
    if (!array) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "#Warning Array of tracked cells was NULL");
        return false;
    }
    for (const PVTypeRef& entry : *array) {
        if (auto dict = PVCast<PVDictionary>(entry))
            cells.emplace_back(*dict);
        else
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                          "#Warning Value in tracking aray is not a PVDictionary");
    }
    return true;
}

bool QJTelephonyService::createTrackingArray(const QJCellVector& cells, PVArrayRef& array) {
    auto out = PVMutableArray::create();
    for (const QJCell& cell : cells) {
        if (PVDictionaryRef dict = cell.createCellMonitorDictionary())
            out->append(dict);
        else
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                          "#Warning Couldn't get PVDictionary for cell to create tracking array");
    }
    array = out;
    return true;
}

bool QJTelephonyService::modifyTrackingList(const QJCellVector& cells, bool add) {
    if (cells.empty()) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "Not %{public}s 0 cells for tracking",
                      add ? "adding" : "removing");
        return true;
    }
    PVArrayRef array;
    if (!createTrackingArray(cells, array))
        return false;
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "%{public}s %ld cells for tracking",
                  add ? "Adding" : "Removing", static_cast<long>(cells.size()));
    bool success = false;
    YVError e = add ? YVServerConnectionAddCellsForTracking(fServerConnection, array, &success)
                    : YVServerConnectionRemoveCellsForTracking(fServerConnection, array, &success);
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                  add ? "_YVServerConnectionAddCellsForTracking, domain, %d, error, %d, wasSuccessful, %d"
                      : "_YVServerConnectionRemoveCellsForTracking, domain, %d, error, %d, wasSuccessful, %d",
                  e.domain, e.error, success);
    if (e.domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnection%{public}sCellsForTracking failed (%{public}d, %{public}d)",
                      add ? "Add" : "Remove", e.domain, e.error);
        return false;
    }
    if (!success) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "#Warning %{public}s cells for tracking failed", add ? "Adding" : "Removing");
        return false;
    }
    return true;
}

void QJTelephonyService::enableWakeOnCellChange() {
    MutexLock lock(mutex());
    if (!fRegistrationAssertion) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "Enabling wake on serving cell change");
        YVServerConnectionRegistrationNotificationAssertionCreate(fServerConnection, "vantaged",
                                                                  &fRegistrationAssertion);
    }
    fWakeOnCellChangeWanted = true;
}

void QJTelephonyService::disableWakeOnCellChange() {
    MutexLock lock(mutex());
    if (fRegistrationAssertion) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "Disabling wake on serving cell change");
        fRegistrationAssertion.reset();
    }
    fWakeOnCellChangeWanted = false;
}

// --- registration, operator, identity, calls, modem --------------------------------------------------

#define COPY_STRING(method, function, message)                                                               \
    bool QJTelephonyService::method(std::string& value) {                                                    \
        MutexLock lock(mutex());                                                                             \
        if (!checkConnection())                                                                              \
            return false;                                                                                    \
        PVStringRef text;                                                                                    \
        if (function(fServerConnection, &text).domain != 0) {                                                \
            QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0, message);                             \
            return false;                                                                                    \
        }                                                                                                    \
        if (!text)                                                                                           \
            return false;                                                                                    \
        value = text->str();                                                                                 \
        return true;                                                                                         \
    }
COPY_STRING(getServingOperator, YVServerConnectionCopyOperatorName,
            "_YVServerConnectionCopyOperatorName failed")
COPY_STRING(getImsi, YVServerConnectionCopyMobileSubscriberIdentity,
            "_YVServerConnectionCopyMobileSubscriberIdentity failed")
COPY_STRING(getServingProviderFromCarrierBundle, YVServerConnectionCopyProviderNameUsingCarrierBundle,
            "_YVServerConnectionCopyProviderNameUsingCarrierBundle failed")
#undef COPY_STRING

bool QJTelephonyService::getRegistrationStatus(PVStringRef& status) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    if (YVServerConnectionGetRegistrationStatus(fServerConnection, &status).domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionGetRegistrationStatus failed");
        return false;
    }
    return status != nullptr;
}

RegistrationState QJTelephonyService::getRegistrationState() {
    RegistrationState state = kRegistrationStateUnknown;
    PVStringRef status;
    if (getRegistrationStatus(status)) {
        const char* const statuses[] = {kYVRegistrationStatusNotRegistered,
                                        kYVRegistrationStatusSearching,
                                        kYVRegistrationStatusDenied,
                                        kYVRegistrationStatusRegisteredHome,
                                        kYVRegistrationStatusRegisteredRoaming,
                                        kYVRegistrationStatusEmergencyOnly};
        for (int i = 0; i < 6; ++i)
            if (status->str() == statuses[i]) {
                state = static_cast<RegistrationState>(i + 1);
                break;
            }
    }
    if (getCampOnlyState())
        state = kRegistrationStateCampOnly;
    return state;
}

bool QJTelephonyService::getIsRegisteredOnCell() {
    MutexLock lock(mutex());
    RegistrationState state = getRegistrationState();
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "Registration status: %d", state);
    return state >= kRegistrationStateRegisteredHome && state <= kRegistrationStateCampOnly;
}

bool QJTelephonyService::getRadioAccessTechnology(PVStringRef& rat) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    if (YVServerConnectionGetRadioAccessTechnology(fServerConnection, &rat).domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionGetRadioAccessTechnology failed");
        return false;
    }
    return rat != nullptr;
}

RadioAccessTechnology QJTelephonyService::getRadioAccessTechnologyValue() {
    PVStringRef rat;
    if (!getRadioAccessTechnology(rat))
        return kRatNone;
    return fromRadioAccessTechnology(rat->str());
}

RadioAccessTechnology QJTelephonyService::fromRadioAccessTechnology(const std::string& text) {
    const std::pair<const char*, RadioAccessTechnology> table[] = {
        {kYVRegistrationRadioAccessTechnologyGSM, kRatGSM},
        {kYVRegistrationRadioAccessTechnologyGSMCompact, kRatGSMCompact},
        {kYVRegistrationRadioAccessTechnologyUTRAN, kRatUTRAN},
        {kYVRegistrationRadioAccessTechnologyCDMA1x, kRatCDMA1x},
        {kYVRegistrationRadioAccessTechnologyCDMAEVDO, kRatCDMAEVDO},
        {kYVRegistrationRadioAccessTechnologyCDMAHybrid, kRatCDMAHybrid},
        {kYVRegistrationRadioAccessTechnologyeHRPD, kRatCDMAHybrid},
        {kYVRegistrationRadioAccessTechnologyLTE, kRatLTE},
        {kYVRegistrationRadioAccessTechnologyUTRAN2, kRatSCDMA},
    };
    for (const auto& [name, value] : table)
        if (text == name)
            return value;
    if (text != kYVRegistrationRadioAccessTechnologyUnknown)
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "CELL_LOC: unknown registration technology, %{public}s", text.c_str());
    return kRatNone;
}

PVDictionaryRef QJTelephonyService::copyRegistrationInfoDictionary() {
    MutexLock lock(mutex());
    if (!fServerConnection)
        return nullptr;
    PVDictionaryRef info;
    YVError e = YVServerConnectionCopyRegistrationInfo(fServerConnection, &info);
    if (e.domain != 0)
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "Registration dictionary copy returned: %{public}d %{public}d", e.domain, e.error);
    return info;
}

bool QJTelephonyService::getCampOnlyState() {
    if (!fSupportsCampOnly)
        return false;
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    PVDictionaryRef info = copyRegistrationInfoDictionary();
    if (!info) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0, "Can't get camp only state");
        return false;
    }
    auto camp = info->valueForKeyAs<PVNumber>(kYVCampOnly);
    int32_t value = 0;
    return camp && camp->getSInt32(value) && value == 1;
}

bool QJTelephonyService::requestCamping(bool campOnly) {
    MutexLock lock(mutex());
    if (!fServerConnection)
        return false;
    YVError e = YVServerConnectionSetCampOnlyMode(fServerConnection, campOnly);
    return e.domain == 0 && e.error == 0;
}

bool QJTelephonyService::getImei(std::string& imei) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    PVDictionaryRef info;
    YVError e = YVServerConnectionCopyMobileEquipmentInfo(fServerConnection, &info);
    if (!info)
        return false;
    if (e.domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "#Warning Mobile Equipment Info dictionary copy returned: %{public}d %{public}d",
                      e.domain, e.error);
        return false;
    }
    if (auto text = info->valueForKeyAs<PVString>(kYVMobileEquipmentInfoIMEI)) {
        imei = text->str();
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2, "IMEI: %{private}s", imei.c_str());
    } else {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "{\"msg%{public}.0s\":\"IMEI query returned error\"}", "");
    }
    return !imei.empty();
}

bool QJTelephonyService::getSignalStrength(int& strength) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    int32_t value = 0, bars = 0, maxBars = 0;
    if (YVServerConnectionGetSignalStrength(fServerConnection, &value, &bars, &maxBars).domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionGetSignalStrength failed");
        return false;
    }
    strength = value;
    return true;
}

bool QJTelephonyService::getActiveCall(bool& active) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    bool flag = false;
    if (YVServerConnectionIsAnyCallActiveOrHeld(fServerConnection, &flag).domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionIsAnyCallActiveOrHeld failed");
        return false;
    }
    active = flag;
    return true;
}

bool QJTelephonyService::getEmergencyCallStatus(bool& active) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    active = false;
    bool flag = false;
    bool ok = YVServerConnectionGetEmergencyCallStatus(fServerConnection, &flag).domain == 0;
    if (!ok)
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2,
                      "#Warning _YVServerConnectionGetEmergencyCallStatus failed");
    else
        active = flag;
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDefault, 2, "enabled = %d success = %d", active, ok);
    return ok;
}

bool QJTelephonyService::resetModem(const std::string& reason) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    if (YVServerConnectionResetModemWithCrashLogs(fServerConnection, PVString::create(reason), true).domain !=
        0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionResetModemWithCrashLogs failed");
        return false;
    }
    return true;
}

bool QJTelephonyService::dumpLog(const std::string& reason) {
    MutexLock lock(mutex());
    if (!checkConnection())
        return false;
    if (YVServerConnectionDumpBasebandState(fServerConnection, PVString::create(reason)).domain != 0) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeFault, 0,
                      "_YVServerConnectionDumpBasebandState failed");
        return false;
    }
    return true;
}

void QJTelephonyService::assertRadiohost(int32_t client, int32_t level) {
    if (!fIratManager) {
        QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2,
                      "{\"msg%{public}.0s\":\"QJTelephonyService assert skipped\", \"client\":%{public}d, "
                      "\"level\":%{public}d}",
                      "", client, level);
        return;
    }
    QJ_COMMON_LOG(QJTelephonyServiceLog(), kPVLogTypeDebug, 2,
                  "{\"msg%{public}.0s\":\"QJTelephonyService assertRadiohost\", \"client\":%{public}d, "
                  "\"level\":%{public}d}",
                  "", client, level);
    fIratManager->assertRadiohost(static_cast<QJTelephonyIratManager::AssertClient>(client),
                                  static_cast<QJTelephonyIratManager::AssertLevel>(level));
}

CellTransmitStatus QJTelephonyService::cellTransmitStatus() {
    MutexLock lock(mutex());
    return fCellTransmitStatus;
}
