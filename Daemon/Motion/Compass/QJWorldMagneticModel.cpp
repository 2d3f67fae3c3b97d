/*
 * Computes the Earth's main magnetic field by summing a spherical harmonic series whose
 * coefficients come from a text file. One process-wide Model holds everything: the path set by the
 * caller, the coefficients that load reads and scales, and the intermediate results that evaluate
 * keeps for its next call. A successful load must precede evaluate, and a failed load leaves the
 * model unusable until another succeeds. E0000 picks between the two, while declinationCalc runs
 * both in turn, reading the file again on each call, then converts units and rejects positions
 * with no usable heading.
 */
#include "Daemon/Motion/Compass/QJWorldMagneticModel.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Platform/Log/PVLog.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

#define WMM_LOG(type, level, format, ...)                                                                    \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, level, format, __VA_ARGS__)
// Separate from WMM_LOG because a format without arguments would leave a trailing comma before an
// empty __VA_ARGS__.
#define WMM_LOG0(type, level, format) QJ_COMMON_LOG(QJCompassLogHandle(), type, level, format)

// Degrees and orders run from 0 to 12, hence 13 entries a side.
constexpr int kSize = 13;
constexpr size_t kMaxPath = 255;
// The published format's line limit; a longer line is not a record of the format.
constexpr size_t kMaxLine = 79;

// The process-wide state of the model, single precision as the reference routine keeps it. c, cd and tc
// hold g(n,m) at [m][n] and, for m > 0, h(n,m) at [n][m-1].
struct Model {
    std::string path;
    // Set by a file that can't be opened, a date outside the span or a refused path, but not by a
    // malformed file. Setting an acceptable path clears it.
    int fileError = 0;
    bool loaded = false;
    int maxord = 0;
    float epoch = 0;
    float c[kSize][kSize] = {};
    float cd[kSize][kSize] = {};
    float tc[kSize][kSize] = {};
    float snorm[kSize][kSize] = {}; // [m][n]
    float k[kSize][kSize] = {};
    float p[kSize][kSize] = {}; // [m][n]
    float dp[kSize][kSize] = {};
    float sp[kSize] = {}, cp[kSize] = {}, fn[kSize] = {}, fm[kSize] = {}, pp[kSize] = {};
    // Inputs of the last completed evaluation. The impossible -1000 makes the first evaluation
    // after a load compute every cached term.
    float otime = -1000, oalt = -1000, olat = -1000, olon = -1000;
    float a = 0, b = 0, re = 0, a2 = 0, b2 = 0, c2 = 0, a4 = 0, c4 = 0;
    // The spherical coordinates kept between evaluations at the same altitude and latitude.
    float ct = 0, st = 0, r = 0, ca = 0, sa = 0;
};

// Allocated once and not deleted, so the state stays valid even during static destruction.
Model& model() {
    static Model* m = new Model;
    return *m;
}

enum class LineRead { kLine, kEnd, kTooLong };

// One line without its terminator ("\n", or "\r\n" as files edited elsewhere carry).
LineRead readLine(FILE* file, std::string& line) {
    line.clear();
    int ch;
    bool any = false;
    // A last line without a newline still counts as a line; kEnd is returned only when no
    // character was left to read.
    while ((ch = std::fgetc(file)) != EOF) {
        any = true;
        if (ch == '\n')
            break;
        line.push_back(char(ch));
        // One character over the limit is tolerated here because it may be the '\r' of a "\r\n"
        // ending. A 79-character line plus '\r' passes once that is removed, while 80 other
        // characters fail the check at the end.
        if (line.size() > kMaxLine + 1)
            return LineRead::kTooLong;
    }
    if (!any)
        return LineRead::kEnd;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line.size() > kMaxLine ? LineRead::kTooLong : LineRead::kLine;
}

