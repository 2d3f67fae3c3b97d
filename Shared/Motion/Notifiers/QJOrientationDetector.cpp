/*
 * Turns windows of acceleration, and on larger form factors rotation rate, into one of the device
 * orientations. addAccSample() and addGyroSample() fill the windows, and the gyro path also
 * updates the rotation flags and the statistics of a turn around the z axis. calcOrientation()
 * then evaluates that state and returns true when the result differs from the last one reported.
 * Its decision combines gravity's share on each axis with a motion check that must settle first,
 * unless a turn around z lets it through early. Samples therefore have to be fed before each
 * evaluation, and the stable count, weight threshold and z statistics carry over between calls.
 */
#include "Shared/Motion/Notifiers/QJOrientationDetector.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One resting pose of a cover. Despite its name, angle is compared with the landscape weight, the
// size of the x component of gravity, and tolerance is in the same unit. Shallow rows apply only
// during the first seconds after start.
struct MagicAngle {
    int formFactor;
    float angle;
    float tolerance;
    bool shallow;
    bool keyboard;
};

// The resting angles ship as data; a missing or malformed file leaves the table empty (no cover pose is
// recognised) and says so once.
const std::vector<MagicAngle>& magicAngles() {
    // Loaded on first use and kept for the life of the process, so later changes to the file are
    // not picked up. The language makes this initialisation run once even with several threads.
    static const std::vector<MagicAngle> table = [] {
        std::vector<MagicAngle> rows;
        std::ifstream in(PVResources::path("Motion/OrientationMagicAngles.txt"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream fields(line);
            int formFactor = 0, shallow = 0, keyboard = 0;
            std::string angle, tolerance;
            if (!(fields >> formFactor >> angle >> tolerance >> shallow >> keyboard)) {
                QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeFault, 0,
                              "Malformed magic angle row: %{public}s", line.c_str());
                // A bad row is dropped and the rows around it stay usable.
                continue;
            }
            // strtof gives the float nearest to the written decimal, which is what the table holds.
            rows.push_back({formFactor, std::strtof(angle.c_str(), nullptr),
                            std::strtof(tolerance.c_str(), nullptr), shallow != 0, keyboard != 0});
        }
        if (rows.empty())
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeFault, 0,
                          "No magic cover resting angles loaded");
        return rows;
    }();
    return table;
}

// An empty window gives 0 instead of dividing by zero.
float meanOf(const QJRunningBufferStats<float>& w) {
    return w.count() == 0 ? 0.0f : w.sum() / static_cast<float>(w.count());
}

float varianceOf(const QJRunningBufferStats<float>& w) {
    return QJOrientationWindowVariance(w);
}

float latestOf(const QJRunningBufferStats<float>& w) {
    // back() on an empty container is undefined, hence the check.
    return w.count() == 0 ? 0.0f : w.samples().back();
}

bool isFull(const QJRunningBufferStats<float>& w) {
    return w.count() >= w.capacity();
}

QJVector3d<float> means(const QJRunningVector3d<float>& w) {
    return {meanOf(w.x()), meanOf(w.y()), meanOf(w.z())};
}

QJVector3d<float> latest(const QJRunningVector3d<float>& w) {
    return {latestOf(w.x()), latestOf(w.y()), latestOf(w.z())};
}

float maxAbs(const QJVector3d<float>& v) {
    return std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
}

// The worst axis decides, so shaking along one axis is not averaged away by two steady ones.
float maxVariance(const QJRunningVector3d<float>& w) {
    return std::max({varianceOf(w.x()), varianceOf(w.y()), varianceOf(w.z())});
}

float squaredNorm(const QJVector3d<float>& v) {
    return v.x * v.x + v.y * v.y + v.z * v.z;
}

} // namespace

const PVLog* QJOrientationLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Orientation");
    return log;
}

// Sample variance from running sums, without another pass over the window. For 1, 2, 3 the sums
// are 6 and 14, so (3 * 14 - 36) / (3 * 2) = 1. Fewer than two samples give 0, as the divisor
// would be zero.
float QJOrientationWindowVariance(const QJRunningBufferStats<float>& w) {
    if (w.count() < 2)
        return 0.0f;
    float n = static_cast<float>(w.count());
    float numerator = n * w.sumOfSquares() - w.sum() * w.sum();
    // Rounding can push the difference of two nearly equal products slightly below zero.
    if (numerator < 0.0f)
        return 0.0f;
    return numerator / (n * (n - 1.0f));
}

