// workout-tier2-features: runs the tier-2 classifier's feature extraction over device motion read from
// standard input, for the training generator (train.py). Input: records of 11 little-endian floats,
// (clip, qx, qy, qz, qw, ax, ay, az, wx, wy, wz); clip -1 continues the current clip, clip 2 * wrist +
// crown starts a new one with that orientation. Output: one line per completed window, the clip's number
// (counted from 0) and the 97 features, each printed so that it reads back as the same float.
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifier.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifierFeatures.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutPredictorTier2Classifier.h"
#include "Platform/Core/PVFloatToInteger.h"

#include <cstdio>
#include <memory>
#include <optional>

int main() {
    const QJWorkoutTier2Trees trees; // the features do not depend on the tables
    std::unique_ptr<QJWorkoutPredictorTier2Classifier> classifier;
    long clip = -1;
    float r[11];
    double time = 1;
    while (std::fread(r, sizeof(float), 11, stdin) == 11) {
        if (r[0] >= 0) {
            const std::optional<int> given = PVTruncateToInteger<int>(r[0]);
            if (!given) {
                std::fprintf(stderr, "workout-tier2-features: a clip's orientation code %g is past an int\n",
                             double(r[0]));
                return 1;
            }
            const int code = *given;
            classifier = std::make_unique<QJWorkoutPredictorTier2Classifier>(
                QJWristaraOrientation{code / 2, code % 2}, trees);
            ++clip;
        }
        if (!classifier) {
            std::fprintf(stderr, "workout-tier2-features: the first record must start a clip\n");
            return 1;
        }
        QJWorkoutPredictorDMInput in;
        in.attitude = JXOQuaternion{r[1], r[2], r[3], r[4]};
        in.userAcceleration = JXVector<float, 3>(r[5], r[6], r[7]);
        in.rotationRate = JXVector<float, 3>(r[8], r[9], r[10]);
        in.timestamp = time;
        time += 0.01;
        QJWorkoutClassifier_Type::QJWorkoutClassifierResult result;
        if (!classifier->update(in, result))
            continue;
        std::printf("%ld", clip);
        for (float f : classifier->features().record())
            std::printf(" %.9g", double(f));
        std::printf("\n");
    }
    return 0;
}
