#pragma once
// Signs the data that the daemon uploads (the harvester's archives) with the platform's signing
// facility (Platform/Security/PVSigning.h). The facility's session needs a one-time set-up exchange
// with the signing server: the first request starts it, requests made meanwhile wait in order and are
// answered together when it ends, later ones at once. A set-up that fails leaves the signer disabled for
// its life: every request is answered with no signature. Everything runs on the signer's silo.
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QJSilo;
namespace PVSigning {
class Session;
struct HardwareInfo;
} // namespace PVSigning

class QJQuinceSigner : public std::enable_shared_from_this<QJQuinceSigner> {
public:
    // The signature, or nothing when none could be made.
    using Completion = PVFunction<void(std::optional<std::vector<uint8_t>>)>;

    // Null (with a fault line) when the facility cannot derive the device's information.
    static std::shared_ptr<QJQuinceSigner> initInSilo(std::shared_ptr<QJSilo> silo);
    ~QJQuinceSigner();

    // On the signer's silo; completion runs exactly once, on the silo, never inline.
    void signData(std::vector<uint8_t> data, Completion completion);

private:
    QJQuinceSigner() = default;
    void doSigningWhenReady();
    void keyExchangeEnded(bool succeeded);

    struct WorkItem {
        std::vector<uint8_t> data;
        Completion completion;
    };

    std::shared_ptr<QJSilo> fSilo;
    std::deque<WorkItem> fWorklist;
    bool fKeyExchangeStarted = false;
    bool fKeyExchangeComplete = false;
    std::unique_ptr<PVSigning::HardwareInfo> fHardwareInfo;
    std::shared_ptr<PVSigning::Session> fSession;
};
