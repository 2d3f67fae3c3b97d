/*
 * Turns calls into PDS requests over QMI. A typical method writes a debug line, gets a typed
 * request from a pds::stuffMsg function or fills one itself, and gives it with the caller's
 * callback to the send template. The template encodes the request, passes it to fProxy and, once
 * the reply arrives, decodes it into the response type of the same message. The event report goes
 * round the template, with a message built by hand and a reply handler that just logs. No method
 * changes any member, so no call here depends on an earlier one. A callback may never run: refused
 * input, a request that can't be encoded and a null reply all end without it.
 */
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsMessenger.h"

#include "Daemon/Positioning/GPS/Zephyr/QJGpsUtilities.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiController.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiLog.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiTlv.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <cstdio>

// Puts the message id and its sender name in front of the caller's text. The format must be a
// string literal, because it is joined to the prefix at compile time. __VA_OPT__ drops the comma
// when there are no arguments, which lets a call pass just "" as its format.
#define QJ_PDS_SEND_LOG(Message, format, ...)                                                                \
    QJ_QMI_DEBUG("#bb.e,QMI,0x%04X,%s," format, unsigned(Message::kMessageId),                               \
                 pds::senderName(Message::kMessageId).c_str() __VA_OPT__(, ) __VA_ARGS__)

// Message is named explicitly by the caller and is used only to pick the type the reply is decoded
// into; the request arrives as its base class. The compiler therefore doesn't check that the two
// belong together: a request of one message sent under the name of another would compile, and its
// reply would be decoded as the wrong type. Keep the log line, the template argument and the
// request on the same message.
template <class Message>
void QJQmiPdsMessenger::send(const qmi::MutableMessageBase& request, Callback callback) const {
    // The request is encoded here, before this method returns, and the reply handler keeps no
    // reference to it. That is why callers can pass a temporary or a local request.
    QMIServiceMsgRef message = QMIServiceMsg::create(request);
    // The caller isn't told of this failure: the method returns void and the callback is dropped
    // without being run.
    if (!message)
        return; // QMIServiceMsg::create has logged the record it could not write
    // The handler owns the callback and does not capture this, so the messenger may be destroyed
    // while a reply is outstanding. Whatever the callback itself captures must still be valid when
    // the reply comes.
    fProxy->send(message, [callback = std::move(callback)](const QMIServiceMsgRef& reply) {
        // A null reply ends here without a log line or a callback, so a caller that waits for its
        // callback needs some other way to stop waiting.
        if (!reply)
            return;
        // Logged ahead of the callback check, so that replies to requests sent with a null
        // callback still leave a trace.
        QJ_QMI_DEBUG("#bb.e,QMI,Response,msgId,%{public}u,eCode,%{private}s", unsigned(reply->getMessageId()),
                     reply->getErrorString().c_str());
        // Calling an empty std::function throws std::bad_function_call, so this test is what
        // allows callers to pass a null callback. It also saves decoding a response nobody will
        // read.
        if (!callback)
            return;
        // The typed response lives just for the length of the callback, which receives it by
        // reference. A callback that needs something later must copy it out and not keep the
        // reference.
        std::unique_ptr<qmi::MessageBase> response = makeTypedResponse<Message>(*reply);
        callback(*response);
    });
}

void QJQmiPdsMessenger::sendReset(Callback callback) const {
    QJ_PDS_SEND_LOG(pds::reset, "");
    send<pds::reset>(pds::reset::Request(), std::move(callback));
}

