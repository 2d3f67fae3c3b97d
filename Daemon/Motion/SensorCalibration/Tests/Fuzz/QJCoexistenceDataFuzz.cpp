// Fuzz target of the coexistence calibration data block: the version and length choose the variant (or
// the plain notifier), and every record read stays inside the block. The first input byte is the
// camera's VCM identifier, the rest the block.
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceNotifierKvar.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cmath>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const int32_t vcm = data[0] % 8;
    const std::vector<uint8_t> block(data + 1, data + size);
    QJMagnetometerCoexistenceNotifier::Environment e;
    e.data = block;
    e.deviceStillHasOriginalCamera = [] { return false; };
    e.cameraVcmId = [vcm] { return std::optional<int32_t>(vcm); };
    const auto notifier = QJMagnetometerCoexistenceNotifier::create(e);
    const QJCoexistenceLayout layout = QJCoexistenceLayoutFor(block.empty() ? 0 : block[0], block.size());
    const bool plain = std::strcmp(notifier->variant(), "plain") == 0;
    if (plain != (layout.variant == 0))
        pvfuzz::broken("the variant does not follow the version and length");
    std::array<int16_t, 6> record;
    for (size_t at = 0; at <= block.size() + 12; ++at)
        if (QJCoexistenceReadRecord(block, at, record) != (at + 12 <= block.size()))
            pvfuzz::broken("a record read outside the block");
    if (auto* camera = dynamic_cast<QJMagnetometerCoexistenceNotifierKvarCamera*>(notifier.get())) {
        const QJMotionTypeVector3 s = camera->slope(), i = camera->intercept();
        if (!std::isfinite(s.x + s.y + s.z + i.x + i.y + i.z))
            pvfuzz::broken("parameters not finite");
    }
    return 0;
}