const char* JXDeviceOrientationTypeName(int32_t orientation) {
    static const char* const kNames[] = {"Ambiguous",     "Portrait",       "PortraitUpsideDown",
                                         "LandscapeLeft", "LandscapeRight", "FaceUp",
                                         "FaceDown"};
    // calcOrientation() also knows a previous value of 7, which has no name here, so the range
    // check is needed when it logs.
    if (orientation < 0 || orientation > 6)
        return "Unexpected";
    return kNames[orientation];
}

// The acceleration window holds 0.2 s * 25 Hz = 5 samples above form factor 1 and 0.3 s * 10 Hz =
// 3 samples otherwise. Its size is computed from the frequency and length members, so those must
// stay declared before fAcc in the class.
QJOrientationDetector::QJOrientationDetector(FormFactor formFactor, bool hasSeenACaseLatchCover)
    : fFormFactor(formFactor), fAccelFrequency(formFactor > 1 ? 25.0f : 10.0f),
      fAccelWindowLength(formFactor > 1 ? static_cast<double>(0.2f) : static_cast<double>(0.3f)),
      fUseGyro(formFactor > 1), fHasSeenACaseLatchCover(hasSeenACaseLatchCover),
      fAcc(static_cast<uint32_t>(std::lround(fAccelWindowLength * fAccelFrequency))),
      fGyro(formFactor > 1 ? 5 : 0), fGyroMean(formFactor > 1 ? 3 : 0), fZRot(formFactor > 1 ? 5 : 0),
      fQuietVariance(formFactor > 1 ? 0.01f * 0.8f : 0.01f),
      fStillVariance(formFactor > 1 ? 0.0325f : 0.04f) {
    if (formFactor > 1)
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                      "gyroFrequency,%.3f,gyroBufferSize,%d,gyroMeanBufferSize,%d,zRotBufferSize,%d,"
                      "minRequiredZrots,%d",
                      20.0, 5, 3, 5, 3);
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "accelBufferSize,%d",
                  static_cast<int>(fAcc.x().capacity()));
}

// The cast cuts 2.5 down to 2, which gives 8 at 25 Hz, and 4 at 10 Hz. At one evaluation per
// sample that is about 0.3 to 0.4 seconds.
int32_t QJOrientationDetector::requiredStableCount() const {
    return static_cast<int32_t>(fAccelFrequency / 10.0f) * 4;
}

void QJOrientationDetector::addAccSample(const QJVector3d<float>& a, double timestamp) {
    // More than two sample periods, 0.08 s at 25 Hz or 0.2 s at 10 Hz, breaks the window, since
    // mean and variance assume neighbouring samples. The sample that shows the gap is dropped as
    // well, and the next one starts afresh.
    if (fLastAccTime >= 0 &&
        (timestamp < fLastAccTime || timestamp - fLastAccTime > 2.0 / static_cast<double>(fAccelFrequency))) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                      "Accelerometer samples data gap or out of order! deltaInterval=%{public}.4f",
                      timestamp - fLastAccTime);
        fAcc.clear();
        fLastAccTime = -1;
        return;
    }
    fAcc.update(a);
    fLastAccTime = timestamp;
    // Moves along with each sample until the first completed evaluation clears fFirstSample, and
    // then stays as the start of the shallow-angle period.
    if (fFirstSample)
        fFirstSampleTime = timestamp;
}

void QJOrientationDetector::addGyroSample(const QJVector3d<float>& r, double timestamp) {
    if (!fUseGyro)
        return;
    // The first sample after a start or a gap has no interval to check and does not enter the
    // window of means or the z window.
    if (fLastGyroTime < 0) {
        fGyro.update(r);
        checkForRotation();
        fLastGyroTime = timestamp;
        return;
    }
    double dt = timestamp - fLastGyroTime;
    // Multiplying by 20 expresses the gap in sample periods of 0.05 s. Above 2.5 periods (0.125 s)
    // it is logged but the sample is still used; above 4 (0.2 s) in either direction the window is
    // cleared. A sample that is late by less is dropped and the window kept.
    if (dt < 0 || dt * 20 > 2.5) {
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                      "Gyro samples data gap or out of order! deltaInterval=%{public}.4f", dt);
        if (std::fabs(dt) * 20 > 4) {
            fGyro.clear();
            fLastGyroTime = -1;
            return;
        }
        if (dt < 0)
            return;
    }
    fGyro.update(r);
    QJVector3d<float> m = means(fGyro);
    fGyroMean.update(m);
    // Must run before checkForRotation(), which reads the newest entry of the z window.
    fillZRotBuffer(r, m);
    checkForRotation();
    fLastGyroTime = timestamp;
}

