#pragma once
// A synthetic stroke cycle for the swim algorithm tests (see Stroke), and a wrist turning rigidly about a
// centre at a known distance (RigidRotation).
#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace swimtest {

constexpr double kPi = 3.14159265358979323846;

struct Quaternion {
    double x, y, z, w;
};
inline Quaternion multiply(const Quaternion& a, const Quaternion& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
inline Quaternion about(int axis, double angle) {
    Quaternion q{0, 0, 0, std::cos(angle / 2)};
    (axis == 0 ? q.x : axis == 1 ? q.y : q.z) = std::sin(angle / 2);
    return q;
}

// A synthetic stroke cycle of period T at 100 Hz: the arm swings in yaw and pitch, rotation rate,
// gravity and user acceleration follow the phase. headingPeriod lets the heading move on a cycle of its
// own (the period estimate reads only the heading); noise replaces the heading by a pseudo-random walk.
struct Stroke {
    double period = 2.0;
    double headingPeriod = 0; // 0: the stroke period
    bool noisyHeading = false;
    uint32_t seed = 12345;
    bool flatHeading = false; // yaw only: the heading axis's z stays 0

    QJSwimFusionInput at(int i) {
        const double t = i / 100.0;
        const double phi = 2 * kPi * t / period;
        const double hp = headingPeriod > 0 ? headingPeriod : period;
        const double psi = 2 * kPi * t / hp;
        QJSwimFusionInput s;
        s.timestamp = 500 + t;
        s.wallTime = 800000000 + t;
        s.rotationRate = {float(2.0 * std::sin(phi) + 0.3), float(3.0 * std::cos(phi) + 0.5),
                          float(1.0 * std::sin(2 * phi))};
        s.userAcceleration = {float(0.4 * std::sin(phi)), float(0.2 * std::cos(2 * phi)),
                              float(0.3 * std::sin(phi + 1) + 0.05)};
        const double gx = 0.7 * std::sin(phi), gz = 0.5 * std::cos(phi),
                     gy = -std::sqrt(1 - gx * gx - gz * gz);
        s.gravity = {float(gx), float(gy), float(gz)};
        double yaw = 0.6 + 0.5 * std::sin(psi), pitch = 0.3 * std::sin(psi + 0.7);
        if (flatHeading)
            pitch = 0;
        if (noisyHeading) {
            seed = seed * 1664525u + 1013904223u;
            yaw = (double(seed >> 8) / double(1u << 24) - 0.5) * 3;
            seed = seed * 1664525u + 1013904223u;
            pitch = (double(seed >> 8) / double(1u << 24) - 0.5) * 1.5;
        }
        const Quaternion q = multiply(about(2, yaw), about(1, pitch));
        s.attitude = {float(q.x), float(q.y), float(q.z), float(q.w)};
        return s;
    }
};

// A wrist at offset r (metres) from the rotation centre, turning with a slowly varying rate (rad/s): its
// rigid-body acceleration w' x r + w x (w x r), in g of 9.81 m/s^2.
struct RigidRotation {
    using Vec = std::array<double, 3>;
    Vec r;

    static Vec cross(const Vec& a, const Vec& b) {
        return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    }
    Vec rate(double t) const {
        return {2.0 * std::sin(2 * kPi * 0.15 * t), 1.5 * std::cos(2 * kPi * 0.1 * t),
                1.0 + 0.5 * std::sin(2 * kPi * 0.12 * t)};
    }
    Vec rateDerivative(double t) const {
        return {2.0 * 2 * kPi * 0.15 * std::cos(2 * kPi * 0.15 * t),
                -1.5 * 2 * kPi * 0.1 * std::sin(2 * kPi * 0.1 * t),
                0.5 * 2 * kPi * 0.12 * std::cos(2 * kPi * 0.12 * t)};
    }
    Vec acceleration(double t) const {
        const Vec w = rate(t);
        const Vec tangential = cross(rateDerivative(t), r);
        const Vec centripetal = cross(w, cross(w, r));
        return {(tangential[0] + centripetal[0]) / 9.81, (tangential[1] + centripetal[1]) / 9.81,
                (tangential[2] + centripetal[2]) / 9.81};
    }
    // The fused sample at time t (motion clock), with this rotation rate and user acceleration.
    QJSwimFusionInput sample(double t) const {
        QJSwimFusionInput s;
        const Vec w = rate(t), a = acceleration(t);
        s.rotationRate = {float(w[0]), float(w[1]), float(w[2])};
        s.userAcceleration = {float(a[0]), float(a[1]), float(a[2])};
        s.timestamp = t;
        s.wallTime = 700000000.0 + t;
        return s;
    }
};

} // namespace swimtest