// Builds the message directly from a list of TLV types, one TLV for each entry. The list is taken
// by value because it is sorted in place, which leaves the caller's own list in its order. An
// empty list passes the duplicate check and is sent with no TLV added. There is no callback: the
// outcome shows up in the log alone.
void QJQmiPdsMessenger::sendSetEventReport(std::vector<EventReportEntry> entries) const {
    // The id is a literal in this method, with no message type for QJ_PDS_SEND_LOG to read it
    // from, so the prefix is spelled out. The same 0x0001 stands in the log, in the sender name
    // and in the create call below; change them together.
    QJ_QMI_DEBUG("#bb.e,QMI,0x%04X,%s,", 0x0001u, pds::senderName(0x0001).c_str());
    // adjacent_find sees only neighbours, so equal types must first be brought side by side. For
    // example 0x12 on, 0x10 off, 0x12 off becomes 0x10, 0x12, 0x12, and the search stops at the
    // first 0x12. The sort also means the TLVs are created in ascending order of type, whatever
    // order the caller used.
    std::sort(entries.begin(), entries.end(),
              [](const EventReportEntry& a, const EventReportEntry& b) { return a.first < b.first; });
    // A TLV type stands at most once in a message: a list that names one twice, with the same flag or
    // not, is refused whole.
    auto repeated = std::adjacent_find(entries.begin(), entries.end(),
                                       [](const auto& a, const auto& b) { return a.first == b.first; });
    if (repeated != entries.end()) {
        // The type is printed in decimal, so a repeated 0x12 appears as 18. Just the first
        // repeated type is named, even if the list holds several.
        QJ_QMI_FAULT("At least one duplicate tlv %{public}hhu", repeated->first);
        return;
    }
    QMIServiceMsgRef message = QMIServiceMsg::create(uint16_t(0x0001));
    // Unlike the send template, which returns quietly on a null message, this path asserts: there
    // is no record to encode yet, and the loop below dereferences the message straight away.
    PV_ASSERT_MSG(message != nullptr, "#bb.e,service msg is null");
    for (const auto& [type, enable] : entries) {
        // Turning a report off is stated explicitly, as a one-byte TLV holding 0. A type left out
        // of the list gets no TLV at all, which is not the same message.
        message->createTlv(type, 1).putByte(enable ? 1 : 0);
    }
    fProxy->send(message, [](const QMIServiceMsgRef& reply) {
        QJ_QMI_DEBUG("Recvd,QMI");
        // The receipt line above is written for a null reply too, so the reply has to be tested
        // before its error is read. A non-zero error is logged and nothing is sent again.
        if (reply && reply->getNewError() != 0)
            QJ_QMI_FAULT("QMI response=0x%{public}02x,code:0x%{public}02x", unsigned(reply->getMessageId()),
                         unsigned(reply->getNewError()));
    });
}

void QJQmiPdsMessenger::sendGetServiceState(Callback callback) const {
    QJ_PDS_SEND_LOG(pds::getServiceState, "");
    send<pds::getServiceState>(pds::getServiceState::Request(), std::move(callback));
}

void QJQmiPdsMessenger::sendSetServiceState(uint64_t allowedServices, Callback callback) const {
    // The width of 8 is a minimum and cuts nothing off: a mask of 0x1 prints as 0x00000001, and
    // one with bits above the 32nd prints all its digits.
    QJ_PDS_SEND_LOG(pds::setServiceState, "allowedServices, 0x%08llX", (unsigned long long)allowedServices);
    send<pds::setServiceState>(pds::stuffMsgSetServiceState(allowedServices), std::move(callback));
}

void QJQmiPdsMessenger::sendSetDefaultTrackingSession(uint8_t mode, uint8_t timeout, uint32_t interval,
                                                      uint32_t accuracy, uint32_t powerTarget,
                                                      Callback callback) const {
    // Interval, accuracy and power target are neighbouring 32-bit integers passed by position,
    // here and to the stuffing function. Swapping two of them compiles without complaint, so
    // compare the order in all three places when changing one.
    QJ_PDS_SEND_LOG(pds::setDefaultTrackingSession,
                    "mode, %hhu, timeout, %hhu, interval,%u, accuracy, %u, lppm power target, %u", mode,
                    timeout, interval, accuracy, powerTarget);
    send<pds::setDefaultTrackingSession>(
        pds::stuffMsgSetDefaultTrackingSession(mode, timeout, interval, accuracy, powerTarget),
        std::move(callback));
}

void QJQmiPdsMessenger::sendSetAutoTrackingState(bool enable, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setAutoTrackingState, "enable, %d", enable);
    send<pds::setAutoTrackingState>(pds::stuffMsgSetAutoTrackingState(enable), std::move(callback));
}