// Each entry of fZRot holds three figures: x is the mean rate around z with its sign, y is how far
// that rate exceeds the larger of the other two axes, and z is that larger rate. Recording starts
// with a clear turn and then continues for each sample until the statistics are reset with
// clearStart. It cannot start while fLastDetection is 0, the state for a flat device.
void QJOrientationDetector::fillZRotBuffer(const QJVector3d<float>& r, const QJVector3d<float>& m) {
    if (!fStartZrot && fLastDetection == 0)
        return;
    float e = std::max(std::fabs(m.x), std::fabs(m.y));
    float h = std::fabs(m.z);
    if (fStartZrot) {
        fZRot.update(m.z, h - e, e);
        return;
    }
    // With a side rate of 10 the average of mean and newest z rate must exceed (10 + 30) * 1.25 =
    // 50. The last condition also wants a solid z rate by itself, from either the mean or the
    // newest sample.
    if (e < 90.0f && std::fabs((m.z + r.z) * 0.5f) > (e + 30.0f) * 1.25f &&
        (h > 45.0f || std::fabs(r.z) > 75.0f)) {
        fZRot.update(m.z, h - e, e);
        fStartZrot = true;
        fNumZDrops = 0;
        fNumZRot += 1;
        fTotalZRotation = 0;
    }
}

// Both flags are worked out anew for each gyro sample, and calcOrientation() uses whatever the
// latest one left.
void QJOrientationDetector::checkForRotation() {
    fRotatingAroundZ = false;
    fRotating = false;
    QJVector3d<float> g = latest(fGyro);
    if (fStartZrot) {
        QJVector3d<float> a = means(fAcc);
        float magnitudeMinusOne = squaredNorm(a) - 1.0f;
        // Lying flat, a turn around z does not move gravity between the x and y axes, so it says
        // nothing about orientation. The general rate check at the end still applies.
        if (std::fabs(a.z) > 0.9f && std::fabs(magnitudeMinusOne) < 0.3f) {
            resetZStats(true);
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                          "SCREEN FLAT. NOT FILLING UP ZROT BUFFER.");
        } else {
            // Integrates the rate at 20 samples per second: a rate of 90 adds 4.5 degrees.
            fTotalZRotation += g.z / 20.0f;
            // Once the turn has passed 75 degrees a small swing back is tolerated. With a mean
            // rate of -40, a newest rate of 3 cancels the turn at 20 degrees, but at 80 degrees it
            // takes 15.
            float t = std::fabs(fTotalZRotation) > 75.0f ? 15.0f : 2.0f;
            float meanZ = meanOf(fZRot.x());
            if ((meanZ < -30.0f && g.z >= t) || (meanZ > 30.0f && g.z <= -t)) {
                resetZStats(true);
                fRotating = true;
                QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Transient!");
                return;
            }
            fRotatingAroundZ = updateZRotationStatus(std::fabs((g.z + latestOf(fZRot.x())) * 0.5f),
                                                     magnitudeMinusOne, std::fabs(fTotalZRotation));
            if (fRotatingAroundZ)
                return;
        }
    }
    float c = maxAbs(g);
    if (c > 60.0f) {
        fRotating = true;
        // A very fast movement takes back one step of stability instead of throwing away the whole
        // count.
        if (c > 195.0f && fStableCount >= 1)
            --fStableCount;
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Rotating! Current max gyro rate %.3f",
                      static_cast<double>(c));
    }
}

