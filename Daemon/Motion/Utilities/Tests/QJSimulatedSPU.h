#pragma once
// For tests of the coprocessor's users: a simulated SPU watch (hardware 65 unless told) whose hub is the
// process's coprocessor interface while this object lives; the simulation's journal starts empty.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"

#include <memory>

class QJSimulatedSPU {
public:
    explicit QJSimulatedSPU(QJPlatformInfo::Hardware hardware = 65, QJMotionSettings* settings = nullptr) {
        pvsim::HID::reset();
        pvsim::Coprocessor::reset();
        QJPlatformInfo::resetCachesForTesting(hardware);
        pvsim::Coprocessor::addSPU();
        fHub = settings ? std::make_unique<QJSPU>(false, settings) : std::make_unique<QJSPU>(false);
        pvtest::drain();
        QJMotionCoprocessorInterface::setInstanceForTesting(fHub.get());
        pvsim::Coprocessor::clearJournal();
    }
    ~QJSimulatedSPU() {
        QJMotionCoprocessorInterface::setInstanceForTesting(nullptr, false);
        fHub.reset();
        pvtest::drain();
        pvsim::Coprocessor::reset();
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    QJSimulatedSPU(const QJSimulatedSPU&) = delete;
    QJSimulatedSPU& operator=(const QJSimulatedSPU&) = delete;

    QJSPU* hub() const { return fHub.get(); }

private:
    std::unique_ptr<QJSPU> fHub;
};
