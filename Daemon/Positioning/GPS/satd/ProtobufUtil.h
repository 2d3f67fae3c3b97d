#pragma once
// ProtobufUtil: conversions between the GNSS daemon's messages and the daemon's records
// (GnssProtocolRecords.h). Enum conversions never fail: an unknown value maps to the fixed fallback and,
// where the protocol side is the source, logs "Invalid value <n> for <type>" at error level (unified and
// legacy log). Record conversions from the daemon copy only what is set; repeated fields keep at most
// the record's capacity, and a count member copied from the message is clamped to the elements kept.
// Record conversions to the daemon set every field and send fixed arrays whole. Pure, any thread.
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"

#include <string>

namespace proto::gnss {
enum TimeQuality : int;
enum GnssContent : int;
enum EstimationTechnology : int;
enum Reliability : int;
enum PositionAssistType : int;
enum PwrMeasurement_WattloggingStatus : int;
class Time;
class TimeTransferData;
class TimeTransferDataExtend;
class PwrMeasurement;
} // namespace proto::gnss
namespace proto::satd {
enum SuplInitDecodeResult : int;
enum LtlInfoType : int;
class RecoveryStatistics;
class LtlInfoRequest;
class LtlInfo;
} // namespace proto::satd
namespace proto::gnss::Emergency {
enum PositionMethod : int;
enum PositionReqType : int;
enum PositionSession : int;
enum PositionProtocol : int;
enum SessionErrorCode : int;
enum TriggerType : int;
enum Status : int;
enum EndCause : int;
enum SLPAddressType : int;
enum ErrorCodes : int;
enum ClsModemState : int;
enum SessionProtocol : int;
enum PosProtocol : int;
enum FixType : int;
enum ClsNetworkType : int;
enum GnssTimeId : int;
enum ShapeType : int;
enum VelocityType : int;
enum MultipathIndicator : int;
enum GanssId : int;
enum LcsGanssId : int;
enum MethodType : int;
enum CellType : int;
enum FreqMode : int;
enum GpsDopplerUncMpsExt : int;
class SummaryReport;
class SessionStatus;
class Init;
class SLPAddress;
class Polygon;
class CellFTAssistanceRequest;
class EmergConfig;
class CplaneContext;
class SuplContext;
class GpsReferenceTime;
class GpsNavigationModel;
class CellFTAssistance;
class ShapeInfo;
class PositionReport;
class MeasurementReport;
class AssistanceNeededReport;
class LocationId;
class PositionRequest;
class ReferenceLocation;
class GpsAcqAssistance;
} // namespace proto::gnss::Emergency