// Decides whether the recorded turn is good enough to count as a rotation around z. On false,
// checkForRotation() falls through to its general rate check, so a quick movement is still flagged
// as rotating. totalZ is a copy taken before the cuts below, so they affect the next sample and
// not the tests further down.
bool QJOrientationDetector::updateZRotationStatus(float estimate, float magnitudeMinusOne, float totalZ) {
    float f = latestOf(fGyro.z());
    const auto& gz = fGyro.z().samples();
    if (totalZ <= 65.0f && gz.size() > 1) {
        float p = gz[gz.size() - 2];
        // Two neighbouring rates of opposite sign early in the turn mean a wobble, not a rotation.
        if (f * p < 0.0f) {
            resetZStats(true);
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Likely transient.");
            return false;
        }
        float d = std::fabs(p) - std::fabs(f) - 5.0f * (fTotalZRotation > 45.0f ? 1.0f : 0.0f);
        // A falling rate suggests the turn is ending early. A drop above 15 costs one accumulated
        // sample, and one above 30 a second one plus a fifth of the angle if any are left.
        if (d > 15.0f) {
            fNumZDrops += 1;
            if (fNumZRot > 0) {
                --fNumZRot;
                if (d > 30.0f && fNumZRot > 0) {
                    --fNumZRot;
                    fTotalZRotation *= 0.8f;
                    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                                  "Slowing. decrement numZRot,delta, %.3f, numZRot, %d",
                                  static_cast<double>(d), fNumZRot);
                }
            }
            if (d > 50.0f || fNumZDrops >= 4) {
                QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                              "ZDROP detected. deltaDrop, %.3f, fNumZDrops, %d", static_cast<double>(d),
                              fNumZDrops);
                // Passing false keeps fStartZrot set, so recording goes on with empty statistics
                // and need not meet the start condition again.
                resetZStats(false);
                return false;
            }
        }
    }
    QJVector3d<float> m = means(fZRot);
    float ly = latestOf(fZRot.y());
    bool mostlyZ;
    if (m.z >= 90.0f) {
        mostlyZ = false;
    } else {
        // Leans 60 to 40 on the mean over the newest excess. With a mean of 80 and a newest value
        // of 100 the blend is 88; against a mean side rate of 20 the lead is 68, above 60, so the
        // turn is mostly around z.
        float w = m.y * 0.6f + ly * 0.4f;
        if (w - m.z > 60.0f || (fZRot.count() > 0 && ly > 135.0f))
            mostlyZ = true;
        else if (fZRot.count() >= 2 && varianceOf(fZRot.z()) >= 400.0f)
            mostlyZ = false;
        else
            mostlyZ = w > m.z * 1.05f;
    }
    // The squared magnitude of the mean acceleration must lie between 0.15 and 1.25, which rules
    // out near free fall and hard jolts.
    if (!(magnitudeMinusOne > -0.85f && magnitudeMinusOne < 0.25f && mostlyZ &&
          (estimate > 150.0f || (std::fabs(m.x) > 45.0f && fZRot.count() > 1))))
        return false;
    int32_t k = fNumZRot;
    fNumZRot += 1;
    if (totalZ <= 65.0f) {
        float b = std::fabs(magnitudeMinusOne);
        // An acceleration further from 1 g asks for more angle: 35, 40 or 50 degrees. An error of
        // 0.2 gives 40, and at least four samples must back it up.
        float threshold = 35.0f + (b > 0.1f ? 5.0f : 0.0f) + (b > 0.3f ? 10.0f : 0.0f);
        if (!(totalZ > threshold && std::min<int64_t>(int64_t(k) + 1, int64_t(fZRot.count())) > 3))
            return false;
    } else {
        // Past 65 degrees the angle is proof enough, but a rate still this high means the turn is
        // likely to go on to 180 degrees, so the position in between is not accepted.
        float limit = totalZ > 100.0f ? 225.0f : 255.0f;
        if (std::fabs(f) > limit) {
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Going through with 180 turn.");
            return false;
        }
    }
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                  "Rotating around Z. numSamples: %d, numAccu, %d, zRotVar, %.3f",
                  static_cast<int>(fZRot.count()), fNumZRot, static_cast<double>(varianceOf(fZRot.z())));
    return true;
}

