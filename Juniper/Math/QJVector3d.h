#pragma once
// QJVector3d<T>: three components x, y, z, and QJMatrix3d<T>: a 3x3 matrix of three row vectors. Plain
// values of the motion code (sensor fusion, compass, calibration), used on any silo.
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
    virtual ~QJMatrix3d() = default;

    // Elements 0, 3 and 6 of the row-by-row storage: the first component of each row.
    QJVector3d<T> firstColumn() const { return QJVector3d<T>(r0.x, r1.x, r2.x); }

    QJVector3d<T> r0;
    QJVector3d<T> r1;
    QJVector3d<T> r2;
};
