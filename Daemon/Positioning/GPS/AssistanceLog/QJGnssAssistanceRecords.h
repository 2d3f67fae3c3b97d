#pragma once
// The GNSS assistance log's records, declared for the headers that pass them (protobuf stays in sources).
namespace QJP::LogEntry::PublicData {
class GPSsa;
class SpeedAssistance;
class SpeedConstraint;
class TimeStamp;
class AccelMeasurement;
class GyroMeasurement;
class BaroMeasurement;
class SignalEnvironment;
class PositionAssistance;
class DigitalElevationModel;
class MachTimeOffset;
class MapVector;
class MotionActivityContext;
class TurnStateAssistance;
} // namespace QJP::LogEntry::PublicData