bool QJOrientationDetector::calcOrientation(int32_t& orientation, double& timestamp) {
    calcCurrentOrientation();
    int32_t out = fCurrentOrientation;
    // An unclear result repeats the last clear one, so no change is reported. With 7 as the
    // previous value it is passed on as unclear instead.
    if (fCurrentOrientation == 0 && fLastClearOrientation != 0 && fLastClearOrientation != 7)
        out = fLastClearOrientation;
    if (fCurrentOrientation != 0)
        fLandscapeCount = 0;
    orientation = out;
    timestamp = fLastAccTime;
    if (out == fLastClearOrientation)
        return false;
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Notify from, %{public}s -> %{public}s ",
                  JXDeviceOrientationTypeName(fLastClearOrientation), JXDeviceOrientationTypeName(out));
    fWasMoving = false;
    fWeightThreshold = 0.45f;
    fLastClearOrientation = fCurrentOrientation;
    // The finished turn must not count towards the next one. Setting fLastDetection to 0 for face
    // up and face down then keeps a new z recording from starting while the device lies flat.
    resetZStats(true);
    fLastDetection = (fCurrentOrientation == kJXDeviceOrientationFaceUp ||
                      fCurrentOrientation == kJXDeviceOrientationFaceDown)
                         ? 0
                         : fCurrentOrientation;
    return true;
}

