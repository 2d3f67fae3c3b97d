#pragma once
// The aiding records the GPS assistant carries from their producers (map matching, vehicle speed and gyro
// batches) to the components that feed them to a receiver. Plain values of fixed layout: a notification
// copies one of them to the start of its data, and the consumer knows which from the notification number.
#include <cstdint>

namespace QJGpsAssistant_Type {

// The road segment the map matcher puts the user on.
struct DirectionOfTravelAssistance {
    double matcherLeading = 0;                                  // the map matcher's own
    double segmentStartLatitude = 0, segmentStartLongitude = 0; // degrees
    double latitude = 0, longitude = 0;                         // degrees
    double segmentLength = 0;                                   // m
    double azimuth = 0;                                         // course, degrees
    double azimuthUncertainty = 0;                              // degrees
    double width = 0;                                           // m
    bool isTunnel = false, isOneWay = false, isRailWay = false, isBridge = false;
    bool isFreeway = false;        // the map matcher's fifth flag
    double machTime = 0;           // s of the machine clock (stops in sleep) the record applies to
    double machContinuousTime = 0; // s of the continuous clock the record applies to: what receivers read
};

struct MapMatchedPositionAssistance {
    double machContinuousTime = 0;
    double latitude = 0, longitude = 0;                       // degrees
    double semiMajorAxis = 0, semiMinorAxis = 0, azimuth = 0; // error ellipse: m, m, degrees
};

// In the map matcher's order.
struct TunnelBridgeAssistance {
    double values[5] = {}; // two time stamps, latitude, longitude, uncertainty
    bool closeToTunnel = false, closeToBridge = false, inTunnel = false, onBridge = false;
};

// Filled by the map matcher's tunnel end-point search.
struct TunnelEndPositionAssistance {
    double values[6] = {};
    int32_t index = 0;
};

} // namespace QJGpsAssistant_Type

constexpr int kQJNmeaMaxSamples = 50;

// A vehicle speed batch, time-stamped in the vehicle's clock.
struct QJNmeaSCD {
    double producerValues[3] = {};
    double baseTime = 0; // s of the vehicle clock
    int32_t producerFlags[2] = {};
    int32_t validityChanged = 0; // the assistant sets 1 on the batch at which the offset becomes valid
    int32_t sampleCount = 0;     // 1 to 50
    double sampleTimeOffset[kQJNmeaMaxSamples] = {}; // s after baseTime
    double speed[kQJNmeaMaxSamples] = {};            // m/s
};

// A vehicle gyro batch, time-stamped in the vehicle's clock.
struct QJNmeaGCD {
    struct Sample {
        double timeOffset = 0; // s after baseTime
        double rate[3] = {};
    };
    double baseTime = 0;
    int32_t sampleCount = 0; // 1 to 50
    int32_t axisValid[3] = {};
    Sample samples[kQJNmeaMaxSamples] = {};
};
