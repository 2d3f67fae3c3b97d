#pragma once
// QJTesselTranslator: the stateless conversions between the baseband positioning interface's records
// (QBX) and the daemon's control-plane records (gnss::Emergency::Cplane). Every operation is a
// `translate(from, to)` overload that writes into a target the caller constructed; a value it cannot
// convert is logged (Position subsystem, category "Gnss") and, as each table says, leaves the target as
// it was or writes the invalid value 2147483647. A null argument is a broken invariant: it ends the
// process before anything is written. Re-entrant; runs on the caller's queue.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselEnums.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselRecords.h"
#include "Daemon/Positioning/GPS/satd/GnssProtocolRecords.h"

namespace QJTesselTranslator {
namespace cp = gnss::Emergency::Cplane;

// Incoming: a source value outside the table leaves the target and logs at fault level, unless noted.
void translate(const QBXLpSessionProtocol* from, cp::SessionProtocol* to);
void translate(const QBXLpPosProtocol* from, cp::PosProtocol* to); // unknown values written, logged
void translate(const QBXLpMethodType* from, cp::MethodType* to);
void translate(const QBXClsNetworkType* from, cp::ClsNetworkType* to);
void translate(const QBXLpGpsDopplerUncertExt* from, cp::GpsDopplerUncMpsExt* to);
void translate(const QBXLpIs801LocationIndStatus* from, cp::Is801LocationIndStatus* to);
void translate(const QBXLpFixType* from, cp::Is801FixType* to);
void translate(const QBXLpDiscardedPosMsgType* from, cp::DiscardedPosMsgType* to);
void translate(const QBXLpLocationRequestStatus* from, cp::LocationRequestStatus* to);
void translate(const QBXCtsNetworkType* from, cp::ClsNetworkType* to); // unknown: unchanged, silent

// Outgoing. Strict: an unknown value becomes 2147483647 with an error line. The others leave the target
// silently (the cell-time-stamp network type writes 0, E-UTRAN, for an unknown value).
void translate(const cp::SessionProtocol* from, QBXLpSessionProtocol* to);
void translate(const cp::PosProtocol* from, QBXLpPosProtocol* to);
void translate(const cp::FixType* from, QBXLpFixType* to);
void translate(const cp::LcsGanssId* from, QBXSsLcsGanssId* to);
void translate(const cp::GnssTimeId* from, QBXLpGnssTimeId* to);
void translate(const cp::ClsNetworkType* from, QBXClsNetworkType* to);
void translate(const cp::ClsModemState* from, QBXClsModemState* to);
void translate(const cp::ShapeType* from, QBXLpShapeType* to);
void translate(const cp::VelocityType* from, QBXLpVelocityType* to);
void translate(const cp::MultipathIndicator* from, QBXLpMultipathIndicator* to);
void translate(const cp::GanssId* from, QBXLpGanssId* to);
void translate(const cp::ClsNetworkType* from, QBXCtsNetworkType* to);
void translate(const cp::ErrorCodes* from, QBXLpResult* to); // the value crosses unchanged

// Records from the baseband: members in the target's order, enumerations through the tables above, the
// instance last; target members without a source keep what the caller gave them.
void translate(const QBXLpSessionInfo* from, cp::SessionInfo* to);
void translate(const QJQBXLpMeasurePositionReqParams* from, cp::PositionRequestFromModem* to);
void translate(const QJQBXLpResetDataReqParams* from, cp::ResetDataReqParams* to);
void translate(const QJQBXLpGnssAbortReqParams* from, cp::GnssAbortReqParams* to);
void translate(const QJQBXLpDiscardedPosSessionIndParams* from, cp::DiscardedPosSessionIndParams* to);
void translate(const QJQBXLpPosLocationRequestStatusIndParams* from,
               cp::PosLocationRequestStatusIndParams* to);
// The velocity, clock and height members of the target are not written.
void translate(const QBXMsLpPosIs801GpsLocationIndCbParam* from, cp::PosIs801GpsLocationIndParams* to);
void translate(const QJQBXLpGnssAbortCnfAck* from, cp::GnssAbortCnfAckCbParams* to);
void translate(const QJQBXLpResponseAck* from, cp::MeasurePositionMeasurementsRspAckCbParams* to);
void translate(const QJQBXLpResponseAck* from, cp::MeasurePositionLocationInfoRspAckCbParams* to);
void translate(const QJQBXLpResponseAck* from, cp::MeasurePositionAssistanceRequestRspAckCbParams* to);
// The target's instance is always 0.
void translate(const QJQBXMsCellTimeStampAck* from, cp::CellFTAssistanceRequestAckCb* to);
// success = (result is 0); the target's error code is not written.
void translate(const QBXXccLtlIndCb* from, GnssHal::ExtensionsAlder::LtlInfo* to);

// Network assistance: the session triple comes as a record of its own; all three arguments are
// checked. Arrays are converted over their full 16 elements whatever the satellite count says.
void translate(const QBXLpTowAssist* from, cp::TowAssistFromModem* to);
void translate(const QBXLpGpsEphemeris* from, cp::GpsEphemerisFromModem* to);
void translate(const QBXLpGpsAcquisitionElement* from, cp::GpsAcqElementFromModem* to);
void translate(const QJQBXLpGpsReferenceTime* from, const QBXLpSessionInfo* fromSession,
               cp::GpsReferenceTimeFromModem* to);
void translate(const QJQBXLpGpsReferenceLocation* from, const QBXLpSessionInfo* fromSession,
               cp::ReferenceLocationFromModem* to);
void translate(const QJQBXLpGpsNavigationModel* from, const QBXLpSessionInfo* fromSession,
               cp::GpsNavigationModelFromModem* to);
// Only the cell time assistance's network type is carried; the target's cell time data is not written.
void translate(const QJQBXLpGpsAcquisitionAssistance* from, const QBXLpSessionInfo* fromSession,
               cp::GpsAcqAssistanceFromModem* to);
// Cell fine-time assistance, without checks: result 0 is kSuccess (1), anything else kDropped (0);
// both cell-time parts are copied whatever the network type.
void translate(const QBXMsCellTimeStampIndCbParam& from, cp::CellFTAssistanceFromModem& to);

// Answers to the network: the QBX record's members in its order, strict tables for the session triple,
// fix types and the assistance request's GANSS ids, filtering tables for the rest; every alternative
// of a shape and a velocity is copied whichever the type selects; arrays over their full capacity; the
// instance last. QBX bytes without a source keep what the caller gave them.
void translate(const cp::SessionInfo* from, QBXLpSessionInfo* to);
void translate(const cp::LocationInfo* from, QBXLpGpsLocationInfo* to);
void translate(const cp::GanssLocationInfo* from, QBXLpGanssLocationInfo* to);
void translate(const cp::ShapeInfo* from, QBXLpShapeInfo* to);
void translate(const cp::LocEstimate* from, QBXLpLocEstimate* to);
void translate(const cp::VelocityEstimate* from, QBXLpVelocityEstimate* to);
void translate(const cp::PositionReport* from, QJQBXLpMeasurePositionLocationInfoRspParams* to);
void translate(const cp::GpsMeasurementElement* from, QBXLpGpsMeasurementElement* to);
void translate(const cp::GpsTimeMeasuredParams* from, QBXLpGpsTimeMeasuredParams* to);
void translate(const cp::GpsMeasurements* from, QBXLpGpsMeasurements* to);
void translate(const cp::GanssMeasurementElement* from, QBXLpGanssMeasurementElement* to);
void translate(const cp::ClsEutranCell* from, QBXLpEutranCell* to);
void translate(const cp::GanssTimeMeasuredParams* from, QBXLpGanssTimeMeasuredParams* to);
// A count of 0 writes no per-GANSS entry; otherwise the first is the report's and the other three are
// zeroed.
void translate(const cp::GanssMeasurements* from, QBXLpGanssMeasurements* to);
void translate(const cp::MeasurementReport* from, QJQBXLpMeasurePositionMeasurementsRspShortParams* to);
void translate(const cp::GpsAssistanceRequest* from, QBXLpGpsAssistanceRequest* to);
// The data-bit assistance and the navigation model's additional data are not carried.
void translate(const cp::GanssAidRequestPerGanss* from, QBXLpGanssAidRequestPerGanss* to);
void translate(const cp::GanssAssistanceRequest* from, QBXLpGanssAssistanceRequest* to);
void translate(const cp::AssistanceNeededReport* from, QJQBXLpMeasurePositionAssistanceRequestRspParams* to);
void translate(const cp::GnssAbortCnfParams* from, QJQBXLpGnssAbortCnfParams* to);
// The cell time-stamp request, without checks.
QBXMsCellTimeStampReqParam cellTimeStampRequest(const cp::CellFTAssistanceRequest& request);
} // namespace QJTesselTranslator