void QJOrientationDetector::calcCurrentOrientation() {
    fCurrentOrientation = 0;
    QJVector3d<float> v = latest(fAcc);
    float maxVar = 0.0f;
    // At startup there is no history to judge motion by, so the newest sample is used as it is and
    // maxVar stays 0.
    if (fFirstSample && fLastAccTime > 0) {
        fMoving = false;
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "onStartup, x, %.3f, y, %.3f, z, %.3f",
                      static_cast<double>(v.x), static_cast<double>(v.y), static_cast<double>(v.z));
    } else {
        // Replaces v, until now the newest sample, with the window mean.
        float magErr = getAccStats(v, maxVar);
        if (fUseGyro) {
            if (fRotatingAroundZ) {
                // Order matters: the flag may be withdrawn first, and the second call may then
                // swap v back to the newest sample for deviceIsMoving() and the weights below.
                nixRotationAroundZIfNecessary(maxVar, magErr, std::fabs(v.z));
                setUpForOrienationChangeViaRotation(v);
            } else {
                updateLastPrimaryOrientationForZStats(maxVar, std::fabs(v.z));
            }
        }
        fMoving = deviceIsMoving(v, maxVar, magErr);
        if (fMoving) {
            fWasMoving = true;
            // Leaves the orientation at 0, and fFirstSample untouched, until enough steady
            // evaluations have been counted. With enough of them the decision goes ahead although
            // the device still moves.
            if (fStableCount < requiredStableCount())
                return;
        }
    }

    // The weight is the size of the component and its sign picks the candidate. For (0.05, -0.98,
    // -0.1) the portrait weight is 0.98 and the landscape weight 0.05, so the candidate is
    // portrait.
    float pw = std::max(-v.y, v.y);
    int32_t portraitCandidate =
        v.y < 0.0f ? kJXDeviceOrientationPortrait : kJXDeviceOrientationPortraitUpsideDown;
    float lw = std::max(-v.x, v.x);
    int32_t landscapeCandidate =
        v.x < 0.0f ? kJXDeviceOrientationLandscapeLeft : kJXDeviceOrientationLandscapeRight;

    float threshold, tilt;
    if (fFormFactor != 0) {
        float base = fWasMoving ? 0.5f : 0.45f;
        // Eases a raised threshold down by halves: from 0.5 with a base of 0.45 it becomes 0.475
        // and then 0.4625.
        threshold = fWeightThreshold > base ? (fWeightThreshold + base) * 0.5f : base;
        fWeightThreshold = threshold;
        tilt = 0.35f;
    } else {
        threshold = 0.5f;
        tilt = 0.4f;
    }

    float secondWeight;
    if (lw < pw) {
        if (fRotatingAroundZ && v.z > -0.85f && lw < 0.5f && !fMoving) {
            threshold = 0.5f;
            tilt = 0.4f;
            // The gyro has already confirmed the turn, so what remains on the other axis is not
            // held against the new orientation.
            secondWeight = 0.0f;
        } else {
            // A small weight on the other axis is ignored unless the device lies nearly face up,
            // where the weights are small and each bit matters.
            secondWeight = (lw > 0.15f || v.z < -0.8f) ? lw : 0.0f;
            if (fFormFactor >= 2 && v.y >= 0.0f) {
                // Upside down has to be clearer on large form factors. Only the local values rise,
                // so fWeightThreshold does not carry the surcharge to the next call.
                threshold += 0.15f;
                tilt += 0.15f;
            }
        }
        if (pw > threshold && pw - secondWeight > tilt)
            fCurrentOrientation = portraitCandidate;
    } else {
        if (fRotatingAroundZ && v.z > -0.85f && pw < 0.5f && !fMoving) {
            threshold = 0.5f;
            tilt = 0.4f;
            secondWeight = 0.0f;
        } else {
            secondWeight = (pw > 0.15f || v.z < -0.8f) ? pw : 0.0f;
        }
        if (fFormFactor >= 2 && v.x >= 0.0f && fHasSeenACaseLatchCover &&
            atMagicCoverRestingAngle(v, secondWeight, lw, maxVar)) {
            fMagicRestStart = -1;
            fCurrentOrientation = kJXDeviceOrientationLandscapeRight;
        } else if (lw - threshold > 0.0f && lw - secondWeight > tilt) {
            if (fFormFactor >= 2) {
                fCurrentOrientation = landscapeCandidate;
            } else if (lw - threshold > 0.15f) {
                // Below form factor 2 the weight must beat the threshold by 0.15 and do so in 0.3
                // * 10 = 3 evaluations. calcOrientation() zeroes the count as soon as any
                // orientation is clear.
                ++fLandscapeCount;
                if (fLandscapeCount >= static_cast<int32_t>(fAccelFrequency * 0.3f))
                    fCurrentOrientation = landscapeCandidate;
            }
        }
    }

    // Flat poses are the last resort, tried when neither axis won and no fast turn around z is
    // under way. With z at -0.95 and a larger weight of 0.2 the lead is 0.75, above 0.4, which
    // gives face up.
    if (fCurrentOrientation == 0 &&
        !(fUseGyro && fRotatingAroundZ && std::fabs(latestOf(fGyro.z())) > 60.0f)) {
        float m = std::max(pw, lw);
        if (v.z > 0.0f && v.z > 0.5f && v.z - m > 0.4f)
            fCurrentOrientation = kJXDeviceOrientationFaceDown;
        if (v.z <= 0.0f && v.z < -0.5f && -v.z - m > 0.4f)
            fCurrentOrientation = kJXDeviceOrientationFaceUp;
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                      "FaceUp/Down: maxWeight,%.3f, 2ndWeight,%.3f, orientation,%d", static_cast<double>(m),
                      static_cast<double>(secondWeight), fCurrentOrientation);
    }

    fFirstSample = false;
    if (!fMoving) {
        fWasMoving = false;
        if (fUseGyro && fFormFactor >= 2)
            resetZStatsWhenQuiescent(maxVar, std::fabs(v.z));
    }
    QJ_COMMON_LOG(
        QJOrientationLogHandle(), kPVLogTypeDebug, 2,
        "deltaWeightThreshold, %.3f, tiltWeightTheshold, %.3f, currAcc, %.3f, %.3f, %.3f, deltaWeight, "
        "%.3f, tilt, %.3f, fCurrentOrientation, %d, isMoving, %d, wasMoving, %d, fLastClearOrientation, "
        "%d, fStableCount, %d, DetectionTime, %f",
        static_cast<double>(threshold), static_cast<double>(tilt), static_cast<double>(v.x),
        static_cast<double>(v.y), static_cast<double>(v.z), static_cast<double>(std::max(pw, lw)),
        static_cast<double>(secondWeight), fCurrentOrientation, fMoving, fWasMoving, fLastClearOrientation,
        fStableCount, fLastAccTime);
}

float QJOrientationDetector::getAccStats(QJVector3d<float>& mean, float& maxVar) const {
    // Until the window is full the variance counts as enormous, so a few samples after a gap
    // cannot pass for a quiet device.
    maxVar = FLT_MAX;
    mean = means(fAcc);
    float mag2 = squaredNorm(mean);
    if (isFull(fAcc.x())) {
        maxVar = maxVariance(fAcc);
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                      "acc variance, %.3f, %.3f, %.3f, acc mean, %.3f, %.3f, %.3f, maxVar, %.3f, mag2,%.3f",
                      static_cast<double>(varianceOf(fAcc.x())), static_cast<double>(varianceOf(fAcc.y())),
                      static_cast<double>(varianceOf(fAcc.z())), static_cast<double>(mean.x),
                      static_cast<double>(mean.y), static_cast<double>(mean.z), static_cast<double>(maxVar),
                      static_cast<double>(mag2));
    }
    return std::fabs(mag2 - 1.0f);
}