void QJQmiPdsMessenger::sendForceXTRADownload(Callback callback) const {
    QJ_PDS_SEND_LOG(pds::forceXTRADownload, "");
    send<pds::forceXTRADownload>(pds::forceXTRADownload::Request(), std::move(callback));
}

// All eight masks have the same type and are told apart by position alone. The signature, the
// stuffing call and the log use one order: gpsDataMask, cell, common, gps, glo, bds, qzss, gal.
void QJQmiPdsMessenger::sendResetGpsServiceState(uint32_t gpsDataMask, uint32_t cell, uint32_t common,
                                                 uint32_t gps, uint32_t glo, uint32_t bds, uint32_t qzss,
                                                 uint32_t gal, Callback callback) const {
    auto request = pds::stuffMsgResetGpsServiceData(gpsDataMask, cell, common, gps, glo, bds, qzss, gal);
    QJ_PDS_SEND_LOG(
        pds::resetGpsServiceData,
        "resetGpsServiceData,gpsDataMask,%x,cell,%x,common,%x,gps,%x,glo,%x,bds,%x,qzss,%x,gal,%x",
        gpsDataMask, cell, common, gps, glo, bds, qzss, gal);
    send<pds::resetGpsServiceData>(request, std::move(callback));
}

void QJQmiPdsMessenger::sendSetCellDbControlMask(uint32_t mask, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setCellDbControlMask, "mask,%x", mask);
    send<pds::setCellDbControlMask>(pds::stuffMsgSetCellDbControlMask(mask), std::move(callback));
}

// Sends one piece of data per call. The sequence number and total length go out as the caller
// gives them: nothing here splits the data, counts pieces or compares totalLength with
// data.size(). Their types limit a transfer to sequence numbers 0 to 255 and a total of 65535.
void QJQmiPdsMessenger::sendInjectXTRAData(uint8_t sequenceNumber, uint16_t totalLength,
                                           const std::vector<uint8_t>& data, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::injectXTRAData, "seqNum,%d,totalLen,%d", sequenceNumber, totalLength);
    pds::injectXTRAData::Request request;
    // The record is a reference into the request, so filling it fills the message; it must be
    // complete before send encodes the request.
    auto& record = getOrAddTlv<pds::tlv::XTRADatabaseData>(request, pds::tlv::XTRADatabaseData::kType);
    record.sequenceNumber = sequenceNumber;
    record.totalLength = totalLength;
    record.data = data;
    send<pds::injectXTRAData>(request, std::move(callback));
}

void QJQmiPdsMessenger::sendInjectAbsoluteTimeRef(uint64_t timeMs, uint32_t uncertaintyMs, uint8_t timeBase,
                                                  bool force, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::injectAbsTimeRef, "timeMs,%llu,timeUncMs,%u,timeBase,%u,forceFlag,%d",
                    (unsigned long long)timeMs, uncertaintyMs, unsigned(timeBase), force);
    send<pds::injectAbsTimeRef>(pds::stuffMsgInjectAbsTimeRef(timeMs, uncertaintyMs, timeBase, force),
                                std::move(callback));
}

void QJQmiPdsMessenger::sendForceReceiverOff(bool off, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::forceReceiverOff, "forceReceiverOff, %d", off);
    pds::forceReceiverOff::Request request;
    getOrAddTlv<pds::tlv::forceReceiverOffValue>(request, pds::tlv::forceReceiverOffValue::kType).off = off;
    send<pds::forceReceiverOff>(request, std::move(callback));
}

void QJQmiPdsMessenger::sendGnssMeasReportConfig(const qmi::pds::GnssMeasConfig& c, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setGnssMeasurementReport,
                    "#gnssmeas,config,gps,%d,glonass,%d,beidou,%i,qzss,%i,galileo,%i", c.gps, c.glonass,
                    c.beidou, c.qzss, c.galileo);
    pds::setGnssMeasurementReport::Request request;
    // Packs one bit per constellation: gps 0, glonass 1, beidou 2, qzss 3, galileo 4. Gps with
    // galileo gives 1 | 16 = 0x11, and all five give 0x1F. Each flag has to be 0 or 1, since a
    // larger value would spill into its neighbour's bit. With no flag set the mask is 0 and the
    // request is still sent.
    getOrAddTlv<pds::tlv::gnssMeasReportConfig>(request, pds::tlv::gnssMeasReportConfig::kType)
        .constellationMask = uint32_t(c.gps) | uint32_t(c.glonass) << 1 | uint32_t(c.beidou) << 2 |
                             uint32_t(c.qzss) << 3 | uint32_t(c.galileo) << 4;
    send<pds::setGnssMeasurementReport>(request, std::move(callback));
}

