#pragma once
// The signing facility: a device-bound signing session over a P-256 device key kept in the credential
// store ("com.veltrix.vantaged.signing.devicekey", readable after first unlock, this device only; made
// on first use), signatures ECDSA with SHA-256 in DER form. A session is usable only after its set-up
// exchange with the signing server has succeeded; on the simulated platform that server is local
// (pvsim::SigningServer below): it checks that the session proves its key by signing the server's
// challenge. Any thread; a session is used by one caller at a time.
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace PVSigning {

// What the facility knows of the device: its identifier, bound into every session.
struct HardwareInfo {
    std::string deviceID;
};

class Session;
using SessionRef = std::shared_ptr<Session>;

// The device's information, or nothing when it cannot be derived.
std::optional<HardwareInfo> deriveHardwareInfo();
// A session on the device key, or null when the key cannot be read or made (the credential store's
// status in *status).
SessionRef createSession(const HardwareInfo& info, int32_t* status = nullptr);
// The set-up exchange; completion(true) once the server accepted the session, false on any failure.
// The completion runs on a platform queue, never inline.
void setUpSession(const SessionRef& session, PVFunction<void(bool)> completion);
// Signs data: 0 and the signature, or a non-zero error code (a session not set up is -1).
int sign(Session& session, const std::vector<uint8_t>& data, std::vector<uint8_t>& signature);
// Checks a signature against the session's public key (for the server and the tests).
bool verify(Session& session, const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature);

} // namespace PVSigning

namespace pvsim {

// The simulated platform's signing server and device switches, for tests and the simulated world.
struct SigningServer {
    // Every later exchange fails (the server refuses) while set.
    static void setRefusing(bool refusing);
    // deriveHardwareInfo fails while set.
    static void setHardwareInfoUnavailable(bool unavailable);
    // Exchanges made so far.
    static int exchanges();
    // Back to the defaults and a count of 0.
    static void reset();
};

} // namespace pvsim