// Withdraws the verdict of the gyro when the accelerometer does not support it. The verdict stands
// if the device is not flat and either the acceleration is calm and close to 1 g or the z rate
// leads the other axes by 90 or more. Otherwise the state becomes plain rotation, which
// deviceIsMoving() treats as motion.
void QJOrientationDetector::nixRotationAroundZIfNecessary(float maxVar, float magErr, float absZ) {
    if (absZ <= 0.925f) {
        float magLimit = 0.3f + 0.1f * (std::fabs(fTotalZRotation) > 80.0f ? 1.0f : 0.0f);
        if (maxVar <= 3.5f * fStillVariance && magErr <= magLimit)
            return;
        if (fZRot.count() > 0 && latestOf(fZRot.y()) >= 90.0f)
            return;
    }
    fRotatingAroundZ = false;
    fRotating = true;
    fNumZRot -= 1;
    fTotalZRotation *= 0.8f;
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Nixed rotationAroundZ state.");
}

// The window mean lags behind a turn, so while z still rotates faster than 30 the newest sample
// replaces it in the caller's v. Lowering the threshold to 0.45 and clearing fWasMoving let the
// new orientation through sooner.
void QJOrientationDetector::setUpForOrienationChangeViaRotation(QJVector3d<float>& v) {
    QJVector3d<float> acc = latest(fAcc);
    if (std::fabs(latestOf(fGyro.z())) > 30.0f && std::fabs(acc.z) < 0.9f) {
        v = acc;
        fWeightThreshold = 0.45f;
        fWasMoving = false;
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                      "Ready for orientation change via rotation");
    }
}

void QJOrientationDetector::resetZStats(bool clearStart) {
    if (clearStart)
        fStartZrot = false;
    fNumZRot = 0;
    fTotalZRotation = 0;
    fNumZDrops = 0;
    fZRot.clear();
}

// Returns false for a quiet device without rotation, and keeps fStableCount as a second way
// through: each moderately calm call raises it, and calcCurrentOrientation() goes ahead once it
// reaches requiredStableCount(). Form factor 0 gets wider limits through k1 and k2.
bool QJOrientationDetector::deviceIsMoving(const QJVector3d<float>& v, float maxVar, float magErr) {
    bool moving = true;
    bool resetStable = true;
    float k1 = fFormFactor == 0 ? 1.5f : 1.0f;
    float k2 = fFormFactor == 0 ? 2.25f : 1.0f;
    if (fRotatingAroundZ || (magErr < 0.15f * k1 && maxVar < k2 * fQuietVariance)) {
        if (!fRotating) {
            fStableCount = 0;
            moving = false;
        }
        resetStable = false;
    } else if (magErr < 0.3f * k1) {
        if (maxVar >= k2 * fStillVariance) {
            // Variance is high here, so the count grows only with a full window, gravity clearly
            // on x or y, and less than four times the limit.
            bool keepReset = !isFull(fAcc.x()) || std::fabs(v.z) >= 0.95f ||
                             (std::fabs(v.x) <= 0.45f && std::fabs(v.y) <= 0.45f) ||
                             static_cast<double>(maxVar) >= 4.0 * static_cast<double>(k2 * fStillVariance);
            if (!keepReset) {
                resetStable = false;
                ++fStableCount;
            }
        } else {
            resetStable = false;
            if (!fRotating)
                ++fStableCount;
        }
    }
    if (fUseGyro && isFull(fGyro.x()) && isFull(fGyroMean.x()) && moving &&
        fStableCount < requiredStableCount()) {
        int32_t start = fStableCount;
        float gv = maxVariance(fGyroMean);
        if (magErr < 0.45000002f && gv < 2000.0f && maxVar < 4.0f * fStillVariance) {
            float gm = maxAbs(means(fGyroMean));
            // A mean rate below 30 passes, and so does one below 60 if its variance is under 800.
            if (!(gm >= 30.0f && (gv >= 800.0f || gm >= 60.0f))) {
                resetStable = false;
                if (!fRotating || maxAbs(latest(fGyro)) < 175.0f)
                    fStableCount = start + 2;
            }
        }
    }
    if (resetStable) {
        fStableCount = 0;
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Resetting stable count");
    }
    return moving;
}

