#pragma once
// QJSensorTemperatureController: warms the device's sensors from the inside for the sensor calibration by
// keeping two threads busy for a share of the time (the load, or duty cycle): each cycle does
// floor(load x 10000) passes of a vector multiply-accumulate over two 32 KiB arrays, then sleeps so that
// busy / (busy + sleep) equals the load (clamped to 1 %..100 %). The process's CPU-usage monitor is off
// while a controller exists. Driven from the calibration's silo; each thread state guards itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

class QJSensorTemperatureController {
public:
    struct HeatThreadState;

    // passesPerLoad: kernel passes at load 1 (10000; tests give a small number so that a cycle is short).
    explicit QJSensorTemperatureController(uint32_t passesPerLoad = 10000);
    ~QJSensorTemperatureController();
    QJSensorTemperatureController(const QJSensorTemperatureController&) = delete;
    QJSensorTemperatureController& operator=(const QJSensorTemperatureController&) = delete;

    void setLoad(float load);

    // The duty cycle a load runs at, the kernel passes of a cycle, and its sleep after busy seconds.
    static float dutyCycle(float load);
    static uint32_t passes(float dutyCycle, uint32_t passesPerLoad);
    static int64_t sleepMicroseconds(double busySeconds, float dutyCycle);
    // One pass of the load: the sum of the products of count float pairs of the two arrays (the carried
    // value, the previous pass's result, does not enter it).
    static float loadKernel(const float* first, const float* second, size_t count, float carried);

    // Heat-thread states not yet freed by their threads (tests wait for 0 after destruction).
    static int liveThreadStates();
    // Cycles run by every thread so far (tests).
    static uint64_t cyclesRun();

private:
    void startThreads();

    uint32_t fPassesPerLoad;
    std::thread fThreads[2];
    std::shared_ptr<HeatThreadState> fHeatThreadState[2];
};
