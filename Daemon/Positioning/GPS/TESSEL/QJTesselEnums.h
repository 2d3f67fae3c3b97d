#pragma once
// The enumerations of the baseband positioning interface's records (the QBX side). All are 32-bit;
// 2147483647 (kQBXEnumInvalid) stands for an absent or invalid value. Their numbering is the
// baseband's: session protocol 0 control plane, 1 user plane, 2 user, 3 modem; positioning protocol
// 0 RRLP, 1 RRC, 2 LPP, 3 CDMA; method 0 MS-assisted, 1 MS-based, 2 standalone; cell-location network
// type 0 GERAN, 1 UTRAN, 2 E-UTRAN, 3 invalid; cell-time-stamp network type 0 E-UTRAN, 1 CDMA, 2 invalid.
#include <cstdint>

constexpr int32_t kQBXEnumInvalid = 2147483647;

enum QBXLpSessionProtocol : int32_t {};
enum QBXLpPosProtocol : int32_t {};
enum QBXLpMethodType : int32_t {};
enum QBXClsNetworkType : int32_t {};
enum QBXCtsNetworkType : int32_t {};
enum QBXLpGpsDopplerUncertExt : int32_t {};
enum QBXLpIs801LocationIndStatus : int32_t {};
enum QBXLpFixType : int32_t {};
enum QBXLpDiscardedPosMsgType : int32_t {};
enum QBXLpLocationRequestStatus : int32_t {};
enum QBXSsLcsGanssId : int32_t {};
enum QBXLpGnssTimeId : int32_t {};
enum QBXClsModemState : int32_t {};
enum QBXLpShapeType : int32_t {};
enum QBXLpVelocityType : int32_t {};
enum QBXLpMultipathIndicator : int32_t {};
enum QBXLpGanssId : int32_t {};
enum QBXLpResult : int32_t {};
