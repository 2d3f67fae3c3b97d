#pragma once
// The two small estimators of the time-between-fixes controller: RunningStatistics (weighted mean and
// unbiased weighted variance, added to sample by sample) for the fix intervals, and
// DiscreteEventDetector (a two-state Bayes filter) for the probability that the wearer is on foot.
#include <cstdint>

class RunningStatistics {
public:
    // 0 on success, -1 on failure (a failed step leaves the updated sums in place).
    int AddSample(double value, double weight);
    bool IsInitialized() const { return fInitialized; }
    double Mean() const { return fMean; }
    double Variance() const { return fVariance; }
    uint32_t Count() const { return fCount; }

private:
    bool fInitialized = false;
    uint32_t fCount = 0;
    double fW = 0, fW2 = 0, fMean = 0, fS = 0, fVariance = 0;
};

class DiscreteEventDetector {
public:
    struct Record {
        double xbar = 0.5; // predicted probability
        double x = 0.5;    // updated probability
        bool updated = true;
        double probability() const { return updated ? x : xbar; }
    };
    // Both end the process when a probability lies outside [0, 1] (our own arithmetic's invariant).
    static bool Predict(Record& record, double x, double pxbargx, double pxbargnx);
    static bool Update(Record& record, double pzgx, double pzgnx);
};
