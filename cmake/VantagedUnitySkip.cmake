# Sources compiled on their own in the unity build (VANTAGED_UNITY, docs/Testing.md "Build time"): each
# defines a file-local name (anonymous namespace, static, a macro) that another source of its library
# defines too, so that merged they would clash or, where the overloads differ, silently pick the other's.
set(VD_UNITY_SKIP
  Juniper/Health/JXChoreaDetection.cpp
  Platform/Bluetooth/PVBluetooth.cpp
  Platform/Bluetooth/PVCentralManager.cpp
  Platform/Bluetooth/PVDomiraScanner.cpp
  Platform/Bluetooth/PVMediaReceiverScanner.cpp
  Platform/Bluetooth/PVPeripheralManager.cpp
  Platform/Bluetooth/PVProximity.cpp
  Platform/Dispatch/PVDispatch.cpp
  Platform/HID/PVHID.cpp
  Platform/HID/PVHIDProximity.cpp
  Platform/HID/PVHIDTrace.cpp
  Platform/Security/PVSigning.cpp
  Platform/WiFi/PVWiFi.cpp
  Shared/Motion/Msl/JXMslWriter.cpp
  Shared/Motion/Notifiers/QJGyro.cpp
)