void QJQmiPdsMessenger::sendSetNavigationConfig(const qmi::pds::NavigationConfig& c,
                                                Callback callback) const {
    // The flag decides only how much is logged. The request is built from the whole configuration
    // in both cases, so a field missing from the short log line has still been handed to the
    // stuffing function.
    if (c.useEnhancedSettings) {
        QJ_PDS_SEND_LOG(
            pds::setNavigationConfig,
            "GyroDataVariance,%.12g,GyroBiasRandomWalk,%.12g,VirtualGyroGravityAvgLength,%u,"
            "HeadingFilterMode,%d,VelocityConstraintVariance,%.12g,UseEnhancedSettings,%d,"
            "VelocityRandomWalkSpectralDensity,%.12g,AccelerationRandomWalkSpectralDensity,%.12g,"
            "AngleRandomWalkSpectalDensity,%.12g,RateRandomWalkSpectralDensity,%.12g,"
            "SensorAlgorithmConfig,%u,MaximumDeadReckoningTime_s,%u,"
            "InsFilterCrossCheckSigmaLowThreshold,%u,InsFilterCrossCheckSigmaHighThreshold,%u,"
            "MaxVehicleDeadReckoningTime,%u",
            double(c.gyroDataVariance), double(c.gyroBiasRandomWalk), c.virtualGyroGravityAvgLength,
            c.headingFilterMode, double(c.velocityConstraintVariance), c.useEnhancedSettings,
            double(c.velocityRandomWalkSpectralDensity), double(c.accelerationRandomWalkSpectralDensity),
            double(c.angleRandomWalkSpectralDensity), double(c.rateRandomWalkSpectralDensity),
            c.sensorAlgorithmConfig, c.maximumDeadReckoningTime,
            unsigned(c.insFilterCrossCheckSigmaLowThreshold),
            unsigned(c.insFilterCrossCheckSigmaHighThreshold), c.maxVehicleDeadReckoningTime);
    } else {
        QJ_PDS_SEND_LOG(pds::setNavigationConfig,
                        "GyroDataVariance,%.12g,GyroBiasRandomWalk,%.12g,VirtualGyroGravityAvgLength,%u,"
                        "HeadingFilterMode,%d,VelocityConstraintVariance,%.12g,UseEnhancedSettings,%d",
                        double(c.gyroDataVariance), double(c.gyroBiasRandomWalk),
                        c.virtualGyroGravityAvgLength, c.headingFilterMode,
                        double(c.velocityConstraintVariance), c.useEnhancedSettings);
    }
    QJ_PDS_SEND_LOG(pds::setNavigationConfig, "PositioningMethod,0x%x", c.positioningMethod);
    send<pds::setNavigationConfig>(pds::stuffMsgSetNavigationConfig(c), std::move(callback));
}

