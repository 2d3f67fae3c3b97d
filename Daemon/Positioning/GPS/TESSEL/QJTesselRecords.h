#pragma once
// The records of the baseband positioning interface that the daemon reads: explicit byte layouts,
// packed, little-endian as the baseband sends them (the daemon runs little-endian), each with its size
// checked, so that a record is exactly the bytes of its message's fields in order. Members the daemon
// does not read keep their place as `unused...` or reserved bytes.
#include "Daemon/Positioning/GPS/TESSEL/QJTesselEnums.h"

#include <cstdint>

#pragma pack(push, 1)

struct QBXLpSessionInfo {
    QBXLpSessionProtocol sessionProtocol;
    QBXLpPosProtocol posProtocol;
    uint32_t sessionId;
};
static_assert(sizeof(QBXLpSessionInfo) == 12);

// Indication 5: the network's measure-position request (24 fields).
struct QJQBXLpMeasurePositionReqParams {
    uint32_t instance;
    uint16_t interval;
    QBXLpMethodType method;
    uint16_t responseTime;
    uint8_t horizontalAccuracy;
    QBXLpSessionProtocol sessionProtocol; // not carried into the daemon's request
    int32_t velocityRequested;
    int32_t unused1;
    uint8_t horizontalConfidence;
    uint8_t verticalAccuracy;
    uint8_t verticalConfidence;
    int32_t unused2;
    int32_t verticalRequested;
    int32_t assistanceAvailability;
    uint16_t requestedGnss;
    int32_t unused3;
    int32_t unused4;
    int32_t environment;    // QBXLpEnvironment
    int32_t additionalInfo; // QBXLpAdditionalInfo
    uint8_t locCoordinateTypeAllowed;
    uint8_t velocityTypes;
    uint8_t reportAmount;
    QBXLpPosProtocol posProtocol;
    uint32_t sessionId;
};
static_assert(sizeof(QJQBXLpMeasurePositionReqParams) == 69);

// Indication 4.
struct QJQBXLpResetDataReqParams {
    uint32_t instance;
    int32_t reset;
    QBXLpPosProtocol posProtocol;
};
static_assert(sizeof(QJQBXLpResetDataReqParams) == 12);

// Indication 16: the positioning protocol comes before the session protocol.
struct QJQBXLpGnssAbortReqParams {
    uint32_t instance;
    QBXLpPosProtocol posProtocol;
    QBXLpSessionProtocol sessionProtocol;
    uint32_t sessionId;
};
static_assert(sizeof(QJQBXLpGnssAbortReqParams) == 16);

// Indication 29.
struct QJQBXLpDiscardedPosSessionIndParams {
    uint32_t instance;
    QBXLpSessionInfo sessionInfo;
    QBXLpDiscardedPosMsgType msgType;
};
static_assert(sizeof(QJQBXLpDiscardedPosSessionIndParams) == 20);

// Indication 28.
struct QJQBXLpPosLocationRequestStatusIndParams {
    uint32_t instance;
    QBXLpSessionInfo sessionInfo;
    uint32_t positionMethodBitmap;
    QBXLpLocationRequestStatus status;
};
static_assert(sizeof(QJQBXLpPosLocationRequestStatusIndParams) == 24);

// The IS-801 location of indication 31: the daemon reads the position, its uncertainty and the fix
// type; the velocity, clock and height members that follow are not read.
struct QBXLpIs801LocationInd {
    uint32_t latitude;
    uint32_t longitude;
    uint8_t locUncAng;
    uint8_t locUncA;
    uint8_t locUncP;
    QBXLpFixType fixType;
    uint8_t notRead[33];
};
static_assert(sizeof(QBXLpIs801LocationInd) == 48);

struct QBXMsLpPosIs801GpsLocationIndCbParam {
    uint32_t instance;
    QBXLpSessionInfo sessionInfo;
    QBXLpIs801LocationIndStatus status;
    QBXLpIs801LocationInd location;
};
static_assert(sizeof(QBXMsLpPosIs801GpsLocationIndCbParam) == 68);

// The acknowledgements of the daemon's requests (responses 33, 34, 36, 37 and 42).
struct QJQBXLpResponseAck {
    uint32_t instance;
    uint32_t ack;
    QBXLpSessionInfo sessionInfo;
};
static_assert(sizeof(QJQBXLpResponseAck) == 20);
struct QJQBXLpGnssAbortCnfAck {
    uint32_t instance;
    QBXLpSessionInfo sessionInfo;
};
static_assert(sizeof(QJQBXLpGnssAbortCnfAck) == 16);
struct QJQBXMsCellTimeStampAck {
    uint32_t first;
    uint32_t ack;
};
static_assert(sizeof(QJQBXMsCellTimeStampAck) == 8);

// Indication 32: the oscillator's LTL data (24 fields).
struct QBXXccLtlIndCb {
    int32_t result;
    int32_t infoType; // QBXXccLtlInfoType
    int32_t c5, c4, c3, c2, c1, c0;
    uint32_t ltlCleanupFactor, hwId, clockId, ltlUpdateCount, ltlCleanupCount;
    int32_t sCurveVal[135];
    uint16_t sCurveHistory[135];
    int32_t coeffCalibrated;
    int16_t refTemp;
    int16_t correctionFactor[8];
    uint8_t prodVersion;
    uint8_t postCalVersion;
    int16_t unused1;
    uint8_t unused2;
    uint16_t adcGain;
    uint16_t adcOffset;
};
static_assert(sizeof(QBXXccLtlIndCb) == 893);

// Clock control (XCC) and LTL requests and answers, and the radio-signal and cell time-stamp requests.
struct QBXXccClockControlReqParams {
    uint32_t reserved; // 0
    uint32_t timeout;  // 0 asks for disabling
};
static_assert(sizeof(QBXXccClockControlReqParams) == 8);
struct QBXXccClockControlIndCbParams {
    uint32_t indType; // rspType in a response
    uint32_t refClkStatus;
    int32_t refClockState;
    uint32_t modemConnected;
    int16_t freqErrorPpb;
    int16_t freqQual;
    uint32_t peripheral;
};
static_assert(sizeof(QBXXccClockControlIndCbParams) == 24);
using QBXXccClockControlRspCbParams = QBXXccClockControlIndCbParams;
struct QBXXccLtlReq {
    uint32_t reserved; // 0
    int32_t infoType;  // GnssHal::ExtensionsAlder::LtlInfoType
};
static_assert(sizeof(QBXXccLtlReq) == 8);
struct QBXXccLtlRspCb {
    int32_t statusCode;
};
static_assert(sizeof(QBXXccLtlRspCb) == 4);
struct QJQBXNetSingleShotRadioSignalReportingReqParam {
    uint32_t instance;
    uint32_t reserved; // 0, not sent
};
static_assert(sizeof(QJQBXNetSingleShotRadioSignalReportingReqParam) == 8);
struct QBXMsCellTimeStampReqParam {
    uint32_t instance;
    QBXCtsNetworkType networkType;
};
static_assert(sizeof(QBXMsCellTimeStampReqParam) == 8);

#pragma pack(pop)
