#pragma once
// QJVector3d<T>: three components x, y, z, and QJMatrix3d<T>: a 3x3 matrix of three row vectors. Plain
// values of the motion code (sensor fusion, compass, calibration), used on any silo.
#include <cmath>
template <typename T> class QJVector3d {
public:
    QJVector3d() = default;
    QJVector3d(T ax, T ay, T az) : x(ax), y(ay), z(az) {}
    QJVector3d(const QJVector3d&) = default;
    QJVector3d& operator=(const QJVector3d&) = default;
    virtual ~QJVector3d() = default;

    bool operator==(const QJVector3d& o) const { return x == o.x && y == o.y && z == o.z; }

    T x{};
    T y{};
    T z{};
};

template <typename T> class QJMatrix3d {
public:
    QJMatrix3d() = default;
    QJMatrix3d(const QJVector3d<T>& row0, const QJVector3d<T>& row1, const QJVector3d<T>& row2)
        : r0(row0), r1(row1), r2(row2) {}
    // The frame of two vectors: r1 = a x b, r0 = b x r1 (each normalised when not zero), r2 = -b / |b|
    // (-b when b is zero). Parallel vectors leave r1 and r0 zero.
    QJMatrix3d(const QJVector3d<T>& a, const QJVector3d<T>& b) {
        r1 = normalised(cross(a, b));
        r0 = normalised(cross(b, r1));
        const T n = length(b);
        r2 = n > T(0) ? QJVector3d<T>(-b.x / n, -b.y / n, -b.z / n) : QJVector3d<T>(-b.x, -b.y, -b.z);
    }
    virtual ~QJMatrix3d() = default;

    static QJVector3d<T> cross(const QJVector3d<T>& a, const QJVector3d<T>& b) {
        return QJVector3d<T>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    }
    static T dot(const QJVector3d<T>& a, const QJVector3d<T>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
    static T length(const QJVector3d<T>& v) { return std::sqrt(dot(v, v)); }
    static QJVector3d<T> normalised(const QJVector3d<T>& v) {
        const T n = length(v);
        return n > T(0) ? QJVector3d<T>(v.x / n, v.y / n, v.z / n) : v;
    }

    // Elements 0, 3 and 6 of the row-by-row storage: the first component of each row.
    QJVector3d<T> firstColumn() const { return QJVector3d<T>(r0.x, r1.x, r2.x); }

    QJVector3d<T> r0;
    QJVector3d<T> r1;
    QJVector3d<T> r2;
};
