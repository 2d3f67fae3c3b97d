#pragma once
// The micro-location schema's names for headers: the messages of microlocation.proto declared, and
// their enumerations with their underlying type, so that a header can name them without the generated
// header (which stays in .cpp files: QJMicroLocationProtoMessages.h).
namespace QJMicroLocationProto {

enum DataType : int;
enum RecordingEventType : int;
enum LocalizationRequestType : int;
enum ConfigurationType : int;
enum DomiraBluetoothRssi_DeviceType : int;
enum DomiraBluetoothRssi_DAPVersion : int;
enum Model_GenerationAlgorithm : int;
enum Model_ModelType : int;

class WiFiRssi;
class WiFiRange;
class STBCastwaveBluetoothRssi;
class DomiraBluetoothRssi;
class Measurement;
class Fingerprint;
class ClusterRecordings;
class Model;
class ChannelAndCount;
class WifiHistogram;
class Configuration;
class RecordingEvent;
class LocalizationRequest;
class BundleIdFeatures;
class AppLaunch;
class VoxaInvocation;
class BacklightOn;
class BatteryChargerConnected;
class StepCount;
class ForcedRecording;
class FirstWakeOfDay;
class DomiraAccessory;
class DomiraScene;
class NotesLaunch;
class NowPlayingOutputDevice;
class NowPlaying;

} // namespace QJMicroLocationProto