bool finite(std::initializer_list<float> values) {
    for (float v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// Reads the records after the header; false (logged) for a malformed file.
bool readRecords(FILE* file, Model& m) {
    std::string line;
    for (;;) {
        const LineRead read = readLine(file, line);
        if (read == LineRead::kEnd)
            return true;
        if (read == LineRead::kTooLong) {
            WMM_LOG0(kPVLogTypeError, 0, "geomagnetic data file has a line longer than 79 characters");
            return false;
        }
        if (line.compare(0, 4, "9999") == 0)
            return true;
        int n = 0, mm = 0;
        float gnm = 0, hnm = 0, dgnm = 0, dhnm = 0;
        if (std::sscanf(line.c_str(), "%d%d%f%f%f%f", &n, &mm, &gnm, &hnm, &dgnm, &dhnm) != 6 ||
            !finite({gnm, hnm, dgnm, dhnm})) {
            WMM_LOG0(kPVLogTypeError, 0, "geomagnetic data file has an unreadable record");
            return false;
        }
        // Checked before any store, since both numbers index 13 by 13 arrays.
        if (n < 0 || n > 12 || mm < 0 || mm > 12) {
            WMM_LOG0(kPVLogTypeError, 0, "geomagnetic data file appears to have invalid dimensions");
            return false;
        }
        // An order above the degree has no coefficient, and its slot belongs to another one: n =
        // 1, m = 3 would land in c[3][1], which holds h(3,2).
        if (mm > n)
            continue;
        m.c[mm][n] = gnm;
        m.cd[mm][n] = dgnm;
        // Order 0 has no h term, and its column index would be -1.
        if (mm != 0) {
            m.c[n][mm - 1] = hnm;
            m.cd[n][mm - 1] = dhnm;
        }
    }
}

int load(int maxdeg) {
    Model& m = model();
    // Cleared first, so every failing return below leaves evaluate refusing to run.
    m.loaded = false;
    if (maxdeg < 0 || maxdeg > 12) {
        WMM_LOG(kPVLogTypeError, 0, "geomagnetic model degree %d out of range", maxdeg);
        return 1;
    }
    FILE* file = m.path.empty() ? nullptr : std::fopen(m.path.c_str(), "r");
    if (!file) {
        // errno is saved before logging, which could change it. An empty path never reaches fopen,
        // so it is given ENOENT.
        const int error = m.path.empty() ? ENOENT : errno;
        WMM_LOG(kPVLogTypeError, 0, "could not open geomagnetic data file %s (%{public}s)", m.path.c_str(),
                std::strerror(error));
        m.fileError = 1;
        return 1;
    }
    // A fresh start: nothing of an earlier file survives into this one.
    const std::string path = m.path;
    const int fileError = m.fileError;
    m = Model();
    m.path = path;
    m.fileError = fileError;
    m.maxord = maxdeg;
    m.sp[0] = 0;
    m.cp[0] = m.snorm[0][0] = m.pp[0] = 1;
    m.p[0][0] = 1; // the reference routine keeps P in the normalisation array, whose first entry is 1
    m.dp[0][0] = 0;
    // Ellipsoid semi-axes and the model's reference radius, in kilometres like the altitude given
    // to evaluate.
    m.a = 6378.137f;
    m.b = 6356.7523142f;
    m.re = 6371.2f;
    m.a2 = m.a * m.a;
    m.b2 = m.b * m.b;
    m.c2 = m.a2 - m.b2;
    m.a4 = m.a2 * m.a2;
    const float b4 = m.b2 * m.b2;
    m.c4 = m.a4 - b4;
    m.c[0][0] = 0;
    m.cd[0][0] = 0;

    std::string line;
    const LineRead header = readLine(file, line);
    if (header == LineRead::kEnd) {
        std::fclose(file);
        WMM_LOG0(kPVLogTypeError, 0, "geomagnetic data file appears to be empty");
        return 1;
    }
    float epoch = 0;
    if (header == LineRead::kTooLong || std::sscanf(line.c_str(), "%f", &epoch) != 1 ||
        !std::isfinite(epoch)) {
        std::fclose(file);
        WMM_LOG0(kPVLogTypeError, 0, "geomagnetic data file has no readable epoch");
        return 1;
    }
    m.epoch = epoch;
    // The result is held so that the file is closed on both outcomes before a malformed one
    // returns.
    const bool read = readRecords(file, m);
    std::fclose(file);
    if (!read)
        return 1;

    // Schmidt semi-normalised to unnormalised coefficients.
    m.fm[0] = 0;
    for (int n = 1; n <= m.maxord; ++n) {
        // Scaling the coefficients once here lets evaluate use the simpler unnormalised recursion.
        // For n = 2 the factors are 1 * 3 / 2 = 1.5 at m = 0, then 1.5 * sqrt(4 / 3) = 1.732 at m
        // = 1 and 1.732 * sqrt(1 / 4) = 0.866 at m = 2.
        m.snorm[0][n] = m.snorm[0][n - 1] * float(2 * n - 1) / float(n);
        // The factor 2 applies only to the step from m = 0 to m = 1, because Schmidt normalisation
        // doubles the square for every order above 0; j drops to 1 after it.
        int j = 2;
        for (int mm = 0; mm <= n; ++mm) {
            // Recursion factor for the Legendre functions. The divisor is a product of odd numbers
            // and so never zero; for n = 2, m = 0 the factor is 1 / 3, giving P = ct * ct - 1 / 3.
            m.k[mm][n] = float((n - 1) * (n - 1) - mm * mm) / float((2 * n - 1) * (2 * n - 3));
            if (mm > 0) {
                const float flnmj = float((n - mm + 1) * j) / float(n + mm);
                m.snorm[mm][n] = m.snorm[mm - 1][n] * float(std::sqrt(double(flnmj)));
                j = 1;
                m.c[n][mm - 1] = m.snorm[mm][n] * m.c[n][mm - 1];
                m.cd[n][mm - 1] = m.snorm[mm][n] * m.cd[n][mm - 1];
            }
            m.c[mm][n] = m.snorm[mm][n] * m.c[mm][n];
            m.cd[mm][n] = m.snorm[mm][n] * m.cd[mm][n];
        }
        m.fn[n] = float(n + 1);
        m.fm[n] = float(n);
    }
    m.k[1][1] = 0;
    m.otime = m.oalt = m.olat = m.olon = -1000;
    m.loaded = true;
    return 0;
}

// Outputs are written only on success and must not be null. Terms that depend on altitude and
// latitude, on longitude or on time are recomputed only when that input differs from the last
// completed evaluation.
int evaluate(float alt, float glat, float glon, float time, float* dec, float* dip, float* ti, float* gv) {
    Model& m = model();
    if (!m.loaded) {
        WMM_LOG0(kPVLogTypeError, 0, "geomagnetic model evaluated before a successful load");
        return 1;
    }
    const float dt = time - m.epoch;
    // A load resets otime to -1000, so the first evaluation after it checks the date. With epoch
    // 2025, 2030.0 is accepted and 2030.5 refused.
    if (m.otime < 0 && (dt < 0 || dt > 5)) {
        WMM_LOG(kPVLogTypeError, 0, "supplied date (%{public}f) outside valid range (epoch=%{public}f)",
                double(time), double(m.epoch));
        m.fileError = 1;
        return 1;
    }
    const float dtr = 0.017453292f;
    const float rlon = glon * dtr;
    const float rlat = glat * dtr;
    const float srlon = float(std::sin(double(rlon)));
    const float srlat = float(std::sin(double(rlat)));
    const float crlon = float(std::cos(double(rlon)));
    const float crlat = float(std::cos(double(rlat)));
    const float srlat2 = srlat * srlat;
    const float crlat2 = crlat * crlat;
    m.sp[1] = srlon;
    m.cp[1] = crlon;

    const bool moved = alt != m.oalt || glat != m.olat;
    if (moved) {
        // Converts geodetic latitude and altitude to spherical coordinates: ct and st are the
        // cosine and sine of the colatitude, r the distance from the Earth's centre, and ca and sa
        // the rotation between the two vertical directions. On the equator at altitude 0 this
        // gives ct = 0, st = 1, r = a, ca = 1 and sa = 0.
        const float q = float(std::sqrt(double(m.a2 - m.c2 * srlat2)));
        const float q1 = alt * q;
        const float q2 = ((q1 + m.a2) / (q1 + m.b2)) * ((q1 + m.a2) / (q1 + m.b2));
        m.ct = srlat / float(std::sqrt(double(q2 * crlat2 + srlat2)));
        m.st = float(std::sqrt(1.0 - double(m.ct) * double(m.ct)));
        const double r2 = double(alt * alt) + 2.0 * double(q1) + double((m.a4 - m.c4 * srlat2) / (q * q));
        m.r = float(std::sqrt(r2));
        const float d = float(std::sqrt(double(m.a2 * crlat2 + m.b2 * srlat2)));
        m.ca = (alt + d) / m.r;
        m.sa = m.c2 * crlat * srlat / (m.r * d);
    }
    if (glon != m.olon) {
        // Builds the sines and cosines of m times the longitude by angle addition, each from the
        // previous order and the entries at 1 set above.
        for (int mm = 2; mm <= m.maxord; ++mm) {
            m.sp[mm] = m.sp[1] * m.cp[mm - 1] + m.cp[1] * m.sp[mm - 1];
            m.cp[mm] = m.cp[1] * m.cp[mm - 1] - m.sp[1] * m.sp[mm - 1];
        }
    }
    const float ct = m.ct, st = m.st;
    const float aor = m.re / m.r;
    float ar = aor * aor;
    float br = 0, bt = 0, bp = 0, bpp = 0;
    for (int n = 1; n <= m.maxord; ++n) {
        // Starting from the square, the factor is (re / r) to the power n + 2 at degree n.
        ar = ar * aor;
        for (int mm = 0; mm <= n; ++mm) {
            if (moved) {
                // The diagonal comes from the previous diagonal entry, and n = 1, m = 0 has its
                // own branch because the general recursion would read column n - 2 = -1.
                if (n == mm) {
                    m.p[mm][n] = st * m.p[mm - 1][n - 1];
                    m.dp[mm][n] = st * m.dp[mm - 1][n - 1] + ct * m.p[mm - 1][n - 1];
                } else if (n == 1 && mm == 0) {
                    m.p[mm][n] = ct * m.p[mm][n - 1];
                    m.dp[mm][n] = ct * m.dp[mm][n - 1] - st * m.p[mm][n - 1];
                } else {
                    // At m = n - 1 the entry two degrees back has an order above its degree, so it
                    // is zeroed before the recursion reads it.
                    if (mm > n - 2) {
                        m.p[mm][n - 2] = 0;
                        m.dp[mm][n - 2] = 0;
                    }
                    m.p[mm][n] = ct * m.p[mm][n - 1] - m.k[mm][n] * m.p[mm][n - 2];
                    m.dp[mm][n] = ct * m.dp[mm][n - 1] - st * m.p[mm][n - 1] - m.k[mm][n] * m.dp[mm][n - 2];
                }
            }
            if (time != m.otime) {
                // Moves the coefficients linearly from the epoch to the date: 1.5 years after it,
                // g becomes g + 1.5 times its yearly change.
                m.tc[mm][n] = m.c[mm][n] + dt * m.cd[mm][n];
                if (mm != 0)
                    m.tc[n][mm - 1] = m.c[n][mm - 1] + dt * m.cd[n][mm - 1];
            }
            const float par = ar * m.p[mm][n];
            float temp1, temp2;
            // Order 0 is handled apart because its h index would be -1.
            if (mm == 0) {
                temp1 = m.tc[mm][n] * m.cp[mm];
                temp2 = m.tc[mm][n] * m.sp[mm];
            } else {
                temp1 = m.tc[mm][n] * m.cp[mm] + m.tc[n][mm - 1] * m.sp[mm];
                temp2 = m.tc[mm][n] * m.sp[mm] - m.tc[n][mm - 1] * m.cp[mm];
            }
            bt = bt - ar * temp1 * m.dp[mm][n];
            bp += m.fm[mm] * temp2 * par;
            br += m.fn[n] * temp1 * par;
            // On the axis the east component would be 0 / 0. Only order 1 has a finite limit
            // there, so pp carries its Legendre function already divided by st.
            if (st == 0 && mm == 1) {
                m.pp[n] = n == 1 ? m.pp[n - 1] : ct * m.pp[n - 1] - m.k[mm][n] * m.pp[n - 2];
                bpp += m.fm[mm] * temp2 * ar * m.pp[n];
            }
        }
    }
    bp = st == 0 ? bpp : bp / st;
    // Turns the spherical components into geodetic north, east and down.
    const float bx = -bt * m.ca - br * m.sa;
    const float by = bp;
    const float bz = bt * m.sa - br * m.ca;
    const float bh = float(std::sqrt(double(bx * bx + by * by)));
    *ti = float(std::sqrt(double(bh * bh + bz * bz)));
    *dec = float(std::atan2(double(by), double(bx))) / dtr;
    *dip = float(std::atan2(double(bz), double(bh))) / dtr;
    *gv = -999;
    // Grid variation is given only from 55 degrees towards either pole and stays -999 elsewhere.
    // In the north, a declination of 20 at longitude -170 gives 190, wrapped to -170.
    if (std::fabs(glat) >= 55) {
        if (glat > 0)
            *gv = glon >= 0 ? *dec - glon : *dec + std::fabs(glon);
        else
            *gv = glon >= 0 ? *dec + glon : *dec - std::fabs(glon);
        if (*gv > 180)
            *gv -= 360;
        if (*gv < -180)
            *gv += 360;
    }
    // Recorded last, so a refused date leaves the cached inputs matching the cached terms.
    m.otime = time;
    m.oalt = alt;
    m.olat = glat;
    m.olon = glon;
    return 0;
}

} // namespace

// Only records the path: a model already loaded keeps answering until the next load. Null counts
// as an empty path, which load reports as a missing file.
void QJGeomagneticModelSetDataFilePath(const char* path) {
    Model& m = model();
    const size_t length = path ? std::strlen(path) : 0;
    if (length > kMaxPath) {
        WMM_LOG(kPVLogTypeError, 0, "geomagnetic data file path of %zu characters refused", length);
        m.path.clear();
        m.fileError = 1;
        return;
    }
    m.path.assign(path ? path : "", length);
    m.fileError = 0;
}

int QJGeomagneticModelGetFileError() {
    return model().fileError;
}

int E0000(int entry, int* maxdeg, float altitude, float latitude, float longitude, float time,
          float* declination, float* inclination, float* totalIntensity, float* gridVariation) {
    if (entry == 1)
        return evaluate(altitude, latitude, longitude, time, declination, inclination, totalIntensity,
                        gridVariation);
    // A null maxdeg becomes -1, which load refuses as out of range.
    return load(maxdeg ? *maxdeg : -1);
}

int declinationCalc(float latitude, float longitude, float altitude, float date, GeomagneticData* out) {
    int maxdeg = 12;
    float dec = 0, dip = 0, ti = 0, gv = 0;
    if (E0000(0, &maxdeg, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr) != 0) {
        WMM_LOG0(kPVLogTypeError, 0, "WMM initialization encountered an error");
        return -1;
    }
    // Absurd (finite) coefficients can overflow single precision: an infinite field is no answer.
    if (E0000(1, &maxdeg, altitude / 1000.0f, latitude, longitude, date, &dec, &dip, &ti, &gv) != 0 ||
        !std::isfinite(ti)) {
        WMM_LOG0(kPVLogTypeError, 0, "WMM evaluation encountered an error");
        return -1;
    }
    // The total intensity is still in nT here; the division by 1000 at the end gives microtesla.
    const float dipRadians = dip * 0.017453292f;
    const float h = ti * std::cos(dipRadians);
    float x, y;
    // Below 100 nT of horizontal field the heading means nothing, so NAN sends the call to the
    // failure return below. At a total of 50000 nT this happens once the inclination passes about
    // 89.9 degrees.
    if (h < 100)
        dec = NAN;
    // Latitudes beyond 90 degrees make the difference negative and fail here too.
    if (90.0 - std::fabs(double(latitude)) <= 0.001) {
        dec = x = y = NAN;
    } else {
        const float decRadians = dec * 0.017453292f;
        x = ti * std::cos(decRadians) * std::cos(dipRadians);
        y = ti * std::sin(decRadians) * std::cos(dipRadians);
    }
    if (std::isnan(dip) || std::isnan(y) || std::isnan(h) || std::isnan(x) || std::isnan(dec)) {
        WMM_LOG(kPVLogTypeError, 0,
                "geomagnetic model invalid near poles (%{private}f, %{private}f, %{private}f)",
                double(latitude), double(longitude), double(altitude));
        return -1;
    }
    // Tested only after the load and evaluation, so a null record still costs both and returns -1.
    if (!out)
        return -1;
    out->north = x / 1000;
    out->east = y / 1000;
    out->down = ti * std::sin(dipRadians) / 1000;
    out->total = ti / 1000;
    out->horizontal = h / 1000;
    out->declination = dec;
    out->inclination = dip;
    return 0;
}