// Both checks come before the request is logged or built, so a refused position leaves just an
// error line; its callback is not run.
void QJQmiPdsMessenger::sendInjectPositionData(const qmi::pds::InjectedPosition& p, Callback callback) const {
    // One usable form of horizontal uncertainty is enough: a circular value above 0, or an ellipse
    // with both axes above 0. A circular 0 with axes 30 and 20 passes, while axes 30 and 0 do not.
    // The tests are written as !(x > 0) because a NaN fails every comparison and is refused this
    // way; x <= 0 would let it through.
    if (!(p.horizontalUncertainty > 0) && !(p.semiMajor > 0 && p.semiMinor > 0)) {
        QJ_QMI_ERROR("#bb.e,#cpi,Both circular and ellipsoidal uncertainty missing");
        return;
    }
    // Both confidences must lie in 1 to 100, ends included. The vertical one is checked whatever
    // the vertical uncertainty is, so a position with horizontal confidence 68 and vertical
    // confidence 0 is refused.
    if (p.horizontalConfidence < 1 || p.horizontalConfidence > 100 || p.verticalConfidence < 1 ||
        p.verticalConfidence > 100) {
        QJ_QMI_ERROR("#bb.e,#cpi,Badly coded confidence,horzConf,%{public}d,vertConf,%{public}d",
                     p.horizontalConfidence, p.verticalConfidence);
        return;
    }
    // Latitude and longitude are marked private so that the log can redact them. Keep the markers
    // when editing this format, and keep the arguments in step with its sixteen fields.
    QJ_PDS_SEND_LOG(
        pds::injectPositionData,
        "#cpi,lat,%{private}.7f,lon,%{private}.7f,alt,%.1f,hunc,%.1f,vunc,%.1f,hcnf,%d,vcnf,%d,src,%d,"
        "altSrc,%d,altLinkage,%d,altUncCov,%d,huncSemiMajor,%.1f,huncSemiMinor,%.1f,huncSemiMajorAz,%.2f,"
        "hrel,%d,vrel,%d",
        p.latitude, p.longitude, double(p.altitude), double(p.horizontalUncertainty),
        double(p.verticalUncertainty), p.horizontalConfidence, p.verticalConfidence, p.source,
        p.altitudeSource, p.altitudeSourceLinkage, p.altitudeUncertaintyCoverage, double(p.semiMajor),
        double(p.semiMinor), double(p.semiMajorAzimuth), p.horizontalReliability, p.verticalReliability);
    send<pds::injectPositionData>(pds::stuffMsgInjectPositionData(0, p), std::move(callback));
}

void QJQmiPdsMessenger::sendSvUseInFixReport(bool enable, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::svUseInFixReport, "enable,%d", enable);
    send<pds::svUseInFixReport>(pds::stuffMsgSvUseInFixReport(enable), std::move(callback));
}

void QJQmiPdsMessenger::sendSetNmeaConfig(uint8_t sentenceMask, bool usbOutput, uint16_t extendedMask,
                                          bool accurateAzEl, uint64_t additionalMask,
                                          Callback callback) const {
    // The log shows just the low 32 bits of additionalMask, whereas the request gets all 64. A
    // mask of 0x100000001 is logged as 1.
    QJ_PDS_SEND_LOG(pds::setNmeaConfig,
                    "nmeaSentenceMask,%x,enableUsb,%d,extendedNmeaSentenceMask,%x,reportAccurateAzEl,%d,"
                    "additionalNmeaSentenceMask,%x",
                    unsigned(sentenceMask), usbOutput, unsigned(extendedMask), accurateAzEl,
                    unsigned(additionalMask & 0xFFFFFFFFu));
    send<pds::setNmeaConfig>(
        pds::stuffMsgSetNmeaConfig(sentenceMask, usbOutput, extendedMask, accurateAzEl, additionalMask),
        std::move(callback));
}

void QJQmiPdsMessenger::sendSetDpoConfig(uint8_t config, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setDpoConfig, "dpoConfig,%d", config);
    send<pds::setDpoConfig>(pds::stuffMsgSetDpoConfig(config), std::move(callback));
}

void QJQmiPdsMessenger::sendSetLppConfig(uint32_t enableMask, Callback callback) const {
    // The mask is printed as a signed decimal, so with bit 31 set it shows as a negative number.
    QJ_PDS_SEND_LOG(pds::setLppConfig, "enableMask,%d", int(enableMask));
    send<pds::setLppConfig>(pds::stuffMsgSetLppConfig(enableMask), std::move(callback));
}

void QJQmiPdsMessenger::sendSetOtdoaConfig(uint32_t config, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setOTDOAConfig, "enable,%d", int(config));
    // Any non-zero config becomes true, while the log keeps the raw number: a config of 2 is
    // logged as enable,2 and sent as true.
    send<pds::setOTDOAConfig>(pds::stuffMsgSetOTDOAConfig(config != 0), std::move(callback));
}