namespace ProtobufUtil {
namespace pg = proto::gnss;
namespace pe = proto::gnss::Emergency;
namespace ge = gnss::Emergency;

// From the GNSS daemon.
gnss::TimeQuality fromProtobuf(pg::TimeQuality value);
int32_t fromProtobuf(pg::GnssContent value);          // gnss::GnssContent (GnssConvert.h); fallback 5
int32_t fromProtobuf(pg::EstimationTechnology value); // gnss::EstimationTechnology; fallback 0
GNSS::ReliabilityIndication fromProtobuf(pg::Reliability value);
GNSS::WattloggingStatus fromProtobuf(pg::PwrMeasurement_WattloggingStatus value);
ge::Supl::DecodeResult fromProtobuf(proto::satd::SuplInitDecodeResult value);
GnssHal::ExtensionsAlder::LtlInfoType fromProtobuf(proto::satd::LtlInfoType value);
ge::PositionMethod fromProtobuf(pe::PositionMethod value);
ge::PositionReqType fromProtobuf(pe::PositionReqType value);
ge::PositionSession fromProtobuf(pe::PositionSession value);
ge::PositionProtocol fromProtobuf(pe::PositionProtocol value);
ge::SessionErrorCode fromProtobuf(pe::SessionErrorCode value);
ge::Supl::TriggerType fromProtobuf(pe::TriggerType value);
ge::Supl::Status fromProtobuf(pe::Status value);
ge::Supl::EndCause fromProtobuf(pe::EndCause value);
ge::Supl::SLPAddressType fromProtobuf(pe::SLPAddressType value);
ge::Cplane::ErrorCodes fromProtobuf(pe::ErrorCodes value);
ge::Cplane::ClsModemState fromProtobuf(pe::ClsModemState value);
ge::Cplane::SessionProtocol fromProtobuf(pe::SessionProtocol value);
ge::Cplane::PosProtocol fromProtobuf(pe::PosProtocol value);
ge::Cplane::FixType fromProtobuf(pe::FixType value);
ge::Cplane::ClsNetworkType fromProtobuf(pe::ClsNetworkType value);
ge::Cplane::GnssTimeId fromProtobuf(pe::GnssTimeId value);
ge::Cplane::ShapeType fromProtobuf(pe::ShapeType value);
ge::Cplane::VelocityType fromProtobuf(pe::VelocityType value);
ge::Cplane::MultipathIndicator fromProtobuf(pe::MultipathIndicator value);
ge::Cplane::GanssId fromProtobuf(pe::GanssId value);
ge::Cplane::LcsGanssId fromProtobuf(pe::LcsGanssId value);

// To the GNSS daemon.
pg::Reliability toProtobuf(GNSS::ReliabilityIndication value);
pg::PositionAssistType toProtobuf(gnss::PositionAssistType value);
proto::satd::LtlInfoType toProtobuf(GnssHal::ExtensionsAlder::LtlInfoType value);
pe::MethodType toProtobuf(ge::Cplane::MethodType value);
pe::SessionProtocol toProtobuf(ge::Cplane::SessionProtocol value);
pe::PosProtocol toProtobuf(ge::Cplane::PosProtocol value);
pe::GpsDopplerUncMpsExt toProtobuf(ge::Cplane::GpsDopplerUncMpsExt value);
pe::ClsNetworkType toProtobuf(ge::Cplane::ClsNetworkType value);
pe::CellType cellTypeToProtobuf(int32_t value);
pe::FreqMode freqModeToProtobuf(int32_t value);

// Records from the GNSS daemon.
void fromProtobuf(const pg::Time& message, gnss::TimeTransferData& record);
void fromProtobuf(const pg::TimeTransferData& message, gnss::TimeTransferData& record);
void fromProtobuf(const pg::TimeTransferDataExtend& message, gnss::TimeTransferData& record,
                  GNSS::TimeMark& mark);
void fromProtobuf(const pg::PwrMeasurement& message, GNSS::PwrMeasurement& record);
void fromProtobuf(const proto::satd::RecoveryStatistics& message,
                  QJDaemonStats_Type::LocationGnssSWRecoveryStatistics& record);
void fromProtobuf(const proto::satd::LtlInfoRequest& message, GnssHal::ExtensionsAlder::LtlInfoType& record);
void fromProtobuf(const pe::SummaryReport& message, ge::SummaryReport& record);
void fromProtobuf(const pe::SessionStatus& message, ge::Supl::SessionStatus& record);
void fromProtobuf(const pe::SLPAddress& message, ge::Supl::SLPAddress& record);
void fromProtobuf(const pe::Init& message, ge::Supl::Init& record);
void fromProtobuf(const pe::Polygon& message, ge::Cplane::Polygon& record);
void fromProtobuf(const pe::CellFTAssistanceRequest& message, ge::Cplane::CellFTAssistanceRequest& record);
void fromProtobuf(const pe::ShapeInfo& message, ge::Cplane::ShapeInfo& record);
void fromProtobuf(const pe::PositionReport& message, ge::Cplane::PositionReport& record);
void fromProtobuf(const pe::MeasurementReport& message, ge::Cplane::MeasurementReport& record);
void fromProtobuf(const pe::AssistanceNeededReport& message, ge::Cplane::AssistanceNeededReport& record);

// Records to the GNSS daemon.
void toProtobuf(const ge::Config& record, pe::EmergConfig* message);
void toProtobuf(const ge::Cplane::Context& record, pe::CplaneContext* message);
void toProtobuf(const ge::Supl::Context& record, pe::SuplContext* message);
void toProtobuf(const std::string& nsuuid, pe::SuplContext* message);
void toProtobuf(const ge::Cplane::GpsReferenceTime& record, pe::GpsReferenceTime* message);
void toProtobuf(const ge::Cplane::GpsNavigationModel& record, pe::GpsNavigationModel* message);
void toProtobuf(const ge::Cplane::CellFTAssistance& record, pe::CellFTAssistance* message);
void toProtobuf(const ge::Supl::LocationId& record, pe::LocationId* message);
void toProtobuf(const ge::Cplane::PositionRequest& record, pe::PositionRequest* message);
void toProtobuf(const ge::Cplane::ReferenceLocation& record, pe::ReferenceLocation* message);
void toProtobuf(const ge::Cplane::GpsAcqAssistance& record, pe::GpsAcqAssistance* message);
void toProtobuf(const GnssHal::ExtensionsAlder::LtlInfo& record, proto::satd::LtlInfo* message);

} // namespace ProtobufUtil
