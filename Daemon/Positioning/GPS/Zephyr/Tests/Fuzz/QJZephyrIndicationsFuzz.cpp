// The baseband-integrated controller's PDS indication handlers fed arbitrary TLV sets as the modem would
// send them (the input format and the rules: Tests/QJZephyrIndicationRules.h). One controller, on its own
// serial queue, hears every input there.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrIndicationRules.h"
#include "Daemon/Positioning/GPS/satd/GnssMeasurementValidity.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <memory>

namespace {

struct Harness {
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("ZephyrIndicationsFuzz");
    std::unique_ptr<QJZephyrController> controller;
    std::vector<std::vector<GNSS::PerEpochData>> published;
    std::vector<gnss::MeasurementData> measured;

    Harness() {
        // No profile script: the modem stays silent but for its default answers.
        pvsim::modem().reset();
        // The PDS controller asserts the modem host through the telephony service.
        QJTelephonyServiceAdapter::registerServiceClass();
        silo->sync([&] {
            controller = std::make_unique<QJZephyrController>(
                silo->queue(),
                std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback>{},
                [this](std::vector<GNSS::PerEpochData> epochs) { published.push_back(std::move(epochs)); },
                [this](gnss::MeasurementData&& data) { measured.push_back(std::move(data)); }, nullptr, nullptr,
                nullptr, false, false);
        });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* harness = new Harness;
    zephyrrules::Input in = zephyrrules::parse(data, size);
    if (!in.message)
        return 0;
    const char* broken = nullptr;
    harness->silo->sync([&] {
        QJZephyrController& c = *harness->controller;
        if (in.started)
            c.start({});
        else
            c.stop();
        harness->published.clear();
        harness->measured.clear();
        c.deliverIndication(in.messageId, in.message);
        broken = zephyrrules::checkPublished(harness->published, in.started);
        // A measurement report hands over at most one record per indication, holding only measurements
        // that pass the validity rules.
        if (!broken && harness->measured.size() > 1)
            broken = "more than one measurement record for one indication";
        for (const auto& record : harness->measured)
            for (const auto& m : record.measurements)
                if (!broken && !gnss::isValidSvMeasurement(m))
                    broken = "a handed-over measurement fails the validity rules";
    });
    if (broken)
        pvfuzz::broken(broken);
    return 0;
}