void QJQmiPdsMessenger::sendSetGnssEngineMonitorConfig(bool enable, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setGnssEngineMonitorConfig, "enable,%d", enable);
    send<pds::setGnssEngineMonitorConfig>(pds::stuffMsgSetGnssEngineMonitorConfig(enable),
                                          std::move(callback));
}

void QJQmiPdsMessenger::sendSetBlackList(const qmi::pds::BlackListSv& b, Callback callback) const {
    using namespace qmi::pds;
    auto request = pds::stuffMsgSetBlacklistSv(b);
    QJ_PDS_SEND_LOG(pds::setBlacklistSv, "#rti");
    // Everything in this block serves the log. The test spares the formatting of ten lists when
    // debug logging is off, and the request built above is the same either way.
    if (PVLogTypeEnabled(QJQmiGnssLog(), kPVLogTypeDebug)) {
        auto logger = [](const std::string& line) { QJ_QMI_DEBUG("#rti,%{public}s", line.c_str()); };
        std::function<std::string(const uint16_t&)> hex = [](const uint16_t& id) {
            // Eight bytes are enough: a 16-bit id has at most four hex digits plus the terminator.
            // Ids below 0x10 are padded to two digits, so 5 becomes 05, and larger ones keep all
            // their digits, so 0x1234 stays 1234.
            char text[8];
            std::snprintf(text, sizeof text, "%02x", unsigned(id));
            return std::string(text);
        };
        // Pairs each constellation's index with its log name and fixes the order of the lines. The
        // index is used on both the blacklist and the clear arrays, so a constellation added here
        // needs an element in each.
        const struct {
            int constellation;
            const char* name;
        } order[] = {{kGps, "gps"}, {kGlonass, "glo"}, {kGalileo, "gal"}, {kBeidou, "bds"}, {kQzss, "qzss"}};
        for (const auto& o : order) {
            QJGpsUtilities::logRange<uint16_t>(b.blacklist[o.constellation], std::string(o.name) + "-bl,",
                                               logger, hex);
            QJGpsUtilities::logRange<uint16_t>(b.clear[o.constellation], std::string(o.name) + "-cl,", logger,
                                               hex);
        }
    }
    send<pds::setBlacklistSv>(request, std::move(callback));
}

namespace {
// Writes the size first and then one line per element, so an empty list still shows up as size 0.
// It works on any container with size() and an index operator, which lets the byte lists and the
// IPv6 address share it.
template <class Bytes> void logList(const char* name, const Bytes& bytes) {
    QJ_QMI_DEBUG("Supl,%{public}s.size,%d", name, int(bytes.size()));
    for (size_t i = 0; i < bytes.size(); ++i)
        QJ_QMI_DEBUG("%{public}s[%d],%x", name, int(i), unsigned(bytes[i]));
}
} // namespace

