#pragma once
// QJMicroLocationLearner: one learning run of the micro-location models, made by the learning background
// activity for each run and destroyed after it. Its three work steps learn the model types 0 (PIVELLA),
// 1 (DOMIRA) and 2 (NOTES) in that order: the recordings whose trigger suits the type become
// fingerprints, the configured learner ("MicroLocationsLearnerAlgorithm") clusters them, the clusters
// keep the place identifiers of the newest stored model and small new ones go; the learning may repeat
// on the recordings that survived ("MicroLocationsNumberOfModelIterations"), and the last completed pass
// is stored in the model table and reported to the delegate. A sampled share of runs (always on internal
// builds) reports the analytics event "com.veltrix.MicroLocation.ModelLearning" through the daemon
// statistics. Runs wholly on the thread of its background activity; the cancellation predicate is its
// only link to the scheduler (polled once per pass here and by the fingerprint source). A step that
// stopped on the predicate stored nothing and answers true, so that its run ends deferred.
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoFwd.h"

#include <functional>
#include <vector>

class QJMicroDavezadaZatabase;
namespace QJDaemonStats_Type {
struct MicroLocationModelLearning;
}

class QJMicroLocationLearner {
public:
    // True asks the run to stop.
    using ShouldCancelFunction = std::function<bool()>;
    // True: the step stopped on a cancellation and stored nothing (the run is to be done again).
    using WorkStep = std::function<bool(const ShouldCancelFunction&)>;
    using AnalyticsDictionary = QJDaemonStats_Type::MicroLocationModelLearning;

    class ILearnerDelegate {
    public:
        virtual ~ILearnerDelegate() = default;
        // A model of the type was stored.
        virtual void onModelGenerated(QJMicroLocationProto::Model_ModelType modelType) = 0;
    };

    QJMicroLocationLearner(ILearnerDelegate& delegate, QJMicroDavezadaZatabase& database);

    // Step i runs learnFromModelType(shouldCancel, i).
    const std::vector<WorkStep>& workSteps() const { return fWorkSteps; }

    // One step: the settings' switches, the connection, the analytics decision, one run, the event.
    // True when the run stopped on shouldCancel, nothing stored.
    bool learnFromModelType(const ShouldCancelFunction& shouldCancel,
                            QJMicroLocationProto::Model_ModelType modelType);
    // One run started at start (absolute seconds); analytics filled when not null. True when it
    // stopped on shouldCancel (a failure that stored nothing, or a finished run, is false).
    bool learnFromModelType(const ShouldCancelFunction& shouldCancel,
                            QJMicroLocationProto::Model_ModelType modelType, double start,
                            AnalyticsDictionary* analytics);

private:
    ILearnerDelegate& fDelegate;
    QJMicroDavezadaZatabase& fDatabase;
    std::vector<WorkStep> fWorkSteps;
};