// The first matching row is enough and the tolerance is inclusive. An empty table matches nothing.
bool QJOrientationDetector::withinMagicAngleLimits(FormFactor formFactor, bool allowShallow,
                                                   float landscapeWeight, bool keyboardState) {
    for (const MagicAngle& row : magicAngles()) {
        if (row.formFactor != formFactor || row.keyboard != keyboardState || (row.shallow && !allowShallow))
            continue;
        float delta = std::fabs(landscapeWeight - row.angle);
        if (delta <= row.tolerance) {
            QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2,
                          "Within magic angle limits: Threshold %.4f, Delta %.4f",
                          static_cast<double>(row.tolerance), static_cast<double>(delta));
            return true;
        }
    }
    return false;
}

bool QJOrientationDetector::atMagicCoverRestingAngle(const QJVector3d<float>& v, float secondWeight,
                                                     float landscapeWeight, float maxVar) {
    // Shallow poses count only in the first five seconds of samples.
    bool allowShallow = fLastAccTime - fFirstSampleTime < 5.0;
    float faceUp = -v.z;
    bool matches = secondWeight < 0.05f && faceUp > 0.9f && faceUp < 1.1f &&
                   withinMagicAngleLimits(fFormFactor, allowShallow, landscapeWeight, fKeyboardState);
    // Demands a far stiller device than elsewhere: a fortieth of the quiet variance, which is
    // 0.0002 for 0.008. Any miss restarts the hold time.
    if (fWasMoving || !matches || maxVar >= fQuietVariance * 0.025f) {
        if (fMagicRestStart > 0)
            fMagicRestStart = -1;
        return false;
    }
    if (fMagicRestStart < 0)
        fMagicRestStart = fLastAccTime;
    double hold = fFormFactor == 2 ? static_cast<double>(0.6f) : static_cast<double>(0.4f);
    // The hold time is skipped at startup and when landscape right was already reported. The
    // caller resets the timer on success, so the latter is what keeps the pose recognised
    // afterwards.
    return fFirstSample || fLastClearOrientation == kJXDeviceOrientationLandscapeRight ||
           fLastAccTime - fMagicRestStart > hold;
}

// Lets z recording start once the steady device is tilted up, and blocks it when flat. Between
// 0.85 and 0.9 the old state stays, so it does not flip back and forth at one limit.
void QJOrientationDetector::updateLastPrimaryOrientationForZStats(float maxVar, float absZ) {
    if (maxVar >= fStillVariance)
        return;
    if (absZ < 0.85f && fLastDetection == 0) {
        fLastDetection = 1;
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Setting lastPrimaryOrientation.");
    } else if (absZ > 0.9f) {
        fLastDetection = 0;
    }
}

void QJOrientationDetector::resetZStatsWhenQuiescent(float maxVar, float absZ) {
    if (maxVar >= fQuietVariance)
        return;
    float gm = maxAbs(means(fGyroMean));
    // Drops a recording that led nowhere: few samples, or an orientation equal to the last one,
    // while the device is nearly flat or hardly turning.
    if ((fNumZRot < 2 || fCurrentOrientation == fLastClearOrientation) && (absZ > 0.85f || gm < 30.0f)) {
        resetZStats(true);
        QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Not filling Zrot buffer.");
    }
}

void QJOrientationDetector::enableGyro() {
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Enabling gyro.");
    // Starts without old data after disableGyro(), which empties the windows and sets the last
    // gyro time to -1.
    fUseGyro = true;
}

void QJOrientationDetector::disableGyro() {
    QJ_COMMON_LOG(QJOrientationLogHandle(), kPVLogTypeDebug, 2, "Disabling gyro.");
    if (!fUseGyro)
        return;
    fUseGyro = false;
    fGyro.clear();
    fGyroMean.clear();
    resetZStats(true);
    fLastGyroTime = -1;
}