// Sends the answer to a network-initiated request, whether response is true or false. The validity
// flags gate nothing in this method: prompt, URL and trigger are logged and passed on together
// with their flags, whatever these say.
void QJQmiPdsMessenger::sendNiResponse(bool response, const QJZephyrNilrTypes::SuplInit& s,
                                       Callback callback) const {
    const auto& p = s.suplPrompt;
    // The URL is copied element by element into a byte list, the form passed to the stuffing
    // function. The copy adds no terminating zero.
    std::vector<uint8_t> url(s.url.begin(), s.url.end());
    logList("suplInit.suplPrompt.suplHash", p.suplHash);
    logList("suplInit.suplPrompt.suplSlpServerIpv6Addr", p.suplSlpServerIpv6Addr);
    logList("suplInit.suplPrompt.suplSlpServerUrl", p.suplSlpServerUrl);
    logList("suplInit.suplPrompt.suplRequestorId", p.suplRequestorId);
    logList("suplInit.suplPrompt.suplClientName", p.suplClientName);
    logList("url", url);
    // The lists have been logged above, one element per line, so this summary carries fixed tags
    // such as #suplHash in their place. Format and arguments must be edited as a pair, tags
    // included.
    QJ_PDS_SEND_LOG(
        pds::sendSuplNiResponse,
        "response,%d,isPromptValid,%d,isUrlValid,%d,isTriggerValid,%d,validMask,%d,suplPrivacy,%d,"
        "suplHash,%s,suplMode,%d,suplSessionId,%d,suplSlpServerIpv4Port,%d,suplSlpServerIpv4Addr,%d,"
        "suplSlpServerIpv6Port,%d,suplSlpServerIpv6Addr,%s,suplSlpServerUrl,%s,suplDcs,%d,"
        "suplRequestorIdDcs,%d,suplRequestorId,%s,suplClientNameDcs,%d,suplClientName,%s,"
        "suplQopHorizAcc,%d,suplQopVertzAcc,%d,suplQopMaxLocAge,%d,suplQopDelay,%durl,%s,trigger,%d",
        response, s.isPromptValid, s.isUrlValid, s.isTriggerValid, int(p.validMask), p.suplPrivacy,
        "#suplHash", p.suplMode, int(p.suplSessionId), int(p.suplSlpServerIpv4Port),
        int(p.suplSlpServerIpv4Addr), int(p.suplSlpServerIpv6Port), "#suplSlpServerIpv6Addr",
        "#suplSlpServerUrl", p.suplDcs, p.suplRequestorIdDcs, "#suplRequestorId", p.suplClientNameDcs,
        "#suplClientName", p.suplQopHorizAcc, p.suplQopVertzAcc, p.suplQopMaxLocAge, p.suplQopDelay, "#url",
        int(s.trigger));
    send<pds::sendSuplNiResponse>(
        pds::stuffMsgNiResponse(response, s.isPromptValid, s.isUrlValid, s.isTriggerValid, p, url, s.trigger),
        std::move(callback));
}

void QJQmiPdsMessenger::sendSetTimeTransferConfig(uint8_t config, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setTimeTransferConfig, "TimeTransferConfig,%u", unsigned(config));
    send<pds::setTimeTransferConfig>(pds::stuffMsgSetTimeTransferConfig(config), std::move(callback));
}

void QJQmiPdsMessenger::sendSendClientPulseTime(uint64_t pulseTime, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::sendClientPulseTime, "pulseTime,%llun", (unsigned long long)pulseTime);
    send<pds::sendClientPulseTime>(pds::stuffMsgSendClientPulseTime(pulseTime), std::move(callback));
}

void QJQmiPdsMessenger::sendInjectSpeedData(uint32_t timeType, uint64_t timestamp, float speed,
                                            float speedUncertainty, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::injectSpeedData, "timeType,%d,speed,%.2f,speedUncertainty,%.2f", int(timeType),
                    double(speed), double(speedUncertainty));
    send<pds::injectSpeedData>(pds::stuffMsgInjectSpeedData(timeType, timestamp, speed, speedUncertainty),
                               std::move(callback));
}

void QJQmiPdsMessenger::sendInjectSpeedInequalityConstraint(uint32_t timeType, uint64_t timestamp,
                                                            uint32_t validityDuration, float minimum,
                                                            float maximum, Callback callback) const {
    // The two bounds are logged and sent as given; nothing here compares them or swaps them into
    // order.
    QJ_PDS_SEND_LOG(pds::injectSpeedInequalityConstraint,
                    "timeType,%d,timestamp,%llu,validityDuration,%d,speedMinBound,%.2f,speedMaxBound,%.2f",
                    int(timeType), (unsigned long long)timestamp, int(validityDuration), double(minimum),
                    double(maximum));
    send<pds::injectSpeedInequalityConstraint>(
        pds::stuffMsgInjectSpeedInequalityConstraint(timeType, timestamp, validityDuration, minimum, maximum),
        std::move(callback));
}

void QJQmiPdsMessenger::sendSetInjectMotionData(uint32_t state, uint32_t mode, uint32_t subMode,
                                                float probability, uint16_t age, uint16_t timeout,
                                                Callback callback) const {
    // The log shows the full 32-bit state, mode and sub-mode, but the record sends only the low
    // byte of each: 257 is logged as 257 and goes out as 1. That is how the record comes to 11
    // bytes: 3 for the enumerations, 4 for the probability, and 2 each for age and timeout.
    QJ_PDS_SEND_LOG(
        pds::setInjectMotionData,
        "motion_state,%d,motion_mode,%d,motion_sub_mode,%d,probability_of_state,%.2f,age,%d,timeout,%d",
        int(state), int(mode), int(subMode), double(probability), age, timeout);
    send<pds::setInjectMotionData>(
        pds::stuffMsgSetInjectMotionData(state, mode, subMode, probability, age, timeout),
        std::move(callback));
}

