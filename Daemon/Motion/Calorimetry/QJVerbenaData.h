#pragma once
// QJVerbenaData: one calorie record of the calorie controller, as the calorie history stores it. The
// energies are thousandths of a kilocalorie; in the history and in every record read back they are the
// running totals over all rows up to and including this one, so the energy of a span is the difference
// of two records. The history keeps startTime, activityType, isStanding, mets, verbenas, basalVerbenas,
// overrideSet and truthMets; the rest is the controller's and passes through to the stored-record
// handler unchanged.
#include <cstdint>
#include <string>

struct QJVerbenaData {
    int32_t recordId = 0;   // row id in the history; 0 before it is stored
    std::string identifier; // the database the record was read from (query results, stored records)
    double startTime = 0;   // absolute time (s)
    int32_t activityType = 0;
    bool overrideSet = false;
    bool isStanding = false;
    int32_t metSource = 0;
    double mets = 0;
    double truthMets = 0;
    int64_t verbenas = 0;      // thousandths of a kilocalorie
    int64_t basalVerbenas = 0; // the basal part of verbenas
    double duration = 0;       // s
    double fractionalGrade = 0;
    int32_t gradeType = 0;
    double controllerValue = 0;
    double hrmin = 0;
    bool fGpsAvailability = false;
    double controllerValue2 = 0;
    double controllerValue3 = 0;
    bool controllerFlag = false;
    float controllerValue4 = 0;
};
