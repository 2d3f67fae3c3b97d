#pragma once
// The platform's pressure harvest record (QJPPressure): a barometer reading as the pressure sub-harvester
// archives it, with the daemon's convenience initializer (initWithPressure). init() stands for the
// library's plain initializer, which can fail (null); tests make it fail.
#include <memory>

class QJPPressure {
public:
    static std::shared_ptr<QJPPressure> init() {
        if (initFails())
            return nullptr;
        return std::shared_ptr<QJPPressure>(new QJPPressure());
    }
    // Null when init() is; otherwise the three fields set directly.
    static std::shared_ptr<QJPPressure> initWithPressure(double pressure, double stdDeviation,
                                                         double timestamp) {
        std::shared_ptr<QJPPressure> record = init();
        if (!record)
            return nullptr;
        record->_value = pressure;
        record->_std = stdDeviation;
        record->_timestamp = timestamp;
        return record;
    }

    double value() const { return _value; }
    double std() const { return _std; }
    double timestamp() const { return _timestamp; }
    void setValue(double v) { _value = v; }
    void setStd(double v) { _std = v; }
    void setTimestamp(double v) { _timestamp = v; }

    static bool& initFails() {
        static bool fails = false;
        return fails;
    }

private:
    QJPPressure() = default;
    double _value = 0;
    double _std = 0;
    double _timestamp = 0;
};