void QJQmiPdsMessenger::sendApnConfig(uint32_t apnType, uint32_t pdnType, std::string apnName,
                                      Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setApnProfiles, "apn,%d,pdnType,%d,apnName,%s", int(apnType), int(pdnType),
                    apnName.c_str());
    send<pds::setApnProfiles>(pds::stuffMsgSetApnProfiles(apnType, pdnType, apnName), std::move(callback));
}

void QJQmiPdsMessenger::sendSuplUdpPortConfig(uint32_t config, Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setSuplUdpPortConfig, "config,%d", int(config));
    send<pds::setSuplUdpPortConfig>(pds::stuffMsgSetSuplUdpPortConfig(config), std::move(callback));
}

void QJQmiPdsMessenger::sendSetEmergencySupportConfig(bool coarsePosition, bool earlyReturn,
                                                      Callback callback) const {
    // The log uses other names than the parameters: coarsePosition appears as isVesperEnabled and
    // earlyReturn as isEarlyReturnEnabled. Both are bools passed by position, so an accidental
    // swap would compile.
    QJ_PDS_SEND_LOG(pds::setEmergencySupportConfig, "isVesperEnabled,%d,isEarlyReturnEnabled,%d",
                    coarsePosition, earlyReturn);
    send<pds::setEmergencySupportConfig>(pds::stuffMsgSetEmergencySupportConfig(coarsePosition, earlyReturn),
                                         std::move(callback));
}

void QJQmiPdsMessenger::sendCancelOngoingSession(Callback callback) const {
    QJ_PDS_SEND_LOG(pds::cancelOngoingSession, "");
    send<pds::cancelOngoingSession>(pds::stuffMsgCancelOngoingSession(), std::move(callback));
}

void QJQmiPdsMessenger::sendsetUserPlanePositionModes(uint32_t userPlane, uint32_t controlPlane,
                                                      uint32_t common, uint8_t gsmUserPlane,
                                                      Callback callback) const {
    // The first three modes are 32-bit values told apart by position; keep user plane, control
    // plane, common in that order here and in the stuffing call.
    QJ_PDS_SEND_LOG(pds::setUserPlanePositionModes,
                    "userplanemode,%d,controlplanemode,%d,commonmode,%d,gsmuserplanemode,%d", int(userPlane),
                    int(controlPlane), int(common), gsmUserPlane);
    send<pds::setUserPlanePositionModes>(
        pds::stuffMsgSetUserPlanePositionModes(userPlane, controlPlane, common, gsmUserPlane),
        std::move(callback));
}

void QJQmiPdsMessenger::sendInjectDirectionOfTravel(uint32_t timeType, uint64_t timestamp, float course,
                                                    float courseUncertainty, uint8_t reliability,
                                                    Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setInjectDirectionOfTravel,
                    "time_type,%d,timestamp,%llun,course,%.2f,courseunc,%.2f,reliability,%d", int(timeType),
                    (unsigned long long)timestamp, double(course), double(courseUncertainty), reliability);
    send<pds::setInjectDirectionOfTravel>(
        pds::stuffMsgSetInjectDirectionOfTravel(timeType, timestamp, course, courseUncertainty, reliability),
        std::move(callback));
}

void QJQmiPdsMessenger::sendSetEmergencyModeLockoutConfig(bool enable, uint64_t config,
                                                          Callback callback) const {
    QJ_PDS_SEND_LOG(pds::setEmergencyModeLockoutConfig, "enable,%d,config,%llx", enable,
                    (unsigned long long)config);
    // The config is handed over even when enable is false, so a caller that turns the lockout off
    // still has to supply a value.
    send<pds::setEmergencyModeLockoutConfig>(pds::stuffMsgSetEmergencyModeLockoutConfig(enable, config),
                                             std::move(callback));
}
