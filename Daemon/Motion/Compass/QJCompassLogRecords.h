#pragma once
// The records "LogCompass" turns on: each goes to the binary sensor log and, when a motion-sensor log
// writer exists, as an item to it too. The coprocessor variant logs the device motion of each compass
// report; the legacy variant its solutions (with the calculator's bias) and its alignment changes.
// Motion thread.
#include <cstdint>

struct QJCompassReport;
struct QJMotionTypeCompass;
struct QJMotionTypeVector3;

namespace QJCompassLogRecords {
// t: the report's time; the headings and accuracy as the compass computed them; variant 2.
void deviceMotion(double t, const QJCompassReport& report, float trueHeading, float accuracy,
                  uint64_t clientId);
void compass(double t, const QJMotionTypeCompass& solution, const QJMotionTypeVector3& bias);
void alignment(double t, bool aligned);
} // namespace QJCompassLogRecords
