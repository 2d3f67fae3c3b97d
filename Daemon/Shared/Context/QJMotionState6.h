#pragma once
// QJMotionState6: the motion-state service's variant without a motion coprocessor (or with
// "JuniperActivity" false). It streams the accelerometer while clients want notification 0 (10 Hz) or 1
// (50 Hz), resamples a 64-73 Hz stream onto a 0.02 s grid, feeds the motion calculator (with the GNSS
// speed of the locations the location controller computes) and publishes its activity when it changes.
// A connected car Bluetooth device turns weak results into driving; the daemon status's sleep and wake
// reset the classification. It keeps no history.
//
// On the service silo; the samples arrive in batches of 10 through a silo buffer dispatcher.
#include "Daemon/Shared/Context/QJMotionCalc.h"
#include "Daemon/Shared/Context/QJMotionState.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"

#include <memory>
#include <vector>

template <class T> class SiloBufferDispatcher;
struct QJDaemonLocation;

class QJMotionState6 : public QJMotionState {
public:
    using Sample = QJAccelerometer::Sample;

    // modelDirectory: the calculator's (empty: the shipped one).
    QJMotionState6(const std::shared_ptr<QJIntersiloUniverse>& universe,
                   const QJMotionSettings* settings = nullptr,
                   const std::string& modelDirectory = std::string());
    ~QJMotionState6() override;

    void shutdown() override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    void resetState();

    void onAccelerometerData(const Sample* samples, size_t count);
    // Bluetooth notifications 4 (connected, with the device type) and 5 (disconnected), with the absolute
    // time the service read the device (-1: unknown). A new registration hears the service's last
    // connection and then its last disconnection: a disconnection read before the connection that set
    // the state is older news and changes nothing.
    void onBluetoothDevice(int notification, int deviceType, double readTime = -1);
    void onDaemonStatus(int notification, bool powerConnected);
    // A location the location controller computed for others (LocationLeech): its GNSS speed, and the
    // sensor watchdog.
    void onLocation(const QJDaemonLocation& location);
    static void overrideContextWithDriving(QJMotionActivity& activity);
    // The 50 Hz resampler (exposed for tests): in place; false drops the buffer.
    bool resample(std::vector<Sample>& samples);

    // Tests.
    double dispatcherInterval() const { return fInterval; }
    bool streaming() const { return fDispatcher != nullptr; }
    bool carBluetoothConnected() const { return fCarBluetooth; }
    QJMotionCalc& calculator() { return fCalc; }

private:
    void setRate(double interval);
    void startSourceClients();
    void stopSourceClients();
    int clientsOf(Notification n);

    std::unique_ptr<SiloBufferDispatcher<Sample>> fDispatcher;
    double fInterval = 0;
    double fLastAccelerometerTime = -1;
    struct Sources;
    std::unique_ptr<Sources> fSources;
    bool fCarBluetooth = false;
    double fBluetoothConnectionTime = -1; // read time of the connection that set fCarBluetooth
    QJMotionCalc fCalc;
    Sample fPrevious{};
    double fGridTime = -1;
    std::shared_ptr<int> fAlive6 = std::make_shared<int>(0);
};
